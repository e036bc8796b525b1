#pragma once
// A bounded poll for tests: true as soon as pred holds, false once limitMs have passed.
#include <cstdint>

#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

namespace testing_support {

template <typename Pred>
bool WaitFor(Pred pred, uint32_t limitMs = 10000) {
  const uint32_t start = platform::GetTickCount();
  while (!pred()) {
    if (platform::GetTickCount() - start > limitMs) return false;
    platform::SleepMs(1);
  }
  return true;
}

}  // namespace testing_support
