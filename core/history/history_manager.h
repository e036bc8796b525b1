#pragma once
// The single owner of the signed-in user's history file (<data>/user/<user name>/History.dat, a copy of
// the program folder's template "history.dat"): one table per site with a row per upload or download
// task, and the table "dump" of crash dumps with their sent flag.
//
// Task states and the transfer manager never touch the file: they fill a pooled _HistoryItem and queue
// it, and the manager's one thread carries the requests out in order. So writes never race, and a
// producer never waits for SQLite. Every database operation opens its own connection and closes it
// again, and every change is one transaction: a process killed at any moment leaves each row either
// written or not, never half.
//
// Crash dumps are written by a signal handler that cannot use SQLite; the manager records the dumps it
// finds in the dump folder when it loads the history, and uploads the unsent ones on request.
//
// Life: the main window sets the owner window, calls BeepOn with the user's name, and at its stop
// first has every task's final state queued, then calls BeepOff, which carries out everything queued
// before it returns, and deletes the singleton.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/history/history_item.h"
#include "core/tasks/task_history.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "foundation/sqlite/sqlite3provider.h"
#include "platform/sync/critical_section.h"
#include "platform/ui/winuser.h"

// A progress read back from the file, brought into 0..100 (the file may be old, damaged or edited: a
// value past a float, infinity or not a number is no percentage); what is not a number or below 0 is 0.
float BoundedProgress(double percent);

class CHistoryManager : public TSingleton<CHistoryManager>, public CSemaphoreThread, public ITaskHistorySink {
 public:
  static constexpr char kUserFileName[] = "History.dat";
  static constexpr char kTemplateFileName[] = "history.dat";
  static constexpr char kDumpProject[] = "DumpFile";
  // Per batch, at most this many finished, unfinished upload and unfinished download records.
  static constexpr int kBatchPerGroup = 20;

  CHistoryManager();
  ~CHistoryManager() override;

  // ---- life ----
  // Prepares the user's file, starts the thread and takes the task states' requests. False when the
  // thread cannot run, and for a user name that cannot be a folder name (empty, ".", "..", a separator
  // or a control character).
  bool BeepOn(std::string userName);
  // Has every task state queue its final row, carries out every request queued so far, stops the thread
  // and only then frees the loaded records. Requests queued later go back to the pool unread.
  bool BeepOff();
  // BeepOn's first half: the database path, and the user's file made from the template or replaced by
  // it when their versions differ. False for a refused user name.
  bool PrepareUserFile(std::string userName);
  // The window the history's batches go to; once this returns, a batch under way has gone to the one
  // before and every later one goes to owner.
  void SetOwnerWindow(HWND owner);
  HWND OwnerWindow() const { return owner_.load(); }
  // Where the dump upload's packet goes: the transfer manager's queue. Null before that manager stops:
  // once this returns, the history thread no longer posts to it.
  void SetTransferManage(ITransferManage* manage);

  // ---- requests ----
  // The record belongs to the manager from here on.
  void QueueHistoryItem(_HistoryItem* item);
  // The task states' and the transfer manager's requests, queued as pooled records.
  void PostTaskHistory(const TaskHistoryRequest& request) override;
  // Posts the next batch of loaded records to the owner window (WM_TASK_UPDATE 2 each, then 9 with
  // lParam 1 while records remain for another batch, else 0).
  bool PostHistoryItems();

  // ---- the database, on the manager's thread ----
  std::string ReadVersion(const std::wstring& path);
  void CreateTable(const std::string& name);
  // Every number of a row is bounded before use: progress (BoundedProgress), errors at least 0; the
  // type needs none (a type of no group is passed over when the rows are posted).
  void ReadHistoryData();
  void AddHistory(const std::string& local, const std::string& remote, const std::string& request,
                  const std::string& currentFile, int32_t type, float progress, bool bFile,
                  const TaskCounts& counts = TaskCounts());
  void UpdateHistory(const std::string& local, const std::string& remote, const std::string& request,
                     const std::string& currentFile, float progress, int32_t errors, const std::string& errorFiles,
                     const TaskCounts& counts = TaskCounts());
  void DeleteHistory(const std::string& local, const std::string& remote, const std::string& request, int32_t type);
  // A dump row, with the site and user that the dump was written under.
  void AddDumpItem(const std::string& fileName, const std::string& siteName, const std::string& userName);
  // Any thread: marks every row of that file as uploaded.
  void SendDumpItemOk(const std::string& fileName);
  void CheckDumpFile();
  // Records every whole dump of the dump folder that belongs to this user (or was written before any
  // login) and is not in the dump table yet.
  void RecordWrittenDumps();
  // One upload packet of every pending dump into the dump project.
  void SendDumpFile();
  // A file of that upload has arrived: marked sent, and off the pending list.
  void OnDumpFileUploaded(const std::string& fileName);

  // ---- state, for the windows and for tests ----
  static bool IsUsableUserName(const std::string& userName);
  const std::wstring& DatabasePath() const { return dbPath_; }
  const std::vector<_HistoryItem*>& LoadedItems() const { return loaded_; }
  std::vector<HistoryDumpItem> PendingDumps();

 protected:
  void BeginWork() override;
  void DoWork() override;
  // The last requests are carried out before the thread ends.
  void EndWork() override { DoWork(); }

 private:
  void Handle(_HistoryItem* item);
  std::string SiteTable() const;

  platform::CriticalSection queueLock_;
  std::string userName_;
  std::wstring dbPath_;
  std::vector<_HistoryItem*> loaded_;
  // Guarded by postLock_: the first record not yet posted, and which records went out.
  size_t postCursor_ = 0;
  std::vector<bool> posted_;
  std::list<_HistoryItem*> queue_;
  bool closed_ = false;  // guarded by queueLock_: BeepOff (or a refused BeepOn) has run
  platform::CriticalSection dumpLock_;
  std::vector<HistoryDumpItem> pendingDumps_;
  platform::CriticalSection postLock_;
  std::atomic<HWND> owner_{nullptr};
  platform::CriticalSection transferLock_;
  ITransferManage* transferManage_ = nullptr;  // guarded by transferLock_
};
