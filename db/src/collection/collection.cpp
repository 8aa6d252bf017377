/*
 * Keeps the index definitions of a collection in two files, "<name>.idx" and a checked copy, and
 * chooses between them at open. Writing builds compact JSON that names the collection and carries
 * a generation one past both files, writes the copy, then the file, and puts the copy back if the
 * file write fails. Reading parses with rules against repeated members and accepts an array form
 * of each record. `read_index_definitions` reads both files and decides which one wins, recording
 * what needs mending without writing anything. `mend_index_definitions` then does those rewrites
 * and should only run once the open is sure to go on.
 */
#include "collection/collection.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json_record.h"
#include "index/index_persist.h"
#include "index/mmap_field_index.h"
#include "storage/collection_files.h"

namespace halden::collection {

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

Json index_info_to_json(const IndexInfo& info) {
  // Optional members are left out when unset rather than written as null, and `read_info` reads a
  // missing member as absent, so a written entry reads back equal.
  JsonObject o;
  o.push_back_unique("name", Json(info.name));
  o.push_back_unique("index_type", Json(info.index_type));
  JsonArray fields;
  fields.reserve(info.fields.size());
  for (const auto& f : info.fields) fields.emplace_back(f);
  o.push_back_unique("fields", Json(std::move(fields)));
  o.push_back_unique("unique", Json(info.unique));
  if (info.dimension) o.push_back_unique("dimension", Json(static_cast<unsigned long long>(*info.dimension)));
  if (info.metric) o.push_back_unique("metric", Json(*info.metric));
  if (info.expire_after_seconds) {
    o.push_back_unique("expire_after_seconds",
                       Json(static_cast<unsigned long long>(*info.expire_after_seconds)));
  }
  return Json(std::move(o));
}

Result<std::string> serialize_index_metadata(const IndexMetadata& metadata) {
  JsonObject o;
  // The version is written as it stands; reading only checks that it fits 32 bits.
  o.push_back_unique("version", Json(static_cast<unsigned long long>(metadata.version)));
  JsonArray list;
  list.reserve(metadata.indexes.size());
  for (const auto& info : metadata.indexes) list.push_back(index_info_to_json(info));
  o.push_back_unique("indexes", Json(std::move(list)));
  if (metadata.collection) o.push_back_unique("collection", Json(*metadata.collection));
  if (metadata.generation) {
    o.push_back_unique("generation", Json(static_cast<unsigned long long>(*metadata.generation)));
  }
  return json::write(Json(std::move(o)));
}

std::filesystem::path index_metadata_copy_path(const std::filesystem::path& path) {
  std::filesystem::path copy = path;
  // Appending keeps the whole name, so "users.idx" gives "users.idx.copy"; replacing the extension
  // would drop ".idx".
  copy += ".copy";
  return copy;
}

namespace {

constexpr const char* kReadingFile = collection_files::kIndexDefinitions.doing;
constexpr const char* kReadingCopy = collection_files::kIndexCopy.doing;

// The collection a metadata file belongs to: its name without ".idx".
std::string collection_of(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  // "users.idx" gives "users"; a name without ".idx" is kept whole.
  if (name.ends_with(".idx")) name.resize(name.size() - 4);
  return name;
}

Status write_copy(const std::filesystem::path& path, std::string_view text) {
  // Keys 0 and 0 must match the `validate_cache_file(..., 0, 0)` calls that read the copy back.
  return index_persist::write_cache_file(index_metadata_copy_path(path), as_bytes(text), 0, 0);
}

}  // namespace

Status write_index_metadata(const std::filesystem::path& path, const IndexMetadata& metadata) {
  const std::filesystem::path copy_path = index_metadata_copy_path(path);
  // Kept as raw bytes so that, if the file write fails, the copy can be written back exactly as it
  // was.
  std::optional<Bytes> previous_copy;
  // Read only for the generation: a file that cannot be read is replaced
  // below (never written through: fs.h, the door).
  if (auto bytes = fs::read_existing(copy_path, kReadingCopy)) previous_copy = std::move(*bytes);
  // Named after the collection, one generation past both files.
  IndexMetadata named = metadata;
  named.collection = collection_of(path);
  // Example: the copy holds generation 4 and the file holds 3, so the new generation is 5. A
  // damaged copy, an unparsable file or a missing generation adds nothing, so with neither usable
  // the result is 1.
  std::uint64_t generation = 0;
  if (previous_copy) {
    if (auto payload = index_persist::validate_cache_file(*previous_copy, 0, 0)) {
      if (auto md = parse_index_metadata(as_chars(*payload)); md && md->generation) {
        generation = std::max(generation, *md->generation);
      }
    }
  }
  // A read error and a missing file both skip this step; only the readable bytes of an existing
  // file are parsed.
  if (auto bytes = fs::read_existing(path, kReadingFile); bytes && *bytes) {
    if (auto md = parse_index_metadata(as_chars(**bytes)); md && md->generation) {
      generation = std::max(generation, *md->generation);
    }
  }
  named.generation = generation + 1;
  std::string text = HALDEN_TRY(serialize_index_metadata(named));
  // The copy goes first, and a failure here returns before the file is touched, so both files stay
  // as they were.
  HALDEN_CHECK(write_copy(path, text));
  Status written = fs::write_file_durable(path, as_bytes(text));
  if (!written) {
    // Without this, the copy would keep the higher generation and bring the new list back at open
    // even though the file write failed. If the old copy cannot be restored, the copy is removed
    // so the file decides.
    Status back = previous_copy ? fs::write_file_durable(copy_path, *previous_copy)
                                : fs::remove_if_exists(copy_path);
    if (!back) (void)fs::remove_if_exists(copy_path);
  }
  // The caller sees the status of the file write, not of the copy's restoration.
  return written;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

// These messages are later prefixed by "corrupt .idx file: " in `parse_index_metadata`.
Error bad(std::string msg) { return Error::Json(std::move(msg)); }

// The array order here is the element order of the array form ([version, indexes]) and is also the
// set of required members.
constexpr std::string_view kMetadataMembers[] = {"version", "indexes"};
// Optional members of the metadata object (not of its array form).
constexpr std::string_view kOwnerMembers[] = {"collection", "generation"};
constexpr std::string_view kInfoMembers[] = {
    "name", "index_type", "fields", "unique", "dimension", "metric", "expire_after_seconds"};

// The position of `key` among a record's members, or nothing.
std::optional<std::size_t> member_index(std::span<const std::string_view> members,
                                        std::string_view key) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i] == key) return i;
  }
  return std::nullopt;
}

