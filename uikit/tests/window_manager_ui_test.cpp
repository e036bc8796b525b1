// Top-level windows under a real window manager (openbox) on a private X server, shown and hidden while
// the manager is still busy with the window's earlier change: each ends as the layer last asked. The
// manager is made slow by load, or by stopping it (SIGSTOP) at the moment that matters and letting it go
// again.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/gtk/gtk_backend.h"
#include "platform/ui/winuser.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/wm_xvfb.log")));

using testing_support::Capture;
using testing_support::kLongWait;
using testing_support::RunUntil;
using testing_support::Settle;

constexpr wchar_t kClass[] = L"WindowManagerTest";

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

bool OnScreen(const std::string& title) {
  return !Capture("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}
// WM_STATE says the manager has the window (Normal).
bool Managed(const std::string& title) {
  return Capture("xprop -name '" + title + "' WM_STATE 2>/dev/null").find("Normal") != std::string::npos;
}

class WindowManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::ui::gtk::Install());
    WNDCLASSEXW wc{};
    wc.lpfnWndProc = &Proc;
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
  }
  void SetUp() override {
    wm_ = testing_support::StartWindowManager();
    ASSERT_GT(wm_, 0);
    // A manager stopped in its first moments may keep what it had read unhandled after it goes on:
    // it takes on one window before the tests stop it.
    HWND first = Create("first");
    ASSERT_TRUE(RunUntil([] { return OnScreen("first") && Managed("first"); }, kLongWait));
    DestroyWindow(first);
    windows_.clear();
    Settle(100);
  }
  void TearDown() override {
    for (HWND h : windows_) DestroyWindow(h);
    if (wm_ > 0) kill(wm_, SIGCONT);
    testing_support::StopWindowManager(wm_);
  }
  // A 300x280 top-level window like the login window, created shown.
  HWND Create(const std::string& title) {
    const std::wstring wide(title.begin(), title.end());
    HWND h = CreateWindowExW(WS_EX_LAYERED | WS_EX_APPWINDOW, kClass, wide.c_str(), WS_POPUP | WS_VISIBLE, 100, 100,
                             300, 280, nullptr, nullptr, nullptr, nullptr);
    if (h != nullptr) windows_.push_back(h);
    return h;
  }
  void StopManager() { kill(wm_, SIGSTOP); }
  void ResumeManager() { kill(wm_, SIGCONT); }

  pid_t wm_ = 0;
  std::vector<HWND> windows_;
};

}  // namespace

// Two processors shared by this process, the X server, the manager and four spinning threads: the
// manager is busy with a window's first mapping when it is withdrawn and mapped again, as the login
// window is at its start (created shown, hidden at once, shown when the site list comes a few
// milliseconds later). Mapped again before the manager had answered, about one window in a hundred
// here stayed unmapped for good.
TEST_F(WindowManagerTest, WindowsHiddenAndShownAgainAtOnceUnderLoadAllShow) {
  cpu_set_t allowed, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++n;
  std::vector<pid_t> tasks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    tasks.push_back(std::stoi(task.path().filename()));
  std::istringstream servers(Capture("pgrep -x -P " + std::to_string(getpid()) + " Xvfb"));
  for (pid_t server; servers >> server;) tasks.push_back(server);
  auto pin = [&two](pid_t task) { sched_setaffinity(task, sizeof two, &two); };
  for (pid_t task : tasks) pin(task);
  pin(wm_);
  std::atomic<bool> spinning{true};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 4; ++i)
    spinners.emplace_back([&] {
      pin(0);
      while (spinning.load(std::memory_order_relaxed)) {}
    });
  int lost = 0;
  for (int i = 0; i < 120; ++i) {
    const std::string title = "loaded-" + std::to_string(i);
    HWND h = Create(title);
    ASSERT_NE(h, nullptr);
    ShowWindow(h, SW_HIDE);
    Settle(i % 2 == 0 ? 5 : 10);
    ShowWindow(h, SW_SHOW);
    if (!RunUntil([&] { return OnScreen(title); }, kLongWait)) ++lost;
    DestroyWindow(h);
    windows_.pop_back();
    Settle(20);
  }
  spinning = false;
  for (auto& t : spinners) t.join();
  EXPECT_EQ(lost, 0) << "of 120 windows";
  for (pid_t task : tasks) sched_setaffinity(task, sizeof allowed, &allowed);
}

