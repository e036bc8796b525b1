/*
 * Holds a thread body on an event to show that its handle stays unsignalled until the body
 * returns, then checks that a critical section admits its owner again but no other thread.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/sync/critical_section.h"
#include "platform/sync/thread.h"

using namespace platform;

TEST(Thread, HandleIsSignalledOnlyAfterTheBodyReturned) {
  Event release(true, false);
  std::atomic<bool> bodyDone{false};
  ThreadHandle t = StartThread([&] {
    release.Wait();
    bodyDone = true;
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->Wait(30));
  release.Set();
  ASSERT_TRUE(t->Wait(10000));
  EXPECT_TRUE(bodyDone.load());
  EXPECT_TRUE(t->HasEnded());
  EXPECT_NE(t->Id(), 0u);
}

TEST(CriticalSection, IsReentrant) {
  CriticalSection cs;
  ScopedLock a(cs);
  ScopedLock b(cs);  // the same thread enters again without deadlock
  std::atomic<bool> entered{false};
  // TryEnter has to run on another thread, since the owner's own attempt would succeed.
  ThreadHandle t = StartThread([&] { entered = cs.TryEnter(); });
  ASSERT_TRUE(t->Wait(10000));
  EXPECT_FALSE(entered.load());
}
