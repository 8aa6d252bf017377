// The JSON value of the whole system: documents, query filters, pipelines,
// command arguments and replies.
//
// Kinds: null, bool, number, string, array, object.
//
// Numbers keep their text. A number is an integer exactly when its text has
// neither fraction nor exponent ("10.0" is not the integer 10, "-1.0" is not
// -1). Two numbers are equal exactly when their texts are equal, so 1 and 1.0
// differ. To keep this cheap a number holds its value (i64, u64 or double,
// with the integer/float distinction) and keeps a text of its own only when
// the text it was read with differs from the canonical text of that value
// ("1.50", "1E2", "-0", integers beyond 64 bits). Canonical texts: integers as
// plain decimal digits; other numbers as the shortest text that reads back to
// the same double, with ".0" appended when that text has neither '.' nor an
// exponent (2.0 stays a float). A number whose text overflows a double reads as
// +-infinity (it keeps its text, so it writes back as read). A double that is
// not finite cannot be held: `Json(double)` of NaN or an infinity is null.
//
// Objects keep insertion order. Setting an existing key keeps its position;
// removing a key moves the object's last member into its place. Lookups are a
// linear scan on small objects and go through a hash index on wide ones,
// built once the object has been searched a few times (safe to build from
// concurrent readers).
//
// Strings are UTF-8 byte strings; up to 22 bytes are held inline. A `Json` is
// 24 bytes; arrays, objects and longer strings live behind one pointer.
// Copying a value is one deep copy; moving is a few word copies. Assigning a
// value (or object) from a part of itself, by copy or by move, is safe.
//
// `share()` copies without copying what lies behind the pointer: the two
// values share their arrays, objects and longer strings, each counted by a
// reference count. Every mutable access (the non-const accessors and lookups,
// `operator[]`, `set`, `push_back`) first gives its value a part of its own
// when the part is shared: a fresh copy of that one level, whose own members
// and elements are shared in turn. So a shared value reads like a deep copy,
// and changing it copies only the path that changes. Precondition of
// `share()`: no mutable reference into this value obtained before the call is
// written through after it (a later mutable access is fine: it unshares).
//
// A stored document is shared immutably (`std::shared_ptr<const Json>`);
// const access from many threads at once is safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace halden {

class Json;
class JsonObject;
using JsonArray = std::vector<Json>;

