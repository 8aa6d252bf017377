// commands::collections: listing, creating, dropping and compacting
// collections as wholes.
#include "commands/backend_access.h"

namespace halden::app::commands::collections {

CmdResult<std::vector<std::string>> list_collections(std::optional<std::string> db,
                                                     SharedBackend& backend) {
  return with_backend<std::vector<std::string>>(
      backend,
      [](EmbeddedConnection&) { return not_implemented<std::vector<std::string>>(); },
      [&](RemoteConnection& r) {
        return remote::unchecked_texts(send(r, remote::Request("list_collections").db(db)));
      });
}

CmdResult<std::string> create_collection(std::string name, std::optional<std::string> db,
                                         SharedBackend& backend) {
  return with_backend<std::string>(
      backend, [](EmbeddedConnection&) { return not_implemented<std::string>(); },
      [&](RemoteConnection& r) {
        return remote::fixed_text(
            send(r, remote::Request("create_collection").set("collection", Json(name)).db(db)),
            "collection created");
      });
}

CmdResult<std::string> drop_collection(std::string name, std::optional<std::string> db,
                                       SharedBackend& backend) {
  return with_backend<std::string>(
      backend, [](EmbeddedConnection&) { return not_implemented<std::string>(); },
      [&](RemoteConnection& r) {
        return remote::fixed_text(
            send(r, remote::Request("drop_collection").set("collection", Json(name)).db(db)),
            "collection dropped");
      });
}

CmdResult<Json> compact_collection(std::string name, SharedBackend& backend) {
  return with_backend<Json>(
      backend, [](EmbeddedConnection&) { return not_implemented<Json>(); },
      [&](RemoteConnection& r) {
        // Never with "db": compaction acts on the server's own collection.
        return remote::data(send(r, remote::Request("compact").set("collection", Json(name))));
      });
}

}  // namespace halden::app::commands::collections
