#pragma once
// The three clients the scheduler starts beside its workers, as far as the scheduler drives them:
//   CTransferFileList   lists remote folders, one request at a time, and reports each listing and the
//                       state of its connection as transfer messages (9027);
//   CTransferOperation  carries out remote operations (delete, rename, folder creation, unzip);
//   CTransferUnzip      unpacks remote archives one at a time; its connection also answers the workers'
//                       questions about the size of a download.
// Each takes its own connection from the scheduler and registers itself as its callback.
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/sync/critical_section.h"
#include "transfer/library/corvane_transfer.h"

class CFilePacket;
class ITransferCenter;

class CTransferFileList : public ITransCallback {
 public:
  explicit CTransferFileList(ITransferCenter* center) : center_(center) {}
  virtual ~CTransferFileList();

  bool BeepOn();
  void BeepOff();
  // Queues a listing packet; the listings come back one request at a time.
  void TransferStart(CFilePacket* packet);

  void OnConnectOk() override;
  void OnConnectError() override;
  void OnConnectBroken() override;
  void OnFileList(const wchar_t* listing) override;

 private:
  void SendNextLocked();
  void Post(int32_t subtype, CFilePacket* packet, const std::wstring& text);

  ITransferCenter* const center_;
  std::atomic<ITransConnection*> connection_{nullptr};
  platform::CriticalSection lock_;
  std::deque<CFilePacket*> waiting_;
  CFilePacket* current_ = nullptr;
};

class CTransferOperation {
 public:
  explicit CTransferOperation(ITransferCenter* center) : center_(center) {}
  virtual ~CTransferOperation() = default;

  bool BeepOn();
  void BeepOff();
  bool IsBusy() const { return busy_.load(); }
  // Takes the packet; its end is reported with ITransferCenter::OnOperationComplete.
  void TransferStart(CFilePacket* packet);

 private:
  ITransferCenter* const center_;
  std::atomic<bool> busy_{false};
};

class CTransferUnzip : public ITransCallback {
 public:
  // Unzip requests go over a connection of kind 1 (the relay data server's fixed port).
  static constexpr int32_t kConnectionKind = 1;

  CTransferUnzip() = default;
  virtual ~CTransferUnzip() = default;

  bool BeepOn(ITransferCenter* center);
  void BeepOff();
  ITransConnection* Connection() const { return connection_.load(); }
  int32_t UserId() const { return userId_.load(); }
  bool IsConnected() const { return connected_.load(); }

  // Seam for tests that cannot take the relay data server's fixed port: the kind of the connection.
  static void SetConnectionKindForTesting(int32_t kind);

  void OnConnectOk() override { connected_.store(true); }
  void OnConnectError() override { connected_.store(false); }
  void OnConnectBroken() override { connected_.store(false); }

 private:
  std::atomic<ITransConnection*> connection_{nullptr};
  std::atomic<int32_t> userId_{0};
  std::atomic<bool> connected_{false};
};