// A record may also be written as the array of its members in declaration
// order; it reads as the object of those members (built in `converted`).
Result<const Json*> as_record(const Json& v, std::span<const std::string_view> members,
                              std::string_view type, Json& converted) {
  // An object is used in place; `converted` is left untouched.
  if (v.is_object()) return &v;
  if (!v.is_array()) return fail(bad("invalid type: expected struct " + std::string(type)));
  const JsonArray& a = v.as_array();
  // Every member must be given: an entry needs seven elements, with null for each absent optional
  // one.
  if (a.size() != members.size()) {
    return fail(bad("invalid length " + std::to_string(a.size()) + ", expected struct " +
                    std::string(type) + " with " + std::to_string(members.size()) + " elements"));
  }
  JsonObject o;
  // The returned pointer points into `converted`, so the caller must keep it alive as long as the
  // record is used.
  for (std::size_t i = 0; i < a.size(); ++i) o.push_back_unique(std::string(members[i]), a[i]);
  converted = Json(std::move(o));
  return &converted;
}

// The first of a record's required members that it lacks.
Status require(const Json& record, std::span<const std::string_view> required) {
  for (std::string_view key : required) {
    // Reports the first missing key in the order of `required`.
    if (record.get(key) == nullptr) return fail(bad("missing field `" + std::string(key) + "`"));
  }
  return {};
}

