// Grouping (see group.h).
#include "pipeline/group.h"

#include <bit>
#include <cmath>

#include "pipeline/row_chunks.h"
#include "storage/value.h"

namespace halden::pipeline {

namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Whether a text can be a date at all: only such texts go to the date reader.
bool date_shaped(std::string_view t) noexcept {
  // At least 10 bytes with digits at 0-3 and 5-6 and '-' at 4, so most texts skip the costlier
  // IndexValue parse; a text that passes this test but does not read as a date still hashes as
  // plain text.
  return t.size() > 9 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]) &&
         t[4] == '-' && is_digit(t[5]) && is_digit(t[6]);
}

// The trailing byte marks where the text ends, so compound parts "ab","c" and "a","bc" feed
// different bytes.
void hash_text(std::string_view bytes, SipHasher13& h) {
  h.write_u64(5);
  h.write(bytes);
  h.write_u8(0xFF);
}

}  // namespace

// Leaves entries_ empty; only one_ is read for this kind.
GroupKey GroupKey::one(Expression expression) {
  GroupKey key;
  key.kind_ = Kind::One;
  key.one_ = std::move(expression);
  return key;
}

GroupKey GroupKey::compound(std::vector<Entry> entries) {
  GroupKey key;
  key.kind_ = Kind::Compound;
  key.entries_ = std::move(entries);
  return key;
}

// Every kind writes a distinct u64 tag before its payload, so values of different kinds with equal
// payload bytes stay apart; e.g. the integer 7 feeds tag 2 then 7, while 7.5 feeds tag 3 then its
// double bits.
void hash_json_value(const Json& value, SipHasher13& h) {
  switch (value.kind()) {
    case Json::Kind::Null:
      h.write_u64(0);
      return;
    case Json::Kind::Bool:
      h.write_u64(1);
      h.write_u8(value.as_bool() ? 1 : 0);
      return;
    case Json::Kind::Number:
      // A number outside i64 (a u64 above the i64 maximum) fails as_i64 and falls through to the
      // double path; a non-integer number such as 2.0 takes tag 3 and so never meets the integer
      // 2.
      if (value.is_integer()) {
        if (const std::optional<std::int64_t> i = value.as_i64()) {
          h.write_u64(2);
          // Negative values go in as their two's-complement bit pattern, so -1 feeds all one bits.
          h.write_u64(static_cast<std::uint64_t>(*i));
          return;
        }
      }
      h.write_u64(3);
      // Hashes raw bits, so +0.0 and -0.0 hash differently.
      h.write_u64(std::bit_cast<std::uint64_t>(value.as_f64()));
      return;
    case Json::Kind::String: {
      const std::string_view text = value.as_string();
      // A date text and another spelling of the same instant both hash as tag 4 plus the
      // milliseconds; their keys are unequal strings, so they share a hash chain but stay separate
      // groups.
      if (date_shaped(text)) {
        const IndexValue v = IndexValue::parse_string(text);
        if (v.is_date()) {
          h.write_u64(4);
          h.write_u64(static_cast<std::uint64_t>(v.as_date()));
          return;
        }
      }
      hash_text(text, h);
      return;
    }
    case Json::Kind::Array:
    case Json::Kind::Object: {
      // An array and a string holding the same JSON text feed identical bytes (tag 5, text,
      // terminator), so they collide and are kept apart only by key equality in find.
      std::string text;
      json::write_to(value, text);
      hash_text(text, h);
      return;
    }
  }
}

// Writes the part count (1) first, the same layout the compound path uses before its parts.
std::uint64_t compute_fast_key_single(const Json& value) {
  SipHasher13 h;
  h.write_u64(1);
  hash_json_value(value, h);
  return h.finish();
}

// Index i of the result lines up with entries[i]; add's equality check and key building rely on
// that.
std::vector<ValRef> group_key_values(std::span<const GroupKey::Entry> entries, const Json& doc) {
  std::vector<ValRef> parts;
  parts.reserve(entries.size());
  for (const GroupKey::Entry& e : entries) parts.push_back(e.expression.eval_ref(doc));
  return parts;
}

// ---- the group table ----

