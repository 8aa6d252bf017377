/*
 * Implements the id sets, bound checks, dotted-path lookup and composite indexes declared in
 * index.h. A DocIdSet moves between its empty, one-id and many-id states as ids are inserted and
 * removed, and DocIdSetIter walks it from either end. CompositeIndex builds a CompositeKey from a
 * document through resolve_value_field and keeps one DocIdSet per key in an ordered map. It walks
 * key blocks using the CompositePrefix probe, and writes and reads itself through DocIdSet's byte
 * form. Each reader works on a copy of the cursor and stores it back only after a complete read.
 */
#include "index/index.h"

#include <algorithm>
#include <utility>

#include "base/text_scan.h"

namespace halden {

// ---------------------------------------------------------------------------
// DocIdSetIter
// ---------------------------------------------------------------------------

DocIdSetIter::DocIdSetIter(const DocIdSet& set)
    : set_(&set), remaining_(set.size()), front_(set.many_.begin()), back_(set.many_.end()) {}

// In the one-id state front_ and back_ are the empty set's iterators and are never used;
// remaining_, which starts at 1, ends the walk after one_ is returned.
std::optional<std::uint64_t> DocIdSetIter::next() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  if (set_->state_ == DocIdSet::State::One) return set_->one_;
  return *front_++;
}

// back_ is decremented before the read because it points one past the next id from the back;
// remaining_ keeps it from crossing front_.
std::optional<std::uint64_t> DocIdSetIter::next_back() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  if (set_->state_ == DocIdSet::State::One) return set_->one_;
  --back_;
  return *back_;
}

// ---------------------------------------------------------------------------
// DocIdSet
// ---------------------------------------------------------------------------

// A field index holds one set per distinct value: most of them hold one id.
static_assert(sizeof(DocIdSet) <= 24, "a DocIdSet of one id stays small");

DocIdSet DocIdSet::from_read_ids(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return DocIdSet();
  if (ids.size() == 1) return of(ids[0]);
  DocIdSet s;
  s.state_ = State::Many;
  // The ids are pushed with the end hint, and the set drops repeats, so [7, 7] yields the many
  // state holding only 7.
  for (std::uint64_t id : ids) s.many_.insert_last(id);
  return s;
}

bool DocIdSet::insert(std::uint64_t id) {
  switch (state_) {
    case State::Empty:
      state_ = State::One;
      one_ = id;
      return true;
    case State::One:
      if (one_ == id) return false;
      // Clearing drops any set left in many_ before the two distinct ids go in; one_ 4 plus id 9
      // gives many {4, 9}.
      many_.clear();
      many_.insert(one_);
      many_.insert(id);
      state_ = State::Many;
      return true;
    case State::Many:
      // Ids mostly arrive ascending: hint at the end.
      if (many_.empty() || *many_.rbegin() < id) {
        // Only a strictly larger id takes the hinted path, so an id equal to the last falls
        // through and reports false.
        many_.insert_last(id);
        return true;
      }
      // .second is false when the id is already present.
      return many_.insert(id).second;
  }
  return false;
}

bool DocIdSet::remove(std::uint64_t id) {
  switch (state_) {
    case State::Empty:
      return false;
    case State::One:
      if (one_ != id) return false;
      state_ = State::Empty;
      one_ = 0;
      return true;
    case State::Many:
      if (many_.erase(id) == 0) return false;
      // Leaving one id returns to the one-id state and frees the set: {4, 9} minus 9 gives one_ 4.
      // A many state that held a single id (from a repeated byte form) becomes empty instead.
      if (many_.size() == 1) {
        one_ = *many_.begin();
        many_.clear();
        state_ = State::One;
      } else if (many_.empty()) {
        state_ = State::Empty;
      }
      return true;
  }
  return false;
}

bool DocIdSet::contains(std::uint64_t id) const {
  if (state_ == State::One) return one_ == id;
  if (state_ == State::Many) return many_.contains(id);
  return false;
}

OrderedIds DocIdSet::to_btreeset() const {
  if (state_ == State::Many) return many_.set();
  OrderedIds out;
  if (state_ == State::One) out.insert(one_);
  return out;
}

void DocIdSet::add_to(OrderedIds& out) const {
  if (state_ == State::One) {
    out.insert(one_);
  } else if (state_ == State::Many) {
    // The whole set is copied into an empty output in one assignment rather than inserted id by
    // id.
    if (out.empty()) {
      out = many_.set();
    } else {
      out.insert(many_.begin(), many_.end());
    }
  }
}

void DocIdSet::write_to(Bytes& out) const {
  // The count is narrowed to u32, as read_from reads it; the lambda returns true so every id is
  // written, ascending.
  le::append<std::uint32_t>(out, static_cast<std::uint32_t>(size()));
  for_each([&](std::uint64_t id) {
    le::append<std::uint64_t>(out, id);
    return true;
  });
}

