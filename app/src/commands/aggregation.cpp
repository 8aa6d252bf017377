// commands::aggregation: running a pipeline over a collection. An embedded
// connection has one database: "db" is not used there.
#include "commands/backend_access.h"
#include "engine/engine.h"

namespace halden::app::commands::aggregation {

CmdResult<JsonArray> run_aggregation(std::string collection, Json pipeline,
                                     std::optional<std::string> db, SharedBackend& backend) {
  return with_backend<JsonArray>(
      backend,
      [&](EmbeddedConnection& e) { return from_engine(e.db->aggregate(collection, pipeline)); },
      [&](RemoteConnection& r) {
        return remote::list(send(r, remote::Request("aggregate")
                                        .set("collection", Json(collection))
                                        .set("pipeline", std::move(pipeline))
                                        .db(db)));
      });
}

}  // namespace halden::app::commands::aggregation
