// Files, rates and connects between two engines in one process over loopback.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/tests/engine_fixture.h"
#include "outside/fastudx/tests/test_support.h"

namespace {

using namespace udxtest;
namespace fs = std::filesystem;

TEST_F(EnginePair, ConnectFailuresAreReportedLater) {
  // Nothing listens on the client's own port: the answer is a time-out within the connect time.
  auto start = Clock::now();
  ASSERT_NE(server->Connect("127.0.0.1", PortOf(client), 0, nullptr, 0, 0, 0, 5, nullptr, 0, 0), nullptr);
  ASSERT_TRUE(serverSink.log.WaitFor("connect:", 5000));
  EXPECT_EQ(serverSink.log.Events()[0], "connect:1");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // A bad address and a channel that was never registered.
  client->Connect("no.such.host.invalid", 1, 0, nullptr, 0, 0, 0, 5, nullptr, 0, 0);
  ASSERT_TRUE(clientSink.log.WaitFor("connect:3"));
  client->Connect("127.0.0.1", PortOf(server), 0, nullptr, 0, 0, 0, 5, "{NOPE}", 0, 0);
  ASSERT_TRUE(clientSink.log.WaitFor("connect:4"));
  // A listener that refuses the stream.
  serverSink.acceptStreams = false;
  client->Connect("127.0.0.1", PortOf(server), 0, nullptr, 0, 0, 0, 20, nullptr, 0, 0);
  ASSERT_TRUE(clientSink.log.WaitFor("connect:2"));
}

TEST_F(EnginePair, ChannelNameReachesTheAcceptingSide) {
  ASSERT_TRUE(client->GetChannelTable()->Register("127.0.0.1", PortOf(server), "{CH-1}"));
  client->Connect("127.0.0.1", PortOf(server), 0, nullptr, 0, 0, 0, 50, "{CH-1}", 0, 0);
  ASSERT_TRUE(clientSink.log.WaitFor("connect:0"));
  ASSERT_TRUE(WaitUntil([&] { return serverSink.Accepted() != nullptr; }));
  EXPECT_STREQ(serverSink.Accepted()->GetChannelName(), "{CH-1}");
}

TEST_F(EnginePair, RawDataStopsBeingTakenWhenTheQueueIsFull) {
  Open();
  c->GetOptions()->sendRate = 200 * 1024;
  std::string block = MakeData(10104, 1);
  int64_t taken = 0;
  int zeros = 0;
  auto end = Clock::now() + std::chrono::seconds(5);
  while (zeros == 0 && Clock::now() < end) {
    int n = c->SendRaw(block.data(), static_cast<int>(block.size()));
    if (n == 0) ++zeros;
    taken += n;
  }
  EXPECT_EQ(zeros, 1);
  // The waiter returns; later the queue drains and takes data again.
  auto before = Clock::now();
  c->GetWaiter()->Wait(100);
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(1000));
  c->GetOptions()->sendRate = 0;
  EXPECT_TRUE(WaitUntil([&] { return s->GetStats()->GetBytesRecv() == taken; }));
  EXPECT_GT(c->SendRaw(block.data(), static_cast<int>(block.size())), 0);
  EXPECT_EQ(serverSink.MessageCount(), 0u);  // raw data is never a message
}

