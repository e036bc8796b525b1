// Signing in end to end against the local service on loopback: the site list with its sites, agents,
// OXTP servers and Ferrule-stored accounts; the HTTP and framed logins with every result; a silent
// server; the balance check turning downloads off and on; and no password in the log file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/balance/balance_checker.h"
#include "core/harness/message_target.h"
#include "core/login/allowed_projects.h"
#include "core/login/login_result.h"
#include "core/login/remote_control_mgr.h"
#include "core/sitelist/server_file_manager.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/config/config_db.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/os/process.h"
#include "service/accounts/accounts.h"
#include "service/core/service_host.h"
#include "service/signin/framed_part.h"

using core_harness::CMessageTarget;
using core_harness::RecordedMessage;
using testing_support::WaitFor;

namespace {

constexpr char kPassword[] = "Demo&pw=1 %x";  // form-field characters must reach the service unchanged
constexpr char kOxtpPassword[] = "oxtp-Secret-42";
constexpr uint32_t kAllowanceMs = 1500;

class SignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::InitProcess();
    dir_ = new testing_support::TempDir();
    setenv("CORVANE_PROGRAM_DIR", dir_->path().c_str(), 1);
    setenv("CORVANE_DATA_DIR", (dir_->path() + "/data").c_str(), 1);
    setenv("CORVANE_OXTP_PASSWORD", kOxtpPassword, 1);
    std::filesystem::create_directories(dir_->path() + "/data");
    const std::string accounts = dir_->path() + "/accounts.txt";
    {
      std::ofstream out(accounts);
      auto line = [&](const char* name, const char* id, const char* flags) {
        out << name << " " << id << " " << service::HashPassword(kPassword, 1000) << " " << flags << "\n";
      };
      line("demo", "1001", "projects=12,15");
      line("held", "1002", "locked");
      line("off", "1003", "disabled");
      line("old", "1004", "expired");
      line("note", "1005", "notice");
      line("odd", "1006", "code=9999");
    }
    host_ = new service::ServiceHost();
    std::string error;
    service::PartPlan framed{"framed", {0}, {}};
    framed.context.options = {{"accounts", accounts}};
    ASSERT_TRUE(host_->Start({framed}, &error)) << error;
    framedPort_ = host_->Ports(0).at(0);
    httpHost_ = new service::ServiceHost();
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = dir_->path() + "/root";
    http.context.options = {{"accounts", accounts}, {"sitelist", "/siteinfo.xml"},
                            {"framedport", std::to_string(framedPort_)}};
    ASSERT_TRUE(httpHost_->Start({http}, &error)) << error;
    httpPort_ = httpHost_->Ports(0).at(0);
    silentHost_ = new service::ServiceHost();
    service::PartPlan silent{"rawhttp", {0}, {}};
    silent.context.options = {{"mode", "silent"}};
    ASSERT_TRUE(silentHost_->Start({silent}, &error)) << error;
    silentPort_ = silentHost_->Ports(0).at(0);
    WriteSiteAddress(httpPort_);
    CLogger::Instance()->Start(10);
    ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
    CRemoteControlMgr::Instance()->SetJobTiming(10, kAllowanceMs);
    CServerFileManager::Instance()->SetJobTiming(10, kAllowanceMs);
  }
  static void TearDownTestSuite() {
    CThreadPoolHelp::Instance()->Uninit();
    delete silentHost_;
    delete httpHost_;
    delete host_;
    CLogger::Instance()->Stop();
    delete dir_;
  }
  static void WriteSiteAddress(uint16_t port) {
    std::ofstream(dir_->path() + "/net_site_info") << "http://127.0.0.1:" << port << "/siteinfo.xml\r\n";
  }
  service::FramedPart* Framed() { return dynamic_cast<service::FramedPart*>(host_->Part(0)); }

  // Fetches the site list into the configuration; true on WM_SITEINFO_OK.
  bool LoadSites(CMessageTarget& target) {
    CServerFileManager* m = CServerFileManager::Instance();
    m->SetWindow(target.Handle());
    m->GetSiteInfo(m);
    EXPECT_TRUE(target.WaitUntil([](const auto& all) {
      for (const auto& r : all)
        if (r.msg == WM_SITEINFO_OK || r.msg == WM_SITEINFO_FAILED) return true;
      return false;
    }, kAllowanceMs + 2000));
    return target.Count(WM_SITEINFO_OK) == 1;
  }

  // One sign-in attempt; its result and, for result 11, its text.
  static int32_t Login(CMessageTarget& target, const std::string& user, const std::string& password,
                       std::string* text = nullptr) {
    CConfigDb::Instance()->SetUserName(user);
    CConfigDb::Instance()->SetPassword(password);
    const size_t before = target.Count(WM_LOGIN_RESULT);
    if (!CRemoteControlMgr::Instance()->StartLogin(target.Handle())) return -1;
    if (!target.WaitUntil([&](const auto& all) {
          size_t n = 0;
          for (const auto& r : all) n += r.msg == WM_LOGIN_RESULT;
          return n > before;
        }, kAllowanceMs + 2000))
      return -2;
    platform::SleepMs(50);  // a second report of the same attempt would show here
    const auto all = target.Messages();
    std::vector<RecordedMessage> results;
    for (const auto& r : all)
      if (r.msg == WM_LOGIN_RESULT) results.push_back(r);
    EXPECT_EQ(results.size(), before + 1) << "one report per attempt";
    const RecordedMessage& last = results.back();
    const std::string t = TakeLoginErrorText(last.lParam);
    if (text) *text = t;
    return static_cast<int32_t>(last.wParam);
  }

  static void ExpectNoPasswordInLog() {
    CLogger::Instance()->Stop();
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_->path() + "/Logger"))
      if (e.is_regular_file()) all += testing_support::ReadFile(e.path().string());
    EXPECT_NE(all.find("Login()->UserID"), std::string::npos) << "the log was written";
    EXPECT_EQ(all.find(kPassword), std::string::npos);
    EXPECT_EQ(all.find("Demo&pw"), std::string::npos);
    EXPECT_EQ(all.find("Demo%26pw"), std::string::npos);
    EXPECT_EQ(all.find(kOxtpPassword), std::string::npos);
  }

  static inline testing_support::TempDir* dir_ = nullptr;
  static inline service::ServiceHost* host_ = nullptr;
  static inline service::ServiceHost* httpHost_ = nullptr;
  static inline service::ServiceHost* silentHost_ = nullptr;
  static inline uint16_t framedPort_ = 0;
  static inline uint16_t httpPort_ = 0;
  static inline uint16_t silentPort_ = 0;
};

