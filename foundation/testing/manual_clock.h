#pragma once
// A clock that a test moves by hand (tick += ms), for code that counts its times on a platform::Clock:
// what is timed ends when the test says so, not when a loaded machine happens to get there.
#include <atomic>
#include <cstdint>

#include "platform/sync/clock.h"

namespace testing_support {

class ManualClock : public platform::Clock {
 public:
  explicit ManualClock(uint32_t start = 1000) : tick(start) {}
  uint32_t TickCount() const override { return tick.load(); }
  platform::LocalTime Now() const override { return {}; }
  std::atomic<uint32_t> tick;
};

}  // namespace testing_support
