// commands::marrow: the key-value server browser.
//
// Eight commands over the one `MarrowConn` in `MarrowState`. Each takes the
// state's mutex and holds it across all of its requests (`marrow_connect`
// only to swap the new connection in, after its network work;
// `marrow_exec` after its test for an empty list), so requests and replies
// of two commands never interleave.
//
// Replies, keys in this order:
//   marrow_connect  {"connected": true, "detail": "<host>:<port>", "dbsize": <DBSIZE reply or null>}
//   marrow_status   {"connected": false} | {"connected": true, "detail": "<host>:<port>"}
//   marrow_scan     {"cursor": "<text>", "keys": ["<text>", ...]}
//   marrow_get      {"type": "<text>", "ttl": <integer or null>, "value": {"kind": "<text>", "value": ...}}
//   marrow_set_string, marrow_del, marrow_exec: the reply as it came
//
// A transport failure (commands/marrow_resp.h) leaves the stream at an
// unknown place: a reply cut short, or one that arrives after its time-out,
// would otherwise be read as the answer to the next command. So the command
// drops the connection and fails with the failure's text; later commands say
// "not connected" until the user connects again. An error reply of the
// server keeps the connection. The two discarded failures (DBSIZE when
// connecting, TTL when reading a key) are discarded only when they are the
// server's error replies; a transport failure there fails the command too.
#include <algorithm>
#include <array>
#include <mutex>
#include <span>

#include "commands/commands.h"

namespace halden::app::commands::marrow {

namespace {

// One request on the held connection; a transport failure drops it.
resp::Result<Json> request(MarrowState& state, std::span<const std::string_view> args) {
  auto reply = state.connection->command(args);
  if (!reply && reply.error().transport()) state.connection.reset();
  return reply;
}

CmdResult<Json> text_only(resp::Result<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error().text);
  return std::move(*reply);
}

// Runs `body` under the mutex, or fails with "not connected".
template <class Body>
CmdResult<Json> with_connection(MarrowState& state, Body&& body) {
  std::lock_guard lock(state.mutex);
  if (!state.connection) return std::unexpected(std::string(kNotConnected));
  return body();
}

std::string_view text_of(const Json& v) { return v.is_string() ? v.as_string() : std::string_view(); }

// The elements of an array reply as texts ("" for an element that is not a
// string); anything else gives none.
JsonArray texts(const Json& reply) {
  JsonArray out;
  if (!reply.is_array()) return out;
  out.reserve(reply.as_array().size());
  for (const Json& item : reply.as_array()) out.emplace_back(text_of(item));
  return out;
}

// Texts cut into pairs [first, second]; an odd last one pairs with null.
JsonArray pairs(const Json& reply) {
  JsonArray flat = texts(reply);
  JsonArray out;
  out.reserve((flat.size() + 1) / 2);
  for (std::size_t i = 0; i < flat.size(); i += 2) {
    JsonArray pair;
    pair.push_back(std::move(flat[i]));
    pair.push_back(i + 1 < flat.size() ? std::move(flat[i + 1]) : Json());
    out.emplace_back(std::move(pair));
  }
  return out;
}

// How `marrow_get` reads a value of each type it knows; any other type
// ("none" among them) is shown without a value.
enum class Shape { Reply, Texts, Pairs };
struct TypeRead {
  std::string_view type;
  std::string_view command;               // sent with the key,
  std::span<const std::string_view> tail;  // then these
  Shape shape;
};
constexpr std::string_view kWholeList[] = {"0", "-1"};
constexpr std::string_view kWholeZset[] = {"0", "-1", "WITHSCORES"};
constexpr TypeRead kTypeReads[] = {
    {"string", "GET", {}, Shape::Reply},
    {"hash", "HGETALL", {}, Shape::Pairs},
    {"list", "LRANGE", kWholeList, Shape::Texts},
    {"set", "SMEMBERS", {}, Shape::Texts},
    {"zset", "ZRANGE", kWholeZset, Shape::Pairs},
};

// Compared exactly: "String" is not a string.
const TypeRead* type_read(std::string_view type) {
  for (const TypeRead& t : kTypeReads) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

}  // namespace

CmdResult<Json> marrow_connect(std::string host, std::uint16_t port, MarrowState& state) {
  auto conn = MarrowConn::open(std::move(host), port);
  if (!conn) return std::unexpected(std::move(conn).error());
  constexpr std::array<std::string_view, 1> kPing = {"PING"};
  if (auto pong = conn->command(kPing); !pong) return std::unexpected(std::move(pong).error().text);
  constexpr std::array<std::string_view, 1> kDbsize = {"DBSIZE"};
  Json dbsize;
  if (auto size = conn->command(kDbsize)) {
    dbsize = std::move(*size);
  } else if (size.error().transport()) {
    return std::unexpected(std::move(size).error().text);
  }
  JsonObject reply{{"connected", Json(true)}, {"detail", Json(conn->detail())}};
  reply.push_back_unique("dbsize", std::move(dbsize));
  std::lock_guard lock(state.mutex);
  state.connection = std::move(*conn);  // the previous connection closes only now
  return Json(std::move(reply));
}

CmdResult<void> marrow_disconnect(MarrowState& state) {
  std::lock_guard lock(state.mutex);
  state.connection.reset();
  return {};
}

CmdResult<Json> marrow_status(MarrowState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.connection) return Json(JsonObject{{"connected", Json(false)}});
  return Json(JsonObject{{"connected", Json(true)}, {"detail", Json(state.connection->detail())}});
}

