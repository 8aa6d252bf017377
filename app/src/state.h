// The application's two shared states and the connection status.
//
// `DbBackend` is the one database connection of the application: an embedded
// engine handle opened on a data directory, a remote server reached over TCP,
// or nothing (the initial value). It lives behind the backend mutex
// (`SharedBackend`) for the life of the process; every database command takes
// that mutex for its whole run (the backend access rule), except that opening
// and connecting do their slow work before they take it and hold it only to
// replace the value. `MarrowState` is the key-value server connection behind
// its own mutex. No command takes both mutexes, and the two kinds of command
// run on two threads (bridge.h), so each mutex is what keeps its part safe.
//
// `AppState` gathers the two; the shell and the test host each own one and
// hand it to the command handler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "commands/marrow_conn.h"
#include "unique_fd.h"

namespace halden {

class Halden;  // the engine's database handle

namespace app {

// The reply of `open_embedded`, `connect_remote` and `get_connection_status`.
struct ConnectionStatus {
  bool connected = false;
  std::string mode;    // "embedded", "client" or "disconnected"
  std::string detail;  // the data directory, "[user@]host:port", or ""

  // {"connected", "mode", "detail"} in that order.
  Json to_json() const;
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// The engine opened in this process on a data directory.
struct EmbeddedConnection {
  // The only lasting reference: dropping it shuts the database down in order.
  std::shared_ptr<Halden> db;
  std::string path;                     // as the user gave it
  std::optional<std::uint64_t> open_tx;  // set and cleared by the transaction commands
};

// A remote server reached over TCP.
struct RemoteConnection {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;  // never empty: an empty name is stored as none
  std::optional<std::string> password;  // never empty likewise
  UniqueFd socket;                      // non-blocking; each command's waits on it end
                                        // by the command's deadline (remote.h)
};

class DbBackend {
 public:
  // Not connected.
  DbBackend() = default;

  bool connected() const noexcept { return !std::holds_alternative<std::monostate>(value_); }
  EmbeddedConnection* embedded() noexcept { return std::get_if<EmbeddedConnection>(&value_); }
  RemoteConnection* remote() noexcept { return std::get_if<RemoteConnection>(&value_); }

  ConnectionStatus status() const;

  // Replace the value in place: the previous connection is dropped first (an
  // embedded handle whose last reference this was shuts down here, a remote
  // socket is closed), then the new one is stored.
  void set_embedded(EmbeddedConnection connection);
  void set_remote(RemoteConnection connection);
  void set_not_connected();

 private:
  void drop();

  std::variant<std::monostate, EmbeddedConnection, RemoteConnection> value_;
};

// The backend mutex and the value it guards.
struct SharedBackend {
  std::mutex mutex;
  DbBackend backend;
};

// The key-value server connection (commands/marrow_conn.h): none until
// `marrow_connect` succeeds. The Marrow commands hold the mutex for their whole
// run, across every request they make.
struct MarrowState {
  std::mutex mutex;
  std::optional<MarrowConn> connection;
  // Why a command closed the last connection (its failure text), until the
  // next connect or disconnect; empty when none did.
  std::string lost;
  // The time a connect, a read of a reply or a write of a request may wait
  // for the server, for connections made from now on (set before any command
  // runs; the test host takes a short one from its command line).
  std::chrono::milliseconds read_timeout = MarrowConn::kReadTimeout;
};

// The states the shell hands to the command handler.
struct AppState {
  SharedBackend backend;
  MarrowState marrow;
};

}  // namespace app
}  // namespace halden
