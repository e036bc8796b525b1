#pragma once
// The OXTP job manager: one process-wide object that starts one oxcp per job, listens on a loopback
// management port for oxcp's connection back, follows each job from its management messages and reports
// every event through the registered callbacks. Failures of the public operations are thrown (exceptions.h).
#include <cstdint>

#include "oxtp/exceptions.h"
#include "oxtp/functor.h"
#include "oxtp/job.h"
#include "oxtp/location.h"
#include "oxtp/records.h"
#include "oxtp/xfer_params.h"

namespace Orvix::OxtpManager {

// The caller's order for LaunchJob; the caller keeps ownership, the job copies what it needs.
struct JobRequest {
  Location* source = nullptr;
  Location* destination = nullptr;
  XferParams* params = nullptr;  // may be absent: defaults
};

class Manager {
 public:
  // The process-wide manager; the first call creates and starts it (throws Exception "oxcp not found").
  static Manager* GetInstance(bool logToFile);

  // Returns a copy of the new job's id (malloc); the caller frees it with free.
  virtual char* LaunchJob(const JobRequest& request, const Functor* callback) = 0;
  virtual void ControlJob(uint32_t kind, const UpdateParams* update, const char* jobId) = 0;
  virtual void AddSourcePath(const char* jobId, const char* source, const char* destination, uint64_t startByte,
                             uint64_t endByte) = 0;
  virtual void CancelJob(const char* jobId) = 0;
  virtual void StopJob(const char* jobId) = 0;
  virtual void LockPersistentJob(const char* jobId) = 0;
  virtual void RemoveJob(const char* jobId) = 0;
  virtual void AddCallback(const char* jobId, const Functor& callback) = 0;
  virtual void AddGlobalCallback(const Functor& callback) = 0;
  virtual void RemoveGlobalCallback(const Functor* callback) = 0;
  // Ids (malloc), ended by a null entry; the caller frees each text and the array with free.
  virtual char** GetJobIdList() = 0;
  // Fills out with a snapshot whose texts the caller frees (FreeSessionRecord).
  virtual SessionRecord* GetJobStats(SessionRecord* out, const char* jobId) = 0;
  virtual bool PublishPortFile(bool publish) = 0;
  virtual void SetLogLevel(int32_t level) = 0;
  virtual ~Manager() = default;
};

}  // namespace Orvix::OxtpManager