CmdResult<Json> marrow_scan(std::string cursor, std::string pattern, MarrowState& state) {
  return with_connection(state, [&]() -> CmdResult<Json> {
    const std::array<std::string_view, 6> args = {"SCAN", cursor, "MATCH",
                                                  pattern.empty() ? std::string_view("*") : std::string_view(pattern), "COUNT", "300"};
    auto reply = text_only(request(state, args));
    if (!reply) return reply;
    if (!reply->is_array()) return std::unexpected(std::string("unexpected SCAN reply"));
    const JsonArray& parts = reply->as_array();
    JsonObject out;
    out.push_back_unique("cursor", !parts.empty() && parts[0].is_string() ? Json(parts[0].as_string())
                                                                          : Json("0"));
    out.push_back_unique("keys", Json(parts.size() > 1 ? texts(parts[1]) : JsonArray()));
    return Json(std::move(out));
  });
}

CmdResult<Json> marrow_get(std::string key, MarrowState& state) {
  return with_connection(state, [&]() -> CmdResult<Json> {
    const std::array<std::string_view, 2> type_args = {"TYPE", key};
    auto type_reply = text_only(request(state, type_args));
    if (!type_reply) return type_reply;
    const std::string type(type_reply->is_string() ? type_reply->as_string() : "none");

    const std::array<std::string_view, 2> ttl_args = {"TTL", key};
    Json ttl;
    if (auto r = request(state, ttl_args)) {
      if (r->is_number()) ttl = std::move(*r);
    } else if (r.error().transport()) {
      return std::unexpected(std::move(r).error().text);
    }

    std::string_view kind = "none";
    Json value;
    if (const TypeRead* how = type_read(type)) {
      std::array<std::string_view, 5> args = {how->command, key};
      std::copy(how->tail.begin(), how->tail.end(), args.begin() + 2);
      auto r = text_only(request(state, std::span(args.data(), 2 + how->tail.size())));
      if (!r) return r;
      kind = how->type;
      value = how->shape == Shape::Reply ? std::move(*r)
              : how->shape == Shape::Texts ? Json(texts(*r))
                                           : Json(pairs(*r));
    }
    // Built member by member: an initializer list would copy the value.
    JsonObject shown;
    shown.push_back_unique("kind", Json(kind));
    shown.push_back_unique("value", std::move(value));
    JsonObject reply;
    reply.push_back_unique("type", Json(type));
    reply.push_back_unique("ttl", std::move(ttl));
    reply.push_back_unique("value", Json(std::move(shown)));
    return Json(std::move(reply));
  });
}

CmdResult<Json> marrow_set_string(std::string key, std::string value, MarrowState& state) {
  return with_connection(state, [&] {
    const std::array<std::string_view, 3> args = {"SET", key, value};
    return text_only(request(state, args));
  });
}

CmdResult<Json> marrow_del(std::string key, MarrowState& state) {
  return with_connection(state, [&] {
    const std::array<std::string_view, 2> args = {"DEL", key};
    return text_only(request(state, args));
  });
}

CmdResult<Json> marrow_exec(std::vector<std::string> args, MarrowState& state) {
  if (args.empty()) return std::unexpected(std::string("empty command"));
  return with_connection(state, [&] {
    const std::vector<std::string_view> views(args.begin(), args.end());
    return text_only(request(state, views));
  });
}

}  // namespace halden::app::commands::marrow
