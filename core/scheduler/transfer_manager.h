#pragma once
// The transfer manager: the one thread through which every transfer message passes. Windows and services
// post requests (new packets, stop, delete, cancel, move to the head); the scheduler, its workers and the
// listing client post results. The manager completes new packets with their project, OXTP server and
// user, holds them back until the project list of the remote root is known, turns results into task-state
// changes and window messages for the main window, and frees finished operation and listing packets. It
// creates, starts, stops and destroys the scheduler.
//
// Only the manager's thread touches the project map, the waiting packets and the listing tick; the queue
// lock guards the queue alone. The scheduler is reached under its own lock, so that the stop can take it
// away from the thread before the scheduler is destroyed.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "core/tasks/transfer_interfaces.h"
#include "foundation/base/singleton.h"
#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"

class CFilePacket;
class CTransferCenter;
class CTransferMsg;


class CTransferManager : public ITransferManage, public CSemaphoreThread, public TSingleton<CTransferManager> {
 public:
  static constexpr wchar_t kDumpProject[] = L"DumpFile";

  CTransferManager();
  ~CTransferManager() override;

  void PostTransferMsg(CTransferMsg* message) override;
  // Starts the thread and the scheduler; the scheduler's answer is the result.
  bool BeepOn();
  void BeepOff();

  // For tests: the project map as the manager's thread last left it.
  std::map<std::wstring, int32_t> ProjectMap();
  size_t WaitingPacketCount();

 protected:
  void BeginWork() override {}
  void DoWork() override;
  void EndWork() override;

 private:
  void Handle(CTransferMsg* message);
  void OnNewPacket(CFilePacket* packet);
  bool SetPacketProjectId(CFilePacket* packet);
  void SetPacketOxtpServer(CFilePacket* packet);
  void SetPacketUserId(CFilePacket* packet);
  void OnFileMsg(CTransferMsg* message);
  void OnPacketComplete(CTransferMsg* message);
  void OnTaskStopOk(CFilePacket* packet);
  void OnTaskDeleteOk(CFilePacket* packet);
  void OnFileList(CTransferMsg* message);
  void FileListComplete(CTransferMsg* message);
  void OnUnZip(CTransferMsg* message);
  void Requeue(CFilePacket* packet);
  // Refuses a packet that cannot be sent: its task shows it stopped, and nothing is done remotely.
  void RefusePacket(CFilePacket* packet, const char* why);
  // The scheduler call, made only while the scheduler is there.
  template <typename Fn>
  void WithScheduler(Fn fn);

  platform::CriticalSection queueLock_;
  std::deque<CTransferMsg*> queue_;
  std::mutex schedulerLock_;
  CTransferCenter* scheduler_ = nullptr;  // guarded by schedulerLock_
  std::mutex mapLock_;                    // only for the test accessors' copies
  std::map<std::wstring, int32_t> projectMap_;
  std::deque<CFilePacket*> lstWaitingPacket_;
  uint32_t latestListingTick_ = 0;
};
