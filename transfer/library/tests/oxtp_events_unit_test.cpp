// The connection's handling of OXTP session events, driven by calling its event entry directly: which task
// an event ends, and what happens to a task whose session ends before it took the task's path. No oxcp runs
// here; the connection's thread is not started, so nothing but these calls changes the task.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "oxtp/records.h"
#include "transfer/library/tests/fake_udx.h"
#include "transfer/library/tests/recording_callback.h"
#include "transfer/library/trans_connection.h"

namespace ox = Orvix::OxtpManager;

namespace {

enum Event : int32_t { kFileError = 2, kFileStart = 3, kFileStop = 4, kSessionError = 7, kSessionStop = 9 };
constexpr int32_t kCancelled = 28;

// A connection whose session book-keeping a test can set as a launch and a path hand-over would.
class SessionConnection : public CTransConnection {
 public:
  // As a launch for the current task leaves it.
  void Launched(const std::string& job, int32_t launches = 1) {
    {
      std::lock_guard<std::mutex> lock(oxtpJobLock_);
      oxtpJob_ = job;
    }
    platform::ScopedLock lock(moduleLock_);
    oxtpSessionId_ = job;
    oxtpSessionUser_ = task_.oxtpUser;
    oxtpSessionKind_ = task_.kind;
    oxtpReportPath_ = task_.ReportPath();
    oxtpTaskSerial_ = 0;
    oxtpTaskReported_ = false;
    oxtpLaunchSerial_ = task_.serial;
    oxtpLaunches_ = launches;
  }
  // As the session's taking of the current task's path leaves it.
  void TookPath() {
    platform::ScopedLock lock(moduleLock_);
    taskSent_.store(1);
    oxtpTaskSerial_ = task_.serial;
    oxtpReportPath_ = task_.ReportPath();
  }
  int32_t Event(int32_t event, const std::string& job, int32_t fileCode = 0, const char* text = "",
                uint64_t bytes = 0) {
    ox::SessionRecord session;
    ox::FileRecord file;
    file.size = bytes;
    file.bytes_written = bytes;
    session.total_bytes_written = bytes;
    session.job_id = strdup(job.c_str());
    session.error_text = strdup(text);
    file.file_code = fileCode;
    file.file_description = strdup(text);
    const int32_t rc = OrvixEventDispatch(event, session, file);
    std::free(session.job_id);
    std::free(session.error_text);
    std::free(file.file_description);
    return rc;
  }
  bool PathSent() const { return taskSent_.load() != 0; }
  using CTransConnection::TaskCopy;
};

class OxtpEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { c_.SetCallback(&sink_); }
  void Upload(const wchar_t* local, const wchar_t* user) {
    c_.SendFileOrvix(local, L"r\\f.bin", L"127.0.0.1", user, L"pw", 1, 1);
  }
  RecordingCallback sink_;
  SessionConnection c_;
};

// The first task's file ends just after a second task (another user) was queued, before the second task
// replaced the session: the second task must stay queued, not be ended with the first.
TEST_F(OxtpEventsTest, AFileEndLeavesATaskQueuedAfterItsSessionTookThePath) {
  Upload(L"/a.bin", L"alice");
  c_.Launched("job-1");
  c_.TookPath();
  Upload(L"/b.bin", L"bob");
  c_.Event(kFileStop, "job-1");
  const TransferTask task = c_.TaskCopy();
  EXPECT_EQ(task.localPath, L"/b.bin");
  EXPECT_EQ(task.oxtpUser, L"bob");
  EXPECT_TRUE(task.oxtp);

  // The session's own task does end with its file.
  c_.Launched("job-2");
  c_.TookPath();
  c_.Event(kFileStop, "job-2");
  EXPECT_FALSE(c_.TaskCopy().oxtp);
}

// A file that ends before the first progress report (a small or fast one) still shows what it moved.
TEST_F(OxtpEventsTest, AFileEndWithoutAProgressReportShowsWhatItMoved) {
  Upload(L"/a.bin", L"alice");
  c_.Launched("job-1");
  c_.TookPath();
  c_.Event(kFileStop, "job-1", 0, "", 4096);
  uint64_t fileBytes = 0, sessionBytes = 0;
  float fraction = 0;
  c_.GetSizes(fileBytes, sessionBytes, fraction);
  EXPECT_EQ(fileBytes, 4096u);
  EXPECT_EQ(sessionBytes, 4096u);
  EXPECT_FLOAT_EQ(fraction, 1.0f);
}

