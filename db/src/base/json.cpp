// The JSON value: storage, numbers, objects, lookups and equality.
// Reading and writing JSON text live in json_text.cpp.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace halden {

namespace {

// Returns a malloc block holding a copy of n bytes, used for a number's kept text. A zero length
// still asks for one byte because malloc(0) may return null, which the check below would treat as
// out of memory.
char* dup_chars(const char* p, std::size_t n) {
  char* out = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
  if (out == nullptr) std::abort();
  if (n != 0) std::memcpy(out, p, n);
  return out;
}

// Drops one reference to a counted part; the last one frees it. A count of
// one is this reference alone: nobody else can take a new one meanwhile, so
// the common unshared case needs no atomic update.
bool drop_reference(std::atomic<std::size_t>& refs) noexcept {
  // fetch_sub returns the count from before the decrement, so seeing 1 means this call took it to
  // zero and the caller must free. acq_rel makes the other holders' writes visible before that
  // free.
  return refs.load(std::memory_order_acquire) == 1 ||
         refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

// Objects with more members than this get a hash index, once they have been
// searched `kScansBeforeIndex` times by scanning. Building the index hashes
// every key and allocates twice, which a document decoded for one pass and
// read a few times (a filter, a sort key, a projection) never earns back; a
// document read again and again (a cached one) soon has its index.
constexpr std::size_t kIndexThreshold = 8;
constexpr std::uint32_t kScansBeforeIndex = 8;

inline std::size_t key_hash(std::string_view key) noexcept {
  // FNV-1a, 64-bit: cheap for the short keys of documents.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The shift folds high bits into the low ones, because KeyIndex keeps only the low bits (hash &
  // mask) to pick a slot.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

// ===========================================================================
// Construction, copy, destruction
// ===========================================================================

namespace {

// The reference count in front of the bytes of a heap string.
struct StringHead {
  // Starts at one for the value that created the string; share adds one and destroy drops one.
  std::atomic<std::size_t> refs{1};
};
// The characters begin exactly eight bytes after the head, and head_of steps back by this same
// size, so the two must agree.
static_assert(sizeof(StringHead) == 8);

// A heap string's bytes, after a fresh head.
char* new_heap_string(const char* p, std::size_t n) {
  // One block holds the head and then exactly n bytes, with no terminator; the length lives in the
  // value's second word.
  void* block = std::malloc(sizeof(StringHead) + n);
  if (block == nullptr) std::abort();
  new (block) StringHead();
  char* chars = static_cast<char*>(block) + sizeof(StringHead);
  std::memcpy(chars, p, n);
  return chars;
}

StringHead* head_of(char* chars) noexcept {
  // The head was placement-new'd into raw malloc memory and is reached here through a pointer
  // derived from the characters, so launder is needed to name that object.
  return std::launder(reinterpret_cast<StringHead*>(chars - sizeof(StringHead)));
}

}  // namespace

Json::Json(long long v) noexcept {
  set_word<std::int64_t>(0, v);
  set_tag(kInt);
}

Json::Json(unsigned long long v) noexcept {
  // Values up to INT64_MAX are stored as kInt, so Json(5ull) and Json(5ll) get the same tag and
  // bits, which is what equality compares.
  if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    set_word<std::int64_t>(0, static_cast<std::int64_t>(v));
    set_tag(kInt);
  } else {
    set_word<std::uint64_t>(0, v);
    set_tag(kUInt);
  }
}

Json::Json(double v) noexcept {
  // JSON has no text for NaN or infinity, so such a value becomes null.
  if (!std::isfinite(v)) {
    set_tag(kNull);
    return;
  }
  set_word<double>(0, v);
  set_tag(kFloat);
}

Json::Json(std::string_view s) {
  // Short strings live in bytes_ itself, with their length in byte 22; longer ones go to a counted
  // heap block.
  if (s.size() <= kInlineMax) {
    if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
    bytes_[22] = static_cast<char>(s.size());
    set_tag(kStrInline);
  } else {
    set_word<char*>(0, new_heap_string(s.data(), s.size()));
    set_word<std::size_t>(8, s.size());
    set_tag(kStrHeap);
  }
}

Json::Json(JsonArray a) {
  // Arrays and objects are held through a counted node, so share can add a reference instead of
  // copying the elements.
  set_word<ArrayNode*>(0, new ArrayNode{std::move(a)});
  set_tag(kArray);
}

Json::Json(JsonObject o) {
  set_word<ObjectNode*>(0, new ObjectNode{std::move(o)});
  set_tag(kObject);
}

Json::Json(const Json& other) { copy_from(other); }

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    // Copying into a temporary first means a copy that throws part way leaves this value as it
    // was; the move then releases the old contents.
    Json tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}

void Json::copy_from(const Json& other) {
  // The byte copy brings the tag, inline bytes and scalar words; the switch then replaces each
  // pointer word with fresh storage, so unlike share the result holds no reference into other.
  __builtin_memcpy(bytes_, other.bytes_, kSize);
  switch (other.base_tag()) {
    case kStrHeap:
      set_word<char*>(0, new_heap_string(other.word<char*>(0), other.word<std::size_t>(8)));
      break;
    case kArray:
      set_word<ArrayNode*>(0, new ArrayNode{other.as_array()});
      break;
    case kObject:
      set_word<ObjectNode*>(0, new ObjectNode{other.as_object()});
      break;
    default:
      break;
  }
  // The kept number text is never counted, so each value needs its own copy; otherwise both would
  // free the same block.
  if (other.tag() & kTextFlag) {
    std::string_view t = other.kept_text();
    set_word<char*>(8, dup_chars(t.data(), t.size()));
  }
}

// Same bytes as this value, but each counted part gains a reference instead of being copied. A
// relaxed increment suffices because the caller already holds a reference that keeps the part
// alive.
Json Json::share() const {
  Json out;
  __builtin_memcpy(out.bytes_, bytes_, kSize);
  switch (base_tag()) {
    case kStrHeap:
      head_of(word<char*>(0))->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    case kArray:
      ptr<ArrayNode>()->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    case kObject:
      ptr<ObjectNode>()->refs.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
  if (tag() & kTextFlag) {
    const std::string_view t = kept_text();
    out.set_word<char*>(8, dup_chars(t.data(), t.size()));
  }
  return out;
}

// The fresh copy of a shared level shares the level below (its elements and
// members); the old node loses this value's reference.
Json::ArrayNode* Json::unshare_array() {
  ArrayNode* old = ptr<ArrayNode>();
  auto* fresh = new ArrayNode;
  fresh->value.reserve(old->value.size());
  // Each element is shared, not deep-copied, so only this level is duplicated. For example, an
  // array of three objects held by two values gets a fresh node whose three elements point at the
  // same object nodes, each of whose counts goes from 1 to 2.
  for (const Json& e : old->value) fresh->value.push_back(e.share());
  set_word<ArrayNode*>(0, fresh);
  if (drop_reference(old->refs)) delete old;
  return fresh;
}

Json::ObjectNode* Json::unshare_object() {
  ObjectNode* old = ptr<ObjectNode>();
  auto* fresh = new ObjectNode;
  fresh->value.reserve(old->value.size());
  // The keys come from an object that already has them unique, so the duplicate check is skipped.
  for (const JsonMember& m : old->value) fresh->value.push_back_unique(m.key, m.value.share());
  set_word<ObjectNode*>(0, fresh);
  if (drop_reference(old->refs)) delete old;
  return fresh;
}

bool Json::is_shared() const noexcept {
  switch (base_tag()) {
    case kStrHeap:
      // Any count other than one means another value refers to the same storage; scalars and
      // inline strings never share.
      return head_of(word<char*>(0))->refs.load(std::memory_order_acquire) != 1;
    case kArray:
      return ptr<ArrayNode>()->refs.load(std::memory_order_acquire) != 1;
    case kObject:
      return ptr<ObjectNode>()->refs.load(std::memory_order_acquire) != 1;
    default:
      return false;
  }
}

void Json::destroy() noexcept {
  switch (base_tag()) {
    case kStrHeap: {
      StringHead* head = head_of(word<char*>(0));
      if (drop_reference(head->refs)) {
        // The explicit destructor call pairs with the placement new; the free then releases the
        // whole block, which starts at the head.
        head->~StringHead();
        std::free(head);
      }
      break;
    }
    case kArray:
      if (ArrayNode* n = ptr<ArrayNode>(); drop_reference(n->refs)) delete n;
      break;
    case kObject:
      if (ObjectNode* n = ptr<ObjectNode>(); drop_reference(n->refs)) delete n;
      break;
    default:
      break;
  }
  // The kept text is owned by this value alone, so it is freed regardless of the base kind.
  if (tag() & kTextFlag) std::free(word<char*>(8));
}

Json::Kind Json::kind() const noexcept {
  switch (base_tag()) {
    case kNull: return Kind::Null;
    case kFalse:
    case kTrue: return Kind::Bool;
    case kInt:
    case kUInt:
    case kFloat:
    case kBigInt: return Kind::Number;
    case kStrInline:
    case kStrHeap: return Kind::String;
    case kArray: return Kind::Array;
    // Every tag not listed above, kObject included, is reported as Object.
    default: return Kind::Object;
  }
}

std::string_view Json::as_string() const noexcept {
  // The length byte is read as unsigned char so it is never sign-extended.
  if (tag() == kStrInline) return {bytes_, static_cast<std::size_t>(static_cast<unsigned char>(bytes_[22]))};
  return {word<char*>(0), word<std::size_t>(8)};
}

std::size_t Json::size() const noexcept {
  if (tag() == kArray) return as_array().size();
  if (tag() == kObject) return as_object().size();
  // Scalars and strings report size zero.
  return 0;
}

// ===========================================================================
// Numbers
// ===========================================================================

void Json::set_number_text(std::string_view text) {
  // The kept text is stored as a pointer in the second word and a 32-bit length at byte 16; OR-ing
  // the flag into the tag leaves base_tag, and so the number kind, unchanged.
  set_word<char*>(8, dup_chars(text.data(), text.size()));
  set_word<std::uint32_t>(16, static_cast<std::uint32_t>(text.size()));
  set_tag(tag() | kTextFlag);
}

bool Json::is_integer() const noexcept {
  std::uint8_t t = base_tag();
  return t == kInt || t == kUInt || t == kBigInt;
}

std::optional<std::int64_t> Json::as_i64() const noexcept {
  // Only kInt answers: a kUInt, a float such as 3.0, or a big integer all give nullopt.
  if (base_tag() == kInt) return word<std::int64_t>(0);
  return std::nullopt;
}

std::optional<std::uint64_t> Json::as_u64() const noexcept {
  // A negative kInt has no unsigned value: -1 gives nullopt, while 7 gives 7.
  if (base_tag() == kInt) {
    std::int64_t v = word<std::int64_t>(0);
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (base_tag() == kUInt) return word<std::uint64_t>(0);
  return std::nullopt;
}

double Json::as_f64() const noexcept {
  switch (base_tag()) {
    case kInt: return static_cast<double>(word<std::int64_t>(0));
    case kUInt: return static_cast<double>(word<std::uint64_t>(0));
    case kFloat:
    // A big integer keeps a double approximation in word 0 (set by number_from_text); its exact
    // digits are only in the kept text.
    case kBigInt: return word<double>(0);
    default: return 0.0;
  }
}

void Json::append_number_text(std::string& out) const {
  // A kept text wins, so a number is written back exactly as it was read.
  if (tag() & kTextFlag) {
    out.append(kept_text());
    return;
  }
  // 32 bytes hold the longest of these forms: 20 characters for an int64 and about 24 for a
  // shortest-form double.
  char buf[32];
  switch (base_tag()) {
    case kInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, word<std::int64_t>(0));
      out.append(buf, r.ptr);
      return;
    }
    case kUInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, word<std::uint64_t>(0));
      out.append(buf, r.ptr);
      return;
    }
    case kFloat: {
      double d = word<double>(0);
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, r.ptr);
      // The shortest form of 100.0 is "100", which would read back as an integer, so ".0" is
      // appended to give "100.0"; forms with '.' or 'e' already read back as floats.
      if (std::memchr(buf, '.', static_cast<std::size_t>(r.ptr - buf)) == nullptr &&
          std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)) == nullptr) {
        out.append(".0");
      }
      return;
    }
    default:
      return;
  }
}

