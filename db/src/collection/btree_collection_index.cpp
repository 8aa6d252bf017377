// CollectionIndexes: index management (see btree_collection_indexes.h).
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
// (`extract_raw_index_value`), on the parallel scan pool, one run per piece of
// the record store (`BTreeStorage::scan_parallel`: disk-first pieces are
// stretches of the record file, read front to back). Each run is sorted by
// (value in `IndexValue::key_cmp` order, id) on the pool, comparing mostly
// integer order keys (see `Item`); the runs are then merged, also on the
// pool, into slices that each hold one range of values. A memory-mode index
// takes its entries from the slices, grouped in parallel; a disk-mode index
// file is written once from them and mapped (when that write fails, the pairs
// go to the index's in-memory overlay and the index works from memory). A
// unique build refuses a value held twice (`Error::UniqueViolation`) and a
// record stored as JSON text that does not decode (its codec error); a plain
// build passes such a record over. Composite and text builds decode
// every record on the calling thread, in ascending id order; a record that
// does not decode fails them.
//
// ---- Existing indexes ----
// `create_index` on a field that has a field index, plain or unique, changes
// nothing. `create_unique_index` on a field with a unique index changes
// nothing, and on a field with a plain index fails with
// `Error::IndexAlreadyExists` (the plain index enforces nothing, so reporting
// success would promise a constraint that does not exist). A composite index
// on the same fields, or a text index when there is one, changes nothing.
//
// An index name belongs to one index of the collection: `drop_index` finds
// an index by its name alone, so a second index under a name already held
// (a field index on "a_b" beside a composite on ("a", "b"), a composite on
// ("a_b", "c") beside one on ("a", "b_c"), a field index on "_text" beside
// the text index) would make a drop of one remove the other. A creation
// whose name another index holds fails with `Error::IndexAlreadyExists` and
// creates nothing. The test runs under the build gate, which every creation
// holds, so two creations cannot both pass it. Directories written before
// this rule may hold two indexes of one name: they open with both, and a
// drop of the name removes the one listed first.
//
// ---- Listing and the metadata file ----
// `list_indexes` holds the five index locks shared (field, composite, text,
// vector, TTL) and lists field indexes by path, composite indexes in creation
// order, the text index, vector indexes by path, then TTL definitions.
// Creations (but the text index's) and drops rewrite "<name>.idx", one
// rewrite at a time (the metadata lock), each listing the indexes as they
// are then. A creation installs its index and rewrites the file still under
// the build gate, so no write sees the index before the file names it; when
// the rewrite fails the index is taken out again (a disk-mode index's new
// ".mfidx" file removed) and the call answers the write's error. A drop
// rewrites the file without the index first and removes the index only once
// that succeeded. Either way the indexes in memory are those a reopen finds.
// A dropped disk-mode index keeps its ".mfidx" file.
//
// ---- A dropped collection ----
// A drop of the collection retires it (`retire`) before it lists and removes
// its files. Retiring takes the build gate and the metadata lock, so a build
// or a rewrite of "<name>.idx" that is running ends first (its files are then
// among those the drop removes), and one that comes later fails with
// `Error::CollectionNotFound` before it writes anything: no ".mfidx" or
// ".idx" of a dropped collection appears beside the files of a collection
// created later under its name.
#include <algorithm>
#include <array>

#include "base/fs.h"
#include "collection/btree_collection_indexes.h"
#include "base/scan_pool.h"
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

// A (value, id) pair as a build sorts it. The value stays where extraction
// put it (position `ref` of run `run`); the item carries an order key made
// from it, so that most comparisons are two integer comparisons:
//   rank  the kind's rank in the key order (Int and Float share one);
//   bits  within the rank, a word that never orders two values against
//         their key order: numbers by the total order of their double (an
//         Int rounded to one), dates by their milliseconds, texts by their
//         first 7 bytes and then their length (8 for any longer text), bools
//         as 0/1, null as 0;
//   exact set when no other value with the same rank and bits and the flag
//         set differs from this one in key order: every value but an Int
//         beyond +-2^53 and a text longer than 7 bytes.
// Items with equal rank and bits compare by the values themselves unless both
// are exact; equal values order by id.
struct Item {
  std::uint64_t bits;
  std::uint64_t id;
  std::uint32_t ref;
  std::uint16_t run;
  std::uint8_t rank;
  bool exact;
};

