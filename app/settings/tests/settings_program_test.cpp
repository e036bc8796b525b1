// The program CorvaneSync of the program folder on a real X server, against the local service whose
// site list names one of the service's speed-test lines as the site's agent: signed in with real input,
// the settings window opened from the main window, the speed test run over the line, a limit typed and
// the line changed; OK and the restart notice accepted restart the program in the same process, and
// the stored line and limit are those of the new life. Then the same with the engine: the OXTP engine
// chosen, kept across the restart, and the next transfer carried by oxcp from the service's OXTP
// endpoint.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/entry/app_instance.h"
#include "app/entry/tests/x_picture.h"
#include "foundation/config/config_db.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/child_process.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/copy_data_command.h"
#include "platform/os/instance_channel.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "uikit/tests/xvfb_environment.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

constexpr char kPassword[] = "pw-settings-1";
constexpr char kOxtpPassword[] = "oxtp settings pw";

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

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A visible window of that size whose title matches ("960x600": the main window, "300x": the login
// window, both titled "Corvane Sync"; the settings window and the message boxes have no title).
std::string FindWindow(const std::string& geometry, int timeoutMs = 20000, const std::string& title = "") {
  for (int waited = 0; waited < timeoutMs; waited += 100) {
    std::string ids = Capture("xdotool search --onlyvisible --name '" + title + "' 2>/dev/null");
    size_t start = 0;
    while (start < ids.size()) {
      const size_t end = ids.find('\n', start);
      const std::string id = ids.substr(start, end - start);
      if (!id.empty() && Capture("xdotool getwindowgeometry " + id).find("Geometry: " + geometry) != std::string::npos)
        return id;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    Pause(100);
  }
  return "";
}

void ClickIn(const std::string& window, int x, int y) {
  ASSERT_EQ(Xdo({"mousemove", "--window", window, std::to_string(x), std::to_string(y)}), 0);
  Pause(150);
  ASSERT_EQ(Xdo({"click", "1"}), 0);
  Pause(250);
}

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

class SettingsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    openbox_ = testing_support::SpawnChild("/usr/bin/openbox", {"--sm-disable"});
    ASSERT_GT(openbox_, 0);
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
    ResetCachedFolders();
    std::string error;
    // The speed-test line first: the site list names its port as the site's agent.
    ASSERT_TRUE(lines_.Start({service::PartPlan{"lines", {0}, {}}}, &error)) << error;
    const std::string accounts = dir_ / "accounts.txt";
    std::ofstream(accounts) << "demo 1001 " << service::HashPassword(kPassword, 1000) << " projects=12\n"
                            << "maker 1234 " << service::HashPassword(kPassword, 1000) << "\n";
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = dir_ / "root";
    http.context.options = {{"accounts", accounts},
                            {"sitelist", "/siteinfo.xml"},
                            {"agentport", std::to_string(lines_.Ports(0).at(0))}};
    ASSERT_TRUE(host_.Start({http}, &error)) << error;
    std::ofstream(program_ + "/net_site_info") << "http://127.0.0.1:" << host_.Ports(0).at(0) << "/siteinfo.xml\r\n";
    testing_support::WriteFile(dir_ / "root/client/update.xml",
                               "<update><version>1.0.0.1</version><miniversion>1.0.0.0</miniversion></update>");
    CConfigDb::Instance()->BeepOn();
    CConfigDb::Instance()->SaveMainItemInfo("crurl",
                                            "http://127.0.0.1:" + std::to_string(host_.Ports(0).at(0)) + "/client/");
    CConfigDb::Destroy();
  }
  void TearDown() override {
    // A program left running by a failed step goes before the servers it talks to.
    if (Running()) {
      kill(pid_, SIGKILL);
      WaitExit();
    }
    host_.Stop();
    transfer_.Stop();
    lines_.Stop();
    unsetenv("CORVANE_OXTP_PASSWORD");
    if (openbox_ > 0) {
      kill(openbox_, SIGTERM);
      testing_support::WaitChild(openbox_, 5000);
    }
    for (const char* name : {"CORVANE_PROGRAM_DIR", "CORVANE_DATA_DIR", "CORVANE_TEMP_DIR"}) unsetenv(name);
    ResetCachedFolders();
  }
  // The site list of the HTTP part again, now with the relay servers (listings) and the OXTP endpoint.
  void StartTransferServices() {
    std::string error;
    setenv("CORVANE_OXTP_PASSWORD", kOxtpPassword, 1);
    service::PartPlan relay{"relay", {0, 0}, {}};
    relay.context.storageRoot = dir_ / "root";
    relay.context.options = {{"projects", "1"}};
    service::PartPlan oxtp{"oxtp", {0}, {}};
    oxtp.context.storageRoot = dir_ / "root";
    oxtp.context.options = {{"user", "local"}};
    ASSERT_TRUE(transfer_.Start({relay, oxtp}, &error)) << error;
    host_.Stop();
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = dir_ / "root";
    http.context.options = {{"accounts", dir_ / "accounts.txt"},
                            {"sitelist", "/siteinfo.xml"},
                            {"relayport", std::to_string(transfer_.Ports(0).at(0))},
                            {"agentport", std::to_string(transfer_.Ports(0).at(1))},
                            {"oxtpport", std::to_string(transfer_.Ports(1).at(0))},
                            {"oxtpuser", "local"}};
    ASSERT_TRUE(host_.Start({http}, &error)) << error;
    std::ofstream(program_ + "/net_site_info") << "http://127.0.0.1:" << host_.Ports(0).at(0) << "/siteinfo.xml\r\n";
    CConfigDb::Instance()->BeepOn();
    CConfigDb::Instance()->SaveMainItemInfo("crurl",
                                            "http://127.0.0.1:" + std::to_string(host_.Ports(0).at(0)) + "/client/");
    CConfigDb::Destroy();
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Start() {
    std::vector<std::string> args = {CORVANE_TEST_DIST_DIR "CorvaneSync"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = dir_ / "stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  int WaitExit() {
    for (int waited = 0; waited <= 20000; waited += 50) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      Pause(50);
    }
    return -1;
  }
  // The login window's user edit keeps the stored name; the password is typed.
  void SignIn(const std::string& login, bool typeUser, const std::string& user = "demo") {
    ClickIn(login, 155, 121);
    ClickIn(login, 155, 121);
    if (typeUser) ASSERT_EQ(Xdo({"type", "--delay", "15", user}), 0);
    ClickIn(login, 155, 156);
    ASSERT_EQ(Xdo({"type", "--delay", "15", kPassword}), 0);
    ASSERT_EQ(Xdo({"key", "Return"}), 0);
  }
  // Clicks the OK button of the message box that shows (an OK/Cancel question or a one-button notice).
  // A first press may only bring the box forward: pressed again until the box goes.
  void AcceptMessageBox(bool question) {
    const std::string box = FindWindow("350x150", 10000);
    ASSERT_FALSE(box.empty());
    Pause(300);
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Raised first: the window manager may stack a new box below the window it belongs to.
      Xdo({"windowraise", box});
      Pause(150);
      if (question) ClickIn(box, 240, 128);
      else ClickIn(box, 175, 123);
      for (int waited = 0; waited < 2000; waited += 100) {
        if (Capture("xdotool search --onlyvisible --name '' 2>/dev/null").find(box + "\n") == std::string::npos) return;
        Pause(100);
      }
    }
    ADD_FAILURE() << "the message box stayed";
  }

  testing_support::TempDir dir_;
  std::string program_;
  service::ServiceHost host_;
  service::ServiceHost lines_;
  service::ServiceHost transfer_;
  pid_t pid_ = -1;
  pid_t openbox_ = 0;
};

}  // namespace

