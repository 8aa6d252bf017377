// Document id sets, the dotted-path lookup of the indexes, and composite
// indexes.
//
// `DocIdSet` is the set of document ids stored under one index key. It has
// three states: empty, one id, or many (an ordered set). Inserting into an
// empty set gives the one-id state, a second distinct id the many state; a
// removal that leaves one id goes back to the one-id state. Only a byte form
// that repeats an id can produce a many state holding a single id.
//
// `index::resolve_value_field` follows a dotted path through nested objects;
// arrays are never entered.
//
// `CompositeIndex` maps the tuple of a document's values at several field paths
// (`CompositeKey`) to the ids of the documents sharing that tuple. A missing
// path contributes Null, so every document has a key.
//
// Key order. `IndexValue::cmp` is not a strict weak ordering near 2^53 (an Int
// can equal a Float that also equals the neighbouring Int), so every ordered
// structure of the indexes orders and matches values with
// `IndexValue::key_cmp` instead: a total preorder that refines `cmp` and
// differs from it only by keeping apart an Int and a Float that merely round
// to each other near 2^53. Away from that edge the two agree (Int 1 and Float
// 1.0 are one key). Because keys that agree with a prefix then form one
// contiguous block, the ascending and the descending prefix walk visit exactly
// the same entries, in opposite orders.
//
// Byte form of a composite index (little-endian): u32 field count F, F times
// (u32 length, UTF-8 path), u32 entry count E, E times (F values in the
// `IndexValue` binary form, u32 id count C, C u64 ids ascending). `read_from`
// never allocates from a count it has not checked against the bytes left, so
// a damaged record cannot exhaust memory; a failure returns nothing partly read
// and leaves the cursor where it was.
//
// Callers: the collection (which owns its composite indexes and guards them
// with a reader-writer lock; walk callbacks run under it), the query planner
// and the index caches (index_persist.h). No locks of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "storage/value.h"

namespace halden {

// An ordered set of document ids, ascending.
using OrderedIds = std::set<std::uint64_t>;

class DocIdSet;

// The ordered set of a many-id `DocIdSet`, held behind one pointer and made on
// first insertion, so that the (usually far more numerous) sets of one id
// cost 24 bytes instead of carrying an empty ordered set each.
class BoxedIds {
 public:
  BoxedIds() = default;
  BoxedIds(const BoxedIds& o) : p_(o.p_ ? std::make_unique<OrderedIds>(*o.p_) : nullptr) {}
  BoxedIds& operator=(const BoxedIds& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<OrderedIds>(*o.p_) : nullptr;
    return *this;
  }
  BoxedIds(BoxedIds&&) noexcept = default;
  BoxedIds& operator=(BoxedIds&&) noexcept = default;

  // The set (an empty one when none was made).
  const OrderedIds& set() const noexcept { return p_ ? *p_ : none(); }
  OrderedIds::const_iterator begin() const noexcept { return set().begin(); }
  OrderedIds::const_iterator end() const noexcept { return set().end(); }
  OrderedIds::const_reverse_iterator rbegin() const noexcept { return set().rbegin(); }
  OrderedIds::const_reverse_iterator rend() const noexcept { return set().rend(); }
  std::size_t size() const noexcept { return p_ ? p_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  bool contains(std::uint64_t id) const { return p_ && p_->contains(id); }
  std::pair<OrderedIds::iterator, bool> insert(std::uint64_t id) { return made().insert(id); }
  // With a hint: the end, for ids that arrive ascending.
  void insert_last(std::uint64_t id) {
    OrderedIds& s = made();
    s.insert(s.end(), id);
  }
  std::size_t erase(std::uint64_t id) { return p_ ? p_->erase(id) : 0; }
  // Frees the set.
  void clear() noexcept { p_.reset(); }

 private:
  static const OrderedIds& none() noexcept {
    static const OrderedIds kNone;
    return kNone;
  }
  OrderedIds& made() {
    if (!p_) p_ = std::make_unique<OrderedIds>();
    return *p_;
  }
  std::unique_ptr<OrderedIds> p_;
};

// Walks a `DocIdSet` from both ends: `next` gives the ids ascending,
// `next_back` descending; both draw from one shrinking range, so every id is
// yielded once in total.
class DocIdSetIter {
 public:
  explicit DocIdSetIter(const DocIdSet& set);
  std::optional<std::uint64_t> next();
  std::optional<std::uint64_t> next_back();

 private:
  const DocIdSet* set_;
  std::size_t remaining_;
  OrderedIds::const_iterator front_;
  OrderedIds::const_iterator back_;  // one past the next id from the back
};

class DocIdSet {
 public:
  enum class State : std::uint8_t { Empty, One, Many };

  DocIdSet() = default;
  static DocIdSet of(std::uint64_t id) {
    DocIdSet s;
    s.state_ = State::One;
    s.one_ = id;
    return s;
  }
  // The set read from a byte form: 0 ids empty, 1 id the one-id state, more
  // the many state (repeated ids collapse, possibly to a single id).
  static DocIdSet from_read_ids(const std::vector<std::uint64_t>& ids);

  // True when the id was not yet in the set.
  bool insert(std::uint64_t id);
  // True when the id was in the set.
  bool remove(std::uint64_t id);

  State state() const noexcept { return state_; }
  std::size_t size() const noexcept {
    return state_ == State::Empty ? 0 : state_ == State::One ? 1 : many_.size();
  }
  bool empty() const noexcept { return size() == 0; }
  bool contains(std::uint64_t id) const;
  OrderedIds to_btreeset() const;
  // Adds every id to `out`.
  void add_to(OrderedIds& out) const;
  DocIdSetIter iter() const { return DocIdSetIter(*this); }

