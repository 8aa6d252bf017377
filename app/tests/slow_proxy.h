// A proxy on 127.0.0.1 that passes a client's bytes on to a server slowly,
// for tests of a server that keeps reading a large request, slowly.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "unique_fd.h"

namespace halden::app::test {

// A server in front of another on 127.0.0.1 that reads what its one client
// sends slowly, `chunk` bytes every `tick`, and passes it and the replies on
// at once: a server that keeps reading, slowly. The client's system holds
// what the proxy has not read yet, unsent.
class SlowProxy {
 public:
  SlowProxy(std::uint16_t target, std::size_t chunk, std::chrono::milliseconds tick)
      : target_(target), chunk_(chunk), tick_(tick) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int stop[2];
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "the proxy could not listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    stop_read_.reset(stop[0]);
    stop_write_.reset(stop[1]);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowProxy() {
    if (!thread_.joinable()) return;
    [[maybe_unused]] ssize_t n = ::write(stop_write_.get(), "x", 1);
    thread_.join();
  }
  SlowProxy(const SlowProxy&) = delete;
  SlowProxy& operator=(const SlowProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string connect_args() const { return R"({"host": "127.0.0.1", "port": )" + std::to_string(port_) + "}"; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether `fd` became readable before the stop.
  bool wait_readable(int fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    return ::poll(fds, 2, timeout_ms) > 0 && fds[1].revents == 0 && fds[0].revents != 0;
  }

  void run() {
    // One client, until either side closes or the proxy stops.
    while (!wait_readable(listener_.get(), 60'000)) {
      pollfd stop{stop_read_.get(), POLLIN, 0};
      if (::poll(&stop, 1, 0) != 0) return;
    }
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in to = loopback(target_);
    if (!client.valid() || ::connect(upstream.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return;
    std::string buf(std::max<std::size_t>(chunk_, 64 << 10), '\0');
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Replies pass on as they come until the next tick.
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
        pollfd fds[2] = {{upstream.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[1].revents != 0) return;
        if (r == 0) break;
        const ssize_t n = ::recv(upstream.get(), buf.data(), buf.size(), 0);
        if (n <= 0 || !send_all(client.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
      }
      next += tick_;
      const ssize_t n = ::recv(client.get(), buf.data(), chunk_, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      if (n > 0 && !send_all(upstream.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
    }
  }

  std::uint16_t target_;
  std::size_t chunk_;
  std::chrono::milliseconds tick_;
  UniqueFd listener_;
  UniqueFd stop_read_, stop_write_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace halden::app::test
