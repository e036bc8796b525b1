#pragma once
// The interfaces between the transfer threads of the core:
//   ITransferManage  the transfer manager's queue, which every thread posts transfer messages to;
//   IFileControl     the scheduler as the transfer manager and two services drive it;
//   ITransferCenter  the scheduler as its workers, clients and the watched-folder upload use it.
// They stand apart from their implementations so that workers and clients depend on the scheduler's
// interface only, never on the scheduler.
#include <cstdint>

class CFilePacket;
class CTransferMsg;
class ITransCallback;
class ITransConnection;

// The balance checker's download-disabled value, as it last read it from the service: above 0 the
// scheduler refuses downloads. Any thread.
void SetDownloadDisableValue(int32_t value);
int32_t GetDownloadDisableValue();

class ITransferManage {
 public:
  // Any thread; the manager owns the message from then on.
  virtual void PostTransferMsg(CTransferMsg* message) = 0;

 protected:
  ~ITransferManage() = default;
};

class IFileControl {
 public:
  virtual bool BeepOn() = 0;
  virtual bool StartTask(CFilePacket* packet) = 0;
  virtual bool StopTask(CFilePacket* packet) = 0;
  virtual bool DeleteTask(CFilePacket* packet) = 0;
  virtual bool CancelTask(CFilePacket* packet) = 0;
  virtual void SetTransferManage(ITransferManage* listener) = 0;
  virtual void SetTransferEngine(int32_t engine) = 0;
  virtual void SetFilePacketPrecedence(CFilePacket* packet) = 0;
  virtual void StopAllTask(bool keepUploads) = 0;

 protected:
  ~IFileControl() = default;
};

class ITransferCenter {
 public:
  // A new connection of the transfer library of that kind; null without a transfer object.
  virtual ITransConnection* GetConnection(int32_t kind) = 0;
  virtual void PostTransferMsg(CTransferMsg* message) = 0;
  virtual void OnPacketComplete(CFilePacket* packet) = 0;
  virtual void OnOperationComplete(CFilePacket* packet) = 0;
  virtual void OnTaskStopped(CFilePacket* packet) = 0;
  // The unzip queue's connection and user id, on which workers ask the service for a download's size;
  // null and 0 while the queue has none.
  virtual ITransConnection* GetCountConnection() = 0;
  virtual int32_t GetCountUserId() = 0;

 protected:
  ~ITransferCenter() = default;
};

// What each client of the scheduler does first: a new connection of that kind with callback as its
// callback. Null when there is no scheduler or no connection, logged as such with logPrefix in front
// ("Worker(3):", or nothing).
ITransConnection* TakeConnection(ITransferCenter* center, int32_t kind, ITransCallback* callback,
                                 const char* logPrefix = "");
