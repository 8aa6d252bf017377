// The query test on stored bytes (see btree_collection_query.h).
#include "collection/btree_collection_query.h"
#include "storage/codec.h"
#include "storage/value.h"

namespace halden::btree_collection {
namespace {

// Outcome of reading the value at a condition's path.
enum class Lookup : std::uint8_t { Missing, Present };

// The `IndexValue::from_json` of a raw value, built without a `Json` for
// scalars; false when the bytes are damaged.
bool convert_raw(const codec::RawValue& raw, IndexValue& out) {
  switch (raw.type) {
    case codec::RawType::Null:
      out = IndexValue::null();
      return true;
    case codec::RawType::False:
    case codec::RawType::True: {
      std::optional<bool> b = codec::raw_bool(raw);
      if (!b) return false;
      out = IndexValue::boolean(*b);
      return true;
    }
    case codec::RawType::String: {
      std::optional<std::string_view> s = codec::raw_string(raw);
      if (!s) return false;
      out = IndexValue::parse_string(*s);
      return true;
    }
    case codec::RawType::Number: {
      std::optional<codec::RawNumber> n = codec::raw_number(raw);
      if (!n) return false;
      // The same conversion as decoding the number into a `Json` and taking
      // `IndexValue::from_json` of it: integers that fit i64 are Int, larger
      // unsigned integers their nearest double, non-finite values null.
      switch (n->kind) {
        case codec::RawNumber::Kind::Unsigned:
          out = n->u <= static_cast<std::uint64_t>(INT64_MAX)
                    ? IndexValue::integer(static_cast<std::int64_t>(n->u))
                    : IndexValue::from_json(Json(static_cast<unsigned long long>(n->u)));
          return true;
        case codec::RawNumber::Kind::Signed:
          out = IndexValue::integer(n->i);
          return true;
        case codec::RawNumber::Kind::Float:
          out = IndexValue::from_json(Json(n->f));
          return true;
        case codec::RawNumber::Kind::NonFinite:
          out = IndexValue::null();
          return true;
      }
      return false;
    }
    case codec::RawType::Container:
    case codec::RawType::Extension: {
      // Arrays and objects compare as their compact JSON text; extensions read
      // as text. Both need the value decoded.
      Result<Json> v = codec::decode_raw(raw);
      if (!v) return false;
      out = IndexValue::from_json(*v);
      return true;
    }
  }
  return false;
}

// Locates the value at `path` (not empty) in a JSON text payload and
// converts it. Text payloads are never written by this system; read the first
// segment and follow the rest through its decoded value.
Lookup lookup_text(ByteView stored, std::string_view path, IndexValue& out) {
  const std::size_t dot = path.find('.');
  std::optional<Json> first = codec::extract_field(stored, path.substr(0, dot));
  if (!first) return Lookup::Missing;
  const Json* v = &*first;
  if (dot != std::string_view::npos) {
    const std::string_view rest = path.substr(dot + 1);
    v = rest.empty() ? v->get(rest) : query::follow_path(*v, rest);
  }
  if (v == nullptr) return Lookup::Missing;
  out = IndexValue::from_json(*v);
  return Lookup::Present;
}

// Locates the value at `path` (not empty) in an encoded payload. A top-level
// scalar whose entry is a container (never written by this system, accepted
// on reading) is navigated like the container it wraps, exactly as the
// decoder reads it: `root_raw` hands out that container.
std::optional<codec::RawValue> find_raw(ByteView stored, std::string_view path) {
  std::optional<codec::RawValue> root = codec::root_raw(stored);
  if (!root || !root->is_object()) return std::nullopt;
  return codec::find_path_raw(root->bytes, path);
}

// A comparison of a stored string with the operand, decided without building
// the string's value; nothing for the other operators.
std::optional<bool> compare_string(const QueryOp& op, std::string_view text) {
  return query::eval_order_op(op, [text](const IndexValue& operand) {
    return IndexValue::cmp_parsed_string(text, operand);
  });
}

bool is_range(const QueryOp& op) noexcept {
  return op.is<QueryOp::Gt>() || op.is<QueryOp::Gte>() || op.is<QueryOp::Lt>() ||
         op.is<QueryOp::Lte>();
}

std::uint8_t field(const Query::Field& f, ByteView stored) {
  const QueryOp& op = f.op;
  const bool range = is_range(op);
  if (!range && !op.is<QueryOp::Eq>() && !op.is<QueryOp::Ne>() && !op.is<QueryOp::In>()) {
    return kUndecided;
  }
  // The empty path is the whole document (as in `matches_value`), not a
  // member named ""; leave it to the decoded match.
  if (f.path.empty()) return kUndecided;
  IndexValue v;
  bool present = false;
  if (codec::is_json_text(stored)) {
    present = lookup_text(stored, f.path, v) == Lookup::Present;
  } else if (const std::optional<codec::RawValue> raw = find_raw(stored, f.path)) {
    if (raw->type == codec::RawType::String) {
      if (const std::optional<std::string_view> text = codec::raw_string(*raw)) {
        if (const std::optional<bool> r = compare_string(op, *text)) return *r ? kMatch : kNoMatch;
      }
    }
    // Damaged bytes count as missing: the document fails to decode anyway.
    present = convert_raw(*raw, v);
  }
  if (!present && range) return kUndecided;
  const std::optional<bool> r = query::eval_value_op(op, present ? &v : nullptr);
  return *r ? kMatch : kNoMatch;
}

}  // namespace

std::uint8_t matches_query_partial_jsonb(const Query& q, ByteView stored) {
  return std::visit(
      [stored](const auto& node) -> std::uint8_t {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Query::All>) {
          return kMatch;
        } else if constexpr (std::is_same_v<T, Query::Nor> || std::is_same_v<T, Query::Expr>) {
          return kUndecided;
        } else if constexpr (std::is_same_v<T, Query::And>) {
          for (const Query& m : node.members) {
            const std::uint8_t r = matches_query_partial_jsonb(m, stored);
            if (r != kMatch) return r;
          }
          return kMatch;
        } else if constexpr (std::is_same_v<T, Query::Or>) {
          bool undecided = false;
          for (const Query& m : node.members) {
            const std::uint8_t r = matches_query_partial_jsonb(m, stored);
            if (r == kMatch) return kMatch;
            if (r == kUndecided) undecided = true;
          }
          return undecided ? kUndecided : kNoMatch;
        } else {
          static_assert(std::is_same_v<T, Query::Field>);
          return field(node, stored);
        }
      },
      q.variant());
}

}  // namespace halden::btree_collection
