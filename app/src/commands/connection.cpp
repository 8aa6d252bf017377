// commands::connection: opening, closing and reporting the one database
// connection.
//
// `open_embedded` opens the engine handle and warms it up before it takes the
// backend mutex, and holds the mutex only to replace the connection (the
// previous handle shuts down there, in order, before the command answers).
// Decision: opening the directory that the embedded connection already has
// open answers the current status and opens nothing. A second handle on one
// directory cannot exist (the engine locks the directory), and reopening
// would shut the open one down for nothing; the same directory is recognised
// by its identity on disk, whatever the spelling of the path.
#include <dirent.h>

#include <filesystem>
#include <mutex>

#include "base/text_scan.h"
#include "commands/commands.h"
#include "engine/engine.h"
#include "remote.h"

namespace halden::app::commands::connection {

namespace {

bool same_directory(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Opens every collection that still has a file of the retired ".dat" layout,
// so that it is recovered before the handle is installed. Every failure is
// ignored: a directory that cannot be listed, an entry that cannot be read,
// a count that fails.
void warm_up(Halden& db, const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(text_scan::utf8_lossy(e->d_name));
  ::closedir(d);
  for (const std::string& name : names) {
    if (name.size() < 4 || !name.ends_with(".dat")) continue;
    (void)db.count(std::string_view(name).substr(0, name.size() - 4), Json::object());
  }
}

}  // namespace

CmdResult<ConnectionStatus> open_embedded(std::string path, SharedBackend& shared) {
  {
    std::lock_guard lock(shared.mutex);
    const EmbeddedConnection* current = shared.backend.embedded();
    if (current != nullptr && same_directory(current->path, path)) return shared.backend.status();
  }
  auto opened = Halden::open(path);
  if (!opened) return std::unexpected("failed to open database: " + opened.error().to_string());
  warm_up(**opened, path);

  std::lock_guard lock(shared.mutex);
  shared.backend.set_embedded({std::move(*opened), path, std::nullopt});
  return shared.backend.status();
}

// Connects and logs in before taking the backend mutex, so a failure leaves
// the current connection exactly as it was; both end by one deadline, the
// command time-out (remote.h). A password without a user name is never used
// and is not kept.
CmdResult<ConnectionStatus> connect_remote(std::string host, std::uint16_t port,
                                           std::optional<std::string> username,
                                           std::optional<std::string> password,
                                           SharedBackend& shared) {
  const remote::Deadline deadline = remote::Deadline::from_now();
  auto socket = remote::open_socket(host, port, deadline);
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
                                                          : std::string_view(),
                                      deadline);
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