constexpr std::int64_t kExactDoubleInt = std::int64_t{1} << 53;

std::uint64_t double_bits(double d) noexcept {
  return static_cast<std::uint64_t>(value::detail::total_order_key(d)) ^ (std::uint64_t{1} << 63);
}

Item make_item(const IndexValue& v, std::uint64_t id, std::size_t run, std::size_t ref) noexcept {
  Item item{0, id, static_cast<std::uint32_t>(ref), static_cast<std::uint16_t>(run),
            static_cast<std::uint8_t>(value::detail::rank(v.tag())), true};
  switch (v.kind()) {
    case IndexValue::Kind::Null: break;
    case IndexValue::Kind::Bool: item.bits = v.as_bool() ? 1 : 0; break;
    case IndexValue::Kind::Int:
      item.bits = double_bits(static_cast<double>(v.as_int()));
      item.exact = v.as_int() >= -kExactDoubleInt && v.as_int() <= kExactDoubleInt;
      break;
    case IndexValue::Kind::Float: item.bits = double_bits(v.as_float()); break;
    case IndexValue::Kind::Date:
      item.bits = static_cast<std::uint64_t>(v.as_date()) ^ (std::uint64_t{1} << 63);
      break;
    case IndexValue::Kind::String: {
      const std::string& t = v.as_string();
      const std::size_t n = std::min<std::size_t>(t.size(), 7);
      for (std::size_t k = 0; k < 7; ++k) {
        item.bits = (item.bits << 8) | (k < n ? static_cast<std::uint8_t>(t[k]) : 0u);
      }
      item.bits = (item.bits << 8) | std::min<std::size_t>(t.size(), 8);
      item.exact = t.size() <= 7;
      break;
    }
  }
  return item;
}

// What extraction gives: per run, the values and their items.
struct Runs {
  std::vector<std::vector<IndexValue>> values;
  std::vector<std::vector<Item>> items;

  const IndexValue& value(const Item& i) const noexcept { return values[i.run][i.ref]; }
  IndexValue& value(const Item& i) noexcept { return values[i.run][i.ref]; }

  // Key order of the two items' values.
  int order(const Item& a, const Item& b) const noexcept {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    if (a.bits != b.bits) return a.bits < b.bits ? -1 : 1;
    if (a.exact && b.exact) return 0;
    return index::key_order(value(a), value(b));
  }
  // The order of a build: values in key order, ids ascending among equal values.
  bool less(const Item& a, const Item& b) const noexcept {
    const int c = order(a, b);
    return c != 0 ? c < 0 : a.id < b.id;
  }
};

// Values taken from each run to choose the slices' bounds.
constexpr std::size_t kSamplesPerRun = 16;

// Merges the sorted runs into at most `slices` sorted slices of consecutive
// value ranges, on the pool: the slices read one after the other give every
// item in build order, and the items of one value always lie in one slice.
std::vector<std::vector<Item>> merge_into_slices(const Runs& runs, std::size_t slices) {
  const std::vector<std::vector<Item>>& items = runs.items;
  // Bounds between slices: values sampled evenly from every run.
  std::vector<Item> samples;
  for (const std::vector<Item>& run : items) {
    const std::size_t take = std::min(run.size(), kSamplesPerRun);
    for (std::size_t k = 0; k < take; ++k) {
      samples.push_back(run[(2 * k + 1) * run.size() / (2 * take)]);
    }
  }
  auto value_below = [&](const Item& a, const Item& b) { return runs.order(a, b) < 0; };
  std::sort(samples.begin(), samples.end(), value_below);
  std::vector<Item> bounds;  // slice t holds the values in [bounds[t-1], bounds[t])
  for (std::size_t t = 1; t < slices && !samples.empty(); ++t) {
    const Item& b = samples[t * samples.size() / slices];
    if (bounds.empty() || value_below(bounds.back(), b)) bounds.push_back(b);
  }
  const std::size_t n = bounds.size() + 1;

  // Where each run is cut.
  std::vector<std::vector<std::size_t>> cuts(items.size());
  scan_pool::run(items.size(), [&](std::size_t r) {
    const std::vector<Item>& run = items[r];
    std::vector<std::size_t>& cut = cuts[r];
    cut.reserve(n + 1);
    cut.push_back(0);
    for (const Item& b : bounds) {
      const auto from = run.begin() + static_cast<std::ptrdiff_t>(cut.back());
      cut.push_back(static_cast<std::size_t>(
          std::lower_bound(from, run.end(), b, value_below) - run.begin()));
    }
    cut.push_back(run.size());
  });

  // Each slice merges its part of every run (a heap of run heads).
  std::vector<std::vector<Item>> out(n);
  scan_pool::run(n, [&](std::size_t t) {
    struct Head {
      const Item* at;
      const Item* end;
    };
    std::vector<Head> heads;
    std::size_t total = 0;
    for (std::size_t r = 0; r < items.size(); ++r) {
      if (cuts[r][t] < cuts[r][t + 1]) {
        heads.push_back({items[r].data() + cuts[r][t], items[r].data() + cuts[r][t + 1]});
        total += cuts[r][t + 1] - cuts[r][t];
      }
    }
    std::vector<Item>& slice = out[t];
    slice.reserve(total);
    auto later = [&](const Head& a, const Head& b) { return runs.less(*b.at, *a.at); };
    std::make_heap(heads.begin(), heads.end(), later);
    while (!heads.empty()) {
      std::pop_heap(heads.begin(), heads.end(), later);
      Head& h = heads.back();
      slice.push_back(*h.at);
      if (++h.at == h.end) {
        heads.pop_back();
      } else {
        std::push_heap(heads.begin(), heads.end(), later);
      }
    }
  });
  return out;
}

