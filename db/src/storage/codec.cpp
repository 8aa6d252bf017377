// Stored document encoding: encoder, decoder, field extraction and raw
// navigation. The layout and its reading rules are in codec_format.h.
#include "storage/codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/text_scan.h"

namespace halden::codec {

namespace {

inline std::uint32_t load32(const std::uint8_t* p) { return be::load<std::uint32_t>(p); }

inline std::string_view chars(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// a < b by unsigned bytes, a prefix first (the order of stored keys). Most
// neighbouring keys differ in their first byte, which is decided inline.
inline bool key_less(std::string_view a, std::string_view b) noexcept {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0 && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  int c = n != 0 ? std::memcmp(a.data(), b.data(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}

// n bytes equal, compared in place for the short texts keys are.
inline bool same_bytes(const std::uint8_t* a, const char* b, std::size_t n) noexcept {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != static_cast<std::uint8_t>(b[i])) return false;
  }
  return true;
}

// Strings and keys must be valid UTF-8, by the rules of the JSON text reader.
using text_scan::valid_utf8;

// ---------------------------------------------------------------------------
// Encoder: writes straight from the value tree into one buffer. Entry words of
// a container are reserved and filled once each payload's length is known.
// Given a slot, it also builds there the value the decoder would give for the
// bytes it writes (keys in stored order, numbers as stored), so a caller that
// needs both does not decode what it just encoded. Each slot starts as null
// and receives its value once the value's bytes are written.
//
// In place, the value itself is turned into that decoded value: objects
// reorder their members, numbers take their stored value; strings, booleans
// and null stay. The encoder then only reads the value and notes, for each
// container in the order it visits them, whether anything within must
// change and the order it wrote the members in (`Turns`); `Turner` then
// changes only those containers, through the mutable accessors, so that a
// container shared with other values (`Json::share`) gets a level of its own
// before it changes and the others never see it, and whatever needs no
// change stays shared. The decoded form of a document that is not shared
// costs no allocation.
// ---------------------------------------------------------------------------

// A growable byte buffer that does not clear the bytes it adds (the encoder
// writes every one of them).
class OutBuf {
 public:
  OutBuf() = default;
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() { std::free(data_); }

  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  void clear() noexcept { size_ = 0; }
  void release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  // Extends the buffer by `n` bytes and returns where they start.
  std::uint8_t* grow(std::size_t n) {
    if (cap_ - size_ < n) expand(n);
    std::uint8_t* p = data_ + size_;
    size_ += n;
    return p;
  }

 private:
  void expand(std::size_t n) {
    std::size_t want = std::max({cap_ * 2, size_ + n, std::size_t{512}});
    void* p = std::realloc(data_, want);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    cap_ = want;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// A key's place in the member order: its first eight bytes as a big-endian
// word (zero-padded: a shorter key that is a prefix compares lower or equal)
// and its member index.
struct KeyRef {
  std::uint64_t prefix;
  std::uint32_t index;
};

inline std::uint64_t key_prefix(std::string_view k) noexcept;

// The same for a key held in a string: its buffer holds capacity() + 1
// bytes, so eight are read at once from any key whose capacity is at least
// seven, and the bytes past its end masked off.
inline std::uint64_t key_prefix(const std::string& k) noexcept {
  if (k.capacity() < 7) return key_prefix(std::string_view(k));
  std::uint64_t w = be::load<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(k.data()));
  if (k.size() < 8) w &= ~(~std::uint64_t{0} >> (8 * k.size()));
  return w;
}

inline std::uint64_t key_prefix(std::string_view k) noexcept {
  if (k.size() >= 8) return be::load<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(k.data()));
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < k.size(); ++i) {
    w |= static_cast<std::uint64_t>(static_cast<unsigned char>(k[i])) << (56 - 8 * i);
  }
  return w;
}

// What the in-place encoding notes for each container it visits, in its
// order: where the container's subtree ends in the list, whether anything in
// it changes, and where its member order starts in `order` (kInOrder when
// the members are written as they stand). Positions at or past an object's
// size name the members set beside it (`encode_doc_in_place`).
struct Turns {
  static constexpr std::uint32_t kInOrder = 0xFFFFFFFF;
  struct Container {
    std::uint32_t end;
    std::uint32_t order;
    std::uint32_t members;  // how many follow in `order`
    bool changes;
  };
  std::vector<Container> containers;
  std::vector<std::uint32_t> order;

  void clear() noexcept {
    containers.clear();
    order.clear();
  }
};

// The number the decoder gives for the bytes a number is written as: an
// integer that fits 64 bits without its text, any other number as the nearest
// double (see `Encoder::number`, which refuses the texts beyond a double's
// range). A number that keeps no text of its own is already that number.
Json stored_number(const Json& v) {
  if (v.is_integer()) {
    if (const auto i = v.as_i64()) return Json(static_cast<long long>(*i));
    if (const auto u = v.as_u64()) return Json(static_cast<unsigned long long>(*u));
  }
  return Json(v.as_f64());
}

class Encoder {
 public:
  // With `turns`, the encoding notes what the in-place turn changes (the
  // slots are then null).
  Encoder(OutBuf& out, Turns* turns) : out_(out), turns_(turns) {}

  // `set`: members given beside the top-level object's own, in place of its
  // members of the same keys.
  bool document(const Json& doc, Json* slot = nullptr, std::span<const JsonMember> set = {}) {
    if (!set.empty() && !doc.is_object()) return fail("members set on a value that is not an object");
    if (doc.is_array() || doc.is_object()) return container(doc, 1, slot, set);
    std::size_t at = out_.size();
    be::store<std::uint32_t>(out_.grow(8), kKindScalar);
    std::uint32_t entry = 0;
    if (!payload(doc, 0, entry, slot)) return false;
    be::store<std::uint32_t>(out_.data() + at + 4, entry);
    return true;
  }

  std::string& error() { return error_; }
  // Whether the encoding failed on a number that a double cannot hold.
  bool unfit_number() const noexcept { return unfit_number_; }

 private:
  bool fail(std::string msg) {
    error_ = std::move(msg);
    return false;
  }

  void append(const char* p, std::size_t n) {
    if (n != 0) std::memcpy(out_.grow(n), p, n);
  }

  void put_word(std::size_t at, std::uint32_t w) { be::store<std::uint32_t>(out_.data() + at, w); }

  template <class... A>
  static void build(Json* slot, A&&... args) {
    if (slot != nullptr) *slot = Json(std::forward<A>(args)...);
  }

