// A file system for tests that fails chosen operations on files of one name
// with EIO ("Input/output error (os error 5)") while a switch is on, and
// passes everything else to the real file system. Header-only.
//
//   test::FailingFileSystem disk("_tx_commit_log");
//   fs::UseFileSystem use(disk);       // before the file is opened
//   disk.fail_syncs = true;            // its flushes fail from now on
//   disk.fail_reads_from = 100;        // and its reads that reach byte 100
//   disk.reads_to_fail = 1;            // (only the first of them)
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/fs.h"

namespace halden::test {

class FailingFileSystem final : public fs::FileSystem {
 public:
  explicit FailingFileSystem(std::string name) : name_(std::move(name)) {}

  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_syncs{false};
  std::atomic<bool> fail_truncates{false};
  std::atomic<bool> fail_removes{false};  // of the file by its name
  // A read of the file fails when it reaches this offset or beyond (as
  // around a sector the disk cannot read); the largest u64: none fails.
  std::atomic<std::uint64_t> fail_reads_from{UINT64_MAX};
  // How many such reads fail before they read again (a passing fault); the
  // largest u64: every one.
  std::atomic<std::uint64_t> reads_to_fail{UINT64_MAX};

  Result<fs::File> open(const std::filesystem::path& path, int flags, int mode) override {
    fs::File file = HALDEN_TRY(real().open(path, flags, mode));
    if (path.filename() != name_) return file;
    // Routed through this file system from now on.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(Error::IoFromErrno());
    return fs::File(fd, this, 1);
  }
  Status write(const fs::File& f, std::span<const ByteView> parts, std::uint64_t at) override {
    if (fail_writes) return fail(Error::Io(EIO));
    return real().write(f, parts, at);
  }
  Status truncate(const fs::File& f, std::uint64_t size) override {
    if (fail_truncates) return fail(Error::Io(EIO));
    return real().truncate(f, size);
  }
  Status sync(const fs::File& f, fs::SyncMode mode) override {
    if (fail_syncs) return fail(Error::Io(EIO));
    return real().sync(f, mode);
  }
  Result<std::size_t> read(const fs::File& f, std::uint8_t* buf, std::size_t n,
                           std::uint64_t at) override {
    if (n > 0 && at + n > fail_reads_from) {
      std::uint64_t left = reads_to_fail.load();
      while (left != UINT64_MAX && left > 0 && !reads_to_fail.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) return fail(Error::Io(EIO));
    }
    return real().read(f, buf, n, at);
  }
  Status rename(const std::filesystem::path& a, const std::filesystem::path& b,
                fs::Replace r) override {
    return real().rename(a, b, r);
  }
  Status remove(const std::filesystem::path& p) override {
    if (fail_removes && p.filename() == name_) return fail(Error::Io(EIO));
    return real().remove(p);
  }
  Status make_dir(const std::filesystem::path& p) override { return real().make_dir(p); }
  Status sync_dir(const std::filesystem::path& d) override { return real().sync_dir(d); }

 private:
  static fs::FileSystem& real() { return fs::RealFileSystem::instance(); }
  const std::string name_;
};

}  // namespace halden::test
