// Recovery of a collection after the process is killed in the middle of a
// stream of acknowledged inserts, and after power cuts at every point of a
// workload (through the file seam's power-cut model): every acknowledged
// document is back with its content, and no document the collection refused
// ever comes back. A damaged record file costs at most the documents whose
// bytes it touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "btree_collection_support.h"
#include "collection/btree_collection.h"
#include "power_cut.h"
#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::parse_json;
using test::TempDir;

// Every document carries a nonce that names it.
std::uint64_t nonce_of(const Json& doc) { return doc.get("nonce")->as_u64().value_or(0); }

// The nonce of every stored document by id.
std::map<std::uint64_t, std::uint64_t> stored_nonces(const BTreeCollection& c) {
  std::map<std::uint64_t, std::uint64_t> out;
  EXPECT_TRUE(c.for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& d) -> Result<bool> {
                 out[id] = nonce_of(*d);
                 return true;
               }).has_value());
  return out;
}

Json numbered_doc(std::uint64_t nonce, std::uint64_t u, std::size_t pad) {
  Json d = Json::object();
  d.set("nonce", Json(nonce));
  d.set("u", Json(u));
  d.set("pad", Json(std::string(pad, 'p')));
  return d;
}

// ---------------------------------------------------------------- SIGKILL

struct KillCase {
  bool disk_first;
  int threads;
  bool unique;  // with a unique index on "u" and some refused inserts
};

std::string kill_case_name(const ::testing::TestParamInfo<KillCase>& info) {
  return std::string(info.param.disk_first ? "DiskFirst" : "Memory") + "_" +
         std::to_string(info.param.threads) + "Threads" + (info.param.unique ? "_Unique" : "");
}

class KilledWriterTest : public ::testing::TestWithParam<KillCase> {};

// The child: inserts until it is killed, reporting each acknowledged insert
// ("A <id> <nonce>") and each refused one ("R <nonce>") on `fd` after the
// insert returned. Never returns.
[[noreturn]] void insert_until_killed(const stdfs::path& dir, const KillCase& k, int round, int fd) {
  auto opened = BTreeCollection::open_resolved("c", dir, nullptr, nullptr, test::mode(k.disk_first),
                                               nullptr);
  if (!opened) ::_exit(3);
  std::shared_ptr<BTreeCollection> c = *opened;
  auto report = [&](const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  };
  auto writer = [&](int t) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(round * 100 + t));
    for (std::uint64_t s = 0;; ++s) {
      const std::uint64_t nonce = (static_cast<std::uint64_t>(round) << 40) |
                                  (static_cast<std::uint64_t>(t) << 32) | s;
      // With a unique index every 5th insert repeats the previous value.
      const std::uint64_t u = k.unique && s % 5 == 4 ? nonce - 1 : nonce;
      auto r = c->insert(numbered_doc(nonce, u, static_cast<std::size_t>(rng() % 3000)));
      if (r) {
        report("A " + std::to_string(*r) + " " + std::to_string(nonce) + "\n");
      } else if (r.error().is(ErrorKind::UniqueViolation)) {
        report("R 0 " + std::to_string(nonce) + "\n");
      } else {
        ::_exit(5);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < k.threads; ++t) threads.emplace_back(writer, t);
  writer(0);
  ::_exit(6);
}

