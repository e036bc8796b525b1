// Signing in end to end against the local service on loopback: the site list with its sites, agents,
// OXTP servers and Ferrule-stored accounts; the HTTP and framed logins with every result; a silent
// server; the balance check turning downloads off and on; and no password in the log file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/balance/balance_checker.h"
#include "core/harness/message_target.h"
#include "core/login/allowed_projects.h"
#include "core/login/login_result.h"
#include "core/login/remote_control_mgr.h"
#include "core/netjobs/frame.h"
#include "core/sitelist/server_file_manager.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/logger.h"
#include "foundation/config/config_db.h"
#include "foundation/testing/loopback.h"
#include "foundation/testing/manual_clock.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/os/process.h"
#include "service/accounts/accounts.h"
#include "service/accounts/project_ids.h"
#include "service/core/service_host.h"
#include "service/http/raw_http.h"
#include "service/signin/framed_part.h"
#include "service/signin/signin_answers.h"

using core_harness::CMessageTarget;
using core_harness::RecordedMessage;
using testing_support::WaitFor;

namespace {

constexpr char kPassword[] = "Demo&pw=1 %x";  // form-field characters must reach the service unchanged
constexpr char kOxtpPassword[] = "oxtp-Secret-42";
// The allowance of every request: long, so that a loaded machine cannot turn an answer into a time-out.
// A test that waits for a silent server to run out moves a hand clock past it.
constexpr uint32_t kAllowanceMs = testing_support::kLongWait;

// The services, the temporary directory, the worker pool and the configuration are shared by all
// tests of the suite. A test that changes a shared setting, such as the site address file, the
// service key or Host.ini, therefore has to put it back before it ends. LoadSites and Login drive
// one exchange each and wait for its window message, so a test reads the configuration after the
// job has reported.
class SignInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::InitProcess();
    dir_ = new testing_support::TempDir();
    // The directories and the password are set before the services, configuration and logger are
    // started below, so that these can find them in the environment.
    setenv("CORVANE_PROGRAM_DIR", dir_->path().c_str(), 1);
    setenv("CORVANE_DATA_DIR", (dir_->path() + "/data").c_str(), 1);
    setenv("CORVANE_OXTP_PASSWORD", kOxtpPassword, 1);
    std::filesystem::create_directories(dir_->path() + "/data");
    const std::string accounts = dir_->path() + "/accounts.txt";
    {
      std::ofstream out(accounts);
      auto line = [&](const char* name, const char* id, const char* flags) {
        // One account per line: name, id, password hash and flags. All share kPassword, so a case
        // differs from another by its flag alone.
        out << name << " " << id << " " << service::HashPassword(kPassword, 1000) << " " << flags << "\n";
      };
      // Each flag leads to a different outcome of the logins below: projects to a plain success,
      // locked, disabled and expired to refusals with their own codes, notice to a framed success,
      // and code=9999 to an answer with that code.
      line("demo", "1001", "projects=12,15");
      line("held", "1002", "locked");
      line("off", "1003", "disabled");
      line("old", "1004", "expired");
      line("note", "1005", "notice");
      line("odd", "1006", "code=9999");
    }
    host_ = new service::ServiceHost();
    std::string error;
    // Port 0 asks the system for a free port; the real one is read back with Ports after the
    // start.
    service::PartPlan framed{"framed", {0}, {}};
    framed.context.options = {{"accounts", accounts}};
    // The framed service starts before the HTTP one, because its port is handed to the HTTP
    // service as the framedport option and ends up in the site list.
    ASSERT_TRUE(host_->Start({framed}, &error)) << error;
    framedPort_ = host_->Ports(0).at(0);
    httpHost_ = new service::ServiceHost();
    service::PartPlan http{"http", {0}, {}};
    http.context.storageRoot = dir_->path() + "/root";
    // Two users' storages with a project each ("shared" in both), and a link that is no project.
    std::filesystem::create_directories(dir_->path() + "/root/u1001/Scenes");
    std::filesystem::create_directories(dir_->path() + "/root/u1001/shared");
    std::filesystem::create_directories(dir_->path() + "/root/u1002/shared");
    // The link target is relative, so it resolves inside u1002, which has no Scenes folder of its
    // own.
    std::filesystem::create_directory_symlink("Scenes", dir_->path() + "/root/u1002/linked");
    http.context.options = {{"accounts", accounts}, {"sitelist", "/siteinfo.xml"},
                            {"framedport", std::to_string(framedPort_)}};
    ASSERT_TRUE(httpHost_->Start({http}, &error)) << error;
    httpPort_ = httpHost_->Ports(0).at(0);
    // A third host that does not answer gives the time-out tests something to connect to.
    silentHost_ = new service::ServiceHost();
    service::PartPlan silent{"rawhttp", {0}, {}};
    silent.context.options = {{"mode", "silent"}};
    ASSERT_TRUE(silentHost_->Start({silent}, &error)) << error;
    silentPort_ = silentHost_->Ports(0).at(0);
    // The address file points at the HTTP service from here on; tests that redirect it write
    // httpPort_ back at their end.
    WriteSiteAddress(httpPort_);
    std::filesystem::copy_file(std::string(CORVANE_BUILT_DIST_DIR) + "/config.dat", dir_->path() + "/config.dat");
    CConfigDb::Instance()->BeepOn();
    CLogger::Instance()->Start(10);
    ASSERT_TRUE(CThreadPoolHelp::Instance()->Init());
    // Both managers get a step of 10 ms, so jobs notice an answer quickly, while the allowance
    // stays long.
    CRemoteControlMgr::Instance()->SetJobTiming(10, kAllowanceMs);
    CServerFileManager::Instance()->SetJobTiming(10, kAllowanceMs);
  }
  static void TearDownTestSuite() {
    // The pool goes first, so its jobs are finished with before the servers they talk to are
    // deleted. The directory goes last, after the logger that writes into it has stopped.
    CThreadPoolHelp::Instance()->Uninit();
    delete silentHost_;
    delete httpHost_;
    delete host_;
    CLogger::Instance()->Stop();
    delete dir_;
  }
  static void WriteSiteAddress(uint16_t port) {
    // The temporary stream is closed at the end of the statement, so the next request for the site
    // list reads the whole new address.
    std::ofstream(dir_->path() + "/net_site_info") << "http://127.0.0.1:" << port << "/siteinfo.xml\r\n";
  }
  // The cast gives access to the accounts of the running service, which the balance test changes
  // while the service is up.
  service::FramedPart* Framed() { return dynamic_cast<service::FramedPart*>(host_->Part(0)); }

  // Fetches the site list into the configuration; true on WM_SITEINFO_OK.
  // With a hand clock, the request's allowance counts on it and is run out at once.
  bool LoadSites(CMessageTarget& target, testing_support::ManualClock* pastTheAllowance = nullptr) {
    CServerFileManager* m = CServerFileManager::Instance();
    // The manager is shared by the tests, so the window is set again for each call; otherwise the
    // message would go to the target of an earlier test.
    m->SetWindow(target.Handle());
    m->SetJobClock(pastTheAllowance);
    m->GetSiteInfo(m);
    // Moved after the request is submitted, so the whole jump counts against its allowance:
    // kAllowanceMs + 1 is the first tick past it.
    if (pastTheAllowance != nullptr) pastTheAllowance->tick += kAllowanceMs + 1;
    // Either message ends the wait, so a failed load returns at once. The extra 2000 ms let the
    // job's own time-out arrive before this wait gives up.
    EXPECT_TRUE(target.WaitUntil([](const auto& all) {
      for (const auto& r : all)
        if (r.msg == WM_SITEINFO_OK || r.msg == WM_SITEINFO_FAILED) return true;
      return false;
    }, kAllowanceMs + 2000));
    // The hand clock belongs to the caller and may be gone after the return, so the manager goes
    // back to the system clock.
    m->SetJobClock(nullptr);
    // Counts over the whole life of the target: a target that has already seen a successful load
    // must be cleared before another call.
    return target.Count(WM_SITEINFO_OK) == 1;
  }

  // One sign-in attempt; its result and, for result 11, its text. With a hand clock, the attempt's
  // allowance counts on it and is run out at once.
  static int32_t Login(CMessageTarget& target, const std::string& user, const std::string& password,
                       std::string* text = nullptr, testing_support::ManualClock* pastTheAllowance = nullptr) {
    // The jobs take the name and password from the configuration when they build the request, so
    // both are set before the start.
    CConfigDb::Instance()->SetUserName(user);
    CConfigDb::Instance()->SetPassword(password);
    // Targets are used for several attempts, so the wait looks for one more result than there was,
    // not for a first one.
    const size_t before = target.Count(WM_LOGIN_RESULT);
    CRemoteControlMgr::Instance()->SetJobClock(pastTheAllowance);
    const bool started = CRemoteControlMgr::Instance()->StartLogin(target.Handle());
    if (pastTheAllowance != nullptr) pastTheAllowance->tick += kAllowanceMs + 1;
    // The destructor restores the system clock on each of the ways out below, the early returns
    // included, so no job keeps a pointer to the caller's clock.
    const struct SystemClockAgain {
      ~SystemClockAgain() { CRemoteControlMgr::Instance()->SetJobClock(nullptr); }
    } again;
    // -1 stands for an attempt that did not start and -2 for one that brought no message in time.
    // Both lie outside the results, which begin at 0, so no expected result can match them by
    // accident.
    if (!started) return -1;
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
    if (last.wParam != enLoginOtherError) {
      // A non-zero lParam on another result would be an allocation that nobody frees.
      EXPECT_EQ(last.lParam, 0) << "only result 11 carries a text";
    }
    // Takes ownership and frees the copy, so it is called once per message. For the other results
    // lParam is 0 and the text comes out empty.
    const std::string t = TakeLoginErrorText(last.lParam);
    if (text) *text = t;
    return static_cast<int32_t>(last.wParam);
  }

  static void ExpectNoPasswordInLog() {
    // The logger is stopped before its files are read, so the search does not run while lines are
    // still being written.
    CLogger::Instance()->Stop();
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_->path() + "/Logger"))
      if (e.is_regular_file()) all += testing_support::ReadFile(e.path().string());
    // Guards the checks below: in an empty or missing log, no password would be found either. It
    // needs at least one successful login before the call.
    EXPECT_NE(all.find("Login()->UserID"), std::string::npos) << "the log was written";
    EXPECT_EQ(all.find(kPassword), std::string::npos);
    EXPECT_EQ(all.find("Demo&pw"), std::string::npos);
    // The form encoding turns "&" into %26, so a logged request body would show the password in
    // this form and slip past the plain searches.
    EXPECT_EQ(all.find("Demo%26pw"), std::string::npos);
    EXPECT_EQ(all.find(kOxtpPassword), std::string::npos);
    CLogger::Instance()->Start(10);  // the next test logs again
  }

  // Static because SetUpTestSuite runs once, before any fixture object exists; inline lets them be
  // defined inside the class.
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
  // The service lists its HTTP site under id 1 and its framed site under id 2. Later tests
  // overwrite these two ids to redirect a login.
  const SiteInfo* http = CConfigDb::Instance()->FindSiteById(1);
  const SiteInfo* framed = CConfigDb::Instance()->FindSiteById(2);
  ASSERT_TRUE(http != nullptr && framed != nullptr);
  EXPECT_EQ(http->name, "Local HTTP");
  EXPECT_FALSE(http->usenetty);
  EXPECT_EQ(http->url, "http://127.0.0.1:" + std::to_string(httpPort_) + "/user/login.action");
  EXPECT_EQ(framed->name, "Local framed");
  EXPECT_TRUE(framed->usenetty);
  // Shows that the framedport option reached the list, so a client finds the framed service
  // without knowing its port beforehand.
  EXPECT_EQ(framed->port, framedPort_);
  EXPECT_GE(CConfigDb::Instance()->GetVarnelMsgs().size(), 2u);
  const std::string doc = CServerFileManager::Instance()->GetSiteDocument();
  EXPECT_NE(doc.find("<agent>"), std::string::npos);
  EXPECT_EQ(doc.find(kOxtpPassword), std::string::npos) << "the account's password is stored, not clear";

  CConfigDb::Instance()->SelectSite("Local framed");
  // Index 3 is past the end of a list with one server; parsing has to bring it back to 0, which is
  // checked below.
  CConfigDb::Instance()->SetAspIndex(3);
  CServerFileManager::Instance()->ParseOrvixServers();
  const auto servers = CConfigDb::Instance()->GetOrvixServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].host, L"127.0.0.1");
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("aspindex"), 0);
  // The account of every project the listings can name: root folders without an id (0) and each
  // project folder of the storage by the id the relay servers give it.
  const std::wstring password(kOxtpPassword, kOxtpPassword + sizeof kOxtpPassword - 1);
  // Scenes exists under one user and shared under both, so the loop covers a project in a single
  // storage and one that occurs twice.
  for (const char* project : {"Scenes", "shared"}) {
    const auto account = CConfigDb::Instance()->GetOrvixAccount(service::ProjectIdOf(project));
    EXPECT_EQ(account.first, L"local") << project;
    EXPECT_EQ(account.second, password) << project;
  }
  EXPECT_EQ(CConfigDb::Instance()->GetOrvixAccount(0).second, password);
  // Had the symbolic link been listed as a folder, this id would have an account.
  EXPECT_EQ(CConfigDb::Instance()->GetOrvixAccount(service::ProjectIdOf("linked")).first, L"");
  EXPECT_EQ(CConfigDb::Instance()->GetOrvixAccount(1).first, L"") << "no project of that id";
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
  // The successful login comes last, so the id and token read afterwards are those of demo. The
  // expired account gives the time-out result here, because code 00108 maps to it; the framed
  // login has a result of its own for it.
  for (const Case& c : cases) EXPECT_EQ(Login(target, c.user, c.password), c.result) << c.user;
  EXPECT_EQ(CConfigDb::Instance()->GetLoginUserIdText(), "1001");
  EXPECT_EQ(CConfigDb::Instance()->GetTokenKey().size(), 32u);
  std::string text;
  // Code 9999 has no result of its own, so it comes back as result 11 with the code as its text.
  EXPECT_EQ(Login(target, "odd", kPassword, &text), enLoginOtherError);
  EXPECT_EQ(text, "9999");
  EXPECT_EQ(CConfigDb::Instance()->GetLoginUserIdText(), "1001") << "a failed attempt keeps the record";
  ExpectNoPasswordInLog();
}