  bool container(const Json& v, int depth, Json* slot, std::span<const JsonMember> set = {}) {
    if (depth > json::kMaxDepth) {
      return fail("nesting deeper than " + std::to_string(json::kMaxDepth) + " levels");
    }
    if (turns_ == nullptr) {
      return v.is_array() ? array(v.as_array(), depth, slot) : object(v.as_object(), depth, slot, set);
    }
    // The container's own note; its members' changes are gathered in
    // `changes_`, and count for the enclosing container too.
    const std::size_t at = turns_->containers.size();
    turns_->containers.push_back({0, Turns::kInOrder, 0, false});
    const bool outer = std::exchange(changes_, false);
    if (!(v.is_array() ? array(v.as_array(), depth, nullptr)
                       : object(v.as_object(), depth, nullptr, set))) {
      return false;
    }
    Turns::Container& c = turns_->containers[at];
    c.end = static_cast<std::uint32_t>(turns_->containers.size());
    c.changes = changes_;
    changes_ = outer || changes_;
    return true;
  }

  bool array(const JsonArray& a, int depth, Json* slot) {
    std::size_t n = a.size();
    if (n > kMaxCount) {
      return fail("array of " + std::to_string(n) + " elements exceeds the limit of " +
                  std::to_string(kMaxCount));
    }
    std::size_t at = out_.size();
    be::store<std::uint32_t>(out_.grow(4 + 4 * n), kKindArray | static_cast<std::uint32_t>(n));
    JsonArray items;
    if (slot != nullptr) items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t entry = 0;
      if (!payload(a[i], depth, entry, slot == nullptr ? nullptr : &items.emplace_back())) {
        return false;
      }
      put_word(at + 4 + 4 * i, entry);
    }
    build(slot, std::move(items));
    return true;
  }

  bool object(const JsonObject& o, int depth, Json* slot, std::span<const JsonMember> set) {
    const std::size_t own = o.size();
    const std::size_t total = own + set.size();
    if (total > kMaxCount) {
      return fail("object of " + std::to_string(total) + " members exceeds the limit of " +
                  std::to_string(kMaxCount));
    }
    // Member order by key bytes, as a permutation of indexes sorted on each
    // key's first eight bytes (zero-padded, compared as a big-endian word)
    // and on the whole key only where those are equal. Documents decoded
    // from storage are already in order, which is checked first. Indexes at
    // or past `own` are the members of `set`, which replace `o`'s members of
    // the same keys.
    KeyRef small[32];
    std::vector<KeyRef> large;
    KeyRef* ord = small;
    if (total > std::size(small)) {
      large.resize(total);
      ord = large.data();
    }
    auto member = [&](const KeyRef& r) -> const JsonMember& {
      return r.index < own ? o.member(r.index) : set[r.index - own];
    };
    auto key = [&](const KeyRef& r) -> std::string_view { return member(r).key; };
    auto less = [&](const KeyRef& a, const KeyRef& b) {
      return a.prefix != b.prefix ? a.prefix < b.prefix : key_less(key(a), key(b));
    };
    auto replaced = [&set](const std::string& k) {
      return std::any_of(set.begin(), set.end(), [&k](const JsonMember& m) { return m.key == k; });
    };
    std::size_t n = 0;
    bool sorted = true;
    auto add = [&](const std::string& k, std::size_t index) {
      ord[n] = KeyRef{key_prefix(k), static_cast<std::uint32_t>(index)};
      if (n > 0 && sorted && !less(ord[n - 1], ord[n])) sorted = false;
      ++n;
    };
    for (std::size_t i = 0; i < own; ++i) {
      if (set.empty() || !replaced(o.member(i).key)) add(o.member(i).key, i);
    }
    for (std::size_t i = 0; i < set.size(); ++i) add(set[i].key, own + i);
    if (!sorted) {
      std::sort(ord, ord + n, less);
      for (std::size_t i = 1; i < n; ++i) {
        if (ord[i - 1].prefix == ord[i].prefix && key(ord[i - 1]) == key(ord[i])) {
          return fail(duplicate_key_message(key(ord[i])));
        }
      }
    }

    std::size_t at = out_.size();
    be::store<std::uint32_t>(out_.grow(4 + 8 * n), kKindObject | static_cast<std::uint32_t>(n));
    for (std::size_t k = 0; k < n; ++k) {
      std::string_view s = key(ord[k]);
      if (s.size() > kMaxEntryLength) {
        return fail("key of " + std::to_string(s.size()) + " bytes exceeds the limit of " +
                    std::to_string(kMaxEntryLength) + " bytes");
      }
      if (!valid_utf8(s)) return fail("invalid UTF-8 in key");
      append(s.data(), s.size());
      put_word(at + 4 + 4 * k, kTypeString | static_cast<std::uint32_t>(s.size()));
    }
    if (turns_ != nullptr && (!sorted || !set.empty())) {
      // The order the turn gives the members; this container's note is the
      // last one pushed, its members' come after.
      Turns::Container& note = turns_->containers.back();
      note.order = static_cast<std::uint32_t>(turns_->order.size());
      note.members = static_cast<std::uint32_t>(n);
      for (std::size_t k = 0; k < n; ++k) turns_->order.push_back(ord[k].index);
      changes_ = true;
    }
    JsonObject members;
    if (slot != nullptr) members.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::uint32_t entry = 0;
      const JsonMember& m = member(ord[k]);
      if (!payload(m.value, depth, entry,
                   slot == nullptr ? nullptr : &members.emplace_back_unique(m.key))) {
        return false;
      }
      put_word(at + 4 + 4 * (n + k), entry);
    }
    build(slot, std::move(members));
    return true;
  }

  static std::string duplicate_key_message(std::string_view k) {
    std::string msg = "duplicate key in object";
    if (k.size() <= 64) {
      msg += ": ";
      json::write_string(k, msg);
    }
    return msg;
  }

  // Appends the payload of `v` (a member of a container at `depth`) and sets
  // its entry word.
  bool payload(const Json& v, int depth, std::uint32_t& entry, Json* slot) {
    if (v.is_string()) {
      std::string_view s = v.as_string();
      if (s.size() > kMaxEntryLength) {
        return fail("string of " + std::to_string(s.size()) + " bytes exceeds the limit of " +
                    std::to_string(kMaxEntryLength) + " bytes");
      }
      if (!valid_utf8(s)) return fail("invalid UTF-8 in string");
      append(s.data(), s.size());
      entry = kTypeString | static_cast<std::uint32_t>(s.size());
      build(slot, s);
      return true;
    }
    if (v.is_number()) {
      std::size_t at = out_.size();
      if (!number(v, slot)) return false;
      // Only a number with a text of its own decodes to another value.
      if (v.has_number_text()) changes_ = true;
      entry = kTypeNumber | static_cast<std::uint32_t>(out_.size() - at);
      return true;
    }
    if (v.is_array() || v.is_object()) {
      std::size_t at = out_.size();
      if (!container(v, depth + 1, slot)) return false;
      std::size_t len = out_.size() - at;
      if (len > kMaxEntryLength) {
        return fail("nested container of " + std::to_string(len) + " bytes exceeds the limit of " +
                    std::to_string(kMaxEntryLength) + " bytes");
      }
      entry = kTypeContainer | static_cast<std::uint32_t>(len);
      return true;
    }
    entry = v.is_null() ? kTypeNull : v.as_bool() ? kTypeTrue : kTypeFalse;
    if (v.is_bool()) build(slot, v.as_bool());
    return true;
  }

