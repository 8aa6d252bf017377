// The bound of the cache of open files (base/file_cache.h) for as long as an
// object lives, for tests that make the cache close files all the time.
// Header-only.
//
//   test::OpenFilesBound bound(3);
#pragma once

#include <cstddef>

#include "base/file_cache.h"

namespace halden::test {

class OpenFilesBound {
 public:
  explicit OpenFilesBound(std::size_t n) : before_(fs::set_max_open_files_for_testing(n)) {}
  ~OpenFilesBound() { fs::set_max_open_files_for_testing(before_); }
  OpenFilesBound(const OpenFilesBound&) = delete;
  OpenFilesBound& operator=(const OpenFilesBound&) = delete;

 private:
  std::size_t before_;
};

}  // namespace halden::test
