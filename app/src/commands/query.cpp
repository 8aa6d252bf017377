// commands::query: the raw command of the query console.
//
// Remote: the user's value goes to the server exactly as written (compact
// JSON, the user's key order and number texts) and the server's whole reply
// is the result, whatever its "ok".
//
// Embedded: the local command interpreter maps nine "cmd" names onto the
// embedded halves of the interface's commands (commands/embedded.h) or, for
// "ping", "find_one" and an "insert" inside an open transaction, onto one
// engine call, and answers in the server's shape {"ok": true, "data"}.
// Failures are error texts, never replies with "ok" false:
//   "missing 'cmd' field"       "cmd" missing or not a text
//   "unknown command: <cmd>"    any other name (exact, case-sensitive)
//   "missing 'collection'"      "collection" missing or not a text, for the
//                               commands that name one, before anything else
//   "missing 'doc'" / "missing 'query'" / "missing 'update'" /
//   "missing 'pipeline'"        a required member absent ("query" is tested
//                               before "update")
//   the engine's display text   anything the engine refuses (values are passed
//                               on unchecked; "db" is never read)
// "find" reads its sort, skip and limit with the engine's find-option reader
// (`query::parse_find_options`) over the whole command object. "insert"
// inside an open transaction (the transaction commands) is only recorded
// there and answers "buffered".
#include <algorithm>
#include <functional>

#include "commands/backend_access.h"
#include "commands/embedded.h"

namespace halden::app::commands::query {

namespace {

using Reply = CmdResult<Json>;

Json ok_reply(Json data) { return Json(JsonObject{{"ok", Json(true)}, {"data", std::move(data)}}); }

Json names_json(std::vector<std::string> names) {
  JsonArray out;
  out.reserve(names.size());
  for (std::string& n : names) out.emplace_back(std::move(n));
  return Json(std::move(out));
}

// The member `key`, or an empty object when it is absent.
Json member_or_empty(const Json& command, std::string_view key) {
  const Json* v = command.get(key);
  return v != nullptr ? *v : Json::object();
}

// A command's result as the server's reply {"ok": true, "data": <data>}, the
// data made from the result by `make` (by default the result itself).
template <class T, class Make = std::identity>
Reply ok_reply(CmdResult<T> r, Make&& make = {}) {
  if (!r) return std::unexpected(std::move(r).error());
  return ok_reply(Json(make(std::move(*r))));
}

Reply interpret(EmbeddedConnection& e, const Json& command) {
  const auto cmd = command.get_string("cmd");
  if (!cmd) return std::unexpected(std::string("missing 'cmd' field"));
  const auto collection = command.get_string("collection");

  enum class Op { Ping, ListCollections, Find, Count, Insert, Update, Delete, FindOne, Aggregate };
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"ping", Op::Ping},          {"list_collections", Op::ListCollections},
      {"find", Op::Find},          {"count", Op::Count},
      {"insert", Op::Insert},      {"update", Op::Update},
      {"delete", Op::Delete},      {"find_one", Op::FindOne},
      {"aggregate", Op::Aggregate},
  };
  const auto* found = std::find_if(std::begin(kOps), std::end(kOps),
                                   [&](const auto& entry) { return entry.first == *cmd; });
  if (found == std::end(kOps)) return std::unexpected("unknown command: " + std::string(*cmd));
  const Op op = found->second;

  if (op == Op::Ping) return ok_reply(Json("pong"));
  if (op == Op::ListCollections) return ok_reply(names_json(collections::embedded::list(*e.db)));
  if (!collection) return std::unexpected(std::string("missing 'collection'"));
  // The members each command requires, in the order they are tested.
  auto required = [&](std::string_view key) -> CmdResult<const Json*> {
    const Json* v = command.get(key);
    if (v == nullptr) return std::unexpected("missing '" + std::string(key) + "'");
    return v;
  };

  Halden& db = *e.db;
  switch (op) {
    case Op::Find: {
      const Json query = member_or_empty(command, "query");
      auto options = halden::query::parse_find_options(command);
      if (!options) return std::unexpected(options.error().to_string());
      return ok_reply(documents::embedded::find(db, *collection, query, *options));
    }
    case Op::Count:
      return ok_reply(documents::embedded::count(db, *collection, member_or_empty(command, "query")),
                      [](std::uint64_t n) { return Json(JsonObject{{"count", Json(n)}}); });
    case Op::Insert: {
      const Json* doc = HALDEN_ARG(required("doc"));
      if (e.open_tx) {
        // Buffered in the open transaction; the id it takes is not reported.
        return ok_reply(from_engine(db.tx_insert(*e.open_tx, *collection, *doc)),
                        [](std::uint64_t) { return Json("buffered"); });
      }
      return ok_reply(documents::embedded::insert(db, *collection, *doc));
    }
    case Op::Update: {
      const Json* query = HALDEN_ARG(required("query"));
      const Json* update = HALDEN_ARG(required("update"));
      return ok_reply(documents::embedded::update(db, *collection, *query, *update));
    }
    case Op::Delete: {
      const Json* query = HALDEN_ARG(required("query"));
      return ok_reply(documents::embedded::remove(db, *collection, *query));
    }
    case Op::FindOne:
      return ok_reply(from_engine(db.find_one(*collection, member_or_empty(command, "query"))),
                      [](std::optional<Json> doc) { return doc ? std::move(*doc) : Json(); });
    case Op::Aggregate: {
      const Json* pipeline = HALDEN_ARG(required("pipeline"));
      return ok_reply(aggregation::embedded::run(db, *collection, *pipeline));
    }
    case Op::Ping:
    case Op::ListCollections:
      break;
  }
  return std::unexpected(std::string("unknown command: ") + std::string(*cmd));
}

}  // namespace

CmdResult<Json> execute_raw_command(Json command, SharedBackend& backend) {
  return with_backend<Json>(
      backend, [&](EmbeddedConnection& e) { return interpret(e, command); },
      [&](RemoteConnection& r) { return send(r, std::move(command)); });
}

}  // namespace halden::app::commands::query
