#include "foundation/base/thread_pool.h"

#include <algorithm>

#include "platform/sync/clock.h"

using platform::kInfinite;
using platform::ScopedLock;

CThreadJob::CThreadJob() = default;
CThreadJob::~CThreadJob() = default;

void CThreadJob::Cancel() { doneEvent_.Set(); }

CThreadPoolHelp::~CThreadPoolHelp() { Uninit(); }

bool CThreadPoolHelp::Init() {
  if (started_.load()) return true;
  liveThreads_.store(kWorkers);
  stopEvent_ = std::make_unique<platform::Event>(true, false);
  allExited_ = std::make_unique<platform::Event>(true, false);
  jobSemaphore_ = std::make_unique<platform::Semaphore>(0, 2147483647);
  started_.store(true);
  for (int i = 0; i < kWorkers; ++i) {
    platform::ThreadHandle t = platform::StartThread([this] { WorkerMain(); });
    if (!t) {
      // Fewer workers than planned: the missing ones count as ended.
      if (liveThreads_.fetch_sub(1) == 1) allExited_->Set();
      continue;
    }
    workers_.push_back(std::move(t));
  }
  return !workers_.empty();
}

void CThreadPoolHelp::AddJob(CThreadJob* job) {
  if (!started_.load() || job == nullptr) return;
  ScopedLock lock(lock_);
  if (std::find(jobs_.begin(), jobs_.end(), job) != jobs_.end()) return;
  job->busy_ = false;
  jobs_.push_back(job);
  jobSemaphore_->Release(1);
}

void CThreadPoolHelp::RemoveJob(CThreadJob* job) {
  if (job == nullptr) return;
  bool wasBusy = false;
  {
    ScopedLock lock(lock_);
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it == jobs_.end()) return;
    job->Cancel();
    wasBusy = job->busy_;
    if (!wasBusy) jobs_.erase(it);  // unlinked under the lock: no worker can take it any more
  }
  if (wasBusy) {
    job->idle_.Wait();
    ScopedLock lock(lock_);
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }
  job->OnFinish();
}

bool CThreadPoolHelp::IsListed(CThreadJob* job) {
  ScopedLock lock(lock_);
  return std::find(jobs_.begin(), jobs_.end(), job) != jobs_.end();
}

CThreadJob* CThreadPoolHelp::TakeJob() {
  ScopedLock lock(lock_);
  const size_t n = jobs_.size();
  if (n == 0) return nullptr;
  // The run-time library's generator, seeded anew from the tick at every take.
  randState_ = platform::GetTickCount() & 0x123;
  randState_ = randState_ * 214013u + 2531011u;
  const size_t start = ((randState_ >> 16) & 0x7FFF) % n;
  for (size_t i = 0; i < n; ++i) {
    CThreadJob* job = jobs_[(start + i) % n];
    if (!job->busy_) {
      job->busy_ = true;
      job->idle_.Reset();
      job->doneEvent_.Reset();
      return job;
    }
  }
  return nullptr;
}

void CThreadPoolHelp::FinishJob(CThreadJob* job) {
  // Unlist and signal under one lock hold, so that the job can be submitted again at once without
  // being dropped or having a later run's done event signalled by this one.
  ScopedLock lock(lock_);
  auto it = std::find(jobs_.begin(), jobs_.end(), job);
  if (it != jobs_.end()) jobs_.erase(it);
  job->busy_ = false;
  job->doneEvent_.Set();
  job->idle_.Set();
}

void CThreadPoolHelp::WorkerMain() {
  for (;;) {
    if (platform::WaitAny({stopEvent_.get(), jobSemaphore_.get()}, kInfinite) == 0) break;
    CThreadJob* job = TakeJob();
    if (job == nullptr) continue;
    job->DoThreadJob();
    job->OnFinish();
    FinishJob(job);
  }
  if (liveThreads_.fetch_sub(1) == 1) allExited_->Set();
}

void CThreadPoolHelp::Uninit() {
  if (!started_.exchange(false)) return;
  stopEvent_->Set();
  std::vector<CThreadJob*> copy;
  {
    ScopedLock lock(lock_);
    for (CThreadJob* job : jobs_) job->Cancel();
    copy = jobs_;
  }
  for (CThreadJob* job : copy) job->idle_.Wait();
  allExited_->Wait();
  for (auto& w : workers_) w->Wait();  // the workers have left every pool member behind
  workers_.clear();
  stopEvent_.reset();
  jobSemaphore_.reset();
  allExited_.reset();
  liveThreads_.store(0);
  std::vector<CThreadJob*> neverRan;
  {
    ScopedLock lock(lock_);
    neverRan.swap(jobs_);
  }
  for (CThreadJob* job : neverRan) job->OnFinish();
}
