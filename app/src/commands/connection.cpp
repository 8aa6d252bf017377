// commands::connection: opening, closing and reporting the one database
// connection.
#include <mutex>

#include "commands/commands.h"
#include "remote.h"

namespace halden::app::commands::connection {

CmdResult<ConnectionStatus> open_embedded(std::string /*path*/, SharedBackend& /*backend*/) {
  return not_implemented<ConnectionStatus>();
}

// Connects and logs in before taking the backend mutex, so a failure leaves
// the current connection exactly as it was. A password without a user name is
// never used and is not kept.
CmdResult<ConnectionStatus> connect_remote(std::string host, std::uint16_t port,
                                           std::optional<std::string> username,
                                           std::optional<std::string> password,
                                           SharedBackend& shared) {
  auto socket = remote::open_socket(host, port);
  if (!socket) return std::unexpected("connection failed: " + socket.error());
  RemoteConnection connection{std::move(host), port, std::move(username), std::move(password),
                              std::move(*socket)};
  if (connection.username && connection.username->empty()) connection.username.reset();
  if (!connection.username || (connection.password && connection.password->empty())) {
    connection.password.reset();
  }
  if (connection.username) {
    auto login = remote::authenticate(connection.socket.get(), *connection.username,
                                      connection.password ? std::string_view(*connection.password)
                                                          : std::string_view());
    if (!login) return std::unexpected("authentication failed: " + login.error());
  }
  std::lock_guard lock(shared.mutex);
  shared.backend.set_remote(std::move(connection));
  return shared.backend.status();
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
