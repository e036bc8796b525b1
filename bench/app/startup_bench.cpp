// Start of the main program to its login window on screen. Each round starts CorvaneSync of the program
// folder against the local service (update check over HTTPS, site list over HTTP, both on loopback) on a
// private X server and waits until the login window is mapped; the named peer in the same run is the
// floor of any program here: a process of the same layer that maps one window of the same size at once.
// Usage: startup_bench [rounds]   (build the release preset first)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

pid_t g_xvfb = -1;

// Windows come and go while the tree is read: an error about one that went is no failure of the run.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Starts a private X server on a free display; its name, or "" when it did not start.
std::string StartXvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  const int writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[1]);
  g_xvfb = fork();
  if (g_xvfb == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(writeEnd, 3);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24", "-noreset",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(writeEnd);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto end = Clock::now() + std::chrono::seconds(15);
  while (number.find('\n') == std::string::npos && Clock::now() < end) {
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') == std::string::npos) return "";
  return ":" + number.substr(0, number.find('\n'));
}

// Whether a viewable top-level window with this name is on the screen.
bool WindowShown(Display* display, const char* name) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) && title) {
      found = std::string(title) == name;
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

// Milliseconds from the start of the program to its window on screen; -1 when it did not show in 20 s.
double MeasureOnce(Display* display, const std::vector<std::string>& command, const char* windowName) {
  std::vector<char*> argv;
  std::vector<std::string> args = command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  double ms = -1;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    if (WindowShown(display, windowName)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return ms;
}

void Report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t failed = static_cast<size_t>(std::count(samples.begin(), samples.end(), -1.0));
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(failed));
  if (samples.empty()) {
    std::printf("%-34s no window shown\n", what);
    return;
  }
  std::printf("%-34s min %7.1f ms   median %7.1f ms   max %7.1f ms   (%zu rounds%s)\n", what, samples.front(),
              samples[samples.size() / 2], samples.back(), samples.size(), failed ? ", some failed" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string display = StartXvfb();
  if (display.empty()) {
    std::fprintf(stderr, "startup_bench: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

  char tmpl[] = "/tmp/corvane-startup-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string program = dir + "/program";
  fs::create_directories(program);
  for (const auto& e : fs::directory_iterator(CORVANE_BENCH_DIST_DIR)) {
    const std::string name = e.path().filename().string();
    if (name != "net_site_info" && name != "Logger") fs::create_symlink(e.path(), program + "/" + name);
  }
  fs::create_directories(dir + "/root/client");
  setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
  setenv("CORVANE_DATA_DIR", (dir + "/data").c_str(), 1);
  setenv("CORVANE_TEMP_DIR", (dir + "/temp").c_str(), 1);
  setenv("CORVANE_OXTP_PASSWORD", "bench", 1);
  service::TestCertificates certs;
  if (!service::MakeTestCertificates(dir + "/certs", {"localhost"}, {"127.0.0.1"}, &certs)) return 1;
  setenv("CORVANE_CA_FILE", certs.caFile.c_str(), 1);
  std::ofstream(dir + "/accounts.txt") << "demo 1001 " << service::HashPassword("bench", 1000) << " projects=1\n";
  service::PartPlan http{"http", {0}, {}};
  http.context.storageRoot = dir + "/root";
  http.context.options = {{"accounts", dir + "/accounts.txt"}, {"sitelist", "/siteinfo.xml"}};
  service::PartPlan https{"https", {0}, {}};
  https.context.storageRoot = dir + "/root";
  https.context.certFile = certs.certFile;
  https.context.keyFile = certs.keyFile;
  service::ServiceHost host;
  std::string error;
  if (!host.Start({http, https}, &error)) {
    std::fprintf(stderr, "startup_bench: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(program + "/net_site_info") << "http://127.0.0.1:" << host.Ports(0).at(0) << "/siteinfo.xml\r\n";
  std::ofstream(dir + "/root/client/update.xml")
      << "<update><version>1.0.0.1</version><miniversion>1.0.0.0</miniversion></update>";
  CConfigDb::Instance()->BeepOn();
  CConfigDb::Instance()->SaveMainItemInfo("crurl", "https://localhost:" + std::to_string(host.Ports(1).at(0)) + "/client/");
  CConfigDb::Destroy();

  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return 1;
  XSetErrorHandler(&IgnoreXError);
  std::vector<double> app, peer;
  // One round of each first, unmeasured: the page cache and the font cache are warm for both.
  MeasureOnce(x, {CORVANE_BENCH_DIST_DIR "CorvaneSync"}, "Corvane Sync");
  MeasureOnce(x, {CORVANE_BENCH_PEER}, "startup-peer");
  for (int i = 0; i < rounds; ++i) {
    app.push_back(MeasureOnce(x, {CORVANE_BENCH_DIST_DIR "CorvaneSync"}, "Corvane Sync"));
    peer.push_back(MeasureOnce(x, {CORVANE_BENCH_PEER}, "startup-peer"));
  }
  XCloseDisplay(x);
  std::printf("start to window on screen, %d rounds each, display %s\n", rounds, display.c_str());
  Report("CorvaneSync: login window", app);
  Report("peer: one window of the layer", peer);
  host.Stop();
  if (g_xvfb > 0) kill(g_xvfb, SIGTERM);
  fs::remove_all(dir);
  return 0;
}
