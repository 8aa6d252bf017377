/*
 * Carries one length-prefixed JSON request and one reply at a time over a non-blocking socket,
 * every wait bounded by one per-command deadline and by a process-wide stop pipe. Writes go
 * through write_frame and reads through read_exact and read_frame; each turns a would-block result
 * into a poll in wait_ready. exchange_once and try_send pair a write with a read and differ only
 * in how their failures read. send_or_reconnect drops a stale idle socket, reconnects and logs in
 * again when it holds none, writes once, and drops the socket after any failure. The rest builds
 * requests and reads the "ok", "error" and "data" members of replies.
 */
#include "remote.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "commands/marrow_conn.h"
#include "os_text.h"
#include "scram.h"
#include "socket_wait.h"

namespace halden::app::remote {

namespace {

using socket_wait::Clock;
using socket_wait::Waited;

// Kept as a millisecond count in an atomic so that set_command_timeout and Deadline::from_now may
// run on different threads; relaxed order is used because no other data is published with it.
std::atomic<std::int64_t> g_timeout_ms{kCommandTimeout.count()};

// A pipe whose read end becomes readable, for good, at `stop_waiting`; every
// wait on a server also waits for it. Without it (the pipe could not be
// made) the waits end at their deadlines only.
struct StopPipe {
  // Both ends stay -1 when pipe2 fails.
  int read = -1;
  int write = -1;
  StopPipe() {
    int p[2];
    // O_NONBLOCK keeps stop_waiting's write from blocking, even when repeated calls have filled
    // the pipe.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      read = p[0];
      write = p[1];
    }
  }
};

StopPipe& stop_pipe() {
  // A function-local static: the pipe is made once, on first use, with thread-safe initialisation,
  // and never closed.
  static StopPipe pipe;
  return pipe;
}

std::string eof_text() { return "failed to fill whole buffer"; }
constexpr std::string_view kQuitting = "the application is quitting";

void set_socket_options(int fd) {
  // The result is ignored: without TCP_NODELAY the exchange still works, and only small frames may
  // be held back.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A failed read or write: its text, and whether the command's deadline
// passed first.
struct IoFailure {
  std::string text;
  bool timed_out = false;
};

// Waits until `fd` is ready for `events`: no failure, or the one that ended
// the wait (the deadline, the quit, a failed poll), its text after `what`.
std::optional<IoFailure> wait_ready(int fd, short events, const Deadline& deadline, std::string_view what) {
  // The stop pipe's read end is polled along with the socket, so the quit wakes the wait.
  switch (socket_wait::wait_for(fd, events, deadline.at, stop_pipe().read)) {
    case Waited::ready:
      return std::nullopt;
    case Waited::timed_out:
      // The text is left empty because each caller writes its own time-out wording from the
      // deadline.
      return IoFailure{"", true};
    case Waited::stopped:
      return IoFailure{text_concat(what, kQuitting)};
    case Waited::failed:
      break;
  }
  // Only a failed poll falls through to here, and errno still holds its error.
  return IoFailure{text_concat(what, os_text(errno))};
}

// Reads exactly `n` bytes into `out` by `deadline`, or fails with the read's
// text (empty with `timed_out`).
std::expected<void, IoFailure> read_exact(int fd, char* out, std::size_t n, const Deadline& deadline) {
  std::size_t got = 0;
  while (got < n) {
    // MSG_DONTWAIT keeps this recv from blocking whatever the socket's mode. A would-block result
    // becomes a poll bounded by the same deadline, so the deadline covers the whole read, not each
    // call.
    const ssize_t r = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      // recv returns 0 only at the peer's end of stream, so this frame was cut short.
      return std::unexpected(IoFailure{"read error: " + eof_text()});
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto failure = wait_ready(fd, POLLIN, deadline, "read error: ")) {
        return std::unexpected(std::move(*failure));
      }
    } else if (errno != EINTR) {
      return std::unexpected(IoFailure{"read error: " + os_text(errno)});
    }
  }
  return {};
}