class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  // ---- construction ----
  Json() noexcept { set_tag(kNull); }
  Json(std::nullptr_t) noexcept : Json() {}
  Json(bool b) noexcept { set_tag(b ? kTrue : kFalse); }
  Json(int v) noexcept : Json(static_cast<long long>(v)) {}
  Json(long v) noexcept : Json(static_cast<long long>(v)) {}
  Json(long long v) noexcept;
  Json(unsigned v) noexcept : Json(static_cast<unsigned long long>(v)) {}
  Json(unsigned long v) noexcept : Json(static_cast<unsigned long long>(v)) {}
  Json(unsigned long long v) noexcept;
  // A floating-point number (canonical text); NaN and infinities give null.
  Json(double v) noexcept;
  Json(std::string_view s);
  Json(const std::string& s) : Json(std::string_view(s)) {}
  Json(const char* s) : Json(std::string_view(s)) {}
  Json(JsonArray a);
  Json(JsonObject o);

  static Json array() { return Json(JsonArray{}); }
  static Json object();
  // A number from its JSON text. The text must match the JSON number grammar
  // (RFC 8259); otherwise `Error::Json`.
  static Result<Json> number_from_text(std::string_view text);
  // A floating-point number from a double even when it is integral (2.0).
  // Same as Json(double); named for clarity at call sites.
  static Json from_f64(double v) noexcept { return Json(v); }

  Json(const Json& other);
  // A copy that shares this value's arrays, objects and longer strings (see
  // above).
  Json share() const;
  Json(Json&& other) noexcept {
    __builtin_memcpy(bytes_, other.bytes_, kSize);
    other.set_tag(kNull);
  }
  Json& operator=(const Json& other);
  // `other` may live inside this value (`v = std::move(*v.get("a"))`): it is
  // detached before the old value, and with it `other`, is freed.
  Json& operator=(Json&& other) noexcept {
    if (this != &other) {
      alignas(8) char moved[kSize];
      __builtin_memcpy(moved, other.bytes_, kSize);
      other.set_tag(kNull);
      if (owns_memory()) destroy();
      __builtin_memcpy(bytes_, moved, kSize);
    }
    return *this;
  }
  ~Json() {
    if (owns_memory()) destroy();
  }

  // ---- kind ----
  Kind kind() const noexcept;
  bool is_null() const noexcept { return tag() == kNull; }
  bool is_bool() const noexcept { return tag() == kFalse || tag() == kTrue; }
  bool is_number() const noexcept { return base_tag() >= kInt && base_tag() <= kBigInt; }
  bool is_string() const noexcept { return tag() == kStrInline || tag() == kStrHeap; }
  bool is_array() const noexcept { return tag() == kArray; }
  bool is_object() const noexcept { return tag() == kObject; }

  // ---- scalars (preconditions: the kind matches) ----
  bool as_bool() const noexcept { return tag() == kTrue; }
  std::string_view as_string() const noexcept;

  // Numbers. `is_integer`: the text has neither fraction nor exponent.
  bool is_integer() const noexcept;
  // The integer value when the number is an integer that fits; else nothing.
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  // The value as the nearest double (+-infinity for texts that overflow).
  double as_f64() const noexcept;
  // The number's text (kept or canonical).
  std::string number_text() const;
  void append_number_text(std::string& out) const;
  // True when the number carries a text that differs from its canonical text.
  bool has_number_text() const noexcept { return (tag() & kTextFlag) != 0; }

  // ---- containers (preconditions: the kind matches) ----
  // The mutable forms give this value a container of its own first when it
  // shares it (see `share()`).
  const JsonArray& as_array() const noexcept;
  JsonArray& as_array() noexcept;
  const JsonObject& as_object() const noexcept;
  JsonObject& as_object() noexcept;
  // Whether this value's array, object or longer string is shared with
  // another value (see `share()`), so that a mutable access would copy it
  // first; false for other values.
  bool is_shared() const noexcept;
  // Element count of an array or member count of an object; 0 for scalars.
  std::size_t size() const noexcept;

  // ---- lookups (nullptr when the kind does not match or nothing is there) ----
  const Json* get(std::string_view key) const noexcept;
  Json* get(std::string_view key) noexcept;
  const Json* at(std::size_t index) const noexcept;
  // RFC 6901 JSON Pointer ("" is the value itself; "/a/0" enters objects and
  // arrays; "~1" and "~0" unescape to "/" and "~"). An array index is decimal
  // digits without leading zeros (or "0").
  const Json* pointer(std::string_view ptr) const noexcept;
  Json* pointer(std::string_view ptr) noexcept;

  // Typed member access of an object; nothing when the member is missing or of
  // another kind.
  std::optional<std::string_view> get_string(std::string_view key) const noexcept;
  std::optional<bool> get_bool(std::string_view key) const noexcept;
  std::optional<std::int64_t> get_i64(std::string_view key) const noexcept;
  std::optional<std::uint64_t> get_u64(std::string_view key) const noexcept;
  std::optional<double> get_f64(std::string_view key) const noexcept;
  const JsonArray* get_array(std::string_view key) const noexcept;
  const JsonObject* get_object(std::string_view key) const noexcept;

  // ---- mutation of objects and arrays ----
  // Object member access that inserts null at the end when missing.
  // Precondition: this is an object.
  Json& operator[](std::string_view key);
  // Sets a member of an object (existing keys keep their position).
  void set(std::string_view key, Json value);
  // Appends to an array. Precondition: this is an array.
  void push_back(Json value);

  // JSON equality: same kind; numbers by text; strings bytewise; arrays
  // element-wise; objects with the same members in any order.
  friend bool operator==(const Json& a, const Json& b) noexcept;

 private:
  friend class JsonObject;
  static constexpr std::size_t kSize = 24;
  static constexpr std::size_t kInlineMax = 22;
  // Tag values (byte 23). Numbers may add kTextFlag.
  enum : std::uint8_t {
    kNull = 0,
    kFalse,
    kTrue,
    kInt,      // i64 value at [0,8)
    kUInt,     // u64 value above INT64_MAX at [0,8)
    kFloat,    // double at [0,8)
    kBigInt,   // integer text beyond 64 bits; double approximation at [0,8); always has text
    kStrInline,  // bytes at [0,22), length at [22]
    kStrHeap,    // char* at [0,8) (after its reference count), length at [8,16)
    kArray,      // ArrayNode* at [0,8)
    kObject,     // ObjectNode* at [0,8)
    kTextFlag = 0x80,  // number text: char* at [8,16), length (u32) at [16,20)
  };

  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(bytes_[23]); }
  std::uint8_t base_tag() const noexcept { return tag() & 0x7F; }
  void set_tag(std::uint8_t t) noexcept { bytes_[23] = static_cast<char>(t); }
  template <class T>
  T word(std::size_t at) const noexcept {
    T v;
    __builtin_memcpy(&v, bytes_ + at, sizeof v);
    return v;
  }
  template <class T>
  void set_word(std::size_t at, T v) noexcept {
    __builtin_memcpy(bytes_ + at, &v, sizeof v);
  }
  template <class T>
  T* ptr() const noexcept {
    return word<T*>(0);
  }
  std::string_view kept_text() const noexcept {
    return {word<char*>(8), word<std::uint32_t>(16)};
  }
  // The counted parts behind the pointer of arrays, objects and heap strings.
  struct ArrayNode;
  struct ObjectNode;
  // The node of this array or object, made this value's own when shared.
  ArrayNode* unshare_array();
  ObjectNode* unshare_object();
  void set_number_text(std::string_view text);
  // Heap strings, containers and numbers with a kept text own memory; every
  // other value is freed by forgetting its bytes.
  bool owns_memory() const noexcept { return tag() >= kStrHeap; }
  void destroy() noexcept;
  void copy_from(const Json& other);

  alignas(8) char bytes_[kSize];
};

