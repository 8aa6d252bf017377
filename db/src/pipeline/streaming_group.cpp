// The streaming group (see streaming_group.h).
#include "pipeline/streaming_group.h"

#include <algorithm>

#include "base/field_path.h"
#include "base/json.h"
#include "collection/btree_collection_query.h"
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

// One key part read from the bytes: hashed into `h`, its value returned;
// nothing when the value cannot be hashed.
std::optional<Json> raw_key_part(const Expression& e, ByteView bytes, SipHasher13& h) {
  if (e.is_literal()) {
    hash_json_value(e.literal_value(), h);
    return e.literal_value();
  }
  if (bucket_of_ref(e)) {
    // The expression over a document holding only the field it reads.
    const std::string_view path = e.operands()[0].path();
    Json only = Json::object();
    if (const std::optional<RawField> v = find_raw_field(bytes, path)) {
      auto decoded = codec::decode_raw(*v);
      if (!decoded) return std::nullopt;
      if (set_field(only, path, std::move(*decoded)) != SetFieldOutcome::Written) return std::nullopt;
    }
    Json value = e.eval(only);
    hash_json_value(value, h);
    return value;
  }
  const std::optional<RawField> v = find_raw_field(bytes, e.path());
  if (!v) {
    h.write_u64(0);
    return Json();
  }
  if (!hash_raw_owned(*v, h)) return std::nullopt;
  return raw_owned_to_value(*v);
}

// Updates one state with the input read from the bytes (field-reference
// inputs; the caller handles literals and "$count").
void update_raw(AccumulatorState& state, const Accumulator& acc, ByteView bytes) {
  const std::string_view path = acc.input.path();
  switch (acc.kind) {
    case AccumulatorKind::Sum:
    case AccumulatorKind::Avg:
      update_accumulator_num(state, raw_field_f64(bytes, path));
      return;
    case AccumulatorKind::Min:
    case AccumulatorKind::Max: {
      const std::optional<RawField> v = find_raw_field(bytes, path);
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
      const std::optional<RawField> v = find_raw_field(bytes, path);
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
    case AccumulatorKind::Count:
    case AccumulatorKind::Percentile:
      return;  // never read raw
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
}

void StreamingGroup::feed(const Json& doc) {
  table_.add(doc);
}

void StreamingGroup::feed_decoded(ByteView bytes) {
  ++decoded_records_;
  auto doc = codec::decode_doc(bytes);
  table_.add(doc ? *doc : null_doc());
}

void StreamingGroup::feed_raw(ByteView bytes) {
  if (bytes.empty() || (bytes[0] | 0x20) == 0x7B) {
    ++decoded_records_;
    if (bytes.empty()) return;
    auto doc = json::parse(as_chars(bytes));
    if (doc) table_.add(*doc);
    return;
  }
  if (!raw_readable_ || !feed_binary(bytes)) feed_decoded(bytes);
}

bool StreamingGroup::feed_binary(ByteView bytes) {
  std::uint64_t hash = 0;
  Json key;
  switch (key_.kind()) {
    case GroupKey::Kind::None:
      break;
    case GroupKey::Kind::One: {
      SipHasher13 h;
      h.write_u64(1);
      std::optional<Json> part = raw_key_part(key_.expression(), bytes, h);
      if (!part) return false;
      key = std::move(*part);
      hash = h.finish();
      break;
    }
    case GroupKey::Kind::Compound: {
      const std::span<const GroupKey::Entry> entries = key_.entries();
      SipHasher13 h;
      h.write_u64(entries.size());
      JsonObject object;
      object.reserve(entries.size());
      for (const GroupKey::Entry& e : entries) {
        std::optional<Json> part = raw_key_part(e.expression, bytes, h);
        if (!part) return false;
        object.set(e.name, std::move(*part));
      }
      key = Json(std::move(object));
      hash = h.finish();
      break;
    }
  }
  ++raw_records_;
  std::vector<AccumulatorState>& states = table_.states_for(hash, std::move(key));
  for (std::size_t i = 0; i < accumulators_.size(); ++i) {
    const Accumulator& acc = accumulators_[i].accumulator;
    if (acc.kind == AccumulatorKind::Count || acc.input.is_literal()) {
      update_accumulator(states[i], acc, null_doc());
    } else {
      update_raw(states[i], acc, bytes);
    }
  }
  return true;
}

std::vector<Json> StreamingGroup::finalize() {
  return table_.take_documents();
}

// ---- over a collection ----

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
  DocCache& cache = collection.doc_cache();
  bool used_candidates = false;

  if (!q) {
    HALDEN_CHECK(store.scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      if (SharedDoc hit = cache.get(id)) {
        group.feed(*hit);
      } else {
        group.feed_raw(bytes);
      }
      return true;
    }));
  } else {
    bool walked = false;
    {
      const BTreeCollection::FieldIndexReader reader = collection.read_field_indexes();
      std::optional<OrderedIds> ids = query::execute_indexed(*q, reader.indexes());
      if (ids) {
        used_candidates = true;
        walked = true;
        const bool full = query::is_fully_indexed(*q, reader.indexes());
        for (const std::uint64_t id : *ids) {
          if (SharedDoc hit = cache.get(id)) {
            if (full || query::matches_value(*q, *hit)) group.feed(*hit);
            continue;
          }
          const std::optional<Bytes> bytes = store.get(id);
          if (!bytes) continue;
          if (full) {
            group.feed_raw(*bytes);
            continue;
          }
          const std::uint8_t raw = btree_collection::matches_query_partial_jsonb(*q, *bytes);
          if (raw == btree_collection::kMatch) {
            group.feed_raw(*bytes);
          } else if (raw == btree_collection::kUndecided) {
            auto doc = codec::decode_doc(*bytes);
            if (doc && query::matches_value(*q, *doc)) group.feed(*doc);
          }
        }
      }
    }
    if (!walked) {
      HALDEN_CHECK(store.scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
        if (SharedDoc hit = cache.get(id)) {
          if (query::matches_value(*q, *hit)) group.feed(*hit);
          return true;
        }
        auto doc = codec::decode_doc(bytes);
        if (doc && query::matches_value(*q, *doc)) group.feed(*doc);
        return true;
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
