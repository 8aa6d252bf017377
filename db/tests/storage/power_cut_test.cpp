// Power cuts at every point of small workloads on the log, the commit log, the
// record file and the record store: every acknowledged write is present after
// the restart, and nothing comes back torn (see power_cut.h).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "power_cut.h"
#include "storage/btree_storage.h"
#include "storage/codec.h"
#include "storage/storage.h"
#include "storage/tx_log.h"
#include "storage/wal.h"
#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::for_each_power_cut;
using test::PowerCutOptions;

// A document with "_id" and a text of `len` characters, so that records span
// pages when long.
Bytes doc(std::uint64_t id, std::uint64_t version, std::size_t len) {
  Json d = Json::object();
  d.set("_id", Json(static_cast<unsigned long long>(id)));
  d.set("version", Json(static_cast<unsigned long long>(version)));
  std::string text(len, 'a');
  for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + (id + version + i) % 26);
  d.set("text", Json(text));
  auto r = codec::encode_doc(d);
  if (!r) std::abort();
  return std::move(*r);
}

std::shared_ptr<const EncryptionKey> test_key() {
  std::array<std::uint8_t, EncryptionKey::kKeyBytes> k;
  k.fill(0x5a);
  return std::make_shared<const EncryptionKey>(k);
}

// What an id-keyed store may hold after a power cut: per id, its value at the
// last acknowledged point, or any value written to it (or its removal) since.
class IdModel {
 public:
  void put(std::uint64_t id, Bytes value) {
    since_[id].push_back(value);
    current_[id] = std::move(value);
  }
  void remove(std::uint64_t id) {
    since_[id].push_back(std::nullopt);
    current_.erase(id);
  }
  void ack() {
    acked_ = current_;
    since_.clear();
  }
  const std::map<std::uint64_t, Bytes>& current() const { return current_; }

  // Checks what a reopened store holds: `ids` every id it holds, `get` its value.
  void check(const std::vector<std::uint64_t>& ids,
             const std::function<std::optional<Bytes>(std::uint64_t)>& get) const {
    std::set<std::uint64_t> all(ids.begin(), ids.end());
    for (const auto& [id, v] : acked_) all.insert(id);
    for (const auto& [id, vs] : since_) all.insert(id);
    for (const std::uint64_t id : all) {
      std::vector<std::optional<Bytes>> allowed;
      if (auto it = acked_.find(id); it != acked_.end()) {
        allowed.emplace_back(it->second);
      } else {
        allowed.emplace_back(std::nullopt);
      }
      if (auto it = since_.find(id); it != since_.end()) {
        allowed.insert(allowed.end(), it->second.begin(), it->second.end());
      }
      const std::optional<Bytes> got = get(id);
      const bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
      EXPECT_EQ(listed, got.has_value()) << "id " << id << " listed but unreadable, or the reverse";
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
          << "id " << id << ": "
          << (got ? "a value that is neither acknowledged nor written since (" +
                        std::to_string(got->size()) + " bytes)"
                  : std::string("absent, but acknowledged and never removed since"));
    }
  }

 private:
  std::map<std::uint64_t, Bytes> current_, acked_;
  std::map<std::uint64_t, std::vector<std::optional<Bytes>>> since_;
};

// ---- the record store -------------------------------------------------------

struct StoreCase {
  const char* name;
  bool disk_first;
  bool compress;
  bool sealed;
};

class RecordStorePowerCut : public ::testing::TestWithParam<StoreCase> {};

