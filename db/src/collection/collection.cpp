#include "collection/collection.h"

#include <sys/stat.h>

#include <limits>
#include <set>

#include "base/fs.h"

namespace halden::collection {

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

Json index_info_to_json(const IndexInfo& info) {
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
  o.push_back_unique("version", Json(static_cast<unsigned long long>(metadata.version)));
  JsonArray list;
  list.reserve(metadata.indexes.size());
  for (const auto& info : metadata.indexes) list.push_back(index_info_to_json(info));
  o.push_back_unique("indexes", Json(std::move(list)));
  return json::write(Json(std::move(o)));
}

Status write_index_metadata(const std::filesystem::path& path, const IndexMetadata& metadata) {
  std::string text = HALDEN_TRY(serialize_index_metadata(metadata));
  return fs::write_file_durable(path, as_bytes(text));
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

namespace {

Error bad(std::string msg) { return Error::Json(std::move(msg)); }

// Finds a member name given twice in the objects that are records of the
// metadata file: the top-level object and the entries of its index list. The
// text has already been parsed, so it is valid JSON and nests no deeper than
// the reader's limit.
class DuplicateScanner {
 public:
  explicit DuplicateScanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::string> run() {
    value(Role::Root);
    return dup_;
  }

 private:
  enum class Role { Other, Root, IndexList, Entry };

  // Only the record's own members count: members of other names are ignored
  // by the reader, a repeated one included.
  static bool is_member(Role role, std::string_view name) {
    if (role == Role::Root) return name == "version" || name == "indexes";
    for (std::string_view m : {"name", "index_type", "fields", "unique", "dimension", "metric",
                               "expire_after_seconds"}) {
      if (name == m) return true;
    }
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  std::string_view string_token() {
    const char* start = p_++;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\') ++p_;
      ++p_;
    }
    ++p_;
    return {start, static_cast<std::size_t>(p_ - start)};
  }
  void value(Role role) {
    ws();
    if (p_ >= end_) return;
    if (*p_ == '{') {
      ++p_;
      std::set<std::string> seen;
      const bool check = role == Role::Root || role == Role::Entry;
      ws();
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return;
      }
      for (;;) {
        ws();
        auto key = json::parse(string_token());
        std::string name = key && key->is_string() ? std::string(key->as_string()) : std::string();
        if (check && is_member(role, name) && !seen.insert(name).second && !dup_) dup_ = name;
        ws();
        ++p_;  // ':'
        value(role == Role::Root && name == "indexes" ? Role::IndexList : Role::Other);
        ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        ++p_;  // '}'
        return;
      }
    }
    if (*p_ == '[') {
      ++p_;
      ws();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return;
      }
      for (std::size_t i = 0;; ++i) {
        Role child = Role::Other;
        if (role == Role::Root && i == 1) child = Role::IndexList;
        if (role == Role::IndexList) child = Role::Entry;
        value(child);
        ws();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        ++p_;  // ']'
        return;
      }
    }
    if (*p_ == '"') {
      string_token();
      return;
    }
    while (p_ < end_ && *p_ != ',' && *p_ != ']' && *p_ != '}' && *p_ != ' ' && *p_ != '\t' &&
           *p_ != '\n' && *p_ != '\r')
      ++p_;
  }

  const char* p_;
  const char* end_;
  std::optional<std::string> dup_;
};

Result<std::uint64_t> read_unsigned(const Json& v, std::string_view field, std::uint64_t max,
                                    const char* expected) {
  if (v.is_number() && v.is_integer()) {
    if (auto n = v.as_u64(); n && *n <= max) return *n;
  }
  return fail(bad("invalid type for field `" + std::string(field) + "`: expected " + expected));
}

Result<std::optional<std::uint64_t>> read_opt_u64(const Json& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::uint64_t>();
  std::uint64_t n = HALDEN_TRY(read_unsigned(v, field, std::numeric_limits<std::uint64_t>::max(),
                                             "an unsigned 64-bit integer"));
  return std::optional<std::uint64_t>(n);
}

Result<std::string> read_string(const Json& v, std::string_view field) {
  if (!v.is_string()) {
    return fail(bad("invalid type for field `" + std::string(field) + "`: expected a string"));
  }
  return std::string(v.as_string());
}

Result<std::optional<std::string>> read_opt_string(const Json& v, std::string_view field) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(HALDEN_TRY(read_string(v, field)));
}

Result<bool> read_bool(const Json& v, std::string_view field) {
  if (!v.is_bool()) {
    return fail(bad("invalid type for field `" + std::string(field) + "`: expected a boolean"));
  }
  return v.as_bool();
}

Result<std::vector<std::string>> read_fields(const Json& v) {
  auto wrong = [] { return fail(bad("invalid type for field `fields`: expected an array of strings")); };
  if (!v.is_array()) return wrong();
  std::vector<std::string> out;
  for (const Json& e : v.as_array()) {
    if (!e.is_string()) return wrong();
    out.emplace_back(e.as_string());
  }
  return out;
}

