// Blob store throughput, side by side with the raw file operations it is built
// from, on the same disk in the same run.
//
//   BM_RawWriteFsync/<bytes>         create-or-truncate one of 64 files, write
//                                    the object's bytes, fsync, close: the
//                                    physical limit of a durable object write.
//   BM_RawWrite/<bytes>              the same without the fsync.
//   BM_RawRead/<bytes>               read one of those files whole.
//   BM_BlobPut/<bytes>/<zstd>/<sync> put_object over 64 keys in turn (each put
//                                    after the first 64 replaces a key), with
//                                    HALDEN_BLOB_COMPRESS and HALDEN_BLOB_SYNC
//                                    as given (sync: two file and two
//                                    directory flushes per put).
//   BM_BlobGet/<bytes>/<zstd>        get_object of those keys.
//
// Objects are text of words (zstd makes them about three times smaller), so
// the compressed rows show what compression costs and saves. Files go to
// HALDEN_BENCH_DIR when set, else the temporary directory. Compare
// bytes_per_second between rows of one size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/fs.h"
#include "blob/blob.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr int kKeys = 64;

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("HALDEN_BENCH_DIR");
    stdfs::path root = base != nullptr ? stdfs::path(base) : stdfs::temp_directory_path();
    std::string tmpl = (root / "blob_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Text of pseudo-random words from a small vocabulary.
Bytes object_bytes(std::size_t n) {
  static constexpr const char* kWords[] = {"ledger", "account", "invoice", "north", "granite",
                                           "river", "payment", "storage", "vector", "quarter",
                                           "signal", "harbor", "copper", "meadow", "index"};
  Bytes out;
  out.reserve(n + 16);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* w = kWords[x % 15];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(x % 9 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

void RawWrite(benchmark::State& state, bool flush) {
  BenchDir dir;
  const Bytes data = object_bytes(static_cast<std::size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    const stdfs::path p = dir.path() / (std::to_string(i++ % kKeys) + ".data");
    auto f = fs::File::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!f || !f->write_all(data) || (flush && !f->fsync())) {
      state.SkipWithError("raw write failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteFsync(benchmark::State& state) { RawWrite(state, true); }
void BM_RawWrite(benchmark::State& state) { RawWrite(state, false); }

void BM_RawRead(benchmark::State& state) {
  BenchDir dir;
  const Bytes data = object_bytes(static_cast<std::size_t>(state.range(0)));
  for (int k = 0; k < kKeys; ++k) {
    auto f = fs::File::open(dir.path() / (std::to_string(k) + ".data"), O_WRONLY | O_CREAT, 0666);
    if (!f || !f->write_all(data)) std::abort();
  }
  int i = 0;
  for (auto _ : state) {
    auto bytes = fs::read_file(dir.path() / (std::to_string(i++ % kKeys) + ".data"));
    if (!bytes) {
      state.SkipWithError("raw read failed");
      break;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<BlobStore> open_store(const stdfs::path& dir, bool compress, bool sync) {
  ::setenv("HALDEN_BLOB_COMPRESS", compress ? "1" : "0", 1);
  ::setenv("HALDEN_BLOB_SYNC", sync ? "1" : "0", 1);
  auto store = BlobStore::open_with_encryption(dir);
  if (!store) std::abort();
  return std::move(*store);
}

void BM_BlobPut(benchmark::State& state) {
  BenchDir dir;
  auto store = open_store(dir.path(), state.range(1) != 0, state.range(2) != 0);
  const Bytes data = object_bytes(static_cast<std::size_t>(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    auto m = store->put_object("bench", "object-" + std::to_string(i++ % kKeys), data,
                               "text/plain", {});
    if (!m) {
      state.SkipWithError(m.error().to_string().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_BlobGet(benchmark::State& state) {
  BenchDir dir;
  auto store = open_store(dir.path(), state.range(1) != 0, false);
  const Bytes data = object_bytes(static_cast<std::size_t>(state.range(0)));
  for (int k = 0; k < kKeys; ++k) {
    if (!store->put_object("bench", "object-" + std::to_string(k), data, "text/plain", {})) {
      std::abort();
    }
  }
  int i = 0;
  for (auto _ : state) {
    auto got = store->get_object("bench", "object-" + std::to_string(i++ % kKeys));
    if (!got) {
      state.SkipWithError(got.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->data.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

constexpr std::int64_t k4K = 4 << 10, k1M = 1 << 20;

BENCHMARK(BM_RawWriteFsync)->Arg(k4K)->Arg(k1M)->UseRealTime();
BENCHMARK(BM_RawWrite)->Arg(k4K)->Arg(k1M)->UseRealTime();
BENCHMARK(BM_RawRead)->Arg(k4K)->Arg(k1M)->UseRealTime();
BENCHMARK(BM_BlobPut)
    ->ArgNames({"bytes", "zstd", "sync"})
    ->ArgsProduct({{k4K, k1M}, {0, 1}, {0, 1}})
    ->UseRealTime();
BENCHMARK(BM_BlobGet)->ArgNames({"bytes", "zstd"})->ArgsProduct({{k4K, k1M}, {0, 1}})->UseRealTime();

}  // namespace
}  // namespace halden
