#include "commands/marrow_conn.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "socket_wait.h"
#include "unique_fd.h"

namespace halden::app {

namespace {

constexpr std::size_t kKeptRequestBuffer = std::size_t{1} << 20;
// How often a write that waits looks again whether the system takes or sends
// bytes: room freed by the server's reading wakes a waiting poll only once
// half the socket's buffer is free, which a slow reader may take longer than
// the time-out to free, and nothing wakes one when bytes are sent.
constexpr std::chrono::milliseconds kWriteLook{50};

using Clock = socket_wait::Clock;

std::string system_text(int err) { return std::system_category().message(err); }

// Waits for `events` on `fd` until `deadline`: false when it passed first
// (or poll failed, with errno set; a time-out leaves errno 0).
bool wait_for(int fd, short events, Clock::time_point deadline) {
  switch (socket_wait::wait_for(fd, events, deadline)) {
    case socket_wait::Waited::ready:
      return true;
    case socket_wait::Waited::failed:
      return false;
    default:
      errno = 0;
      return false;
  }
}

// A connected socket to the first address of `host` that accepts, each
// attempt waiting up to `timeout`, or the reason of the last one.
std::expected<UniqueFd, std::string> connect_tcp(const std::string& host, std::uint16_t port,
                                                 std::chrono::milliseconds timeout) {
  auto fd = socket_wait::connect_tcp(host, port, timeout, Clock::time_point::max());
  if (!fd) {
    const socket_wait::ConnectFailure& f = fd.error();
    if (!f.unresolved.empty()) return std::unexpected(f.unresolved);
    if (f.error != 0) return std::unexpected(system_text(f.error));
    return std::unexpected("no reply within " + duration_text(timeout));
  }
  // Reads block (with the socket's read time-out); writes say so per call.
  const int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(system_text(errno));
  }
  return std::move(*fd);
}

resp::Failure write_failure(int err) {
  return resp::Failure{resp::Failure::Kind::Transport, "write: " + system_text(err)};
}

resp::Failure write_stalled(std::chrono::milliseconds timeout) {
  return resp::Failure{resp::Failure::Kind::Transport, "write: no byte taken within " + duration_text(timeout), true};
}

// Hands all of `bytes` to the system without blocking in `send`: the wait
// for room fails when `deadline` passes first, the deadline restarting with
// every byte taken.
resp::Result<void> hand_over(int fd, std::string_view bytes, std::chrono::milliseconds timeout,
                             Clock::time_point& deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      deadline = Clock::now() + timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(write_failure(errno));
    if (Clock::now() >= deadline) return std::unexpected(write_stalled(timeout));
    // Room, the deadline, or the next look, whichever comes first; a failed
    // poll (never seen in practice) is a failed write.
    if (!wait_for(fd, POLLOUT, std::min(deadline, Clock::now() + kWriteLook)) && errno != 0) {
      return std::unexpected(write_failure(errno));
    }
  }
  return {};
}

// Waits until the system has sent every byte handed to it (the socket's
// unsent bytes, SIOCOUTQNSD, down to none): it fails when `deadline` passes
// first, the deadline restarting whenever the count goes down, or when the
// connection fails meanwhile. A system that cannot tell the count counts the
// bytes as sent.
resp::Result<void> wait_sent(int fd, std::chrono::milliseconds timeout, Clock::time_point& deadline) {
  int before = -1;
  for (;;) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || unsent <= 0) return {};
    if (before >= 0 && unsent < before) deadline = Clock::now() + timeout;
    before = unsent;
    if (Clock::now() >= deadline) return std::unexpected(write_stalled(timeout));
    // Sending needs no wake-up of ours: the deadline or the next look,
    // unless the connection fails first (reset by the server, say).
    if (wait_for(fd, 0, std::min(deadline, Clock::now() + kWriteLook))) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      return std::unexpected(write_failure(err != 0 ? err : EPIPE));
    }
    if (errno != 0) return std::unexpected(write_failure(errno));
  }
}

// Requests up to this size are handed to the system whole (module comment).
constexpr std::size_t kWholeRequest = std::size_t{64} << 10;

// Writes one request (never empty): hands it to the system and, beyond
// kWholeRequest, waits until the system has sent it, one deadline for the
// whole stall (module comment). A large request's last byte is handed over
// only once every byte before it has been sent, so a write that fails has
// left the server without the whole request.
resp::Result<void> write_request(int fd, std::string_view request, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (request.size() <= kWholeRequest) return hand_over(fd, request, timeout, deadline);
  const std::string_view last = request.substr(request.size() - 1);
  if (auto r = hand_over(fd, request.substr(0, request.size() - 1), timeout, deadline); !r) return r;
  if (auto r = wait_sent(fd, timeout, deadline); !r) return r;
  return hand_over(fd, last, timeout, deadline);
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return text_concat(ms, " ms");
  if (ms % 1000 == 0) return text_concat(ms / 1000, " s");
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return text_concat(ms / 1000, ".", fraction, " s");
}

struct MarrowConn::Channel {
  explicit Channel(UniqueFd w, UniqueFd r) : writer(std::move(w)), reader_fd(std::move(r)) {}

  UniqueFd writer;     // the socket as connected
  UniqueFd reader_fd;  // its duplicate
  resp::SocketSource source{reader_fd.get()};
  resp::Reader reader{source};
  std::string request;  // reused for every request
};

MarrowConn::MarrowConn(std::string host, std::uint16_t port, std::chrono::milliseconds read_timeout,
                       std::unique_ptr<Channel> channel) noexcept
    : host_(std::move(host)), port_(port), read_timeout_(read_timeout), channel_(std::move(channel)) {}
MarrowConn::MarrowConn(MarrowConn&&) noexcept = default;
MarrowConn& MarrowConn::operator=(MarrowConn&&) noexcept = default;
MarrowConn::~MarrowConn() = default;

CmdResult<MarrowConn> MarrowConn::open(std::string host, std::uint16_t port,
                                       std::chrono::milliseconds read_timeout) {
  auto socket = connect_tcp(host, port, read_timeout);
  if (!socket) return std::unexpected(text_concat("connect ", host, ":", port, ": ", socket.error()));
  const int fd = socket->get();

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // goes on without it
  // Every request is one write followed by a wait for its reply: nothing is
  // gained by holding small segments back.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  UniqueFd reader(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!reader.valid()) return std::unexpected("clone stream: " + system_text(errno));
  return MarrowConn(std::move(host), port, read_timeout,
                    std::make_unique<Channel>(std::move(*socket), std::move(reader)));
}

resp::Result<Json> MarrowConn::command(std::span<const std::string_view> args) {
  auto reply = exchange(args);
  if (!reply) return std::unexpected(std::move(reply).error());
  return resp::to_json(*reply);
}

resp::Result<resp::Reply> MarrowConn::exchange(std::span<const std::string_view> args) {
  Channel& ch = *channel_;
  ch.request.clear();
  resp::encode_command(args, ch.request);
  auto written = write_request(ch.writer.get(), ch.request, read_timeout_);
  if (!written) return std::unexpected(std::move(written).error());
  // A rare large request does not keep its buffer for the connection's life.
  if (ch.request.capacity() > kKeptRequestBuffer) std::string().swap(ch.request);
  return ch.reader.read_reply();
}

std::string MarrowConn::detail() const { return text_concat(host_, ":", port_); }

}  // namespace halden::app
