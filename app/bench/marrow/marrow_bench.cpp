// The Marrow client's round trips against a real redis-server on loopback,
// beside redis-benchmark (-c 1 -P 1: one client, one request at a time) on the
// same server in the same run. The server is started once for the program.
//
// Rows ("versus peers" pairs them by group):
//   marrow/set  marrow_set_string through the command handler (one SET each)
//               vs redis-benchmark -t set
//   marrow/get  marrow_get through the command handler (TYPE, TTL and GET:
//               three round trips each, counted as three) and one GET by
//               MarrowConn::command alone (the client without the handler)
//               vs redis-benchmark -t get
// Every figure is round trips per second of wall time. The key and value are
// redis-benchmark's own: "key:__rand_int__" and "xxx".
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include "command_handler.h"
#include "harness.h"
#include "redis_server.h"

extern char** environ;

namespace halden::app {
namespace {

constexpr std::string_view kKey = "key:__rand_int__";
constexpr std::string_view kValue = "xxx";
constexpr int kPeerRequests = 100'000;

test::RedisServer& server() {
  static std::unique_ptr<test::RedisServer> s = [] {
    auto started = test::RedisServer::start();
    if (!started) bench::die(started.error());
    return std::move(*started);
  }();
  return *s;
}

// An application state connected to the server, with the key set.
std::unique_ptr<AppState> connected() {
  auto state = std::make_unique<AppState>();
  auto reply = handle_command(*state, "marrow_connect",
                              Json(JsonObject{{"host", Json("127.0.0.1")}, {"port", Json(server().port())}}));
  if (!reply || !*reply) bench::die("marrow_connect failed: " + (reply ? reply->error() : "?"));
  auto set = handle_command(*state, "marrow_set_string",
                            Json(JsonObject{{"key", Json(kKey)}, {"value", Json(kValue)}}));
  if (!set || !*set) bench::die("marrow_set_string failed");
  return state;
}

void command_rows(benchmark::State& st, std::string_view command, Json payload, int round_trips) {
  auto state = connected();
  for (auto _ : st) {
    auto reply = handle_command(*state, command, payload);
    if (!reply || !*reply) {
      st.SkipWithError("the command failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  st.SetItemsProcessed(st.iterations() * round_trips);
}

void marrow_set_string(benchmark::State& st) {
  command_rows(st, "marrow_set_string", Json(JsonObject{{"key", Json(kKey)}, {"value", Json(kValue)}}), 1);
}

void marrow_get(benchmark::State& st) {
  command_rows(st, "marrow_get", Json(JsonObject{{"key", Json(kKey)}}), 3);
}

void conn_get(benchmark::State& st) {
  auto state = connected();
  MarrowConn& conn = *state->marrow.connection;
  const std::array<std::string_view, 2> args = {"GET", kKey};
  for (auto _ : st) {
    auto reply = conn.command(args);
    if (!reply) {
      st.SkipWithError(reply.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  st.SetItemsProcessed(st.iterations());
}

// redis-benchmark's requests per second for `test`, from its CSV line
// "\"GET\",\"52631.58\",...".
double redis_benchmark(const char* test) {
  const std::string port = std::to_string(server().port());
  const std::string n = std::to_string(kPeerRequests);
  std::array<const char*, 16> argv = {"redis-benchmark", "-h", "127.0.0.1", "-p", port.c_str(),
                                      "-t", test, "-c", "1", "-P", "1", "-n", n.c_str(), "--csv",
                                      nullptr};
  int out[2];
  if (::pipe(out) != 0) bench::die("pipe failed");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) bench::die("redis-benchmark could not be started");
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(r));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::string tag = "\"" + std::string(test == std::string_view("get") ? "GET" : "SET") + "\",\"";
  const std::size_t at = text.find(tag);
  if (at == std::string::npos) bench::die("unexpected redis-benchmark output: " + text);
  return std::strtod(text.c_str() + at + tag.size(), nullptr);
}

void peer_rows(benchmark::State& st, const char* test) {
  for (auto _ : st) {
    const double rps = redis_benchmark(test);
    st.SetIterationTime(kPeerRequests / rps);
  }
  st.SetItemsProcessed(st.iterations() * kPeerRequests);
}

const bool registered = [] {
  bench::subject("marrow/set", "marrow_set_string (handler)", marrow_set_string)->UseRealTime();
  bench::peer("marrow/set", "redis-benchmark -t set -c 1 -P 1",
              [](benchmark::State& st) { peer_rows(st, "set"); })
      ->Iterations(1)
      ->UseManualTime();
  bench::subject("marrow/get", "marrow_get (handler, 3 round trips)", marrow_get)->UseRealTime();
  bench::subject("marrow/get", "MarrowConn::command GET", conn_get)->UseRealTime();
  bench::peer("marrow/get", "redis-benchmark -t get -c 1 -P 1",
              [](benchmark::State& st) { peer_rows(st, "get"); })
      ->Iterations(1)
      ->UseManualTime();
  return true;
}();

}  // namespace
}  // namespace halden::app

int main(int argc, char** argv) { return halden::bench::main(argc, argv); }
