/*
 * Shows the lines of a speed test as rows under a three-column header. The outer control passes
 * updates to a row by its index, and the list draws them according to the row's state. Selection
 * is held twice, as an index list and as a flag in each row, and the two have to change together
 * under lock_. A click takes effect on release, and only if the button went down on the same row.
 * Drawing and hit testing both work in coordinates relative to the list.
 */
#include "app/settings/speed_test_ctrl.h"

#include <algorithm>

#include "platform/gfx/gfx.h"
#include "uikit/container.h"
#include "uikit/draw_helpers.h"
#include "uikit/resources/skin_help.h"

using platform::ScopedLock;

namespace {

constexpr gfx::ARGB kListBack = 0xFFF8F8F8;
constexpr gfx::ARGB kRowLine = 0xFEDED5C4;
constexpr gfx::ARGB kSelectedRow = 0xFEC8C8C8;
constexpr gfx::ARGB kText = 0xFE000000;
constexpr gfx::ARGB kBar = 0xFE0DA0FD;
constexpr int kHeaderHeight = 20;
constexpr int kBarWidth = 112;

// Takes its size from the cell but its corner from the caller, so an indent shifts the box without
// narrowing it: a left edge 28 further in also moves the right edge by 28.
gfx::RectF LayoutBox(int left, int top, const RECT& cell) {
  return gfx::RectF(static_cast<float>(left), static_cast<float>(top), static_cast<float>(cell.right - cell.left),
                    static_cast<float>(cell.bottom - cell.top));
}

}  // namespace

// ---- list -------------------------------------------------------------------------------------------

CTestSpeedListbox::CTestSpeedListbox(CWindowLessContainer* c) : CWindowLessListboxBase(c) {
  itemHeight = kCompactItemHeight;
  if (container) container->Invalidate(this);
}

CTestSpeedListbox::~CTestSpeedListbox() { DeleteAllItems(); }

// Null for an index outside the list, which the callers use to ignore unknown rows. The cast
// relies on AddItem creating rows of this type.
CTestSpeedListboxItem* CTestSpeedListbox::Row(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return static_cast<CTestSpeedListboxItem*>(items[static_cast<size_t>(index)]);
}

void CTestSpeedListbox::SetPos(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  CWindowLessElement::SetPos(0, kHeaderHeight, width, height);
  // Relative to the list, not the window. The scroll range depends on the new height, so it is
  // updated after the position is set.
  scrollbar.rect = RECT{width - kScrollbarWidth, 0, width, height};
  UpdateScrollInfo();
}

int CTestSpeedListbox::AddItem(const _TestSpeedEntry* entry) {
  if (entry == nullptr) return -1;
  ScopedLock lock(lock_);
  auto* row = new CTestSpeedListboxItem();
  row->name = entry->name;
  row->secondText = entry->secondText;
  row->resultText = entry->resultText;
  return CWindowLessListboxBase::AddItem(row);
}

void CTestSpeedListbox::DeleteAllItems() {
  ScopedLock lock(lock_);
  // These indexes refer to rows about to go; left in place, they would point at whatever rows are
  // added next.
  selection_.clear();
  currentIndex = -1;
  pressedIndex = -1;
  CWindowLessListboxBase::DeleteAllItems();
}

void CTestSpeedListbox::ClearSelection() {
  ScopedLock lock(lock_);
  // The flags are cleared while the index list still tells which rows carry them.
  for (int index : selection_)
    if (CTestSpeedListboxItem* row = Row(index)) row->selected = false;
  selection_.clear();
  RepaintList();
}

// Returns whether the row is selected afterwards, and false for an unknown index as well. OnLeftUp
// uses this to move the current row just when one was added.
bool CTestSpeedListbox::ToggleSelect(int index) {
  ScopedLock lock(lock_);
  CTestSpeedListboxItem* row = Row(index);
  if (row == nullptr) return false;
  auto at = std::find(selection_.begin(), selection_.end(), index);
  if (at != selection_.end()) {
    selection_.erase(at);
    row->selected = false;
    return false;
  }
  row->selected = true;
  selection_.push_back(index);
  return true;
}

// Calls methods that take lock_ again, so it must be a lock its holder can re-enter. currentIndex
// is left alone and stays the anchor: with 2 current, a click on 5 selects 2 to 5, and a following
// one on 0 selects 0 to 2.
void CTestSpeedListbox::SelectRange(int index) {
  ScopedLock lock(lock_);
  ClearSelection();
  if (currentIndex == -1) {
    ToggleSelect(index);
    return;
  }
  for (int i = std::min(currentIndex, index); i <= std::max(currentIndex, index); ++i) ToggleSelect(i);
}

bool CTestSpeedListbox::HasSelection() const {
  ScopedLock lock(lock_);
  return !selection_.empty();
}

