// The connection, its task machine, reply dispatch, failover and the manager's connect book-keeping,
// driven over a fake engine.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <cstring>

#include "foundation/testing/manual_clock.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "transfer/library/network_alive.h"
#include "transfer/library/relay_clients.h"
#include "transfer/library/tests/fake_udx.h"
#include "transfer/library/tests/recording_callback.h"
#include "transfer/library/trans_connection.h"
#include "transfer/library/udx_tcp_manager.h"
#include "transfer/records/relay_records.h"

using testing_support::WaitFor;

namespace {

// The library's logger is not started here; its complaints would only fill the output.
class QuietDebugOutput : public ::testing::Environment {
 public:
  void SetUp() override { platform::SetDebugSink([](std::string_view) {}); }
  void TearDown() override { platform::SetDebugSink(nullptr); }
};
const auto* const g_quiet = ::testing::AddGlobalTestEnvironment(new QuietDebugOutput);

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Current() = &engine_;
    CUdxTcpManager::SetEngineFactory(&fake::Factory);
    manager_ = CUdxTcpManager::Instance();
    manager_->SetClock(&clock_);
    manager_->SetSpecifiedVarnel("127.0.0.9", 9000);
    ASSERT_TRUE(manager_->BeepOn(8887));
    SetNetworkAliveCheck([] { return true; });
    CUdxTcpManager::FailoverIndex().store(-1);
  }
  void TearDown() override {
    for (auto* c : connections_) {
      c->BeepOff();
      delete c;
    }
    CUdxTcpManager::Destroy();
    CUdxTcpManager::SetEngineFactory(nullptr);
    SetNetworkAliveCheck(nullptr);
  }

  CTransConnection* NewConnection(uint8_t mode = 0) {
    auto* c = new CTransConnection();
    c->SetCallback(&sink_);
    c->Init(mode, L"");
    connections_.push_back(c);
    return c;
  }
  // Answers the connection's pending connect and returns its stream.
  fake::Stream* Connect(CTransConnection* c) {
    fake::Stream* s = engine_.Last();
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(s->User(), static_cast<IUdxModule*>(c)->Handle());
    engine_.Answer(s, 0);
    EXPECT_TRUE(sink_.WaitPrefix("ConnectOk"));
    return s;
  }
  bool WaitCodes(fake::Stream* s, const std::vector<int32_t>& codes) {
    return WaitFor([&] { return s->Codes() == codes; }, 5000);
  }

  fake::Engine engine_;
  testing_support::ManualClock clock_;
  CUdxTcpManager* manager_ = nullptr;
  RecordingCallback sink_;
  std::vector<CTransConnection*> connections_;
};

std::vector<uint8_t> Reply(int32_t type, int32_t result, const std::string& data = {}) {
  return relay::PackDataReply(type, result, data);
}

TEST_F(ConnectionTest, UploadSendsSetFolderMemoryZipCheckThenFile) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  c->SendFile(L"/tmp/x/a.bin", L"proj\\a.bin", 7, 9, true, true);
  ASSERT_TRUE(WaitCodes(s, {8}));
  auto request = relay::UnpackPathRequest(s->SentCopy()[0].bytes.data(), s->SentCopy()[0].bytes.size());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->userId, 7);
  EXPECT_EQ(request->projectId, 9);
  EXPECT_EQ(request->path, "proj\\a.bin");
  engine_.Reply(s, Reply(8, 1));
  ASSERT_TRUE(WaitCodes(s, {8, 35}));
  EXPECT_TRUE(s->memoryZip.load());
  engine_.Reply(s, Reply(35, 1));
  ASSERT_TRUE(WaitCodes(s, {8, 35, 33}));
  EXPECT_TRUE(sink_.Has("CheckBegin|/tmp/x/a.bin"));
  auto check = relay::UnpackPathRequest(s->SentCopy()[2].bytes.data(), s->SentCopy()[2].bytes.size());
  EXPECT_EQ(check->secondPath, "a.bin");
  engine_.Reply(s, Reply(33, 1));
  ASSERT_TRUE(WaitFor([&] { return s->FilesSent().size() == 1; }, testing_support::kLongWait));
  EXPECT_EQ(s->FilesSent()[0], "/tmp/x/a.bin");
  EXPECT_TRUE(sink_.Has("CheckEnd|proj\\a.bin|0"));
  // A spurious wake sends the file no second time.
  c->WakeUp();
  platform::SleepMs(50);
  EXPECT_EQ(s->FilesSent().size(), 1u);

  // The next file gets its own set-folder and check requests.
  s->FileSink()->FileTransmitDone("a.bin", true, 0);
  c->SendFile(L"/tmp/x/b.bin", L"proj\\b.bin", 7, 9, false, false);
  ASSERT_TRUE(WaitCodes(s, {8, 35, 33, 8}));
  engine_.Reply(s, Reply(8, 1));
  ASSERT_TRUE(WaitCodes(s, {8, 35, 33, 8, 33}));
}