TEST_F(EnginePair, FileArrivesWholeWithItsEvents) {
  Open();
  std::string data = MakeData(6 << 20, 7);
  WriteAll(src / "scene.bin", data);
  c->GetStats()->Reset();
  ASSERT_NE(c->SendFile((src / "scene.bin").c_str()), 0);
  EXPECT_EQ(c->SendFile((src / "scene.bin").c_str()), 0) << "one file at a time";
  EXPECT_EQ(c->GetSendFileSize(), static_cast<int64_t>(data.size()));
  ASSERT_TRUE(clientFiles.log.WaitFor("done:", 20000)) << clientFiles.log.Joined();
  ASSERT_TRUE(serverFiles.log.WaitFor("done:"));
  EXPECT_EQ(clientFiles.log.Events(), (std::vector<std::string>{"begin:scene.bin", "done:scene.bin:1:0"}));
  EXPECT_EQ(serverFiles.log.Events(),
            (std::vector<std::string>{"new:scene.bin:" + std::to_string(data.size()), "done:scene.bin:1:0"}));
  std::string got = ReadAll(dir / "scene.bin");
  EXPECT_EQ(got.size(), data.size());
  EXPECT_EQ(Crc(got), Crc(data));
  EXPECT_EQ(s->GetRecvFileSize(), static_cast<int64_t>(data.size()));
  EXPECT_GE(c->GetStats()->GetBytesSent(), static_cast<int64_t>(data.size()));
  // A missing file does not start.
  EXPECT_EQ(c->SendFile((src / "missing").c_str()), 0);
}

TEST_F(EnginePair, ReceivePathSetDuringNewFileIsUsed) {
  Open();
  serverFiles.onNewFile = [&](const char* name, int64_t) {
    s->SetRecvPath((dir / (std::string("renamed-") + name)).c_str());
  };
  std::string data = MakeData(100000, 3);
  WriteAll(src / "a.txt", data);
  ASSERT_NE(c->SendFile((src / "a.txt").c_str()), 0);
  ASSERT_TRUE(serverFiles.log.WaitFor("done:"));
  EXPECT_EQ(ReadAll(dir / "renamed-a.txt"), data);
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  // The path was for that file only: the next file goes to the folder again.
  serverFiles.onNewFile = nullptr;
  ASSERT_TRUE(clientFiles.log.WaitFor("done:"));
  WriteAll(src / "b.txt", data);
  ASSERT_NE(c->SendFile((src / "b.txt").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "b.txt") && ReadAll(dir / "b.txt") == data; }));
}

TEST_F(EnginePair, PartialFileResumesFromItsLength) {
  Open();
  std::string data = MakeData(3 << 20, 11);
  WriteAll(src / "big.bin", data);
  WriteAll(dir / "big.bin", data.substr(0, 1000000));
  ASSERT_NE(c->SendFile((src / "big.bin").c_str()), 0);
  ASSERT_TRUE(clientFiles.log.WaitFor("done:"));
  ASSERT_TRUE(serverFiles.log.WaitFor("done:"));
  EXPECT_EQ(clientFiles.log.Events(),
            (std::vector<std::string>{"begin:big.bin", "continue:1000000", "done:big.bin:1:0"}));
  EXPECT_EQ(serverFiles.log.Events()[1], "continue:1000000");
  EXPECT_EQ(Crc(ReadAll(dir / "big.bin")), Crc(data));
  EXPECT_LT(c->GetStats()->GetBytesSent(), static_cast<int64_t>(data.size()));
}

TEST_F(EnginePair, PartialFileOfOtherContentStartsOver) {
  Open();
  std::string data = MakeData(2 << 20, 12);
  WriteAll(src / "x.bin", data);
  WriteAll(dir / "x.bin", MakeData(500000, 99));  // same name, other bytes
  ASSERT_NE(c->SendFile((src / "x.bin").c_str()), 0);
  ASSERT_TRUE(serverFiles.log.WaitFor("done:"));
  EXPECT_FALSE(serverFiles.log.Has("continue:"));
  EXPECT_EQ(ReadAll(dir / "x.bin"), data);
  // A longer file of that name is replaced, not appended to.
  ASSERT_TRUE(clientFiles.log.WaitFor("done:"));
  WriteAll(dir / "y.bin", MakeData(3 << 20, 5));
  WriteAll(src / "y.bin", data);
  ASSERT_NE(c->SendFile((src / "y.bin").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return serverFiles.log.Events().size() >= 4; }));
  EXPECT_EQ(ReadAll(dir / "y.bin"), data);
}