TEST_F(SignInTest, FramedLoginGivesEveryResultAndTheAllowedProjects) {
  CMessageTarget target;
  ASSERT_TRUE(LoadSites(target));
  CConfigDb::Instance()->SelectSite("Local framed");
  // The list belongs to the process and a login adds to it, so ids left by an earlier test would
  // upset the checks below.
  ClearAllowedProjectIds();
  struct Case {
    const char* user;
    const char* password;
    int32_t result;
  } cases[] = {{"nobody", kPassword, enLoginUnknownUser}, {"demo", "wrong", enLoginWrongPassword},
               {"held", kPassword, enLoginFramed1003},    {"off", kPassword, enLoginFramed1004},
               {"old", kPassword, enLoginFramed1005},     {"note", kPassword, enLoginOk}};
  // note comes last and has no projects, so the stored id is 1005 and the allowed list is still
  // empty when it is read. The failed logins before it add nothing, since projects are read after
  // a success.
  for (const Case& c : cases) EXPECT_EQ(Login(target, c.user, c.password), c.result) << c.user;
  EXPECT_EQ(CConfigDb::Instance()->GetLoginUserIdText(), "1005");
  EXPECT_TRUE(IsAllowedProjectId(L"anything")) << "a login without project ids allows all";
  EXPECT_EQ(Login(target, "demo", kPassword), enLoginOk);
  EXPECT_TRUE(IsAllowedProjectId(L"12"));
  EXPECT_TRUE(IsAllowedProjectId(L"15"));
  // 12 is a prefix of 120, so this fails if ids were matched by their beginning. It also shows
  // that the list is no longer empty, as an empty one would allow it.
  EXPECT_FALSE(IsAllowedProjectId(L"120"));
  std::string text;
  EXPECT_EQ(Login(target, "odd", kPassword, &text), enLoginOtherError);
  EXPECT_EQ(text, "9999");
  EXPECT_EQ(CRemoteControlMgr::Instance()->FramedJob()->Window(), target.Handle());
  // The HTTP job may exist from an earlier test, or not at all when this test runs alone, so both
  // cases are accepted.
  const CLoginEvent* httpJob = CRemoteControlMgr::Instance()->HttpJob();
  EXPECT_TRUE(httpJob == nullptr || httpJob->Window() != target.Handle()) << "only the framed job ran";
  // The key is a setting: another key than the service's gets no sign-in.
  CConfigDb::Instance()->SetMainValue(kServiceKeySetting, "otherkey");
  EXPECT_EQ(GetServiceKey(), "otherkey");
  // Client and service read the key separately, so changing it on this side alone makes them
  // disagree. The exchange still has to end with a report.
  EXPECT_EQ(Login(target, "demo", kPassword), enLoginOtherError);
  // The default key goes back before the next test, since the framed jobs read it from the shared
  // configuration.
  CConfigDb::Instance()->SetMainValue(kServiceKeySetting, kDefaultServiceKey);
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
    // A fresh clock for each site; Login detaches it from the jobs before returning, so it can end
    // with the loop body.
    testing_support::ManualClock clock;
    EXPECT_EQ(Login(target, "demo", kPassword, nullptr, &clock), enLoginTimeout) << site;
  }
  // A refused connection is reported once as such.
  service::ServiceHost refusing;
  service::PartPlan refuse{"rawhttp", {0}, {}};
  // The refusing service gets a port of its own, so the connection fails although the number is
  // valid.
  refuse.context.options = {{"mode", "refuse"}};
  std::string error;
  ASSERT_TRUE(refusing.Start({refuse}, &error)) << error;
  CConfigDb::Instance()->AddOrUpdateSite(
      1, "Local HTTP", "http://127.0.0.1:" + std::to_string(refusing.Ports(0).at(0)) + "/login", false, 0);
  CConfigDb::Instance()->SelectSite("Local HTTP");
  // No hand clock here: the refusal itself has to end the attempt, long before the allowance does.
  EXPECT_EQ(Login(target, "demo", kPassword), enLoginConnectFailed);
  // An https address without a port: TLS to 443.
  CConfigDb::Instance()->AddOrUpdateSite(1, "Local HTTP", "https://127.0.0.1/login", false, 0);
  CConfigDb::Instance()->SelectSite("Local HTTP");
  // What answers on port 443 depends on the machine, so any posted result will do; the check rules
  // out -1 and -2. The point is which port and transport the job chose.
  EXPECT_GE(Login(target, "demo", kPassword), 0);
  EXPECT_TRUE(CRemoteControlMgr::Instance()->HttpJob()->UsesTls());
  EXPECT_EQ(CRemoteControlMgr::Instance()->HttpJob()->Port(), 443);

  WriteSiteAddress(silentPort_);
  // The target still holds the WM_SITEINFO_OK of the first load. Without clearing, LoadSites would
  // find it at once and report success.
  target.Clear();
  testing_support::ManualClock clock;
  EXPECT_FALSE(LoadSites(target, &clock));
  EXPECT_EQ(target.Count(WM_SITEINFO_FAILED), 1u);
  WriteSiteAddress(httpPort_);
}

