#include "commands/marrow_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "unique_fd.h"

namespace halden::app {

namespace {

constexpr std::size_t kKeptRequestBuffer = std::size_t{1} << 20;

std::string system_text(int err) { return std::system_category().message(err); }

// A connected socket to the first address of `host` that accepts, or the
// system's reason.
std::expected<UniqueFd, std::string> connect_tcp(const std::string& host, std::uint16_t port) {
  // A NUL byte would cut the name short and reach another host.
  if (host.find('\0') != std::string::npos) return std::unexpected(std::string("invalid host name"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(rc == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int last_error = ECONNREFUSED;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      last_error = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    last_error = errno;
  }
  return std::unexpected(system_text(last_error));
}

}  // namespace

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
  auto socket = connect_tcp(host, port);
  if (!socket) return std::unexpected(text_concat("connect ", host, ":", port, ": ", socket.error()));
  const int fd = socket->get();

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(read_timeout.count() % 1000 * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // goes on without it
  // A send that the system can take no byte of within the time-out fails
  // with EAGAIN; one that took some returns their count.
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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
  const char* p = ch.request.data();
  std::size_t left = ch.request.size();
  while (left > 0) {
    const ssize_t n = ::send(ch.writer.get(), p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const bool timed_out = errno == EAGAIN || errno == EWOULDBLOCK;
      return std::unexpected(
          resp::Failure{resp::Failure::Kind::Transport, "write: " + system_text(errno), timed_out});
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // A rare large request does not keep its buffer for the connection's life.
  if (ch.request.capacity() > kKeptRequestBuffer) std::string().swap(ch.request);
  return ch.reader.read_reply();
}

std::string MarrowConn::detail() const { return text_concat(host_, ":", port_); }

}  // namespace halden::app
