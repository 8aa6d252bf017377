// DocCache's default capacity from the environment.
#include "storage/doc_cache.h"

#include <cstdlib>

#include "base/text_scan.h"

namespace halden::doc_cache {

std::uint64_t parse_capacity(std::optional<std::string_view> text, std::uint64_t fallback) noexcept {
  if (!text) return fallback;
  const std::optional<std::uint64_t> v = text_scan::unsigned_decimal(*text);
  // A value that `text_scan::unsigned_decimal` rejects, or one below 16 (say "8"), yields
  // `fallback`; any value of 16 or more (say "16") is taken as is.
  return !v || *v < 16 ? fallback : *v;
}

std::uint64_t capacity_from_environment(const char* var, std::uint64_t fallback) noexcept {
  const char* env = std::getenv(var);
  return parse_capacity(env ? std::optional<std::string_view>(env) : std::nullopt, fallback);
}

std::uint64_t default_capacity() {
  // A function-local static, so the environment is read once, on the first call (C++ makes that
  // initialisation thread-safe); later changes to the variable are not seen.
  static const std::uint64_t capacity = capacity_from_environment(kEnvVar, kDefaultCapacity);
  return capacity;
}

}  // namespace halden::doc_cache
