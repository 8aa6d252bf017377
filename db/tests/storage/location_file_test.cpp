// The saved location map of a disk-first record store: an open loads it
// instead of walking the record file, and any doubt about it sends the open
// back to the whole walk with the same result.
#include "storage/location_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/btree_storage.h"
#include "btree_storage_support.h"
#include "power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::doc;
using test::key_of;
using test::read_all;
using test::TempDir;
using test::write_all;

StorageOptions disk_opts() {
  StorageOptions o;
  o.disk_first = true;
  o.auto_compact = false;
  return o;
}

std::unique_ptr<BTreeStorage> open_store(const stdfs::path& dir,
                                         std::shared_ptr<const EncryptionKey> key = nullptr) {
  auto r = BTreeStorage::open_with_options("c", dir, std::move(key), disk_opts());
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    return nullptr;
  }
  return std::move(*r);
}

using Contents = std::map<std::uint64_t, Bytes>;

Contents contents(const BTreeStorage& s) {
  Contents out;
  EXPECT_TRUE(s.scan_all_while([&](std::uint64_t id, ByteView b) -> Result<bool> {
    out.emplace(id, Bytes(b.begin(), b.end()));
    return true;
  }));
  return out;
}

// What the store in `dir` holds when opened by walking the whole record file:
// a copy of the directory without the saved map.
Contents walked_contents(const stdfs::path& dir, std::shared_ptr<const EncryptionKey> key = nullptr) {
  TempDir copy;
  stdfs::copy(dir, copy.path(), stdfs::copy_options::recursive);
  stdfs::remove(copy.path() / "c.bloc");
  auto s = open_store(copy.path(), std::move(key));
  EXPECT_EQ(s->open_walked_from(), 0u);
  return contents(*s);
}

// Inserts ids [from, to) with value `v`.
void put(BTreeStorage& s, std::uint64_t from, std::uint64_t to, const std::string& v) {
  for (std::uint64_t id = from; id < to; ++id) ASSERT_TRUE(s.insert(id, doc(id, v + std::to_string(id))));
}

void erase(BTreeStorage& s, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t id = from; id < to; ++id) ASSERT_TRUE(s.remove(id));
}

// A store of ids 1..199, some of them rewritten and some removed, saved with
// its map.
void fill(const stdfs::path& dir, std::shared_ptr<const EncryptionKey> key = nullptr) {
  auto s = open_store(dir, key);
  put(*s, 1, 200, "first ");
  ASSERT_TRUE(s->persist());
  put(*s, 20, 40, "second ");
  erase(*s, 60, 70);
  ASSERT_TRUE(s->persist_with_locations());
}

TEST(LocationFile, ReopenLoadsTheSavedMapAndWalksOnlyWhatFollowsIt) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    TempDir dir;
    const auto key = sealed ? key_of(7) : nullptr;
    fill(dir.path(), key);
    ASSERT_TRUE(stdfs::exists(dir.path() / "c.bloc"));
    const std::uint64_t saved_at = stdfs::file_size(dir.path() / "c.bdat");
    const Contents expected = walked_contents(dir.path(), key);
    ASSERT_EQ(expected.size(), 189u);

    auto s = open_store(dir.path(), key);
    EXPECT_EQ(s->open_walked_from(), saved_at);
    EXPECT_EQ(contents(*s), expected);
    EXPECT_EQ(s->count(), expected.size());
    // Records appended behind the map (here flushed, as a log replay would
    // leave them) are walked on top of it.
    put(*s, 150, 250, "third ");
    ASSERT_TRUE(s->persist());
    s.reset();
    const Contents grown = walked_contents(dir.path(), key);
    ASSERT_EQ(grown.size(), 239u);
    s = open_store(dir.path(), key);
    EXPECT_EQ(contents(*s), grown);
  }
}

