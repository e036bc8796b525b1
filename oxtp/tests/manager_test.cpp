// The manager on loopback, with a scripted peer playing oxcp. The program the manager starts is a small
// script that records its arguments and environment and ends, so the peer can bind with the job's key.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "oxtp/manager_impl.h"
#include "oxtp/tests/oxtp_test_support.h"

using namespace Orvix::OxtpManager;
using namespace oxtp_test;

namespace {

constexpr const char* kPassword = "pw-Secret#1";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = tmp_ / "oxcp";
    testing_support::WriteFile(script_,
        "#!/bin/sh\n"
        "for a; do case \"$a\" in -u*) id=\"${a#-u}\";; esac; done\n"
        "f=\"" + tmp_.path() + "/$id\"\n"
        "{ printf 'KEY=%s\\n' \"$ORVIX_SCP_MGMTKEY\"; printf 'PASS=%s\\n' \"${ORVIX_SCP_PASS-<unset>}\";"
        "  printf 'COOKIE=%s\\n' \"${ORVIX_SCP_COOKIE-<unset>}\"; for a; do printf 'ARG=%s\\n' \"$a\"; done; } > \"$f.tmp\"\n"
        "mv \"$f.tmp\" \"$f.env\"\n");
    ::chmod(script_.c_str(), 0755);
    Restart();
  }
  void TearDown() override {
    mgr_.reset();
    orvix::SetTimeSource(nullptr);  // before the fixture that the fake reads goes
    EXPECT_TRUE(NoChildrenLeft("oxcp"));
  }
  void Restart(int initTimeoutSec = 20, std::string oxcp = "") {
    mgr_.reset();
    ManagerOptions o;
    o.oxcpPath = oxcp.empty() ? script_ : oxcp;
    o.selectPeriodMs = 20;
    o.logToFile = true;
    o.logPath = tmp_ / "orvix-oxtpmanager.log";
    o.initTimeoutSec = initTimeoutSec;
    mgr_ = std::make_unique<ManagerImpl>(o);
    mgr_->Start();
    mgr_->SetLogLevel(4);
  }

  // A persistent upload job (no paths) unless a source path is given.
  std::string Launch(Recorder* rec, const char* password = kPassword, const char* sourcePath = nullptr,
                     XferParams* params = nullptr) {
    std::unique_ptr<Location> src(Location::CreateLocal());
    std::unique_ptr<Location> dst(Location::CreateRemote("127.0.0.1", "alice", password));
    if (sourcePath) src->AddPath(sourcePath);
    JobRequest req{src.get(), dst.get(), params};
    CallbackFunctor<Recorder> f = rec->Functor();
    char* id = mgr_->LaunchJob(req, &f);
    std::string s(id);
    free(id);
    return s;
  }

  std::map<std::string, std::vector<std::string>> Spawned(const std::string& id) {
    std::map<std::string, std::vector<std::string>> info;
    const std::string path = tmp_ / (id + ".env");
    if (!WaitUntil([&] { return std::filesystem::exists(path); })) return info;
    std::istringstream in(testing_support::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      info[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return info;
  }

  // Connects a peer and binds it to the job with INIT and the job's key.
  void Bind(Peer* peer, const std::string& id, Recorder* rec) {
    const std::string key = Spawned(id)["KEY"].at(0);
    ASSERT_TRUE(peer->Connect(mgr_->Port()));
    ASSERT_TRUE(peer->Send(Wire("INIT", {{"UserStr", id}, {"Password", key}})));
    ASSERT_TRUE(rec->WaitEvent(kEvSessionConnecting));
  }

  int32_t State(const std::string& id) {
    SessionRecord r;
    mgr_->GetJobStats(&r, id.c_str());
    const int32_t s = r.state;
    FreeSessionRecord(&r);
    return s;
  }

  // Time stands still from here on except as the test moves it.
  std::atomic<int64_t>& FakeClock() {
    const orvix::TimeVal base = orvix::TimeOfDay();
    orvix::SetTimeSource([this, base] {
      const int64_t us = base.usec + offsetUs_.load();
      return orvix::TimeVal{base.sec + us / 1000000, us % 1000000};
    });
    return offsetUs_;
  }

  std::atomic<int64_t> offsetUs_{0};
  Recorder rec_;
  testing_support::TempDir tmp_;
  std::string script_;
  std::unique_ptr<ManagerImpl> mgr_;
};

TEST_F(ManagerTest, StartsOnALoopbackPortAndLogsTheVersion) {
  LogCapture log;
  Restart();
  EXPECT_GT(mgr_->Port(), 0);
  EXPECT_EQ(mgr_->State(), kManagerRunning);
  EXPECT_NE(log.text().find("3.2.70439-x"), std::string::npos);
  EXPECT_NE(log.text().find("OXTP Manager started on port " + std::to_string(mgr_->Port())), std::string::npos);
  // The port-file path: the folder above the program's, var/run/orvix, the user and microseconds.
  const std::string port = mgr_->GetPortFilePath();
  EXPECT_NE(port.find("/var/run/orvix/oxtpmgr." + orvix::ProcessUserName() + "."), std::string::npos) << port;
  EXPECT_EQ(port.substr(port.size() - 8), ".optport");
  EXPECT_TRUE(mgr_->PublishPortFile(false));
}

TEST_F(ManagerTest, SpawnsWithArgumentsAndSecretsOnlyInTheEnvironment) {
  LogCapture log;
  Recorder& rec = rec_;  // outlives the manager's handler thread
  XferParams p;
  p.cookie = "Tan wafer dough!";
  const std::string id = Launch(&rec, kPassword, nullptr, &p);
  auto info = Spawned(id);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info["PASS"].at(0), kPassword);
  EXPECT_EQ(info["COOKIE"].at(0), "Tan wafer dough!");
  EXPECT_EQ(info["KEY"].at(0).size(), 32u);
  const std::vector<std::string>& args = info["ARG"];
  EXPECT_EQ(args.at(0), "-M" + std::to_string(mgr_->Port()));
  EXPECT_NE(std::find(args.begin(), args.end(), "--keepalive"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--user=alice"), args.end());
  for (const std::string& a : args) EXPECT_EQ(a.find(kPassword), std::string::npos);
  EXPECT_NE(log.text().find("OXTP Manager: executing: "), std::string::npos);
  EXPECT_EQ(log.text().find(kPassword), std::string::npos);
  EXPECT_EQ(log.text().find(info["KEY"].at(0)), std::string::npos);

  const std::string none = Launch(&rec, "");
  EXPECT_EQ(Spawned(none)["PASS"].at(0), "<unset>");
}

TEST_F(ManagerTest, ValidatesTheOrder) {
  Recorder& rec = rec_;  // outlives the manager's handler thread
  // No source path and not marked persistent: a persistent job, which only refuses sends while unbound.
  const std::string id = Launch(&rec);
  EXPECT_THROW(mgr_->LockPersistentJob(id.c_str()), SendException);
  // A source path: a plain job, which StopJob refuses.
  const std::string plain = Launch(&rec, kPassword, "/tmp/some-file");
  try {
    mgr_->StopJob(plain.c_str());
    ADD_FAILURE();
  } catch (const InvalidOperationException& e) {
    EXPECT_EQ(e.GetMessage(), "this job is not persistent - use CancelJob instead");
  }
  XferParams persistent;
  persistent.persistent = true;
  std::unique_ptr<Location> src(Location::CreateLocal());
  std::unique_ptr<Location> dst(Location::CreateRemote("127.0.0.1", "alice", kPassword));
  dst->AddPath("/remote/x", "y");
  JobRequest req{src.get(), dst.get(), &persistent};
  EXPECT_THROW(mgr_->LaunchJob(req, nullptr), ValidationException);
  XferParams logPath;
  logPath.oxtp_log_path = "/no/such/folder";
  JobRequest req2{src.get(), dst.get(), &logPath};
  try {
    mgr_->LaunchJob(req2, nullptr);
    ADD_FAILURE();
  } catch (const ValidationException& e) {
    EXPECT_EQ(e.GetMessage(), "Invalid oxtp_log_path specified in XferParams.  Path does not exist:  /no/such/folder");
  }
  std::unique_ptr<Location> badHost(Location::CreateRemote("-oProxyCommand=touch /tmp/x", "alice", kPassword));
  JobRequest req3{src.get(), badHost.get(), nullptr};
  EXPECT_THROW(mgr_->LaunchJob(req3, nullptr), ValidationException);
}

TEST_F(ManagerTest, ABoundConnectionFollowsTheJobThroughItsMessages) {
  Recorder& rec = rec_;  // outlives the manager's handler thread
  const std::string id = Launch(&rec);
  Peer peer;
  Bind(&peer, id, &rec);
  EXPECT_EQ(State(id), kJobConnecting);
  // Later messages find the job by the connection, without UserStr.
  peer.Send(Wire("SESSION", {{"SessionId", "77"}, {"User", "alice"}, {"Host", "127.0.0.1"}, {"Direction", "receive"},
                             {"Encryption", "yes"}, {"Rate", "5000"}, {"MinRate", "100"}, {"Adaptive", "Adaptive"},
                             {"Priority", "2"}, {"Cookie", "c"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionStart));
  SessionRecord r;
  mgr_->GetJobStats(&r, id.c_str());
  EXPECT_EQ(r.state, kJobStarting);
  EXPECT_EQ(r.direction, 2);
  EXPECT_STREQ(r.encryption, "AES-128");
  EXPECT_STREQ(r.policy, "Fair");
  EXPECT_EQ(r.rate, 5000u);
  EXPECT_FALSE(r.external_session);
  FreeSessionRecord(&r);

  // AddSourcePath sends START with the byte range; the peer reads what the manager wrote.
  mgr_->AddSourcePath(id.c_str(), "/local/a", "1000/1234/proj\\a", 5, 9);
  auto m = NewMgmtMessage();
  ASSERT_EQ(peer.Read(m.get()), 0);
  EXPECT_EQ(m->command, kCmdStart);
  EXPECT_STREQ(m->Get(kFSource), "/local/a");
  EXPECT_STREQ(m->Get(kFDestination), "1000/1234/proj\\a");
  EXPECT_STREQ(m->Get(kFFileBytes), "5:9");
  EXPECT_STREQ(m->Get(kFSessionId), "77");

  peer.Send(Wire("STATS", {{"File", "/local/a"}, {"Size", "10"}, {"Written", "4"}}));
  peer.Send(Wire("STATS", {{"File", "/local/a"}, {"Size", "10"}, {"Written", "8"}}));
  peer.Send(Wire("NOTIFICATION", {{"Rate", "4000"}}));
  peer.Send(Wire("STOP", {{"File", "/local/a"}, {"Size", "10"}, {"Written", "10"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvFileStop));
  EXPECT_EQ(State(id), kJobTransferring);
  mgr_->LockPersistentJob(id.c_str());
  ASSERT_EQ(peer.Read(m.get()), 0);
  EXPECT_EQ(m->command, kCmdDone);
  EXPECT_STREQ(m->Get(kFOperation), "Linger");
  try {
    mgr_->AddSourcePath(id.c_str(), "/b", "b", 0, 0);
    ADD_FAILURE();
  } catch (const StateException& e) {
    EXPECT_EQ(e.GetMessage(), "Persistent session locked - cannot add source path. Was LockPersistentJob called ?");
  }
  try {
    mgr_->RemoveJob(id.c_str());
    ADD_FAILURE();
  } catch (const StateException& e) {
    EXPECT_EQ(e.GetMessage(), "error removing job in current state");
  }
  peer.Send(Wire("DONE", {{"TransfersPassed", "1"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionStop));
  EXPECT_TRUE(peer.ClosedByManager());
  EXPECT_EQ(rec.Sequence(), (std::vector<int32_t>{kEvSessionConnecting, kEvSessionStart, kEvFileStart, kEvProgress,
                                                  kEvRateModified, kEvFileStop, kEvSessionStop}));
  const Event stop = rec.Last(kEvSessionStop);
  EXPECT_EQ(stop.state, kJobFinished);
  EXPECT_EQ(stop.totalWritten, 10u);
  try {
    mgr_->CancelJob(id.c_str());
    ADD_FAILURE();
  } catch (const StateException& e) {
    EXPECT_EQ(e.GetMessage(), "error cancelling job - already stopped");
  }
  mgr_->RemoveJob(id.c_str());
  try {
    mgr_->CancelJob(id.c_str());
    ADD_FAILURE();
  } catch (const JobNotFoundException& e) {
    EXPECT_EQ(e.GetMessage(), "error locating OXTP Job");
  }
}

TEST_F(ManagerTest, OnlyTheStartedProcessMayBindAndOnlyOnce) {
  Recorder& rec = rec_;  // outlives the manager's handler thread
  const std::string id = Launch(&rec);
  const std::string key = Spawned(id)["KEY"].at(0);
  // Knowing the id from the command line is not enough.
  Peer intruder;
  ASSERT_TRUE(intruder.Connect(mgr_->Port()));
  intruder.Send(Wire("INIT", {{"UserStr", id}, {"Password", "0123456789abcdef0123456789abcdef"}}));
  EXPECT_TRUE(intruder.ClosedByManager());
  EXPECT_EQ(State(id), kJobIdle);
  Peer peer;
  Bind(&peer, id, &rec);
  // A second connection for a job that has a live one is refused, even with the key.
  Peer second;
  ASSERT_TRUE(second.Connect(mgr_->Port()));
  second.Send(Wire("QUERY", {{"UserStr", id}, {"Password", key}, {"Query", "PASSWORD"}}));
  EXPECT_TRUE(second.ClosedByManager());
  // The bound one gets the password.
  peer.Send(Wire("QUERY", {{"Query", "PASSWORD"}}));
  auto m = NewMgmtMessage();
  ASSERT_EQ(peer.Read(m.get()), 0);
  EXPECT_EQ(m->command, kCmdQueryRsp);
  EXPECT_STREQ(m->Get(kFPassword), kPassword);
  EXPECT_EQ(State(id), kJobAuthenticating);
  // The refused connections were closed and taken out: the job goes on.
  peer.Send(Wire("SESSION", {{"SessionId", "1"}}));
  EXPECT_TRUE(rec.WaitEvent(kEvSessionStart));
}

TEST_F(ManagerTest, ExternalSessionsAreListedButNeverAnswered) {
  LogCapture dbg;
  Recorder& rec = rec_;  // outlives the manager's handler thread
  mgr_->AddGlobalCallback(rec.Functor());
  Peer peer;
  ASSERT_TRUE(peer.Connect(mgr_->Port()));
  peer.Send(Wire("INIT", {{"UserStr", "not-a-job"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionConnecting)) << dbg.text();
  char** ids = mgr_->GetJobIdList();
  ASSERT_NE(ids[0], nullptr);
  EXPECT_EQ(ids[1], nullptr);
  const std::string external = ids[0];
  for (char** p = ids; *p; ++p) free(*p);
  free(ids);
  SessionRecord r;
  mgr_->GetJobStats(&r, external.c_str());
  EXPECT_TRUE(r.external_session);
  FreeSessionRecord(&r);
  // A QUERY there has no password to give: refused, the connection closed, the session failed.
  peer.Send(Wire("QUERY", {{"Query", "PASSWORD"}}));
  EXPECT_TRUE(peer.ClosedByManager());
  ASSERT_TRUE(rec.WaitEvent(kEvSessionError));
  EXPECT_EQ(rec.Last(kEvSessionError).state, kJobFailed);
  CallbackFunctor<Recorder> same = rec.Functor();
  mgr_->RemoveGlobalCallback(&same);
  mgr_->RemoveGlobalCallback(nullptr);
}

TEST_F(ManagerTest, ControlMessages) {
  Recorder& rec = rec_;  // outlives the manager's handler thread
  const std::string id = Launch(&rec);
  Peer peer;
  Bind(&peer, id, &rec);
  peer.Send(Wire("SESSION", {{"SessionId", "5"}, {"Rate", "5000"}, {"MinRate", "100"}, {"Adaptive", "Adaptive"}, {"Priority", "2"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionStart));
  auto m = NewMgmtMessage();
  mgr_->ControlJob(0, nullptr, id.c_str());  // nothing
  mgr_->ControlJob(1, nullptr, id.c_str());  // pause
  ASSERT_EQ(peer.Read(m.get()), 0);
  EXPECT_EQ(m->command, kCmdRate);
  EXPECT_STREQ(m->Get(kFRate), "0");
  EXPECT_STREQ(m->Get(kFMinRate), "0");
  EXPECT_STREQ(m->Get(kFAdaptive), "Adaptive");
  peer.Send(Wire("NOTIFICATION", {{"Rate", "0"}, {"MinRate", "0"}, {"Adaptive", "Adaptive"}, {"Priority", "2"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvRateModified));
  mgr_->ControlJob(2, nullptr, id.c_str());  // resume with the rates from before the pause
  ASSERT_EQ(peer.Read(m.get()), 0);
  EXPECT_STREQ(m->Get(kFRate), "5000");
  EXPECT_STREQ(m->Get(kFMinRate), "100");
  UpdateParams up{7, 8, 0};
  mgr_->ControlJob(8 | 16 | 32, &up, id.c_str());
  ASSERT_EQ(peer.Read(m.get()), 0);
  EXPECT_STREQ(m->Get(kFRate), "7");
  EXPECT_STREQ(m->Get(kFMinRate), "8");
  EXPECT_STREQ(m->Get(kFAdaptive), "Fixed");
  EXPECT_STREQ(m->Get(kFPriority), "1");
  try {
    mgr_->ControlJob(8, nullptr, id.c_str());
    ADD_FAILURE();
  } catch (const SendException& e) {
    EXPECT_EQ(e.GetMessage(), "error sending null update params in management message");
  }
  // A path with a line break is never written: the send fails and nothing reaches the peer.
  EXPECT_THROW(mgr_->AddSourcePath(id.c_str(), "/a\nType: CANCEL", "b", 0, 0), SendException);
  mgr_->ControlJob(4, nullptr, id.c_str());
  ASSERT_EQ(peer.Read(m.get()), 0);
  EXPECT_EQ(m->command, kCmdCancel);
  EXPECT_EQ(peer.Read(m.get(), 100), 1);
  peer.Send(Wire("ERROR", {{"Code", "28"}, {"Description", "Cancelled by user"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionError));
  EXPECT_EQ(rec.Last(kEvSessionError).errorCode, 28);
  try {
    mgr_->ControlJob(1, nullptr, id.c_str());
    ADD_FAILURE();
  } catch (const StateException& e) {
    EXPECT_EQ(e.GetMessage(), "error controlling job in current state");
  }
}

TEST_F(ManagerTest, ALostConnectionFailsTheJob) {
  Recorder& rec = rec_;  // outlives the manager's handler thread
  const std::string first = Launch(&rec);
  const std::string second = Launch(&rec);
  Peer a, b;
  Bind(&a, first, &rec);
  ASSERT_TRUE(b.Connect(mgr_->Port()));
  b.Send(Wire("INIT", {{"UserStr", second}, {"Password", Spawned(second)["KEY"].at(0)}}));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionConnecting, testing_support::kLongWait, 2));
  a.Send(Wire("STATS", {{"File", "f"}, {"Written", "1"}}));
  a.Send(Wire("STOP", {{"File", "f"}, {"Written", "1"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvFileStop));
  a.Close();
  b.Close();
  ASSERT_TRUE(rec.WaitEvent(kEvSessionError, testing_support::kLongWait, 2));
  std::map<std::string, Event> byJob;
  for (const Event& e : rec.Events())
    if (e.event == kEvSessionError) byJob[e.jobId] = e;
  EXPECT_EQ(byJob[first].errorCode, 2);  // a file had been completed
  EXPECT_EQ(byJob[second].errorCode, 27);
  EXPECT_EQ(byJob[second].errorText, "Transfer failed unexpectedly");
  // The manager goes on: a new job binds and works.
  const std::string third = Launch(&rec);
  Peer c;
  Bind(&c, third, &rec);
  c.Send(Wire("DONE"));
  EXPECT_TRUE(rec.WaitEvent(kEvSessionStop));
}

TEST_F(ManagerTest, InitTimeOutCountsFullSecondsOnTheInjectedClock) {
  std::atomic<int64_t>& offsetUs = FakeClock();
  Recorder& rec = rec_;  // outlives the manager's handler thread
  const std::string silent = Launch(&rec);  // starts, but never connects
  ASSERT_FALSE(Spawned(silent).empty());
  offsetUs = 20'900'000;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(State(silent), kJobIdle);
  offsetUs = 21'000'000;
  ASSERT_TRUE(rec.WaitEvent(kEvSessionError));
  EXPECT_EQ(rec.Last(kEvSessionError).errorCode, 11);
  EXPECT_EQ(rec.Last(kEvSessionError).errorText, "oxcp process timed out");
}

// A missing or non-executable oxcp fails its job at once, not after the INIT time-out (the clock stands still).
TEST_F(ManagerTest, AnOxcpThatCannotStartFailsItsJobAtOnceWithItsReason) {
  std::atomic<int64_t>& offsetUs = FakeClock();
  const std::string notExecutable = tmp_ / "plain-file";
  testing_support::WriteFile(notExecutable, "#!/bin/sh\n");
  ::chmod(notExecutable.c_str(), 0644);
  size_t n = 0;
  for (const std::string& oxcp : {std::string(tmp_ / "missing-oxcp"), notExecutable}) {
    SCOPED_TRACE(oxcp);
    Restart(20, oxcp);
    const std::string id = Launch(&rec_);
    // The manager looks at its jobs every 50 ms of its clock: a tenth of a second, far short of the
    // start's time-out, so that the failure is the start's own.
    offsetUs += 100'000;
    ASSERT_TRUE(rec_.WaitEvent(kEvSessionError, testing_support::kLongWait, ++n));
    EXPECT_EQ(rec_.Last(kEvSessionError).errorCode, 11);
    EXPECT_EQ(rec_.Last(kEvSessionError).errorText, "unable to start oxcp process");
    EXPECT_EQ(State(id), kJobFailed);
  }
}

TEST_F(ManagerTest, AFatalHandlerErrorFailsAllJobsAndTheNextLaunchStartsAgain) {
  Recorder& rec = rec_;  // outlives the manager's handler thread
  rec.SetHook([](const Event& e) {
    if (e.event == kEvSessionStart) throw Exception("callback broke");
  });
  LogCapture log;
  const std::string id = Launch(&rec);
  Peer peer;
  Bind(&peer, id, &rec);
  peer.Send(Wire("SESSION", {{"SessionId", "1"}}));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionError));
  EXPECT_TRUE(WaitUntil([&] { return mgr_->State() == kManagerStopped; }));
  EXPECT_NE(log.text().find("Internal error in OXTP management - callback broke"), std::string::npos);
  EXPECT_EQ(rec.Last(kEvSessionError).errorCode, 27);
  EXPECT_TRUE(peer.ClosedByManager());
  rec.SetHook(nullptr);
  // Later jobs do not hang on a stopped manager: the launch starts it again.
  const std::string next = Launch(&rec);
  EXPECT_EQ(mgr_->State(), kManagerRunning);
  Peer again;
  Bind(&again, next, &rec);
  again.Send(Wire("DONE"));
  EXPECT_TRUE(rec.WaitEvent(kEvSessionStop));
}

TEST_F(ManagerTest, AnOxcpThatOutlivesTheCloseWaitIsReapedByTheManager) {
  // The same recording program, but it lingers past the 1000 ms that Close waits.
  const std::string slow = tmp_ / "slow";
  std::filesystem::create_directories(slow);
  testing_support::WriteFile(slow + "/oxcp", testing_support::ReadFile(script_) + "sleep 1.5\n");
  ::chmod((slow + "/oxcp").c_str(), 0755);
  Restart(20, slow + "/oxcp");
  Recorder& rec = rec_;
  const std::string id = Launch(&rec);
  Peer peer;
  Bind(&peer, id, &rec);
  peer.Send(Wire("DONE"));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionStop, testing_support::kLongWait));
  EXPECT_EQ(ChildrenNamed("oxcp"), 1);  // still running after Close
  // No zombie stays once it ends, with nobody but the manager's handler thread collecting it.
  EXPECT_TRUE(WaitUntil([] { return ChildrenNamed("oxcp") == 0; }, testing_support::kLongWait));
  EXPECT_EQ(orvix::PendingChildren(), 0u);
}

TEST_F(ManagerTest, TheRestOfTheExceptionTable) {
  Recorder& rec = rec_;
  struct Expect {
    std::function<void()> call;
    std::string type;
    std::string text;
  };
  auto check = [](const Expect& e) {
    try {
      e.call();
      ADD_FAILURE() << e.text;
    } catch (const JobNotFoundException& x) {
      EXPECT_EQ(e.type, "JobNotFound");
      EXPECT_EQ(x.GetMessage(), e.text);
    } catch (const StateException& x) {
      EXPECT_EQ(e.type, "State");
      EXPECT_EQ(x.GetMessage(), e.text);
    } catch (const InvalidOperationException& x) {
      EXPECT_EQ(e.type, "InvalidOperation");
      EXPECT_EQ(x.GetMessage(), e.text);
    } catch (const SendException& x) {
      EXPECT_EQ(e.type, "Send");
      EXPECT_EQ(x.GetMessage(), e.text);
    }
  };
  const std::string plain = Launch(&rec, kPassword, "/tmp/a");
  const std::string done = Launch(&rec);
  Peer peer;
  Bind(&peer, done, &rec);
  peer.Send(Wire("DONE"));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionStop));
  const char* p = plain.c_str();
  const char* d = done.c_str();
  CallbackFunctor<Recorder> f = rec.Functor();
  const std::vector<Expect> table = {
      {[&] { mgr_->AddSourcePath(p, "a", "b", 0, 0); }, "State", "job not persistent - can't add source"},
      {[&] { mgr_->AddSourcePath(d, "a", "b", 0, 0); }, "State", "can't add source in current state"},
      {[&] { mgr_->StopJob(d); }, "State", "error stopping job - already stopped"},
      {[&] { mgr_->LockPersistentJob(d); }, "State", "error stopping job - already stopped"},
      {[&] { mgr_->LockPersistentJob(p); }, "InvalidOperation", "this job is not persistent - use CancelJob instead"},
      {[&] { mgr_->ControlJob(1, nullptr, d); }, "State", "error controlling job in current state"},
      {[&] { mgr_->AddCallback("nope", f); }, "JobNotFound", "error locating OXTP Job"},
      {[&] { SessionRecord r; mgr_->GetJobStats(&r, "nope"); }, "JobNotFound", "error locating OXTP Job"},
      {[&] { mgr_->RemoveJob(nullptr); }, "JobNotFound", "error locating OXTP Job"},
      {[&] { mgr_->StopJob("nope"); }, "JobNotFound", "error locating OXTP Job"},
  };
  for (const Expect& e : table) check(e);
  mgr_->AddCallback(d, f);
  mgr_->RemoveJob(d);
}

// A session replaced while its oxcp is still starting must end as soon as that oxcp connects.
TEST_F(ManagerTest, AStopOrCancelBeforeBindingIsSentWhenOxcpConnects) {
  Recorder& rec = rec_;  // outlives the manager's handler thread
  struct Case {
    std::vector<std::function<void(const char*)>> calls;
    uint32_t command;
    const char* operation;
  };
  const std::vector<Case> cases = {
      {{[&](const char* id) { mgr_->CancelJob(id); }}, kCmdCancel, ""},
      {{[&](const char* id) { mgr_->StopJob(id); }}, kCmdDone, ""},
      {{[&](const char* id) { mgr_->StopJob(id); }, [&](const char* id) { mgr_->CancelJob(id); }}, kCmdCancel, ""},
      {{[&](const char* id) { mgr_->CancelJob(id); }, [&](const char* id) { mgr_->StopJob(id); }}, kCmdCancel, ""},
  };
  for (const Case& c : cases) {
    const std::string id = Launch(&rec);
    for (const auto& call : c.calls) EXPECT_NO_THROW(call(id.c_str()));
    Peer peer;
    Bind(&peer, id, &rec);
    auto m = NewMgmtMessage();
    ASSERT_EQ(peer.Read(m.get()), 0);
    EXPECT_EQ(static_cast<uint32_t>(m->command), c.command);
    EXPECT_STREQ(m->Get(kFOperation), c.operation);
    EXPECT_NE(peer.Read(m.get(), 100), 0);  // one message, not one per call
  }
  // Locking keeps refusing an unbound job: it has no paths to lock in.
  const std::string unbound = Launch(&rec);
  EXPECT_THROW(mgr_->LockPersistentJob(unbound.c_str()), SendException);
}

TEST_F(ManagerTest, AnOxcpThatConnectsAfterItsJobTimedOutIsSentAway) {
  std::atomic<int64_t>& offsetUs = FakeClock();
  Recorder& rec = rec_;  // outlives the manager's handler thread
  const std::string id = Launch(&rec);
  const std::string key = Spawned(id)["KEY"].at(0);
  offsetUs = 21'000'000;
  ASSERT_TRUE(rec.WaitEvent(kEvSessionError));
  Peer late;
  ASSERT_TRUE(late.Connect(mgr_->Port()));
  late.Send(Wire("INIT", {{"UserStr", id}, {"Password", key}}));
  EXPECT_TRUE(late.ClosedByManager());
  EXPECT_EQ(State(id), kJobFailed);
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ManagerTest, EndedConnectionsAreClosedAndLeaveTheSetInTheSamePass) {
  std::atomic<int64_t>& offsetUs = FakeClock();
  Recorder& rec = rec_;
  // Connections lost before any message belong to no job: the manager closes them itself.
  const size_t before = OpenFds();
  for (int i = 0; i < 5; ++i) {
    Peer p;
    ASSERT_TRUE(p.Connect(mgr_->Port()));
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenFds() == before; })) << OpenFds() << " open, " << before << " before";
  // A bound job that never had INIT closes its connection at the time-out; the others go on.
  const std::string quiet = Launch(&rec);
  Peer a;
  ASSERT_TRUE(a.Connect(mgr_->Port()));
  a.Send(Wire("NOTIFICATION", {{"UserStr", quiet}, {"Password", Spawned(quiet)["KEY"].at(0)}}));
  ASSERT_TRUE(rec.WaitEvent(kEvRateModified));
  offsetUs = 30'000'000;
  ASSERT_TRUE(rec.WaitEvent(kEvSessionError));
  EXPECT_TRUE(a.ClosedByManager());
  const std::string next = Launch(&rec);
  Peer b;
  Bind(&b, next, &rec);
  b.Send(Wire("DONE"));
  ASSERT_TRUE(rec.WaitEvent(kEvSessionStop));
  EXPECT_EQ(mgr_->State(), kManagerRunning);
  EXPECT_EQ(State(quiet), kJobFailed);
  EXPECT_EQ(State(next), kJobFinished);
}

TEST_F(ManagerTest, AConnectionFromAnotherUserIsRefusedEvenWithTheKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Recorder& rec = rec_;
  const std::string id = Launch(&rec);
  const std::string init = Wire("INIT", {{"UserStr", id}, {"Password", Spawned(id)["KEY"].at(0)}});
  const uint16_t port = mgr_->Port();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls here: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    if (::send(s, init.data(), init.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(init.size())) ::_exit(4);
    pollfd p{s, POLLIN, 0};
    char c;
    // Closed unread, the connection ends with a reset rather than an orderly end.
    ::_exit(::poll(&p, 1, 3000) == 1 && ::recv(s, &c, 1, 0) <= 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the manager kept the other user's connection";
  EXPECT_EQ(State(id), kJobIdle);
  // The job's own process still binds.
  Peer peer;
  Bind(&peer, id, &rec);
}

}  // namespace
