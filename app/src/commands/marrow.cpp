// commands::marrow: the key-value server browser.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::marrow {

CmdResult<Json> marrow_connect(std::string, std::uint16_t, MarrowState&) { return not_implemented<Json>(); }

CmdResult<void> marrow_disconnect(MarrowState&) { return not_implemented<void>(); }

CmdResult<Json> marrow_status(MarrowState&) { return not_implemented<Json>(); }

CmdResult<Json> marrow_scan(std::string, std::string, MarrowState&) { return not_implemented<Json>(); }

CmdResult<Json> marrow_get(std::string, MarrowState&) { return not_implemented<Json>(); }

CmdResult<Json> marrow_set_string(std::string, std::string, MarrowState&) { return not_implemented<Json>(); }

CmdResult<Json> marrow_del(std::string, MarrowState&) { return not_implemented<Json>(); }

CmdResult<Json> marrow_exec(std::vector<std::string>, MarrowState&) { return not_implemented<Json>(); }

}  // namespace halden::app::commands::marrow