// Inserts, updates (some longer than a page), removals, persists and
// compactions, in a data directory the run creates itself.
TEST_P(RecordStorePowerCut, AcknowledgedStateSurvivesEveryCut) {
  const StoreCase c = GetParam();
  StorageOptions options;
  options.disk_first = c.disk_first;
  options.compress = c.compress;
  const auto key = c.sealed ? test_key() : nullptr;
  IdModel model;

  auto write = [&](const stdfs::path& root) {
    model = IdModel();
    auto opened = BTreeStorage::open_with_options("c", root / "db" / "c", key, options);
    if (!opened) return;
    BTreeStorage& s = **opened;
    std::uint64_t version = 0;
    auto put = [&](std::uint64_t id, std::size_t len) {
      Bytes d = doc(id, ++version, len);
      if (!s.insert(id, d)) return false;
      model.put(id, std::move(d));
      return true;
    };
    auto del = [&](std::uint64_t id) {
      if (!s.remove(id)) return false;
      model.remove(id);
      return true;
    };
    for (std::uint64_t id = 1; id <= 6; ++id) {
      if (!put(id, id == 3 ? 5000 : 40)) return;
    }
    if (!s.persist()) return;
    model.ack();
    for (int round = 0; round < 3; ++round) {
      if (!put(2, 60 + 10 * round) || !put(3, round == 1 ? 30 : 6000) || !del(4 + round) ||
          !put(10 + round, 100)) {
        return;
      }
      if (!s.persist()) return;
      model.ack();
      if (round == 1) {
        if (!put(1, 7000) || !del(2)) return;  // replaced and removed before the compaction
        if (!s.compact()) return;
        model.ack();  // the compacted file holds the whole state, durably
      }
    }
    (void)put(5, 50);  // never acknowledged
  };
  auto check = [&](const stdfs::path& root) {
    auto opened = BTreeStorage::open_with_options("c", root / "db" / "c", key, options);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    BTreeStorage& s = **opened;
    std::vector<std::uint64_t> ids;
    s.scan_keys([&](std::uint64_t id) { ids.push_back(id); });
    model.check(ids, [&](std::uint64_t id) { return s.get(id).value(); });
  };
  const std::uint64_t points = for_each_power_cut(write, check);
  EXPECT_GT(points, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RecordStorePowerCut,
    ::testing::Values(StoreCase{"Snapshot", false, false, false},
                      StoreCase{"SealedSnapshot", false, false, true},
                      StoreCase{"DiskFirst", true, false, false},
                      StoreCase{"DiskFirstCompressed", true, true, false},
                      StoreCase{"DiskFirstSealed", true, true, true}),
    [](const ::testing::TestParamInfo<StoreCase>& param) { return std::string(param.param.name); });

// A file system that passes everything to another and fails directory
// flushes with EIO once `dir_flushes_left` more have been made.
class DirFlushFails : public fs::FileSystem {
 public:
  explicit DirFlushFails(fs::FileSystem& inner) : inner_(inner) {}
  std::optional<int> dir_flushes_left;

  Result<fs::File> open(const stdfs::path& p, int flags, int mode) override {
    return inner_.open(p, flags, mode);
  }
  Status write(const fs::File& f, std::span<const ByteView> parts, std::uint64_t at) override {
    return inner_.write(f, parts, at);
  }
  Status truncate(const fs::File& f, std::uint64_t size) override { return inner_.truncate(f, size); }
  Status sync(const fs::File& f, fs::SyncMode mode) override { return inner_.sync(f, mode); }
  Status rename(const stdfs::path& a, const stdfs::path& b, fs::Replace r) override {
    return inner_.rename(a, b, r);
  }
  Status remove(const stdfs::path& p) override { return inner_.remove(p); }
  Status make_dir(const stdfs::path& p) override { return inner_.make_dir(p); }
  Status sync_dir(const stdfs::path& d) override {
    if (dir_flushes_left && (*dir_flushes_left)-- <= 0) return fail(Error::Io(EIO));
    return inner_.sync_dir(d);
  }

 private:
  fs::FileSystem& inner_;
};

// A compaction renames the compacted file over the record file; if the
// directory flush after it fails, a power cut can bring the replaced file
// back. The compaction fails, and no write is taken into the new file until
// a directory flush succeeds; what was acknowledged survives either way.
TEST(RecordStorePowerCut, CompactionWhoseDirectoryFlushFailsAcknowledgesNothingAfterIt) {
  for (std::uint64_t seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::TempDir dir;
    fs::PowerCutFileSystem disk(seed);
    DirFlushFails flaky(disk);
    fs::UseFileSystem use(flaky);
    StorageOptions options;
    options.disk_first = true;
    const bool recovers = seed % 2 == 0;
    {
      auto s = BTreeStorage::open_with_options("c", dir / "c", nullptr, options);
      ASSERT_TRUE(s.has_value()) << s.error().to_string();
      for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE((*s)->insert(id, doc(id, 1, 50)));
      ASSERT_TRUE((*s)->insert(1, doc(1, 2, 50)));
      ASSERT_TRUE((*s)->persist());

      // The compaction file's creation and the account are flushed; the flush
      // after the rename fails.
      flaky.dir_flushes_left = 2;
      auto c = (*s)->compact();
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().to_string(), "io error: Input/output error (os error 5)");
      EXPECT_EQ((*s)->get(1), doc(1, 2, 50));  // reads go on, from the new file
      EXPECT_FALSE((*s)->insert(5, doc(5, 1, 50)).has_value());
      EXPECT_FALSE((*s)->remove(2).has_value());
      EXPECT_FALSE((*s)->persist().has_value());
      EXPECT_EQ((*s)->count(), 4u);

      flaky.dir_flushes_left = recovers ? std::nullopt : std::optional<int>(0);
      const bool taken = (*s)->insert(5, doc(5, 1, 50)).has_value() && (*s)->persist().has_value();
      EXPECT_EQ(taken, recovers);
    }
    ASSERT_TRUE(disk.restart().has_value());
    flaky.dir_flushes_left.reset();
    auto s = BTreeStorage::open_with_options("c", dir / "c", nullptr, options);
    ASSERT_TRUE(s.has_value()) << s.error().to_string() << "\n" << disk.last_restart();
    EXPECT_EQ((*s)->get(1), doc(1, 2, 50)) << disk.last_restart();
    for (std::uint64_t id = 2; id <= 4; ++id) EXPECT_EQ((*s)->get(id), doc(id, 1, 50));
    if (recovers) {
      EXPECT_EQ((*s)->get(5), doc(5, 1, 50)) << disk.last_restart();
    }
  }
}

