/*
 * Reads the kernel's clocks through clock_gettime; RealClock passes both readings on behind the
 * Clock interface, and SystemClock hands out one shared instance.
 */
#include "platform/sync/clock.h"

#include <ctime>

namespace platform {

uint32_t GetTickCount() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits: 5,000,000,000 ms becomes 705,032,704. The unsigned difference of two
  // ticks still holds across one wrap.
  return static_cast<uint32_t>(ms);
}

LocalTime GetLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts{};
  localtime_r(&ts.tv_sec, &parts);
  LocalTime t;
  // tm counts years from 1900 and months from 0.
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  t.dayOfWeek = parts.tm_wday;
  return t;
}

namespace {
class RealClock final : public Clock {
 public:
  uint32_t TickCount() const override { return GetTickCount(); }
  LocalTime Now() const override { return GetLocalTime(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace platform
