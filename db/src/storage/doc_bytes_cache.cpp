// DocBytesCache's default capacity from the environment.
#include "storage/doc_bytes_cache.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "storage/doc_cache.h"

namespace halden::doc_bytes_cache {

std::uint64_t default_capacity() {
  static const std::uint64_t capacity = [] {
    const char* env = std::getenv(kEnvVar);
    return doc_cache::parse_capacity(env ? std::optional<std::string_view>(env) : std::nullopt,
                                     kDefaultCapacity);
  }();
  return capacity;
}

}  // namespace halden::doc_bytes_cache