TEST_F(SignInTest, SiteListLoadsSitesAgentsServersAndAccounts) {
  CMessageTarget target;
  ASSERT_TRUE(LoadSites(target));
  const auto sites = CConfigDb::Instance()->GetSites();
  ASSERT_EQ(sites.size(), 2u);
  EXPECT_EQ(sites[0].name, "Local HTTP");
  EXPECT_FALSE(sites[0].usenetty);
  EXPECT_EQ(sites[0].url, "http://127.0.0.1:" + std::to_string(httpPort_) + "/user/login.action");
  EXPECT_EQ(sites[1].name, "Local framed");
  EXPECT_TRUE(sites[1].usenetty);
  EXPECT_EQ(sites[1].port, framedPort_);
  EXPECT_EQ(CConfigDb::Instance()->GetVarnelMsgs().size(), 2u);
  const std::string doc = CServerFileManager::Instance()->GetSiteDocument();
  EXPECT_NE(doc.find("<agent>"), std::string::npos);
  EXPECT_EQ(doc.find(kOxtpPassword), std::string::npos) << "the account's password is stored, not clear";

  CConfigDb::Instance()->SelectSite("Local framed");
  CConfigDb::Instance()->SetAspIndex(3);
  CServerFileManager::Instance()->ParseOrvixServers();
  const auto servers = CConfigDb::Instance()->GetOrvixServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].host, L"127.0.0.1");
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("aspindex"), 0);
  const auto account = CConfigDb::Instance()->GetOrvixAccount(1);
  EXPECT_EQ(account.first, L"local");
  EXPECT_EQ(account.second, std::wstring(kOxtpPassword, kOxtpPassword + sizeof kOxtpPassword - 1));
}

TEST_F(SignInTest, HttpLoginGivesEveryResult) {
  CMessageTarget target;
  ASSERT_TRUE(LoadSites(target));
  CConfigDb::Instance()->SelectSite("Local HTTP");
  struct Case {
    const char* user;
    const char* password;
    int32_t result;
  } cases[] = {{"nobody", kPassword, enLoginUnknownUser}, {"demo", "wrong", enLoginWrongPassword},
               {"held", kPassword, enLoginHttp99203},     {"off", kPassword, enLoginHttp99204},
               {"old", kPassword, enLoginTimeout},        {"demo", kPassword, enLoginOk}};
  for (const Case& c : cases) EXPECT_EQ(Login(target, c.user, c.password), c.result) << c.user;
  EXPECT_EQ(CConfigDb::Instance()->GetLoginUserIdText(), "1001");
  EXPECT_EQ(CConfigDb::Instance()->GetTokenKey().size(), 32u);
  std::string text;
  EXPECT_EQ(Login(target, "odd", kPassword, &text), enLoginOtherError);
  EXPECT_EQ(text, "9999");
  EXPECT_EQ(CConfigDb::Instance()->GetLoginUserIdText(), "1001") << "a failed attempt keeps the record";
  ExpectNoPasswordInLog();
}

