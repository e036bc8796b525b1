#pragma once
// The remote operation object: carries out the packets that change the user's remote storage without
// moving file contents (delete, rename, folder creation, unzip) over a connection of its own, one request
// at a time, each after the answer to the one before, and reports the end of each packet to the
// scheduler, which hands it nothing more while the object is busy.
//
// An answer counts only while its request is in flight and when it matches it (kind and path); a stray
// one is dropped. The library names an answer by its current task, so after a request got no answer in
// time the stream is rebuilt before the next goes out, and a late answer dies with the old stream: it can
// never complete another packet, nor let the transfer manager free a packet whose request is still out. The packet, the remaining paths and the
// request in flight are guarded by one lock, never held while the library or the scheduler is called.
// Every way a packet can end (answered, dropped, nothing to send, no answer in time) clears the busy
// flag and reports completion, so the object never stays busy for good.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/wait.h"
#include "transfer/library/corvane_transfer.h"

class CFilePacket;
class ITransferCenter;

class CTransferOperation : public ITransCallback {
 public:
  // How long one request's answer is awaited before the request counts as done.
  static constexpr uint32_t kAnswerTimeoutMs = 30000;

  explicit CTransferOperation(ITransferCenter* center);
  virtual ~CTransferOperation();
  CTransferOperation(const CTransferOperation&) = delete;
  CTransferOperation& operator=(const CTransferOperation&) = delete;

  // False without a scheduler, a connection or a running thread.
  bool BeepOn();
  bool BeepOff();
  // Takes the next operation; its end is reported with ITransferCenter::OnOperationComplete.
  void TransferStart(CFilePacket* packet);
  // Forgets the packet and clears the busy flag.
  void TransferDone();
  bool IsBusy() const { return busy_.load(); }

  // Runs the current step (one count of the semaphore).
  void DoWork();

  void OnConnectOk() override;
  void OnCreateDir(const wchar_t* path, bool ok) override;
  void OnDeleteRemote(const wchar_t* path, bool ok) override;
  void OnRenameRemote(const wchar_t* path, bool ok) override;
  void OnUnzipRemote(const wchar_t* path, bool ok) override;
  void OnUnzipResult(const wchar_t* text, bool ok) override;
  void OnUnzipEnd() override;

  // Seam for tests: how long an answer is awaited.
  static void SetAnswerTimeoutForTesting(uint32_t ms);

 private:
  enum class Request { kNone, kDelete, kRename, kCreate, kUnzip };

  static void WorkEntry(void* self) { static_cast<CTransferOperation*>(self)->DoWork(); }
  static void CheckEntry(void* self) { static_cast<CTransferOperation*>(self)->CheckTimeout(); }
  void CheckTimeout();
  // The answer to the request in flight, when it is that request's.
  void OnAnswer(Request kind, const std::wstring& path, bool ok, const char* what);
  // Ends the packet in hand: busy cleared, then the scheduler told (a null packet: freed here already).
  void Finish(CFilePacket* reported);
  // A request as it goes out, copied under the lock and sent after it.
  struct Send {
    Request kind = Request::kNone;
    std::wstring path, newPath;
    int32_t userId = 0, projectId = 0;
  };
  void PreparePathsLocked();
  Send SendLocked();
  static void Deliver(ITransConnection* connection, const Send& send);
  static const char* OkText(bool ok) { return ok ? "Ok" : "Error"; }

  ITransferCenter* const center_;
  std::atomic<ITransConnection*> connection_{nullptr};
  std::atomic<bool> busy_{false};
  platform::CriticalSection lock_;
  CFilePacket* packet_ = nullptr;
  bool prepared_ = false;
  std::deque<std::wstring> paths_;  // the paths still to delete
  Request inFlight_ = Request::kNone;
  std::wstring inFlightPath_;
  uint32_t sentAt_ = 0;  // tick of the send or of the last progress of the request in flight
  platform::Semaphore workSemaphore_{0, 0x7fffffff};
  platform::Event checkEvent_{false, false};
  CMultiThread2 threads_;
  std::atomic<bool> started_{false};
};
