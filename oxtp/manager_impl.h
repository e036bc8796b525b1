#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outside/orvixutil/orvix_util.h"
#include "oxtp/manager.h"
#include "oxtp/mgmt_message.h"

namespace Orvix::OxtpManager {

enum ManagerState : int32_t { kManagerCreated = 1, kManagerRunning = 2, kManagerStopped = 3 };

// Every job by id. Jobs are shared so that a job removed by a caller lives on until the handler thread has
// finished the message or callback it was working on.
class JobTable {
 public:
  void Add(const std::string& id, std::shared_ptr<Job> job);
  std::shared_ptr<Job> Find(const std::string& id);
  std::shared_ptr<Job> FindBySocket(int sock);  // a negative socket finds nothing
  void Remove(const std::string& id);
  std::vector<std::string> Ids();
  std::vector<std::shared_ptr<Job>> All();
  void Clear();

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
};

// What a test (or a second manager) may set beside the process-wide defaults.
struct ManagerOptions {
  bool logToFile = false;
  std::string logPath = "orvix-oxtpmanager.log";
  std::string oxcpPath;        // empty: SetOxcpPath, else the search
  int selectPeriodMs = 1000;   // the handler loop's longest wait
  int initTimeoutSec = 20;
};

class ManagerImpl : public Manager {
 public:
  static constexpr const char* kVersion = "3.2.70439-x";

  explicit ManagerImpl(ManagerOptions options = {});
  ~ManagerImpl() override;

  static void SetOxcpPath(const std::string& path);

  char* LaunchJob(const JobRequest& request, const Functor* callback) override;
  void ControlJob(uint32_t kind, const UpdateParams* update, const char* jobId) override;
  void AddSourcePath(const char* jobId, const char* source, const char* destination, uint64_t startByte,
                     uint64_t endByte) override;
  void CancelJob(const char* jobId) override;
  void StopJob(const char* jobId) override;
  void LockPersistentJob(const char* jobId) override;
  void RemoveJob(const char* jobId) override;
  void AddCallback(const char* jobId, const Functor& callback) override;
  void AddGlobalCallback(const Functor& callback) override;
  void RemoveGlobalCallback(const Functor* callback) override;
  char** GetJobIdList() override;
  SessionRecord* GetJobStats(SessionRecord* out, const char* jobId) override;
  bool PublishPortFile(bool publish) override;
  void SetLogLevel(int32_t level) override;

  virtual int HandlerThreadMain();
  virtual std::shared_ptr<Job> CreateJob(const LocationImpl& source, const LocationImpl& destination,
                                         const XferParams& params, const Functor* callback, const std::string& id);
  virtual void Init();
  virtual void SetFdsets();
  virtual void ProcessOxtpMsg(const std::shared_ptr<Job>& job, const MgmtMessage& msg);
  virtual bool WritePortFile();
  virtual void AcceptConnection();
  virtual int ReadOxtpMsg(int sock);
  virtual void OnSocketClosed(int sock);
  virtual void CheckInitTimeout();
  virtual XferParams ValidateJobOrder(const JobRequest& request);

  // Created or Stopped → Running; throws Exception or SocketException.
  void Start();
  // From any thread but the handler thread.
  void Stop();
  int32_t State() const { return state_.load(); }
  uint16_t Port() const { return port_; }
  std::string FindOxcp();
  std::string GetPortFilePath();
  // Ends every kept session (a connection's stop: nothing of a transfer runs past it). From another
  // thread than the handler's it returns once their processes have ended and their connections are
  // closed (or two seconds have passed).
  void EndKeptSessions();

 private:
  struct Ended {
    int sock;
    bool closeHere;  // false when a job's Close already closed it
  };
  // A locked session's oxcp that ended its session well, with its signed-in connection, kept for a
  // moment for the next job with the same key (Job::PrepareKeep).
  struct Kept {
    std::string key;
    int sock;
    orvix::Process process;
    orvix::TimeVal since;
  };
  static constexpr size_t kMaxKept = 4;
  static constexpr int64_t kKeptForUs = 3000000;
  void DoWork();
  void FailAllJobs();
  // On DONE: keeps the job's oxcp when it qualifies; false when the job is to be closed as usual.
  bool KeepSession(const std::shared_ptr<Job>& job, const MgmtMessage& done);
  // Gives the new job a kept session with its key; false when there is none (oxcp is to be started).
  bool TakeKept(const std::shared_ptr<Job>& job);
  // Forgets the kept session on sock, if any (its connection ended or is to be closed).
  bool DropKept(int sock);
  // Handler thread: closes kept sessions that waited too long (all with everything true).
  void ExpireKept(bool everything);
  void CloseJob(const std::shared_ptr<Job>& job);
  void EndConnection(int sock, bool closeHere);
  void RemoveEndedConnections();
  void Invoke(const std::shared_ptr<Job>& job, int32_t event);
  std::shared_ptr<Job> FindOrThrow(const char* jobId, const char* notFoundFormat);
  // The persistent, still running job that a stop (with or without linger) acts on; throws otherwise.
  std::shared_ptr<Job> PersistentJobToStop(const char* jobId);

  ManagerOptions options_;
  std::atomic<int32_t> state_{kManagerCreated};
  int listen_ = -1;
  uint16_t port_ = 0;
  orvix::Thread handler_;
  JobTable jobs_;
  std::vector<int> connections_;      // handler thread only
  std::mutex globalsLock_;
  std::vector<std::unique_ptr<Functor>> globals_;
  std::vector<Ended> ended_;          // handler thread only
  std::atomic<int32_t> logLevel_{0};
  bool portFilePublished_ = false;
  std::mutex startLock_;
  std::mutex portFileLock_;
  std::string portFilePath_;
  std::string oxcpFound_;
  orvix::SelectSet readSet_, errorSet_;
  uid_t uid_;
  static constexpr int64_t kSweepUs = 50000;
  orvix::TimeVal lastSweep_;  // handler thread only: the last walk over all jobs
  std::mutex keptLock_;
  std::vector<Kept> kept_;    // guarded by keptLock_; their sockets stay in connections_
  std::vector<int> closing_;  // kept connections that EndKeptSessions shut down; the handler closes them
  std::condition_variable keptClosed_;
};

}  // namespace Orvix::OxtpManager
