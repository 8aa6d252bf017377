// The backend access rule, in one place for every database command: take the
// backend mutex and hold it until the command has its answer; without a
// connection fail with "not connected"; on an embedded connection call the
// engine handle; on a remote connection send the command's request through
// the transport (remote.h), which may replace or close the connection's
// socket.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"
#include "commands/commands.h"
#include "remote.h"

namespace halden::app {

// Runs `embedded(EmbeddedConnection&)` or `remote(RemoteConnection&)` under the
// backend mutex, by the connection held.
template <class T, class Embedded, class Remote>
CmdResult<T> with_backend(SharedBackend& shared, Embedded&& embedded, Remote&& remote) {
  std::lock_guard lock(shared.mutex);
  DbBackend& backend = shared.backend;
  if (EmbeddedConnection* e = backend.embedded()) return std::forward<Embedded>(embedded)(*e);
  if (RemoteConnection* r = backend.remote()) return std::forward<Remote>(remote)(*r);
  return std::unexpected(std::string(kNotConnected));
}

// An engine result as a command result: the error's display text.
template <class T>
CmdResult<T> from_engine(Result<T> r) {
  if (!r) return std::unexpected(r.error().to_string());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// An engine call without a value answered with a fixed text.
inline CmdResult<std::string> from_engine(Status s, std::string_view text) {
  if (!s) return std::unexpected(s.error().to_string());
  return std::string(text);
}

// One remote request, written at most once; a socket the server closed
// between two commands is replaced (and logged in) before it is written.
inline CmdResult<Json> send(RemoteConnection& connection, Json request) {
  return remote::send_or_reconnect(connection, request);
}

}  // namespace halden::app
