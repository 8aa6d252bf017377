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
// One time-out per command, 30 seconds (`kCommandTimeout`): a command's
// connect (when it opens a socket), its login, the write of its request and
// the read of its reply all end by one deadline, set when the command starts
// its exchange. It is not a time-out per system call: bytes that trickle in
// or out do not put it off, so a server that stops reading partway through a
// large request, stops answering, or never answers a connect fails the
// command at that deadline, and the command thread moves on to the next
// command. The dashboard, the one command that makes several requests (one
// per collection), gives each request its own deadline: a server that stops
// ends it one time-out after, while one that answers every request never
// fails it for having many collections. Sockets are non-blocking, and every wait on one is a poll bounded
// by the deadline. Resolving the host's name has no time-out of ours. At the
// quit (`stop_waiting`) every wait in progress ends at once, so a slow
// server never holds the quit up, nor a disconnect queued behind its command
// past that command's deadline. A request is written with
// one gathering write (length and payload together, so a small request
// never waits on the peer's delayed acknowledgement), and the socket has
// TCP_NODELAY.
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
//   failure (a write or read error, the deadline, a reply cut short, too
//   large or that does not parse) is the command's error, saying what is
//   known of the request's fate, and the socket is closed, so the next
//   command connects again. A request the server may have carried out is
//   never sent twice; the user decides whether to send it again. So a
//   request that gets no reply fails at its deadline.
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
//   "write error: the server did not take it whole within <n>"
//                                           the deadline passed with part of
//                                           the request not handed to the system
//   "read error: <system text>"             a read failed or met the end of the
//       stream ("failed to fill whole buffer")
//   "read error: no reply within <n>"       the deadline passed before the
//                                           whole reply came (a login step)
//   "write error: " / "read error: " and "the application is quitting"
//                                           the quit ended the wait (a
//                                           connect's: the text alone, after
//                                           "reconnect failed: ")
//   "read error: reply too large (<n> bytes)"
//   "invalid response JSON: <parser message>"
// Of a command's request (`send_or_reconnect`), <n> as `duration_text`
// (commands/marrow_conn.h) gives the command's time-out:
//   "<write error above>: the request did not reach the server whole and
//    was not carried out"                  the server acts on whole frames
//       only, and the part it may hold goes with the closed socket
//   "no reply within <n>: the command's outcome is unknown (the server may
//    have carried it out, or may still)"  the deadline passed before the
//       whole reply came
//   "<read error or invalid response text above>: the reply could not be
//    read, so the command's outcome is unknown (the server may have carried
//    it out)"
//   "reconnect failed: <system text>"       the new connection could not be
//       opened (the command fails, nothing was sent; the next one tries again)
//   "reconnect failed: no reply from <host>:<port> within <n>"
//                                           the connect was not answered by
//                                           the deadline (likewise)
//   "<step> rejected: <error or "rejected">"      a login step refused
//   "<step>: response missing data.payload"       a login step's reply
//   the SCRAM errors of scram.h, and a login step's `try_send` texts
// A login that fails after a reconnect fails the command with its text
// unchanged, the request not sent; `connect_remote` puts "authentication
// failed: " before it. `connect_remote` has one deadline too, for its connect
// and its login: "connection failed: <system text>" or "connection failed:
// no reply from <host>:<port> within <n>".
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

inline constexpr std::chrono::milliseconds kCommandTimeout{30'000};
inline constexpr std::uint64_t kMaxReply = std::uint64_t{1} << 30;

// The time-out of every command from now on. Tests (and the test host, from
// its command line) shorten it; the application never changes it.
void set_command_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds command_timeout();

// When one command's waits on the server end, and the time-out it came
// from (the failure texts give it).
struct Deadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds timeout;
  // The command time-out from now.
  static Deadline from_now();
};

// Ends every wait on a server, in progress or to come, at once, with "the
// application is quitting": called when the application quits, so that no
// server holds the quit up. Never undone.
void stop_waiting();

// A non-blocking TCP connection to host and port: every resolved address in
// turn until one accepts, by `deadline`. Failure: the system's text, or
// "no reply from <host>:<port> within <n>" (the caller adds its context).
CmdResult<UniqueFd> open_socket(const std::string& host, std::uint16_t port, const Deadline& deadline);

// One exchange on `fd` by `deadline`: the request as one frame, one frame
// back, parsed.
CmdResult<Json> try_send(int fd, const Json& request, const Deadline& deadline);

// The exchange commands make, writing the request at most once (see the
// header comment). May replace or close `connection.socket`.
CmdResult<Json> send_or_reconnect(RemoteConnection& connection, const Json& request);

// The SCRAM-SHA-256 login over `fd` by `deadline` (requests "authenticate"
// and "authenticate_continue").
CmdResult<void> authenticate(int fd, std::string_view username, std::string_view password,
                             const Deadline& deadline);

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
