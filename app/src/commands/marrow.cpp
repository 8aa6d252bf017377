// commands::marrow: the key-value server browser.
//
// Eight commands over the one `MarrowConn` in `MarrowState`. Each takes the
// state's mutex and holds it across all of its requests (`marrow_connect`
// only to swap the new connection in, after its network work;
// `marrow_exec` after its test for an empty list), so requests and replies
// of two commands never interleave. The transports run them on a command
// thread of their own (bridge.h), so a server that is slow or stopped holds
// up only them, never the database's commands.
//
// Replies, keys in this order:
//   marrow_connect  {"connected": true, "detail": "<host>:<port>", "dbsize": <DBSIZE reply or null>}
//   marrow_status   {"connected": false} | {"connected": true, "detail": "<host>:<port>"},
//                   the first followed by "lost" when a command's failure closed
//                   the last connection: that command's failure text
//   marrow_scan     {"cursor": "<text>", "keys": ["<text>", ...]}, then "binary_keys"
//                   when a key name is not UTF-8
//   marrow_get      {"type": "<text>", "ttl": <integer or null>, "value": {"kind": "<text>", "value": ...}},
//                   the inner object followed by "offset" and "total" (a page of a
//                   list, hash, set or sorted set), "length" and "cut" (a string
//                   read for the page), and "binary" (strings that are not UTF-8)
//   marrow_set_string, marrow_del, marrow_exec: the reply as it came
//
// Byte-exact keys: the page cannot send bytes that are not UTF-8 as text, so
// `marrow_get` and `marrow_del` take the key itself from `key_base64` and
// `marrow_exec` any argument from `args_base64` when given (command_handler.cpp).
// Values the page shows for editing are read whole unless it asks for a page
// (`ValuePage`): a list of 100,000 elements is not a table to render.
//
// A transport failure (commands/marrow_resp.h) leaves the stream at an
// unknown place: a reply cut short (inside a line or inside bulk data), or
// one that arrives after its time-out,
// would otherwise be read as the answer to the next command. So the command
// drops the connection (closing it) and fails with a text that says what is
// known of the request's fate, and that the connection was closed; later
// commands say "not connected" until the user connects again, while
// `marrow_status` names the failure that closed it (a command sent meanwhile
// fails with "not connected", which is not why):
//   "write: <system text>: the command did not reach the server whole and was
//    not carried out; the connection was closed"
//   "the request could not be written within <n> s: the command did not
//    reach the server whole and was not carried out; the connection was
//    closed"
//   "no reply within <n> s: the command's outcome is unknown (the server may
//    have carried it out, or may still); the connection was closed"
//   "<codec text>: the reply could not be read, so the command's outcome is
//    unknown (the server may have carried it out); the connection was closed"
// (<n> as `duration_text` gives it.) A request not written whole never runs:
// the server acts on whole requests only, and the part it holds goes with
// the closed connection. An error reply of the server keeps the connection.
// The two discarded failures (DBSIZE when connecting, TTL when reading a key)
// are discarded only when they are the server's error replies; a transport
// failure there fails the command too. A connect whose PING or DBSIZE gets
// no reply in time fails with "no reply within <n> s".
#include <algorithm>
#include <array>
#include <mutex>
#include <span>

#include "base/text_scan.h"
#include "base64.h"
#include "commands/commands.h"

