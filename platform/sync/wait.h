#pragma once
// Waitable kernel-style objects: events (manual and auto reset), counting semaphores and a wait on
// several of them where the lowest signalled index wins. One process-wide mutex guards the state of
// every waitable object so that a wait can test and consume several objects atomically; each waiter
// sleeps on a condition variable of its own, so a signal wakes only the threads waiting on that object.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace platform {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;

namespace detail {
struct Waiter;
}

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable();

  // Waits for this object alone; true when it was signalled (and consumed) within the limit.
  bool Wait(uint32_t timeoutMs = kInfinite);

 protected:
  friend int WaitAny(Waitable* const* objects, size_t count, uint32_t timeoutMs);
  // Called with the process-wide sync mutex held: true when signalled, consuming the signal
  // where the object's kind says so (auto-reset event, semaphore count).
  virtual bool TryAcquireLocked() = 0;
  // Wakes every thread that waits on this object; the sync mutex is held.
  void NotifyLocked();

 private:
  std::vector<detail::Waiter*> waiters_;
};

class Event : public Waitable {
 public:
  Event(bool manualReset, bool initialState);
  void Set();
  void Reset();
  bool IsSet() const;

 protected:
  bool TryAcquireLocked() override;

 private:
  const bool manualReset_;
  bool signalled_;
};

class Semaphore : public Waitable {
 public:
  Semaphore(int32_t initialCount, int32_t maximumCount);
  // Adds count; false (and no change) when that would pass the maximum or count is not positive.
  bool Release(int32_t count = 1);
  int32_t Count() const;

 protected:
  bool TryAcquireLocked() override;

 private:
  const int32_t maximum_;
  int32_t count_;
};

// Waits until one of the objects is signalled and returns its index; when several are, the lowest
// index wins and only that one is consumed. kWaitTimeout when the limit passes first.
int WaitAny(Waitable* const* objects, size_t count, uint32_t timeoutMs);
int WaitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs);

}  // namespace platform