Result<DocIdSet> DocIdSet::read_from(le::Cursor& cursor) {
  // Reads go through a copy of the cursor, so a failure at any step returns the error and leaves
  // the caller's cursor unchanged.
  le::Cursor c = cursor;
  const auto count = HALDEN_TRY(c.read<std::uint32_t>());
  // All count*8 id bytes are taken before the vector is sized, so a count larger than the bytes
  // left fails here without allocating; with count below 2^32 the product cannot overflow.
  const ByteView raw = HALDEN_TRY(c.take(std::uint64_t{count} * 8));
  std::vector<std::uint64_t> ids(count);
  for (std::uint32_t i = 0; i < count; ++i) ids[i] = le::load<std::uint64_t>(raw.data() + 8 * i);
  cursor = c;
  return from_read_ids(ids);
}

bool operator==(const DocIdSet& a, const DocIdSet& b) {
  // With equal sizes both iterators run out together, so when u is empty v is too, and the ids are
  // compared pairwise in ascending order.
  if (a.size() != b.size()) return false;
  DocIdSetIter x = a.iter();
  DocIdSetIter y = b.iter();
  for (;;) {
    auto u = x.next();
    auto v = y.next();
    if (!u) return true;
    if (*u != *v) return false;
  }
}

// ---------------------------------------------------------------------------
// index:: helpers
// ---------------------------------------------------------------------------

namespace index {

bool above_lower(const IndexValue& v, const IndexBound& lower) {
  switch (lower.kind) {
    case IndexBound::Kind::Unbounded:
      return true;
    case IndexBound::Kind::Included:
      return key_order(v, lower.value) >= 0;
    case IndexBound::Kind::Excluded:
      return key_order(v, lower.value) > 0;
  }
  return true;
}

bool below_upper(const IndexValue& v, const IndexBound& upper) {
  switch (upper.kind) {
    case IndexBound::Kind::Unbounded:
      return true;
    case IndexBound::Kind::Included:
      return key_order(v, upper.value) <= 0;
    case IndexBound::Kind::Excluded:
      return key_order(v, upper.value) < 0;
  }
  return true;
}

bool bounds_empty(const IndexBound& lower, const IndexBound& upper) {
  if (lower.kind == IndexBound::Kind::Unbounded || upper.kind == IndexBound::Kind::Unbounded)
    return false;
  // Ordered bounds in the wrong order are empty; equal bounds are empty unless both are included:
  // [5, 5] holds 5, while [5, 5) holds nothing.
  int c = key_order(lower.value, upper.value);
  if (c > 0) return true;
  if (c == 0)
    return lower.kind == IndexBound::Kind::Excluded || upper.kind == IndexBound::Kind::Excluded;
  return false;
}

const Json* resolve_value_field(const Json& document, std::string_view path) {
  const Json* cur = &document;
  std::size_t start = 0;
  for (;;) {
    // Each pass takes the segment up to the next dot: "a.b" on {"a":{"b":3}} looks up a, then b,
    // and returns the 3.
    std::size_t dot = path.find('.', start);
    std::string_view seg =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A non-object at any step, an array included, ends the lookup with nullptr.
    if (!cur->is_object()) return nullptr;
    cur = cur->get(seg);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

}  // namespace index

// ---------------------------------------------------------------------------
// CompositeKey
// ---------------------------------------------------------------------------

int CompositeKey::compare(const CompositeKey& other) const noexcept {
  // Values are compared up to the shorter length; when all of them agree the shorter key sorts
  // first, so (1) comes before (1, 2).
  const std::size_t n = std::min(values_.size(), other.values_.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = index::key_order(values_[i], other.values_[i]);
    if (c != 0) return c;
  }
  if (values_.size() < other.values_.size()) return -1;
  if (values_.size() > other.values_.size()) return 1;
  return 0;
}

bool CompositeKey::starts_with(const std::vector<IndexValue>& prefix) const noexcept {
  if (values_.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!index::key_equal(values_[i], prefix[i])) return false;
  }
  return true;
}

int CompositeKeyLess::compare_prefix(const CompositeKey& a, const CompositePrefix& p) noexcept {
  const auto& pv = *p.values;
  const std::size_t n = std::min(a.size(), pv.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = index::key_order(a[i], pv[i]);
    if (c != 0) return c;
  }
  // A key at least as long as the prefix that agrees on the prefix's values gives 0, which places
  // it inside the block; with an empty prefix every key gives 0.
  return a.size() < pv.size() ? -1 : 0;
}

// ---------------------------------------------------------------------------
// CompositeIndex
// ---------------------------------------------------------------------------

std::string CompositeIndex::name() const {
  // For example, the fields ["a", "b.c"] give "a_b.c".
  std::string out;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += '_';
    out += fields_[i];
  }
  return out;
}