  // Types the number by its text: an integer text that fits i64 (negative) or
  // u64 is an integer; anything else is the nearest double. The Json number
  // holds exactly these values. The value built in `slot` is the one the
  // decoder reads back (`stored_number`). A text beyond the range of a double
  // is refused (`unfit_number`): its value would read back as null.
  bool number(const Json& v, Json* slot) {
    if (v.is_integer()) {
      if (auto i = v.as_i64()) {
        if (*i >= 0) {
          positive(static_cast<std::uint64_t>(*i));
        } else {
          negative(*i);
        }
        if (slot != nullptr) *slot = stored_number(v);
        return true;
      }
      if (auto u = v.as_u64()) {
        positive(*u);
        if (slot != nullptr) *slot = stored_number(v);
        return true;
      }
    }
    double d = v.as_f64();
    if (!std::isfinite(d)) {
      unfit_number_ = true;
      return fail("number beyond the range of a double");
    }
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    std::uint8_t* w = out_.grow(9);
    w[0] = kNumDouble;
    be::store<std::uint64_t>(w + 1, bits);
    if (slot != nullptr) *slot = stored_number(v);
    return true;
  }

  void positive(std::uint64_t u) {
    if (u == 0) {
      *out_.grow(1) = kNumZero;
    } else if (u < 0x100) {
      std::uint8_t* w = out_.grow(2);
      w[0] = kNumPosInt;
      w[1] = static_cast<std::uint8_t>(u);
    } else if (u < 0x10000) {
      std::uint8_t* w = out_.grow(3);
      w[0] = kNumPosInt;
      be::store<std::uint16_t>(w + 1, static_cast<std::uint16_t>(u));
    } else if (u < 0x100000000ULL) {
      std::uint8_t* w = out_.grow(5);
      w[0] = kNumPosInt;
      be::store<std::uint32_t>(w + 1, static_cast<std::uint32_t>(u));
    } else {
      std::uint8_t* w = out_.grow(9);
      w[0] = kNumPosInt;
      be::store<std::uint64_t>(w + 1, u);
    }
  }

  void negative(std::int64_t i) {
    if (i >= INT8_MIN) {
      std::uint8_t* w = out_.grow(2);
      w[0] = kNumNegInt;
      w[1] = static_cast<std::uint8_t>(static_cast<std::int8_t>(i));
    } else if (i >= INT16_MIN) {
      std::uint8_t* w = out_.grow(3);
      w[0] = kNumNegInt;
      be::store<std::uint16_t>(w + 1, static_cast<std::uint16_t>(static_cast<std::int16_t>(i)));
    } else if (i >= INT32_MIN) {
      std::uint8_t* w = out_.grow(5);
      w[0] = kNumNegInt;
      be::store<std::uint32_t>(w + 1, static_cast<std::uint32_t>(static_cast<std::int32_t>(i)));
    } else {
      std::uint8_t* w = out_.grow(9);
      w[0] = kNumNegInt;
      be::store<std::uint64_t>(w + 1, static_cast<std::uint64_t>(i));
    }
  }

  OutBuf& out_;
  Turns* const turns_;
  bool changes_ = false;  // in place: a change within the current container
  bool unfit_number_ = false;
  std::string error_;
};

// Turns a value into its decoded form by the notes of its in-place encoding
// (see above): a container whose subtree changes nothing is passed over.
class Turner {
 public:
  explicit Turner(const Turns& turns) : turns_(turns) {}

  // `set` as given to the encoding.
  void document(Json& v, std::span<const JsonMember> set) {
    if (v.is_array() || v.is_object()) {
      container(v, set);
    } else {
      value(v);
    }
  }

 private:
  void value(Json& v) {
    if (v.is_array() || v.is_object()) {
      container(v, {});
    } else if (v.is_number() && v.has_number_text()) {
      v = stored_number(v);
    }
  }

  void container(Json& v, std::span<const JsonMember> set) {
    const Turns::Container c = turns_.containers[next_];
    if (!c.changes) {
      next_ = c.end;
      return;
    }
    ++next_;
    // The mutable accessors give this value a level of its own when shared.
    if (v.is_array()) {
      for (Json& e : v.as_array()) value(e);
      return;
    }
    if (c.order != Turns::kInOrder) {
      reorder(v, std::span<const std::uint32_t>(turns_.order.data() + c.order, c.members), set);
    }
    // The members now stand in the order they were written, as their
    // containers were noted.
    for (JsonMember& m : v.as_object()) value(m.value);
  }

  // Puts an object's members in the order `from` (positions past its size
  // name members of `set`). An object of this value's own is permuted where
  // it stands, or its members moved into the new list when some are added;
  // a shared one is copied straight in that order, its members shared.
  static void reorder(Json& v, std::span<const std::uint32_t> from,
                      std::span<const JsonMember> set) {
    const bool shared = v.is_shared();
    if (!shared && set.empty()) {
      v.as_object().permute(from);
      return;
    }
    const std::size_t n = std::as_const(v).as_object().size();
    JsonObject fresh;
    fresh.reserve(from.size());
    for (const std::uint32_t k : from) {
      if (k >= n) {
        fresh.push_back_unique(set[k - n].key, set[k - n].value.share());
      } else if (shared) {
        const JsonMember& m = std::as_const(v).as_object().member(k);
        fresh.push_back_unique(m.key, m.value.share());
      } else {
        JsonMember& m = v.as_object().member(k);
        fresh.push_back_unique(std::move(m.key), std::move(m.value));
      }
    }
    v = Json(std::move(fresh));
  }

  const Turns& turns_;
  std::size_t next_ = 0;
};

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// A double read from a payload: finite values are floats; NaN and the
// infinities decode as null.
void set_double(RawNumber& out, double d) noexcept {
  if (std::isfinite(d)) {
    out.kind = RawNumber::Kind::Float;
    out.f = d;
  } else {
    out.kind = RawNumber::Kind::NonFinite;
  }
}

