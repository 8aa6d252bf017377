// commands::aggregation: running a pipeline over a collection. An embedded
// connection has one database: "db" is not used there.
#include "commands/backend_access.h"
#include "commands/embedded.h"

namespace halden::app::commands::aggregation {

CmdResult<JsonArray> embedded::run(Halden& db, std::string_view collection, const Json& pipeline) {
  return from_engine(db.aggregate(collection, pipeline));
}

CmdResult<JsonArray> run_aggregation(std::string collection, Json pipeline,
                                     std::optional<std::string> db, SharedBackend& backend) {
  return with_backend<JsonArray>(
      backend, [&](EmbeddedConnection& e) { return embedded::run(*e.db, collection, pipeline); },
      [&](RemoteConnection& r) {
        return remote::list(send(r, remote::Request("aggregate")
                                        .set("collection", Json(collection))
                                        .set("pipeline", std::move(pipeline))
                                        .db(db)));
      });
}

}  // namespace halden::app::commands::aggregation
