// Embedded commands end to end through the command handler (call text in,
// envelope text out), beside SQLite doing the same work on the same
// documents:
// - a command round trip: `count_documents` on a small collection (100
//   documents), on the calling thread and through the command thread;
// - the document browser's first page: 50 documents of a 1,000,000-document
//   collection sorted by "_id" descending (goal: under 50 ms).
// The collections are written once per process as record-store snapshots of
// the harness's user documents and opened with `open_embedded`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <string>

#include "bridge.h"
#include "harness.h"
#include "storage/btree_storage.h"

namespace halden::app {
namespace {

constexpr std::size_t kSmall = 100;
constexpr std::size_t kLarge = 1'000'000;

// Writes corpus(n) as the snapshot of collection `name` in `dir`.
void write_collection(const std::filesystem::path& dir, const std::string& name, std::size_t n) {
  const bench::Corpus& docs = bench::corpus(n);
  auto store = BTreeStorage::open(name, dir, nullptr);
  if (!store) bench::die("open store: " + store.error().to_string());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!(*store)->insert(docs.id(i), docs.binary[i])) bench::die("store insert");
  }
  if (!(*store)->persist()) bench::die("store persist");
}

std::string invoke(AppState& app, const std::string& call) {
  return invoke_command(app, std::move(*parse_call(call)));
}

// One application with the benchmark's data directory open embedded, built
// once per process. (Kept for the process's life: the database is never
// shut down, as when the process ends without quitting.)
AppState& app() {
  static AppState* state = [] {
    const std::filesystem::path dir = bench::shared_dir() / "embedded-app";
    std::filesystem::create_directories(dir);
    write_collection(dir, "small", kSmall);
    write_collection(dir, "users", kLarge);
    auto* s = new AppState;
    const std::string opened =
        invoke(*s, R"({"cmd": "open_embedded", "args": {"path": ")" + dir.string() + R"("}})");
    if (!opened.starts_with(R"({"ok":true)")) bench::die("open_embedded: " + opened);
    return s;
  }();
  return *state;
}

// Runs `call` through the handler and checks the envelope's start once.
void handler_rows(benchmark::State& state, const std::string& call, const std::string& expect) {
  AppState& a = app();
  const std::string first = invoke(a, call);
  if (!first.starts_with(expect)) bench::die("unexpected answer: " + first.substr(0, 200));
  for (auto _ : state) {
    std::string envelope = invoke(a, call);
    benchmark::DoNotOptimize(envelope);
  }
  state.SetItemsProcessed(state.iterations());
}

const std::string kCountCall =
    R"({"cmd": "count_documents", "args": {"collection": "small", "db": "halden"}})";
const std::string kPageCall =
    R"({"cmd": "find_documents", "args": {"params": {"collection": "users", "query": {},
        "sort": {"_id": -1}, "skip": 0, "limit": 50}, "db": "halden"}})";

const auto* const kCountHandler = bench::subject(
    "embedded count_documents, 100 docs", "halden: handler", [](benchmark::State& state) {
      handler_rows(state, kCountCall, R"({"ok":true,"data":100})");
    });

const auto* const kCountThread = bench::subject(
    "embedded count_documents, 100 docs", "halden: handler + command thread",
    [](benchmark::State& state) {
      AppState& a = app();
      CommandThread thread("halden-commands");
      for (auto _ : state) {
        std::promise<std::string> done;
        auto answer = done.get_future();
        thread.post([&] { done.set_value(invoke(a, kCountCall)); });
        benchmark::DoNotOptimize(answer.get());
      }
      state.SetItemsProcessed(state.iterations());
    })->UseRealTime();

const auto* const kCountPeer = bench::peer(
    "embedded count_documents, 100 docs", "sqlite: SELECT count(*)", [](benchmark::State& state) {
      bench::Sqlite& db = bench::filled_sqlite(bench::Sqlite::Body::Jsonb, kSmall);
      bench::ReadTransaction tx(db);
      bench::Statement count(db.get(), "SELECT count(*) FROM docs");
      for (auto _ : state) {
        count.step();
        benchmark::DoNotOptimize(sqlite3_column_int64(count.get(), 0));
        count.reset();
      }
      state.SetItemsProcessed(state.iterations());
    });

const auto* const kPageHandler = bench::subject(
    "first page, 50 of 1,000,000 by _id desc", "halden: find_documents through the handler",
    [](benchmark::State& state) {
      handler_rows(state, kPageCall, R"({"ok":true,"data":[{"_id":1000000,)");
    })->Unit(benchmark::kMillisecond);

// The same page as JSON text: the 50 bodies turned to text and joined into
// one array.
const auto* const kPagePeer = bench::peer(
    "first page, 50 of 1,000,000 by _id desc", "sqlite: json(body) ORDER BY id DESC LIMIT 50",
    [](benchmark::State& state) {
      bench::Sqlite& db = bench::filled_sqlite(bench::Sqlite::Body::Jsonb, kLarge);
      bench::ReadTransaction tx(db);
      bench::Statement page(db.get(), "SELECT json(body) FROM docs ORDER BY id DESC LIMIT 50");
      for (auto _ : state) {
        std::string out = "[";
        while (page.step()) {
          if (out.size() > 1) out += ',';
          out += reinterpret_cast<const char*>(sqlite3_column_text(page.get(), 0));
        }
        page.reset();
        out += ']';
        benchmark::DoNotOptimize(out);
      }
      state.SetItemsProcessed(state.iterations());
    })->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halden::app
