#pragma once
// A task state is what the user sees of one transfer task: status, retries, current file, progress and
// speed, and the counts of files and bytes. Worker threads, the scheduler, the transfer manager and the
// user-interface thread all write it, so every number is a single atomic word and every text sits under
// the task's lock and is handed out as a copy taken under it. File begin and end post WM_TASK_UPDATE at
// most every 600 ms per task; the progress text drawn is refreshed at most every 700 ms.
//
// Task states are created, kept and destroyed by the process-wide registry, which also turns their row
// changes into history requests.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/tasks/task_history.h"
#include "foundation/base/singleton.h"
#include "platform/sync/clock.h"
#include "platform/sync/critical_section.h"
#include "platform/ui/winuser.h"

class CFilePacket;

enum TaskStatus : int32_t {
  enTaskTransferring = 0,
  enTaskConnecting = 1,
  enTaskConnected = 2,
  enTaskConnectError = 3,
  enTaskConnectBroken = 4,
  enTaskFileBegin = 5,
  enTaskSpare6 = 6,
  enTaskStopRequested = 7,
  enTaskSpare8 = 8,
  enTaskSpare9 = 9,
  enTaskSpare10 = 10,
  enTaskWaiting = 11,
  enTaskStopped = 12,
  enTaskFinished = 13,
};

class CTaskState {
 public:
  static constexpr uint32_t kPostGapMs = 600;
  static constexpr uint32_t kTextCacheMs = 700;
  static constexpr int32_t kMaxErrorTexts = 100;

  CTaskState() = default;
  CTaskState(const CTaskState&) = delete;
  CTaskState& operator=(const CTaskState&) = delete;

  // The transitions of the status table; values outside 0 to 13 are refused.
  void SetCurrentState(int32_t status);
  int32_t GetCurrentState() const { return status.load(); }

  // A new current file; returns its token (the tick at its begin).
  int32_t BeginFile(const std::wstring& name, uint64_t size);
  void EndFile(int32_t token);
  void OnFileProgress(int32_t token, float fraction, uint64_t doneBytes, int32_t tick);
  void OnFileContinue(int32_t token, uint64_t offset);
  void SetSpeedText(const std::wstring& text);
  void SetProgressPercent(float percent);
  // One failed file: counted always, its text kept for the first 99.
  void AddFileError(const std::wstring& name, const std::wstring& error);
  // A task run again from the start: errors, counts and bytes to zero, and counted again.
  void ResetProgress();

  std::wstring GetProgressText();
  std::wstring GetSpeedText() const;
  std::wstring GetCurrentFile() const;
  std::wstring GetLocalPath() const;
  std::wstring GetRemotePath() const;
  std::wstring GetRequestName() const;
  std::wstring GetDisplayName() const;
  std::string GetErrorFiles() const;

  // Set when the task is attached to its packet.
  void SetTexts(const std::wstring& local, const std::wstring& remote, const std::wstring& request,
                const std::wstring& display);
  // A task restored from the history: its last current file and its stored error list (UTF-8).
  void SetHistoryTexts(const std::wstring& currentFile, const std::string& errorFiles);
  // The counts of files and bytes, as the history keeps them; restored, a done count above its total
  // is taken as the total.
  TaskCounts Counts() const;
  void SetHistoryCounts(const TaskCounts& counts);

  // Posts WM_TASK_UPDATE 0 when more than 600 ms passed since the last one of this task.
  void PostThrottledUpdate();

  // Seam for tests: the clock of the throttles and tokens (null restores the system clock).
  static void SetClock(const platform::Clock* clock);
  static uint32_t Now();

  std::atomic<int32_t> errorCount{0};
  std::atomic<int32_t> filesDone{0};
  std::atomic<uint64_t> fileCount{0};
  std::atomic<uint64_t> totalBytes{0};
  std::atomic<uint64_t> doneBytes{0};
  // The whole sizes of the files that finished (filesDone of them) since the task counted from zero,
  // kept across a stop: done bytes never fall below them, nor a download's total.
  std::atomic<uint64_t> finishedBytes{0};
  std::atomic<bool> countNeeded{true};
  std::atomic<HWND> window{nullptr};
  std::atomic<int32_t> status{enTaskWaiting};
  std::atomic<int32_t> sortStatus{enTaskWaiting};
  std::atomic<uint64_t> fileSize{0};
  std::atomic<float> progress{0.0f};
  std::atomic<int32_t> kind{0};
  std::atomic<uint32_t> lastPostTick{0};
  std::atomic<CFilePacket*> packet{nullptr};
  std::atomic<uint64_t> fileDoneBytes{0};
  std::atomic<bool> doneFlag{false};
  std::atomic<bool> movedFlag{false};  // progress moved since the last continue point (the running flag)
  std::atomic<int32_t> fileToken{-1};
  std::atomic<uint32_t> fileBeginTick{0};
  std::atomic<uint64_t> continueOffset{0};
  std::atomic<uint32_t> shownTextTick{0};
  std::atomic<int32_t> retryCount{0};
  std::atomic<int32_t> progressTick{0};
  std::atomic<bool> fileFlag{false};
  std::atomic<int32_t> orderKey{0};
  std::atomic<int32_t> serial{0};
  std::atomic<bool> downloadRefused{false};
  // Set at construction and by the task pages when they restart a finished task: the worker then starts
  // the counters from zero.
  std::atomic<bool> resetFlag{true};
  std::atomic<bool> fromHistory{false};
  std::atomic<bool> autoDownload{false};
  std::atomic<float> oxtpPercent{0.0f};
  std::atomic<uint64_t> oxtpMilliseconds{0};

 private:
  mutable platform::CriticalSection lock_;
  std::string errorFiles_;
  std::wstring localPath_;
  std::wstring remotePath_;
  std::wstring currentFile_;
  std::wstring speedText_;
  std::wstring progressText_;
  std::wstring shownProgressText_;
  std::wstring requestName_;
  std::wstring displayName_;
};

class CTaskStateManager : public TSingleton<CTaskStateManager> {
 public:
  CTaskStateManager();
  ~CTaskStateManager() override;

  CTaskState* CreateTaskState();
  // Frees a registered task state; an unknown pointer is left alone.
  bool DeleteTaskState(CTaskState* task);
  bool IsRegistered(CTaskState* task);
  size_t Count();
  void Clear();

  void AddHistory(CTaskState* task);
  void DeleteHistory(CTaskState* task);
  void UpdateHistory(CTaskState* task);
  void UpdateAllHistory();

 private:
  platform::CriticalSection lock_;
  std::map<CTaskState*, CTaskState*> tasks_;
  int32_t orderCounter_ = 0;
  int32_t serialCounter_ = 0;
};
