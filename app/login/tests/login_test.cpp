// The login window on a real X server, signing in to the local service over both login protocols, driven
// with real X input (xdotool). Its pictures are saved under the build folder.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/entry/app_instance.h"
#include "app/entry/tests/program_folder.h"
#include "app/entry/tests/text_fit.h"
#include "app/login/login_window.h"
#include "core/login/remote_control_mgr.h"
#include "core/sitelist/server_file_manager.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/thread_pool.h"
#include "foundation/config/config_db.h"
#include "foundation/config/language.h"
#include "foundation/system/system_util.h"
#include "foundation/testing/manual_clock.h"
#include "foundation/testing/temp_dir.h"
#include "platform/ui/backend.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "uikit/controls/message_box.h"
#include "uikit/resources/skin_help.h"
#include "uikit/tests/surface_picture.h"
#include "uikit/tests/x_driving.h"
#include "uikit/tests/xvfb_environment.h"

namespace fs = std::filesystem;

namespace {

testing_support::XvfbEnvironment* const g_xvfb = static_cast<testing_support::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new testing_support::XvfbEnvironment(CORVANE_TEST_OUTPUT_DIR "/xvfb.log")));

constexpr char kPassword[] = "Demo&pw=1 %x";

using testing_support::kLongWait;
using testing_support::RunUntil;
using testing_support::Settle;
using testing_support::Xdo;

using testing_support::SavePicture;

// The allowance of every request: long, so that a loaded machine cannot turn an answer into a time-out.
// A test that waits for a silent server to run out moves a hand clock past it.
constexpr uint32_t kAllowanceMs = kLongWait;

void ClickAt(HWND window, const RECT& e) { testing_support::ClickAt(window, e, 1, 100); }
void ClickOn(HWND window, CWindowLessElement* element) { ClickAt(window, element->GetAbsoluteRect()); }

void TypeInto(HWND window, CWindowLessElement* edit, const std::string& text) {
  ClickOn(window, edit);
  ASSERT_EQ(Xdo({"type", "--delay", "15", text}), 0);
  Settle(200);
}

// Every error box that a test's sign-in shows is answered with a real click on its button; its text is
// kept.
std::vector<std::wstring> g_boxTexts;
void AnswerBox(CMessageBox* box) {
  g_boxTexts.push_back(box->text);
  Settle(200);
  if (box->firstButton) ClickOn(box->window, box->firstButton);
  // A box the click did not answer is closed here, so that the test goes on to say so.
  if (!RunUntil([&] { return !IsWindow(box->window); }, kLongWait)) {
    g_boxTexts.push_back(L"<unanswered>");
    PostMessageW(box->window, WM_CLOSE, 0, 0);
  }
}

