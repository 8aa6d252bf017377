// Write-ahead log throughput, side by side with its physical limit and a peer.
//
// Group "durable write, one document per flush" (harness rows):
//   ours   the log, one insert entry per batch, flushed (what every
//          single-call insert, update and delete does);
//   peer   SQLite in WAL mode with synchronous=FULL, one row per transaction;
//   peer   the disk's raw flush rate: as many bytes as one log frame,
//          overwritten in place and flushed (the physical limit; the log
//          writes into its zero tail).
// Without a peer:
//   BM_RawAppendFdatasync   the same raw write appended, so each flush also
//                           commits a new file size;
//   BM_WalGroupFlush        8 threads, each appending without a flush and then
//                           calling sync_shared (transaction commits).
//
// Files go to HALDEN_BENCH_DIR when set, else the temporary directory, so all
// of them use the same disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "harness.h"
#include "storage/wal.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kDocBytes = 200;
// As many bytes as one log frame of an insert: frame head, fixed fields, doc.
constexpr std::size_t kFrameBytes = wal::kFrameHeadBytes + 17 + kDocBytes;

using bench::BenchDir;

Bytes sample_doc(std::uint64_t seed) {
  Bytes doc(kDocBytes);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (auto& b : doc) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return doc;
}

void BM_RawAppendFdatasync(benchmark::State& state) {
  BenchDir dir;
  auto file = fs::File::open(dir.path() / "raw.log", O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!file) {
    state.SkipWithError(file.error().to_string().c_str());
    return;
  }
  const Bytes record(kFrameBytes, 0x5a);
  std::uint64_t end = 0;
  for (auto _ : state) {
    if (!file->pwrite_all(record, end) || !file->fdatasync()) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
    end += record.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawAppendFdatasync)->UseRealTime();

void BM_WalDurableAppend(benchmark::State& state) {
  BenchDir dir;
  auto wal = Wal::open_with_encryption(dir.path() / "docs.wal");
  if (!wal) {
    state.SkipWithError(wal.error().to_string().c_str());
    return;
  }
  std::uint64_t id = 0;
  std::vector<WalEntry> batch{WalEntry::insert(0, 0, sample_doc(1))};
  for (auto _ : state) {
    batch[0].doc_id = ++id;
    if (!(*wal)->append_entries_locked(batch, true)) {
      state.SkipWithError("append failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SqliteWalFull(benchmark::State& state) {
  BenchDir dir;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir.path() / "docs.sqlite").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open failed");
    sqlite3_close(db);
    return;
  }
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE docs(id INTEGER PRIMARY KEY, doc BLOB NOT NULL);";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(id, doc) VALUES(?, ?)", -1, &insert, nullptr);
  const Bytes doc = sample_doc(1);
  sqlite3_int64 id = 0;
  for (auto _ : state) {
    // Autocommit: one row per transaction, made durable at its commit.
    sqlite3_bind_int64(insert, 1, ++id);
    sqlite3_bind_blob(insert, 2, doc.data(), static_cast<int>(doc.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
const std::string kDurableWrite = "durable write, one document per flush";
[[maybe_unused]] const bool kRegistered = [] {
  bench::subject(kDurableWrite, "halden log, flushed append", BM_WalDurableAppend)->UseRealTime();
  bench::peer(kDurableWrite, "sqlite, WAL, synchronous=FULL, autocommit", BM_SqliteWalFull)
      ->UseRealTime();
  bench::peer(kDurableWrite, "raw fdatasync of one frame, same disk",
              [](benchmark::State& s) { bench::raw_flush_rate(s, kFrameBytes); })
      ->UseRealTime();
  return true;
}();

// Shared by the threads of BM_WalGroupFlush; thread 0 sets it up before the
// timed loop (whose start is a barrier for all threads) and tears it down after.
std::unique_ptr<BenchDir> g_group_dir;
std::unique_ptr<Wal> g_group_wal;
std::atomic<std::uint64_t> g_group_ids{0};

void BM_WalGroupFlush(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_group_dir = std::make_unique<BenchDir>();
    auto wal = Wal::open_with_encryption(g_group_dir->path() / "docs.wal");
    if (!wal) std::abort();
    g_group_wal = std::move(*wal);
  }
  std::vector<WalEntry> batch{WalEntry::insert(0, 1, sample_doc(2))};
  for (auto _ : state) {
    batch[0].doc_id = g_group_ids.fetch_add(1) + 1;
    batch[0].tx_id = batch[0].doc_id;
    if (!g_group_wal->append_entries_locked(batch, false) || !g_group_wal->sync_shared()) {
      state.SkipWithError("append or group flush failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["appends_per_flush"] =
        static_cast<double>(g_group_wal->written_count()) /
        static_cast<double>(std::max<std::uint64_t>(1, g_group_wal->flush_count()));
    // The other threads have left the timed loop; they touch the log no more.
  }
}
BENCHMARK(BM_WalGroupFlush)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace halden
