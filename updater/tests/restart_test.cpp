// The updater window's restart request on the headless back end, whose manual clock runs the pause.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/thread_pool.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/ui/headless/headless.h"
#include "uikit/controls/message_box.h"
#include "updater/update_mgr.h"
#include "updater/update_wnd.h"

namespace fs = std::filesystem;

namespace {

// Posts WM_UPDATER_RESTART to a real CUpdateWnd on the headless back end and watches whether the
// main program gets started. That program is a small script in a temporary program folder which
// leaves a note when it runs. Time moves only through Advance and messages only through
// PumpPending, so the tests can stop one millisecond before the pause ends.
class UpdaterRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = &platform::ui::headless::Install();
    // The program folder's main program leaves a note that it was started, and from where.
    const fs::path program = dir_ / "program";
    fs::create_directories(program);
    // The note is written under another name and then renamed, so a test that sees "started" can
    // read all of it.
    testing_support::WriteFile(program / "CorvaneSync", "#!/bin/sh\npwd > started.tmp && mv started.tmp started\n");
    fs::permissions(program / "CorvaneSync", fs::perms::owner_all);
    fs::copy_file(std::string(CORVANE_TEST_DIST_DIR) + "languagepack.xml", program / "languagepack.xml");
    started_ = program / "started";
    setenv("CORVANE_PROGRAM_DIR", program.c_str(), 1);
    setenv("CORVANE_TEMP_DIR", (dir_ / "temp").c_str(), 1);
    // Must follow the variables and precede LoadLanguagePack, which needs the new program folder.
    ResetCachedFolders();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack());
    CLanuageHelp::Instance()->SelectLanguage(0);
    ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
    wnd_.mode = 1;
    ASSERT_TRUE(wnd_.Create(true));
    platform::ui::headless::PumpPending();
  }
  void TearDown() override {
    // The update manager is destroyed while the thread pool still exists, and the pool is shut
    // down before it is destroyed.
    CUpdateMgr::Destroy();
    CThreadPoolHelp::Instance()->Uninit();
    CThreadPoolHelp::Destroy();
    CMessageBox::SetShownHook(nullptr);
    CLanuageHelp::Destroy();
    unsetenv("CORVANE_PROGRAM_DIR");
    unsetenv("CORVANE_TEMP_DIR");
    ResetCachedFolders();
  }

  testing_support::TempDir dir_;
  platform::ui::headless::HeadlessBackend* backend_ = nullptr;
  CUpdateWnd wnd_;
  std::string started_;
};

TEST_F(UpdaterRestart, ASuccessStartsTheMainProgramAfterThePauseAndCloses) {
  PostMessageW(wnd_.window, WM_UPDATER_RESTART, 1, 0);
  platform::ui::headless::PumpPending();
  // One millisecond short of the delay, so the Advance(1) below is exactly what ends it.
  backend_->Advance(CUpdateWnd::kRestartDelayMs - 1);
  platform::ui::headless::PumpPending();
  EXPECT_NE(wnd_.window, nullptr);  // still waiting
  EXPECT_FALSE(fs::exists(started_));

  backend_->Advance(1);
  platform::ui::headless::PumpPending();
  EXPECT_EQ(wnd_.window, nullptr);
  ASSERT_TRUE(testing_support::WaitFor([&] { return fs::exists(started_); }, 10000));
  // Started in the program folder.
  EXPECT_EQ(fs::path(testing_support::ReadFile(started_)).filename(), "program\n");
}

TEST_F(UpdaterRestart, AnyOtherResultShowsAnErrorBoxAndStartsNothing) {
  // Static because the hook below is a lambda without captures. It is cleared first, since it
  // would keep its text if the test were repeated in the same process.
  static std::wstring shown;
  shown.clear();
  CMessageBox::SetShownHook([](CMessageBox* box) {
    shown = box->text;
    // Clicks the box's button from within the hook, as there is no user to close the box.
    box->firstButton->FireEvent(EVT_CLICK, 0, 0);
  });
  PostMessageW(wnd_.window, WM_UPDATER_RESTART, 0, 0);
  platform::ui::headless::PumpPending();
  EXPECT_EQ(shown, L"The update did not complete. Please start Corvane Sync again.");
  EXPECT_EQ(wnd_.window, nullptr);
  // Twice the delay, so that a start merely scheduled for later would show up too.
  backend_->Advance(CUpdateWnd::kRestartDelayMs * 2);
  platform::ui::headless::PumpPending();
  EXPECT_FALSE(fs::exists(started_));
}

}  // namespace
