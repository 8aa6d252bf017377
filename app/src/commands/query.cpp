// commands::query: the raw command and the local command interpreter.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::query {

CmdResult<Json> execute_raw_command(Json, SharedBackend&) { return not_implemented<Json>(); }

}  // namespace halden::app::commands::query
