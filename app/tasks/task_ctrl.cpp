/*
 * Puts a band of two clickable sub-tab labels above a column header and a task list, and paints
 * the band itself. A click in the band goes to SelectSubTab, which changes the header captions,
 * the list's filter and the marked label together. Sorting runs from the header through
 * OnSortChanged to the list, and the list's task events are raised again from this control. Layout
 * sets the areas that clicks and painting use, so it has to run first.
 */
#include "app/tasks/task_ctrl.h"

#include <algorithm>

CTaskCtrl::CTaskCtrl(CWindowLessContainer* container, int32_t kind) : CWindowLessElement(container), pageKind(kind) {
  title = new CTitleControl(container);
  AddChild(title);
  // Kind 2 starts with both captions at 0; SelectSubTab at the end of the constructor fills them
  // in.
  const int32_t first = kind == 0 ? 10076 : kind == 1 ? 10077 : 0, second = kind == 0 ? 10077 : kind == 1 ? 10076 : 0;
  title->AddItem(first, 26, true, false);
  title->AddItem(second, 26, true, false);
  title->AddItem(10078, 20, false, false);
  title->AddItem(10090, 20, false, false);
  title->Bind(EVT_SORT_CHANGED, this, &CTaskCtrl::OnSortChanged);
  leftLabel = GetUiText(kind == 0 ? 100801 : kind == 1 ? 100881 : 100891);
  rightLabel = GetUiText(kind == 2 ? 100892 : 100802);
  list = new CTaskListBox(container, this, kind);
  AddChild(list);
  for (int32_t id : {EVT_TASK_DELETE, EVT_TASK_STOP, EVT_TASK_RESTART, EVT_TASK_CANCEL})
    list->Bind(id, this, [this, id](CWindowLessEvent* e) { FireEvent(id, e->param1, 0); });
  // The list sends the task first and its packet second; only the packet is passed on, as the
  // first parameter.
  list->Bind(EVT_TASK_PRECEDENCE, this, [this](CWindowLessEvent* e) { FireEvent(EVT_TASK_PRECEDENCE, e->param2, 0); });
  list->Bind(EVT_TASK_COUNT, this, [this](CWindowLessEvent* e) { FireEvent(EVT_TASK_COUNT, e->param1, e->param2); });
  list->linkedElement = title;
  title->SetListener(list);
  SelectSubTab(true);
}

std::wstring CTaskCtrl::CountText(int32_t count) {
  if (count <= 0) return L"";
  if (count >= 100) return L"(99+)";
  return L"(" + std::to_wstring(count) + L")";
}

void CTaskCtrl::SetLeftCount(int32_t count) {
  // The number is kept beside its text because CTaskListBox::MakeAutomatic counts down from it,
  // which "(99+)" would not allow.
  leftCount = count;
  leftCountText = CountText(count);
  Invalidate();
}

void CTaskCtrl::SetRightCount(int32_t count) {
  rightCount = count;
  rightCountText = CountText(count);
  Invalidate();
}

void CTaskCtrl::SelectSubTab(bool left) {
  // Kind 2 lists uploads on the left and downloads on the right, so the first two captions trade
  // places. The other kinds clear the fourth caption on the right sub-tab instead.
  if (pageKind == 2) {
    title->SetItemText(0, left ? 10076 : 10077);
    title->SetItemText(1, left ? 10077 : 10076);
  } else {
    title->SetItemText(3, left ? 10090 : 0);
  }
  leftSelected = left;
  list->SetSubTab(left);
  Invalidate();
}

void CTaskCtrl::Layout(int width, int height) {
  width = std::max(width, 0), height = std::max(height, 0);
  rect = RECT{0, 0, width, height};
  FireEvent(EVT_POSCHANGED, 0, 0);
  const RECT a = GetAbsoluteRect();
  const LONG W = a.right - a.left;
  title->rect = RECT{0, 42, W, 72};
  title->FireEvent(EVT_POSCHANGED, 0, 0);
  title->Layout();
  leftArea = RECT{a.left, a.top, W / 2, a.top + 42};
  rightArea = RECT{W / 2, a.top, a.right, a.top + 42};
  // The band takes 42 and the header 30, so a height of 500 leaves the list 428; below 72 the list
  // gets 0 rather than a negative height.
  const LONG H = std::max<LONG>(a.bottom - a.top - 72, 0);
  list->rect = RECT{0, 72, W, 72 + H};
  list->FireEvent(EVT_POSCHANGED, 0, 0);
  list->scrollbar.rect = RECT{W - 16, 0, W, H};
  list->UpdateScrollInfo();
}

void CTaskCtrl::RemoveTask(CTaskState* task) {
  for (int i = 0; i < list->Count(); ++i)
    if (list->RowTask(i) == task) {
      // Removing a row shifts the ones after it, so the loop ends at the first match. The sub-tab
      // counts are not touched here.
      list->RemoveRow(i);
      return;
    }
}

void CTaskCtrl::OnSortChanged(CWindowLessEvent* e) {
  list->ClearSelection();
  list->SortByColumn(static_cast<int>(e->param1), static_cast<int>(e->param2));
  if (!list->focused) list->RequestFocus();
}

LRESULT CTaskCtrl::HandleMessage(HWND, UINT msg, WPARAM, LPARAM lParam, bool&) {
  if (msg != WM_LBUTTONUP) return 0;
  // The casts keep the sign, so a pointer left of or above the window gives a negative coordinate
  // and not one near 65535.
  const POINT pt{static_cast<int16_t>(LOWORD(lParam)), static_cast<int16_t>(HIWORD(lParam))};
  if (PtInRect(&leftArea, pt)) SelectSubTab(true);
  else if (PtInRect(&rightArea, pt)) SelectSubTab(false);
  return 0;
}

void CTaskCtrl::Draw(gfx::Graphics* g) {
  if (g == nullptr) return;
  const RECT r = GetAbsoluteRect();
  g->FillRectangle(gfx::SolidBrush(0xFE454545), gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top));
  g->FillRectangle(gfx::SolidBrush(0xFE646464), gfx::Rect(r.right / 2, r.top + 14, 1, 20));
  const gfx::Font font(L"微软雅黑", 14);
  const gfx::SolidBrush brush(0xFEDCDCDC);
  const gfx::RectF none(0, 0, 0, 0);
  const std::wstring left = leftLabel + leftCountText, right = rightLabel + rightCountText;
  // Both widths include the count and also size the underline: with w1 at 80 the left text starts
  // 100 before the middle and its line is 76 wide.
  const int w1 = static_cast<int>(g->MeasureString(left, font, none, nullptr).Width);
  const int w2 = static_cast<int>(g->MeasureString(right, font, none, nullptr).Width);
  g->DrawString(left, font, gfx::RectF(static_cast<float>(leftArea.right - 20 - w1), static_cast<float>(r.top + 12), 0, 0),
                nullptr, brush);
  g->DrawString(right, font, gfx::RectF(static_cast<float>(rightArea.left + 20), static_cast<float>(r.top + 12), 0, 0),
                nullptr, brush);
  const gfx::SolidBrush line(0xFE0DA0FD);
  if (leftSelected) g->FillRectangle(line, gfx::Rect(leftArea.right - 18 - w1, r.top + 34, w1 - 4, 2));
  else g->FillRectangle(line, gfx::Rect(rightArea.left + 21, r.top + 34, w2 - 4, 2));
}
