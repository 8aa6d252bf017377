// commands::collections: listing, creating, dropping and compacting
// collections as wholes.
#include "commands/backend_access.h"

namespace halden::app::commands::collections {

CmdResult<std::vector<std::string>> list_collections(std::optional<std::string> /*db*/,
                                                     SharedBackend& backend) {
  return with_backend<std::vector<std::string>>(backend, [](EmbeddedConnection&) {
    return not_implemented<std::vector<std::string>>();
  });
}

CmdResult<std::string> create_collection(std::string /*name*/, std::optional<std::string> /*db*/,
                                         SharedBackend& backend) {
  return with_backend<std::string>(backend,
                                   [](EmbeddedConnection&) { return not_implemented<std::string>(); });
}

CmdResult<std::string> drop_collection(std::string /*name*/, std::optional<std::string> /*db*/,
                                       SharedBackend& backend) {
  return with_backend<std::string>(backend,
                                   [](EmbeddedConnection&) { return not_implemented<std::string>(); });
}

CmdResult<Json> compact_collection(std::string /*name*/, SharedBackend& backend) {
  return with_backend<Json>(backend, [](EmbeddedConnection&) { return not_implemented<Json>(); });
}

}  // namespace halden::app::commands::collections