TEST_F(SignInTest, AnswersInPiecesAreReadWholeAndLyingFrameLengthsFail) {
  service::ServiceHost split;
  service::PartPlan plan{"rawhttp", {0}, {}};
  // The service sends its answer in parts with pauses of 150 ms, so the job sees an incomplete
  // answer several steps of 10 ms in a row and has to keep reading.
  plan.context.options = {{"mode", "split"}, {"pause", "150"},
                          {"body", R"({"trCode":"HN9901","reCode":"00000","reMsg":"ok","data":{"tokenKey":"tk-split","id":"77","smallImageUrl":"u"}})"}};
  std::string error;
  ASSERT_TRUE(split.Start({plan}, &error)) << error;
  const uint16_t port = split.Ports(0).at(0);
  CMessageTarget target;
  CConfigDb::Instance()->AddOrUpdateSite(1, "split", "http://127.0.0.1:" + std::to_string(port) + "/login", false, 0);
  CConfigDb::Instance()->SelectSite("split");
  EXPECT_EQ(Login(target, "demo", kPassword), enLoginOk);
  // The token stands in the JSON body, so it can be read only when the body has arrived in full.
  EXPECT_EQ(CConfigDb::Instance()->GetTokenKey(), "tk-split");
  // The next request carries the token; the password's "&", "=", " " and "%" are encoded, not raw.
  EXPECT_EQ(Login(target, "demo", kPassword), enLoginOk);
  const std::string request = dynamic_cast<service::RawHttpPart*>(split.Part(0))->LastRequest();
  EXPECT_NE(request.find("requestBean.tokenKey=tk-split&"), std::string::npos) << request;
  // In the expected text "&" is %26, "=" is %3D, the space is %20 and "%" is %25. The closing raw
  // "&" is the field separator, which shows that the value ends there.
  EXPECT_NE(request.find("requestBean.data.password=Demo%26pw%3D1%20%25x&"), std::string::npos) << request;
  // A frame whose header announces far more than arrives before the peer closes.
  const testing_support::LoopbackSocket lying(testing_support::LoopbackSocket::kTcpListener);
  ASSERT_TRUE(lying.ok());
  std::thread peer([listener = lying.fd()] {
    pollfd p{listener, POLLIN, 0};
    // The wait is bounded to 5 seconds, so the join at the end returns even if no client connects.
    if (::poll(&p, 1, 5000) <= 0) return;
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char buffer[4096];
    ::recv(c, buffer, sizeof buffer, 0);
    const std::string frame = BuildFrame("{\"errorCode\":\"0000\"}", kDefaultServiceKey);
    std::string lying = "\x00\x10\x00\x00" + frame.substr(4);
    ::send(c, lying.data(), lying.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  const int lyingPort = lying.port();
  CConfigDb::Instance()->AddOrUpdateSite(2, "lying", "http://127.0.0.1:" + std::to_string(lyingPort) + "/f", true, lyingPort);
  CConfigDb::Instance()->SelectSite("lying");
  std::string text;
  EXPECT_EQ(Login(target, "demo", kPassword, &text), enLoginOtherError);
  EXPECT_EQ(text, "unknown error.");
  // The token from the split answer is still stored, so the failed attempt changed nothing in the
  // user record.
  EXPECT_EQ(CConfigDb::Instance()->GetTokenKey(), "tk-split");
  // Destroying a thread that is still joinable would terminate the process.
  peer.join();
}

// The scheduler as the sign-in services drive it: records the engine set and the stops asked for.
class SchedulerRecorder : public IFileControl {
 public:
  // The task calls merely report success; the tests look at the two recorded values below.
  bool BeepOn() override { return true; }
  bool StartTask(CFilePacket*) override { return true; }
  bool StopTask(CFilePacket*) override { return true; }
  bool DeleteTask(CFilePacket*) override { return true; }
  bool CancelTask(CFilePacket*) override { return true; }
  void SetTransferManage(ITransferManage*) override {}
  // Keeps the engines in order of arrival, so a test can tell one call from none or several.
  void SetTransferEngine(int32_t engine) override { engines.push_back(engine); }
  void SetFilePacketPrecedence(CFilePacket*) override {}
  void StopAllTask(bool keepUploads) override {
    // Counts a stop only when uploads are to go on, so a request to stop everything would leave
    // the balance test waiting.
    if (keepUploads) ++stops;
  }
  std::vector<int32_t> engines;
  // Atomic because the balance checker raises it from its own thread while the test polls it.
  std::atomic<int> stops{0};
};

// The order inside site 7 matters: project 5 stands before the servers, 6 and 8 after the last
// one. Project 8 has a password that is not in the stored form. Site 9 follows, so reading must go
// on past the first site, and its server must not turn up under site 7. The header lines are there
// because RecvDataOk gets a response text, not a bare document.
std::string OrvixDocument() {
  const std::string a = service::StoreProjectPassword("first", "plumketch");
  const std::string b = service::StoreProjectPassword("second", "plumketch");
  return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n<list><site id=\"7\" name=\"s\" url=\"http://h/x\">"
         "<orvix><project id=\"5\" user=\"early\" pwd=\"" + a + "\"/>"
         "<server name=\"one\" host=\"h1\" tcp_port=\"1\" udp_port=\"2\"/>"
         "<server name=\"two\" host=\"h2\" tcp_port=\"3\" udp_port=\"4\"/>"
         "<project id=\"6\" user=\"late\" pwd=\"" + b + "\"/>"
         "<project id=\"8\" user=\"broken\" pwd=\"not-ferrule\"/></orvix></site>"
         "<site id=\"9\" name=\"other\"><orvix><server name=\"x\" host=\"hx\"/></orvix></site></list>";
}

TEST_F(SignInTest, HostIniServerReplacesTheListedOnesButNotTheAccounts) {
  CServerFileManager* m = CServerFileManager::Instance();
  // Handed over directly, without a service or a job, so the text is handled on this thread and
  // the result can be read on the next line.
  m->RecvDataOk(OrvixDocument());
  CConfigDb::Instance()->SelectSite("s");
  // The section name is the name of the selected site, which ties the override to it. The stream
  // closes at the end of the statement, before LoadHostIni reads the file.
  std::ofstream(dir_->path() + "/data/Host.ini") << "[s]\norvix_ip=10.1.1.1\n";
  CConfigDb::Instance()->LoadHostIni();
  CConfigDb::Instance()->SetMainInt("defaultengine", 1);
  // Index 1 would fit the two listed servers. With the single server from Host.ini it is out of
  // range, so 0 is expected afterwards.
  CConfigDb::Instance()->SetAspIndex(1);
  SchedulerRecorder scheduler;
  int refreshed = 0;
  // The manager keeps using the scheduler and the callback, both of which refer to locals of this
  // test, so they are detached below before the locals go.
  m->SetFileControl(&scheduler);
  m->SetEngineLabelRefresh([&] { ++refreshed; });
  m->ParseOrvixServers();
  const auto servers = CConfigDb::Instance()->GetOrvixServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].host, L"10.1.1.1");
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("aspindex"), 0);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("defaultengine"), 1) << "not rewritten";
  EXPECT_EQ(refreshed, 0);
  EXPECT_TRUE(scheduler.engines.empty());
  // Project 6 comes from the document, so replacing the servers did not skip its accounts.
  EXPECT_EQ(CConfigDb::Instance()->GetOrvixAccount(6).second, L"second");
  m->SetFileControl(nullptr);
  m->SetEngineLabelRefresh(nullptr);
  // Removing the file is not enough, as the values are already loaded; reading again drops the
  // override for later tests.
  std::filesystem::remove(dir_->path() + "/data/Host.ini");
  CConfigDb::Instance()->LoadHostIni();
}

