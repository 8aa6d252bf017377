// Two writes of one object racing (two puts, a put and a delete, a put and
// the deletion of its bucket): the full-text index ends with the text of what
// the store holds, before the close and after a reopen.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_support.h"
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

}  // namespace
}  // namespace halden
