// Power cuts at every point of rewrites of the index files: the mapped index
// file (".mfidx") and the two index caches (".fidx", ".cidx") are always one
// whole version that was written, no older than the last acknowledged one
// (see power_cut.h).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "index/index_persist.h"
#include "index/mmap_field_index.h"
#include "power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using IV = IndexValue;
using test::for_each_power_cut;

// The ids of the values 0 to 4.
using Answers = std::vector<OrderedIds>;

// The ids held under each of the values 0 to 4 act as the fingerprint of one index version, and
// check compares these fingerprints rather than file bytes.
Answers answers(const MmapFieldIndex& idx) {
  Answers out;
  for (std::int64_t v = 0; v < 5; ++v) out.push_back(idx.find_eq(IV::integer(v)));
  return out;
}

TEST(IndexFilePowerCut, MappedIndexFileIsAWholeVersionNoOlderThanTheAcknowledgedOne) {
  std::vector<Answers> versions;
  std::optional<std::size_t> acked;
  auto write = [&](const stdfs::path& root) {
    // Cleared first so versions and acked describe only the current run of write, whatever an
    // earlier run left behind.
    versions.clear();
    acked.reset();
    // When the directory cannot be made, nothing is acknowledged, and check then expects the index
    // file to be absent.
    if (!fs::create_directories(root / "db")) return;
    MmapFieldIndex idx(root / "db" / "c.f.mfidx", "f", false);
    std::uint64_t id = 0;
    for (int round = 0; round < 4; ++round) {
      // Enough ids that the file spans pages.
      for (int i = 0; i < 300; ++i, ++id) idx.insert_raw(id, IV::integer(static_cast<std::int64_t>(id % 5)));
      // Round r removes the ids congruent to r modulo 7 among all ids so far, so each round's
      // version differs. In round 1, id 8 (value 3) goes, removed with {"f":3}, the value it was
      // inserted with.
      for (std::uint64_t gone = round; gone < id; gone += 7) {
        idx.remove_value(gone, test::parse_json("{\"f\":" + std::to_string(gone % 5) + "}"));
      }
      // The fingerprint is taken before persist, so a version whose persist never returned still
      // counts as one that was written.
      versions.push_back(answers(idx));
      if (!idx.persist()) return;
      // Only a persist that returned true advances acked, to the index of the version just saved.
      acked = versions.size() - 1;
    }
  };
  auto check = [&](const stdfs::path& root) {
    auto idx = MmapFieldIndex::open(root / "db" / "c.f.mfidx");
    // With nothing acknowledged, a missing file is acceptable and must fail with exactly this
    // message. A file that does open falls through and must match one of the versions.
    if (!acked) {
      if (!idx) {
        EXPECT_EQ(idx.error().to_string(), "io error: cannot read the field index file " +
                                               (root / "db" / "c.f.mfidx").string() +
                                               ": No such file or directory (os error 2)");
        return;
      }
    }
    ASSERT_TRUE(idx.has_value()) << idx.error().to_string();
    const Answers got = answers(*idx);
    bool found = false;
    // Any version from the acknowledged one onward passes, since a later persist may have reached
    // the disk before the cut. With no acknowledgement the search starts at version 0.
    for (std::size_t v = acked.value_or(0); v < versions.size() && !found; ++v) found = versions[v] == got;
    EXPECT_TRUE(found) << "the index file holds no version written since the acknowledged one";
  };
  for_each_power_cut(write, check);
}

// The two caches of one collection, saved in turn with keys that name the
// version: each loads with exactly one version's keys, that version's content.
TEST(IndexFilePowerCut, IndexCachesAreAWholeVersionNoOlderThanTheAcknowledgedOne) {
  std::optional<std::uint64_t> acked_f, acked_c;  // last acknowledged versions
  std::uint64_t tried = 0;                        // versions 1..tried were attempted
  // Version v holds 200*v ids, all with value v, so a count of 200*v under v shows the loaded
  // content belongs to the same version as the keys.
  auto field_version = [](std::uint64_t v) {
    PagedFieldIndex idx = PagedFieldIndex::new_memory("a", false);
    for (std::uint64_t id = 0; id < 200 * v; ++id) idx.insert_raw(id, IV::integer(static_cast<std::int64_t>(v)));
    return idx;
  };
  // Likewise, 100*v entries with a equal to v identify the composite cache's version.
  auto composite_version = [](std::uint64_t v) {
    CompositeIndex idx({"a", "b"});
    for (std::uint64_t id = 0; id < 100 * v; ++id) {
      idx.insert_value(id, test::parse_json("{\"a\":" + std::to_string(v) + ",\"b\":\"x\"}"));
    }
    return idx;
  };
  auto write = [&](const stdfs::path& root) {
    acked_f.reset();
    acked_c.reset();
    tried = 0;
    if (!fs::create_directories(root / "db")) return;
    for (std::uint64_t v = 1; v <= 3; ++v) {
      tried = v;
      const PagedFieldIndex f = field_version(v);
      // The version number is passed as both keys. The field cache is saved and acknowledged
      // before the composite one, so after a cut acked_c may trail acked_f by one.
      if (!index_persist::save_field_indexes(root / "db" / "c.fidx", {&f}, v, v)) return;
      acked_f = v;
      const CompositeIndex c = composite_version(v);
      if (!index_persist::save_composite_indexes(root / "db" / "c.cidx", {&c}, v, v)) return;
      acked_c = v;
    }
  };
  auto check = [&](const stdfs::path& root) {
    std::vector<std::uint64_t> fields, composites;
    // Each attempted version's keys are tried in turn, and a cache that loads must also hold that
    // version's content.
    for (std::uint64_t v = 1; v <= tried; ++v) {
      if (auto f = index_persist::load_field_indexes(root / "db" / "c.fidx", v, v)) {
        fields.push_back(v);
        ASSERT_EQ(f->size(), 1u);
        EXPECT_EQ((*f)[0].count_eq(IV::integer(static_cast<std::int64_t>(v))), 200 * v);
      }
      if (auto c = index_persist::load_composite_indexes(root / "db" / "c.cidx", v, v)) {
        composites.push_back(v);
        ASSERT_EQ(c->size(), 1u);
        std::uint64_t n = 0;
        (*c)[0].for_each_prefix_desc({IV::integer(static_cast<std::int64_t>(v))}, [&](std::uint64_t) {
          ++n;
          return true;
        });
        EXPECT_EQ(n, 100 * v);
      }
    }
    // An empty result passes only when nothing of that cache was acknowledged; otherwise exactly
    // one version must load, no older than the acknowledged one. Example: a cut while saving the
    // composite cache of version 2 leaves acked_c at 1, so loading {1} or {2} passes and {1, 2}
    // fails.
    auto one_from = [](const std::vector<std::uint64_t>& loaded, std::optional<std::uint64_t> acked) {
      if (loaded.empty()) return !acked.has_value();
      return loaded.size() == 1 && loaded[0] >= acked.value_or(0);
    };
    EXPECT_TRUE(one_from(fields, acked_f)) << fields.size() << " field cache versions load";
    EXPECT_TRUE(one_from(composites, acked_c)) << composites.size() << " composite cache versions load";
  };
  for_each_power_cut(write, check);
}

}  // namespace
}  // namespace halden