// Under a window manager, as a user's desktop has one.
class LoginWindowTest : public testing_support::WindowManagerSuite {
 protected:
  static void SetUpTestSuite() {
    WindowManagerSuite::SetUpTestSuite();
    dir_ = new testing_support::TempDir();
    // A program folder of the built files with a site-list address of this test's service.
    program_ = app_testing::MakeProgramFolder(CORVANE_TEST_DIST_DIR, dir_->path(), {"net_site_info"});
    setenv("CORVANE_OXTP_PASSWORD", "oxtp-test", 1);
    app_testing::UseProgramFolders(program_, dir_->path());
    const std::string accounts = *dir_ / "accounts.txt";
    std::ofstream(accounts) << "demo 1001 " << service::HashPassword(kPassword, 1000) << " projects=12,15\n";
    std::string error;
    framedHost_ = new service::ServiceHost();
    service::PartPlan framed{"framed", {0}, {}};
    framed.context.options = {{"accounts", accounts}};
    ASSERT_TRUE(framedHost_->Start({framed}, &error)) << error;
    httpHost_ = new service::ServiceHost();
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = *dir_ / "root";
    http.context.options = {{"accounts", accounts}, {"sitelist", "/siteinfo.xml"},
                            {"framedport", std::to_string(framedHost_->Ports(0).at(0))}};
    ASSERT_TRUE(httpHost_->Start({http}, &error)) << error;
    silentHost_ = new service::ServiceHost();
    service::PartPlan silent{"rawhttp", {0}, {}};
    silent.context.options = {{"mode", "silent"}};
    ASSERT_TRUE(silentHost_->Start({silent}, &error)) << error;
    std::ofstream(program_ + "/net_site_info") << "http://127.0.0.1:" << httpHost_->Ports(0).at(0)
                                               << "/siteinfo.xml\r\n";
    CLogger::Instance()->Start(10);
    CConfigDb::Instance()->BeepOn();
    ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
    CRemoteControlMgr::Instance()->SetJobTiming(10, kAllowanceMs);
    CServerFileManager::Instance()->SetJobTiming(10, kAllowanceMs);
    LoadSkinImages();
    ASSERT_TRUE(CLanuageHelp::Instance()->LoadLanguagePack());
    CMessageBox::SetShownHook(&AnswerBox);
  }
  static void TearDownTestSuite() {
    CMessageBox::SetShownHook(nullptr);
    CRemoteControlMgr* remote = CRemoteControlMgr::Instance();
    for (CThreadJob* job : {static_cast<CThreadJob*>(remote->FramedJob()), static_cast<CThreadJob*>(remote->HttpJob())}) {
      if (job == nullptr) continue;
      CThreadPoolHelp::Instance()->RemoveJob(job);
      delete job;
    }
    CRemoteControlMgr::Destroy();
    CServerFileManager::Destroy();
    CThreadPoolHelp::Instance()->Uninit();
    CThreadPoolHelp::Destroy();
    delete silentHost_;
    delete httpHost_;
    delete framedHost_;
    CLanuageHelp::Destroy();
    CConfigDb::Destroy();
    FreeSkinImages();
    DeleteSkinHelp();
    CLogger::Instance()->Stop();
    CLogger::Destroy();
    delete dir_;
    WindowManagerSuite::TearDownTestSuite();
  }
  void SetUp() override {
    g_boxTexts.clear();
    UseLanguage(0);
    CConfigDb* config = CConfigDb::Instance();
    config->SetUserName("");
    config->SetPassword("");
  }
  // The requests' allowance counted on a clock of the test's own, for one test: the time-out comes when
  // the test moves the clock past it.
  struct HandClock {
    HandClock() {
      CRemoteControlMgr::Instance()->SetJobClock(&clock);
      CServerFileManager::Instance()->SetJobClock(&clock);
    }
    ~HandClock() {
      CRemoteControlMgr::Instance()->SetJobClock(nullptr);
      CServerFileManager::Instance()->SetJobClock(nullptr);
    }
    void PastTheAllowance() { clock.tick += kAllowanceMs + 1; }
    testing_support::ManualClock clock;
  };
  static void UseLanguage(int number) {
    CConfigDb::Instance()->SetMainInt("language", number);
    CLanuageHelp::Instance()->SelectLanguage(number);
  }
  // Creates the window and waits until the site list has been answered and the window shows.
  static void Open(CLogin& login, bool visible = true) {
    ASSERT_TRUE(login.Create(visible));
    ASSERT_TRUE(RunUntil([&] { return login.SiteListAnswered() && IsWindowVisible(login.window); }, kLongWait));
    Settle(300);
  }
  static bool RunToEnd(CLogin& login, int timeoutMs = kLongWait) {
    return RunUntil([&] { return login.window == nullptr; }, timeoutMs);
  }
  static void ChooseSite(CLogin& login, int row) {
    ClickOn(login.window, login.siteChoice);
    ASSERT_TRUE(RunUntil([&] { return login.siteChoice->list->IsShown(); }, kLongWait));
    Settle(200);
    const RECT r = login.siteChoice->list->RowRect(row);
    ClickAt(login.siteChoice->list->window, r);
    ASSERT_TRUE(RunUntil([&] { return login.siteChoice->currentIndex == row; }, kLongWait));
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline std::string program_;
  static inline service::ServiceHost* framedHost_ = nullptr;
  static inline service::ServiceHost* httpHost_ = nullptr;
  static inline service::ServiceHost* silentHost_ = nullptr;
};

}  // namespace

TEST_F(LoginWindowTest, SignsInOverHttpWithTypedCredentials) {
  CLogin login;
  Open(login);
  ASSERT_EQ(login.siteChoice->list->items.size(), 2u);
  EXPECT_EQ(login.siteChoice->GetText(), L"Local HTTP");
  EXPECT_EQ(GetWindowTextW(login.window), L"Corvane Sync");
  ASSERT_TRUE(SavePicture(login.surface, CORVANE_TEST_OUTPUT_DIR "/login_en.png"));
  TypeInto(login.window, login.userEdit, "demo");
  EXPECT_EQ(login.userEdit->GetText(), L"demo");
  EXPECT_EQ(login.passwordEdit->GetText(), L"");  // typing a user name empties the password
  TypeInto(login.window, login.passwordEdit, kPassword);
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(RunToEnd(login));
  EXPECT_EQ(login.loginResult, 1);
  EXPECT_TRUE(g_boxTexts.empty());
  EXPECT_EQ(CConfigDb::Instance()->GetUserName(), "demo");
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("defaultsite"), 1);
}