CompositeKey CompositeIndex::key_of(const Json& document) const {
  std::vector<IndexValue> values;
  values.reserve(fields_.size());
  for (const auto& f : fields_) {
    const Json* v = index::resolve_value_field(document, f);
    // A missing path becomes Null, so every key holds exactly fields_.size() values.
    values.push_back(v ? IndexValue::from_json(*v) : IndexValue::null());
  }
  return CompositeKey(std::move(values));
}

void CompositeIndex::insert_value(std::uint64_t id, const Json& document) {
  // operator[] creates an empty set for a new key before the id is added.
  entries_[key_of(document)].insert(id);
}

void CompositeIndex::remove_value(std::uint64_t id, const Json& document) {
  // The key is recomputed from the document, so the id is removed only from the entry of the key
  // the document gives now.
  auto it = entries_.find(key_of(document));
  if (it == entries_.end()) return;
  it->second.remove(id);
  // An emptied entry is erased, so the map holds no empty id sets.
  if (it->second.empty()) entries_.erase(it);
}

void CompositeIndex::for_each_prefix_asc(const std::vector<IndexValue>& prefix,
                                         const IdCallback& f) const {
  // The probe's lower_bound lands on the block's first key, and the walk stops at the first key
  // that does not start with the prefix; an empty prefix visits every entry.
  for (auto it = entries_.lower_bound(CompositePrefix{&prefix}); it != entries_.end(); ++it) {
    if (!it->first.starts_with(prefix)) return;
    // A false from the callback ends the whole walk, not just this entry.
    if (!it->second.for_each(f)) return;
  }
}

void CompositeIndex::for_each_prefix_desc(const std::vector<IndexValue>& prefix,
                                          const IdCallback& f) const {
  if (prefix.empty()) return;
  auto lo = entries_.lower_bound(CompositePrefix{&prefix});
  Map::const_iterator hi;
  if (auto succ = prefix.back().try_successor()) {
    // The span [prefix, prefix with its last value replaced by the successor)
    // holds the whole block; values strictly between the prefix's last value
    // and its successor (a Float after an Int, a Float below every Int after
    // true) fall into it too and are skipped below.
    std::vector<IndexValue> upper = prefix;
    upper.back() = std::move(*succ);
    hi = entries_.lower_bound(CompositeKey(std::move(upper)));
  } else {
    // No successor (a Float, or the largest Int): the end of the block is
    // found by a search that compares only the prefix's values.
    hi = entries_.upper_bound(CompositePrefix{&prefix});
  }
  // No key at or after the prefix means the block is empty.
  if (lo == entries_.end()) return;
  while (hi != lo) {
    --hi;
    // Such a key does not end the walk, because block keys can still lie before it.
    if (!hi->first.starts_with(prefix)) continue;
    if (!hi->second.for_each_desc(f)) return;
  }
}

void CompositeIndex::write_to(Bytes& out) const {
  // Keys are written without a count of their own; read_from reads F values per key.
  le::append<std::uint32_t>(out, static_cast<std::uint32_t>(fields_.size()));
  for (const auto& f : fields_) {
    le::append<std::uint32_t>(out, static_cast<std::uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  le::append<std::uint32_t>(out, static_cast<std::uint32_t>(entries_.size()));
  for (const auto& [key, ids] : entries_) {
    for (const auto& v : key.values()) v.write_to(out);
    ids.write_to(out);
  }
}

Result<CompositeIndex> CompositeIndex::read_from(le::Cursor& cursor) {
  // As in DocIdSet::read_from, the cursor is stored back only once the whole index is read.
  le::Cursor c = cursor;
  const auto nfields = HALDEN_TRY(c.read<std::uint32_t>());
  std::vector<std::string> fields;
  for (std::uint32_t i = 0; i < nfields; ++i) {
    // Fields are appended as their text is read, so a huge count runs out of bytes instead of
    // reserving memory.
    fields.push_back(HALDEN_TRY(c.text("composite index field path")));
  }
  CompositeIndex out(std::move(fields));
  const auto nentries = HALDEN_TRY(c.read<std::uint32_t>());
  for (std::uint32_t e = 0; e < nentries; ++e) {
    std::vector<IndexValue> values;
    // The reservation is capped by the bytes left, so an unchecked field count cannot force a
    // large allocation.
    values.reserve(std::min<std::size_t>(nfields, c.size()));
    for (std::uint32_t i = 0; i < nfields; ++i) values.push_back(HALDEN_TRY(IndexValue::read_from(c)));
    DocIdSet ids = HALDEN_TRY(DocIdSet::read_from(c));
    // A key repeated in the byte form, or two keys equal under the key order, keeps the later
    // entry's ids.
    out.entries_.insert_or_assign(CompositeKey(std::move(values)), std::move(ids));
  }
  cursor = c;
  return out;
}

}  // namespace halden