// A record's own member given twice fails the reading; members of other
// names are ignored, a repeated one included. The records are the top-level
// object and the entries of its index list, the array at "/indexes" ("/1"
// when the top level is an array; when the list member is itself repeated,
// its last value decides).
Status refuse_repeated_members(const Json& root,
                               const std::vector<json::DuplicateKey>& duplicates) {
  // When the top level is an array, the list is element 1 of [version, indexes].
  const std::string_view list = root.is_array() ? "/1" : "/indexes";
  const Json* list_value = root.pointer(list);
  const bool has_list = list_value != nullptr && list_value->is_array();
  return json::refuse_repeated(duplicates, [&](const json::DuplicateKey& d) {
    // An empty object path means the top-level object; only its own metadata and owner members are
    // refused when repeated.
    if (d.object.empty()) {
      return json::is_one_of(d.key, kMetadataMembers) || json::is_one_of(d.key, kOwnerMembers);
    }
    // Entry members are checked only when the index list exists and is an array; a repeated member
    // of any other name passes.
    return has_list && json::is_element_of(d.object, list) && json::is_one_of(d.key, kInfoMembers);
  });
}

// An optional member: absent when missing or null.
template <class T, class F>
Result<std::optional<T>> optional_field(const Json& record, std::string_view key, F field) {
  const Json* v = record.get(key);
  // An explicit null reads the same as a missing member, so seven-element entries can leave
  // optional members out.
  if (v == nullptr || v->is_null()) return std::optional<T>();
  return std::optional<T>(T(HALDEN_TRY(field(record, key))));
}

Result<std::vector<std::string>> read_fields(const Json& entry) {
  auto wrong = [] { return fail(bad("invalid type for field `fields`: expected an array of strings")); };
  const Json* v = entry.get("fields");
  // `v` is not null here because this runs only for a member found while iterating the entry.
  if (!v->is_array()) return wrong();
  std::vector<std::string> out;
  for (const Json& e : v->as_array()) {
    if (!e.is_string()) return wrong();
    out.emplace_back(e.as_string());
  }
  return out;
}

// Reads member `i` (in declaration order) of an entry into `info`.
Status read_info_member(IndexInfo& info, std::size_t i, const Json& entry) {
  const std::string_view key = kInfoMembers[i];
  // The case numbers follow the order of `kInfoMembers`; reordering that array means changing this
  // switch too.
  switch (i) {
    case 0:
      info.name = HALDEN_TRY(json::field_string(entry, key));
      break;
    case 1:
      info.index_type = HALDEN_TRY(json::field_string(entry, key));
      break;
    case 2:
      info.fields = HALDEN_TRY(read_fields(entry));
      break;
    case 3:
      info.unique = HALDEN_TRY(json::field_bool(entry, key));
      break;
    case 4:
      info.dimension = HALDEN_TRY(optional_field<std::uint64_t>(entry, key, json::field_u64));
      break;
    case 5:
      info.metric = HALDEN_TRY(optional_field<std::string>(entry, key, json::field_string));
      break;
    case 6:
      info.expire_after_seconds =
          HALDEN_TRY(optional_field<std::uint64_t>(entry, key, json::field_u64));
      break;
  }
  return {};
}

// The members are read in the order they appear, so that the first bad member
// of the text is the one reported; then the first missing required one.
Result<IndexInfo> read_info(const Json& v) {
  Json converted;
  const Json& entry = *HALDEN_TRY(as_record(v, kInfoMembers, "IndexInfo", converted));
  IndexInfo info;
  // Members are read in text order. Unknown keys are skipped, and repeats of known keys were
  // already refused by `refuse_repeated_members`.
  for (const JsonMember& m : entry.as_object()) {
    if (const auto i = member_index(kInfoMembers, m.key)) {
      HALDEN_CHECK(read_info_member(info, *i, entry));
    }
  }
  // "name", "index_type", "fields" and "unique" are required.
  HALDEN_CHECK(require(entry, std::span(kInfoMembers).first(4)));
  return info;
}

Result<IndexMetadata> read_metadata(const Json& v) {
  Json converted;
  const Json& root = *HALDEN_TRY(as_record(v, kMetadataMembers, "IndexMetadata", converted));
  IndexMetadata md;
  for (const JsonMember& m : root.as_object()) {
    if (m.key == "version") {
      const auto version = json::field_u64(root, "version");
      // Both a wrong type and a value above 4294967295 give the same message.
      if (!version || *version > std::numeric_limits<std::uint32_t>::max()) {
        return fail(bad("invalid type for field `version`: expected an unsigned 32-bit integer"));
      }
      md.version = static_cast<std::uint32_t>(*version);
    } else if (m.key == "indexes") {
      const JsonArray* list = HALDEN_TRY(json::field_array(root, "indexes"));
      // The first bad entry ends the reading; nothing is kept from the entries before it.
      for (const Json& e : *list) md.indexes.push_back(HALDEN_TRY(read_info(e)));
    } else if (m.key == "collection" && v.is_object()) {
      md.collection = HALDEN_TRY(optional_field<std::string>(root, "collection", json::field_string));
    } else if (m.key == "generation" && v.is_object()) {
      md.generation = HALDEN_TRY(optional_field<std::uint64_t>(root, "generation", json::field_u64));
    }
  }
  // Missing members are reported only after every present member has been read without error.
  HALDEN_CHECK(require(root, kMetadataMembers));
  return md;
}

}  // namespace

