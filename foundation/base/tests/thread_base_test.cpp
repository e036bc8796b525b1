/*
 * Runs the thread bases on real threads and checks how units of work, stops, restarts and deletion
 * play together. Small subclasses count their hook calls in atomics, which the test thread polls
 * with WaitFor because the work happens on another thread. Where a test claims that nothing more
 * happens, it sleeps briefly and reads the count again. The last part does the same for
 * CMultiThread2, whose tasks are static callbacks on a shared owner.
 */
#include <gtest/gtest.h>

#include "foundation/testing/wait_for.h"

#include <atomic>

#include "foundation/base/thread_base.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"

using platform::Event;
using testing_support::WaitFor;

namespace {

// Stops and waits in its own destructor. The loop calls the virtual hooks and they touch these
// counters, so the thread has to be gone before this part of the object is destroyed.
class Counting : public CThreadBase {
 public:
  ~Counting() override {
    Stop();
    WaitForExit();
  }
  std::atomic<int> units{0};
  std::atomic<int> began{0};
  std::atomic<int> ended{0};

 protected:
  void BeginWork() override { ++began; }
  void DoWork() override { ++units; }
  void EndWork() override { ++ended; }
};

// Holds its thread inside DoWork until the gate opens, so that a test can signal while a unit is
// surely in progress.
class GatedEvents : public CMEventThread {
 public:
  ~GatedEvents() override {
    // The gate opens before the stop; otherwise WaitForExit could sit out the 10 s gate wait of a
    // blocked unit.
    gate.Set();
    Stop();
    WaitForExit();
  }
  // Manual reset: once open it lets later units straight through. The entered event is auto-reset,
  // so a successful wait on it consumes the signal.
  Event gate{true, false};
  Event entered{false, false};
  std::atomic<int> units{0};

 protected:
  void BeginWork() override {}
  void DoWork() override {
    ++units;
    entered.Set();
    gate.Wait(10000);
  }
  void EndWork() override {}
};

class SemaphoreCounter : public CSemaphoreThread {
 public:
  ~SemaphoreCounter() override {
    Stop();
    WaitForExit();
  }
  std::atomic<int> units{0};

 protected:
  void BeginWork() override {}
  void DoWork() override { ++units; }
  void EndWork() override {}
};

}  // namespace

TEST(ThreadBase, PeriodicRunsAtOnceAndStopEndsThePauseWithoutAnotherUnit) {
  Counting t;
  ASSERT_TRUE(t.Start(60000));
  EXPECT_TRUE(t.Start(60000));  // a started thread is left alone
  ASSERT_TRUE(WaitFor([&] { return t.units.load() == 1; }));
  t.Stop();
  // The 60 s pause ends with the stop: the exit comes long before it.
  EXPECT_TRUE(t.ExitEvent().Wait(10000));
  // The exit event comes after EndWork and after the started flag is cleared, so these values are
  // final and need no polling.
  EXPECT_EQ(t.units.load(), 1);
  EXPECT_EQ(t.began.load(), 1);
  EXPECT_EQ(t.ended.load(), 1);
  EXPECT_FALSE(t.IsStarted());
}

TEST(ThreadBase, CanStartAgainAfterItEnded) {
  Counting t;
  ASSERT_TRUE(t.Start(60000));
  ASSERT_TRUE(WaitFor([&] { return t.units.load() == 1; }));
  t.Stop();
  t.WaitForExit();
  // The counters belong to the object, not to a run, so the second run brings units from 1 to 2
  // and began from 1 to 2.
  ASSERT_TRUE(t.Start(60000));
  ASSERT_TRUE(WaitFor([&] { return t.units.load() == 2; }));
  EXPECT_EQ(t.began.load(), 2);
}

TEST(ThreadBase, StopOrDeleteRightAfterStartWaitsForTheThread) {
  // A stop or delete at once after the start must see the thread as running and wait for it; under
  // AddressSanitizer a thread that outlives its object shows up as a use after free.
  for (int i = 0; i < 200; ++i) {
    auto* t = new Counting;
    // Odd rounds use period 0 and even rounds -1; both repeat units without a real pause. Every
    // third round also stops explicitly, while the others leave the stop to the destructor: round
    // 0 is -1 with Stop, round 1 is 0 with delete alone.
    ASSERT_TRUE(t->Start(i % 2 ? 0 : -1));
    if (i % 3 == 0) t->Stop();
    delete t;
  }
}

TEST(ThreadBase, AutoDeleteThreadFreesItsObject) {
  std::atomic<int> destroyed{0};
  // Ends itself after one unit by calling Stop from DoWork. Its destructor must not wait, since it
  // runs on the very thread it would wait for.
  struct Self : CThreadBase {
    // The count lives outside the object, which is already freed when the test reads it.
    std::atomic<int>* destroyed;
    ~Self() override { ++*destroyed; }
    void BeginWork() override {}
    void DoWork() override { Stop(); }
    void EndWork() override {}
  };
  auto* t = new Self;
  t->destroyed = &destroyed;
  t->SetAutoDelete(true);
  ASSERT_TRUE(t->Start(-1));
  ASSERT_TRUE(WaitFor([&] { return destroyed.load() == 1; }));
}

