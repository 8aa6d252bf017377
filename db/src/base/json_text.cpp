// Reading and writing JSON text (RFC 8259).
#include <charconv>
#include <new>
#include <cstring>
#include <string>

#include "base/json.h"
#include "base/text_scan.h"

namespace halden::json {

namespace {

// Bytes that end a plain run inside a string: the quote, the backslash,
// control characters, and the lead bytes of multi-byte UTF-8 sequences.
struct StringSpecial {
  // Indexed by the byte value read as unsigned char; being constexpr, the table is filled at
  // compile time, so the reader's hot loop does one load per byte to decide whether a plain run
  // continues.
  bool is[256] = {};
  constexpr StringSpecial() {
    for (int i = 0; i < 0x20; ++i) is[i] = true;
    for (int i = 0x80; i < 0x100; ++i) is[i] = true;
    is[static_cast<unsigned char>('"')] = true;
    is[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringSpecial kStringSpecial;

// The member `key` of an object being read, for the duplicate-key rule. Small
// objects are scanned (cheaper than building the lookup index that `find`
// would build for them); wide ones use `find`.
Json* find_member(JsonObject& obj, std::string_view key) {
  if (obj.size() > 32) return obj.find(key);
  for (JsonMember& m : obj) {
    if (m.key.size() == key.size() && m.key == key) return &m.value;
  }
  return nullptr;
}

// Builds a value in place in `out`, which the reader always hands over null:
// constructing directly in the destination avoids copying a freshly built
// temporary (a store-forwarding stall on every value).
template <class... A>
inline void place(Json& out, A&&... args) {
  // The old value is destroyed before the new one is constructed in the same storage, so whatever
  // `out` held is released rather than overwritten.
  out.~Json();
  ::new (static_cast<void*>(&out)) Json(std::forward<A>(args)...);
}

// Appends a key to a JSON Pointer as one reference token ("~" as "~0", "/"
// as "~1").
void append_pointer_token(std::string& pointer, std::string_view key) {
  // For example, key "a/b~c" appends "/a~1b~0c", and the empty key appends a lone "/".
  pointer.push_back('/');
  for (char c : key) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
}

// A recursive-descent reader over one byte range: `p_` is the cursor, and every read method
// returns false on failure after recording the error, so a failure unwinds through all callers
// without further checks.
class Reader {
 public:
  Reader(std::string_view text, std::vector<DuplicateKey>* duplicates)
      : s_(text), p_(text.data()), end_(text.data() + text.size()), duplicates_(duplicates) {}

  // Exactly one value, optionally surrounded by whitespace, makes a document; "1 2" fails with
  // "trailing characters" at the '2'.
  Result<Json> read_document() {
    skip_ws();
    Json v;
    if (!read_value(v, 0)) return fail(Error::Json(message()));
    skip_ws();
    if (p_ != end_) {
      error("trailing characters");
      return fail(Error::Json(message()));
    }
    return v;
  }

 private:
  // Only the first error is kept, so the outer levels that return false while unwinding cannot
  // overwrite the message or position; it returns false so callers can write `return error(...)`.
  bool error(const char* what) {
    if (what_ == nullptr) {
      what_ = what;
      err_at_ = p_;
    }
    return false;
  }

  std::string message() const {
    // Line and column (1-based, bytes) of the position where reading stopped.
    std::size_t line = 1, col = 1;
    for (const char* q = s_.data(); q < err_at_; ++q) {
      if (*q == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return std::string(what_) + " at line " + std::to_string(line) + " column " + std::to_string(col);
  }

  // Only the four whitespace bytes RFC 8259 allows; form feeds and vertical tabs are not skipped.
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // `p_` stops on the first differing byte, so the error position points at it. When fewer than
  // `n` bytes remain, a correct prefix such as "tru" at the end of input reports EOF instead of a
  // mismatch.
  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) {
      // Report the first byte that differs, or the end.
      for (std::size_t i = 0; p_ < end_; ++i, ++p_) {
        if (*p_ != word[i]) return error("expected ident");
      }
      return error("EOF while parsing a value");
    }
    for (std::size_t i = 0; i < n; ++i, ++p_) {
      if (*p_ != word[i]) return error("expected ident");
    }
    return true;
  }

  // `depth` grows only when a container is entered; read_array and read_object check it against
  // kMaxDepth, so nesting deeper than that fails instead of exhausting the stack.
  bool read_value(Json& out, int depth) {
    if (p_ == end_) return error("EOF while parsing a value");
    switch (*p_) {
      case '{': return read_object(out, depth + 1);
      case '[': return read_array(out, depth + 1);
      case '"': {
        std::string_view sv;
        // The view may point into `scratch_`, which the next string read clears, so `out` is built
        // from it at once.
        if (!read_string(scratch_, &sv)) return false;
        place(out, sv);
        return true;
      }
      case 't':
        if (!literal("true", 4)) return false;
        place(out, true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        place(out, false);
        return true;
      case 'n':
        if (!literal("null", 4)) return false;
        // `out` is null already
        return true;
      default:
        // A leading '+' or '.' is not a number start in JSON and falls through to "expected
        // value".
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return read_number(out);
        return error("expected value");
    }
  }

  // The grammar is checked before any conversion: an optional minus, then a single 0 or digits
  // starting 1-9. Input "01" therefore stops after the 0, and the '1' fails in the caller, for
  // example as "trailing characters".
  bool read_number(Json& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return error("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return error("invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return error("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return error("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return error("EOF while parsing a value");
      if (!(*p_ >= '0' && *p_ <= '9')) return error("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    std::string_view text(start, static_cast<std::size_t>(p_ - start));
    // Fast path: a short plain integer.
    if (text.size() <= 18) {
      bool plain = true;
      for (char c : text) {
        if (c == '.' || c == 'e' || c == 'E') {
          plain = false;
          break;
        }
      }
      if (plain && !(text.size() == 2 && text[0] == '-' && text[1] == '0')) {
        long long v = 0;
        std::from_chars(text.data(), text.data() + text.size(), v);
        place(out, v);
        return true;
      }
    }
    // Fractions, exponents and integers longer than 18 characters are converted here; a text the
    // conversion rejects is reported as "invalid number".
    auto r = Json::number_from_text(text);
    if (!r) return error("invalid number");
    out = std::move(*r);
    return true;
  }

  // Reads four hex digits, most significant first: "00e9" gives 0xE9. On a bad digit the cursor
  // stays on it, so the error points there.
  bool read_hex4(unsigned* out) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return error("EOF while parsing a string");
      int h = text_scan::hex_digit(*p_);
      if (h < 0) return error("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    *out = v;
    return true;
  }

  // Reads a string at the opening quote. `*result` views the input directly
  // when the string has no escapes, and `out` otherwise.
  bool read_string(std::string& out, std::string_view* result) {
    // The caller has already checked that `p_` is on the quote.
    ++p_;  // opening quote
    out.clear();
    bool direct = true;
    for (;;) {
      // Copy the longest run of plain bytes in one go.
      const char* run = p_;
      // ASCII bytes outside the table pass one at a time. Quote, backslash and control bytes end
      // the run. A byte from 0x80 must start a complete UTF-8 sequence (utf8_sequence returns its
      // length, or 0 when invalid), so every string accepted is valid UTF-8.
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (!kStringSpecial.is[c]) {
          ++p_;
          continue;
        }
        if (c == '"' || c == '\\' || c < 0x20) break;
        {
          std::size_t n = text_scan::utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                   reinterpret_cast<const unsigned char*>(end_));
          if (n == 0) return error("invalid UTF-8 in string");
          p_ += n;
          continue;
        }
        ++p_;
      }
      if (p_ == end_) return error("EOF while parsing a string");
      char c = *p_;
      // `direct` stays true only until the first escape. A string with no escape is returned as a
      // view into the input, with nothing copied.
      if (c == '"' && direct) {
        *result = std::string_view(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      // From the first escape on, the text goes into `out`: the run before the backslash, then the
      // decoded escape. Every later closing quote returns `out`.
      out.append(run, p_);
      direct = false;
      if (c == '"') {
        *result = out;
        ++p_;
        return true;
      }
      // Reaching this point with neither a quote nor a backslash means the run stopped on a byte
      // below 0x20.
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      ++p_;
      if (p_ == end_) return error("EOF while parsing a string");
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!read_hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return error("lone leading surrogate in hex escape");
            }
            p_ += 2;
            unsigned lo;
            if (!read_hex4(&lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          text_scan::append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the reported position is the unknown escape letter, not the byte after
          // it.
          --p_;
          return error("invalid escape");
      }
    }
  }

  bool read_array(Json& out, int depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    ++p_;  // [
    JsonArray items;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      place(out, std::move(items));
      return true;
    }
    for (;;) {
      // The new element is default-constructed null, as `place` expects, and is then read in
      // place.
      items.emplace_back();
      const std::size_t mark = path_.size();
      // `path_` gets "/index" only when duplicates are reported, and it is cut back to `mark`
      // after each element so that siblings do not accumulate.
      if (duplicates_ != nullptr) {
        path_.push_back('/');
        path_ += std::to_string(items.size() - 1);
      }
      if (!read_value(items.back(), depth)) return false;
      path_.resize(mark);
      skip_ws();
      if (p_ == end_) return error("EOF while parsing a list");
      if (*p_ == ']') {
        ++p_;
        place(out, std::move(items));
        return true;
      }
      if (*p_ != ',') return error("expected `,` or `]`");
      ++p_;
      skip_ws();
      // "[1,]" fails here, at the ']', rather than as a missing value.
      if (p_ < end_ && *p_ == ']') return error("trailing comma");
    }
  }

  bool read_object(Json& out, int depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    ++p_;  // {
    JsonObject obj;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      place(out, std::move(obj));
      return true;
    }
    // Reused for every key of this object; each nested object has its own.
    std::string key_buf;
    for (;;) {
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ != '"') return error("key must be a string");
      std::string_view key;
      if (!read_string(key_buf, &key)) return false;
      skip_ws();
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ != ':') return error("expected `:`");
      ++p_;
      skip_ws();
      // A repeated key: the later value replaces the earlier one in place.
      Json* existing = find_member(obj, key);
      const std::size_t mark = path_.size();
      if (duplicates_ != nullptr) {
        if (existing != nullptr) duplicates_->push_back({path_, std::string(key)});
        append_pointer_token(path_, key);
      }
      // The repeated value is read into a temporary and moved over the old one, so the member
      // keeps the position of its first occurrence.
      if (existing != nullptr) {
        Json value;
        if (!read_value(value, depth)) return false;
        *existing = std::move(value);
      } else if (!read_value(obj.emplace_back_unique(key), depth)) {
        return false;
      }
      path_.resize(mark);
      skip_ws();
      if (p_ == end_) return error("EOF while parsing an object");
      if (*p_ == '}') {
        ++p_;
        place(out, std::move(obj));
        return true;
      }
      if (*p_ != ',') return error("expected `,` or `}`");
      ++p_;
      skip_ws();
      if (p_ < end_ && *p_ == '}') return error("trailing comma");
    }
  }

  // The whole input, kept so that message() can count lines up to `err_at_`.
  std::string_view s_;
  const char* p_;
  const char* end_;
  // The first error message and where reading stood when it was raised; both are set together by
  // error().
  const char* what_ = nullptr;
  const char* err_at_ = nullptr;
  // Shared buffer for string values that contain escapes; it is cleared by each read_string that
  // uses it.
  std::string scratch_;
  // Where duplicate keys go, or nullptr; `path_` is then the JSON Pointer of
  // the value being read (kept only when duplicates are reported).
  std::vector<DuplicateKey>* duplicates_;
  std::string path_;
};

// Bytes that need attention in a JSON string: '"', '\\' and control
// characters get an escape; bytes from 0x80 are checked as UTF-8.
struct EscapeTable {
  bool needs[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) needs[i] = true;
    for (int i = 0x80; i < 0x100; ++i) needs[i] = true;
    needs[static_cast<unsigned char>('"')] = true;
    needs[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr EscapeTable kEscape;

// Declared early because write_pretty_rec writes scalars through it.
void write_compact(const Json& v, std::string& out);

// Indents two spaces per level, puts each element on its own line, and writes empty containers as
// "[]" and "{}". For example, [1,[2]] becomes "[\n  1,\n  [\n    2\n  ]\n]".
void write_pretty_rec(const Json& v, std::string& out, int indent) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  if (v.is_array()) {
    const JsonArray& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      newline(indent + 1);
      write_pretty_rec(a[i], out, indent + 1);
    }
    newline(indent);
    out.push_back(']');
  } else if (v.is_object()) {
    const JsonObject& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : o) {
      if (!first) out.push_back(',');
      first = false;
      newline(indent + 1);
      write_string(k, out);
      out += ": ";
      write_pretty_rec(val, out, indent + 1);
    }
    newline(indent);
    out.push_back('}');
  } else {
    write_compact(v, out);
  }
}

// Writes no whitespace at all; object members come out in the object's iteration order.
void write_compact(const Json& v, std::string& out) {
  switch (v.kind()) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Json::Kind::Number: v.append_number_text(out); return;
    case Json::Kind::String: write_string(v.as_string(), out); return;
    case Json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Json& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(e, out);
      }
      out.push_back(']');
      return;
    }
    case Json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, val] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(k, out);
        out.push_back(':');
        write_compact(val, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Result<Json> parse(std::string_view text) {
  // Without options no duplicates vector is passed, so the reader keeps no pointer path.
  return Reader(text, nullptr).read_document();
}

Result<Json> parse(std::string_view text, const ParseOptions& options) {
  return Reader(text, options.duplicates).read_document();
}

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = s.data(); p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!kEscape.needs[c]) continue;
    if (c >= 0x80) {
      // Strings are byte strings; text that is not valid UTF-8 (from a
      // damaged or foreign stored payload) is written with U+FFFD in place of
      // each bad byte, so the output is always valid JSON.
      std::size_t n = text_scan::utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                                               reinterpret_cast<const unsigned char*>(end));
      if (n != 0) {
        // `n - 1` because the loop's own ++p moves past the last byte of the sequence.
        p += n - 1;
        continue;
      }
      out.append(run, p);
      out += "\xEF\xBF\xBD";
      run = p + 1;
      continue;
    }
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static const char* kHex = "0123456789abcdef";
        char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(buf, 6);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

// Appends to `out` without clearing it.
void write_to(const Json& value, std::string& out) { write_compact(value, out); }

std::string write(const Json& value) {
  std::string out;
  write_compact(value, out);
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  write_pretty_rec(value, out, 0);
  return out;
}

// ---------------------------------------------------------------------------
// Typed reading of records by field name
// ---------------------------------------------------------------------------

namespace {

// Errors are raised when `obj` is not an object and when the key is absent; the field readers
// below add the type check.
Result<const Json*> member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return fail(Error::Json("invalid type: expected an object"));
  const Json* v = obj.get(key);
  if (v == nullptr) return fail(Error::Json("missing field `" + std::string(key) + "`"));
  return v;
}

Error wrong_type(std::string_view key, const char* expected) {
  return Error::Json("invalid type for field `" + std::string(key) + "`: expected " + expected);
}

}  // namespace

