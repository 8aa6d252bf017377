#include "base/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fs.h"

namespace halden {

Result<std::shared_ptr<const MemoryMap>> MemoryMap::map(int fd, std::uint64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::IoFromErrno());
  if (length > static_cast<std::uint64_t>(st.st_size)) {
    return fail(Error::InvalidData("cannot map " + std::to_string(length) + " bytes of a file of " +
                                   std::to_string(st.st_size) + " bytes"));
  }
  if (length == 0) {
    return std::shared_ptr<const MemoryMap>(new MemoryMap(nullptr, 0));
  }
  if (length > static_cast<std::uint64_t>(SIZE_MAX)) return fail(Error::Io(EOVERFLOW));
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return fail(Error::IoFromErrno());
  return std::shared_ptr<const MemoryMap>(
      new MemoryMap(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(length)));
}

Result<std::shared_ptr<const MemoryMap>> MemoryMap::map_file(const std::filesystem::path& path) {
  fs::File f = HALDEN_TRY(fs::File::open(path, O_RDONLY));
  std::uint64_t size = HALDEN_TRY(f.size());
  return map(f.fd(), size);
}

void MemoryMap::advise_sequential() const noexcept {
  if (data_ != nullptr) {
    (void)::posix_madvise(const_cast<std::uint8_t*>(data_), size_, POSIX_MADV_SEQUENTIAL);
  }
}

MemoryMap::~MemoryMap() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace halden