TEST_F(SignInTest, FramedLoginGivesEveryResultAndTheAllowedProjects) {
  CMessageTarget target;
  ASSERT_TRUE(LoadSites(target));
  CConfigDb::Instance()->SelectSite("Local framed");
  ClearAllowedProjectIds();
  struct Case {
    const char* user;
    const char* password;
    int32_t result;
  } cases[] = {{"nobody", kPassword, enLoginUnknownUser}, {"demo", "wrong", enLoginWrongPassword},
               {"held", kPassword, enLoginFramed1003},    {"off", kPassword, enLoginFramed1004},
               {"old", kPassword, enLoginFramed1005},     {"note", kPassword, enLoginOk}};
  for (const Case& c : cases) EXPECT_EQ(Login(target, c.user, c.password), c.result) << c.user;
  EXPECT_EQ(CConfigDb::Instance()->GetLoginUserIdText(), "1005");
  EXPECT_TRUE(IsAllowedProjectId(L"anything")) << "a login without project ids allows all";
  EXPECT_EQ(Login(target, "demo", kPassword), enLoginOk);
  EXPECT_TRUE(IsAllowedProjectId(L"12"));
  EXPECT_TRUE(IsAllowedProjectId(L"15"));
  EXPECT_FALSE(IsAllowedProjectId(L"120"));
  std::string text;
  EXPECT_EQ(Login(target, "odd", kPassword, &text), enLoginOtherError);
  EXPECT_EQ(text, "9999");
  EXPECT_EQ(CRemoteControlMgr::Instance()->HttpJob(), nullptr) << "only the framed job ran";
  ExpectNoPasswordInLog();
}

TEST_F(SignInTest, SilentServerIsReportedWithinTheAllowance) {
  CMessageTarget target;
  ASSERT_TRUE(LoadSites(target));
  const auto sites = CConfigDb::Instance()->GetSites();
  // Both sites pointed at a server that accepts and never answers.
  CConfigDb::Instance()->AddOrUpdateSite(1, "Local HTTP", "http://127.0.0.1:" + std::to_string(silentPort_) + "/login",
                                         false, 0);
  CConfigDb::Instance()->AddOrUpdateSite(2, "Local framed", "http://127.0.0.1:" + std::to_string(silentPort_) + "/f",
                                         true, silentPort_);
  for (const char* site : {"Local HTTP", "Local framed"}) {
    CConfigDb::Instance()->SelectSite(site);
    const uint32_t start = platform::GetTickCount();
    EXPECT_EQ(Login(target, "demo", kPassword), enLoginTimeout) << site;
    EXPECT_LT(platform::GetTickCount() - start, kAllowanceMs + 1000) << site;
  }
  WriteSiteAddress(silentPort_);
  target.Clear();
  EXPECT_FALSE(LoadSites(target));
  EXPECT_EQ(target.Count(WM_SITEINFO_FAILED), 1u);
  WriteSiteAddress(httpPort_);
}

class StopRecorder : public IFileControl {
 public:
  bool BeepOn() override { return true; }
  bool StartTask(CFilePacket*) override { return true; }
  bool StopTask(CFilePacket*) override { return true; }
  bool DeleteTask(CFilePacket*) override { return true; }
  bool CancelTask(CFilePacket*) override { return true; }
  void SetTransferManage(ITransferManage*) override {}
  void SetTransferEngine(int32_t) override {}
  void SetFilePacketPrecedence(CFilePacket*) override {}
  void StopAllTask(bool keepUploads) override {
    if (keepUploads) ++stops;
  }
  std::atomic<int> stops{0};
};

TEST_F(SignInTest, BalanceTurnsDownloadsOffAndOn) {
  CMessageTarget target;
  ASSERT_TRUE(LoadSites(target));
  CConfigDb::Instance()->SelectSite("Local framed");
  ASSERT_EQ(Login(target, "demo", kPassword), enLoginOk);  // the service learns this machine's account
  StopRecorder scheduler;
  {
    CBalanceChecker checker;
    checker.SetPort(framedPort_);
    checker.SetPeriod(50);
    checker.SetJobTiming(10, kAllowanceMs);
    checker.SetFileControl(&scheduler);
    Framed()->Accounts().SetDownloadDisable("demo", 1);
    checker.BeepOn();
    EXPECT_TRUE(WaitFor([&] { return checker.GetDownloadDisable() == 1; }, 5000));
    EXPECT_TRUE(WaitFor([&] { return scheduler.stops.load() >= 1; }, 5000));
    Framed()->Accounts().SetDownloadDisable("demo", 0);
    EXPECT_TRUE(WaitFor([&] { return checker.GetDownloadDisable() == 0; }, 5000));
  }
  // An HTTP site is never asked.
  CConfigDb::Instance()->SelectSite("Local HTTP");
  const int answered = Framed()->Answered();
  {
    CBalanceChecker checker;
    checker.SetPort(framedPort_);
    checker.SetPeriod(20);
    checker.BeepOn();
    platform::SleepMs(200);
    EXPECT_FALSE(checker.IsRunning());
    EXPECT_EQ(checker.GetDownloadDisable(), 0);
  }
  EXPECT_EQ(Framed()->Answered(), answered);
}

}  // namespace
