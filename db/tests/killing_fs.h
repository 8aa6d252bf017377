// A file system for crash tests that kills its own process (SIGKILL) just
// before the n-th change it is asked to make, and passes every change before
// that to the real file system. Header-only.
//
//   test::KillingFileSystem disk(n);   // in a forked child
//   fs::UseFileSystem use(disk);       // before anything is opened
//   ... run the engine: the process dies before its change number n ...
//
// A change is a write, a truncation, a flush of a file or a directory, a
// rename, a removal or a made directory, from whichever thread. What the
// process wrote before stays in the page cache, as after a kill -9 from
// outside; the change the process dies in never happens. Spreading `n` over
// a workload's changes puts kills at every step of an open, a recovery and a
// commit, without timing anything.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "base/fs.h"

namespace halden::test {

class KillingFileSystem final : public fs::FileSystem {
 public:
  explicit KillingFileSystem(std::uint64_t kill_at) : kill_at_(kill_at) {}

  Result<fs::File> open(const std::filesystem::path& path, int flags, int mode) override {
    fs::File file = HALDEN_TRY(real().open(path, flags, mode));
    // Routed through this file system from now on.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::IoFromErrno());
    return fs::File(fd, this, 1);
  }
  Status write(const fs::File& f, std::span<const ByteView> parts, std::uint64_t at) override {
    change();
    return real().write(f, parts, at);
  }
  Status truncate(const fs::File& f, std::uint64_t size) override {
    change();
    return real().truncate(f, size);
  }
  Status sync(const fs::File& f, fs::SyncMode mode) override {
    change();
    return real().sync(f, mode);
  }
  Status rename(const std::filesystem::path& a, const std::filesystem::path& b,
                fs::Replace r) override {
    change();
    return real().rename(a, b, r);
  }
  Status remove(const std::filesystem::path& p) override {
    change();
    return real().remove(p);
  }
  Status make_dir(const std::filesystem::path& p) override {
    change();
    return real().make_dir(p);
  }
  Status sync_dir(const std::filesystem::path& d) override {
    change();
    return real().sync_dir(d);
  }

 private:
  static fs::FileSystem& real() { return fs::RealFileSystem::instance(); }
  void change() {
    if (changes_.fetch_add(1, std::memory_order_acq_rel) == kill_at_) ::kill(::getpid(), SIGKILL);
  }

  const std::uint64_t kill_at_;
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace halden::test
