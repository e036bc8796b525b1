// Toolkit windows under a real window manager (openbox) on a private X server, driven with real X input
// (xdotool; its clicks have no gap between press and release): a click on a window's bare background
// is a click and a drag moves the window, and a message box over its owner takes the user's answer at
// once. The pictures of the screen are saved under the build folder.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/config/language.h"
#include "uikit/controls/button.h"
#include "uikit/controls/image_controls.h"
#include "uikit/controls/message_box.h"
#include "uikit/menu/skin_menu.h"
#include "uikit/menu/skin_menu_window.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"
#include "uikit/window_helpers.h"
#include "uikit/window_host.h"

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/wm_input_xvfb.log")));

using testing_support::kLongWait;
using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

constexpr int kLeft = 200, kTop = 150, kWidth = 300, kHeight = 280;

// A top-level window like the login window: a skinned background to drag it by, one button, and a log
// of the keys and the pointer moves it gets.
class COwnerWindow : public CWindowLessContainerImp {
 public:
  bool Create() {
    RegisterWindowClass(L"CorvaneWmOwner");
    if (CreateHostWindow(L"CorvaneWmOwner", L"wm owner", WS_EX_APPWINDOW, WS_POPUP, kLeft, kTop, kWidth, kHeight,
                         nullptr) == nullptr)
      return false;
    auto* background = new CWindowLessBitmapControlCut(this);
    background->imageName = L"CommonDialog.png";
    background->SetPos(0, 0, kWidth, kHeight);
    background->hitTestable = false;
    AddChild(background);
    return true;
  }
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    if (msg == WM_ENTERIDLE && onMenuIdle) onMenuIdle();
    if (msg == WM_KEYDOWN) keys.push_back(static_cast<int>(wParam));
    if (msg == WM_MOUSEMOVE) lastMove = POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    return DispatchMessage(hwnd, msg, wParam, lParam, handled);
  }
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }
  RECT Place() {
    RECT r{};
    GetWindowRect(GetHwnd(), &r);
    return r;
  }

  CMemoryDib surface;
  std::function<void()> onMenuIdle;  // a menu's loop is idle
  std::vector<int> keys;
  POINT lastMove{-1, -1};
};

bool SaveScreen(const std::string& name) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1280, 800);
  if (shot == nullptr) return false;
  const bool ok = gdk_pixbuf_save(shot, (std::string(CORVANE_TEST_OUTPUT_DIR "/") + name).c_str(), "png", nullptr,
                                  nullptr);
  g_object_unref(shot);
  return ok;
}

// What the screen shows at a screen point, as 0xRRGGBB.
uint32_t ScreenPixel(POINT p) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), p.x, p.y, 1, 1);
  if (shot == nullptr) return 0;
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  const uint32_t rgb = (px[0] << 16) | (px[1] << 8) | px[2];
  g_object_unref(shot);
  return rgb;
}

// What a window's own picture holds at one of its points (opaque pixels only), as 0xRRGGBB.
uint32_t PicturePixel(const CMemoryDib& surface, POINT p) {
  return reinterpret_cast<const uint32_t*>(surface.bits)[p.y * surface.width + p.x] & 0xFFFFFF;
}

void MoveTo(POINT p) { ASSERT_EQ(Xdo({"mousemove", std::to_string(p.x), std::to_string(p.y)}), 0); }

// The last mouse message any window of the layer got, as its hook sees it.
UINT g_lastMouse = 0;
POINT g_lastMousePt{-1, -1};
LRESULT CALLBACK RecordMouse(int code, WPARAM msg, LPARAM lParam) {
  if (code == HC_ACTION) {
    g_lastMouse = static_cast<UINT>(msg);
    g_lastMousePt = reinterpret_cast<const MOUSEHOOKSTRUCT*>(lParam)->pt;
  }
  return 0;
}
bool MouseSeen(UINT msg, POINT p) {
  return RunUntil([&] { return g_lastMouse == msg && g_lastMousePt.x == p.x && g_lastMousePt.y == p.y; }, kLongWait);
}

// A press, a move in steps with the button held, a release, each taken by the layer before the next as
// a hand gives them.
void DragBy(POINT from, int dx, int dy) {
  MoveTo(from);
  ASSERT_TRUE(MouseSeen(WM_MOUSEMOVE, from));
  ASSERT_EQ(Xdo({"mousedown", "1"}), 0);
  ASSERT_TRUE(MouseSeen(WM_LBUTTONDOWN, from));
  const POINT first{from.x + dx / 4, from.y + dy / 4};
  MoveTo(first);
  ASSERT_TRUE(MouseSeen(WM_MOUSEMOVE, first));  // the move past the threshold, which starts the window's
  for (int step = 2; step <= 4; ++step) MoveTo(POINT{from.x + dx * step / 4, from.y + dy * step / 4});
  ASSERT_EQ(Xdo({"mouseup", "1"}), 0);
}

