#include "storage/storage_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.h"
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

// ---- the options file reader ----------------------------------------------------

constexpr int kMaxDepth = 512;

class OptionsReader {
 public:
  explicit OptionsReader(std::string_view text) : s_(text) {}

  Result<StorageOptions> read() {
    StorageOptions o;
    bool seen[5] = {false, false, false, false, false};
    skip_ws();
    HALDEN_CHECK(expect('{'));
    skip_ws();
    if (peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        skip_ws();
        std::string key;
        HALDEN_CHECK(read_string(&key));
        skip_ws();
        HALDEN_CHECK(expect(':'));
        skip_ws();
        int field = -1;
        if (key == "disk_first") field = 0;
        else if (key == "compress") field = 1;
        else if (key == "auto_compact") field = 2;
        else if (key == "compact_min_bytes") field = 3;
        else if (key == "compact_dead_ratio") field = 4;
        if (field >= 0) {
          if (seen[field]) return bad("duplicate field `" + key + "`");
          seen[field] = true;
        }
        switch (field) {
          case 0: o.disk_first = HALDEN_TRY(read_bool(key)); break;
          case 1: o.compress = HALDEN_TRY(read_bool(key)); break;
          case 2: o.auto_compact = HALDEN_TRY(read_bool(key)); break;
          case 3: o.compact_min_bytes = HALDEN_TRY(read_u64(key)); break;
          case 4: o.compact_dead_ratio = HALDEN_TRY(read_f64(key)); break;
          default: HALDEN_CHECK(skip_value(1)); break;
        }
        skip_ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        HALDEN_CHECK(expect('}'));
        break;
      }
    }
    skip_ws();
    if (i_ != s_.size()) return bad("trailing characters");
    return o;
  }

 private:
  std::unexpected<Error> bad(std::string what) const {
    return fail(Error::Json(what + " at byte " + std::to_string(i_)));
  }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  Status expect(char c) {
    if (at_end() || s_[i_] != c) return bad(std::string("expected '") + c + "'");
    ++i_;
    return {};
  }
  bool take_word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  Result<std::uint32_t> read_hex4() {
    if (s_.size() - i_ < 4) return bad("truncated \\u escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = text_scan::hex_digit(s_[i_ + k]);
      if (h < 0) return bad("invalid \\u escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    i_ += 4;
    return v;
  }

  // A JSON string, unescaped into `out`.
  Status read_string(std::string* out) {
    HALDEN_CHECK(expect('"'));
    const std::size_t start = i_;
    for (;;) {
      if (at_end()) return bad("unterminated string");
      const char c = s_[i_];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return bad("control character in string");
      if (c != '\\') {
        out->push_back(c);
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) return bad("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = HALDEN_TRY(read_hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return bad("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take_word("\\u")) return bad("lone high surrogate");
            const std::uint32_t lo = HALDEN_TRY(read_hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return bad("lone high surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text_scan::append_utf8(*out, cp);
          break;
        }
        default: return bad("invalid escape");
      }
    }
    if (!text_scan::valid_utf8(s_.substr(start, i_ - start))) return bad("string is not valid UTF-8");
    ++i_;  // closing quote
    return {};
  }

  // A JSON number; returns its text.
  Result<std::string_view> read_number() {
    const std::size_t start = i_;
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      return bad("invalid number");
    }
    if (peek() == '.') {
      ++i_;
      if (!is_digit(peek())) return bad("invalid number");
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!is_digit(peek())) return bad("invalid number");
      while (is_digit(peek())) ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  Result<bool> read_bool(const std::string& key) {
    if (take_word("true")) return true;
    if (take_word("false")) return false;
    return bad("invalid type for `" + key + "`: expected a boolean");
  }

  Result<std::uint64_t> read_u64(const std::string& key) {
    const char c = peek();
    if (c != '-' && !is_digit(c)) return bad("invalid type for `" + key + "`: expected an unsigned integer");
    const std::size_t at = i_;
    const std::string_view t = HALDEN_TRY(read_number());
    if (t.find_first_of(".eE") != std::string_view::npos) {
      i_ = at;
      return bad("invalid type for `" + key + "`: expected an unsigned integer, found a fraction");
    }
    std::string_view digits = t;
    const bool neg = digits[0] == '-';
    if (neg) digits.remove_prefix(1);
    const std::optional<std::uint64_t> v = text_scan::decimal_u64(digits);
    if (!v) {
      i_ = at;
      return bad("`" + key + "` is too large");
    }
    if (neg && *v != 0) {
      i_ = at;
      return bad("invalid value for `" + key + "`: negative");
    }
    return *v;
  }

  Result<double> read_f64(const std::string& key) {
    const char c = peek();
    if (c != '-' && !is_digit(c)) return bad("invalid type for `" + key + "`: expected a number");
    const std::string_view t = HALDEN_TRY(read_number());
    return json::number_text_to_f64(t);
  }

  // Checks and passes over one JSON value of an ignored key.
  Status skip_value(int depth) {
    if (depth > kMaxDepth) return bad("nesting too deep");
    const char c = peek();
    if (c == '"') {
      std::string ignored;
      return read_string(&ignored);
    }
    if (c == '-' || is_digit(c)) {
      HALDEN_TRY(read_number());
      return {};
    }
    if (take_word("true") || take_word("false") || take_word("null")) return {};
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      ++i_;
      skip_ws();
      if (peek() == close) {
        ++i_;
        return {};
      }
      for (;;) {
        skip_ws();
        if (object) {
          std::string ignored;
          HALDEN_CHECK(read_string(&ignored));
          skip_ws();
          HALDEN_CHECK(expect(':'));
          skip_ws();
        }
        HALDEN_CHECK(skip_value(depth + 1));
        skip_ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        return expect(close);
      }
    }
    return bad("expected a value");
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void append_ratio(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  const std::string_view t(buf, static_cast<std::size_t>(end - buf));
  out += t;
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

Result<StorageOptions> StorageOptions::parse(ByteView text) {
  return OptionsReader(as_chars(text)).read();
}

std::string StorageOptions::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"disk_first\":";
  out += disk_first ? "true" : "false";
  out += ",\"compress\":";
  out += compress ? "true" : "false";
  out += ",\"auto_compact\":";
  out += auto_compact ? "true" : "false";
  out += ",\"compact_min_bytes\":";
  out += std::to_string(compact_min_bytes);
  out += ",\"compact_dead_ratio\":";
  append_ratio(out, compact_dead_ratio);
  out += '}';
  return out;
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