TEST_F(SignInTest, OxtpAccountsAreReadOnlyAfterTheLastServer) {
  SchedulerRecorder scheduler;
  int refreshed = 0;
  CServerFileManager::Instance()->SetFileControl(&scheduler);
  CServerFileManager::Instance()->SetEngineLabelRefresh([&] { ++refreshed; });
  CServerFileManager::Instance()->RecvDataOk(OrvixDocument());
  ASSERT_NE(CConfigDb::Instance()->FindSiteById(9), nullptr);
  ASSERT_NE(CConfigDb::Instance()->FindSiteById(7), nullptr);
  EXPECT_FALSE(CConfigDb::Instance()->FindSiteById(7)->usenetty) << "no usenetty attribute: not framed";
  CConfigDb::Instance()->SelectSite("s");
  // Index 1 names the second of the two servers. It is in range, so unlike in the Host.ini test it
  // has to survive the parsing.
  CConfigDb::Instance()->SetAspIndex(1);
  CServerFileManager::Instance()->ParseOrvixServers();
  const auto servers = CConfigDb::Instance()->GetOrvixServers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[1].host, L"h2");
  // Two servers and the ports of the second show that the list was read to its end and that the
  // tcp and udp ports were not swapped: its tcp port is 3.
  EXPECT_EQ(servers[1].udpPort, 4);
  EXPECT_EQ(CConfigDb::Instance()->GetMainInt("aspindex"), 1);
  // Project 5 stands before the servers, so it has no account although its password is well
  // formed.
  EXPECT_EQ(CConfigDb::Instance()->GetOrvixAccount(5).first, L"");
  EXPECT_EQ(CConfigDb::Instance()->GetOrvixAccount(6), std::make_pair(std::wstring(L"late"), std::wstring(L"second")));
  // A password that cannot be read back leaves the user name in place and the password empty; the
  // entry is not dropped.
  EXPECT_EQ(CConfigDb::Instance()->GetOrvixAccount(8), std::make_pair(std::wstring(L"broken"), std::wstring()));
  // One refresh and one engine call for the whole parsing, not one per server. With a server from
  // Host.ini there are none.
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(scheduler.engines, std::vector<int32_t>{CConfigDb::Instance()->GetLoadedDefaultEngine()});
  // Detached because the scheduler and the counter end with this test while the manager lives on.
  CServerFileManager::Instance()->SetFileControl(nullptr);
  CServerFileManager::Instance()->SetEngineLabelRefresh(nullptr);
}

