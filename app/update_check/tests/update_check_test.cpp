// The update-check window at start-up on a real X server, fed by the local service's update description
// over HTTPS and driven with real X input (xdotool). Its pictures are saved under the build folder.
#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <functional>

#include "app/update_check/update_check_wnd.h"
#include "core/update/pullkit_loader.h"
#include "core/update/update_manager.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "service/core/service_host.h"
#include "service/core/test_certs.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so googletest knows the environment before the tests
// run; googletest owns the object and deletes it.
testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

using testing_support::SavePicture;

// A real click in the middle of an element of a window.
void ClickOn(HWND window, CWindowLessElement* element) {
  // The element's rectangle counts from the window's corner and the pointer needs screen
  // coordinates, so the two are added. A button at 320..400 by 350..380 is clicked 360 right of
  // and 365 below the window's corner.
  RECT w{}, e = element->GetAbsoluteRect();
  GetWindowRect(window, &w);
  const int x = w.left + (e.left + e.right) / 2, y = w.top + (e.top + e.bottom) / 2;
  ASSERT_EQ(Xdo({"mousemove", std::to_string(x), std::to_string(y)}), 0);
  // The condition never holds, so this just runs the message loop for 150 ms and lets the window
  // handle the move before the button goes down.
  RunUntil([] { return false; }, 150);
  ASSERT_EQ(Xdo({"click", "1"}), 0);
}

// The service, certificates and folders are made once for the suite, while each test starts with a
// fresh manager and an unused first check. The served description, the language and the service
// address outlive a test, so a test that depends on one sets it first, and some put it back.
class UpdateCheckWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(platform::ui::gtk::Install());
    dir_ = new testing_support::TempDir();
    // The folder variables must be set before the cached folders are dropped; otherwise a later
    // lookup could still return a folder from outside the test.
    setenv("CORVANE_PROGRAM_DIR", CORVANE_TEST_DIST_DIR, 1);
    setenv("CORVANE_DATA_DIR", (*dir_ / "data").c_str(), 1);
    setenv("CORVANE_TEMP_DIR", (*dir_ / "temp").c_str(), 1);
    ResetCachedFolders();
    fs::create_directories(*dir_ / "root/client");
    ASSERT_TRUE(service::MakeTestCertificates(*dir_ / "certs", {"localhost"}, {"127.0.0.1"}, &certs_));
    setenv("CORVANE_CA_FILE", certs_.caFile.c_str(), 1);
    // Port 0 lets the system choose a free port; the real one is read back from the host once it
    // has started and goes into the configured address.
    service::PartPlan https{"https", {0}, {}};
    https.context.storageRoot = *dir_ / "root";
    https.context.certFile = certs_.certFile;
    https.context.keyFile = certs_.keyFile;
    std::string error;
    host_ = new service::ServiceHost();
    ASSERT_TRUE(host_->Start({https}, &error)) << error;
    CConfigDb::Instance()->BeepOn();
    CConfigDb::Instance()->SetMainValue("crurl", "https://localhost:" + std::to_string(host_->Ports(0).at(0)) + "/client/");
    ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
    LoadPullkitLibrary();
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack());
  }
  // The manager goes first, while the thread pool, the service and the configuration still exist.
  // The temporary folder goes last, after the service that serves files out of it.
  static void TearDownTestSuite() {
    CUpdateManager::Destroy();
    CThreadPoolHelp::Instance()->Uninit();
    CThreadPoolHelp::Destroy();
    FreePullkitLibrary();
    delete host_;
    CLanuageHelp::Destroy();
    CConfigDb::Destroy();
    FreeSkinImages();
    DeleteSkinHelp();
    delete dir_;
  }
  // Both the manager and the first-check flag belong to the process. Without this reset only the
  // first test would make a check, and the others would see what it left behind.
  void SetUp() override {
    CUpdateManager::Destroy();
    CUpdateCheckWnd::ResetFirstCheckForTesting();
    // These checks answer: however slow the machine, none is shown as still running.
    CUpdateCheckWnd::SetShowCheckingAfterForTesting(60000);
  }
  // The inner text goes into the file as it is, so it must already be well-formed XML. The file
  // stays for later tests until it is written again or removed.
  static void Describe(const std::string& inner) {
    testing_support::WriteFile(*dir_ / "root/client/update.xml",
                               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<update>" + inner + "</update>\n");
  }
  // Two steps, because the stored number is what code such as OnUpdate reads, while the loaded
  // texts are switched separately.
  static void UseLanguage(int number) {
    CConfigDb::Instance()->SetMainInt("language", number);
    CLanuageHelp::Instance()->SelectLanguage(number);
  }
  // Runs a start-up window until it is gone; whether it ever became visible.
  static bool RunToEnd(CUpdateCheckWnd& check, const std::function<void()>& whenShown = {}) {
    bool seen = false;
    RunUntil([&] {
      // The window pointer is tested first because WM_DESTROY sets it to null. The seen flag keeps
      // the callback to one call, although the window may still be visible on later rounds while
      // its close message waits.
      if (check.window && IsWindowVisible(check.window) && !seen) {
        seen = true;
        RunUntil([] { return false; }, 300);  // let the picture settle
        if (whenShown) whenShown();
      }
      // Only WM_DESTROY clears the pointer, so this waits for the real end of the window and not
      // just for its hiding. The 15 seconds bound a window that never closes.
      return check.window == nullptr;
    }, 15000);
    return seen;
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline service::ServiceHost* host_ = nullptr;
  static inline service::TestCertificates certs_;
};

constexpr char kOffer[] = "<version>2.5.0.7</version><miniversion>1.0.0.0</miniversion>";

}  // namespace