  // Calls f(id) ascending while it returns true; false when stopped.
  template <class F>
  bool for_each(F&& f) const {
    if (state_ == State::One) return f(one_);
    if (state_ == State::Many) {
      for (std::uint64_t id : many_)
        if (!f(id)) return false;
    }
    return true;
  }
  // Calls f(id) descending while it returns true; false when stopped.
  template <class F>
  bool for_each_desc(F&& f) const {
    if (state_ == State::One) return f(one_);
    if (state_ == State::Many) {
      for (auto it = many_.rbegin(); it != many_.rend(); ++it)
        if (!f(*it)) return false;
    }
    return true;
  }

  // Appends u32 count and the ids ascending.
  void write_to(Bytes& out) const;
  // Reads u32 count and that many u64 ids.
  static Result<DocIdSet> read_from(le::Cursor& cursor);

  friend bool operator==(const DocIdSet& a, const DocIdSet& b);

 private:
  friend class DocIdSetIter;
  State state_ = State::Empty;
  std::uint64_t one_ = 0;
  BoxedIds many_;
};

// An inclusive, exclusive or absent range bound on index values.
struct IndexBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  IndexValue value;

  static IndexBound unbounded() { return {}; }
  static IndexBound included(IndexValue v) { return {Kind::Included, std::move(v)}; }
  static IndexBound excluded(IndexValue v) { return {Kind::Excluded, std::move(v)}; }
};

namespace index {

// Key order and key equality of every index structure (see the header note).
inline int key_order(const IndexValue& a, const IndexValue& b) noexcept {
  auto c = a.key_cmp(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
inline bool key_equal(const IndexValue& a, const IndexValue& b) noexcept {
  return a.key_cmp(b) == 0;
}

// True when no range can lie between the bounds (lower above upper, or equal
// bounds of which one is excluded).
bool bounds_empty(const IndexBound& lower, const IndexBound& upper);
// Whether v lies at or above the lower bound / at or below the upper bound.
bool above_lower(const IndexValue& v, const IndexBound& lower);
bool below_upper(const IndexValue& v, const IndexBound& upper);

// The value at a dotted path of the document, following objects only, or
// nullptr. Any JSON value (null included) can be the result.
const Json* resolve_value_field(const Json& document, std::string_view path);

}  // namespace index

// One key of a composite index: one value per field of the index.
class CompositeKey {
 public:
  CompositeKey() = default;
  explicit CompositeKey(std::vector<IndexValue> values) : values_(std::move(values)) {}

  const std::vector<IndexValue>& values() const noexcept { return values_; }
  std::size_t size() const noexcept { return values_.size(); }
  const IndexValue& operator[](std::size_t i) const { return values_[i]; }

  // Lexicographic under the key order; a proper prefix sorts first.
  int compare(const CompositeKey& other) const noexcept;
  // Whether the first prefix.size() values equal the prefix.
  bool starts_with(const std::vector<IndexValue>& prefix) const noexcept;

 private:
  std::vector<IndexValue> values_;
};

// A probe for ordered searches that compares only a key's first values with a
// prefix: the keys that begin with the prefix compare equal to it, so
// lower_bound and upper_bound with it delimit exactly their block.
struct CompositePrefix {
  const std::vector<IndexValue>* values;
};

struct CompositeKeyLess {
  using is_transparent = void;
  bool operator()(const CompositeKey& a, const CompositeKey& b) const noexcept {
    return a.compare(b) < 0;
  }
  bool operator()(const CompositeKey& a, const CompositePrefix& p) const noexcept {
    return compare_prefix(a, p) < 0;
  }
  bool operator()(const CompositePrefix& p, const CompositeKey& a) const noexcept {
    return compare_prefix(a, p) > 0;
  }
  // The key's first values against the prefix, lexicographically; a key
  // shorter than the prefix that agrees on all its values sorts first.
  static int compare_prefix(const CompositeKey& a, const CompositePrefix& p) noexcept;
};

class CompositeIndex {
 public:
  using Map = std::map<CompositeKey, DocIdSet, CompositeKeyLess>;
  using IdCallback = std::function<bool(std::uint64_t)>;

  explicit CompositeIndex(std::vector<std::string> fields) : fields_(std::move(fields)) {}

  const std::vector<std::string>& fields() const noexcept { return fields_; }
  const Map& entries() const noexcept { return entries_; }
  // The fields joined with "_" (the index's name).
  std::string name() const;

  // The document's key: per field, the value at the path or Null.
  CompositeKey key_of(const Json& document) const;

  void insert_value(std::uint64_t id, const Json& document);
  void remove_value(std::uint64_t id, const Json& document);

  // Ids of the entries whose key begins with `prefix`, keys ascending and
  // each entry's ids ascending, until the callback returns false.
  void for_each_prefix_asc(const std::vector<IndexValue>& prefix, const IdCallback& f) const;
  // The same entries, keys descending and ids descending. An empty prefix
  // visits nothing.
  void for_each_prefix_desc(const std::vector<IndexValue>& prefix, const IdCallback& f) const;

  void write_to(Bytes& out) const;
  static Result<CompositeIndex> read_from(le::Cursor& cursor);

 private:
  std::vector<std::string> fields_;
  Map entries_;
};

}  // namespace halden
