#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/ui/headless/headless.h"

using namespace platform::ui;

namespace {

std::vector<MSG>* g_msgs = nullptr;
HCURSOR g_moveCursor = 0;

LRESULT InputProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (g_msgs && msg != WM_NCCREATE && msg != WM_CREATE) {
    MSG m;
    m.hwnd = hwnd, m.message = msg, m.wParam = wParam, m.lParam = lParam;
    g_msgs->push_back(m);
  }
  if (msg == WM_MOUSEMOVE && g_moveCursor) SetCursor(g_moveCursor);
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void Register(const wchar_t* name, UINT style) {
  if (GetClassInfoExW(nullptr, name, nullptr)) return;
  WNDCLASSEXW wc;
  wc.style = style;
  wc.lpfnWndProc = InputProc;
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = &headless::Install();
    Register(L"InputDbl", CS_DBLCLKS);
    Register(L"InputPlain", 0);
    g_msgs = &msgs_;
    g_moveCursor = 0;
  }
  void TearDown() override {
    for (HWND h : windows_) DestroyWindow(h);
    headless::PumpPending();
    g_msgs = nullptr;
  }
  HWND Make(const wchar_t* cls, int x, int y, int w, int h) {
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED, cls, L"", WS_POPUP, x, y, w, h, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    windows_.push_back(hwnd);
    return hwnd;
  }
  std::vector<UINT> Take(HWND hwnd) {
    headless::PumpPending();
    std::vector<UINT> out;
    for (auto& m : msgs_)
      if (m.hwnd == hwnd && m.message != WM_PAINT && m.message != WM_SETCURSOR) out.push_back(m.message);
    msgs_.clear();
    return out;
  }
  headless::HeadlessBackend* backend_;
  std::vector<MSG> msgs_;
  std::vector<HWND> windows_;
};

}  // namespace

TEST_F(InputTest, DoubleClickOnlyForClassesThatAskWithinTimeAndDistance) {
  HWND dbl = Make(L"InputDbl", 0, 0, 100, 100);
  HWND plain = Make(L"InputPlain", 200, 0, 100, 100);
  Take(dbl);
  headless::Click(dbl, 10, 10);
  headless::Click(dbl, 12, 11);
  EXPECT_EQ(Take(dbl), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}));
  // A third click right after is a plain one again.
  headless::Click(dbl, 12, 11);
  EXPECT_EQ(Take(dbl), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  backend_->Advance(600);
  headless::Click(dbl, 12, 11);
  EXPECT_EQ(Take(dbl), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  headless::Click(dbl, 30, 30);  // too far from the last press
  EXPECT_EQ(Take(dbl), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  headless::Click(plain, 10, 10);
  headless::Click(plain, 10, 10);
  EXPECT_EQ(Take(plain), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP}));
}

TEST_F(InputTest, CaptureGetsEverythingAndLeaveIsPostedOnce) {
  HWND a = Make(L"InputPlain", 0, 0, 100, 100);
  HWND b = Make(L"InputPlain", 200, 0, 100, 100);
  Take(a);
  TRACKMOUSEEVENT tme;
  tme.dwFlags = TME_LEAVE;
  tme.hwndTrack = a;
  headless::MouseMove(a, 5, 5);
  TrackMouseEvent(&tme);
  SetCapture(a);
  headless::MouseMove(b, 50, 50);  // over b, but a holds the capture
  auto got = Take(a);
  EXPECT_EQ(got, (std::vector<UINT>{WM_MOUSEMOVE, WM_MOUSEMOVE}));
  EXPECT_TRUE(Take(b).empty());
  // Client coordinates of the captured window may lie outside it.
  ReleaseCapture();
  got = Take(a);
  EXPECT_EQ(got, (std::vector<UINT>{WM_CAPTURECHANGED, WM_MOUSELEAVE}));
  headless::MouseMove(b, 51, 50);
  EXPECT_TRUE(Take(a).empty());
}