bool holds_a_value_twice(const Runs& runs, const std::vector<Item>& slice) {
  for (std::size_t i = 1; i < slice.size(); ++i) {
    if (runs.order(slice[i - 1], slice[i]) == 0) return true;
  }
  return false;
}

// A slice grouped into index entries; its values are moved out of the runs
// (so a value is compared with its entry's key, not with its moved-from
// predecessor).
IndexEntries to_entries(Runs& runs, const std::vector<Item>& slice) {
  IndexEntries entries;
  const Item* head = nullptr;  // the first item of the last entry
  for (const Item& item : slice) {
    const bool same = head != nullptr && head->rank == item.rank && head->bits == item.bits &&
                      ((head->exact && item.exact) ||
                       index::key_equal(entries.back().first, runs.value(item)));
    if (same) {
      entries.back().second.insert(item.id);  // ascending: placed at the end
    } else {
      entries.emplace_back(std::move(runs.value(item)), DocIdSet::of(item.id));
      head = &item;
    }
  }
  return entries;
}

}  // namespace

Result<PagedFieldIndex> CollectionIndexes::build_field_index(const std::string& field,
                                                           bool unique) const {
  const bool disk_first = storage_->is_disk_first();
  std::optional<std::filesystem::path> file;
  if (disk_first) file = HALDEN_TRY(mmap_field_index::index_file_path(directory_, name_, field));

  // Extraction on the pool, one run per piece of the store, each then sorted.
  constexpr std::size_t kParts = BTreeStorage::kScanParts;
  Runs runs;
  runs.values.resize(kParts);
  runs.items.resize(kParts);
  const std::size_t expected = storage_->count() / kParts + storage_->count() / (4 * kParts) + 16;
  for (std::size_t p = 0; p < kParts; ++p) {
    runs.values[p].reserve(expected);
    runs.items[p].reserve(expected);
  }
  std::array<std::optional<Error>, kParts> failures;
  auto pool = [](std::size_t n, FunctionRef<void(std::size_t)> piece) { scan_pool::run(n, piece); };
  HALDEN_CHECK(storage_->scan_parallel(pool, [&](std::size_t p, std::uint64_t id, ByteView bytes) {
    if (unique && !failures[p] && (bytes.empty() || codec::is_json_text(bytes))) {
      // A unique build refuses a record it cannot read.
      if (auto doc = codec::decode_doc(bytes); !doc) {
        failures[p] = std::move(doc).error();
        return;
      }
    }
    if (auto v = btree_collection::extract_raw_index_value(bytes, field)) {
      std::vector<IndexValue>& values = runs.values[p];
      runs.items[p].push_back(make_item(*v, id, p, values.size()));
      values.push_back(std::move(*v));
    }
  }));
  for (auto& f : failures) {
    if (f) return fail(std::move(*f));
  }
  scan_pool::run(kParts, [&](std::size_t p) {
    std::sort(runs.items[p].begin(), runs.items[p].end(),
              [&](const Item& a, const Item& b) { return runs.less(a, b); });
  });

  std::vector<std::vector<Item>> slices = merge_into_slices(runs, kParts);
  runs.items.clear();
  if (unique) {
    std::vector<char> twice(slices.size(), 0);
    scan_pool::run(slices.size(),
                   [&](std::size_t t) { twice[t] = holds_a_value_twice(runs, slices[t]); });
    if (std::find(twice.begin(), twice.end(), 1) != twice.end()) {
      return fail(Error::UniqueViolation(field));
    }
  }

  if (!disk_first) {
    std::vector<IndexEntries> parts(slices.size());
    scan_pool::run(slices.size(), [&](std::size_t t) { parts[t] = to_entries(runs, slices[t]); });
    std::size_t total = 0;
    for (const IndexEntries& part : parts) total += part.size();
    IndexEntries entries;
    entries.reserve(total);
    for (IndexEntries& part : parts) {
      std::move(part.begin(), part.end(), std::back_inserter(entries));
    }
    PagedFieldIndex idx = PagedFieldIndex::new_memory(field, unique);
    idx.build_from_entries(std::move(entries));
    return idx;
  }
  auto walk = [&](FunctionRef<void(const IndexValue&, std::uint64_t)> pair) {
    for (const std::vector<Item>& slice : slices) {
      for (const Item& item : slice) pair(runs.value(item), item.id);
    }
  };
  if (mmap_field_index::write_fidx_v2_sorted(*file, field, unique, walk)) {
    if (auto opened = PagedFieldIndex::open_disk(*file)) return std::move(*opened);
  }
  // The file could not be written or mapped: the index works from memory.
  PagedFieldIndex idx = PagedFieldIndex::new_disk(field, unique, *file);
  for (const std::vector<Item>& slice : slices) {
    for (const Item& item : slice) idx.insert_raw(item.id, std::move(runs.value(item)));
  }
  return idx;
}

