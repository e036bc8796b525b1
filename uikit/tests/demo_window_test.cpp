// The toolkit's demo window on a real X server: skin images, Chinese and English text, a frame
// animation, a hyperlink and a clickable face, driven with real X input (xdotool). Its picture is saved
// under the build folder for people to look at.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/controls/image_controls.h"
#include "uikit/resources/icon_help.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"
#include "uikit/window_host.h"

namespace {

// This runs during static initialization, ahead of every test. GoogleTest owns the environment
// from then on and deletes it, so this pointer is only for asking it things and must not be
// deleted here.
testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

// A face drawn from the four-state button strip; a click is a press and a release inside it.
class CDemoFace : public CWindowLessElement {
 public:
  using CWindowLessElement::CWindowLessElement;
  // Both flags are true while the button is held under the pointer, so pressed is tested first:
  // cell 2 pressed, 1 hovered, 0 at rest.
  void Draw(gfx::Graphics* g) override {
    const RECT r = GetAbsoluteRect();
    DrawImageThreePart(GetSkinImage(L"button.png"), g, r.left, r.top, r.right - r.left, pressed ? 2 : hover ? 1 : 0);
  }
  void SetHover(bool h) override {
    hover = h;
    Invalidate();
  }
  // The second press of a double click comes as WM_LBUTTONDBLCLK instead of WM_LBUTTONDOWN. It
  // therefore counts as a double click and also starts a press; without that its release would
  // find pressed false and fire no click. One double click so yields two EVT_CLICK events.
  LRESULT HandleMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    if (msg == WM_MOUSEWHEEL) {
      // The delta is signed and adds up, so one notch down takes 120 off.
      wheel += GET_WHEEL_DELTA_WPARAM(wParam);
      handled = true;
    } else if (msg == WM_LBUTTONDBLCLK) {
      ++doubleClicks;
    }
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONDBLCLK) {
      // The capture lets a release outside the face still end the press. It is given back in the
      // release branch.
      container->SetCapture(this);
      pressed = true;
      handled = true;
      Invalidate();
    } else if (msg == WM_LBUTTONUP && pressed) {
      pressed = false;
      container->ReleaseCapture(this);
      handled = true;
      Invalidate();
      // The face's rectangle and the point in lParam are both in window coordinates. A release
      // outside has already cleared pressed above, but fires nothing. PtInRect leaves out the
      // right and bottom edges.
      const RECT r = GetAbsoluteRect();
      if (PtInRect(&r, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) FireEvent(EVT_CLICK, 0, 0);
    }
    return 0;
  }
  // With pressed cleared, a button release that comes later passes through HandleMessage without a
  // click.
  void CancelCapture() override { pressed = false; }
  bool hover = false;
  bool pressed = false;
  int wheel = 0;
  int doubleClicks = 0;
};

// Takes the characters typed while it holds the focus.
class CKeyEcho : public CWindowLessElement {
 public:
  using CWindowLessElement::CWindowLessElement;
  // Key presses are recorded but reported as unhandled; only characters are consumed. Control
  // characters below 32, such as Tab (9), are left out of typed, yet still run onChange and return
  // true.
  bool OnKeyMessage(UINT msg, WPARAM wParam, LPARAM) override {
    if (msg == WM_KEYDOWN) keys.push_back(wParam);
    if (msg != WM_CHAR) return false;
    if (wParam >= 32) typed += static_cast<wchar_t>(wParam);
    if (onChange) onChange();
    return true;
  }
  std::wstring typed;
  std::vector<WPARAM> keys;
  std::function<void()> onChange;
};

class CCountingGif : public CWindowLessGif {
 public:
  using CWindowLessGif::CWindowLessGif;
  // Counts first and then lets the base class handle the timer, so ticks measures timer deliveries
  // and not frames shown.
  void OnTimer(int32_t id) override {
    ++ticks;
    CWindowLessGif::OnTimer(id);
  }
  int ticks = 0;
};

class CGreyLogo : public CWindowLessElement {
 public:
  using CWindowLessElement::CWindowLessElement;
  void Draw(gfx::Graphics* g) override { DrawImageGray(GetSkinImage(L"logo.bmp"), GetAbsoluteRect(), g); }
};

