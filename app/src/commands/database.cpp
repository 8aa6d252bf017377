// commands::database: the databases of a connection. An embedded data
// directory is one database, "halden"; several databases need a remote server.
#include "commands/backend_access.h"

namespace halden::app::commands::database {

CmdResult<std::vector<std::string>> list_databases(SharedBackend& backend) {
  return with_backend<std::vector<std::string>>(
      backend,
      [](EmbeddedConnection&) -> CmdResult<std::vector<std::string>> {
        return std::vector<std::string>{"halden"};
      },
      [](RemoteConnection& r) {
        return remote::unchecked_texts(send(r, remote::Request("list_databases")));
      });
}

CmdResult<std::string> db_admin(std::string request, std::string name, SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [](EmbeddedConnection&) -> CmdResult<std::string> {
        return std::unexpected(std::string("multiple databases require a Remote Server connection"));
      },
      [&](RemoteConnection& r) {
        // A text "data" (the empty text included) replaces "ok".
        return remote::fixed_text_or(send(r, remote::Request(request).set("name", Json(name))),
                                     "/data", "ok");
      });
}

}  // namespace halden::app::commands::database