Status CollectionIndexes::create_field_index(const std::string& field, bool unique) {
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
    HALDEN_CHECK(refuse_if_retired());
    if (auto e = existing()) return answer(*e);
    if (name_taken(field)) return fail(Error::IndexAlreadyExists(field));
    PagedFieldIndex idx = HALDEN_TRY(build_field_index(field, unique));
    if (during_build_for_tests_) during_build_for_tests_();
    return install_index(
        [&] {
          std::unique_lock lock(field_mu_);
          field_indexes_.insert_or_assign(field, std::move(idx));
        },
        [&] {
          {
            std::unique_lock lock(field_mu_);
            field_indexes_.erase(field);
          }
          if (storage_->is_disk_first()) {
            if (auto file = mmap_field_index::index_file_path(directory_, name_, field)) {
              (void)fs::remove_if_exists(*file);
            }
          }
        });
  }
}

Status CollectionIndexes::create_index(const std::string& field) {
  return create_field_index(field, false);
}

Status CollectionIndexes::create_unique_index(const std::string& field) {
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

Result<std::string> CollectionIndexes::create_composite_index(const std::vector<std::string>& fields) {
  const std::string name = joined(fields);
  auto exists = [&] {
    std::shared_lock lock(composite_mu_);
    return std::any_of(composite_indexes_.begin(), composite_indexes_.end(),
                       [&](const CompositeIndex& c) { return c.fields() == fields; });
  };
  if (exists()) return name;
  {
    std::unique_lock gate(build_gate_);
    HALDEN_CHECK(refuse_if_retired());
    if (exists()) return name;
    if (name_taken(name)) return fail(Error::IndexAlreadyExists(name));
    CompositeIndex idx(fields);
    HALDEN_CHECK(storage_->scan_bytes_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      idx.insert_value(id, HALDEN_TRY(codec::decode_doc(bytes)));
      return true;
    }));
    if (during_build_for_tests_) during_build_for_tests_();
    HALDEN_CHECK(install_index(
        [&] {
          std::unique_lock lock(composite_mu_);
          composite_indexes_.push_back(std::move(idx));
        },
        [&] {
          std::unique_lock lock(composite_mu_);
          composite_indexes_.pop_back();
        }));
  }
  return name;
}