std::string Json::number_text() const {
  std::string s;
  append_number_text(s);
  return s;
}

namespace json {

// A non-finite input becomes null in the constructor, and append_number_text writes nothing for
// null, so the result is an empty string.
std::string f64_text(double v) {
  Json n(v);
  return n.number_text();
}

}  // namespace json

namespace {

// Validates the JSON number grammar; reports where the fraction and exponent
// begin (npos when absent).
bool scan_number(std::string_view s, std::size_t* frac, std::size_t* exp) {
  // Accepts text such as "-0.5e+3"; rejects "01", "1.", ".5", "+1" and "1e".
  std::size_t i = 0, n = s.size();
  *frac = *exp = std::string_view::npos;
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero consumes only that one digit, so "01" stops short of the end and fails the
  // final check.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    *frac = i;
    ++i;
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    *exp = i;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // All of the text must be consumed, so trailing characters fail.
  return i == n;
}

}  // namespace

namespace json {

double number_text_to_f64(std::string_view s) noexcept {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // Any failure here is taken as out of range; the result is then only a signed infinity or zero,
  // picked from the decimal order of magnitude.
  if (r.ec == std::errc()) return d;
  // Out of range: decide between overflow and underflow from the decimal
  // order of magnitude of the first significant digit.
  bool neg = !s.empty() && s[0] == '-';
  std::size_t i = neg ? 1 : 0;
  long long order = 0;  // position of the first significant digit (10^order)
  bool seen = false;
  long long int_digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (seen || s[i] != '0') {
      seen = true;
      ++int_digits;
    }
  }
  if (seen) {
    // For example, "123e400" gives 3 here, and the exponent makes it 403.
    order = int_digits;
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < s.size() && s[i] == '0') {
      ++zeros;
      ++i;
    }
    // For example, "0.0001e-400" gives -3 here, and the exponent makes it -403.
    order = -zeros;
  }
  std::size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    long long ev = 0;
    bool eneg = false;
    std::size_t j = e + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) eneg = s[j++] == '-';
    for (; j < s.size(); ++j) {
      // The exponent stops growing once it reaches 10^12, so very long exponent digits cannot
      // overflow the long long; only the sign of the final order matters.
      if (ev < 1000000000000LL) ev = ev * 10 + (s[j] - '0');
    }
    order += eneg ? -ev : ev;
  }
  // A positive order overflows to infinity; zero or negative underflows to zero. The sign is kept,
  // so "-1e-999" gives -0.0.
  double mag = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -mag : mag;
}

}  // namespace json

