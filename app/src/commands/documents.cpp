// commands::documents: reading and changing the documents of a collection.
#include "commands/backend_access.h"

namespace halden::app::commands::documents {

CmdResult<JsonArray> find_documents(FindParams params, std::optional<std::string> db,
                                    SharedBackend& backend) {
  Json query = params.query ? std::move(*params.query) : Json::object();
  return with_backend<JsonArray>(
      backend, [](EmbeddedConnection&) { return not_implemented<JsonArray>(); },
      [&](RemoteConnection& r) {
        // The sort value goes to the server as given, of whatever kind.
        return remote::list(send(r, remote::Request("find")
                                        .set("collection", Json(params.collection))
                                        .set("query", std::move(query))
                                        .set_if("sort", params.sort)
                                        .set_if("skip", params.skip)
                                        .set_if("limit", params.limit)
                                        .db(db)));
      });
}

CmdResult<Json> insert_document(std::string collection, Json doc, std::optional<std::string> db,
                                SharedBackend& backend) {
  return with_backend<Json>(
      backend, [](EmbeddedConnection&) { return not_implemented<Json>(); },
      [&](RemoteConnection& r) {
        return remote::data(send(r, remote::Request("insert")
                                        .set("collection", Json(collection))
                                        .set("doc", std::move(doc))
                                        .db(db)));
      });
}

CmdResult<Json> update_documents(std::string collection, Json query, Json update,
                                 std::optional<std::string> db, SharedBackend& backend) {
  return with_backend<Json>(
      backend, [](EmbeddedConnection&) { return not_implemented<Json>(); },
      [&](RemoteConnection& r) {
        return remote::data(send(r, remote::Request("update")
                                        .set("collection", Json(collection))
                                        .set("query", std::move(query))
                                        .set("update", std::move(update))
                                        .db(db)));
      });
}

CmdResult<Json> delete_documents(std::string collection, Json query,
                                 std::optional<std::string> db, SharedBackend& backend) {
  return with_backend<Json>(
      backend, [](EmbeddedConnection&) { return not_implemented<Json>(); },
      [&](RemoteConnection& r) {
        return remote::data(send(r, remote::Request("delete")
                                        .set("collection", Json(collection))
                                        .set("query", std::move(query))
                                        .db(db)));
      });
}

CmdResult<std::uint64_t> count_documents(std::string collection, std::optional<Json> query,
                                         std::optional<std::string> db, SharedBackend& backend) {
  Json filter = query ? std::move(*query) : Json::object();
  return with_backend<std::uint64_t>(
      backend, [](EmbeddedConnection&) { return not_implemented<std::uint64_t>(); },
      [&](RemoteConnection& r) {
        // "ok" is not looked at: only a readable count answers.
        return remote::unchecked_count(send(r, remote::Request("count")
                                                   .set("collection", Json(collection))
                                                   .set("query", std::move(filter))
                                                   .db(db)));
      });
}

}  // namespace halden::app::commands::documents
