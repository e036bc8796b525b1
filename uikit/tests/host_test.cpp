/*
 * Drives a window full of windowless elements through the headless backend and checks what the
 * window and its probes recorded. The fixture makes a 300 by 200 window with two probes, a_ at x
 * 10 to 60 and b_ at x 100 to 150. Simulated input and invalidations wait in a queue, so a test
 * sends them, calls PumpPending and then checks; timers also need Advance to move the clock before
 * the pump. Some tests delete an element or the window object themselves, and TearDown copes with
 * both.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "uikit/tests/test_window.h"
#include "uikit/window_helpers.h"

using namespace platform::ui;

namespace {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = &headless::Install();
    win_ = std::make_unique<CTestWindow>();
    ASSERT_TRUE(win_->Create(100, 100, 300, 200));
    ShowWindow(win_->GetHwnd(), SW_SHOW);
    a_ = Add(10, 10, 50, 30);
    b_ = Add(100, 10, 50, 30);
    // Creating and showing the window causes repaints of its own. They are run and forgotten here,
    // so a test counts only those it asked for.
    headless::PumpPending();
    win_->redraws.clear();
  }
  // A test may already have reset win_, and then it has to destroy the window itself. Otherwise
  // the handle is read first, because the window can outlive its object and still needs
  // destroying.
  void TearDown() override {
    if (win_) {
      HWND h = win_->GetHwnd();
      win_.reset();
      if (IsWindow(h)) DestroyWindow(h);
    }
    headless::PumpPending();
  }
  // The window owns the probe from AddChild on. The newest probe is at the back of children, which
  // is what the tests that call pop_back rely on.
  CProbe* Add(int x, int y, int w, int h) {
    auto* p = new CProbe(win_.get(), &deleted_);
    p->SetPos(x, y, w, h);
    win_->AddChild(p);
    return p;
  }
  HWND hwnd() { return win_->GetHwnd(); }
  headless::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<CTestWindow> win_;
  CProbe* a_ = nullptr;
  CProbe* b_ = nullptr;
  // Raised by each probe that is destroyed, through the pointer given to its constructor.
  int deleted_ = 0;
};

}  // namespace

TEST_F(HostTest, TwoInvalidationsGiveOneRepaintOfTheirUnion) {
  a_->Invalidate();
  b_->Invalidate();
  EXPECT_TRUE(win_->IsDirty());
  headless::PumpPending();
  ASSERT_EQ(win_->redraws.size(), 1u);
  // a_ covers 10,10 to 60,40 and b_ 100,10 to 150,40, so the union is 10,10 to 150,40, with the
  // gap between them included.
  const RECT& r = win_->redraws[0];
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 10);
  EXPECT_EQ(r.right, 150);
  EXPECT_EQ(r.bottom, 40);
  EXPECT_FALSE(win_->IsDirty());
  EXPECT_TRUE(IsRectEmpty(&win_->DirtyRect()));
  EXPECT_GE(backend_->PresentCount(hwnd()), 1);
}

TEST_F(HostTest, ElementTimerIdsAreHandedOutLowestFirstAndRestartUnderANewId) {
  // An element picks its own timer numbers, and two elements may use the same one. The window maps
  // each pair of element and number to a window timer id, starting at 1000.
  win_->SetTimer(a_, 1, 50);
  win_->SetTimer(a_, 2, 50);
  win_->SetTimer(b_, 1, 50);
  EXPECT_EQ(win_->WindowTimerId(a_, 1), 1000u);
  EXPECT_EQ(win_->WindowTimerId(a_, 2), 1001u);
  EXPECT_EQ(win_->WindowTimerId(b_, 1), 1002u);
  win_->SetTimer(a_, 2, 50);  // restarts: its old id is freed first and taken again as the lowest free
  EXPECT_EQ(win_->WindowTimerId(a_, 2), 1001u);
  win_->SetTimer(a_, 1, 50);  // 1000 freed, then the lowest free is 1000 again
  EXPECT_EQ(win_->WindowTimerId(a_, 1), 1000u);
  // This frees 1001, and the next new timer, number 9 of b_, takes it. The window therefore still
  // holds exactly three ids.
  win_->KillTimer(a_, 2);
  win_->SetTimer(b_, 9, 50);
  // The host's timers are window timers of the layer.
  std::vector<UINT_PTR> ids;
  for (const auto& t : headless::Timers())
    if (t.hwnd == hwnd()) ids.push_back(t.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<UINT_PTR>{1000, 1001, 1002}));
  EXPECT_EQ(win_->WindowTimerId(b_, 9), 1001u);
  // 60 ms is enough for one tick of a 50 ms timer but not for two. The elements are told their own
  // numbers, not the window ids.
  backend_->Advance(60);
  headless::PumpPending();
  EXPECT_EQ(a_->timers, (std::vector<int32_t>{1}));
  EXPECT_EQ(b_->timers, (std::vector<int32_t>{1, 9}));
  // The window's own timers (below 1000) are left to the window.
  bool handled = true;
  // 5 lies below the element range, while 1500 lies inside it but has not been handed out. Both
  // come back unhandled, and handled starts as true to prove that the call clears it.
  EXPECT_EQ(win_->DispatchMessage(hwnd(), WM_TIMER, 5, 0, handled), 1);
  EXPECT_FALSE(handled);
  EXPECT_EQ(win_->DispatchMessage(hwnd(), WM_TIMER, 1500, 0, handled), 1);
  EXPECT_FALSE(handled);
}

TEST_F(HostTest, AllEightHundredTimerIdsThenNoMore) {
  CProbe* many = Add(0, 0, 1, 1);
  // Ids go out lowest first, so number i gets 1000 + i and the last one is 1799. After that
  // SetTimer returns 0 and the element has no window id.
  for (int i = 0; i < kElementTimerCount; ++i) ASSERT_NE(win_->SetTimer(many, i, 1000), 0u) << i;
  EXPECT_EQ(win_->WindowTimerId(many, 799), 1799u);
  EXPECT_EQ(win_->SetTimer(a_, 1, 1000), 0u);
  EXPECT_EQ(win_->WindowTimerId(a_, 1), 0u);
  // Number 10 held 1010, which is now the only free id, so a_ must receive it.
  win_->KillTimer(many, 10);
  win_->SetTimer(a_, 1, 1000);
  EXPECT_EQ(win_->WindowTimerId(a_, 1), 1010u);
}

TEST_F(HostTest, ClickOnBareWindowDragsItAndOnAnElementDoesNot) {
  RECT before;
  GetWindowRect(hwnd(), &before);
  headless::MouseDown(hwnd(), 20, 20);  // on a_
  headless::PumpPending();
  headless::MouseMove(hwnd(), 40, 40);
  headless::MouseUp(hwnd(), 40, 40);
  headless::PumpPending();
  RECT after;
  GetWindowRect(hwnd(), &after);
  EXPECT_EQ(after.left, before.left);

  headless::MouseDown(hwnd(), 200, 150);  // nothing there
  headless::PumpPending();
  // The press was at 200,150 in the window and the pointer goes to 230,170, so the window must
  // move by 30,20. The point is built in screen coordinates from the old window position, because
  // window coordinates would shift as the window is dragged.
  POINT to{before.left + 230, before.top + 170};
  backend_->SetCursorPosition(to);
  NativeMouse(hwnd(), MouseAction::kMove, MouseButton::kNone, to);
  NativeMouse(hwnd(), MouseAction::kUp, MouseButton::kLeft, to);
  headless::PumpPending();
  GetWindowRect(hwnd(), &after);
  EXPECT_EQ(after.left, before.left + 30);
  EXPECT_EQ(after.top, before.top + 20);
}

TEST_F(HostTest, CaptureGetsMouseOutsideAndStopsHoverChanges) {
  headless::MouseMove(hwnd(), 20, 20);
  headless::PumpPending();
  EXPECT_EQ(win_->HoverElement(), a_);
  // Entering a_ has already been logged. The logs are emptied so that what follows shows only what
  // happens under capture.
  a_->messages.clear();
  a_->hoverLog.clear();
  EXPECT_TRUE(win_->SetCapture(a_));
  // Neither point is inside a_: the first is over b_, the second over bare window. Both moves
  // still go to a_ as the holder.
  headless::MouseMove(hwnd(), 120, 20);  // over b_
  headless::MouseMove(hwnd(), 290, 190);
  headless::PumpPending();
  EXPECT_EQ(a_->messages, (std::vector<UINT>{WM_MOUSEMOVE, WM_MOUSEMOVE}));
  EXPECT_TRUE(b_->messages.empty());
  EXPECT_TRUE(a_->hoverLog.empty());
  EXPECT_TRUE(b_->hoverLog.empty());
  // Another element taking the capture cancels the first one's.
  win_->SetCapture(b_);
  EXPECT_EQ(a_->cancels, 1);
  win_->ReleaseCapture(a_);  // not the holder: nothing
  EXPECT_EQ(win_->CaptureElement(), b_);
  win_->ReleaseCapture(b_);
  EXPECT_EQ(win_->CaptureElement(), nullptr);
  // Letting go of the last element's capture also releases the capture of the window itself.
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(HostTest, HoverMovesOffBeforeOnAndTooltipFollowsTheElement) {
  a_->tip = L"first";
  b_->tip = L"second";
  std::vector<std::pair<CProbe*, bool>> log;
  headless::MouseMove(hwnd(), 20, 20);
  headless::PumpPending();
  EXPECT_EQ(win_->tooltip.CurrentElement(), a_);
  EXPECT_EQ(win_->tooltip.GetText(), L"first");
  headless::MouseMove(hwnd(), 120, 20);
  headless::PumpPending();
  EXPECT_EQ(a_->hoverLog, (std::vector<bool>{true, false}));
  EXPECT_EQ(b_->hoverLog, (std::vector<bool>{true}));
  EXPECT_EQ(win_->tooltip.CurrentElement(), b_);
  EXPECT_EQ(win_->tooltip.GetText(), L"second");
  // The count is taken once the pointer is inside b_, so the two small moves that follow must
  // leave it unchanged.
  const int registered = win_->tooltip.Registrations();
  headless::MouseMove(hwnd(), 121, 21);
  headless::MouseMove(hwnd(), 122, 22);
  headless::PumpPending();
  EXPECT_EQ(win_->tooltip.Registrations(), registered);  // once per element entered
  // The tooltip window shows the text after the initial delay while the pointer rests.
  HWND tip = win_->tooltip.Window();
  ASSERT_NE(tip, nullptr);
  EXPECT_FALSE(IsWindowVisible(tip));
  // Entering an element only starts the delay. The tooltip stays hidden until the clock has moved
  // and the timer message has been pumped.
  backend_->Advance(600);
  headless::PumpPending();
  EXPECT_TRUE(IsWindowVisible(tip));
  EXPECT_GE(backend_->PresentCount(tip), 1);
  // Over the bare window: no element, no tooltip.
  headless::MouseMove(hwnd(), 250, 150);
  headless::PumpPending();
  EXPECT_EQ(win_->tooltip.CurrentElement(), nullptr);
  // Leaving for the bare window hides the tooltip at once; the clock is not advanced here.
  EXPECT_FALSE(IsWindowVisible(tip));
  headless::MouseLeave(hwnd());
  headless::PumpPending();
  EXPECT_EQ(win_->HoverElement(), nullptr);
}

TEST_F(HostTest, LongTooltipsWrapAtTheMaximumTipWidth) {
  b_->tip = L"一个很长的提示文字 with a long English part that cannot fit on one line of 240 pixels";
  headless::MouseMove(hwnd(), 120, 20);
  headless::PumpPending();
  backend_->Advance(600);
  headless::PumpPending();
  HWND tip = win_->tooltip.Window();
  ASSERT_TRUE(IsWindowVisible(tip));
  RECT r;
  GetWindowRect(tip, &r);
  // The window may be 12 pixels wider than the 240 pixel limit for the text, which makes 252.
  EXPECT_LE(r.right - r.left, 240 + 12);
  EXPECT_GT(r.bottom - r.top, 30);  // more than one line
  // It pops by itself after the auto-pop delay.
  backend_->Advance(5100);
  headless::PumpPending();
  EXPECT_FALSE(IsWindowVisible(tip));
}

TEST_F(HostTest, FocusedElementGetsKeysFirstAndAllKeysAreWanted) {
  bool handled = false;
  EXPECT_EQ(win_->DispatchMessage(hwnd(), WM_GETDLGCODE, 0, 0, handled), 0);
  EXPECT_FALSE(handled);
  win_->SetFocus(a_);
  EXPECT_TRUE(a_->focused);
  // With this answer a dialog loop passes Tab and the other keys on to the window instead of using
  // them to move the focus. It is given only while an element has the focus.
  EXPECT_EQ(win_->DispatchMessage(hwnd(), WM_GETDLGCODE, 0, 0, handled), DLGC_WANTALLKEYS);
  EXPECT_TRUE(handled);
  a_->consumeKeys = true;
  headless::Key(hwnd(), VK_TAB, true);
  headless::PumpPending();
  EXPECT_EQ(a_->keys, (std::vector<int>{static_cast<int>(VK_TAB)}));
  win_->SetFocus(b_);
  EXPECT_EQ(a_->killFocus, 1);
  EXPECT_FALSE(a_->focused);
  EXPECT_EQ(b_->setFocus, 1);
  // A click elsewhere takes the focus away from the focused element.
  headless::Click(hwnd(), 250, 150);
  headless::PumpPending();
  EXPECT_EQ(b_->killFocus, 1);
  EXPECT_EQ(win_->FocusElement(), nullptr);
}

TEST_F(HostTest, DeletedElementLeavesNothingBehind) {
  CProbe* c = Add(200, 100, 50, 50);
  // c owns this inner probe, so deleting c raises the counter by two.
  c->AddChild(new CProbe(win_.get(), &deleted_));
  headless::MouseMove(hwnd(), 210, 110);
  headless::PumpPending();
  // c is now made the holder of everything the window can keep for an element: capture, focus, a
  // timer and a name, on top of the hover. Deleting it has to clear each of them.
  win_->SetCapture(c);
  win_->SetFocus(c);
  win_->SetTimer(c, 3, 10);
  win_->RegisterName(L"c", c);
  ASSERT_EQ(win_->HoverElement(), c);
  // Only parents delete children: take it out first, as a window would.
  win_->children.pop_back();
  delete c;
  EXPECT_EQ(deleted_, 2);
  EXPECT_EQ(win_->CaptureElement(), nullptr);
  EXPECT_EQ(win_->FocusElement(), nullptr);
  EXPECT_EQ(win_->HoverElement(), nullptr);
  EXPECT_EQ(win_->lastHit, nullptr);
  EXPECT_EQ(win_->TimerCount(), 0u);
  EXPECT_EQ(win_->NameCount(), 0u);
  EXPECT_EQ(GetCapture(), nullptr);
  backend_->Advance(100);
  headless::PumpPending();  // no timer of it fires
}

TEST_F(HostTest, DeferredMessageReachesLiveElementAndIsDroppedForRemovedOne) {
  ASSERT_TRUE(PostDeferredElementMessage(a_, WM_USER + 7, 1, 2));
  ASSERT_TRUE(PostDeferredElementMessage(b_, WM_USER + 8, 1, 2));
  // b_ goes before its message arrives.
  win_->children.pop_back();
  delete b_;
  b_ = nullptr;
  headless::PumpPending();
  EXPECT_EQ(a_->messages, (std::vector<UINT>{WM_USER + 7}));
  // A record still queued when the window goes is freed too (the leak check sees it).
  PostDeferredElementMessage(a_, WM_USER + 9, 0, 0);
  HWND h = hwnd();
  // The window goes first and the object after it. The two deletions counted are b_, deleted
  // above, and a_, deleted with the tree.
  DestroyWindow(h);
  win_.reset();
  EXPECT_EQ(deleted_, 2);
  headless::PumpPending();
}

TEST_F(HostTest, AnObjectDeletedBeforeItsWindowStopsItsTimersAndDetaches) {
  win_->SetTimer(a_, 1, 10);
  HWND h = hwnd();
  win_.reset();
  EXPECT_TRUE(IsWindow(h));
  // Slot 0 of the window holds the pointer to its object. It must be 0 by now, or a later message
  // would reach a deleted object.
  EXPECT_EQ(GetWindowLongPtrW(h, 0), 0);
  EXPECT_TRUE(headless::Timers().empty());
  backend_->Advance(50);
  headless::PumpPending();
  // win_ is empty, so TearDown will not destroy this window.
  DestroyWindow(h);
}

TEST_F(HostTest, DestroyingTheWindowDeletesTheWholeTree) {
  a_->AddChild(new CProbe(win_.get(), &deleted_));
  win_->SetTimer(a_, 1, 10);
  win_->SetFocus(a_);
  HWND h = hwnd();
  DestroyWindow(h);
  EXPECT_TRUE(win_->destroyedSeen);
  win_.reset();
  // The three are a_, its new child and b_. They are counted after the object is gone too.
  EXPECT_EQ(deleted_, 3);
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(HostTest, TreeDrawingSkipsInvisibleSubtreesAndOutsideElements) {
  struct Painter : CWindowLessElement {
    Painter(CWindowLessContainer* c, int* count) : CWindowLessElement(c), count_(count) {}
    void Draw(gfx::Graphics*) override { ++*count_; }
    int* count_;
  };
  int drawn = 0;
  auto* p = new Painter(win_.get(), &drawn);
  p->SetPos(0, 100, 50, 50);
  auto* inner = new Painter(win_.get(), &drawn);
  // Positions are relative to the parent, so inner lies at 0,100 in the window, below the paint
  // rectangle used further down.
  inner->SetPos(0, 0, 10, 10);
  p->AddChild(inner);
  win_->AddChild(p);
  win_->Redraw(nullptr);
  EXPECT_EQ(drawn, 2);
  RECT top{0, 0, 300, 50};
  win_->Redraw(&top);
  EXPECT_EQ(drawn, 2);  // both lie outside the paint rectangle
  // inner is still marked visible and is skipped only because its parent is hidden.
  p->visible = false;
  win_->Redraw(nullptr);
  EXPECT_EQ(drawn, 2);
}

TEST_F(HostTest, SkeletonBindsAtCreationAndFollowsTheClientSize) {
  EXPECT_EQ(win_->rect.left, 0);
  EXPECT_EQ(win_->rect.right, 300);
  EXPECT_EQ(win_->rect.bottom, 200);
  EXPECT_EQ(GetWindowLongPtrW(hwnd(), 0), reinterpret_cast<LONG_PTR>(win_.get()));
  // The size message is handled inside this call, so the new size can be checked without pumping.
  SetWindowPos(hwnd(), nullptr, 0, 0, 320, 240, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_EQ(win_->rect.right, 320);
  EXPECT_EQ(win_->rect.bottom, 240);
}

TEST_F(HostTest, RepaintPresentsTheTreeAndClearsOnlyTheDirtyPart) {
  struct Fill : CWindowLessElement {
    Fill(CWindowLessContainer* c, gfx::ARGB colour) : CWindowLessElement(c), colour_(colour) {}
    void Draw(gfx::Graphics* g) override {
      // The graphics object draws in window coordinates, while rect is relative to the parent.
      const RECT r = GetAbsoluteRect();
      g->FillRectangle(gfx::SolidBrush(colour_), gfx::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top));
    }
    gfx::ARGB colour_;
  };
  auto* left = new Fill(win_.get(), 0xFFFF0000);
  left->SetPos(0, 0, 50, 50);
  auto* right = new Fill(win_.get(), 0xFF0000FF);
  right->SetPos(200, 0, 50, 50);
  win_->AddChild(left);
  win_->AddChild(right);
  win_->Redraw(nullptr);
  const auto* pic = backend_->LastPresent(hwnd());
  ASSERT_NE(pic, nullptr);
  EXPECT_EQ(pic->width, 300);
  EXPECT_EQ(pic->Pixel(10, 10), 0xFFFF0000u);
  EXPECT_EQ(pic->Pixel(210, 10), 0xFF0000FFu);
  EXPECT_EQ(pic->Pixel(100, 100), 0u);
  // Only the left one changes and is invalidated: the right one keeps its pixels from before.
  left->colour_ = 0xFF00FF00;
  // This change is not invalidated. If the repaint spilled beyond the left element, white would
  // show up at 210,10.
  right->colour_ = 0xFFFFFFFF;
  left->Invalidate();
  headless::PumpPending();
  pic = backend_->LastPresent(hwnd());
  EXPECT_EQ(pic->Pixel(10, 10), 0xFF00FF00u);
  EXPECT_EQ(pic->Pixel(210, 10), 0xFF0000FFu);
  // Hidden: cleared on the next repaint of its area.
  left->SetVisible(false);
  headless::PumpPending();
  EXPECT_EQ(backend_->LastPresent(hwnd())->Pixel(10, 10), 0u);
}

TEST_F(HostTest, FoundationCentresWindowsThroughTheLayer) {
  InstallWindowHelpers();
  ShowWindow(hwnd(), SW_HIDE);
  ASSERT_TRUE(CenterWindow(hwnd(), nullptr));
  RECT r;
  GetWindowRect(hwnd(), &r);
  // Without an owner the window is centred in an area of 1920 by 1040, which gives left 810 and
  // top 420. Centring also shows the window that was hidden before.
  EXPECT_EQ(r.left, (1920 - 300) / 2);
  EXPECT_EQ(r.top, (1040 - 200) / 2);
  EXPECT_TRUE(IsWindowVisible(hwnd()));
}
