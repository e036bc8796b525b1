/*
 * Implements the work loops that run on the threads and the handshake that starts and ends them. A
 * start sets the flags, clears the exit event and launches a body; the body calls BeginWork,
 * repeats DoWork until the stop flag is seen, and leaves through FinishThread. A stop sets the
 * flag first and then the event its loop sleeps on, so a woken thread finds the flag already set.
 * CMultiThread2 stands apart: it keeps its thread handles and waits on them directly.
 */
#include "foundation/base/thread_base.h"

using platform::kInfinite;
using platform::WaitAny;

CThreadBase::CThreadBase() = default;

// A last resort for a thread still running. A derived class has to stop and wait in its own
// destructor, because its overrides are gone by now while the loop still calls them.
CThreadBase::~CThreadBase() {
  if (!exitEvent_.IsSet()) {
    stopFlag_.store(1);
    wakeEvent_.Set();
    exitEvent_.Wait();
  }
}

void CThreadBase::RaiseStop() {
  stopFlag_.store(1);
  // Stays set until the next start, so a stop that arrives during DoWork makes the following pause
  // return at once.
  wakeEvent_.Set();
}

void CThreadBase::Stop() { RaiseStop(); }

bool CThreadBase::Start(int32_t periodMs) {
  return StartThreadBody(periodMs, &CThreadBase::PeriodicBody);
}

bool CThreadBase::StartThreadBody(int32_t periodMs, void (CThreadBase::*body)()) {
  // The new period is ignored in this case; the running thread keeps its own.
  if (started_.load() != 0) return true;
  // A previous thread may have cleared started but not yet signalled its end.
  exitEvent_.Wait();
  // Set before the thread exists: the body reads these flags at once, and clearing them later
  // could wipe out a stop.
  started_.store(1);
  stopFlag_.store(0);
  period_.store(periodMs);
  // Reset here, not on the new thread, so that a stop or delete right after the start sees a running
  // thread and waits for it.
  exitEvent_.Reset();
  wakeEvent_.Reset();
  // The handle is not kept: an auto-deleting thread may have ended and freed the object before the
  // start returns, so nothing touches the object after the thread exists.
  platform::ThreadHandle thread = platform::StartThread([this, body] {
    threadId_.store(platform::CurrentThreadId());
    (this->*body)();
  });
  if (!thread) {
    // Undoes the start, so that waiters and the destructor do not wait for a thread that was never
    // created and a later start can try again.
    started_.store(0);
    exitEvent_.Set();
    return false;
  }
  return true;
}

void CThreadBase::FinishThread() {
  running_.store(0);
  EndWork();
  // Cleared before the exit signal, so whoever has waited for the exit sees the thread as not
  // started.
  started_.store(0);
  // Read before the signal, since in the ordinary case the object may be gone right after it.
  const bool deleteSelf = autoDelete_.exchange(0) == 1;
  if (deleteSelf) {
    // The thread owns its object: nobody else waits on or deletes it.
    exitEvent_.Set();
    // The exit event is already set, so the destructor skips its wait; otherwise the thread would
    // wait for itself forever.
    delete this;
    return;
  }
  exitEvent_.Set();  // last touch: the owner may destroy the object from here on
}

void CThreadBase::PeriodicBody() {
  BeginWork();
  running_.store(1);
  while (stopFlag_.load() == 0) {
    DoWork();
    const int32_t period = period_.load();
    // A period of 60000 pauses up to a minute, 0 only checks the event, and a negative value skips
    // the wait.
    if (period >= 0) wakeEvent_.Wait(static_cast<uint32_t>(period));
  }
  FinishThread();
}

CMEventThread::CMEventThread() = default;

CMEventThread::~CMEventThread() {
  // The base destructor sets only the wake event, which this loop does not wait on, so the stop
  // has to be made here.
  if (!exitEvent_.IsSet()) {
    Stop();
    exitEvent_.Wait();
  }
}

void CMEventThread::Stop() {
  RaiseStop();
  workEvent_.Set();
}

bool CMEventThread::Start() {
  // The cast to a base member pointer is valid because the object it is called on is a
  // CMEventThread. The period of -1 makes the loop wait without limit.
  return StartThreadBody(-1, static_cast<void (CThreadBase::*)()>(&CMEventThread::EventBody));
}

void CMEventThread::EventBody() {
  BeginWork();
  running_.store(1);
  while (stopFlag_.load() == 0) {
    const int32_t period = period_.load();
    workEvent_.Wait(period < 0 ? kInfinite : static_cast<uint32_t>(period));
    // Stop wakes the thread through the same event as Signal, so the flag tells the two apart and
    // prevents a unit after a stop.
    if (stopFlag_.load() != 0) break;
    DoWork();
  }
  FinishThread();
}