TEST(LocationFile, EveryCheckpointedStateReopensAsTheWalkFindsIt) {
  // Each step changes the store, saves the map, and reopens from it.
  const std::vector<std::function<void(BTreeStorage&)>> steps = {
      [](BTreeStorage& s) { put(s, 1, 100, "a"); },
      [](BTreeStorage& s) { put(s, 10, 30, "b"); },
      [](BTreeStorage& s) { erase(s, 40, 55); },
      [](BTreeStorage& s) {
        put(s, 100, 130, "c");
        erase(s, 5, 8);
        put(s, 41, 43, "back");
      },
      [](BTreeStorage&) {},
  };
  TempDir dir;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    auto s = open_store(dir.path());
    if (i > 0) {
      EXPECT_GT(s->open_walked_from(), 0u);
    }
    steps[i](*s);
    ASSERT_TRUE(s->persist_with_locations());
    s.reset();
    const Contents expected = walked_contents(dir.path());
    s = open_store(dir.path());
    EXPECT_GT(s->open_walked_from(), 0u);
    EXPECT_EQ(contents(*s), expected);
  }
}

using Shard = std::vector<location_file::Entry>;

// Rewrites the saved map with each shard's entries changed by `change`, the
// checksums made valid again.
void rewrite_shards(const stdfs::path& dir, const std::function<void(Shard&)>& change) {
  const Bytes image = read_all(dir / "c.bloc");
  auto parsed = location_file::parse(image, BTreeStorage::kScanParts);
  ASSERT_TRUE(parsed);
  std::vector<Shard> shards(BTreeStorage::kScanParts);
  for (std::size_t k = 0; k < shards.size(); ++k) {
    const std::size_t n = parsed->shards[k].size() / location_file::kEntryBytes;
    for (std::size_t i = 0; i < n; ++i) {
      shards[k].push_back(location_file::entry_at(parsed->shards[k], i));
    }
    change(shards[k]);
  }
  write_all(dir / "c.bloc", location_file::encode(parsed->point, shards));
}

// Every shard's locations moved by one entry: checksums valid, locations wrong.
void shift_locations(const stdfs::path& dir) {
  rewrite_shards(dir, [](Shard& shard) {
    const Shard was = shard;
    for (std::size_t i = 0; i < shard.size(); ++i) shard[i].loc = was[(i + 1) % was.size()].loc;
  });
}

void flip(const stdfs::path& p, std::uint64_t offset) {
  Bytes b = read_all(p);
  ASSERT_LT(offset, b.size());
  b[offset] ^= 0x40;
  write_all(p, b);
}

struct Doubt {
  const char* name;
  std::function<void(const stdfs::path& dir)> damage;
};