GroupTable::GroupTable(const GroupKey& key, std::span<const NamedAccumulator> accumulators,
                       std::size_t expected_docs)
    : key_(&key), accumulators_(accumulators) {
  // Truncating sqrt guesses the group count: 10000 docs reserve 101 slots, 0 docs reserve 1; both
  // containers grow past it as needed.
  const auto reserve = static_cast<std::size_t>(std::sqrt(static_cast<double>(expected_docs))) + 1;
  groups_.reserve(reserve);
  lookup_.reserve(reserve);
}

// A miss in lookup_ costs no key comparison; a hit walks the next_same_hash chain in creation
// order and returns the first group that equals accepts.
GroupTable::Group* GroupTable::find(std::uint64_t hash, const auto& equals) {
  const auto it = lookup_.find(hash);
  if (it == lookup_.end()) return nullptr;
  for (std::uint32_t at = it->second; at != kNone; at = groups_[at].next_same_hash) {
    if (equals(groups_[at].key)) return &groups_[at];
  }
  return nullptr;
}

// The position is the group's index in groups_ and serves as the chain link; emplace_back may
// relocate groups_, so references from earlier calls go stale.
GroupTable::Group& GroupTable::insert(std::uint64_t hash, Json key) {
  const auto position = static_cast<std::uint32_t>(groups_.size());
  Group& g = groups_.emplace_back();
  g.key = std::move(key);
  g.hash = hash;
  g.next_same_hash = kNone;
  // One state per accumulator, in accumulator order, so feed can pair them by index.
  g.states.reserve(accumulators_.size());
  for (const NamedAccumulator& a : accumulators_) {
    g.states.push_back(init_accumulator_state(a.accumulator));
  }
  // try_emplace keeps an existing head; only a new hash makes this group a chain head.
  const auto [it, fresh] = lookup_.try_emplace(hash, position);
  if (!fresh) {
    // Collisions are rare: walk to the end of the list to keep creation order.
    std::uint32_t at = it->second;
    while (groups_[at].next_same_hash != kNone) at = groups_[at].next_same_hash;
    groups_[at].next_same_hash = position;
  }
  return g;
}

// The position comes from pointer subtraction, so group must be an element of groups_.
GroupTable::Group& GroupTable::reach(Group& group) noexcept {
  last_ = static_cast<std::uint32_t>(&group - groups_.data());
  return group;
}

GroupTable::Group& GroupTable::only_group() {
  // Created on the first record, with key null and hash 0, so an empty input yields no group at
  // all.
  return reach(groups_.empty() ? insert(0, Json()) : groups_[0]);
}

GroupTable::Group& GroupTable::one_group(std::uint64_t hash, ValRef part) {
  // Compares against the borrowed part; into_owned runs only when insert creates a group.
  Group* g = find(hash, [&](const Json& key) { return key == *part; });
  return reach(g != nullptr ? *g : insert(hash, std::move(part).into_owned()));
}

void GroupTable::feed(Group& group, const Json& doc) {
  // Updates state i with accumulator i for each accumulator, in stage order.
  for (std::size_t i = 0; i < accumulators_.size(); ++i) {
    update_accumulator(group.states[i], accumulators_[i].accumulator, doc);
  }
}

void GroupTable::add_each(std::size_t n, FunctionRef<const Json&(std::size_t)> doc_at) {
  const GroupKey::Kind kind = key_->kind();
  // With at most one chunk there is nothing to spread, and compound keys are never precomputed, so
  // both take the plain per-document path.
  if (chunk_count(n) < 2 || kind == GroupKey::Kind::Compound) {
    for (std::size_t i = 0; i < n; ++i) add(doc_at(i));
    return;
  }
  // Read in chunks: the key part and its hash, and each numeric input.
  std::vector<ValRef> parts(kind == GroupKey::Kind::One ? n : 0);
  std::vector<std::uint64_t> hashes(kind == GroupKey::Kind::One ? n : 0);
  std::vector<std::vector<std::optional<double>>> inputs(accumulators_.size());
  for (std::size_t a = 0; a < accumulators_.size(); ++a) {
    const AccumulatorKind k = accumulators_[a].accumulator.kind;
    // Count and non-numeric accumulators get no column; an empty column tells the fold loop to
    // update from the document instead.
    if (numeric_input_only(k) && k != AccumulatorKind::Count) inputs[a].resize(n);
  }
  // Each call writes only indices [begin, end) of parts, hashes and inputs.
  for_each_chunk(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Json& doc = doc_at(i);
      if (kind == GroupKey::Kind::One) {
        parts[i] = key_->expression().eval_ref(doc);
        hashes[i] = compute_fast_key_single(*parts[i]);
      }
      for (std::size_t a = 0; a < accumulators_.size(); ++a) {
        if (!inputs[a].empty()) inputs[a][i] = accumulators_[a].accumulator.input.eval_num(doc);
      }
    }
  });
  // Folded in order, as `add` would.
  for (std::size_t i = 0; i < n; ++i) {
    Group& g = kind == GroupKey::Kind::None ? only_group()
                                            : one_group(hashes[i], std::move(parts[i]));
    for (std::size_t a = 0; a < accumulators_.size(); ++a) {
      if (!inputs[a].empty()) {
        update_accumulator_num(g.states[a], inputs[a][i]);
      } else {
        // Accumulators without a precomputed column read the document again here.
        update_accumulator(g.states[a], accumulators_[a].accumulator, doc_at(i));
      }
    }
  }
}