// A small file leaves with its offer: its bytes are sent while the receiver still decides where it goes
// (before the accept that a larger file waits for), and a partial copy there is replaced, not resumed.
TEST_F(EnginePair, SmallFileLeavesWithItsOfferAndReplacesAPartialCopy) {
  Open();
  const std::string data = MakeData(200000, 21);
  WriteAll(src / "small.bin", data);
  WriteAll(dir / "small.bin", data.substr(0, 50000));
  std::atomic<bool> sentBeforeAccept{false};
  serverFiles.onNewFile = [&](const char*, int64_t) {
    sentBeforeAccept = WaitUntil([&] { return c->GetStats()->GetBytesSent() >= static_cast<int64_t>(data.size()); });
  };
  ASSERT_NE(c->SendFile((src / "small.bin").c_str()), 0);
  ASSERT_TRUE(clientFiles.log.WaitFor("done:"));
  ASSERT_TRUE(serverFiles.log.WaitFor("done:"));
  EXPECT_TRUE(sentBeforeAccept);
  EXPECT_EQ(clientFiles.log.Events(), (std::vector<std::string>{"begin:small.bin", "done:small.bin:1:0"}));
  EXPECT_FALSE(serverFiles.log.Has("continue:"));
  EXPECT_EQ(ReadAll(dir / "small.bin"), data);
  // A longer copy is cut to the file, and an empty file arrives as one.
  serverFiles.onNewFile = nullptr;
  WriteAll(dir / "small.bin", MakeData(400000, 22));
  ASSERT_NE(c->SendFile((src / "small.bin").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return clientFiles.log.Events().size() == 4; }));
  EXPECT_EQ(ReadAll(dir / "small.bin"), data);
  WriteAll(src / "empty.bin", "");
  WriteAll(dir / "empty.bin", "old bytes");
  ASSERT_NE(c->SendFile((src / "empty.bin").c_str()), 0);
  ASSERT_TRUE(serverFiles.log.WaitFor("done:empty.bin:1:0"));
  EXPECT_EQ(ReadAll(dir / "empty.bin"), "");
}

TEST_F(EnginePair, CompressedFilesArriveIntact) {
  Open();
  c->SetMemoryZip(true);
  s->SetMemoryZip(true);
  std::string data = MakeData(4 << 20, 2, true);
  WriteAll(src / "z.txt", data);
  c->GetStats()->Reset();
  ASSERT_NE(c->SendFile((src / "z.txt").c_str()), 0);
  ASSERT_TRUE(serverFiles.log.WaitFor("done:z.txt:1:0"));
  EXPECT_EQ(ReadAll(dir / "z.txt"), data);
  // Only one side on: sent plainly and still intact.
  ASSERT_TRUE(clientFiles.log.WaitFor("done:"));
  s->SetMemoryZip(false);
  WriteAll(src / "z2.txt", data);
  ASSERT_NE(c->SendFile((src / "z2.txt").c_str()), 0);
  ASSERT_TRUE(serverFiles.log.WaitFor("done:z2.txt:1:0"));
  EXPECT_EQ(ReadAll(dir / "z2.txt"), data);
}

TEST_F(EnginePair, SenderCancelGivesPeerCanceledAndSenderAck) {
  Open();
  c->GetOptions()->sendRate = 1 << 20;
  std::string data = MakeData(8 << 20, 4);
  WriteAll(src / "c.bin", data);
  ASSERT_NE(c->SendFile((src / "c.bin").c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return s->GetStats()->GetBytesRecv() > 200000; }));
  EXPECT_FALSE(c->Cancel(false)) << "nothing arrives on the client";
  ASSERT_TRUE(c->Cancel(true));
  ASSERT_TRUE(clientFiles.log.WaitFor("cancelack"));
  ASSERT_TRUE(serverFiles.log.WaitFor("canceled"));
  EXPECT_FALSE(serverFiles.log.Has("done:"));
  EXPECT_FALSE(clientFiles.log.Has("done:"));
  // The partial file stays, and the next send resumes from it.
  uint64_t partial = fs::file_size(dir / "c.bin");
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, data.size());
  c->GetOptions()->sendRate = 0;
  ASSERT_NE(c->SendFile((src / "c.bin").c_str()), 0);
  ASSERT_TRUE(clientFiles.log.WaitFor("done:", 20000));
  EXPECT_TRUE(clientFiles.log.Has("continue:"));
  ASSERT_TRUE(serverFiles.log.WaitFor("done:"));
  EXPECT_EQ(Crc(ReadAll(dir / "c.bin")), Crc(data));
}

