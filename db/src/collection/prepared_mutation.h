// One document write of a transaction, prepared by a collection inside a
// commit and applied after the commit's log append: `PreparedMutation`.
//
// The database handle's commit asks each collection to prepare its writes
// (`BTreeCollection::prepare_tx_insert`, `prepare_tx_update`,
// `prepare_tx_delete`), appends every prepared log entry, then hands each
// collection its list (`BTreeCollection::apply_prepared`). A mutation lives for
// one commit only: prepared, logged, applied, dropped.
//
// `unique_hold`: the values of unique fields that the prepared document will
// hold. While any copy of the mutation lives, no other document (a
// single-call insert, or another write of the same commit) may take one of
// them; dropping the commit's mutations, whether it committed or failed,
// releases them. Deletes and documents without unique values hold nothing.
//
// The documents are shared, never copied: the prepare's stored form of a new
// document is the one the commit's pending documents, the apply and the
// collection's cache hold; the replaced or removed document is the one the
// prepare read (from the cache, the store or the pending documents).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/bytes.h"
#include "base/json.h"
#include "storage/wal.h"

namespace halden {

// A stored document, shared immutably (one reference held by the cache).
using SharedDoc = std::shared_ptr<const Json>;

struct PreparedMutation {
  WalEntry log_entry;      // Insert, Update or Delete with the transaction's id
  Bytes stored_bytes;      // the encoded new document; empty for a delete (and once applied)
  SharedDoc new_document;  // the document as stored; null for a delete
  SharedDoc old_document;  // the document replaced or removed; null for an insert
  std::uint64_t id = 0;
  bool is_delete = false;
  std::shared_ptr<const void> unique_hold;
};

// The documents a commit has written so far in one collection: id -> document.
using PendingDocs = std::unordered_map<std::uint64_t, SharedDoc>;

}  // namespace halden
