// commands::fs: files the user picked in a native dialog.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::fs {

CmdResult<std::string> read_file_text(std::string) { return not_implemented<std::string>(); }

CmdResult<std::string> read_file_base64(std::string) { return not_implemented<std::string>(); }

CmdResult<void> write_file_base64(std::string, std::string) { return not_implemented<void>(); }

}  // namespace halden::app::commands::fs