static_assert(sizeof(Json) == 24);

// One member of an object.
struct JsonMember {
  std::string key;
  Json value;
};

// The members of an object, in insertion order.
class JsonObject {
 public:
  using iterator = std::vector<JsonMember>::iterator;
  using const_iterator = std::vector<JsonMember>::const_iterator;

  JsonObject() = default;
  JsonObject(std::initializer_list<std::pair<std::string_view, Json>> members);
  JsonObject(const JsonObject& other) : members_(other.members_) {}
  // The index describes exactly the members, so it moves with them.
  JsonObject(JsonObject&& other) noexcept
      : members_(std::move(other.members_)),
        index_(other.index_.exchange(nullptr, std::memory_order_relaxed)),
        scans_(other.scans_.load(std::memory_order_relaxed)) {}
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject() { drop_index(); }

  std::size_t size() const noexcept { return members_.size(); }
  bool empty() const noexcept { return members_.empty(); }
  void reserve(std::size_t n) { members_.reserve(n); }

  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const JsonMember& member(std::size_t i) const noexcept { return members_[i]; }
  JsonMember& member(std::size_t i) noexcept { return members_[i]; }

  const Json* find(std::string_view key) const noexcept;
  Json* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Position of the key, or -1.
  std::ptrdiff_t position(std::string_view key) const noexcept;

  // Member access that appends null when the key is missing.
  Json& operator[](std::string_view key);
  // Replaces the value of an existing key in place, or appends the member.
  void set(std::string_view key, Json value);
  // Appends without looking for the key; the caller guarantees it is new
  // (decoders of stored documents, whose keys are unique).
  void push_back_unique(std::string key, Json value);
  // Appends a member with a null value, again without looking for the key,
  // and returns that value for the caller to fill in place (the stored
  // document decoder builds each value directly in its final slot). Keeps the
  // key index up to date if one was built.
  Json& emplace_back_unique(std::string_view key);
  // Removes a member; the last member moves into its place. Returns the removed
  // value, or nothing when the key was missing.
  std::optional<Json> remove(std::string_view key);
  void clear() noexcept;
  // Reorders the members: the member at position k becomes the one that was
  // at `from[k]`. Precondition: `from` is a permutation of 0..size()-1.
  void permute(std::span<const std::uint32_t> from);

  friend bool operator==(const JsonObject& a, const JsonObject& b) noexcept;

 private:
  struct KeyIndex;  // open-addressing table of positions, keyed by key hash
  const KeyIndex* index() const noexcept;
  void drop_index() noexcept;
  // Adds the last member to the key index (or drops a full index).
  void index_appended() noexcept;

