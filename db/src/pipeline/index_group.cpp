// Index-assisted grouping (see index_group.h).
#include "pipeline/index_group.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace halden::pipeline {

namespace {

// The literal of a count-only "$sum", or nothing.
bool count_only(std::span<const NamedAccumulator> accumulators) {
  // True when every accumulator is a Count or a Sum of a literal number, so each group's values
  // depend only on its document count; an empty list passes.
  return std::all_of(accumulators.begin(), accumulators.end(), [](const NamedAccumulator& a) {
    const Accumulator& acc = a.accumulator;
    if (acc.kind == AccumulatorKind::Count) return true;
    return acc.kind == AccumulatorKind::Sum && acc.input.is_literal() &&
           acc.input.literal_value().is_number();
  });
}

// "$sum" literals that are not integers could total differently.
bool sums_exact(std::span<const NamedAccumulator> accumulators) {
  // Only a Sum with a non-integer number literal fails; other accumulators and non-number literals
  // pass.
  return std::all_of(accumulators.begin(), accumulators.end(), [](const NamedAccumulator& a) {
    const Accumulator& acc = a.accumulator;
    if (acc.kind != AccumulatorKind::Sum || !acc.input.is_literal()) return true;
    const Json& v = acc.input.literal_value();
    return !v.is_number() || v.is_integer();
  });
}

// Only Bool keys and String keys that cannot be array or object text pass; an empty string passes.
// Any other kind makes read_entries give up.
bool key_readable(const IndexValue& k) {
  switch (k.kind()) {
    case IndexValue::Kind::Bool:
      return true;
    case IndexValue::Kind::String: {
      const std::string_view s = k.as_string();
      return s.empty() || (s.front() != '[' && s.front() != '{');
    }
    default:
      return false;  // Null, Float, Date
  }
}

// Only a one-part key that is a plain field reference qualifies, looked up by its exact path; the
// pointer is into indexes.
const PagedFieldIndex* index_for(const GroupKey& key, const FieldIndexMap& indexes) {
  if (key.kind() != GroupKey::Kind::One || !key.expression().is_field_ref()) return nullptr;
  const auto it = indexes.find(std::string(key.expression().path()));
  return it == indexes.end() ? nullptr : &it->second;
}

struct Entry {
  IndexValue key;
  std::vector<std::uint64_t> ids;  // ascending
};

// The non-empty entries in ascending key order; nothing when one cannot be
// read back or an id is posted twice.
std::optional<std::vector<Entry>> read_entries(const PagedFieldIndex& index,
                                               std::unordered_set<std::uint64_t>& seen) {
  std::vector<Entry> entries;
  bool ok = true;
  index.for_each_entry_asc([&](const IndexValue& k, const DocIdSet& ids) {
    // Keys with no documents make no group.
    if (ids.empty()) return true;
    if (!key_readable(k)) {
      ok = false;
      return false;
    }
    Entry& e = entries.emplace_back();
    e.key = k;
    e.ids.reserve(ids.size());
    DocIdSetIter it(ids);
    while (const std::optional<std::uint64_t> id = it.next()) {
      // seen gathers posted ids across all keys; a repeat means one document under two keys, and
      // the walk stops.
      if (!seen.insert(*id).second) {
        ok = false;
        return false;
      }
      e.ids.push_back(*id);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  // Reordered by each entry's smallest id (ids ascend, and empty entries were skipped, so front()
  // exists); e.g. b{2,9} and a{5} come out b then a. Ties cannot occur since no id repeats.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.ids.front() < b.ids.front(); });
  return entries;
}

// Count gives n itself; a Sum gives literal × n, e.g. $sum 2 over 3 documents gives 6, which
// sums_exact makes match n additions.
Json count_value(const Accumulator& acc, std::uint64_t n) {
  if (acc.kind == AccumulatorKind::Count) return Json(static_cast<unsigned long long>(n));
  return number_to_value(acc.input.literal_value().as_f64() * static_cast<double>(n));
}

// "_id" first, then each accumulator by name in stage order, the same layout as take_documents.
Json count_document(const Json& id, std::span<const NamedAccumulator> accumulators,
                    std::uint64_t n) {
  JsonObject doc;
  doc.reserve(accumulators.size() + 1);
  doc.push_back_unique("_id", id);
  for (const NamedAccumulator& a : accumulators) doc.set(a.name, count_value(a.accumulator, n));
  return Json(std::move(doc));
}

// The group document of `id` over the documents `each` hands to its visitor.
template <class Each>
Json fold_group(Json id, std::span<const NamedAccumulator> accumulators, Each&& each) {
  // each calls the visitor once per document; if it never calls it, every accumulator's freshly
  // finalized value results.
  std::vector<AccumulatorState> states;
  states.reserve(accumulators.size());
  for (const NamedAccumulator& a : accumulators) states.push_back(init_accumulator_state(a.accumulator));
  each([&](const Json& doc) {
    for (std::size_t i = 0; i < accumulators.size(); ++i) {
      update_accumulator(states[i], accumulators[i].accumulator, doc);
    }
  });
  JsonObject out;
  out.reserve(accumulators.size() + 1);
  out.push_back_unique("_id", std::move(id));
  for (std::size_t i = 0; i < accumulators.size(); ++i) {
    out.set(accumulators[i].name, finalize_accumulator(std::move(states[i])));
  }
  return Json(std::move(out));
}

// The group document of `id` over the posted documents of `ids`; the
// accumulators' fresh values when none of them is stored any more.
Json fold_posted(Json id, std::span<const NamedAccumulator> accumulators,
                 std::span<const std::uint64_t> ids, const DocFeeder& feeder) {
  // A keyless StreamingGroup folds every fed document into one group.
  StreamingGroup group(GroupKey(), std::vector<NamedAccumulator>(accumulators.begin(), accumulators.end()));
  feeder(ids, group);
  std::vector<Json> folded = group.finalize();
  // No group means no document reached it, so the fresh values stand in.
  if (folded.empty()) return fold_group(std::move(id), accumulators, [](const auto&) {});
  // The one group's document, its null "_id" replaced by the key.
  JsonObject out;
  out.reserve(accumulators.size() + 1);
  out.push_back_unique("_id", std::move(id));
  // Every member but the group's own "_id" moves over in order.
  for (JsonMember& m : folded[0].as_object()) {
    if (m.key != "_id") out.push_back_unique(std::move(m.key), std::move(m.value));
  }
  return Json(std::move(out));
}

}  // namespace

std::optional<std::vector<Json>> try_index_only_count(
    const GroupKey& key, std::span<const NamedAccumulator> accumulators,
    const FieldIndexMap& indexes, std::uint64_t stored_documents, const Json* filter) {
  // Postings describe the whole collection, so any filter declines.
  if (filter != nullptr) return std::nullopt;
  const PagedFieldIndex* index = index_for(key, indexes);
  if (index == nullptr || !count_only(accumulators) || !sums_exact(accumulators)) {
    return std::nullopt;
  }
  std::unordered_set<std::uint64_t> seen;
  std::optional<std::vector<Entry>> entries = read_entries(*index, seen);
  // Equal counts mean every stored document is posted exactly once; e.g. 10 stored and 9 posted
  // declines.
  if (!entries || seen.size() != stored_documents) return std::nullopt;
  std::vector<Json> out;
  out.reserve(entries->size());
  for (const Entry& e : *entries) {
    out.push_back(count_document(e.key.to_json(), accumulators, e.ids.size()));
  }
  return out;
}

std::optional<std::vector<Json>> try_index_group(const GroupKey& key,
                                                 std::span<const NamedAccumulator> accumulators,
                                                 std::span<const SharedDoc> input,
                                                 const FieldIndexMap& indexes,
                                                 const DocFeeder& feeder, bool whole_collection) {
  if (!whole_collection) return std::nullopt;
  const PagedFieldIndex* index = index_for(key, indexes);
  if (index == nullptr || index->is_disk() || !sums_exact(accumulators)) return std::nullopt;
  // Non-count accumulators need the documents, so no feeder means decline.
  if (!count_only(accumulators) && !feeder) return std::nullopt;
  std::unordered_set<std::uint64_t> seen;
  std::optional<std::vector<Entry>> entries = read_entries(*index, seen);
  if (!entries || seen.size() > input.size()) return std::nullopt;

  // The input documents no entry posts form the null group, placed by their
  // smallest id; one whose "_id" is not an unsigned integer joins no group.
  std::vector<const Json*> unposted;
  std::optional<std::uint64_t> unposted_first;
  for (const SharedDoc& d : input) {
    // Documents without an unsigned "_id" are skipped, as are those already posted.
    const std::optional<std::uint64_t> id = d->get_u64("_id");
    if (!id || seen.contains(*id)) continue;
    unposted.push_back(d.get());
    // Keeps the smallest unposted id, e.g. 7 then 3 gives 3.
    unposted_first = unposted_first ? std::min(*unposted_first, *id) : *id;
  }
  // Count-only answers trust posting counts, so with no unposted document the postings must match
  // the input one for one.
  if (count_only(accumulators) && unposted.empty() && seen.size() != input.size()) {
    return std::nullopt;
  }

  std::vector<Json> out;
  out.reserve(entries->size() + 1);
  bool null_done = unposted.empty();
  // Emits the null group once; null_done blocks a second emission.
  const auto emit_null = [&] {
    out.push_back(fold_group(Json(), accumulators, [&](const auto& feed) {
      for (const Json* d : unposted) feed(*d);
    }));
    null_done = true;
  };
  for (const Entry& e : *entries) {
    // The null group goes before the first entry whose smallest id exceeds it; e.g. unposted
    // minimum 3 and entries starting at 1 and 5 give key1, null, key5. unposted_first is set
    // whenever null_done is false.
    if (!null_done && *unposted_first < e.ids.front()) emit_null();
    if (count_only(accumulators)) {
      out.push_back(count_document(e.key.to_json(), accumulators, e.ids.size()));
      continue;
    }
    // The feeder streams the entry's posted ids into a one-group fold.
    out.push_back(fold_posted(e.key.to_json(), accumulators, e.ids, feeder));
  }
  // The null group goes last when every entry starts below its smallest id.
  if (!null_done) emit_null();
  return out;
}

}  // namespace halden::pipeline