void GroupTable::add(const Json& doc) {
  switch (key_->kind()) {
    case GroupKey::Kind::None:
      feed(only_group(), doc);
      return;
    case GroupKey::Kind::One: {
      ValRef part = key_->expression().eval_ref(doc);
      const std::uint64_t hash = compute_fast_key_single(*part);
      feed(one_group(hash, std::move(part)), doc);
      return;
    }
    case GroupKey::Kind::Compound: {
      const std::span<const GroupKey::Entry> entries = key_->entries();
      // The hash covers the part count and values only, not entry names; names matter only in the
      // equality check below.
      std::vector<ValRef> parts = group_key_values(entries, doc);
      SipHasher13 h;
      h.write_u64(parts.size());
      for (const ValRef& part : parts) hash_json_value(*part, h);
      const std::uint64_t hash = h.finish();
      // Members are looked up by entry name in the stored key object; a missing member or unequal
      // value rejects the group.
      Group* g = find(hash, [&](const Json& key) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
          const Json* member = key.get(entries[i].name);
          if (member == nullptr || !(*member == *parts[i])) return false;
        }
        return true;
      });
      if (g == nullptr) {
        // Built in entry order, moving the parts, which are not used afterwards.
        JsonObject key;
        key.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
          key.set(entries[i].name, std::move(parts[i]).into_owned());
        }
        g = &insert(hash, Json(std::move(key)));
      }
      feed(reach(*g), doc);
      return;
    }
  }
}

std::vector<AccumulatorState>& GroupTable::states_for(std::uint64_t hash, Json key) {
  // Matches by whole-JSON equality of the stored key against the caller's key.
  Group* g = find(hash, [&](const Json& held) { return held == key; });
  return reach(g != nullptr ? *g : insert(hash, std::move(key))).states;
}

std::vector<AccumulatorState>& GroupTable::states_for_text(std::uint64_t hash,
                                                           std::string_view key) {
  // A held key that is not a string never matches, even with the same hash (such as an array whose
  // JSON text has the same bytes).
  Group* g =
      find(hash, [&](const Json& held) { return held.is_string() && held.as_string() == key; });
  return reach(g != nullptr ? *g : insert(hash, Json(key))).states;
}

// Each group becomes {"_id": key, name: finalized state, ...}; states and keys are moved out,
// hence the clearing below.
std::vector<Json> GroupTable::take_documents() {
  std::vector<Json> out;
  out.reserve(groups_.size());
  for (Group& g : groups_) {
    JsonObject doc;
    doc.reserve(accumulators_.size() + 1);
    doc.push_back_unique("_id", std::move(g.key));
    for (std::size_t i = 0; i < accumulators_.size(); ++i) {
      doc.set(accumulators_[i].name, finalize_accumulator(std::move(g.states[i])));
    }
    out.emplace_back(std::move(doc));
  }
  groups_.clear();
  lookup_.clear();
  return out;
}

std::vector<Json> exec_group(std::span<const Json> docs, const GroupKey& key,
                             std::span<const NamedAccumulator> accumulators) {
  // Spans are read by position, so groups come out in first-seen order of docs.
  GroupTable table(key, accumulators, docs.size());
  table.add_each(docs.size(), [&](std::size_t i) -> const Json& { return docs[i]; });
  return table.take_documents();
}

}  // namespace halden::pipeline