TEST_P(KilledWriterTest, EveryAcknowledgedInsertSurvivesAndNoRefusedOneAppears) {
  const KillCase k = GetParam();
  TempDir dir;
  if (k.unique) test::write_indexes(dir.path(), "c", {test::unique_index("u")});
  std::mt19937_64 rng(k.threads * 31 + k.disk_first);
  std::map<std::uint64_t, std::uint64_t> acked;  // id -> nonce
  std::set<std::uint64_t> refused;               // nonces
  for (int round = 0; round < 4; ++round) {
    // Kill the child after a random number of acknowledgements: it is then
    // somewhere inside the next inserts. What it reported before it died
    // counts too.
    const bool killed = test::kill_after_reports(
        [&](int fd) { insert_until_killed(dir.path(), k, round, fd); }, "A", 3 + rng() % 40,
        [&](char kind, std::uint64_t id, std::uint64_t nonce) {
          if (kind == 'A') {
            acked[id] = nonce;
          } else {
            refused.insert(nonce);
          }
          return true;
        });
    ASSERT_TRUE(killed);

    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(k.disk_first));
    ASSERT_TRUE(c);
    const auto stored = stored_nonces(*c);
    for (const auto& [id, nonce] : acked) {
      auto it = stored.find(id);
      ASSERT_TRUE(it != stored.end()) << "round " << round << ": acknowledged id " << id << " lost";
      EXPECT_EQ(it->second, nonce) << "id " << id;
    }
    for (const auto& [id, nonce] : stored) {
      EXPECT_FALSE(refused.contains(nonce)) << "refused document " << nonce << " came back as " << id;
    }
    if (k.unique) {
      // The unique index was rebuilt over the recovered documents.
      EXPECT_EQ(c->count_matching(parse_json(R"({"u": {"$gte": 0}})")).value(), stored.size());
    }
  }
  if (k.unique) {
    EXPECT_FALSE(refused.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledWriterTest,
                         ::testing::Values(KillCase{false, 1, false}, KillCase{false, 4, false},
                                           KillCase{true, 4, false}, KillCase{false, 1, true},
                                           KillCase{true, 1, true}),
                         kill_case_name);

// ---------------------------------------------------------------- power cuts

// Hands out sequence numbers and seals the log every few hundred bytes, so the
// workload leaves sealed segments behind.
class TinySegments final : public WalSequencer {
 public:
  Result<GsnStamp> next() override { return GsnStamp{++n_, 0}; }
  std::uint64_t segment_threshold() const noexcept override { return 1500; }

 private:
  std::uint64_t n_ = 0;
};

struct Outcome {
  std::map<std::uint64_t, std::uint64_t> acked;  // id -> nonce
  std::set<std::uint64_t> refused;               // nonces refused by the unique index
  std::set<std::uint64_t> failed;                // nonces whose insert failed otherwise
  bool opened = false;
};

constexpr int kInserts = 16;

// Opens the collection and inserts until the first failure that is not a
// refusal. Every third document repeats the previous unique value.
Outcome run_inserts(const stdfs::path& dir, bool disk_first, std::shared_ptr<WalSequencer> seq,
                    std::uint64_t first_nonce) {
  Outcome out;
  auto c = BTreeCollection::open_resolved("c", dir, nullptr, std::move(seq), test::mode(disk_first),
                                          nullptr);
  if (!c) return out;
  out.opened = true;
  for (int i = 0; i < kInserts; ++i) {
    const std::uint64_t nonce = first_nonce + static_cast<std::uint64_t>(i);
    const std::uint64_t u = i % 3 == 2 ? nonce - 1 : nonce;
    auto r = (*c)->insert(numbered_doc(nonce, u, 40 + static_cast<std::size_t>(i) * 37));
    if (r) {
      out.acked[*r] = nonce;
    } else if (r.error().is(ErrorKind::UniqueViolation)) {
      out.refused.insert(nonce);
    } else {
      out.failed.insert(nonce);
      break;
    }
  }
  return out;
}

// After the restart: every acknowledged document with its nonce, nothing
// refused, nothing but acknowledged documents and the one whose insert failed.
void expect_recovered(const stdfs::path& dir, bool disk_first, const Outcome& before,
                      const std::string& where) {
  auto c = BTreeCollection::open_resolved("c", dir, nullptr, nullptr, test::mode(disk_first), nullptr);
  ASSERT_TRUE(c.has_value()) << where << ": " << c.error().to_string();
  const auto stored = stored_nonces(**c);
  for (const auto& [id, nonce] : before.acked) {
    auto it = stored.find(id);
    ASSERT_TRUE(it != stored.end()) << where << ": acknowledged id " << id << " lost";
    EXPECT_EQ(it->second, nonce) << where;
  }
  for (const auto& [id, nonce] : stored) {
    EXPECT_FALSE(before.refused.contains(nonce)) << where << ": refused " << nonce << " came back";
    EXPECT_TRUE(before.acked.contains(id) || before.failed.contains(nonce))
        << where << ": unknown document " << id;
  }
}

class PowerCutTest : public ::testing::TestWithParam<bool> {
 protected:
  // A fresh directory holding the metadata of a unique index on "u"
  // (copied, so that no test iteration pays for durable writes).
  void fresh(const TempDir& dir) {
    if (!template_dir_) {
      template_dir_.emplace();
      test::write_indexes(template_dir_->path(), "c", {test::unique_index("u")});
    }
    stdfs::copy(template_dir_->path(), dir.path(), stdfs::copy_options::recursive);
  }
  std::optional<TempDir> template_dir_;
};

TEST_P(PowerCutTest, EveryCutPointDuringInsertsKeepsTheAcknowledgedDocuments) {
  const bool disk_first = GetParam();
  std::uint64_t total;
  {
    TempDir dir;
    fresh(dir);
    fs::PowerCutFileSystem disk(0);
    fs::UseFileSystem use(disk);
    const Outcome o = run_inserts(dir.path(), disk_first, std::make_shared<TinySegments>(), 1000);
    ASSERT_EQ(o.acked.size() + o.refused.size(), static_cast<std::size_t>(kInserts));
    EXPECT_TRUE(stdfs::exists(dir / "c.wal.1"));  // the workload seals segments
    total = disk.changes();
  }
  for (std::uint64_t n = 0; n <= total + 1; ++n) {
    for (std::uint64_t seed = 0; seed < test::power_cut_seeds(3); ++seed) {
      TempDir dir;
      fresh(dir);
      fs::PowerCutFileSystem disk(n * 7919 + seed);
      fs::UseFileSystem use(disk);
      disk.cut_after(n);
      const Outcome o = run_inserts(dir.path(), disk_first, std::make_shared<TinySegments>(), 1000);
      ASSERT_TRUE(disk.restart());
      expect_recovered(dir.path(), disk_first, o,
                       "cut after " + std::to_string(n) + " seed " + std::to_string(seed));
      if (HasFailure()) return;
    }
  }
}

// A crash left a log and sealed segments behind; the open that recovers them
// (replay, snapshot, segment mark, emptied log) loses power at every point,
// and the open after it still finds every acknowledged document, the newest
// version of each.
TEST_P(PowerCutTest, EveryCutPointDuringRecoveryKeepsTheAcknowledgedDocuments) {
  const bool disk_first = GetParam();
  // Two runs, each ended by a crash; the second one's open replayed the
  // first one's log and segments. Built once and copied for every cut point.
  TempDir crashed;
  fresh(crashed);
  Outcome before = run_inserts(crashed.path(), disk_first, std::make_shared<TinySegments>(), 1000);
  ASSERT_TRUE(before.opened);
  const Outcome second = run_inserts(crashed.path(), disk_first, std::make_shared<TinySegments>(), 2000);
  ASSERT_TRUE(second.opened);
  for (const auto& [id, nonce] : second.acked) before.acked[id] = nonce;
  before.refused.insert(second.refused.begin(), second.refused.end());
  before.failed.insert(9999);  // inserted after the recovery, may fail

  for (std::uint64_t n = 0;; ++n) {
    bool cut = false;
    for (std::uint64_t seed = 0; seed < test::power_cut_seeds(3); ++seed) {
      TempDir dir;
      stdfs::copy(crashed.path(), dir.path(), stdfs::copy_options::recursive);
      fs::PowerCutFileSystem disk(n * 7919 + seed);
      fs::UseFileSystem use(disk);
      disk.cut_after(n);
      {
        auto c = BTreeCollection::open_resolved("c", dir.path(), nullptr, nullptr,
                                                test::mode(disk_first), nullptr);
        if (c) (void)(*c)->insert(numbered_doc(9999, 9999, 10));
      }
      cut = disk.is_cut();
      ASSERT_TRUE(disk.restart());
      expect_recovered(dir.path(), disk_first, before,
                       "recovery cut after " + std::to_string(n) + " seed " + std::to_string(seed));
      if (HasFailure()) return;
    }
    if (!cut) return;  // the whole recovery ran without a cut
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerCutTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "DiskFirst" : "Memory"; });

// ---------------------------------------------------------------- damaged record files

// A document of about 300 bytes that does not compress away.
Json damage_doc(std::uint64_t n) {
  Json d = Json::object();
  d.set("n", Json(n));
  std::mt19937_64 rng(n);
  std::string text(300, 'a');
  for (char& ch : text) ch = static_cast<char>('a' + rng() % 26);
  d.set("text", Json(text));
  return d;
}

// Where each document's record lies in a record file: id -> [start, end).
std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> record_ranges(
    const stdfs::path& file, bool disk_first) {
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> out;
  const Bytes b = test::read_all(file);
  const std::uint64_t head = disk_first ? 5 : 12;
  for (std::uint64_t pos = disk_first ? 0 : 8; b.size() - pos >= head;) {
    const std::uint64_t n = le::load<std::uint32_t>(b.data() + pos + head - 4);
    const ByteView payload(b.data() + pos + head, n);
    if (disk_first && b[pos] == Storage::kStateLive) {
      auto doc = codec::decode_doc(*Storage::maybe_decompress(payload));
      out[doc->get("_id")->as_u64().value()] = {pos, pos + head + n};
    } else if (!disk_first) {
      out[le::load<std::uint64_t>(b.data() + pos)] = {pos, pos + head + n};
    }
    pos += head + n;
  }
  return out;
}

// The start of the last sync mark of a record file.
std::uint64_t last_mark(const stdfs::path& file) {
  const Bytes b = test::read_all(file);
  std::uint64_t found = 0;
  for (std::uint64_t pos = 0; b.size() - pos >= 5;) {
    const std::uint64_t n = le::load<std::uint32_t>(b.data() + pos + 1);
    if (Storage::is_sync_mark(ByteView(b.data() + pos + 5, n), pos)) found = pos;
    pos += 5 + n;
  }
  return found;
}

enum class Damage {
  CutLastByte,
  FlipLastByte,
  ZeroLastPage,
  ZeroSecondPage,
  DamageLastMark,
  Remove,
  Empty
};

// A collection of 60 documents closed cleanly (with a field index, as a
// shutdown leaves it); "crashed" then adds 5 documents that only the log and
// an unflushed record file hold. One damage to the record file, and the
// open after it: at most the documents whose bytes were touched are lost,
// every loss is named on standard error, and nothing else comes back. A
// record file removed or emptied fails the open, naming it. The repaired
// directory then closes and opens again without a word.
TEST(DamagedRecordFile, CostsAtMostTheDocumentsItTouches) {
  struct Case {
    const char* name;
    Damage damage;
  } cases[] = {
      {"last byte cut", Damage::CutLastByte},     {"last byte flipped", Damage::FlipLastByte},
      {"last page zeroed", Damage::ZeroLastPage}, {"second page zeroed", Damage::ZeroSecondPage},
      {"last sync mark damaged", Damage::DamageLastMark},
      {"file removed", Damage::Remove},           {"file emptied", Damage::Empty},
  };
  for (const bool disk_first : {true, false}) {
    for (const bool crashed : {false, true}) {
      for (const Case& k : cases) {
        if (k.damage == Damage::DamageLastMark && !disk_first) continue;  // no marks
        SCOPED_TRACE(std::string(disk_first ? "disk-first" : "memory") +
                     (crashed ? ", crashed: " : ", clean: ") + k.name);
        TempDir dir;
        test::write_indexes(dir.path(), "c", {test::field_index("n")});
        std::map<std::uint64_t, Json> docs;  // id -> document as inserted
        {
          auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
          ASSERT_TRUE(c);
          for (std::uint64_t n = 0; n < 60; ++n) docs[*c->insert(damage_doc(n))] = damage_doc(n);
          ASSERT_TRUE(c->final_checkpoint());
          c->save_index_data();
        }
        if (crashed) {
          auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
          ASSERT_TRUE(c);
          for (std::uint64_t n = 60; n < 65; ++n) docs[*c->insert(damage_doc(n))] = damage_doc(n);
        }
        const stdfs::path file = dir / (disk_first ? "c.bdat" : "c.btree");
        const auto ranges = record_ranges(file, disk_first);
        const std::uint64_t size = stdfs::file_size(file);
        std::pair<std::uint64_t, std::uint64_t> hit{size - 1, size};  // the bytes touched
        switch (k.damage) {
          case Damage::CutLastByte:
            stdfs::resize_file(file, size - 1);
            break;
          case Damage::FlipLastByte:
            test::overwrite_at(file, size - 1, Bytes{static_cast<std::uint8_t>(test::read_all(file).back() ^ 0xff)});
            break;
          case Damage::ZeroLastPage:
            hit = {(size - 1) / 4096 * 4096, size};
            test::overwrite_at(file, hit.first, Bytes(hit.second - hit.first, 0));
            break;
          case Damage::ZeroSecondPage:
            ASSERT_GT(size, 3u * 4096);
            hit = {4096, 2 * 4096};
            test::overwrite_at(file, hit.first, Bytes(4096, 0));
            break;
          case Damage::DamageLastMark:
            hit = {last_mark(file) + 5, last_mark(file) + 6};
            test::overwrite_at(file, hit.first, Bytes{'X'});
            break;
          case Damage::Remove:
            stdfs::remove(file);
            break;
          case Damage::Empty:
            stdfs::resize_file(file, 0);
            break;
        }

        const auto open = [&] {
          return BTreeCollection::open_resolved("c", dir.path(), nullptr, nullptr,
                                                test::mode(disk_first), nullptr);
        };
        testing::internal::CaptureStderr();
        auto opened = open();
        std::string err = testing::internal::GetCapturedStderr();
        const bool length_changed = k.damage == Damage::CutLastByte ||
                                    k.damage == Damage::Remove || k.damage == Damage::Empty;
        // The account refuses a file shorter than it says (a snapshot of
        // another length), and one changed where it vouches for its bytes (a
        // snapshot anywhere); the advice then opens what is left.
        if (!opened.has_value()) {
          EXPECT_THAT(opened.error().to_string(),
                      testing::HasSubstr(file.string() + " " +
                                         (k.damage == Damage::Remove ? "is missing"
                                          : length_changed           ? "is cut to "
                                                                     : "")));
          EXPECT_THAT(opened.error().to_string(),
                      testing::HasSubstr("but its account " + (dir / "c.acct").string()));
          if (k.damage == Damage::Remove || k.damage == Damage::Empty) continue;
          stdfs::rename(dir / "c.acct", dir / "aside.acct");
          testing::internal::CaptureStderr();
          opened = open();
          err = testing::internal::GetCapturedStderr();
        }
        EXPECT_FALSE(k.damage == Damage::Remove || k.damage == Damage::Empty);
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        const auto stored = (*opened)->all_documents();
        ASSERT_TRUE(stored.has_value());
        std::set<std::uint64_t> present;
        for (const SharedDoc& d : *stored) {
          const std::uint64_t id = d->get("_id")->as_u64().value();
          present.insert(id);
          ASSERT_TRUE(docs.contains(id)) << "a document never inserted: " << id;
          const auto r = ranges.find(id);
          const bool touched = r != ranges.end() && r->second.first < hit.second &&
                               hit.first < r->second.second;
          if (!touched) {
            EXPECT_EQ(*d->get("text"), *docs[id].get("text")) << id;
          }
        }
        for (const auto& [id, doc] : docs) {
          if (present.contains(id)) continue;
          const auto r = ranges.find(id);
          EXPECT_TRUE(r != ranges.end() && r->second.first < hit.second &&
                      hit.first < r->second.second)
              << "document " << id << " lost, its bytes untouched";
          EXPECT_THAT(err, testing::HasSubstr(file.string())) << "a loss not named: " << id;
        }
        // Whatever the open cut is kept beside the file.
        // (A tail the log replays whole is a spare copy under its own name.)
        if (err.find(".torn-") != std::string::npos) {
          const std::string kept = file.filename().string();
          EXPECT_TRUE(stdfs::exists(dir / (kept + ".torn-0")) ||
                      stdfs::exists(dir / (kept + ".torn-replayed-0")))
              << err;
        }
        ASSERT_TRUE((*opened)->final_checkpoint());
        opened->reset();
        testing::internal::CaptureStderr();
        auto again = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->storage().count(), present.size());
      }
    }
  }
}


