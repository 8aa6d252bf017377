// The command handler: the one road from the page into the application.
//
// It knows the 50 command names (one table, command_handler.cpp). For a name
// it knows, it reads the command's arguments by key in the table's order
// (command_args.h; the first argument that fails rejects the command before
// any state is touched), calls the body with them and the state it needs, and
// answers with the body's result as JSON or its error text. For any other name
// it answers nothing: the caller rejects the invocation as not found.
//
// The handler keeps no state; it runs the command on the calling thread and
// returns when the command has finished. The shell and the test host call it
// from their two command threads (bridge.h): the key-value server's commands
// one at a time on one, every other command one at a time on the other.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "state.h"

namespace halden::app {

// A command's answer: its JSON result, or its error text.
using CommandReply = std::expected<Json, std::string>;

// Runs the command `name` with the arguments `payload` (an object; anything
// else makes every keyed argument fail). Nothing when `name` is not one of the
// 50 names (compared exactly, byte for byte).
std::optional<CommandReply> handle_command(AppState& state, std::string_view name, Json payload);

// The 50 names, in the table's order.
std::span<const std::string_view> command_names();

}  // namespace halden::app
