#pragma once
// What the task states ask of the history: one request per row change, queued for the history's own
// thread, which is the only writer of the history file. The core's task states know nothing of the
// history's storage; the history manager registers itself as the sink when it starts and removes itself
// when it stops. Without a sink the requests are dropped.
#include <cstdint>
#include <string>

enum TaskHistoryKind : int32_t {
  enHistoryAdd = 1,
  enHistoryDelete = 2,
  enHistoryUpdate = 3,
  enHistorySendDumps = 4,  // send the crash dumps (the dump project is known)
  enHistoryDumpUploaded = 5,  // localPath: a file of the dump upload has arrived, so it is sent
};

// A task's counts of files and bytes, as its row keeps them so that a task of an earlier run shows them.
struct TaskCounts {
  uint64_t files = 0;
  uint64_t filesDone = 0;
  uint64_t totalBytes = 0;
  uint64_t doneBytes = 0;
  bool operator==(const TaskCounts&) const = default;
};

// One request; texts in UTF-8 as the history stores them.
struct TaskHistoryRequest {
  int32_t kind = 0;
  std::string localPath;
  std::string remotePath;
  std::string request;
  std::string currentFile;
  int32_t type = 0;  // the packet kind
  float progress = 0.0f;
  int32_t errors = 0;
  std::string errorFiles;
  bool fileFlag = false;
  TaskCounts counts;  // add and update
};

class ITaskHistorySink {
 public:
  // Any thread; must only queue.
  virtual void PostTaskHistory(const TaskHistoryRequest& request) = 0;

 protected:
  ~ITaskHistorySink() = default;
};

void SetTaskHistorySink(ITaskHistorySink* sink);
// Hands the request to the sink; false when none is set.
bool PostTaskHistory(const TaskHistoryRequest& request);
