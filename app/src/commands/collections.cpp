// commands::collections: listing, creating, dropping and compacting
// collections as wholes. An embedded connection has one database: "db" is
// not used there.
#include "commands/backend_access.h"
#include "commands/embedded.h"

namespace halden::app::commands::collections {

// Returns the engine's collection names directly. The plain vector result means this path has no
// error case of its own.
std::vector<std::string> embedded::list(Halden& db) {
  return db.list_collections();
}

CmdResult<std::vector<std::string>> list_collections(std::optional<std::string> db,
                                                     SharedBackend& backend) {
  // The "db" argument reaches only the remote lambda. The embedded lambda captures nothing, so the
  // embedded path never sees db.
  return with_backend<std::vector<std::string>>(
      backend,
      [](EmbeddedConnection& e) -> CmdResult<std::vector<std::string>> {
        return embedded::list(*e.db);
      },
      [&](RemoteConnection& r) {
        // The request's `.db(db)` receives the optional db, and the server's reply is read by
        // unchecked_texts.
        return remote::unchecked_texts(send(r, remote::Request("list_collections").db(db)));
      });
}

// Both modes answer "collection created" on success. The remote request names the collection under
// "collection", not "name".
CmdResult<std::string> create_collection(std::string name, std::optional<std::string> db,
                                         SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [&](EmbeddedConnection& e) {
        return from_engine(e.db->create_collection(name), "collection created");
      },
      [&](RemoteConnection& r) {
        return remote::fixed_text(
            send(r, remote::Request("create_collection").set("collection", Json(name)).db(db)),
            "collection created");
      });
}

// This mirrors create_collection exactly, answering "collection dropped" on success.
CmdResult<std::string> drop_collection(std::string name, std::optional<std::string> db,
                                       SharedBackend& backend) {
  return with_backend<std::string>(
      backend,
      [&](EmbeddedConnection& e) {
        return from_engine(e.db->drop_collection(name), "collection dropped");
      },
      [&](RemoteConnection& r) {
        return remote::fixed_text(
            send(r, remote::Request("drop_collection").set("collection", Json(name)).db(db)),
            "collection dropped");
      });
}

// There is no "db" parameter here at all. The embedded path reshapes the engine's statistics,
// while the remote path returns the server's data unchanged, so the reply's keys depend on the
// mode.
CmdResult<Json> compact_collection(std::string name, SharedBackend& backend) {
  return with_backend<Json>(
      backend,
      [&](EmbeddedConnection& e) -> CmdResult<Json> {
        auto stats = from_engine(e.db->compact(name));
        // A compaction failure is forwarded as its display text before any statistics are read.
        if (!stats) return std::unexpected(std::move(stats).error());
        // The engine's bytes_before, bytes_after and docs_kept become "old_size", "new_size" and
        // "docs_kept" in the reply.
        return Json(JsonObject{{"old_size", Json(stats->bytes_before)},
                               {"new_size", Json(stats->bytes_after)},
                               {"docs_kept", Json(stats->docs_kept)}});
      },
      [&](RemoteConnection& r) {
        // Never with "db": compaction acts on the server's own collection.
        return remote::data(send(r, remote::Request("compact").set("collection", Json(name))));
      });
}

}  // namespace halden::app::commands::collections
