// Streams, callbacks and destruction across the engine's threads, also run under the race detector.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/tests/engine_fixture.h"
#include "outside/fastudx/tests/test_support.h"
#include "outside/fastudx/tests/tsan_suppressions.h"

namespace {

using namespace udxtest;

TEST_F(EnginePair, MessagesArriveWholeAndInOrder) {
  Open();
  std::vector<std::string> sent;
  for (size_t n : {1u, 8u, 2060u, 65536u, 200000u, 3u << 20, 5u}) sent.push_back(MakeData(n, static_cast<uint32_t>(n)));
  for (auto& m : sent) ASSERT_TRUE(c->SendMsg(m.data(), static_cast<int>(m.size())));
  ASSERT_TRUE(WaitUntil([&] { return serverSink.MessageCount() == sent.size(); }));
  EXPECT_EQ(serverSink.Messages(), sent);
  // And back the other way.
  ASSERT_TRUE(s->SendMsg("reply", 5));
  ASSERT_TRUE(WaitUntil([&] { return clientSink.MessageCount() == 1; }));
  EXPECT_EQ(clientSink.Messages()[0], "reply");
  EXPECT_TRUE(c->IsConnected());
  EXPECT_GE(s->GetStats()->GetBytesRecv(), static_cast<int64_t>((3u << 20) + 200000));
}

TEST_F(EnginePair, PeerDestroyIsReportedAsBroken) {
  Open();
  s->Destroy();
  ASSERT_TRUE(clientSink.log.WaitFor("broken", 10000));
  EXPECT_FALSE(c->IsConnected());
  EXPECT_FALSE(c->SendMsg("x", 1) && c->IsConnected());
}

TEST_F(EnginePair, DestroyFromInsideACallback) {
  Open();
  std::atomic<int> reads{0};
  serverSink.onRead = [&](IUdxTcp* stream, const uint8_t*, int) {
    if (reads++ == 0) stream->Destroy();
  };
  ASSERT_TRUE(c->SendMsg("one", 3));
  ASSERT_TRUE(c->SendMsg("two", 3));
  ASSERT_TRUE(clientSink.log.WaitFor("broken"));
  EXPECT_EQ(reads.load(), 1);
}

TEST_F(EnginePair, NoCallbackAfterDestroyReturns) {
  Open();
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
  std::atomic<bool> inside{false};
  serverSink.onRead = [&](IUdxTcp*, const uint8_t*, int) {
    inside = true;
    if (destroyed) ++late;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (destroyed) ++late;
    inside = false;
  };
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      c->SendMsg("m", 1);
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  s->Destroy();  // waits for the callback in progress
  destroyed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  flood.join();
  EXPECT_EQ(late.load(), 0);
}

TEST_F(EnginePair, NoFileCallbackAfterSinkCleared) {
  Open();
  // Small enough to finish well inside the limit under the race detector on a loaded machine.
  std::string data = MakeData(1 << 20, 9);
  WriteAll(src / "f.bin", data);
  ASSERT_NE(c->SendFile((src / "f.bin").c_str()), 0);
  ASSERT_TRUE(serverFiles.log.WaitFor("new:"));
  s->SetFileSink(nullptr);
  size_t seen = serverFiles.log.Events().size();
  ASSERT_TRUE(clientFiles.log.WaitFor("done:", 60000));
  EXPECT_EQ(serverFiles.log.Events().size(), seen);
}

TEST_F(EnginePair, EngineDestroyEndsEverythingWithoutCallbacks) {
  Open();
  std::atomic<bool> gone{false};
  std::atomic<int> late{0};
  clientSink.onRead = [&](IUdxTcp*, const uint8_t*, int) {
    if (gone) ++late;
  };
  clientSink.onBroken = [&](IUdxTcp*) {
    if (gone) ++late;
  };
  for (int i = 0; i < 200; ++i) s->SendMsg("tick", 4);
  client->Destroy();
  gone = true;
  client = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(late.load(), 0);
}

TEST_F(EnginePair, ConnectsToAPortThatNeverAnswersFailEachTimeAndLeaveTheEngineWorking) {
  // A relay that stopped: its port is held (no refusal comes back) but nothing answers. A connect time
  // longer than the transport's own three seconds of attempts, round after round, as a caller that
  // keeps retrying does; each attempt ends in a time-out and a live peer still connects afterwards.
  sockaddr_in at{};
  int silent = udxtest::BindSilentUdp(&at);
  ASSERT_GE(silent, 0);
  constexpr int kAttempts = 4;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < kAttempts; ++i)
      ASSERT_NE(client->Connect("127.0.0.1", ntohs(at.sin_port), 0, nullptr, 0, 0, 0, 35, nullptr, 0, 0), nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto events = clientSink.log.Events();
          return std::count(events.begin(), events.end(), "connect:1") == round * kAttempts;
        },
        15000))
        << clientSink.log.Joined();
    // The transport frees a closed socket's object about a second later; a new one may take its memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const size_t before = clientSink.log.Events().size();
    ASSERT_NE(client->Connect("127.0.0.1", PortOf(server), 0, nullptr, 0, 0, 0, 35, nullptr, 0, 0), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return clientSink.log.Events().size() > before; }, 10000));
    EXPECT_EQ(clientSink.log.Events()[before], "connect:0");
  }
  ::close(silent);
}

