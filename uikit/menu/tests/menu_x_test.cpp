// The skinned menu on a real X server with real input from xdotool: hover, keys through the keyboard
// grab, a nested pop-up opened by its timer, a click that chooses, and a click on the bare screen that
// only the pointer grab can see. Screenshots of the display are saved under the build folder.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/menu/skin_menu_paint.h"
#include "uikit/menu/skin_menu_window.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/xvfb_environment.h"

// Last: the X11 headers' macros (Status, None) would break the headers above.
#include <gdk/gdkx.h>

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

int Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return testing_support::RunProgram(args);
}

// The display as it shows now, saved as PNG; the pixel (x, y) as 0xRRGGBB, or -1.
int Screenshot(const std::string& path, int x, int y) {
  gdk_display_sync(gdk_display_get_default());
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return -1;
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  const int rgb = (p[0] << 16) | (p[1] << 8) | p[2];
  g_object_unref(shot);
  return rgb;
}

// One step of a script run from the menu loop's idle notices: an action, then a wait for its effect.
struct Step {
  std::function<void()> act;
  std::function<bool()> done;
  const char* what;
};

struct Script {
  std::vector<Step> steps;
  size_t at = 0;
  bool acted = false;
  std::chrono::steady_clock::time_point deadline;
  std::string failed;
};

Script* g_script = nullptr;
HWND g_owner = nullptr;
std::vector<UINT> g_ownerMessages;

