// The full-text workers: settings, per-object ordering across workers, what a
// job without text does, caught extractor failures, bucket removal, the
// runtime's bookkeeping, persistence (flusher, interval 0, shutdown) and that
// no thread outlives the dispatcher.
#include "index/fts_workers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "index/fts_extract.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

// Each test builds its own Fixture: a fresh temporary directory holding a newly opened FtsIndex,
// shared through SharedFtsIndex with the workers, so no index state carries from one test to the
// next.
struct Fixture {
  TempDir dir;
  std::shared_ptr<SharedFtsIndex> shared;

  Fixture() {
    auto ix = FtsIndex::open(dir.path());
    EXPECT_TRUE(ix.has_value());
    shared = std::make_shared<SharedFtsIndex>(std::move(*ix));
  }

  // Passes settings directly instead of reading the environment. Most tests use 3'600'000 ms, one
  // hour, so the flusher never writes during the test. Interval 0 and interval 1 test the writing
  // paths.
  FtsWorkers start(std::size_t workers, std::uint64_t interval_ms, FtsExtractor extract = {}) {
    auto w = engine::setup_fts_workers(shared, FtsSettings{workers, interval_ms, extract});
    EXPECT_TRUE(w.has_value());
    return std::move(*w);
  }

  // Documents are looked up by the id "bucket\tkey". For example, bucket "b" and key "k" give
  // "b\tk".
  const DocInfo* doc(const std::string& bucket, const std::string& key) {
    return shared->index.doc(bucket + "\t" + key);
  }
  stdfs::path file() const { return dir / "_fts" / "index.json"; }
};

// The content type picks the extractor: "text/plain" yields the text itself, while a type without
// an extractor, such as "image/png", yields none.
FtsJob text_job(std::string bucket, std::string key, std::string_view text,
                std::string type = "text/plain") {
  return FtsIndexJob{std::move(bucket), std::move(key), std::move(type),
                     Bytes(text.begin(), text.end())};
}

void send_ok(FtsDispatcher& d, FtsJob job) {
  ASSERT_TRUE(d.send(std::move(job)).has_value());
}

// The threads of this process named "fts-..." (the workers and the flusher).
std::size_t fts_thread_count() {
  std::size_t n = 0;
  // Each entry under /proc/self/task is one thread of this process, and its comm file holds the
  // thread's name, so the count covers every live worker and the flusher.
  for (const auto& e : stdfs::directory_iterator("/proc/self/task")) {
    if (test::read_text(e.path() / "comm").starts_with("fts-")) ++n;
  }
  return n;
}

TEST(FtsWorkerSettings, Parse) {
  struct Case {
    const char* text;
    std::size_t workers;
    std::uint64_t interval;
  };
  // Each text goes to both parsers. Only digits with an optional leading '+' are accepted, with no
  // spaces on either side. A rejected text gives the defaults of 1 worker and 1000 ms. "0" is a
  // valid interval but still gives 1 worker, and a large count is clamped to fts::kMaxWorkers
  // while the interval keeps its value.
  const Case cases[] = {
      {nullptr, 1, 1000},
      {"0", 1, 0},
      {"abc", 1, 1000},
      {"-2", 1, 1000},
      {" 4", 1, 1000},
      {"4", 4, 4},
      {"+4", 4, 4},
      {"4 ", 1, 1000},
      {"", 1, 1000},
      {"1000000", fts::kMaxWorkers, 1000000},
      {"99999999999999999999", 1, 1000},  // overflows 64 bits
  };
  for (const auto& c : cases) {
    // A null text stands for an unset variable.
    const auto v = c.text ? std::optional<std::string_view>(c.text) : std::nullopt;
    EXPECT_EQ(fts::parse_worker_count(v), c.workers) << (c.text ? c.text : "(absent)");
    EXPECT_EQ(fts::parse_flush_interval_ms(v), c.interval) << (c.text ? c.text : "(absent)");
  }
  // Read at every call.
  setenv("HALDEN_FTS_WORKERS", "+3", 1);
  setenv("HALDEN_FTS_FLUSH_INTERVAL_MS", "0", 1);
  EXPECT_EQ(fts::settings_from_env().workers, 3u);
  EXPECT_EQ(fts::settings_from_env().flush_interval_ms, 0u);
  setenv("HALDEN_FTS_WORKERS", "2", 1);
  unsetenv("HALDEN_FTS_FLUSH_INTERVAL_MS");
  EXPECT_EQ(fts::settings_from_env().workers, 2u);
  EXPECT_EQ(fts::settings_from_env().flush_interval_ms, 1000u);
  // Without explicit settings, setup_fts_workers reads the environment set just above, so 2
  // workers. The interval is unset, so it is 1000 ms, and a non-zero interval puts the index in
  // deferred mode.
  Fixture f;
  auto w = engine::setup_fts_workers(f.shared);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->dispatcher.worker_count(), 2u);
  EXPECT_TRUE(f.shared->index.deferred());
}

