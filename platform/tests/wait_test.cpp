/*
 * Exercises events, semaphores and WaitAny, mostly with zero timeouts that poll the state without
 * blocking. A successful wait may consume the signal, so the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"

using namespace platform;

TEST(Event, AutoResetSignalsCollapseIntoOneWake) {
  Event ev(false, false);
  ev.Set();
  ev.Set();
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
  Event ev(true, true);
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(0));
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0));
}

TEST(Semaphore, CountsReleasesAndRespectsMaximum) {
  Semaphore sem(0, 3);
  EXPECT_TRUE(sem.Release(2));
  // Two are held, so two more would make 4 against a maximum of 3; the whole release is refused,
  // and exactly two waits succeed below.
  EXPECT_FALSE(sem.Release(2));  // would pass the maximum
  EXPECT_FALSE(sem.Release(0));
  EXPECT_TRUE(sem.Wait(0));
  EXPECT_TRUE(sem.Wait(0));
  EXPECT_FALSE(sem.Wait(0));
}

TEST(WaitAny, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  Event stop(true, false);
  Semaphore work(0, 100);
  Event autoEv(false, false);
  work.Release(1);
  autoEv.Set();
  EXPECT_EQ(WaitAny({&stop, &work, &autoEv}, 0), 1);
  EXPECT_TRUE(autoEv.IsSet());  // not consumed by the wait above
  stop.Set();
  EXPECT_EQ(WaitAny({&stop, &work, &autoEv}, 0), 0);
}

TEST(WaitAny, TimesOutAndWakesFromAnotherThread) {
  Event a(false, false), b(false, false);
  const uint32_t t0 = GetTickCount();
  EXPECT_EQ(WaitAny({&a, &b}, 50), kWaitTimeout);
  // Unsigned subtraction stays right if the tick counter wraps; 45 instead of 50 leaves room for
  // coarse ticks.
  EXPECT_GE(GetTickCount() - t0, 45u);

  ThreadHandle t = StartThread([&] {
    SleepMs(20);
    b.Set();
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(WaitAny({&a, &b}, 10000), 1);
  EXPECT_TRUE(t->Wait(10000));
}

TEST(WaitAny, AutoResetEventWakesExactlyOneOfManyWaiters) {
  Event ev(false, false);
  std::atomic<int> woke{0};
  std::vector<ThreadHandle> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(StartThread([&] {
      if (ev.Wait(300)) ++woke;
    }));
  }
  // Gives the four threads time to block first; the losers then run into their 300 ms timeout and
  // leave the count at 1.
  SleepMs(50);
  ev.Set();
  for (auto& t : threads) ASSERT_TRUE(t->Wait(10000));
  EXPECT_EQ(woke.load(), 1);
}
