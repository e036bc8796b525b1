// The program CorvaneSync of the program folder on a real X server with a window manager and a tray host,
// against the local service: it starts, checks for an update, shows the login window, signs in with real
// X input; the tray menu's platform switch runs another life in the same process; a second start with a
// request from the web page takes over from a first one whose login window is showing, and one with the
// signed-in user's request hands it to the running main window, where it runs as a stored upload task
// against the service's relay servers (its file on a network share, as a mounts file of the test places
// it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/entry/app_instance.h"
#include "app/entry/tests/program_fixture.h"
#include "app/entry/tests/x_picture.h"
#include "foundation/base/text_convert.h"
#include "foundation/config/config_db.h"
#include "foundation/system/md5.h"
#include "foundation/testing/sqlite_files.h"
#include "foundation/testing/temp_dir.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

constexpr char kPassword[] = "Demo&pw=1 %x";
constexpr int kUserId = 1001;

using app_testing::FindLoginWindow;
using app_testing::FindMainWindow;
using app_testing::Lines;
using app_testing::Program;
using app_testing::SendQuitToMainWindow;
using testing_support::Capture;
using testing_support::Xdo;

std::string Md5(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  return MD5().GetFileMD5(file.string());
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

class ProgramTest : public app_testing::ProgramFixture {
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
    ProgramFixture::SetUp();
    setenv("CORVANE_OXTP_PASSWORD", "oxtp-test", 1);
    ASSERT_TRUE(service::MakeTestCertificates(dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);
    const std::string accounts = dir_ / "accounts.txt";
    std::ofstream(accounts) << "demo " << kUserId << " " << service::HashPassword(kPassword, 1000) << " projects=12\n";
    std::string error;
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = dir_ / "root";
    http.context.options = {{"accounts", accounts}, {"sitelist", "/siteinfo.xml"}};
    if (withRelay_) {
      // The relay servers of the transfer engine, on free ports: the site list names the message server's.
      fs::create_directories(fs::path(dir_.path()) / "storage" / ("u" + std::to_string(kUserId)) / "Project");
      service::PartPlan relay{"relay", {0, 0}, {}};
      relay.context.storageRoot = dir_ / "storage";
      ASSERT_TRUE(relay_.Start({relay}, &error)) << error;
      http.context.options["relayport"] = std::to_string(relay_.Ports(0).at(0));
    }
    service::PartPlan https{"https", {0}, {}};
    https.context.storageRoot = dir_ / "root";
    https.context.certFile = certs_.certFile;
    https.context.keyFile = certs_.keyFile;
    ASSERT_TRUE(host_.Start({http, https}, &error)) << error;
    PointAtService(host_.Ports(0).at(0), "https://localhost:" + std::to_string(host_.Ports(1).at(0)) + "/client/");
  }
  void TearDown() override {
    host_.Stop();
    relay_.Stop();
    for (const char* name : {"CORVANE_CA_FILE", "CORVANE_MOUNTS_FILE"}) unsetenv(name);
    ProgramFixture::TearDown();
  }
  // The user and the id the service gave it at the sign-in, as the program saved them.
  static std::string StoredUser() {
    CConfigDb::Instance()->BeepOn();
    const std::string user = CConfigDb::Instance()->GetUserName() + " " + CConfigDb::Instance()->GetSavedUserId();
    CConfigDb::Destroy();
    return user;
  }

  // The tasks the program stored in the signed-in user's history (the site's table), one text; empty
  // while the program holds the file.
  std::string StoredHistory() const {
    try {
      return testing_support::QueryRows(dir_ / "data/user/demo/History.dat",
                                        "select local, remote, request, type, progress from \"Local HTTP\"");
    } catch (const sqlite3provider::SQLiteException&) {
      return "";
    }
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

  static inline testing_support::ChildProcess openbox_, tray_;
  bool withRelay_ = false;
  service::ServiceHost relay_, host_;
  service::TestCertificates certs_;
};

// With the relay servers, so that the program's transfers run. The tests that quit right after the
// sign-in go without them: a program stopped while its engine connects to them still ends by an uncaught
// exception of the transport.
class ProgramWithRelayTest : public ProgramTest {
 protected:
  ProgramWithRelayTest() { withRelay_ = true; }
};

}  // namespace

TEST_F(ProgramTest, StartsToTheLoginWindowAndSignsIn) {
  Program program({}, dir_ / "stderr.txt");
  const std::string window = FindLoginWindow();
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app_testing::SignIn(window, "demo", kPassword);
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

TEST_F(ProgramWithRelayTest, RestartsInTheSameProcessAndHandsASecondStartToTheFirst) {
  // The web page's file lies on a network share, mounted on a folder of the test.
  const fs::path share = dir_ / "z";
  testing_support::WriteRandomFile(share / "scenes" / "web.bin", 150000, 7);
  testing_support::WriteFile(dir_ / "mounts",
                             "/dev/vda / ext4 rw 0 0\n//srv/share " + share.string() + " cifs rw 0 0\n");
  setenv("CORVANE_MOUNTS_FILE", (dir_ / "mounts").c_str(), 1);
  Program first({}, dir_ / "stderr1.txt");
  std::string login = FindLoginWindow();
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(WindowPid(login), first.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app_testing::SignIn(login, "demo", kPassword);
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
  // the main window shows the upload tab, and the request runs there as a stored task: the file arrives
  // under the destination, below the share's name, whole.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uint32_t selected = 0, other = 0;
  ASSERT_TRUE(XWindowPixel(main, 230, 22, &selected));
  ASSERT_TRUE(XWindowPixel(main, 360, 22, &other));
  ASSERT_NE(selected, other);
  Program request({"-UploadFile", "-WebRequest", "-Src:" + (share / "scenes" / "web.bin").string(), "-Dst:Remote:\\up",
                   "-user:demo", std::string("-pwd:") + kPassword, "-platform:Local", "HTTP", "-type:", "-openid:"},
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
  const fs::path arrived =
      fs::path(dir_.path()) / "storage" / ("u" + std::to_string(kUserId)) / "Project/up/z(__srv_share)/scenes/web.bin";
  for (int waited = 0; waited < 30000 && Md5(arrived) != Md5(share / "scenes" / "web.bin"); waited += 100)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Md5(arrived), Md5(share / "scenes" / "web.bin"));
  // Stored, and stored as finished.
  const std::string stored = (share / "scenes").string() + "/,Project\\up\\z(__srv_share)\\scenes\\," +
                             (share / "scenes" / "web.bin").string() + ",0,100.0";
  std::string history = StoredHistory();
  for (int waited = 0; waited < 5000 && history != stored; waited += 100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    history = StoredHistory();
  }
  EXPECT_EQ(history, stored);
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
