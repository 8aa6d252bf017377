/*
 * Implements the argument readers of `ArgReader`. Each reader finds its key through `lookup`,
 * which refuses a payload that is not an object, then checks the value's kind and converts it.
 * Reasons are built with `found` or `invalid_number` and wrapped in `ArgReader::error`. Integer
 * readers go through `args::whole_number`, which judges a number by its text and leaves the range
 * to `as_u64`. `find_params` maps both its object and its array form onto `FindParams` through
 * `set_find_field`, so both forms convert a field the same way.
 */
#include "command_args.h"

#include <utility>

#include "base64.h"

namespace halden::app {

namespace {

constexpr std::string_view kMissing = "missing required key";
constexpr std::string_view kString = "a string";
constexpr std::string_view kPort = "an integer from 0 to 65535";
constexpr std::string_view kCount = "an integer from 0 to 18446744073709551615";

std::string found(const Json& v, std::string_view expected) {
  std::string out = "found ";
  out += args::kind_name(v);
  out += ", expected ";
  out += expected;
  return out;
}

// Quotes the number's own text, so 1.5 given for a port yields "invalid number 1.5, expected an
// integer from 0 to 65535".
std::string invalid_number(const Json& v, std::string_view expected) {
  std::string out = "invalid number ";
  v.append_number_text(out);
  out += ", expected ";
  out += expected;
  return out;
}

// A count (0 to 2^64-1) from a number; the reason of its refusal otherwise.
CmdResult<std::uint64_t> read_count(const Json& v, std::string_view expected) {
  // A value of another kind is a kind fault. A number with a sign, a fraction or an exponent, or
  // one above 2^64-1, is an invalid number, e.g. -1 gives "invalid number -1, expected" and the
  // bound.
  if (!v.is_number()) return std::unexpected(found(v, expected));
  auto n = args::whole_number(v);
  if (!n) return std::unexpected(invalid_number(v, expected));
  return *n;
}

// An optional count inside find parameters: null is none.
CmdResult<std::optional<std::uint64_t>> read_optional_count(const Json& v) {
  // Null is none rather than a fault. The reason comes back without a key, for the caller to wrap.
  if (v.is_null()) return std::nullopt;
  auto n = read_count(v, kCount);
  if (!n) return std::unexpected(std::move(n).error());
  return *n;
}

std::optional<Json> none_if_null(Json&& v) {
  if (v.is_null()) return std::nullopt;
  return std::move(v);
}

// The five fields of `FindParams` in declaration order.
constexpr std::string_view kFindFields[5] = {"collection", "query", "sort", "skip", "limit"};

// Sets field `index` of `p` from `v`, or gives the reason of its refusal.
CmdResult<void> set_find_field(FindParams& p, int index, Json&& v) {
  // Indices follow `kFindFields`: collection must be a string, query and sort take any JSON with
  // null as none, and indices 3 and 4 (skip, limit) share the count branch.
  switch (index) {
    case 0:
      if (!v.is_string()) return std::unexpected(found(v, kString));
      p.collection = std::string(v.as_string());
      return {};
    case 1:
      p.query = none_if_null(std::move(v));
      return {};
    case 2:
      p.sort = none_if_null(std::move(v));
      return {};
    default: {
      auto n = read_optional_count(v);
      if (!n) return std::unexpected(std::move(n).error());
      (index == 3 ? p.skip : p.limit) = *n;
      return {};
    }
  }
}

}  // namespace

namespace args {

std::string_view kind_name(const Json& v) noexcept {
  switch (v.kind()) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return "a boolean";
    case Json::Kind::Number: return "a number";
    case Json::Kind::String: return "a string";
    case Json::Kind::Array: return "an array";
    case Json::Kind::Object: return "an object";
  }
  return "a value";
}

std::optional<std::uint64_t> whole_number(const Json& v) {
  // Judges the number's text, not its value, so 1.0, 1e2 and -0 are refused although they are
  // whole. An empty text is refused before the loop, which would otherwise let it through.
  if (!v.is_number()) return std::nullopt;
  std::string text = v.number_text();
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return v.as_u64();  // none beyond 2^64-1
}

}  // namespace args

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  return text_concat("invalid argument `", key, "` of command `", command_, "`: ", reason);
}

CmdResult<Json*> ArgReader::lookup(std::string_view key) {
  if (!payload_.is_object()) return std::unexpected(error(key, "the arguments are not a JSON object"));
  // A null pointer means absent. A key holding null yields a pointer to that null, so each reader
  // decides what null means.
  return payload_.get(key);
}

CmdResult<std::string> ArgReader::text(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr) return std::unexpected(error(key, kMissing));
  // Null is no string here: it fails as "found null, expected a string".
  if (!v->is_string()) return std::unexpected(error(key, found(*v, kString)));
  return std::string(v->as_string());
}

CmdResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(error(key, found(*v, "a string or null")));
  return std::string(v->as_string());
}

CmdResult<Json> ArgReader::json_value(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr) return std::unexpected(error(key, kMissing));
  return std::move(*v);
}

CmdResult<std::optional<Json>> ArgReader::optional_json(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr) return std::nullopt;
  return none_if_null(std::move(*v));
}

CmdResult<std::uint16_t> ArgReader::port(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr) return std::unexpected(error(key, kMissing));
  if (!v->is_number()) return std::unexpected(error(key, found(*v, kPort)));
  auto n = args::whole_number(*v);
  // The range test comes after `whole_number`, so 70000 is an invalid number with the port's
  // expectation, not a kind fault.
  if (!n || *n > 65535) return std::unexpected(error(key, invalid_number(*v, kPort)));
  return static_cast<std::uint16_t>(*n);
}