TEST_F(EnginePair, ReceiverCancelGivesSenderCanceledAndReceiverAck) {
  Open();
  c->SetRecvFolder(dir.path().c_str());
  s->GetOptions()->sendRate = 1 << 20;
  std::string data = MakeData(8 << 20, 6);
  WriteAll(src / "down.bin", data);
  ASSERT_NE(s->SendFile((src / "down.bin").c_str()), 0);
  ASSERT_TRUE(clientFiles.log.WaitFor("new:down.bin"));
  ASSERT_TRUE(WaitUntil([&] { return c->GetStats()->GetBytesRecv() > 200000; }));
  ASSERT_TRUE(c->Cancel(false));
  ASSERT_TRUE(clientFiles.log.WaitFor("cancelack"));
  ASSERT_TRUE(serverFiles.log.WaitFor("canceled"));
  EXPECT_FALSE(c->Cancel(false));
  EXPECT_FALSE(s->Cancel(true)) << "the sender's file is over";
  EXPECT_FALSE(clientFiles.log.Has("done:"));
}

// The limit is a ceiling: the file cannot arrive sooner than its size at the limit allows. The clock
// starts before the file is offered, so a slow machine only makes the transfer look slower.
TEST_F(EnginePair, SendRateLimitHolds) {
  Open();
  const int64_t rate = 3 << 20;
  c->GetOptions()->sendRate = rate;
  std::string data = MakeData(9 << 20, 8);
  WriteAll(src / "r.bin", data);
  auto start = Clock::now();
  ASSERT_NE(c->SendFile((src / "r.bin").c_str()), 0);
  ASSERT_TRUE(serverFiles.log.WaitFor("done:", 60000));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Loopback without a limit moves these 9 MiB in a small fraction of this.
  EXPECT_GT(secs, 0.8 * static_cast<double>(data.size()) / static_cast<double>(rate)) << secs;
}

// Messages of a few packets each, written as fast as the stream takes them: only a pause lets a short
// write leave at once, so the rate set just before the first one holds from the start. (A credit for
// every short write once let such a writer run at whatever loopback takes, tens of times the rate.)
TEST_F(EnginePair, SendRateLimitHoldsForShortMessagesFromTheStart) {
  Open();
  const int64_t rate = 256 << 10;
  c->GetOptions()->sendRate = rate;
  const std::string piece = MakeData(16 << 10, 9);  // about eleven packets
  const int pieces = 16;
  auto start = Clock::now();
  for (int i = 0; i < pieces; ++i) ASSERT_TRUE(c->SendMsg(piece.data(), static_cast<int>(piece.size())));
  const int64_t total = static_cast<int64_t>(piece.size()) * pieces;
  ASSERT_TRUE(WaitUntil([&] { return s->GetStats()->GetBytesRecv() == total; }, 20000));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // One burst after the pause at the start, then the rate: a slow machine only takes longer.
  EXPECT_GT(secs, 0.7 * static_cast<double>(total) / static_cast<double>(rate)) << secs;
}

TEST_F(EnginePair, UnknownFilesAreRefusedWithoutAReceivePlace) {
  Open();
  s->SetRecvFolder("");
  WriteAll(src / "n.bin", "hello");
  ASSERT_NE(c->SendFile((src / "n.bin").c_str()), 0);
  ASSERT_TRUE(clientFiles.log.WaitFor("error:"));
  EXPECT_EQ(clientFiles.log.Events().back(), "error:" + std::to_string(kUdxFileNoPath));
  EXPECT_TRUE(serverFiles.log.Has("error:"));
}

