// Helpers shared by the database handle's tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "test_support.h"

namespace halden {

// Reaches into a handle for what tests must arrange directly.
struct HaldenTestAccess {
  static TxCommitLog& commit_log(Halden& db) { return *db.tx_log_; }
  // Stops the full-text workers, as a dropped handle does.
  static void stop_fts_workers(Halden& db) { (void)db.fts_dispatcher_->shutdown(); }
  static Status await_commit_mark(Halden& db, reply::Receiver<Status>& mark) {
    return db.await_commit_mark(mark);
  }
};

namespace test {

// Opens a handle; a failure fails the test and gives nullptr.
inline std::shared_ptr<Halden> open_db(const std::filesystem::path& dir) {
  auto r = Halden::open(dir);
  EXPECT_TRUE(r.has_value()) << dir << ": " << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// The display text of an open's error ("" when the open succeeded).
inline std::string open_error(const std::filesystem::path& dir) {
  auto r = Halden::open(dir);
  return r ? "" : r.error().to_string();
}

// The number of threads of this process. The first call starts and joins
// one thread, so that a runtime that starts a helper thread of its own with
// the process's first thread (ThreadSanitizer does) has done so before any
// count is taken.
inline std::size_t thread_count() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace test
}  // namespace halden