class CDemoWindow : public CWindowLessContainerImp {
 public:
  static constexpr int kWidth = 440;
  static constexpr int kHeight = 260;

  bool Create(int x, int y) {
    RegisterWindowClass(L"CorvaneDemo");
    return CreateHostWindow(L"CorvaneDemo", L"Corvane demo", WS_EX_APPWINDOW, WS_POPUP, x, y, kWidth, kHeight,
                            nullptr) != nullptr;
  }

  // Call it once the window exists, because it ends by starting a timer and setting the focus. The
  // background goes in first, as it covers the whole window and the later children lie over it.
  void InitUI() {
    auto* bg = new CWindowLessBitmapControlCut(this);
    bg->imageName = L"CommonDialog.png";
    bg->SetPos(0, 0, kWidth, kHeight);
    AddChild(bg);
    auto* bar = new CWindowLessBitmapControl(this);
    bar->SetAttribute(L"Img", L"title_bar.png", 0);
    bar->SetAttribute(L"FillType", L"1", 0);
    bar->SetAttribute(L"Pos", L"6,6,428,32", 0);
    AddChild(bar);
    auto* title = new CWindowLessStaticDrag(this);
    title->SetAttribute(L"Pos", L"16,6,300,32", 0);
    title->SetAttribute(L"TextColor", L"255,255,255", 0);
    title->SetAttribute(L"FontSize", L"14", 0);
    title->SetAttribute(L"FontStyle", L"1", 0);
    title->SetText(L"Corvane 云渲染");
    AddChild(title);
    auto* logo = new CWindowLessBitmapControl(this);
    logo->imageName = L"logo.bmp";
    logo->SetPos(20, 52, 48, 48);
    AddChild(logo);
    auto* grey = new CGreyLogo(this);
    grey->SetPos(20, 110, 48, 48);
    AddChild(grey);
    auto* zh = new CWindowLessStatic(this);
    // Pos strings read x, y, width, height: this label spans x 84 to 414 and y 52 to 78.
    zh->SetAttribute(L"Pos", L"84,52,330,26", 0);
    zh->SetAttribute(L"FontSize", L"16", 0);
    zh->SetAttribute(L"TextColor", L"235,235,235", 0);
    zh->SetText(L"欢迎使用云渲染客户端");
    AddChild(zh);
    auto* en = new CWindowLessStatic(this);
    en->SetAttribute(L"Pos", L"84,80,330,22", 0);
    en->SetText(L"Welcome to the Corvane client");
    AddChild(en);
    auto* link = new CWindowLessUrlLink(this);
    link->SetAttribute(L"Pos", L"84,104,200,20", 0);
    link->SetAttribute(L"TextColor", L"90,176,255", 0);
    link->SetText(L"帮助 Help");
    link->fireEvent = true;
    link->tipText = L"打开帮助 Open the help";
    link->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) { ++linkClicks; });
    AddChild(link);
    face = new CDemoFace(this);
    face->SetPos(84, 140, 140, 28);
    // The handler captures this and reads counter only when a click comes, so it may be bound
    // before counter is created below.
    face->Bind(EVT_CLICK, this, [this](CWindowLessEvent*) {
      ++clicks;
      counter->SetText((L"点击 Clicks: " + std::to_wstring(clicks)).c_str());
    });
    AddChild(face);
    auto* faceLabel = new CWindowLessStatic(this);
    faceLabel->SetPos(84, 140, 140, 28);
    // ApplyFormatFlags reads 5 as 1 + 4, centred both ways.
    faceLabel->format = 5;
    faceLabel->staticTextColor = RGB(255, 255, 255);
    // The label has the same rectangle as the face and is added after it. It must let the mouse
    // through, or hover and presses would stop at the label and never reach the face.
    faceLabel->mouseTransparent = true;
    faceLabel->SetText(L"点我 Click me");
    AddChild(faceLabel);
    counter = new CWindowLessStatic(this);
    counter->SetPos(240, 140, 180, 28);
    counter->SetText(L"点击 Clicks: 0");
    AddChild(counter);
    typedLabel = new CWindowLessStatic(this);
    typedLabel->SetPos(84, 180, 330, 24);
    typedLabel->SetText(L"键入 Typed: ");
    AddChild(typedLabel);
    echo = new CKeyEcho(this);
    // An empty rectangle gives the mouse nothing to hit, so this element gets the focus only
    // through SetFocus.
    echo->SetPos(0, 0, 0, 0);
    // The label is rebuilt from the whole typed text on each change, so it cannot drift from
    // echo->typed.
    echo->onChange = [this] { typedLabel->SetText((L"键入 Typed: " + echo->typed).c_str()); };
    AddChild(echo);
    gif = new CCountingGif(this);
    gif->SetPos(396, 52, 22, 22);
    gif->SetImage(gfx::Image::CopyOf(GetSkinImage(L"waiting.png")));
    AddChild(gif);
    // These ticks arrive in CCountingGif::OnTimer, where the test counts them.
    SetTimer(gif, CWindowLessGif::kTimerId, 100);
    SetFocus(echo);
  }

  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, bool& handled) override {
    // The result of DispatchMessage counts only if it set handled. Otherwise handled stays false
    // for the caller, and the 0 carries no answer.
    LRESULT r = DispatchMessage(hwnd, msg, wParam, lParam, handled);
    if (handled) return r;
    return 0;
  }
  void Redraw(const RECT* dirty) override { RedrawLayered(surface, dirty); }

  bool SavePicture(const std::string& path) { return testing_support::SavePicture(surface, path); }

  // Redraw paints into this bitmap and SavePicture reads it, so a saved picture shows the state of
  // the last redraw.
  CMemoryDib surface;
  // These pointers stay null until InitUI has run.
  CDemoFace* face = nullptr;
  CWindowLessStatic* counter = nullptr;
  CWindowLessStatic* typedLabel = nullptr;
  CKeyEcho* echo = nullptr;
  CCountingGif* gif = nullptr;
  int clicks = 0;
  int linkClicks = 0;
};