// ---- the record file ----------------------------------------------------------

// Appends and deletion marks between flushes: every record flushed is read
// back whole at its location, its deletion mark as flushed.
TEST(RecordFilePowerCut, FlushedRecordsSurviveEveryCut) {
  struct Written {
    DocLocation loc;
    Bytes payload;
    bool deleted = false;
  };
  std::vector<Written> written;  // every record appended, marks as issued
  std::vector<Written> acked;    // as of the last flush that succeeded
  auto write = [&](const stdfs::path& root) {
    written.clear();
    acked.clear();
    auto opened = Storage::open_with_options(root / "d" / "c.bdat", nullptr, false);
    if (!opened) return;
    Storage& file = **opened;
    for (std::uint64_t round = 0; round < 4; ++round) {
      for (std::uint64_t i = 0; i < 3; ++i) {
        const std::uint64_t id = round * 3 + i;
        Bytes payload = doc(id, 0, (id % 3 == 2) ? 4500 : 30);
        auto loc = file.append_no_sync(payload);
        if (!loc) return;
        written.push_back({*loc, std::move(payload)});
      }
      if (round > 0) {
        Written& w = written[round - 1];
        if (!file.mark_deleted_no_sync(w.loc.offset)) return;
        w.deleted = true;
      }
      if (!file.sync()) return;
      acked = written;
    }
  };
  auto check = [&](const stdfs::path& root) {
    auto opened = Storage::open_with_options(root / "d" / "c.bdat", nullptr, false);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    Storage& file = **opened;
    std::map<std::uint64_t, DocLocation> live;
    ASSERT_TRUE(file.for_each_active([&](std::uint64_t id, DocLocation loc) {
      EXPECT_FALSE(live.count(id)) << "record " << id << " twice";
      live[id] = loc;
    }));
    for (const auto& [id, loc] : live) {
      // Nothing but records written, whole (one whose flush failed may be kept).
      ASSERT_LT(id, written.size()) << "a record that was never written";
      ASSERT_EQ(loc, written[id].loc);
      EXPECT_EQ(file.read_lockfree(loc), written[id].payload);
    }
    for (std::size_t id = 0; id < acked.size(); ++id) {
      const Written& w = acked[id];
      auto got = file.read_lockfree(w.loc);
      ASSERT_TRUE(got.has_value()) << "record " << id << ": " << got.error().to_string();
      EXPECT_EQ(*got, w.payload) << "record " << id;
      // A flushed deletion mark stays; one issued since may or may not.
      if (w.deleted) {
        EXPECT_FALSE(live.count(id)) << "record " << id << " lost its flushed deletion mark";
      } else if (!written[id].deleted) {
        EXPECT_TRUE(live.count(id)) << "record " << id << " lost";
      }
    }
  };
  for_each_power_cut(write, check);
}

