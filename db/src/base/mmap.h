// Read-only memory maps of files, for the record file and the mapped field
// indexes; any module may use them.
//
// A `MemoryMap` maps a prefix of a file (usually all of it) read-only and
// shared, and unmaps it when destroyed. Maps are handed out as
// `std::shared_ptr<const MemoryMap>`: a reader that holds one keeps the
// mapping valid for as long as it holds it, even when the owner has since
// swapped in a longer map of a grown file, or the file has been renamed over
// or removed (the mapping keeps the old file's pages alive).
//
// Rule for owners: never cut a mapped file below the length of any map of it
// that may still be held; touching a mapped page that lies wholly past the
// end of the file raises SIGBUS. `map` therefore refuses lengths beyond the
// file's current size.
//
// A length of 0 gives an empty map without a system mapping (mmap(2) refuses
// zero lengths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

struct stat;

namespace halden {

class MemoryMap {
 public:
  // Maps the first `length` bytes of the open file `fd` (which must be open
  // for reading). The descriptor may be closed afterwards. Fails with
  // `Error::Io` when mmap fails or when `length` exceeds the file's size.
  static Result<std::shared_ptr<const MemoryMap>> map(int fd, std::uint64_t length);
  // Opens `path` for reading through the file layer's door (fs.h: a regular
  // file or a link to one; anything else refused, naming it, and never
  // waited on) and maps the whole file as it stands; nothing when no file of
  // that name exists. `doing` begins every error ("cannot read the field
  // index file").
  static Result<std::optional<std::shared_ptr<const MemoryMap>>> map_existing(
      const std::filesystem::path& path, std::string_view doing);

  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap();

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  ByteView bytes() const noexcept { return {data_, size_}; }
  // Tells the kernel the map will be read front to back once (a larger
  // read-ahead, pages behind the reader may be dropped early). Only a hint.
  void advise_sequential() const noexcept;
  // Maps every page of [offset, offset + len) into the process now, reading
  // from the device what is not in memory (with the usual read-ahead), in
  // one call: for a range about to be read whole, instead of one page fault
  // per few pages, which is costly where faults are slow (some virtual
  // machines take a hundred microseconds each). Only a hint; a range
  // outside the map is cut to it.
  void populate(std::uint64_t offset, std::uint64_t len) const noexcept;
  // True when [offset, offset + len) lies inside the map (overflow-safe).
  bool covers(std::uint64_t offset, std::uint64_t len) const noexcept {
    return offset <= size_ && len <= size_ - offset;
  }

 private:
  MemoryMap(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // `map` of a file whose status `st` was just taken.
  static Result<std::shared_ptr<const MemoryMap>> map_sized(int fd, std::uint64_t length,
                                                            const struct stat& st);

  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace halden
