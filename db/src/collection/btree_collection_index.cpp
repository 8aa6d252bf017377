// BTreeCollection: index management (see btree_collection.h).
//
// ---- Builds ----
// Every build (field, unique, composite, text) holds the build gate
// exclusively from before it reads the first record until its index is
// installed: writes of the store (insert, update, delete, the transactional
// apply) hold the gate shared, so none can change a record the build has
// already read, or land between the read and the installation. The index
// therefore never misses a write made while it was built; writers wait for
// the build (readers do not). The existence test is repeated under the gate,
// so two creations of one index build it once.
//
// A build takes each document's id from its record's key, not from the
// "_id" the document carries (the two agree: insert writes the record id as
// "_id" and an update cannot change it).
//
// Field and unique indexes read only the indexed value from the stored bytes
// (`extract_raw_index_value`), on the parallel scan pool, one slot per part of
// the record store; each slot is sorted by value (`IndexValue::key_cmp`
// order) on the pool and the sorted slots are merged pairwise on the pool. A
// memory-mode index is loaded from the one sorted list; a disk-mode index
// file is written once from it and mapped (when that write fails, the pairs
// go to the index's in-memory overlay and the index works from memory). A
// unique build refuses the first value held twice (`Error::UniqueViolation`)
// and a record stored as JSON text that does not decode (its codec error);
// a plain build passes such a record over. Composite and text builds decode
// every record on the calling thread, in ascending id order; a record that
// does not decode fails them.
//
// ---- Existing indexes ----
// `create_index` on a field that has a field index, plain or unique, changes
// nothing. `create_unique_index` on a field with a unique index changes
// nothing, and on a field with a plain index fails with
// `Error::IndexAlreadyExists` (the plain index enforces nothing, so reporting
// success would promise a constraint that does not exist).
//
// ---- Listing and the metadata file ----
// `list_indexes` holds the five index locks shared (field, composite, text,
// vector, TTL) and lists field indexes by path, composite indexes in creation
// order, the text index, vector indexes by path, then TTL definitions.
// Creations (but the text index's) and drops rewrite "<name>.idx" afterwards,
// with no index lock held, ignoring a failure; one rewrite runs at a time and
// lists the indexes when it runs, so the file ends up describing the latest
// state. A dropped disk-mode index keeps its ".mfidx" file.
#include <algorithm>
#include <array>

#include "collection/btree_collection_internal.h"
#include "collection/scan_pool.h"
#include "index/mmap_field_index.h"
#include "storage/codec.h"

namespace halden {

// ---------------------------------------------------------------- raw values

namespace btree_collection {

std::optional<std::uint64_t> extract_raw_u64(ByteView payload, std::string_view key) {
  if (payload.empty() || codec::is_json_text(payload)) return std::nullopt;
  const auto root = codec::root_raw(payload);
  if (!root || !root->is_object()) return std::nullopt;
  const auto raw = codec::find_field_raw(root->bytes, key);
  if (!raw) return std::nullopt;
  const auto n = codec::raw_number(*raw);
  if (!n) return std::nullopt;
  if (n->kind == codec::RawNumber::Kind::Unsigned) return n->u;
  if (n->kind == codec::RawNumber::Kind::Signed && n->i >= 0) {
    return static_cast<std::uint64_t>(n->i);
  }
  return std::nullopt;
}

std::optional<IndexValue> extract_raw_index_value(ByteView payload, std::string_view path) {
  if (payload.empty() || codec::is_json_text(payload)) {
    auto doc = codec::decode_doc(payload);
    if (!doc) return std::nullopt;
    const Json* v = index::resolve_value_field(*doc, path);
    if (v == nullptr) return std::nullopt;
    return IndexValue::from_json(*v);
  }
  const auto raw = codec::find_path_raw(payload, path);
  if (!raw) return std::nullopt;
  auto value = codec::decode_raw(*raw);
  if (!value) return std::nullopt;
  return IndexValue::from_json(*value);
}

}  // namespace btree_collection

// ---------------------------------------------------------------- field builds

namespace {

using Pair = std::pair<IndexValue, std::uint64_t>;
using Pairs = std::vector<Pair>;

bool pair_less(const Pair& a, const Pair& b) noexcept {
  return index::key_order(a.first, b.first) < 0;
}

// Merges sorted runs pairwise on the scan pool until one is left.
Pairs merge_runs(std::vector<Pairs> runs) {
  while (runs.size() > 1) {
    std::vector<Pairs> next((runs.size() + 1) / 2);
    scan_pool::run(next.size(), [&](std::size_t k) {
      if (2 * k + 1 == runs.size()) {
        next[k] = std::move(runs[2 * k]);
        return;
      }
      Pairs& a = runs[2 * k];
      Pairs& b = runs[2 * k + 1];
      next[k].reserve(a.size() + b.size());
      std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()),
                 std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()),
                 std::back_inserter(next[k]), pair_less);
      Pairs().swap(a);
      Pairs().swap(b);
    });
    runs = std::move(next);
  }
  return runs.empty() ? Pairs() : std::move(runs.front());
}

