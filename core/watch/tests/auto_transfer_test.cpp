// The watched-folder upload on a real folder, with a recording queue in the transfer manager's place and
// the period and quiet time in milliseconds. The queue stands in for the transfer manager: a test marks
// a handed-over packet completed as the manager does when its upload finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "core/tasks/file_packet.h"
#include "core/tasks/transfer_interfaces.h"
#include "core/watch/auto_transfer_manager.h"
#include "foundation/base/text_convert.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/testing/temp_dir.h"
#include "foundation/testing/wait_for.h"
#include "platform/sync/thread.h"

namespace fs = std::filesystem;
using testing_support::WaitFor;
using testing_support::WriteFile;

namespace {

class RecordingQueue : public ITransferManage {
 public:
  void PostTransferMsg(CTransferMsg* message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_EQ(message->type, enNewFilePacket);
      packets_.push_back(message->packet);
    }
    CTransferMsgPool::Instance()->ReleaseItem(message);
  }
  std::vector<CFilePacket*> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  size_t Count() { return Packets().size(); }
  // Completes the packets handed over since the last call (earlier ones may already be freed).
  void CompleteAll() {
    const auto packets = Packets();
    for (; completed_ < packets.size(); ++completed_) packets[completed_]->completed.store(true);
  }

 private:
  std::mutex mutex_;
  std::vector<CFilePacket*> packets_;
  size_t completed_ = 0;
};

class WatchedFolder : public ::testing::Test {
 protected:
  static constexpr uint32_t kQuiet = 150;
  void SetUp() override {
    folder = dir.path() + "/data/";
    fs::create_directories(folder + "sub");
    manager.SetTiming(10, kQuiet);
    manager.SetTransferManage(&queue);
    manager.BeepOn(nullptr);
  }
  void TearDown() override { manager.BeepOff(); }
  std::wstring Local() const { return Utf8ToWide(folder); }
  // Nothing more is handed over for a while.
  void ExpectNoMoreThan(size_t count) {
    platform::SleepMs(kQuiet * 3);
    EXPECT_EQ(queue.Count(), count);
  }

  testing_support::TempDir dir;
  std::string folder;
  RecordingQueue queue;
  CAutoTransferManager manager;
};

TEST_F(WatchedFolder, QuietFileBecomesOneUploadPacketIntoTheMatchingRemoteFolder) {
  manager.WatchFolder(Local(), L"proj\\data\\");
  WriteFile(folder + "sub/a.txt", "a");
  WriteFile(folder + "top.txt", "t");
  ASSERT_TRUE(WaitFor([&] { return queue.Count() >= 2; }, testing_support::kLongWait));
  ExpectNoMoreThan(2);
  std::map<std::wstring, std::wstring> uploads;  // local file -> remote folder
  for (CFilePacket* p : queue.Packets()) {
    EXPECT_EQ(p->kind.load(), enUpload);
    EXPECT_TRUE(p->fileFlag);
    EXPECT_TRUE(p->localPath.empty());
    ASSERT_EQ(p->fileList.size(), 1u);
    EXPECT_FALSE(p->fileList[0].isFolder);
    uploads[p->fileList[0].name] = p->remotePath;
  }
  EXPECT_EQ(uploads, (std::map<std::wstring, std::wstring>{{Local() + L"sub/a.txt", L"proj\\data\\sub\\"},
                                                          {Local() + L"top.txt", L"proj\\data\\"}}));
  // Finished uploads leave the table.
  queue.CompleteAll();
  EXPECT_TRUE(WaitFor([&] { return manager.ChangeCount() == 0; }, testing_support::kLongWait));
}

TEST_F(WatchedFolder, FileWrittenAgainAndAgainIsUploadedOnceItStops) {
  manager.SetTiming(10, 800);  // room for a loaded machine between the writes
  manager.WatchFolder(Local(), L"r\\");
  for (int i = 0; i < 12; ++i) {
    WriteFile(folder + "busy.txt", std::to_string(i));
    platform::SleepMs(100);
    ASSERT_EQ(queue.Count(), 0u) << "write " << i;
  }
  ASSERT_TRUE(WaitFor([&] { return queue.Count() >= 1; }, testing_support::kLongWait));
  ExpectNoMoreThan(1);
}

TEST_F(WatchedFolder, ChangeDuringAnUploadGivesExactlyOneMoreAfterIt) {
  manager.WatchFolder(Local(), L"r\\");
  WriteFile(folder + "f.txt", "1");
  ASSERT_TRUE(WaitFor([&] { return queue.Count() >= 1; }, testing_support::kLongWait));
  WriteFile(folder + "f.txt", "2");
  WriteFile(folder + "f.txt", "3");
  ExpectNoMoreThan(1);  // the first upload still runs
  queue.CompleteAll();
  ASSERT_TRUE(WaitFor([&] { return queue.Count() >= 2; }, testing_support::kLongWait));
  ExpectNoMoreThan(2);
  queue.CompleteAll();
  EXPECT_TRUE(WaitFor([&] { return manager.ChangeCount() == 0; }, testing_support::kLongWait));
  ExpectNoMoreThan(2);
}

TEST_F(WatchedFolder, RenamesAndRemovalsAreNotUploaded) {
  WriteFile(folder + "old.txt", "o");
  manager.WatchFolder(Local(), L"r\\");
  fs::rename(folder + "old.txt", folder + "new.txt");
  fs::remove(folder + "new.txt");
  ExpectNoMoreThan(0);
}

TEST_F(WatchedFolder, OnePairOneWatchDeadWatchReplacedAndUnwatchEndsUploads) {
  manager.WatchFolder(Local(), L"r\\");
  manager.WatchFolder(Local(), L"r\\");
  EXPECT_EQ(manager.WatchCount(), 1u);
  manager.WatchFolder(Local(), L"other\\");  // another pair
  EXPECT_EQ(manager.LiveWatchCount(), 2u);
  manager.UnwatchFolder(Local(), L"other\\");
  EXPECT_EQ(manager.WatchCount(), 1u);

  // A folder that is not there yet: a dead entry, replaced by a working watch once it can be had.
  const std::wstring later = Utf8ToWide(dir.path() + "/later/");
  manager.WatchFolder(later, L"l\\");
  EXPECT_EQ(manager.WatchCount(), 2u);
  EXPECT_EQ(manager.LiveWatchCount(), 1u);
  fs::create_directories(dir.path() + "/later");
  manager.WatchFolder(later, L"l\\");
  EXPECT_EQ(manager.WatchCount(), 2u);
  EXPECT_EQ(manager.LiveWatchCount(), 2u);
  WriteFile(dir.path() + "/later/x.txt", "x");
  ASSERT_TRUE(WaitFor([&] { return queue.Count() >= 1; }, testing_support::kLongWait));

  // A watched folder that goes leaves a dead entry that unwatch frees.
  fs::remove_all(dir.path() + "/later");
  EXPECT_TRUE(WaitFor([&] { return manager.LiveWatchCount() == 1; }, testing_support::kLongWait));
  manager.UnwatchFolder(later, L"l\\");
  EXPECT_EQ(manager.WatchCount(), 1u);

  manager.UnwatchFolder(Local(), L"r\\");
  EXPECT_EQ(manager.WatchCount(), 0u);
  WriteFile(folder + "after.txt", "a");
  ExpectNoMoreThan(1);
}

}  // namespace