constexpr std::string_view kInfoMembers[] = {"name",      "index_type", "fields",
                                             "unique",    "dimension",  "metric",
                                             "expire_after_seconds"};

// Reads member `i` (in declaration order) of an entry into `info`.
Status read_info_member(IndexInfo& info, std::size_t i, const Json& v) {
  switch (i) {
    case 0: info.name = HALDEN_TRY(read_string(v, "name")); break;
    case 1: info.index_type = HALDEN_TRY(read_string(v, "index_type")); break;
    case 2: info.fields = HALDEN_TRY(read_fields(v)); break;
    case 3: info.unique = HALDEN_TRY(read_bool(v, "unique")); break;
    case 4: info.dimension = HALDEN_TRY(read_opt_u64(v, "dimension")); break;
    case 5: info.metric = HALDEN_TRY(read_opt_string(v, "metric")); break;
    case 6: info.expire_after_seconds = HALDEN_TRY(read_opt_u64(v, "expire_after_seconds")); break;
  }
  return {};
}

Result<IndexInfo> read_info(const Json& v) {
  IndexInfo info;
  if (v.is_array()) {
    const JsonArray& a = v.as_array();
    if (a.size() != 7) {
      return fail(bad("invalid length " + std::to_string(a.size()) +
                      ", expected struct IndexInfo with 7 elements"));
    }
    for (std::size_t i = 0; i < 7; ++i) HALDEN_CHECK(read_info_member(info, i, a[i]));
    return info;
  }
  if (!v.is_object()) return fail(bad("invalid type: expected struct IndexInfo"));
  bool present[7] = {};
  for (const JsonMember& m : v.as_object()) {
    for (std::size_t i = 0; i < 7; ++i) {
      if (m.key != kInfoMembers[i]) continue;
      present[i] = true;
      HALDEN_CHECK(read_info_member(info, i, m.value));
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!present[i]) return fail(bad("missing field `" + std::string(kInfoMembers[i]) + "`"));
  }
  return info;
}

Result<std::vector<IndexInfo>> read_info_list(const Json& v) {
  if (!v.is_array()) return fail(bad("invalid type for field `indexes`: expected an array"));
  std::vector<IndexInfo> out;
  for (const Json& e : v.as_array()) out.push_back(HALDEN_TRY(read_info(e)));
  return out;
}

Result<IndexMetadata> read_metadata(const Json& root) {
  IndexMetadata md;
  auto version = [&](const Json& v) -> Status {
    md.version = static_cast<std::uint32_t>(HALDEN_TRY(read_unsigned(
        v, "version", std::numeric_limits<std::uint32_t>::max(), "an unsigned 32-bit integer")));
    return {};
  };
  if (root.is_array()) {
    const JsonArray& a = root.as_array();
    if (a.size() != 2) {
      return fail(bad("invalid length " + std::to_string(a.size()) +
                      ", expected struct IndexMetadata with 2 elements"));
    }
    HALDEN_CHECK(version(a[0]));
    md.indexes = HALDEN_TRY(read_info_list(a[1]));
    return md;
  }
  if (!root.is_object()) return fail(bad("invalid type: expected struct IndexMetadata"));
  bool has_version = false, has_indexes = false;
  for (const JsonMember& m : root.as_object()) {
    if (m.key == "version") {
      has_version = true;
      HALDEN_CHECK(version(m.value));
    } else if (m.key == "indexes") {
      has_indexes = true;
      md.indexes = HALDEN_TRY(read_info_list(m.value));
    }
  }
  if (!has_version) return fail(bad("missing field `version`"));
  if (!has_indexes) return fail(bad("missing field `indexes`"));
  return md;
}

}  // namespace

Result<IndexMetadata> parse_index_metadata(std::string_view text) {
  auto corrupt = [](const Error& e) {
    return fail(Error::InvalidQuery("corrupt .idx file: " + e.text()));
  };
  auto root = json::parse(text);
  if (!root) return corrupt(root.error());
  if (auto dup = DuplicateScanner(text).run()) {
    return corrupt(bad("duplicate field `" + *dup + "`"));
  }
  auto md = read_metadata(*root);
  if (!md) return corrupt(md.error());
  return md;
}

Result<std::vector<IndexInfo>> load_index_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::vector<IndexInfo>();
  Bytes bytes = HALDEN_TRY(fs::read_file(path));
  IndexMetadata md = HALDEN_TRY(parse_index_metadata(as_chars(bytes)));
  return std::move(md.indexes);
}

std::vector<TtlIndexConfig> ttl_configs_from_metadata(const std::vector<IndexInfo>& entries) {
  std::vector<TtlIndexConfig> out;
  for (const auto& e : entries) {
    if (e.index_type != "ttl" || !e.expire_after_seconds || e.fields.empty()) continue;
    out.push_back(TtlIndexConfig{e.fields.front(), *e.expire_after_seconds});
  }
  return out;
}

}  // namespace halden::collection
