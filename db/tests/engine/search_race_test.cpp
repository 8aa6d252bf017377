// Two writes of one object racing (two puts, a put and a delete, a put and
// the deletion of its bucket), and a bucket's deletion racing its
// re-creation: the full-text index ends with the text of what the store
// holds, before the close and after a reopen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_support.h"
#include "index/fts_index.h"
#include "test_support.h"

namespace halden {
namespace {

using test::open_db;
using test::ScopedEnv;
using test::TempDir;

// Busy-waits (no sleep: the delays are a few microseconds).
void spin_for(std::chrono::microseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// One object raced over: its bucket and key.
struct Object {
  std::string bucket, key;
};

// The keys that a search for `word` finds, as "bucket/key".
std::set<std::string> found(Halden& db, const char* word) {
  std::set<std::string> out;
  for (const Json& hit : db.search(word, std::nullopt, 100000)) {
    out.insert(std::string(*hit.get_string("bucket")) + "/" + std::string(*hit.get_string("key")));
  }
  return out;
}

// Each object is found by the word it holds and by no other.
void expect_search_agrees(Halden& db, const std::vector<Object>& objects) {
  const char* words[] = {"alpha", "beta", "gamma"};
  std::set<std::string> by_word[3];
  for (int w = 0; w < 3; ++w) by_word[w] = found(db, words[w]);
  for (const Object& o : objects) {
    const std::string name = o.bucket + "/" + o.key;
    Result<Halden::ObjectWithMeta> got = db.get_object(o.bucket, o.key);
    const std::string held = got ? std::string(as_chars(got->data)) : "";
    for (int w = 0; w < 3; ++w) {
      EXPECT_EQ(by_word[w].contains(name), held == words[w])
          << name << " holds '" << held << "'; search for " << words[w];
    }
  }
}

TEST(HaldenSearchRaceTest, SearchAgreesWithTheObjectsAfterTwoWritesOfOneKeyRace) {
  struct Race {
    const char* what;
    const char* bucket_prefix;
    // The first write and the second, each racing the other; each returns
    // the number of full-text jobs it queued (none when it failed; a bucket's
    // removal is one job per worker).
    std::function<std::uint64_t(Halden&, const Object&, std::uint64_t workers)> first, second;
  };
  const auto put = [](const char* word) {
    return [word](Halden& db, const Object& o, std::uint64_t) -> std::uint64_t {
      return db.put_object(o.bucket, o.key, as_bytes(word), "text/plain", {}).has_value() ? 1 : 0;
    };
  };
  const std::vector<Race> races = {
      {"two puts", "p", put("alpha"), put("beta")},
      {"a put and a delete", "d", put("alpha"),
       [](Halden& db, const Object& o, std::uint64_t) -> std::uint64_t {
         return db.delete_object(o.bucket, o.key).has_value() ? 1 : 0;
       }},
      {"a put and the deletion of its bucket", "x", put("alpha"),
       [](Halden& db, const Object& o, std::uint64_t workers) -> std::uint64_t {
         return db.delete_bucket(o.bucket).has_value() ? workers : 0;
       }},
  };
  struct Setting {
    const char* what;
    const char* workers;
    std::uint64_t worker_count;
    const char* blob_sync;
  };
  const Setting settings[] = {{"one worker", "1", 1, nullptr},
                              {"three workers, object files flushed", "3", 3, "1"}};
  constexpr int kKeys = 40;
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.what);
    ScopedEnv workers("HALDEN_FTS_WORKERS", setting.workers);
    ScopedEnv sync("HALDEN_BLOB_SYNC", setting.blob_sync);
    TempDir dir;
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    std::vector<Object> objects;
    std::uint64_t jobs = 0;
    for (const Race& race : races) {
      SCOPED_TRACE(race.what);
      // Every object holds "gamma" before its race (its bucket of its own
      // for a bucket's deletion).
      std::vector<Object> raced;
      for (int i = 0; i < kKeys; ++i) {
        const std::string n = std::to_string(i);
        raced.push_back(race.bucket_prefix == std::string("x")
                            ? Object{std::string("x") + n, "k"}
                            : Object{race.bucket_prefix, "k" + n});
        ASSERT_TRUE(db->put_object(raced.back().bucket, raced.back().key, as_bytes("gamma"),
                                   "text/plain", {}));
        ++jobs;
      }
      for (int i = 0; i < kKeys; ++i) {
        const Object& o = raced[i];
        // Start gaps of 0 to 200 microseconds, each side first in turn.
        const auto first_delay = std::chrono::microseconds((i % 2) * ((i * 37) % 201));
        const auto second_delay = std::chrono::microseconds(((i + 1) % 2) * ((i * 53) % 201));
        std::uint64_t first_jobs = 0, second_jobs = 0;
        std::thread a([&] {
          spin_for(first_delay);
          first_jobs = race.first(*db, o, setting.worker_count);
        });
        std::thread b([&] {
          spin_for(second_delay);
          second_jobs = race.second(*db, o, setting.worker_count);
        });
        a.join();
        b.join();
        jobs += first_jobs + second_jobs;
      }
      objects.insert(objects.end(), raced.begin(), raced.end());
    }
    HaldenTestAccess::fts_runtime(*db).wait_finished(jobs);
    expect_search_agrees(*db, objects);

    db.reset();
    db = open_db(dir.path());
    ASSERT_TRUE(db);
    expect_search_agrees(*db, objects);
  }
}

// The keys of `bucket` that the store holds (none when it has no such
// bucket), and those a search for `word` in it finds.
std::set<std::string> stored_keys(Halden& db, const std::string& bucket) {
  std::set<std::string> out;
  auto listed = db.list_objects(bucket, std::nullopt, std::nullopt);
  EXPECT_TRUE(listed || listed.error().kind() == ErrorKind::BucketNotFound)
      << listed.error().to_string();
  if (listed) {
    for (const Json& meta : *listed) out.insert(std::string(*meta.get_string("key")));
  }
  return out;
}

std::set<std::string> searched_keys(Halden& db, const std::string& bucket, const char* word) {
  std::set<std::string> out;
  for (const Json& hit : db.search(word, bucket, 100000)) {
    out.insert(std::string(*hit.get_string("key")));
  }
  return out;
}

// One thread deletes bucket "b", which holds 100 objects with the word
// "zqr1", while another creates "b" over and over until the deletion
// returns (starting before the deletion or after it), and in one case a
// third puts and deletes objects of "b" meanwhile. A round meets the race
// when a creation starts while the deletion runs; rounds repeat until it was
// met 40 times (300 rounds at most). Every call answers ok, and a search for
// "zqr1" in "b" finds exactly the objects the store holds there, after every
// round and after a reopen.
struct BucketRace {
  const char* name;
  bool delete_first;
  bool writes;  // puts and deletes of the bucket's objects beside the race
};

void PrintTo(const BucketRace& race, std::ostream* out) { *out << race.name; }

class BucketDeletedWhileCreated : public ::testing::TestWithParam<BucketRace> {};

TEST_P(BucketDeletedWhileCreated, LeavesSearchEqualToTheStore) {
  const BucketRace& c = GetParam();
  constexpr int kObjects = 100;
  constexpr int kMet = 40;
  constexpr int kMaxRounds = 300;
  constexpr std::uint64_t kWorkers = 2;
  ScopedEnv workers("HALDEN_FTS_WORKERS", "2");
  const std::string text = "an object that holds zqr1";
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  std::uint64_t jobs = 0;
  const auto expect_search_equals_store = [&](const char* when) {
    HaldenTestAccess::fts_runtime(*db).wait_finished(jobs);
    EXPECT_EQ(searched_keys(*db, "b", "zqr1"), stored_keys(*db, "b")) << when;
  };
  int met = 0, round = 0;
  for (; met < kMet && round < kMaxRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < kObjects; ++i) {
      ASSERT_TRUE(db->put_object("b", "k" + std::to_string(i), as_bytes(text), "text/plain", {}));
      ++jobs;
    }
    expect_search_equals_store("before the race");

    std::atomic<bool> creating{false}, deleting{false}, deleted{false};
    std::atomic<bool> overlapped{false};
    std::string create_error;
    std::uint64_t write_jobs = 0;
    std::thread creator([&] {
      if (c.delete_first) {
        while (!deleting.load()) std::this_thread::yield();
      }
      do {
        const bool during = deleting.load() && !deleted.load();
        const Status st = db->create_bucket("b");
        creating.store(true);
        if (!st && create_error.empty()) create_error = st.error().to_string();
        if (during) overlapped.store(true);
      } while (!deleted.load());
    });
    std::thread writer([&] {
      if (!c.writes) return;
      while (!deleting.load()) std::this_thread::yield();
      for (int i = 0; !deleted.load(); ++i) {
        const std::string key = "k" + std::to_string(i % kObjects);
        const bool ok = i % 2 == 0
                            ? db->put_object("b", key, as_bytes(text), "text/plain", {}).has_value()
                            : db->delete_object("b", key).has_value();
        if (ok) ++write_jobs;
      }
    });
    if (!c.delete_first) {
      while (!creating.load()) std::this_thread::yield();
    }
    deleting.store(true);
    const Status delete_status = db->delete_bucket("b");
    deleted.store(true);
    creator.join();
    writer.join();

    EXPECT_TRUE(delete_status) << delete_status.error().to_string();
    EXPECT_EQ(create_error, "");
    jobs += (delete_status ? kWorkers : 0) + write_jobs;
    if (overlapped.load()) ++met;
    expect_search_equals_store("after the race");
  }
  if (!HasFailure()) {
    EXPECT_EQ(met, kMet) << "the race was met " << met << " times in " << round << " rounds";
  }

