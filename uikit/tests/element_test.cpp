/*
 * Checks windowless elements with no window behind them: each one is built with a null container,
 * so hit testing, attributes, colours, events and focus links are plain calls. Elements are set up
 * through SetPos, SetAttribute and Bind, and results are read from their public fields or from a
 * Handler that records the events it was sent. In the hit test the tree is shared state: flags are
 * flipped one after another, so an expectation depends on the changes above it.
 */
#include <gtest/gtest.h>

#include "uikit/tests/test_window.h"

namespace {

// Each call adds one event copy and one number, so the same index in got and order belongs to the
// same call.
struct Handler {
  std::vector<CWindowLessEvent> got;
  std::vector<int> order;
  void OnA(CWindowLessEvent* e) { got.push_back(*e), order.push_back(1); }
  void OnB(CWindowLessEvent* e) { got.push_back(*e), order.push_back(2); }
};

}  // namespace

TEST(Element, HitTestFindsTheDeepestTopmostEnabledVisibleElement) {
  CWindowLessElement root(nullptr);
  root.SetPos(0, 0, 200, 100);
  root.hitTestable = false;
  // Children come from new because a parent deletes its children when it goes; the root itself can
  // stay on the stack.
  auto* button = new CWindowLessElement(nullptr);
  button->SetPos(10, 10, 50, 20);
  auto* over = new CWindowLessElement(nullptr);  // added later: lies on top
  over->SetPos(40, 10, 50, 20);
  auto* label = new CWindowLessElement(nullptr);
  label->SetPos(0, 0, 20, 20);
  label->mouseTransparent = true;
  root.AddChild(button);
  root.AddChild(over);
  button->AddChild(label);

  EXPECT_EQ(root.HitTest(15, 15), button);  // the label lets the click through to the button
  EXPECT_EQ(root.HitTest(45, 15), over);
  // over spans x 40 to 89 and y 10 to 29, so this is its last row.
  EXPECT_EQ(root.HitTest(60, 29), over);
  EXPECT_EQ(root.HitTest(90, 15), nullptr);  // right edge is outside
  EXPECT_EQ(root.HitTest(70, 30), nullptr);  // bottom edge too, and the root is not hit-testable
  over->visible = false;
  EXPECT_EQ(root.HitTest(45, 15), button);
  button->enabled = false;
  EXPECT_EQ(root.HitTest(15, 15), nullptr);
  button->enabled = true;
  // A child that is not hit-testable passes the mouse to what lies beneath, but its children still count.
  button->hitTestable = false;
  label->mouseTransparent = false;
  EXPECT_EQ(root.HitTest(15, 15), label);
  EXPECT_EQ(root.HitTest(35, 15), nullptr);
  // The label sits at 0,0 inside the button at 10,10, so it covers 10,10 to 30,30.
  RECT abs = label->GetAbsoluteRect();
  EXPECT_EQ(abs.left, 10);
  EXPECT_EQ(abs.bottom, 30);
}