std::vector<int> CTestSpeedListbox::Selection() const {
  ScopedLock lock(lock_);
  // A copy in the order of selection, which the caller can walk without the lock.
  return selection_;
}

CTestSpeedListbox::Cells CTestSpeedListbox::CellsOf(const RECT& r) const {
  int W = r.right - r.left;
  // Rows are 18 narrower while the scrollbar shows; adding that back keeps the columns nearly
  // still. In a list 400 wide with the bar, the name takes 110 and the status 174, and the result
  // starts at 272, overlapping the status by 12.
  if (scrollbar.IsActive()) W += 18;
  const int a = W * 20 / 100 + 30;
  const int b = (W - a) * 60 / 100;
  Cells c;
  c.name = RECT{r.left, r.top, r.left + a, r.bottom};
  c.status = RECT{r.left + a, r.top, r.left + a + b, r.bottom};
  c.result = RECT{r.left + a + b - 12, r.top, r.right, r.bottom};
  return c;
}

void CTestSpeedListbox::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT abs = GetAbsoluteRect();
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  g->FillRectangle(gfx::SolidBrush(kListBack), gfx::Rect(abs.left, abs.top, w, h));
  const gfx::GraphicsState state = g->Save();
  g->IntersectClip(gfx::Rect(abs.left, abs.top, w, h));
  g->TranslateTransform(static_cast<float>(abs.left), static_cast<float>(abs.top));
  const bool bar = scrollbar.IsActive();
  // Summed in 64 bits, as many rows could exceed a 32-bit coordinate. Clamping to half the range
  // leaves room to add the row height; clamped rows lie far outside the view and are skipped.
  int64_t y = bar ? -static_cast<int64_t>(scrollbar.info.nPos) : 0;
  const int right = bar ? w - 18 : w - 2;
  for (int i = 0; i < Count(); ++i) {
    CListBoxitemBase* row = items[static_cast<size_t>(i)];
    const int64_t top = std::clamp<int64_t>(y, INT32_MIN / 2, INT32_MAX / 2);
    row->rect = RECT{0, static_cast<LONG>(top), right, static_cast<LONG>(top + row->height)};
    // Each row gets its rectangle, but just those touching the view are drawn: at a height of 130,
    // a row at 120 is drawn and clipped, one at 140 is not.
    if (row->rect.bottom >= 0 && row->rect.top <= h) DrawContent(g, &row->rect, i);
    y += row->height;
  }
  if (bar) scrollbar.Draw(g);
  g->Restore(state);
}

void CTestSpeedListbox::DrawContent(gfx::Graphics* g, const RECT* rr, int index) {
  CTestSpeedListboxItem* row = Row(index);
  if (g == nullptr || rr == nullptr || row == nullptr) return;
  const RECT& r = *rr;
  const gfx::Font font(L"微软雅黑", 14);
  gfx::StringFormat format;
  ApplyFormatFlags(&format, formatFlags);
  format.SetFormatFlags(gfx::StringFormatFlagsNoWrap);
  const gfx::SolidBrush text(kText);
  g->DrawLine(gfx::Pen(kRowLine, 1.0f), r.left, r.bottom, r.right + 2, r.bottom);
  // Painted before the texts, which it would otherwise cover. It ends just above r.bottom, so the
  // row's own separator stays visible.
  if (row->selected) g->FillRectangle(gfx::SolidBrush(kSelectedRow), gfx::Rect(r.left, r.top, r.right - r.left + 2, r.bottom - r.top));
  const Cells cells = CellsOf(r);
  g->DrawString(row->name, font, LayoutBox(cells.name.left, cells.name.top, cells.name), &format, text);

  const RECT& s = cells.status;
  const gfx::Font small(L"微软雅黑", 13);
  const gfx::StringFormat plain;
  switch (row->state) {
    case enRowWaiting:
    case enRowFailed:
      g->DrawString(GetUiText(row->state == enRowWaiting ? 10115 : 10116), small, LayoutBox(s.left + 28, s.top + 2, s),
                    &plain, text);
      break;
    case enRowMeasuring: {
      // Centres a width of 114: in a status cell of 174, x0 is 30 from its left, the frame image
      // 12 and the bar 13. A value of 50 fills 56 of the 112 pixels; 0 or anything above 100 draws
      // no bar.
      const int x0 = s.left + (s.right - s.left - 114) / 2;
      DrawImageAt(GetSkinImage(L"renderlist\\pro.png"), g, x0 - 18, s.top + 4);
      if (row->value >= 1 && row->value <= 100)
        g->FillRectangle(gfx::SolidBrush(kBar), gfx::Rect(x0 - 17, s.top + 5, row->value * kBarWidth / 100, s.bottom - s.top - 10));
      break;
    }
    default: break;
  }
  g->DrawString(row->resultText, font, LayoutBox(cells.result.left + 10, cells.result.top, cells.result), &format, text);
}

