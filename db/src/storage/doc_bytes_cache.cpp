// DocBytesCache's default capacity from the environment.
#include "storage/doc_bytes_cache.h"

#include "storage/doc_cache.h"

namespace halden::doc_bytes_cache {

std::uint64_t default_capacity() {
  static const std::uint64_t capacity =
      doc_cache::capacity_from_environment(kEnvVar, kDefaultCapacity);
  return capacity;
}

}  // namespace halden::doc_bytes_cache
