/*
 * Keeps a list of owned rows, their total height and a scroll bar in step, and draws the rows in
 * view. Adding or deleting a row adjusts the running total rowsHeight_, from which SetScrollRange
 * sets up the bar. Draw turns the bar's position into row rectangles, and ItemFromPoint searches
 * those same rectangles, so its answers reflect the last Draw. Derived lists supply the row
 * painting through DrawContent.
 */
#include "uikit/listbox/listbox_base.h"

#include <algorithm>
#include <climits>

#include "platform/gfx/gfx.h"

bool CListBoxitemBase::HitTest(int x, int y) { return PtInRect(&rect, POINT{x, y}); }

CWindowLessListboxBase::CWindowLessListboxBase(CWindowLessContainer* c) : CWindowLessElement(c), scrollbar(this) {}

CWindowLessListboxBase::~CWindowLessListboxBase() {
  // The derived lists empty the list in their own destructors; rows left over are not lost memory.
  for (CListBoxitemBase* row : items) delete row;
  items.clear();
  // The scroll bar member is destroyed after this body, and by then it must no longer hold an
  // image it does not own.
  scrollbar.image = nullptr;  // the skin store's
}

void CWindowLessListboxBase::DrawContent(gfx::Graphics*, const RECT*, int) {}
void CWindowLessListboxBase::OnItemsChanged() {}