// Reports of a session name the session's own task, not the one queued after it.
TEST_F(OxtpEventsTest, AFileErrorNamesTheSessionsOwnTask) {
  Upload(L"/a.bin", L"alice");
  c_.Launched("job-1");
  c_.TookPath();
  Upload(L"/b.bin", L"alice");
  c_.Event(kFileError, "job-1", 5, "disk full");
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{"FileError|/a.bin|disk full"});
}

// Events of a job that is not the connection's session are dropped.
TEST_F(OxtpEventsTest, EventsOfAnotherJobAreIgnored) {
  Upload(L"/a.bin", L"alice");
  c_.Launched("job-1");
  c_.TookPath();
  c_.Event(kFileStop, "job-0");
  c_.Event(kSessionStop, "job-0");
  EXPECT_TRUE(sink_.Lines().empty());
  EXPECT_TRUE(c_.TaskCopy().oxtp);
}

// A task cancelled and queued again at once (a stop, then a start of the same file): the cancelled
// session's late reports, its cancel's acknowledgement above all, never reach the task's new run.
TEST_F(OxtpEventsTest, ACancelledSessionsLateReportsDoNotReachTheTaskStartedAgain) {
  Upload(L"/a.bin", L"alice");
  c_.Launched("job-1");
  c_.TookPath();
  c_.Event(kFileStart, "job-1");
  c_.CancelTask();
  Upload(L"/a.bin", L"alice");
  sink_.Clear();
  c_.Event(kSessionError, "job-1", kCancelled, "Cancelled by user");
  c_.Event(kFileError, "job-1", kCancelled, "Cancelled by user");
  c_.Event(kSessionStop, "job-1");
  EXPECT_EQ(sink_.Lines(), std::vector<std::string>{});
  EXPECT_EQ(c_.TaskCopy().localPath, L"/a.bin");
}

// A session that took the path and fails without a file report fails its task; one that ends before it
// took the path is launched again, a few times, then its task is reported failed; never "done".
TEST_F(OxtpEventsTest, ASessionThatEndsEarlyNeverLeavesItsTaskSilent) {
  struct Case {
    const char* name;
    int32_t event;
    bool tookPath;
    int32_t launches;
    bool taskStays;             // still queued, to be launched again
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"error after the path", kSessionError, true, 1, false, {"ConnectError", "FileError|/a.bin|refused"}},
      {"error before the path", kSessionError, false, 1, true, {"ConnectError"}},
      {"error before the path, last launch", kSessionError, false, 3, false, {"ConnectError", "FileError|/a.bin|refused"}},
      {"stop before the path", kSessionStop, false, 1, true, {}},
      {"stop before the path, last launch", kSessionStop, false, 3, false, {"FileError|/a.bin|refused"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SessionConnection c;
    RecordingCallback sink;
    c.SetCallback(&sink);
    c.SendFileOrvix(L"/a.bin", L"r\\f.bin", L"127.0.0.1", L"alice", L"pw", 1, 1);
    c.Launched("job-1", k.launches);
    if (k.tookPath) c.TookPath();
    c.Event(k.event, "job-1", 0, "refused");
    EXPECT_EQ(sink.Lines(), k.lines);
    EXPECT_EQ(static_cast<bool>(c.TaskCopy().oxtp), k.taskStays);
  }
}

}  // namespace

// The relay stream comes up or breaks after the session took the path (a restart with queued tasks): the
// path is not handed to the session again, which would be refused as locked and fail a file still moving.
// A task of the relay engine is sent again on the new stream.
TEST(OxtpStreamChangeTest, AStreamChangeAfterThePathWasTakenDoesNotSendItAgain) {
  for (const bool oxtp : {true, false}) {
    for (const bool broken : {false, true}) {
      SCOPED_TRACE(std::string(oxtp ? "OXTP" : "relay") + (broken ? ", stream broken" : ", stream connected"));
      fake::Stream stream(nullptr, "127.0.0.1", 1, nullptr, "");  // outlives the connection that holds it
      SessionConnection c;
      RecordingCallback sink;
      c.SetCallback(&sink);
      if (oxtp) {
        c.SendFileOrvix(L"/a.bin", L"r\\f.bin", L"127.0.0.1", L"alice", L"pw", 1, 1);
        c.Launched("job-1");
      } else {
        c.SendFile(L"/a.bin", L"r\\f.bin", 1, 1, false, false);
      }
      c.TookPath();
      c.SetUdxTcp(&stream);
      if (broken) c.DestoryUdx();
      EXPECT_EQ(c.PathSent(), oxtp);
    }
  }
}