TEST(LocationFile, ASavedMapInDoubtIsRemovedAndTheOpenWalksTheWholeFile) {
  const std::vector<Doubt> cases = {
      {"cut short", [](const stdfs::path& d) { stdfs::resize_file(d / "c.bloc", 1000); }},
      {"empty", [](const stdfs::path& d) { stdfs::resize_file(d / "c.bloc", 0); }},
      {"byte of the resume point flipped", [](const stdfs::path& d) { flip(d / "c.bloc", 9); }},
      {"byte of the shard table flipped", [](const stdfs::path& d) { flip(d / "c.bloc", 44); }},
      {"byte of an entry flipped",
       [](const stdfs::path& d) { flip(d / "c.bloc", stdfs::file_size(d / "c.bloc") - 30); }},
      {"locations that do not name their records", shift_locations},
      {"an id twice in a shard (the other entries in another order)",
       [](const stdfs::path& d) {
         rewrite_shards(d, [](Shard& shard) {
           std::reverse(shard.begin(), shard.end());
           if (shard.size() > 2) shard[1] = shard[2];
         });
       }},
      {"from another record file",
       [](const stdfs::path& d) {
         TempDir other;
         auto s = open_store(other.path());
         put(*s, 1, 200, "other ");
         ASSERT_TRUE(s->persist_with_locations());
         s.reset();
         stdfs::copy_file(other.path() / "c.bloc", d / "c.bloc",
                          stdfs::copy_options::overwrite_existing);
       }},
      {"record file flushed again after it was saved",
       [](const stdfs::path& d) {
         const Bytes saved = read_all(d / "c.bloc");
         auto s = open_store(d);
         put(*s, 300, 310, "later ");
         ASSERT_TRUE(s->persist());
         s.reset();
         write_all(d / "c.bloc", saved);
       }},
      {"record file cut before the point it covers",
       [](const stdfs::path& d) {
         stdfs::resize_file(d / "c.bdat", stdfs::file_size(d / "c.bdat") - 30);
       }},
      {"a record before the point marked deleted by a repair",
       [](const stdfs::path& d) {
         // The 100th live record.
         const Bytes bdat = read_all(d / "c.bdat");
         std::uint64_t pos = 0;
         for (int live = 0; pos < bdat.size();) {
           const std::uint32_t n = le::load<std::uint32_t>(bdat.data() + pos + 1);
           if (bdat[pos] == 0 && ++live == 100) break;
           pos += 5 + n;
         }
         test::overwrite_at(d / "c.bdat", pos, Bytes{0x01});
       }},
  };
  for (const Doubt& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fill(dir.path());
    c.damage(dir.path());
    if (::testing::Test::HasFatalFailure()) return;
    const Contents expected = walked_contents(dir.path());
    auto s = open_store(dir.path());
    EXPECT_EQ(s->open_walked_from(), 0u);
    EXPECT_EQ(contents(*s), expected);
    EXPECT_FALSE(stdfs::exists(dir.path() / "c.bloc"));
  }
}

TEST(LocationFile, AMapWrittenInAnotherOrderIsStillUsed) {
  // Shards were once written in the map's own order, not by id.
  TempDir dir;
  fill(dir.path());
  rewrite_shards(dir.path(), [](Shard& shard) { std::reverse(shard.begin(), shard.end()); });
  const Contents expected = walked_contents(dir.path());
  auto s = open_store(dir.path());
  EXPECT_GT(s->open_walked_from(), 0u);
  EXPECT_EQ(s->count(), expected.size());
  EXPECT_EQ(contents(*s), expected);
}

TEST(LocationFile, PointOperationsBeforeAnyWalkSeeTheWholeMap) {
  // The saved shards are loaded as operations reach them: every answer is
  // the one a store loaded whole gives.
  TempDir dir;
  fill(dir.path());
  auto s = open_store(dir.path());
  ASSERT_GT(s->open_walked_from(), 0u);
  EXPECT_EQ(s->count(), 189u);
  EXPECT_EQ(s->largest_key(), 199u);
  EXPECT_FALSE(s->contains_key(65));
  EXPECT_EQ(s->get(30).value(), doc(30, "second 30"));
  ASSERT_TRUE(s->remove(199));
  EXPECT_EQ(s->largest_key(), 198u);
  put(*s, 65, 66, "back ");
  put(*s, 10, 11, "again ");
  EXPECT_EQ(s->count(), 189u);
  for (std::uint64_t id = 1; id < 200; ++id) {
    EXPECT_EQ(s->contains_key(id), id != 199 && (id < 60 || id >= 70 || id == 65)) << id;
  }
  const Contents held = contents(*s);
  EXPECT_EQ(held.size(), 189u);
  EXPECT_EQ(held.at(65), doc(65, "back 65"));
  EXPECT_EQ(held.at(10), doc(10, "again 10"));
  EXPECT_EQ(held.at(30), doc(30, "second 30"));
}

