/*
 * Drives a push button, a tab button and a check box without a real display and checks their
 * clicks, state flags and drawn cells. The fixture tests send mouse and key input to a headless
 * window and pump the queue before they read the counters raised by the bound handlers. The looks
 * tests need no window: they register strips of coloured cells under skin names, draw a control
 * into an image and tell from one pixel which cell was used. Skin images are found by name, so
 * each of these tests frees them at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "uikit/controls/button.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/skin_fixture.h"
#include "uikit/tests/test_window.h"

using namespace platform::ui;

namespace {

class ButtonTest : public ::testing::Test {
 protected:
  // The headless back end goes in first because creating the window already needs it. The last
  // pump clears what creation and showing queued, so a test sees only its own input.
  void SetUp() override {
    headless::Install();
    win_ = std::make_unique<CTestWindow>();
    ASSERT_TRUE(win_->Create(100, 100, 300, 200));
    ShowWindow(win_->GetHwnd(), SW_SHOW);
    // A panel between the window and the button: the release point is taken relative to it.
    panel_ = new CWindowLessElement(win_.get());
    panel_->SetPos(20, 30, 200, 100);
    // The panel is not a target itself; the presses below still reach the button inside it.
    panel_->hitTestable = false;
    win_->AddChild(panel_);
    button_ = new CWindowLessButton(win_.get());
    button_->SetPos(10, 10, 80, 24);  // window 30..110, 40..64
    panel_->AddChild(button_);
    button_->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { ++clicks_; });
    button_->Bind(EVT_PRESSED, this, [this](CWindowLessEvent*) { ++presses_; });
    headless::PumpPending();
  }
  void TearDown() override {
    // The handle is read through win_, so it has to be copied before the reset. The native window
    // can outlive the object, hence the check before destroying it.
    HWND h = win_->GetHwnd();
    win_.reset();
    if (IsWindow(h)) DestroyWindow(h);
    headless::PumpPending();
  }
  HWND hwnd() { return win_->GetHwnd(); }
  std::unique_ptr<CTestWindow> win_;
  CWindowLessElement* panel_ = nullptr;
  CWindowLessButton* button_ = nullptr;
  int clicks_ = 0, presses_ = 0;
};

}  // namespace

TEST_F(ButtonTest, ClickNeedsPressAndReleaseInside) {
  headless::MouseMove(hwnd(), 50, 50);
  headless::MouseDown(hwnd(), 50, 50);
  headless::PumpPending();
  EXPECT_TRUE(button_->pressed);
  EXPECT_EQ(button_->State(), 2);
  EXPECT_EQ(presses_, 1);
  // The capture is what brings the release at (250, 150) to the button although the pointer is no
  // longer over it.
  EXPECT_EQ(win_->CaptureElement(), button_);
  headless::MouseMove(hwnd(), 250, 150);
  headless::MouseUp(hwnd(), 250, 150);
  headless::PumpPending();
  EXPECT_EQ(clicks_, 0);
  EXPECT_FALSE(button_->pressed);
  EXPECT_FALSE(button_->hovered);
  EXPECT_EQ(win_->CaptureElement(), nullptr);
  // Out and back in before the release: a click (later than a double click would be).
  headless::Current()->Advance(2000);
  headless::MouseMove(hwnd(), 50, 50);
  headless::MouseDown(hwnd(), 50, 50);
  headless::MouseMove(hwnd(), 250, 150);
  // In the panel's coordinates this is (85, 30), inside the button's 10..90 by 10..34. Taken
  // without the conversion, 105 would lie outside, so the click below also proves that the panel's
  // offset is subtracted.
  headless::MouseMove(hwnd(), 105, 60);
  headless::MouseUp(hwnd(), 105, 60);
  headless::PumpPending();
  EXPECT_EQ(clicks_, 1);
  // Every press counts, also the first one that ended without a click.
  EXPECT_EQ(presses_, 2);
}

TEST_F(ButtonTest, DoubleClickGivesOneClickAndKeysClickWithFocus) {
  headless::MouseMove(hwnd(), 50, 50);
  headless::Click(hwnd(), 50, 50);
  headless::Click(hwnd(), 50, 50);  // arrives as a double click
  headless::PumpPending();
  EXPECT_EQ(clicks_, 1);
  win_->SetFocus(button_);
  // Return and space add one click for each down and up pair, 'A' adds none: 1 + 2 = 3.
  for (WPARAM vk : {VK_RETURN, VK_SPACE, WPARAM('A')}) {
    headless::Key(hwnd(), vk, true);
    headless::Key(hwnd(), vk, false);
  }
  headless::PumpPending();
  EXPECT_EQ(clicks_, 3);
  // A key-up is reported as taken even for a key that does not click; a character message is left
  // to others.
  EXPECT_TRUE(button_->OnKeyMessage(WM_KEYUP, 'A', 0));
  EXPECT_FALSE(button_->OnKeyMessage(WM_CHAR, 'a', 0));
  button_->Click();
  EXPECT_EQ(clicks_, 4);
}

TEST_F(ButtonTest, AnotherCaptureCancelsThePress) {
  headless::MouseMove(hwnd(), 50, 50);
  headless::MouseDown(hwnd(), 50, 50);
  headless::PumpPending();
  auto* other = new CWindowLessElement(win_.get());
  win_->AddChild(other);
  win_->SetCapture(other);
  // No pump before this check: losing the capture resets the press inside SetCapture itself.
  EXPECT_FALSE(button_->pressed);
  win_->ReleaseCapture(other);
  // The capture is free again, so this release is over the button, but with the press gone it
  // makes no click.
  headless::MouseUp(hwnd(), 50, 50);
  headless::PumpPending();
  EXPECT_EQ(clicks_, 0);
  // Disabled: never hit, drawn in cell 3.
  button_->enabled = false;
  EXPECT_EQ(button_->State(), 3);
  headless::Click(hwnd(), 60, 50);
  headless::PumpPending();
  // Still the one press from the start of the test; the click on the disabled button added none.
  EXPECT_EQ(presses_, 1);
}

namespace {

// Draws the element into an empty image and turns the low (blue) byte at x, y into a cell number:
// 10 gives cell 0, 20 gives 1, 30 gives 2. A pixel nothing was drawn on is 0 and gives -1.
int CellAt(CWindowLessElement& e, int x, int y, int w = 200, int h = 60) {
  gfx::Image target(w, h);
  gfx::Graphics g(&target);
  e.Draw(&g);
  return static_cast<int>(target.GetPixel(x, y) & 0xFF) / 10 - 1;
}

}  // namespace

TEST(ButtonLooks, StatesImagesAndImageList) {
  PutSkinStrip(L"t_face.png", 4, 10, 10);
  PutSkinStrip(L"t_face2.png", 4, 10, 10);
  PutSkinStrip(L"t_other.png", 4, 10, 10);
  CWindowLessButton b(nullptr);
  b.SetAttribute(L"Img", L"t_face.png", 0);
  b.SetPos(0, 0, 40, 20);
  EXPECT_EQ(CellAt(b, 20, 10), 0);
  b.hovered = true;
  EXPECT_EQ(CellAt(b, 20, 10), 1);
  // hovered stays set here and pressed stays set below, so the steps also check the precedence:
  // disabled before pressed before hovered.
  b.pressed = true;
  EXPECT_EQ(CellAt(b, 20, 10), 2);
  b.enabled = false;
  EXPECT_EQ(CellAt(b, 20, 10), 3);
  b.enabled = true;
  b.pressed = b.hovered = false;
  EXPECT_EQ(CellAt(b, 39, 19), 0);  // the cell is stretched over the whole rectangle
  // The image list wins; an index past the end takes the last name.
  b.imageList = {L"t_face2.png", L"t_other.png"};
  b.imageListIndex = 7;
  gfx::Image target(40, 20);
  gfx::Graphics g(&target);
  b.Draw(&g);
  EXPECT_EQ(target.GetPixel(5, 5), GetSkinImage(L"t_other.png")->GetPixel(5, 5));
  FreeSkinImages();
}

TEST(ButtonLooks, TabButtonCountsAndBaseText) {
  PutSkinStrip(L"t_tab.png", 4, 10, 10);
  CWindowLessTabButton tab(nullptr);
  tab.image = L"t_tab.png";
  tab.SetPos(0, 0, 120, 30);
  tab.text = L"Upload";
  struct Case {
    int count;
    const wchar_t* shown;
  } cases[] = {{5, L"Upload(5)"}, {150, L"Upload(99+)"}, {0, L"Upload"}, {99, L"Upload(99)"}};
  for (const Case& c : cases) {
    tab.count = c.count;
    // Called only for the drawing: Draw is what rebuilds the text from the base text and the
    // count. The 0 after the 150 shows that the suffix is replaced and not appended to.
    CellAt(tab, 0, 0);
    EXPECT_EQ(tab.text, c.shown);
  }
  // A text set after the first draw does not replace the base text.
  tab.text = L"Other";
  tab.count = 2;
  CellAt(tab, 0, 0);
  EXPECT_EQ(tab.text, L"Upload(2)");
  // Without an image: dark when selected, no count.
  CWindowLessTabButton plain(nullptr);
  plain.SetPos(0, 0, 50, 20);
  plain.selected = true;
  plain.count = 3;
  plain.text = L"X";
  gfx::Image target(60, 30);
  gfx::Graphics g(&target);
  plain.Draw(&g);
  EXPECT_EQ(target.GetPixel(2, 2), 0xFF303030u);
  EXPECT_EQ(plain.text, L"X");
  FreeSkinImages();
}

TEST(ButtonLooks, CheckBoxTogglesAndDrawsItsCell) {
  PutSkinStrip(L"COMMON_BTN_CHECK.png", 9, 13, 13);
  CWindowLessCheckBox box(nullptr);
  box.SetPos(0, 0, 150, 23);
  std::vector<intptr_t> changes;
  // param1 carries the new state. Assigning state directly, as the next line does, raises no
  // event, so the list ends up with the two clicks only.
  box.Bind(EVT_CHECKCHANGED, &changes, [&](CWindowLessEvent* e) { changes.push_back(e->param1); });
  box.state = -1;
  EXPECT_EQ(CellAt(box, 5, 10), 1);
  // A click on the mixed state (-1) checks the box, the next one clears it.
  box.Click();
  EXPECT_EQ(box.state, 1);
  EXPECT_EQ(CellAt(box, 5, 10), 2);
  box.Click();
  EXPECT_EQ(box.state, 0);
  EXPECT_EQ(changes, (std::vector<intptr_t>{1, 0}));
  box.hovered = true;
  EXPECT_EQ(CellAt(box, 5, 10), 6);
  box.enabled = false;
  // hovered is still true: the disabled cell wins over the hovered one.
  EXPECT_EQ(CellAt(box, 5, 10), 3);
  EXPECT_EQ(CellAt(box, 5, 4), -1);  // (23 - 13) / 2 = 5: the box starts at row 5
  // The label of a disabled box is grey.
  box.text = L"██████";
  gfx::Image target(150, 23);
  gfx::Graphics g(&target);
  box.Draw(&g);
  bool grey = false;
  // Starts at 16, right of the 13-pixel box, so that the box's own pixels cannot pass for the
  // label. The tolerance of 2 a channel allows for rounding in the blending.
  for (int x = 16; x < 100 && !grey; ++x)
    for (int y = 0; y < 23 && !grey; ++y) {
      const uint32_t p = target.GetPixel(x, y);
      grey = (p >> 24) >= 0xFD && std::abs(int((p >> 16) & 0xFF) - 172) <= 2 && std::abs(int((p >> 8) & 0xFF) - 168) <= 2 &&
             std::abs(int(p & 0xFF) - 153) <= 2;
    }
  // The text is antialiased; its solid core has the colour.
  EXPECT_TRUE(grey);
  FreeSkinImages();
}
