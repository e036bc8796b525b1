#pragma once
// A file packet is one unit of transfer work: an upload or download of chosen items, a remote operation
// or the listing of one remote folder. The packet moves along its road (creator, transfer manager,
// scheduler, executor) and is written by one party at a time, so its texts need no lock; the flags that
// a stopping thread sets while a worker reads them are atomic. The packet's address is its identity
// everywhere, and only the process-wide registry creates and destroys packets, so that a pointer that
// was already freed is recognised and refused instead of freed twice.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/singleton.h"
#include "platform/sync/critical_section.h"

class CTaskState;

enum FilePacketType : int32_t {
  enUpload = 0,
  enDownload = 1,
  enAutoDownload = 2,
  enAutoUpload = 3,
  enDeleteRemote = 4,
  enRenameRemote = 5,
  enGetFolder = 6,
  enFolderCommand = 8,  // a folder-view command on chosen items; the operation object has no action for it
  enUnzipRemote = 9,
  enCreateRemoteFolder = 13,
  enUpDownSpare14 = 14,  // nothing creates it; it would go to the up/download list
};

// Kinds the scheduler keeps on its up/download list; every other kind goes to its other list.
bool IsUpDownloadKind(int32_t kind);
// Kinds whose packets outlive their transfer (the task list keeps them): 0 to 3.
bool IsTransferKind(int32_t kind);

struct FileNameItem {
  std::wstring name;
  bool isFolder = false;
};

class CFilePacket {
 public:
  CFilePacket() { Reset(); }

  // Back to a fresh packet; the delete flag, the OXTP data, the started flag and the upload root stay.
  void Reset();

  std::wstring GetProjectName() const { return projectName; }
  void SetRenameNames(const std::wstring& oldName, const std::wstring& newName) {
    renameOldName = oldName;
    renameNewName = newName;
  }
  void SetLocalPath(const std::wstring& path) { localPath = path; }
  std::wstring GetLocalPath() const { return localPath; }
  void SetRemotePath(const std::wstring& path) { remotePath = path; }
  std::wstring GetRemotePath() const { return remotePath; }
  void AddFileName(const std::wstring& name, bool isFolder) { fileList.push_back(FileNameItem{name, isFolder}); }
  std::wstring GetFirstFileName() const { return fileList.empty() ? std::wstring() : fileList.front().name; }
  std::wstring GetOxtpHost() const { return oxtpHost; }
  std::wstring GetOxtpUser() const { return oxtpUser; }
  std::wstring GetOxtpPassword() const { return oxtpPassword; }
  void SetSelectedPath(const std::wstring& path) { selectedPath = path; }

  std::atomic<bool> stopFlag{false};
  std::atomic<bool> deleteFlag{false};
  // The storage answered a remote operation (rename, delete, new folder) with a refusal.
  std::atomic<bool> refused{false};
  std::vector<std::wstring> pendingFiles;    // an upload's files not yet sent, saved at a stop
  std::vector<std::wstring> pendingFolders;  // folders not yet walked, saved at a stop
  std::wstring resumeFolder;                 // the relative folder the worker was in at the stop
  // An upload's files that arrived whole, by the worker; read once the packet has completed.
  std::vector<std::wstring> storedFiles;
  std::atomic<int32_t> kind{enUpload};
  int32_t userId = 0;
  int32_t projectId = 0;
  std::wstring projectName;
  std::wstring renameOldName;
  std::wstring renameNewName;
  std::atomic<CTaskState*> taskState{nullptr};
  std::wstring localPath;
  std::wstring remotePath;
  std::vector<FileNameItem> fileList;
  uint32_t listingTick = 0;
  std::atomic<bool> pathsPrepared{false};
  std::wstring oxtpHost;
  std::wstring oxtpUser;
  std::wstring oxtpPassword;  // never logged
  int32_t oxtpTcpPort = 0;
  int32_t oxtpUdpPort = 0;
  bool fileFlag = false;  // true when the chosen items are files
  std::wstring selectedPath;
  std::atomic<bool> started{false};
  std::wstring uploadRoot;  // the local path whose size an upload counts
  std::atomic<bool> completed{false};
  bool watchAfterUpload = false;
  // Set by the task pages when they queue a task from the history again or make a task automatic.
  std::atomic<bool> restarted{false};
  // Cleared by the task pages at the packet's first completion notice: later ones move no counts.
  std::atomic<bool> finishNoticePending{true};
};

// The remote half of the folder watch that an upload with watchAfterUpload starts (the local half is the
// packet's first file name): the task's remote path and the last component of that name, a folder's
// with a backslash. The worker starts the watch and the task pages end it with the same key.
std::wstring WatchedRemoteFolder(const CFilePacket& packet, const std::wstring& taskRemotePath);

class CFilePacketManager : public TSingleton<CFilePacketManager> {
 public:
  CFilePacketManager() = default;
  ~CFilePacketManager() override;

  // A new registered packet, or null when memory ran out (the caller logs "Create filepacket failed.").
  CFilePacket* CreateFilePacket();
  // Frees a registered packet; false (and nothing freed) for a pointer the registry does not hold.
  bool DeleteFilePacket(CFilePacket* packet);
  bool IsRegistered(CFilePacket* packet);
  size_t Count();
  // Forgets every entry without freeing (the application's exit, after which no packet is used).
  void Clear();

 private:
  platform::CriticalSection lock_;
  std::map<CFilePacket*, CFilePacket*> packets_;
};