TEST_F(InputTest, WheelCarriesNotchesOfOneTwentyAndScreenPoint) {
  HWND a = Make(L"InputPlain", 40, 50, 100, 100);
  Take(a);
  headless::Wheel(a, 10, 20, -2);
  headless::PumpPending();
  ASSERT_FALSE(msgs_.empty());
  MSG m = msgs_.back();
  EXPECT_EQ(m.message, WM_MOUSEWHEEL);
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(m.wParam), -240);
  EXPECT_EQ(GET_X_LPARAM(m.lParam), 50);
  EXPECT_EQ(GET_Y_LPARAM(m.lParam), 70);
}

TEST_F(InputTest, ArrowComesBackBeforeEachMoveAndHookFiltersMouse) {
  HWND a = Make(L"InputPlain", 0, 0, 100, 100);
  Take(a);
  g_moveCursor = IDC_HAND;
  headless::MouseMove(a, 5, 5);
  Take(a);
  EXPECT_EQ(backend_->CursorOf(a), IDC_HAND);
  g_moveCursor = 0;
  headless::MouseMove(a, 6, 5);
  Take(a);
  EXPECT_EQ(backend_->CursorOf(a), IDC_ARROW);

  static int hooked = 0;
  hooked = 0;
  HHOOK hook = SetWindowsHookExW(
      WH_MOUSE, [](int code, WPARAM msg, LPARAM) -> LRESULT {
        ++hooked;
        return code == HC_ACTION && msg == WM_LBUTTONDOWN ? 1 : 0;
      },
      nullptr, GetCurrentThreadId());
  ASSERT_NE(hook, nullptr);
  headless::Click(a, 5, 5);
  EXPECT_EQ(Take(a), (std::vector<UINT>{WM_LBUTTONUP}));
  EXPECT_EQ(hooked, 2);
  UnhookWindowsHookEx(hook);
}

TEST_F(InputTest, CaptionDragMovesTheWindowByHandWithoutWindowManager) {
  HWND a = Make(L"InputPlain", 100, 100, 50, 50);
  Take(a);
  headless::MouseDown(a, 10, 10);
  headless::PumpPending();
  SendMessageW(a, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(10, 10));
  POINT pt{140, 150};
  backend_->SetCursorPosition(pt);
  NativeMouse(a, MouseAction::kMove, MouseButton::kNone, pt);
  NativeMouse(a, MouseAction::kUp, MouseButton::kLeft, pt);
  RECT r;
  GetWindowRect(a, &r);
  EXPECT_EQ(r.left, 130);
  EXPECT_EQ(r.top, 140);
  EXPECT_EQ(Take(a), (std::vector<UINT>{WM_LBUTTONDOWN, WM_NCLBUTTONDOWN, WM_MOVE}));
}

// A caption press under a window manager hands the move over only once the pointer has been dragged
// past the threshold with the button held, from the press's point; a press and release read together,
// or a wiggle within the threshold, stay a click. A release that still reaches the layer ends the move.
TEST_F(InputTest, ACaptionPressStartsTheManagersMoveOnlyWhenDragged) {
  struct Case {
    const char* name;
    bool releasedFirst;  // the release came in with the press
    POINT to;            // where the pointer goes with the button held
    bool moves;
  };
  const Case cases[] = {{"click", true, {110, 110}, false},
                        {"wiggle", false, {114, 106}, false},
                        {"drag", false, {115, 110}, true},
                        {"drag up", false, {110, 95}, true}};
  backend_->SetWindowManager(true);
  HWND a = Make(L"InputPlain", 100, 100, 50, 50);
  for (const Case& c : cases) {
    Take(a);
    const size_t before = backend_->ManagerMoves().size();
    headless::MouseDown(a, 10, 10);
    if (c.releasedFirst) headless::MouseUp(a, 10, 10);
    headless::PumpPending();
    SendMessageW(a, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(10, 10));
    headless::MouseMove(a, c.to.x - 100, c.to.y - 100);
    ASSERT_EQ(backend_->ManagerMoves().size(), before + (c.moves ? 1 : 0)) << c.name;
    if (c.moves) {
      EXPECT_EQ(backend_->ManagerMoves().back().hwnd, a) << c.name;
      EXPECT_EQ(backend_->ManagerMoves().back().from.x, 110) << c.name;
      EXPECT_EQ(backend_->ManagerMoves().back().from.y, 110) << c.name;
    }
    const size_t ended = backend_->EndedMoves().size();
    if (!c.releasedFirst) headless::MouseUp(a, c.to.x - 100, c.to.y - 100);
    EXPECT_EQ(backend_->EndedMoves().size(), ended + (c.moves ? 1 : 0)) << c.name;
    // Nothing is left asked: a later move with the button up starts none.
    headless::MouseMove(a, 40, 40);
    EXPECT_EQ(backend_->ManagerMoves().size(), before + (c.moves ? 1 : 0)) << c.name;
    backend_->Advance(1000);  // the next press is no double click
  }
  RECT r;
  GetWindowRect(a, &r);
  EXPECT_EQ(r.left, 100);  // the manager moves it, not the layer
}

