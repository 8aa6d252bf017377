// commands::sql: statements for the remote server's SQL engine. The statement
// and its parameters go to the server unchanged and its whole reply is the
// result, also when its "ok" is false (the SQL views read it). There is no
// SQL engine in embedded mode.
#include "commands/backend_access.h"

namespace halden::app::commands::sql {

namespace {

constexpr std::string_view kEmbeddedRefusal =
    "SQL runs on a server's SQL engine — connect to a Remote Server (with HALDEN_SQL enabled) to "
    "use the SQL editor.";

}  // namespace

CmdResult<Json> run_sql(std::string sql, std::optional<Json> params, std::optional<std::string> db,
                        SharedBackend& backend) {
  return with_backend<Json>(
      backend,
      [](EmbeddedConnection&) -> CmdResult<Json> {
        return std::unexpected(std::string(kEmbeddedRefusal));
      },
      [&](RemoteConnection& r) {
        return send(r, remote::Request()
                           .set("engine", Json("sql"))
                           .set("cmd", Json("sql"))
                           .set("sql", Json(std::move(sql)))
                           .set_if("params", params)
                           .db(db));
      });
}

}  // namespace halden::app::commands::sql
