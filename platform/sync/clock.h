#pragma once
// The system's two readings of time: the 32-bit millisecond tick (wraps, unsigned arithmetic) and the
// local calendar time. Services take a Clock so that tests can move time by hand.
#include <cstdint>

namespace platform {

struct LocalTime {
  int year = 1970;   // four digits
  int month = 1;     // 1..12
  int day = 1;       // 1..31
  int hour = 0;      // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int dayOfWeek = 4;  // 0 Sunday
};

// Milliseconds since the system started, including time spent suspended; wraps after 49.7 days.
uint32_t GetTickCount();
LocalTime GetLocalTime();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t TickCount() const = 0;
  virtual LocalTime Now() const = 0;
};

// The real clock.
const Clock& SystemClock();

}  // namespace platform