  std::vector<JsonMember> members_;
  // Built on demand for wide objects; readers may race to build it (the loser
  // frees its copy); any mutation keeps it up to date or drops it.
  mutable std::atomic<KeyIndex*> index_{nullptr};
  // Searches of a wide object made by scanning, while it has no index.
  mutable std::atomic<std::uint32_t> scans_{0};
};

inline Json Json::object() { return Json(JsonObject{}); }

// An array or object behind a Json, with the number of Json values that
// share it (see `Json::share`).
struct Json::ArrayNode {
  JsonArray value;
  std::atomic<std::size_t> refs{1};
};
struct Json::ObjectNode {
  JsonObject value;
  std::atomic<std::size_t> refs{1};
};

inline const JsonArray& Json::as_array() const noexcept { return ptr<ArrayNode>()->value; }
inline const JsonObject& Json::as_object() const noexcept { return ptr<ObjectNode>()->value; }
inline JsonArray& Json::as_array() noexcept {
  ArrayNode* n = ptr<ArrayNode>();
  if (n->refs.load(std::memory_order_acquire) != 1) [[unlikely]] n = unshare_array();
  return n->value;
}
inline JsonObject& Json::as_object() noexcept {
  ObjectNode* n = ptr<ObjectNode>();
  if (n->refs.load(std::memory_order_acquire) != 1) [[unlikely]] n = unshare_object();
  return n->value;
}

namespace json {

// The deepest nesting of arrays and objects the reader accepts.
inline constexpr int kMaxDepth = 512;

// A key given more than once in one object of a text.
struct DuplicateKey {
  std::string object;  // JSON Pointer of the object ("" for the outermost value)
  std::string key;     // the key, unescaped

  friend bool operator==(const DuplicateKey&, const DuplicateKey&) = default;
};

struct ParseOptions {
  // When set, `parse` appends every repetition of a key here, in the order of
  // the text (a key given three times is reported twice). The reading itself
  // is unchanged: the later value still replaces the earlier one. Readers of
  // records that must refuse a repeated member decide from this list which
  // repetitions matter to them.
  std::vector<DuplicateKey>* duplicates = nullptr;
};

// Reads exactly one JSON value (RFC 8259) with optional white space around it.
// Failure: `Error::Json` whose message ends " at line L column C" (1-based; the
// column counts bytes). Duplicate keys: the later value replaces the earlier
// one in the earlier position (and is reported when `options` asks).
Result<Json> parse(std::string_view text);
Result<Json> parse(std::string_view text, const ParseOptions& options);

// Compact text: no blanks; strings escaped (\" \\ \b \f \n \r \t, other control
// characters as \u00XX); non-ASCII written as UTF-8; numbers by their text.
std::string write(const Json& value);
void write_to(const Json& value, std::string& out);
// Pretty text: two spaces of indentation per level, ": " after keys, each
// member and element on its own line, empty containers as [] and {}, no
// trailing newline.
std::string write_pretty(const Json& value);

// Appends `s` as a quoted, escaped JSON string.
void write_string(std::string_view s, std::string& out);

// Canonical text of a double (shortest round trip, ".0" appended to integral
// values). Precondition: finite.
std::string f64_text(double v);

// The double nearest to a number text of the JSON grammar (precondition: the
// text matches it); texts beyond the double range give +-infinity, texts too
// small for it +-0. Other readers of JSON number texts use it too.
double number_text_to_f64(std::string_view text) noexcept;

// ---- typed reading of records by field name ----
// Each reads member `key` of object `obj` and fails with `Error::Json`
// ("missing field `key`" / "invalid type for field `key`: expected ...") when it
// is absent or of another kind.
Result<std::string_view> field_string(const Json& obj, std::string_view key);
Result<bool> field_bool(const Json& obj, std::string_view key);
Result<std::int64_t> field_i64(const Json& obj, std::string_view key);
Result<std::uint64_t> field_u64(const Json& obj, std::string_view key);
Result<double> field_f64(const Json& obj, std::string_view key);
Result<const JsonArray*> field_array(const Json& obj, std::string_view key);
Result<const Json*> field_object(const Json& obj, std::string_view key);

}  // namespace json
}  // namespace halden
