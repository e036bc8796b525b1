/*
 * Each test gets two fresh engines, the server already listening, and calls Open itself when it
 * needs a connected stream. Open leaves the two ends in c and s, with sinks that log their events.
 * Files sent from c are written to src by the test and arrive in dir.
 */
#pragma once
// A listening engine and a connecting one in one process over loopback, for the engine tests.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/tests/test_support.h"

namespace udxtest {

namespace fs = std::filesystem;

inline uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

class TempFolder {
 public:
  TempFolder() {
    std::string t = (fs::temp_directory_path() / "fastudx-test-XXXXXX").string();
    // mkdtemp fills in the X's inside t itself, so the template must be writable; path_ keeps a
    // copy.
    path_ = mkdtemp(t.data());
  }
  ~TempFolder() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class EnginePair : public ::testing::Test {
 protected:
  void SetUp() override {
    server = CreateFastUdx();
    client = CreateFastUdx();
    ASSERT_TRUE(server && client);
    server->SetSink(&serverSink);
    client->SetSink(&clientSink);
    ASSERT_TRUE(server->Create("127.0.0.1", 0));
    ASSERT_TRUE(client->Create("127.0.0.1", 0));
    ASSERT_TRUE(server->Listen(&serverSink));
  }
  // Runs before the members are destroyed, so the engines go while their sinks still exist.
  void TearDown() override {
    if (client) client->Destroy();
    if (server) server->Destroy();
  }
  // Connects and attaches both ends with their file sinks.
  void Open() {
    ASSERT_NE(client->Connect("127.0.0.1", PortOf(server), 0, this, 0, 0, 0, 50, nullptr, 0, 0), nullptr);
    // Any result ends this wait, so a failed connect shows at once, not as a time-out.
    ASSERT_TRUE(clientSink.log.WaitFor("connect:"));
    ASSERT_TRUE(clientSink.log.Has("connect:0")) << clientSink.log.Joined();
    c = clientSink.Connected();
    ASSERT_TRUE(WaitUntil([&] { return serverSink.Accepted() != nullptr; }));
    s = serverSink.Accepted();
    EXPECT_EQ(c->GetUserData(), this);
    c->Attach();
    c->SetFileSink(&clientFiles);
    s->SetFileSink(&serverFiles);
    // Only s gets a folder; a test that sends towards c sets one there first.
    s->SetRecvFolder(dir.path().c_str());
  }

  IUdxEngine* server = nullptr;
  IUdxEngine* client = nullptr;
  StreamSink serverSink, clientSink;
  FileSink serverFiles, clientFiles;
  IUdxTcp* c = nullptr;
  IUdxTcp* s = nullptr;
  TempFolder dir, src;
};

}  // namespace udxtest