CSemaphoreThread::CSemaphoreThread() = default;

CSemaphoreThread::~CSemaphoreThread() {
  if (!exitEvent_.IsSet()) {
    Stop();
    exitEvent_.Wait();
  }
}

void CSemaphoreThread::Stop() {
  RaiseStop();
  stopEvent_.Set();
}

bool CSemaphoreThread::Start() {
  // Checked before the reset below, which would otherwise erase a stop meant for a thread that is
  // still running.
  if (started_.load() != 0) return true;
  stopEvent_.Reset();
  return StartThreadBody(-1, static_cast<void (CThreadBase::*)()>(&CSemaphoreThread::SemaphoreBody));
}

void CSemaphoreThread::SemaphoreBody() {
  BeginWork();
  running_.store(1);
  while (stopFlag_.load() == 0) {
    // Result 0 is the stop event, the first in the list. Counts not yet taken remain in the
    // semaphore for the next start.
    if (WaitAny({&stopEvent_, &semaphore_}, kInfinite) == 0) break;
    if (stopFlag_.load() == 0) DoWork();
  }
  FinishThread();
}

bool CMultiThread2::AddEventTask(void (*callback)(void*), platform::Waitable* event, void* argument) {
  if (callback == nullptr || event == nullptr) return false;
  ThreadTask t;
  t.callback = callback;
  t.argument = argument;
  t.kind = ThreadTask::kOnEvent;
  t.event = event;
  return AddTask(t);
}

bool CMultiThread2::AddSemaphoreTask(void (*callback)(void*), platform::Waitable* semaphore, void* argument) {
  if (callback == nullptr || semaphore == nullptr) return false;
  ThreadTask t;
  t.callback = callback;
  t.argument = argument;
  t.kind = ThreadTask::kOnSemaphore;
  t.semaphore = semaphore;
  return AddTask(t);
}

bool CMultiThread2::AddTimerTask(void (*callback)(void*), platform::Waitable* event, void* argument,
                                 uint32_t intervalMs) {
  if (callback == nullptr || event == nullptr) return false;
  ThreadTask t;
  t.callback = callback;
  t.argument = argument;
  t.kind = ThreadTask::kOnEventOrTimeout;
  t.event = event;
  t.interval = intervalMs;
  return AddTask(t);
}

// Tasks must be added before Start: task threads read this vector without a lock, and growing it
// can move its elements.
bool CMultiThread2::AddTask(const ThreadTask& task) {
  if (tasks_.size() >= kMaxTasks) return false;
  tasks_.push_back(task);
  return true;
}

bool CMultiThread2::Start() {
  // Begins after the threads that already exist. If the second of three tasks failed to start,
  // another call goes on with index 1 and does not start task 0 twice.
  for (size_t i = threads_.size(); i < tasks_.size(); ++i) {
    platform::ThreadHandle t = platform::StartThread([this, i] { TaskBody(i); });
    if (!t) return false;
    threads_.push_back(std::move(t));
  }
  return true;
}

// Must not be called from a task callback, which would wait for its own thread. The flag and the
// event stay set afterwards, so threads started later would end without running their callback.
void CMultiThread2::Stop() {
  stopFlag_.store(1);
  stopEvent_.Set();
  for (auto& t : threads_) t->Wait();
  threads_.clear();
}

void CMultiThread2::TaskBody(size_t index) {
  if (index >= tasks_.size()) return;
  const ThreadTask task = tasks_[index];
  while (stopFlag_.load() == 0) {
    switch (task.kind) {
      case ThreadTask::kPeriodic:
        task.callback(task.argument);
        // Pauses on the stop event, so a stop cuts the interval short.
        stopEvent_.Wait(task.interval);
        break;
      case ThreadTask::kOnEvent:
      case ThreadTask::kOnSemaphore: {
        platform::Waitable* source = task.kind == ThreadTask::kOnEvent ? task.event : task.semaphore;
        if (WaitAny({&stopEvent_, source}, kInfinite) == 0) return;
        if (stopFlag_.load() == 0) task.callback(task.argument);
        break;
      }
      case ThreadTask::kOnEventOrTimeout:
        // Only result 0 ends the task; the event and the time-out both lead to the callback.
        if (WaitAny({&stopEvent_, task.event}, task.interval) == 0) return;
        if (stopFlag_.load() == 0) task.callback(task.argument);
        break;
      default:
        return;
    }
  }
}