// Sorted (value, id) pairs grouped into index entries.
IndexEntries to_entries(Pairs pairs) {
  IndexEntries entries;
  for (auto& [value, id] : pairs) {
    if (entries.empty() || !index::key_equal(entries.back().first, value)) {
      entries.emplace_back(std::move(value), DocIdSet::of(id));
    } else {
      entries.back().second.insert(id);
    }
  }
  return entries;
}

}  // namespace

Result<PagedFieldIndex> BTreeCollection::build_field_index(const std::string& field,
                                                           bool unique) const {
  const bool disk_first = storage_->is_disk_first();
  std::optional<std::filesystem::path> file;
  if (disk_first) file = HALDEN_TRY(mmap_field_index::index_file_path(directory_, name_, field));

  // Extraction and per-part sort on the pool.
  std::vector<Pairs> runs(BTreeStorage::kScanParts);
  std::array<std::optional<Error>, BTreeStorage::kScanParts> failures;
  scan_pool::run(BTreeStorage::kScanParts, [&](std::size_t p) {
    Pairs& out = runs[p];
    storage_->scan_part(p, [&](std::uint64_t id, ByteView bytes) {
      if (unique && !failures[p] && (bytes.empty() || codec::is_json_text(bytes))) {
        // A unique build refuses a record it cannot read.
        if (auto doc = codec::decode_doc(bytes); !doc) {
          failures[p] = std::move(doc).error();
          return;
        }
      }
      if (auto v = btree_collection::extract_raw_index_value(bytes, field)) {
        out.emplace_back(std::move(*v), id);
      }
    });
    std::sort(out.begin(), out.end(), pair_less);
  });
  for (auto& f : failures) {
    if (f) return fail(std::move(*f));
  }
  Pairs pairs = merge_runs(std::move(runs));

  if (unique) {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      if (index::key_equal(pairs[i - 1].first, pairs[i].first)) {
        return fail(Error::UniqueViolation(field));
      }
    }
  }

  if (!disk_first) {
    PagedFieldIndex idx = PagedFieldIndex::new_memory(field, unique);
    idx.build_from_sorted(std::move(pairs));
    return idx;
  }
  IndexEntries entries = to_entries(std::move(pairs));
  if (mmap_field_index::write_fidx_v2(*file, field, unique, entries)) {
    if (auto opened = PagedFieldIndex::open_disk(*file)) return std::move(*opened);
  }
  // The file could not be written or mapped: the index works from memory.
  PagedFieldIndex idx = PagedFieldIndex::new_disk(field, unique, *file);
  for (auto& [value, ids] : entries) {
    ids.for_each([&](std::uint64_t id) {
      idx.insert_raw(id, value);
      return true;
    });
  }
  return idx;
}

Status BTreeCollection::create_field_index(const std::string& field, bool unique) {
  // An existing field index: nothing to do, unless a unique index is asked
  // of a field whose index is plain.
  auto existing = [&]() -> std::optional<bool> {
    std::shared_lock lock(field_mu_);
    auto it = field_indexes_.find(field);
    if (it == field_indexes_.end()) return std::nullopt;
    return it->second.unique();
  };
  auto answer = [&](bool existing_unique) -> Status {
    if (unique && !existing_unique) return fail(Error::IndexAlreadyExists(field));
    return {};
  };
  if (auto e = existing()) return answer(*e);

  {
    std::unique_lock gate(build_gate_);
    if (auto e = existing()) return answer(*e);
    PagedFieldIndex idx = HALDEN_TRY(build_field_index(field, unique));
    if (during_build_for_tests_) during_build_for_tests_();
    std::unique_lock lock(field_mu_);
    field_indexes_.insert_or_assign(field, std::move(idx));
  }
  (void)save_index_metadata();
  return {};
}

Status BTreeCollection::create_index(const std::string& field) {
  return create_field_index(field, false);
}

Status BTreeCollection::create_unique_index(const std::string& field) {
  return create_field_index(field, true);
}

// ---------------------------------------------------------------- composite and text

namespace {

std::string joined(const std::vector<std::string>& fields) {
  std::string name;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) name += '_';
    name += fields[i];
  }
  return name;
}

}  // namespace