TEST(FtsWorkers, IndexRemoveAndHistory) {
  Fixture f;
  FtsWorkers w = f.start(1, 3'600'000);
  send_ok(w.dispatcher, text_job("b", "k", "hello workers"));
  send_ok(w.dispatcher, text_job("b", "png", "hello", "image/png"));
  // wait_finished counts every job finished since start, so the next wait asks for 3 rather than
  // 1.
  w.runtime->wait_finished(2);
  // Only "k" matches, because the png job produced no text and is recorded in the history with an
  // error instead.
  EXPECT_EQ(f.shared->search("hello", std::nullopt, 10).size(), 1u);
  send_ok(w.dispatcher, FtsRemoveJob{"b", "k"});
  w.runtime->wait_finished(3);
  EXPECT_TRUE(f.shared->search("hello", std::nullopt, 10).empty());

  const auto h = w.runtime->history();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].key, "k");
  EXPECT_EQ(h[0].error, std::nullopt);
  EXPECT_EQ(h[1].key, "png");
  EXPECT_EQ(h[1].error, "no extractor for content type");
  EXPECT_EQ(h[2].error, std::nullopt);
  EXPECT_EQ(w.runtime->queued(), 0u);
  // Worker 0 has nothing in flight once every job is finished.
  EXPECT_FALSE(w.runtime->in_flight(0).has_value());
}

// With several workers, the jobs of one object still apply in the order they
// were sent: every object ends with its last version (or removed).
TEST(FtsWorkers, JobsOfOneObjectApplyInOrder) {
  Fixture f;
  // The fixed seed 17 makes the pattern of removals repeatable. There are 40 × 25 = 1000 jobs
  // spread over 4 workers.
  FtsWorkers w = f.start(4, 3'600'000);
  constexpr int kObjects = 40, kVersions = 25;
  std::mt19937_64 rng(17);
  std::vector<int> last(kObjects, -1);  // -1: removed last
  std::uint64_t sent = 0;
  for (int v = 0; v < kVersions; ++v) {
    for (int o = 0; o < kObjects; ++o) {
      const std::string key = "obj" + std::to_string(o);
      if (rng() % 5 == 0) {
        send_ok(w.dispatcher, FtsRemoveJob{"b", key});
        last[o] = -1;
      } else {
        // The text's length names the version.
        send_ok(w.dispatcher,
                text_job("b", key, std::string(static_cast<std::size_t>(v) + 2, 'q')));
        last[o] = v;
      }
      ++sent;
    }
  }
  w.runtime->wait_finished(sent);
  for (int o = 0; o < kObjects; ++o) {
    const DocInfo* d = f.doc("b", "obj" + std::to_string(o));
    if (last[o] < 0) {
      EXPECT_EQ(d, nullptr) << o;
    } else {
      ASSERT_NE(d, nullptr) << o;
      // The text length is v + 2, so an object whose last version was v = 24 must hold 26 bytes,
      // not the size of any earlier version.
      EXPECT_EQ(d->text_bytes, static_cast<std::uint64_t>(last[o]) + 2) << o;
    }
  }
  // The objects were spread over every worker.
  std::set<std::size_t> used;
  // worker_of gives the worker chosen for a bucket and key. The 40 objects must land on all 4
  // workers, or the ordering check above would not span workers.
  for (int o = 0; o < kObjects; ++o)
    used.insert(w.dispatcher.worker_of("b", "obj" + std::to_string(o)));
  EXPECT_EQ(used.size(), 4u);
}