TEST(LocationFile, ThreadsReachingUnloadedShardsAtOnceSeeEveryId) {
  // Readers look ids up in shards not loaded yet (in the saved entries) while
  // a writer's inserts and a walk load the same shards.
  TempDir dir;
  {
    auto s = open_store(dir.path());
    put(*s, 1, 2000, "v");
    ASSERT_TRUE(s->persist_with_locations());
  }
  auto s = open_store(dir.path());
  ASSERT_GT(s->open_walked_from(), 0u);
  std::atomic<std::size_t> found{0}, absent{0};
  std::atomic<int> ready{0};
  auto start_together = [&] {
    ++ready;
    while (ready.load() < 6) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      start_together();
      for (std::uint64_t id = 1 + t; id < 2000; id += 4) {
        const std::optional<Bytes> got = s->get(id).value();
        found += got == doc(id, "v" + std::to_string(id));
        absent += !s->contains_key(id + 10000);
      }
    });
  }
  threads.emplace_back([&] {
    start_together();
    for (std::uint64_t id = 2000; id < 2400; ++id) {
      ASSERT_TRUE(s->insert(id, doc(id, "w" + std::to_string(id))));
    }
  });
  start_together();
  std::size_t walked = 0;
  s->scan_keys([&](std::uint64_t) { ++walked; });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found.load(), 1999u);
  EXPECT_EQ(absent.load(), 1999u);
  EXPECT_GE(walked, 1999u);
  EXPECT_EQ(s->count(), 2399u);
  EXPECT_EQ(s->get(2399).value(), doc(2399, "w2399"));
}

TEST(LocationFile, LookupsBeforeAnyLoadAnswerAsTheLoadedMap) {
  // Ids below, between and above those a shard holds, before anything loads
  // a shard and after a walk has loaded them all.
  TempDir dir;
  {
    auto s = open_store(dir.path());
    for (std::uint64_t id = 3; id < 3000; id += 3) {
      ASSERT_TRUE(s->insert(id, doc(id, "v" + std::to_string(id))));
    }
    ASSERT_TRUE(s->persist_with_locations());
  }
  auto s = open_store(dir.path());
  ASSERT_GT(s->open_walked_from(), 0u);
  auto answers = [&] {
    std::vector<std::optional<Bytes>> out;
    for (std::uint64_t id = 0; id < 3010; ++id) out.push_back(s->get(id).value());
    out.push_back(s->get(std::numeric_limits<std::uint64_t>::max()).value());
    return out;
  };
  const std::vector<std::optional<Bytes>> before = answers();
  for (std::uint64_t id = 0; id < 3010; ++id) {
    const bool held = id % 3 == 0 && id > 0 && id < 3000;
    EXPECT_EQ(before[id], held ? std::optional<Bytes>(doc(id, "v" + std::to_string(id)))
                               : std::nullopt)
        << id;
  }
  EXPECT_EQ(before.back(), std::nullopt);
  s->scan_keys([](std::uint64_t) {});
  EXPECT_EQ(answers(), before);
}

