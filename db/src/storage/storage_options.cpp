#include "storage/storage_options.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/text_scan.h"

namespace halden {
namespace {

// ---- text helpers ------------------------------------------------------------

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- the options file reader ---------------------------------------------------

constexpr std::string_view kKeys[] = {"disk_first", "compress", "auto_compact", "compact_min_bytes",
                                      "compact_dead_ratio"};

// The value of `key` when the file gives it (a missing key keeps its
// default), read by `field` ("invalid type for field `<key>`: ...").
template <class T, class F>
Status read_setting(const Json& root, std::string_view key, T& out, F field) {
  if (root.get(key) == nullptr) return {};
  out = HALDEN_TRY(field(root, key));
  return {};
}

}  // namespace

Result<StorageOptions> StorageOptions::parse(ByteView text) {
  std::vector<json::DuplicateKey> duplicates;
  const Json root = HALDEN_TRY(json::parse(as_chars(text), {.duplicates = &duplicates}));
  if (!root.is_object()) return fail(Error::Json("invalid type: expected an object"));
  // One of the settings given twice makes the file ambiguous; other keys,
  // repeated or not, are ignored.
  HALDEN_CHECK(json::refuse_repeated(duplicates, [](const json::DuplicateKey& d) {
    return d.object.empty() && json::is_one_of(d.key, kKeys);
  }));
  StorageOptions o;
  HALDEN_CHECK(read_setting(root, "disk_first", o.disk_first, json::field_bool));
  HALDEN_CHECK(read_setting(root, "compress", o.compress, json::field_bool));
  HALDEN_CHECK(read_setting(root, "auto_compact", o.auto_compact, json::field_bool));
  // An unsigned integer written without fraction or exponent ("-0" is 0).
  HALDEN_CHECK(read_setting(root, "compact_min_bytes", o.compact_min_bytes, json::field_u64));
  // Any number; one too large for a double reads as an infinity.
  HALDEN_CHECK(read_setting(root, "compact_dead_ratio", o.compact_dead_ratio, json::field_f64));
  return o;
}

std::string StorageOptions::to_json() const {
  // A ratio that is not finite has no JSON number: Json(double) makes it null.
  return json::write(
      Json(JsonObject{{kKeys[0], Json(disk_first)},
                      {kKeys[1], Json(compress)},
                      {kKeys[2], Json(auto_compact)},
                      {kKeys[3], Json(static_cast<unsigned long long>(compact_min_bytes))},
                      {kKeys[4], Json(compact_dead_ratio)}}));
}

StorageOptions StorageOptions::from_environment() {
  StorageOptions o;
  o.disk_first = btree_storage::default_disk_first();
  o.compress = btree_storage::default_compress();
  o.auto_compact = btree_storage::default_auto_compact();
  o.compact_min_bytes = btree_storage::default_compact_min_bytes();
  o.compact_dead_ratio = btree_storage::default_compact_dead_ratio();
  return o;
}

namespace storage_options {
namespace {

// The value of a variable as text, or nothing when unset or not UTF-8.
std::optional<std::string_view> usable(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view v(value);
  if (!text_scan::valid_utf8(v)) return std::nullopt;
  return v;
}

bool is_on(std::string_view v) {
  return equals_ascii_ci(v, "true") || equals_ascii_ci(v, "on") || v == "1";
}

// Decimal floating-point grammar: [+-] then digits with an optional point
// (at least one digit) and an optional exponent, or the words inf, infinity,
// nan in any ASCII case.
bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view rest = s.substr(i);
  if (equals_ascii_ci(rest, "inf") || equals_ascii_ci(rest, "infinity") ||
      equals_ascii_ci(rest, "nan")) {
    return true;
  }
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool parse_disk_first(const char* value) {
  const auto v = usable(value);
  return v && is_on(*v);
}

bool parse_compress(const char* value) {
  const auto v = usable(value);
  return !(v && is_on(*v));
}

bool parse_auto_compact(const char* value) {
  const auto v = usable(value);
  if (!v) return true;
  return !(equals_ascii_ci(*v, "false") || equals_ascii_ci(*v, "off") || *v == "0");
}

std::uint64_t parse_compact_min_bytes(const char* value) {
  auto v = usable(value);
  if (!v) return StorageOptions::kDefaultCompactMinBytes;
  return text_scan::unsigned_decimal(*v).value_or(StorageOptions::kDefaultCompactMinBytes);
}

double parse_compact_dead_ratio(const char* value) {
  const auto v = usable(value);
  if (!v || !is_float_text(*v)) return StorageOptions::kDefaultCompactDeadRatio;
  std::string_view s = *v;
  const bool neg = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // The words (inf, nan) are never inside (0, 1).
  if (!s.empty() && !is_digit(s[0]) && s[0] != '.') return StorageOptions::kDefaultCompactDeadRatio;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || ptr != s.data() + s.size()) return StorageOptions::kDefaultCompactDeadRatio;
  if (neg) d = -d;
  if (d > 0.0 && d < 1.0) return d;
  return StorageOptions::kDefaultCompactDeadRatio;
}

}  // namespace storage_options

namespace btree_storage {

bool default_disk_first() {
  static const bool v = storage_options::parse_disk_first(std::getenv("HALDEN_DISK_FIRST"));
  return v;
}

bool default_compress() {
  static const bool v = storage_options::parse_compress(std::getenv("HALDEN_DISK_UNCOMPRESSED"));
  return v;
}

bool default_auto_compact() {
  static const bool v = storage_options::parse_auto_compact(std::getenv("HALDEN_AUTO_COMPACT"));
  return v;
}

std::uint64_t default_compact_min_bytes() {
  static const std::uint64_t v =
      storage_options::parse_compact_min_bytes(std::getenv("HALDEN_COMPACT_MIN_BYTES"));
  return v;
}

double default_compact_dead_ratio() {
  static const double v =
      storage_options::parse_compact_dead_ratio(std::getenv("HALDEN_COMPACT_DEAD_RATIO"));
  return v;
}

}  // namespace btree_storage
}  // namespace halden
