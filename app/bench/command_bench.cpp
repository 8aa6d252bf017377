// The cost the bridge adds to every command, before any engine work: reading
// the call, the handler's lookup and argument reading, the reply envelope, and
// the hand-over to the command thread and back.
#include <benchmark/benchmark.h>

#include <future>
#include <string>

#include "bridge.h"

namespace halden::app {
namespace {

// Call text in, envelope text out, on the calling thread.
void round_trips(benchmark::State& state, const std::string& text) {
  AppState app;
  for (auto _ : state) {
    std::string envelope = invoke_command(app, std::move(*parse_call(text)));
    benchmark::DoNotOptimize(envelope);
  }
}

void BM_HandlerRoundTrip(benchmark::State& state) {
  round_trips(state, R"({"cmd": "get_connection_status", "args": {}})");
}
BENCHMARK(BM_HandlerRoundTrip);

// A command with arguments to read (it stops at the backend access rule).
void BM_HandlerWithArguments(benchmark::State& state) {
  round_trips(state, R"({"cmd": "find_documents", "args": {"params": {"collection": "users",
      "query": {"age": {"$gt": 30}}, "sort": {"_id": -1}, "skip": 0, "limit": 50}, "db": "halden"}})");
}
BENCHMARK(BM_HandlerWithArguments);

// The same call handed to the command thread and its envelope handed back.
void BM_CommandThreadRoundTrip(benchmark::State& state) {
  AppState app;
  CommandThread thread("halden-commands");
  const std::string text = R"({"cmd": "get_connection_status", "args": {}})";
  for (auto _ : state) {
    std::promise<std::string> done;
    auto answer = done.get_future();
    thread.post([&] { done.set_value(invoke_command(app, std::move(*parse_call(text)))); });
    benchmark::DoNotOptimize(answer.get());
  }
}
BENCHMARK(BM_CommandThreadRoundTrip)->UseRealTime();

}  // namespace
}  // namespace halden::app