TEST(LocationFile, GoesBeforeTheFirstChangeOfTheBytesItDescribes) {
  // A removal marks a record before the saved point; a replaced record is
  // marked at the next flush; a compaction replaces the file. The map is
  // gone from the disk before each, and the next save brings it back.
  const std::vector<std::pair<const char*, std::function<void(BTreeStorage&)>>> changes = {
      {"removal", [](BTreeStorage& s) { erase(s, 10, 11); }},
      {"replacement, then a flush",
       [](BTreeStorage& s) {
         put(s, 10, 11, "new ");
         ASSERT_TRUE(s.persist());
       }},
      {"compaction", [](BTreeStorage& s) { ASSERT_TRUE(s.compact()); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TempDir dir;
    fill(dir.path());
    auto s = open_store(dir.path());
    ASSERT_GT(s->open_walked_from(), 0u);
    change(*s);
    EXPECT_FALSE(stdfs::exists(dir.path() / "c.bloc"));
    ASSERT_TRUE(s->persist_with_locations());
    EXPECT_TRUE(stdfs::exists(dir.path() / "c.bloc"));
    const Contents held = contents(*s);
    s.reset();
    s = open_store(dir.path());
    EXPECT_GT(s->open_walked_from(), 0u);
    EXPECT_EQ(contents(*s), held);
    EXPECT_EQ(walked_contents(dir.path()), held);
  }
}


// The image of a saved map in the layout written before maps carried a
// token (version 1), with the same point and entries.
Bytes without_token(const Bytes& image) {
  Bytes old(image.begin(), image.begin() + location_file::kOldHeaderBytes);
  le::store<std::uint16_t>(old.data() + 4, location_file::kOldVersion);
  old.insert(old.end(), image.begin() + location_file::kHeaderBytes, image.end());
  std::uint32_t crc = crypto::crc32(ByteView(old.data(), 36));
  crc = crypto::crc32(ByteView(old.data() + location_file::kOldHeaderBytes, 8 * BTreeStorage::kScanParts), crc);
  le::store<std::uint32_t>(old.data() + 36, crc);
  return old;
}

// 1,000 documents of about 400 bytes, saved with their map: a record file
// whose middle neither end's checked 64 KiB covers.
void fill_large(const stdfs::path& dir) {
  auto s = open_store(dir);
  std::uint64_t x = 88172645463325252ull;  // values that do not compress
  for (std::uint64_t id = 1; id <= 1000; ++id) {
    std::string v(380, ' ');
    for (char& ch : v) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      ch = static_cast<char>('a' + x % 26);
    }
    ASSERT_TRUE(s->insert(id, doc(id, v)));
  }
  ASSERT_TRUE(s->persist_with_locations());
  ASSERT_GT(stdfs::file_size(dir / "c.bdat"), 3 * Storage::kResumeCheckBytes);
}

// A map kept aside and put back after the record file changed, another
// collection's map over the same documents, or a map of the layout without
// a token: none is believed, and the open finds what a walk of the whole
// file finds (a removed document stays removed).
TEST(LocationFile, AnOldMapPutBackOrAnotherCollectionsMapIsNeverBelieved) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& dir)> change;  // after the map was kept
    std::function<Bytes(const Bytes& kept)> put_back;
    std::optional<std::uint64_t> removed;  // an id that must stay removed
  };
  const auto kept_as_it_was = [](const Bytes& kept) { return kept; };
  const auto reopened = [](const stdfs::path& dir, const std::function<void(BTreeStorage&)>& f,
                           bool save_map) {
    auto s = open_store(dir);
    ASSERT_GT(s->open_walked_from(), 0u);
    f(*s);
    ASSERT_TRUE(save_map ? s->persist_with_locations() : s->persist());
  };
  const std::vector<Case> cases = {
      {"a remove, then a clean close",
       [&](const stdfs::path& d) { reopened(d, [](BTreeStorage& s) { erase(s, 501, 502); }, true); },
       kept_as_it_was, 501},
      {"a remove, then a close without a new map",
       [&](const stdfs::path& d) { reopened(d, [](BTreeStorage& s) { erase(s, 501, 502); }, false); },
       kept_as_it_was, 501},
      {"an update, then a clean close",
       [&](const stdfs::path& d) { reopened(d, [](BTreeStorage& s) { put(s, 500, 501, "new "); }, true); },
       kept_as_it_was, std::nullopt},
      {"a remove, then a compaction",
       [&](const stdfs::path& d) {
         reopened(d, [](BTreeStorage& s) {
           erase(s, 501, 502);
           ASSERT_TRUE(s.compact());
         }, true);
       },
       kept_as_it_was, 501},
      {"another collection's map over the same documents",
       [](const stdfs::path&) {},
       [](const Bytes&) {
         TempDir other;
         fill_large(other.path());
         return read_all(other.path() / "c.bloc");
       },
       std::nullopt},
      {"a map of the layout without a token", [](const stdfs::path&) {}, without_token,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fill_large(dir.path());
    const Bytes kept = read_all(dir.path() / "c.bloc");
    c.change(dir.path());
    if (::testing::Test::HasFatalFailure()) return;
    write_all(dir.path() / "c.bloc", c.put_back(kept));
    const Contents expected = walked_contents(dir.path());
    auto s = open_store(dir.path());
    EXPECT_EQ(s->open_walked_from(), 0u);
    EXPECT_EQ(s->count(), expected.size());
    EXPECT_EQ(contents(*s), expected);
    if (c.removed) {
      EXPECT_FALSE(s->contains_key(*c.removed));
      EXPECT_FALSE(expected.contains(*c.removed));
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "c.bloc"));
    // A compaction after such an open keeps what the walk found.
    ASSERT_TRUE(s->compact());
    s.reset();
    s = open_store(dir.path());
    EXPECT_EQ(contents(*s), expected);
  }
}