TEST_F(UpdateCheckWindowTest, OfferWithChangeLogInEnglishDeclinedByCancel) {
  UseLanguage(0);
  Describe(std::string(kOffer) + "<log_EN>Faster uploads.\nFixed resume of large downloads.</log_EN><log_CH>上传更快。</log_CH>");
  CUpdateCheckWnd check(nullptr, nullptr);
  ASSERT_TRUE(check.Create());
  EXPECT_FALSE(IsWindowVisible(check.window));  // hidden until the check has ended
  const bool shown = RunToEnd(check, [&] {
    RECT r{};
    GetWindowRect(check.window, &r);
    // A change log makes the window grow from 400 by 150 to 500 by 400.
    EXPECT_EQ(r.right - r.left, 500);
    EXPECT_EQ(r.bottom - r.top, 400);
    EXPECT_TRUE(check.changeLog->visible);
    EXPECT_EQ(check.status->text, L"Version 2.5.0.7 is available (you have 1.0.0.1).");
    EXPECT_TRUE(check.cancelButton->visible);
    EXPECT_TRUE(SavePicture(check.surface, CORVANE_TEST_OUTPUT_DIR "/update_check_en.png"));
    ClickOn(check.window, check.cancelButton);
  });
  EXPECT_TRUE(shown);
  // Cancel only closes, so the result keeps its initial 0.
  EXPECT_EQ(check.result, 0);
}

TEST_F(UpdateCheckWindowTest, OfferInChineseAcceptedByTheUpdateButton) {
  UseLanguage(1);
  Describe(std::string(kOffer) + "<log_EN>Faster uploads.</log_EN><log_CH>上传更快。\n修正了大文件的断点续传。</log_CH>");
  CUpdateCheckWnd check(nullptr, nullptr);
  ASSERT_TRUE(check.Create());
  const bool shown = RunToEnd(check, [&] {
    EXPECT_EQ(check.status->text, L"发现新版本 2.5.0.7（当前版本 1.0.0.1）。");
    // The description carries both logs; the selected language decides which one is shown.
    EXPECT_EQ(check.changeLog->text, L"上传更快。\n修正了大文件的断点续传。");
    EXPECT_TRUE(SavePicture(check.surface, CORVANE_TEST_OUTPUT_DIR "/update_check_zh.png"));
    ClickOn(check.window, check.updateButton);
  });
  EXPECT_TRUE(shown);
  EXPECT_EQ(check.result, CUpdateCheckWnd::kAccepted);
  // The language is stored in the shared configuration, so it is put back for tests that do not
  // choose one.
  UseLanguage(0);
}

TEST_F(UpdateCheckWindowTest, OfferWithoutChangeLogKeepsTheSmallWindow) {
  UseLanguage(0);
  Describe(kOffer);
  CUpdateCheckWnd check(nullptr, nullptr);
  ASSERT_TRUE(check.Create());
  const bool shown = RunToEnd(check, [&] {
    RECT r{};
    GetWindowRect(check.window, &r);
    EXPECT_EQ(r.right - r.left, 400);
    EXPECT_EQ(r.bottom - r.top, 150);
    EXPECT_FALSE(check.changeLog->visible);
    // The close button shares its handler with Cancel and so leaves the same result.
    ClickOn(check.window, check.closeButton);
  });
  EXPECT_TRUE(shown);
  EXPECT_EQ(check.result, 0);
}

