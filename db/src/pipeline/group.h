// Grouping: the key of "$group", its value and 64-bit hash per document, and
// the in-memory group stage `exec_group`. Every group path (this stage over an
// owned list, the executor's leading group over shared documents, and the
// streaming and index-assisted groups built on `GroupTable`) follows these
// rules, so the same documents in the same order give the same groups in the
// same order whichever path runs.
//
// ---- Keys (`GroupKey`, compiled by the pipeline parser from "_id") ----
//   none        (null)                          no parts; one group for all
//   one         (a field reference, a constant, or an object with a non-empty
//               key beginning with "$" compiled as one expression)   one part
//   compound    (any other object, {} included) one part per (name, expression)
// Parts are read with `Expression::eval_ref` (borrowed where possible; a
// missing field reads as null) and copied only when a new group keeps them.
// Key value (the group's "_id"): null; a copy of the part; an object of the
// entries' names with their parts, in entry order.
//
// ---- Key hash ----
// none: 0 without hashing. Otherwise SipHash-1-3 with keys (0, 0) over: the
// number of parts as a little-endian u64, then `hash_json_value` of each part:
//   null                               u64 0
//   boolean                            u64 1, one byte 1 / 0
//   integer within i64                 u64 2, the value (8 bytes LE)
//   any other number (2.0, u64 > i64)  u64 3, the bits of its double (8 bytes LE)
//   text of 10+ bytes shaped dddd-dd.. (bytes 0-3 and 5-6 digits, byte 4 '-')
//                                      as its IndexValue: u64 4 and the epoch
//                                      milliseconds when it reads as a date
//   any other text                     u64 5, its bytes, 0xFF
//   array or object                    u64 5, its compact JSON text, 0xFF
// These are the bytes the `IndexValue` of the value feeds a hasher, so every
// path that hashes an IndexValue-like form of a value (the raw-record reader)
// agrees with this one. The hash is deterministic across runs and processes.
//
// ---- Equality and order ----
// A document joins the first group, in creation order, whose key hash equals
// its own and whose key is JSON-equal to its parts (compound: the key object
// has each entry's name with a JSON-equal value). Equal hashes with unequal
// keys never merge; unequal hashes never meet, even for JSON-equal keys
// (objects written in different key orders). Groups come out in the order in
// which their keys were first seen: "_id" first, then one member per
// accumulator in stage order (`finalize_accumulator`).
//
// ---- Threads ----
// A `GroupTable` belongs to its caller; documents are only read. No failure is
// possible: missing fields read as null and accumulators skip what they cannot
// use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "base/json.h"
#include "pipeline/accumulator.h"
#include "pipeline/expression.h"
#include "pipeline/siphash.h"

namespace halden::pipeline {

class GroupKey {
 public:
  enum class Kind : std::uint8_t { None, One, Compound };
  struct Entry {
    std::string name;
    Expression expression;
  };

  GroupKey() = default;  // none
  static GroupKey one(Expression expression);
  static GroupKey compound(std::vector<Entry> entries);

  Kind kind() const noexcept { return kind_; }
  // The expression of a one-part key.
  const Expression& expression() const noexcept { return one_; }
  // The entries of a compound key.
  std::span<const Entry> entries() const noexcept { return entries_; }

 private:
  Kind kind_ = Kind::None;
  Expression one_;
  std::vector<Entry> entries_;
};

// Appends the bytes of `value` (see Key hash above) to `hasher`.
void hash_json_value(const Json& value, SipHasher13& hasher);
// The key hash of a one-part key whose part is `value`.
std::uint64_t compute_fast_key_single(const Json& value);
// The parts of a compound key for `doc`, borrowed where possible.
std::vector<ValRef> group_key_values(std::span<const GroupKey::Entry> entries, const Json& doc);

// The group table of one run: feed documents in order, then take the result
// documents.
class GroupTable {
 public:
  // `expected_docs` sizes the table for floor(sqrt(n)) + 1 groups.
  GroupTable(const GroupKey& key, std::span<const NamedAccumulator> accumulators,
             std::size_t expected_docs);

  void add(const Json& doc);
  // `add` of doc_at(0), ..., doc_at(n - 1), in that order, with the same
  // groups, order and states. A one-part or absent key and the numeric
  // accumulators' inputs are read in row chunks on the scan pool first
  // (row_chunks.h); the documents are then folded in order on this thread.
  void add_each(std::size_t n, FunctionRef<const Json&(std::size_t)> doc_at);
  // The states of the group whose key hash is `hash` and whose key value is
  // JSON-equal to `key` (created when there is none), for callers that
  // computed the key themselves (the raw-record reading of the streaming
  // group). Valid until the next call that creates a group.
  std::vector<AccumulatorState>& states_for(std::uint64_t hash, Json key);
  // `states_for` of the key that is the text `key`, without making it a
  // value unless a group is created.
  std::vector<AccumulatorState>& states_for_text(std::uint64_t hash, std::string_view key);
  std::size_t group_count() const noexcept { return groups_.size(); }
  // For callers that fold parts of the input in separate tables and merge
  // them: the position (first-seen order) of the group the latest `add` or
  // `states_for` reached, and the key, hash and states at a position.
  std::uint32_t last_group() const noexcept { return last_; }
  const Json& key_at(std::size_t position) const noexcept { return groups_[position].key; }
  std::uint64_t hash_at(std::size_t position) const noexcept { return groups_[position].hash; }
  std::vector<AccumulatorState>& states_at(std::size_t position) noexcept {
    return groups_[position].states;
  }
  // The result documents in first-seen order; the table is left empty.
  std::vector<Json> take_documents();

 private:
  struct Group {
    Json key;
    std::uint64_t hash;
    std::uint32_t next_same_hash;  // the next group with this hash, or kNone
    std::vector<AccumulatorState> states;
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // The group of `hash` whose key equals the document's parts, or nothing.
  Group* find(std::uint64_t hash, const auto& equals);
  Group& insert(std::uint64_t hash, Json key);
  // Records `group` as the one the latest record reached (`last_group`).
  Group& reach(Group& group) noexcept;
  // The group a record reaches, recorded through `reach`: the one group of an
  // absent key; the group of a one-part key whose part is `part` and its hash
  // `hash` (created when there is none).
  Group& only_group();
  Group& one_group(std::uint64_t hash, ValRef part);
  // Updates the states of `group` with `doc`.
  void feed(Group& group, const Json& doc);

  const GroupKey* key_;
  std::span<const NamedAccumulator> accumulators_;
  std::vector<Group> groups_;
  // Key hash -> the first group (position) with that hash. The hash is already
  // uniform, so the map hashes it by identity.
  struct IdentityHash {
    std::size_t operator()(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h); }
  };
  std::unordered_map<std::uint64_t, std::uint32_t, IdentityHash> lookup_;
  std::uint32_t last_ = 0;
};

// Groups `docs` by `key` and folds each group with `accumulators`.
std::vector<Json> exec_group(std::span<const Json> docs, const GroupKey& key,
                             std::span<const NamedAccumulator> accumulators);

}  // namespace halden::pipeline