CmdResult<std::optional<std::uint64_t>> ArgReader::optional_count(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr) return std::nullopt;
  auto n = read_optional_count(*v);
  if (!n) return std::unexpected(error(key, n.error()));
  return *n;
}

CmdResult<std::vector<std::string>> ArgReader::text_list(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr) return std::unexpected(error(key, kMissing));
  if (!v->is_array()) return std::unexpected(error(key, found(*v, "an array of strings")));
  std::vector<std::string> out;
  out.reserve(v->size());
  // Elements are copied, not moved. The first bad one stops the read and is named by its index
  // from 0, e.g. "element 1: found a number, expected a string".
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = *v->at(i);
    if (!e.is_string()) {
      return std::unexpected(error(key, text_concat("element ", i, ": ", found(e, kString))));
    }
    out.emplace_back(e.as_string());
  }
  return out;
}

namespace {

// The bytes of base64 `text`, or the decoder's description of the fault.
CmdResult<std::string> base64_bytes(std::string_view text) {
  auto bytes = base64::decode(text);
  // The decoder's description follows the prefix, e.g. "invalid base64: Invalid padding".
  if (!bytes) return std::unexpected("invalid base64: " + bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

CmdResult<std::optional<std::string>> ArgReader::optional_base64(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(error(key, found(*v, "a base64 string or null")));
  auto bytes = base64_bytes(v->as_string());
  if (!bytes) return std::unexpected(error(key, bytes.error()));
  return std::move(*bytes);
}

CmdResult<std::optional<std::vector<std::optional<std::string>>>> ArgReader::optional_base64_list(
    std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) {
    return std::unexpected(error(key, found(*v, "an array of base64 strings or nulls, or null")));
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = *v->at(i);
    // A null element stays as an empty entry, so positions in the result match the input's.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_string()) {
      return std::unexpected(
          error(key, text_concat("element ", i, ": ", found(e, "a base64 string or null"))));
    }
    auto bytes = base64_bytes(e.as_string());
    if (!bytes) return std::unexpected(error(key, text_concat("element ", i, ": ", bytes.error())));
    out.emplace_back(std::move(*bytes));
  }
  return out;
}

CmdResult<std::optional<TextMap>> ArgReader::optional_text_map(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_object()) return std::unexpected(error(key, found(*v, "an object of strings or null")));
  TextMap out;
  for (const JsonMember& m : v->as_object()) {
    if (!m.value.is_string()) {
      return std::unexpected(
          error(key, text_concat("value of key \"", m.key, "\": ", found(m.value, kString))));
    }
    // `insert_or_assign` lets a repeated key keep the value read last.
    out.insert_or_assign(m.key, std::string(m.value.as_string()));
  }
  return out;
}

CmdResult<FindParams> ArgReader::find_params(std::string_view key) {
  Json* v = HALDEN_ARG(lookup(key));
  if (v == nullptr) return std::unexpected(error(key, kMissing));
  FindParams p;
  if (v->is_object()) {
    bool has_collection = false;
    // Unknown keys are skipped. If the object holds a known key twice, it is set twice and the
    // later value wins. Collection must appear, and a null collection fails as "field
    // `collection`: found null, expected a string".
    for (JsonMember& m : v->as_object()) {
      int index = -1;
      for (int i = 0; i < 5; ++i) {
        if (m.key == kFindFields[i]) index = i;
      }
      if (index < 0) continue;  // other keys are ignored
      if (auto r = set_find_field(p, index, std::move(m.value)); !r) {
        return std::unexpected(error(key, text_concat("field `", m.key, "`: ", r.error())));
      }
      has_collection |= index == 0;
    }
    if (!has_collection) return std::unexpected(error(key, "missing field `collection`"));
    return p;
  }
  if (v->is_array()) {
    JsonArray& a = v->as_array();
    // Elements are converted in order before the length is judged. A short array fails at its
    // first missing index; a long one fails only after all five convert, so a field fault among
    // the first five is reported instead of the length, e.g. six elements with a numeric
    // collection give "element 0 (`collection`): found a number, expected a string".
    for (int i = 0; i < 5; ++i) {
      if (static_cast<std::size_t>(i) >= a.size()) {
        return std::unexpected(error(
            key, text_concat("array of ", a.size(), " elements, expected 5 (collection, query, sort, skip, limit)")));
      }
      if (auto r = set_find_field(p, i, std::move(a[i])); !r) {
        return std::unexpected(
            error(key, text_concat("element ", i, " (`", kFindFields[i], "`): ", r.error())));
      }
    }
    if (a.size() > 5) {
      return std::unexpected(error(
          key, text_concat("array of ", a.size(), " elements, expected 5 (collection, query, sort, skip, limit)")));
    }
    return p;
  }
  return std::unexpected(
      error(key, found(*v, "find parameters (an object or an array of 5 elements)")));
}

CmdResult<bool> ArgReader::optional_bool(std::string_view key, bool fallback) {
  Json* v = HALDEN_ARG(lookup(key));
  // Absent and null both give `fallback`. Otherwise a boolean is required, so the string "true"
  // fails as a kind fault.
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_bool()) return std::unexpected(error(key, found(*v, "a boolean or null")));
  return v->as_bool();
}

}  // namespace halden::app
