// commands::sql: statements for the remote server's SQL engine.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::sql {

CmdResult<Json> run_sql(std::string, std::optional<Json>, std::optional<std::string>, SharedBackend&) { return not_implemented<Json>(); }

}  // namespace halden::app::commands::sql
