// One open transaction of the database handle: what it read and the writes it
// collected, in memory only, until its commit or rollback (engine_tx.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace halden {

class BTreeCollection;

// A document version the transaction saw; the commit fails when the document
// has another version by then.
struct ReadRecord {
  std::string collection;
  std::uint64_t doc_id = 0;
  std::uint64_t version = 0;
};

namespace transaction {

struct Insert {
  std::string collection;
  Json document;  // may share its parts with the caller's document
  std::uint64_t doc_id = 0;  // taken from the collection's counter when added
};
struct Update {
  std::string collection;
  Json query;
  Json update;
};
struct Delete {
  std::string collection;
  Json query;
};
using WriteOp = std::variant<Insert, Update, Delete>;

}  // namespace transaction

struct Transaction {
  std::uint64_t id = 0;
  std::vector<ReadRecord> reads;
  std::vector<transaction::WriteOp> writes;
  std::set<std::string> collections;  // byte order of the names
  // The collection each name resolved to at the transaction's first insert
  // into it: its inserts take their ids from that collection's counter, and
  // the commit writes into it, not into a collection created under the same
  // name after a drop (whose own ids those could repeat).
  std::map<std::string, std::shared_ptr<BTreeCollection>, std::less<>> inserted_into;
};

// The points of a commit a test can stop at (`Halden`'s commit hook).
enum class CommitStep {
  Prepared,  // every write prepared; nothing logged
  Appended,  // the records are in the logs, unflushed; nothing applied
  Applied,   // applied, ticket taken, commit lock released
  Flushed,   // the logs flushed; no mark yet
  Turn,      // every lower ticket settled; the mark is issued next (by whichever
             // commit issues the run of marks; the hook must not throw here)
  Marked,    // the commit mark is durable
  Quiescing, // not a commit's: a compaction holds new commits back and waits for
             // those in flight to settle (ticket 0)
};

}  // namespace halden
