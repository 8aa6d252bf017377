// commands::connection: opening, closing and reporting the one database
// connection.
#include <mutex>

#include "commands/commands.h"

namespace halden::app::commands::connection {

CmdResult<ConnectionStatus> open_embedded(std::string /*path*/, SharedBackend& /*backend*/) {
  return not_implemented<ConnectionStatus>();
}

CmdResult<ConnectionStatus> connect_remote(std::string /*host*/, std::uint16_t /*port*/,
                                           std::optional<std::string> /*username*/,
                                           std::optional<std::string> /*password*/,
                                           SharedBackend& /*backend*/) {
  return not_implemented<ConnectionStatus>();
}

void disconnect(SharedBackend& shared) {
  std::lock_guard lock(shared.mutex);
  shared.backend.set_not_connected();
}

ConnectionStatus get_connection_status(SharedBackend& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.backend.status();
}

}  // namespace halden::app::commands::connection
