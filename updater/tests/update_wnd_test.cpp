// The updater window on a real X server against the local service over HTTPS, driven with real X input
// (xdotool). The test plays the running main program on the channel between instances. Pictures are
// saved under the build folder.
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/md5.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/os/instance_channel.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "uikit/controls/image_controls.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/xvfb_environment.h"
#include "updater/update_mgr.h"
#include "updater/update_wnd.h"

namespace fs = std::filesystem;

namespace {

// Drives the updater window on GTK under an X server of the tests' own, registered as a global
// environment so that it is up before the suite setup opens the toolkit. The suite setup lays out
// a program folder and five service parts, and UseService writes the address of one of them into
// the configuration before a window is created. From there a test follows the download, the
// Install click, the quit request on the channel and the setup's note in the program folder. The
// window lives on the test thread, so all waiting goes through RunUntil, which keeps its messages
// moving.
testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

// Must match the path that UpdateFolderUrl appends to the service address, or the updater would
// look where nothing was written.
constexpr char kFolder[] = "client/newClient/sync/corvanesync/";

// Handles messages on the calling thread until done holds or the time is up. With a condition that
// is never true it serves as a pause during which the window stays alive.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MSG msg;
  while (std::chrono::steady_clock::now() < end) {
    // At most 500 messages per round, so a steady stream of them cannot keep the condition and the
    // deadline from being looked at.
    for (int i = 0; i < 500 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    platform::ui::CurrentBackend().Pump(20);
  }
  // One last look, for a condition that came true during the final pump.
  return done();
}

using testing_support::SavePicture;

// Clicks the middle of an element with the real pointer. The element's rectangle is relative to
// the window, so the window's origin is added: with the window at 100 and an element from 20 to
// 60, x becomes 140. A failed ASSERT leaves only this helper, and the test itself goes on.
void ClickOn(HWND window, CWindowLessElement* element) {
  RECT w{}, e = element->GetAbsoluteRect();
  GetWindowRect(window, &w);
  const int x = w.left + (e.left + e.right) / 2, y = w.top + (e.top + e.bottom) / 2;
  ASSERT_EQ(testing_support::RunProgram({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
  // Gives the window time to handle the pointer's arrival before the button goes down.
  RunUntil([] { return false; }, 150);
  ASSERT_EQ(testing_support::RunProgram({"xdotool", "click", "1"}), 0);
}

// The setup the service hands out: it leaves a note of the folder it was told to install into, written
// whole and then named, so that a test that sees the note reads all of it.
std::string SetupScript() {
  return "#!/bin/sh\nprintf '%s' \"$1\" > \"$1/installed-by-setup.new\" && mv \"$1/installed-by-setup.new\" "
         "\"$1/installed-by-setup\"\n";
}

class UpdateWindowTest : public ::testing::Test {
 protected:
  // The order matters: the folder variables are set and the cached paths dropped before the
  // configuration, skin and language pack are loaded, and the setup is written before its digest
  // is taken.
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::ui::gtk::Install());
    dir_ = new testing_support::TempDir();
    // A program folder of the test's own, since the setup installs into it.
    program_ = *dir_ / "program/";
    fs::create_directories(program_ + "res");
    for (const char* name : {"languagepack.xml", "config.dat", "log.xml"})
      fs::copy_file(std::string(CORVANE_TEST_DIST_DIR) + name, program_ + name);
    // The skin is only read, so a link will do. The three files above are copied, which keeps the
    // build's own ones out of reach of the test.
    fs::create_directory_symlink(std::string(CORVANE_TEST_DIST_DIR) + "res/Skin", program_ + "res/Skin");
    setenv("CORVANE_PROGRAM_DIR", program_.c_str(), 1);
    setenv("CORVANE_DATA_DIR", (*dir_ / "data").c_str(), 1);
    setenv("CORVANE_TEMP_DIR", (*dir_ / "temp").c_str(), 1);
    ResetCachedFolders();
    ASSERT_TRUE(service::MakeTestCertificates(*dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);

    // A setup of exactly 2 MB (a script, padded with a comment) so that the download takes a few progress ticks.
    setup_ = SetupScript() + "# ";
    // The 1 taken off leaves room for the closing newline, so the total is exactly 2097152 bytes.
    // The "# " before the padding makes the shell skip it.
    setup_ += std::string(2 * 1048576 - setup_.size() - 1, 'p') + "\n";
    // A well-formed digest of 32 hex digits that belongs to no file here, so the download itself
    // succeeds and only the comparison fails.
    const std::string wrongMd5 = "<update><version>2.0.0.0</version><md5>0123456789abcdef0123456789abcdef</md5></update>";
    auto in = [&](const char* root, const char* name) { return *dir_ / (std::string(root) + "/" + kFolder + name); };
    // The three roots differ in what they lack: "good" has the setup but no update.xml, and its
    // parts carry the update_version option instead. "wrong" has both, with a digest that does not
    // fit. "missing" has a fitting digest but no setup.
    for (const char* root : {"good", "wrong", "missing"}) fs::create_directories(in(root, ""));
    testing_support::WriteFile(in("good", "corvanesync_setup.exe"), setup_);
    testing_support::WriteFile(in("wrong", "corvanesync_setup.exe"), setup_);
    testing_support::WriteFile(in("wrong", "update.xml"), wrongMd5);
    testing_support::WriteFile(in("missing", "update.xml"),
                               "<update><version>2.0.0.0</version><md5>" + MD5().GetFileMD5(in("good", "corvanesync_setup.exe")) +
                                   "</md5></update>");
    auto part = [&](const char* name, const char* root, std::map<std::string, std::string> options) {
      service::PartPlan p{name, {0}, {}};
      p.context.storageRoot = *dir_ / root;
      p.context.certFile = certs_.certFile;
      p.context.keyFile = certs_.keyFile;
      p.context.options = std::move(options);
      return p;
    };
    host_ = new service::ServiceHost();
    std::string error;
    // The position in this list is the number the tests pass to UseService: 0 is whole but pauses
    // halfway, 1 has the wrong digest, 2 is cut at 700000 bytes, 3 lacks the setup and 4 speaks
    // plain HTTP.
    ASSERT_TRUE(host_->Start({part("https", "good", {{"update_version", "2.0.0.0"},
                                                     {"setup_pause_at", "1048576"}, {"setup_pause", "2500"}}),
                              part("https", "wrong", {}),
                              part("https", "good", {{"update_version", "2.0.0.0"}, {"setup_cut", "700000"}}),
                              part("https", "missing", {}),
                              part("http", "good", {{"update_version", "2.0.0.0"}})},
                             &error))
        << error;
    CConfigDb::Instance()->BeepOn();
    ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
    SetToolkitFontFamily(L"宋体");
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack());
    CLanuageHelp::Instance()->SelectLanguage(0);
  }
  // The update manager and the thread pool end before the host is deleted. The folder goes last,
  // because the host and the configuration have their files in it.
  static void TearDownTestSuite() {
    CUpdateMgr::Destroy();
    CThreadPoolHelp::Instance()->Uninit();
    CThreadPoolHelp::Destroy();
    delete host_;
    CLanuageHelp::Destroy();
    CConfigDb::Instance()->Close();
    CConfigDb::Destroy();
    FreeSkinImages();
    DeleteSkinHelp();
    delete dir_;
  }
  void SetUp() override {
    // A new manager for each test, so that none starts with the result of an earlier download.
    CUpdateMgr::Destroy();
    // A note left by an earlier test would make the wait for the setup succeed at once.
    fs::remove(program_ + "installed-by-setup");
  }
  // Has to be called before the window is created, as the download starts from the address in the
  // configuration. The scheme is separate from the part, so https can be pointed at the plain
  // server.
  static void UseService(size_t part, const char* scheme = "https") {
    CConfigDb::Instance()->SetMainValue(
        "crurl", std::string(scheme) + "://localhost:" + std::to_string(host_->Ports(part).at(0)) + "/");
  }
  static std::string DownloadedSetup() { return WideToUtf8(SetupFilePath()); }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline service::ServiceHost* host_ = nullptr;
  static inline service::TestCertificates certs_;
  static inline std::string program_;
  static inline std::string setup_;
};

TEST_F(UpdateWindowTest, DownloadsWithProgressThenInstallAsksTheMainProgramToQuitAndRunsTheSetup) {
  // The test is the running main program's channel.
  std::mutex lock;
  std::vector<platform::ChannelRequest> requests;
  platform::ChannelServer mainProgram;
  ASSERT_TRUE(mainProgram.Start(platform::ChannelPath(kMainChannelName), [&](const platform::ChannelRequest& r) {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(r);
    return platform::ChannelReply{true, 0};
  }));
  UseService(0);
  CUpdateWnd wnd;
  wnd.mode = 1;
  ASSERT_TRUE(wnd.Create(true));
  RECT r{};
  GetWindowRect(wnd.window, &r);
  EXPECT_EQ(r.right - r.left, 360);
  EXPECT_EQ(r.bottom - r.top, 130);
  EXPECT_EQ(wnd.progressBar->value, 0);  // the empty track before the first tick
  EXPECT_TRUE(SavePicture(wnd.surface, CORVANE_TEST_OUTPUT_DIR "/updater_start.png"));

  // The service pauses at the half: the bar stands there for more than one tick.
  ASSERT_TRUE(RunUntil([&] { return wnd.progressBar->value == 50; }, 15000)) << wnd.progressBar->value;
  // 1048576 of 2097152 bytes is the 50 waited for above. The extra time still falls within the
  // service's pause and lets the status line catch up with the bar.
  RunUntil([] { return false; }, 300);
  // The half reads 1024.00KB and not 1.00MB, because the larger unit begins only above 1048576
  // bytes.
  EXPECT_EQ(wnd.statusText->text, L"Downloading,size 2.00MB ,done 1024.00KB.");
  EXPECT_TRUE(wnd.cancelButton->visible);
  EXPECT_FALSE(wnd.installButton->visible);
  EXPECT_TRUE(SavePicture(wnd.surface, CORVANE_TEST_OUTPUT_DIR "/updater_downloading.png"));

  ASSERT_TRUE(RunUntil([&] { return wnd.installButton->visible; }, 15000));
  EXPECT_FALSE(wnd.cancelButton->visible);
  EXPECT_EQ(wnd.progressBar->value, 100);
  EXPECT_EQ(testing_support::ReadFile(DownloadedSetup()), setup_);
  EXPECT_TRUE(SavePicture(wnd.surface, CORVANE_TEST_OUTPUT_DIR "/updater_done.png"));
  EXPECT_TRUE(requests.empty());  // nothing is asked of the main program before the click

  ClickOn(wnd.window, wnd.installButton);
  // The window pointer becomes null when the window is gone, which is how the tests here recognise
  // a closed updater.
  ASSERT_TRUE(RunUntil([&] { return wnd.window == nullptr; }, 10000));
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].op, platform::ChannelRequest::kCommand);
    EXPECT_EQ(requests[0].windowClass, "CorvaneSync");
    EXPECT_EQ(requests[0].windowTitle, "Corvane Sync");
    EXPECT_EQ(requests[0].command.command, platform::enCmdQuit);
  }
  // The setup runs as a process of its own and may finish after the window has closed, so its note
  // is waited for.
  ASSERT_TRUE(RunUntil([&] { return fs::exists(program_ + "installed-by-setup"); }, 10000));
  EXPECT_EQ(fs::path(testing_support::ReadFile(program_ + "installed-by-setup")), fs::path(program_));
  mainProgram.Stop();
}