// Parses validated number text into the narrowest tag. Text with no fraction or exponent that fits
// becomes kInt or kUInt. Wider integers become kBigInt, with a double approximation and their
// text. Anything else becomes kFloat, keeping its text only when that text is not canonical.
Result<Json> Json::number_from_text(std::string_view text) {
  std::size_t frac, exp;
  if (!scan_number(text, &frac, &exp)) {
    return fail(Error::Json("invalid number: " + std::string(text)));
  }
  Json out;
  if (frac == std::string_view::npos && exp == std::string_view::npos) {
    bool neg = text[0] == '-';
    std::uint64_t mag = 0;
    std::string_view digits = neg ? text.substr(1) : text;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    bool fits = r.ec == std::errc();
    if (fits && !neg) {
      out = Json(static_cast<unsigned long long>(mag));
      return out;
    }
    if (fits && neg && mag <= (std::uint64_t{1} << 63)) {
      // For a magnitude of 2^63, 0 - mag wraps to 2^63 as uint64, and the conversion gives
      // INT64_MIN, which is the only negative value beyond INT64_MAX's magnitude.
      out = Json(static_cast<long long>(0 - mag));
      // The integer zero has no sign, so "-0" keeps its text in order to print as read.
      if (mag == 0) out.set_number_text(text);  // "-0"
      return out;
    }
    // For example, "18446744073709551616" (2^64) is out of range for from_chars and lands here.
    out.set_word<double>(0, json::number_text_to_f64(text));
    out.set_tag(kBigInt);
    out.set_number_text(text);
    return out;
  }
  double d = json::number_text_to_f64(text);
  out.set_word<double>(0, d);
  out.set_tag(kFloat);
  // Overflowed text such as "1e400" has no finite double to print, so its text is kept; the tag
  // was set directly, which bypasses the constructor's change to null.
  if (!std::isfinite(d)) {
    out.set_number_text(text);
  } else {
    // Keep the text only when it is not the canonical text of the value.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view canon(buf, static_cast<std::size_t>(r.ptr - buf));
    bool plain = canon.find_first_of(".e") == std::string_view::npos;
    // For example, "1.5" matches its canonical form and keeps no text; "3.0" matches "3" plus
    // ".0"; "1.50" differs and keeps its text.
    bool same = plain ? (text.size() == canon.size() + 2 && text.substr(0, canon.size()) == canon &&
                         text.substr(canon.size()) == ".0")
                      : text == canon;
    if (!same) out.set_number_text(text);
  }
  return out;
}

