/*
 * Checks the record pool's reuse order, counts and trimming, and the singleton's lifetime. The
 * pool tests compare record addresses, which shows that a record was reused and not merely
 * replaced by an equal one.
 */
#include <gtest/gtest.h>

#include "foundation/base/pool.h"
#include "foundation/base/singleton.h"

namespace {

struct Item {
  int value = 0;
};
class ItemPool : public TPool<Item> {};

struct Service : TSingleton<Service> {
  // Static, so the count outlives each instance and tells a rebuilt object from a kept one.
  static inline int constructed = 0;
  Service() { ++constructed; }
  int state = 0;
};

}  // namespace

TEST(Pool, InitFillsAndSetsKeepCount) {
  ItemPool pool;
  EXPECT_EQ(pool.KeepCount(), 300);
  ASSERT_TRUE(pool.Init(30));
  EXPECT_EQ(pool.FreeCount(), 30u);
  EXPECT_EQ(pool.KeepCount(), 30);
  // Init(0) adds no records and still succeeds, as there is nothing to fail on.
  EXPECT_TRUE(pool.Init(0));
}

TEST(Pool, ReusesFirstReleasedFirstAndCountsInUse) {
  ItemPool pool;
  bool created = false;
  Item* a = static_cast<Item*>(pool.Get(created));
  EXPECT_TRUE(created);
  pool.Release(a);
  EXPECT_EQ(static_cast<Item*>(pool.Get(created)), a);
  EXPECT_FALSE(created);

  Item* b = pool.GetItem();
  Item* c = pool.GetItem();
  // The first record, taken again above, plus these two.
  EXPECT_EQ(pool.InUseCount(), 3);
  pool.ReleaseItem(a);
  pool.ReleaseItem(b);
  pool.ReleaseItem(c);
  EXPECT_EQ(pool.InUseCount(), 0);
  EXPECT_EQ(pool.GetItem(), a);
  EXPECT_EQ(pool.GetItem(), b);
  EXPECT_EQ(pool.GetItem(), c);
  pool.ReleaseItem(a);
  pool.ReleaseItem(b);
  pool.ReleaseItem(c);
}

TEST(Pool, TrimDestroysTheLongestReleased) {
  ItemPool pool;
  pool.Init(30);
  std::vector<Item*> taken;
  for (int i = 0; i < 40; ++i) taken.push_back(pool.GetItem());  // 30 reused, 10 new
  for (Item* item : taken) pool.ReleaseItem(item);
  ASSERT_EQ(pool.FreeCount(), 40u);
  // The keep count is 30, so the 10 records at the front, taken[0] to taken[9], are destroyed and
  // must not be used again.
  pool.Trim();
  EXPECT_EQ(pool.FreeCount(), 30u);
  // The survivors are the 30 released last, in release order.
  for (int i = 10; i < 40; ++i) EXPECT_EQ(pool.GetItem(), taken[i]);
  // The pool's destructor frees only records in its free list, so these must go back first.
  for (int i = 10; i < 40; ++i) pool.ReleaseItem(taken[i]);
}

TEST(Singleton, DestroyThenInstanceBuildsAFreshObject) {
  const int before = Service::constructed;
  Service* first = Service::Instance();
  first->state = 7;
  EXPECT_EQ(Service::Instance(), first);
  Service::Destroy();
  EXPECT_FALSE(Service::Exists());
  Service* second = Service::Instance();
  EXPECT_EQ(second->state, 0);
  EXPECT_EQ(Service::constructed, before + 2);
  Service::Destroy();
  Service::Destroy();  // harmless when gone
}