TEST_F(SettingsProgramTest, AConfirmedLineChangeRestartsTheProgramInTheSameProcessWithTheNewLineAndLimit) {
  Start();
  std::string login = FindWindow("300x", 20000, "^Corvane Sync$");
  ASSERT_FALSE(login.empty());
  Pause(300);
  SignIn(login, true);
  const std::string main = FindWindow("960x600", 20000, "^Corvane Sync$");
  ASSERT_FALSE(main.empty());
  Pause(800);

  ClickIn(main, 850, 19);  // the settings button
  const std::string settings = FindWindow("627x420", 10000);
  ASSERT_FALSE(settings.empty());
  Pause(500);
  EXPECT_TRUE(SaveXWindowPicture(settings, CORVANE_TEST_OUTPUT_DIR "/program_settings_opened.png"));
  // The speed test over the site's line, the service's speed-test peer.
  ClickIn(settings, 360, 102);
  Pause(9000);
  EXPECT_TRUE(SaveXWindowPicture(settings, CORVANE_TEST_OUTPUT_DIR "/program_settings_tested.png"));

  // The upload limit: checked, and 2048 typed over the stored 1024.
  ClickIn(settings, 166, 321);
  ClickIn(settings, 335, 322);
  ASSERT_EQ(Xdo({"key", "End", "BackSpace", "BackSpace", "BackSpace", "BackSpace"}), 0);
  ASSERT_EQ(Xdo({"type", "--delay", "20", "2048"}), 0);
  // The line: the box's list opened, one down from "Direct", taken with Enter.
  ClickIn(settings, 250, 101);
  ASSERT_EQ(Xdo({"key", "Down", "Return"}), 0);
  Pause(300);
  EXPECT_TRUE(SaveXWindowPicture(settings, CORVANE_TEST_OUTPUT_DIR "/program_settings_changed.png"));
  ClickIn(settings, 468, 393);  // OK
  AcceptMessageBox(true);       // the line question
  AcceptMessageBox(false);      // the restart notice

  // The same process starts its next life: the login window again.
  login = FindWindow("300x", 20000, "^Corvane Sync$");
  ASSERT_FALSE(login.empty());
  EXPECT_TRUE(Running());
  // What the first life's shutdown saved.
  CConfigDb::Instance()->BeepOn();
  EXPECT_NE(CConfigDb::Instance()->GetLocalAgent().find("name=\"Local relay\""), std::string::npos)
      << CConfigDb::Instance()->GetLocalAgent();
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("limitsendspeed"), 1);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("maxsendspeed"), 2048);
  CConfigDb::Destroy();

  Pause(300);
  SignIn(login, false);
  const std::string again = FindWindow("960x600", 20000, "^Corvane Sync$");
  ASSERT_FALSE(again.empty());
  Pause(500);
  EXPECT_TRUE(SaveXWindowPicture(again, CORVANE_TEST_OUTPUT_DIR "/program_after_restart.png"));
  ASSERT_TRUE(SendQuitToMainWindow());
  EXPECT_EQ(WaitExit(), 0) << testing_support::ReadFile(dir_ / "stderr.txt").substr(0, 4000);
}

