#pragma once
// One connection of the transfer library: queues each request as the task of its worker thread, talks to
// the relay data server over its stream (or to the OXTP job manager) and turns every answer and engine
// event into one ITransCallback call.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "transfer/library/corvane_transfer.h"
#include "transfer/library/module.h"

class CTransConnection : public IUdxModule, public ITransConnection {
 public:
  CTransConnection();
  ~CTransConnection() override;

  // ITransConnection
  bool SendFile(const wchar_t* localPath, const wchar_t* remotePath, int32_t userId, int32_t projectId,
                bool memoryZipAsked, bool memoryZip) override;
  bool DownloadFile(const wchar_t* remotePath, const wchar_t* localPath, int32_t userId, int32_t projectId,
                    bool memoryZipAsked, bool memoryZip) override;
  bool SendFileOrvix(const wchar_t* localPath, const wchar_t* remotePath, const wchar_t* host, const wchar_t* user,
                     const wchar_t* password, int32_t tcpPort, int32_t udpPort) override;
  bool DownloadFileOrvix(const wchar_t* remotePath, const wchar_t* localPath, const wchar_t* host,
                         const wchar_t* user, const wchar_t* password, int32_t tcpPort, int32_t udpPort) override;
  bool CancelTask() override;
  bool GetFolder(const wchar_t* remoteFolder, int32_t userId, int32_t projectId) override;
  bool DeleteRemote(const wchar_t* remotePath, int32_t userId, int32_t projectId) override;
  bool RenameRemote(const wchar_t* oldPath, const wchar_t* newPath, int32_t userId, int32_t projectId) override;
  bool UnzipRemote(const wchar_t* remotePath, int32_t userId, int32_t projectId) override;
  bool QueryRemoteProgress(const wchar_t* remotePath, int32_t userId, int32_t projectId, bool first,
                           ITransCallback* requester) override;
  bool SendRequest106(const wchar_t* remotePath, int32_t userId, int32_t projectId) override;
  bool CreateRemoteDir(const wchar_t* remoteFolder, int32_t userId, int32_t projectId) override;
  bool SetCallback(ITransCallback* sink) override;
  bool ReConnect() override;
  bool IsConnected() override;
  bool ClearTask() override;
  bool BeepOff() override;
  bool TestSpeed(int32_t seconds) override;
  bool SetSendSpeed(int32_t kbPerSecond) override;
  bool SetRecvSpeed(int32_t kbPerSecond) override;
  bool WakeUp() override;
  void GetTransferred(uint64_t& bytes, float& speed) override;
  void GetSizes(uint64_t& fileBytes, uint64_t& sessionBytes, float& fileFraction) override;
  void GetProgress(float& lossPercent, uint64_t& delay) override;
  void SendLogin(int32_t userId, std::string name) override;
  void SetAgentFailover(bool on) override;
  bool IsFileFinished() override;

  // Start operations of the transfer object.
  void InitDirect(const std::string& address, int32_t port);
  void Init(uint8_t mode, const std::wstring& name);

  // Stream events.
  void OnStreamConnect(IUdxTcp* stream, int32_t error) override;
  void OnStreamBroken(IUdxTcp* stream) override;

  // Engine file events.
  void OnNewFile(const char* name, int64_t size) override;
  void OnSendFileBegin(const char* name) override;
  void OnFileCanceled() override;
  void FileTransmitDone(const char* name, bool pass, int error) override;
  void OnFileContinue(uint64_t offset) override;
  void OnTransFileErro(int code) override;
  void OnCancelAck() override;

  // OXTP events.
  void onOrvixCallback_BandwidthMeasurement(const Orvix::OxtpManager::SessionRecord&,
                                            const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_SessionConnecting(const Orvix::OxtpManager::SessionRecord&,
                                         const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_SessionStart(const Orvix::OxtpManager::SessionRecord&,
                                    const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_FileStart(const Orvix::OxtpManager::SessionRecord&,
                                 const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_Progress(const Orvix::OxtpManager::SessionRecord&,
                                const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_RateModified(const Orvix::OxtpManager::SessionRecord&,
                                    const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_FileStop(const Orvix::OxtpManager::SessionRecord&,
                                const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_SessionStop(const Orvix::OxtpManager::SessionRecord&,
                                   const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_FileError(const Orvix::OxtpManager::SessionRecord&,
                                 const Orvix::OxtpManager::FileRecord&) override;
  void onOrvixCallback_SessionError(const Orvix::OxtpManager::SessionRecord&,
                                    const Orvix::OxtpManager::FileRecord&) override;

  bool IsDirect() const { return direct_.load(); }

 protected:
  void RequestStream(bool agentChannelAllowed) override;
  void OnSpeedTestStep() override;
  void OnSpeedTestEnd(uint32_t bytes, uint32_t milliseconds) override;
  void OnRemoteCountReply(int32_t token, int64_t files, int64_t bytes) override;

 private:
  // Queues a task in place of the current one and wakes the thread.
  bool QueueTask(const TransferTask& task);
  // The progress counters, resume point and begun and finished flags of a new transfer.
  void ResetProgressLocked();
  // After a failed or broken stream: straight to the own address for a direct connection, else the
  // failover agent or the ordinary way.
  void Reconnect();
  void StopOrvixSession();
  void CancelOrvixSession();
  // The file's and session's byte counts and the file's fraction, from an OXTP progress or file-end report.
  void StoreOxtpCounts(const Orvix::OxtpManager::SessionRecord& session, const Orvix::OxtpManager::FileRecord& file);

  std::atomic<bool> transferBegun_{false};
  std::atomic<uint64_t> oxtpFileBytes_{0};
  std::atomic<uint64_t> oxtpSessionBytes_{0};
  std::atomic<uint64_t> resumePoint_{0};
  std::atomic<uint64_t> currentFileSize_{0};
  std::wstring currentFilePath_;  // guarded by the module lock
  std::atomic<float> oxtpFileFraction_{0.0f};
  // The current transfer moves over OXTP (a file of it began): its counts are the OXTP ones, whatever
  // the relay stream beside it does. The session's bytes a second.
  std::atomic<bool> oxtpCounts_{false};
  std::atomic<float> oxtpSpeed_{0.0f};
  std::atomic<bool> failover_{false};
  std::atomic<bool> fileFinished_{false};

  std::atomic<bool> direct_{false};
  std::string directAddress_;  // set once before the thread starts
  int32_t directPort_ = 0;

  // Requesters of remote counts by the token their requests carried.
  platform::CriticalSection tokenLock_;
  std::map<int32_t, ITransCallback*> requesters_;
  std::map<ITransCallback*, int32_t> tokens_;
  int32_t nextToken_ = 1;
};
