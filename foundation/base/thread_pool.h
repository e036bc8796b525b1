#pragma once
// The process-wide pool of 4 worker threads that runs queued jobs. The pool never deletes a job: its
// owner creates it, submits it, may take it back, and deletes it once RemoveJob has returned.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/singleton.h"
#include "platform/sync/critical_section.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

class CThreadJob {
 public:
  CThreadJob();
  virtual ~CThreadJob();
  CThreadJob(const CThreadJob&) = delete;
  CThreadJob& operator=(const CThreadJob&) = delete;

  virtual void DoThreadJob() {}
  // Asks the job to end its work soon; derived jobs set their own stop request.
  virtual void Cancel();
  virtual void OnFinish() {}

  platform::Event& DoneEvent() { return doneEvent_; }

 private:
  friend class CThreadPoolHelp;
  bool busy_ = false;  // guarded by the pool's lock
  platform::Event doneEvent_{true, true};
  // Set by the pool alone when no worker runs the job. The done event above can also be signalled by
  // Cancel, so the pool never relies on it to know that a run has ended.
  platform::Event idle_{true, true};
};

class CThreadPoolHelp : public TSingleton<CThreadPoolHelp> {
 public:
  static constexpr int kWorkers = 4;

  CThreadPoolHelp() = default;
  ~CThreadPoolHelp() override;

  bool Init();
  void AddJob(CThreadJob* job);
  void RemoveJob(CThreadJob* job);
  // True while the job waits in the queue or runs; such a job is not submitted again (AddJob ignores it).
  bool IsListed(CThreadJob* job);
  // Idempotent.
  void Uninit();
  bool IsStarted() const { return started_.load(); }

 private:
  void WorkerMain();
  CThreadJob* TakeJob();
  void FinishJob(CThreadJob* job);

  std::atomic<int32_t> liveThreads_{0};
  std::atomic<bool> started_{false};
  std::vector<platform::ThreadHandle> workers_;
  platform::CriticalSection lock_;
  std::vector<CThreadJob*> jobs_;
  std::unique_ptr<platform::Event> stopEvent_;
  std::unique_ptr<platform::Event> allExited_;
  std::unique_ptr<platform::Semaphore> jobSemaphore_;
  uint32_t randState_ = 0;  // the take order's pseudo-random generator, under the lock
};