// Writes every byte of the two parts by `deadline`, in one call where the
// system takes them. A failure leaves the request not handed over whole.
std::expected<void, IoFailure> write_frame(int fd, std::string_view payload, const Deadline& deadline) {
  // The header holds a 32-bit length, so a payload longer than 0xFFFFFFFF bytes cannot be framed.
  if (payload.size() > 0xFFFFFFFFull) {
    return std::unexpected(
        IoFailure{text_concat("write error: request too large (", payload.size(), " bytes)")});
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  // The length is little-endian: a 300-byte payload (0x012C) gives the header bytes 2C 01 00 00.
  char header[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
  // The const_cast only fits iovec's type; sendmsg reads the buffers it sends and does not write
  // them.
  iovec parts[2] = {{header, sizeof header},
                    {const_cast<char*>(payload.data()), payload.size()}};
  // `first` indexes the first part not yet wholly sent; every part before it is done.
  std::size_t first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = 2 - first;
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of SIGPIPE, whose default action
    // ends the process.
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return std::unexpected(IoFailure{"write error: " + os_text(errno)});
      }
      if (auto failure = wait_ready(fd, POLLOUT, deadline, "write error: ")) {
        if (failure->timed_out) {
          // The empty time-out text is replaced with wording that says the request was only partly
          // handed over.
          failure->text = "write error: the server did not take it whole within " +
                          duration_text(deadline.timeout);
        }
        return std::unexpected(std::move(*failure));
      }
      continue;
    }
    auto left = static_cast<std::size_t>(w);
    // Skips the parts this write finished, then trims the part it stopped inside. With a 4-byte
    // header and a 100-byte payload, w = 10 finishes the header (left 6) and moves the payload's
    // start on by 6, leaving 94. An empty payload's zero-length part ends the loop as soon as the
    // header is sent.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

// One frame's payload. The buffer grows as bytes arrive, so a length that
// announces more than the peer sends costs nothing up front.
std::expected<std::string, IoFailure> read_frame(int fd, const Deadline& deadline) {
  unsigned char header[4];
  if (auto r = read_exact(fd, reinterpret_cast<char*>(header), sizeof header, deadline); !r) {
    return std::unexpected(std::move(r).error());
  }
  // Decoded the same little-endian way write_frame encodes it.
  const std::uint64_t n = std::uint64_t{header[0]} | (std::uint64_t{header[1]} << 8) |
                          (std::uint64_t{header[2]} << 16) | (std::uint64_t{header[3]} << 24);
  // Checked before any buffer is made, so an oversized announced length allocates nothing.
  if (n > kMaxReply)
    return std::unexpected(IoFailure{text_concat("read error: reply too large (", n, " bytes)")});
  constexpr std::size_t kFirstChunk = 64 * 1024;
  std::string payload;
  std::size_t filled = 0;
  while (filled < n) {
    // Each round doubles what is filled, at least 64 KiB and at most n, and read_exact fills only
    // the new part. For n = 200000 the sizes are 65536, 131072, then 200000.
    const std::size_t size = std::min<std::size_t>(n, std::max(kFirstChunk, 2 * filled));
    payload.resize(size);
    if (auto r = read_exact(fd, payload.data() + filled, size - filled, deadline); !r) {
      return std::unexpected(std::move(r).error());
    }
    filled = size;
  }
  return payload;
}

// One frame back, parsed.
std::expected<Json, IoFailure> read_reply(int fd, const Deadline& deadline) {
  auto payload = read_frame(fd, deadline);
  if (!payload) return std::unexpected(std::move(payload).error());
  auto value = json::parse(*payload);
  // A payload that does not parse fails like a read, so callers drop the socket as they do after
  // any other failure.
  if (!value) return std::unexpected(IoFailure{"invalid response JSON: " + value.error().text()});
  return std::move(*value);
}

// Whether the idle socket, between two requests, can no longer take one:
// the server has closed it or it failed (its end of stream or its error is
// already there to read), or bytes that no request asked for wait on it
// (the stream is at an unknown place). Looked at without waiting and
// without taking anything from the socket.
bool idle_socket_is_stale(int fd) {
  char byte = 0;
  for (;;) {
    // MSG_PEEK leaves any byte in the socket, and MSG_DONTWAIT makes the look return at once.
    const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    // Only a would-block result means an idle, healthy socket. r == 0 (end of stream), r > 0
    // (bytes no request asked for) and any other error all count as stale.
    return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// A command's request on `fd`, written once; a failure says what is known
// of the request's fate (see the header comment).
CmdResult<Json> exchange_once(int fd, const Json& request, const Deadline& deadline) {
  // Any write failure, the deadline included, is reported as a request that was not carried out.
  if (auto w = write_frame(fd, json::write(request), deadline); !w) {
    return std::unexpected(std::move(w).error().text +
                           ": the request did not reach the server whole and was not carried out");
  }
  auto reply = read_reply(fd, deadline);
  if (reply) return std::move(*reply);
  // A time-out gets its own wording, because read_reply's IoFailure text is empty in that case.
  if (reply.error().timed_out) {
    return std::unexpected(
        text_concat("no reply within ", duration_text(deadline.timeout),
                    ": the command's outcome is unknown (the server may have carried it out, or "
                    "may still)"));
  }
  return std::unexpected(reply.error().text +
                         ": the reply could not be read, so the command's outcome is unknown (the "
                         "server may have carried it out)");
}

}  // namespace

Deadline Deadline::from_now() {
  // The time-out is read once, so the deadline and the text that reports it agree even if
  // set_command_timeout runs meanwhile.
  const std::chrono::milliseconds timeout = command_timeout();
  return Deadline{Clock::now() + timeout, timeout};
}

void set_command_timeout(std::chrono::milliseconds timeout) {
  g_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds command_timeout() {
  return std::chrono::milliseconds(g_timeout_ms.load(std::memory_order_relaxed));
}

void stop_waiting() {
  // Writes one byte when the pipe exists. A failed or would-block write is ignored, since a pipe
  // that is full already holds a byte and so is already readable.
  if (const int fd = stop_pipe().write; fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, "x", 1);
  }
}

CmdResult<UniqueFd> open_socket(const std::string& host, std::uint16_t port, const Deadline& deadline) {
  // connect_tcp gets the time-out, the absolute deadline and the stop pipe, so the quit ends a
  // connect too.
  auto fd = socket_wait::connect_tcp(host, port, deadline.timeout, deadline.at, stop_pipe().read);
  if (!fd) {
    const socket_wait::ConnectFailure& f = fd.error();
    // A name that did not resolve is reported before the wait's outcome is looked at.
    if (!f.unresolved.empty()) return std::unexpected(text_concat("failed to resolve ", host, ": ", f.unresolved));
    switch (f.waited) {
      case Waited::timed_out:
        return std::unexpected(
            text_concat("no reply from ", host, ":", port, " within ", duration_text(deadline.timeout)));
      case Waited::stopped:
        return std::unexpected(std::string(kQuitting));
      default:
        // Any other outcome reports the system's text for the error number f.error.
        return std::unexpected(os_text(f.error));
    }
  }
  set_socket_options(fd->get());
  return std::move(*fd);
}

// try_send leaves the socket as it is after a failure; a caller that goes on must reset it, as
// send_or_reconnect does after a failed login.
CmdResult<Json> try_send(int fd, const Json& request, const Deadline& deadline) {
  if (auto w = write_frame(fd, json::write(request), deadline); !w) {
    return std::unexpected(std::move(w).error().text);
  }
  auto reply = read_reply(fd, deadline);
  if (!reply) {
    // A time-out gets its own text here, because the empty IoFailure text would say nothing.
    if (reply.error().timed_out) return std::unexpected("read error: no reply within " + duration_text(deadline.timeout));
    return std::unexpected(std::move(reply).error().text);
  }
  return std::move(*reply);
}

CmdResult<Json> send_or_reconnect(RemoteConnection& connection, const Json& request) {
  // One deadline serves the whole command: the connect, the login and the exchange all draw on it,
  // so a slow connect leaves less time for the reply.
  const Deadline deadline = Deadline::from_now();
  // A stale socket is closed before anything is written, so a server that closed it between
  // commands costs a reconnect, not a failed command.
  if (connection.socket.valid() && idle_socket_is_stale(connection.socket.get()))
    connection.socket.reset();
  if (!connection.socket.valid()) {
    auto fresh = open_socket(connection.host, connection.port, deadline);
    if (!fresh) return std::unexpected("reconnect failed: " + fresh.error());
    connection.socket = std::move(*fresh);
    if (connection.username) {
      auto login = authenticate(connection.socket.get(), *connection.username,
                                connection.password ? std::string_view(*connection.password) : "",
                                deadline);
      if (!login) {
        // A half-finished login leaves the stream at an unknown place, so the socket is dropped
        // and the next command connects again.
        connection.socket.reset();
        return std::unexpected(std::move(login).error());
      }
    }
  }
  auto reply = exchange_once(connection.socket.get(), request, deadline);
  // A socket whose exchange failed is at an unknown place in the stream.
  if (!reply) connection.socket.reset();
  return reply;
}

CmdResult<std::string> auth_payload(const Json& reply, std::string_view step) {
  // Only an explicit boolean false counts as a refusal. A reply with no "ok", or a non-boolean
  // one, still yields its payload when it has one.
  if (const Json* okv = reply.get("ok"); okv != nullptr && okv->is_bool() && !okv->as_bool()) {
    const auto error = reply.get_string("error");
    return std::unexpected(text_concat(step, " rejected: ", error ? *error : "rejected"));
  }
  if (const Json* payload = reply.pointer("/data/payload"); payload != nullptr && payload->is_string()) {
    return std::string(payload->as_string());
  }
  return std::unexpected(text_concat(step, ": response missing data.payload"));
}

CmdResult<void> authenticate(int fd, std::string_view username, std::string_view password,
                             const Deadline& deadline) {
  // One client object must make both messages in order, because client_final answers the server's
  // reply to this client's client_first.
  scram::ScramClient client{std::string(username), password};
  auto first = try_send(fd, Request("authenticate").set("payload", Json(client.client_first())),
                        deadline);
  if (!first) return std::unexpected(std::move(first).error());
  auto server_first = auth_payload(*first, "authenticate");
  if (!server_first) return std::unexpected(std::move(server_first).error());
  auto final = client.client_final(*server_first);
  if (!final) return std::unexpected(std::move(final).error());
  auto second = try_send(fd, Request("authenticate_continue").set("payload", Json(final->message)),
                         deadline);
  if (!second) return std::unexpected(std::move(second).error());
  auto server_final = auth_payload(*second, "authenticate_continue");
  if (!server_final) return std::unexpected(std::move(server_final).error());
  // The login succeeds only when the server's final message matches the server signature computed
  // in client_final.
  return scram::verify_server_final(*server_final, final->server_signature);
}

// ---- requests -----------------------------------------------------------------------

Request::Request(std::string_view cmd) { set("cmd", Json(cmd)); }

Request& Request::db(const std::optional<std::string>& name) {
  // An empty name counts as no name, so "db" is left out.
  if (name && !name->empty()) set("db", Json(*name));
  return *this;
}

Json text_array(const std::vector<std::string>& texts) {
  JsonArray out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return Json(std::move(out));
}

// ---- readings -------------------------------------------------------------------------

bool ok(const Json& reply) {
  // Only the boolean true counts: a missing "ok", the text "true" and the number 1 all read as not
  // ok.
  const Json* v = reply.get("ok");
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string reply_error(const Json& reply) {
  const auto e = reply.get_string("error");
  return e ? std::string(*e) : std::string("unknown error");
}

CmdResult<std::string> fixed_text(CmdResult<Json> reply, std::string_view text) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!ok(*reply)) return std::unexpected(reply_error(*reply));
  return std::string(text);
}

CmdResult<std::string> fixed_text_or(CmdResult<Json> reply, std::string_view pointer,
                                     std::string_view text) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!ok(*reply)) return std::unexpected(reply_error(*reply));
  // A missing value, or a value that is not a text, at the pointer falls back to `text` rather
  // than failing.
  if (const Json* v = reply->pointer(pointer); v != nullptr && v->is_string()) {
    return std::string(v->as_string());
  }
  return std::string(text);
}

