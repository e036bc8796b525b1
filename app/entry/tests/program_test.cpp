// The program CorvaneSync of the program folder on a real X server with a window manager and a tray host,
// against the local service: it starts, checks for an update, shows the login window, signs in with real
// X input; the tray menu's platform switch runs another life in the same process; a second start with a
// request from the web page takes over from a first one whose login window is showing, and one with the
// signed-in user's request hands it to the running main window.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/entry/app_instance.h"
#include "app/entry/tests/x_picture.h"
#include "foundation/base/text_convert.h"
#include "platform/os/copy_data_command.h"
#include "platform/os/instance_channel.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "uikit/tests/xvfb_environment.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

constexpr char kPassword[] = "Demo&pw=1 %x";

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

int Xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return testing_support::RunProgram(args);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A visible window of the program's title and of this size ("960x600" the main window, "300x280" the
// login window) once it shows; empty when none shows in time.
std::string FindWindowOfSize(const std::string& size, int timeoutMs = 15000) {
  for (int waited = 0;; waited += 100) {
    for (const std::string& id : Lines(Capture("xdotool search --onlyvisible --name '^Corvane Sync$' 2>/dev/null")))
      if (Capture("xdotool getwindowgeometry " + id).find(size) != std::string::npos) return id;
    if (waited >= timeoutMs) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
std::string FindLoginWindow(int timeoutMs = 15000) { return FindWindowOfSize("300x280", timeoutMs); }
std::string FindMainWindow(int timeoutMs = 15000) { return FindWindowOfSize("960x600", timeoutMs); }

// What the updater does: the quit command to the running program's main window.
bool SendQuitToMainWindow() {
  platform::ChannelRequest request;
  request.op = platform::ChannelRequest::kCommand;
  request.windowClass = "CorvaneSync";
  request.windowTitle = "Corvane Sync";
  platform::MakeCopyDataCommand(platform::enCmdQuit, L"", L"", &request.command);
  platform::ChannelReply reply;
  return platform::SendChannelRequest(platform::ChannelPath(app::kChannelName), request, &reply, 5000) ==
             platform::ChannelSendResult::kOk &&
         reply.found;
}

void SignInByHand(const std::string& window) {
  auto clickAt = [&](int dx, int dy) {
    ASSERT_EQ(Xdo({"mousemove", "--window", window, std::to_string(dx), std::to_string(dy)}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(Xdo({"click", "1"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  clickAt(155, 121);  // the user edit; the first press may only bring the window forward
  clickAt(155, 121);
  ASSERT_EQ(Xdo({"type", "--delay", "15", "demo"}), 0);
  clickAt(155, 156);  // the password edit
  ASSERT_EQ(Xdo({"type", "--delay", "15", kPassword}), 0);
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
}

// A later sign-in: the login window shows the user of the last one; both edits are typed anew.
void SignInAgain(const std::string& window) {
  auto retype = [&](int dy, const char* text) {
    ASSERT_EQ(Xdo({"mousemove", "--window", window, "155", std::to_string(dy)}), 0);
    ASSERT_EQ(Xdo({"click", "1"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(Xdo({"key", "End"}), 0);
    ASSERT_EQ(Xdo({"key", "--repeat", "24", "--delay", "5", "BackSpace"}), 0);
    ASSERT_EQ(Xdo({"type", "--delay", "15", text}), 0);
  };
  ASSERT_EQ(Xdo({"mousemove", "--window", window, "155", "121"}), 0);
  ASSERT_EQ(Xdo({"click", "1"}), 0);  // the window forward
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  retype(121, "demo");
  retype(156, kPassword);
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
}

// The centre of the program's icon in the tray host's panel, once it has docked.
bool TrayIconCentre(int* x, int* y, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    const std::string panel = Capture("xdotool search --classname '^panel$' 2>/dev/null | head -1");
    if (!panel.empty()) {
      // Lines of xwininfo's tree end with the size, the place in the parent and the place on the screen.
      for (const std::string& line : Lines(Capture("xwininfo -tree -id " + panel.substr(0, panel.find('\n'))))) {
        int w = 0, h = 0, px = 0, py = 0, sx = 0, sy = 0;
        const size_t at = line.rfind(')');
        if (at == std::string::npos ||
            sscanf(line.c_str() + at + 1, " %dx%d+%d+%d +%d+%d", &w, &h, &px, &py, &sx, &sy) != 6)
          continue;
        if (w >= 8 && w <= 64 && h >= 8 && h <= 64) {
          *x = sx + w / 2;
          *y = sy + h / 2;
          return true;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The tray menu as the user opens it, a right click on the icon, and its item (1 quit, 2 switch the
// platform, 3 update check) chosen with the keys once the menu shows (a window more of the program).
void ChooseFromTrayMenu(const std::string& pid, int item) {
  auto windows = [&] { return Lines(Capture("xdotool search --onlyvisible --pid " + pid + " 2>/dev/null")).size(); };
  int x = 0, y = 0;
  ASSERT_TRUE(TrayIconCentre(&x, &y)) << Capture("xwininfo -root -tree");
  const size_t before = windows();
  ASSERT_EQ(Xdo({"mousemove", std::to_string(x), std::to_string(y)}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(Xdo({"click", "3"}), 0);
  bool shown = false;
  for (int waited = 0; waited < 5000 && !shown; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = windows() > before;
  }
  ASSERT_TRUE(shown) << "no tray menu";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < item; ++i) ASSERT_EQ(Xdo({"key", "Down"}), 0);
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
}

std::string WindowPid(const std::string& window) {
  const std::string pid = Capture("xdotool getwindowpid " + window + " 2>/dev/null");
  return pid.substr(0, pid.find('\n'));
}

class Program {
 public:
  explicit Program(std::vector<std::string> args, const std::string& errPath) : errPath_(errPath) {
    args.insert(args.begin(), CORVANE_TEST_DIST_DIR "CorvaneSync");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Pid() const { return std::to_string(pid_); }
  // Still running: its status is collected when it has ended.
  bool Running() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  int WaitExit(int timeoutMs = 15000) {
    for (int waited = 0; waited <= timeoutMs && Running(); waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Running()) {
      ADD_FAILURE() << "still running:\n" << testing_support::ReadFile(errPath_).substr(0, 6000);
      return -1;
    }
    const int code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    if (code != 0) ADD_FAILURE() << "exit " << code << ":\n" << testing_support::ReadFile(errPath_).substr(0, 6000);
    return code;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  // The desktop the program runs on: a window manager, and a tray host where its icon docks.
  static void SetUpTestSuite() {
    ASSERT_TRUE(openbox_.Start({"openbox", "--sm-disable"}, CORVANE_TEST_OUTPUT_DIR "/openbox.log"));
    for (int i = 0; i < 100 && Capture("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") ==
                                   std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(tray_.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                             "--heighttype", "pixel", "--height", "32", "--SetDockType", "false", "--transparent",
                             "false"},
                            CORVANE_TEST_OUTPUT_DIR "/trayer.log"));
  }
  static void TearDownTestSuite() {
    tray_.Stop();
    openbox_.Stop();
  }

  void SetUp() override {
    program_ = dir_ / "program";
    fs::create_directories(program_);
    for (const auto& e : fs::directory_iterator(CORVANE_TEST_DIST_DIR)) {
      const std::string name = e.path().filename().string();
      if (name == "net_site_info" || name == "Logger") continue;
      fs::create_symlink(e.path(), program_ + "/" + name);
    }
    fs::create_directories(dir_ / "root/client");
    setenv("CORVANE_PROGRAM_DIR", program_.c_str(), 1);
    setenv("CORVANE_DATA_DIR", (dir_ / "data").c_str(), 1);
    setenv("CORVANE_TEMP_DIR", (dir_ / "temp").c_str(), 1);
    setenv("CORVANE_OXTP_PASSWORD", "oxtp-test", 1);
    ResetCachedFolders();
    ASSERT_TRUE(service::MakeTestCertificates(dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);
    const std::string accounts = dir_ / "accounts.txt";
    std::ofstream(accounts) << "demo 1001 " << service::HashPassword(kPassword, 1000) << " projects=12\n";
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = dir_ / "root";
    http.context.options = {{"accounts", accounts}, {"sitelist", "/siteinfo.xml"}};
    service::PartPlan https{"https", {0}, {}};
    https.context.storageRoot = dir_ / "root";
    https.context.certFile = certs_.certFile;
    https.context.keyFile = certs_.keyFile;
    std::string error;
    ASSERT_TRUE(host_.Start({http, https}, &error)) << error;
    std::ofstream(program_ + "/net_site_info") << "http://127.0.0.1:" << host_.Ports(0).at(0) << "/siteinfo.xml\r\n";
    // Nothing newer than the running version: the update check ends unseen.
    testing_support::WriteFile(dir_ / "root/client/update.xml",
                               "<update><version>1.0.0.1</version><miniversion>1.0.0.0</miniversion></update>");
    CConfigDb::Instance()->BeepOn();
    CConfigDb::Instance()->SaveMainItemInfo(
        "crurl", "https://localhost:" + std::to_string(host_.Ports(1).at(0)) + "/client/");
    CConfigDb::Destroy();
  }
  void TearDown() override {
    host_.Stop();
    for (const char* name : {"CORVANE_PROGRAM_DIR", "CORVANE_DATA_DIR", "CORVANE_TEMP_DIR", "CORVANE_CA_FILE"})
      unsetenv(name);
    ResetCachedFolders();
  }
  // The user and the id the service gave it at the sign-in, as the program saved them.
  static std::string StoredUser() {
    CConfigDb::Instance()->BeepOn();
    const std::string user = CConfigDb::Instance()->GetUserName() + " " + CConfigDb::Instance()->GetSavedUserId();
    CConfigDb::Destroy();
    return user;
  }

  // The services the main window's stops named in the program's log, in the order of the log.
  std::vector<std::string> LoggedStops() const {
    std::vector<std::string> stops;
    for (const auto& e : fs::recursive_directory_iterator(program_ + "/Logger")) {
      if (e.path().extension() != ".log") continue;
      for (const std::string& line : Lines(testing_support::ReadFile(e.path()))) {
        const size_t at = line.find("<CMainWindow::BeepOff>");
        const size_t text = line.find("]: ", at == std::string::npos ? line.size() : at);
        if (text == std::string::npos) continue;
        std::string message = line.substr(text + 3);
        while (!message.empty() && (message.back() == '\r' || message.back() == ' ')) message.pop_back();
        if (message.size() > 3 && message.compare(message.size() - 3, 3, " OK") == 0)
          stops.push_back(message.substr(0, message.size() - 3));
      }
    }
    return stops;
  }

  testing_support::TempDir dir_;
  std::string program_;
  static inline testing_support::ChildProcess openbox_, tray_;
  service::ServiceHost host_;
  service::TestCertificates certs_;
};

}  // namespace

TEST_F(ProgramTest, StartsToTheLoginWindowAndSignsIn) {
  Program program({}, dir_ / "stderr.txt");
  const std::string window = FindLoginWindow();
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SignInByHand(window);
  // Signed in: the main window opens in the login window's place.
  const std::string main = FindMainWindow();
  ASSERT_FALSE(main.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(SaveXWindowPicture(main, CORVANE_TEST_OUTPUT_DIR "/after_sign_in.png"));
  ASSERT_TRUE(SendQuitToMainWindow());
  EXPECT_EQ(program.WaitExit(), 0);
  EXPECT_EQ(StoredUser(), "demo 1001");
}

TEST_F(ProgramTest, SecondStartWithARequestTakesOverFromTheLoginWindow) {
  Program first({}, dir_ / "stderr1.txt");
  ASSERT_FALSE(FindLoginWindow().empty());
  // The request signs in by itself once the site list has come: the web form carries the credentials.
  Program second({"-UploadFile", "-WebRequest", "-Src:/data/a", "-Dst:Remote:\\up", "-user:demo",
                  std::string("-pwd:") + kPassword, "-platform:Local", "HTTP", "-type:", "-openid:"},
                 dir_ / "stderr2.txt");
  EXPECT_EQ(first.WaitExit(), 0);
  ASSERT_FALSE(FindMainWindow().empty());
  ASSERT_TRUE(SendQuitToMainWindow());
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_EQ(StoredUser(), "demo 1001");
  EXPECT_EQ(testing_support::ReadFile(dir_ / "stderr2.txt").find("Demo&pw"), std::string::npos);
}

TEST_F(ProgramTest, RestartsInTheSameProcessAndHandsASecondStartToTheFirst) {
  Program first({}, dir_ / "stderr1.txt");
  std::string login = FindLoginWindow();
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(WindowPid(login), first.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SignInByHand(login);
  std::string main = FindMainWindow();
  ASSERT_FALSE(main.empty());
  EXPECT_EQ(WindowPid(main), first.Pid());

  // The tray menu's platform switch: the main window goes and the same process runs another life, which
  // starts at the login window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ChooseFromTrayMenu(first.Pid(), 2);
  login = FindLoginWindow();
  ASSERT_FALSE(login.empty());
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(WindowPid(login), first.Pid());
  EXPECT_TRUE(FindMainWindow(100).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(SaveXWindowPicture(login, CORVANE_TEST_OUTPUT_DIR "/login_after_restart.png"));
  // The transfers stop before the history, and the worker pool before anything whose jobs it runs.
  const std::vector<std::string> order = {"CThreadPoolHelp",      "CUpdateManager",   "CTestSpeedManager",
                                          "CAutoTransferManager", "CTransferManager", "CHistoryManager",
                                          "CBalanceChecker",      "CThreadPoolHelp deleted"};
  EXPECT_EQ(LoggedStops(), order);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SignInAgain(login);
  main = FindMainWindow();
  ASSERT_FALSE(main.empty());
  EXPECT_EQ(WindowPid(main), first.Pid());
  EXPECT_EQ(StoredUser(), "demo 1001");

  // Closed, the main window hides in the tray; a start without a request shows it again and ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int tries = 0; tries < 3 && !FindMainWindow(0).empty(); ++tries) {
    ASSERT_EQ(Xdo({"mousemove", "--window", main, "940", "19"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(Xdo({"click", "1"}), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  ASSERT_TRUE(FindMainWindow(0).empty());
  Program restore({}, dir_ / "stderr2.txt");
  EXPECT_EQ(restore.WaitExit(), 0);
  ASSERT_EQ(FindMainWindow(), main);
  EXPECT_TRUE(first.Running());

  // A start with a request of the signed-in user and site hands it to the running main window and ends;
  // the main window shows the upload tab.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint32_t selected = 0, other = 0;
  ASSERT_TRUE(XWindowPixel(main, 230, 22, &selected));
  ASSERT_TRUE(XWindowPixel(main, 360, 22, &other));
  ASSERT_NE(selected, other);
  Program request({"-UploadFile", "-WebRequest", "-Src:/data/a", "-Dst:Remote:\\up", "-user:demo",
                   std::string("-pwd:") + kPassword, "-platform:Local", "HTTP", "-type:", "-openid:"},
                  dir_ / "stderr3.txt");
  EXPECT_EQ(request.WaitExit(), 0);
  uint32_t tab1 = 0, tab2 = 0;
  for (int waited = 0; waited < 3000 && tab2 != selected; waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(XWindowPixel(main, 230, 22, &tab1));
    ASSERT_TRUE(XWindowPixel(main, 360, 22, &tab2));
  }
  EXPECT_EQ(tab2, selected);
  EXPECT_EQ(tab1, other);
  EXPECT_TRUE(SaveXWindowPicture(main, CORVANE_TEST_OUTPUT_DIR "/after_hand_over.png"));
  EXPECT_TRUE(first.Running());
  // The browser's form names the user by the id the service gave it: handed over the same way.
  Program browser({"-DownloadFile", "-ChromeWebRequest", "-Src:Remote:\\out", "-Dst:/data/b", "-platform:Local",
                   "HTTP", "-userid:1001"},
                  dir_ / "stderr4.txt");
  EXPECT_EQ(browser.WaitExit(), 0);
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(FindMainWindow(0), main);

  // The tray menu's quit ends the program, the services stopped in the same order again.
  ChooseFromTrayMenu(first.Pid(), 1);
  EXPECT_EQ(first.WaitExit(), 0);
  std::vector<std::string> twice = order;
  twice.insert(twice.end(), order.begin(), order.end());
  EXPECT_EQ(LoggedStops(), twice);
}
