#pragma once
// The unzip queue: asks the service to unpack archives in the user's remote storage, one at a time, and
// reports each request's progress to the folder view through IUnzipCallback. It works over a connection
// of its own (kind 1), which the transfer workers also borrow, with the queue's user id, to ask the
// service for the size of a download.
//
// Requests are named by ids the caller chooses; the queue hands the id back and never touches what it
// stands for, so the caller keeps its records in its own map and frees one only once the request has
// ended (RemoveRequest says whether a request was still queued, and every sent request ends with either
// OnUnzipFinished or OnUnzipProgress with ok false). The service's results name no request: a result
// counts only while a request is out, and after a request ended without its end answer the connection is
// rebuilt before the next is sent, so that a late result of the old one cannot be taken for the new one.
// A request with no result for 5000 ms (counted from the send or the last result) is ended. The queue
// lock guards the list; the state lock the request in hand; reports to the sink run under the sink lock,
// so that a sink that unregisters is not called afterwards.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/wait.h"
#include "transfer/library/corvane_transfer.h"

class ITransferCenter;

using UnzipRequestId = uintptr_t;

// The number before the first "%" of a progress text ("Unzipping  42 %", "100.0%"), clamped to 0..100;
// false when there is none. Looks at no more than a few characters before the "%".
bool ParseUnzipPercent(const std::wstring& text, int32_t* percent);

class IUnzipCallback {
 public:
  virtual void OnConnectOk() = 0;
  virtual void OnConnectError() = 0;
  virtual void OnConnectBroken() = 0;
  virtual void OnReserved3() = 0;  // never called
  // On the queue's thread: the request was sent.
  virtual void OnUnzipBegin(UnzipRequestId id) = 0;
  // A result of the service: a progress text with a percentage (ok), or a failure, which ends the request.
  virtual void OnUnzipProgress(UnzipRequestId id, std::wstring text, bool ok) = 0;
  virtual void OnUnzipFinished(UnzipRequestId id) = 0;

 protected:
  ~IUnzipCallback() = default;
};

struct UnzipRequest {
  std::wstring path;
  int32_t projectId = 0;
  UnzipRequestId requestId = 0;
};

class CTransferUnzip : public ITransCallback {
 public:
  // Unzip requests go over a connection of kind 1 (the relay data server's fixed port).
  static constexpr int32_t kConnectionKind = 1;
  static constexpr uint32_t kQuietLimitMs = 5000;
  // How long a request waits for the connection to come (back) up before it fails.
  static constexpr uint32_t kConnectWaitMs = 10000;

  CTransferUnzip() = default;
  virtual ~CTransferUnzip();
  CTransferUnzip(const CTransferUnzip&) = delete;
  CTransferUnzip& operator=(const CTransferUnzip&) = delete;

  bool BeepOn(ITransferCenter* center);
  void BeepOff();

  // Queues a request; false (and nothing queued) while the queue has no connection.
  bool AddRequest(const std::wstring& path, int32_t projectId, UnzipRequestId id);
  // Withdraws the first queued request with that id: true when one was queued (it will never be
  // reported); false when none was (a request already sent still ends with its report).
  bool RemoveRequest(UnzipRequestId id);
  // Registers the sink (null: none) and answers whether the connection is up at that moment.
  bool SetCallback(IUnzipCallback* sink);

  ITransConnection* Connection() const { return connection_.load(); }
  int32_t UserId() const { return userId_.load(); }
  bool IsConnected() const { return connected_.load(); }
  size_t QueuedCount();

  void OnConnectOk() override;
  void OnConnectError() override;
  void OnConnectBroken() override;
  void OnUnzipResult(const wchar_t* text, bool ok) override;
  void OnUnzipEnd() override;

  // Seams for tests: the kind of the connection (the fixed port is not free in tests), the quiet limit.
  static void SetConnectionKindForTesting(int32_t kind);
  static void SetQuietLimitForTesting(uint32_t ms);

 private:
  static void WorkEntry(void* self) { static_cast<CTransferUnzip*>(self)->DoWork(); }
  // One request, from the front of the queue to its end.
  void DoWork();
  bool WaitConnected(ITransConnection* connection);
  // Ends the request in flight when id is still it; false when it had ended already.
  bool EndRequest(UnzipRequestId id);

  std::atomic<ITransConnection*> connection_{nullptr};
  std::atomic<int32_t> userId_{0};
  std::atomic<bool> connected_{false};
  platform::CriticalSection queueLock_;
  std::deque<UnzipRequest> queue_;
  platform::CriticalSection stateLock_;
  bool active_ = false;  // a request is out and its end awaited
  UnzipRequestId current_ = 0;
  uint32_t lastActivity_ = 0;  // tick of the send or of the last result
  platform::CriticalSection sinkLock_;
  IUnzipCallback* sink_ = nullptr;
  platform::Semaphore workSemaphore_{0, 0x7fffffff};
  platform::Event endEvent_{false, false};
  platform::Event stopEvent_{true, false};
  platform::Event connectedEvent_{true, false};
  CMultiThread2 threads_;
  std::atomic<bool> started_{false};
};
