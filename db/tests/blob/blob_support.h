// Helpers shared by the blob store's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "test_support.h"

namespace halden::blob_test {

namespace stdfs = std::filesystem;

using test::ScopedEnv;

// Opens the store of `db`; what the open wrote to standard error goes to
// `err` when given. A failed open fails the test and gives nullptr.
inline std::unique_ptr<BlobStore> open_store(const stdfs::path& db, std::string* err = nullptr,
                                             std::shared_ptr<const EncryptionKey> key = nullptr) {
  testing::internal::CaptureStderr();
  auto r = BlobStore::open_with_encryption(db, std::move(key));
  const std::string text = testing::internal::GetCapturedStderr();
  if (err) *err = text;
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : nullptr;
}

// The names of the entries of a directory, sorted.
inline std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The same without the bucket's "settled" file: the objects' files.
inline std::vector<std::string> object_names_in(const stdfs::path& dir) {
  std::vector<std::string> out = names_in(dir);
  std::erase(out, std::string(blob::kSettledName));
  return out;
}

// The names of this process's threads that begin with "blob-".
inline std::vector<std::string> blob_threads() {
  std::vector<std::string> out;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind("blob-", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Stores `text` under `key` and returns the record; a failure fails the test.
inline ObjectMeta put_text(BlobStore& store, std::string_view bucket, std::string_view key,
                           std::string_view text, std::string_view type = "text/plain") {
  auto r = store.put_object(bucket, key, as_bytes(text), type, {});
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : ObjectMeta{};
}

// The stored bytes of `key` as text; "<error text>" when the get fails.
inline std::string get_text(const BlobStore& store, std::string_view bucket, std::string_view key) {
  auto r = store.get_object(bucket, key);
  if (!r) return "<" + r.error().to_string() + ">";
  return std::string(as_chars(r->data));
}

}  // namespace halden::blob_test