// A decimal (tag 0x70): `p` at the tag, `len` the entry length.
bool read_decimal(const std::uint8_t* p, std::size_t len, RawNumber& out) {
  std::size_t width;
  switch (len) {
    case 10: width = 8; break;
    case 18:
    case 19: width = 16; break;
    case 34:
    case 35: width = 32; break;
    default: return false;
  }
  const std::uint8_t* u = p + 1;
  int scale = static_cast<std::int8_t>(p[len - 1]);
  bool neg = (u[0] & 0x80) != 0;
  std::uint8_t mag[32];
  std::memcpy(mag, u, width);
  if (neg) {  // two's complement magnitude: invert and add one
    unsigned carry = 1;
    for (std::size_t k = width; k-- > 0;) {
      unsigned b = static_cast<std::uint8_t>(~mag[k]) + carry;
      mag[k] = static_cast<std::uint8_t>(b);
      carry = b >> 8;
    }
  }
  std::uint32_t limbs[8];
  std::size_t nl = width / 4;
  for (std::size_t k = 0; k < nl; ++k) limbs[k] = load32(mag + 4 * k);
  // Decimal digits by repeated division by 10^9, least significant group first.
  char groups[12][9];
  std::size_t ng = 0;
  for (;;) {
    bool zero = true;
    std::uint64_t rem = 0;
    for (std::size_t k = 0; k < nl; ++k) {
      std::uint64_t cur = (rem << 32) | limbs[k];
      limbs[k] = static_cast<std::uint32_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
      if (limbs[k] != 0) zero = false;
    }
    for (int d = 8; d >= 0; --d) {
      groups[ng][d] = static_cast<char>('0' + rem % 10);
      rem /= 10;
    }
    ++ng;
    if (zero) break;
  }
  // One correctly rounded conversion of "digits e -scale" (strtod also gives
  // subnormals and zero on underflow and infinity on overflow).
  char text[128];
  std::size_t t = 0;
  if (neg) text[t++] = '-';
  for (std::size_t g = ng; g-- > 0;) {
    std::memcpy(text + t, groups[g], 9);
    t += 9;
  }
  t += static_cast<std::size_t>(std::snprintf(text + t, sizeof text - t, "e%d", -scale));
  set_double(out, std::strtod(text, nullptr));
  return true;
}

// Reads a number payload (`p` at the tag, `len` the entry length).
bool read_number(const std::uint8_t* p, std::size_t len, RawNumber& out) {
  if (len == 0) return false;
  std::uint8_t tag = p[0];
  if ((tag & 0x0F) != 0) return false;
  switch (tag) {
    case kNumZero:
      if (len != 1) return false;
      out.kind = RawNumber::Kind::Unsigned;
      out.u = 0;
      return true;
    case kNumNaN:
    case kNumPosInf:
    case kNumNegInf:
      if (len != 1) return false;
      out.kind = RawNumber::Kind::NonFinite;
      return true;
    case kNumNegInt:
      out.kind = RawNumber::Kind::Signed;
      switch (len) {
        case 2: out.i = static_cast<std::int8_t>(p[1]); return true;
        case 3: out.i = static_cast<std::int16_t>(be::load<std::uint16_t>(p + 1)); return true;
        case 5: out.i = static_cast<std::int32_t>(be::load<std::uint32_t>(p + 1)); return true;
        case 9: out.i = static_cast<std::int64_t>(be::load<std::uint64_t>(p + 1)); return true;
        default: return false;
      }
    case kNumPosInt:
      out.kind = RawNumber::Kind::Unsigned;
      switch (len) {
        case 2: out.u = p[1]; return true;
        case 3: out.u = be::load<std::uint16_t>(p + 1); return true;
        case 5: out.u = be::load<std::uint32_t>(p + 1); return true;
        case 9: out.u = be::load<std::uint64_t>(p + 1); return true;
        default: return false;
      }
    case kNumDouble: {
      if (len != 9) return false;
      std::uint64_t bits = be::load<std::uint64_t>(p + 1);
      double d;
      std::memcpy(&d, &bits, 8);
      set_double(out, d);
      return true;
    }
    case kNumDecimal: return read_decimal(p, len, out);
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Extension values as text
// ---------------------------------------------------------------------------

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

void append_fmt(std::string& out, const char* fmt, auto... args) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  out.append(buf, static_cast<std::size_t>(n));
}

void append_date(std::string& out, std::int64_t days) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (y >= 0 && y <= 9999) {
    append_fmt(out, "%04lld", static_cast<long long>(y));
  } else {
    append_fmt(out, "%c%04llu", y < 0 ? '-' : '+',
               static_cast<unsigned long long>(y < 0 ? -y : y));
  }
  append_fmt(out, "-%02u-%02u", m, d);
}

// An instant (microseconds since 1970-01-01 UTC) shown at `offset_s` seconds
// east of UTC, without the offset designator.
void append_local_time(std::string& out, std::int64_t micros, std::int64_t offset_s) {
  std::int64_t secs = micros / 1000000;
  std::int64_t frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  secs += offset_s;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  append_date(out, days);
  append_fmt(out, "T%02d:%02d:%02d", static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
             static_cast<int>(sod % 60));
  if (frac != 0) append_fmt(out, ".%06lld", static_cast<long long>(frac));
}

void append_offset(std::string& out, std::int64_t offset_s) {
  char sign = offset_s < 0 ? '-' : '+';
  std::uint64_t a = offset_s < 0 ? static_cast<std::uint64_t>(-offset_s) : static_cast<std::uint64_t>(offset_s);
  append_fmt(out, "%c%02llu:%02llu", sign, a / 3600, a / 60 % 60);
  if (a % 60 != 0) append_fmt(out, ":%02llu", a % 60);
}

