/*
 * Builds the four tabs and keeps their look, counts and new-task marks. A click or a direct call
 * of a click handler ends in Select, which restyles all tabs and then fires the event that tells
 * the owner to switch pages. Counts arrive separately through ChangeCount and never change the
 * selection.
 */
#include "app/main_window/tab_strip.h"

#include <string>

namespace {

constexpr int32_t kTabTexts[4] = {10079, 10080, 10088, 10089};
constexpr COLORREF kSelectedColor = 0xFAFAFA;
constexpr COLORREF kOtherColor = 0x646464;

}  // namespace

CTableControl::CTableControl(CWindowLessContainer* container) : CWindowLessElement(container) {
  for (int i = 0; i < 4; ++i) {
    auto* tab = new CWindowLessTabButton(container);
    tab->fontSize = 14;
    tab->SetAttribute(L"LanguageKey", std::to_wstring(kTabTexts[i]).c_str(), 0);
    tab->selected = i == 0;
    tab->image = i == 0 ? L"label1.png" : L"label2.png";
    tab->staticTextColor = i == 0 ? kSelectedColor : kOtherColor;
    AddChild(tab);
    tabs_[i] = tab;
  }
  tabs_[0]->Bind(EVT_CLICK, this, &CTableControl::OnTab1Click);
  tabs_[1]->Bind(EVT_CLICK, this, &CTableControl::OnTab2Click);
  tabs_[2]->Bind(EVT_CLICK, this, &CTableControl::OnTab3Click);
  tabs_[3]->Bind(EVT_CLICK, this, &CTableControl::OnTab4Click);
}

void CTableControl::Layout() {
  SetPos(220, 12, 520, 45);
  const int h = rect.bottom - rect.top;
  // Four tabs of 130 fill the strip's 520 exactly; the last starts at 390.
  for (int i = 0; i < 4; ++i) tabs_[i]->SetPos(130 * i, 0, 130, h);
}

void CTableControl::Select(int number) {
  for (int i = 1; i <= 4; ++i) {
    CWindowLessTabButton* tab = tabs_[i - 1];
    tab->selected = i == number;
    tab->Invalidate();
    tab->image = i == number ? L"label1.png" : L"label2.png";
    tab->staticTextColor = i == number ? kSelectedColor : kOtherColor;
    if (i == number) tab->showBadge = false;
  }
  // Fired after the tabs are restyled, and also when the chosen tab was already selected.
  FireEvent(EVT_TAB_SELECTED, number, 0);
}

void CTableControl::ChangeCount(int32_t pageIndex, bool increase) {
  CWindowLessTabButton* tab = tabs_[pageIndex == 0 ? 1 : pageIndex == 1 ? 2 : 3];
  if (increase) {
    ++tab->count;
    if (markNew) tab->showBadge = true;
  } else {
    --tab->count;
  }
  // A decrease at 0 stays at 0, so surplus decreases do not swallow later increases.
  if (tab->count < 0) tab->count = 0;
  Invalidate();
}

void CTableControl::OnLanguageChanged() {
  for (int i = 0; i < 4; ++i) {
    tabs_[i]->baseText.clear();  // the count is drawn after the text of the new language
    tabs_[i]->OnLanguageChanged();
  }
  Invalidate();
}