TEST(ThreadBase, DestroyWaitsForTheUnitInProgressAndEndWork) {
  std::atomic<int> order{0};
  struct Slow : CThreadBase {
    Event entered{true, false};
    std::atomic<int>* order;
    // Plain ints are enough: the thread writes them before its exit signal, and the test reads
    // them after WaitForExit.
    int unitDoneAt = 0, endAt = 0;
    ~Slow() override {
      Stop();
      WaitForExit();
    }
    void BeginWork() override {}
    void DoWork() override {
      // Signalled before the sleep, so the test's Stop arrives while this unit is still running.
      entered.Set();
      platform::SleepMs(50);
      unitDoneAt = ++*order;
    }
    void EndWork() override { endAt = ++*order; }
  };
  auto* t = new Slow;
  t->order = &order;
  ASSERT_TRUE(t->Start(60000));
  ASSERT_TRUE(t->entered.Wait(5000));
  Slow* raw = t;
  int unitDoneAt = 0, endAt = 0;
  t->Stop();
  t->WaitForExit();
  // Read before the delete. The shared counter gives 1 to the end of the unit and 2 to EndWork,
  // which proves their order.
  unitDoneAt = raw->unitDoneAt;
  endAt = raw->endAt;
  delete t;
  EXPECT_EQ(unitDoneAt, 1);
  EXPECT_EQ(endAt, 2);
}

TEST(EventThread, SignalsWhileBusyCollapseIntoOneMoreUnit) {
  GatedEvents t;
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(t.Start());
  t.Signal();
  ASSERT_TRUE(t.entered.Wait(5000));
  // The first unit is held at the gate, so these three signals set one auto-reset event three
  // times and leave a single wake: one unit plus one makes 2.
  t.Signal();
  t.Signal();
  t.Signal();
  t.gate.Set();
  ASSERT_TRUE(WaitFor([&] { return t.units.load() == 2; }));
  platform::SleepMs(50);
  EXPECT_EQ(t.units.load(), 2);
}

TEST(SemaphoreThread, RunsOneUnitPerRelease) {
  SemaphoreCounter t;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.ReleaseWork(3));
  ASSERT_TRUE(WaitFor([&] { return t.units.load() == 3; }));
  platform::SleepMs(30);
  EXPECT_EQ(t.units.load(), 3);
}

TEST(SemaphoreThread, KeepsItsSemaphoreUntilDestroyed) {
  // The semaphore is closed once, by the destructor: after the thread ended it still takes releases and
  // a new start runs them.
  SemaphoreCounter t;
  ASSERT_TRUE(t.Start());
  t.Stop();
  t.WaitForExit();
  // No thread runs here, so both counts stay in the semaphore until the next start takes them.
  EXPECT_TRUE(t.ReleaseWork(2));
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(WaitFor([&] { return t.units.load() == 2; }));
}

namespace {
// Task threads keep raw pointers to this object and its events, so Stop has to come before it goes
// out of scope.
struct MultiOwner {
  CMultiThread2 threads;
  Event work{false, false};
  Event timerEvent{false, false};
  std::atomic<int> periodic{0};
  std::atomic<int> events{0};
  std::atomic<int> timer{0};
  static void OnPeriodic(void* self) { ++static_cast<MultiOwner*>(self)->periodic; }
  static void OnEvent(void* self) { ++static_cast<MultiOwner*>(self)->events; }
  static void OnTimer(void* self) { ++static_cast<MultiOwner*>(self)->timer; }
};
}  // namespace

TEST(MultiThread2, PeriodicRunsAtOnceEventsOncePerSignalNothingAfterStop) {
  MultiOwner o;
  ThreadTask periodic;
  periodic.callback = &MultiOwner::OnPeriodic;
  periodic.argument = &o;
  periodic.kind = ThreadTask::kPeriodic;
  // With a pause of 60 s, a count of 1 can only come from the run made at once after the start.
  periodic.interval = 60000;
  ASSERT_TRUE(o.threads.AddTask(periodic));
  ASSERT_TRUE(o.threads.AddEventTask(&MultiOwner::OnEvent, &o.work, &o));
  ASSERT_TRUE(o.threads.AddTimerTask(&MultiOwner::OnTimer, &o.timerEvent, &o, 20));
  EXPECT_FALSE(o.threads.AddEventTask(nullptr, &o.work, &o));
  EXPECT_FALSE(o.threads.AddEventTask(&MultiOwner::OnEvent, nullptr, &o));
  ASSERT_TRUE(o.threads.Start());
  ASSERT_TRUE(WaitFor([&] { return o.periodic.load() == 1; }));
  o.work.Set();
  ASSERT_TRUE(WaitFor([&] { return o.events.load() == 1; }));
  o.work.Set();
  ASSERT_TRUE(WaitFor([&] { return o.events.load() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return o.timer.load() >= 2; }));  // time-outs run the timer task too
  o.threads.Stop();
  // Stop has waited for the task threads, so these snapshots cannot be overtaken by a callback
  // still in progress.
  const int p = o.periodic.load(), e = o.events.load(), t = o.timer.load();
  o.work.Set();
  platform::SleepMs(60);
  EXPECT_EQ(o.periodic.load(), p);
  EXPECT_EQ(o.events.load(), e);
  EXPECT_EQ(o.timer.load(), t);
}

TEST(MultiThread2, StartReportsAThreadThatCouldNotBeCreated) {
  MultiOwner o;
  ASSERT_TRUE(o.threads.AddEventTask(&MultiOwner::OnEvent, &o.work, &o));
  ASSERT_TRUE(o.threads.AddEventTask(&MultiOwner::OnEvent, &o.work, &o));
  // The first of the two thread starts is refused, so Start returns false at task 0 and does not
  // try task 1. Stop then has no thread to wait for.
  platform::FailNextThreadStartsForTesting(1);
  EXPECT_FALSE(o.threads.Start());
  platform::FailNextThreadStartsForTesting(0);
  o.threads.Stop();
}