TEST_F(ConnectionTest, RefusedSendAndNoProjectAreReported) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  c->SendFile(L"/tmp/x/a.bin", L"nope\\a.bin", 1, 2, false, false);
  ASSERT_TRUE(WaitCodes(s, {8}));
  engine_.Reply(s, Reply(8, 5));
  EXPECT_TRUE(sink_.WaitPrefix("SetRemoteDir|nope\\a.bin|RequestNoProject|0"));
  engine_.Reply(s, Reply(8, 1));
  ASSERT_TRUE(WaitCodes(s, {8, 33}));
  s->refuseFiles = true;
  engine_.Reply(s, Reply(33, 1));
  EXPECT_TRUE(sink_.WaitPrefix("FileError|/tmp/x/a.bin|SendFile Error."));
}

TEST_F(ConnectionTest, RepliesMapToCallbacks) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  c->DownloadFile(L"proj\\missing.bin", L"/tmp/down", 1, 2, false, false);
  ASSERT_TRUE(WaitCodes(s, {46, 6}));
  EXPECT_EQ(s->RecvFolder(), "/tmp/down/");
  engine_.Reply(s, Reply(6, 6));
  EXPECT_TRUE(sink_.WaitPrefix("FileError|proj\\missing.bin|file does not exist."));

  c->GetFolder(L"proj", 1, 2);
  ASSERT_TRUE(WaitCodes(s, {46, 6, 7}));
  engine_.Reply(s, Reply(7, 10));  // no data: no callback
  engine_.Reply(s, Reply(7, 10, "<packetall/>"));
  EXPECT_TRUE(sink_.WaitPrefix("FileList|<packetall/>"));
  EXPECT_EQ(sink_.Count("FileList"), 1u);
  engine_.Reply(s, Reply(7, 8));
  EXPECT_TRUE(sink_.WaitPrefix("FileList|"));
  EXPECT_EQ(sink_.Count("FileList"), 2u);

  c->RenameRemote(L"p\\old", L"p\\new", 1, 2);
  ASSERT_TRUE(WaitCodes(s, {46, 6, 7, 12}));
  auto rename = relay::UnpackPathRequest(s->SentCopy()[3].bytes.data(), s->SentCopy()[3].bytes.size());
  EXPECT_EQ(rename->path, "p\\old");
  EXPECT_EQ(rename->secondPath, "p\\new");
  engine_.Reply(s, Reply(12, 1));
  EXPECT_TRUE(sink_.WaitPrefix("Rename|p\\old|1"));

  c->UnzipRemote(L"p\\a.zip", 1, 2);
  engine_.Reply(s, Reply(17, 101, "10%"));
  engine_.Reply(s, Reply(17, 102));
  engine_.Reply(s, Reply(17, 3));
  EXPECT_TRUE(sink_.WaitPrefix("UnzipResult|10%|1"));
  EXPECT_TRUE(sink_.Has("UnzipEnd"));
  EXPECT_TRUE(sink_.Has("UnzipResult||0"));
}

// A user stops the connection while one of its events runs on another thread: the stop returns only once
// the event has left the user, so that the user can be freed right after it.
TEST_F(ConnectionTest, AStopReturnsOnlyOnceAnEventUnderWayHasLeftTheUser) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  struct SlowUser : ITransCallback {
    void OnFileList(const wchar_t* /*listing*/) override {
      entered = true;
      // Still inside when the stop lets the user go.
      WaitFor([&] { return !connection->Sink(); });
      left = true;
    }
    CTransConnection* connection = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> left{false};
  } user;
  user.connection = c;
  c->SetCallback(&user);
  c->GetFolder(L"proj", 1, 2);
  ASSERT_TRUE(WaitCodes(s, {7}));
  std::thread reply([&] { engine_.Reply(s, Reply(7, 10, "<packetall/>")); });
  ASSERT_TRUE(WaitFor([&] { return user.entered.load(); }));
  c->BeepOff();
  EXPECT_TRUE(user.left.load());
  reply.join();
}

