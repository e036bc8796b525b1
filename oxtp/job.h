#pragma once
// One OXTP transfer: one oxcp process, the management connection it opens back to the manager, the job's
// state, its session information and its statistics.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outside/orvixutil/orvix_util.h"
#include "oxtp/functor.h"
#include "oxtp/location.h"
#include "oxtp/stats.h"
#include "oxtp/xfer_params.h"

namespace Orvix::OxtpManager {

struct MgmtMessage;

enum JobState : int32_t {
  kJobIdle = 0, kJobConnecting, kJobAuthenticating, kJobStarting, kJobTransferring, kJobFailed, kJobFinished
};
const char* JobStateName(int32_t state);

enum OxtpEvent : int32_t {
  kEvBandwidthMeasurement = 0, kEvSessionConnecting, kEvFileError, kEvFileStart, kEvFileStop, kEvProgress,
  kEvRateModified, kEvSessionError, kEvSessionStart, kEvSessionStop
};

// The environment entry through which oxcp receives its job's management key; oxcp proves with it, in the
// message that binds its connection, that it is the process this job started.
constexpr const char* kMgmtKeyEnv = "ORVIX_SCP_MGMTKEY";

struct SessionInfo {
  uint32_t session_id = 0;
  std::string user_string;
  std::string user;
  std::string host;
  uint64_t rate = 0;
  uint64_t min_rate = 0;
  uint64_t rate_cap = 0;
  int32_t direction = 1;
  std::string encryption;
  std::string adaptive;
  std::string priority;
  bool remote = false;
  uint16_t port = 0;
  uint64_t bandwidth_measurement = 0;
  std::string cookie;
  int32_t protocol_version = 2;
  std::string token;
  std::string source;
  std::string destination;
  uint64_t pre_transfer_bytes = 0;
  uint64_t pre_transfer_files = 0;
};

struct UpdateParams {
  uint64_t target_rate = 0;  // kilobits per second
  uint64_t min_rate = 0;
  int32_t policy = 2;  // 0 fixed, 1 high, 2 fair, 3 low
};

// The oxcp command: the argument vector it is started with (no shell) and the same joined into one text
// for the log.
struct CommandLine {
  std::vector<std::string> argv;
  std::string text;
};

// A host that may be handed to oxcp: a name or an address literal, never something that reads as an
// option. Empty is allowed (a job between two local ends).
bool IsValidHost(const std::string& host);

class Job {
 public:
  Job(const LocationImpl& source, const LocationImpl& destination, const XferParams& params,
      const Functor* callback, std::string id, std::string oxcpPath);
  Job();  // an external session: a connection that matched no job
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  virtual void Close();
  virtual void OnInit(const MgmtMessage& msg);
  // Calls the global callbacks (clones taken by the manager), then the job's own.
  virtual void InvokeCallback(int32_t event, const std::vector<std::unique_ptr<Functor>>& globals);
  virtual void UpdateSessNotif(const MgmtMessage& msg);
  virtual void UpdateSess(const MgmtMessage& msg);
  virtual void UpdateStats(const MgmtMessage& msg);
  // Throws SendException when the password answer cannot be sent.
  virtual void OnQuery(const MgmtMessage& msg);
  virtual void SetError(int32_t code, const std::string& text);
  virtual void AddCallback(const Functor& callback);
  virtual orvix::TimeVal GetStartTime();
  virtual int BeginXfer(uint16_t managerPort, int logLevel);
  virtual CommandLine BuildCmd(uint16_t managerPort, int logLevel);

  // Accessors, each under the job's lock.
  int32_t GetState();
  void SetState(int32_t state);
  int GetSocket();
  void SetSocket(int sock);
  // Binds the management connection of this job's oxcp and sends what was held back for it.
  void Bind(int sock);
  // True once a connection was bound; a job whose connection closed stays bound.
  bool WasBound();
  std::string GetId();
  bool IsPersistent();
  bool IsLocked();
  void SetLocked(bool locked);
  bool IsExternal();
  SessionInfo GetSession();
  std::string RemotePassword();
  bool HasErrorCode() const { return stats_.HasErrorCode(); }
  uint64_t FilesCompleted() const { return stats_.FilesCompleted(); }
  bool StatsMarkedNewFile() const { return stats_.NewFile(); }
  int SpawnResult();
  // True when the key equals this job's management key (an external session has none and never matches).
  bool KeyMatches(const std::string& key);
  // Collects the oxcp process once it has ended, so an early end leaves no zombie until the job closes.
  void ReapIfEnded();
  const XferParams* Params() const { return params_.get(); }

  // The messages a job sends; 0 on success, else the sender's error.
  int SendStart(const std::string& source, const std::string& destination, uint64_t startByte, uint64_t endByte);
  int SendRate(uint32_t kind, const UpdateParams* update);
  // A cancel or a stop (DONE without Linger) asked for before oxcp has connected is held back and sent the
  // moment it binds, so that a session replaced during its start still ends; a cancel supersedes a stop.
  int SendCancel();
  int SendDone(bool linger);

  // A kept session: after a locked session ends well, its oxcp and that process's signed-in connection to
  // the endpoint wait for the manager's next job with the same command line and secrets (PrepareKeep
  // gives the key; oxcp's DONE says "Keep" when it waits); only jobs whose oxcp keeps nothing of a
  // session beside it (no logs, manifest, measurement or count) qualify. Both return false / empty for
  // any other job.
  bool PrepareKeep(uint16_t managerPort, int logLevel);
  const std::string& KeepKey() const { return keepKey_; }
  // Hands the connection and the process over (to the kept sessions), leaving the job without them.
  void Detach(int* sock, orvix::Process* process);
  // Takes over a kept session's connection and process and names this job to it (INIT with the id);
  // 0 on success, else the sender's error (the job has given them up again then).
  int Adopt(int sock, const orvix::Process& process);

  // The snapshot for GetJobStats and callbacks; texts allocated with malloc, freed by the receiver.
  void FillSessionRecord(SessionRecord* out);

 private:
  std::unique_ptr<MgmtMessage> NewOutgoing(int32_t command);
  int Send(const MgmtMessage& msg);
  int SendOrHold(std::unique_ptr<MgmtMessage> msg, bool cancel);
  void FillFileRecord(FileRecord* out);

  std::unique_ptr<LocationImpl> source_;
  std::unique_ptr<LocationImpl> destination_;
  std::unique_ptr<XferParams> params_;
  SessionInfo session_;
  orvix::TimeVal startTime_;
  std::vector<std::unique_ptr<Functor>> callbacks_;
  int socket_ = -1;  // -1: no connection (0 is a valid descriptor)
  bool bound_ = false;
  std::unique_ptr<MgmtMessage> heldBack_;  // guarded by sendLock_
  bool heldBackCancel_ = false;
  std::string id_;
  std::string oxcpPath_;
  std::string mgmtKey_;
  orvix::Process process_;
  int32_t state_ = kJobIdle;
  Stats stats_;
  uint64_t savedRate_ = 0, savedMinRate_ = 0;
  bool persistent_ = false;
  bool locked_ = false;
  bool external_ = false;
  std::string keepKey_;  // holds the secrets too: wiped with the job
  int spawnResult_ = 0;
  std::mutex lock_;
  // Held across every send and the close of the socket, so a control operation on a caller's thread never
  // writes to a descriptor that the handler thread has closed (and the system may have handed out again).
  std::mutex sendLock_;
};

}  // namespace Orvix::OxtpManager
