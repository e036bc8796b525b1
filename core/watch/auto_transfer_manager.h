#pragma once
// The watched-folder upload: after an upload that asks for it, its local folder stays watched, and every
// file written there again is uploaded again into the matching remote folder, without a task in the task
// list. One watcher thread per folder notes changed files in a change table keyed by local file and
// remote folder; the manager's own thread hands a file on once it has been quiet for more than the
// quiet time, and hands it on again only after that upload finished, if it changed meanwhile. Whatever
// the notifications say (a rescan after lost events, a close without a write, a late event), a file goes
// up again only when its size or modification time differs from what they were when its last upload
// began.
//
// A watch is opened when it is asked for, so that nothing written after WatchFolder returns is missed;
// a folder that cannot be watched leaves a dead entry, which a new WatchFolder of the same pair replaces.
// The watch list and the change table each have a lock of their own; a watcher thread is stopped and
// joined outside both. Period, quiet time and the receiving queue are settable for tests.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/worker/transfer_module.h"
#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "transfer/library/corvane_transfer.h"

class CFilePacket;
class ITransferCenter;
class ITransferManage;

class CAutoTransferManager : public CThreadBase,
                             public ITransCallback,
                             public IFolderWatcher,
                             public TSingleton<CAutoTransferManager> {
 public:
  static constexpr int32_t kPeriodMs = 1000;
  static constexpr uint32_t kQuietMs = 1000;
  static constexpr int32_t kConnectionKind = 1;

  CAutoTransferManager();
  ~CAutoTransferManager() override;

  // Seams for tests: the period of the hand-over check, the quiet time, and where packets go (without
  // one, the transfer manager's queue).
  void SetTiming(int32_t periodMs, uint32_t quietMs);
  void SetTransferManage(ITransferManage* target) { target_ = target; }

  // Starts the hand-over thread and becomes the workers' folder watcher; with a scheduler, takes its
  // connection of kind 1.
  void BeepOn(ITransferCenter* center);
  // Ends every watch, the thread and the change table.
  void BeepOff();

  void WatchFolder(const std::wstring& local, const std::wstring& remote) override;
  void UnwatchFolder(const std::wstring& local, const std::wstring& remote);

  // For tests: watches listed, those of them that watch, and entries of the change table.
  size_t WatchCount();
  size_t LiveWatchCount();
  size_t ChangeCount();

 protected:
  void BeginWork() override {}
  void DoWork() override;
  void EndWork() override {}

 private:
  struct WatchEntry;
  // What a file looked like when its upload began.
  struct FileStamp {
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  enum class HandOverResult { kSent, kUnchanged, kRetry };
  struct ChangeRecord {
    uint32_t lastChange = 0;
    bool changed = false;
    CFilePacket* packet = nullptr;
    // The two halves of the key, kept apart: either may itself hold a "|".
    std::wstring localFile;
    std::wstring remoteFolder;
  };

  static void StopWatch(WatchEntry* entry);
  void WatchFolderThread(WatchEntry* entry);
  void NoteChanged(const WatchEntry& entry, const std::string& relative);
  HandOverResult HandOver(const std::wstring& key, ChangeRecord& record);

  int32_t periodMs_ = kPeriodMs;
  std::atomic<uint32_t> quietMs_{kQuietMs};
  ITransferManage* target_ = nullptr;
  ITransConnection* connection_ = nullptr;

  platform::CriticalSection watchLock_;
  std::vector<std::unique_ptr<WatchEntry>> watches_;
  platform::CriticalSection tableLock_;
  // "<local file>|<remote folder>" -> its record, and the file as its last upload found it
  std::map<std::wstring, ChangeRecord> table_;
  std::map<std::wstring, FileStamp> sent_;
};
