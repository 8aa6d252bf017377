// commands::documents: reading and changing the documents of a collection.
// An embedded connection has one database: "db" is not used there.
#include "commands/backend_access.h"
#include "commands/embedded.h"

namespace halden::app::commands::documents {

namespace {

// A number from the engine as {key: n}.
CmdResult<Json> counted(std::string_view key, Result<std::uint64_t> n) {
  // An engine failure becomes its error text; a success wraps the number under `key`, so an insert
  // whose engine answer is 7 answers {"id": 7}.
  if (!n) return std::unexpected(n.error().to_string());
  return Json(JsonObject{{key, Json(*n)}});
}

}  // namespace

namespace embedded {

CmdResult<JsonArray> find(Halden& db, std::string_view collection, const Json& query,
                          const FindOptions& options) {
  // The sorting, skipping and limiting are done by the engine, from the options that
  // find_documents builds.
  return from_engine(db.find_with_options(collection, query, options));
}

CmdResult<Json> insert(Halden& db, std::string_view collection, Json doc) {
  // insert, update and remove differ only in the key that counted() puts the engine's number
  // under: "id", "modified" or "deleted".
  return counted("id", db.insert(collection, std::move(doc)));
}

CmdResult<Json> update(Halden& db, std::string_view collection, const Json& query,
                       const Json& update) {
  return counted("modified", db.update(collection, query, update));
}

CmdResult<Json> remove(Halden& db, std::string_view collection, const Json& query) {
  return counted("deleted", db.remove(collection, query));
}

CmdResult<std::uint64_t> count(Halden& db, std::string_view collection, const Json& query) {
  // Unlike the three above, count answers the bare number, not an object.
  return from_engine(db.count(collection, query));
}

}  // namespace embedded

// Each member, in the object's own order, becomes one sort key. Only the integer -1 means
// descending; every other value means ascending. For example, {"age": -1, "name": "desc"} sorts by
// age descending, then by name ascending.
SortSpec sort_spec_from_object(const JsonObject& sort) {
  SortSpec spec;
  spec.reserve(sort.size());
  for (const JsonMember& m : sort) {
    const bool desc = m.value.is_number() && m.value.is_integer() && m.value.as_i64() == -1;
    spec.push_back(SortKey{m.key, desc ? SortOrder::Desc : SortOrder::Asc});
  }
  return spec;
}

CmdResult<JsonArray> find_documents(FindParams params, std::optional<std::string> db,
                                    SharedBackend& backend) {
  // A missing query becomes the empty object, the same filter that count_documents and the
  // dashboard use.
  Json query = params.query ? std::move(*params.query) : Json::object();
  return with_backend<JsonArray>(
      backend,
      [&](EmbeddedConnection& e) {
        FindOptions options;
        // A sort that is not an object is dropped here, so the embedded find runs unsorted, while
        // the remote side sends that same value on unchanged.
        if (params.sort && params.sort->is_object()) {
          options.sort = sort_spec_from_object(params.sort->as_object());
        }
        // Skip and limit are copied as given, unset values included.
        options.skip = params.skip;
        options.limit = params.limit;
        return embedded::find(*e.db, params.collection, query, options);
      },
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

// `db` only reaches the remote request; the embedded side has one database and ignores it, as in
// every command below.
CmdResult<Json> insert_document(std::string collection, Json doc, std::optional<std::string> db,
                                SharedBackend& backend) {
  return with_backend<Json>(
      backend,
      [&](EmbeddedConnection& e) { return embedded::insert(*e.db, collection, std::move(doc)); },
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
      backend,
      [&](EmbeddedConnection& e) { return embedded::update(*e.db, collection, query, update); },
      [&](RemoteConnection& r) {
        return remote::data(send(r, remote::Request("update")
                                        .set("collection", Json(collection))
                                        .set("query", std::move(query))
                                        .set("update", std::move(update))
                                        .db(db)));
      });
}

CmdResult<Json> delete_documents(std::string collection, Json query, std::optional<std::string> db,
                                 SharedBackend& backend) {
  return with_backend<Json>(
      backend, [&](EmbeddedConnection& e) { return embedded::remove(*e.db, collection, query); },
      [&](RemoteConnection& r) {
        return remote::data(send(r, remote::Request("delete")
                                        .set("collection", Json(collection))
                                        .set("query", std::move(query))
                                        .db(db)));
      });
}

CmdResult<std::uint64_t> count_documents(std::string collection, std::optional<Json> query,
                                         std::optional<std::string> db, SharedBackend& backend) {
  // The same empty-object default as find_documents, built before either side runs so that both
  // get one filter.
  Json filter = query ? std::move(*query) : Json::object();
  return with_backend<std::uint64_t>(
      backend, [&](EmbeddedConnection& e) { return embedded::count(*e.db, collection, filter); },
      [&](RemoteConnection& r) {
        // "ok" is not looked at: only a readable count answers.
        return remote::unchecked_count(send(r, remote::Request("count")
                                                   .set("collection", Json(collection))
                                                   .set("query", std::move(filter))
                                                   .db(db)));
      });
}

}  // namespace halden::app::commands::documents