// ---- the write-ahead log -------------------------------------------------------

// Batches of one and of several entries, with and without their own flush,
// group flushes, one entry larger than the first zero tail, a batch of many
// short entries longer than it (both written without a tail), and a
// checkpoint:
// what a reopened log replays is a prefix of what was written since the last
// checkpoint (or, when that checkpoint was not acknowledged, of what was
// written before it) that ends with a whole batch and holds every
// acknowledged entry; a batch appended after the restart follows it.
TEST(WalPowerCut, ReplayIsAPrefixOfWholeBatchesHoldingEveryAcknowledgedEntry) {
  std::vector<std::vector<WalEntry>> epochs;  // entries written, per checkpoint epoch
  std::vector<std::set<std::size_t>> ends;    // entry counts at batch ends, per epoch
  std::vector<std::size_t> acked;             // entries acknowledged, per epoch
  bool checkpoint_acked = false;
  auto write = [&](const stdfs::path& root) {
    epochs.assign(1, {});
    ends.assign(1, {0});
    acked.assign(1, 0);
    checkpoint_acked = false;
    auto opened = Wal::open_with_encryption(root / "db" / "users.wal");
    if (!opened) return;
    Wal& wal = **opened;
    std::uint64_t id = 0;
    auto batch = [&](std::size_t n, std::size_t len, int flush) {
      std::vector<WalEntry> entries;
      for (std::size_t i = 0; i < n; ++i) {
        ++id;
        entries.push_back(id % 4 == 0 ? WalEntry::remove(id, 0)
                                      : WalEntry::update(id, id % 3, doc(id, 0, len)));
      }
      // A batch in flight at the cut may be on disk even though its append
      // reports the failure: nobody would have been told.
      epochs.back().insert(epochs.back().end(), entries.begin(), entries.end());
      ends.back().insert(epochs.back().size());
      if (!wal.append_entries_locked(entries, flush == 1)) return false;
      if (flush == 2 && !wal.sync_shared()) return false;
      if (flush != 0) acked.back() = epochs.back().size();
      return true;
    };
    if (!batch(2, 40, 1) || !batch(1, 5000, 0) || !batch(3, 100, 2) || !batch(1, 70000, 1) ||
        !batch(200, 400, 1) || !batch(2, 30, 0)) {
      return;
    }
    epochs.emplace_back();
    ends.push_back({0});
    acked.push_back(0);
    if (!wal.checkpoint()) return;
    checkpoint_acked = true;
    if (!batch(2, 60, 1) || !batch(1, 6000, 2)) return;
    (void)batch(1, 20, 0);
  };
  auto check = [&](const stdfs::path& root) {
    const stdfs::path path = root / "db" / "users.wal";
    std::vector<WalEntry> got;
    {
      testing::internal::CaptureStderr();  // replay stops at the torn end with a "[wal]" line
      auto opened = Wal::open_with_encryption(path);
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      auto recs = (*opened)->scan(UINT64_MAX);
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(recs.has_value());
      EXPECT_EQ(err.find("set aside"), std::string::npos) << err;
      for (WalRecord& r : *recs) got.push_back(std::move(r).to_entry());
      ASSERT_TRUE((*opened)->append_entries_locked(std::vector{WalEntry::remove(999, 0)}, true));
    }
    auto prefix_of = [&](std::size_t epoch) {
      const auto& w = epochs[epoch];
      return got.size() >= acked[epoch] && ends[epoch].contains(got.size()) &&
             std::equal(got.begin(), got.end(), w.begin());
    };
    const std::size_t last = epochs.size() - 1;
    const bool ok = prefix_of(last) || (last > 0 && !checkpoint_acked && prefix_of(last - 1));
    EXPECT_TRUE(ok) << got.size()
                    << " entries replayed, not a prefix of whole batches holding every "
                       "acknowledged one";
    // The batch appended after the restart follows them, and nothing else does.
    auto again = Wal::open_with_encryption(path);
    ASSERT_TRUE(again.has_value());
    auto recs = (*again)->scan(UINT64_MAX);
    ASSERT_TRUE(recs.has_value());
    ASSERT_EQ(recs->size(), got.size() + 1);
    EXPECT_EQ(recs->back().doc_id, 999u);
  };
  PowerCutOptions options;
  options.seeds = 8;
  for_each_power_cut(write, check, options);
}

