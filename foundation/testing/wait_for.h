#pragma once
// A bounded poll for tests: true as soon as pred holds, false once limitMs have passed.
#include <cstdint>

#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

namespace testing_support {

// The bound of a wait for something that comes on its own (an answer, a window, a file): long enough for a
// loaded machine. A test that waits for a time-out moves a clock of its own instead.
constexpr int kLongWait = 30000;

template <typename Pred>
bool WaitFor(Pred pred, uint32_t limitMs = kLongWait) {
  const uint32_t start = platform::GetTickCount();
  while (!pred()) {
    if (platform::GetTickCount() - start > limitMs) return false;
    platform::SleepMs(1);
  }
  return true;
}

}  // namespace testing_support