// The same before the manager has taken the window on at all: the hide and the show wait for it.
TEST_F(WindowManagerTest, AWindowHiddenAndShownBeforeTheManagerTookItOnShows) {
  for (int i = 0; i < 3; ++i) {
    const std::string title = "early-" + std::to_string(i);
    StopManager();
    HWND h = Create(title);
    ASSERT_NE(h, nullptr);
    ShowWindow(h, SW_HIDE);
    Settle(30);
    ShowWindow(h, SW_SHOW);
    Settle(30);
    ResumeManager();
    EXPECT_TRUE(RunUntil([&] { return OnScreen(title) && Managed(title); }, kLongWait)) << title;
    Settle(200);
    EXPECT_TRUE(OnScreen(title)) << title << " went again";
  }
}

// Shown again while the manager still lets it go: mapped only once the manager has answered, and then
// it shows; the changes made meanwhile count only by the last.
TEST_F(WindowManagerTest, ChangesWhileTheManagerLetsTheWindowGoEndAsTheLastAsked) {
  struct Case {
    const char* name;
    std::vector<int> commands;  // after the first hide
    bool shown;
  };
  const Case cases[] = {{"shown-again", {SW_SHOW}, true},
                        {"hidden-again", {SW_SHOW, SW_HIDE}, false},
                        {"shown-at-last", {SW_SHOW, SW_HIDE, SW_SHOW}, true}};
  for (const Case& c : cases) {
    HWND h = Create(c.name);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(RunUntil([&] { return OnScreen(c.name) && Managed(c.name); }, kLongWait)) << c.name;
    StopManager();
    ShowWindow(h, SW_HIDE);
    Settle(30);
    for (int command : c.commands) {
      ShowWindow(h, command);
      Settle(30);
    }
    // Not mapped again while the manager has not let the window go.
    Settle(200);
    EXPECT_FALSE(OnScreen(c.name)) << c.name;
    ResumeManager();
    EXPECT_TRUE(RunUntil([&] { return OnScreen(c.name) == c.shown && Managed(c.name) == c.shown; }, kLongWait))
        << c.name;
    Settle(300);
    EXPECT_EQ(OnScreen(c.name), c.shown) << c.name;
    EXPECT_EQ(IsWindowVisible(h) != 0, c.shown) << c.name;
  }
}

// Without a manager nothing waits for an answer: the server maps and unmaps at once.
TEST_F(WindowManagerTest, WithoutAManagerChangesTakeEffectAtOnce) {
  testing_support::StopWindowManager(wm_);
  wm_ = 0;
  HWND h = Create("alone");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(RunUntil([] { return OnScreen("alone"); }, kLongWait));
  ShowWindow(h, SW_HIDE);
  EXPECT_TRUE(RunUntil([] { return !OnScreen("alone"); }, kLongWait));
  ShowWindow(h, SW_SHOW);
  EXPECT_TRUE(RunUntil([] { return OnScreen("alone"); }, kLongWait));
}

// A manager that keeps its check window but never answers (one that hangs, or keeps no WM_STATE)
// holds a window's next change only for a while: the hide reaches the server all the same.
TEST_F(WindowManagerTest, AManagerThatNeverAnswersHoldsAChangeOnlyForAWhile) {
  testing_support::StopWindowManager(wm_);
  wm_ = 0;
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  Window check = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom name = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  XChangeProperty(x, check, name, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XChangeProperty(x, root, name, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XSync(x, False);
  HWND h = Create("unanswered");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(RunUntil([] { return OnScreen("unanswered"); }, kLongWait));
  ShowWindow(h, SW_HIDE);
  EXPECT_TRUE(RunUntil([] { return !OnScreen("unanswered"); }, kLongWait));
  XDeleteProperty(x, root, name);
  XDestroyWindow(x, check);
  XCloseDisplay(x);
}