// ===========================================================================
// Lookups
// ===========================================================================

const Json* Json::get(std::string_view key) const noexcept {
  return tag() == kObject ? as_object().find(key) : nullptr;
}

Json* Json::get(std::string_view key) noexcept {
  return tag() == kObject ? as_object().find(key) : nullptr;
}

const Json* Json::at(std::size_t index) const noexcept {
  if (tag() != kArray) return nullptr;
  const JsonArray& a = as_array();
  return index < a.size() ? &a[index] : nullptr;
}

namespace {

// Decodes one reference token of a JSON Pointer (~1 -> '/', ~0 -> '~').
bool unescape_token(std::string_view tok, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < tok.size(); ++i) {
    char c = tok[i];
    if (c != '~') {
      out.push_back(c);
      continue;
    }
    // A '~' at the end, or followed by anything other than 0 or 1, makes the pointer invalid. Each
    // escape is decoded once from left to right, so "~01" becomes "~1", not "/".
    if (i + 1 >= tok.size()) return false;
    char n = tok[++i];
    if (n == '0') out.push_back('~');
    else if (n == '1') out.push_back('/');
    else return false;
  }
  return true;
}

bool parse_array_index(std::string_view tok, std::size_t* out) {
  // Rejects an empty token and a leading zero such as "01".
  if (tok.empty() || (tok.size() > 1 && tok[0] == '0')) return false;
  std::size_t v = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The whole token must be digits in range, so "1x" and too-large indices fail.
  if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return false;
  *out = v;
  return true;
}

