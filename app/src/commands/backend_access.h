// The backend access rule, in one place for every database command: take the
// backend mutex and hold it until the command has its answer; without a
// connection fail with "not connected"; on an embedded connection call the
// engine handle; on a remote connection send the command's request.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include "commands/commands.h"

namespace halden::app {

// Runs `embedded(EmbeddedConnection&)` under the backend mutex. Remote
// connections are answered by the remote transport, which has not been built
// yet: until then a remote backend answers "not implemented yet".
template <class T, class Embedded>
CmdResult<T> with_backend(SharedBackend& shared, Embedded&& embedded) {
  std::lock_guard lock(shared.mutex);
  DbBackend& backend = shared.backend;
  if (EmbeddedConnection* e = backend.embedded()) return std::forward<Embedded>(embedded)(*e);
  if (backend.remote() != nullptr) return not_implemented<T>();
  return std::unexpected(std::string(kNotConnected));
}

}  // namespace halden::app
