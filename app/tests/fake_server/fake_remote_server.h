// A remote Halden server for tests: a real TCP listener on 127.0.0.1 that
// speaks the frame format of the remote transport (a u32 little-endian length,
// then that many bytes of JSON), runs the server side of the SCRAM-SHA-256
// login with a known password, and answers every other request by a script
// the test gives. It records every request it receives, byte for byte.
//
// Used in process by the application's tests and benchmarks, and as the
// program `halden_fake_server --script <file> [--port <n>] [--log <file>]`
// (main.cpp) by browser tests: it prints "halden-fake-server listening on
// 127.0.0.1:<port>" once listening, logs each request as "<connection>
// <payload>" before answering it, lets one more held reply go at each line
// on its standard input, and ends when its standard input closes.
// app/ui/e2e/fakeServer.ts starts it from a browser test with a script and
// reads the log back; scripts/catalogue.json is a sample script answering
// every request the application sends.
//
// ---- The script (a JSON object) ---------------------------------------------------
//
//   {
//     "auth": {                      optional; without it nobody logs in
//       "username": "ann",           the one user
//       "password": "secret",        its password
//       "salt": "<base64>",          optional (a fixed 16-byte salt)
//       "iterations": 4096,          optional (4096)
//       "required": true,            optional (true): other requests on a
//                                    connection that has not logged in are
//                                    refused {"ok": false, "error":
//                                    "authentication required"}
//       "reject": "text",            optional: refuse "authenticate" with
//                                    {"ok": false, "error": text}
//       "server_first": "...",       optional: the server-first message to
//                                    send instead of the real one;
//                                    "{client_nonce}" stands for the
//                                    client's nonce, "{nonce}" for the
//                                    client's nonce and the server's part
//       "server_final": "..."        optional: the server-final message to
//                                    send after a good proof instead of the
//                                    real "v=..."
//     },
//     "rules": [ {                   tried in order, the first that matches answers
//       "match": {"cmd": "count"},   every member must be in the request with
//                                    an equal JSON value; absent or {} matches
//                                    every request
//       "times": 1,                  optional: answers at most this many requests
//       "reply": <JSON>,             the reply frame
//       "raw": {"length": n, "payload": "text"},
//                                    instead of "reply": a frame announcing n
//                                    bytes followed by these bytes
//       "late": true,                send the reply only when the next request
//                                    arrives on the same connection (before
//                                    answering that one)
//       "held": true,                the n-th reply of a held rule is sent
//                                    only once release() has been called n
//                                    times (the program: n lines on its
//                                    standard input); the connection reads
//                                    nothing meanwhile
//       "hang": true,                send nothing and read nothing more; the
//                                    connection ends when the client closes it
//       "close": "before"|"after"    close the connection instead of replying,
//                                    or right after the reply
//     } ],
//     "default": <JSON>              the reply when no rule matches (default
//                                    {"ok": false, "error": "no rule for this request"})
//   }
//
// Login messages (RFC 5802 over SHA-256): "authenticate" carries
// "n,,n=<user>,r=<client nonce>" (the user name unescaped from "=3D" and
// "=2C") and is answered {"ok": true, "data": {"payload": server-first}};
// "authenticate_continue" carries "c=biws,r=<nonce>,p=<proof>" and is answered
// with the server-final message when the proof is good, else {"ok": false,
// "error": "invalid proof"} (or "unknown user", "invalid nonce", "bad message").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"

namespace halden::app::test {

class FakeRemoteServer {
 public:
  // One request as it arrived.
  struct Received {
    int connection = 0;   // 1 for the first connection accepted, then 2, ...
    std::string payload;  // the frame's bytes
  };

  // Listens on 127.0.0.1:`port` (0: a free port) and serves `script`; the
  // error names what is wrong with the script or the socket.
  static std::expected<std::unique_ptr<FakeRemoteServer>, std::string> start(const Json& script,
                                                                             std::uint16_t port = 0);
  // The same from the script's text; ends the test on an error.
  static std::unique_ptr<FakeRemoteServer> start_or_die(std::string_view script_text);

  ~FakeRemoteServer();
  FakeRemoteServer(const FakeRemoteServer&) = delete;
  FakeRemoteServer& operator=(const FakeRemoteServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  // Every request received so far, login requests included.
  std::vector<Received> requests() const;
  // The payloads of the requests that are not login requests.
  std::vector<std::string> payloads() const;
  // The number of connections accepted so far.
  int connections() const;
  // Blocks until connection `n` has ended on the server's side.
  void wait_closed(int n) const;
  // Forgets the requests received so far.
  void clear_requests();
  // Sets a line sink that receives "<connection> <payload>" per request.
  void set_log(std::function<void(const std::string&)> log);
  // Lets one more reply of a "held" rule go, now or when it comes.
  void release();

 private:
  struct Script;
  struct Conn;
  FakeRemoteServer() = default;

  void accept_loop();
  void serve(Conn& conn);

  std::unique_ptr<Script> script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable closed_cv_;
  std::condition_variable released_cv_;
  std::uint64_t releases_ = 0;  // calls of release() so far
  std::uint64_t held_ = 0;      // replies of held rules come so far
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Received> received_;
  std::function<void(const std::string&)> log_;
};

}  // namespace halden::app::test
