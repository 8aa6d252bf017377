// A small scripted key-value server on 127.0.0.1 for the Marrow tests: it
// answers exactly the bytes a test gives it, so the client can meet replies
// that a real server never sends (cut short, absurd lengths, late, malformed).
//
// `FakeServer` listens on a free port and runs its script on its own thread
// for each connection it accepts, one after another, until the script returns
// false or the server goes away. A script reads the client's requests with
// `FakeSession::request` (decoded by the client's own codec) and writes raw
// bytes with `send`. Declare the `FakeServer` before the `AppState` that
// connects to it, so the client side closes first and the script sees the
// end of its stream.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "commands/marrow_resp.h"
#include "unique_fd.h"

namespace halden::app::test {

class FakeSession {
 public:
  explicit FakeSession(int fd) : fd_(fd), source_(fd), reader_(source_) {}

  // The next request as its list of arguments, or none when the client closed
  // the connection.
  std::optional<std::vector<std::string>> request() {
    auto r = reader_.parse_reply();
    if (!r) return std::nullopt;
    std::vector<std::string> args;
    if (r->is_array()) {
      for (const Json& a : r->as_array()) args.emplace_back(a.is_string() ? a.as_string() : "?");
    }
    return args;
  }

  // Reads one request, checks that it is `expected`, and answers `reply`.
  void answer(const std::vector<std::string>& expected, std::string_view reply) {
    const auto got = request();
    EXPECT_EQ(got, std::optional(expected));
    send(reply);
  }

  // Answers the PING and DBSIZE with which a client connects.
  void handshake(std::string_view dbsize_reply = ":0\r\n") {
    answer({"PING"}, "+PONG\r\n");
    answer({"DBSIZE"}, dbsize_reply);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has gone; the test sees that on its side
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // True when the client has closed the connection, with no request pending.
  bool closed_by_client() { return !request().has_value(); }

  // Reads `n` bytes of the stream as a slow server does, at most `chunk` at a
  // time with `pause` before each read, straight from the socket (so only
  // before any `request`): the bytes read, fewer when the client closed.
  std::string read_slowly(std::size_t n, std::size_t chunk, std::chrono::milliseconds pause) {
    std::string out;
    out.reserve(n);
    std::string buf(chunk, '\0');
    while (out.size() < n) {
      std::this_thread::sleep_for(pause);
      const ssize_t r = ::recv(fd_, buf.data(), std::min(chunk, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(r));
    }
    return out;
  }

 private:
  int fd_;
  resp::SocketSource source_;
  resp::Reader reader_;
};

// Fixes the send buffer of this process's sockets connected to port `port`
// of 127.0.0.1 (the client's end of a connection to a fake server) at
// `bytes`, which the system doubles for its own use and grows no more: what
// the system takes of a request at once is then that, not megabytes. The
// system caps `bytes` at net.core.wmem_max: the result is the buffer it gave,
// read back (doubled, as above).
inline int limit_send_buffers(std::uint16_t port, int bytes) {
  int found = 0;
  int given = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
    socklen_t size = sizeof given;
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &given, &size), 0);
    ++found;
  }
  EXPECT_GT(found, 0) << "no socket connected to port " << port;
  return given;
}

class FakeServer {
 public:
  // Whether the server's thread starts with it or waits for `start`: a test
  // that forks does so before any thread of its own runs, since a child forked
  // while another thread holds a lock (the allocator's, say) may hang on it.
  enum class Start { now, later };

  // `script` runs once per accepted connection; it returns whether to accept
  // another. Connections made before the thread starts wait in the backlog.
  explicit FakeServer(std::function<bool(FakeSession&)> script, Start when = Start::now)
      : script_(std::move(script)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "the fake server could not listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    if (when == Start::now) start();
  }
  ~FakeServer() {
    // Wakes a pending accept; a running script ends when its client closes.
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  void start() {
    if (!thread_.joinable() && port_ != 0) thread_ = std::thread([this] { serve(); });
  }

  std::uint16_t port() const { return port_; }
  // Fixes the receive buffer of the connections accepted from now on (the
  // system doubles it for its own use, and grows it no more): a slow reader
  // then holds back a request at once, not after megabytes.
  void receive_buffer(int bytes) {
    EXPECT_EQ(::setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
  }
  // The payload of marrow_connect to this server.
  std::string connect_args() const {
    return R"({"host": "127.0.0.1", "port": )" + std::to_string(port_) + "}";
  }

 private:
  void serve() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid()) return;
      FakeSession session(conn.get());
      if (!script_(session)) return;
    }
  }

  std::function<bool(FakeSession&)> script_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace halden::app::test
