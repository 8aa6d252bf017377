// commands::gannet: the external compiler of stored procedures.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::gannet {

CmdResult<std::optional<std::string>> gannet_detect(std::optional<std::string>) { return not_implemented<std::optional<std::string>>(); }

CmdResult<std::string> gannet_compile(std::string, std::optional<std::string>) { return not_implemented<std::string>(); }

}  // namespace halden::app::commands::gannet
