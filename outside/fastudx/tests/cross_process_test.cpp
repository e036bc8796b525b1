// An engine in a second process (the test peer) over loopback.
#include <gtest/gtest.h>

#include <filesystem>

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/tests/peer_process.h"
#include "outside/fastudx/tests/test_support.h"

namespace {

using namespace udxtest;
namespace fs = std::filesystem;

class CrossProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "fastudx-peer-XXXXXX").string();
    folder = mkdtemp(t.data());
    peer = std::make_unique<PeerProcess>(std::vector<std::string>{folder});
    ASSERT_GT(peer->port(), 0);
    engine = CreateFastUdx();
    engine->SetSink(&sink);
    ASSERT_TRUE(engine->Create("127.0.0.1", 0));
    engine->Connect("127.0.0.1", peer->port(), 0, nullptr, 0, 0, 0, 50, nullptr, 0, 0);
    ASSERT_TRUE(sink.log.WaitFor("connect:"));
    stream = sink.Connected();
    ASSERT_NE(stream, nullptr) << sink.log.Joined();
    stream->Attach();
    stream->SetFileSink(&files);
  }
  void TearDown() override {
    if (engine) engine->Destroy();
    peer.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  std::string folder;
  std::unique_ptr<PeerProcess> peer;
  IUdxEngine* engine = nullptr;
  StreamSink sink;
  FileSink files;
  IUdxTcp* stream = nullptr;
};

TEST_F(CrossProcess, MessagesAndFilesBothWays) {
  // The peer echoes every message.
  std::string big = MakeData(1 << 20, 3);
  ASSERT_TRUE(stream->SendMsg("hello", 5));
  ASSERT_TRUE(stream->SendMsg(big.data(), static_cast<int>(big.size())));
  ASSERT_TRUE(WaitUntil([&] { return sink.MessageCount() == 2; }));
  EXPECT_EQ(sink.Messages()[0], "hello");
  EXPECT_EQ(sink.Messages()[1], big);

  std::string data = MakeData(5 << 20, 21);
  std::string src = folder + "/../" + fs::path(folder).filename().string() + "-src.bin";
  WriteAll(src, data);
  ASSERT_NE(stream->SendFile(src.c_str()), 0);
  ASSERT_TRUE(files.log.WaitFor("done:", 20000));
  EXPECT_TRUE(files.log.Has("done:" + fs::path(src).filename().string() + ":1:0")) << files.log.Joined();
  EXPECT_EQ(ReadAll(folder + "/" + fs::path(src).filename().string()), data);

  // "GET <path>" makes the peer send that file back.
  std::string back = folder + "/back";
  fs::create_directory(back);
  stream->SetRecvFolder(back.c_str());
  std::string cmd = "GET " + src;
  ASSERT_TRUE(stream->SendMsg(cmd.data(), static_cast<int>(cmd.size())));
  ASSERT_TRUE(files.log.WaitFor("new:"));
  ASSERT_TRUE(WaitUntil([&] { return files.log.Events().size() >= 4; }, 20000)) << files.log.Joined();
  EXPECT_EQ(ReadAll(back + "/" + fs::path(src).filename().string()), data);
  fs::remove(src);
}

TEST_F(CrossProcess, SilentPeerIsReportedBrokenWithinTheLinkCheck) {
  stream->SetLinkCheck(1, 2, 10);  // broken after 1 s without a word
  ASSERT_TRUE(stream->SendMsg("ping", 4));
  ASSERT_TRUE(WaitUntil([&] { return sink.MessageCount() == 1; }));
  // An idle but living peer keeps the link.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(sink.log.Has("broken"));
  auto start = Clock::now();
  peer->Kill();
  ASSERT_TRUE(sink.log.WaitFor("broken", 5000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(FastUdxEngineStop, AListeningEngineDestroyedWhileAPeerConnectsEndsCleanly) {
  // A relay server that stops while clients keep connecting: handshakes arrive as its engine goes,
  // and the last engine of a process takes the transport down with it. Round after round on one port.
  IUdxEngine* probe = CreateFastUdx();
  ASSERT_TRUE(probe->Create("127.0.0.1", 0));
  const int port = PortOf(probe);
  probe->Destroy();
  PeerProcess peer({"--connect", std::to_string(port)});
  ASSERT_TRUE(peer.started());
  int served = 0, accepted = 0;
  for (int round = 0; round < 16; ++round) {
    StreamSink sink;
    IUdxEngine* server = CreateFastUdx();
    server->SetSink(&sink);
    // Another program may take the port meanwhile; then this round waits and the next tries again.
    if (server->Create("127.0.0.1", port) && server->Listen(&sink)) {
      ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(60 + (round * 37) % 200));
      if (sink.Accepted()) ++accepted;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server->Destroy();
  }
  EXPECT_GE(served, 8);
  EXPECT_GT(accepted, 0);  // the peer did reach the engine
}

}  // namespace
