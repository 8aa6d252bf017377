// Drops racing other calls on one handle, in both record-store modes: a
// compaction, transactions committing while logs are sealed into segments
// (point-in-time archiving), and an index build while the name is dropped
// and created again. Each race is looped with varied pauses; the state is
// read before the close and after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "collection/btree_collection_support.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

using test::ScopedEnv;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Fewer rounds under the sanitizers, which make every call several times slower.
int rounds(int plain, int sanitized) { return kSanitized ? sanitized : plain; }

void pause_us(int us) {
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

std::string mode_name(const ::testing::TestParamInfo<bool>& p) {
  return p.param ? "DiskFirst" : "Memory";
}

// Drops `name`, then chooses the record-store mode of its next generation
// again (the drop removed its options file), unless a call opened the name
// anew meanwhile. Under the name's open mutex, so that no generation opens
// between the look and the write.
Status drop_keeping_mode(Halden& db, const stdfs::path& dir, const std::string& name,
                         bool disk_first) {
  HALDEN_CHECK(db.drop_collection(name));
  const std::shared_ptr<std::mutex> open_mu = HaldenTestAccess::open_lock(db, name);
  std::lock_guard lock(*open_mu);
  if (HaldenTestAccess::collection(db, name)) return {};
  StorageOptions options;
  options.disk_first = disk_first;
  const std::string text = options.to_json();
  return fs::write_file_durable(dir / (name + ".bopts"), as_bytes(text));
}

// The files of collection `name` in `dir`, its options file left out.
std::vector<std::string> files_of(const stdfs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (std::string& f : test::names_in(dir)) {
    if (f.starts_with(name + ".") && f != name + ".bopts") out.push_back(std::move(f));
  }
  return out;
}

bool listed(Halden& db, const std::string& name) {
  const std::vector<std::string> names = db.list_collections();
  return std::ranges::find(names, name) != names.end();
}

// Inserts `make(i)` for i in [from, to) into `name` with one transaction.
void fill(Halden& db, const std::string& name, int from, int to,
          const std::function<Json(int)>& make) {
  const std::uint64_t tx = db.begin_transaction();
  for (int i = from; i < to; ++i) ASSERT_TRUE(db.tx_insert(tx, name, make(i)));
  auto committed = db.commit_transaction(tx);
  ASSERT_TRUE(committed) << committed.error().to_string();
}

std::vector<Json> all_docs(Halden& db, const std::string& name) {
  auto docs = db.find_with_options(name, Json::object(), FindOptions{});
  EXPECT_TRUE(docs.has_value()) << name << ": " << docs.error().to_string();
  return docs ? std::move(*docs) : std::vector<Json>();
}

std::int64_t int_of(const Json& d, const char* key) { return *d.get(key)->as_i64(); }

class DropRace : public ::testing::TestWithParam<bool> {};

// ---- a drop while the collection is compacted ---------------------------------------

// A compaction of a collection with dead records, and a drop of it: issued
// once the compaction holds the commit lock (even rounds) or a pause after
// the compaction was called (odd rounds, where the drop may come first).
// The drop answers ok; the compaction answers ok, or "collection not found"
// when the drop came first. Afterwards the name is new: no file of the
// dropped collection is left, the name is not listed (unless a compaction
// that came after the drop opened it anew, empty), a count finds nothing
// and an insert works; a reopen holds that one document.
TEST_P(DropRace, ADropDuringACompactionLeavesTheNameNew) {
  const bool disk_first = GetParam();
  const int docs = kSanitized ? 600 : 4000;
  for (int round = 0; round < rounds(16, 4); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir tmp;
    const stdfs::path dir = tmp / "db";
    test::choose_mode(dir, disk_first, {"c"});
    const bool during = round % 2 == 0;
    const int delay = (round * 397) % 3000;
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      fill(*db, "c", 0, docs, [](int i) { return Json(JsonObject{{"v", Json(i)}}); });
      auto removed =
          db->remove("c", Json(JsonObject{{"v", Json(JsonObject{{"$lt", Json(docs / 2)}})}}));
      ASSERT_TRUE(removed && *removed == static_cast<std::uint64_t>(docs / 2));

      std::atomic<bool> compacting{false};
      std::atomic<bool> compact_returned{false};
      HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
        if (step == CommitStep::Quiescing) compacting.store(true);
      });
      std::optional<Result<Halden::CompactStats>> compacted;
      std::thread compactor([&] {
        compacted = db->compact("c");
        compact_returned.store(true);
      });
      if (during) {
        while (!compacting.load() && !compact_returned.load()) std::this_thread::yield();
      }
      pause_us(delay);
      const Status dropped = drop_keeping_mode(*db, dir, "c", disk_first);
      compactor.join();
      HaldenTestAccess::set_commit_hook(*db, nullptr);

      ASSERT_TRUE(dropped) << dropped.error().to_string();
      ASSERT_TRUE(*compacted || compacted->error().kind() == ErrorKind::CollectionNotFound)
          << compacted->error().to_string();
      if (during) {
        EXPECT_TRUE(*compacted) << "the compaction held the commit lock first";
      }
      const bool reopened_by_compaction = listed(*db, "c");
      if (reopened_by_compaction) {
        EXPECT_TRUE(*compacted) << "the name is listed, but no call opened it after the drop";
      } else {
        EXPECT_EQ(files_of(dir, "c"), std::vector<std::string>());
      }
      auto counted = db->count("c", Json::object());
      ASSERT_TRUE(counted) << counted.error().to_string();
      EXPECT_EQ(*counted, 0u);
      ASSERT_TRUE(db->insert("c", Json(JsonObject{{"v", Json(-1)}})));
      const std::vector<Json> now = all_docs(*db, "c");
      ASSERT_EQ(now.size(), 1u);
      EXPECT_EQ(int_of(now[0], "v"), -1);
    }
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    const std::vector<Json> reopened = all_docs(*db, "c");
    ASSERT_EQ(reopened.size(), 1u) << "documents of the dropped collection came back";
    EXPECT_EQ(int_of(reopened[0], "v"), -1);
  }
}