// An engine bound to an IPv6 address reaches IPv6 peers; a datagram size is set before Create only,
// within 576 to 1500 bytes, and a stream whose ends differ uses the smaller. Files arrive whole either way.
TEST(FastUdxEngine, IPv6AndSmallerDatagramsCarryAFileWhole) {
  struct Case {
    const char* address;
    int clientDatagram, serverDatagram;
  } cases[] = {{"::1", 0, 0}, {"127.0.0.1", 600, 0}, {"::1", 0, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.clientDatagram) + "/" + std::to_string(c.serverDatagram));
    IUdxEngine* server = CreateFastUdx();
    IUdxEngine* client = CreateFastUdx();
    StreamSink serverSink, clientSink;
    FileSink serverFiles, clientFiles;
    TempFolder dir, src;
    server->SetSink(&serverSink);
    client->SetSink(&clientSink);
    EXPECT_FALSE(client->SetDatagramSize(500));
    EXPECT_FALSE(client->SetDatagramSize(9000));
    ASSERT_TRUE(client->SetDatagramSize(c.clientDatagram));
    ASSERT_TRUE(server->SetDatagramSize(c.serverDatagram));
    ASSERT_TRUE(server->Create(c.address, 0));
    ASSERT_TRUE(client->Create(c.address, 0));
    EXPECT_FALSE(client->SetDatagramSize(1000)) << "after Create";
    EXPECT_EQ(server->GetLocalAddr()->sa_family, std::strchr(c.address, ':') ? AF_INET6 : AF_INET);
    ASSERT_TRUE(server->Listen(&serverSink));
    ASSERT_NE(client->Connect(c.address, PortOf(server), 0, nullptr, 0, 0, 0, 50, nullptr, 0, 0), nullptr);
    ASSERT_TRUE(clientSink.log.WaitFor("connect:"));
    ASSERT_TRUE(clientSink.log.Has("connect:0")) << clientSink.log.Joined();
    IUdxTcp* cs = clientSink.Connected();
    ASSERT_TRUE(WaitUntil([&] { return serverSink.Accepted() != nullptr; }));
    IUdxTcp* ss = serverSink.Accepted();
    sockaddr_in peer{};
    EXPECT_EQ(ss->GetPeerAddr(&peer), !std::strchr(c.address, ':'));
    cs->Attach();
    cs->SetFileSink(&clientFiles);
    ss->SetFileSink(&serverFiles);
    ss->SetRecvFolder(dir.path().c_str());
    const std::string data = MakeData(3 << 20, 11);
    WriteAll(src / "scene.bin", data);
    ASSERT_NE(cs->SendFile((src / "scene.bin").c_str()), 0);
    ASSERT_TRUE(serverFiles.log.WaitFor("done:", 20000)) << serverFiles.log.Joined();
    EXPECT_TRUE(serverFiles.log.Has("done:scene.bin:1:0")) << serverFiles.log.Joined();
    EXPECT_EQ(Crc(ReadAll(dir / "scene.bin")), Crc(data));
    client->Destroy();
    server->Destroy();
  }
}

TEST(FastUdxEngine, LibraryExportsOnlyItsFactory) {
  void* lib = dlopen(FASTUDX_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto factory = reinterpret_cast<IUdxEngine* (*)()>(dlsym(lib, "CreateFastUdx"));
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(dlsym(lib, "_ZN7fastudx10CUdxEngine6CreateEPKci"), nullptr);
  IUdxEngine* e = factory();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetLocalAddr(), nullptr);
  EXPECT_TRUE(e->Create("127.0.0.1", 0));
  EXPECT_EQ(e->GetLocalAddr()->sa_family, AF_INET);
  e->Destroy();
  dlclose(lib);
}

}  // namespace