bool extension_text(const std::uint8_t* p, std::size_t len, std::string& out) {
  out.clear();
  if (len == 0) return false;
  switch (p[0]) {
    case 0x00: {
      static const char* kHex = "0123456789abcdef";
      out.reserve(2 + 2 * (len - 1));
      out += "\\x";
      for (std::size_t i = 1; i < len; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 0xF]);
      }
      return true;
    }
    case 0x10:
      if (len != 5) return false;
      append_date(out, static_cast<std::int32_t>(load32(p + 1)));
      return true;
    case 0x20:
      if (len != 9) return false;
      append_local_time(out, static_cast<std::int64_t>(be::load<std::uint64_t>(p + 1)), 0);
      out.push_back('Z');
      return true;
    case 0x30: {
      std::int64_t offset_s;
      if (len == 13) {
        offset_s = static_cast<std::int32_t>(load32(p + 9));
      } else if (len == 10) {
        offset_s = static_cast<std::int64_t>(static_cast<std::int8_t>(p[9])) * 3600;
      } else {
        return false;
      }
      append_local_time(out, static_cast<std::int64_t>(be::load<std::uint64_t>(p + 1)), offset_s);
      append_offset(out, offset_s);
      return true;
    }
    case 0x40: {
      if (len != 17) return false;
      auto months = static_cast<std::int32_t>(load32(p + 1));
      auto days = static_cast<std::int32_t>(load32(p + 5));
      auto micros = static_cast<std::int64_t>(be::load<std::uint64_t>(p + 9));
      std::uint64_t a = micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
      append_fmt(out, "P%dM%dDT%s%llu", months, days, micros < 0 ? "-" : "", a / 1000000);
      if (a % 1000000 != 0) append_fmt(out, ".%06llu", a % 1000000);
      out.push_back('S');
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Decoder: one forward pass; every read is checked against the end of the
// bytes it belongs to.
// ---------------------------------------------------------------------------

class Decoder {
 public:
  explicit Decoder(const std::uint8_t* base) : base_(base) {}
  // Only the top-level members named in `names` are built (see
  // `decode_doc_members`).
  Decoder(const std::uint8_t* base, std::span<const std::string_view> names)
      : base_(base), names_(names), filtering_(true) {}

  const std::string& error() const { return error_; }

  // A whole binary payload (not JSON text, not empty) into `*slot` (null).
  bool document(const std::uint8_t* p, const std::uint8_t* end, Json* slot) {
    if (end - p < 4) return fail("data ended inside a header", p);
    std::uint32_t kind = load32(p) & kKindMask;
    if (kind == kKindArray || kind == kKindObject) {
      const std::uint8_t* stop = nullptr;
      if (!container(p, end, 1, slot, &stop)) return false;
      if (stop != end) return fail("trailing bytes", stop);
      return true;
    }
    if (kind != kKindScalar) return fail("invalid header kind", p);
    if (end - p < 8) return fail("data ended inside an entry", p + 4);
    std::uint32_t e = load32(p + 4);
    std::uint32_t type = e & kTypeMask;
    std::size_t len = e & kLenMask;
    if (type == kTypeInvalid) return fail("invalid entry type", p + 4);
    const std::uint8_t* data = p + 8;
    if (static_cast<std::size_t>(end - data) < len) return fail("data ended inside a payload", data);
    if (!value(type, data, len, 0, slot)) return false;
    if (data + len != end) return fail("trailing bytes", data + len);
    return true;
  }

  // The value of an entry of `type` whose payload is [p, p+len) (in bounds),
  // inside a container at `depth`, built into `*slot`.
  //
  // Slots hold null, which owns nothing; each value is constructed over its
  // slot in place, so a decoded value is written once and never moved (a
  // freshly built 24-byte value read back at once for a move costs a store
  // forwarding stall on every element).
  bool value(std::uint32_t type, const std::uint8_t* p, std::size_t len, int depth, Json* slot) {
    switch (type) {
      case kTypeString:
        ::new (static_cast<void*>(slot)) Json(chars(p, len));
        return true;
      case kTypeNumber: {
        RawNumber n;
        if (!read_number(p, len, n)) return fail("invalid number", p);
        switch (n.kind) {
          case RawNumber::Kind::Unsigned:
            ::new (static_cast<void*>(slot)) Json(static_cast<unsigned long long>(n.u));
            break;
          case RawNumber::Kind::Signed:
            ::new (static_cast<void*>(slot)) Json(static_cast<long long>(n.i));
            break;
          case RawNumber::Kind::Float: ::new (static_cast<void*>(slot)) Json(n.f); break;
          case RawNumber::Kind::NonFinite: break;  // stays null
        }
        return true;
      }
      case kTypeContainer: {
        const std::uint8_t* stop = nullptr;
        if (!container(p, p + len, depth + 1, slot, &stop)) return false;
        if (stop != p + len) return fail("container length does not match its contents", p);
        return true;
      }
      case kTypeNull:
        if (len != 0) return fail("null or boolean entry with a payload", p);
        return true;
      case kTypeFalse:
      case kTypeTrue:
        if (len != 0) return fail("null or boolean entry with a payload", p);
        ::new (static_cast<void*>(slot)) Json(type == kTypeTrue);
        return true;
      case kTypeExtension: {
        std::string text;
        if (!extension_text(p, len, text)) return fail("invalid extension value", p);
        ::new (static_cast<void*>(slot)) Json(text);
        return true;
      }
      default: return fail("invalid entry type", p);
    }
  }

 private:
  bool fail(const char* what, const std::uint8_t* at) {
    error_ = std::string(what) + " at offset " + std::to_string(at - base_);
    return false;
  }

  // The array or object at [p, limit) of nesting `depth`, built into
  // `*slot`; `*stop` is set to the end of its data.
  bool container(const std::uint8_t* p, const std::uint8_t* limit, int depth, Json* slot,
                 const std::uint8_t** stop) {
    if (depth > json::kMaxDepth) return fail("nesting too deep", p);
    if (limit - p < 4) return fail("data ended inside a header", p);
    std::uint32_t h = load32(p);
    std::uint32_t kind = h & kKindMask;
    std::uint64_t n = h & kCountMask;
    const std::uint8_t* entries = p + 4;
    auto room = static_cast<std::uint64_t>(limit - entries);
    if (kind == kKindArray) {
      if (room / 4 < n) return fail("data ended inside an entry", entries + room / 4 * 4);
      const std::uint8_t* cur = entries + 4 * n;
      JsonArray items;
      items.reserve(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint32_t e = load32(entries + 4 * i);
        std::uint32_t type = e & kTypeMask;
        std::size_t len = e & kLenMask;
        if (type == kTypeInvalid) return fail("invalid entry type", entries + 4 * i);
        if (static_cast<std::size_t>(limit - cur) < len) return fail("data ended inside a payload", cur);
        if (!value(type, cur, len, depth, &items.emplace_back())) return false;
        cur += len;
      }
      *stop = cur;
      ::new (static_cast<void*>(slot)) Json(std::move(items));
      return true;
    }
    if (kind != kKindObject) return fail("invalid header kind", p);
    if (room / 8 < n) return fail("data ended inside an entry", entries + room / 4 * 4);
    const std::uint8_t* values = entries + 4 * n;
    const std::uint8_t* data = entries + 8 * n;
    std::uint64_t keys_len = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t e = load32(entries + 4 * i);
      std::uint32_t type = e & kTypeMask;
      if (type == kTypeInvalid) return fail("invalid entry type", entries + 4 * i);
      if (type != kTypeString && type != kTypeExtension) {
        return fail("object key is not a string", entries + 4 * i);
      }
      keys_len += e & kLenMask;
    }
    if (static_cast<std::uint64_t>(limit - data) < keys_len) {
      return fail("data ended inside a payload", limit);
    }
    const std::uint8_t* kcur = data;
    const std::uint8_t* vcur = data + keys_len;
    JsonObject obj;
    obj.reserve(n);
    // Keys written by an encoder are strictly ascending, so each new key only
    // needs comparing with the previous one; once that fails (damaged or
    // foreign bytes), every key is looked up and a duplicate replaces the
    // earlier value in place.
    bool ascending = true;
    std::string_view prev_key;
    const bool filter = filtering_ && depth == 1;
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint32_t ke = load32(entries + 4 * i);
      std::size_t klen = ke & kLenMask;
      bool plain = (ke & kTypeMask) == kTypeString;
      std::string_view raw_key = chars(kcur, klen);
      const std::uint8_t* key_at = kcur;
      kcur += klen;

      std::uint32_t ve = load32(values + 4 * i);
      std::uint32_t vtype = ve & kTypeMask;
      std::size_t vlen = ve & kLenMask;
      if (vtype == kTypeInvalid) return fail("invalid entry type", values + 4 * i);
      if (static_cast<std::size_t>(limit - vcur) < vlen) return fail("data ended inside a payload", vcur);
      const std::uint8_t* val_at = vcur;
      vcur += vlen;

      if (ascending && plain && (i == 0 || key_less(prev_key, raw_key))) {
        prev_key = raw_key;
        if (filter && !wanted(raw_key)) continue;
        if (!value(vtype, val_at, vlen, depth, &obj.emplace_back_unique(raw_key))) return false;
        continue;
      }
      ascending = false;
      std::string key;
      if (plain) {
        key.assign(raw_key);
      } else if (!extension_text(key_at, klen, key)) {
        return fail("invalid extension value", key_at);
      }
      if (filter && !wanted(key)) continue;
      Json v;
      if (!value(vtype, val_at, vlen, depth, &v)) return false;
      if (Json* existing = obj.find(key)) {
        *existing = std::move(v);
      } else {
        obj.push_back_unique(std::move(key), std::move(v));
      }
    }
    *stop = vcur;
    ::new (static_cast<void*>(slot)) Json(std::move(obj));
    return true;
  }

  bool wanted(std::string_view key) const noexcept {
    return std::find(names_.begin(), names_.end(), key) != names_.end();
  }

  const std::uint8_t* base_;
  std::span<const std::string_view> names_;
  bool filtering_ = false;
  std::string error_;
};

