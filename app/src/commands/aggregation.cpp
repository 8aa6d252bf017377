// commands::aggregation: running a pipeline over a collection.
#include "commands/backend_access.h"

namespace halden::app::commands::aggregation {

CmdResult<JsonArray> run_aggregation(std::string /*collection*/, Json /*pipeline*/,
                                     std::optional<std::string> /*db*/, SharedBackend& backend) {
  return with_backend<JsonArray>(backend,
                                 [](EmbeddedConnection&) { return not_implemented<JsonArray>(); });
}

}  // namespace halden::app::commands::aggregation