// ---- drops racing commits, logs sealed into segments --------------------------------

// One committed (or refused) transaction of the race below: part 0 goes into
// "c", part 1 into "c" too (`both_in_c`) or into "d", which is never dropped.
struct Commit {
  bool both_in_c = false;
  std::uint64_t ids[2] = {0, 0};
  bool ok = false;
  std::string error;
  std::uint64_t drops_done_at_start = 0;  // drops answered before it began
  std::uint64_t drops_begun_at_end = 0;   // drops begun before it answered
};

// (thread, number, part) -> the document's "_id".
using Tagged = std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::uint64_t>;

Tagged tagged(const std::vector<Json>& docs) {
  Tagged out;
  for (const Json& d : docs) {
    const auto tag = std::tuple(int_of(d, "t"), int_of(d, "n"), int_of(d, "p"));
    EXPECT_TRUE(out.emplace(tag, *d.get("_id")->as_u64()).second) << "a document twice";
  }
  return out;
}

// With point-in-time archiving and a tiny segment size (every commit seals
// its log), threads commit transactions into "c" (and into "c" and "d")
// while another drops "c" every few milliseconds. Every drop answers ok,
// no log fails to seal, and no two documents of "c" share an id. Every
// document found belongs to a commit that answered ok, under the id it was
// given; every commit that answered ok and began after the last drop
// answered is there whole, none that answered before the last drop began
// is there, and its "d" part is always there. A refused commit (its
// collection dropped before it got the commit lock) leaves nothing. A reopen
// reads the same documents under the same ids.
TEST_P(DropRace, CommitsIntoADroppedGenerationNeverReachTheNextOne) {
  const bool disk_first = GetParam();
  ScopedEnv pitr("HALDEN_PITR", "1");
  ScopedEnv segment("HALDEN_WAL_SEGMENT_BYTES", "200");
  const int committers = kSanitized ? 3 : 5;
  const std::uint64_t drops = kSanitized ? 8 : 30;
  for (int round = 0; round < rounds(3, 1); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir tmp;
    const stdfs::path dir = tmp / "db";
    test::choose_mode(dir, disk_first, {"c", "d"});
    std::vector<std::vector<Commit>> commits(committers);
    Tagged c_before, d_before;
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      std::atomic<std::uint64_t> drops_begun{0}, drops_done{0};
      std::vector<Status> drop_results;
      testing::internal::CaptureStderr();
      std::vector<std::thread> threads;
      for (int t = 0; t < committers; ++t) {
        threads.emplace_back([&, t] {
          int after_last_drop = 0;
          for (std::int64_t n = 0;; ++n) {
            if (drops_done.load() == drops && ++after_last_drop > 3) break;
            Commit c;
            c.both_in_c = n % 2 == 0;
            c.drops_done_at_start = drops_done.load();
            const std::uint64_t tx = db->begin_transaction();
            bool inserted = true;
            for (std::int64_t part = 0; part < 2 && inserted; ++part) {
              // A drop may come between the two inserts.
              if (part == 1) pause_us(static_cast<int>((n * 37 + t * 11) % 400));
              const char* name = part == 0 || c.both_in_c ? "c" : "d";
              auto id = db->tx_insert(
                  tx, name,
                  Json(JsonObject{{"t", Json(t)}, {"n", Json(n)}, {"p", Json(part)}}));
              if (id) {
                c.ids[part] = *id;
              } else {
                inserted = false;
                c.error = id.error().to_string();
              }
            }
            if (inserted) {
              auto committed = db->commit_transaction(tx);
              c.ok = committed.has_value();
              if (!committed) {
                c.error = committed.error().to_string();
                if (committed.error().kind() != ErrorKind::CollectionNotFound) c.error += " (!)";
              }
            } else {
              db->rollback_transaction(tx);
              c.error += " (!)";
            }
            c.drops_begun_at_end = drops_begun.load();
            commits[t].push_back(std::move(c));
          }
        });
      }
      for (std::uint64_t i = 0; i < drops; ++i) {
        pause_us(500 + static_cast<int>((i * 733 + round * 101) % 2500));
        drops_begun.fetch_add(1);
        drop_results.push_back(drop_keeping_mode(*db, dir, "c", disk_first));
        drops_done.fetch_add(1);
      }
      for (std::thread& th : threads) th.join();
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(log.find("failed to seal"), std::string::npos) << log;
      for (const Status& s : drop_results) EXPECT_TRUE(s) << s.error().to_string();

      c_before = tagged(all_docs(*db, "c"));
      d_before = tagged(all_docs(*db, "d"));
      std::set<std::uint64_t> ids;
      for (const auto& [tag, id] : c_before) EXPECT_TRUE(ids.insert(id).second) << "id " << id;
      std::size_t required = 0;
      for (int t = 0; t < committers; ++t) {
        for (std::size_t n = 0; n < commits[t].size(); ++n) {
          const Commit& c = commits[t][n];
          EXPECT_EQ(c.error.find("(!)"), std::string::npos) << c.error;
          const auto in_c = [&](std::int64_t part) {
            const auto it = c_before.find({t, static_cast<std::int64_t>(n), part});
            if (it == c_before.end()) return false;
            EXPECT_EQ(it->second, c.ids[part]) << "thread " << t << " commit " << n;
            return true;
          };
          const bool p0 = in_c(0);
          const bool p1 = c.both_in_c ? in_c(1) : d_before.contains({t, static_cast<std::int64_t>(n), 1});
          SCOPED_TRACE("thread " + std::to_string(t) + " commit " + std::to_string(n));
          if (!c.ok) {
            EXPECT_FALSE(p0 || p1) << "a refused commit left documents";
            continue;
          }
          if (c.both_in_c) {
            EXPECT_EQ(p0, p1) << "a commit is there in part";
          } else {
            EXPECT_TRUE(p1) << "its document in \"d\" is lost";
          }
          if (c.drops_done_at_start == drops) {
            ++required;
            EXPECT_TRUE(p0) << "an acknowledged commit after the last drop is lost";
          }
          if (c.drops_begun_at_end < drops) {
            EXPECT_FALSE(p0) << "a commit acknowledged before the last drop is back";
          }
        }
      }
      EXPECT_GE(required, static_cast<std::size_t>(committers));
      RecordProperty("documents_in_c", static_cast<int>(c_before.size()));
    }
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(tagged(all_docs(*db, "c")), c_before) << "the reopen reads other documents";
    EXPECT_EQ(tagged(all_docs(*db, "d")), d_before);
  }
}