Result<std::string> BTreeCollection::create_composite_index(const std::vector<std::string>& fields) {
  const std::string name = joined(fields);
  auto exists = [&] {
    std::shared_lock lock(composite_mu_);
    return std::any_of(composite_indexes_.begin(), composite_indexes_.end(),
                       [&](const CompositeIndex& c) { return c.name() == name; });
  };
  if (exists()) return name;
  {
    std::unique_lock gate(build_gate_);
    if (exists()) return name;
    CompositeIndex idx(fields);
    HALDEN_CHECK(storage_->scan_bytes_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      idx.insert_value(id, HALDEN_TRY(codec::decode_doc(bytes)));
      return true;
    }));
    if (during_build_for_tests_) during_build_for_tests_();
    std::unique_lock lock(composite_mu_);
    composite_indexes_.push_back(std::move(idx));
  }
  (void)save_index_metadata();
  return name;
}

Status BTreeCollection::create_text_index(const std::vector<std::string>& fields) {
  auto exists = [&] {
    std::shared_lock lock(text_mu_);
    return text_index_.has_value();
  };
  if (exists()) return {};
  std::unique_lock gate(build_gate_);
  if (exists()) return {};
  CollectionTextIndex idx(fields);
  HALDEN_CHECK(storage_->scan_bytes_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    idx.index_doc(id, HALDEN_TRY(codec::decode_doc(bytes)));
    return true;
  }));
  if (during_build_for_tests_) during_build_for_tests_();
  std::unique_lock lock(text_mu_);
  text_index_.emplace(std::move(idx));
  return {};
}

// ---------------------------------------------------------------- list and drop

std::vector<IndexInfo> BTreeCollection::list_indexes() const {
  std::shared_lock field(field_mu_);
  std::shared_lock composite(composite_mu_);
  std::shared_lock text(text_mu_);
  std::shared_lock vector(vector_mu_);
  std::shared_lock ttl(ttl_mu_);
  std::vector<IndexInfo> out;

  std::vector<const PagedFieldIndex*> fields;
  for (const auto& [path, idx] : field_indexes_) fields.push_back(&idx);
  std::sort(fields.begin(), fields.end(),
            [](const auto* a, const auto* b) { return a->field() < b->field(); });
  for (const PagedFieldIndex* idx : fields) {
    out.push_back({idx->field(), idx->unique() ? "unique" : "field", {idx->field()}, idx->unique(),
                   {}, {}, {}});
  }
  for (const CompositeIndex& c : composite_indexes_) {
    out.push_back({c.name(), "composite", c.fields(), false, {}, {}, {}});
  }
  if (text_index_) out.push_back({"_text", "text", text_index_->fields(), false, {}, {}, {}});
  std::vector<const VectorIndex*> vectors;
  for (const auto& [path, v] : vector_indexes_) vectors.push_back(&v);
  std::sort(vectors.begin(), vectors.end(),
            [](const auto* a, const auto* b) { return a->field() < b->field(); });
  for (const VectorIndex* v : vectors) {
    out.push_back({"_vec_" + v->field(), "vector", {v->field()}, false, v->dimension(),
                   std::string(v->metric_name()), {}});
  }
  for (const TtlIndexConfig& t : ttl_configs_) {
    out.push_back({t.field + "_ttl", "ttl", {t.field}, false, {}, {}, t.expire_after_seconds});
  }
  return out;
}

Status BTreeCollection::drop_index(std::string_view name) {
  bool found = false;
  {
    std::unique_lock lock(field_mu_);
    if (auto it = field_indexes_.find(std::string(name)); it != field_indexes_.end()) {
      field_indexes_.erase(it);
      found = true;
    }
  }
  if (!found) {
    std::unique_lock lock(composite_mu_);
    auto it = std::find_if(composite_indexes_.begin(), composite_indexes_.end(),
                           [&](const CompositeIndex& c) { return c.name() == name; });
    if (it != composite_indexes_.end()) {
      composite_indexes_.erase(it);
      found = true;
    }
  }
  if (!found && name == "_text") {
    std::unique_lock lock(text_mu_);
    if (text_index_) {
      text_index_.reset();
      found = true;
    }
  }
  if (!found && name.starts_with("_vec_")) {
    std::unique_lock lock(vector_mu_);
    found = vector_indexes_.erase(std::string(name.substr(5))) > 0;
  }
  if (!found && name.ends_with("_ttl")) {
    std::unique_lock lock(ttl_mu_);
    auto it = std::find_if(ttl_configs_.begin(), ttl_configs_.end(),
                           [&](const TtlIndexConfig& t) { return t.field + "_ttl" == name; });
    if (it != ttl_configs_.end()) {
      ttl_configs_.erase(it);
      found = true;
    }
  }
  if (!found) return fail(Error::IndexNotFound(std::string(name)));
  (void)save_index_metadata();
  return {};
}

Status BTreeCollection::save_index_metadata() const {
  if (in_memory_ || directory_.empty()) return {};
  std::lock_guard lock(metadata_mu_);
  IndexMetadata metadata;
  metadata.indexes = list_indexes();
  return collection::write_index_metadata(directory_ / (name_ + ".idx"), metadata);
}

}  // namespace halden