TEST_F(UpdateWindowTest, WithoutARunningMainProgramInstallStillRunsTheSetup) {
  UseService(0);
  CUpdateWnd wnd;
  wnd.mode = 1;
  // No main program is listening here, so the wait for it to quit is kept short.
  wnd.quitTimeoutMs = 1000;
  ASSERT_TRUE(wnd.Create(true));
  ASSERT_TRUE(RunUntil([&] { return wnd.installButton->visible; }, 20000));
  // The handler is called directly, without the pointer, and the window is expected to be closed
  // as soon as it returns.
  wnd.OnBtnInstall(nullptr);
  EXPECT_EQ(wnd.window, nullptr);
  ASSERT_TRUE(RunUntil([&] { return fs::exists(program_ + "installed-by-setup"); }, 10000));
}

TEST_F(UpdateWindowTest, EveryFailedDownloadIsToldAndNothingIsRun) {
  struct Case {
    const char* name;
    size_t part;
    const char* scheme;
  } cases[] = {
      {"a wrong digest", 1, "https"},
      {"a download cut short", 2, "https"},
      {"an error status", 3, "https"},
      {"a plain-http update address", 4, "http"},
      {"a plain server behind an https address", 4, "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each row has to drop the previous row's manager
    // itself.
    CUpdateMgr::Destroy();
    UseService(c.part, c.scheme);
    CUpdateWnd wnd;
    wnd.mode = 1;
    ASSERT_TRUE(wnd.Create(true));
    ASSERT_TRUE(RunUntil([&] { return wnd.failed; }, 20000));
    // Lets the messages that follow the failure be handled before the texts and buttons are
    // checked.
    RunUntil([] { return false; }, 200);
    EXPECT_FALSE(wnd.installButton->visible);
    EXPECT_TRUE(wnd.cancelButton->visible);
    EXPECT_EQ(wnd.statusText->text, L"The download of the new version failed.");
    EXPECT_EQ(wnd.progressBar->value, 0);
    EXPECT_FALSE(fs::exists(DownloadedSetup()));
    EXPECT_FALSE(fs::exists(DownloadedSetup() + ".part"));
    if (c.part == 1) {
      EXPECT_TRUE(SavePicture(wnd.surface, CORVANE_TEST_OUTPUT_DIR "/updater_failed.png"));
    }
    // Install cannot be reached, and even called it runs nothing.
    wnd.OnBtnInstall(nullptr);
    // An open window shows that the call returned without installing, since a successful Install
    // closes it.
    EXPECT_NE(wnd.window, nullptr);
    ClickOn(wnd.window, wnd.cancelButton);
    ASSERT_TRUE(RunUntil([&] { return wnd.window == nullptr; }, testing_support::kLongWait));
  }
  // A setup started by mistake would write its note a little later, so checking at once could miss
  // it.
  RunUntil([] { return false; }, 300);
  EXPECT_FALSE(fs::exists(program_ + "installed-by-setup"));
}

TEST_F(UpdateWindowTest, TheCheckModeDownloadsInAHiddenWindowAndTheCloseRequestNeedsAMode) {
  UseService(0);
  CUpdateWnd wnd;
  ASSERT_TRUE(wnd.Create(false));
  // The window stays hidden, yet the same download runs and its controls change as usual, which is
  // why the button's own flag can be waited for.
  EXPECT_FALSE(IsWindowVisible(wnd.window));
  ASSERT_TRUE(RunUntil([&] { return wnd.installButton->visible; }, 20000));
  EXPECT_EQ(testing_support::ReadFile(DownloadedSetup()), setup_);
  // Mode 0: the close request is not acted on; mode 2: it closes the window.
  PostMessageW(wnd.window, WM_UPDATER_CLOSE, 0, 0);
  // Time enough for the posted message to be handled, so a window that is still open means the
  // request was ignored and not merely unread.
  RunUntil([] { return false; }, 300);
  ASSERT_NE(wnd.window, nullptr);
  wnd.mode = 2;
  PostMessageW(wnd.window, WM_UPDATER_CLOSE, 0, 0);
  EXPECT_TRUE(RunUntil([&] { return wnd.window == nullptr; }, testing_support::kLongWait));
}

// Each limit still belongs to the smaller unit: 1024 stays in bytes, while 1025 becomes 1025 /
// 1024, shown as 1.00KB. In the same way 1048576 is still 1024.00KB, and 2097152 / 1048576 gives
// 2.00MB.
TEST(UpdaterSizeText, ReadsAsTheStatusLineShowsIt) {
  EXPECT_EQ(UpdaterSizeText(0), L"0B");
  EXPECT_EQ(UpdaterSizeText(1024), L"1024B");
  EXPECT_EQ(UpdaterSizeText(1025), L"1.00KB");
  EXPECT_EQ(UpdaterSizeText(1048576), L"1024.00KB");
  EXPECT_EQ(UpdaterSizeText(2097152), L"2.00MB");
}

}  // namespace