// A store file that vanished or was cut, beside a log that changes its
// documents and files that name them: the account alone decides, and the
// open fails naming the file and what the account says, leaving every file
// as it was. Without the account (a directory written before accounts
// existed, or the advice followed) the open goes on with what is there: no
// other file is taken as evidence of loss.
TEST(BTreeCollectionCrashTest, OnlyTheAccountRefusesAVanishedOrCutStore) {
  struct Case {
    const char* what;
    bool disk_first;
    std::optional<std::uintmax_t> cut_to;  // none: the store's file removed
    const char* says;
  };
  const Case cases[] = {
      {"disk-first: record file removed", true, std::nullopt, "is missing"},
      {"disk-first: record file cut to 3 bytes", true, 3, "is cut to 3 bytes"},
      {"disk-first: record file cut to its first sync mark", true, 21, "is cut to 21 bytes"},
      {"memory: snapshot removed", false, std::nullopt, "is missing"},
      {"memory: snapshot cut to 40 bytes", false, 40, "is cut to 40 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    test::write_indexes(dir.path(), "t", {test::field_index("n")});
    {
      auto coll = test::open_collection(dir.path(), "t", nullptr, test::mode(c.disk_first));
      ASSERT_TRUE(coll);
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(coll->insert(parse_json(R"({"n": 1})")).has_value());
      ASSERT_TRUE(coll->final_checkpoint());
      coll->save_index_data();
      // The log changes a document the store held.
      ASSERT_TRUE(coll->update(parse_json("{}"), parse_json(R"({"$set": {"n": 2}})"), 1).has_value());
    }
    const stdfs::path file = dir / (c.disk_first ? "t.bdat" : "t.btree");
    if (c.cut_to) {
      stdfs::resize_file(file, *c.cut_to);
    } else {
      stdfs::remove(file);
    }
    std::map<std::string, Bytes> files;
    for (const auto& e : stdfs::directory_iterator(dir.path())) {
      files[e.path().filename().string()] = test::read_all(e.path());
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto opened = BTreeCollection::open_resolved("t", dir.path(), nullptr, nullptr,
                                                   test::mode(c.disk_first), nullptr);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().io_kind(), IoKind::InvalidData);
      EXPECT_THAT(opened.error().to_string(),
                  testing::HasSubstr((c.disk_first ? "record file " : "snapshot ") +
                                     file.string() + " " + c.says + ", but its account " +
                                     (dir / "t.acct").string() + " says it held 5 documents"));
      std::map<std::string, Bytes> after;
      for (const auto& e : stdfs::directory_iterator(dir.path())) {
        after[e.path().filename().string()] = test::read_all(e.path());
      }
      EXPECT_TRUE(after == files) << "the refused open changed the directory";
    }
    stdfs::remove(dir / "t.acct");
    testing::internal::CaptureStderr();
    auto opened = BTreeCollection::open_resolved("t", dir.path(), nullptr, nullptr,
                                                 test::mode(c.disk_first), nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // What the log holds is replayed; the index agrees with what is there.
    const auto stored = (*opened)->all_documents();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*opened)->count_matching(parse_json(R"({"n": {"$gte": 0}})")).value_or(99),
              stored->size());
  }
}

}  // namespace
}  // namespace halden