// ---- the commit log ---------------------------------------------------------------

// The commit log in `root`/db reads back as one of `sets` from index `acked`
// on: never older than the last acknowledged set, never one it was not asked
// to hold.
void expect_one_of(const stdfs::path& root, const std::vector<tx_log::IdSet>& sets, std::size_t acked) {
  auto opened = TxCommitLog::open(root / "db");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  auto got = (*opened)->read_committed();
  ASSERT_TRUE(got.has_value());
  bool found = false;
  for (std::size_t i = acked; i < sets.size() && !found; ++i) found = sets[i] == *got;
  EXPECT_TRUE(found) << got->size() << " ids, a set older than the acknowledged one or never written whole";
}

// Marks awaited one by one, a clear, more marks: the set read back is one the
// log wrote, no older than the last acknowledged one.
TEST(CommitLogPowerCut, CommittedSetIsOneWrittenNoOlderThanTheLastAcknowledged) {
  std::vector<tx_log::IdSet> sets;  // the sets the log was asked to hold, in order
  std::size_t acked = 0;            // index in `sets` of the last acknowledged one
  auto write = [&](const stdfs::path& root) {
    sets.assign(1, {});
    acked = 0;
    auto opened = TxCommitLog::open(root / "db");
    if (!opened) return;
    TxCommitLog& log = **opened;
    auto step = [&](auto&& change, auto&& request) {
      tx_log::IdSet next = sets.back();
      change(next);
      sets.push_back(std::move(next));
      if (!request()) return false;
      acked = sets.size() - 1;
      return true;
    };
    auto mark = [&](std::uint64_t id) {
      return step([&](tx_log::IdSet& s) { s.insert(id); }, [&]() -> Status {
        auto rx = log.mark_committed_async(id);
        if (!rx) return fail(rx.error());
        return tx_log::await_mark(*rx);
      });
    };
    for (std::uint64_t id = 1; id <= 4; ++id) {
      if (!mark(id)) return;
    }
    if (!step([](tx_log::IdSet& s) { s.clear(); }, [&] { return log.clear(); })) return;
    for (std::uint64_t id = 10; id <= 12; ++id) {
      if (!mark(id)) return;
    }
  };
  auto check = [&](const stdfs::path& root) { expect_one_of(root, sets, acked); };
  for_each_power_cut(write, check);
}

