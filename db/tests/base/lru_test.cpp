#include "base/lru.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace halden {
namespace {

TEST(Lru, FullCacheDropsLeastRecentlyUsed) {
  LruCache<int, std::string> c(2);
  c.put(1, "a");
  c.put(2, "b");
  ASSERT_NE(c.get(1), nullptr);  // 1 becomes the most recently used
  c.put(3, "c");                 // drops 2
  EXPECT_TRUE(c.contains(1));
  EXPECT_FALSE(c.contains(2));
  EXPECT_TRUE(c.contains(3));
  EXPECT_EQ(c.size(), 2u);
}

TEST(Lru, ReplaceKeepsSizeAndRefreshes) {
  LruCache<int, std::string> c(2);
  c.put(1, "a");
  c.put(2, "b");
  c.put(1, "A");  // replaces, 1 becomes the most recently used
  EXPECT_EQ(c.size(), 2u);
  c.put(3, "c");  // drops 2
  ASSERT_NE(c.get(1), nullptr);
  EXPECT_EQ(*c.get(1), "A");
  EXPECT_FALSE(c.contains(2));
}

TEST(Lru, ResizeShrinksFromTheLeastRecentlyUsed) {
  LruCache<int, int> c(5);
  for (int i = 0; i < 5; ++i) c.put(i, i);
  c.get(0);
  c.resize(2);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.contains(0));
  EXPECT_TRUE(c.contains(4));
  c.put(9, 9);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_FALSE(c.contains(4));
}

TEST(Lru, RemoveAndZeroCapacity) {
  LruCache<int, int> c(0);
  c.put(1, 1);
  EXPECT_EQ(c.size(), 0u);
  c.resize(1);
  c.put(1, 1);
  EXPECT_TRUE(c.remove(1));
  EXPECT_FALSE(c.remove(1));
  EXPECT_EQ(c.get(1), nullptr);
}

TEST(ShardedIdCache, ReaderPutsNeverReplaceOrResurrectWriterChanges) {
  ShardedIdCache<int> c(64);
  auto value = [](int v) { return std::make_shared<const int>(v); };
  // No write since the stamp: the reader's value is cached.
  std::uint64_t stamp = c.write_stamp(1);
  EXPECT_EQ(*c.put_if_unwritten(1, value(10), stamp), 10);
  EXPECT_TRUE(c.contains(1));
  // A cached value wins over a reader's.
  EXPECT_EQ(*c.put_if_unwritten(1, value(11), c.write_stamp(1)), 10);
  // A writer's put or remove in the same shard since the stamp: not cached.
  for (bool remove : {false, true}) {
    c.remove(1);
    stamp = c.write_stamp(1);
    if (remove) {
      c.remove(17);  // another id of shard 1
    } else {
      c.put(1, value(20));
      c.remove(1);  // and evicted again
    }
    EXPECT_EQ(*c.put_if_unwritten(1, value(12), stamp), 12);
    EXPECT_FALSE(c.contains(1));
  }
  // Writes to other shards do not matter.
  stamp = c.write_stamp(1);
  c.put(2, value(2));
  c.put_if_unwritten(1, value(13), stamp);
  EXPECT_TRUE(c.contains(1));
}

}  // namespace
}  // namespace halden
