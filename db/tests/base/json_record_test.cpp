#include "base/json_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halden {
namespace {

// The repetition of "a" or "b" refused in the records of `text`: the top-level
// object (`entries` false) or the objects of the top-level array.
std::optional<std::string> refused(const char* text, bool entries) {
  std::vector<json::DuplicateKey> duplicates;
  EXPECT_TRUE(json::parse(text, {.duplicates = &duplicates})) << text;
  auto r = json::refuse_repeated(duplicates, [&](const json::DuplicateKey& d) {
    const bool record = entries ? json::is_element_of(d.object, "") : d.object.empty();
    return record && json::is_one_of(d.key, {"a", "b"});
  });
  if (r) return std::nullopt;
  return r.error().text();
}

TEST(JsonRecordTest, RefusesOnlyTheRecordsOwnMembersInTheRecords) {
  struct Case {
    const char* text;
    bool entries;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", false, std::nullopt},
      {R"({"a":1,"b":2,"a":3})", false, "duplicate field `a`"},
      {R"({"x":1,"x":2})", false, std::nullopt},                // not one of ours
      {R"({"a":{"a":1,"a":2}})", false, std::nullopt},          // nested deeper
      {R"({"n":"a","m":["a","a"]})", false, std::nullopt},      // values are no names
      {R"({"\u0061":1,"a":2})", false, "duplicate field `a`"},  // names compared unescaped
      {R"([{"a":1},{"a":2}])", true, std::nullopt},             // one per record
      {R"([{"a":1},{"b":1,"a":2,"b":3}])", true, "duplicate field `b`"},
      {R"([{"a":1,"b":2,"b":3,"a":4}])", true, "duplicate field `b`"},  // first in the text
      {R"([["a","a"],{"a":"b","b":","}])", true, std::nullopt},  // array entries hold no names
      {R"([{"s":"{\"a\":1,\"a\":2}"}])", true, std::nullopt},    // text inside strings
      {R"([[{"a":1,"a":2}]])", true, std::nullopt},              // nested deeper
  };
  for (const Case& c : cases) EXPECT_EQ(refused(c.text, c.entries), c.error) << c.text;
}

TEST(JsonRecordTest, ElementPointers) {
  EXPECT_TRUE(json::is_element_of("/0", ""));
  EXPECT_TRUE(json::is_element_of("/12", ""));
  EXPECT_TRUE(json::is_element_of("/indexes/3", "/indexes"));
  const std::pair<const char*, const char*> not_elements[] = {{"", ""},
                                                              {"/", ""},
                                                              {"/a", ""},
                                                              {"/0/1", ""},
                                                              {"/indexes3", "/indexes"},
                                                              {"/indexes/", "/indexes"},
                                                              {"/indexes/3/x", "/indexes"}};
  for (const auto& [pointer, array] : not_elements) {
    EXPECT_FALSE(json::is_element_of(pointer, array)) << pointer;
  }
}

}  // namespace
}  // namespace halden