TEST_F(LoginWindowTest, SignsInOverTheFramedProtocolChosenInTheSiteList) {
  CLogin login;
  Open(login);
  ChooseSite(login, 1);
  EXPECT_EQ(login.siteChoice->GetText(), L"Local framed");
  TypeInto(login.window, login.userEdit, "demo");
  TypeInto(login.window, login.passwordEdit, kPassword);
  ClickOn(login.window, login.loginButton);
  ASSERT_TRUE(RunToEnd(login));
  EXPECT_EQ(login.loginResult, 1);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("defaultsite"), 2);
}

TEST_F(LoginWindowTest, WrongPasswordShowsTheErrorAndAllowsARetry) {
  CLogin login;
  Open(login);
  TypeInto(login.window, login.userEdit, "demo");
  TypeInto(login.window, login.passwordEdit, "wrong");
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(RunUntil([&] { return !g_boxTexts.empty() && !login.IsSignInWaiting(); }, kLongWait));
  EXPECT_EQ(g_boxTexts[0], L"Wrong password.");
  EXPECT_TRUE(login.loginButton->enabled);
  EXPECT_EQ(login.loginResult, 0);
  // The fields keep what was typed; the right password signs in.
  EXPECT_EQ(login.userEdit->GetText(), L"demo");
  login.passwordEdit->SetText(L"", false);
  TypeInto(login.window, login.passwordEdit, kPassword);
  ClickOn(login.window, login.loginButton);
  ASSERT_TRUE(RunToEnd(login));
  EXPECT_EQ(login.loginResult, 1);
}

// A click on the window's bare background (as a user gives it to bring the window forward) is only a
// click: Enter goes on signing in, and the error box that follows takes a plain click on its button.
TEST_F(LoginWindowTest, AfterAClickOnTheBackgroundEnterSignsInAndTheErrorBoxTakesAClick) {
  CLogin login;
  Open(login);
  TypeInto(login.window, login.userEdit, "demo");
  TypeInto(login.window, login.passwordEdit, "wrong");
  const RECT bare{230, 180, 250, 200};
  ClickAt(login.window, bare);
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(RunUntil([&] { return !g_boxTexts.empty() && !login.IsSignInWaiting(); }, kLongWait));
  EXPECT_EQ(g_boxTexts[0], L"Wrong password.");
  EXPECT_TRUE(IsWindowEnabled(login.window));
  login.passwordEdit->SetText(L"", false);
  TypeInto(login.window, login.passwordEdit, kPassword);
  ClickAt(login.window, bare);
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(RunToEnd(login));
  EXPECT_EQ(login.loginResult, 1);
  EXPECT_EQ(g_boxTexts.size(), 1u);
}

TEST_F(LoginWindowTest, SecondEnterWhileASignInWaitsChangesNothing) {
  CConfigDb* config = CConfigDb::Instance();
  config->AddOrUpdateSite(9, "Silent", "http://127.0.0.1:" + std::to_string(silentHost_->Ports(0).at(0)) +
                                           "/user/login.action", false, 0);
  CLogin login;
  Open(login);
  TypeInto(login.window, login.userEdit, "first");
  TypeInto(login.window, login.passwordEdit, "pw1");
  const auto& items = login.siteChoice->list->items;
  const auto silent = std::find(items.begin(), items.end(), L"Silent");
  ASSERT_NE(silent, items.end());  // a site of the configuration is offered
  login.siteChoice->SetCurSel(static_cast<int>(silent - items.begin()));
  HandClock hand;
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
  ASSERT_TRUE(RunUntil([&] { return login.IsSignInWaiting(); }, kLongWait));
  EXPECT_EQ(config->GetLoginHost() + ":" + std::to_string(config->GetUserInfo().loginPort),
            "127.0.0.1:" + std::to_string(silentHost_->Ports(0).at(0)));
  EXPECT_FALSE(login.loginButton->enabled);
  // While the job waits for the silent server, another Enter with other credentials is ignored.
  login.userEdit->SetText(L"second", false);
  login.passwordEdit->SetText(L"pw2", false);
  ASSERT_EQ(Xdo({"key", "Return"}), 0);
  Settle(300);
  EXPECT_EQ(config->GetUserName(), "first");
  EXPECT_EQ(config->GetPassword(), "pw1");
  EXPECT_TRUE(g_boxTexts.empty());
  // The job gives up once its allowance has run out: the time-out text, and the window is back to idle.
  hand.PastTheAllowance();
  ASSERT_TRUE(RunUntil([&] { return !g_boxTexts.empty(); }, kLongWait));
  EXPECT_EQ(g_boxTexts[0], L"The server did not answer in time.");
  EXPECT_FALSE(login.IsSignInWaiting());
  EXPECT_TRUE(login.loginButton->enabled);
  ClickOn(login.window, login.closeButton);
  ASSERT_TRUE(RunToEnd(login));
  EXPECT_EQ(login.loginResult, 0);
  EXPECT_FALSE(app::GetRestartFlag());  // closing the login window ends the program
  app::SetRestartFlag(true);
}

