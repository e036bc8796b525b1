#pragma once
// The one task of a module: what the connection was last asked to do. A new request replaces it whole.
#include <cstdint>
#include <string>

enum TaskKind : int32_t {
  kTaskNone = 0,
  kTaskUpload = 1,
  kTaskDownload = 2,
  kTaskList = 3,
  kTaskDelete = 4,
  kTaskRename = 5,
  kTaskCreateDir = 7,
  kTaskSpeedTest = 8,
};

struct TransferTask {
  std::wstring localPath;
  std::wstring remotePath;  // old path of a rename
  std::wstring newRemotePath;
  std::wstring oxtpHost;
  std::wstring oxtpPassword;
  std::wstring oxtpUser;
  int32_t oxtpTcpPort = 0;
  int32_t oxtpUdpPort = 0;
  int32_t userId = 0;
  int32_t projectId = 0;
  int32_t speedTestSeconds = 0;
  uint8_t oxtp = 0;
  uint8_t upload = 0;
  int32_t kind = kTaskNone;
  uint8_t memoryZipAsked = 0;
  uint8_t memoryZip = 0;
  // Set by the connection when it queues the task, unique per queueing: tells a task from the one before it
  // even when both name the same paths, so an event of an earlier task never ends a later one.
  uint64_t serial = 0;

  bool IsTransfer() const { return kind == kTaskUpload || kind == kTaskDownload; }
  // The path that reports about this task name: the local one for an upload, the remote one otherwise.
  const std::wstring& ReportPath() const { return kind == kTaskUpload ? localPath : remotePath; }
};