CmdResult<Json> data(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!ok(*reply)) return std::unexpected(reply_error(*reply));
  Json* d = reply->get("data");
  // `d` points into the reply this function owns, so its data can be moved out.
  return d != nullptr ? std::move(*d) : Json();
}

CmdResult<JsonArray> list(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!ok(*reply)) return std::unexpected(reply_error(*reply));
  Json* d = reply->get("data");
  // A missing "data", or one that is not an array, gives an empty list rather than an error.
  if (d == nullptr || !d->is_array()) return JsonArray{};
  return std::move(d->as_array());
}

CmdResult<std::vector<std::string>> unchecked_texts(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  // "ok" is not read here; the shape of "data" alone decides, and one element that is not a text
  // fails the whole list.
  const JsonArray* d = reply->get_array("data");
  if (d == nullptr) return std::unexpected(std::string("invalid response"));
  std::vector<std::string> out;
  out.reserve(d->size());
  for (const Json& v : *d) {
    if (!v.is_string()) return std::unexpected(std::string("invalid response"));
    out.emplace_back(v.as_string());
  }
  return out;
}

std::optional<std::uint64_t> count_of(const Json& reply) {
  const Json* v = reply.pointer("/data/count");
  // args::whole_number decides which JSON values count; a missing member gives none.
  return v != nullptr ? args::whole_number(*v) : std::nullopt;
}

CmdResult<std::uint64_t> unchecked_count(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  const auto n = count_of(*reply);
  if (!n) return std::unexpected(std::string("invalid response"));
  return *n;
}

}  // namespace halden::app::remote
