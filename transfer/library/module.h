#pragma once
// Modules: every object of the library that talks over one UDP stream. IModule gives a module its
// worker thread (one pass of its task per wake); IUdxModule adds the stream, the engine's file events,
// the replies of the relay data server and the task machine that turns the current task into requests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/thread_base.h"
#include "platform/sync/critical_section.h"
#include "transfer/library/transfer_task.h"
#include "transfer/library/udx_calls.h"

class ITransCallback;
class CUdxTcpManager;
class IUdxModule;

namespace Orvix::OxtpManager {
struct SessionRecord;
struct FileRecord;
}  // namespace Orvix::OxtpManager

// Module states set by the task machine.
enum ModuleState : int32_t {
  kStateNone = 0,
  kStateConnected = 2,
  kStateFolderRequested = 3,
  kStateChecking = 4,  // check request sent or file sending
  kStateDownloadRequested = 5,
  kStateReceiving = 7,
};

class IModule : public CMEventThread {
 public:
  ~IModule() override;
  virtual bool BeepOn();
  virtual bool BeepOff();
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void SetState(int32_t state) { state_.store(state); }
  virtual int32_t GetState() { return state_.load(); }
  virtual bool IsReady() = 0;
  virtual void DoTask() = 0;
  // Runs after each reply record of the relay data server.
  virtual void Reserved13() {}

 protected:
  void BeginWork() override {}
  void DoWork() override { RunTask(); }
  void EndWork() override {}
  virtual void RunTask();

  std::atomic<int32_t> state_{kStateNone};
  TransferTask task_;  // guarded by IUdxModule's moduleLock_
};

// The user's callback, held for the length of one event. A user that lets the module go (another user
// set in its place, or the connection stopped) is let go only once every event that holds it has
// returned, so that a user freed right after it let go is never called.
class SinkHold {
 public:
  explicit SinkHold(const IUdxModule& module);
  ~SinkHold();
  SinkHold(const SinkHold&) = delete;
  SinkHold& operator=(const SinkHold&) = delete;
  ITransCallback* get() const { return sink_; }
  ITransCallback* operator->() const { return sink_; }
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  const IUdxModule& module_;
  ITransCallback* sink_ = nullptr;
  uint64_t generation_ = 0;
};

// A counted hold on a live module, found by the handle that the engine carries as the user data of the
// module's streams: the module is not destroyed while a hold on it is open, and the handle of a module
// that has gone finds nothing (a handle is never given twice in a run).
class ModuleHold {
 public:
  ModuleHold() = default;
  ~ModuleHold();
  ModuleHold(ModuleHold&& other) noexcept : module_(other.module_) { other.module_ = nullptr; }
  ModuleHold& operator=(ModuleHold&&) = delete;
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;
  IUdxModule* get() const { return module_; }
  IUdxModule* operator->() const { return module_; }
  explicit operator bool() const { return module_ != nullptr; }

 private:
  friend class IUdxModule;
  explicit ModuleHold(IUdxModule* module) : module_(module) {}
  IUdxModule* module_ = nullptr;
};

class IUdxModule : public IUdxFSink, public virtual IModule {
 public:
  IUdxModule();
  ~IUdxModule() override;

  // ---- engine file events (the base behaviour; CTransConnection adds its reports) ----
  void OnNewFile(const char* name, int64_t size) override;
  void OnSendFileBegin(const char* name) override;
  void OnFileCanceled() override;
  void FileTransmitDone(const char* name, bool pass, int error) override;
  void OnFileContinue(uint64_t offset) override;
  void OnTransFileErro(int code) override;
  void OnCancelAck() override;

  // ---- stream events, routed by the manager ----
  virtual void OnStreamConnect(IUdxTcp* stream, int32_t error);
  virtual void OnStreamBroken(IUdxTcp* stream);
  virtual void OnStreamMsgRead(IUdxTcp* stream, const uint8_t* data, size_t length);
  virtual void OnSpeedTestStep() {}
  virtual void OnSpeedTestEnd(uint32_t /*bytes*/, uint32_t /*milliseconds*/) {}

  // ---- OXTP events (the base behaviour) ----
  virtual void onOrvixCallback_BandwidthMeasurement(const Orvix::OxtpManager::SessionRecord&,
                                                    const Orvix::OxtpManager::FileRecord&) {}
  virtual void onOrvixCallback_SessionConnecting(const Orvix::OxtpManager::SessionRecord&,
                                                 const Orvix::OxtpManager::FileRecord&) {}
  virtual void onOrvixCallback_SessionStart(const Orvix::OxtpManager::SessionRecord&,
                                            const Orvix::OxtpManager::FileRecord&);
  virtual void onOrvixCallback_FileStart(const Orvix::OxtpManager::SessionRecord&,
                                         const Orvix::OxtpManager::FileRecord&) {}
  virtual void onOrvixCallback_Progress(const Orvix::OxtpManager::SessionRecord&,
                                        const Orvix::OxtpManager::FileRecord&) {}
  virtual void onOrvixCallback_RateModified(const Orvix::OxtpManager::SessionRecord&,
                                            const Orvix::OxtpManager::FileRecord&) {}
  virtual void onOrvixCallback_FileStop(const Orvix::OxtpManager::SessionRecord&,
                                        const Orvix::OxtpManager::FileRecord&);
  virtual void onOrvixCallback_SessionStop(const Orvix::OxtpManager::SessionRecord&,
                                           const Orvix::OxtpManager::FileRecord&) {}
  virtual void onOrvixCallback_FileError(const Orvix::OxtpManager::SessionRecord&,
                                         const Orvix::OxtpManager::FileRecord&) {}
  virtual void onOrvixCallback_SessionError(const Orvix::OxtpManager::SessionRecord&,
                                            const Orvix::OxtpManager::FileRecord&);