// A request handed to the running program, as a second start with a command line hands it over.
bool SendToMainWindow(platform::CopyDataCommandKind kind, const std::wstring& first, const std::wstring& second) {
  platform::ChannelRequest request;
  request.op = platform::ChannelRequest::kCommand;
  request.windowClass = "CorvaneSync";
  request.windowTitle = "Corvane Sync";
  if (!platform::MakeCopyDataCommand(kind, first, second, &request.command)) return false;
  platform::ChannelReply reply;
  return platform::SendChannelRequest(platform::ChannelPath(app::kChannelName), request, &reply, 5000) ==
             platform::ChannelSendResult::kOk &&
         reply.found;
}

TEST_F(SettingsProgramTest, TheOxtpEngineChosenInTheSettingsIsKeptAndCarriesTheNextTransfer) {
  // The project is listed by the relay servers; its file lies only where the OXTP endpoint serves the
  // user's paths of that project (1000/1234 of the account "local"), so only the OXTP engine finds it.
  // (A request handed over names its project folder "Project", as the service's web pages do.)
  fs::create_directories(dir_ / "root/u1234/Project");
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  fs::create_directories(dir_ / "root/oxtp/local/1000/1234");
  testing_support::WriteFile(dir_ / "root/oxtp/local/1000/1234/shot.bin", data);
  StartTransferServices();

  Start();
  std::string login = FindWindow("300x", 20000, "^Corvane Sync$");
  ASSERT_FALSE(login.empty());
  Pause(300);
  SignIn(login, true, "maker");
  std::string main = FindWindow("960x600", 20000, "^Corvane Sync$");
  ASSERT_FALSE(main.empty());
  Pause(800);
  ClickIn(main, 850, 19);  // the settings button
  const std::string settings = FindWindow("627x420", 10000);
  ASSERT_FALSE(settings.empty());
  Pause(500);
  // The engine box offers the OXTP engine, the site having an OXTP server: one down, taken with Enter.
  ClickIn(settings, 290, 67);
  ASSERT_EQ(Xdo({"key", "Down", "Return"}), 0);
  Pause(300);
  EXPECT_TRUE(SaveXWindowPicture(settings, CORVANE_TEST_OUTPUT_DIR "/program_settings_oxtp_engine.png"));
  ClickIn(settings, 468, 393);  // OK
  AcceptMessageBox(true);       // the engine question
  AcceptMessageBox(false);      // the restart notice

  login = FindWindow("300x", 20000, "^Corvane Sync$");
  ASSERT_FALSE(login.empty());
  CConfigDb::Instance()->BeepOn();
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("defaultengine"), 1) << "kept by the first life's shutdown";
  CConfigDb::Destroy();
  Pause(300);
  SignIn(login, false);
  main = FindWindow("960x600", 20000, "^Corvane Sync$");
  ASSERT_FALSE(main.empty());
  Pause(1500);  // the root listing, which gives the project its id
  EXPECT_TRUE(SaveXWindowPicture(main, CORVANE_TEST_OUTPUT_DIR "/program_oxtp_engine_main.png"));

  const fs::path back(dir_ / "back");
  fs::create_directories(back);
  ASSERT_TRUE(SendToMainWindow(platform::enCmdDownloadFile, back.wstring(), L"Project\\shot.bin"));
  bool arrived = false;
  for (int waited = 0; waited < 60000 && !arrived; waited += 200) {
    Pause(200);
    arrived = fs::exists(back / "shot.bin") && testing_support::ReadFile((back / "shot.bin").string()) == data;
  }
  EXPECT_TRUE(arrived) << "the file of the OXTP storage did not arrive whole";
  EXPECT_FALSE(fs::exists(dir_ / "root/u1234/Project/shot.bin"));
  EXPECT_TRUE(SaveXWindowPicture(main, CORVANE_TEST_OUTPUT_DIR "/program_oxtp_download.png"));
  ASSERT_TRUE(SendQuitToMainWindow());
  EXPECT_EQ(WaitExit(), 0) << testing_support::ReadFile(dir_ / "stderr.txt").substr(0, 4000);
}
