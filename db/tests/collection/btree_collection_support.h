// Helpers shared by the collection's tests: opening collections, writing
// index metadata and log entries, and the few steps of later operations
// (update in place, checkpoint, index caches) that recovery tests need to set
// up the files a real run leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collection/btree_collection.h"
#include "collection/collection.h"
#include "index/index_persist.h"
#include "storage/codec.h"
#include "test_support.h"

namespace halden {

// Reaches into a collection for what tests must arrange directly.
struct BTreeCollectionTestAccess {
  static void set_after_log(BTreeCollection& c, std::function<void()> f) {
    c.after_log_for_tests_ = std::move(f);
  }
  // Builds a memory-mode field index over the stored records and adds it, as
  // an index creation would.
  static void add_index(BTreeCollection& c, const std::string& field, bool unique) {
    auto idx = c.rebuild_field_index(field, unique);
    ASSERT_TRUE(idx.has_value());
    std::unique_lock lock(c.field_mu_);
    c.field_indexes_.insert_or_assign(field, std::move(*idx));
  }
  static void add_composite(BTreeCollection& c, const std::vector<std::string>& fields) {
    auto idx = c.rebuild_composite_index(fields);
    ASSERT_TRUE(idx.has_value());
    std::unique_lock lock(c.composite_mu_);
    c.composite_indexes_.push_back(std::move(*idx));
  }
  static void add_text_index(BTreeCollection& c, std::vector<std::string> fields) {
    std::unique_lock lock(c.text_mu_);
    c.text_index_.emplace(std::move(fields));
  }
  static void add_vector_index(BTreeCollection& c, std::string field, std::size_t dimension) {
    std::unique_lock lock(c.vector_mu_);
    c.vector_indexes_.emplace(field, VectorIndex(field, dimension, VectorMetric::Euclidean));
  }
  template <class F>
  static void with_text_and_vectors(BTreeCollection& c, F&& f) {
    std::shared_lock text(c.text_mu_);
    std::shared_lock vectors(c.vector_mu_);
    f(c.text_index_, c.vector_indexes_);
  }
  // Runs `f` inside every index build, after the records were read and
  // before the index is installed.
  static void set_during_build(BTreeCollection& c, std::function<void()> f) {
    c.during_build_for_tests_ = std::move(f);
  }
  // The memory-mode entries of a field index (empty when there is none).
  static IndexEntries field_entries(BTreeCollection& c, const std::string& field) {
    std::shared_lock lock(c.field_mu_);
    auto it = c.field_indexes_.find(field);
    return it == c.field_indexes_.end() ? IndexEntries() : it->second.entries();
  }
  // Every entry of a field index in ascending order, in either mode, with
  // its ids (empty when there is no such index).
  static std::vector<std::pair<IndexValue, std::vector<std::uint64_t>>> field_walk(
      BTreeCollection& c, const std::string& field) {
    std::vector<std::pair<IndexValue, std::vector<std::uint64_t>>> out;
    std::shared_lock lock(c.field_mu_);
    auto it = c.field_indexes_.find(field);
    if (it == c.field_indexes_.end()) return out;
    it->second.for_each_entry_asc([&](const IndexValue& v, const DocIdSet& ids) {
      out.emplace_back(v, std::vector<std::uint64_t>());
      ids.for_each([&](std::uint64_t id) {
        out.back().second.push_back(id);
        return true;
      });
      return true;
    });
    return out;
  }
  // Every key of a composite index in ascending order with its ids: of the
  // collection's index on `fields` (empty when there is none), or of `index`.
  using CompositeWalk = std::vector<std::pair<std::vector<IndexValue>, std::vector<std::uint64_t>>>;
  static CompositeWalk composite_entries(const CompositeIndex& index) {
    CompositeWalk out;
    for (const auto& [key, ids] : index.entries()) {
      out.emplace_back(key.values(), std::vector<std::uint64_t>());
      ids.for_each([&](std::uint64_t id) {
        out.back().second.push_back(id);
        return true;
      });
    }
    return out;
  }
  static CompositeWalk composite_entries(BTreeCollection& c, const std::vector<std::string>& fields) {
    std::shared_lock lock(c.composite_mu_);
    for (const CompositeIndex& ci : c.composite_indexes_) {
      if (ci.fields() == fields) return composite_entries(ci);
    }
    return {};
  }
  // Writes the ".fidx" and ".cidx" caches keyed by the current count and
  // next id.
  static void save_caches(BTreeCollection& c) {
    const std::uint64_t count = c.storage_->count();
    const std::uint64_t next = c.peek_next_id();
    std::vector<const PagedFieldIndex*> fields;
    for (const auto& [path, idx] : c.field_indexes_) fields.push_back(&idx);
    std::vector<const CompositeIndex*> composites;
    for (const CompositeIndex& ci : c.composite_indexes_) composites.push_back(&ci);
    ASSERT_TRUE(index_persist::save_field_indexes(c.directory_ / (c.name_ + ".fidx"), fields, count, next));
    ASSERT_TRUE(index_persist::save_composite_indexes(c.directory_ / (c.name_ + ".cidx"), composites,
                                                      count, next));
  }
};

namespace test {

// A filter the test writes itself, parsed; a failure fails the test and gives
// match-all.
inline Query parse_q(std::string_view text) {
  auto q = query::parse_query(parse_json(text));
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().to_string());
  return q ? *q : Query();
}

inline Bytes encode(const Json& doc) {
  auto b = codec::encode_doc(doc);
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes();
}

inline std::optional<StorageOptions> mode(bool disk_first) {
  StorageOptions o;
  o.disk_first = disk_first;
  return o;
}

// Opens a collection; a failure fails the test and gives nullptr.
inline std::shared_ptr<BTreeCollection> open_collection(
    const std::filesystem::path& dir, const std::string& name,
    const tx_log::IdSet* committed = nullptr, std::optional<StorageOptions> options = std::nullopt) {
  auto r = BTreeCollection::open_resolved(name, dir, nullptr, nullptr, options, committed);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// Appends entries to a log file, flushed.
inline void append_to_log(const std::filesystem::path& path, const std::vector<WalEntry>& entries) {
  auto wal = Wal::open_with_encryption(path);
  ASSERT_TRUE(wal.has_value());
  ASSERT_TRUE((*wal)->append_entries_locked(entries, true).has_value());
}

inline IndexInfo field_index(std::string f) { return {f, "field", {f}, false, {}, {}, {}}; }
inline IndexInfo unique_index(std::string f) { return {f, "unique", {f}, true, {}, {}, {}}; }
inline IndexInfo composite_index(std::vector<std::string> fields) {
  std::string name;
  for (const auto& f : fields) name += (name.empty() ? "" : "_") + f;
  return {name, "composite", std::move(fields), false, {}, {}, {}};
}

inline void write_indexes(const std::filesystem::path& dir, const std::string& name,
                          std::vector<IndexInfo> indexes) {
  IndexMetadata md;
  md.indexes = std::move(indexes);
  ASSERT_TRUE(collection::write_index_metadata(dir / (name + ".idx"), md).has_value());
}

// What an update of one document leaves behind: its log entry (flushed), the
// new record and the cached document. Indexes are not touched.
inline void update_in_place(BTreeCollection& c, std::uint64_t id, const Json& doc) {
  const Bytes bytes = encode(doc);
  const WalEntry e = WalEntry::update(id, 0, bytes);
  ASSERT_TRUE(c.wal()->append_entries_locked(std::span<const WalEntry>(&e, 1), true).has_value());
  ASSERT_TRUE(c.storage().insert(id, bytes).has_value());
  c.doc_cache().remove(id);
}

// A shutdown's final checkpoint without its index files: the store and the
// segment mark, then the emptied log.
inline void final_checkpoint(BTreeCollection& c) {
  const std::uint64_t next_segment = c.wal()->next_segment();
  auto st = c.storage().persist_with_locations();
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  st = c.mark_sealed_segments(next_segment);
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  ASSERT_TRUE(c.wal()->checkpoint().has_value());
}

inline void save_index_caches(BTreeCollection& c) { BTreeCollectionTestAccess::save_caches(c); }

// Writes "<name>.worm" in `dir` with one lock record per (id, expiry in
// microseconds since 1970).
inline void write_worm(const std::filesystem::path& dir, const std::string& name,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& locks) {
  Bytes b;
  for (const auto& [id, expiry] : locks) {
    b.push_back(WormSet::kTagLock);
    le::append<std::uint64_t>(b, id);
    le::append<std::uint64_t>(b, expiry);
  }
  write_all(dir / (name + ".worm"), b);
}

// The "_id" of each document, in order.
inline std::vector<std::uint64_t> ids_of(const SharedDocs& docs) {
  std::vector<std::uint64_t> out;
  for (const SharedDoc& d : docs) out.push_back(d->get("_id")->as_u64().value_or(0));
  return out;
}

}  // namespace test
}  // namespace halden
