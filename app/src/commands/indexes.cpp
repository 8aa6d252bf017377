// commands::indexes: listing, creating and dropping the indexes of a collection.
// Not built yet: every body answers "not implemented yet".
#include "commands/commands.h"

namespace halden::app::commands::indexes {

CmdResult<Json> list_indexes(std::string, SharedBackend&) { return not_implemented<Json>(); }

CmdResult<std::string> create_index(std::string, std::string, SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<std::string> create_unique_index(std::string, std::string, SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<std::string> create_composite_index(std::string, std::vector<std::string>, SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<std::string> create_text_index(std::string, std::vector<std::string>, SharedBackend&) { return not_implemented<std::string>(); }

CmdResult<std::string> drop_index(std::string, std::string, SharedBackend&) { return not_implemented<std::string>(); }

}  // namespace halden::app::commands::indexes