TEST(FastUdxEngine, EnginesDestroyedWhileTheirStreamsConnectEndCleanly) {
  // A program that quits while it still connects: the answer to the handshake may come in just as
  // the stream's socket is closed. Several at once, with the destroy swept across the handshake.
  IUdxEngine* server = CreateFastUdx();
  StreamSink serverSink;
  server->SetSink(&serverSink);
  ASSERT_TRUE(server->Create("127.0.0.1", 0));
  ASSERT_TRUE(server->Listen(&serverSink));
  const int port = PortOf(server);
  constexpr int kThreads = 8, kRounds = 25;
  std::atomic<int> ended{0};
  std::vector<std::thread> quitters;
  for (int t = 0; t < kThreads; ++t) {
    quitters.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        StreamSink sink;
        IUdxEngine* client = CreateFastUdx();
        client->SetSink(&sink);
        if (!client->Create("127.0.0.1", 0)) {
          client->Destroy();
          continue;
        }
        client->Connect("127.0.0.1", port, 0, nullptr, 0, 0, 0, 50, nullptr, 0, 0);
        std::this_thread::sleep_for(std::chrono::microseconds((i * 97 + t * 251) % 1500));
        client->Destroy();
        ++ended;
      }
    });
  }
  for (auto& q : quitters) q.join();
  EXPECT_EQ(ended.load(), kThreads * kRounds);
  // The listening side is none the worse for it.
  StreamSink sink;
  IUdxEngine* client = CreateFastUdx();
  client->SetSink(&sink);
  ASSERT_TRUE(client->Create("127.0.0.1", 0));
  client->Connect("127.0.0.1", port, 0, nullptr, 0, 0, 0, 50, nullptr, 0, 0);
  EXPECT_TRUE(sink.log.WaitFor("connect:"));
  EXPECT_TRUE(sink.log.Has("connect:0")) << sink.log.Joined();
  client->Destroy();
  server->Destroy();
}

TEST(FastUdxEngine, ItsSocketIsCloseOnExec) {
  IUdxEngine* e = CreateFastUdx();
  ASSERT_TRUE(e->Create("127.0.0.1", 0));
  int port = PortOf(e);
  // Find the UDP socket bound to the engine's port among this process's descriptors.
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    int type = 0;
    socklen_t tlen = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0 || at.sin_family != AF_INET) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_DGRAM) continue;
    if (ntohs(at.sin_port) != port) continue;
    ++found;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_EQ(found, 1);
  e->Destroy();
}

TEST(FastUdxEngine, CreateFailsWhenThePortIsTaken) {
  IUdxEngine* a = CreateFastUdx();
  IUdxEngine* b = CreateFastUdx();
  ASSERT_TRUE(a->Create("", 0));
  int port = PortOf(a);
  EXPECT_FALSE(b->Create("", port));
  // A plain UDP socket of another owner holds a port as well.
  sockaddr_in at{};
  int fd = udxtest::BindSilentUdp(&at);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(b->Create("127.0.0.1", ntohs(at.sin_port)));
  ::close(fd);
  EXPECT_TRUE(b->Create("", 0));
  EXPECT_NE(PortOf(b), port);
  a->Destroy();
  b->Destroy();
}

}  // namespace
