// commands::database: the databases of a connection. An embedded data
// directory is one database, "halden"; several databases need a remote server.
#include "commands/backend_access.h"

namespace halden::app::commands::database {

CmdResult<std::vector<std::string>> list_databases(SharedBackend& backend) {
  return with_backend<std::vector<std::string>>(
      backend, [](EmbeddedConnection&) -> CmdResult<std::vector<std::string>> {
        return std::vector<std::string>{"halden"};
      });
}

CmdResult<std::string> db_admin(std::string /*request*/, std::string /*name*/,
                                SharedBackend& backend) {
  return with_backend<std::string>(backend, [](EmbeddedConnection&) -> CmdResult<std::string> {
    return std::unexpected(std::string("multiple databases require a Remote Server connection"));
  });
}

}  // namespace halden::app::commands::database
