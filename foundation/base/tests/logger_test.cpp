/*
 * Runs the logger with its writer thread in temporary folders, on a clock set by hand. The fixture
 * sets the program folder, clock and file name before Start, and destroys the logger after each
 * test so that no state carries over. Lines reach the file on another thread, so a test reads them
 * after Stop, which drains the queue, or polls with WaitFor while the logger still runs. The
 * module's own messages are read through DebugCapture.
 */
#include <gtest/gtest.h>

#include "foundation/testing/wait_for.h"

#include <cinttypes>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "foundation/base/file_enum.h"
#include "foundation/base/logger.h"
#include "foundation/testing/temp_dir.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

using testing_support::DebugCapture;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitFor;

namespace {

// A clock that moves only when told to. The lock is needed because the logger's writer thread may
// read the time while a test sets it.
class ManualClock : public platform::Clock {
 public:
  uint32_t TickCount() const override {
    std::lock_guard<std::mutex> lock(m_);
    return tick_;
  }
  platform::LocalTime Now() const override {
    std::lock_guard<std::mutex> lock(m_);
    return now_;
  }
  // Sets the wall time and tick together; a test that moves one must move the other by the same
  // span, since the caller alone keeps them consistent.
  void Set(platform::LocalTime t, uint32_t tick) {
    std::lock_guard<std::mutex> lock(m_);
    now_ = t;
    tick_ = tick;
  }

 private:
  mutable std::mutex m_;
  platform::LocalTime now_;
  uint32_t tick_ = 0;
};

platform::LocalTime At(int y, int mo, int d, int h, int mi, int s) {
  platform::LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
  return t;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_PROGRAM_DIR", dir.path().c_str(), 1);
    clock.Set(At(2026, 12, 21, 10, 30, 5), 1000);
    logger = CLogger::Instance();
    logger->SetClock(&clock);
    logger->SetFileName("CorvaneSync.log");
  }
  void TearDown() override {
    // The logger holds a pointer to the fixture's clock, so it must go before the fixture's
    // members do.
    CLogger::Destroy();
    unsetenv("CORVANE_PROGRAM_DIR");
  }
  std::string Day(const char* date) const { return dir.path() + "/Logger/" + date + "/"; }
  // The number goes between stem and extension: "CorvaneSync.log" with n = 0 becomes
  // "CorvaneSync0.log".
  std::string File(const char* date, int n) const { return Day(date) + "CorvaneSync" + std::to_string(n) + ".log"; }

  TempDir dir;
  ManualClock clock;
  CLogger* logger = nullptr;
};

}  // namespace

TEST_F(LoggerTest, WritesPrefixedLinesFiltersByLevelAndLosesNothingAtStop) {
  DebugCapture debug;
  ASSERT_TRUE(logger->Start(6));
  const uint64_t big = 18446744073709551615ull;
  // The expected prefix below finds this line's number by subtracting 10 from its own, so adding
  // or removing a line between the two breaks the check.
  LOG4("Enter %ls %" PRIu64, L"\u4e2d", big);
  CORVANE_LOG(7, "dropped");
  for (int i = 0; i < 2000; ++i) CORVANE_LOG(4, "line %d", i);
  CORVANE_LOGW(4, L"wide %ls", L"text");
  ASSERT_TRUE(logger->Stop());  // returns after the queue is written

  const std::string text = ReadFile(File("20261221", 0));
  const std::string first = text.substr(0, text.find("\r\n"));
  EXPECT_EQ(first,
            "[26-12-21 10:30:05]level(4)-[<LoggerTest_WritesPrefixedLinesFiltersByLevelAndLosesNothingAtStop_Test::"
            "TestBody>-<" + std::to_string(__LINE__ - 10) + ">]: Enter \xe4\xb8\xad 18446744073709551615");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("]: line 1999\r\n"), std::string::npos);
  EXPECT_NE(text.find("]: wide text\r\n"), std::string::npos);
  size_t lines = 0;
  for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  // One LOG4 line, 2000 numbered lines and one wide line; the level 7 line is above the start
  // level of 6 and is not written.
  EXPECT_EQ(lines, 2002u);
  const std::string d = debug.text();
  EXPECT_NE(d.find("log module start successfully.\n"), std::string::npos);
  EXPECT_NE(d.find("log module stop successfully.\n"), std::string::npos);
  // The day folder is the current folder.
  EXPECT_EQ(std::filesystem::current_path().string() + "/", Day("20261221"));
}

