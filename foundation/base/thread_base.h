#pragma once
// The four thread bases: CThreadBase (repeat a unit of work with a pause), CMEventThread (one unit per
// wake of an auto-reset event), CSemaphoreThread (one unit per semaphore count) and CMultiThread2 (one
// thread per registered task). The exit event is signalled whenever no thread runs, so waiting on it is
// always safe; the signal is a thread's last touch of its object.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

class CThreadBase {
 public:
  CThreadBase();
  virtual ~CThreadBase();
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // Sets the stop flag and ends a pause early; does not wait (see WaitForExit).
  virtual void Stop();

  // Starts the thread with a pause of periodMs between units (negative: no pause); a started thread is
  // left alone. False when the thread could not be created.
  bool Start(int32_t periodMs);
  // Waits without limit until no thread runs on this object.
  void WaitForExit() { exitEvent_.Wait(); }
  bool IsStarted() const { return started_.load() != 0; }
  bool IsRunning() const { return running_.load() != 0; }
  bool IsStopping() const { return stopFlag_.load() != 0; }
  uint32_t ThreadId() const { return threadId_.load(); }
  // When set at the thread's end, the thread deletes its object; nobody else may then delete it.
  void SetAutoDelete(bool on) { autoDelete_.store(on ? 1 : 0); }
  platform::Event& ExitEvent() { return exitEvent_; }

 protected:
  virtual void BeginWork() = 0;
  virtual void DoWork() = 0;
  virtual void EndWork() = 0;

  // Starts body on a new thread after resetting the exit and wake events; shared by the subclasses.
  bool StartThreadBody(int32_t periodMs, void (CThreadBase::*body)());
  // The end of every body: EndWork, flags, exit signal, auto-delete.
  void FinishThread();
  // Stop of a derived class calls this first, then ends its own wait.
  void RaiseStop();

  std::atomic<int32_t> period_{-1};
  std::atomic<int32_t> stopFlag_{0};
  std::atomic<int32_t> started_{0};
  std::atomic<int32_t> running_{0};
  std::atomic<uint32_t> threadId_{0};
  platform::Event exitEvent_{true, true};
  platform::Event wakeEvent_{true, false};
  std::atomic<int32_t> autoDelete_{0};

 private:
  void PeriodicBody();
};

class CMEventThread : public CThreadBase {
 public:
  CMEventThread();
  ~CMEventThread() override;
  void Stop() override;
  // Starts with no wait limit; true when started or already running.
  bool Start();
  // Wakes the thread for one unit of work; signals before the wake collapse into one.
  void Signal() { workEvent_.Set(); }

 protected:
  platform::Event workEvent_{false, false};

 private:
  void EventBody();
};

class CSemaphoreThread : public CThreadBase {
 public:
  CSemaphoreThread();
  ~CSemaphoreThread() override;
  void Stop() override;
  bool Start();
  // Hands the thread count units of work.
  bool ReleaseWork(int32_t count = 1) { return semaphore_.Release(count); }

 protected:
  platform::Event stopEvent_{true, false};
  platform::Semaphore semaphore_{0, 2147483647};

 private:
  void SemaphoreBody();
};

struct ThreadTask {
  enum Kind { kPeriodic = 0, kOnEvent = 1, kOnSemaphore = 2, kOnEventOrTimeout = 3 };
  void (*callback)(void* argument) = nullptr;
  void* argument = nullptr;
  int32_t kind = kPeriodic;
  uint32_t interval = 0;
  platform::Waitable* event = nullptr;
  platform::Waitable* semaphore = nullptr;
};

class CMultiThread2 {
 public:
  static constexpr size_t kMaxTasks = 64;

  CMultiThread2() = default;
  ~CMultiThread2() = default;
  CMultiThread2(const CMultiThread2&) = delete;
  CMultiThread2& operator=(const CMultiThread2&) = delete;

  bool AddEventTask(void (*callback)(void*), platform::Waitable* event, void* argument);
  bool AddSemaphoreTask(void (*callback)(void*), platform::Waitable* semaphore, void* argument);
  bool AddTimerTask(void (*callback)(void*), platform::Waitable* event, void* argument, uint32_t intervalMs);
  bool AddTask(const ThreadTask& task);
  // Starts one thread per task in order; false when a thread could not be created (the tasks after it
  // are not started; those before it run and are ended by Stop).
  bool Start();
  // Sets the stop flag, signals the stop event and waits until every task thread has ended.
  void Stop();
  bool IsStopping() const { return stopFlag_.load() != 0; }

 private:
  void TaskBody(size_t index);

  std::atomic<int32_t> stopFlag_{0};
  platform::Event stopEvent_{true, false};
  std::vector<platform::ThreadHandle> threads_;
  std::vector<ThreadTask> tasks_;
};