TEST_F(UpdateCheckWindowTest, NothingNewerOrForcedNeverShowsAndALaterLifeDoesNotCheckAgain) {
  struct Case {
    const char* name;
    std::string inner;
    int result;
  } cases[] = {
      {"the running version", "<version>1.0.0.1</version><miniversion>1.0.0.0</miniversion>", 0},
      {"no description", "", 0},
      {"a forced update", "<version>2.5.0.7</version><miniversion>2.0.0.0</miniversion>", CUpdateCheckWnd::kAccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs its own check; without the reset the second case would only look at what
    // the first one found.
    CUpdateManager::Destroy();
    CUpdateCheckWnd::ResetFirstCheckForTesting();
    // An empty inner text stands for a missing file, so the request finds nothing, rather than for
    // an empty update element.
    if (c.inner.empty()) {
      fs::remove(*dir_ / "root/client/update.xml");
    } else {
      Describe(c.inner);
    }
    CUpdateCheckWnd check(nullptr, nullptr);
    ASSERT_TRUE(check.Create());
    EXPECT_FALSE(RunToEnd(check));
    EXPECT_EQ(check.result, c.result);
  }
  // After a restart the manager is a fresh one and the check is not made again: the window goes at once.
  Describe(kOffer);
  CUpdateManager::Destroy();
  CUpdateCheckWnd later(nullptr, nullptr);
  ASSERT_TRUE(later.Create());
  EXPECT_FALSE(RunToEnd(later));
  // Although a newer version is on offer, neither opening the window nor asking for a newer
  // version may create a manager.
  EXPECT_FALSE(CUpdateManager::Exists());
}

TEST_F(UpdateCheckWindowTest, FromTheTrayWithNothingNewerOneButtonOnlyClosesTheWindow) {
  UseLanguage(0);
  Describe("<version>1.0.0.1</version><miniversion>1.0.0.0</miniversion>");
  {
    CUpdateCheckWnd startup(nullptr, nullptr);  // the process's one check, before the login
    ASSERT_TRUE(startup.Create());
    EXPECT_FALSE(RunToEnd(startup));
  }
  WNDCLASSEXW wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT { return DefWindowProcW(h, m, w, l); };
  wc.lpszClassName = L"TrayOwnerProbe";
  RegisterClassExW(&wc);
  HWND owner = CreateWindowExW(0, L"TrayOwnerProbe", L"owner", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  CUpdateCheckWnd tray(owner, nullptr);
  ASSERT_TRUE(tray.Create());
  // The start-up window has used up the first check, so Create fills in the text itself and no
  // loop has to run before it is read.
  EXPECT_EQ(tray.status->text, L"You are using the latest version.");
  EXPECT_FALSE(tray.cancelButton->visible);
  const RECT button = tray.updateButton->GetAbsoluteRect();
  // The single button is centred, from 160 to 240; beside Cancel it would start at 100.
  EXPECT_EQ(button.left, (400 - 80) / 2);
  ShowWindow(tray.window, SW_SHOW);  // as the main window does
  Settle();
  // This is the button that otherwise accepts. With nothing newer known its handler starts no
  // updater and only closes the window.
  ClickOn(tray.window, tray.updateButton);
  EXPECT_TRUE(RunUntil([&] { return tray.window == nullptr; }, testing_support::kLongWait));
  EXPECT_TRUE(IsWindow(owner));
  // The owner's loop goes on: the window posted no quit.
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  DestroyWindow(owner);
}

TEST_F(UpdateCheckWindowTest, ACheckThatGetsNoAnswerSaysWhatItWaitsForAndCancelGoesOn) {
  UseLanguage(0);
  service::ServiceHost silent;
  service::PartPlan plan{"rawhttp", {0}, {}};
  plan.context.options = {{"mode", "silent"}};
  std::string error;
  ASSERT_TRUE(silent.Start({plan}, &error)) << error;
  CConfigDb* config = CConfigDb::Instance();
  // The configuration outlives this test, so the working address is kept here and put back at the
  // end.
  const std::string answering = config->GetMainValue("crurl");
  config->SetMainValue("crurl", "https://127.0.0.1:" + std::to_string(silent.Ports(0).at(0)) + "/client/");
  // Replaces the 60 seconds from SetUp, so the waiting text appears almost at once; SetUp sets the
  // long delay again for the next test.
  CUpdateCheckWnd::SetShowCheckingAfterForTesting(10);
  // Must come before Create, which starts the check on this same manager.
  CUpdateManager::Instance()->SetRequestTiming(10, 3000);
  CUpdateCheckWnd check(nullptr, nullptr);
  ASSERT_TRUE(check.Create());
  const bool shown = RunToEnd(check, [&] {
    EXPECT_EQ(check.status->text, L"Checking for updates...");
    EXPECT_FALSE(check.updateButton->visible);
    EXPECT_TRUE(check.cancelButton->visible);
    EXPECT_TRUE(SavePicture(check.surface, CORVANE_TEST_OUTPUT_DIR "/update_checking.png"));
    // Cancel has to end the window while the check is still unanswered.
    ClickOn(check.window, check.cancelButton);
  });
  EXPECT_TRUE(shown);
  EXPECT_EQ(check.result, 0);
  // The manager goes while the silent server still runs, and before the address changes back, so
  // its pending request cannot reach into the next test.
  CUpdateManager::Destroy();
  config->SetMainValue("crurl", answering);
}