TEST_F(LoggerTest, LongLinesAreCutToWholeCharactersWithin1023Bytes) {
  ASSERT_TRUE(logger->Start(6));
  CLogger::Log(4, "%s", std::string(3000, 'x').c_str());
  std::string cjk;
  for (int i = 0; i < 600; ++i) cjk += "\xe4\xb8\xad";  // 3 bytes each
  CLogger::Log(4, "%s", cjk.c_str());
  logger->Stop();
  const std::string text = ReadFile(File("20261221", 0));
  const size_t e1 = text.find("\r\n");
  ASSERT_NE(e1, std::string::npos);
  // The 19 bytes of the stamp and 1004 of the 3000 letters; the line end comes on top of the 1023.
  EXPECT_EQ(e1, 1023u);
  const std::string second = text.substr(e1 + 2, text.find("\r\n", e1 + 2) - e1 - 2);
  EXPECT_LE(second.size(), 1023u);
  // After the stamp 1004 bytes remain, which hold 334 characters of 3 bytes, so the line is 19 +
  // 1002 = 1021 bytes long.
  EXPECT_GT(second.size(), 1019u);
  EXPECT_EQ((second.size() - 19) % 3, 0u);  // 19 bytes of date and time, then whole characters
}

TEST_F(LoggerTest, LoggingBeforeStartGoesToTheDebugOutputOnly) {
  DebugCapture debug;
  CLogger::Log(4, "too early");
  EXPECT_NE(debug.text().find("log module not started.\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(Day("20261221")));
}

TEST_F(LoggerTest, StartTwiceFailsAndStopThenStartWritesAgain) {
  DebugCapture debug;
  ASSERT_TRUE(logger->Start(6));
  // The refused second Start leaves the running logger as it was, so the next line still reaches
  // the file.
  EXPECT_FALSE(logger->Start(6));
  EXPECT_NE(debug.text().find("log module has already run.\n"), std::string::npos);
  CLogger::Log(4, "first run");
  logger->Stop();
  // A line logged while stopped is discarded, not kept for the next start.
  CLogger::Log(4, "while stopped");
  ASSERT_TRUE(logger->Start(6));
  CLogger::Log(4, "second run");
  logger->Stop();
  EXPECT_NE(ReadFile(File("20261221", 0)).find("first run"), std::string::npos);
  // The first run's file already holds number 0, so the restart takes number 1 instead of
  // appending.
  const std::string second = ReadFile(File("20261221", 1));
  EXPECT_NE(second.find("second run"), std::string::npos);
  EXPECT_EQ(second.find("while stopped"), std::string::npos);
}

TEST_F(LoggerTest, StartPicksTheNextFreeNumber) {
  ASSERT_TRUE(CreateDirectoryTreeA(Day("20261221")));
  testing_support::WriteFile(File("20261221", 0), "old");
  testing_support::WriteFile(File("20261221", 1), "old");
  ASSERT_TRUE(logger->Start(6));
  CLogger::Log(4, "new");
  logger->Stop();
  EXPECT_EQ(logger->CurrentFileName(), "CorvaneSync2.log");
  EXPECT_NE(ReadFile(File("20261221", 2)).find("new"), std::string::npos);
  EXPECT_EQ(ReadFile(File("20261221", 0)), "old");
}

TEST_F(LoggerTest, ContinuesInTheNextFilePastTheSizeLimit) {
  ASSERT_TRUE(logger->Start(6));
  const std::string chunk(1000, 'y');
  // Just past the limit: 20021 lines of 1000 bytes, date and time and CR LF.
  for (int i = 0; i < 20021; ++i) {
    CLogger::Log(4, "%s", chunk.c_str());
    if (i % 2000 == 0) platform::SleepMs(1);  // let the writer keep up, well inside the queue cap
  }
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(File("20261221", 0)) &&
                                   std::filesystem::file_size(File("20261221", 0)) > CLogger::kMaxFileSize; }));
  // Logged only once file 0 is seen to be past the limit, so this line has to go to a later file.
  CLogger::Log(4, "after the limit");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(File("20261221", 1)); }));
  // The new file may exist before its line is written; Stop makes sure that it is complete before
  // it is read.
  logger->Stop();
  const std::string next = ReadFile(File("20261221", 1));
  EXPECT_NE(next.find("after the limit"), std::string::npos);
  // Every file holds whole lines only.
  const std::string first = ReadFile(File("20261221", 0));
  EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
  EXPECT_EQ(first.find("after the limit"), std::string::npos);
}