// A rewrite that yields no text (no extractor, or an extractor that throws)
// removes the object's earlier text; the worker goes on with the next job.
TEST(FtsWorkers, NoTextRemovesTheEarlierEntry) {
  Fixture f;
  // The extractor throws for one type to test that the worker catches the exception; every other
  // type goes to the usual fts::extract_text.
  auto extract = [](ByteView data, std::string_view type) -> std::optional<std::string> {
    if (type == "application/x-boom") throw std::runtime_error("malformed");
    return fts::extract_text(data, type);
  };
  FtsWorkers w = f.start(1, 3'600'000, extract);
  send_ok(w.dispatcher, text_job("b", "k1", "apple"));
  send_ok(w.dispatcher, text_job("b", "k2", "banana"));
  w.runtime->wait_finished(2);

  // Captures stderr to check the one line the worker logs for the caught exception, which names
  // bucket b and key k2.
  testing::internal::CaptureStderr();
  send_ok(w.dispatcher, text_job("b", "k1", "apple", "image/png"));
  send_ok(w.dispatcher, text_job("b", "k2", "banana", "application/x-boom"));
  send_ok(w.dispatcher, text_job("b", "k3", "cherry"));
  // That is 2 earlier jobs plus these 3. The third job shows that the worker went on after the
  // exception.
  w.runtime->wait_finished(5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[fts] text extractor panicked on b/k2 \xE2\x80\x94 skipping\n");

  // Both earlier texts are gone: "apple" because png has no extractor, and "banana" because its
  // extractor threw.
  EXPECT_TRUE(f.shared->search("apple", std::nullopt, 10).empty());
  EXPECT_TRUE(f.shared->search("banana", std::nullopt, 10).empty());
  EXPECT_EQ(f.shared->search("cherry", std::nullopt, 10).size(), 1u);
  const auto h = w.runtime->history();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[2].error, "no extractor for content type");
  EXPECT_EQ(h[3].error, "text extractor panicked on malformed input");
  EXPECT_EQ(h[4].error, std::nullopt);
}

TEST(FtsWorkers, RemoveBucketAppliesAfterEarlierJobs) {
  Fixture f;
  // Three workers share 60 index jobs over buckets "a" and "b".
  FtsWorkers w = f.start(3, 3'600'000);
  for (int i = 0; i < 30; ++i) {
    send_ok(w.dispatcher, text_job("a", "k" + std::to_string(i), "alpha"));
    send_ok(w.dispatcher, text_job("b", "k" + std::to_string(i), "alpha"));
  }
  send_ok(w.dispatcher, FtsRemoveBucketJob{"a"});
  send_ok(w.dispatcher, text_job("a", "new", "alpha"));  // a new object of a new bucket
  // The wait counts 60 index jobs, 3 for the bucket removal with 3 workers, and 1 for the new
  // object.
  w.runtime->wait_finished(60 + 3 + 1);
  const auto r = f.shared->search("alpha", std::nullopt, 100);
  // The 30 objects of "b" remain, plus the object "a/new" sent after the removal: 31.
  EXPECT_EQ(r.size(), 31u);
  EXPECT_EQ(f.shared->search("alpha", "a", 100).size(), 1u);
  EXPECT_NE(f.doc("a", "new"), nullptr);
}

TEST(FtsWorkers, RuntimeBookkeeping) {
  Fixture f;
  // "entered" tells the test that the single worker is inside the extractor, and "release" holds
  // it there. This keeps the next 10 jobs queued long enough to be counted.
  std::latch release(1);
  std::latch entered(1);
  auto extract = [&](ByteView data, std::string_view type) -> std::optional<std::string> {
    if (type == "text/wait") {
      entered.count_down();
      release.wait();
    }
    return std::string(as_chars(data));
  };
  FtsWorkers w = f.start(1, 3'600'000, extract);
  send_ok(w.dispatcher, text_job("b", "first", "one", "text/wait"));
  entered.wait();
  for (int i = 0; i < 10; ++i) send_ok(w.dispatcher, text_job("b", "n" + std::to_string(i), "x"));
  // The first job has been taken off the queue, so only the 10 that follow count.
  EXPECT_EQ(w.runtime->queued(), 10u);
  const auto now = w.runtime->in_flight(0);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->key, "first");
  // The job is still extracting, not yet applying to the index.
  EXPECT_FALSE(now->applying);
  release.count_down();
  w.runtime->wait_finished(11);
  EXPECT_EQ(w.runtime->queued(), 0u);

  // The history keeps the last 50 outcomes.
  for (int i = 0; i < 45; ++i) send_ok(w.dispatcher, text_job("b", "h" + std::to_string(i), "y"));
  // 11 earlier jobs plus these 45 make 56 outcomes. The history keeps kHistory = 50 of them, so
  // the 6 oldest are dropped: "first" and "n0" to "n4", which leaves "n5" at the front.
  w.runtime->wait_finished(56);
  const auto h = w.runtime->history();
  ASSERT_EQ(h.size(), FtsRuntime::kHistory);
  EXPECT_EQ(h.front().key, "n5");  // the 6 oldest are gone
  EXPECT_EQ(h.back().key, "h44");
}