// The walk of `Json::pointer`; through a mutable value every level it enters
// is made that value's own.
template <class J>
J* walk_pointer(J* cur, std::string_view p) noexcept {
  // An empty pointer names the value itself; anything else must start with '/'. For example,
  // "/a/0" takes key "a" and then element 0, and "/a~1b" takes key "a/b".
  if (p.empty()) return cur;
  if (p[0] != '/') return nullptr;
  std::string token;
  std::size_t pos = 1;
  for (;;) {
    std::size_t slash = p.find('/', pos);
    std::string_view raw = p.substr(pos, slash == std::string_view::npos ? p.npos : slash - pos);
    if (!unescape_token(raw, token)) return nullptr;
    if (cur->is_object()) {
      cur = cur->as_object().find(token);
    } else if (cur->is_array()) {
      std::size_t idx;
      if (!parse_array_index(token, &idx)) return nullptr;
      auto& elements = cur->as_array();
      cur = idx < elements.size() ? &elements[idx] : nullptr;
    } else {
      return nullptr;
    }
    // A missing key, an out-of-range index, or a scalar with tokens left over all end the walk
    // with null.
    if (cur == nullptr) return nullptr;
    if (slash == std::string_view::npos) return cur;
    pos = slash + 1;
  }
}

}  // namespace

