// The program CorvaneSync of the program folder on a real X server, against the local service: it starts,
// checks for an update, shows the login window, signs in with real X input, and a second start with a
// request from the web page takes over from a first one whose login window is showing.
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

// The X window of the program's title once it shows; empty when none shows in time.
std::string FindLoginWindow(int timeoutMs = 15000) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    const std::string ids = Capture("xdotool search --onlyvisible --name '^Corvane Sync$' 2>/dev/null");
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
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

// The main window once it shows (the login window has the same title but is 300 pixels wide).
std::string FindMainWindow(int timeoutMs = 15000) {
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    for (const std::string& id : Lines(Capture("xdotool search --onlyvisible --name '^Corvane Sync$' 2>/dev/null")))
      if (Capture("xdotool getwindowgeometry " + id).find("960x600") != std::string::npos) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "";
}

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
  int WaitExit(int timeoutMs = 15000) {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0) ADD_FAILURE() << "exit " << code << ":\n" << testing_support::ReadFile(errPath_).substr(0, 6000);
        return code;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "still running:\n" << testing_support::ReadFile(errPath_).substr(0, 6000);
    return -1;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class ProgramTest : public ::testing::Test {
 protected:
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

  testing_support::TempDir dir_;
  std::string program_;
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
