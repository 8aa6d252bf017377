// Helpers for readers of records stored as JSON text (the blob store's
// metadata files, the links file).
//
// Repeated members: `json::parse` keeps the later of two members of one name, so readers of
// records whose format makes a repeated member an error ask this scan of the
// text they have already parsed. Only the record's own member names count:
// other members are ignored by those readers, repeated or not. Names are
// compared as written; a name holding an escape matches none.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The first of `names` given twice in one object at nesting level `level` of
// `text` (1: the top-level object; 2: the objects directly inside the
// top-level array or object). Precondition: `text` is valid JSON.
inline std::optional<std::string> repeated_member(std::string_view text, int level,
                                                  std::initializer_list<std::string_view> names) {
  std::vector<bool> seen(names.size(), false);
  std::vector<char> open;  // the containers entered: '{' or '['
  bool expect_name = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::string s;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          s.push_back('\\');
          ++i;
        } else {
          s.push_back(text[i]);
        }
      }
      if (expect_name && static_cast<int>(open.size()) == level) {
        std::size_t k = 0;
        for (std::string_view n : names) {
          if (s == n) {
            if (seen[k]) return s;
            seen[k] = true;
          }
          ++k;
        }
      }
      expect_name = false;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
      expect_name = c == '{';
      if (expect_name && static_cast<int>(open.size()) == level) {
        seen.assign(names.size(), false);  // a new record
      }
    } else if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
    } else if (c == ',') {
      expect_name = !open.empty() && open.back() == '{';
    }
  }
  return std::nullopt;
}

}  // namespace halden::json
