// Object records, etags, times, file names and bucket names (see blob.h).
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/json_record.h"
#include "base/text_scan.h"
#include "blob/blob.h"

namespace halden {
namespace blob {
namespace {

// An optional member: absent and null give nothing.
const Json* optional_member(const Json& obj, std::string_view key) {
  // Treats an explicit null like an absent key, so optional fields may be written as null.
  const Json* v = obj.get(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// ASCII only: bytes outside 'A'–'Z', including non-ASCII ones, pass through unchanged.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// Locale-independent, unlike `std::isalnum`.
bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// ---- records -----------------------------------------------------------------

Result<ObjectMeta> read_meta(std::string_view text) {
  // Collected so that repeats of the record's own fields can be refused below. A duplicate is
  // refused only if its enclosing object path is empty and its key is one of the listed fields;
  // any other repeated key is let through.
  std::vector<json::DuplicateKey> duplicates;
  Json v = HALDEN_TRY(json::parse(text, {.duplicates = &duplicates}));
  if (!v.is_object()) {
    return fail(Error::Json(std::string("invalid type: ") + json::kind_name(v) +
                            ", expected struct ObjectMeta"));
  }
  HALDEN_CHECK(json::refuse_repeated(duplicates, [](const json::DuplicateKey& d) {
    return d.object.empty() &&
           json::is_one_of(
               d.key, {"key", "bucket", "size", "content_type", "etag", "created_at", "metadata",
                       "storage_compression", "stored_size", "format_version"});
  }));
  ObjectMeta m;
  m.key = std::string(HALDEN_TRY(json::field_string(v, "key")));
  m.bucket = std::string(HALDEN_TRY(json::field_string(v, "bucket")));
  m.size = HALDEN_TRY(json::field_u64(v, "size"));
  m.content_type = std::string(HALDEN_TRY(json::field_string(v, "content_type")));
  m.etag = std::string(HALDEN_TRY(json::field_string(v, "etag")));
  m.created_at = std::string(HALDEN_TRY(json::field_string(v, "created_at")));
  const Json* md = HALDEN_TRY(json::field_object(v, "metadata"));
  m.metadata.reserve(md->size());
  for (const JsonMember& e : md->as_object()) {
    if (!e.value.is_string()) {
      return fail(Error::Json("invalid type for field `metadata`: expected a string value for `" +
                              e.key + "`"));
    }
    // `insert_or_assign` keeps the last value if a metadata key repeats.
    m.metadata.insert_or_assign(e.key, std::string(e.value.as_string()));
  }
  if (optional_member(v, "storage_compression") != nullptr) {
    m.storage_compression = std::string(HALDEN_TRY(json::field_string(v, "storage_compression")));
  }
  if (optional_member(v, "stored_size") != nullptr) {
    m.stored_size = HALDEN_TRY(json::field_u64(v, "stored_size"));
  }
  // An absent `format_version` leaves the default in `ObjectMeta`.
  if (v.get("format_version") != nullptr) {
    const std::uint64_t fv = HALDEN_TRY(json::field_u64(v, "format_version"));
    if (fv > 0xFFFFFFFFull) {
      return fail(Error::Json("invalid value for field `format_version`: " + std::to_string(fv) +
                              " is above the unsigned 32-bit range"));
    }
    m.format_version = static_cast<std::uint32_t>(fv);
  }
  return m;
}

std::string write_meta(const ObjectMeta& m) { return json::write(object_meta_to_json(m)); }

// Writes the fields in a fixed order. Unset `storage_compression` and `stored_size` are left out,
// which `read_meta` reads back as unset.
Json object_meta_to_json(const ObjectMeta& m) {
  JsonObject md;
  md.reserve(m.metadata.size());
  for (const auto& [k, val] : m.metadata) md.push_back_unique(k, Json(val));
  JsonObject o;
  // Ten is the number of fields a record can hold.
  o.reserve(10);
  o.push_back_unique("key", Json(m.key));
  o.push_back_unique("bucket", Json(m.bucket));
  o.push_back_unique("size", Json(static_cast<unsigned long long>(m.size)));
  o.push_back_unique("content_type", Json(m.content_type));
  o.push_back_unique("etag", Json(m.etag));
  o.push_back_unique("created_at", Json(m.created_at));
  o.push_back_unique("metadata", Json(std::move(md)));
  if (m.storage_compression) o.push_back_unique("storage_compression", Json(*m.storage_compression));
  if (m.stored_size) {
    o.push_back_unique("stored_size", Json(static_cast<unsigned long long>(*m.stored_size)));
  }
  o.push_back_unique("format_version", Json(static_cast<unsigned long long>(m.format_version)));
  return Json(std::move(o));
}

Json object_metas_to_json(const std::vector<ObjectMeta>& metas) {
  JsonArray out;
  out.reserve(metas.size());
  for (const ObjectMeta& m : metas) out.push_back(object_meta_to_json(m));
  return Json(std::move(out));
}

// ---- the settled bound -----------------------------------------------------------

namespace {
constexpr std::string_view kSettledHead = "{\"settled_below\":";
}  // namespace

// For example, 42 gives {"settled_below":42}.
std::string settled_text(std::uint64_t below) {
  return std::string(kSettledHead) + std::to_string(below) + "}";
}

std::optional<std::uint64_t> read_settled(std::string_view text) {
  // Exactly the form written: a file cut short never reads as a bound.
  if (!text.starts_with(kSettledHead) || !text.ends_with('}')) return std::nullopt;
  const std::string_view digits =
      text.substr(kSettledHead.size(), text.size() - kSettledHead.size() - 1);
  // Only the canonical form is accepted: 1 to 20 digits and no leading zero. "042" is refused,
  // while "0" is allowed. A 20-digit value above the 64-bit range is caught by `from_chars` below.
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// ---- etag and time -------------------------------------------------------------

std::string etag(ByteView data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 of a memory buffer cannot fail short of memory exhaustion; the
  // digest is then all zeros rather than uninitialised.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::memset(digest, 0, sizeof digest);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High nibble first, so a digest byte of 0xa7 becomes "a7".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// Converts seconds since 1970 to UTC "YYYY-MM-DDTHH:MM:SSZ" by counting whole years, then months.
// For example, 2682061 seconds is 31 days and 3661 seconds: 1970 is kept, January's 31 days are
// subtracted, leaving day 0 of February, which gives 1970-02-01T01:01:01Z.
std::string format_created_at(std::uint64_t secs) {
  std::uint64_t days = secs / 86400;
  const std::uint64_t rem = secs % 86400;
  const auto leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  std::uint64_t year = 1970;
  for (;;) {
    const std::uint64_t len = leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  static constexpr int kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  for (; month < 12; ++month) {
    // February gains a day in leap years. Years divisible by 100 are leap only when also divisible
    // by 400.
    const std::uint64_t len = kMonth[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < len) break;
    days -= len;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04llu-%02d-%02lluT%02llu:%02llu:%02lluZ",
                static_cast<unsigned long long>(year), month + 1,
                static_cast<unsigned long long>(days + 1),
                static_cast<unsigned long long>(rem / 3600),
                static_cast<unsigned long long>(rem / 60 % 60),
                static_cast<unsigned long long>(rem % 60));
  return buf;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping the unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// ---- names -----------------------------------------------------------------------

std::optional<std::uint64_t> parse_object_number(std::string_view name, std::string_view suffix) {
  // The name must have at least one character before the suffix. For example, "17.meta" with
  // suffix ".meta" gives 17, while ".meta" and "x17.meta" give nothing.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - suffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool is_precompressed_type(std::string_view content_type) {
  static constexpr std::string_view kPrefixes[] = {
      "image/", "video/", "audio/", "application/vnd.openxmlformats-officedocument.",
      "application/vnd.oasis.opendocument."};
  static constexpr std::string_view kWhole[] = {
      "application/pdf",          "application/zip",
      "application/gzip",         "application/x-xz",
      "application/zstd",         "application/x-tar",
      "application/x-gzip",       "application/x-bzip2",
      "application/x-7z-compressed", "application/x-zip-compressed",
      "application/x-rar-compressed"};
  // Compared lowercased. Exact-match types must have no parameters: "application/pdf; x" does not
  // match, while "image/png; x" still matches by prefix.
  const std::string t = lower_ascii(content_type);
  for (std::string_view p : kPrefixes) {
    if (t.starts_with(p)) return true;
  }
  for (std::string_view w : kWhole) {
    if (t == w) return true;
  }
  return false;
}

bool switch_on(const char* value) {
  // An unset variable (null) is off. Matching is case-insensitive, so "ON" and "True" switch on,
  // while "yes" does not.
  if (value == nullptr) return false;
  const std::string v = lower_ascii(value);
  return v == "1" || v == "on" || v == "true";
}

std::string utf8_lossy(std::string_view bytes) { return text_scan::utf8_lossy(bytes); }

}  // namespace blob

// ---- bucket names ------------------------------------------------------------------

Status BlobStore::validate_bucket_name(std::string_view name) {
  const auto bad = [](const char* msg) { return fail(Error::Io(IoKind::Other, msg)); };
  // 1 to 63 bytes.
  if (name.empty() || name.size() > 63) return bad("bucket name must be 1-63 characters");
  if (name.find("..") != std::string_view::npos || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return bad("bucket name contains invalid characters");
  }
  const auto alnum = [](char c) { return blob::is_alnum(static_cast<unsigned char>(c)); };
  // For example, "logs.2024" passes, while "-logs" and "logs." are refused.
  if (!alnum(name.front()) || !alnum(name.back())) {
    return bad("bucket name must start and end with an alphanumeric character");
  }
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '-' && c != '_') {
      return bad("bucket name must be alphanumeric, hyphens, dots, or underscores");
    }
  }
  return {};
}

std::filesystem::path BlobStore::data_path(const std::filesystem::path& root,
                                           std::string_view bucket, std::uint64_t number) {
  // For example, root, bucket "photos" and number 7 give root/photos/7.data. The matching record
  // is 7.meta in the same folder.
  return root / bucket / (std::to_string(number) + ".data");
}

std::filesystem::path BlobStore::meta_path(const std::filesystem::path& root,
                                           std::string_view bucket, std::uint64_t number) {
  return root / bucket / (std::to_string(number) + ".meta");
}

}  // namespace halden