  // Entry of the OXTP job manager's callbacks: keeps the line values, then the event operation.
  int32_t OrvixEventDispatch(int32_t event, const Orvix::OxtpManager::SessionRecord& session,
                             const Orvix::OxtpManager::FileRecord& file);

  // Lets every live module drop its stream; the engine's owner calls it before it destroys the engine,
  // whose streams may not be touched afterwards.
  // From then on no module takes a new stream, until AcceptStreams.
  static void DropAllStreams();
  // Called by the engine's owner once it has a new engine.
  static void AcceptStreams();

  // What the engine carries as this module's streams' user data.
  void* Handle() const { return reinterpret_cast<void*>(handle_); }
  // The live module of a handle, held; empty when it has gone.
  static ModuleHold Find(const void* handle);

  // Drops the old stream and attaches the new one; while streams are dropped for the engine's end the new
  // one is let go instead.
  void SetUdxTcp(IUdxTcp* stream);
  // Cancels the stream's work and lets it go; the last user of the stream destroys it.
  void DestoryUdx();
  // What a stream change undoes of the current task: it is sent again, unless it went elsewhere.
  void RestartTaskOnNewStream();

  // A counted hold on the stream: the stream is destroyed only after its last hold is gone, so a
  // break on an engine thread never frees a stream that another thread is using.
  UdxStreamRef Stream() const;
  bool HasStream() const { return static_cast<bool>(Stream()); }
  bool StreamIsConnected() const;
  bool OwnsStream(IUdxTcp* stream) const;

  uint8_t Mode() const { return mode_.load(); }
  void SetMode(uint8_t mode) { mode_.store(mode); }
  void SetManager(CUdxTcpManager* manager) { manager_.store(manager); }
  // The manager given to this module, else the process-wide one (connections outlive a stopped one).
  CUdxTcpManager* Manager() const;
  // The user, held until the hold goes (null when there is none).
  SinkHold Sink() const { return SinkHold(*this); }
  // Sets the user that hears of events. When it changes, returns only once no other thread is still in
  // an event that holds the one before (this thread's own holds are not waited for).
  void ReplaceSink(ITransCallback* sink);

  // A copy of the task taken under the module lock.
  TransferTask TaskCopy() const;
  platform::CriticalSection& ModuleLock() const { return moduleLock_; }

  static constexpr const wchar_t* kNoFolder = L"*|ERR|*C.C";
  static constexpr size_t kSpeedBlockSize = 10104;

 protected:
  bool IsReady() override;
  void DoTask() override;

  // Takes this module out of the live ones and waits for every hold on it but this thread's: no stream
  // event reaches it afterwards. The first step of every destructor, before its own fields go.
  void LeaveLiveModules();

  // Asks the manager for a stream when this module has none; direct connections override it.
  virtual void RequestStream(bool agentChannelAllowed);

  // The task machine's steps.
  void DoUdxTask(const TransferTask& task);
  void DoUpload(const TransferTask& task);
  void DoDownload(const TransferTask& task);
  void DoSpeedTest(const TransferTask& task);
  bool SendPathRequest(int32_t code, const TransferTask& task, const std::wstring& path,
                       const std::string& secondPath = {}, int32_t token = 0);
  bool SendValueRequest(int32_t code, int32_t value);
  void ReportUnsendablePath(int32_t code, const TransferTask& task);
  // The native name an arriving plain file is written under: the name the download asked for when the
  // announced name is that name as it crosses the wire (where bytes that are not UTF-8 became U+FFFD), so
  // a file comes back under its own bytes; else the announced name.
  std::string LocalNameOf(const std::string& announced) const;
  // Resets after a file ended or failed: task record, ids and the per-file flags.
  void ResetAfterFile();
  void SignalWork() { Signal(); }

  // Reply handlers that CTransConnection reports through the sink.
  void DispatchReply(const uint8_t* data, size_t length);
  virtual void OnRemoteCountReply(int32_t token, int64_t files, int64_t bytes);

