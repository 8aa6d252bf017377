// The write-once (write once, read many) lock set of one collection.
//
// A map from document id to the moment until which the document may not be
// changed or removed, loaded from the collection's ".worm" file when a
// collection stored on disk opens. The collection consults it in update and
// delete before changing anything. Nothing in the system writes lock records:
// the file is read whole at open and closed (it holds no descriptor for the
// set's life), and created when missing.
//
// File "<collection>.worm" beside the collection's other files: 17-byte
// records, no header: u8 tag (1 lock, 2 unlock), u64 document id, u64 expiry
// (little-endian; microseconds since 1970-01-01 UTC, all ones = for ever,
// ignored for unlock records). A later record for an id replaces an earlier
// one. Loading stops quietly at a short last record or a tag other than 1/2.
//
// Failure rule: the file is read through the door (base/fs.h): `open` fails
// with `Error::Io`, naming the file, when something stands under its name
// that is not a regular file or a link to one (a folder, a named pipe, a
// device, a link to a missing file: "cannot read the write-once lock file
// <path>: <cause>"), or when it cannot be opened or read. Such a failure
// means locks may exist that cannot be honoured, so the caller must fail the
// collection's open with it rather than run without a lock set (which would
// silently drop every lock). A lock file that can be read but not written
// (read-only file or file system) still loads. `open` creates nothing: only
// a missing name is an empty set, and `create_if_missing` creates the file
// (exclusively, never through a link, then closes it) once the collection's
// open has passed every check that may refuse it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "base/fs.h"

namespace halden {

class WormSet {
 public:
  static constexpr std::uint64_t kForever = UINT64_MAX;
  static constexpr std::size_t kRecordBytes = 17;
  static constexpr std::uint8_t kTagLock = 1;
  static constexpr std::uint8_t kTagUnlock = 2;

  // `collection_path` is the database directory joined with the collection
  // name; the lock file is that path's file name followed by ".worm".
  static Result<std::unique_ptr<WormSet>> open(const std::filesystem::path& collection_path);
  // Creates the lock file when `open` found none (`Error::Io`, naming the
  // file, when it cannot be created).
  Status create_if_missing();

  // The lock file of a collection path.
  static std::filesystem::path file_path(const std::filesystem::path& collection_path);

  WormSet(const WormSet&) = delete;
  WormSet& operator=(const WormSet&) = delete;

  // True when the id's expiry is all ones or later than `now_us`.
  bool is_locked(std::uint64_t doc_id, std::uint64_t now_us) const;
  // The id's expiry; nothing when the id has no entry or an expiry of 0.
  std::optional<std::uint64_t> locked_until(std::uint64_t doc_id) const;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::size_t size() const;

 private:
  WormSet(std::filesystem::path path, bool exists,
          std::unordered_map<std::uint64_t, std::uint64_t> locks)
      : path_(std::move(path)), exists_(exists), locks_(std::move(locks)) {}

  const std::filesystem::path path_;
  bool exists_;  // the file was there at the open, or has been created since
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::uint64_t> locks_;
};

}  // namespace halden
