#pragma once
// A transfer worker carries out one upload or download packet at a time over its own connection of the
// transfer library, on either engine. The library calls the worker back on its own threads; the worker
// only copies each event into a queue there and handles the queue on its callback thread, one event at a
// time and in order, so the library never waits for the worker. Four threads of its own:
//   task thread      sends the next request to the connection;
//   callback thread  follows the connection's events (progress, file ends, listings, cancels);
//   timer thread     samples the connection's byte counters every second for progress and speed;
//   count thread     measures the task's files and bytes once per run (disk or the service).
// Folders are expanded as the transfer goes by the packet's folder walk (folder_walk.h). The events are
// handled in transfer_events.cpp, the timer and count threads live in transfer_counts.cpp.
//
// Lock order: the scheduler's list lock, then the work lock, then the queue lock. The callback thread
// holds the queue lock only to take an event off the queue, and reports a stopped packet to the scheduler
// only after leaving the work lock.
#include <atomic>
#include <mutex>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/worker/folder_walk.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/wait.h"
#include "transfer/library/corvane_transfer.h"

class CFilePacket;
class CTaskState;
class ITransferCenter;

enum WorkerState : int32_t {
  enWorkIdle = 0,
  enWorkConnecting = 1,
  enWorkConnectOk = 2,
  enWorkSetFolder = 3,
  enWorkUpload = 4,
  enWorkDownload = 5,
  enWorkGetFolder = 6,
  enWorkUploading = 7,
  enWorkDownloading = 8,
  enWorkProgress = 9,
  enWorkTransferBegin = 10,
  enWorkTransferDone = 11,
  enWorkCheckFileBegin = 12,
  enWorkCheckFileEnd = 13,
  enWorkStopping = 14,
};

// "Idle", "Connecting", ... by value; "Unknown" outside 0 to 14.
const char* WorkerStateName(int32_t state);

// One queued event of the connection.
struct CallbackInfo {
  int32_t code = 0;
  std::wstring text1;
  std::wstring text2;
  std::wstring text3;
  uint64_t value = 0;
  bool flag = false;
  bool upload = false;
  CTaskState* taskState = nullptr;  // the worker's task state when the event was queued
};

// One sample of the bytes a file has moved.
struct ProgressSample {
  uint64_t bytes = 0;
  uint32_t tick = 0;
};

// Bytes per second over the samples (oldest first); false when no speed can be told (fewer than two
// samples, counters going backwards).
bool SpeedOfSamples(const ProgressSample* samples, int32_t count, uint64_t* speed);

// Where a finished upload whose packet asks for it hands its folder (the watched-folder upload).
class IFolderWatcher {
 public:
  virtual void WatchFolder(const std::wstring& local, const std::wstring& remote) = 0;

 protected:
  ~IFolderWatcher() = default;
};
void SetFolderWatcher(IFolderWatcher* watcher);

class CTransferModule : public ITransCallback, private IFolderWalkSink {
 public:
  static constexpr uint32_t kTimerPeriodMs = 1000;
  static constexpr uint32_t kCountPeriodMs = 1000;
  // How often a running task's row in the history is brought up to date (at a file's end), so that a
  // program that is killed leaves its counts behind.
  static constexpr uint32_t kHistoryPeriodMs = 1000;

  explicit CTransferModule(ITransferCenter* center);
  virtual ~CTransferModule();
  CTransferModule(const CTransferModule&) = delete;
  CTransferModule& operator=(const CTransferModule&) = delete;

  bool BeepOn();
  bool BeepOff();
  void TransferStart(CFilePacket* packet);
  // Stops the packet in hand, keeping what is left of it in the packet for a later restart.
  void TransferStop(bool deleteFlag);
  void TransferDone();
  void SetWorkSatet(int32_t state);
  void GetWorkState(int32_t* state, uint32_t* since) const;
  void SetTransferEngine(int32_t engine);
  int32_t Engine() const { return engine_.load(); }
  void SetId(int32_t id) {
    id_ = id;
    walk_.SetId(id);
  }
  int32_t Id() const { return id_; }

