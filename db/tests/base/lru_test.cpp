#include "base/lru.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halden
