// A file system for tests that cuts power, installed through the file seam of
// base/fs.h. Part of the test support library `halden_test_support`, which the
// test programs link; the engine never names it.
//
// ---- Usage ------------------------------------------------------------------------
//
//   #include "support/fs_power_cut.h"
//   fs::PowerCutFileSystem disk(seed);          // wraps the real file system
//   fs::UseFileSystem use(disk);                // the engine now goes through it
//   disk.cut_after(n);                          // power fails after n changes
//   ... run the engine; after the cut every change fails with EIO ...
//   ... drop the engine's objects (their closing writes fail too) ...
//   ASSERT_TRUE(disk.restart());                // the disk as the cut left it
//   ... reopen, check every acknowledged write, repeat with the next n ...
//
// `disk.changes()` counts the changes made so far, so a first run without a
// cut tells how many cut points a workload has. Print the seed with a failure:
// the same seed and cut point give the same disk.
//
// ---- The power-cut model --------------------------------------------------------
//
// The approach of the fault-injection environments of LSM engines: wrap the
// real file system, let every operation happen for real, and remember per file
// what its last flush made durable and which writes came since, and per
// directory which entries its last flush made durable and which creates,
// renames and removes came since. At the cut nothing more reaches the disk;
// `restart` then rewrites the real files into one state the disk could hold
// after the power failure, chosen from a seeded random source:
// - a file's writes since its last flush are lost whole, kept whole, kept as
//   a prefix (in write order, the last one cut at a random byte), or kept as
//   some 4 KiB pages and not others (with the file's old or new size; lost
//   pages past the old size read as zeros). Truncations are metadata that a
//   journal commits in order: in the last case a prefix of them is kept, with
//   the writes before it, and only the writes up to the next one are mixed;
// - a directory's creates, renames and removes since its last flush are kept
//   as a prefix of their sequence (any length, none to all), as a journalled
//   file system commits them in order; a directory whose own creation is
//   undone disappears with everything in it.
// A flush of a file never makes its name durable, and a flush of a directory
// never makes the directory's own name in its parent durable: both need the
// flush of the directory that holds the name.
//
// ---- What it remembers ----------------------------------------------------------
//
// Every file it has seen (a "node", known by the tag of the
// `File`s open on it) with the bytes its last flush made durable and the
// writes and cuts made since; every directory it has seen with the entries its
// last flush made durable, the entries it holds now and the changes made
// since (a create or remove is one change, a rename within one directory is
// one change; a rename across directories is a change in each). A file or
// directory that existed before it was first touched counts as durable as it
// stood. Names it never touched are never changed.
//
// Changes are opens that create or cut a file, writes, truncations, flushes of
// files and directories, renames, removes and made directories. Flushes are
// not passed to the kernel: the model decides what they make durable, and the
// tests stay fast.
//
// After the cut every change fails with EIO ("Input/output error (os error
// 5)") and reaches nothing, and so does every open; reads through files
// already open still work. `restart` rewrites the real files into the state
// the cut leaves (above), then forgets everything: files opened before stay
// dead (their changes fail with EIO), everything on disk counts as durable,
// and counting starts again from zero.
//
// Thread-safe: one mutex serialises every change (the real system call
// included).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"

namespace halden::fs {

class PowerCutFileSystem final : public FileSystem {
 public:
  explicit PowerCutFileSystem(std::uint64_t seed);

  // What the restart keeps of the changes not flushed: a random choice per
  // file and directory (above: a power cut), all of them (a kill: the page
  // cache survives the process), or every file write lost and every
  // directory change kept (a power cut that loses every unflushed append).
  enum class Loss { Random, KeepAll, LoseUnflushedWrites };
  void set_loss(Loss loss) { loss_ = loss; }

  // Power fails once `n` more changes have been made (0: at the next one).
  void cut_after(std::uint64_t n);
  // Power fails now.
  void cut();
  bool is_cut() const;
  // The changes made since construction or the last restart.
  std::uint64_t changes() const;
  // Cuts power if it is still on, rewrites the real files into the state the
  // cut leaves, and powers up with everything on disk durable. Fails only when
  // a real file cannot be rewritten.
  Status restart();
  // What the last restart chose for each file and directory with changes
  // that were not flushed, one line each (for failure messages).
  std::string last_restart() const;
  std::uint64_t seed() const noexcept { return seed_; }

  Result<File> open(const stdfs::path& path, int flags, int mode) override;
  Status write(const File& file, std::span<const ByteView> parts, std::uint64_t offset) override;
  Status truncate(const File& file, std::uint64_t size) override;
  Status sync(const File& file, SyncMode mode) override;
  Status rename(const stdfs::path& from, const stdfs::path& to, Replace replace) override;
  Status remove(const stdfs::path& path) override;
  Status make_dir(const stdfs::path& path) override;
  Status sync_dir(const stdfs::path& dir) override;

  static constexpr std::size_t kPageBytes = 4096;

  // One change to a file since its last flush.
  struct FileChange {
    bool truncate = false;
    std::uint64_t offset = 0;  // the write's offset, or the truncation's size
    Bytes data;
  };

 private:
  struct Node {
    bool dir = false;
    std::string path;      // the name it was first seen under (for reports)
    Bytes durable;         // files: the content its last flush made durable
    std::vector<FileChange> pending;
  };
  // One directory change: names set to nodes (0: the name is removed).
  using DirChange = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Dir {
    std::map<std::string, std::uint64_t> durable;
    std::map<std::string, std::uint64_t> current;
    std::vector<DirChange> pending;
  };

  // Every change starts here: EIO once power is off (or fails now).
  Status begin_change();
  // The node of an existing path, adopted (as durable) on first sight; 0 when
  // the path does not exist.
  std::uint64_t find(const std::string& key);
  std::uint64_t new_node(bool dir, const std::string& key, Bytes durable);
  Node* node_of(const File& file);
  void change_dir(const std::string& dir, DirChange change);
  Bytes file_after_cut(const Node& node, std::string& report);

  const std::uint64_t seed_;
  Loss loss_ = Loss::Random;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  bool cut_ = false;
  std::optional<std::uint64_t> cut_at_;
  std::uint64_t changes_ = 0;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Node> nodes_;
  std::map<std::string, Dir> dirs_;  // by absolute, normal path
  std::string last_restart_;
};

}  // namespace halden::fs