using testing_support::RunUntil;
using testing_support::Xdo;

}  // namespace

TEST(DemoWindow, DrawsSkinAndTextAndReactsToRealInput) {
  ASSERT_FALSE(g_xvfb->Display().empty());
  ASSERT_TRUE(platform::ui::gtk::Install());
  ASSERT_STREQ(platform::ui::CurrentBackend().Name(), "gtk");
  // Set before LoadSkinImages runs; the 1 replaces a value already in the environment.
  setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
  LoadSkinImages();
  ASSERT_NE(GetSkinImage(L"CommonDialog.png"), nullptr);

  CDemoWindow win;
  ASSERT_TRUE(win.Create(100, 100));
  HWND hwnd = win.GetHwnd();
  win.InitUI();
  ShowWindow(hwnd, SW_SHOW);
  win.Redraw(nullptr);
  // The condition never holds, so this is a plain wait that keeps messages flowing before the
  // picture is taken.
  RunUntil([] { return false; }, 400);
  ASSERT_TRUE(win.SavePicture(CORVANE_TEST_OUTPUT_DIR "/demo_window.png"));
  // The frame's corner pixels are the skin's, the body opaque.
  EXPECT_EQ(win.surface.bits[(130 * CDemoWindow::kWidth + 200) * 4 + 3], 255);
  const int ticksBefore = win.gif->ticks;

  // A real click on the face.
  ASSERT_EQ(Xdo({"mousemove", "254", "254"}), 0);
  // The window stands at 100,100, so screen 254,254 is 154,154 inside it, the middle of the face.
  // Hover is awaited before clicking, which proves that the pointer has arrived.
  ASSERT_TRUE(RunUntil([&] { return win.face->hover; }, testing_support::kLongWait));
  ASSERT_EQ(Xdo({"click", "1"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.clicks == 1; }, testing_support::kLongWait));
  EXPECT_EQ(win.counter->text, L"点击 Clicks: 1");
  // Resting on the link shows its tooltip, an override-redirect pop-up of the layer's own.
  ASSERT_EQ(Xdo({"mousemove", "200", "214"}), 0);
  // Screen 200,214 is 100,114 in the window, inside the link. The handle is checked first because
  // the tooltip may have no window yet.
  EXPECT_TRUE(RunUntil([&] { return win.tooltip.Window() && IsWindowVisible(win.tooltip.Window()); },
                       testing_support::kLongWait));
  RunUntil([] { return false; }, 100);
  RECT tipRect{};
  GetWindowRect(win.tooltip.Window(), &tipRect);
  EXPECT_GT(tipRect.right - tipRect.left, 40);
  EXPECT_GE(tipRect.top, 214);
  // The link fires its event; the click hides the tooltip.
  ASSERT_EQ(Xdo({"click", "1"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.linkClicks == 1; }, testing_support::kLongWait));
  // Checked without waiting: the tooltip must be gone by the time the click has been counted.
  EXPECT_FALSE(IsWindowVisible(win.tooltip.Window()));
  // Keys reach the focused element as characters (the clicks above took the focus away from it).
  win.SetFocus(win.echo);
  ASSERT_EQ(Xdo({"type", "--delay", "20", "ok"}), 0);
  EXPECT_TRUE(RunUntil([&] { return win.echo->typed == L"ok"; }, testing_support::kLongWait));
  ASSERT_EQ(Xdo({"key", "Tab"}), 0);
  EXPECT_TRUE(
      RunUntil([&] { return !win.echo->keys.empty() && win.echo->keys.back() == VK_TAB; }, testing_support::kLongWait));
  // WM_KEYDOWN carries virtual key codes, which for letters are the capitals, so typing a small o
  // records 'O' here while typed gets 'o'.
  EXPECT_NE(std::find(win.echo->keys.begin(), win.echo->keys.end(), WPARAM('O')), win.echo->keys.end());
  EXPECT_GT(win.gif->ticks, ticksBefore + 3);  // the animation ran meanwhile

  // A double click on the face, and the wheel over it (two notches down).
  ASSERT_EQ(Xdo({"mousemove", "254", "254"}), 0);
  RunUntil([&] { return win.face->hover; }, 2000);
  ASSERT_EQ(Xdo({"click", "--repeat", "2", "--delay", "80", "1"}), 0);
  // One click from before plus the two releases of the double click make three.
  EXPECT_TRUE(RunUntil([&] { return win.face->doubleClicks == 1 && win.clicks == 3; }, testing_support::kLongWait))
      << win.clicks;
  ASSERT_EQ(Xdo({"click", "5", "click", "5"}), 0);
  // X button 5 is one wheel notch down, so two of them give 2 * -120.
  EXPECT_TRUE(RunUntil([&] { return win.face->wheel == -240; }, testing_support::kLongWait)) << win.face->wheel;
  RunUntil([] { return false; }, 200);
  ASSERT_TRUE(win.SavePicture(CORVANE_TEST_OUTPUT_DIR "/demo_window_after_input.png"));

  // Dragging the bare window moves it (by hand: no window manager runs here).
  ASSERT_EQ(Xdo({"mousemove", "500", "330"}), 0);
  // Screen 500,330 is 400,230 in the window, where only the background lies. The pauses let each
  // step be processed before the next is sent.
  RunUntil([] { return false; }, 100);
  ASSERT_EQ(Xdo({"mousedown", "1"}), 0);
  RunUntil([] { return false; }, 150);
  ASSERT_EQ(Xdo({"mousemove", "540", "360"}), 0);
  RunUntil([] { return false; }, 150);
  ASSERT_EQ(Xdo({"mouseup", "1"}), 0);
  RECT r;
  EXPECT_TRUE(
      RunUntil([&] { return GetWindowRect(hwnd, &r) && r.left == 140 && r.top == 130; }, testing_support::kLongWait))
      << r.left << "," << r.top;

  // Screen geometry and file-type icons come from the display.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 800);
  gfx::Image* icon = CIconHelp::Instance()->GetIcon(L"notes.txt");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->Ok());
  EXPECT_EQ(icon->GetWidth(), 16);
  // Printed and not checked, because the number depends on the icon theme installed on the
  // machine.
  std::printf("file-type icons from the icon theme: %d of %d\n", CIconHelp::Instance()->ThemeAnswers(),
              CIconHelp::Instance()->Lookups());
  CIconHelp::Destroy();

  // The clipboard goes through the display.
  EXPECT_TRUE(SetClipboardText(L"剪贴板 clip"));
  std::wstring back;
  EXPECT_TRUE(GetClipboardText(&back));
  EXPECT_EQ(back, L"剪贴板 clip");

  // The window goes before the skin images, since its controls draw from them.
  DestroyWindow(hwnd);
  FreeSkinImages();
  DeleteSkinHelp();
}
