// The embedded halves of the database commands: what a command does on an
// open handle, with its result in the command's shape. The command bodies
// (commands/<group>.cpp) call them under the backend mutex, and so does the
// query console's local interpreter (commands/query.cpp), so the console's
// "find", "insert", "update", "delete", "count", "aggregate" and
// "list_collections" answer exactly as the interface's commands do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "command_args.h"
#include "engine/engine.h"

namespace halden::app::commands {

namespace collections::embedded {
std::vector<std::string> list(Halden& db);
}  // namespace collections::embedded

namespace documents::embedded {
CmdResult<JsonArray> find(Halden& db, std::string_view collection, const Json& query,
                          const FindOptions& options);
// {"id": <the new document's id>}
CmdResult<Json> insert(Halden& db, std::string_view collection, Json doc);
// {"modified": <count>}
CmdResult<Json> update(Halden& db, std::string_view collection, const Json& query,
                       const Json& update);
// {"deleted": <count>}
CmdResult<Json> remove(Halden& db, std::string_view collection, const Json& query);
CmdResult<std::uint64_t> count(Halden& db, std::string_view collection, const Json& query);
}  // namespace documents::embedded

namespace aggregation::embedded {
CmdResult<JsonArray> run(Halden& db, std::string_view collection, const Json& pipeline);
}  // namespace aggregation::embedded

}  // namespace halden::app::commands
