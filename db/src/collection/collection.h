// Index descriptions and the index metadata file ("<collection>.idx").
//
// `IndexInfo` describes one index as the metadata file and the application
// see it; `IndexMetadata` is the content of the file; `TtlIndexConfig` is a TTL
// index definition taken from it. The collection reads the file at open and
// rewrites it when its index list changes; the database handle reads it to
// list a collection's indexes.
//
// File form (written): compact UTF-8 JSON without any white space or
// terminating line break:
//   {"version":1,"indexes":[{"name":..,"index_type":..,"fields":[..],"unique":..}, ...]}
// each entry followed by "dimension", "metric" and "expire_after_seconds" in
// that order, each only when set (never written as null).
//
// Reading accepts more: members in any order; members of other names ignored
// (even when given twice); an explicit null for an optional member counts as
// absent; a record may also be a JSON array of all its members in
// declaration order (the metadata as [version, indexes], an entry as seven
// elements with null for an absent optional member). "version" must be an
// unsigned integer that fits 32 bits and is otherwise not examined. Invalid
// JSON, a missing required member, one of the record's members given twice or
// a wrong type make the whole file invalid:
// `Error::InvalidQuery` "corrupt .idx file: <reason>". A missing file reads as
// no indexes; an unreadable one is `Error::Io`.
//
// Writing goes through the durable whole-file path (temporary sibling
// "<name>.idx.tmp", flush, rename, directory flush), so a crash or a failed
// write in the middle of a rewrite leaves the previous file whole: index
// definitions, unique constraints included, are never lost to a torn file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace halden {

struct IndexInfo {
  std::string name;
  std::string index_type;  // "field", "unique", "composite", "text", "vector", "ttl"
  std::vector<std::string> fields;
  bool unique = false;
  std::optional<std::uint64_t> dimension;             // vector indexes
  std::optional<std::string> metric;                  // vector indexes
  std::optional<std::uint64_t> expire_after_seconds;  // TTL definitions

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

struct IndexMetadata {
  std::uint32_t version = 1;
  std::vector<IndexInfo> indexes;
};

struct TtlIndexConfig {
  std::string field;
  std::uint64_t expire_after_seconds = 0;

  friend bool operator==(const TtlIndexConfig&, const TtlIndexConfig&) = default;
};

namespace collection {

// The JSON object of one index (members in declaration order, optional
// members only when set): the form of the metadata file and of index listings.
Json index_info_to_json(const IndexInfo& info);
// The compact text of the metadata file.
Result<std::string> serialize_index_metadata(const IndexMetadata& metadata);
// Parses the text of a metadata file by the reading rules above.
Result<IndexMetadata> parse_index_metadata(std::string_view text);

// Writes the metadata file durably.
Status write_index_metadata(const std::filesystem::path& path, const IndexMetadata& metadata);
// The entries of a metadata file; a missing file gives an empty list.
Result<std::vector<IndexInfo>> load_index_metadata(const std::filesystem::path& path);

// The TTL definitions among loaded entries: each entry of type exactly "ttl"
// with "expire_after_seconds" and at least one field gives (first field,
// seconds); every other entry is passed over.
std::vector<TtlIndexConfig> ttl_configs_from_metadata(const std::vector<IndexInfo>& entries);

}  // namespace collection
}  // namespace halden
