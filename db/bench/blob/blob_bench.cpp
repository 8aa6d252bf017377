// Blob store throughput, side by side with the raw file operations it is built
// from, on the same disk in the same run (harness rows, see harness.h).
//
// Groups "blob put, 4 KiB" and "blob put, 1 MiB":
//   ours   put_object over 64 keys in turn (each put after the first 64
//          replaces a key), compressed or not, with HALDEN_BLOB_SYNC on (the
//          data file, the record and the directory flushed side by side, per
//          put) and off;
//   peer   create a new file, write the same bytes, fsync, close (and remove
//          the file written 64 times before): the physical limit of a
//          durable object write;
//   peer   the same, then a flush of the directory: what a new name needs to
//          be durable wherever a file's flush does not make its name durable
//          (the store counts on no more than that);
//   peer   the same without the fsync.
// Groups "blob get, 4 KiB" and "blob get, 1 MiB":
//   ours   get_object of those keys, compressed or not;
//   peer   read one of 64 files of the same bytes whole.
//
// Objects are text of words (zstd makes them about three times smaller), so
// the compressed rows show what compression costs and saves.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "blob/blob.h"
#include "harness.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

constexpr int kKeys = 64;

using bench::BenchDir;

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

// Args: object bytes, fsync (0 or 1), then a directory flush (0 or 1).
void RawWrite(benchmark::State& state, const std::vector<std::int64_t>& args) {
  BenchDir dir;
  const Bytes data = object_bytes(static_cast<std::size_t>(args[0]));
  std::uint64_t i = 0;
  for (auto _ : state) {
    // A new file each time, as the store writes; the one written 64 times
    // before goes, so the disk holds as much as the store's 64 keys.
    auto f = fs::File::open(dir / (std::to_string(i) + ".data"), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!f || !f->write_all(data) || (args[1] != 0 && !f->fsync()) ||
        (args[2] != 0 && !fs::sync_dir(dir.path()))) {
      state.SkipWithError("raw write failed");
      break;
    }
    if (i >= kKeys) (void)fs::remove(dir / (std::to_string(i - kKeys) + ".data"));
    ++i;
  }
  state.SetBytesProcessed(state.iterations() * args[0]);
  state.SetItemsProcessed(state.iterations());
}

// Args: object bytes.
void RawRead(benchmark::State& state, const std::vector<std::int64_t>& args) {
  BenchDir dir;
  const Bytes data = object_bytes(static_cast<std::size_t>(args[0]));
  for (int k = 0; k < kKeys; ++k) {
    auto f = fs::File::open(dir / (std::to_string(k) + ".data"), O_WRONLY | O_CREAT, 0666);
    if (!f || !f->write_all(data)) bench::die("cannot write the raw files");
  }
  int i = 0;
  for (auto _ : state) {
    auto bytes = fs::read_file(dir / (std::to_string(i++ % kKeys) + ".data"));
    if (!bytes) {
      state.SkipWithError("raw read failed");
      break;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(state.iterations() * args[0]);
  state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<BlobStore> open_store(const stdfs::path& dir, bool compress, bool sync) {
  ::setenv("HALDEN_BLOB_COMPRESS", compress ? "1" : "0", 1);
  ::setenv("HALDEN_BLOB_SYNC", sync ? "1" : "0", 1);
  auto store = BlobStore::open_with_encryption(dir);
  if (!store) bench::die(store.error().to_string());
  return std::move(*store);
}

// Args: object bytes, zstd (0 or 1), sync (0 or 1).
void BlobPut(benchmark::State& state, const std::vector<std::int64_t>& args) {
  BenchDir dir;
  auto store = open_store(dir.path(), args[1] != 0, args[2] != 0);
  const Bytes data = object_bytes(static_cast<std::size_t>(args[0]));
  int i = 0;
  for (auto _ : state) {
    auto m = store->put_object("bench", "object-" + std::to_string(i++ % kKeys), data,
                               "text/plain", {});
    if (!m) {
      state.SkipWithError(m.error().to_string().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * args[0]);
  state.SetItemsProcessed(state.iterations());
}

// Args: object bytes, zstd (0 or 1).
void BlobGet(benchmark::State& state, const std::vector<std::int64_t>& args) {
  BenchDir dir;
  auto store = open_store(dir.path(), args[1] != 0, false);
  const Bytes data = object_bytes(static_cast<std::size_t>(args[0]));
  for (int k = 0; k < kKeys; ++k) {
    if (!store->put_object("bench", "object-" + std::to_string(k), data, "text/plain", {})) {
      bench::die("cannot fill the store");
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
  state.SetBytesProcessed(state.iterations() * args[0]);
  state.SetItemsProcessed(state.iterations());
}

std::string size_name(std::int64_t bytes) { return bytes == 4096 ? "4 KiB" : "1 MiB"; }

// One row with its arguments fixed.
template <class Fn>
std::function<void(benchmark::State&)> with_args(Fn fn, std::vector<std::int64_t> args) {
  return [fn, args](benchmark::State& state) { fn(state, args); };
}

[[maybe_unused]] const bool kRegistered = [] {
  for (std::int64_t bytes : {std::int64_t{4096}, std::int64_t{1} << 20}) {
    const std::string put = "blob put, " + size_name(bytes);
    for (int sync : {1, 0}) {
      for (int zstd : {0, 1}) {
        const std::string name = std::string("halden put, sync ") + (sync ? "on" : "off") +
                                 (zstd ? ", zstd" : "");
        bench::subject(put, name, with_args(BlobPut, {bytes, zstd, sync}))->UseRealTime();
      }
    }
    bench::peer(put, "raw write + fsync of the same bytes", with_args(RawWrite, {bytes, 1, 0}))
        ->UseRealTime();
    bench::peer(put, "raw write + fsync + directory fsync", with_args(RawWrite, {bytes, 1, 1}))
        ->UseRealTime();
    bench::peer(put, "raw write of the same bytes, no fsync", with_args(RawWrite, {bytes, 0, 0}))
        ->UseRealTime();
    const std::string get = "blob get, " + size_name(bytes);
    for (int zstd : {0, 1}) {
      bench::subject(get, zstd ? "halden get, zstd" : "halden get", with_args(BlobGet, {bytes, zstd}))
          ->UseRealTime();
    }
    bench::peer(get, "raw read of the same bytes", with_args(RawRead, {bytes}))->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace halden