Result<IndexMetadata> parse_index_metadata(std::string_view text) {
  // Every failure, from parsing, repetition or reading, becomes InvalidQuery with one common
  // prefix.
  auto corrupt = [](const Error& e) {
    return fail(Error::InvalidQuery("corrupt .idx file: " + e.text()));
  };
  std::vector<json::DuplicateKey> duplicates;
  auto root = json::parse(text, {.duplicates = &duplicates});
  if (!root) return corrupt(root.error());
  // Repetition is checked before members are read, so a repeated member is reported ahead of a
  // type error in it.
  if (auto refused = refuse_repeated_members(*root, duplicates); !refused) {
    return corrupt(refused.error());
  }
  auto md = read_metadata(*root);
  if (!md) return corrupt(md.error());
  return md;
}

Result<std::vector<IndexInfo>> load_index_metadata(const std::filesystem::path& path) {
  // A read error is returned as is; only a missing file gives an empty list. The copy is not
  // consulted.
  const std::optional<Bytes> bytes = HALDEN_TRY(fs::read_existing(path, kReadingFile));
  if (!bytes) return std::vector<IndexInfo>();
  IndexMetadata md = HALDEN_TRY(parse_index_metadata(as_chars(*bytes)));
  return std::move(md.indexes);
}

namespace {

// One of the two files: its text and entries, or why it cannot be used.
struct DefinitionFile {
  // `present` is false only for a missing file; `entries` is set only when the file is usable, and
  // `problem` says why otherwise.
  bool present = false;
  std::string text;
  std::optional<std::vector<IndexInfo>> entries;
  std::optional<std::uint64_t> generation;
  std::string problem;
  bool foreign = false;  // it names another collection
};

// Reads the metadata file (`checked` false) or its copy (`checked` true) of
// collection `owner`. A name that holds no regular file, or a file that
// cannot be opened or read, fails the reading, naming it (fs.h, the door):
// the other file would otherwise be written over it.
Result<DefinitionFile> read_definition_file(const std::filesystem::path& path, bool checked,
                                            const std::string& owner) {
  DefinitionFile f;
  const std::optional<Bytes> bytes =
      HALDEN_TRY(fs::read_existing(path, checked ? kReadingCopy : kReadingFile));
  if (!bytes) {
    f.problem = "missing";
    return f;
  }
  f.present = true;
  if (checked) {
    // The copy's header and checksum are checked before its text is parsed; the text kept is the
    // payload alone.
    auto payload = index_persist::validate_cache_file(*bytes, 0, 0);
    if (!payload) {
      f.problem = "damaged (header or checksum)";
      return f;
    }
    f.text = std::string(as_chars(*payload));
  } else {
    f.text = std::string(as_chars(*bytes));
  }
  auto md = parse_index_metadata(f.text);
  if (!md) {
    f.problem = md.error().text();
    return f;
  }
  // A file without "collection" is accepted, since files written before that member existed lack
  // it.
  if (md->collection && *md->collection != owner) {
    f.problem = "it belongs to collection '" + *md->collection + "'";
    f.foreign = true;
    return f;
  }
  f.entries = std::move(md->indexes);
  f.generation = md->generation;
  return f;
}

}  // namespace