namespace halden::app::commands::marrow {

namespace {

constexpr std::string_view kClosed = "; the connection was closed";

// The text of a transport failure of a request sent over a connection with
// that time-out: what is known of the request's fate.
std::string lost_text(const resp::Failure& failure, std::chrono::milliseconds read_timeout) {
  constexpr std::string_view kNotRun = ": the command did not reach the server whole and was not carried out";
  if (failure.text.starts_with("write: ") && failure.timed_out) {
    return text_concat("the request could not be written within ", duration_text(read_timeout), kNotRun, kClosed);
  }
  if (failure.text.starts_with("write: ")) return text_concat(failure.text, kNotRun, kClosed);
  if (failure.timed_out) {
    return text_concat("no reply within ", duration_text(read_timeout),
                       ": the command's outcome is unknown (the server may have carried it out, or may still)", kClosed);
  }
  return text_concat(failure.text,
                     ": the reply could not be read, so the command's outcome is unknown (the server may have carried it out)",
                     kClosed);
}

// One request on the held connection; a transport failure drops it.
resp::Result<resp::Reply> send(MarrowState& state, std::span<const std::string_view> args) {
  auto reply = state.connection->exchange(args);
  if (!reply && reply.error().transport()) {
    reply.error().text = lost_text(reply.error(), state.connection->read_timeout());
    state.connection.reset();
    state.lost = reply.error().text;
  }
  return reply;
}

// The same, the reply as JSON.
CmdResult<Json> request(MarrowState& state, std::span<const std::string_view> args) {
  auto reply = send(state, args);
  if (!reply) return std::unexpected(std::move(reply).error().text);
  return resp::to_json(*reply);
}

CmdResult<resp::Reply> bytes_only(resp::Result<resp::Reply> reply) {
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

const std::vector<resp::Reply> kNoItems;

// The elements of an array reply; anything else gives none.
const std::vector<resp::Reply>& items_of(const resp::Reply& reply) {
  return reply.kind == resp::Reply::Kind::Array ? reply.items : kNoItems;
}

// Reply strings as JSON texts ("" for an element that is not a string). A
// string that is not UTF-8 reaches the page with U+FFFD in place of its
// faulty bytes, so saving that text back would change it: each such string
// is noted in `binary` as {"at": <JSON pointer into the value>, "length":
// <its byte count>}.
class Texts {
 public:
  // `at` gives the JSON pointer; called only for a string that is noted.
  // `whole` is the byte count of the whole string when `r` holds only its
  // start (a string read for the page), so that the note gives its real size.
  template <class At>
  Json text(const resp::Reply& r, At&& at, std::optional<std::uint64_t> whole = std::nullopt) {
    if (!r.is_text()) return Json("");
    if (r.exact_text()) return Json(std::string_view(r.bytes));
    JsonObject note;
    note.push_back_unique("at", Json(at()));
    note.push_back_unique("length", Json(whole.value_or(static_cast<std::uint64_t>(r.bytes.size()))));
    binary_.emplace_back(std::move(note));
    return Json(text_scan::utf8_lossy(r.bytes));
  }

  // Adds "binary" to `value` when any string was noted.
  void add_to(JsonObject& value) {
    if (!binary_.empty()) value.push_back_unique("binary", Json(std::move(binary_)));
  }

 private:
  JsonArray binary_;
};

std::string pointer(std::size_t index) { return "/" + std::to_string(index); }

// Elements [from, to) of `items` as texts.
JsonArray texts(std::span<const resp::Reply> items, Texts& notes) {
  JsonArray out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.push_back(notes.text(items[i], [&] { return pointer(i); }));
  }
  return out;
}

// Texts cut into pairs [first, second]; an odd last one pairs with null.
JsonArray pairs(std::span<const resp::Reply> items, Texts& notes) {
  JsonArray out;
  out.reserve((items.size() + 1) / 2);
  for (std::size_t i = 0; i < items.size(); i += 2) {
    JsonArray pair;
    pair.push_back(notes.text(items[i], [&] { return pointer(i / 2) + "/0"; }));
    pair.push_back(i + 1 < items.size() ? notes.text(items[i + 1], [&] { return pointer(i / 2) + "/1"; })
                                        : Json());
    out.emplace_back(std::move(pair));
  }
  return out;
}

// How `marrow_get` reads a value of each type it knows; any other type
// ("none" among them, and streams) is shown without a value.
//   whole:  the command that reads the whole value (sent with the key, then
//           `tail`);
//   size:   for a page, the command that counts the elements, when `ranged`
//           reads a page by position (list, sorted set); hashes and sets are
//           read whole and the page cut here, since the server has no
//           positions for them.
enum class Shape { Reply, Texts, Pairs };
struct TypeRead {
  std::string_view type;
  std::string_view command;
  std::span<const std::string_view> tail;
  Shape shape;
  std::string_view size;    // "" for none
  bool ranged;              // `command` key start stop [tail after the range]
};
constexpr std::string_view kWholeList[] = {"0", "-1"};
constexpr std::string_view kWholeZset[] = {"0", "-1", "WITHSCORES"};
constexpr TypeRead kTypeReads[] = {
    {"string", "GET", {}, Shape::Reply, "", false},
    {"hash", "HGETALL", {}, Shape::Pairs, "", false},
    {"list", "LRANGE", kWholeList, Shape::Texts, "LLEN", true},
    {"set", "SMEMBERS", {}, Shape::Texts, "", false},
    {"zset", "ZRANGE", kWholeZset, Shape::Pairs, "ZCARD", true},
};

// Compared exactly: "String" is not a string.
const TypeRead* type_read(std::string_view type) {
  for (const TypeRead& t : kTypeReads) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// The bytes of a string the page is shown, at most: a longer one is shown
// cut, read-only (a text box holding more stops answering the keyboard).
constexpr std::size_t kShownStringBytes = std::size_t{256} << 10;

// `bytes` cut to at most `limit` bytes without splitting a UTF-8 sequence at
// the cut, when that leaves valid UTF-8.
void cut_string(std::string& bytes, std::size_t limit) {
  bytes.resize(std::min(bytes.size(), limit));
  for (std::size_t back = 0; back < 4 && back < bytes.size(); ++back) {
    if (text_scan::valid_utf8(std::string_view(bytes).substr(0, bytes.size() - back))) {
      bytes.resize(bytes.size() - back);
      return;
    }
  }
}

// A string's reply as the value: a string (noted when not UTF-8, with the
// whole string's length when given), anything else (null) as it came.
Json string_value(const resp::Reply& r, Texts& notes, std::optional<std::uint64_t> whole = std::nullopt) {
  return r.is_text() ? notes.text(r, [] { return std::string(); }, whole) : resp::to_json(r);
}

std::int64_t integer_of(const resp::Reply& r) { return r.kind == resp::Reply::Kind::Integer ? r.integer : 0; }

}  // namespace

CmdResult<Json> marrow_connect(std::string host, std::uint16_t port, MarrowState& state) {
  auto conn = MarrowConn::open(std::move(host), port, state.read_timeout);
  if (!conn) return std::unexpected(std::move(conn).error());
  // A server that accepts and then says nothing (a stopped process: the
  // system accepts for it) is told as such.
  const auto failed = [&](resp::Failure f) {
    return f.timed_out ? "no reply within " + duration_text(state.read_timeout) : std::move(f.text);
  };
  constexpr std::array<std::string_view, 1> kPing = {"PING"};
  if (auto pong = conn->command(kPing); !pong) return std::unexpected(failed(std::move(pong).error()));
  constexpr std::array<std::string_view, 1> kDbsize = {"DBSIZE"};
  Json dbsize;
  if (auto size = conn->command(kDbsize)) {
    dbsize = std::move(*size);
  } else if (size.error().transport()) {
    return std::unexpected(failed(std::move(size).error()));
  }
  JsonObject reply{{"connected", Json(true)}, {"detail", Json(conn->detail())}};
  reply.push_back_unique("dbsize", std::move(dbsize));
  std::lock_guard lock(state.mutex);
  state.connection = std::move(*conn);  // the previous connection closes only now
  state.lost.clear();
  return Json(std::move(reply));
}

CmdResult<void> marrow_disconnect(MarrowState& state) {
  std::lock_guard lock(state.mutex);
  state.connection.reset();
  state.lost.clear();
  return {};
}

CmdResult<Json> marrow_status(MarrowState& state) {
  std::lock_guard lock(state.mutex);
  if (!state.connection) {
    JsonObject reply{{"connected", Json(false)}};
    if (!state.lost.empty()) reply.push_back_unique("lost", Json(state.lost));
    return Json(std::move(reply));
  }
  return Json(JsonObject{{"connected", Json(true)}, {"detail", Json(state.connection->detail())}});
}

CmdResult<Json> marrow_scan(std::string cursor, std::string pattern, MarrowState& state) {
  return with_connection(state, [&]() -> CmdResult<Json> {
    const std::array<std::string_view, 6> args = {"SCAN", cursor, "MATCH",
                                                  pattern.empty() ? std::string_view("*") : std::string_view(pattern), "COUNT", "300"};
    auto reply = bytes_only(send(state, args));
    if (!reply) return std::unexpected(std::move(reply).error());
    if (reply->kind != resp::Reply::Kind::Array) return std::unexpected(std::string("unexpected SCAN reply"));
    const std::vector<resp::Reply>& parts = reply->items;
    JsonObject out;
    out.push_back_unique("cursor", !parts.empty() && parts[0].is_text() ? resp::to_json(parts[0]) : Json("0"));
    // A key name that is not UTF-8 is listed with U+FFFD, and its bytes are
    // given in "binary_keys" ({"at": <index>, "base64": <the name's bytes>}),
    // so that the page can act on the key itself.
    JsonArray keys, binary_keys;
    if (parts.size() > 1) {
      for (const resp::Reply& k : items_of(parts[1])) {
        if (k.is_text() && !k.exact_text()) {
          JsonObject raw;
          raw.push_back_unique("at", Json(static_cast<std::uint64_t>(keys.size())));
          raw.push_back_unique("base64", Json(base64::encode(k.bytes)));
          binary_keys.emplace_back(std::move(raw));
        }
        keys.push_back(resp::to_json(k.is_text() ? k : resp::Reply{.kind = resp::Reply::Kind::Simple}));
      }
    }
    out.push_back_unique("keys", Json(std::move(keys)));
    if (!binary_keys.empty()) out.push_back_unique("binary_keys", Json(std::move(binary_keys)));
    return Json(std::move(out));
  });
}

CmdResult<Json> marrow_get(std::string key, std::optional<ValuePage> page, MarrowState& state) {
  return with_connection(state, [&]() -> CmdResult<Json> {
    const std::array<std::string_view, 2> type_args = {"TYPE", key};
    auto type_reply = bytes_only(send(state, type_args));
    if (!type_reply) return std::unexpected(std::move(type_reply).error());
    const std::string type(type_reply->is_text() ? resp::to_json(*type_reply).as_string() : "none");

    const std::array<std::string_view, 2> ttl_args = {"TTL", key};
    Json ttl;
    if (auto r = send(state, ttl_args)) {
      if (r->kind == resp::Reply::Kind::Integer) ttl = Json(static_cast<long long>(r->integer));
    } else if (r.error().transport()) {
      return std::unexpected(std::move(r).error().text);
    }

    JsonObject shown;
    Texts notes;
    const TypeRead* how = type_read(type);
    shown.push_back_unique("kind", Json(how != nullptr ? how->type : "none"));
    if (how == nullptr) {
      shown.push_back_unique("value", Json());
    } else if (how->shape == Shape::Reply && page) {
      // A string: its length, and at most kShownStringBytes of it.
      const std::array<std::string_view, 2> len_args = {"STRLEN", key};
      auto length = bytes_only(send(state, len_args));
      if (!length) return std::unexpected(std::move(length).error());
      const std::string last = std::to_string(kShownStringBytes - 1);
      const std::array<std::string_view, 4> range_args = {"GETRANGE", key, "0", last};
      auto r = bytes_only(send(state, range_args));
      if (!r) return std::unexpected(std::move(r).error());
      const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer_of(*length)));
      const bool cut = r->is_text() && total > r->bytes.size();
      if (cut) cut_string(r->bytes, kShownStringBytes);
      shown.push_back_unique("value", string_value(*r, notes, std::max<std::uint64_t>(total, r->bytes.size())));
      shown.push_back_unique("length", Json(total));
      if (cut) shown.push_back_unique("cut", Json(true));
    } else if (how->shape == Shape::Reply) {
      const std::array<std::string_view, 2> args = {how->command, key};
      auto r = bytes_only(send(state, args));
      if (!r) return std::unexpected(std::move(r).error());
      shown.push_back_unique("value", string_value(*r, notes));
    } else {
      const std::size_t per = how->shape == Shape::Pairs ? 2 : 1;
      std::uint64_t total = 0;
      resp::Reply read;
      if (page && how->ranged) {
        const std::array<std::string_view, 2> size_args = {how->size, key};
        auto size = bytes_only(send(state, size_args));
        if (!size) return std::unexpected(std::move(size).error());
        total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, integer_of(*size)));
        if (page->count > 0 && page->offset < total) {
          const std::string start = std::to_string(page->offset);
          const std::string stop = std::to_string(page->offset + std::min(page->count, total - page->offset) - 1);
          std::array<std::string_view, 5> args = {how->command, key, start, stop};
          const std::size_t extra = how->tail.size() - 2;  // what follows "0", "-1"
          std::copy(how->tail.begin() + 2, how->tail.end(), args.begin() + 4);
          auto r = bytes_only(send(state, std::span(args.data(), 4 + extra)));
          if (!r) return std::unexpected(std::move(r).error());
          read = std::move(*r);
        }
      } else {
        std::array<std::string_view, 5> args = {how->command, key};
        std::copy(how->tail.begin(), how->tail.end(), args.begin() + 2);
        auto r = bytes_only(send(state, std::span(args.data(), 2 + how->tail.size())));
        if (!r) return std::unexpected(std::move(r).error());
        read = std::move(*r);
      }
      std::span<const resp::Reply> items(items_of(read));
      if (page && !how->ranged) {
        // Read whole: the page is cut from it.
        total = (items.size() + per - 1) / per;
        const std::size_t from = std::min<std::uint64_t>(page->offset, total) * per;
        items = items.subspan(from, std::min<std::size_t>(items.size() - from, page->count * per));
      }
      shown.push_back_unique("value", Json(how->shape == Shape::Pairs ? pairs(items, notes) : texts(items, notes)));
      if (page) {
        shown.push_back_unique("offset", Json(page->offset));
        shown.push_back_unique("total", Json(total));
      }
    }
    notes.add_to(shown);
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
    return request(state, args);
  });
}

CmdResult<Json> marrow_del(std::string key, MarrowState& state) {
  return with_connection(state, [&] {
    const std::array<std::string_view, 2> args = {"DEL", key};
    return request(state, args);
  });
}

CmdResult<Json> marrow_exec(std::vector<std::string> args, MarrowState& state) {
  if (args.empty()) return std::unexpected(std::string("empty command"));
  return with_connection(state, [&] {
    const std::vector<std::string_view> views(args.begin(), args.end());
    return request(state, views);
  });
}

}  // namespace halden::app::commands::marrow
