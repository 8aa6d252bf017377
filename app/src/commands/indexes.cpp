// commands::indexes: listing, creating and dropping the indexes of a
// collection. Every engine call opens the collection and creates it when it
// does not exist; no request of these commands carries "db".
#include "commands/backend_access.h"
#include "engine/engine.h"

namespace halden::app::commands::indexes {

namespace {

// One fixed-text command: the engine call in embedded mode, the request
// {"cmd": <cmd>, "collection", <key>: <value>} in remote mode.
template <class EngineCall>
CmdResult<std::string> index_command(SharedBackend& backend, std::string_view cmd,
                                     const std::string& collection, std::string_view key,
                                     Json value, std::string_view text, EngineCall&& call) {
  // Dispatches on the backend's mode. Both branches are given the same `text`, so an embedded and
  // a remote call answer with the same wording.
  return with_backend<std::string>(
      backend, [&](EmbeddedConnection& e) { return from_engine(call(*e.db), text); },
      [&](RemoteConnection& r) {
        // The collection goes under "collection" and the caller's single argument under `key`.
        // `value` is moved, so it is consumed by this one request.
        return remote::fixed_text(
            send(r, remote::Request(cmd).set("collection", Json(collection)).set(key, std::move(value))),
            text);
      });
}

}  // namespace

CmdResult<Json> list_indexes(std::string collection, SharedBackend& backend) {
  return with_backend<Json>(
      backend,
      [&](EmbeddedConnection& e) -> CmdResult<Json> {
        // `from_engine` without a text keeps the engine's list of IndexInfo rather than a fixed
        // message.
        auto list = from_engine(e.db->list_indexes(collection));
        // The error is moved out by hand because this result holds a list, not Json, and so cannot
        // be returned as it is.
        if (!list) return std::unexpected(std::move(list).error());
        JsonArray out;
        out.reserve(list->size());
        // Each engine index becomes one JSON object, in the engine's order.
        for (const IndexInfo& info : *list) out.push_back(halden::collection::index_info_to_json(info));
        return Json(std::move(out));
      },
      [&](RemoteConnection& r) -> CmdResult<Json> {
        auto reply = send(r, remote::Request("list_indexes").set("collection", Json(collection)));
        // A successful reply without "data" lists nothing.
        if (reply && remote::ok(*reply) && reply->get("data") == nullptr) return Json::array();
        // `remote::data` yields the reply's "data" or its failure.
        return remote::data(std::move(reply));
      });
}

CmdResult<std::string> create_index(std::string collection, std::string field,
                                    SharedBackend& backend) {
  // The field is sent as one JSON string under "field".
  return index_command(backend, "create_index", collection, "field", Json(field), "index created",
                       [&](Halden& db) { return db.create_index(collection, field); });
}

CmdResult<std::string> create_unique_index(std::string collection, std::string field,
                                           SharedBackend& backend) {
  // Same request shape as `create_index`; only the command name, the engine call and the answer
  // text differ.
  return index_command(backend, "create_unique_index", collection, "field", Json(field),
                       "unique index created",
                       [&](Halden& db) { return db.create_unique_index(collection, field); });
}

CmdResult<std::string> create_composite_index(std::string collection,
                                              std::vector<std::string> fields,
                                              SharedBackend& backend) {
  // Unlike the other creators, the embedded call returns the engine's own text rather than a fixed
  // one.
  return with_backend<std::string>(
      backend,
      [&](EmbeddedConnection& e) { return from_engine(e.db->create_composite_index(collection, fields)); },
      [&](RemoteConnection& r) {
        // The remote text is taken from the reply at "/data/index" when present, otherwise
        // "composite index created". The fields are sent as a text array.
        return remote::fixed_text_or(send(r, remote::Request("create_composite_index")
                                                 .set("collection", Json(collection))
                                                 .set("fields", remote::text_array(fields))),
                                     "/data/index", "composite index created");
      });
}

CmdResult<std::string> create_text_index(std::string collection, std::vector<std::string> fields,
                                         SharedBackend& backend) {
  // The fields go as a text array under "fields", but the answer is the fixed text in both modes.
  return index_command(backend, "create_text_index", collection, "fields",
                       remote::text_array(fields), "text index created",
                       [&](Halden& db) { return db.create_text_index(collection, fields); });
}

CmdResult<std::string> drop_index(std::string collection, std::string index,
                                  SharedBackend& backend) {
  // The index is named by its own key "index", not by field.
  return index_command(backend, "drop_index", collection, "index", Json(index), "index dropped",
                       [&](Halden& db) { return db.drop_index(collection, index); });
}

}  // namespace halden::app::commands::indexes
