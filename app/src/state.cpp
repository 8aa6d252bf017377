#include "state.h"

#include <openssl/crypto.h>

#include <utility>

namespace halden::app {

Json ConnectionStatus::to_json() const {
  return Json(JsonObject{{"connected", Json(connected)}, {"mode", Json(mode)}, {"detail", Json(detail)}});
}

ConnectionStatus DbBackend::status() const {
  if (const auto* e = std::get_if<EmbeddedConnection>(&value_)) {
    return {true, "embedded", e->path};
  }
  if (const auto* r = std::get_if<RemoteConnection>(&value_)) {
    std::string detail;
    if (r->username) detail = *r->username + "@";
    detail += r->host + ":" + std::to_string(r->port);
    return {true, "client", std::move(detail)};
  }
  return {false, "disconnected", ""};
}

// Dropping first and storing after keeps the order of the shutdown explicit:
// the previous engine handle (or socket) is gone before the new value lands.
// A remote connection's stored password is wiped before its memory is freed.
void DbBackend::drop() {
  if (auto* r = std::get_if<RemoteConnection>(&value_); r != nullptr && r->password) {
    OPENSSL_cleanse(r->password->data(), r->password->capacity());
  }
  value_.emplace<std::monostate>();
}

void DbBackend::set_embedded(EmbeddedConnection connection) {
  drop();
  value_ = std::move(connection);
}

void DbBackend::set_remote(RemoteConnection connection) {
  if (connection.username && connection.username->empty()) connection.username.reset();
  if (connection.password && connection.password->empty()) connection.password.reset();
  drop();
  value_ = std::move(connection);
}

void DbBackend::set_not_connected() { drop(); }

}  // namespace halden::app
