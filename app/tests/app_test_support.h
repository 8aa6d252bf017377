// Helpers of the application's tests: running a command through the handler
// with a JSON payload written as text.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "command_handler.h"
#include "unique_fd.h"

namespace halden::app::test {

inline Json parse_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "bad JSON in test: " << text << ": " << v.error().to_string();
    return Json();
  }
  return std::move(*v);
}

// The reply of a command, or nothing when the handler does not know the name.
inline std::optional<CommandReply> run(AppState& state, std::string_view name,
                                       std::string_view payload = "{}") {
  return handle_command(state, name, parse_json(payload));
}

// The reply as text: "ok <JSON>" or "error <text>", "not found" for an
// unknown name.
inline std::string outcome(AppState& state, std::string_view name,
                           std::string_view payload = "{}") {
  auto r = run(state, name, payload);
  if (!r) return "not found";
  if (*r) return "ok " + json::write(**r);
  return "error " + r->error();
}

// A listener on 127.0.0.1 that never accepts: the system completes the
// connects it has room for in its queue (`backlog`) and holds what they send
// unread, as for a stopped server.
class SilentListener {
 public:
  // On `port` (0: a free one), which may have been another server's.
  explicit SilentListener(int backlog, std::uint16_t port = 0) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    const int one = 1;
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), backlog) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "the listener could not listen";
      return;
    }
    address_ = a;
  }

  std::uint16_t port() const { return ntohs(address_.sin_port); }

  // Fills a queue of backlog 0 with one connection, so that the system drops
  // the SYN of every later connect: a connect that is never answered, which
  // the system alone would retry for about two minutes.
  void fill_queue() {
    queued_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(queued_.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
    // Waits until the queue holds it.
    pollfd ready{fd_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1);
  }

  // Stops listening (the connections in the queue are reset), freeing the port.
  void close() {
    fd_.reset();
    queued_.reset();
  }

 private:
  UniqueFd fd_;
  UniqueFd queued_;
  sockaddr_in address_{};
};

}  // namespace halden::app::test
