#pragma once
// The transfer library's face to the main program: the factory, the transfer object, one connection per
// transfer channel and the callback interface that each user of a connection implements. Objects made
// here are never released through these interfaces; they live until the process ends.
#include <cstdint>
#include <string>
#include <vector>

class CAgent;
class ITransCallback;

// One transfer channel; every request goes to the connection's own worker thread or is sent at once.
class ITransConnection {
 public:
  virtual bool SendFile(const wchar_t* localPath, const wchar_t* remotePath, int32_t userId, int32_t projectId,
                        bool memoryZipAsked, bool memoryZip) = 0;
  virtual bool DownloadFile(const wchar_t* remotePath, const wchar_t* localPath, int32_t userId, int32_t projectId,
                            bool memoryZipAsked, bool memoryZip) = 0;
  virtual bool SendFileOrvix(const wchar_t* localPath, const wchar_t* remotePath, const wchar_t* host,
                             const wchar_t* user, const wchar_t* password, int32_t tcpPort, int32_t udpPort) = 0;
  virtual bool DownloadFileOrvix(const wchar_t* remotePath, const wchar_t* localPath, const wchar_t* host,
                                 const wchar_t* user, const wchar_t* password, int32_t tcpPort, int32_t udpPort) = 0;
  virtual bool CancelTask() = 0;
  virtual bool GetFolder(const wchar_t* remoteFolder, int32_t userId, int32_t projectId) = 0;
  virtual bool DeleteRemote(const wchar_t* remotePath, int32_t userId, int32_t projectId) = 0;
  virtual bool RenameRemote(const wchar_t* oldPath, const wchar_t* newPath, int32_t userId, int32_t projectId) = 0;
  virtual bool UnzipRemote(const wchar_t* remotePath, int32_t userId, int32_t projectId) = 0;
  virtual bool QueryRemoteProgress(const wchar_t* remotePath, int32_t userId, int32_t projectId, bool first,
                                   ITransCallback* requester) = 0;
  virtual bool SendRequest106(const wchar_t* remotePath, int32_t userId, int32_t projectId) = 0;
  virtual bool CreateRemoteDir(const wchar_t* remoteFolder, int32_t userId, int32_t projectId) = 0;
  virtual bool SetCallback(ITransCallback* sink) = 0;
  virtual bool ReConnect() = 0;
  virtual bool IsConnected() = 0;
  virtual bool ClearTask() = 0;
  virtual bool BeepOff() = 0;
  virtual bool TestSpeed(int32_t seconds) = 0;
  virtual bool SetSendSpeed(int32_t kbPerSecond) = 0;
  virtual bool SetRecvSpeed(int32_t kbPerSecond) = 0;
  virtual bool WakeUp() = 0;
  virtual void GetTransferred(uint64_t& bytes, float& speed) = 0;
  virtual void GetSizes(uint64_t& fileBytes, uint64_t& sessionBytes, float& fileFraction) = 0;
  virtual void GetProgress(float& lossPercent, uint64_t& delay) = 0;
  virtual void SendLogin(int32_t userId, std::string name) = 0;
  virtual void SetAgentFailover(bool on) = 0;
  virtual bool IsFileFinished() = 0;

 protected:
  ~ITransConnection() = default;
};

// Results of a connection. Called on the library's threads; texts are valid only for the call. Every
// operation does nothing unless overridden.
class ITransCallback {
 public:
  virtual void OnConnecting() {}
  virtual void OnConnectOk() {}
  virtual void OnConnectError() {}
  virtual void OnConnectBroken() {}
  virtual void OnFileBegin(const wchar_t* /*path*/, uint64_t /*size*/) {}
  virtual void OnFileDone(const wchar_t* /*path*/) {}
  virtual void OnFileError(const wchar_t* /*path*/, const wchar_t* /*text*/) {}
  virtual void OnReserved7(const wchar_t* /*path*/, const wchar_t* /*text*/, int32_t /*value*/) {}
  virtual void OnFileList(const wchar_t* /*listing*/) {}
  virtual void OnCreateDir(const wchar_t* /*path*/, bool /*ok*/) {}
  virtual void OnDeleteRemote(const wchar_t* /*path*/, bool /*ok*/) {}
  virtual void OnRenameRemote(const wchar_t* /*path*/, bool /*ok*/) {}
  virtual void OnUnzipRemote(const wchar_t* /*path*/, bool /*ok*/) {}
  virtual void OnUnzipResult(const wchar_t* /*text*/, bool /*ok*/) {}
  virtual void OnUnzipEnd() {}
  virtual void OnRemoteProgress(uint64_t /*files*/, uint64_t /*bytes*/, int32_t /*code*/) {}
  virtual void OnCancelFile(const wchar_t* /*path*/, bool /*isUpload*/) {}
  virtual void OnSetRemoteDir(const wchar_t* /*folder*/, const wchar_t* /*text*/, int32_t /*value*/) {}
  virtual void OnCancelAck(const wchar_t* /*path*/, bool /*isUpload*/) {}
  virtual void OnTestSpeedStep() {}
  virtual void OnTestSpeedEnd(uint32_t /*bytesSent*/, uint32_t /*milliseconds*/) {}
  virtual void OnCheckFileBegin(const wchar_t* /*path*/) {}
  virtual void OnCheckFileEnd(const wchar_t* /*path*/, int32_t /*error*/) {}

 protected:
  ~ITransCallback() = default;
};

// The transfer object: server addresses, the process-wide engines and the connections.
class ICorvaneTransfer {
 public:
  virtual void SetVarnelMsgServer(const char* address, int32_t port) = 0;
  virtual void SetOrvixPath(const char* path) = 0;
  virtual void Run() = 0;
  virtual bool Stop() = 0;
  // kind: the low byte is the mode; mode 1 uses the relay data server's port 8886.
  virtual ITransConnection* CreateConnection(int32_t kind) = 0;
  virtual void SetReserved(int32_t value) = 0;
  virtual void GetAgentList(std::vector<CAgent>* agents) = 0;
  virtual ITransConnection* CreateDirectConnection(std::string address, int32_t port) = 0;
  virtual ITransConnection* CreateNamedConnection(std::wstring name) = 0;
  virtual void SetAgent(std::wstring agentName) = 0;
  virtual void SetSpecifiedVarnel(const char* address, int32_t port) = 0;
  virtual void SetAgentList(const std::vector<CAgent>* agents) = 0;

 protected:
  ~ICorvaneTransfer() = default;
};

#define CORVANE_TRANSFER_EXPORT __attribute__((visibility("default")))

extern "C" CORVANE_TRANSFER_EXPORT ICorvaneTransfer* CreateCorvaneTransfer();
