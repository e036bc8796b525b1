/*
 * Lays out, paints and resizes the columns of a list header and turns clicks into sort events.
 * Column rectangles are kept in window coordinates, while HitTest and the mouse code take
 * control-local points. A press records the column and border it hit, moves feed ResizeColumn, and
 * the release compares columns before OnColumnClick. Columns have to be added before SetListener,
 * which passes on their shares once, and before Layout, which gives them rectangles.
 */
#include "uikit/listbox/title_control.h"

#include "platform/gfx/gfx.h"
#include "uikit/draw_helpers.h"
#include "uikit/resources/skin_help.h"

int32_t CTitleControl::dragColumn = -1;
int32_t CTitleControl::dragLastX = 0;

void CTitleControl::AddItem(int32_t textNumber, int32_t widthPercent, bool resizable, bool sortable) {
  CTitleColumn c;
  c.textNumber = textNumber;
  c.text = GetUiText(textNumber);
  c.widthPercent = widthPercent;
  c.resizable = resizable;
  c.sortable = sortable;
  columns.push_back(c);
}

void CTitleControl::SetItemText(int index, int32_t textNumber) {
  if (index < 0 || index >= static_cast<int>(columns.size())) return;
  columns[index].textNumber = textNumber;
  columns[index].text = GetUiText(textNumber);
}

void CTitleControl::SetListener(IListboxCtrl* l) {
  listener = l;
  if (listener == nullptr) return;
  std::vector<int> percents;
  for (const CTitleColumn& c : columns) percents.push_back(c.widthPercent);
  listener->SetColumnWidths(percents);
}

// Shares the width out anew, so dragged widths are lost; the new widths become the floor that
// ResizeColumn keeps.
void CTitleControl::Layout() {
  const RECT r = GetAbsoluteRect();
  const int W = r.right - r.left;
  int x = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    // The last column takes what integer division leaves over: shares of 33 in a width of 800 give
    // 264 three times and 8 for the last.
    const int w = i + 1 == columns.size() ? W - x : columns[i].widthPercent * W / 100;
    columns[i].rect = RECT{r.left + x, r.top, r.left + x + w, r.bottom};
    columns[i].minWidth = w;
    x += w;
  }
  if (listener != nullptr) listener->OnColumnResized(-1, 0);
}

void CTitleControl::HitTest(int* column, int* border, int x, int y) {
  *border = -1;
  const RECT own{0, 0, rect.right - rect.left, rect.bottom - rect.top};
  if (!PtInRect(&own, POINT{x, y})) return;
  const RECT r = GetAbsoluteRect();
  const POINT pt{x + r.left, y + r.top};
  const int n = static_cast<int>(columns.size());
  for (int i = 0; i < n; ++i) {
    const RECT& c = columns[i].rect;
    if (!PtInRect(&c, pt)) continue;
    *column = i;
    // The zone spans both sides of a border: with column 0 ending at 250, x 245 meets its right
    // edge and x 258 the left edge of column 1, and both give border 0.
    if (i > 0 && columns[i - 1].resizable && pt.x >= c.left - 10 && pt.x <= c.left + 10) *border = i - 1;
    if (i + 1 < n && columns[i].resizable && pt.x >= c.right - 10 && pt.x <= c.right + 10) *border = i;
    return;
  }
}

LRESULT CTitleControl::HandleMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam, bool&) {
  if (msg != WM_LBUTTONDOWN && msg != WM_MOUSEMOVE && msg != WM_LBUTTONUP) return 0;
  const RECT r = GetAbsoluteRect();
  const int x = GET_X_LPARAM(lParam) - r.left, y = GET_Y_LPARAM(lParam) - r.top;
  int column = -1, border = -1;
  if (msg == WM_LBUTTONDOWN) {
    // HitTest leaves the column alone outside the header, so the previous press has to be cleared
    // first.
    pressedColumn = -1;
    HitTest(&pressedColumn, &border, x, y);
    dragColumn = border;
    dragLastX = x;
  } else if (msg == WM_MOUSEMOVE) {
    HitTest(&column, &border, x, y);
    // Equality, not a bit test: the drag pauses while Ctrl, Shift or another button is held as
    // well.
    if (wParam == MK_LBUTTON && dragColumn >= 0) {
      SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
      ResizeColumn(x - dragLastX);
      Invalidate();
      dragLastX = x;
    }
  } else {
    dragColumn = -1;
    HitTest(&column, &border, x, y);
    if (column >= 0 && column == pressedColumn) {
      OnColumnClick(column);
      pressedColumn = -1;
    }
  }
  if (border >= 0) SetCursor(LoadCursorW(nullptr, IDC_SIZEWE));
  return 0;  // never handled: the owner sees the mouse too
}

