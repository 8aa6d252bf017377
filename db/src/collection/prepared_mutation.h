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
#include <utility>

#include "base/bytes.h"
#include "base/json.h"
#include "storage/wal.h"

namespace halden {

// A stored document, shared immutably (one reference held by the cache).
using SharedDoc = std::shared_ptr<const Json>;

// A new shared document. It is made as a mutable object and only handed out
// as const, so that whoever holds its last reference may move it out
// (`owned_doc`).
inline SharedDoc make_shared_doc(Json doc) { return std::make_shared<Json>(std::move(doc)); }

// The document for a caller to own: moved out when `doc` is its only
// reference (a document decoded for this read and not cached), else copied.
// When the count reads 1 nobody else can take a new reference; copying the
// reference once more is an acquire-release change of the count, which orders
// every earlier holder's reads (and their release of it) before the move.
inline Json owned_doc(SharedDoc doc) {
  if (doc.use_count() != 1) return *doc;
  const SharedDoc acquire = doc;
  return std::move(const_cast<Json&>(*doc));
}

struct PreparedMutation {
  // Insert, Update or Delete with the transaction's id. Its bytes are the
  // encoded new document (empty for a delete), written to the log and then
  // moved into the store by the apply, so they exist once.
  WalEntry log_entry;
  SharedDoc new_document;  // the document as stored; null for a delete
  SharedDoc old_document;  // the document replaced or removed; null for an insert
  std::uint64_t id = 0;
  bool is_delete = false;
  std::shared_ptr<const void> unique_hold;
  // The record-file payload of the log entry's bytes, prepared ahead
  // (`BTreeCollection::prepare_stored_payloads`); empty when not.
  Bytes stored_payload;
};

// An insert's document with its id and version set, encoded ahead of its
// prepare (`BTreeCollection::encode_tx_insert`): the stored bytes and the
// document as stored.
struct EncodedInsert {
  Bytes bytes;
  SharedDoc document;
};

// The documents a commit has written so far in one collection: id -> document.
using PendingDocs = std::unordered_map<std::uint64_t, SharedDoc>;

}  // namespace halden
