// Raw-record field access (see raw_field.h).
#include "pipeline/raw_field.h"

#include <bit>

#include "base/field_path.h"
#include "pipeline/group.h"

namespace halden::pipeline {

namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The hash of a text that cannot be a date (group.h: tag 5, bytes, 0xFF).
void hash_plain_text(std::string_view text, SipHasher13& h) {
  h.write_u64(5);
  h.write(text);
  h.write_u8(0xFF);
}

}  // namespace

// Walks the path one segment at a time from the record's root, searching objects by key and arrays
// by a segment that parse_index_segment accepts; "items.0.price" finds element 0 of "items" and
// then its "price". A scalar part-way, a missing member, or a non-index segment on an array yields
// nullopt.
std::optional<RawField> find_raw_field(ByteView record, std::string_view path) noexcept {
  std::optional<RawField> cur = codec::root_raw(record);
  if (!cur) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string_view seg =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (cur->type != codec::RawType::Container) return std::nullopt;
    if (cur->is_object()) {
      cur = codec::find_field_raw(cur->bytes, seg);
    } else if (cur->is_array()) {
      const std::optional<std::uint64_t> index = parse_index_segment(seg);
      if (!index) return std::nullopt;
      cur = codec::element_raw(cur->bytes, *index);
    } else {
      return std::nullopt;
    }
    if (!cur) return std::nullopt;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::optional<RawOwned> extract_raw_field(ByteView record, std::string_view path) {
  const std::optional<RawField> v = find_raw_field(record, path);
  if (!v) return std::nullopt;
  // Copies the field's bytes into its own Bytes buffer and keeps the raw type.
  return RawOwned{v->type, Bytes(v->bytes.begin(), v->bytes.end())};
}

Json raw_owned_to_value(const RawField& value) {
  auto decoded = codec::decode_raw(value);
  // A value that fails to decode becomes a default-constructed Json.
  if (!decoded) return Json();
  return std::move(*decoded);
}

std::optional<IndexValue> raw_to_index_value(const RawField& value) {
  auto decoded = codec::decode_raw(value);
  if (!decoded) return std::nullopt;
  return IndexValue::from_json(*decoded);
}

// Builds a tree of segments rooted at node 0, so shared prefixes are stored once. For "a.b", "a.c"
// and "a", node 1 is "a" with children "b" (2) and "c" (3), and the ends are {0}, {1} and {2} on
// nodes 2, 3 and 1. segments runs parallel to nodes_.
RawPaths::RawPaths(std::span<const std::string_view> paths) : nodes_(1), paths_(paths.size()) {
  std::vector<std::string> segments(1);  // per node
  for (std::size_t p = 0; p < paths.size(); ++p) {
    const std::string_view path = paths[p];
    std::size_t at = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = path.find('.', start);
      const std::string_view seg =
          path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      // 0 means "no child yet": the root is never anyone's child, so it cannot be a real match.
      std::size_t child = 0;
      for (const std::size_t c : nodes_[at].children) {
        if (segments[c] == seg) child = c;
      }
      if (child == 0) {
        child = nodes_.size();
        // The index form is parsed once here. It stays nullopt for segments that are not indexes,
        // and walk skips such children in arrays.
        nodes_.emplace_back().index = parse_index_segment(seg);
        segments.emplace_back(seg);
        nodes_[at].children.push_back(child);
      }
      at = child;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    // Identical paths end at the same node, and each one gets its own entry in ends.
    nodes_[at].ends.push_back(p);
  }
  for (Node& node : nodes_) {
    std::vector<std::string_view> keys;
    for (const std::size_t c : node.children) keys.push_back(segments[c]);
    // The finder is built from the child keys in child order, so found[k] answers for children[k].
    node.members = codec::MemberFinder(keys);
    node.found.resize(keys.size());
  }
}

void RawPaths::read(ByteView record, std::span<std::optional<RawField>> out) {
  // Every slot is cleared first, so a path that is not found reads as nullopt. out is indexed by
  // path position.
  for (std::optional<RawField>& o : out) o.reset();
  if (paths_ == 0) return;
  if (const std::optional<RawField> root = codec::root_raw(record)) walk(nodes_[0], *root, out);
}

void RawPaths::walk(Node& node, const RawField& value, std::span<std::optional<RawField>> out) {
  // A path that is a prefix of another still receives its value, even when the walk continues
  // below it.
  for (const std::size_t p : node.ends) out[p] = value;
  if (node.children.empty() || value.type != codec::RawType::Container) return;
  if (value.is_object()) {
    // One pass over the object's members fills found for all children at once, instead of one
    // search per child.
    node.members.find(value.bytes, node.found);
    for (std::size_t k = 0; k < node.children.size(); ++k) {
      if (node.found[k]) walk(nodes_[node.children[k]], *node.found[k], out);
    }
  } else if (value.is_array()) {
    for (const std::size_t c : node.children) {
      Node& child = nodes_[c];
      if (!child.index) continue;
      if (const std::optional<RawField> v = codec::element_raw(value.bytes, *child.index)) {
        walk(child, *v, out);
      }
    }
  }
}

std::optional<double> raw_field_f64(ByteView record, std::string_view path) noexcept {
  const std::optional<RawField> v = find_raw_field(record, path);
  if (!v) return std::nullopt;
  return raw_f64(*v);
}

std::optional<double> raw_f64(const RawField& value) noexcept {
  if (value.type != codec::RawType::Number) return std::nullopt;
  const std::optional<codec::RawNumber> n = codec::raw_number(value);
  if (!n) return std::nullopt;
  switch (n->kind) {
    // Values above 2^53 are rounded to the nearest double.
    case codec::RawNumber::Kind::Unsigned: return static_cast<double>(n->u);
    case codec::RawNumber::Kind::Signed: return static_cast<double>(n->i);
    case codec::RawNumber::Kind::Float: return n->f;
    case codec::RawNumber::Kind::NonFinite: return std::nullopt;  // decodes as null
  }
  return std::nullopt;
}

// Scalars are hashed straight from their bytes with the tags written below; containers, extensions
// and date-like texts are decoded and passed to hash_json_value. False means the bytes could not
// be read, and h may already hold part of the value.
bool hash_raw_owned(const RawField& value, SipHasher13& h) {
  using codec::RawType;
  switch (value.type) {
    case RawType::Null:
      // A null carries no payload, so any bytes make it unreadable.
      if (!value.bytes.empty()) return false;
      h.write_u64(0);
      return true;
    case RawType::False:
    case RawType::True: {
      const std::optional<bool> b = codec::raw_bool(value);
      if (!b) return false;
      h.write_u64(1);
      h.write_u8(*b ? 1 : 0);
      return true;
    }
    case RawType::Number: {
      const std::optional<codec::RawNumber> n = codec::raw_number(value);
      if (!n) return false;
      switch (n->kind) {
        case codec::RawNumber::Kind::Signed:
          h.write_u64(2);
          h.write_u64(static_cast<std::uint64_t>(n->i));
          return true;
        case codec::RawNumber::Kind::Unsigned:
          // An unsigned value within int64 range hashes like the same signed value under tag 2.
          // Larger ones, such as 2^64 - 1, hash as their double conversion under tag 3, like a
          // float of equal value.
          if (n->u <= static_cast<std::uint64_t>(INT64_MAX)) {
            h.write_u64(2);
            h.write_u64(n->u);
          } else {
            h.write_u64(3);
            h.write_u64(std::bit_cast<std::uint64_t>(static_cast<double>(n->u)));
          }
          return true;
        case codec::RawNumber::Kind::Float:
          h.write_u64(3);
          h.write_u64(std::bit_cast<std::uint64_t>(n->f));
          return true;
        case codec::RawNumber::Kind::NonFinite:
          // Hashed as null, the value it decodes to.
          h.write_u64(0);  // decodes as null
          return true;
      }
      return false;
    }
    case RawType::String: {
      const std::optional<std::string_view> text = codec::raw_string(value);
      if (!text) return false;
      const std::string_view t = *text;
      // A text of at least ten characters that starts with four digits, a dash and two digits may
      // be a date, so it is left to the decoded path below. Any other text is hashed directly.
      const bool date_like = t.size() >= 10 && is_digit(t[0]) && is_digit(t[1]) &&
                             is_digit(t[2]) && is_digit(t[3]) && t[4] == '-' && is_digit(t[5]) &&
                             is_digit(t[6]);
      if (!date_like) {
        hash_plain_text(t, h);
        return true;
      }
      break;  // decoded below, as the decoded string hashes
    }
    case RawType::Container:
    case RawType::Extension:
      break;  // decoded below (an extension decodes to a text)
  }
  auto decoded = codec::decode_raw(value);
  if (!decoded) return false;
  hash_json_value(*decoded, h);
  return true;
}

}  // namespace halden::pipeline
