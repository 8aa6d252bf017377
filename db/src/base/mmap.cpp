/*
 * Maps files read-only and shared, and hands each map out as a shared pointer whose destructor
 * unmaps it. `map` and the lambda in `map_existing` both take the file's status from the
 * descriptor and pass it to `map_sized`, which checks the length against that size before calling
 * mmap. `map_existing` maps inside the callback of `fs::with_existing`. The two hint methods
 * return early on an empty map and ignore any failure.
 */
#include "base/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/fs.h"

namespace halden {

Result<std::shared_ptr<const MemoryMap>> MemoryMap::map(int fd, std::uint64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::IoFromErrno());
  return map_sized(fd, length, st);
}

Result<std::shared_ptr<const MemoryMap>> MemoryMap::map_sized(int fd, std::uint64_t length,
                                                              const struct stat& st) {
  // The size checked is the one the caller just took, so a file cut later is not seen here.
  if (length > static_cast<std::uint64_t>(st.st_size)) {
    return fail(Error::InvalidData("cannot map " + std::to_string(length) + " bytes of a file of " +
                                   std::to_string(st.st_size) + " bytes"));
  }
  // A null `data_` marks the empty map; the destructor and both hints test for it before touching
  // memory.
  if (length == 0) {
    return std::shared_ptr<const MemoryMap>(new MemoryMap(nullptr, 0));
  }
  // Where `size_t` is narrower than 64 bits, the cast below would truncate a larger length, so it
  // is refused instead.
  if (length > static_cast<std::uint64_t>(SIZE_MAX)) return fail(Error::Io(EOVERFLOW));
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(Error::IoFromErrno());
  return std::shared_ptr<const MemoryMap>(
      new MemoryMap(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(length)));
}

Result<std::optional<std::shared_ptr<const MemoryMap>>> MemoryMap::map_existing(
    const std::filesystem::path& path, std::string_view doing) {
  using Mapped = std::optional<std::shared_ptr<const MemoryMap>>;
  // The file is lent, not handed out: the map outlives the descriptor. Its
  // size is taken once, from the descriptor.
  std::shared_ptr<const MemoryMap> map;
  const bool found = HALDEN_TRY(fs::with_existing(
      path, fs::Access::Read, doing, [&](const fs::File& f) -> Status {
        auto mapped = [&]() -> Result<std::shared_ptr<const MemoryMap>> {
          struct stat st;
          if (::fstat(f.fd(), &st) != 0) return fail(Error::IoFromErrno());
          return map_sized(f.fd(), static_cast<std::uint64_t>(st.st_size), st);
        }();
        // Errors from fstat or the mapping are wrapped with `doing` and the path.
        if (!mapped) return fail(fs::file_error(doing, path, std::move(mapped).error()));
        map = std::move(*mapped);
        return {};
      }));
  // No file of that name: an empty optional, never a null map.
  if (!found) return Mapped();
  return Mapped(std::move(map));
}

void MemoryMap::advise_sequential() const noexcept {
  if (data_ != nullptr) {
    (void)::posix_madvise(const_cast<std::uint8_t*>(data_), size_, POSIX_MADV_SEQUENTIAL);
  }
}

void MemoryMap::populate(std::uint64_t offset, std::uint64_t len) const noexcept {
  if (data_ == nullptr || offset >= size_ || len == 0) return;
  // Cut to the map: offset 100, len 1000 on a 500-byte map leaves len 400.
  len = std::min<std::uint64_t>(len, size_ - offset);
  // The advice takes whole pages; the map itself starts on a page boundary.
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Rounded down to a page: with 4096-byte pages, offset 5000 and len 100 give from 4096 and an
  // advised length of 1004.
  const std::uint64_t from = offset / page * page;
#ifdef MADV_POPULATE_READ
  // Refused by kernels before 5.14: the pages then fault in as they are read.
  (void)::madvise(const_cast<std::uint8_t*>(data_) + from,
                  static_cast<std::size_t>(offset + len - from), MADV_POPULATE_READ);
#endif
}

MemoryMap::~MemoryMap() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace halden
