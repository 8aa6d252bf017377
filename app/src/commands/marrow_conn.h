// `MarrowConn`: the one open connection to a Marrow key-value server.
//
// Opening resolves the host (its addresses tried in order), sets a time-out
// of 15 seconds on the socket for reads (ignored where it cannot be set) and
// a second handle for reading, behind the reader's 8 KiB buffer; requests are
// written to the first handle, unbuffered. Both handles close when the
// connection is dropped, without a word to the server. Sockets are opened
// close-on-exec, so a program the application runs (the Gannet compiler)
// never inherits them, and writes never raise SIGPIPE.
//
// The time-out bounds each wait for the server, not a whole request or
// reply: a connect fails when an address does not answer within it (a server
// whose backlog is full drops the attempt, which the system would retry for
// minutes), so a name with two addresses may take two time-outs (resolving
// the name has no time-out of ours); a read fails when no byte of the reply
// arrives within it, a write when the server takes no byte of the request
// within it (it has stopped reading and the buffers between are full).
//
// A write of a large request lasts until the request has left the socket,
// not only until the system has taken it into the socket's buffer
// (megabytes), which it sends as the server reads: every byte but the last
// is handed to the system and sent (the socket's unsent bytes, SIOCOUTQNSD,
// down to none), then the last byte is handed over, and only then does the
// wait for the reply start. So the reply's time-out never covers sending what
// the system buffered, only what the server's system holds for it unread
// (its receive window) and the one byte. A write has one deadline for the
// whole stall, restarted by every byte the system takes and every byte it
// sends: a slow server that keeps reading takes a request of any size, as a
// slow one that keeps sending gives a reply of any size, while one that
// takes nothing fails the request after one time-out, however much of it is
// left. "Keeps reading" means that the server frees about one TCP segment of
// its receive buffer (64 KiB on loopback) per time-out: its system opens the
// window again only once that much is free, so a server that reads less
// within a time-out lets no byte of ours be sent, and the write fails as if
// it read nothing. Unsent bytes, not unacknowledged ones: a byte sent may have reached
// the server with its acknowledgement lost, while a byte never sent has not;
// with the last byte held back until then, a write that fails has left the
// server without the whole request. Where the socket cannot tell its unsent
// bytes, they count as sent.
//
// A request of at most 64 KiB (every command but a large value's) is handed
// to the system whole, in one piece, and the wait for the reply starts at
// once: sending it takes no longer than the server's system may hold unread
// anyway, and holding its last byte back would cost a second segment for
// every round trip. A server that stops reading with such a request in the
// system's buffer then gives no reply within the time-out, and the outcome
// is unknown (the system may still send it).
//
// Failures of opening:
//   "connect <host>:<port>: <system text>"  resolving or connecting
//   "connect <host>:<port>: no reply within <time-out>"
//                                           the last address tried did not answer
//   "clone stream: <system text>"           duplicating the socket
// and of `command`, the codec's (commands/marrow_resp.h) plus
//   "write: <system text>"                  writing the request
//   "write: no byte taken within <time-out>" the server took none for the
//                                           time-out (sets `timed_out`):
//                                           none taken by our system, or
//                                           none of those it took sent
//                                           (the last stall of a large
//                                           request, above)
// A write failure leaves the request not written whole, so the server never
// runs it. The time-outs are given as `duration_text` gives them.
//
// A connection whose `command` met a transport failure is at an unknown place
// in the stream (a reply cut short, or one that may still arrive late): its
// owner drops it (commands/marrow.cpp). A server error reply leaves it usable.
// Not thread-safe: `MarrowState`'s mutex serialises its use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "command_args.h"
#include "commands/marrow_resp.h"

namespace halden::app {

// A time-out as the texts give it: "15 s", "2.5 s" or "300 ms".
std::string duration_text(std::chrono::milliseconds d);

class MarrowConn {
 public:
  static constexpr std::chrono::milliseconds kReadTimeout{15'000};

  // `read_timeout` is the time one connect, one read or one write may wait
  // for the server (tests use a short one).
  static CmdResult<MarrowConn> open(std::string host, std::uint16_t port,
                                    std::chrono::milliseconds read_timeout = kReadTimeout);

  MarrowConn(MarrowConn&&) noexcept;
  MarrowConn& operator=(MarrowConn&&) noexcept;
  ~MarrowConn();

  // Writes one request (`args`, at least one) and reads exactly one reply,
  // with its strings' bytes as they came (`exchange`) or as JSON (`command`).
  // Never retries and never reconnects.
  resp::Result<resp::Reply> exchange(std::span<const std::string_view> args);
  resp::Result<Json> command(std::span<const std::string_view> args);

  const std::string& host() const noexcept { return host_; }
  std::chrono::milliseconds read_timeout() const noexcept { return read_timeout_; }
  std::uint16_t port() const noexcept { return port_; }
  // "<host>:<port>", the host as the user gave it.
  std::string detail() const;

 private:
  struct Channel;
  MarrowConn(std::string host, std::uint16_t port, std::chrono::milliseconds read_timeout,
             std::unique_ptr<Channel> channel) noexcept;

  std::string host_;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds read_timeout_;
  std::unique_ptr<Channel> channel_;  // on the heap: the reader refers to its source
};

}  // namespace halden::app
