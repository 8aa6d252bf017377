// commands::transactions: the one open transaction of a connection.
//
// Embedded: at most one engine transaction at a time, whose id the backend
// remembers; while it is open, inserts of the local command interpreter are
// recorded in it. Commit and rollback forget the id whatever their outcome.
// Remote: the requests "begin_tx", "commit_tx" and "rollback_tx"; the server
// decides, no local state is read or changed.
#include "commands/backend_access.h"
#include "engine/engine.h"

namespace halden::app::commands::transactions {

namespace {

constexpr std::string_view kNoActiveTransaction = "no active transaction";

}  // namespace

CmdResult<Json> begin_transaction(SharedBackend& backend) {
  return with_backend<Json>(
      backend,
      [](EmbeddedConnection& e) -> CmdResult<Json> {
        if (e.open_tx) return std::unexpected(std::string("transaction already active"));
        e.open_tx = e.db->begin_transaction();
        return Json(JsonObject{{"tx_id", Json(*e.open_tx)}});
      },
      [](RemoteConnection& r) { return remote::data(send(r, remote::Request("begin_tx"))); });
}

namespace {

// Commit and rollback: the held id is forgotten first, whatever the outcome;
// `end` settles the engine's transaction and gives the command's text.
template <class End>
CmdResult<std::string> end_transaction(SharedBackend& backend, std::string_view request,
                                       std::string_view text, End&& end) {
  return with_backend<std::string>(
      backend,
      [&](EmbeddedConnection& e) -> CmdResult<std::string> {
        const auto id = std::exchange(e.open_tx, std::nullopt);
        if (!id) return std::unexpected(std::string(kNoActiveTransaction));
        return end(e, *id);
      },
      [&](RemoteConnection& r) { return remote::fixed_text(send(r, remote::Request(request)), text); });
}

}  // namespace

CmdResult<std::string> commit_transaction(SharedBackend& backend) {
  return end_transaction(backend, "commit_tx", "committed",
                         [](EmbeddedConnection& e, std::uint64_t id) {
                           return from_engine(e.db->commit_transaction(id), "committed");
                         });
}

CmdResult<std::string> rollback_transaction(SharedBackend& backend) {
  return end_transaction(backend, "rollback_tx", "rolled back",
                         [](EmbeddedConnection& e, std::uint64_t id) -> CmdResult<std::string> {
                           e.db->rollback_transaction(id);
                           return std::string("rolled back");
                         });
}

}  // namespace halden::app::commands::transactions