LRESULT OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_LBUTTONDOWN || msg == WM_EXITMENULOOP || msg == WM_ENTERMENULOOP) g_ownerMessages.push_back(msg);
  if (msg == WM_ENTERIDLE && g_script != nullptr) {
    Script& s = *g_script;
    SkinMenuTrackState* t = CurrentSkinMenuTracking();
    if (s.at < s.steps.size()) {
      Step& step = s.steps[s.at];
      if (!s.acted) {
        s.acted = true;
        s.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        step.act();
      } else if (step.done()) {
        ++s.at;
        s.acted = false;
      } else if (std::chrono::steady_clock::now() > s.deadline) {
        s.failed = step.what;
        s.at = s.steps.size();
        if (t != nullptr && t->top != nullptr && t->top->window != nullptr) SendMessageW(t->top->window, MN_ENDMENU, 0, 0);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (t != nullptr && t->top != nullptr && t->top->window != nullptr) {
      if (s.failed.empty()) s.failed = "the menu did not end with its script";
      SendMessageW(t->top->window, MN_ENDMENU, 0, 0);
    }
    PostMessageW(hwnd, WM_NULL, 0, 0);  // the loop reports idle again after it
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

SkinPopupState* Top() {
  SkinMenuTrackState* t = CurrentSkinMenuTracking();
  return t != nullptr ? t->top : nullptr;
}

// Screen centre of item i of a pop-up.
POINT ItemCentre(SkinPopupState* p, int i) {
  RECT r{};
  GetWindowRect(p->window, &r);
  const SkinMenuItem& it = p->menu->items[i];
  return POINT{r.left + it.x + it.width / 2, r.top + it.y + it.height / 2};
}

std::function<void()> MoveTo(std::function<POINT()> where) {
  return [where] {
    const POINT p = where();
    Xdo({"mousemove", std::to_string(p.x), std::to_string(p.y)});
  };
}

// The program's message loop between two menus.
void PumpFor(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MSG msg;
  while (std::chrono::steady_clock::now() < end) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    platform::ui::CurrentBackend().Pump(20);
  }
}

}  // namespace

TEST(SkinMenuOnX, TracksRealPointerAndKeysOpensANestedMenuAndReturnsTheChoice) {
  ASSERT_FALSE(g_xvfb->Display().empty());
  ASSERT_TRUE(platform::ui::gtk::Install());
  setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
  LoadSkinImages();
  ASSERT_NE(GetSkinImage(L"FeastMenu.png"), nullptr);

  WNDCLASSEXW wc;
  wc.lpfnWndProc = OwnerProc;
  wc.lpszClassName = L"MenuXOwner";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  g_owner = CreateWindowExW(0, L"MenuXOwner", L"owner", WS_POPUP, 100, 100, 640, 480, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(g_owner, nullptr);
  ShowWindow(g_owner, SW_SHOW);
  SetForegroundWindow(g_owner);

  CSkinMenu* inner = SkinCreatePopupMenu();
  SkinAppendMenu(inner, 201, L"下载到 Download to…");
  SkinAppendMenu(inner, 202, L"自动下载 Auto download");
  CSkinMenu* menu = SkinCreatePopupMenu();
  SkinAppendMenu(menu, 101, L"打开 Open");
  SkinAppendMenu(menu, 102, L"删除 Delete");
  SkinAppendMenu(menu, 0, L"");
  SkinAppendMenu(menu, 103, L"停止 Stop");
  SkinAppendMenu(menu, 104, L"不可用 Disabled");
  SkinMenuItemInfo info;
  info.mask = MIIM_STATE;
  info.state = MFS_GRAYED;
  SkinMenuSetItemInfo(menu, &menu->items[4], info);
  info = SkinMenuItemInfo();
  info.mask = MIIM_STRING | MIIM_SUBMENU;
  info.text = L"更多 More";
  info.submenu = inner;
  SkinMenuInsertItem(menu, info);
  SkinReleaseMenu(inner);

  int highlightPixel = -1, childPixel = -1;
  POINT lit{};
  Script script;
  script.steps = {
      {MoveTo([] { return ItemCentre(Top(), 1); }), [] { return Top()->focusIndex == 1; }, "hover Delete"},
      {[&] {
         const POINT p = ItemCentre(Top(), 1);
         lit = POINT{p.x + 40, p.y - 8};
         highlightPixel = Screenshot(CORVANE_TEST_OUTPUT_DIR "/menu_x_hover.png", lit.x, lit.y);
       },
       [] { return true; }, "screenshot"},
      {[] { Xdo({"key", "Down"}); }, [] { return Top()->focusIndex == 3; }, "Down skips the separator"},
      {MoveTo([] { return ItemCentre(Top(), 5); }), [] { return Top()->childWindow != nullptr; },
       "hover More opens the nested menu after its timer"},
      {MoveTo([] { return ItemCentre(SkinPopupOf(Top()->childWindow), 1); }),
       [] { return SkinPopupOf(Top()->childWindow)->focusIndex == 1; }, "hover in the nested menu"},
      {[&] {
         const POINT p = ItemCentre(SkinPopupOf(Top()->childWindow), 1);
         childPixel = Screenshot(CORVANE_TEST_OUTPUT_DIR "/menu_x_nested.png", p.x + 60, p.y - 8);
       },
       [] { return true; }, "screenshot of the nested menu"},
      {[] { Xdo({"click", "1"}); }, [] { return false; }, "click chooses"},
  };
  g_script = &script;
  const uint32_t chosen = ShowSkinContextMenu(menu, g_owner, 300, 420);
  // The last step's action ends the menu; it never reports done.
  EXPECT_EQ(script.failed, "");
  EXPECT_EQ(script.at, script.steps.size() - 1);
  EXPECT_EQ(chosen, 202u);
  EXPECT_EQ(highlightPixel, static_cast<int>(kSkinMenuHighlightColor & 0xFFFFFF)) << lit.x << "," << lit.y;
  EXPECT_EQ(childPixel, static_cast<int>(kSkinMenuHighlightColor & 0xFFFFFF));
  EXPECT_EQ(GetCapture(), nullptr);

  // A click on the bare screen, outside every window of the program, reaches the menu only through its
  // pointer grab; it ends the menu without a command. Escape through the keyboard grab does too.
  script = Script();
  script.steps = {{[] { Xdo({"mousemove", "1200", "760", "click", "1"}); }, [] { return false; }, "click outside"}};
  g_ownerMessages.clear();
  EXPECT_EQ(ShowSkinContextMenu(menu, g_owner, 300, 420), 0u);
  EXPECT_EQ(script.failed, "");
  EXPECT_TRUE(script.acted);
  ASSERT_FALSE(g_ownerMessages.empty());
  EXPECT_EQ(g_ownerMessages.back(), static_cast<UINT>(WM_EXITMENULOOP));
  // The program's own loop then hands the click on (here to the owner, which held the capture).
  PumpFor(300);
  EXPECT_EQ(g_ownerMessages.back(), static_cast<UINT>(WM_LBUTTONDOWN));

  // The display's keyboard focus leaves the program's windows (to whatever window is under the pointer,
  // here the bare screen): only the keyboard grab still brings the keys to the menu.
  PumpFor(100);
  script = Script();
  script.steps = {
      {[] {
         Xdo({"mousemove", "1200", "760"});
         XSetInputFocus(gdk_x11_get_default_xdisplay(), PointerRoot, RevertToPointerRoot, CurrentTime);
         XSync(gdk_x11_get_default_xdisplay(), False);
         Xdo({"key", "Down"});
       },
       [] { return Top()->focusIndex == 0; }, "Down with the focus elsewhere"},
      {[] { Xdo({"key", "Return"}); }, [] { return false; }, "Return"},
  };
  EXPECT_EQ(ShowSkinContextMenu(menu, g_owner, 300, 420), 101u);
  EXPECT_EQ(script.failed, "");
  EXPECT_EQ(script.at, script.steps.size() - 1);

  PumpFor(100);
  script = Script();
  script.steps = {{[] { Xdo({"key", "Escape"}); }, [] { return false; }, "escape"}};
  EXPECT_EQ(ShowSkinContextMenu(menu, g_owner, 300, 420), 0u);
  EXPECT_EQ(script.failed, "");
  EXPECT_TRUE(script.acted);
  g_script = nullptr;

  SkinReleaseMenu(menu);
  DestroyWindow(g_owner);
  FreeSkinImages();
  DeleteSkinHelp();
}
