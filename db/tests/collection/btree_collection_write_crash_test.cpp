// Updates and deletes through a crash: a child process performing
// acknowledged updates, deletes and inserts is killed at random points, and
// power is cut at every point of such a workload (through the file seam's
// power-cut model). After the reopen every acknowledged change is there, no
// refused one is, and the write in flight when the process died is there
// whole or not at all, however many documents it changes. Also updates,
// deletes, inserts and reads running at once on one collection (run under the
// tsan preset too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <latch>
#include <map>
#include <optional>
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

// Every document has a "slot" (which document of the workload it is), a
// nonce "v" naming the write that produced it, "u" = its slot (unique index
// in the cases that have one) and a group "g" = slot % 4.
constexpr std::uint64_t kSlots = 24;

using SlotMap = std::map<std::uint64_t, std::uint64_t>;  // slot -> nonce, or slot -> id
using SlotState = std::optional<std::uint64_t>;          // a slot's nonce; nothing: deleted

Json slot_doc(std::uint64_t slot, std::uint64_t nonce) {
  Json d = Json::object();
  d.set("slot", Json(slot));
  d.set("v", Json(nonce));
  d.set("u", Json(slot));
  d.set("g", Json(slot % 4));
  return d;
}

// The stored documents by slot: their nonces, or their record ids.
SlotMap stored_slots(const BTreeCollection& c, bool ids = false) {
  SlotMap out;
  EXPECT_TRUE(c.for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& d) -> Result<bool> {
                 const std::uint64_t slot = d->get("slot")->as_u64().value_or(999);
                 EXPECT_FALSE(out.contains(slot)) << "slot " << slot << " twice, id " << id;
                 out[slot] = ids ? id : d->get("v")->as_u64().value_or(0);
                 return true;
               }).has_value());
  return out;
}

// One write of the workload.
struct Write {
  enum Kind { Update, UpdateById, UpdateGroup, Delete, Insert, Refused } kind = Update;
  std::uint64_t slot = 0;  // the group for UpdateGroup
  std::uint64_t nonce = 0;
  std::uint64_t id = 0;     // UpdateById: the record id
  std::uint64_t other = 0;  // Refused: the slot whose unique value it takes
};

// The writes' bookkeeping, kept alike by the writing process and by the
// test, which replays the same choices from the same seed and the reports.
class Workload {
 public:
  Workload(SlotMap state, SlotMap ids, std::uint64_t seed, bool unique)
      : state_(std::move(state)), ids_(std::move(ids)), rng_(seed), unique_(unique) {}

  Write next(std::uint64_t nonce) {
    const std::uint64_t slot = rng_() % kSlots;
    const unsigned r = static_cast<unsigned>(rng_() % 10);
    if (!state_.contains(slot)) return {Write::Insert, slot, nonce};
    if (unique_ && r == 0 && state_.size() > 1) {
      const std::uint64_t other =
          slot == state_.begin()->first ? state_.rbegin()->first : state_.begin()->first;
      return {Write::Refused, slot, nonce, 0, other};
    }
    if (r < 4) return {Write::Update, slot, nonce};
    if (r < 6) return {Write::UpdateById, slot, nonce, ids_.at(slot)};
    if (r < 7) return {Write::UpdateGroup, slot % 4, nonce};
    return {Write::Delete, slot, nonce};
  }

  // An acknowledged write (`id`: an insert's new id).
  void record(const Write& w, std::uint64_t id) {
    for (const auto& [slot, v] : effect(w)) {
      if (v) {
        state_[slot] = *v;
      } else {
        state_.erase(slot);
        ids_.erase(slot);
      }
    }
    if (w.kind == Write::Insert) ids_[w.slot] = id;
  }

  // The slot states the write leaves when it takes effect.
  std::map<std::uint64_t, SlotState> effect(const Write& w) const {
    std::map<std::uint64_t, SlotState> out;
    switch (w.kind) {
      case Write::Update:
      case Write::UpdateById:
      case Write::Insert:
        out[w.slot] = w.nonce;
        break;
      case Write::Delete:
        out[w.slot] = std::nullopt;
        break;
      case Write::UpdateGroup:
        for (const auto& [slot, v] : state_) {
          if (slot % 4 == w.slot) out[slot] = w.nonce;
        }
        break;
      case Write::Refused:
        break;
    }
    return out;
  }

  const SlotMap& state() const { return state_; }

 private:
  SlotMap state_;
  SlotMap ids_;
  std::mt19937_64 rng_;
  bool unique_;
};

struct Done {
  bool acknowledged;
  std::uint64_t id;  // an insert's new id
};

