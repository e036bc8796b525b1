/*
 * Implements waits on events, semaphores and other Waitable objects under one mutex. WaitAny tries
 * the objects in order; if none can be taken it enters its Waiter in each object's list and
 * sleeps. Set and Release change the state and call NotifyLocked, after which the sleeper tries
 * again. Objects must outlive the waits on them.
 */
#include "platform/sync/wait.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace detail {

struct Waiter {
  std::condition_variable cv;
  bool woken = false;
};

std::mutex& SyncMutex() {
  static std::mutex m;
  return m;
}

}  // namespace detail

using detail::SyncMutex;

Waitable::~Waitable() = default;

void Waitable::NotifyLocked() {
  // All waiters wake, but the first to get the mutex may consume the signal; the others then find
  // nothing and sleep again.
  for (detail::Waiter* w : waiters_) {
    w->woken = true;
    w->cv.notify_one();
  }
}

bool Waitable::Wait(uint32_t timeoutMs) {
  Waitable* self = this;
  return WaitAny(&self, 1, timeoutMs) == 0;
}

int WaitAny(Waitable* const* objects, size_t count, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeoutMs == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : timeoutMs);
  std::unique_lock<std::mutex> lock(SyncMutex());
  detail::Waiter waiter;
  for (;;) {
    for (size_t i = 0; i < count; ++i) {
      if (objects[i]->TryAcquireLocked()) return static_cast<int>(i);
    }
    // Tested after the objects, so a limit of 0 still polls once and a signal that comes right at
    // the deadline is taken.
    if (!unlimited && Clock::now() >= deadline) return kWaitTimeout;
    waiter.woken = false;
    // The mutex stays held from the failed try until the wait releases it, so no Set can slip in
    // between unseen.
    for (size_t i = 0; i < count; ++i) objects[i]->waiters_.push_back(&waiter);
    if (unlimited) {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    } else {
      waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; });
    }
    for (size_t i = 0; i < count; ++i) {
      auto& list = objects[i]->waiters_;
      // The waiter lives in this stack frame, so no list may keep it past the return.
      list.erase(std::find(list.begin(), list.end(), &waiter));
    }
  }
}

int WaitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs) {
  return WaitAny(objects.begin(), objects.size(), timeoutMs);
}

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

void Event::Set() {
  std::lock_guard<std::mutex> lock(SyncMutex());
  signalled_ = true;
  NotifyLocked();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(SyncMutex());
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(SyncMutex());
  return signalled_;
}

bool Event::TryAcquireLocked() {
  if (!signalled_) return false;
  if (!manualReset_) signalled_ = false;
  return true;
}

// std::clamp needs maximumCount to be at least 0. An initial 7 with a maximum of 5 starts at 5.
Semaphore::Semaphore(int32_t initialCount, int32_t maximumCount)
    : maximum_(maximumCount), count_(std::clamp(initialCount, 0, maximumCount)) {}

bool Semaphore::Release(int32_t count) {
  std::lock_guard<std::mutex> lock(SyncMutex());
  // Comparing with the room left avoids overflow in count_ + count: with maximum 5 and count_ 3, a
  // release of 3 is refused because 3 > 2.
  if (count <= 0 || count > maximum_ - count_) return false;
  count_ += count;
  NotifyLocked();
  return true;
}

int32_t Semaphore::Count() const {
  std::lock_guard<std::mutex> lock(SyncMutex());
  return count_;
}

bool Semaphore::TryAcquireLocked() {
  if (count_ == 0) return false;
  --count_;
  return true;
}

}  // namespace platform
