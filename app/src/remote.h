// The remote transport: one JSON request and one JSON reply at a time over
// the TCP socket of the remote connection (`RemoteConnection`, state.h), the
// SCRAM-SHA-256 login carried in two requests, and the ways commands read a
// reply.
//
// ---- Frame (both directions) ------------------------------------------------------
//   offset 0  u32 LE  length n of the payload in bytes
//   offset 4  n       one JSON value as UTF-8 text
// A request is a compact JSON object whose keys keep the order the command
// inserted them: "cmd" first, the command's own keys, "db" last where the
// optional database key applies (`Request`). A reply is one JSON value.
//
// ---- Timing ---------------------------------------------------------------------
// No connect and no write time-out; every read from the socket times out after
// 30 seconds (`kReadTimeout`; a socket on which it cannot be set is used
// without it). A request is written with one gathering write (length and
// payload together, so a small request never waits on the peer's delayed
// acknowledgement), and the socket has TCP_NODELAY.
//
// ---- Exchanges -------------------------------------------------------------------
// `try_send` writes one frame and reads one back. `send_or_reconnect` is what
// commands call, and it writes a command's request at most once:
// - Before the request is written, the held socket is looked at without
//   waiting: when the server has closed it since the last exchange (its end
//   of stream or an error is already there to read) or bytes that no request
//   asked for wait on it, it is closed. A connection without a socket first
//   opens a new one and, when it logged in, logs in again (with the stored
//   password, or the empty text when the user gave none; a connection opened
//   without a user name never logs in). Then the request is written, once.
// - Once any byte of the request was written, nothing is sent again: a
//   failure (a write or read error, the read time-out, a reply cut short, too
//   large or that does not parse) is the command's error, saying what is
//   known of the request's fate, and the socket is closed, so the next
//   command connects again. A request the server may have carried out is
//   never sent twice; the user decides whether to send it again. So a
//   request that gets no reply fails after one read time-out.
// A server that closes the socket between two commands is thus met with a
// new connection and a new login before the next request; one that closes it
// while a request is on its way makes that request's outcome unknown.
//
// Decisions of this transport, where a plain reading would lose the stream or
// the login:
// - A socket whose last exchange failed (a write or read error, a time-out, a
//   short read, a reply that does not parse or is too large, a failed login)
//   is at an unknown place in the stream: it is closed at once and the
//   connection holds no socket. The next command then opens a new one first,
//   so a late reply is never read as the answer to another request.
// - A reply longer than 1 GiB (`kMaxReply`) is refused with "read error: reply
//   too large (<n> bytes)"; the reply buffer grows as bytes arrive instead of
//   being reserved at the announced length.
//
// ---- Failures (texts) ---------------------------------------------------------------
// Of `try_send` (and so of a login step):
//   "write error: <system text>"            a write failed
//   "read error: <system text>"             a read failed, timed out ("Resource
//       temporarily unavailable (os error 11)") or met the end of the stream
//       ("failed to fill whole buffer")
//   "read error: reply too large (<n> bytes)"
//   "invalid response JSON: <parser message>"
// Of a command's request (`send_or_reconnect`), <n> as `duration_text`
// (commands/marrow_conn.h) gives the read time-out:
//   "write error: <system text>: the request did not reach the server whole
//    and was not carried out"              the server acts on whole frames
//       only, and the part it may hold goes with the closed socket
//   "no reply within <n>: the command's outcome is unknown (the server may
//    have carried it out, or may still)"  the read time-out
//   "<read error or invalid response text above>: the reply could not be
//    read, so the command's outcome is unknown (the server may have carried
//    it out)"
//   "reconnect failed: <system text>"       the new connection could not be
//       opened (the command fails, nothing was sent; the next one tries again)
//   "<step> rejected: <error or "rejected">"      a login step refused
//   "<step>: response missing data.payload"       a login step's reply
//   the SCRAM errors of scram.h, and a login step's `try_send` texts
// A login that fails after a reconnect fails the command with its text
// unchanged, the request not sent; `connect_remote` puts "authentication
// failed: " before it.
//
// Not thread-safe: the backend mutex serialises every use of a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "command_args.h"
#include "state.h"

namespace halden::app::remote {

inline constexpr std::chrono::milliseconds kReadTimeout{30'000};
inline constexpr std::uint64_t kMaxReply = std::uint64_t{1} << 30;

// The read time-out given to every new socket. Tests shorten it; the
// application never changes it.
void set_read_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds read_timeout();

// A TCP connection to host and port: every resolved address in turn until one
// accepts. Failure: the system's text (the caller adds its context).
CmdResult<UniqueFd> open_socket(const std::string& host, std::uint16_t port);

// One exchange on `fd`: the request as one frame, one frame back, parsed.
CmdResult<Json> try_send(int fd, const Json& request);

// The exchange commands make, writing the request at most once (see the
// header comment). May replace or close `connection.socket`.
CmdResult<Json> send_or_reconnect(RemoteConnection& connection, const Json& request);

// The SCRAM-SHA-256 login over `fd` (requests "authenticate" and
// "authenticate_continue").
CmdResult<void> authenticate(int fd, std::string_view username, std::string_view password);

// The "payload" text of a login step's reply.
CmdResult<std::string> auth_payload(const Json& reply, std::string_view step);

// ---- building requests ----------------------------------------------------------

// A request object in insertion order, starting with "cmd".
class Request {
 public:
  explicit Request(std::string_view cmd);
  // An empty object, for requests that do not start with "cmd" (SQL).
  Request() = default;

  Request& set(std::string_view key, Json value) {
    object_.push_back_unique(std::string(key), std::move(value));
    return *this;
  }
  // The key only when the value is given.
  template <class T>
  Request& set_if(std::string_view key, const std::optional<T>& value) {
    if (value) set(key, Json(*value));
    return *this;
  }
  // The optional database key: "db" when the name is given and not empty.
  Request& db(const std::optional<std::string>& name);

  // The request; the builder is left empty.
  operator Json() { return Json(std::move(object_)); }

 private:
  JsonObject object_;
};

// A JSON array of texts.
Json text_array(const std::vector<std::string>& texts);

// ---- reading replies (a transport failure passes through unchanged) ---------------

// Whether "ok" is the JSON boolean true.
bool ok(const Json& reply);
// "error" when it is a text, else "unknown error".
std::string reply_error(const Json& reply);

// Fixed-text reply: `text` when "ok" is true, else the reply's error.
CmdResult<std::string> fixed_text(CmdResult<Json> reply, std::string_view text);
// The same, the text at `pointer` replacing `text` when it is a text there.
CmdResult<std::string> fixed_text_or(CmdResult<Json> reply, std::string_view pointer,
                                     std::string_view text);
// Data reply: "data" (null when absent) when "ok" is true, else the error.
CmdResult<Json> data(CmdResult<Json> reply);
// List reply: "data" when it is an array, else [], when "ok" is true.
CmdResult<JsonArray> list(CmdResult<Json> reply);
// Unchecked data reply, "data" as a list of texts; else "invalid response".
CmdResult<std::vector<std::string>> unchecked_texts(CmdResult<Json> reply);
// Unchecked data reply, "/data/count" as an unsigned integer written with
// digits only; else "invalid response".
CmdResult<std::uint64_t> unchecked_count(CmdResult<Json> reply);
// The count at "/data/count", or none (the dashboard's reading).
std::optional<std::uint64_t> count_of(const Json& reply);

}  // namespace halden::app::remote