// ---- an index build while the name is dropped and created again ---------------------

// The index on "k" of `name` against a walk: every entry as a fresh index
// built from the walk has it, and every query on "k" finds what the walk
// gives. Returns the documents walked, "i" -> "k".
std::map<std::int64_t, std::int64_t> expect_k_index_agrees(Halden& db, const std::string& name) {
  const std::vector<Json> walked = all_docs(db, name);
  std::map<std::int64_t, std::int64_t> k_of;
  std::map<std::int64_t, std::set<std::int64_t>> by_k;
  for (const Json& d : walked) {
    k_of[int_of(d, "i")] = int_of(d, "k");
    by_k[int_of(d, "k")].insert(int_of(d, "i"));
  }
  auto c = HaldenTestAccess::collection(db, name);
  EXPECT_TRUE(c);
  if (!c) return k_of;
  const std::vector<std::string> fields = c->field_index_paths();
  if (std::ranges::find(fields, "k") != fields.end()) {
    const auto want = test::fresh_field_entries("k", walked);
    EXPECT_TRUE(BTreeCollectionTestAccess::field_walk(*c, "k") == want)
        << "the index on k disagrees with a walk";
  }
  for (std::int64_t k = 0; k < 7; ++k) {
    auto found = db.find_with_options(name, Json(JsonObject{{"k", Json(k)}}), FindOptions{});
    EXPECT_TRUE(found) << found.error().to_string();
    if (!found) continue;
    std::set<std::int64_t> got;
    for (const Json& d : *found) {
      EXPECT_EQ(int_of(d, "k"), k) << "find {k: " << k << "} returns a document whose k differs";
      got.insert(int_of(d, "i"));
    }
    EXPECT_EQ(got, by_k[k]) << "find {k: " << k << "}";
  }
  return k_of;
}