TEST_F(LoginWindowTest, LanguageLinkSwitchesEveryTextToChinese) {
  CLogin login;
  Open(login);
  EXPECT_EQ(login.languageLink->text, L"中文");
  // Every text fits its box, in either language.
  EXPECT_EQ(app_testing::CutTexts(&login), std::vector<std::string>{});
  ClickOn(login.window, login.languageLink);
  ASSERT_TRUE(RunUntil([&] { return login.loginButton->text == L"登录"; }, kLongWait));
  EXPECT_EQ(login.languageLink->text, L"EN");
  EXPECT_EQ(app_testing::CutTexts(&login), std::vector<std::string>{});
  EXPECT_EQ(GetWindowTextW(login.window), L"Corvane 同步");
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("language"), 1);
  Settle(300);
  ASSERT_TRUE(SavePicture(login.surface, CORVANE_TEST_OUTPUT_DIR "/login_zh.png"));
  ClickOn(login.window, login.closeButton);
  ASSERT_TRUE(RunToEnd(login));
  app::SetRestartFlag(true);
}

TEST_F(LoginWindowTest, RequestsFromTheWebPageSignInThroughTheServiceOnly) {
  // The web form: its credentials are signed in with the service; the site "local" is no way around it.
  {
    CLogin login;
    ASSERT_TRUE(login.Create(true));
    login.AutoLogin(L"local", L"demo", L"no-password", L"", L"");
    ASSERT_TRUE(RunUntil([&] { return !g_boxTexts.empty(); }, kLongWait));
    EXPECT_EQ(g_boxTexts.back(), L"找不到服务器(local)配置信息.");
    Settle(200);
    EXPECT_EQ(login.loginResult, 0);
    login.AutoLogin(L"Local HTTP", L"demo", Utf8ToWide(kPassword), L"", L"");
    ASSERT_TRUE(RunToEnd(login));
    EXPECT_EQ(login.loginResult, 1);
  }
  // The browser form names only a user id: another user's id signs nobody in, the stored user's id signs
  // in with the stored credentials, through the service.
  CConfigDb* config = CConfigDb::Instance();
  ASSERT_EQ(config->GetLoginUserIdText(), "1001");
  {
    CLogin login;
    ASSERT_TRUE(login.Create(false));
    login.ChromeLogin("Local framed", "1002");
    ASSERT_TRUE(RunUntil([&] { return IsWindowVisible(login.window); }, kLongWait));
    Settle(500);
    EXPECT_FALSE(login.IsSignInWaiting());
    EXPECT_EQ(login.loginResult, 0);
    ClickOn(login.window, login.closeButton);
    ASSERT_TRUE(RunToEnd(login));
    EXPECT_EQ(login.loginResult, 0);
  }
  {
    CLogin login;
    ASSERT_TRUE(login.Create(false));
    login.ChromeLogin("Local framed", "1001");
    ASSERT_TRUE(RunToEnd(login));
    EXPECT_EQ(login.loginResult, 1);
  }
  app::SetRestartFlag(true);
}

TEST_F(LoginWindowTest, ShowsTheKnownSitesAtOnceWhileTheSiteListServerIsSilent) {
  CLogin first;
  Open(first);  // the sites of an answered list are kept for the next start
  const std::vector<std::wstring> known = first.siteChoice->list->items;
  ASSERT_FALSE(known.empty());
  DestroyWindow(first.window);
  Settle(100);

  const std::string siteFile = program_ + "/net_site_info";
  const std::string answering = testing_support::ReadFile(siteFile);
  std::ofstream(siteFile) << "http://127.0.0.1:" << silentHost_->Ports(0).at(0) << "/siteinfo.xml\r\n";
  HandClock hand;
  CLogin login;
  ASSERT_TRUE(login.Create(true));
  // Shown by its creation, before any answer.
  EXPECT_TRUE(IsWindowVisible(login.window));
  EXPECT_FALSE(login.SiteListAnswered());
  EXPECT_EQ(login.siteChoice->list->items, known);
  hand.PastTheAllowance();
  EXPECT_TRUE(RunUntil([&] { return login.SiteListAnswered(); }, kLongWait));
  EXPECT_EQ(login.siteChoice->list->items, known);
  EXPECT_TRUE(IsWindowVisible(login.window));
  DestroyWindow(login.window);
  Settle(100);
  std::ofstream(siteFile) << answering;
}