class WindowManagerInput : public testing_support::WindowManagerSuite {
 protected:
  static void SetUpTestSuite() {
    WindowManagerSuite::SetUpTestSuite();
    ASSERT_NE(SetWindowsHookExW(WH_MOUSE, &RecordMouse, nullptr, GetCurrentThreadId()), nullptr);
    InstallWindowHelpers();
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack(CORVANE_TEST_DIST_DIR L"languagepack.xml"));
  }
  static void TearDownTestSuite() {
    FreeSkinImages();
    DeleteSkinHelp();
    CLanuageHelp::Destroy();
    WindowManagerSuite::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_TRUE(owner_.Create());
    ShowWindow(owner_.GetHwnd(), SW_SHOW);
    owner_.Redraw(nullptr);
    ASSERT_TRUE(RunUntil([] { return testing_support::WmState("wm owner") == "Normal"; }, kLongWait));
    // Taking input: the pointer's moves reach it, at the place the manager gave it.
    MoveTo(POINT{0, 0});
    POINT movedTo{0, 0};
    ASSERT_TRUE(RunUntil(
        [&] {
          const POINT p = Screen(POINT{150, 140});
          if (p.x != movedTo.x || p.y != movedTo.y) MoveTo(movedTo = p);
          return owner_.lastMove.x == 150 && owner_.lastMove.y == 140;
        },
        5000));
  }
  void TearDown() override {
    if (IsWindow(owner_.GetHwnd())) DestroyWindow(owner_.GetHwnd());
    Settle(50);
  }
  // A point of the owner window on the screen.
  POINT Screen(POINT client) {
    const RECT r = owner_.Place();
    return POINT{r.left + client.x, r.top + client.y};
  }
  // A key typed now reaches the owner window (no move of the window manager holds the keyboard).
  bool KeyReachesOwner() {
    owner_.keys.clear();
    Xdo({"key", "a"});
    return RunUntil([&] { return !owner_.keys.empty() && owner_.keys.back() == 'A'; }, kLongWait);
  }

  COwnerWindow owner_;
};

}  // namespace

// A click on the bare background starts no move: keys go on reaching the window, and the pointer moved
// afterwards leaves it in place. A drag with the button held moves it by the pointer's move, and ends
// with the release.
TEST_F(WindowManagerInput, AClickOnTheBackgroundIsAClickAndADragMovesTheWindow) {
  const RECT start = owner_.Place();
  const POINT bare = Screen(POINT{150, 200});
  MoveTo(bare);
  ASSERT_EQ(Xdo({"click", "1"}), 0);
  EXPECT_TRUE(KeyReachesOwner());
  // Moves of the pointer reach the window at its old place.
  ASSERT_EQ(Xdo({"mousemove", std::to_string(bare.x + 60), std::to_string(bare.y + 40)}), 0);
  EXPECT_TRUE(RunUntil([&] { return owner_.lastMove.x == 210 && owner_.lastMove.y == 240; }, kLongWait));
  EXPECT_EQ(owner_.Place().left, start.left);
  EXPECT_EQ(owner_.Place().top, start.top);
  ASSERT_TRUE(SaveScreen("wm_click_background.png"));

  DragBy(Screen(POINT{100, 100}), 60, 40);
  EXPECT_TRUE(RunUntil([&] { return owner_.Place().left == start.left + 60 && owner_.Place().top == start.top + 40; },
                       3000))
      << start.left << "," << start.top << " -> " << owner_.Place().left << "," << owner_.Place().top;
  EXPECT_TRUE(KeyReachesOwner());
  ASSERT_TRUE(SaveScreen("wm_dragged.png"));
}