// Power cuts at every point of a run that opens from the map, removes
// documents and checkpoints: whatever the cut left on disk (the old map, a
// revocation or not), the open finds what a walk of the whole file finds,
// and removals acknowledged by a checkpoint stay removed.
TEST(LocationFile, PowerCutsAroundARemovalNeverBringBackWhatTheWalkDoesNotFind) {
  bool filled = false, removed = false;
  const auto write = [&](const stdfs::path& dir) {
    filled = removed = false;
    {
      auto s = BTreeStorage::open_with_options("c", dir, nullptr, disk_opts());
      if (!s) return;
      // Values that do not compress: the removed records lie between the
      // 64 KiB at either end of the file.
      std::uint64_t x = 88172645463325252ull;
      std::vector<std::pair<std::uint64_t, Bytes>> records;
      for (std::uint64_t id = 1; id <= 250; ++id) {
        std::string v(700, ' ');
        for (char& ch : v) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          ch = static_cast<char>('a' + x % 26);
        }
        records.emplace_back(id, doc(id, v));
      }
      if (!(*s)->insert_many(records)) return;
      if (!(*s)->persist_with_locations()) return;
      filled = true;
    }
    auto s = BTreeStorage::open_with_options("c", dir, nullptr, disk_opts());
    if (!s) return;
    for (std::uint64_t id = 120; id < 130; ++id) {
      if (!(*s)->remove(id)) return;
    }
    if (!(*s)->persist_with_locations()) return;
    removed = true;
  };
  const auto check = [&](const stdfs::path& dir) {
    const Contents expected = walked_contents(dir);
    auto s = open_store(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(contents(*s), expected);
    EXPECT_EQ(s->count(), expected.size());
    if (filled) {
      EXPECT_GE(expected.size(), 240u);
    }
    if (removed) {
      EXPECT_EQ(expected.size(), 240u);
      for (std::uint64_t id = 120; id < 130; ++id) EXPECT_FALSE(s->contains_key(id)) << id;
    }
  };
  const std::uint64_t points = test::for_each_power_cut(write, check, {.seeds = 4});
  EXPECT_GT(points, 20u);
}

TEST(LocationFile, ImageRoundTripsAndRefusesAnotherShardCount) {
  std::vector<std::vector<location_file::Entry>> shards(4);
  shards[1] = {{7, {21, 30}}, {9, {56, 4}}};
  shards[3] = {{1, {100, 1}}};
  const Storage::ResumePoint point{120, 0x11223344, 0x55667788};
  const Bytes image = location_file::encode(point, shards);
  EXPECT_EQ(image.size(), location_file::kHeaderBytes + 8 * 4 + 3 * location_file::kEntryBytes);
  auto parsed = location_file::parse(image, 4);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->point, point);
  EXPECT_EQ(parsed->count, 3u);
  for (std::size_t k = 0; k < shards.size(); ++k) {
    EXPECT_TRUE(location_file::shard_intact(*parsed, k));
    ASSERT_EQ(parsed->shards[k].size(), shards[k].size() * location_file::kEntryBytes);
    for (std::size_t i = 0; i < shards[k].size(); ++i) {
      const location_file::Entry e = location_file::entry_at(parsed->shards[k], i);
      EXPECT_EQ(e.id, shards[k][i].id);
      EXPECT_EQ(e.loc, shards[k][i].loc);
    }
  }
  EXPECT_FALSE(location_file::parse(image, 8));
  Bytes longer = image;
  longer.push_back(0);
  EXPECT_FALSE(location_file::parse(longer, 4));
}

}  // namespace
}  // namespace halden