TEST(FtsWorkers, SendAfterShutdownHandsTheJobBack) {
  Fixture f;
  FtsWorkers w = f.start(2, 3'600'000);
  ASSERT_TRUE(w.dispatcher.shutdown().has_value());
  const auto queued = w.runtime->queued();
  // After shutdown, send fails and gives the job back inside the error. Nothing is queued.
  auto r = w.dispatcher.send(FtsRemoveJob{"b", "k"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "sending on a closed channel");
  ASSERT_TRUE(std::holds_alternative<FtsRemoveJob>(r.error().job));
  EXPECT_EQ(std::get<FtsRemoveJob>(r.error().job).key, "k");
  EXPECT_FALSE(w.dispatcher.send(FtsRemoveBucketJob{"b"}).has_value());
  EXPECT_EQ(w.runtime->queued(), queued);
}

// Shutdown drains the queues, joins every thread and writes what changed;
// with nothing changed it writes nothing.
TEST(FtsWorkers, ShutdownSavesAndLeavesNoThread) {
  // No fts thread may exist before the workers start or after they are dropped.
  EXPECT_EQ(fts_thread_count(), 0u);
  {
    Fixture f;
    {
      FtsWorkers w = f.start(3, 3'600'000);
      // Three workers plus the flusher make 4 threads.
      EXPECT_EQ(fts_thread_count(), 4u);
    }
    EXPECT_EQ(fts_thread_count(), 0u);
    // Nothing was sent, so the index is not dirty and shutdown writes no file.
    EXPECT_FALSE(stdfs::exists(f.file()));

    {
      FtsWorkers w = f.start(3, 3'600'000);
      for (int i = 0; i < 200; ++i) {
        send_ok(w.dispatcher, text_job("b", "k" + std::to_string(i), "saved at shutdown"));
      }
      // Leaving the scope drops FtsWorkers with jobs still queued. It must finish all 200 jobs,
      // join the threads, and write the file.
      EXPECT_FALSE(stdfs::exists(f.file()));  // the flusher's interval has not passed
    }                                         // dropped with jobs still queued
    EXPECT_EQ(fts_thread_count(), 0u);
    // Written whole: a reader that knows only the file finds everything.
    EXPECT_TRUE(stdfs::exists(f.file()));
    // No separate log is left: everything is in index.json, as the reopen below shows.
    EXPECT_FALSE(stdfs::exists(f.dir / "_fts" / "index.log"));
    auto reopened = FtsIndex::open(f.dir.path());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->doc_count(), 200u);
    // After the shutdown write the index is clean and no longer deferred.
    EXPECT_FALSE(f.shared->index.dirty());
    EXPECT_FALSE(f.shared->index.deferred());
  }
}

TEST(FtsWorkers, IntervalZeroWritesAfterEachJob) {
  Fixture f;
  FtsWorkers w = f.start(2, 0);
  // With interval 0 the index is not deferred. Each job is written before it counts as finished,
  // so the file can be reopened right after wait_finished.
  EXPECT_FALSE(f.shared->index.deferred());
  send_ok(w.dispatcher, text_job("b", "k", "written at once"));
  w.runtime->wait_finished(1);
  auto reopened = FtsIndex::open(f.dir.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->doc_count(), 1u);
  send_ok(w.dispatcher, FtsRemoveJob{"b", "k"});
  w.runtime->wait_finished(2);
  EXPECT_EQ(FtsIndex::open(f.dir.path())->doc_count(), 0u);
}

TEST(FtsWorkers, FlusherWritesADirtyIndex) {
  Fixture f;
  // With a 1 ms interval, the flusher writes the dirty index soon after the job. wait_flush_writes
  // waits for the flusher's first write.
  FtsWorkers w = f.start(1, 1);
  send_ok(w.dispatcher, text_job("b", "k", "flushed by the flusher"));
  w.runtime->wait_flush_writes(1);
  auto reopened = FtsIndex::open(f.dir.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->doc_count(), 1u);
}

}  // namespace
}  // namespace halden
