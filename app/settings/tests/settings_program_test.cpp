// The program CorvaneSync of the program folder on a real X server, against the local service whose
// site list names one of the service's speed-test lines as the site's agent: signed in with real input,
// the settings window opened from the main window, the speed test run over the line, a limit typed and
// the line changed; OK and the restart notice accepted restart the program in the same process, and
// the stored line and limit are those of the new life. Then the same with the engine: the OXTP engine
// chosen, kept across the restart, and the next transfer carried by oxcp from the service's OXTP
// endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/entry/app_instance.h"
#include "app/entry/tests/program_fixture.h"
#include "app/entry/tests/x_picture.h"
#include "foundation/config/config_db.h"
#include "foundation/testing/temp_dir.h"
#include "platform/os/copy_data_command.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

constexpr char kPassword[] = "pw-settings-1";
constexpr char kOxtpPassword[] = "oxtp settings pw";

using app_testing::ClickIn;
using app_testing::FindLoginWindow;
using app_testing::FindMainWindow;
using app_testing::FindWindow;
using app_testing::Pause;
using app_testing::Program;
using app_testing::SendQuitToMainWindow;
using app_testing::SignIn;
using testing_support::Capture;
using testing_support::Xdo;

class SettingsProgramTest : public app_testing::ProgramFixture {
 protected:
  void SetUp() override {
    openbox_ = testing_support::StartWindowManager();
    ASSERT_GT(openbox_, 0);
    ProgramFixture::SetUp();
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
    PointAtService(host_.Ports(0).at(0), "http://127.0.0.1:" + std::to_string(host_.Ports(0).at(0)) + "/client/");
  }
  // A program a failed step left running has gone already: a test's Program goes with the test's body.
  void TearDown() override {
    host_.Stop();
    transfer_.Stop();
    lines_.Stop();
    unsetenv("CORVANE_OXTP_PASSWORD");
    testing_support::StopWindowManager(openbox_);
    ProgramFixture::TearDown();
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
    PointAtService(host_.Ports(0).at(0), "http://127.0.0.1:" + std::to_string(host_.Ports(0).at(0)) + "/client/");
  }
  // The sign-in at the login window the started program shows, then the settings window opened with a
  // click on the main window's settings button.
  void SignInAndOpenSettings(const std::string& user, std::string* main, std::string* settings) {
    const std::string login = FindLoginWindow(20000);
    ASSERT_FALSE(login.empty());
    Pause(300);
    SignIn(login, user, kPassword);
    *main = FindMainWindow(20000);
    ASSERT_FALSE(main->empty());
    Pause(800);
    ClickIn(*main, 850, 19);  // the settings button
    *settings = FindWindow("627x420", 10000);
    ASSERT_FALSE(settings->empty());
    Pause(500);
  }
  // Clicks the OK button of the message box that shows (an OK/Cancel question or a one-button notice),
  // once, as a user does, and waits for the box to go.
  void AcceptMessageBox(bool question) {
    const std::string box = FindWindow("350x150", 10000);
    ASSERT_FALSE(box.empty());
    Pause(300);
    ClickIn(box, question ? 240 : 175, question ? 128 : 123);
    for (int waited = 0; waited < 5000; waited += 100) {
      if (Capture("xdotool search --onlyvisible --name '' 2>/dev/null").find(box + "\n") == std::string::npos) return;
      Pause(100);
    }
    ADD_FAILURE() << "the message box took no click";
  }

  service::ServiceHost host_;
  service::ServiceHost lines_;
  service::ServiceHost transfer_;
  pid_t openbox_ = 0;
};

}  // namespace

TEST_F(SettingsProgramTest, AConfirmedLineChangeRestartsTheProgramInTheSameProcessWithTheNewLineAndLimit) {
  Program program({}, dir_ / "stderr.txt");
  std::string main, settings;
  ASSERT_NO_FATAL_FAILURE(SignInAndOpenSettings("demo", &main, &settings));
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
  std::string login = FindLoginWindow(20000);
  ASSERT_FALSE(login.empty());
  EXPECT_TRUE(program.Running());
  // What the first life's shutdown saved.
  CConfigDb::Instance()->BeepOn();
  EXPECT_NE(CConfigDb::Instance()->GetLocalAgent().find("name=\"Local relay\""), std::string::npos)
      << CConfigDb::Instance()->GetLocalAgent();
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("limitsendspeed"), 1);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("maxsendspeed"), 2048);
  CConfigDb::Destroy();

  Pause(300);
  SignIn(login, "", kPassword);
  const std::string again = FindMainWindow(20000);
  ASSERT_FALSE(again.empty());
  Pause(500);
  EXPECT_TRUE(SaveXWindowPicture(again, CORVANE_TEST_OUTPUT_DIR "/program_after_restart.png"));
  ASSERT_TRUE(SendQuitToMainWindow());
  EXPECT_EQ(program.WaitExit(20000), 0);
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

  Program program({}, dir_ / "stderr.txt");
  std::string main, settings;
  ASSERT_NO_FATAL_FAILURE(SignInAndOpenSettings("maker", &main, &settings));
  // The engine box offers the OXTP engine, the site having an OXTP server: one down, taken with Enter.
  ClickIn(settings, 290, 67);
  ASSERT_EQ(Xdo({"key", "Down", "Return"}), 0);
  Pause(300);
  EXPECT_TRUE(SaveXWindowPicture(settings, CORVANE_TEST_OUTPUT_DIR "/program_settings_oxtp_engine.png"));
  ClickIn(settings, 468, 393);  // OK
  AcceptMessageBox(true);       // the engine question
  AcceptMessageBox(false);      // the restart notice

  std::string login = FindLoginWindow(20000);
  ASSERT_FALSE(login.empty());
  CConfigDb::Instance()->BeepOn();
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("defaultengine"), 1) << "kept by the first life's shutdown";
  CConfigDb::Destroy();
  Pause(300);
  SignIn(login, "", kPassword);
  main = FindMainWindow(20000);
  ASSERT_FALSE(main.empty());
  Pause(1500);  // the root listing, which gives the project its id
  EXPECT_TRUE(SaveXWindowPicture(main, CORVANE_TEST_OUTPUT_DIR "/program_oxtp_engine_main.png"));

  const fs::path back(dir_ / "back");
  fs::create_directories(back);
  ASSERT_TRUE(app_testing::SendToMainWindow(platform::enCmdDownloadFile, back.wstring(), L"Project\\shot.bin"));
  bool arrived = false;
  for (int waited = 0; waited < 60000 && !arrived; waited += 200) {
    Pause(200);
    arrived = fs::exists(back / "shot.bin") && testing_support::ReadFile((back / "shot.bin").string()) == data;
  }
  EXPECT_TRUE(arrived) << "the file of the OXTP storage did not arrive whole";
  EXPECT_FALSE(fs::exists(dir_ / "root/u1234/Project/shot.bin"));
  EXPECT_TRUE(SaveXWindowPicture(main, CORVANE_TEST_OUTPUT_DIR "/program_oxtp_download.png"));
  ASSERT_TRUE(SendQuitToMainWindow());
  EXPECT_EQ(program.WaitExit(20000), 0);
}