// The collection call of a write: acknowledged or refused (unique value);
// nothing on any other failure.
std::optional<Done> perform(BTreeCollection& c, const Write& w) {
  const auto num = [](std::uint64_t n) { return std::to_string(n); };
  const Json set_v = parse_json(R"({"$set": {"v": )" + num(w.nonce) + "}}");
  const Json by_slot = parse_json(R"({"slot": )" + num(w.slot) + "}");
  switch (w.kind) {
    case Write::Update:
    case Write::UpdateById: {
      auto r = c.update(
          w.kind == Write::Update ? by_slot : parse_json(R"({"_id": )" + num(w.id) + "}"), set_v);
      if (!r || r->size() != 1) return std::nullopt;
      return Done{true, 0};
    }
    case Write::UpdateGroup: {
      if (!c.update(parse_json(R"({"g": )" + num(w.slot) + "}"), set_v)) return std::nullopt;
      return Done{true, 0};
    }
    case Write::Delete: {
      auto r = c.remove(by_slot);
      if (!r || r->size() != 1) return std::nullopt;
      return Done{true, 0};
    }
    case Write::Insert: {
      auto r = c.insert(slot_doc(w.slot, w.nonce));
      if (!r) return std::nullopt;
      return Done{true, *r};
    }
    case Write::Refused: {
      auto r = c.update(by_slot, parse_json(R"({"$set": {"v": )" + num(w.nonce) + R"(, "u": )" +
                                            num(w.other) + "}}"));
      if (r || !r.error().is(ErrorKind::UniqueViolation)) return std::nullopt;
      return Done{false, 0};
    }
  }
  return std::nullopt;
}

// After a restart: every slot as the acknowledged writes left it or, when
// the write in flight took effect, every slot it touches as that write leaves
// it (all of them or none); no refused nonce anywhere; the unique index
// agrees with the documents.
void expect_slots(const BTreeCollection& c, const SlotMap& acked,
                  const std::map<std::uint64_t, SlotState>& in_flight,
                  const std::set<std::uint64_t>& refused, const std::string& where) {
  const SlotMap stored = stored_slots(c);
  // A slot's state as a text: its nonce, or "nothing".
  const auto text = [](const SlotMap& m, std::uint64_t slot) {
    const auto it = m.find(slot);
    return it == m.end() ? std::string("nothing") : std::to_string(it->second);
  };
  std::set<std::uint64_t> applied, not_applied;  // slots of the write in flight
  for (std::uint64_t slot = 0; slot < kSlots; ++slot) {
    const std::string got = text(stored, slot);
    const std::string want = text(acked, slot);
    const auto f = in_flight.find(slot);
    if (f == in_flight.end()) {
      if (got != want) {
        ADD_FAILURE() << where << ": slot " << slot << " holds " << got << ", acknowledged " << want;
      }
    } else if (got == (f->second ? std::to_string(*f->second) : "nothing")) {
      applied.insert(slot);
    } else if (got == want) {
      not_applied.insert(slot);
    } else {
      ADD_FAILURE() << where << ": slot " << slot << " holds " << got << ", acknowledged " << want;
    }
  }
  EXPECT_TRUE(applied.empty() || not_applied.empty())
      << where << ": the write in flight took effect on " << applied.size() << " of its "
      << in_flight.size() << " documents";
  for (const auto& [slot, v] : stored) {
    EXPECT_FALSE(refused.contains(v)) << where << ": refused write " << v << " came back";
  }
  EXPECT_EQ(c.count_matching(parse_json(R"({"u": {"$gte": 0}})")).value_or(0), stored.size())
      << where;
}

// The collection with one document per slot (nonce 0), made durable; with a
// unique index on "u" and a field index on "g" when asked.
void fill(const stdfs::path& dir, bool disk_first, bool indexes) {
  if (indexes) test::write_indexes(dir, "c", {test::unique_index("u"), test::field_index("g")});
  auto c = test::open_collection(dir, "c", nullptr, test::mode(disk_first));
  ASSERT_TRUE(c);
  for (std::uint64_t slot = 0; slot < kSlots; ++slot) ASSERT_TRUE(c->insert(slot_doc(slot, 0)));
  ASSERT_TRUE(c->final_checkpoint());
}

std::uint64_t nonce_of(std::uint64_t seed, std::uint64_t i) {
  return seed * 1'000'000 + i + 1;
}

// ---------------------------------------------------------------- SIGKILL

struct KillCase {
  bool disk_first;
  bool indexes;
};

class KilledUpdaterTest : public ::testing::TestWithParam<KillCase> {};