  // OXTP parts of the task machine.
  bool IsOxtpReady(const TransferTask& task);
  void OrvixGetSession(const TransferTask& task);
  void DoOxtpTask(const TransferTask& task);
  // Stops a session that is no longer wanted; one that has not connected yet stops once it does.
  void StopOxtpSessionFor(const std::string& session);
  // Ends a session that a task for another user or direction replaces: its events are no longer taken,
  // and its oxcp is cancelled (at once, or as soon as it connects).
  void ReplaceOxtpSession(const std::string& session);
  // The session's events are taken no more; returns once none of them is still being handled on another
  // thread, so that nothing of it reaches a task queued after this.
  void DetachOxtpJob(const std::string& session);
  // After the current session ended before it took the waiting task's path: launches it again, or after a
  // few launches reports the task failed. False when no task was waiting for this session.
  bool RetryOrFailUntakenTask(const std::string& reason);
  // Reports at once a task whose path could not be handed to its session, and ends that session.
  void FailOxtpStart(const TransferTask& task, const std::string& session, const std::string& reason);

  // ---- guarded by moduleLock_ (the connection lock of a connection; task_ of IModule too) ----
  mutable platform::CriticalSection moduleLock_;
  std::wstring currentPath_;
  std::wstring currentFolder_ = kNoFolder;
  std::wstring requestedFolder_;
  std::wstring receiveFolder_;
  // The OXTP session, and whom and which way it was launched for: a task queued between the readiness
  // check and the run must not ride on a session launched for the task before it.
  std::string oxtpSessionId_;
  std::wstring oxtpSessionUser_;
  int32_t oxtpSessionKind_ = 0;
  // Kept per connection, so that two connections with different users do not relaunch each other's
  // sessions.
  std::wstring lastOxtpUser_;
  // The report path of the task the current session was launched for or took, for the session's reports
  // (a later task may have been queued since).
  std::wstring oxtpReportPath_;
  // The serial of the last queued task; the serial of the task whose path the current session took (0:
  // none yet); the task the session was launched for and how many launches it had, so a session that
  // fails before it takes the path is launched again only a few times.
  uint64_t lastTaskSerial_ = 0;
  uint64_t oxtpTaskSerial_ = 0;
  uint64_t oxtpLaunchSerial_ = 0;
  int32_t oxtpLaunches_ = 0;
  // The task whose path the session took has had its end reported (file stop or file error).
  bool oxtpTaskReported_ = false;
  // Files below the task's folder that failed, each reported as it failed: the rest of the folder goes on.
  uint64_t oxtpFolderErrors_ = 0;

  // ---- guarded by streamLock_ ----
  mutable platform::CriticalSection streamLock_;
  UdxStreamRef stream_;

  // ---- the module's entry among the live ones (module.cpp's lock) ----
  friend class ModuleHold;
  // A hold on a live module, taken under module.cpp's lock.
  static ModuleHold HoldLocked(IUdxModule* module);
  uintptr_t handle_ = 0;
  int32_t holds_ = 0;

  // ---- guarded by oxtpJobLock_ ----
  // The job whose events this connection takes, set by each launch; every other job's events are
  // dropped, so a replaced session can neither mark the connection ready nor report a file. The lock is
  // held across the launch, so that no event of the new job is judged before its id is known.
  std::mutex oxtpJobLock_;
  std::string oxtpJob_;
  // Events of the job being handled now, and their end.
  int32_t oxtpDispatching_ = 0;
  std::condition_variable oxtpDispatched_;

  // ---- guarded by sinkLock_ ----
  friend class SinkHold;
  mutable std::mutex sinkLock_;
  mutable std::condition_variable sinkReleased_;
  ITransCallback* sink_ = nullptr;
  // Each change of the user makes a new generation; the holds of the current one and of all before it.
  uint64_t sinkGeneration_ = 0;
  mutable int32_t currentHolds_ = 0;
  mutable int32_t earlierHolds_ = 0;

  // ---- no lock: each is read and written whole ----
  std::atomic<uint8_t> oxtpReady_{0};
  std::atomic<uint8_t> mode_{0};
  std::atomic<uint8_t> upload_{0};
  std::atomic<uint8_t> folderSet_{0};
  std::atomic<int32_t> projectId_{0};
  std::atomic<int32_t> userId_{0};
  std::atomic<CUdxTcpManager*> manager_{nullptr};
  std::atomic<uint8_t> checkPassed_{0};
  std::atomic<uint8_t> speedTestCancelled_{0};
  std::atomic<uint8_t> memoryZipAnswered_{0};
  std::atomic<int32_t> sendSpeedLimit_{0};
  std::atomic<int32_t> recvSpeedLimit_{0};
  std::atomic<uint64_t> oxtpSessionTransferBytes_{0};
  std::atomic<uint64_t> oxtpSessionLoss_{0};
  std::atomic<uint64_t> oxtpDelay_{0};
  std::atomic<uint8_t> oxtpSessionUpload_{0};
  // The one-shot step of the current task (a request, a file send, a speed test) ran; cleared by a
  // new task and by a new stream, so a spurious wake never sends it twice.
  std::atomic<uint8_t> taskSent_{0};
  // The code of the step request (8, 35, 33) waiting for its reply: two wakes never send it twice.
  std::atomic<int32_t> stepSent_{0};
};
