#pragma once
// Thread start. A thread handle is a waitable object that becomes signalled when the thread's body has
// returned; the thread and every holder of the handle share it, so dropping a handle never stops or
// waits for the thread.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/sync/wait.h"

namespace platform {

class ThreadObject : public Waitable {
 public:
  uint32_t Id() const;
  bool HasEnded() const;

 protected:
  bool TryAcquireLocked() override { return ended_; }

 private:
  friend std::shared_ptr<ThreadObject> StartThread(std::function<void()> body);
  friend void* ThreadEntry(void* arg);
  void MarkEnded();
  uint32_t id_ = 0;
  bool ended_ = false;
};

using ThreadHandle = std::shared_ptr<ThreadObject>;

// Starts body on a new thread; null when the thread could not be created.
ThreadHandle StartThread(std::function<void()> body);

uint32_t CurrentThreadId();

// Seam for tests: the next count thread starts fail as if the system had no resources left.
void FailNextThreadStartsForTesting(int count);
// The same after the next skip starts have gone through normally.
void FailThreadStartsForTesting(int skip, int count);
void SleepMs(uint32_t ms);

}  // namespace platform
