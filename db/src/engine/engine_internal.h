// The database handle's internals, for the engine's own files: every part
// the handle owns (engine.h only declares them), the checks and names the open
// and the registry share, and the definitions of the handle's private types.
//
// ---- Locks, in order -------------------------------------------------------------
// a name's open mutex -> the registry lock -> one collection's locks; the
// commit lock (shared around updates, deletes and unique index builds,
// exclusive in a commit and a compaction) before any collection lock; a drop
// takes the commit lock under the name's open mutex (never with the registry
// lock), so no thread holding the commit lock waits for an open mutex: calls
// resolve their collections before they take it. An object's turn
// (object_turns.h) before the blob store's locks and the full-text queues;
// the open-lock map's mutex is never held with another lock. Collections are
// opened outside the registry lock, under the name's open mutex, so other
// names are served meanwhile.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/function_ref.h"
#include "blob/blob.h"
#include "collection/btree_collection.h"
#include "collection/doc_locks.h"
#include "collection/query.h"
#include "engine/change_stream.h"
#include "engine/engine.h"
#include "engine/links.h"
#include "engine/log_flusher.h"
#include "engine/object_turns.h"
#include "engine/pitr.h"
#include "engine/transaction.h"
#include "engine/tx_ids.h"
#include "index/fts_index.h"
#include "index/fts_workers.h"
#include "storage/tx_log.h"

namespace halden {

// engine.h holds the committed set without naming the commit log's type.
static_assert(std::is_same_v<tx_log::IdSet, std::unordered_set<std::uint64_t>>);

namespace engine {

// `Error::InvalidQuery` "invalid collection name: <name>" for a name that
// cannot become a file name (see the header comment of engine.h).
Status validate_collection_name(std::string_view name);
// `Error::InvalidQuery` "invalid index field: <field>" likewise for a field
// path (points inside a path are fine: "a.b").
Status validate_index_field(std::string_view field);

// The collection a file of the directory holds pending log data for, judged
// by its name alone: "<c>.wal" names c (its size decides elsewhere), a sealed
// segment "<c>.wal.<digits>" names c (exactly one ".wal" removed). Nothing
// for any other name.
struct WalFileName {
  std::string collection;
  bool sealed = false;
};
std::optional<WalFileName> parse_wal_file_name(std::string_view file_name);

// Whether HALDEN_PITR's value turns archiving on: exactly "1", or "on" or
// "true" in any ASCII case, without trimming.
bool pitr_switch(const char* value);

// The text of the open's refusal of retired ".dat" collections.
std::string legacy_dat_message(const std::vector<std::string>& stems);

}  // namespace engine

// One open transaction behind its own mutex.
struct Halden::TxSlot {
  std::mutex mu;
  Transaction tx;  // guarded by mu
};

}  // namespace halden
