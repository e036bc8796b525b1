/*
 * Drives task states directly, with no worker or scheduler, and reads back their atomics, copied
 * texts and posted window messages. The fixture swaps the clock shared by all task states for a
 * manual one, so throttles and file tokens move only when a test advances the tick. The manager
 * tests install a recording history sink and compare the requests that task states and their
 * packets produce.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/harness/message_target.h"
#include "core/tasks/file_packet.h"
#include "core/tasks/task_history.h"
#include "core/tasks/task_state.h"
#include "foundation/testing/manual_clock.h"
#include "foundation/testing/wait_for.h"

namespace {

class TaskStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CTaskState::SetClock(&clock);
    // Updates are posted to this handle, so it has to be set before a test expects any message.
    task.window = target.Handle();
  }
  // The clock pointer is static and outlives the fixture; left in place, it would point to a
  // destroyed clock in the next test.
  void TearDown() override { CTaskState::SetClock(nullptr); }
  // The last post tick starts at 0, so a start of 100000 is already more than 600 ms later and the
  // first update is not held back.
  testing_support::ManualClock clock{100000};
  core_harness::CMessageTarget target;
  CTaskState task;
};

}  // namespace

TEST_F(TaskStateTest, StatusTable) {
  EXPECT_EQ(task.status.load(), enTaskWaiting);
  // Both kinds of connection failure count as a retry, which gives the 2 below.
  task.SetCurrentState(enTaskConnectError);
  task.SetCurrentState(enTaskConnectBroken);
  EXPECT_EQ(task.retryCount.load(), 2);
  EXPECT_EQ(task.status.load(), enTaskConnectBroken);
  task.SetCurrentState(enTaskConnected);  // only resets the retries
  EXPECT_EQ(task.retryCount.load(), 0);
  EXPECT_EQ(task.status.load(), enTaskConnectBroken);
  task.SetCurrentState(enTaskStopped);
  task.SetCurrentState(enTaskTransferring);  // refused while stopped
  EXPECT_EQ(task.status.load(), enTaskStopped);
  // These are the nearest values outside 0 to 13, one on each side; both must leave the status as
  // it was.
  task.SetCurrentState(14);
  task.SetCurrentState(-1);
  EXPECT_EQ(task.status.load(), enTaskStopped);
  task.SetCurrentState(enTaskFinished);
  EXPECT_TRUE(task.doneFlag.load());
  // Status 12 posts a repaint at once.
  EXPECT_TRUE(target.WaitForMessage(WM_TASK_UPDATE, enTaskRepaint, 0, testing_support::kLongWait));
}

TEST_F(TaskStateTest, FileProgressTokensBytesAndTexts) {
  const int32_t token = task.BeginFile(L"a.bin", 1000);
  EXPECT_EQ(task.status.load(), enTaskFileBegin);
  // A fraction above 1 is held at 1, so 1.5 reads as 100 percent. The first progress also moves
  // the status from file begin to transferring.
  task.OnFileProgress(token, 1.5f, 10, 1);
  EXPECT_EQ(task.status.load(), enTaskTransferring);
  EXPECT_FLOAT_EQ(task.progress.load(), 100.0f);
  EXPECT_EQ(task.fileDoneBytes.load(), 10u);
  task.OnFileProgress(token, 0.25f, 5000, 2);  // more than the file: text and percent, not bytes
  EXPECT_FLOAT_EQ(task.progress.load(), 25.0f);
  EXPECT_EQ(task.fileDoneBytes.load(), 10u);
  task.OnFileProgress(token + 1, 0.5f, 20, 3);  // stale token
  EXPECT_FLOAT_EQ(task.progress.load(), 25.0f);
  // Goes past the 700 ms text cache, so the text is built again from the latest fraction, 0.25.
  clock.tick += 1000;
  EXPECT_EQ(task.GetProgressText(), L"25.0%");

  clock.tick += 1;
  const int32_t empty = task.BeginFile(L"empty", 0);
  // With a size of 0 the stored percent is 100 at once, while the text still shows the fraction
  // that was reported.
  task.OnFileProgress(empty, 0.0f, 0, 4);
  EXPECT_FLOAT_EQ(task.progress.load(), 100.0f);
  clock.tick += 1000;
  EXPECT_EQ(task.GetProgressText(), L"0.0%");
  task.EndFile(empty);
  task.OnFileProgress(empty, 0.5f, 0, 5);  // after the end: dropped
  EXPECT_FLOAT_EQ(task.progress.load(), 100.0f);
  // Same millisecond, same token; the second begin still resets.
  const int32_t t1 = task.BeginFile(L"x", 10);
  // Leaves 5 bytes on the first file, so the 0 expected after the second begin proves a reset and
  // not just an initial value.
  task.OnFileProgress(t1, 0.5f, 5, 6);
  const int32_t t2 = task.BeginFile(L"y", 20);
  EXPECT_EQ(t1, t2);
  EXPECT_EQ(task.fileDoneBytes.load(), 0u);
  EXPECT_EQ(task.GetCurrentFile(), L"y");
}

TEST_F(TaskStateTest, FileBeginsWithin600msPostOneRepaint) {
  target.Clear();
  task.BeginFile(L"a", 1);
  clock.tick += 100;
  task.BeginFile(L"b", 1);
  target.Drain();
  EXPECT_EQ(target.Count(WM_TASK_UPDATE, enTaskRepaint), 1u);
  // This is 701 ms after the first post, since the begin at 100 ms posted nothing; that is above
  // 600, so a second repaint goes out.
  clock.tick += 601;
  task.BeginFile(L"c", 1);
  target.Drain();
  EXPECT_EQ(target.Count(WM_TASK_UPDATE, enTaskRepaint), 2u);
}

TEST_F(TaskStateTest, ErrorTextsStopAtTheHundredthAndResetClears) {
  // Counting from 1 makes the number in each name its position, so f99 is the last text kept and
  // f100 is counted without one.
  for (int i = 1; i <= 100; ++i) task.AddFileError(L"f" + std::to_wstring(i), L"e");
  EXPECT_EQ(task.errorCount.load(), 100);
  const std::string errors = task.GetErrorFiles();
  EXPECT_NE(errors.find("f99 [e]"), std::string::npos);
  EXPECT_EQ(errors.find("f100 "), std::string::npos);
  // Moves both values off what the reset gives them, so the checks below cannot pass by default.
  task.totalBytes = 5;
  task.countNeeded = false;
  task.ResetProgress();
  EXPECT_EQ(task.errorCount.load(), 0);
  EXPECT_EQ(task.totalBytes.load(), 0u);
  EXPECT_TRUE(task.countNeeded.load());
  EXPECT_EQ(task.GetErrorFiles(), "");
}

TEST_F(TaskStateTest, TextsAreSafeAcrossThreads) {
  // Each text's letter follows from its length: a text read while another is written is one of them
  // whole, never parts of two.
  auto text = [](int n) {
    // Lengths run from 0 to 39 and the letters wrap after 26: length 27 gives 27 % 26 = 1, so 27
    // times the letter b.
    const size_t length = static_cast<size_t>(n % 40);
    return std::wstring(length, static_cast<wchar_t>(L'a' + length % 26));
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) task.SetSpeedText(text(i));
    done.store(true);
  });
  int reads = 0, torn = 0;
  // The second condition forces at least one read even when the writer finishes before this loop
  // starts.
  while (!done.load() || reads == 0) {
    const std::wstring seen = task.GetSpeedText();
    ++reads;
    if (seen.size() >= 40 || seen != std::wstring(seen.size(), static_cast<wchar_t>(L'a' + seen.size() % 26))) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0) << reads << " reads";
  // After the join the last write must be the one seen: 19999 % 40 = 39 and 39 % 26 = 13, so 39
  // times the letter n.
  EXPECT_EQ(task.GetSpeedText(), text(19999));
}

namespace {
// Keeps the requests in the order posted. It has no lock, so it suits only tests that post from
// their own thread.
struct RecordingHistory : ITaskHistorySink {
  void PostTaskHistory(const TaskHistoryRequest& r) override { requests.push_back(r); }
  std::vector<TaskHistoryRequest> requests;
};
}  // namespace

TEST(TaskStateManager, OrderSerialAndHistoryRows) {
  CTaskStateManager manager;
  CTaskState* a = manager.CreateTaskState();
  CTaskState* b = manager.CreateTaskState();
  // Serials rise while order keys fall, so a newer task has the higher serial and the lower key.
  EXPECT_EQ(a->serial.load() + 1, b->serial.load());
  EXPECT_EQ(a->orderKey.load() - 1, b->orderKey.load());
  EXPECT_EQ(a->status.load(), enTaskWaiting);

  RecordingHistory history;
  SetTaskHistorySink(&history);
  CFilePacket packet;
  packet.kind = enDownload;
  packet.fileFlag = true;
  packet.AddFileName(L"名字.txt", false);
  a->packet = &packet;
  a->SetTexts(L"/l", L"proj\\r", L"名字.txt", L"名字.txt");
  a->AddFileError(L"x", L"bad");
  manager.AddHistory(a);
  manager.UpdateHistory(a);
  manager.DeleteHistory(a);
  manager.AddHistory(b);  // no packet: nothing
  // The sink is reached through a global pointer, so it is taken out before the local object
  // behind it goes away.
  SetTaskHistorySink(nullptr);
  ASSERT_EQ(history.requests.size(), 3u);
  EXPECT_EQ(history.requests[0].kind, enHistoryAdd);
  EXPECT_EQ(history.requests[0].request, "名字.txt");
  EXPECT_EQ(history.requests[0].type, enDownload);
  EXPECT_TRUE(history.requests[0].fileFlag);
  EXPECT_EQ(history.requests[1].errors, 1);
  EXPECT_EQ(history.requests[1].errorFiles, "x [bad]");
  EXPECT_EQ(history.requests[2].kind, enHistoryDelete);
  EXPECT_EQ(history.requests[2].remotePath, "proj\\r");

  CTaskState outside;
  manager.DeleteTaskState(&outside);  // not registered: nothing freed
  EXPECT_TRUE(manager.DeleteTaskState(a));
  EXPECT_EQ(manager.Count(), 1u);
}

// A row at 100 comes back finished at the next start: only a finished task's row reads 100, and an
// unfinished one holds its bytes stored of its size, whatever its file in hand's percent says.
TEST(TaskStateManager, AHistoryRowReadsWholeOnlyForAFinishedTask) {
  // The row is checked as a range because a value held below 100 may be anything from 99 to 99.99.
  // A quarter stored must give exactly 25, even though the file in hand reads 100 percent.
  struct Case {
    const char* what;
    int32_t status;
    float filePercent;
    uint64_t done, total;
    float rowMin, rowMax;
  };
  const Case cases[] = {
      {"a file just ended, a quarter stored", enTaskTransferring, 100.0f, 25, 100, 25.0f, 25.0f},
      {"every byte moved, not yet finished", enTaskTransferring, 100.0f, 100, 100, 99.0f, 99.99f},
      {"more counted than the size", enTaskStopped, 40.0f, 130, 100, 99.0f, 99.99f},
      {"no size counted yet", enTaskTransferring, 100.0f, 0, 0, 99.0f, 99.99f},
      {"finished", enTaskFinished, 0.0f, 10, 100, 100.0f, 100.0f},
  };
  CTaskStateManager manager;
  RecordingHistory history;
  SetTaskHistorySink(&history);
  CFilePacket packet;
  packet.kind = enUpload;
  packet.AddFileName(L"scene", false);
  for (const Case& c : cases) {
    CTaskState* task = manager.CreateTaskState();
    task->packet = &packet;
    // The status goes first, so nothing its transition writes can replace the numbers of the case.
    task->SetCurrentState(c.status);
    task->progress = c.filePercent;
    task->totalBytes = c.total;
    task->doneBytes = c.done;
    // Drops any request made while the case was set up, so that exactly one is left to count.
    history.requests.clear();
    manager.UpdateHistory(task);
    ASSERT_EQ(history.requests.size(), 1u) << c.what;
    EXPECT_GE(history.requests[0].progress, c.rowMin) << c.what;
    EXPECT_LE(history.requests[0].progress, c.rowMax) << c.what;
    manager.DeleteTaskState(task);
  }
  SetTaskHistorySink(nullptr);
}
