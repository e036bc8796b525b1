/*
 * Checks that posts from four threads at once all arrive and keep each thread's order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/harness/message_target.h"

TEST(MessageTarget, RecordsPostsFromManyThreadsInOrderPerThread) {
  core_harness::CMessageTarget target;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) PostMessageW(target.Handle(), WM_TASK_UPDATE, static_cast<WPARAM>(t), i);
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(target.WaitUntil([](const auto& seen) { return seen.size() == 400; }, 10000));
  // wParam is the thread and lParam its running number, so each thread's records must read 0 to
  // 99.
  for (WPARAM t = 0; t < 4; ++t) {
    LPARAM next = 0;
    for (const auto& m : target.Messages())
      if (m.wParam == t) {
        EXPECT_EQ(m.lParam, next++);
      }
  }
}