// A remote path longer than its 1024-byte field (343 three-byte characters) is never sent; every
// operation hears of it at once through its own callback.
TEST_F(ConnectionTest, APathTooLongForItsFieldIsReportedAtOnce) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  const std::wstring longPath = L"proj\\" + std::wstring(343, L'\u4e2d');
  const std::string longText = WideToUtf8(longPath);
  struct Case {
    std::function<void()> call;
    std::string report;
  };
  const std::vector<Case> cases = {
      {[&] { c->GetFolder(longPath.c_str(), 1, 2); }, "FileList|"},
      {[&] { c->DeleteRemote(longPath.c_str(), 1, 2); }, "Delete|" + longText + "|0"},
      {[&] { c->RenameRemote(longPath.c_str(), L"p\\new", 1, 2); }, "Rename|" + longText + "|0"},
      {[&] { c->RenameRemote(L"p\\old", longPath.c_str(), 1, 2); }, "Rename|p\\old|0"},
      {[&] { c->CreateRemoteDir(longPath.c_str(), 1, 2); }, "CreateDir|" + longText + "|0"},
      {[&] { c->SendFile(L"/tmp/x/a.bin", longPath.c_str(), 1, 2, false, false); }, "FileError|/tmp/x/a.bin|path too long."},
      {[&] { c->DownloadFile(longPath.c_str(), L"/tmp/down", 1, 2, false, false); }, "FileError|" + longText + "|path too long."},
  };
  for (const Case& k : cases) {
    sink_.Clear();
    k.call();
    EXPECT_TRUE(sink_.WaitPrefix(k.report, testing_support::kLongWait)) << k.report.substr(0, 40);
  }
  for (const auto& sent : s->SentCopy()) {
    auto request = relay::UnpackPathRequest(sent.bytes.data(), sent.bytes.size());
    if (request) {
      EXPECT_LT(request->path.size(), 1024u);
    }
  }
}

TEST_F(ConnectionTest, RemoteCountGoesToItsRequesterOnly) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  RecordingCallback requester;
  c->QueryRemoteProgress(L"p", 1, 2, true, &requester);
  ASSERT_TRUE(WaitCodes(s, {104}));
  auto sent = relay::UnpackPathRequest(s->SentCopy()[0].bytes.data(), s->SentCopy()[0].bytes.size());
  relay::CountReply unknown{sent->token + 100, 1, 5, 50};
  engine_.Reply(s, relay::PackCountReply(unknown));
  relay::CountReply known{sent->token, 1, 3, 30};
  engine_.Reply(s, relay::PackCountReply(known));
  EXPECT_TRUE(requester.WaitPrefix("RemoteProgress|3|30|105"));
  EXPECT_EQ(requester.Count("RemoteProgress"), 1u);
  EXPECT_EQ(sink_.Count("RemoteProgress"), 0u);
}

TEST_F(ConnectionTest, SpeedLimitsReachTheStream) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  c->SetSendSpeed(100);
  EXPECT_EQ(s->options.sendRate.load(), 100 * 1024);
  c->SetRecvSpeed(300);
  ASSERT_TRUE(WaitCodes(s, {46}));
  auto value = relay::UnpackValueRequest(s->SentCopy()[0].bytes.data(), s->SentCopy()[0].bytes.size());
  EXPECT_EQ(value->value, 300);
}

TEST_F(ConnectionTest, CancelBeforeAnyFileEventAcknowledgesWithTheTaskPath) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  c->SendFile(L"/tmp/x/a.bin", L"p\\a.bin", 1, 2, false, false);
  ASSERT_TRUE(WaitCodes(s, {8}));
  c->CancelTask();
  EXPECT_TRUE(sink_.Has("CancelAck|/tmp/x/a.bin|1"));
  // The stream goes with its last holder, which may be a thread of the engine's still in a call.
  EXPECT_TRUE(WaitFor([&] { return s->destroyed.load(); }));
  EXPECT_FALSE(c->IsConnected());
}