  // Services of the scheduler's watchdog.
  void ReConnect();
  void Retry();
  void ClearWorkSpace();
  void GetProgress(uint64_t out[5]);
  uint64_t CurrentFileSize() const { return currentFileSize_.load(); }

  bool HoldsPacket(const CFilePacket* packet) const { return packet != nullptr && packet_.load() == packet; }
  // The same, once the event in hand is handled: a packet reported complete is let go under the
  // same lock, so whoever heard the report finds it free.
  bool HoldsPacketSettled(const CFilePacket* packet) const {
    platform::ScopedLock lock(workLock_);
    return HoldsPacket(packet);
  }
  CFilePacket* CurrentPacket() const { return packet_.load(); }
  ITransConnection* Connection() const { return connection_.load(); }

  // Goes on after a file ended; called by the callback thread.
  void TransferNextFile(bool failed);

  // Seams for tests: the least time between two reconnects or retries (10000 ms), and how often a file
  // that the connection does not report finished is sent again before it counts as failed (3).
  static void SetRetryGapMs(uint32_t ms);
  static void SetResendLimit(int32_t count);

  // ITransCallback: each copies its arguments and queues them.
  void OnConnecting() override;
  void OnConnectOk() override;
  void OnConnectError() override;
  void OnConnectBroken() override;
  void OnFileBegin(const wchar_t* path, uint64_t size) override;
  void OnFileDone(const wchar_t* path) override;
  void OnFileError(const wchar_t* path, const wchar_t* text) override;
  void OnFileList(const wchar_t* listing) override;
  void OnCreateDir(const wchar_t* path, bool ok) override;
  void OnRemoteProgress(uint64_t files, uint64_t bytes, int32_t code) override;
  void OnCancelFile(const wchar_t* path, bool isUpload) override;
  void OnSetRemoteDir(const wchar_t* folder, const wchar_t* text, int32_t value) override;
  void OnCancelAck(const wchar_t* path, bool isUpload) override;
  void OnCheckFileBegin(const wchar_t* path) override;
  void OnCheckFileEnd(const wchar_t* path, int32_t error) override;

 private:
  enum CallbackCode : int32_t {
    kCbConnecting = 0,
    kCbConnectOk = 1,
    kCbConnectError = 2,
    kCbConnectBroken = 3,
    kCbFileBegin = 4,
    kCbFileDone = 5,
    kCbFileError = 6,
    kCbFileList = 8,
    kCbCreateDir = 9,
    kCbCancelFile = 13,
    kCbSetRemoteDir = 14,
    kCbCancelAck = 15,
    kCbCheckBegin = 16,
    kCbCheckEnd = 17,
  };

  static void TaskThreadEntry(void* self) { static_cast<CTransferModule*>(self)->DoWork_TaskThread(); }
  static void CallbackThreadEntry(void* self) { static_cast<CTransferModule*>(self)->DoWork_CallBackThread(); }
  static void TimerThreadEntry(void* self) { static_cast<CTransferModule*>(self)->DoWork_TimerThread(); }
  static void CountThreadEntry(void* self) { static_cast<CTransferModule*>(self)->DoWork_CountThread(); }

  void DoWork_TaskThread();
  void DoWork_CallBackThread();
  void DoWork_TimerThread();
  void DoWork_CountThread();

  void QueueCallback(CallbackInfo info);
  // Handles one event under the work lock; returns the packet to report stopped (null for none).
  bool HandleEvent(const CallbackInfo& info, CFilePacket** stopped);

  // Task thread steps, under the work lock.
  void SendUpload(CFilePacket* packet, const std::wstring& file);
  void SendDownload(CFilePacket* packet, const std::wstring& remote);
  void CreateRemoteFolder(CFilePacket* packet);
  void ReadMemoryZip(bool* found, bool* zip) const;
  std::wstring OxtpRemotePath(const std::wstring& path) const;
  // A file below the path of the running OXTP session (its local or its remote side).
  bool IsFileOfOxtpFolder(const std::wstring& name) const;

