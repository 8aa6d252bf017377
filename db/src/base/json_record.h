// Helpers for readers of records stored as JSON text (the options file, the
// index metadata file, the blob store's metadata files, the links file).
//
// Repeated members: `json::parse` keeps the later of two members of one name
// and, asked through `ParseOptions::duplicates`, reports every repetition with
// the JSON Pointer of its object. Readers of records whose format makes a
// repeated member an error refuse the repetitions that matter to them: the
// record's own member names (other members are ignored, repeated or not), in
// the objects that are records. Names are compared unescaped, as the reader
// sees them ("a\u0062" is "ab").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/function_ref.h"
#include "base/json.h"

namespace halden::json {

// The name of a value's kind in a reader's messages ("invalid type: map,
// expected a sequence").
inline const char* kind_name(const Json& v) noexcept {
  switch (v.kind()) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return "boolean";
    case Json::Kind::Number: return "number";
    case Json::Kind::String: return "string";
    case Json::Kind::Array: return "sequence";
    case Json::Kind::Object: return "map";
  }
  return "value";
}

// Whether `name` is one of `names` (any range of string views).
template <class Names>
bool is_one_of(std::string_view name, const Names& names) noexcept {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}
inline bool is_one_of(std::string_view name,
                      std::initializer_list<std::string_view> names) noexcept {
  return is_one_of<std::initializer_list<std::string_view>>(name, names);
}

// Whether JSON Pointer `pointer` names an element of the array at `array`
// ("<array>/<n>"; "" is the top level).
inline bool is_element_of(std::string_view pointer, std::string_view array) noexcept {
  if (!pointer.starts_with(array) || pointer.size() < array.size() + 2) return false;
  if (pointer[array.size()] != '/') return false;
  return pointer.find_first_not_of("0123456789", array.size() + 1) == std::string_view::npos;
}

// Fails with `Error::Json` "duplicate field `<key>`" for the first
// repetition, in text order, that `counts` accepts.
inline Status refuse_repeated(const std::vector<DuplicateKey>& duplicates,
                              FunctionRef<bool(const DuplicateKey&)> counts) {
  for (const DuplicateKey& d : duplicates) {
    if (counts(d)) return fail(Error::Json("duplicate field `" + d.key + "`"));
  }
  return {};
}

}  // namespace halden::json