TEST_F(ConnectionTest, ReceivedNamesMustBePlain) {
  testing_support::TempDir dir;
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  c->DownloadFile(L"p\\f.bin", Utf8ToWide(dir.path()).c_str(), 1, 2, false, false);
  ASSERT_TRUE(WaitCodes(s, {46, 6}));
  for (const char* bad : {"..", "../evil", "a/b", "/etc/passwd", "a\\b", ""}) {
    s->FileSink()->OnNewFile(bad, 10);
    EXPECT_EQ(s->RecvPath(), "") << bad;
    EXPECT_EQ(s->RecvFolder(), "") << bad;
    s->SetFolderForTest(dir.path() + "/");
  }
  EXPECT_EQ(sink_.Count("FileBegin"), 0u);
  s->FileSink()->OnNewFile("f.bin", 10);
  EXPECT_EQ(s->RecvPath(), dir.path() + "/f.bin");
  EXPECT_TRUE(sink_.Has("FileBegin|" + dir.path() + "/f.bin|0"));
}

TEST_F(ConnectionTest, ShortDownloadIsNotFinishedAndTheFlagResetsWithANewRequest) {
  testing_support::TempDir dir;
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  c->DownloadFile(L"p\\f.bin", Utf8ToWide(dir.path()).c_str(), 1, 2, false, false);
  ASSERT_TRUE(WaitCodes(s, {46, 6}));
  s->FileSink()->OnNewFile("f.bin", 10);
  testing_support::WriteFile(dir / "f.bin", "12345");
  s->FileSink()->FileTransmitDone("f.bin", true, 0);
  EXPECT_FALSE(c->IsFileFinished());

  c->DownloadFile(L"p\\g.bin", Utf8ToWide(dir.path()).c_str(), 1, 2, false, false);
  ASSERT_TRUE(WaitCodes(s, {46, 6, 46, 6}));
  s->FileSink()->OnNewFile("g.bin", 4);
  testing_support::WriteFile(dir / "g.bin", "1234");
  s->FileSink()->FileTransmitDone("g.bin", true, 0);
  EXPECT_TRUE(c->IsFileFinished());
  // A new request forgets the finished file.
  c->DownloadFile(L"p\\h.bin", Utf8ToWide(dir.path()).c_str(), 1, 2, false, false);
  EXPECT_FALSE(c->IsFileFinished());
}

TEST_F(ConnectionTest, FailoverWalksTheAgentsAndSurvivesAShorterList) {
  std::vector<CAgent> agents = {MakeAgent("a", "10.0.0.1", 1001, 1), MakeAgent("b", "10.0.0.2", 1002, 1),
                                MakeAgent("c", "10.0.0.3", 1003, 1)};
  manager_->SetAgentList(agents);
  CTransConnection* c = NewConnection();
  c->SetAgentFailover(true);
  std::vector<std::string> targets;
  for (int i = 0; i < 4; ++i) {
    fake::Stream* s = engine_.Last();
    engine_.Answer(s, 2);
    fake::Stream* next = engine_.Last();
    ASSERT_NE(next, s);
    targets.push_back(next->address + ":" + std::to_string(next->port));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"10.0.0.1:1001", "10.0.0.2:1002", "10.0.0.3:1003", "10.0.0.1:1001"}));
  EXPECT_EQ(sink_.Count("ConnectError"), 4u);

  // Index 0 now; a list of one agent keeps the index in range, a broken stream reconnects there.
  CUdxTcpManager::FailoverIndex().store(2);
  manager_->SetAgentList({MakeAgent("a", "10.0.0.1", 1001, 1)});
  EXPECT_EQ(CUdxTcpManager::FailoverIndex().load(), -1);
  CUdxTcpManager::FailoverIndex().store(5);  // as if another connection moved it past the list
  engine_.Answer(engine_.Last(), 2);
  EXPECT_EQ(CUdxTcpManager::FailoverIndex().load(), 0);
  EXPECT_EQ(engine_.Last()->address, "10.0.0.1");
}