std::uint32_t type_word(RawType t) { return static_cast<std::uint32_t>(t) << 28; }

// ---------------------------------------------------------------------------
// Numbers beyond the range of a double
// ---------------------------------------------------------------------------

// Whether a double cannot hold the value of `v`: a number whose text lies
// beyond the double range (the only non-finite numbers a Json holds).
bool unfit(const Json& v) noexcept {
  return v.is_number() && v.has_number_text() && !std::isfinite(v.as_f64());
}

// The first such number within `v` in document order, with its dotted path
// (object keys and array positions, "a.b.2") relative to `v` in `path`.
// Nesting beyond the encoder's limit is not entered.
const Json* find_unfit(const Json& v, int depth, std::string& path) {
  if (unfit(v)) return &v;
  if (depth > json::kMaxDepth) return nullptr;
  auto within = [&path](std::string_view segment, const Json* found) {
    path.insert(0, path.empty() ? std::string(segment) : std::string(segment) + ".");
    return found;
  };
  if (v.is_array()) {
    const JsonArray& a = v.as_array();
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (const Json* f = find_unfit(a[i], depth + 1, path)) return within(std::to_string(i), f);
    }
  } else if (v.is_object()) {
    for (const JsonMember& m : v.as_object()) {
      if (const Json* f = find_unfit(m.value, depth + 1, path)) return within(m.key, f);
    }
  }
  return nullptr;
}

// The refusal of a document holding a number that a double cannot hold,
// naming its field (and the number, when its text is short). `set` as given
// to the encoding: members written in place of the document's own.
Error unfit_number_error(const Json& doc, std::span<const JsonMember> set) {
  std::string path;
  const Json* found = nullptr;
  auto member = [&](const JsonMember& m) {
    found = find_unfit(m.value, 1, path);
    if (found != nullptr) path.insert(0, path.empty() ? m.key : m.key + ".");
    return found != nullptr;
  };
  if (doc.is_object() && !set.empty()) {
    for (const JsonMember& m : doc.as_object()) {
      const bool replaced = std::any_of(set.begin(), set.end(),
                                        [&m](const JsonMember& s) { return s.key == m.key; });
      if (!replaced && member(m)) break;
    }
    for (const JsonMember& m : set) {
      if (found == nullptr && member(m)) break;
    }
  } else {
    found = find_unfit(doc, 0, path);
  }
  std::string msg = "number";
  if (!path.empty()) msg += " in field '" + path + "'";
  msg += " is beyond the range of a double";
  if (found != nullptr) {
    std::string text = found->number_text();
    if (text.size() <= 32) msg += ": " + text;
  }
  return Error::Codec(std::move(msg));
}

}  // namespace

Status check_numbers_fit(const Json& doc) {
  std::string path;
  if (find_unfit(doc, 0, path) == nullptr) return {};
  return fail(unfit_number_error(doc, {}));
}

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

namespace {

// Encodes into the calling thread's scratch buffer; the callers copy the
// bytes out once. A buffer grown past 1 MiB by a large document is given
// back afterwards. With `turns`, the in-place turn's notes are taken too.
template <class Sink>
Status encode_with_scratch(const Json& doc, Sink&& sink, Json* decoded = nullptr,
                           Turns* turns = nullptr, std::span<const JsonMember> set = {}) {
  thread_local OutBuf scratch;
  scratch.clear();
  Encoder enc(scratch, turns);
  bool ok = enc.document(doc, decoded, set);
  Status st;
  if (ok) {
    sink(scratch.data(), scratch.size());
  } else if (enc.unfit_number()) {
    st = fail(unfit_number_error(doc, set));
  } else {
    st = fail(Error::Codec(std::move(enc.error())));
  }
  if (scratch.capacity() > (std::size_t{1} << 20)) scratch.release();
  return st;
}

}  // namespace

Status encode_doc_into(const Json& doc, Bytes& out) {
  return encode_with_scratch(doc, [&out](const std::uint8_t* p, std::size_t n) {
    out.insert(out.end(), p, p + n);
  });
}