Result<IndexDefinitions> read_index_definitions(const std::filesystem::path& path) {
  const std::filesystem::path copy_path = index_metadata_copy_path(path);
  const std::string owner = collection_of(path);
  DefinitionFile file = HALDEN_TRY(read_definition_file(path, false, owner));
  DefinitionFile copy = HALDEN_TRY(read_definition_file(copy_path, true, owner));
  IndexDefinitions out;
  // A copy older than a valid file (one put back) gives way to it.
  if (copy.entries && file.entries && copy.generation && file.generation &&
      *file.generation > *copy.generation) {
    out.entries = std::move(*file.entries);
    out.text = std::move(file.text);
    out.rewrite_copy = true;
    out.repair = "[index] " + copy_path.string() + " is older than " + path.string() +
                 " (generation " + std::to_string(*copy.generation) + " before " +
                 std::to_string(*file.generation) + "); it was written again from " +
                 path.string();
    return out;
  }
  if (copy.entries) {
    out.entries = std::move(*copy.entries);
    out.text = std::move(copy.text);
    // The texts are compared byte for byte, so the copy also wins over a file that parses but
    // differs from it.
    if (!file.present || file.text != out.text) {
      out.rewrite_file = true;
      std::string what = " differs from its copy";
      if (!file.present) what = " is missing";
      // Only a foreign file is described as unusable. A file that cannot be parsed still gets "
      // differs from its copy", since its text differs.
      if (file.foreign) what = " is unusable (" + file.problem + ")";
      out.repair = "[index] " + path.string() + what +
                   "; the index definitions were restored from " + copy_path.string();
    }
    return out;
  }
  if (file.entries) {
    out.entries = std::move(*file.entries);
    out.text = std::move(file.text);
    out.rewrite_copy = true;
    // A missing copy is written again without a line on standard error; only a present but
    // unusable copy is reported.
    if (copy.present) {
      out.repair = "[index] " + copy_path.string() + " is unusable (" + copy.problem +
                   "); it was written again from " + path.string();
    }
    return out;
  }
  // With both files missing, the result is no entries and no mending.
  if (!file.present && !copy.present) return out;
  return fail(Error::InvalidData(
      "the index definitions cannot be read: " + path.string() + ": " + file.problem + "; " +
      copy_path.string() + ": " + copy.problem + ". Restore " + path.string() +
      " from a backup, or remove both files to open the collection without index definitions "
      "and create its indexes again"));
}

std::vector<IndexInfo> mend_index_definitions(const std::filesystem::path& path,
                                              IndexDefinitions d) {
  // A failed rewrite is left for the next write: the definitions were read.
  if (d.rewrite_file) (void)fs::write_file_durable(path, as_bytes(d.text));
  if (d.rewrite_copy) (void)write_copy(path, d.text);
  // The line is printed after the rewrites, whether or not they succeeded.
  if (!d.repair.empty()) std::fprintf(stderr, "%s\n", d.repair.c_str());
  return std::move(d.entries);
}

Result<std::vector<IndexInfo>> load_index_definitions(const std::filesystem::path& path) {
  return mend_index_definitions(path, HALDEN_TRY(read_index_definitions(path)));
}

bool lists_field_index(const std::filesystem::path& dir, const std::string& collection,
                       std::string_view field) {
  // This reads without mending, and any failure counts as listing nothing.
  auto defs = read_index_definitions(dir / (collection + ".idx"));
  if (!defs) return false;
  return std::any_of(defs->entries.begin(), defs->entries.end(), [&](const IndexInfo& e) {
    // Only field and unique indexes whose first field matches count; composite and other types are
    // passed over.
    return (e.index_type == "field" || e.index_type == "unique") && !e.fields.empty() &&
           e.fields.front() == field;
  });
}

std::optional<std::pair<std::string, std::string>> index_file_shared_with(
    const std::filesystem::path& dir, std::string_view collection, std::string_view field) {
  // The first pair whose collection lists the field is returned; later pairs are not checked.
  for (auto& pair : mmap_field_index::same_file_name_pairs(collection, field)) {
    if (lists_field_index(dir, pair.first, pair.second)) return std::move(pair);
  }
  return std::nullopt;
}

std::vector<TtlIndexConfig> ttl_configs_from_metadata(const std::vector<IndexInfo>& entries) {
  std::vector<TtlIndexConfig> out;
  for (const auto& e : entries) {
    // An entry of another type, without seconds or without fields, gives no TTL setting.
    if (e.index_type != "ttl" || !e.expire_after_seconds || e.fields.empty()) continue;
    out.push_back(TtlIndexConfig{e.fields.front(), *e.expire_after_seconds});
  }
  return out;
}

}  // namespace halden::collection