TEST_F(ConnectionTest, WithoutFailoverAnErrorAsksTheOrdinaryWay) {
  CTransConnection* c = NewConnection(1);
  fake::Stream* first = engine_.Last();
  EXPECT_EQ(first->port, 8886);  // mode 1
  engine_.Answer(first, 1);
  fake::Stream* second = engine_.Last();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->address, "127.0.0.9");
  EXPECT_EQ(second->port, 8886);
  EXPECT_TRUE(sink_.Has("ConnectError"));
  (void)c;
}

TEST_F(ConnectionTest, ModeOneGoesToItsFixedPortOnlyWhenTheServersHaveOne) {
  struct Case {
    int32_t mode1Port;
    uint8_t mode;
    int32_t expected;
  } cases[] = {{CUdxTcpManager::kMode1Port, 1, 8886}, {0, 1, 9000}, {0, 0, 9000}, {CUdxTcpManager::kMode1Port, 0, 9000}};
  for (const Case& k : cases) {
    SCOPED_TRACE("mode-1 port " + std::to_string(k.mode1Port) + ", mode " + std::to_string(k.mode));
    manager_->SetMode1Port(k.mode1Port);
    const size_t before = engine_.Count();
    NewConnection(k.mode);
    ASSERT_EQ(engine_.Count(), before + 1);
    EXPECT_EQ(engine_.Last()->port, k.expected);
    // A direct connection's own port counts as the relay's.
    CTransConnection* direct = new CTransConnection();
    connections_.push_back(direct);
    direct->SetMode(k.mode);
    manager_->RequestUdxTcp(direct, "127.0.0.7", 7000);
    EXPECT_EQ(engine_.Last()->port, k.expected == 8886 ? 8886 : 7000);
  }
}

TEST_F(ConnectionTest, BrokenStreamReconnects) {
  CTransConnection* c = NewConnection();
  fake::Stream* s = Connect(c);
  engine_.Break(s);
  EXPECT_TRUE(sink_.Has("ConnectBroken"));
  EXPECT_TRUE(s->destroyed.load());
  fake::Stream* again = engine_.Last();
  ASSERT_NE(again, s);
  engine_.Answer(again, 0);
  EXPECT_TRUE(WaitFor([&] { return c->IsConnected(); }));
}

TEST_F(ConnectionTest, DirectConnectionOnlyEverUsesItsOwnAddress) {
  auto* c = new CTransConnection();
  c->SetCallback(&sink_);
  c->InitDirect("10.1.1.1", 4000);
  connections_.push_back(c);
  fake::Stream* s = engine_.Last();
  EXPECT_EQ(s->address + ":" + std::to_string(s->port), "10.1.1.1:4000");
  c->WakeUp();  // the readiness check while the connect is pending asks nothing new
  platform::SleepMs(30);
  EXPECT_EQ(engine_.Count(), 1u);
  engine_.Answer(s, 1);
  fake::Stream* again = engine_.Last();
  EXPECT_EQ(again->address + ":" + std::to_string(again->port), "10.1.1.1:4000");
}

TEST_F(ConnectionTest, OverdueConnectIsReissuedOncePerTimeoutAndALateStreamIsDropped) {
  CTransConnection* c = NewConnection();
  fake::Stream* first = engine_.Last();
  clock_.tick += 15000;
  manager_->DoThreadWork_TimerCheck();
  EXPECT_EQ(engine_.Count(), 1u);
  clock_.tick += 1;
  manager_->DoThreadWork_TimerCheck();
  ASSERT_EQ(engine_.Count(), 2u);
  clock_.tick += 1000;
  manager_->DoThreadWork_TimerCheck();
  EXPECT_EQ(engine_.Count(), 2u);  // not again a second later

  fake::Stream* second = engine_.Last();
  engine_.Answer(second, 0);
  ASSERT_TRUE(WaitFor([&] { return c->IsConnected(); }));
  engine_.Answer(first, 0);  // the late answer of the first attempt
  EXPECT_TRUE(first->destroyed.load());
  EXPECT_FALSE(second->destroyed.load());
  EXPECT_TRUE(c->IsConnected());
}

