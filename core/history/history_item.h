#pragma once
// The history record: one task row as read from the user's history file, and the request that task
// states and the transfer manager queue to the history manager (whose thread alone writes the file).
// Requests are pooled records, since every task's progress produces one.
#include <cstdint>
#include <string>

#include "core/tasks/task_history.h"
#include "foundation/base/pool.h"
#include "foundation/base/singleton.h"

// What the history manager is to do with a queued record: the task states' requests, and its own.
enum HistoryRequestKind : int32_t {
  kHistoryLoad = 0,                        // load and show the history, record and check the crash dumps
  kHistoryAdd = enHistoryAdd,              // local, remote, request, current file, type, progress, file flag
  kHistoryDelete = enHistoryDelete,        // local, remote, request, type
  kHistoryUpdate = enHistoryUpdate,        // local, remote, request, current file, progress, errors, error files
  kHistorySendDumps = enHistorySendDumps,  // upload the unsent crash dumps
  kHistoryDumpUploaded = enHistoryDumpUploaded,  // local: a dump file whose upload completed
};

struct _HistoryItem {
  std::string local;  // texts in UTF-8
  std::string remote;
  std::string request;
  std::string currentFile;
  int32_t type = 1;  // FilePacketType of the task's packet
  float progress = 0;
  int32_t requestKind = -1;  // set by each requester; -1 does nothing
  int32_t errors = 0;
  std::string errorFiles;
  bool bFile = true;  // the task's chosen items are files
  TaskCounts counts;

  // What the manager does before the record goes back to the pool.
  void Clear() {
    local.clear();
    remote.clear();
    request.clear();
    currentFile.clear();
    errorFiles.clear();
    type = 0;
    progress = 0;
    requestKind = 0;
    errors = 0;
    bFile = false;
    counts = TaskCounts();
  }
};

class CHistoryMsgPool : public TSingleton<CHistoryMsgPool>, public TPool<_HistoryItem> {};

// One row of the dump table that is not uploaded yet.
struct HistoryDumpItem {
  std::string fileName;  // UTF-8 full path
  std::string siteName;
  std::string userName;
  int32_t sent = 0;
};
