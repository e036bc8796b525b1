#pragma once
// The four tabs at the top of the main window: the folder view and the three task pages. Each tab counts
// the tasks of its page and marks tasks that came while the tab was not looked at; the main window
// turns the strip's selection event into a page switch.
#include <cstdint>

#include "uikit/controls/button.h"

// Fired on the strip: param1 the tab number 1-4.
constexpr int32_t EVT_TAB_SELECTED = 0x17;

class CTableControl : public CWindowLessElement {
 public:
  explicit CTableControl(CWindowLessContainer* container);
  ~CTableControl() override = default;
  void Draw(gfx::Graphics*) override {}
  void OnLanguageChanged() override;

  void Layout();
  void OnTab1Click(CWindowLessEvent* = nullptr) { Select(1); }
  void OnTab2Click(CWindowLessEvent* = nullptr) { Select(2); }
  void OnTab3Click(CWindowLessEvent* = nullptr) { Select(3); }
  void OnTab4Click(CWindowLessEvent* = nullptr) { Select(4); }
  // Page index 0 counts on tab 2, 1 on tab 3, any other on tab 4.
  void ChangeCount(int32_t pageIndex, bool increase);

  CWindowLessTabButton* Tab(int number) const { return tabs_[number - 1]; }
  // While clear, rising counts do not mark a tab as new (the task pages fill from the history).
  bool markNew = true;

 private:
  void Select(int number);
  CWindowLessTabButton* tabs_[4] = {};
};
