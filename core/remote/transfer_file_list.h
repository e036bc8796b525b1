#pragma once
// The remote listing client: lists remote folders for the folder view over a connection of its own, one
// request at a time, and hands each listing, with its packet, to the transfer manager as a transfer
// message (9027), beside the state of its connection. Right after it starts it asks for the remote root.
//
// A listing answer names no request, so the client makes sure only one request can be answered at a
// time: an answer counts only while a request is awaited, the library is told to forget an answered
// request (so that it does not send it again on a new stream), and after a time-out the connection is
// rebuilt before anything is sent again, so that a late answer to the old request dies with the old
// stream. The packets, the awaited flag and the counts are guarded by one lock; the library is never
// called while it is held. Listings are checked (listing_check.h) before they are handed on.
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/wait.h"
#include "transfer/library/corvane_transfer.h"

class CFilePacket;
class ITransferCenter;

class CTransferFileList : public ITransCallback {
 public:
  static constexpr uint32_t kAnswerTimeoutMs = 10000;
  // Time-outs in a row after which the connection is reported broken.
  static constexpr int32_t kTimeoutsBeforeBroken = 4;

  explicit CTransferFileList(ITransferCenter* center);
  virtual ~CTransferFileList();
  CTransferFileList(const CTransferFileList&) = delete;
  CTransferFileList& operator=(const CTransferFileList&) = delete;

  bool BeepOn();
  bool BeepOff();
  // Takes a listing packet (kind 6); only the newest request survives while one is awaited.
  void TransferStart(CFilePacket* packet);
  // Forgets the current packet without freeing it.
  void TransferDone();

  // The task thread's body, once per count of the task semaphore.
  void DoWork_TaskThread();

  void OnConnectOk() override;
  void OnConnectError() override;
  void OnConnectBroken() override;
  void OnFileList(const wchar_t* listing) override;

  // Seam for tests: how long an answer is awaited.
  static void SetAnswerTimeoutForTesting(uint32_t ms);

 private:
  static void TaskEntry(void* self) { static_cast<CTransferFileList*>(self)->DoWork_TaskThread(); }
  // The text goes into the message as it stands: a listing of a large folder is megabytes.
  void Post(int32_t subtype, CFilePacket* packet, std::wstring text);
  // Posts the answer for packet: a checked listing, or an empty one for a missing folder or a refused text.
  void HandOn(CFilePacket* packet, std::wstring text);
  static void FreePacket(CFilePacket* packet);

  ITransferCenter* const center_;
  std::atomic<ITransConnection*> connection_{nullptr};
  platform::CriticalSection lock_;
  CFilePacket* current_ = nullptr;  // the request being sent or awaited
  CFilePacket* next_ = nullptr;     // the newest request that came while one was awaited
  bool waiting_ = false;            // a request is out and its answer awaited
  bool answered_ = false;           // the answer to the awaited request came
  std::wstring answer_;
  int32_t timeouts_ = 0;
  platform::Event answerEvent_{true, false};
  platform::Event stopEvent_{true, false};
  platform::Semaphore taskSemaphore_{0, 0x7fffffff};
  CMultiThread2 threads_;
  bool started_ = false;
};
