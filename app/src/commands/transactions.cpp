// commands::transactions: the one open transaction of a connection.
//
// Embedded: at most one engine transaction at a time, whose id the backend
// remembers; while it is open, inserts of the local command interpreter are
// recorded in it. Commit and rollback forget the id whatever their outcome.
// Remote: the requests "begin_tx", "commit_tx" and "rollback_tx"; the server
// decides, no local state is read or changed.
#include "commands/backend_access.h"

namespace halden::app::commands::transactions {

namespace {

constexpr std::string_view kNoActiveTransaction = "no active transaction";

}  // namespace

// The database handle offers no transactions yet: the embedded halves answer
// "not implemented yet" once their own checks have passed.
CmdResult<Json> begin_transaction(SharedBackend& backend) {
  return with_backend<Json>(
      backend,
      [](EmbeddedConnection& e) -> CmdResult<Json> {
        if (e.open_tx) return std::unexpected(std::string("transaction already active"));
        return not_implemented<Json>();
      },
      [](RemoteConnection& r) { return remote::data(send(r, remote::Request("begin_tx"))); });
}

CmdResult<std::string> commit_transaction(SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [](EmbeddedConnection& e) -> CmdResult<std::string> {
        const auto id = std::exchange(e.open_tx, std::nullopt);
        if (!id) return std::unexpected(std::string(kNoActiveTransaction));
        return not_implemented<std::string>();
      },
      [](RemoteConnection& r) {
        return remote::fixed_text(send(r, remote::Request("commit_tx")), "committed");
      });
}

CmdResult<std::string> rollback_transaction(SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [](EmbeddedConnection& e) -> CmdResult<std::string> {
        const auto id = std::exchange(e.open_tx, std::nullopt);
        if (!id) return std::unexpected(std::string(kNoActiveTransaction));
        return not_implemented<std::string>();
      },
      [](RemoteConnection& r) {
        return remote::fixed_text(send(r, remote::Request("rollback_tx")), "rolled back");
      });
}

}  // namespace halden::app::commands::transactions