// A box over its owner takes each of the user's answers at once: a click on its button or close mark,
// Enter, Escape, and a drag by its caption before the click.
TEST_F(WindowManagerInput, AMessageBoxOverItsOwnerTakesTheAnswerAtOnce) {
  struct Case {
    const char* name;
    int flags;
    int expected;
    bool ownerHoldsMouse;  // the box opens while the owner holds the mouse (a press that captured)
  };
  const Case cases[] = {{"button", 0, 1, false}, {"close", 0, 0, false}, {"enter", 0, 1, false},
                        {"escape", 0, 0, false}, {"drag", 0, 1, false},  {"cancel", MBF_OKCANCEL, 0, false},
                        {"captured", 0, 1, true}};
  static const Case* current = nullptr;
  static bool onScreen = false;
  CMessageBox::SetShownHook([](CMessageBox* box) {
    CWindowLessButton* answer = std::string(current->name) == "close"    ? box->closeButton
                                : std::string(current->name) == "cancel" ? box->secondButton
                                                                         : box->firstButton;
    RECT r{};
    GetWindowRect(box->GetHwnd(), &r);
    const RECT a = answer->GetAbsoluteRect();
    const POINT inBox{(a.left + a.right) / 2, (a.top + a.bottom) / 2};
    // The user answers once the box is on the screen, above its owner.
    onScreen = RunUntil(
        [&] {
          return ScreenPixel(POINT{r.left + inBox.x, r.top + inBox.y}) == PicturePixel(box->surface, inBox);
        },
        3000);
    SaveScreen(std::string("wm_box_") + current->name + ".png");
    const std::string name = current->name;
    if (name == "enter" || name == "escape") {
      Xdo({"key", name == "enter" ? "Return" : "Escape"});
      return;
    }
    if (name == "drag") {
      // By the caption, which lets the press through to the box.
      const RECT from = r;
      DragBy(POINT{r.left + 100, r.top + 18}, 40, 30);
      RunUntil(
          [&] {
            GetWindowRect(box->GetHwnd(), &r);
            return r.left == from.left + 40 && r.top == from.top + 30;
          },
          3000);
      EXPECT_EQ(r.left, from.left + 40);
      EXPECT_EQ(r.top, from.top + 30);
    }
    MoveTo(POINT{r.left + inBox.x, r.top + inBox.y});
    Xdo({"click", "1"});
  });
  for (const Case& c : cases) {
    current = &c;
    onScreen = false;
    // A box nobody could answer is closed after a while, so that the test ends.
    static bool timedOut = false;
    timedOut = false;
    constexpr UINT_PTR kGuard = 77;
    SetTimer(owner_.GetHwnd(), kGuard, 6000, [](HWND, UINT, UINT_PTR, DWORD) {
      timedOut = true;
      if (HWND box = FindWindowW(CMessageBox::kClassName, nullptr)) PostMessageW(box, WM_CLOSE, 0, 0);
    });
    if (c.ownerHoldsMouse) {
      ASSERT_TRUE(owner_.SetCapture(owner_.children[0]));
    }
    const int answer = CMessageBox::Show(owner_.GetHwnd(), L"Wrong password.", L"Corvane", c.flags | MBF_WARNING);
    KillTimer(owner_.GetHwnd(), kGuard);
    EXPECT_TRUE(onScreen) << c.name << ": the box was not shown above its owner";
    EXPECT_FALSE(timedOut) << c.name << ": the box took no answer";
    EXPECT_EQ(answer, c.expected) << c.name;
    EXPECT_TRUE(IsWindowEnabled(owner_.GetHwnd())) << c.name;
    EXPECT_TRUE(KeyReachesOwner()) << c.name;
  }
  CMessageBox::SetShownHook(nullptr);
}

// Each of several skinned context menus, each opened after a click on the window's bare background,
// takes the keys typed into it.
TEST_F(WindowManagerInput, ContextMenusAfterClicksOnTheBackgroundTakeKeys) {
  CSkinMenu* menu = SkinCreatePopupMenu();
  SkinAppendMenu(menu, 101, L"Open");
  SkinAppendMenu(menu, 102, L"Delete");
  for (int round = 0; round < 5; ++round) {
    const POINT bare = Screen(POINT{120 + 10 * round, 200});
    MoveTo(bare);
    ASSERT_TRUE(MouseSeen(WM_MOUSEMOVE, bare));
    ASSERT_EQ(Xdo({"click", "1"}), 0);
    ASSERT_TRUE(MouseSeen(WM_LBUTTONUP, bare));
    bool typed = false;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    owner_.onMenuIdle = [&] {
      if (!typed) {
        typed = true;
        Xdo({"key", "Down", "Down", "Return"});
        giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      } else if (std::chrono::steady_clock::now() > giveUp) {
        SkinMenuTrackState* t = CurrentSkinMenuTracking();
        if (t != nullptr && t->top != nullptr && t->top->window != nullptr) SendMessageW(t->top->window, MN_ENDMENU, 0, 0);
      }
      PostMessageW(owner_.GetHwnd(), WM_NULL, 0, 0);  // the loop reports idle again after it
    };
    const POINT at = Screen(POINT{60, 60});
    EXPECT_EQ(ShowSkinContextMenu(menu, owner_.GetHwnd(), at.x, at.y), 102u) << "menu " << round;
    owner_.onMenuIdle = nullptr;
  }
  SkinReleaseMenu(menu);
  ASSERT_TRUE(SaveScreen("wm_after_menus.png"));
}