Status CollectionIndexes::create_text_index(const std::vector<std::string>& fields) {
  auto exists = [&] {
    std::shared_lock lock(text_mu_);
    return text_index_.has_value();
  };
  if (exists()) return {};
  std::unique_lock gate(build_gate_);
  HALDEN_CHECK(refuse_if_retired());
  if (exists()) return {};
  if (name_taken(kTextIndexName)) {
    return fail(Error::IndexAlreadyExists(std::string(kTextIndexName)));
  }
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

// ---------------------------------------------------------------- upkeep

void CollectionIndexes::apply_to_indexes(std::uint64_t id, const Json* old, const Json* fresh,
                                         HeldLocks held) {
  const auto exclusive = [&](std::shared_mutex& mu) {
    return held == HeldLocks::All ? std::unique_lock<std::shared_mutex>()
                                  : std::unique_lock<std::shared_mutex>(mu);
  };
  for (auto& [path, idx] : field_indexes_) {
    const Json* before = old ? index::resolve_value_field(*old, path) : nullptr;
    const Json* after = fresh ? index::resolve_value_field(*fresh, path) : nullptr;
    if (before == nullptr && after == nullptr) continue;
    if (before != nullptr && after != nullptr && *before == *after) continue;
    if (old) idx.remove_value(id, *old);
    if (fresh) idx.insert_value(id, *fresh);
  }
  {
    const auto lock = exclusive(composite_mu_);
    for (CompositeIndex& c : composite_indexes_) {
      if (old) c.remove_value(id, *old);
      if (fresh) c.insert_value(id, *fresh);
    }
  }
  {
    const auto lock = exclusive(text_mu_);
    if (text_index_) {
      if (fresh) {
        text_index_->index_doc(id, *fresh);
      } else {
        text_index_->remove_doc(id);
      }
    }
  }
  const auto lock = exclusive(vector_mu_);
  for (auto& [path, v] : vector_indexes_) {
    if (old) v.remove(id);
    if (fresh) (void)v.insert(id, *fresh);
  }
}

// ---------------------------------------------------------------- list and drop

std::vector<IndexInfo> CollectionIndexes::list_indexes() const {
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
  if (text_index_) {
    out.push_back({std::string(kTextIndexName), "text", text_index_->fields(), false, {}, {}, {}});
  }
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

bool CollectionIndexes::name_taken(std::string_view name) const {
  return std::ranges::any_of(list_indexes(), [&](const IndexInfo& i) { return i.name == name; });
}

Status CollectionIndexes::drop_index(std::string_view name) {
  // The definitions are rewritten first, without the index (the first one
  // listed of that name, the one dropped below): an index whose drop could
  // not be written stays in place.
  std::lock_guard metadata(metadata_mu_);
  std::vector<IndexInfo> remaining = list_indexes();
  auto listed = std::ranges::find(remaining, name, &IndexInfo::name);
  if (listed == remaining.end()) return fail(Error::IndexNotFound(std::string(name)));
  remaining.erase(listed);
  HALDEN_CHECK(write_index_definitions(std::move(remaining)));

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
  if (!found && name == kTextIndexName) {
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
  return {};
}

Status CollectionIndexes::save_index_metadata() const {
  std::lock_guard lock(metadata_mu_);
  return write_index_definitions(list_indexes());
}

Status CollectionIndexes::install_index(FunctionRef<void()> install, FunctionRef<void()> undo) {
  std::lock_guard lock(metadata_mu_);
  install();
  Status written = write_index_definitions(list_indexes());
  if (!written) undo();
  return written;
}

Status CollectionIndexes::write_index_definitions(std::vector<IndexInfo> indexes) const {
  HALDEN_CHECK(refuse_if_retired());
  if (in_memory_ || directory_.empty()) return {};
  IndexMetadata metadata;
  metadata.indexes = std::move(indexes);
  return collection::write_index_metadata(directory_ / (name_ + ".idx"), metadata);
}

// ---------------------------------------------------------------- retire

void CollectionIndexes::retire() {
  std::unique_lock gate(build_gate_);
  std::lock_guard metadata(metadata_mu_);
  retired_.store(true, std::memory_order_release);
  // Without a sequencer the log never seals (and so never renames its file or
  // creates a new one under its path); appends and flushes keep to the file
  // it has open.
  if (wal_) wal_->set_sequencer(nullptr);
}

Status CollectionIndexes::refuse_if_retired() const {
  if (retired()) return fail(Error::CollectionNotFound(name_));
  return {};
}

}  // namespace halden
