#pragma once
// The body of a task page: a band with two sub-tabs and their counts, the column header and the task
// list under it. It switches the list between the sub-tabs and passes the list's events on to the page.
#include <cstdint>
#include <string>

#include "app/tasks/task_list_box.h"
#include "uikit/listbox/title_control.h"

class CTaskCtrl : public CWindowLessElement {
 public:
  CTaskCtrl(CWindowLessContainer* container, int32_t pageKind);

  void Draw(gfx::Graphics* graphics) override;
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  void SetAttribute(const wchar_t*, const wchar_t*, int32_t) override {}

  void Layout(int width, int height);
  void RemoveTask(CTaskState* task);
  // The page is hidden: the list's button tooltip goes with it.
  void HideListTip() { list->HideButtonTip(); }
  void SelectSubTab(bool left);
  // Counts and their texts: nothing for 0 or less, "(n)" to 99, "(99+)" above.
  void SetLeftCount(int32_t count);
  void SetRightCount(int32_t count);
  static std::wstring CountText(int32_t count);

  CTaskListBox* list = nullptr;
  CTitleControl* title = nullptr;
  RECT leftArea{}, rightArea{};
  std::wstring leftLabel, rightLabel;
  bool leftSelected = true;
  int32_t leftCount = 0, rightCount = 0;
  int32_t pageKind;
  std::wstring leftCountText, rightCountText;

 private:
  void OnSortChanged(CWindowLessEvent* e);
};