TEST_F(SignInTest, ASiteListPast16KiBIsReadWholeAndOneThatDoesNotParseFails) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sitelist>\n";
  // Ids 101 to 220 make 120 sites, clear of the ids 1 and 2 that other tests use. Site 220 is the
  // last, so finding it shows that the tail was read.
  for (int i = 101; i <= 220; ++i)
    doc += "  <site id=\"" + std::to_string(i) + "\" name=\"Site " + std::to_string(i) +
           "\" url=\"http://127.0.0.1:1/user/login.action\" usenetty=\"0\" host=\"127.0.0.1\" login_port=\"0\" "
           "port=\"1\">\n    <agent>\n      <server name=\"relay\" host=\"127.0.0.1\" tport=\"1\"/>\n    </agent>\n"
           "  </site>\n";
  doc += "</sitelist>\n";
  // 16384 * 3 / 2 is 24576, well past 16 KiB. It also guarantees that the cut at 20000 below
  // really removes something.
  ASSERT_GT(doc.size(), 16384u * 3 / 2);
  const struct {
    std::string body;
    // The cut document is itself longer than 16 KiB and lacks the closing sitelist tag, so it
    // arrives whole but does not parse. The last body is no XML at all.
    bool loads;
  } cases[] = {{doc, true}, {doc.substr(0, 20000), false}, {"not a document at all", false}};
  for (const auto& c : cases) {
    service::ServiceHost server;
    service::PartPlan plan{"rawhttp", {0}, {}};
    plan.context.options = {{"mode", "exact"}, {"body", c.body}, {"type", "text/xml;charset=UTF-8"}};
    std::string error;
    ASSERT_TRUE(server.Start({plan}, &error)) << error;
    WriteSiteAddress(server.Ports(0).at(0));
    // A new target for each case, so the counts start at zero and LoadSites cannot see the message
    // of the case before.
    CMessageTarget target;
    EXPECT_EQ(LoadSites(target), c.loads) << c.body.size();
    EXPECT_EQ(target.Count(WM_SITEINFO_FAILED), c.loads ? 0u : 1u) << c.body.size();
    if (c.loads) {
      ASSERT_NE(CConfigDb::Instance()->FindSiteById(220), nullptr);
      EXPECT_EQ(CConfigDb::Instance()->FindSiteById(220)->name, "Site 220");
    }
  }
  // The servers of the loop are gone by now, so the address goes back to the HTTP service that
  // lives as long as the suite.
  WriteSiteAddress(httpPort_);
}

