// The streaming group (see streaming_group.h).
#include "pipeline/streaming_group.h"

#include <algorithm>
#include <memory>

#include "base/field_path.h"
#include "base/json.h"
#include "collection/btree_collection_query.h"
#include "base/scan_pool.h"
#include "collection/query_plan.h"
#include "pipeline/raw_field.h"
#include "storage/codec.h"

namespace halden::pipeline {

namespace {

bool literal_or_ref(const Expression& e) noexcept {
  return e.is_literal() || e.is_field_ref();
}

// The date histogram's key: the bucket of one field reference. Only that
// field is read, so it is read from the bytes alone.
bool bucket_of_ref(const Expression& e) noexcept {
  return e.op() == Expression::Op::DateBucket && e.operands().size() == 1 &&
         e.operands()[0].is_field_ref();
}

bool key_readable(const GroupKey& key) noexcept {
  switch (key.kind()) {
    case GroupKey::Kind::None: return true;
    case GroupKey::Kind::One:
      return literal_or_ref(key.expression()) || bucket_of_ref(key.expression());
    case GroupKey::Kind::Compound:
      return std::all_of(key.entries().begin(), key.entries().end(), [](const GroupKey::Entry& e) {
        return literal_or_ref(e.expression) || bucket_of_ref(e.expression);
      });
  }
  return false;
}

const Json& null_doc() {
  static const Json kNull;
  return kNull;
}

// The path a key part or an accumulator input reads from the bytes: a field
// reference's, or that of the one field the date histogram's bucket reads.
std::optional<std::string_view> raw_path(const Expression& e) noexcept {
  if (e.is_field_ref()) return e.path();
  if (bucket_of_ref(e)) return e.operands()[0].path();
  return std::nullopt;
}

// One key part read from the bytes (`v`: what its path reaches): hashed into
// `h`, its value returned; nothing when the value cannot be hashed.
std::optional<Json> raw_key_part(const Expression& e, const std::optional<RawField>& v,
                                 SipHasher13& h) {
  if (e.is_literal()) {
    hash_json_value(e.literal_value(), h);
    return e.literal_value();
  }
  if (bucket_of_ref(e)) {
    // The expression over a document holding only the field it reads.
    Json only = Json::object();
    if (v) {
      auto decoded = codec::decode_raw(*v);
      if (!decoded) return std::nullopt;
      if (set_field(only, e.operands()[0].path(), std::move(*decoded)) !=
          SetFieldOutcome::Written) {
        return std::nullopt;
      }
    }
    Json value = e.eval(only);
    hash_json_value(value, h);
    return value;
  }
  if (!v) {
    h.write_u64(0);
    return Json();
  }
  if (!hash_raw_owned(*v, h)) return std::nullopt;
  return raw_owned_to_value(*v);
}

// Updates one state with the input read from the bytes (`v`: what the
// field-reference input reaches; the caller handles literals, "$count",
// "$sum" and "$avg").
void update_raw(AccumulatorState& state, const Accumulator& acc, const std::optional<RawField>& v) {
  switch (acc.kind) {
    case AccumulatorKind::Min:
    case AccumulatorKind::Max: {
      if (!v) return;
      auto decoded = codec::decode_raw(*v);
      if (!decoded || decoded->is_null()) return;
      IndexValue key = IndexValue::from_json(*decoded);
      if (state.held) {
        const std::weak_ordering order = key.cmp(state.key);
        const bool better = acc.kind == AccumulatorKind::Min ? order < 0 : order > 0;
        if (!better) return;
      }
      state.value = std::move(*decoded);
      state.key = std::move(key);
      state.held = true;
      return;
    }
    case AccumulatorKind::First:
    case AccumulatorKind::Last:
    case AccumulatorKind::Push:
    case AccumulatorKind::AddToSet: {
      if (acc.kind == AccumulatorKind::First && state.held) return;
      Json value = v ? raw_owned_to_value(*v) : Json();
      if (acc.kind == AccumulatorKind::Push) {
        state.list.push_back(std::move(value));
      } else if (acc.kind == AccumulatorKind::AddToSet) {
        if (std::none_of(state.list.begin(), state.list.end(),
                         [&](const Json& kept) { return kept == value; })) {
          state.list.push_back(std::move(value));
        }
      } else {
        state.value = std::move(value);
        state.held = true;
      }
      return;
    }
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
    case AccumulatorKind::Count:
    case AccumulatorKind::Percentile:
      return;  // read by the caller, or never read raw
  }
}

}  // namespace

StreamingGroup::StreamingGroup(GroupKey key, std::vector<NamedAccumulator> accumulators)
    : key_(std::move(key)),
      accumulators_(std::move(accumulators)),
      table_(key_, accumulators_, 0) {
  raw_readable_ = key_readable(key_) &&
                  std::all_of(accumulators_.begin(), accumulators_.end(), [](const auto& a) {
                    return a.accumulator.kind != AccumulatorKind::Percentile &&
                           literal_or_ref(a.accumulator.input);
                  });
  for (std::size_t i = 0; i < accumulators_.size(); ++i) {
    const AccumulatorKind kind = accumulators_[i].accumulator.kind;
    if (kind == AccumulatorKind::Sum || kind == AccumulatorKind::Avg) sum_accumulators_.push_back(i);
  }
  xs_.resize(sum_accumulators_.size());
  if (!raw_readable_) return;
  // The paths the raw reading takes from every record, each read once.
  std::vector<std::string_view> paths;
  const auto slot_of = [&](const Expression& e) -> std::size_t {
    const std::optional<std::string_view> path = raw_path(e);
    if (!path) return kNoSlot;
    paths.push_back(*path);
    return paths.size() - 1;
  };
  if (key_.kind() == GroupKey::Kind::One) key_slots_.push_back(slot_of(key_.expression()));
  for (const GroupKey::Entry& e : key_.entries()) key_slots_.push_back(slot_of(e.expression));
  for (const NamedAccumulator& a : accumulators_) {
    const Accumulator& acc = a.accumulator;
    input_slots_.push_back(acc.kind == AccumulatorKind::Count ? kNoSlot : slot_of(acc.input));
    literal_xs_.push_back(acc.input.is_literal() ? acc.input.eval_num(null_doc()) : std::nullopt);
  }
  paths_ = RawPaths(paths);
  values_.resize(paths.size());
}

void StreamingGroup::feed(const Json& doc) {
  table_.add(doc);
  if (logging_) log_record(&doc, {});
}

void StreamingGroup::feed_decoded(ByteView bytes) {
  ++decoded_records_;
  auto doc = codec::decode_doc(bytes);
  feed(doc ? *doc : null_doc());
}

void StreamingGroup::log_record(const Json* doc, std::span<const std::optional<double>> xs) {
  log_groups_.push_back(table_.last_group());
  for (std::size_t k = 0; k < sum_accumulators_.size(); ++k) {
    log_xs_.push_back(doc != nullptr
                          ? accumulators_[sum_accumulators_[k]].accumulator.input.eval_num(*doc)
                          : xs[k]);
  }
}

bool StreamingGroup::mergeable() const noexcept {
  return std::none_of(accumulators_.begin(), accumulators_.end(), [](const NamedAccumulator& a) {
    return a.accumulator.kind == AccumulatorKind::Percentile;
  });
}

void StreamingGroup::log_sums() {
  logging_ = !sum_accumulators_.empty();
}

namespace {

// `into` (the earlier records' state) followed by `from` (the later ones'),
// for every kind but "$sum", "$avg" (replayed) and "$percentile" (never
// merged).
void merge_state(AccumulatorState& into, AccumulatorState&& from) {
  switch (into.kind) {
    case AccumulatorKind::Count:
      into.count += from.count;
      return;
    case AccumulatorKind::Min:
    case AccumulatorKind::Max: {
      if (!from.held) return;
      if (into.held) {
        const std::weak_ordering order = from.key.cmp(into.key);
        if (!(into.kind == AccumulatorKind::Min ? order < 0 : order > 0)) return;
      }
      into.value = std::move(from.value);
      into.key = std::move(from.key);
      into.held = true;
      return;
    }
    case AccumulatorKind::First:
      if (into.held || !from.held) return;
      into.value = std::move(from.value);
      into.held = true;
      return;
    case AccumulatorKind::Last:
      if (!from.held) return;
      into.value = std::move(from.value);
      into.held = true;
      return;
    case AccumulatorKind::Push:
      for (Json& v : from.list) into.list.push_back(std::move(v));
      return;
    case AccumulatorKind::AddToSet:
      for (Json& v : from.list) {
        if (std::none_of(into.list.begin(), into.list.end(),
                         [&](const Json& kept) { return kept == v; })) {
          into.list.push_back(std::move(v));
        }
      }
      return;
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
    case AccumulatorKind::Percentile:
      return;
  }
}

}  // namespace

void StreamingGroup::merge(StreamingGroup&& part) {
  // The part's groups in its first-seen order: each found here or created
  // after this group's own, as feeding its records here would.
  std::vector<std::uint32_t> position(part.table_.group_count());
  for (std::size_t g = 0; g < position.size(); ++g) {
    std::vector<AccumulatorState>& into =
        table_.states_for(part.table_.hash_at(g), Json(part.table_.key_at(g)));
    position[g] = table_.last_group();
    std::vector<AccumulatorState>& from = part.table_.states_at(g);
    for (std::size_t i = 0; i < into.size(); ++i) merge_state(into[i], std::move(from[i]));
  }
  const std::size_t sums = sum_accumulators_.size();
  if (sums > 0) {
    for (std::size_t r = 0; r < part.log_groups_.size(); ++r) {
      std::vector<AccumulatorState>& states = table_.states_at(position[part.log_groups_[r]]);
      for (std::size_t k = 0; k < sums; ++k) {
        update_accumulator_num(states[sum_accumulators_[k]], part.log_xs_[r * sums + k]);
      }
    }
  }
  raw_records_ += part.raw_records_;
  decoded_records_ += part.decoded_records_;
}

void StreamingGroup::feed_raw(ByteView bytes) {
  if (bytes.empty() || (bytes[0] | 0x20) == 0x7B) {
    ++decoded_records_;
    if (bytes.empty()) return;
    auto doc = json::parse(as_chars(bytes));
    if (doc) feed(*doc);
    return;
  }
  if (!raw_readable_ || !feed_binary(bytes)) feed_decoded(bytes);
}

bool StreamingGroup::feed_binary(ByteView bytes) {
  paths_.read(bytes, values_);
  const auto value_at = [&](std::size_t slot) -> const std::optional<RawField>& {
    static const std::optional<RawField> kNothing;
    return slot == kNoSlot ? kNothing : values_[slot];
  };
  std::vector<AccumulatorState>* states = nullptr;
  switch (key_.kind()) {
    case GroupKey::Kind::None:
      ++raw_records_;
      states = &table_.states_for(0, Json());
      break;
    case GroupKey::Kind::One: {
      const Expression& e = key_.expression();
      const std::optional<RawField>& v = value_at(key_slots_[0]);
      SipHasher13 h;
      h.write_u64(1);
      if (e.is_field_ref() && v && v->type == codec::RawType::String) {
        // A text key: the group is found by the bytes themselves.
        const std::optional<std::string_view> text = codec::raw_string(*v);
        if (!text || !hash_raw_owned(*v, h)) return false;
        ++raw_records_;
        states = &table_.states_for_text(h.finish(), *text);
        break;
      }
      std::optional<Json> part = raw_key_part(e, v, h);
      if (!part) return false;
      ++raw_records_;
      states = &table_.states_for(h.finish(), std::move(*part));
      break;
    }
    case GroupKey::Kind::Compound: {
      const std::span<const GroupKey::Entry> entries = key_.entries();
      SipHasher13 h;
      h.write_u64(entries.size());
      JsonObject object;
      object.reserve(entries.size());
      for (std::size_t k = 0; k < entries.size(); ++k) {
        std::optional<Json> part = raw_key_part(entries[k].expression, value_at(key_slots_[k]), h);
        if (!part) return false;
        object.set(entries[k].name, std::move(*part));
      }
      ++raw_records_;
      states = &table_.states_for(h.finish(), Json(std::move(object)));
      break;
    }
  }
  // The "$sum"/"$avg" inputs of this record are kept for the log.
  std::size_t sums = 0;
  for (std::size_t i = 0; i < accumulators_.size(); ++i) {
    const Accumulator& acc = accumulators_[i].accumulator;
    const std::optional<RawField>& v = value_at(input_slots_[i]);
    if (acc.kind == AccumulatorKind::Sum || acc.kind == AccumulatorKind::Avg) {
      const std::optional<double> x =
          acc.input.is_literal() ? literal_xs_[i] : (v ? raw_f64(*v) : std::nullopt);
      update_accumulator_num((*states)[i], x);
      xs_[sums++] = x;
    } else if (acc.kind == AccumulatorKind::Count || acc.input.is_literal()) {
      update_accumulator((*states)[i], acc, null_doc());
    } else {
      update_raw((*states)[i], acc, v);
    }
  }
  if (logging_) log_record(nullptr, xs_);
  return true;
}

std::vector<Json> StreamingGroup::finalize() {
  return table_.take_documents();
}

// ---- over a collection ----

namespace {

// Records per part of a folding in parts; inputs of fewer than two parts are
// fed on the calling thread. A record of a compressed or sealed record file
// is decoded whole before the group reads it, several times the group's own
// work, so smaller parts pay there.
constexpr std::size_t kPartRecords = 16384;
constexpr std::size_t kDecodedPartRecords = 1024;

// Feeds records [0, count) to `group`: `feed_part(g, begin, end)` feeds
// [begin, end) to `g` in order. Inputs of two parts of `part_records` or more
// are cut into parts folded on the scan pool (the first into `group` itself)
// and merged in order, which gives the result of one sequential feed (see
// StreamingGroup).
template <class FeedPart>
Status feed_in_parts(StreamingGroup& group, std::size_t count, std::size_t part_records,
                     const GroupKey& key, std::span<const NamedAccumulator> accumulators,
                     FeedPart&& feed_part) {
  if (count < 2 * part_records || !group.mergeable()) return feed_part(group, 0, count);
  const std::size_t parts = (count + part_records - 1) / part_records;
  std::vector<std::unique_ptr<StreamingGroup>> later(parts);
  std::vector<std::optional<Error>> errors(parts);
  scan_pool::run(parts, [&](std::size_t p) {
    StreamingGroup* g = &group;
    if (p > 0) {
      later[p] = std::make_unique<StreamingGroup>(
          key, std::vector<NamedAccumulator>(accumulators.begin(), accumulators.end()));
      g = later[p].get();
      g->log_sums();
    }
    Status fed = feed_part(*g, p * part_records, std::min(count, (p + 1) * part_records));
    if (!fed) errors[p] = std::move(fed).error();
  });
  for (std::optional<Error>& e : errors) {
    if (e) return fail(std::move(*e));
  }
  for (std::size_t p = 1; p < parts; ++p) group.merge(std::move(*later[p]));
  return {};
}

// The candidate ids of `q` in ascending order, or nothing when the indexes
// cannot narrow it: the ids the planner's index walk visits (key by key, so
// sorted here unless one key gave them all, and kept once each), else its
// candidate set. The ids `execute_indexed` gives (an And whose members are
// not all answerable may give more, all of them tested), without building a
// tree of them.
std::optional<std::vector<std::uint64_t>> candidate_ids(const Query& q,
                                                        const FieldIndexMap& indexes) {
  std::vector<std::uint64_t> ids;
  const std::uint8_t walked = query::execute_indexed_lazy(q, indexes, [&](std::uint64_t id) {
    ids.push_back(id);
    return true;
  });
  if (walked == query::kLazyNotApplicable) {
    std::optional<OrderedIds> set = query::execute_indexed(q, indexes);
    if (!set) return std::nullopt;
    return std::vector<std::uint64_t>(set->begin(), set->end());
  }
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Feeds one record unfiltered: its cached document when the group asks the
// cache at all (a group that reads every record raw gains nothing from it),
// else its stored bytes.
void feed_record(StreamingGroup& group, const DocCache& cache, std::uint64_t id, ByteView bytes) {
  if (SharedDoc hit = group.reads_raw() ? nullptr : cache.peek(id)) {
    group.feed(*hit);
  } else {
    group.feed_raw(bytes);
  }
}

}  // namespace

Status feed_documents(const BTreeCollection& collection, std::span<const std::uint64_t> ids,
                      StreamingGroup& group) {
  const DocCache& cache = collection.doc_cache();
  return collection.storage().read_each_while(
      ids, [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
        feed_record(group, cache, id, bytes);
        return true;
      });
}

Result<std::vector<Json>> aggregate_streaming(const BTreeCollection& collection, const Json* filter,
                                              const GroupKey& key,
                                              std::span<const NamedAccumulator> accumulators,
                                              StreamingStats* stats) {
  StreamingGroup group(key, std::vector<NamedAccumulator>(accumulators.begin(), accumulators.end()));
  std::optional<Query> q;
  if (filter != nullptr) {
    Query parsed = HALDEN_TRY(query::parse_query(*filter));
    if (!parsed.is<Query::All>()) q = std::move(parsed);
  }
  const BTreeStorage& store = collection.storage();
  const DocCache& cache = collection.doc_cache();
  bool used_candidates = false;
  const std::size_t part_records = store.prepares_records() ? kDecodedPartRecords : kPartRecords;

  // Every record in id order, each fed through `visit(group, id, bytes)`.
  const auto walk_all = [&](auto&& visit) -> Status {
    const BTreeStorage::RecordSnapshot records = store.ordered_records();
    return feed_in_parts(group, records.size(), part_records, key, accumulators,
                         [&](StreamingGroup& g, std::size_t begin, std::size_t end) {
                           return records.visit(begin, end,
                                                [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
                                                  visit(g, id, bytes);
                                                  return true;
                                                });
                         });
  };

  if (!q) {
    HALDEN_CHECK(walk_all([&](StreamingGroup& g, std::uint64_t id, ByteView bytes) {
      feed_record(g, cache, id, bytes);
    }));
  } else {
    bool walked = false;
    {
      const BTreeCollection::FieldIndexReader reader = collection.read_field_indexes();
      std::optional<std::vector<std::uint64_t>> candidates = candidate_ids(*q, reader.indexes());
      if (candidates) {
        used_candidates = true;
        walked = true;
        const bool full = query::is_fully_indexed(*q, reader.indexes());
        const std::vector<std::uint64_t>& ids = *candidates;
        HALDEN_CHECK(feed_in_parts(
            group, ids.size(), part_records, key, accumulators,
            [&](StreamingGroup& g, std::size_t begin, std::size_t end) -> Status {
              const std::span<const std::uint64_t> part =
                  std::span(ids).subspan(begin, end - begin);
              if (full) return feed_documents(collection, part, g);
              return store.read_each_while(
                  part, [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
                    if (SharedDoc hit = cache.peek(id)) {
                      if (query::matches_value(*q, *hit)) g.feed(*hit);
                      return true;
                    }
                    const std::uint8_t raw = btree_collection::matches_query_partial_jsonb(*q, bytes);
                    if (raw == btree_collection::kMatch) {
                      g.feed_raw(bytes);
                    } else if (raw == btree_collection::kUndecided) {
                      auto doc = codec::decode_doc(bytes);
                      if (doc && query::matches_value(*q, *doc)) g.feed(*doc);
                    }
                    return true;
                  });
            }));
      }
    }
    if (!walked) {
      HALDEN_CHECK(walk_all([&](StreamingGroup& g, std::uint64_t id, ByteView bytes) {
        if (SharedDoc hit = cache.peek(id)) {
          if (query::matches_value(*q, *hit)) g.feed(*hit);
          return;
        }
        auto doc = codec::decode_doc(bytes);
        if (doc && query::matches_value(*q, *doc)) g.feed(*doc);
      }));
    }
  }
  if (stats != nullptr) {
    stats->raw_records = group.raw_records();
    stats->decoded_records = group.decoded_records();
    stats->used_candidates = used_candidates;
  }
  return group.finalize();
}

}  // namespace halden::pipeline