TEST_F(LoggerTest, MidnightMovesToTheNewDayFolderStartingAtZero) {
  clock.Set(At(2026, 12, 21, 23, 59, 58), 5000);
  ASSERT_TRUE(logger->Start(6));
  CLogger::Log(4, "before midnight");
  // The first line must be on disk before the clock moves, or it could still be queued when the
  // day changes.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(File("20261221", 0)).find("before midnight") != std::string::npos; }));
  // Midnight is 2000 ms after the start, so a tick 3000 ms later lies one second past it, in step
  // with the wall time.
  clock.Set(At(2026, 12, 22, 0, 0, 1), 5000 + 3000);
  CLogger::Log(4, "after midnight");
  logger->Stop();
  EXPECT_EQ(ReadFile(File("20261221", 0)).find("after midnight"), std::string::npos);
  EXPECT_NE(ReadFile(File("20261222", 0)).find("[26-12-22 00:00:01]after midnight"), std::string::npos);
}

TEST_F(LoggerTest, LinesWaitWhileNoFileCanBeMadeAndTheQueueIsCapped) {
  DebugCapture debug;
  clock.Set(At(2026, 12, 21, 23, 59, 59), 5000);
  ASSERT_TRUE(logger->Start(6));
  // The next day's folder cannot be made: a file stands in its place.
  ASSERT_TRUE(CreateDirectoryTreeA(dir.path() + "/Logger"));
  testing_support::WriteFile(dir.path() + "/Logger/20261222", "blocker");
  clock.Set(At(2026, 12, 22, 0, 0, 1), 5000 + 3000);
  const size_t extra = 25;
  // Logs 10025 lines against a cap of 10000, so the queue overflows if none can be written.
  for (size_t i = 0; i < CLogger::kMaxPendingLines + extra; ++i) CLogger::Log(4, "queued %zu", i);
  // The blocker may go only after the writer has met the failure; otherwise the test might never
  // exercise it.
  ASSERT_TRUE(WaitFor([&] { return debug.text().find("open log file fail.\n") != std::string::npos; }));
  std::filesystem::remove(dir.path() + "/Logger/20261222");
  // This line also wakes the logger again after the folder has become possible, and the waiting
  // lines go out with it.
  CLogger::Log(4, "recovered");
  logger->Stop();
  const std::string text = ReadFile(File("20261222", 0));
  EXPECT_NE(text.find("lines were dropped while no log file could be written"), std::string::npos);
  EXPECT_NE(text.find("]recovered\r\n"), std::string::npos);
  // The last queued line, number 10024, survives because the cap drops from the old end.
  EXPECT_NE(text.find("]queued " + std::to_string(CLogger::kMaxPendingLines + extra - 1) + "\r\n"), std::string::npos);
  EXPECT_EQ(text.find("]queued 0\r\n"), std::string::npos);  // the oldest went first
}

TEST_F(LoggerTest, AFixedLogPathIsWrittenAnewAtEveryStartWithoutDayFolders) {
  const std::string path = dir.path() + "/Hestorn/NbxLog.log";
  std::filesystem::create_directories(dir.path() + "/Hestorn");
  testing_support::WriteFile(path, "a line of the last run\r\n");
  logger->SetLogPath(path);
  // Level 4 lines pass at a start level of 4, so the limit is inclusive.
  ASSERT_TRUE(logger->Start(4));
  LOG4("first run");
  logger->Stop();
  // The fixed path outlasts Stop, and this second Start empties the file again.
  ASSERT_TRUE(logger->Start(4));
  LOG4("second run");
  logger->Stop();
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("last run"), std::string::npos);
  EXPECT_EQ(text.find("first run"), std::string::npos);
  EXPECT_NE(text.find("]: second run\r\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/Logger"));
}

TEST_F(LoggerTest, AFixedLogPathThatCannotBeOpenedFailsTheStart) {
  // Parent folders of a fixed path are not created, so Start reports the failure to its caller.
  logger->SetLogPath(dir.path() + "/no/such/folder/NbxLog.log");
  EXPECT_FALSE(logger->Start(4));
}