// An answer that comes after its module has gone reaches no module, not even a new one that took the
// old one's memory, and its overdue connect is not issued again; an answer while the engine stops is
// let go, since no stream may outlive the engine.
TEST_F(ConnectionTest, AConnectAnsweredAfterItsModuleWentOrWhileTheEngineStopsIsLetGo) {
  auto* gone = new CTransConnection();
  gone->Init(0, L"");
  fake::Stream* orphan = engine_.Last();
  ASSERT_NE(orphan, nullptr);
  gone->BeepOff();
  delete gone;
  CTransConnection* c = NewConnection();
  fake::Stream* own = engine_.Last();
  ASSERT_NE(own, orphan);
  engine_.Answer(orphan, 0);
  EXPECT_TRUE(orphan->destroyed.load());
  EXPECT_FALSE(c->HasStream());
  EXPECT_FALSE(sink_.Has("ConnectOk"));
  clock_.tick += 16000;
  manager_->DoThreadWork_TimerCheck();
  EXPECT_EQ(engine_.Count(), 3u);  // the live connection's attempt only
  EXPECT_EQ(manager_->PendingCount(), 1u);

  IUdxModule::DropAllStreams();
  fake::Stream* late = engine_.Last();
  engine_.Answer(late, 0);
  EXPECT_TRUE(late->destroyed.load());
  EXPECT_FALSE(c->HasStream());
  IUdxModule::AcceptStreams();
}
TEST_F(ConnectionTest, SelectedAgentIsReachedThroughAChannelTheRelayOpens) {
  manager_->SetAgentList({MakeAgent("far", "10.9.9.9", 9999, 1)});
  manager_->SetAgent("far");
  manager_->SetAgent("nobody");  // unknown: the choice before stays
  CTransConnection* c = NewConnection();
  fake::Stream* first = engine_.Last();
  EXPECT_EQ(first->address, "127.0.0.9");  // the first request goes to the relay data server
  c->WakeUp();                              // the readiness check asks for a channel
  ASSERT_TRUE(WaitFor([&] { return engine_.Count() == 2; }));
  fake::Stream* agentStream = engine_.Last();  // the agent client's stream to the relay data server
  EXPECT_EQ(agentStream->address, "127.0.0.9");
  engine_.Answer(agentStream, 0);
  ASSERT_TRUE(WaitFor([&] { return !agentStream->Codes().empty(); }));
  const auto sent = agentStream->SentCopy()[0].bytes;
  auto request = relay::UnpackChannelRequest(sent.data(), sent.size());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->agentAddress, "10.9.9.9");
  EXPECT_EQ(request->agentPort, 9999);
  EXPECT_EQ(request->channelName.size(), 38u);
  engine_.Reply(agentStream, relay::PackChannelReply(relay::kChannelCreated, *request));
  ASSERT_TRUE(WaitFor([&] { return engine_.Count() == 3; }));
  fake::Stream* channel = engine_.Last();
  EXPECT_EQ(channel->address + ":" + std::to_string(channel->port), "10.9.9.9:9999");
  EXPECT_EQ(channel->channel, request->channelName);
  EXPECT_EQ(channel->User(), static_cast<IUdxModule*>(c)->Handle());
  EXPECT_EQ(engine_.ChannelCount(), 1u);
  engine_.Answer(channel, 0);
  EXPECT_TRUE(WaitFor([&] { return c->IsConnected(); }));
  engine_.Answer(first, 0);  // the relay's late answer does not replace the channel
  EXPECT_TRUE(first->destroyed.load());
}

TEST_F(ConnectionTest, TheManagersTimerChecksPendingConnectsEverySecond) {
  NewConnection();
  ASSERT_EQ(engine_.Count(), 1u);
  clock_.tick += 15001;
  EXPECT_TRUE(WaitFor([&] { return engine_.Count() == 2; }, testing_support::kLongWait));
}

TEST_F(ConnectionTest, SpeedTestEndsWithTheSentBytes) {
  CTransConnection* c = NewConnection();
  Connect(c);
  c->TestSpeed(0);
  ASSERT_TRUE(sink_.WaitPrefix("SpeedEnd"));
  EXPECT_TRUE(sink_.Has("SpeedStep"));
}

TEST_F(ConnectionTest, StoppingDuringASpeedTestSuppressesItsEnd) {
  CTransConnection* c = NewConnection();
  Connect(c);
  c->TestSpeed(30);
  ASSERT_TRUE(sink_.WaitPrefix("SpeedStep"));
  const uint32_t start = platform::GetTickCount();
  c->BeepOff();
  EXPECT_LT(platform::GetTickCount() - start, 5000u);
  EXPECT_FALSE(sink_.Has("SpeedEnd"));
}

