#include "storage/doc_bytes_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "test_support.h"

namespace halden {
namespace {

TEST(DocBytesCache, SameShapeAsTheDocumentCache) {
  DocBytesCache cache(doc_bytes_cache::kDefaultCapacity);
  EXPECT_EQ(cache.per_shard_capacity(), 10922u);
  EXPECT_EQ(cache.size(), 0u);
  cache.remove(7);  // removing from an empty cache changes nothing
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.shard_allocated(7));
  EXPECT_EQ(DocBytesCache(31).per_shard_capacity(), 1u);
  EXPECT_EQ(DocBytesCache(1000).per_shard_capacity(), 62u);
}

class DocBytesCacheEnvChild : public test::FreshChildTest {};

// Each case runs in a freshly started child process, because the variable is
// read only once per process.
TEST_F(DocBytesCacheEnvChild, ReadOncePerProcess) {
  test::expect_setting_read_once(
      doc_bytes_cache::kEnvVar, doc_bytes_cache::default_capacity,
      {{nullptr, "capacity=174762;"},
       {"15", "capacity=174762;"},
       {"0x10", "capacity=174762;"},
       {"+16", "capacity=16;"},
       {"4096", "capacity=4096;"}},
      [] { setenv("HALDEN_DOC_CACHE_SIZE", "64", 1); });  // the other variable does not leak in
}

}  // namespace
}  // namespace halden
