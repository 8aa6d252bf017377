#include "remote.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "commands/marrow_conn.h"
#include "os_text.h"
#include "scram.h"

namespace halden::app::remote {

namespace {

std::atomic<std::int64_t> g_read_timeout_ms{kReadTimeout.count()};

std::string eof_text() { return "failed to fill whole buffer"; }

// Waits for a connect that a signal interrupted, then takes its outcome.
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void set_socket_options(int fd) {
  const std::int64_t ms = g_read_timeout_ms.load(std::memory_order_relaxed);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // goes on without it
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A failed read: its text, and whether it was the read time-out.
struct ReadFailure {
  std::string text;
  bool timed_out = false;
};

// Reads exactly `n` bytes into `out`, or fails with the read's text.
std::expected<void, ReadFailure> read_exact(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return std::unexpected(ReadFailure{"read error: " + eof_text()});
    } else if (errno != EINTR) {
      return std::unexpected(
          ReadFailure{"read error: " + os_text(errno), errno == EAGAIN || errno == EWOULDBLOCK});
    }
  }
  return {};
}

// Writes every byte of the two parts, in one call where the system takes them.
CmdResult<void> write_frame(int fd, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFull) {
    return std::unexpected(text_concat("write error: request too large (", payload.size(), " bytes)"));
  }
  const auto n = static_cast<std::uint32_t>(payload.size());
  char header[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 24)};
  iovec parts[2] = {{header, sizeof header},
                    {const_cast<char*>(payload.data()), payload.size()}};
  std::size_t first = 0;
  while (first < 2) {
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = 2 - first;
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("write error: " + os_text(errno));
    }
    auto left = static_cast<std::size_t>(w);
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
std::expected<std::string, ReadFailure> read_frame(int fd) {
  unsigned char header[4];
  if (auto r = read_exact(fd, reinterpret_cast<char*>(header), sizeof header); !r) {
    return std::unexpected(std::move(r).error());
  }
  const std::uint64_t n = std::uint64_t{header[0]} | (std::uint64_t{header[1]} << 8) |
                          (std::uint64_t{header[2]} << 16) | (std::uint64_t{header[3]} << 24);
  if (n > kMaxReply)
    return std::unexpected(ReadFailure{text_concat("read error: reply too large (", n, " bytes)")});
  constexpr std::size_t kFirstChunk = 64 * 1024;
  std::string payload;
  std::size_t filled = 0;
  while (filled < n) {
    const std::size_t size = std::min<std::size_t>(n, std::max(kFirstChunk, 2 * filled));
    payload.resize(size);
    if (auto r = read_exact(fd, payload.data() + filled, size - filled); !r) {
      return std::unexpected(std::move(r).error());
    }
    filled = size;
  }
  return payload;
}

// One frame back, parsed.
std::expected<Json, ReadFailure> read_reply(int fd) {
  auto payload = read_frame(fd);
  if (!payload) return std::unexpected(std::move(payload).error());
  auto value = json::parse(*payload);
  if (!value) return std::unexpected(ReadFailure{"invalid response JSON: " + value.error().text()});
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
    const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
}

// A command's request on `fd`, written once; a failure says what is known
// of the request's fate (see the header comment).
CmdResult<Json> exchange_once(int fd, const Json& request) {
  if (auto w = write_frame(fd, json::write(request)); !w) {
    return std::unexpected(std::move(w).error() +
                           ": the request did not reach the server whole and was not carried out");
  }
  auto reply = read_reply(fd);
  if (reply) return std::move(*reply);
  if (reply.error().timed_out) {
    return std::unexpected(
        text_concat("no reply within ", duration_text(read_timeout()),
                    ": the command's outcome is unknown (the server may have carried it out, or "
                    "may still)"));
  }
  return std::unexpected(reply.error().text +
                         ": the reply could not be read, so the command's outcome is unknown (the "
                         "server may have carried it out)");
}

}  // namespace

