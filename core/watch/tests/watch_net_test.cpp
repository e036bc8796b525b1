// The watched-folder upload against the service program through the real transfer manager, scheduler,
// workers and library: the watch that a finished upload leaves, a file written again, and a burst of
// thousands of files at once. A counting queue forwards every hand-over to the transfer manager.
#include <chrono>
#include <fstream>
#include <mutex>

#include "core/scheduler/tests/transfer_fixture.h"
#include "core/watch/auto_transfer_manager.h"
#include "foundation/base/transfer_msg.h"

namespace transfer_test {
namespace {

class CountingQueue : public ITransferManage {
 public:
  void PostTransferMsg(CTransferMsg* message) override {
    if (message->packet != nullptr && !message->packet->fileList.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[message->packet->fileList.front().name];
    }
    CTransferManager::Instance()->PostTransferMsg(message);
  }
  std::map<std::wstring, int> Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  std::mutex mutex_;
  std::map<std::wstring, int> counts_;
};

class WatchNet : public TransferNet {
 protected:
  void SetUp() override {
    TransferNet::SetUp();
    watcher = CAutoTransferManager::Instance();
    watcher->SetTiming(50, 300);
    watcher->SetTransferManage(&queue);
    watcher->BeepOn(nullptr);
  }
  void TearDown() override {
    watcher->BeepOff();
    CAutoTransferManager::Destroy();
    TransferNet::TearDown();
  }
  CountingQueue queue;
  CAutoTransferManager* watcher = nullptr;
};

TEST_F(WatchNet, FinishedUploadLeavesItsFolderWatchedAndAFileChangedAgainGoesUpOnce) {
  const fs::path source = fs::path(dir.path()) / "src" / "scene";
  fs::create_directories(source / "sub");
  testing_support::WriteFile((source / "sub" / "a.txt").string(), "first");
  CFilePacket* up = app.Upload({Utf8ToWide(source.string()) + L"/"}, L"proj\\");
  ASSERT_NE(up, nullptr);
  up->watchAfterUpload = true;  // set before the scheduler can hand it to a worker: the post is queued
  ASSERT_TRUE(WaitComplete(up));
  ASSERT_TRUE(testing_support::WaitFor([&] { return watcher->LiveWatchCount() == 1; }, 10000));
  EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/scene/sub/a.txt").string()), "first");

  testing_support::WriteFile((source / "sub" / "a.txt").string(), "second");
  testing_support::WriteFile((source / "sub" / "a.txt").string(), "second, longer");
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return testing_support::ReadFile(UdxRemote("proj/scene/sub/a.txt").string()) == "second, longer"; },
      30000));
  ASSERT_TRUE(testing_support::WaitFor([&] { return watcher->ChangeCount() == 0; }, 30000));
  const std::wstring local = Utf8ToWide((source / "sub" / "a.txt").string());
  EXPECT_EQ(queue.Counts(), (std::map<std::wstring, int>{{local, 1}}));

  // Closed after writing nothing: notified, unchanged, not sent. A file written after it is handed over
  // later, so once that one went up the first was decided.
  { std::ofstream untouched((source / "sub" / "a.txt").string(), std::ios::app); }
  testing_support::WriteFile((source / "b.txt").string(), "b");
  const std::wstring b = Utf8ToWide((source / "b.txt").string());
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.Counts()[b] == 1 && watcher->ChangeCount() == 0; }, 30000));
  EXPECT_EQ(queue.Counts()[local], 1);

  // Its modification time changed alone: a write, sent again.
  fs::last_write_time(source / "sub" / "a.txt", fs::last_write_time(source / "sub" / "a.txt") + std::chrono::seconds(5));
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.Counts()[local] == 2 && watcher->ChangeCount() == 0; }, 30000));
  EXPECT_EQ(testing_support::ReadFile(UdxRemote("proj/scene/sub/a.txt").string()), "second, longer");
}

TEST_F(WatchNet, ThousandsOfFilesWrittenAtOnceAreAllUploadedNoneTwice) {
  const fs::path source = fs::path(dir.path()) / "burst";
  fs::create_directories(source);
  watcher->WatchFolder(Utf8ToWide(source.string()) + L"/", L"proj\\burst\\");
  constexpr int kFiles = 5000;
  std::map<std::string, std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = (i % 2 ? "d" + std::to_string(i % 7) + "/" : std::string()) + "f" + std::to_string(i);
    files[name] = "content " + std::to_string(i);
  }
  for (int d = 0; d < 7; ++d) fs::create_directories(source / ("d" + std::to_string(d)));
  for (const auto& [name, data] : files) testing_support::WriteFile((source / name).string(), data);

  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return watcher->ChangeCount() == 0 && queue.Counts().size() == files.size(); }, 240000))
      << queue.Counts().size() << " handed over, " << watcher->ChangeCount() << " in the table";
  const auto remote = ReadTree(UdxRemote("proj/burst"));
  std::vector<std::string> wrong;
  for (const auto& [name, data] : files) {
    auto it = remote.find(name);
    if (it == remote.end() || it->second != data) wrong.push_back(name + (it == remote.end() ? " missing" : " differs"));
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
  EXPECT_EQ(remote.size(), files.size());
  int twice = 0;
  for (const auto& [name, count] : queue.Counts()) twice += count > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0);
}

}  // namespace
}  // namespace transfer_test
