#include "base/json_record.h"

#include <gtest/gtest.h>

namespace halden {
namespace {

TEST(JsonRecordTest, FindsOnlyTheRecordsOwnMembersAtTheirLevel) {
  struct Case {
    const char* text;
    int level;
    std::optional<std::string> repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", 1, std::nullopt},
      {R"({"a":1,"b":2,"a":3})", 1, "a"},
      {R"({"x":1,"x":2})", 1, std::nullopt},               // not one of ours
      {R"({"a":{"a":1,"a":2}})", 1, std::nullopt},         // nested deeper
      {R"({"n":"a","m":["a","a"]})", 1, std::nullopt},     // values are no names
      {R"({"a\u0062":1,"ab":2})", 1, std::nullopt},       // escaped names match none
      {R"([{"a":1},{"a":2}])", 2, std::nullopt},           // one per record
      {R"([{"a":1},{"b":1,"a":2,"b":3}])", 2, "b"},
      {R"([["a","a"],{"a":"b","b":","}])", 2, std::nullopt},  // array entries hold no names
      {R"([{"s":"{\"a\":1,\"a\":2}"}])", 2, std::nullopt},    // text inside strings
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::repeated_member(c.text, c.level, {"a", "b"}), c.repeated) << c.text;
  }
}

}  // namespace
}  // namespace halden