  db.reset();
  db = open_db(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(searched_keys(*db, "b", "zqr1"), stored_keys(*db, "b")) << "after a reopen";
}

INSTANTIATE_TEST_SUITE_P(Orders, BucketDeletedWhileCreated,
                         ::testing::Values(BucketRace{"DeletionFirst", true, false},
                                           BucketRace{"CreationFirst", false, false},
                                           BucketRace{"DeletionFirstBesideObjectWrites", true,
                                                      true}),
                         [](const ::testing::TestParamInfo<BucketRace>& p) { return p.param.name; });

// A kill after deletions reached the store but before the full-text index
// wrote their removal (its flusher waits ten minutes): the index's file
// still holds the deleted objects, and the reopen drops them, keeping the
// others.
TEST(HaldenSearchRaceTest, AReopenAfterAKillDropsFromSearchTheObjectsTheStoreDeleted) {
  ScopedEnv workers("HALDEN_FTS_WORKERS", "1");
  ScopedEnv flush("HALDEN_FTS_FLUSH_INTERVAL_MS", "600000");
  TempDir dir;
  {
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    for (const char* bucket : {"a", "b"}) {
      for (const char* key : {"k0", "k1", "k2"}) {
        ASSERT_TRUE(db->put_object(bucket, key, as_bytes("zqr1"), "text/plain", {}));
      }
    }
  }
  const int code = test::exit_code_in_child([&] {
    auto db = Halden::open(dir.path());
    if (!db || !(*db)->delete_bucket("b") || !(*db)->delete_object("a", "k1")) return 1;
    HaldenTestAccess::fts_runtime(**db).wait_finished(2);
    ::_exit(0);  // the child ends here, its handle never closed
  });
  ASSERT_EQ(code, 0);
  {
    auto left = FtsIndex::open(dir.path());
    ASSERT_TRUE(left) << left.error().to_string();
    ASSERT_NE(left->doc("b\tk0"), nullptr) << "the kill came after the index wrote the removal";
    ASSERT_NE(left->doc("a\tk1"), nullptr) << "the kill came after the index wrote the removal";
  }
  auto db = open_db(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(searched_keys(*db, "b", "zqr1"), std::set<std::string>());
  EXPECT_EQ(stored_keys(*db, "a"), (std::set<std::string>{"k0", "k2"}));
  EXPECT_EQ(searched_keys(*db, "a", "zqr1"), stored_keys(*db, "a"));
}

}  // namespace
}  // namespace halden
