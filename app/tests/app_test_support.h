// Helpers of the application's tests: running a command through the handler
// with a JSON payload written as text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "command_handler.h"

namespace halden::app::test {

inline Json parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "bad JSON in test: " << text << ": " << v.error().to_string();
    return Json();
  }
  return std::move(*v);
}

// The reply of a command, or nothing when the handler does not know the name.
inline std::optional<CommandReply> run(AppState& state, std::string_view name,
                                       std::string_view payload = "{}") {
  return handle_command(state, name, parse_json(payload));
}

// The reply as text: "ok <JSON>" or "error <text>", "not found" for an
// unknown name.
inline std::string outcome(AppState& state, std::string_view name,
                           std::string_view payload = "{}") {
  auto r = run(state, name, payload);
  if (!r) return "not found";
  if (*r) return "ok " + json::write(**r);
  return "error " + r->error();
}

}  // namespace halden::app::test
