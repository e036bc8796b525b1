#pragma once
// Driving windows under a test X server from the test's own thread: run the message loop until a
// condition holds, run a command and keep its output, and run xdotool. The window tests share these so
// that each pumps and waits the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/child_process.h"
#include "foundation/testing/wait_for.h"  // kLongWait: how long input or a change may take to reach a window
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/winuser.h"
#include "uikit/tests/xvfb_environment.h"

namespace testing_support {

inline bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MSG msg;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 500 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
      if (msg.message == WM_QUIT) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    platform::ui::CurrentBackend().Pump(20);
  }
  return done();
}

inline void Settle(int ms = 200) { RunUntil([] { return false; }, ms); }

inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The window a running manager names on the root as its check window, when that window is there and
// names itself too (a manager that has gone leaves the root's property behind, naming a window that is
// gone); "" when there is none.
inline std::string ManagerCheckWindow() {
  const std::string root = Capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
  const std::string mark = "window id # ";
  const size_t at = root.find(mark);
  if (at == std::string::npos) return "";
  const std::string id = root.substr(at + mark.size(), root.find_first_of(" ,\n", at + mark.size()) - at - mark.size());
  if (id.empty() || id.find_first_not_of("0123456789abcdefx") != std::string::npos) return "";
  return Capture("xprop -id " + id + " _NET_SUPPORTING_WM_CHECK 2>/dev/null").find(mark + id) != std::string::npos ? id
                                                                                                                   : "";
}

// A window manager (openbox) on the test's display, started and ready: stacking, activation and
// iconified windows are its. Ready once it takes windows on, within 60 s on a loaded machine;
// 0 when it could not start (one still running on the display, or it ended).
inline pid_t StartWindowManager() {
  if (!ManagerCheckWindow().empty()) return 0;  // another one has the display
  const pid_t pid = SpawnChild("/usr/bin/openbox", {"--sm-disable"});
  if (pid <= 0) return 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto ended = [pid] {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
  };
  while (std::chrono::steady_clock::now() < end && ManagerCheckWindow().empty()) {
    if (ended()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The check window comes early in the manager's start, and a window mapped in the moments before the
  // manager takes over mapping is never taken on by it. The manager is ready once a window of another
  // program, mapped now, shows with the state the manager gives it; each probe is a window of its own.
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < end && !ended()) {
    const pid_t probe =
        SpawnChild("/usr/bin/xmessage", {"-name", "corvane-wm-probe", "-title", "corvane-wm-probe", "ready"});
    if (probe <= 0) break;
    const auto probeEnd = std::min(end, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    while (!managed && std::chrono::steady_clock::now() < probeEnd) {
      managed = Capture("xprop -name corvane-wm-probe WM_STATE 2>/dev/null").find("Normal") != std::string::npos;
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(probe, SIGTERM);
    WaitChild(probe, 10000);
  }
  if (managed) return pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 0;
}

// Ends the manager (going on first if the test had stopped it) and waits until it has gone.
inline void StopWindowManager(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGCONT);
  kill(pid, SIGTERM);
  WaitChild(pid, 30000);
}

// A suite of window tests on the GTK back end with a window manager running for the whole suite.
class WindowManagerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::ui::gtk::Install());
    openbox_ = StartWindowManager();
    ASSERT_GT(openbox_, 0);
  }
  static void TearDownTestSuite() {
    StopWindowManager(openbox_);
    openbox_ = 0;
  }
  static inline pid_t openbox_ = 0;
};

// The state the window manager gives the window of that title: "Iconic", "Normal" or "" (not managed).
inline std::string WmState(const std::string& title) {
  const std::string id = Capture("xdotool search --name '^" + title + "$' 2>/dev/null | head -1");
  if (id.empty()) return "";
  const std::string state = Capture("xprop -id " + id.substr(0, id.find('\n')) + " WM_STATE 2>/dev/null");
  if (state.find("Iconic") != std::string::npos) return "Iconic";
  if (state.find("Normal") != std::string::npos) return "Normal";
  return "";
}

inline int Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return RunProgram(args);
}

// The screen point at the centre of a rectangle in a window's coordinates (an element's).
inline POINT ScreenCentre(HWND window, const RECT& e) {
  RECT w{};
  GetWindowRect(window, &w);
  return POINT{w.left + (e.left + e.right) / 2, w.top + (e.top + e.bottom) / 2};
}

// A real click (clicks presses, 60 ms apart) at the centre of that rectangle; the windows' answers are
// pumped for afterMs.
inline void ClickAt(HWND window, const RECT& e, int clicks = 1, int afterMs = 200) {
  const POINT p = ScreenCentre(window, e);
  ASSERT_EQ(Xdo({"mousemove", std::to_string(p.x), std::to_string(p.y)}), 0);
  Settle(100);
  ASSERT_EQ(Xdo({"click", "--repeat", std::to_string(clicks), "--delay", "60", "1"}), 0);
  Settle(afterMs);
}

}  // namespace testing_support