void set_read_timeout(std::chrono::milliseconds timeout) {
  g_read_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds read_timeout() {
  return std::chrono::milliseconds(g_read_timeout_ms.load(std::memory_order_relaxed));
}

CmdResult<UniqueFd> open_socket(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(os_text(errno));
    return std::unexpected(text_concat("failed to resolve ", host, ": ", ::gai_strerror(rc)));
  }
  int last_error = ECONNREFUSED;
  UniqueFd connected;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last_error = errno;
      continue;
    }
    int err = ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINTR) err = finish_interrupted_connect(fd.get());
    if (err == 0) {
      connected = std::move(fd);
      break;
    }
    last_error = err;
  }
  ::freeaddrinfo(found);
  if (!connected.valid()) return std::unexpected(os_text(last_error));
  set_socket_options(connected.get());
  return connected;
}

CmdResult<Json> try_send(int fd, const Json& request) {
  if (auto w = write_frame(fd, json::write(request)); !w) return std::unexpected(std::move(w).error());
  auto reply = read_reply(fd);
  if (!reply) return std::unexpected(std::move(reply).error().text);
  return std::move(*reply);
}

CmdResult<Json> send_or_reconnect(RemoteConnection& connection, const Json& request) {
  if (connection.socket.valid() && idle_socket_is_stale(connection.socket.get()))
    connection.socket.reset();
  if (!connection.socket.valid()) {
    auto fresh = open_socket(connection.host, connection.port);
    if (!fresh) return std::unexpected("reconnect failed: " + fresh.error());
    connection.socket = std::move(*fresh);
    if (connection.username) {
      auto login = authenticate(connection.socket.get(), *connection.username,
                                connection.password ? std::string_view(*connection.password) : "");
      if (!login) {
        connection.socket.reset();
        return std::unexpected(std::move(login).error());
      }
    }
  }
  auto reply = exchange_once(connection.socket.get(), request);
  // A socket whose exchange failed is at an unknown place in the stream.
  if (!reply) connection.socket.reset();
  return reply;
}

CmdResult<std::string> auth_payload(const Json& reply, std::string_view step) {
  if (const Json* okv = reply.get("ok"); okv != nullptr && okv->is_bool() && !okv->as_bool()) {
    const auto error = reply.get_string("error");
    return std::unexpected(text_concat(step, " rejected: ", error ? *error : "rejected"));
  }
  if (const Json* payload = reply.pointer("/data/payload"); payload != nullptr && payload->is_string()) {
    return std::string(payload->as_string());
  }
  return std::unexpected(text_concat(step, ": response missing data.payload"));
}

CmdResult<void> authenticate(int fd, std::string_view username, std::string_view password) {
  scram::ScramClient client{std::string(username), password};
  auto first = try_send(fd, Request("authenticate").set("payload", Json(client.client_first())));
  if (!first) return std::unexpected(std::move(first).error());
  auto server_first = auth_payload(*first, "authenticate");
  if (!server_first) return std::unexpected(std::move(server_first).error());
  auto final = client.client_final(*server_first);
  if (!final) return std::unexpected(std::move(final).error());
  auto second = try_send(fd, Request("authenticate_continue").set("payload", Json(final->message)));
  if (!second) return std::unexpected(std::move(second).error());
  auto server_final = auth_payload(*second, "authenticate_continue");
  if (!server_final) return std::unexpected(std::move(server_final).error());
  return scram::verify_server_final(*server_final, final->server_signature);
}

// ---- requests -----------------------------------------------------------------------

Request::Request(std::string_view cmd) { set("cmd", Json(cmd)); }

Request& Request::db(const std::optional<std::string>& name) {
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
  if (const Json* v = reply->pointer(pointer); v != nullptr && v->is_string()) {
    return std::string(v->as_string());
  }
  return std::string(text);
}

CmdResult<Json> data(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!ok(*reply)) return std::unexpected(reply_error(*reply));
  Json* d = reply->get("data");
  return d != nullptr ? std::move(*d) : Json();
}

CmdResult<JsonArray> list(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  if (!ok(*reply)) return std::unexpected(reply_error(*reply));
  Json* d = reply->get("data");
  if (d == nullptr || !d->is_array()) return JsonArray{};
  return std::move(d->as_array());
}

CmdResult<std::vector<std::string>> unchecked_texts(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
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
  return v != nullptr ? args::whole_number(*v) : std::nullopt;
}

CmdResult<std::uint64_t> unchecked_count(CmdResult<Json> reply) {
  if (!reply) return std::unexpected(std::move(reply).error());
  const auto n = count_of(*reply);
  if (!n) return std::unexpected(std::string("invalid response"));
  return *n;
}

}  // namespace halden::app::remote
