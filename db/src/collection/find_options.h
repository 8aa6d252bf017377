// The options of a find (sort list, skip, limit) and their reader from a raw
// command object. The find in this module applies them (btree_collection_reader.h);
// the database handle takes them (engine/engine.h), and so does every caller
// of the handle: the application builds `FindOptions` directly or reads them
// from a command with `query::parse_find_options` (query_parse.cpp).
//
// A sort list that is present but empty differs from no sort list: the find's
// choice of plan tests for presence. The reader never produces an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace halden {

enum class SortOrder : std::uint8_t { Asc, Desc };  // written 1 and -1

struct SortKey {
  std::string field;  // dotted path; sorting reads it as a JSON Pointer
  SortOrder order;
};
using SortSpec = std::vector<SortKey>;

struct FindOptions {
  std::optional<SortSpec> sort;  // absent: no sort; present-but-empty differs
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> limit;  // 0 is a valid limit
};

namespace query {

// Reads "sort", "skip" and "limit" of a raw command object. "sort" counts
// only when it is an object, each member one key whose value must be the
// integer 1 or -1 (else `Error::InvalidQuery` "sort direction must be 1 (asc)
// or -1 (desc)", the only failure); an empty object gives no sort. "skip" and
// "limit" count only when they are non-negative integers. Every other
// malformed member is ignored; a value that is not an object gives all
// options absent.
Result<FindOptions> parse_find_options(const Json& command);

}  // namespace query
}  // namespace halden
