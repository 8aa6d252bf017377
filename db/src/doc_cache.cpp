// DocCache's default capacity from the environment.
#include "doc_cache.h"

#include <cstdlib>
#include <limits>

namespace halden::doc_cache {

// Accepts an optional leading "+" and then decimal digits only; empty text, any other character, a
// value past the u64 range or one below 16 yields `fallback`, so "+64" gives 64 while "15" or "6x"
// give the fallback.
std::uint64_t parse_capacity(std::optional<std::string_view> text, std::uint64_t fallback) noexcept {
  if (!text) return fallback;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  std::uint64_t v = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return fallback;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;  // overflow
    v = v * 10 + d;
  }
  return v < 16 ? fallback : v;
}

std::uint64_t default_capacity() {
  // Read once on the first call; later changes to the environment variable are not seen.
  static const std::uint64_t capacity = [] {
    const char* env = std::getenv(kEnvVar);
    return parse_capacity(env ? std::optional<std::string_view>(env) : std::nullopt,
                          kDefaultCapacity);
  }();
  return capacity;
}

}  // namespace halden::doc_cache
