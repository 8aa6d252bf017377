// commands::query: the raw command of the query console.
//
// Remote: the user's value goes to the server exactly as written (compact
// JSON, the user's key order and number texts) and the server's whole reply
// is the result, whatever its "ok".
//
// Embedded: the local command interpreter maps nine "cmd" names onto one
// engine call each and answers in the server's shape {"ok": true, "data"}.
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
// over the whole command object. "insert" inside an open transaction (the
// transaction commands) is only recorded there and answers "buffered".
#include <algorithm>

#include "commands/backend_access.h"
#include "engine/engine.h"

namespace halden::app::commands::query {

namespace {

using Reply = CmdResult<Json>;

Json ok_reply(Json data) { return Json(JsonObject{{"ok", Json(true)}, {"data", std::move(data)}}); }

Json count_object(std::string_view key, std::uint64_t n) { return Json(JsonObject{{key, Json(n)}}); }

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

template <class T, class Make>
Reply engine_reply(Result<T> r, Make&& make) {
  if (!r) return std::unexpected(r.error().to_string());
  return ok_reply(make(std::move(*r)));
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
  if (op == Op::ListCollections) return ok_reply(names_json(e.db->list_collections()));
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
      return engine_reply(db.find_with_options(*collection, query, *options),
                          [](std::vector<Json> docs) { return Json(std::move(docs)); });
    }
    case Op::Count:
      return engine_reply(db.count(*collection, member_or_empty(command, "query")),
                          [](std::uint64_t n) { return count_object("count", n); });
    case Op::Insert: {
      const Json* doc = HALDEN_ARG(required("doc"));
      if (e.open_tx) {
        // Buffered in the open transaction; the id it takes is not reported.
        return engine_reply(db.tx_insert(*e.open_tx, *collection, *doc),
                            [](std::uint64_t) { return Json("buffered"); });
      }
      return engine_reply(db.insert(*collection, *doc),
                          [](std::uint64_t id) { return count_object("id", id); });
    }
    case Op::Update: {
      const Json* query = HALDEN_ARG(required("query"));
      const Json* update = HALDEN_ARG(required("update"));
      return engine_reply(db.update(*collection, *query, *update),
                          [](std::uint64_t n) { return count_object("modified", n); });
    }
    case Op::Delete: {
      const Json* query = HALDEN_ARG(required("query"));
      return engine_reply(db.remove(*collection, *query),
                          [](std::uint64_t n) { return count_object("deleted", n); });
    }
    case Op::FindOne:
      return engine_reply(db.find_one(*collection, member_or_empty(command, "query")),
                          [](std::optional<Json> doc) { return doc ? std::move(*doc) : Json(); });
    case Op::Aggregate: {
      const Json* pipeline = HALDEN_ARG(required("pipeline"));
      return engine_reply(db.aggregate(*collection, *pipeline),
                          [](std::vector<Json> docs) { return Json(std::move(docs)); });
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
