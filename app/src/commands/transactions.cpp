// commands::transactions: the one open transaction of a connection.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::transactions {

CmdResult<Json> begin_transaction(SharedBackend&) { return not_implemented<Json>(); }

CmdResult<std::string> commit_transaction(SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<std::string> rollback_transaction(SharedBackend&) { return not_implemented<std::string>(); }

}  // namespace halden::app::commands::transactions
