// Support for the pipeline's tests: tables of cases kept as JSON files in
// db/tests/pipeline/fixtures, and compact JSON text for comparing values
// exactly (key order and number texts included, so 2 and 2.0 differ).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.h"
#include "test_support.h"

namespace halden::test {

// The JSON value of a fixture file; a file that is missing or does not parse
// fails the test and gives null.
inline Json fixture(std::string_view name) {
  return parse_json(read_text(std::string(HALDEN_TEST_FIXTURES) + "/" + std::string(name)));
}

inline std::string text(const Json& v) { return json::write(v); }

}  // namespace halden::test