const Json* Json::pointer(std::string_view p) const noexcept { return walk_pointer(this, p); }

Json* Json::pointer(std::string_view p) noexcept { return walk_pointer(this, p); }

std::optional<std::string_view> Json::get_string(std::string_view key) const noexcept {
  const Json* v = get(key);
  // Missing keys and values of another type both give nullopt.
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<bool> Json::get_bool(std::string_view key) const noexcept {
  const Json* v = get(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

std::optional<std::int64_t> Json::get_i64(std::string_view key) const noexcept {
  const Json* v = get(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // A number that is not kInt, such as 3.0 or 2^63, also gives nullopt here.
  return v->as_i64();
}

std::optional<std::uint64_t> Json::get_u64(std::string_view key) const noexcept {
  const Json* v = get(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_u64();
}

std::optional<double> Json::get_f64(std::string_view key) const noexcept {
  const Json* v = get(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

const JsonArray* Json::get_array(std::string_view key) const noexcept {
  const Json* v = get(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

const JsonObject* Json::get_object(std::string_view key) const noexcept {
  const Json* v = get(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

Json& Json::operator[](std::string_view key) { return as_object()[key]; }

void Json::set(std::string_view key, Json value) { as_object().set(key, std::move(value)); }

void Json::push_back(Json value) { as_array().push_back(std::move(value)); }

// ===========================================================================
// Equality
// ===========================================================================

bool operator==(const Json& a, const Json& b) noexcept {
  std::uint8_t ta = a.base_tag(), tb = b.base_tag();
  if (a.is_number() && b.is_number()) {
    // Without kept texts, numbers must match in tag and bits. So 5 equals 5u (both kInt), 5 does
    // not equal 5.0, and 0.0 does not equal -0.0.
    bool ka = a.tag() & Json::kTextFlag, kb = b.tag() & Json::kTextFlag;
    // A kept text is never the canonical text of any value, so a number with
    // a kept text only equals another with the same kept text.
    if (ka || kb) return ka && kb && a.kept_text() == b.kept_text();
    if (ta != tb) return false;
    return a.word<std::uint64_t>(0) == b.word<std::uint64_t>(0);
  }
  // Strings compare by content, whether stored inline or on the heap.
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  if (ta != tb) return false;
  switch (ta) {
    case Json::kArray: return a.as_array() == b.as_array();
    case Json::kObject: return a.as_object() == b.as_object();
    // These tags carry no payload, so the equal tags checked above decide.
    default: return true;  // null, false, true
  }
}

// ===========================================================================
// Objects
// ===========================================================================

struct JsonObject::KeyIndex {
  // Open addressing with linear probing. Slots hold a member position plus one, so zero marks an
  // empty slot. mask is the slot count minus one, and the slot count is always a power of two.
  std::size_t mask = 0;
  std::vector<std::uint32_t> slots;  // position + 1; 0 = empty

  static std::size_t capacity_for(std::size_t n) {
    // At least 16 slots and at least twice the count; for example, 20 members ask for 21, which
    // gives 16, then 32, then 64.
    std::size_t cap = 16;
    while (cap < n * 2) cap *= 2;
    return cap;
  }
  void build(const std::vector<JsonMember>& members) {
    // The extra one guarantees room for the next append. With 16 members, 32 slots would fail
    // has_room_for(17), while capacity_for(17) gives 64.
    slots.assign(capacity_for(members.size() + 1), 0);
    mask = slots.size() - 1;
    for (std::size_t i = 0; i < members.size(); ++i) insert(members[i].key, i);
  }
  void insert(std::string_view key, std::size_t pos) {
    std::size_t h = key_hash(key) & mask;
    while (slots[h] != 0) h = (h + 1) & mask;
    slots[h] = static_cast<std::uint32_t>(pos + 1);
  }
  std::ptrdiff_t find(const std::vector<JsonMember>& members, std::string_view key) const {
    std::size_t h = key_hash(key) & mask;
    while (slots[h] != 0) {
      std::size_t pos = slots[h] - 1;
      // Different keys can fall in one probe chain, so the key is compared; an empty slot ends the
      // search.
      if (members[pos].key == key) return static_cast<std::ptrdiff_t>(pos);
      h = (h + 1) & mask;
    }
    return -1;
  }
  bool has_room_for(std::size_t n) const { return n * 2 <= slots.size(); }
};

JsonObject::JsonObject(std::initializer_list<std::pair<std::string_view, Json>> members) {
  members_.reserve(members.size());
  // Going through set means a repeated key overwrites its earlier value instead of adding a
  // duplicate.
  for (const auto& [k, v] : members) set(k, v);
}

// Both assignments take what they need from `other` before the old members
// are released: `other` may be an object nested inside this one.
JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    std::vector<JsonMember> copy(other.members_);
    // The old index describes the old members; the copy starts without one and builds it lazily.
    drop_index();
    members_ = std::move(copy);
  }
  return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
  if (this != &other) {
    std::vector<JsonMember> moved = std::move(other.members_);
    // Take over the other's index: it describes exactly these members.
    KeyIndex* idx = other.index_.exchange(nullptr, std::memory_order_relaxed);
    drop_index();
    members_ = std::move(moved);
    index_.store(idx, std::memory_order_relaxed);
  }
  return *this;
}

void JsonObject::drop_index() noexcept {
  // Only the owner mutates or destroys an object, so a plain load suffices to
  // see whether there is anything to free.
  if (index_.load(std::memory_order_relaxed) == nullptr) return;
  delete index_.exchange(nullptr, std::memory_order_relaxed);
}

const JsonObject::KeyIndex* JsonObject::index() const noexcept {
  KeyIndex* idx = index_.load(std::memory_order_acquire);
  // Objects of eight members or fewer are never indexed; scanning them is cheap.
  if (idx != nullptr || members_.size() <= kIndexThreshold) return idx;
  // Readers racing here may lose a count: the index comes a little later.
  if (const std::uint32_t n = scans_.load(std::memory_order_relaxed); n < kScansBeforeIndex) {
    scans_.store(n + 1, std::memory_order_relaxed);
    return nullptr;
  }
  auto* built = new KeyIndex;
  built->build(members_);
  KeyIndex* expected = nullptr;
  // The index is installed only if none exists yet; a losing reader deletes its own and uses the
  // winner's. acq_rel publishes the filled slots to readers loading with acquire above.
  if (index_.compare_exchange_strong(expected, built, std::memory_order_acq_rel)) return built;
  delete built;  // another reader installed one first
  return expected;
}

std::ptrdiff_t JsonObject::position(std::string_view key) const noexcept {
  if (const KeyIndex* idx = index()) return idx->find(members_, key);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == key) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

const Json* JsonObject::find(std::string_view key) const noexcept {
  std::ptrdiff_t p = position(key);
  return p < 0 ? nullptr : &members_[static_cast<std::size_t>(p)].value;
}

Json* JsonObject::find(std::string_view key) noexcept {
  std::ptrdiff_t p = position(key);
  return p < 0 ? nullptr : &members_[static_cast<std::size_t>(p)].value;
}

void JsonObject::index_appended() noexcept {
  KeyIndex* idx = index_.load(std::memory_order_relaxed);
  if (idx == nullptr) return;
  // The index is kept while one more member would still fit at half load; otherwise it is dropped.
  // scans_ stays at its limit, so the next lookup rebuilds it at once.
  if (idx->has_room_for(members_.size() + 1)) {
    idx->insert(members_.back().key, members_.size() - 1);
  } else {
    drop_index();
  }
}

void JsonObject::push_back_unique(std::string key, Json value) {
  // Nothing checks for an existing key: the caller must know the key is absent, or the object
  // gains a duplicate.
  members_.push_back(JsonMember{std::move(key), std::move(value)});
  index_appended();
}

Json& JsonObject::emplace_back_unique(std::string_view key) {
  // The value starts as a default Json for the caller to fill through the returned reference,
  // which stays valid only until the next append.
  JsonMember& m = members_.emplace_back();
  m.key.assign(key.data(), key.size());
  index_appended();
  return m.value;
}

Json& JsonObject::operator[](std::string_view key) {
  std::ptrdiff_t p = position(key);
  if (p >= 0) return members_[static_cast<std::size_t>(p)].value;
  // A missing key is appended with a default value, so reading through [] inserts it.
  push_back_unique(std::string(key), Json());
  return members_.back().value;
}

void JsonObject::set(std::string_view key, Json value) {
  std::ptrdiff_t p = position(key);
  if (p >= 0) {
    members_[static_cast<std::size_t>(p)].value = std::move(value);
  } else {
    push_back_unique(std::string(key), std::move(value));
  }
}

std::optional<Json> JsonObject::remove(std::string_view key) {
  std::ptrdiff_t p = position(key);
  if (p < 0) return std::nullopt;
  std::size_t pos = static_cast<std::size_t>(p);
  Json out = std::move(members_[pos].value);
  // The last member moves into the hole, so order changes: removing "a" from [a, b, c] leaves [c,
  // b]. Positions shift, so the index is dropped.
  if (pos + 1 != members_.size()) members_[pos] = std::move(members_.back());
  members_.pop_back();
  drop_index();
  return out;
}

// from[k] is the old position of the member that goes to position k.
void JsonObject::permute(std::span<const std::uint32_t> from) {
  const std::size_t n = members_.size();
  if (n <= 64) {
    // In place: position k takes the member first placed at from[k], which an
    // earlier swap may have moved on; the chain leads to where it is now.
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t j = from[k];
      while (j < k) j = from[j];
      // Trace with from = {2, 0, 1} on [a, b, c]: k=0 swaps 0 and 2 to give [c, b, a]; k=1 follows
      // 0 to 2 and swaps to give [c, a, b]; k=2 follows 1, then 0, to 2 and stays.
      if (j != k) std::swap(members_[k], members_[j]);
    }
  } else {
    // Large objects are moved into a new vector instead, which costs one allocation but no chain
    // walks.
    std::vector<JsonMember> out;
    out.reserve(n);
    for (const std::uint32_t i : from) out.push_back(std::move(members_[i]));
    members_ = std::move(out);
  }
  drop_index();
}

void JsonObject::clear() noexcept {
  drop_index();
  members_.clear();
}

bool operator==(const JsonObject& a, const JsonObject& b) noexcept {
  // Order is ignored: with unique keys, equal size plus every key of a found in b with an equal
  // value means the same members, so {a:1, b:2} equals {b:2, a:1}.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const JsonMember& m = a.member(i);
    // Fast path: same key at the same position.
    const Json* other = (b.member(i).key == m.key) ? &b.member(i).value : b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

}  // namespace halden
