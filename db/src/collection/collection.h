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
//   {"version":1,"indexes":[{"name":..,"index_type":..,"fields":[..],"unique":..}, ...],
//    "collection":<name>,"generation":<n>}
// each entry followed by "dimension", "metric" and "expire_after_seconds" in
// that order, each only when set (never written as null). "collection" (a
// string: the collection's name) and "generation" (an unsigned integer: one
// more than the greater generation of the two files before the write, 1 for
// the first) are written by `write_index_metadata`; readers that predate
// them pass them over as members of other names.
//
// Reading accepts more: members in any order; members of other names ignored
// (even when given twice); "collection" and "generation" absent; an explicit
// null for an optional member counts as absent; a record may also be a JSON array of all its members in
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
//
// ---- The copy "<name>.idx.copy" ----
// Every write puts the same JSON text first into the copy, in the checked
// container of index_persist.h (keys 0 and 0: a CRC-32 over the text), then
// into "<name>.idx", each through the durable writer. The JSON file carries
// no checksum of its own, so a damaged byte can leave valid JSON that names
// another field; the copy is what tells. Both name their collection and their
// generation, so that a file of another collection is never used and of two
// valid files the newer decides. At open (`read_index_definitions`, before
// the open changes any file; `mend_index_definitions` once it is sure to go
// on), a file whose "collection" names another collection than the one its
// name gives counts as unusable ("it belongs to collection '<other>'"), as a
// damaged one does; then:
//   - a valid copy and a valid file of a greater generation (an older copy
//     put back): the file decides and the copy is written again, with one
//     line naming both;
//   - otherwise a valid copy decides: when "<name>.idx" is missing, unusable
//     or its bytes differ (damaged, or a crash fell between the two writes,
//     the copy being the newer), the file is rewritten from the copy, with
//     one line on standard error naming both;
//   - an unusable copy (damaged, a text that does not parse, another
//     collection's) with a valid file: the file decides and the copy is
//     rewritten, with one line;
//   - no copy (a directory of an earlier version): a valid file decides and
//     the copy is written beside it; a missing file means no indexes;
//   - neither usable: the open fails (`Error::Io`, invalid data) naming the
//     file and saying how to go on, since opening without the definitions
//     would drop every index, unique constraints included, for good.
// Files without a generation (written before it existed) are not ordered:
// a valid copy decides, as above.
// A rewrite that fails at open is ignored: the definitions were read.
// Both files are read through the file layer's door (base/fs.h): a name that
// holds no regular file (a link to a missing file, a named pipe, a device, a
// folder), or a file that cannot be opened or read, fails the reading, naming
// it, rather than counting as missing or unusable: the other file would then
// be written in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The collection the definitions belong to, and the count of writes that
  // made them (see "The copy"); absent in files written before either
  // existed.
  std::optional<std::string> collection;
  std::optional<std::uint64_t> generation;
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

// "<path>.copy": the checked copy of a metadata file.
std::filesystem::path index_metadata_copy_path(const std::filesystem::path& path);

// Writes the copy, then the metadata file, each durably. When the metadata
// file cannot be written, the copy is put back as it was (removed when it
// cannot be, the file then deciding at open) and the write's error is
// returned: a newer copy would otherwise bring the new list back at open.
Status write_index_metadata(const std::filesystem::path& path, const IndexMetadata& metadata);
// The entries of a metadata file alone; a missing file gives an empty list,
// one that cannot be read fails naming it.
Result<std::vector<IndexInfo>> load_index_metadata(const std::filesystem::path& path);

// The definitions that the metadata file and its copy give, by the rules
// above, and what must be mended.
struct IndexDefinitions {
  std::vector<IndexInfo> entries;
  std::string text;           // the JSON text they were read from
  bool rewrite_file = false;  // "<name>.idx" is missing or differs from the copy
  bool rewrite_copy = false;  // the copy is missing or damaged
  std::string repair;         // the line for standard error, when one is due
};
Result<IndexDefinitions> read_index_definitions(const std::filesystem::path& path);
// The mending of what `read_index_definitions` read from `path`: rewrites
// what it names and writes its line to standard error; gives the entries.
std::vector<IndexInfo> mend_index_definitions(const std::filesystem::path& path,
                                              IndexDefinitions definitions);
// `read_index_definitions`, then `mend_index_definitions`.
Result<std::vector<IndexInfo>> load_index_definitions(const std::filesystem::path& path);

// Whether the definitions of `collection` in `dir` list a field or unique
// index on `field` (definitions that cannot be read list nothing).
bool lists_field_index(const std::filesystem::path& dir, const std::string& collection,
                       std::string_view field);
// Another collection of `dir` whose definitions list a field or unique index
// with the same disk index file name as `collection`'s index on `field`
// (`mmap_field_index::same_file_name_pairs`): (its name, its field).
std::optional<std::pair<std::string, std::string>> index_file_shared_with(
    const std::filesystem::path& dir, std::string_view collection, std::string_view field);

// The TTL definitions among loaded entries: each entry of type exactly "ttl"
// with "expire_after_seconds" and at least one field gives (first field,
// seconds); every other entry is passed over.
std::vector<TtlIndexConfig> ttl_configs_from_metadata(const std::vector<IndexInfo>& entries);

}  // namespace collection
}  // namespace halden