Result<std::string_view> field_string(const Json& obj, std::string_view key) {
  const Json* v = HALDEN_TRY(member(obj, key));
  if (!v->is_string()) return fail(wrong_type(key, "a string"));
  return v->as_string();
}

Result<bool> field_bool(const Json& obj, std::string_view key) {
  const Json* v = HALDEN_TRY(member(obj, key));
  if (!v->is_bool()) return fail(wrong_type(key, "a boolean"));
  return v->as_bool();
}

Result<std::int64_t> field_i64(const Json& obj, std::string_view key) {
  const Json* v = HALDEN_TRY(member(obj, key));
  // A number that as_i64 gives no value for is reported with the same wrong-type message as a
  // non-number.
  auto n = v->is_number() ? v->as_i64() : std::nullopt;
  if (!n) return fail(wrong_type(key, "a signed 64-bit integer"));
  return *n;
}

Result<std::uint64_t> field_u64(const Json& obj, std::string_view key) {
  const Json* v = HALDEN_TRY(member(obj, key));
  auto n = v->is_number() ? v->as_u64() : std::nullopt;
  if (!n) return fail(wrong_type(key, "an unsigned 64-bit integer"));
  return *n;
}

// Any number is accepted, integer or not.
Result<double> field_f64(const Json& obj, std::string_view key) {
  const Json* v = HALDEN_TRY(member(obj, key));
  if (!v->is_number()) return fail(wrong_type(key, "a number"));
  return v->as_f64();
}

Result<const JsonArray*> field_array(const Json& obj, std::string_view key) {
  const Json* v = HALDEN_TRY(member(obj, key));
  if (!v->is_array()) return fail(wrong_type(key, "an array"));
  return &v->as_array();
}

// Returns the Json itself rather than its member list, so the result can be passed to the field
// readers again.
Result<const Json*> field_object(const Json& obj, std::string_view key) {
  const Json* v = HALDEN_TRY(member(obj, key));
  if (!v->is_object()) return fail(wrong_type(key, "an object"));
  return v;
}

}  // namespace halden::json
