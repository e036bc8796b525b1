#pragma once
// The transfer scheduler: one per process. It owns the main program's transfer library object, ten
// transfer workers, the listing client, the operation object and the unzip queue. Packets from the
// transfer manager wait in two lists by kind: uploads and downloads on the up/download list, counted by a
// semaphore so that none is missed; everything else on the other list, woken by an auto-reset event
// whose signals collapse, so its dispatcher hands on every packet it can in one run. A watchdog looks at
// every worker every 1500 ms and retries, reconnects or clears one that stays too long in one state.
//
// Lock order: the list lock, then a worker's work lock (inside TransferStop). The list lock is held
// while the dispatchers look at the lists and call a TransferStart, and by every operation of the
// manager's thread; the watchdog reads worker states without it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/remote/transfer_file_list.h"
#include "core/remote/transfer_operation.h"
#include "core/remote/transfer_unzip.h"
#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/wait.h"

class CTransferModule;
class ICorvaneTransfer;

class CTransferCenter : public IFileControl, public ITransferCenter, public TSingleton<CTransferCenter> {
 public:
  static constexpr int32_t kWorkerCount = 10;
  static constexpr uint32_t kWatchdogPeriodMs = 1500;
  static constexpr uint32_t kStuckAfterMs = 40000;

  CTransferCenter();
  ~CTransferCenter() override;

  // IFileControl
  bool BeepOn() override;
  bool StartTask(CFilePacket* packet) override;
  bool StopTask(CFilePacket* packet) override;
  bool DeleteTask(CFilePacket* packet) override;
  bool CancelTask(CFilePacket* packet) override;
  void SetTransferManage(ITransferManage* listener) override { listener_.store(listener); }
  void SetTransferEngine(int32_t engine) override;
  void SetFilePacketPrecedence(CFilePacket* packet) override;
  void StopAllTask(bool keepUploads) override;
  bool BeepOff();

  // ITransferCenter
  ITransConnection* GetConnection(int32_t kind) override;
  void PostTransferMsg(CTransferMsg* message) override;
  void OnPacketComplete(CFilePacket* packet) override;
  void OnOperationComplete(CFilePacket* packet) override;
  void OnTaskStopped(CFilePacket* packet) override;
  ITransConnection* GetCountConnection() override { return unzip_.Connection(); }
  int32_t GetCountUserId() override { return unzip_.UserId(); }

  // True while the packet waits on the up/download list or a worker holds it.
  bool HoldsPacket(CFilePacket* packet);
  size_t WaitingCount();
  std::vector<CFilePacket*> WaitingList();
  size_t WorkerCount();
  CTransferModule* Worker(size_t index);
  CTransferUnzip& Unzip() { return unzip_; }

  // Seam for tests: the watchdog's period and the time after which a worker counts as stuck.
  static void SetWatchdogTiming(uint32_t periodMs, uint32_t stuckAfterMs);

  void DoWork_ControlUpDownloadThread();
  void DoWork_ControlOtherThread();
  void DoWork_TimerThread();

 private:
  static void UpDownEntry(void* self) { static_cast<CTransferCenter*>(self)->DoWork_ControlUpDownloadThread(); }
  static void OtherEntry(void* self) { static_cast<CTransferCenter*>(self)->DoWork_ControlOtherThread(); }
  static void TimerEntry(void* self) { static_cast<CTransferCenter*>(self)->DoWork_TimerThread(); }

  CTransferModule* GetIdleTransferModule();
  CTransferModule* FindWorkerOf(CFilePacket* packet);
  bool RemoveWaiting(CFilePacket* packet);
  void SendMessage(int32_t type, CFilePacket* packet);
  void ReleaseUpDown();
  void SetOtherEvent();
  void ApplySpeedLimits();

  std::atomic<ITransferManage*> listener_{nullptr};
  platform::CriticalSection listLock_;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<platform::Semaphore> upDownSemaphore_;
  std::unique_ptr<platform::Event> otherEvent_;
  std::unique_ptr<platform::Event> timerEvent_;
  std::deque<CFilePacket*> lstWorkUpDownload_;
  std::unordered_set<CFilePacket*> waitingSet_;  // the up/download list's packets, for its duplicate check
  std::deque<CFilePacket*> lstWorkOther_;
  // Changed only while no scheduler thread runs (start and stop).
  std::vector<std::unique_ptr<CTransferModule>> workers_;
  std::unique_ptr<CTransferFileList> fileList_;
  std::unique_ptr<CTransferOperation> operation_;
  CTransferUnzip unzip_;
  std::atomic<ICorvaneTransfer*> transfer_{nullptr};
  std::unique_ptr<CMultiThread2> threads_;
};