// Adds in 64 bits and caps the result, so very long lists cannot wrap to a negative height.
int CWindowLessListboxBase::GetTotalHeight() {
  int64_t total = 0;
  for (const CListBoxitemBase* row : items)
    if (row->visible) total += static_cast<int64_t>(row->height) + row->extraHeight;
  return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

void CWindowLessListboxBase::SetItemData(int index, uint32_t value) {
  if (index >= 0 && index < Count()) items[index]->data = value;
}

// What one row adds to rowsHeight_; it must agree with the sum in GetTotalHeight.
int64_t CWindowLessListboxBase::RangeOf(const CListBoxitemBase* row) {
  return row->visible ? static_cast<int64_t>(row->height) + row->extraHeight : 0;
}

int CWindowLessListboxBase::AddItem(CListBoxitemBase* row) { return InsertItem(row, -1); }

// Takes ownership of the row and overwrites its height. Set visible and extraHeight beforehand, as
// they are counted here; after a later change call UpdateScrollInfo. An index out of range
// appends: 9 in a list of 5 rows returns 5.
int CWindowLessListboxBase::InsertItem(CListBoxitemBase* row, int index) {
  if (index < 0 || index > Count()) index = Count();
  row->height = itemHeight;
  items.insert(items.begin() + index, row);
  rowsHeight_ += RangeOf(row);
  SetScrollRange();
  OnItemsChanged();
  return index;
}

void CWindowLessListboxBase::DeleteItem(int index) {
  if (index < 0 || index >= Count()) return;
  // Must come before the delete, which takes the row's height with it. The floor of 0 covers rows
  // that have grown since they were counted.
  rowsHeight_ = std::max<int64_t>(rowsHeight_ - RangeOf(items[index]), 0);
  delete items[index];
  items.erase(items.begin() + index);
  SetScrollRange();
  OnItemsChanged();
}

// Recounts to 0 through UpdateScrollInfo; unlike DeleteItem it does not call OnItemsChanged.
void CWindowLessListboxBase::DeleteAllItems() {
  for (CListBoxitemBase* row : items) delete row;
  items.clear();
  UpdateScrollInfo();
}

CListBoxitemBase* CWindowLessListboxBase::ItemFromPoint(int* index, int x, int y) {
  if (index != nullptr) *index = -1;
  const RECT own{0, 0, rect.right - rect.left, rect.bottom - rect.top};
  // Rows partly scrolled out have rectangles reaching past the list, so points outside the list
  // are turned away first.
  if (!PtInRect(&own, POINT{x, y})) return nullptr;
  for (int i = 0; i < Count(); ++i) {
    if (PtInRect(&items[i]->rect, POINT{x, y})) {
      if (index != nullptr) *index = i;
      return items[i];
    }
  }
  return nullptr;
}

// Also sets itemHeight, which rows inserted later receive. The bar learns the new total at the
// next SetScrollRange.
void CWindowLessListboxBase::SetCompactItemHeight() {
  itemHeight = kCompactItemHeight;
  for (CListBoxitemBase* row : items) row->height = kCompactItemHeight;
  rowsHeight_ = GetTotalHeight();
}

void CWindowLessListboxBase::UpdateScrollInfo() {
  rowsHeight_ = GetTotalHeight();
  SetScrollRange();
}

void CWindowLessListboxBase::SetScrollRange() {
  SCROLLINFO si;
  si.cbSize = 28;
  si.fMask = 0x17;  // range, page, position, track position
  si.nMin = 0;
  si.nMax = static_cast<int>(std::min<int64_t>(rowsHeight_, INT32_MAX));
  // Ten pixels short of the list, so that the last row scrolls fully into view with a margin.
  si.nPage = static_cast<UINT>((rect.bottom - rect.top) - 10);
  // Keeps the scroll position, so adding or deleting a row does not send the list back to the top.
  si.nPos = scrollbar.info.nPos;
  si.nTrackPos = 0;
  scrollbar.SetScrollInfo(si);
  Invalidate();
}

void CWindowLessListboxBase::SetCurrentIndex(int index) {
  currentIndex = index;
  Invalidate();
}

void CWindowLessListboxBase::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT abs = GetAbsoluteRect();
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const gfx::GraphicsState state = g->Save();
  g->TranslateTransform(static_cast<float>(abs.left), static_cast<float>(abs.top));
  g->IntersectClip(gfx::Rect(0, 0, w, h));
  const bool active = scrollbar.IsActive();
  // At position 50 with rows 20 high, row 0 lies at -50 to -30 and row 2, at -10 to 10, is the
  // first one drawn.
  int64_t y = active ? -static_cast<int64_t>(scrollbar.info.nPos) : 0;
  // Leaves 17 pixels for the bar, so a point over it hits no row.
  const int right = active ? w - 17 : w - 1;
  for (int i = 0; i < Count(); ++i) {
    CListBoxitemBase* row = items[i];
    // Far rows keep a rectangle clamped to 32 bits; only rows near the list are ever hit or drawn.
    const int64_t top = std::clamp<int64_t>(y, INT32_MIN / 2, INT32_MAX / 2);
    // Set for rows out of view too; otherwise ItemFromPoint could find them at their old places.
    row->rect = RECT{0, static_cast<LONG>(top), right, static_cast<LONG>(top + row->height)};
    if (row->rect.bottom >= 0 && row->rect.top <= h) DrawContent(g, &row->rect, i);
    y += row->height;
  }
  // Drawn last to lie over the rows, and before Restore because it needs the list's origin and
  // clip.
  if (active) scrollbar.Draw(g);
  g->Restore(state);
}

LRESULT CWindowLessListboxBase::HandleMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) {
  RouteElementScrollbarMouse(this, scrollbar, scrollbarHasMouse, msg, wParam, lParam, handled);
  return 0;
}

// Both flags fall together, so that no drag is left half active when the capture is lost.
void CWindowLessListboxBase::CancelCapture() {
  scrollbarHasMouse = false;
  scrollbar.dragging = false;
}

void CWindowLessListboxBase::OnThumbCapture() { ElementThumbCapture(this, &scrollbarHasMouse); }
void CWindowLessListboxBase::OnThumbRelease() { ElementThumbRelease(this, &scrollbarHasMouse); }
void CWindowLessListboxBase::OnScrollChanged() { ElementScrollChanged(this); }
HWND CWindowLessListboxBase::GetHostWindow() { return ElementHostWindow(this); }