// Batches of the appended format, from a file of the older layout (rewritten
// at the first change) through a clear and a removal large enough to compact
// the file: what a restart reads is the set after some batch, never one
// before the last acknowledged batch, and never part of a batch (the marks of
// one batch, taken in ticket order, are one record).
TEST(CommitLogPowerCut, BatchesSurviveWholeInOrderAcrossRewrites) {
  std::vector<tx_log::IdSet> sets;  // the set after each batch, in order
  std::size_t acked = 0;            // index in `sets` of the last acknowledged batch
  auto write = [&](const stdfs::path& root) {
    sets.assign(1, {1, 2});
    acked = 0;
    if (!fs::create_directories(root / "db")) return;
    // Version 1: "HLTX", 1, reserved, ids 1 and 2.
    if (!fs::write_file_durable(root / "db" / TxCommitLog::kFileName,
                                test::from_hex("484c545801000000" "0100000000000000" "0200000000000000"))) {
      return;
    }
    auto opened = TxCommitLog::open(root / "db");
    if (!opened) return;
    TxCommitLog& log = **opened;
    // Sends one batch and waits for every reply; true when all succeeded.
    auto batch = [&](auto&& change, std::vector<tx_log::Cmd> cmds,
                     std::vector<reply::Receiver<Status>> replies) {
      tx_log::IdSet next = sets.back();
      change(next);
      sets.push_back(std::move(next));
      if (!log.send(std::move(cmds))) return false;
      bool ok = true;
      for (auto& r : replies) ok = tx_log::await_mark(r).has_value() && ok;
      if (ok) acked = sets.size() - 1;
      return ok;
    };
    auto marks = [&](std::vector<std::uint64_t> ids) {
      std::vector<tx_log::Cmd> cmds;
      std::vector<reply::Receiver<Status>> replies;
      for (std::uint64_t id : ids) {
        auto [tx, rx] = reply::channel<Status>();
        cmds.emplace_back(tx_log::MarkCommitted{id, std::move(tx)});
        replies.push_back(std::move(rx));
      }
      return batch([&](tx_log::IdSet& s) { s.insert(ids.begin(), ids.end()); }, std::move(cmds),
                   std::move(replies));
    };
    auto one = [&](auto&& change, auto cmd_of) {
      auto [tx, rx] = reply::channel<Status>();
      std::vector<tx_log::Cmd> cmds;
      cmds.emplace_back(cmd_of(std::move(tx)));
      std::vector<reply::Receiver<Status>> replies;
      replies.push_back(std::move(rx));
      return batch(change, std::move(cmds), std::move(replies));
    };
    if (!marks({3}) || !marks({4, 5, 6})) return;
    if (!one([](tx_log::IdSet& s) { s.clear(); },
             [](reply::Sender<Status> r) { return tx_log::Cmd(tx_log::Clear{std::move(r)}); })) {
      return;
    }
    if (!marks({7})) return;
    // Removals of ids that are not there, a large record: the file
    // is rewritten after this batch.
    std::vector<std::uint64_t> absent;
    for (std::uint64_t id = 1000; absent.size() * 8 <= TxCommitLog::kCompactBytes; ++id) absent.push_back(id);
    if (!one([](tx_log::IdSet&) {},
             [&](reply::Sender<Status> r) {
               return tx_log::Cmd(tx_log::RemoveCommittedMany{absent, std::move(r)});
             })) {
      return;
    }
    if (!marks({8}) || !marks({9, 10})) return;
  };
  auto check = [&](const stdfs::path& root) {
    if (acked == 0 && !stdfs::exists(root / "db" / TxCommitLog::kFileName)) return;  // cut before it was written
    expect_one_of(root, sets, acked);
  };
  for_each_power_cut(write, check);
}

}  // namespace
}  // namespace halden