// The child: writes until it is killed, reporting "P <i>" before write i and
// "A <i> <id>" (acknowledged) or "R <i> 0" (refused) after it.
[[noreturn]] void write_until_killed(const stdfs::path& dir, const KillCase& k, std::uint64_t seed,
                                     int fd) {
  auto opened =
      BTreeCollection::open_resolved("c", dir, nullptr, nullptr, test::mode(k.disk_first), nullptr);
  if (!opened) ::_exit(3);
  BTreeCollection& c = **opened;
  auto report = [&](const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  };
  Workload work(stored_slots(c), stored_slots(c, true), seed, k.indexes);
  for (std::uint64_t i = 0;; ++i) {
    const Write w = work.next(nonce_of(seed, i));
    report("P " + std::to_string(i) + " 0\n");
    const std::optional<Done> d = perform(c, w);
    if (!d) ::_exit(5);
    if (d->acknowledged) work.record(w, d->id);
    report(std::string(d->acknowledged ? "A " : "R ") + std::to_string(i) + " " +
           std::to_string(d->id) + "\n");
  }
}

TEST_P(KilledUpdaterTest, EveryAcknowledgedWriteSurvivesAndNoRefusedOneAppears) {
  const KillCase k = GetParam();
  TempDir dir;
  fill(dir.path(), k.disk_first, k.indexes);
  std::mt19937_64 kills(17 + k.disk_first * 2 + k.indexes);
  std::set<std::uint64_t> refused;
  for (std::uint64_t round = 1; round <= 4; ++round) {
    const std::string where = "round " + std::to_string(round);
    const std::uint64_t seed = round * 10 + k.indexes;
    // The test's copy of the workload, from the state the child starts from.
    std::optional<Workload> work;
    {
      auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(k.disk_first));
      ASSERT_TRUE(c);
      work.emplace(stored_slots(*c), stored_slots(*c, true), seed, k.indexes);
    }
    std::optional<Write> pending;
    // Killed after a random number of completed writes: it is then inside
    // the next ones. What it reported before it died counts too.
    const bool killed = test::kill_after_reports(
        [&](int fd) { write_until_killed(dir.path(), k, seed, fd); }, "AR", 5 + kills() % 60,
        [&](char kind, std::uint64_t i, std::uint64_t id) {
          if (kind == 'P') {
            pending = work->next(nonce_of(seed, i));
            return true;
          }
          if (!pending) {
            ADD_FAILURE() << "an outcome reported with no write pending";
            return false;
          }
          if (kind == 'A') {
            work->record(*pending, id);
          } else {
            refused.insert(pending->nonce);
          }
          pending.reset();
          return true;
        });
    ASSERT_TRUE(killed);
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(k.disk_first));
    ASSERT_TRUE(c);
    expect_slots(*c, work->state(),
                 pending ? work->effect(*pending) : std::map<std::uint64_t, SlotState>(), refused,
                 where);
    if (HasFailure()) return;
  }
  if (k.indexes) {
    EXPECT_FALSE(refused.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledUpdaterTest,
                         ::testing::Values(KillCase{false, false}, KillCase{false, true},
                                           KillCase{true, false}, KillCase{true, true}),
                         [](const ::testing::TestParamInfo<KillCase>& p) {
                           return std::string(p.param.disk_first ? "DiskFirst" : "Memory") +
                                  (p.param.indexes ? "_Indexes" : "");
                         });

// ---------------------------------------------------------------- power cuts

// Writes of one run: the acknowledged state, the write in flight when the
// first write failed, the refused nonces.
struct Outcome {
  SlotMap acked;
  std::optional<Write> in_flight;
  std::set<std::uint64_t> refused;
};

constexpr std::uint64_t kCutWrites = 12;
constexpr std::uint64_t kCutSeed = 3;

Outcome run_writes(const stdfs::path& dir, bool disk_first, const SlotMap& start) {
  Outcome out;
  out.acked = start;
  auto c =
      BTreeCollection::open_resolved("c", dir, nullptr, nullptr, test::mode(disk_first), nullptr);
  if (!c) return out;
  Workload work(stored_slots(**c), stored_slots(**c, true), kCutSeed, true);
  for (std::uint64_t i = 0; i < kCutWrites; ++i) {
    const Write w = work.next(nonce_of(kCutSeed, i));
    const std::optional<Done> d = perform(**c, w);
    if (!d) {
      out.in_flight = w;
      break;
    }
    if (d->acknowledged) {
      work.record(w, d->id);
    } else {
      out.refused.insert(w.nonce);
    }
  }
  out.acked = work.state();
  return out;
}

class UpdatePowerCutTest : public ::testing::TestWithParam<bool> {};

TEST_P(UpdatePowerCutTest, EveryCutPointDuringWritesKeepsTheAcknowledgedOnes) {
  const bool disk_first = GetParam();
  TempDir filled;
  fill(filled.path(), disk_first, true);
  SlotMap start;
  {
    auto c = test::open_collection(filled.path(), "c", nullptr, test::mode(disk_first));
    start = stored_slots(*c);
  }
  std::uint64_t total;
  {
    TempDir dir;
    stdfs::copy(filled.path(), dir.path(), stdfs::copy_options::recursive);
    fs::PowerCutFileSystem disk(0);
    fs::UseFileSystem use(disk);
    const Outcome o = run_writes(dir.path(), disk_first, start);
    ASSERT_FALSE(o.in_flight.has_value());
    ASSERT_FALSE(o.refused.empty());  // the workload holds a refused write
    total = disk.changes();
  }
  for (std::uint64_t n = 0; n <= total + 1; ++n) {
    for (std::uint64_t seed = 0; seed < test::power_cut_seeds(3); ++seed) {
      TempDir dir;
      stdfs::copy(filled.path(), dir.path(), stdfs::copy_options::recursive);
      fs::PowerCutFileSystem disk(n * 7919 + seed);
      const std::string where = "cut after " + std::to_string(n) + " seed " + std::to_string(seed);
      Outcome o;
      {
        fs::UseFileSystem use(disk);
        disk.cut_after(n);
        o = run_writes(dir.path(), disk_first, start);
        ASSERT_TRUE(disk.restart());
      }
      auto c = BTreeCollection::open_resolved("c", dir.path(), nullptr, nullptr,
                                              test::mode(disk_first), nullptr);
      ASSERT_TRUE(c.has_value()) << where << ": " << c.error().to_string();
      // What the in-flight write would do is judged against the state it met.
      std::map<std::uint64_t, SlotState> in_flight;
      if (o.in_flight) {
        Workload at(o.acked, {}, 0, true);
        in_flight = at.effect(*o.in_flight);
      }
      expect_slots(**c, o.acked, in_flight, o.refused, where);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UpdatePowerCutTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "DiskFirst" : "Memory"; });

// ---------------------------------------------------------------- whole batches

// Documents large enough that the log batch of a write to all of them spans
// several pages, so that a power cut can keep some pages of it and lose
// others.
constexpr std::uint64_t kBigDocs = 16;

// A write to every document of a group selection: "$set" of "v", or a delete.
struct GroupWrite {
  const char* query;
  bool (*selects)(std::uint64_t slot);  // the query, on a slot ("g" = slot % 4)
  std::optional<std::uint64_t> v;       // nothing: delete
};

const GroupWrite kGroupWrites[] = {
    {"{}", [](std::uint64_t) { return true; }, 1},
    {R"({"g": 1})", [](std::uint64_t s) { return s % 4 == 1; }, std::nullopt},
    {R"({"g": {"$ne": 3}})", [](std::uint64_t s) { return s % 4 != 3; }, 2},
};

SlotMap after(SlotMap slots, const GroupWrite& w) {
  for (auto it = slots.begin(); it != slots.end();) {
    if (!w.selects(it->first)) {
      ++it;
    } else if (w.v) {
      (it++)->second = *w.v;
    } else {
      it = slots.erase(it);
    }
  }
  return slots;
}

std::string show(const SlotMap& slots) {
  std::string out;
  for (const auto& [slot, v] : slots) out += " " + std::to_string(slot) + ":" + std::to_string(v);
  return out.empty() ? " (none)" : out;
}

class BatchPowerCutTest : public ::testing::TestWithParam<bool> {};

// Updates and a delete of several documents each, cut at every point: after
// the restart the collection holds what the acknowledged writes left, or that
// with the whole write in flight, never a part of it; a write after the
// restart does not bring a dropped part back.
TEST_P(BatchPowerCutTest, AMultiDocumentWriteInFlightComesBackWholeOrNotAtAll) {
  const bool disk_first = GetParam();
  TempDir filled;
  SlotMap start;
  {
    auto c = test::open_collection(filled.path(), "c", nullptr, test::mode(disk_first));
    ASSERT_TRUE(c);
    for (std::uint64_t slot = 0; slot < kBigDocs; ++slot) {
      Json d = slot_doc(slot, 0);
      d.set("pad", Json(std::string(700, static_cast<char>('a' + slot))));
      ASSERT_TRUE(c->insert(std::move(d)));
      start[slot] = 0;
    }
    ASSERT_TRUE(c->final_checkpoint());
  }
  SlotMap acked;
  std::optional<std::size_t> in_flight;  // the write that failed
  auto write = [&](const stdfs::path& dir) {
    acked = start;
    in_flight.reset();
    stdfs::copy(filled.path(), dir, stdfs::copy_options::recursive);
    auto c = BTreeCollection::open_resolved("c", dir, nullptr, nullptr, test::mode(disk_first),
                                            nullptr);
    if (!c) return;
    for (std::size_t i = 0; i < std::size(kGroupWrites); ++i) {
      const GroupWrite& w = kGroupWrites[i];
      const Json query = parse_json(w.query);
      const bool ok =
          w.v ? (*c)->update(query, parse_json(R"({"$set": {"v": )" + std::to_string(*w.v) + "}}"))
                    .has_value()
              : (*c)->remove(query).has_value();
      if (!ok) {
        in_flight = i;
        return;
      }
      acked = after(acked, w);
    }
  };
  auto check = [&](const stdfs::path& dir) {
    SlotMap got;
    {
      auto c = test::open_collection(dir, "c", nullptr, test::mode(disk_first));
      ASSERT_TRUE(c);
      got = stored_slots(*c);
      const SlotMap whole = in_flight ? after(acked, kGroupWrites[*in_flight]) : acked;
      EXPECT_TRUE(got == acked || got == whole)
          << "stored" << show(got) << "\nacknowledged" << show(acked)
          << "\nwith the write in flight" << show(whole);
      ASSERT_TRUE(c->update(parse_json(R"({"slot": 0})"), parse_json(R"({"$set": {"v": 99}})")));
    }
    got[0] = 99;
    auto c = test::open_collection(dir, "c", nullptr, test::mode(disk_first));
    ASSERT_TRUE(c);
    EXPECT_EQ(show(stored_slots(*c)), show(got)) << "after a write and a reopen";
  };
  test::for_each_power_cut(write, check);
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchPowerCutTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "DiskFirst" : "Memory"; });

// ---------------------------------------------------------------- at once

// Two updaters (by group and by id), a deleter that inserts each removed
// slot again, and a reader, all on one collection with a unique and a field
// index. Afterwards every index answers as a scan of the documents, each
// slot is held once, and the reader never saw a slot twice.
TEST(BTreeCollectionWritesAtOnceTest, UpdatesDeletesInsertsAndReadsOnOneCollection) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    fill(dir.path(), disk_first, true);
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
    c->set_log_sync_off(true);  // what is checked here is memory, not the disk
    constexpr int kRounds = 150;
    std::latch start(4);
    std::atomic<bool> failed{false};
    auto check = [&](bool ok) {
      if (!ok) failed = true;
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        check(c->update(parse_json(R"({"g": )" + std::to_string(i % 4) + "}"),
                        parse_json(R"({"$inc": {"n": 1}})"))
                  .has_value());
      }
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        check(c->update(parse_json(R"({"_id": )" + std::to_string(1 + i % 40) + "}"),
                        parse_json(R"({"$set": {"m": )" + std::to_string(i) + "}}"))
                  .has_value());
      }
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const std::uint64_t slot = static_cast<std::uint64_t>(i * 7) % kSlots;
        auto r = c->remove(parse_json(R"({"slot": )" + std::to_string(slot) + "}"));
        check(r && r->size() == 1);
        check(c->insert(slot_doc(slot, static_cast<std::uint64_t>(i))).has_value());
      }
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto docs = c->find_with_options_arcs(parse_json(R"({"u": {"$gte": 0}})"), FindOptions{});
        check(docs.has_value());
        std::set<std::uint64_t> slots;
        for (const SharedDoc& d : *docs)
          check(slots.insert(d->get("slot")->as_u64().value_or(999)).second);
        check(c->count_matching(parse_json(R"({"g": 1})")).has_value());
      }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(stored_slots(*c).size(), kSlots);
    for (const char* q :
         {R"({"u": {"$gte": 0}})", R"({"g": 0})", R"({"g": 1})", R"({"g": 3})", "{}"}) {
      std::vector<std::uint64_t> by_scan;
      ASSERT_TRUE(
          c->for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& doc) -> Result<bool> {
             if (query::matches_value(test::parse_q(q), *doc)) by_scan.push_back(id);
             return true;
           }).has_value());
      auto found = c->find_with_options_arcs(parse_json(q), FindOptions{});
      ASSERT_TRUE(found.has_value());
      std::vector<std::uint64_t> ids = test::ids_of(*found);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, by_scan) << q;
    }
  }
}

}  // namespace
}  // namespace halden
