/*
 * Waits on a socket against a steady-clock deadline and opens a TCP connection whose wait for each
 * address is bounded. `wait_for` polls the socket, plus an optional stop descriptor, in slices of
 * at most 60 s until the deadline. `connect_tcp` resolves the name, then tries each address with a
 * non-blocking connect and lets `wait_for` bound the wait for its answer.
 */
#include "socket_wait.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace halden::app::socket_wait {

Waited wait_for(int fd, short events, Clock::time_point deadline, int stop) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Waited::timed_out;
    // Rounded up: a poll never ends before the deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int r = ::poll(p, stop >= 0 ? 2 : 1, static_cast<int>(std::min<std::int64_t>(ms, 60'000)));
    // When both descriptors are ready, the stop wins. Any revents on the stop counts, so a hang-up
    // on it also stops the wait.
    if (r > 0) return stop >= 0 && p[1].revents != 0 ? Waited::stopped : Waited::ready;
    // A zero result (poll timed out) and EINTR both loop back to recheck the deadline.
    if (r < 0 && errno != EINTR) return Waited::failed;
  }
}

std::expected<UniqueFd, ConnectFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                                    Clock::duration attempt, Clock::time_point deadline,
                                                    int stop) {
  // A NUL byte would cut the name short and reach another host.
  if (host.find('\0') != std::string::npos) return std::unexpected(ConnectFailure{.unresolved = "invalid host name"});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the port written in decimal, so no service-name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(ConnectFailure{.error = errno});
    return std::unexpected(ConnectFailure{.unresolved = ::gai_strerror(rc)});
  }
  // Owns the list, so freeaddrinfo runs on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // This is the failure returned if the list holds no address at all.
  ConnectFailure last{.error = ECONNREFUSED};
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (Clock::now() >= deadline) {
      last = ConnectFailure{.waited = Waited::timed_out};
      break;
    }
    // Connected without blocking, so that the wait has the time-out.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      last = ConnectFailure{.error = errno};
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      // After EINTR the connect goes on in the background, so it is awaited like EINPROGRESS.
      if (errno != EINPROGRESS && errno != EINTR) {
        last = ConnectFailure{.error = errno};
        continue;
      }
      // Example: with a 3 s attempt and 10 s to the deadline, this waits 3 s. With 2 s left it
      // waits 2 s.
      const Waited w = wait_for(fd.get(), POLLOUT, std::min(deadline, Clock::now() + attempt), stop);
      if (w != Waited::ready) {
        last = ConnectFailure{.waited = w, .error = w == Waited::failed ? errno : 0};
        // A stop abandons the remaining addresses; a time-out only moves on to the next one.
        if (w == Waited::stopped) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR gives the result of the background connect once the socket is writable.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = ConnectFailure{.error = err};
        continue;
      }
    }
    // Reached both after a connect that completed at once and after an awaited one that succeeded.
    return fd;
  }
  return std::unexpected(std::move(last));
}

}  // namespace halden::app::socket_wait
