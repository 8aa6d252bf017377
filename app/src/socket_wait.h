// Waiting on a socket against a deadline, and a TCP connect whose wait for
// an answer is bounded: the pieces the key-value client (commands/marrow_conn.h)
// and the remote transport (remote.h) share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "unique_fd.h"

namespace halden::app::socket_wait {

using Clock = std::chrono::steady_clock;

// How a wait ended.
enum class Waited {
  ready,      // the socket has one of the events (or an error or hang-up)
  timed_out,  // the deadline passed first
  stopped,    // `stop` became readable first
  failed,     // poll failed; errno says why
};

// Waits for `events` on `fd` until `deadline`, or until `stop` (a descriptor
// that becomes readable to end every wait; -1 for none) is readable. A poll
// never ends before the deadline, and a signal does not end the wait.
Waited wait_for(int fd, short events, Clock::time_point deadline, int stop = -1);

// Why a connect failed: the name could not be resolved (`unresolved`, its
// text), a system error (`error`), or no answer in time or a stop (`waited`).
struct ConnectFailure {
  Waited waited = Waited::failed;
  int error = 0;           // the system's error number, 0 when none
  std::string unresolved;  // why the name did not resolve, "" when it did
};

// A non-blocking, close-on-exec socket connected to the first address of
// `host` that accepts. Each address's attempt waits for its answer until
// the sooner of its own `attempt` time and `deadline`; past `deadline` no
// address is tried. Resolving the name has no time-out of ours. The failure
// is the last attempt's.
std::expected<UniqueFd, ConnectFailure> connect_tcp(const std::string& host, std::uint16_t port,
                                                    Clock::duration attempt, Clock::time_point deadline,
                                                    int stop = -1);

}  // namespace halden::app::socket_wait