Result<Bytes> encode_doc(const Json& doc) {
  Bytes out;
  Status st = encode_with_scratch(doc, [&out](const std::uint8_t* p, std::size_t n) {
    out.assign(p, p + n);
  });
  if (!st) return fail(std::move(st).error());
  return out;
}

Result<Bytes> encode_doc(const Json& doc, Json& decoded) {
  Bytes out;
  Json built;
  Status st = encode_with_scratch(
      doc, [&out](const std::uint8_t* p, std::size_t n) { out.assign(p, p + n); }, &built);
  if (!st) return fail(std::move(st).error());
  decoded = std::move(built);
  return out;
}

Result<Bytes> encode_doc_in_place(Json& doc, std::span<const JsonMember> set) {
  thread_local Turns turns;
  turns.clear();
  Bytes out;
  Status st = encode_with_scratch(
      doc, [&out](const std::uint8_t* p, std::size_t n) { out.assign(p, p + n); }, nullptr,
      &turns, set);
  if (!st) return fail(std::move(st).error());
  Turner(turns).document(doc, set);
  // Notes grown by a very large document are given back.
  if (turns.containers.capacity() > (std::size_t{1} << 16)) turns = Turns{};
  return out;
}

bool is_json_text(ByteView payload) noexcept {
  return !payload.empty() && (payload[0] | 0x20) == '{';
}

Result<Json> decode_doc(ByteView payload) {
  if (payload.empty()) return fail(Error::Codec("empty payload"));
  if (is_json_text(payload)) {
    auto r = json::parse(as_chars(payload));
    if (!r) return fail(Error::Codec(r.error().text()));
    return r;
  }
  Decoder dec(payload.data());
  Json out;
  if (!dec.document(payload.data(), payload.data() + payload.size(), &out)) {
    return fail(Error::Codec(dec.error()));
  }
  return out;
}

Result<Json> decode_doc_members(ByteView payload, std::span<const std::string_view> names) {
  if (payload.empty() || is_json_text(payload)) return decode_doc(payload);
  Decoder dec(payload.data(), names);
  Json out;
  if (!dec.document(payload.data(), payload.data() + payload.size(), &out)) {
    return fail(Error::Codec(dec.error()));
  }
  return out;
}

Result<Json> decode_raw(const RawValue& v) {
  Decoder dec(v.bytes.data());
  Json out;
  if (!dec.value(type_word(v.type), v.bytes.data(), v.bytes.size(), 0, &out)) {
    return fail(Error::Codec(dec.error()));
  }
  return out;
}

std::optional<Json> extract_field(ByteView payload, std::string_view name) {
  if (payload.empty()) return std::nullopt;
  if (is_json_text(payload)) {
    auto r = json::parse(as_chars(payload));
    if (!r || !r->is_object()) return std::nullopt;
    Json* v = r->as_object().find(name);
    if (v == nullptr) return std::nullopt;
    return std::move(*v);
  }
  auto raw = find_field_raw(payload, name);
  if (!raw) return std::nullopt;
  auto v = decode_raw(*raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// ---------------------------------------------------------------------------
// Raw navigation
// ---------------------------------------------------------------------------

bool RawValue::is_object() const noexcept {
  return type == RawType::Container && bytes.size() >= 4 &&
         (load32(bytes.data()) & kKindMask) == kKindObject;
}

bool RawValue::is_array() const noexcept {
  return type == RawType::Container && bytes.size() >= 4 &&
         (load32(bytes.data()) & kKindMask) == kKindArray;
}

std::optional<RawValue> root_raw(ByteView payload) noexcept {
  if (payload.size() < 4 || is_json_text(payload)) return std::nullopt;
  std::uint32_t kind = load32(payload.data()) & kKindMask;
  if (kind == kKindArray || kind == kKindObject) return RawValue{RawType::Container, payload};
  if (kind != kKindScalar || payload.size() < 8) return std::nullopt;
  std::uint32_t e = load32(payload.data() + 4);
  std::uint32_t type = e & kTypeMask;
  std::size_t len = e & kLenMask;
  if (type == kTypeInvalid || payload.size() - 8 != len) return std::nullopt;
  return RawValue{static_cast<RawType>(type >> 28), payload.subspan(8, len)};
}

std::optional<RawValue> find_field_raw(ByteView container, std::string_view key) noexcept {
  if (container.size() < 4 || is_json_text(container)) return std::nullopt;
  const std::uint8_t* p = container.data();
  std::uint32_t h = load32(p);
  if ((h & kKindMask) != kKindObject) return std::nullopt;
  std::uint64_t n = h & kCountMask;
  if (n == 0 || (container.size() - 4) / 8 < n) return std::nullopt;
  const std::uint8_t* entries = p + 4;
  const std::uint8_t* data = entries + 8 * n;
  auto avail = static_cast<std::uint64_t>(p + container.size() - data);

  // Walk every key entry (the value offsets start after all key payloads),
  // comparing bytes only where the length and the first byte match (keys are
  // short: a call to compare them costs more than the comparison).
  std::uint64_t key_off = 0;
  std::uint64_t found = n;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t e = load32(entries + 4 * i);
    std::uint32_t type = e & kTypeMask;
    std::uint64_t len = e & kLenMask;
    if (type != kTypeString && type != kTypeExtension) return std::nullopt;
    if (found == n) {
      if (key_off + len > avail) return std::nullopt;
      if (type == kTypeString) {
        if (len == key.size() && (len == 0 || (data[key_off] == static_cast<std::uint8_t>(key[0]) &&
                                               same_bytes(data + key_off + 1, key.data() + 1, len - 1)))) {
          found = i;
        }
      } else {
        std::string text;
        try {
          if (!extension_text(data + key_off, len, text)) return std::nullopt;
        } catch (...) {
          return std::nullopt;
        }
        if (text == key) found = i;
      }
    }
    key_off += len;
  }
  if (found == n) return std::nullopt;
  std::uint64_t off = key_off;
  for (std::uint64_t j = 0; j < found; ++j) {
    std::uint32_t e = load32(entries + 4 * (n + j));
    if ((e & kTypeMask) == kTypeInvalid) return std::nullopt;
    off += e & kLenMask;
  }
  std::uint32_t e = load32(entries + 4 * (n + found));
  std::uint32_t type = e & kTypeMask;
  std::uint64_t len = e & kLenMask;
  if (type == kTypeInvalid || off > avail || avail - off < len) return std::nullopt;
  return RawValue{static_cast<RawType>(type >> 28),
                  ByteView(data + off, static_cast<std::size_t>(len))};
}

MemberFinder::MemberFinder(std::span<const std::string_view> keys)
    : keys_(keys.begin(), keys.end()) {
  constexpr std::size_t kMaxKeys = 32;
  long_keys_ = keys.size() > kMaxKeys;
  for (const std::string_view key : keys) {
    if (key.size() >= 64) {
      long_keys_ = true;
    } else {
      lengths_ |= std::uint64_t{1} << key.size();
    }
  }
}

std::optional<bool> MemberFinder::match_keys(const std::uint8_t* entries, const std::uint8_t* data,
                                             std::uint64_t n, std::uint64_t avail) {
  found_.clear();
  std::uint32_t taken = 0;  // bit k set: key k is found
  std::uint64_t key_off = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t e = load32(entries + 4 * i);
    const std::uint64_t len = e & kLenMask;
    if ((e & kTypeMask) != kTypeString) {
      if ((e & kTypeMask) != kTypeExtension) return std::nullopt;
      return false;
    }
    if (len < 64 && ((lengths_ >> len) & 1) != 0) {
      if (key_off + len > avail) return std::nullopt;
      for (std::size_t k = 0; k < keys_.size(); ++k) {
        if (len != keys_[k].size() || (taken >> k & 1) != 0 ||
            !same_bytes(data + key_off, keys_[k].data(), len)) {
          continue;
        }
        found_.push_back({i, k});
        taken |= std::uint32_t{1} << k;
      }
    }
    key_off += len;
  }
  if (key_off > avail) return std::nullopt;
  // Remembered for the next object: the key entries, then the key bytes.
  have_shape_ = true;
  shape_members_ = n;
  shape_key_bytes_ = key_off;
  shape_.assign(entries, entries + 4 * n);
  shape_.insert(shape_.end(), data, data + key_off);
  return true;
}

