// Remote mode over the loopback interface against the fake remote server:
// a `count_documents` round trip, a `find_documents` of 1,000 documents, and
// a SCRAM-SHA-256 login at 4096 iterations, each through the command handler.
//
// Peers, in the same run: the same bytes bounced over a loopback socket by a
// bare echo thread (no JSON, no handler: the socket's own limit), and one
// PBKDF2-HMAC-SHA-256 of 4096 iterations (the login's unavoidable work on
// the client's side), and the parse of the find's reply text alone.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/json.h"
#include "command_handler.h"
#include "fake_remote_server.h"
#include "remote.h"
#include "scram.h"

namespace halden::app {
namespace {

using test::FakeRemoteServer;

// 1,000 documents of about 200 bytes each.
Json thousand_docs() {
  // The fields vary with i so the documents differ: age runs 20 to 69, every third is inactive,
  // and score reaches 1250 for the last.
  JsonArray docs;
  for (int i = 1; i <= 1000; ++i) {
    docs.emplace_back(JsonObject{{"_id", Json(i)},
                                 {"name", Json("user-" + std::to_string(i))},
                                 {"email", Json("user" + std::to_string(i) + "@example.com")},
                                 {"age", Json(20 + i % 50)},
                                 {"active", Json(i % 3 != 0)},
                                 {"score", Json(i * 1.25)},
                                 {"tags", Json(JsonArray{Json("a"), Json("b"), Json("c")})},
                                 {"address", Json(JsonObject{{"city", Json("Oslo")}, {"zip", Json("0150")}})}});
  }
  return Json(std::move(docs));
}

// The same reply object serves the server script, the echo peer's bytes and the parse peer, so all
// three rows move the same document set.
Json find_reply() { return Json(JsonObject{{"ok", Json(true)}, {"data", thousand_docs()}}); }

const char* kCountPayload = R"({"collection": "users", "query": {"age": {"$gt": 30}}, "db": "halden"})";
const char* kFindPayload = R"({"params": {"collection": "users", "query": {}, "limit": 1000}, "db": "halden"})";

// The fake server's script is the Json given here; failing to start ends the program rather than a
// single row.
std::unique_ptr<FakeRemoteServer> start_server(const Json& script) {
  auto server = FakeRemoteServer::start(script);
  if (!server) std::abort();
  return std::move(*server);
}

void connect(AppState& app, std::uint16_t port, std::string_view credentials = "") {
  // Credentials are spliced in as raw JSON members after the port, so the caller passes text such
  // as "\"username\": ...", not a quoted value; the empty default connects without them.
  std::string args = R"({"host": "127.0.0.1", "port": )" + std::to_string(port);
  if (!credentials.empty()) args += ", " + std::string(credentials);
  auto r = handle_command(app, "connect_remote", *json::parse(args + "}"));
  if (!r || !*r) std::abort();
}

void command_round_trips(benchmark::State& state, const Json& script, std::string_view name,
                         const char* payload) {
  // The server and connection are set up once per row, so only the command itself is timed per
  // iteration.
  auto server = start_server(script);
  AppState app;
  connect(app, server->port());
  const Json args = *json::parse(payload);
  for (auto _ : state) {
    // The same parsed arguments are passed every iteration, keeping argument parsing of the
    // payload text out of the loop.
    auto r = handle_command(app, name, args);
    if (!r || !*r) state.SkipWithError("command failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RemoteCountRoundTrip(benchmark::State& state) {
  // The script's single rule answers with a fixed count, so the row measures the trip, not any
  // counting.
  command_round_trips(state, *json::parse(R"({"rules": [{"reply": {"ok": true, "data": {"count": 12345}}}]})"),
                      "count_documents", kCountPayload);
}
// Wall time is used because the work happens on the server's side and in the kernel, which the
// benchmark thread's CPU time would not count.
BENCHMARK(BM_RemoteCountRoundTrip)->UseRealTime();

void BM_RemoteFind1000RoundTrip(benchmark::State& state) {
  JsonObject rule{{"reply", find_reply()}};
  command_round_trips(state, Json(JsonObject{{"rules", Json(JsonArray{Json(std::move(rule))})}}),
                      "find_documents", kFindPayload);
}
BENCHMARK(BM_RemoteFind1000RoundTrip)->UseRealTime();

// ---- peer: the same bytes over a bare loopback socket ---------------------------------

class EchoPair {
 public:
  // Answers every `request_size` bytes read with `reply`.
  EchoPair(std::size_t request_size, std::string reply) {
    // A TCP pair on 127.0.0.1, as the remote transport uses.
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port zero in the zeroed address lets the kernel pick a free port; getsockname reads it back
    // into addr for the connect below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The connect completes against the listening socket's backlog of one before accept is called,
    // so one thread can set up both ends.
    if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    // Nagle's delay is turned off on both ends so each small request and reply leaves at once, as
    // a request-reply exchange needs.
    const int one = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int server = ::accept(listen_, nullptr, nullptr);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread reads exactly request_size bytes, however the stream splits them, then answers
    // with the whole reply; it stops when the client closes or a send comes up short.
    thread_ = std::thread([server, request_size, reply = std::move(reply)] {
      std::string buf(request_size, '\0');
      for (;;) {
        std::size_t got = 0;
        while (got < request_size) {
          const ssize_t r = ::recv(server, buf.data() + got, request_size - got, 0);
          if (r <= 0) {
            ::close(server);
            return;
          }
          got += static_cast<std::size_t>(r);
        }
        if (::send(server, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) {
          ::close(server);
          return;
        }
      }
    });
  }
  // Shutting the client down first makes the thread's recv return zero so join can finish; joining
  // before it would wait forever.
  ~EchoPair() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    thread_.join();
    ::close(listen_);
  }
  void round_trip(const std::string& request, std::string& reply_buf) {
    if (::send(client_, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::abort();
    std::size_t got = 0;
    // The caller's buffer is sized to the expected reply, so this reads exactly one reply and no
    // further; an early close aborts.
    while (got < reply_buf.size()) {
      const ssize_t r = ::recv(client_, reply_buf.data() + got, reply_buf.size() - got, 0);
      if (r <= 0) std::abort();
      got += static_cast<std::size_t>(r);
    }
  }

 private:
  int listen_ = -1;
  int client_ = -1;
  std::thread thread_;
};

// A four-byte little-endian length, then the payload: a 300-byte payload is prefixed 0x2C, 0x01,
// 0, 0.
std::string framed(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 24)} +
         payload;
}

void raw_round_trips(benchmark::State& state, const std::string& request_payload, const Json& reply) {
  const std::string request = framed(request_payload);
  // The reply is the written JSON of the same object the fake server returns, framed the same way
  // as the request.
  const std::string answer = framed(json::write(reply));
  EchoPair pair(request.size(), answer);
  std::string buf(answer.size(), '\0');
  for (auto _ : state) pair.round_trip(request, buf);
  state.SetItemsProcessed(state.iterations());
}

void BM_PeerLoopbackCountBytes(benchmark::State& state) {
  raw_round_trips(state, R"({"cmd":"count","collection":"users","query":{"age":{"$gt":30}},"db":"halden"})",
                  *json::parse(R"({"ok":true,"data":{"count":12345}})"));
}
BENCHMARK(BM_PeerLoopbackCountBytes)->UseRealTime();

void BM_PeerLoopbackFind1000Bytes(benchmark::State& state) {
  raw_round_trips(state, R"({"cmd":"find","collection":"users","query":{},"limit":1000,"db":"halden"})",
                  find_reply());
}
BENCHMARK(BM_PeerLoopbackFind1000Bytes)->UseRealTime();

// The reading of the same reply text alone: what JSON parsing takes of the
// find's round trip.
void BM_PeerParseFind1000Reply(benchmark::State& state) {
  const std::string text = json::write(find_reply());
  // Only the parse is timed; the text is written once before the loop.
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetItemsProcessed(state.iterations());
  // Bytes per iteration times iterations gives the parser's throughput alongside the call rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PeerParseFind1000Reply);

// ---- the login -------------------------------------------------------------------------

void BM_ScramLogin4096(benchmark::State& state) {
  auto server = start_server(*json::parse(
      R"({"auth": {"username": "ann", "password": "correct horse", "iterations": 4096}})"));
  AppState app;
  for (auto _ : state) {
    // The same application is connected again every iteration, so each iteration runs a full login
    // against the server's 4096-iteration credentials.
    connect(app, server->port(), R"("username": "ann", "password": "correct horse")");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScramLogin4096)->UseRealTime();

void BM_PeerPbkdf2Sha256_4096(benchmark::State& state) {
  // A fixed salt and password make every iteration the same 4096-round derivation, the client-side
  // cost the login row cannot avoid.
  const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) benchmark::DoNotOptimize(scram::salted_password("correct horse", salt, 4096));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerPbkdf2Sha256_4096);

}  // namespace
}  // namespace halden::app