  // IFolderWalkSink.
  void RequestListing(const std::wstring& remoteFolder) override;
  // Completion test: true when the packet is complete (the scheduler is then told).
  bool NextStep();
  // A packet run that cannot go on (nothing sendable is left): complete it, or go to the next file.
  void FinishOrContinue();
  void CompletePacket();
  void AwaitRemoteCount();
  void WatchAfterUpload(CFilePacket* packet);
  // The file in hand finished whole: its size into the task's done bytes, once.
  void CountFileFinished();
  // The task's row in the history, at most once per kHistoryPeriodMs unless forced.
  void KeepInHistory(CTaskState* task, bool force);
  // A download's totals are at least what it has met so far (the files finished and the one begun).
  void RaiseDownloadTotals(uint64_t currentSize);
  // Counts a file (or folder) that failed into the task state.
  void CountFailure(const std::wstring& name, const std::wstring& error) override;
  // The rest of the work into the packet, for a later restart.
  void SaveRemainingWork(CFilePacket* packet);

  bool CountLocalSize(const std::wstring& path, uint64_t* files, uint64_t* bytes, int depth);

  ITransferCenter* const center_;
  int32_t id_ = 0;  // set before BeepOn

  // Made by BeepOn before the threads start and freed by BeepOff after they ended.
  std::unique_ptr<platform::Event> taskEvent_;
  std::unique_ptr<platform::Semaphore> callbackSemaphore_;
  std::unique_ptr<platform::Event> timerEvent_;
  std::unique_ptr<platform::Event> countEvent_;
  std::unique_ptr<CMultiThread2> threads_;
  platform::Event countStop_{true, false};  // ends the count thread's waits at once

  // Shared by every thread without a lock.
  std::atomic<int32_t> engine_{0};
  std::atomic<ITransConnection*> connection_{nullptr};
  std::atomic<CFilePacket*> packet_{nullptr};
  std::atomic<CTaskState*> taskState_{nullptr};
  std::atomic<int32_t> workState_{enWorkIdle};
  std::atomic<uint32_t> stateTick_{0};
  std::atomic<int32_t> fileToken_{0};
  std::atomic<uint64_t> currentFileSize_{0};
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> lastReconnectTick_{0};
  std::atomic<uint32_t> lastRetryTick_{0};
  std::atomic<uint32_t> runId_{0};  // one per packet run, so a count of an earlier run stops
  std::atomic<uint32_t> historyTick_{0};

  // Guarded by workLock_.
  mutable platform::CriticalSection workLock_;
  CFolderWalk walk_;
  bool resetSamples_ = false;
  ProgressSample samples_[5];
  int32_t sampleCount_ = 0;
  std::wstring currentLocalFile_;
  std::wstring currentRemoteFile_;
  bool transferring_ = false;
  int32_t resends_ = 0;  // times the front file was sent again
  bool fileOpen_ = false;  // a file began and is not yet counted finished or failed
  uint64_t openFileSize_ = 0;  // its size as its begin event gave it (the library may be a file further)

  // Guarded by queueLock_.
  platform::CriticalSection queueLock_;
  std::deque<CallbackInfo> queue_;

  // The remote count. A download's totals come from it, and it answers only the queries after its start,
  // a period apart: a download that ends before the first answer asks once more and waits a short while
  // for it, so that a finished task never shows a total of nothing. countPath_ and countProject_ are
  // guarded by countLock_, the rest is atomic.
  static constexpr uint32_t kCountAnswerWaitMs = 3000;
  std::atomic<bool> remoteCountSettled_{false};
  std::atomic<bool> countAsked_{false};
  platform::Event countAnswered_{true, false};
  std::mutex countLock_;
  std::wstring countPath_;
  int32_t countProject_ = 0;
};