void MemberFinder::find(ByteView container, std::span<std::optional<RawValue>> out) {
  for (std::optional<RawValue>& o : out) o.reset();
  if (keys_.empty()) return;
  if (long_keys_) {
    for (std::size_t k = 0; k < keys_.size(); ++k) out[k] = find_field_raw(container, keys_[k]);
    return;
  }
  if (container.size() < 4 || is_json_text(container)) return;
  const std::uint8_t* p = container.data();
  const std::uint32_t h = load32(p);
  if ((h & kKindMask) != kKindObject) return;
  const std::uint64_t n = h & kCountMask;
  if (n == 0 || (container.size() - 4) / 8 < n) return;
  const std::uint8_t* entries = p + 4;
  const std::uint8_t* data = entries + 8 * n;
  const auto avail = static_cast<std::uint64_t>(p + container.size() - data);

  // The keys: those of the last shape when the key entries and key bytes are
  // the same (all strings, fitting), else compared entry by entry; the first
  // entry equal to a key is its member.
  const bool same_shape = have_shape_ && n == shape_members_ && shape_key_bytes_ <= avail &&
                          std::memcmp(entries, shape_.data(), 4 * n) == 0 &&
                          std::memcmp(data, shape_.data() + 4 * n, shape_key_bytes_) == 0;
  if (!same_shape) {
    have_shape_ = false;
    const std::optional<bool> matched = match_keys(entries, data, n, avail);
    if (!matched) return;
    if (!*matched) {
      for (std::size_t k = 0; k < keys_.size(); ++k) out[k] = find_field_raw(container, keys_[k]);
      return;
    }
  }
  // The value entries up to the furthest member: a member's value starts
  // behind the keys and the values before it, none of which may be invalid.
  const std::uint8_t* values = entries + 4 * n;
  std::uint64_t off = shape_key_bytes_;
  std::uint64_t j = 0;
  for (const Found& f : found_) {
    for (; j < f.entry; ++j) {
      const std::uint32_t e = load32(values + 4 * j);
      if ((e & kTypeMask) == kTypeInvalid) return;
      off += e & kLenMask;
    }
    const std::uint32_t e = load32(values + 4 * j);
    const std::uint32_t type = e & kTypeMask;
    const std::uint64_t len = e & kLenMask;
    if (type == kTypeInvalid) return;
    if (off <= avail && avail - off >= len) {
      out[f.key] = RawValue{static_cast<RawType>(type >> 28),
                            ByteView(data + off, static_cast<std::size_t>(len))};
    }
  }
}

std::optional<RawValue> element_raw(ByteView container, std::uint64_t index) noexcept {
  if (container.size() < 4 || is_json_text(container)) return std::nullopt;
  const std::uint8_t* p = container.data();
  std::uint32_t h = load32(p);
  if ((h & kKindMask) != kKindArray) return std::nullopt;
  std::uint64_t n = h & kCountMask;
  if (index >= n || (container.size() - 4) / 4 < n) return std::nullopt;
  const std::uint8_t* entries = p + 4;
  const std::uint8_t* data = entries + 4 * n;
  auto avail = static_cast<std::uint64_t>(p + container.size() - data);
  std::uint64_t off = 0;
  for (std::uint64_t j = 0; j < index; ++j) {
    std::uint32_t e = load32(entries + 4 * j);
    if ((e & kTypeMask) == kTypeInvalid) return std::nullopt;
    off += e & kLenMask;
  }
  std::uint32_t e = load32(entries + 4 * index);
  std::uint32_t type = e & kTypeMask;
  std::uint64_t len = e & kLenMask;
  if (type == kTypeInvalid || off > avail || avail - off < len) return std::nullopt;
  return RawValue{static_cast<RawType>(type >> 28),
                  ByteView(data + off, static_cast<std::size_t>(len))};
}

std::optional<RawValue> find_path_raw(ByteView payload, std::string_view dotted_path) noexcept {
  ByteView cur = payload;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = dotted_path.find('.', start);
    std::string_view seg = dotted_path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    auto v = find_field_raw(cur, seg);
    if (!v || dot == std::string_view::npos) return v;
    if (v->type != RawType::Container) return std::nullopt;
    cur = v->bytes;
    start = dot + 1;
  }
}

std::optional<std::string_view> raw_string(const RawValue& v) noexcept {
  if (v.type != RawType::String) return std::nullopt;
  return chars(v.bytes.data(), v.bytes.size());
}

std::optional<bool> raw_bool(const RawValue& v) noexcept {
  if (v.type == RawType::True && v.bytes.empty()) return true;
  if (v.type == RawType::False && v.bytes.empty()) return false;
  return std::nullopt;
}

std::optional<RawNumber> raw_number(const RawValue& v) noexcept {
  if (v.type != RawType::Number) return std::nullopt;
  RawNumber n;
  if (!read_number(v.bytes.data(), v.bytes.size(), n)) return std::nullopt;
  return n;
}

}  // namespace halden::codec
