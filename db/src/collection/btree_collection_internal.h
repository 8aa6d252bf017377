// Pieces shared by the collection's write paths (update and delete, the
// transactional prepare and apply, index builds). Internal to the
// collection module.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection/btree_collection.h"

namespace halden {

namespace btree_collection {

// Index values in the indexes' key order: the unique-value tables below.
struct KeyLess {
  bool operator()(const IndexValue& a, const IndexValue& b) const noexcept {
    return index::key_order(a, b) < 0;
  }
};

}  // namespace btree_collection

// The locks under which a write changes the store and the indexes, taken in
// the collection's order: the build gate (shared), then the field, composite,
// text and vector index locks (exclusive); released in reverse.
struct BTreeCollection::WriteLocks {
  explicit WriteLocks(const BTreeCollection& c)
      : gate(c.build_gate_),
        field(c.field_mu_),
        composite(c.composite_mu_),
        text(c.text_mu_),
        vector(c.vector_mu_) {}
  std::shared_lock<WriterPreferringSharedMutex> gate;
  std::unique_lock<std::shared_mutex> field;
  std::unique_lock<std::shared_mutex> composite;
  std::unique_lock<std::shared_mutex> text;
  std::unique_lock<std::shared_mutex> vector;
};

// One write of a single-call batch (update or delete), with what it replaces.
struct BTreeCollection::BatchWrite {
  std::uint64_t id = 0;
  SharedDoc old_doc;
  Bytes old_bytes;
  SharedDoc fresh;  // nullptr: a removal
  Bytes new_bytes;
};

// Unique values held by prepared transactional writes that are not applied
// yet (see prepared_mutation.h). Every unique check of the collection
// consults them beside the unique indexes. A transaction's later write of the
// same id replaces what its earlier write of that id held. Its own mutex is
// the innermost lock of the collection.
class BTreeCollection::UniqueHolds : public std::enable_shared_from_this<UniqueHolds> {
 public:
  using Values = std::vector<std::pair<std::string, IndexValue>>;  // (field path, value)

  // Whether `value` of `field` is held for another id than `exclude`.
  bool conflicts(const std::string& field, const IndexValue& value,
                 std::optional<std::uint64_t> exclude) const;
  // Holds `values` for the write of `id` by transaction `tx` while the
  // returned token lives.
  std::shared_ptr<const void> hold(std::uint64_t tx, std::uint64_t id, Values values);
  bool empty() const noexcept { return held_.load(std::memory_order_acquire) == 0; }

 private:
  using KeyLess = btree_collection::KeyLess;
  struct Held {
    std::uint64_t generation = 0;
    Values values;
  };
  void release(std::uint64_t tx, std::uint64_t id, std::uint64_t generation);
  void drop_locked(std::uint64_t id, const Values& values);

  mutable std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Held> by_write_;  // (tx, id)
  std::unordered_map<std::string, std::multimap<IndexValue, std::uint64_t, KeyLess>> by_value_;
  std::uint64_t next_generation_ = 1;
  std::atomic<std::size_t> held_{0};  // entries of by_write_
};

// The unique values one single-call batch gives out: (field, value) -> id.
class BTreeCollection::CallUniqueTable {
 public:
  // False when another id of this call took the value already.
  bool take(const std::string& field, IndexValue value, std::uint64_t id) {
    auto [it, inserted] = taken_[field].try_emplace(std::move(value), id);
    return inserted || it->second == id;
  }

 private:
  std::unordered_map<std::string,
                     std::map<IndexValue, std::uint64_t, btree_collection::KeyLess>>
      taken_;
};

namespace btree_collection {

// A document in its stored form: the encoding, and the document decoding it
// gives (object keys in stored order, numbers as stored), which the indexes
// and the cache receive so that a query answers alike before and after a
// reopen. The decoded document is `document` itself, turned in place, with
// the members of `set` set (codec::encode_doc_in_place).
struct StoredForm {
  Bytes bytes;
  SharedDoc doc;
};
Result<StoredForm> stored_form(Json document, std::span<const JsonMember> set = {});

// Microseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t now_micros();

// "_version" read as an unsigned integer; nothing when absent or not one.
std::optional<std::uint64_t> version_of(const Json& document);

// Refuses an update document that is not an object or holds no operator.
Status check_update_document(const Json& update);

// Refuses an updated document whose "_id" is not the one it had before the
// update ran (`Error::InvalidQuery` "update cannot change '_id'"). A stored
// document always carries its record id as "_id": the disk-first record file
// finds each record's id there when it rebuilds its location map at open, so
// a rewritten "_id" would move the document to another id after a restart,
// and a removed one would lose it.
Status check_id_kept(const Json& before, const Json& after);

}  // namespace btree_collection
}  // namespace halden