void CTestSpeedListbox::SetHover(bool hover) {
  if (!hover) RepaintList();
}

void CTestSpeedListbox::OnKillFocus() {
  focused = false;
  if (container) container->ReleaseFocus(this);
  Invalidate();
}

void CTestSpeedListbox::OnLeftUp(int x, int y, WPARAM keys) {
  int index = -1;
  ItemFromPoint(&index, x, y);
  if (index != pressedIndex) return;
  // The caller has masked keys down to Ctrl and Shift, so other held buttons don't disturb the
  // comparison. Both keys together match neither branch and count as a plain click.
  if (keys == MK_CONTROL) {
    if (ToggleSelect(index)) SetCurrentIndex(index);
  } else if (keys == MK_SHIFT) {
    SelectRange(index);
  } else {
    ClearSelection();
    ToggleSelect(index);
    SetCurrentIndex(index);
  }
  RepaintList();
}

LRESULT CTestSpeedListbox::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  if (msg < WM_MOUSEMOVE || msg > WM_MOUSEWHEEL) return 0;
  const RECT abs = GetAbsoluteRect();
  const int x = GET_X_LPARAM(lParam) - abs.left, y = GET_Y_LPARAM(lParam) - abs.top;
  if (scrollbar.IsActive()) {
    const bool onBar = x >= rect.right - rect.left - kScrollbarWidth;
    // The bar gets the wheel from anywhere, everything while it holds the mouse, and otherwise
    // moves, presses and releases over it. A message it handles ends here, except the wheel, which
    // goes on to the repaint below. The wheel's position is in screen coordinates and is not used.
    if (msg == WM_MOUSEWHEEL || scrollbarHasMouse || (onBar && msg <= WM_LBUTTONUP)) {
      CWindowLessListboxBase::HandleMessage(hwnd, msg, wParam, lParam, handled);
      if (handled && msg != WM_MOUSEWHEEL) return 1;
    }
  }
  switch (msg) {
    case WM_LBUTTONDOWN:
      if (!focused) RequestFocus();
      ItemFromPoint(&pressedIndex, x, y);
      break;
    case WM_LBUTTONUP: OnLeftUp(x, y, wParam & (MK_CONTROL | MK_SHIFT)); break;
    case WM_LBUTTONDBLCLK:
      // The release that follows a double click then matches no row; with Ctrl held it would
      // otherwise toggle the row once more.
      pressedIndex = -1;
      FireEvent(EVT_ITEM_DBLCLICK, 0, 0);
      break;
    case WM_MOUSEWHEEL: RepaintList(); break;
    default: break;
  }
  return 0;
}

// ---- block ------------------------------------------------------------------------------------------

CTestSpeedCtrl::CTestSpeedCtrl(CWindowLessContainer* c) : CWindowLessElement(c) {
  header = new CTitleControl(c);
  header->AddItem(10184, 30, false, false);
  header->AddItem(10078, 40, false, false);
  header->AddItem(10090, 30, false, false);
  AddChild(header);
  list = new CTestSpeedListbox(c);
  // Passed on as the control's own event without a row number, so a listener has to take the row
  // from the list.
  list->Bind(EVT_ITEM_DBLCLICK, this, [this](CWindowLessEvent*) { FireEvent(EVT_ITEM_DBLCLICK, 0, 0); });
  AddChild(list);
}

void CTestSpeedCtrl::SetPos() {
  // Set first, because the children are sized from the resulting rectangle: of the 150 in height
  // the header takes 20 and the list 130.
  CWindowLessElement::SetPos(20, 85, 400, 150);
  const RECT abs = GetAbsoluteRect();
  const int W = abs.right - abs.left, H = abs.bottom - abs.top;
  header->SetPos(0, 0, W, kHeaderHeight);
  header->Layout();
  list->SetPos(W, H - kHeaderHeight);
}

// Doesn't repaint by itself; the text appears with the next repaint, such as the one from
// SetRowState.
void CTestSpeedCtrl::SetRowResult(int index, const std::wstring& text) {
  if (CTestSpeedListboxItem* row = list->Row(index)) row->resultText = text;
}

void CTestSpeedCtrl::SetRowValue(int index, int value) {
  CTestSpeedListboxItem* row = list->Row(index);
  if (row == nullptr) return;
  // Stored unchecked, since drawing filters the range. It shows only while the row's state is
  // enRowMeasuring.
  row->value = value;
  list->RepaintList();
}

void CTestSpeedCtrl::SetRowState(int index, int state) {
  CTestSpeedListboxItem* row = list->Row(index);
  if (row == nullptr) return;
  row->state = state;
  list->RepaintList();
}
