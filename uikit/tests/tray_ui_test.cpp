// The tray icon with real peers on a private X server: trayer as the XEmbed tray host, dunst as the
// notification server on the session bus this test runs under (dbus-run-session), xdotool for the
// clicks. The icon reports its clicks, a balloon reaches dunst with its title and text, and the icon
// comes back when the tray host is restarted.
#include <gtest/gtest.h>

#include <gdk/gdk.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "uikit/controls/tray_icon.h"
#include "uikit/resources/program_icon.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace {

// Registered while globals are initialised, because googletest must know its environments before
// the tests run. googletest owns and deletes the object; this pointer is only for asking it for
// the display.
testing_support::XvfbEnvironment* const g_xvfb =
    static_cast<testing_support::XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(
        new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/tray_xvfb.log", true)));

using testing_support::RunUntil;
using testing_support::Xdo;

class Listener : public ITrayIconListener {
 public:
  // Logs the raw notification, then passes it to the base class, which calls the handlers below.
  // Without that call the counters would stay at 0.
  void OnTrayIconMessage(CTrayIcon* icon, LPARAM n) override {
    seen.push_back(static_cast<UINT>(n));
    ITrayIconListener::OnTrayIconMessage(icon, n);
  }
  void OnTrayIconLButtonUp(CTrayIcon*) override { ++leftUps; }
  void OnTrayIconLButtonDblClk(CTrayIcon*) override { ++doubles; }
  void OnTrayIconRButtonUp(CTrayIcon*) override { ++rightUps; }
  void OnTrayIconBalloonShow(CTrayIcon*) override { ++balloonsShown; }
  void OnTrayIconBalloonTimeout(CTrayIcon*) override { ++balloonsGone; }
  void OnTrayIconBalloonUserClick(CTrayIcon*) override { ++balloonsClicked; }
  std::vector<UINT> seen;
  int leftUps = 0, doubles = 0, rightUps = 0, balloonsShown = 0, balloonsGone = 0, balloonsClicked = 0;
};

// Reads the root window, so the picture includes windows of other processes such as the tray and
// the notice. False when the screen cannot be read or the file cannot be written.
bool SaveScreenPart(int x, int y, int w, int h, const char* path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, w, h);
  if (shot == nullptr) return false;
  const bool ok = gdk_pixbuf_save(shot, path, "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

// Succeeds only while the icon has a place in a tray, so the test also uses it to ask whether the
// icon is docked. The icon is named by the shared message window and its id.
bool IconRect(CTrayIcon& icon, RECT* r) {
  NOTIFYICONIDENTIFIER id;
  id.hWnd = CTrayIcon::GetMessageWindow();
  id.uID = icon.id;
  return Shell_NotifyIconGetRect(&id, r);
}

// Starts a strip 120 pixels wide and 32 high at the top right. It returns void because ASSERT_TRUE
// needs that; a failure leaves this helper but not the calling test.
void StartTray(testing_support::ChildProcess& tray) {
  ASSERT_TRUE(tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                          "--heighttype", "pixel", "--height", "32", "--SetDockType", "false", "--transparent", "false"},
                         CORVANE_TEST_OUTPUT_DIR "/trayer.log"));
}

// Moves the pointer to the middle of the icon, then runs xdotool with the given click arguments.
// The place is asked for each time, since a restarted tray may put the icon elsewhere.
void ClickIcon(CTrayIcon& icon, const std::vector<std::string>& click) {
  RECT r;
  ASSERT_TRUE(IconRect(icon, &r));
  ASSERT_EQ(Xdo({"mousemove", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2)}), 0);
  // A condition that is never true makes RunUntil serve the message loop for the whole time, here
  // 100 ms for the pointer's move to arrive before the click.
  RunUntil([] { return false; }, 100);
  std::vector<std::string> args = click;
  ASSERT_EQ(Xdo(args), 0);
}

}  // namespace

