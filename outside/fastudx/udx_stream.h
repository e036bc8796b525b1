#pragma once
// One stream of the engine over UDT. It runs two threads: its main thread connects (or answers an
// accepted peer), then reads frames and delivers every event of the stream; its send thread writes
// queued frames and file data.
#include <udt/udt.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/fastudx/fastudx.h"
#include "outside/fastudx/frame.h"

namespace fastudx {

class CUdxEngine;
class CPaceControl;
class FileWriter;

class CUdxStream final : public IUdxTcp, public IUdxStats, public IUdxWaiter {
 public:
  CUdxStream(CUdxEngine* engine, void* userData, intptr_t userExtra);
  ~CUdxStream();

  // IUdxTcp
  bool SendMsg(const void* data, int length) override;
  int SendRaw(const void* data, int length) override;
  int SendFile(const char* utf8Path) override;
  void SetRecvFolder(const char* utf8Folder) override;
  void SetRecvPath(const char* utf8Path) override;
  void SetFileSink(IUdxFSink* sink) override;
  bool Cancel(bool upload) override;
  bool Attach() override;
  void Destroy() override;
  bool IsConnected() override { return connected_.load(); }
  void* GetUserData() override;
  void SetUserData(void* user, intptr_t extra) override;
  IUdxStats* GetStats() override { return this; }
  UdxOptions* GetOptions() override { return &options_; }
  float GetSpeed(bool send) override { return send ? sendSpeed_.load() : recvSpeed_.load(); }
  int64_t GetSendFileSize() override { return sendFileSize_.load(); }
  int64_t GetRecvFileSize() override { return recvFileSize_.load(); }
  void SetLinkCheck(int checkPeriod, int probeAfter, int deadAfter) override;
  void SetMemoryZip(bool on) override { memoryZip_.store(on); }
  IUdxWaiter* GetWaiter() override { return this; }
  const char* GetChannelName() override { return channelName_.c_str(); }
  bool GetPeerAddr(sockaddr_in* out) override;

  // IUdxStats
  int64_t GetBytesRecv() override { return bytesRecv_.load(); }
  int64_t GetBytesSent() override { return bytesSent_.load(); }
  void Reset() override;

  // IUdxWaiter
  void Wait(int ms) override;

  // Engine side.
  void StartOutgoing(std::string address, int port, int connectTimeMs, std::string channel, int option);
  void StartAccepted(UDTSOCKET socket);
  // The engine is going away: no callback from now on, and the threads end.
  void Close();
  bool Reapable() const { return finished_.load() && released_.load() && busy_.load() == 0; }
  void Join();

 private:
  struct SendJob;
  struct RecvJob;

  void MainOutgoing(std::string address, int port, int connectTimeMs, std::string channel, int option);
  void MainAccepted();
  bool WaitForAttach();
  void RunConnected();
  void SendLoop();
  // Whether the transport has room for more bulk data; the rate it paces at now, in packets a second.
  bool WireHasRoom(double* packetsPerSecond);
  void Finish();

  // Frames of the handshake, written and read on the main thread before the send thread runs.
  bool SendDirect(FrameType type, const std::vector<uint8_t>& payload);
  bool ReadFrame(Frame* frame, int64_t deadlineMs);

  void Queue(FrameType type, const std::vector<uint8_t>& payload, uint8_t flags = 0);
  void HandleFrame(const FrameView& frame);
  void OnFileOffer(const FrameView& f);
  void OnFileAccept(const FrameView& f);
  void OnFileStart(const FrameView& f);
  void OnFileData(const FrameView& f);
  void OnFileEnd(const FrameView& f);
  void OnFileDone(const FrameView& f);
  void OnFileErrorFrame(const FrameView& f);
  void OnCancelFrame(const FrameView& f);
  void OnCancelAckFrame(const FrameView& f);
  void Preallocate(const RecvJob& job);
  void FailReceive(uint32_t id, int code);
  void Periodic(int64_t nowMs);
  // Hands the owner's rate, policy and loss-report size to the transport and the controller; called
  // by the main thread every period and by the send thread before each write.
  void ApplyOptions();

  template <typename F>
  void StreamEvent(F&& f);
  template <typename F>
  void FileEvent(F&& f);
  void EnterCallback();
  void LeaveCallback();
  void WaitCallbacks(std::unique_lock<std::mutex>& lock);

  CUdxEngine* engine_;
  UDTSOCKET socket_ = UDT::INVALID_SOCK;
  void* transport_ = nullptr;  // the socket's connection object, once connected
  CPaceControl* pace_ = nullptr;
  std::thread main_;
  std::thread sender_;
  std::atomic<std::thread::id> mainId_{};

  // Callback gate: everything the callbacks may look at goes through it.
  std::mutex cbMutex_;
  std::condition_variable cbCv_;
  bool inCallback_ = false;
  IUdxFSink* fileSink_ = nullptr;
  void* userData_ = nullptr;
  intptr_t userExtra_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<int> busy_{0};
  std::atomic<bool> attached_{false};
  std::condition_variable attachCv_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> peerVersion_{1};  // set by the handshake, before the stream runs
  std::string channelName_;
  sockaddr_storage peer_{};

  // Send side, guarded by sendMutex_.
  std::mutex sendMutex_;
  std::condition_variable sendCv_;
  std::condition_variable spaceCv_;
  std::deque<std::vector<uint8_t>> controlQueue_;
  std::deque<std::vector<uint8_t>> rawQueue_;
  size_t rawQueued_ = 0;
  std::shared_ptr<SendJob> sendJob_;
  uint32_t nextFileId_ = 1;
  uint32_t cancelledSendId_ = 0;
  std::atomic<bool> sendFailed_{false};

  // Receive side: the job is used on the main thread and replaced by Cancel under fileMutex_.
  std::mutex fileMutex_;
  std::shared_ptr<RecvJob> recvJob_;
  uint32_t cancelledRecvId_ = 0;
  std::string recvFolder_;
  std::string recvPath_;
  // Writes received files' data; made with the first data and used by the main thread only.
  std::unique_ptr<FileWriter> writer_;

  // Events that other threads raise, delivered by the main thread.
  std::mutex postMutex_;
  std::vector<std::pair<uint32_t, int>> postedSendErrors_;

  UdxOptions options_;
  std::mutex rateMutex_;
  int64_t appliedRate_ = 0;  // guarded by rateMutex_
  std::atomic<bool> memoryZip_{false};
  std::atomic<int> linkCheckMs_{0}, linkProbeMs_{0}, linkDeadMs_{0};
  int64_t lastHeardMs_ = 0, lastProbeMs_ = 0, lastCheckMs_ = 0, lastPeriodicMs_ = 0;
  int64_t peerPackets_ = 0;

  std::atomic<int64_t> bytesSent_{0}, bytesRecv_{0};
  std::atomic<int64_t> sendFileSize_{0}, recvFileSize_{0};
  std::atomic<float> sendSpeed_{0}, recvSpeed_{0};
  struct SpeedSample {
    int64_t ms, sent, recv;
  };
  std::deque<SpeedSample> speedSamples_;
  int64_t lastSpeedMs_ = 0;
  int64_t lastTraceMs_ = 0;
};

}  // namespace fastudx