// A checker that counts the answers it has handled, so that a test reads its value once it has one.
struct AnswerCountingChecker : CBalanceChecker {
  void RecvDataOk(std::string text) override {
    // The base class handles the answer first and the count goes up afterwards, so a test that
    // sees the count can rely on the value being up to date.
    CBalanceChecker::RecvDataOk(std::move(text));
    ++answers;
  }
  std::atomic<int> answers{0};
};

TEST_F(SignInTest, BalanceTurnsDownloadsOffAndOn) {
  CMessageTarget target;
  ASSERT_TRUE(LoadSites(target));
  CConfigDb::Instance()->SelectSite("Local framed");
  {
    // A service that has seen no sign-in knows no account for this machine: a failure, logged, value kept.
    service::ServiceHost fresh;
    service::PartPlan plan{"framed", {0}, {}};
    plan.context.options = {{"accounts", dir_->path() + "/accounts.txt"}};
    std::string error;
    ASSERT_TRUE(fresh.Start({plan}, &error)) << error;
    // Declared after the service, so it is destroyed first and does not outlive the server it
    // asks.
    AnswerCountingChecker checker;
    checker.SetPort(fresh.Ports(0).at(0));
    checker.SetJobTiming(10, kAllowanceMs);
    checker.BeepOn();
    // Waits for the count, not the value: the value is 0 before any answer too, so checking it
    // alone would prove nothing.
    EXPECT_TRUE(WaitFor([&] { return checker.answers.load() > 0; }, testing_support::kLongWait));
    EXPECT_EQ(checker.GetDownloadDisable(), 0);
  }
  ASSERT_EQ(Login(target, "demo", kPassword), enLoginOk);  // the service learns this machine's account
  // Lives outside the inner block, so the checker that holds a pointer to it is gone before it is.
  SchedulerRecorder scheduler;
  {
    CBalanceChecker checker;
    checker.SetPort(framedPort_);
    // Asks again every 50 ms, so the later change of the account is noticed within the same test.
    checker.SetPeriod(50);
    checker.SetJobTiming(10, kAllowanceMs);
    checker.SetFileControl(&scheduler);
    // Set before the checker starts, so its first answer can already switch downloads off.
    Framed()->Accounts().SetDownloadDisable("demo", 1);
    checker.BeepOn();
    EXPECT_TRUE(WaitFor([&] { return checker.GetDownloadDisable() == 1; }, testing_support::kLongWait));
    // Waited for separately, because the value may be visible a moment before the stop request has
    // reached the scheduler.
    EXPECT_TRUE(WaitFor([&] { return scheduler.stops.load() >= 1; }, testing_support::kLongWait));
    // Nothing is told to the checker; it has to pick up the change with one of its next questions.
    Framed()->Accounts().SetDownloadDisable("demo", 0);
    EXPECT_TRUE(WaitFor([&] { return checker.GetDownloadDisable() == 0; }, testing_support::kLongWait));
  }
  // An HTTP site is never asked: the checker's thread, the only one that asks, is not started.
  CConfigDb::Instance()->SelectSite("Local HTTP");
  {
    CBalanceChecker checker;
    checker.SetPort(framedPort_);
    checker.SetPeriod(20);
    // The port leads to a service that would answer, so the site kind alone keeps the thread from
    // starting.
    checker.BeepOn();
    EXPECT_FALSE(checker.IsStarted());
    EXPECT_EQ(checker.GetDownloadDisable(), 0);
  }
  // Stopped before the files are read, so the entry looked for below is no longer on its way to
  // the disk.
  CLogger::Instance()->Stop();
  std::string log;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_->path() + "/Logger"))
    if (e.is_regular_file()) log += testing_support::ReadFile(e.path().string());
  // Written for the first checker, whose service knew no sign-in. It shows that the unchanged
  // value came from a handled failure, not from an answer of 0.
  EXPECT_NE(log.find("errorcode: 0001, errormsg: not signed in"), std::string::npos);
}

}  // namespace