// ---- the manager without a fixed relay data server ----

class MessageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Current() = &engine_;
    CUdxTcpManager::SetEngineFactory(&fake::Factory);
    manager_ = CUdxTcpManager::Instance();
    manager_->SetVarnelMsgServer("127.0.0.8", 7000);
    ASSERT_TRUE(manager_->BeepOn(8887));
    manager_->MessageClient()->SetDelays(20, 20);
  }
  void TearDown() override {
    if (connection_) {
      connection_->BeepOff();
      delete connection_;
    }
    CUdxTcpManager::Destroy();
    CUdxTcpManager::SetEngineFactory(nullptr);
  }
  fake::Engine engine_;
  CUdxTcpManager* manager_ = nullptr;
  CTransConnection* connection_ = nullptr;
};

std::vector<uint8_t> VarnelReply(int32_t result, const std::string& address, int32_t port) {
  relay::MsgReply reply;
  reply.type = 34;
  reply.result = result;
  reply.address = address;
  reply.serverPort = port;
  return relay::PackMsgReply(reply);
}

TEST_F(MessageClientTest, WaitingConnectionsGoToTheAnnouncedServerAfterRetries) {
  fake::Stream* msg = engine_.Last();
  ASSERT_EQ(msg->address + ":" + std::to_string(msg->port), "127.0.0.8:7000");
  connection_ = new CTransConnection();
  connection_->Init(0, L"");
  EXPECT_EQ(engine_.Count(), 1u);  // waits for the address
  engine_.Answer(msg, 0);
  ASSERT_TRUE(WaitFor([&] { return msg->Codes() == std::vector<int32_t>{34}; }));
  engine_.Reply(msg, VarnelReply(12, "", 0));
  ASSERT_TRUE(WaitFor([&] { return msg->Codes() == std::vector<int32_t>{34, 34}; }));
  engine_.Reply(msg, VarnelReply(1, "10.0.0.5", 9000));
  ASSERT_TRUE(WaitFor([&] { return engine_.Count() == 2; }));
  EXPECT_EQ(engine_.Last()->address + ":" + std::to_string(engine_.Last()->port), "10.0.0.5:9000");
  EXPECT_EQ(engine_.Last()->User(), static_cast<IUdxModule*>(connection_)->Handle());
}

TEST_F(MessageClientTest, UnreachableMessageServerMakesTheFirstAgentTheRelay) {
  manager_->SetAgentList({MakeAgent("x", "10.0.0.7", 7777, 1), MakeAgent("y", "10.0.0.8", 8888, 1)});
  engine_.Answer(engine_.Last(), 1);
  EXPECT_EQ(manager_->VarnelAddress(), "10.0.0.7");
  EXPECT_EQ(manager_->VarnelPort(), 7777);
}

TEST_F(MessageClientTest, FailedMessageServerIsRetriedAfterAPause) {
  manager_->MessageClient()->SetDelays(20, 300);
  fake::Stream* msg = engine_.Last();
  engine_.Answer(msg, 1);
  platform::SleepMs(100);
  EXPECT_EQ(engine_.Count(), 1u);  // no spinning on a dead server
  ASSERT_TRUE(WaitFor([&] { return engine_.Count() == 2; }));
  EXPECT_EQ(engine_.Last()->port, 7000);
}

TEST_F(MessageClientTest, AgentEntriesUpdateByNameAndReachTheManagerAtTheEnd) {
  fake::Stream* msg = engine_.Last();
  engine_.Answer(msg, 0);
  auto entry = [&](const std::string& name, const std::string& address, int32_t port, int32_t result) {
    relay::MsgReply reply;
    reply.type = 24;
    reply.result = result;
    reply.agentName = name;
    reply.address = address;
    reply.agentPort = port;
    engine_.Reply(msg, relay::PackMsgReply(reply));
  };
  entry("a", "10.0.0.1", 1, 1);
  entry("a", "10.0.0.2", 2, 1);
  EXPECT_EQ(manager_->AgentCount(), 0u);
  entry("", "", 0, 14);
  ASSERT_EQ(manager_->AgentCount(), 1u);
  EXPECT_EQ(AgentAddress(manager_->GetAgentList()[0]), "10.0.0.2");
}

}  // namespace