// A window disabled under a modal box lets the mouse capture go, so that the box it opened (on a press
// that captured, say) takes the clicks; the window hears of it.
TEST_F(InputTest, DisablingTheCaptureWindowReleasesTheCapture) {
  HWND owner = Make(L"InputPlain", 0, 0, 100, 100);
  HWND box = Make(L"InputPlain", 20, 20, 50, 50);
  Take(owner);
  Take(box);
  SetCapture(owner);
  ASSERT_EQ(GetCapture(), owner);
  EnableWindow(owner, false);
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(backend_->Grab(), nullptr);
  const std::vector<UINT> heard = Take(owner);
  EXPECT_NE(std::find(heard.begin(), heard.end(), WM_CAPTURECHANGED), heard.end());
  headless::Click(box, 10, 10);
  EXPECT_EQ(Take(box), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
  EnableWindow(owner, true);
}

TEST_F(InputTest, FocusMovesWithKillAndSetAndKeysGoToFocus) {
  HWND a = Make(L"InputPlain", 0, 0, 10, 10);
  HWND b = Make(L"InputPlain", 20, 0, 10, 10);
  Take(a);
  Take(b);
  SetFocus(a);
  msgs_.clear();
  SetFocus(b);
  EXPECT_EQ(GetFocus(), b);
  EXPECT_EQ(Take(a), (std::vector<UINT>{WM_KILLFOCUS}));
  headless::Key(a, VK_TAB, true);
  headless::Char(a, L'中');
  headless::PumpPending();
  ASSERT_EQ(msgs_.size(), 2u);
  EXPECT_EQ(msgs_[0].message, WM_KEYDOWN);
  EXPECT_EQ(msgs_[0].hwnd, b);
  EXPECT_EQ(msgs_[1].message, WM_CHAR);
  EXPECT_EQ(msgs_[1].wParam, static_cast<WPARAM>(L'中'));
  EXPECT_TRUE(GetKeyState(VK_TAB) < 0);
}

TEST_F(InputTest, RestoreCommandBringsBackHiddenMinimisedAndMaximisedWindows) {
  HWND a = Make(L"InputPlain", 10, 20, 100, 80);
  RECT r{};
  // Hidden (closed to the tray): the restore shows it where it was.
  ShowWindow(a, SW_HIDE);
  SendMessageW(a, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_TRUE(IsWindowVisible(a));
  // Minimised: back to normal.
  SendMessageW(a, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  ASSERT_TRUE(IsIconic(a));
  SendMessageW(a, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_FALSE(IsIconic(a));
  // Maximised and then hidden: shown at its size from before the maximise.
  SendMessageW(a, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  ShowWindow(a, SW_HIDE);
  SendMessageW(a, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_TRUE(IsWindowVisible(a));
  GetWindowRect(a, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.right - r.left, 100);
  EXPECT_EQ(r.bottom - r.top, 80);
}