void CTitleControl::ResizeColumn(int dx) {
  const int d = dragColumn;
  // The index is shared between headers, so it is checked against this one's columns.
  if (d < 0 || d >= static_cast<int>(columns.size())) return;
  const RECT r = GetAbsoluteRect();
  CTitleColumn& c = columns[d];
  // A step that would cross a limit is refused whole, not shortened.
  if ((c.rect.right - c.rect.left) + dx < c.minWidth || c.rect.right + dx > r.right - 50) return;
  // Columns in between shift without changing width and the last one pays: with four of 200,
  // widening column 0 by 10 leaves 210, 200, 200 and 190.
  for (size_t j = d; j + 1 < columns.size(); ++j) {
    columns[j].rect.right += dx;
    columns[j + 1].rect.left += dx;
  }
  if (listener != nullptr) listener->OnColumnResized(d, dx);
}

void CTitleControl::OnColumnClick(int i) {
  if (i < 0 || i >= static_cast<int>(columns.size())) return;
  CTitleColumn& c = columns[i];
  // A column with an arrow toggles between 2 and 1; one without clears the others and starts at 2,
  // so two columns never show arrows together.
  if (c.sortable) {
    if (c.sortState == 1) {
      c.sortState = 2;
    } else if (c.sortState != 0) {
      c.sortState = 1;
    } else {
      for (CTitleColumn& other : columns) other.sortState = 0;
      c.sortState = 2;
    }
  }
  FireEvent(EVT_SORT_CHANGED, i, c.sortState);
  Invalidate();
}

void CTitleControl::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT r = GetAbsoluteRect();
  if (gfx::Image* band = GetSkinImage(L"renderlist\\navigation.png"); band != nullptr && band->Ok())
    g->DrawImage(band, gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top), 0, 0, band->GetWidth(),
                 band->GetHeight());
  const gfx::Font font(L"微软雅黑", 14);
  gfx::StringFormat format(gfx::StringFormatFlagsNoWrap);
  format.SetAlignment(gfx::StringAlignment::Near);
  format.SetLineAlignment(gfx::StringAlignment::Center);
  const gfx::SolidBrush brush(0xFEC8C8C8);
  gfx::Image* up = GetSkinImage(L"renderlist\\titleup.png");
  gfx::Image* down = GetSkinImage(L"renderlist\\titledownload.png");
  gfx::Image* line = GetSkinImage(L"SettingWnd\\VerticalLine.png");
  for (size_t i = 0; i < columns.size(); ++i) {
    const CTitleColumn& c = columns[i];
    if (c.text.empty()) continue;
    const int h = c.rect.bottom - c.rect.top;
    g->DrawString(c.text, font,
                  gfx::RectF(static_cast<float>(c.rect.left + (i == 0 ? 10 : 0)), static_cast<float>(c.rect.top),
                             static_cast<float>(c.rect.right - c.rect.left), static_cast<float>(h)),
                  &format, brush);
    // The arrow is centred as 8 pixels high: in a header 30 high it starts (30 - 8) / 2 = 11 below
    // the top.
    if (c.sortState == 1 || c.sortState == 2)
      DrawImageCell(c.sortState == 1 ? up : down, g, c.rect.right - 20, c.rect.top + (h - 8) / 2, 0, 4);
    if (c.resizable && i + 1 < columns.size() && line != nullptr && line->Ok())
      g->DrawImage(line, gfx::Rect(c.rect.right - 5, c.rect.top + 8, line->GetWidth(), h - 12), 0, 0, line->GetWidth(),
                   line->GetHeight());
  }
}

// Widths come from shares, not from titles, so new texts need a repaint but no new layout.
void CTitleControl::OnLanguageChanged() {
  for (CTitleColumn& c : columns)
    if (c.textNumber != 0) c.text = GetUiText(c.textNumber);
  Invalidate();
}