// "cN" holds documents {i, k}; one thread builds an index on "k" while
// another drops "cN" after a pause and fills it again with the same
// documents but the first (so every record id moves). The build answers ok
// or "collection not found"; no index file of the dropped collection is
// written after the drop, so before the close and after a reopen every query
// on "k" and the index (when there is one) agree with a walk.
TEST_P(DropRace, AnIndexBuildRacingADropAndRecreateLeavesNoStaleIndex) {
  const bool disk_first = GetParam();
  const int docs = kSanitized ? 600 : 3000;
  const auto make = [](int i) { return Json(JsonObject{{"i", Json(i)}, {"k", Json(i % 7)}}); };
  for (int round = 0; round < rounds(24, 4); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir tmp;
    const stdfs::path dir = tmp / "db";
    test::choose_mode(dir, disk_first, {"cN"});
    std::map<std::int64_t, std::int64_t> before;
    bool indexed_before = false;
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      fill(*db, "cN", 0, docs, make);
      std::optional<Status> built;
      std::thread builder([&] { built = db->create_index("cN", "k"); });
      pause_us((round * 211) % 2000);
      const Status dropped = drop_keeping_mode(*db, dir, "cN", disk_first);
      ASSERT_TRUE(dropped) << dropped.error().to_string();
      fill(*db, "cN", 1, docs, make);
      builder.join();
      ASSERT_TRUE(*built || built->error().kind() == ErrorKind::CollectionNotFound)
          << built->error().to_string();
      before = expect_k_index_agrees(*db, "cN");
      ASSERT_EQ(before.size(), static_cast<std::size_t>(docs - 1));
      auto c = HaldenTestAccess::collection(*db, "cN");
      ASSERT_TRUE(c);
      indexed_before = !c->field_index_paths().empty();
    }
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_EQ(expect_k_index_agrees(*db, "cN"), before);
    auto c = HaldenTestAccess::collection(*db, "cN");
    ASSERT_TRUE(c);
    EXPECT_EQ(!c->field_index_paths().empty(), indexed_before);
  }
}

// ---- the size of a collection that is dropped and compacted ----------------------

// One thread reads the storage size of "c" over and over while another fills
// it, compacts it and drops it, round after round: a file listed and then
// removed or renamed before its size is read counts nothing, so every read
// answers.
TEST_P(DropRace, StorageBytesAnswersWhileTheCollectionIsCompactedAndDropped) {
  const bool disk_first = GetParam();
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  test::choose_mode(dir, disk_first, {"c"});
  auto db = test::open_db(dir);
  ASSERT_TRUE(db);
  std::atomic<bool> stop{false};
  std::uint64_t reads = 0;
  std::string error;
  std::thread reader([&] {
    while (!stop.load() && error.empty()) {
      auto bytes = db->storage_bytes("c");
      ++reads;
      if (!bytes) error = bytes.error().to_string();
    }
  });
  for (int round = 0; round < rounds(60, 15) && !HasFailure(); ++round) {
    fill(*db, "c", 0, 200, [](int i) { return Json(JsonObject{{"v", Json(i)}}); });
    ASSERT_TRUE(db->remove("c", Json(JsonObject{{"v", Json(JsonObject{{"$lt", Json(100)}})}})));
    auto compacted = db->compact("c");
    ASSERT_TRUE(compacted) << compacted.error().to_string();
    const Status dropped = drop_keeping_mode(*db, dir, "c", disk_first);
    ASSERT_TRUE(dropped) << dropped.error().to_string();
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(error, "") << "after " << reads << " reads";
}

INSTANTIATE_TEST_SUITE_P(Modes, DropRace, ::testing::Values(false, true), mode_name);

}  // namespace
}  // namespace halden
