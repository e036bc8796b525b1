// The automatic download's table and its repetition, with the interval and the period in milliseconds
// and a recording queue in the transfer manager's place.
#include <gtest/gtest.h>

#include <atomic>

#include <mutex>
#include <vector>

#include "core/autodownload/auto_download_manager.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/transfer_msg.h"
#include "foundation/testing/manual_clock.h"
#include "foundation/testing/wait_for.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

namespace {

struct HandOver {
  CFilePacket* packet;
  int32_t type;
  uint32_t tick;
};

class RecordingQueue : public ITransferManage {
 public:
  void PostTransferMsg(CTransferMsg* message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back({message->packet, message->type, platform::GetTickCount()});
    }
    CTransferMsgPool::Instance()->ReleaseItem(message);
  }
  std::vector<HandOver> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t CountOf(CFilePacket* packet) {
    size_t n = 0;
    for (const auto& h : Seen()) n += h.packet == packet ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<HandOver> seen_;
};

class AutoDownload : public ::testing::Test {
 protected:
  static constexpr uint32_t kInterval = 150;
  static constexpr uint32_t kStampLagMs = 20;
  void SetUp() override {
    manager.SetTransferManage(&queue);
    manager.SetInterval(kInterval);
    a = CFilePacketManager::Instance()->CreateFilePacket();
    b = CFilePacketManager::Instance()->CreateFilePacket();
    a->kind = enAutoDownload;
    b->kind = enAutoUpload;
  }
  void TearDown() override {
    manager.BeepOff();
    CFilePacketManager::Instance()->DeleteFilePacket(a);
    CFilePacketManager::Instance()->DeleteFilePacket(b);
  }
  RecordingQueue queue;
  CAutoDownloadManager manager;
  CFilePacket* a = nullptr;
  CFilePacket* b = nullptr;
};

TEST_F(AutoDownload, TableKeepsOneEntryPerPacketAndIgnoresNullAndAbsent) {
  manager.AddFilePacket(a);
  manager.AddFilePacket(a);
  manager.AddFilePacket(nullptr);
  EXPECT_EQ(manager.Packets(), std::vector<CFilePacket*>{a});
  manager.RemoveFilePacket(b);
  manager.RemoveFilePacket(nullptr);
  EXPECT_EQ(manager.Packets(), std::vector<CFilePacket*>{a});
  manager.RemoveFilePacket(a);
  EXPECT_TRUE(manager.Packets().empty());
}

TEST_F(AutoDownload, PacketIsHandedOnAgainEveryIntervalAsANewPacketMessage) {
  const uint32_t added = platform::GetTickCount();
  manager.AddFilePacket(a);
  ASSERT_TRUE(manager.Start(10));
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.CountOf(a) >= 3; }, testing_support::kLongWait));
  const auto seen = queue.Seen();
  // The creator handed it over at the add: the first repetition waits a whole interval.
  EXPECT_GE(seen[0].tick - added, kInterval);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].type, enNewFilePacket);
    EXPECT_EQ(seen[i].packet, a);
    // The queue stamps a hand-over after the manager took its time (a log line and a record from the
    // pool lie between), so that one late stamp shortens the next gap it sees by that much.
    if (i > 0) {
      EXPECT_GE(seen[i].tick - seen[i - 1].tick + kStampLagMs, kInterval);
    }
  }
}

TEST_F(AutoDownload, AddingAgainKeepsTheFirstTime) {
  manager.AddFilePacket(a);
  platform::SleepMs(100);
  manager.AddFilePacket(a);  // would push the repetition 100 ms later if it counted
  const uint32_t second = platform::GetTickCount();
  ASSERT_TRUE(manager.Start(5));
  ASSERT_TRUE(testing_support::WaitFor([&] { return queue.CountOf(a) >= 1; }, testing_support::kLongWait));
  EXPECT_LT(queue.Seen()[0].tick - second, kInterval - 20);
}

TEST_F(AutoDownload, PacketsDueTogetherGoInPointerOrderAndARemovedOneNeverAgain) {
  CFilePacket* low = a < b ? a : b;
  CFilePacket* high = a < b ? b : a;
  // Both are stamped at one tick, and fall due together at each interval the clock moves on.
  testing_support::ManualClock clock;
  manager.SetClock(&clock);
  manager.AddFilePacket(high);
  manager.AddFilePacket(low);
  ASSERT_TRUE(manager.Start(10));
  for (size_t due = 2; due <= 4; due += 2) {
    clock.tick += kInterval;
    ASSERT_TRUE(testing_support::WaitFor([&] { return queue.Seen().size() >= due; }, testing_support::kLongWait));
  }
  const auto seen = queue.Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i + 1 < 4; i += 2) {
    EXPECT_EQ(seen[i].packet, low);
    EXPECT_EQ(seen[i + 1].packet, high);
  }
  manager.RemoveFilePacket(low);
  for (size_t due = 5; due <= 6; ++due) {
    clock.tick += kInterval;
    ASSERT_TRUE(testing_support::WaitFor([&] { return queue.Seen().size() >= due; }, testing_support::kLongWait));
  }
  EXPECT_EQ(queue.CountOf(low), 2u);
  EXPECT_EQ(queue.CountOf(high), 4u);
}

TEST_F(AutoDownload, StopEmptiesTheTable) {
  manager.AddFilePacket(a);
  ASSERT_TRUE(manager.Start(10));
  manager.BeepOff();
  EXPECT_TRUE(manager.Packets().empty());
  EXPECT_FALSE(manager.IsRunning());
}

}  // namespace