TEST(TrayOnX, ClicksBalloonAndATrayRestart) {
  ASSERT_FALSE(g_xvfb->Display().empty());
  ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  ASSERT_TRUE(platform::ui::gtk::Install());
  // Must be set before the skin is loaded, which looks for its archive in this folder.
  setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
  LoadSkinImages();
  ASSERT_NE(LoadProgramIcon(), nullptr);

  testing_support::ChildProcess tray, notices;
  StartTray(tray);
  const std::string dunstrc = CORVANE_TEST_OUTPUT_DIR "/dunstrc";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // dunst starts and reads it.
  std::ofstream(dunstrc) << "[global]\n    font = WenQuanYi Micro Hei 10\n    history_length = 20\n";
  ASSERT_TRUE(notices.Start({"dunst", "-config", dunstrc}, CORVANE_TEST_OUTPUT_DIR "/dunst.log"));

  Listener listener;
  CTrayIcon icon;
  icon.listener = &listener;
  icon.SetIcon(LoadProgramIcon(), false);
  icon.SetTooltip(L"Corvane 云渲染");
  ASSERT_TRUE(icon.SetVisible(true));
  RECT r;
  ASSERT_TRUE(RunUntil([&] { return IconRect(icon, &r); }, 10000)) << "the icon never docked in trayer";
  RunUntil([] { return false; }, 500);
  // Asked again after the pause, as the tray may still have been moving the icon when it first
  // docked.
  ASSERT_TRUE(IconRect(icon, &r));
  EXPECT_LT(r.top, 40);
  // The screen is 1280 wide and the strip 120, so the icon lies well right of 1080.
  EXPECT_GT(r.left, 1280 - 200);

  ClickIcon(icon, {"click", "1"});
  EXPECT_TRUE(RunUntil([&] { return listener.leftUps == 1; }, testing_support::kLongWait));
  RunUntil([] { return false; }, GetDoubleClickTime() + 100);  // so the next press starts anew
  // Two presses 80 ms apart, close enough to count as a double click.
  ClickIcon(icon, {"click", "--repeat", "2", "--delay", "80", "1"});
  EXPECT_TRUE(RunUntil([&] { return listener.doubles == 1; }, testing_support::kLongWait));
  RunUntil([] { return false; }, GetDoubleClickTime() + 100);
  ClickIcon(icon, {"click", "3"});
  EXPECT_TRUE(RunUntil([&] { return listener.rightUps == 1; }, testing_support::kLongWait));
  // The single click gives down and up. The double click gives down, up, then a double-click
  // message in place of the second down, and up. The right click gives the last two.
  const std::vector<UINT> expected = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK,
                                      WM_LBUTTONUP,   WM_RBUTTONDOWN, WM_RBUTTONUP};
  EXPECT_EQ(listener.seen, expected);

  // A balloon reaches the notification server with its title and text.
  icon.ShowBalloon(L"新版本 2.0 可以下载了", L"Corvane update");
  ASSERT_TRUE(RunUntil([&] { return listener.balloonsShown == 1; }, testing_support::kLongWait))
      << "no notification server answered";
  std::string count;
  EXPECT_TRUE(RunUntil(
      [&] {
        count.clear();
        testing_support::RunProgramOutput({"dunstctl", "count", "displayed"}, &count);
        // Looks only at the start of the answer, so a line end after the number does no harm.
        return count.rfind("1", 0) == 0;
      },
      5000))
      << count;
  // Gives dunst time to paint the notice before the picture is taken.
  RunUntil([] { return false; }, 300);
  // The top of the screen: the tray with the icon, and the notice.
  EXPECT_TRUE(SaveScreenPart(0, 0, 1280, 200, CORVANE_TEST_OUTPUT_DIR "/tray_and_balloon.png"));
  ASSERT_EQ(testing_support::RunProgram({"dunstctl", "close-all"}), 0);
  // Closing the notice from outside is reported through the same handler as a time-out.
  EXPECT_TRUE(RunUntil([&] { return listener.balloonsGone == 1; }, testing_support::kLongWait));
  std::string history;
  testing_support::RunProgramOutput({"dunstctl", "history"}, &history);
  // dunst puts a notice into its history when it closes, so this comes after close-all.
  EXPECT_NE(history.find("Corvane update"), std::string::npos) << history;
  EXPECT_NE(history.find("新版本 2.0 可以下载了"), std::string::npos) << history;

  // A balloon the user clicks reports the click, not a time-out.
  icon.ShowBalloon(L"Click me", L"Corvane");
  ASSERT_TRUE(RunUntil([&] { return listener.balloonsShown == 2; }, testing_support::kLongWait));
  RunUntil([] { return false; }, 300);
  // Invokes the notice's action through dunst, standing in for the user's click.
  ASSERT_EQ(testing_support::RunProgram({"dunstctl", "action", "0"}), 0);
  EXPECT_TRUE(RunUntil([&] { return listener.balloonsClicked == 1; }, testing_support::kLongWait));
  RunUntil([] { return false; }, 300);
  // Still the 1 from the first balloon; the pause before it gives a wrong time-out report the
  // chance to arrive.
  EXPECT_EQ(listener.balloonsGone, 1);

  // The tray host goes and comes back: the icon is added again and still reports clicks.
  tray.Stop();
  RunUntil([] { return false; }, 300);
  StartTray(tray);
  // Nothing here calls SetVisible again, so the icon has to dock in the new tray by itself.
  ASSERT_TRUE(RunUntil([&] { return IconRect(icon, &r); }, 10000)) << "the icon did not come back";
  RunUntil([] { return false; }, 500);  // the new host lays its icons out
  listener.seen.clear();
  ClickIcon(icon, {"click", "3"});
  // The count goes on from the first right click, hence 2.
  EXPECT_TRUE(RunUntil([&] { return listener.rightUps == 2; }, testing_support::kLongWait));

  icon.SetVisible(false);
  // Hiding takes effect at once, with no wait for messages, while the tray is still running.
  EXPECT_FALSE(IconRect(icon, &r));
  notices.Stop();
  tray.Stop();
  FreeSkinImages();
  DeleteSkinHelp();
}