TEST(Element, SetPosClampsAndFiresAndAttributesParse) {
  CWindowLessElement e(nullptr);
  Handler h;
  e.Bind(EVT_POSCHANGED, &h, &Handler::OnA);
  // A negative width counts as 0, so right equals left; bottom is 20 + 30 = 50.
  e.SetPos(10, 20, -5, 30);
  EXPECT_EQ(e.rect.left, 10);
  EXPECT_EQ(e.rect.right, 10);
  EXPECT_EQ(e.rect.bottom, 50);
  ASSERT_EQ(h.got.size(), 1u);
  EXPECT_EQ(h.got[0].sender, &e);
  EXPECT_EQ(h.got[0].param1, 0);

  e.SetAttribute(L"Pos", L"1,2,3", 0);  // two commas: ignored
  EXPECT_EQ(h.got.size(), 1u);
  // The four numbers are x, y, width and height: right is 1 + 3, bottom 2 + 4.
  e.SetAttribute(L"pos", L"1,2,3,4", 0);
  EXPECT_EQ(h.got.size(), 2u);
  EXPECT_EQ(e.rect.right, 4);
  EXPECT_EQ(e.rect.bottom, 6);

  e.SetAttribute(L"Visible", L"TRUE", 0);
  EXPECT_TRUE(e.visible);
  // The word true is matched in either case, but 1 does not count as true.
  e.SetAttribute(L"VISIBLE", L"1", 0);
  EXPECT_FALSE(e.visible);
  e.SetAttribute(L"Enable", L"false", 0);
  EXPECT_FALSE(e.enabled);
  e.SetAttribute(L"HitTest", L"0", 0);
  EXPECT_FALSE(e.hitTestable);
  e.SetAttribute(L"LanguageKey", L"10004", 0);
  // Numbers are read up to the first non-digit, and text without leading digits gives 0.
  e.SetAttribute(L"LanguageKeyTip", L"12abc", 0);
  e.SetAttribute(L"LanguageKeyDefault", L"abc", 0);
  e.SetAttribute(L"Unknown", L"5", 0);
  EXPECT_EQ(e.languageKey, 10004);
  EXPECT_EQ(e.languageKeyTip, 12);
  EXPECT_EQ(e.languageKeyDefault, 0);
  // Values past 511 characters are cut before they are read.
  std::wstring longPos = L"1,2,3," + std::wstring(600, L'9');
  e.SetAttribute(L"Pos", longPos.c_str(), 0);
  EXPECT_EQ(e.rect.left, 1);
}

TEST(Element, ParseColorReadsRgbIntoGdiOrder) {
  EXPECT_EQ(ParseColor(L"255,0,0"), 0x0000FFu);
  EXPECT_EQ(ParseColor(L"12,34"), 0u);
  // Each part keeps only its low byte: 300 - 256 = 44, which is 0x2C.
  EXPECT_EQ(ParseColor(L"300,0,0"), 0x00002Cu);
  EXPECT_EQ(ParseColor(L"1,2,3"), 0x030201u);
  EXPECT_EQ(ParseColor(nullptr), 0u);
}

TEST(Element, EventsRunInBindingOrderIncludingHandlersBoundWhileFiring) {
  CWindowLessElement e(nullptr);
  Handler h;
  e.FireEvent(EVT_CLICK, 1, 2);  // nothing bound
  e.Bind(EVT_CLICK, &h, &Handler::OnB);
  e.Bind(EVT_CLICK, &h, &Handler::OnA);
  e.Bind(EVT_CLICK, &h, &Handler::OnA);  // twice: called twice
  e.Bind(EVT_SELCHANGE, &h, &Handler::OnB);
  bool added = false;
  // Binds OnB while the event is running; the final 2 below shows it is still called in that same
  // firing.
  e.Bind(EVT_CLICK, &h, [&](CWindowLessEvent*) {
    if (!added) added = true, e.Bind(EVT_CLICK, &h, &Handler::OnB);
  });
  const intptr_t big = static_cast<intptr_t>(0x123456789abLL);
  e.FireEvent(EVT_CLICK, big, -1);
  EXPECT_EQ(h.order, (std::vector<int>{2, 1, 1, 2}));
  EXPECT_EQ(h.got[0].param1, big);  // pointer-sized parameters
  EXPECT_EQ(h.got[0].param2, -1);
  EXPECT_EQ(h.got[0].id, EVT_CLICK);
}

TEST(Element, FocusNextAndClickDefaultNeedTheirTargets) {
  struct Clicky : CWindowLessElement {
    using CWindowLessElement::CWindowLessElement;
    int clicks = 0;
    void Click() override { ++clicks; }
  };
  CWindowLessElement edit(nullptr);
  Clicky button(nullptr);
  EXPECT_FALSE(edit.FocusNext());
  EXPECT_FALSE(edit.ClickDefault());
  edit.defaultElement = &button;
  edit.nextElement = &button;
  EXPECT_TRUE(edit.ClickDefault());
  EXPECT_TRUE(edit.FocusNext());  // no container: nothing to ask, still answered
  EXPECT_EQ(button.clicks, 1);
}
