// Bucket and object operations of the blob store, its files and its threads.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "blob/blob.h"
#include "blob_support.h"

namespace halden {
namespace {

using namespace blob_test;
using test::read_text;
using test::TempDir;

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = open_store(dir_.path()); }
  stdfs::path bucket_dir(const char* b) const { return dir_.path() / "_blobs" / b; }

  ScopedEnv compress_{"HALDEN_BLOB_COMPRESS", nullptr};
  ScopedEnv sync_{"HALDEN_BLOB_SYNC", nullptr};
  TempDir dir_;
  std::unique_ptr<BlobStore> store_;
};

TEST_F(BlobStoreTest, PutGetListDelete) {
  ASSERT_TRUE(store_);
  EXPECT_TRUE(store_->list_buckets().empty());
  auto put = store_->put_object("docs", "a.txt", as_bytes("hello"), "text/plain",
                                {{"owner", "ann"}});
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(put->key, "a.txt");
  EXPECT_EQ(put->bucket, "docs");
  EXPECT_EQ(put->size, 5u);
  EXPECT_EQ(put->etag, blob::etag(as_bytes("hello")));
  EXPECT_EQ(put->stored_size, 5u);  // every record written carries it
  EXPECT_FALSE(put->storage_compression);
  EXPECT_EQ(put->metadata.at("owner"), "ann");
  EXPECT_EQ(put->format_version, 1u);

  // The put created and registered the bucket; object 0 has both files.
  EXPECT_EQ(store_->list_buckets(), std::vector<std::string>{"docs"});
  EXPECT_EQ(object_names_in(bucket_dir("docs")), (std::vector<std::string>{"0.data", "0.meta"}));
  EXPECT_EQ(read_text(bucket_dir("docs") / "0.meta"), blob::write_meta(*put));
  EXPECT_EQ(read_text(bucket_dir("docs") / "0.data"), "hello");

  auto got = store_->get_object("docs", "a.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(as_chars(got->data), "hello");
  EXPECT_EQ(got->meta, *put);
  auto listed = store_->list_objects("docs", std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<ObjectMeta>{*put});

  ASSERT_TRUE(store_->delete_object("docs", "a.txt"));
  // The record goes at once, the data file with "blob-gc" (done by the drop).
  EXPECT_FALSE(stdfs::exists(bucket_dir("docs") / "0.meta"));
  EXPECT_EQ(get_text(*store_, "docs", "a.txt"), "<blob not found: docs/a.txt>");
  store_.reset();
  EXPECT_TRUE(object_names_in(bucket_dir("docs")).empty());
  // The drop moved the bound past every number taken.
  EXPECT_EQ(read_text(bucket_dir("docs") / "settled"), R"({"settled_below":1})");
}

TEST_F(BlobStoreTest, EmptyObjectAndNumbering) {
  auto empty = put_text(*store_, "b", "e", "");
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(empty.etag, "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(get_text(*store_, "b", "e"), "");
  put_text(*store_, "b", "x", "1");                // object 1
  ASSERT_TRUE(store_->delete_object("b", "x"));
  put_text(*store_, "b", "y", "2");                // a new key after a delete: 2
  EXPECT_TRUE(stdfs::exists(bucket_dir("b") / "2.meta"));
}

TEST_F(BlobStoreTest, ErrorsOfMissingBucketsAndKeys) {
  ASSERT_TRUE(store_->create_bucket("b"));
  ASSERT_TRUE(store_->create_bucket("b"));  // twice is fine
  const auto text = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(text(store_->get_object("b", "k")), "blob not found: b/k");
  EXPECT_EQ(text(store_->delete_object("b", "k")), "blob not found: b/k");
  EXPECT_EQ(text(store_->get_object("nope", "k")), "bucket not found: nope");
  EXPECT_EQ(text(store_->delete_object("nope", "k")), "bucket not found: nope");
  EXPECT_EQ(text(store_->list_objects("nope", std::nullopt, std::nullopt)), "bucket not found: nope");
  // A directory made behind the store's back is no bucket.
  stdfs::create_directories(bucket_dir("later"));
  EXPECT_EQ(text(store_->delete_bucket("later")), "bucket not found: later");
  EXPECT_TRUE(stdfs::exists(bucket_dir("later")));
  // Deleting a bucket whose directory is already gone succeeds.
  stdfs::remove_all(bucket_dir("b"));
  EXPECT_EQ(text(store_->delete_bucket("b")), "ok");
  EXPECT_EQ(text(store_->delete_bucket("b")), "bucket not found: b");
}

TEST_F(BlobStoreTest, DeleteBucketRemovesEverythingAndReturnsItsKeys) {
  put_text(*store_, "b", "k1", "1");
  put_text(*store_, "b", "k2", "2");
  put_text(*store_, "c", "k", "3");
  auto keys = store_->delete_bucket("b");
  ASSERT_TRUE(keys);
  std::sort(keys->begin(), keys->end());
  EXPECT_EQ(*keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_FALSE(stdfs::exists(bucket_dir("b")));
  EXPECT_EQ(store_->list_buckets(), std::vector<std::string>{"c"});
  EXPECT_EQ(get_text(*store_, "c", "k"), "3");
}

TEST_F(BlobStoreTest, ListBucketsSortsByBytes) {
  for (const char* b : {"b", "a", "B"}) ASSERT_TRUE(store_->create_bucket(b));
  EXPECT_EQ(store_->list_buckets(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST_F(BlobStoreTest, ListObjectsPrefixOrderAndLimits) {
  for (const char* k : {"b", "abc", "Ab", "a", "ab"}) put_text(*store_, "b", k, k);
  const auto keys = [&](std::optional<std::string_view> prefix, std::optional<std::uint64_t> limit) {
    std::vector<std::string> out;
    auto r = store_->list_objects("b", prefix, limit);
    EXPECT_TRUE(r);
    if (r) {
      for (const ObjectMeta& m : *r) out.push_back(m.key);
    }
    return out;
  };
  EXPECT_EQ(keys("a", std::nullopt), (std::vector<std::string>{"a", "ab", "abc"}));
  EXPECT_EQ(keys(std::nullopt, std::nullopt), (std::vector<std::string>{"Ab", "a", "ab", "abc", "b"}));
  EXPECT_EQ(keys(std::nullopt, 2), (std::vector<std::string>{"Ab", "a"}));
  EXPECT_TRUE(keys(std::nullopt, 0).empty());
  EXPECT_TRUE(keys("z", std::nullopt).empty());

  for (int i = 0; i < 1001; ++i) put_text(*store_, "many", std::to_string(i), "");
  EXPECT_EQ(store_->list_objects("many", std::nullopt, std::nullopt)->size(), 1000u);
  EXPECT_EQ(store_->list_objects("many", std::nullopt, 5000)->size(), 1001u);
}

// Names that are not bucket names never reach the file system: nothing is
// created, and nothing outside the store is removed.
TEST_F(BlobStoreTest, UnsafeBucketNamesTouchNothing) {
  stdfs::create_directories(dir_.path() / "victim");
  test::write_all(dir_.path() / "victim" / "keep", as_bytes("x"));
  const auto before = object_names_in(dir_.path());
  for (const char* name : {"../victim", "..", "../x", "a/../../y", "/tmp/abs", ".", "a\\b"}) {
    EXPECT_FALSE(store_->create_bucket(name)) << name;
    auto put = store_->put_object(name, "k", as_bytes("v"), "t", {});
    ASSERT_FALSE(put) << name;
    EXPECT_TRUE(put.error().is(ErrorKind::Io)) << name;
    EXPECT_EQ(store_->delete_bucket(name).error().to_string(), std::string("bucket not found: ") + name);
    EXPECT_FALSE(store_->get_object(name, "k")) << name;
    EXPECT_FALSE(store_->delete_object(name, "k")) << name;
  }
  EXPECT_EQ(object_names_in(dir_.path()), before);
  EXPECT_TRUE(object_names_in(dir_.path() / "_blobs").empty());
  EXPECT_EQ(read_text(dir_.path() / "victim" / "keep"), "x");
}

// Texts of a record must read back at the next open: text that is not UTF-8
// is refused before anything is written.
TEST_F(BlobStoreTest, TextsThatAreNotUtf8AreRefused) {
  const std::string bad = "a\xFF";
  EXPECT_EQ(store_->put_object("b", bad, as_bytes("v"), "t", {}).error().to_string(),
            "io error: object key is not valid UTF-8");
  EXPECT_FALSE(store_->put_object("b", "k", as_bytes("v"), bad, {}));
  EXPECT_FALSE(store_->put_object("b", "k", as_bytes("v"), "t", {{"m", bad}}));
  EXPECT_FALSE(store_->put_object("b", "k", as_bytes("v"), "t", {{bad, "m"}}));
  EXPECT_FALSE(stdfs::exists(bucket_dir("b")));
  put_text(*store_, "b", "\xC3\xA9t\xC3\xA9", "ok");
  store_.reset();
  store_ = open_store(dir_.path());
  EXPECT_EQ(get_text(*store_, "b", "\xC3\xA9t\xC3\xA9"), "ok");
}

TEST_F(BlobStoreTest, Compression) {
  ScopedEnv on("HALDEN_BLOB_COMPRESS", "1");
  store_ = open_store(dir_.path());
  ASSERT_TRUE(store_->compress());
  std::mt19937_64 rng(7);
  std::string random(4096, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  // Large enough to be hashed while it is compressed.
  std::string large_random(1 << 17, '\0');
  for (char& c : large_random) c = static_cast<char>(rng());
  struct Case {
    std::string data;
    const char* type;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'a'), "text/plain", false},  // too short
      {std::string(256, 'a'), "text/plain", true},
      {std::string(256, 'a'), "IMAGE/PNG", false},
      {std::string(256, 'a'), "application/pdf", false},
      {std::string(256, 'a'), "application/pdf; x=y", true},
      {random, "application/octet-stream", false},  // would not save 5 %
      {std::string(1 << 20, 'z'), "text/plain", true},
      {large_random, "application/octet-stream", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string key = std::to_string(i++);
    auto m = store_->put_object("b", key, as_bytes(c.data), c.type, {});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size, c.data.size()) << key;
    EXPECT_EQ(m->etag, blob::etag(as_bytes(c.data))) << key;
    if (c.compressed) {
      EXPECT_EQ(m->storage_compression, "zstd") << key;
      EXPECT_LT(*m->stored_size, c.data.size()) << key;
    } else {
      EXPECT_FALSE(m->storage_compression) << key;
      EXPECT_EQ(*m->stored_size, c.data.size()) << key;
    }
    EXPECT_EQ(get_text(*store_, "b", key), c.data) << key;
  }
}

TEST_F(BlobStoreTest, DecodingFailures) {
  put_text(*store_, "b", "k", "plain");
  store_.reset();
  // The record names a codec this store does not know, then zstd over bytes
  // that are no zstd frame, then a frame cut short.
  const stdfs::path meta = bucket_dir("b") / "0.meta";
  auto m = blob::read_meta(read_text(meta));
  ASSERT_TRUE(m);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lz4", "io error: unknown storage_compression codec: lz4"},
      {"zstd", "io error: zstd decode: Unknown frame descriptor"},
  };
  for (const auto& [codec, message] : cases) {
    m->storage_compression = codec;
    test::write_all(meta, as_bytes(blob::write_meta(*m)));
    store_ = open_store(dir_.path());
    EXPECT_EQ(get_text(*store_, "b", "k"), "<" + message + ">");
  }
  {
    ScopedEnv on("HALDEN_BLOB_COMPRESS", "1");
    store_ = open_store(dir_.path());
    put_text(*store_, "b", "z", std::string(4000, 'q'));
  }
  store_.reset();
  // A record without "stored_size" (an older one) takes the file's length
  // at open, so the frame cut short reaches the decoder.
  const stdfs::path data = bucket_dir("b") / "1.data";
  Bytes frame = test::read_all(data);
  frame.resize(frame.size() - 3);
  test::write_all(data, frame);
  auto z = blob::read_meta(read_text(bucket_dir("b") / "1.meta"));
  ASSERT_TRUE(z);
  z->stored_size.reset();
  test::write_all(bucket_dir("b") / "1.meta", as_bytes(blob::write_meta(*z)));
  store_ = open_store(dir_.path());
  EXPECT_EQ(get_text(*store_, "b", "z").substr(0, 23), "<io error: zstd decode:");
}

// A data file whose length is not its record's is never served, whatever the
// damage; the other objects of the bucket still read.
TEST_F(BlobStoreTest, DataFileOfAnotherLengthFailsTheRead) {
  struct Case {
    const char* bucket;
    std::size_t length;         // the damaged data file's length ("plain" has 5)
    bool older_record;          // the record has no "stored_size"
    const char* what;           // "<what> <n> bytes" in the error
  };
  const Case cases[] = {
      {"cut", 4, false, "its data file holds 4"},
      {"emptied", 0, false, "its data file holds 0"},
      {"grown", 6, false, "its data file holds 6"},
      {"older-cut", 4, true, "its data decodes to 4"},
      {"older-grown", 6, true, "its data decodes to 6"},
  };
  for (const Case& c : cases) {
    put_text(*store_, c.bucket, "k", "plain");
    put_text(*store_, c.bucket, "intact", "whole");
  }
  store_.reset();
  for (const Case& c : cases) {
    const stdfs::path data = bucket_dir(c.bucket) / "0.data";
    Bytes bytes = test::read_all(data);
    bytes.resize(c.length, 'x');
    test::write_all(data, bytes);
    if (c.older_record) {
      auto m = blob::read_meta(read_text(bucket_dir(c.bucket) / "0.meta"));
      ASSERT_TRUE(m);
      m->stored_size.reset();
      test::write_all(bucket_dir(c.bucket) / "0.meta", as_bytes(blob::write_meta(*m)));
    }
  }
  store_ = open_store(dir_.path());
  for (const Case& c : cases) {
    EXPECT_EQ(get_text(*store_, c.bucket, "k"),
              "<io error: object 'k' in bucket '" + std::string(c.bucket) + "' is damaged: " +
                  c.what + " bytes where its record says 5>");
    EXPECT_EQ(get_text(*store_, c.bucket, "intact"), "whole") << c.bucket;
  }
}

TEST_F(BlobStoreTest, EncryptedStore) {
  std::array<std::uint8_t, 32> raw{};
  raw[0] = 1;
  auto key = std::make_shared<const EncryptionKey>(raw);
  store_ = open_store(dir_.path(), nullptr, key);
  put_text(*store_, "b", "k", "secret text");
  store_.reset();
  EXPECT_EQ(test::read_all(bucket_dir("b") / "0.data").size(), 11u + 28u);
  EXPECT_EQ(read_text(bucket_dir("b") / "0.meta").find("secret"), std::string::npos);
  store_ = open_store(dir_.path(), nullptr, key);
  EXPECT_EQ(get_text(*store_, "b", "k"), "secret text");
  store_.reset();

  // Another key cannot unseal the record: it is set aside, its data kept.
  raw[0] = 2;
  std::string err;
  store_ = open_store(dir_.path(), &err, std::make_shared<const EncryptionKey>(raw));
  EXPECT_EQ(err, "[blob] " + (bucket_dir("b") / "0.meta").string() +
                     ": undecryptable meta (decryption error: decryption failed: authentication tag "
                     "mismatch); quarantining\n");
  EXPECT_EQ(object_names_in(bucket_dir("b")), (std::vector<std::string>{"0.data", "0.meta.corrupt"}));
}

// ---- replacement ----------------------------------------------------------------

TEST_F(BlobStoreTest, ReplacementWritesAFreshNumberAndRemovesTheOld) {
  put_text(*store_, "b", "k", "old");
  auto m = put_text(*store_, "b", "k", "new");
  EXPECT_EQ(get_text(*store_, "b", "k"), "new");
  EXPECT_EQ(m.etag, blob::etag(as_bytes("new")));
  // The new object is number 1; the old record and data file go with
  // "blob-gc" (done by the drop).
  EXPECT_EQ(read_text(bucket_dir("b") / "1.data"), "new");
  EXPECT_EQ(store_->list_objects("b", std::nullopt, std::nullopt)->size(), 1u);
  store_.reset();
  EXPECT_EQ(object_names_in(bucket_dir("b")), (std::vector<std::string>{"1.data", "1.meta"}));
  store_ = open_store(dir_.path());
  EXPECT_EQ(get_text(*store_, "b", "k"), "new");
}

// A failed put leaves the key as it was and nothing of its own behind.
TEST_F(BlobStoreTest, FailedReplacementKeepsTheOldObject) {
  put_text(*store_, "b", "k", "old");
  // Object 1's data file cannot take its name: a directory holds it.
  stdfs::create_directories(bucket_dir("b") / "1.data" / "x");
  auto r = store_->put_object("b", "k", as_bytes("new"), "t", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::Io));
  EXPECT_EQ(get_text(*store_, "b", "k"), "old");
  EXPECT_EQ(object_names_in(bucket_dir("b")), (std::vector<std::string>{"0.data", "0.meta", "1.data"}));
  put_text(*store_, "b", "k", "newer");  // takes number 2
  EXPECT_EQ(get_text(*store_, "b", "k"), "newer");
  store_.reset();
  store_ = open_store(dir_.path());
  EXPECT_EQ(get_text(*store_, "b", "k"), "newer");
}

// Readers racing with replacements always see data and record of one write:
// every value carries its own etag.
TEST_F(BlobStoreTest, GetNeverPairsNewDataWithAnOldRecord) {
  put_text(*store_, "b", "k", "v0");
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto r = store_->get_object("b", "k");
        if (!r || r->meta.etag != blob::etag(r->data) || r->meta.size != r->data.size()) {
          mismatches.fetch_add(1);
        }
        reads.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 300; ++i) {
    put_text(*store_, "b", "k", "v" + std::to_string(i) + std::string(i % 7, '.'));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0) << "of " << reads.load() << " reads";
}

// Two puts of one new key at once: one wins, in memory and on disk, and the
// other leaves nothing behind.
TEST_F(BlobStoreTest, RacingPutsOfOneKeyLeaveOneObject) {
  ASSERT_TRUE(store_->create_bucket("b"));
  for (int round = 0; round < 20; ++round) {
    const std::string key = "k" + std::to_string(round);
    std::barrier start(2);
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t) {
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        put_text(*store_, "b", key, "writer" + std::to_string(t));
      });
    }
    for (auto& t : ts) t.join();
  }
  auto listed = store_->list_objects("b", std::nullopt, std::nullopt);
  ASSERT_EQ(listed->size(), 20u);
  std::vector<std::string> winners;
  for (const ObjectMeta& m : *listed) winners.push_back(get_text(*store_, "b", m.key));
  store_.reset();
  std::size_t metas = 0;
  for (const auto& n : object_names_in(bucket_dir("b"))) metas += n.ends_with(".meta");
  EXPECT_EQ(metas, 20u);
  store_ = open_store(dir_.path());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    EXPECT_EQ(get_text(*store_, "b", (*listed)[i].key), winners[i]);
  }
}

// ---- deletion --------------------------------------------------------------------

// The real file system, except that the first record removal "blob-gc" makes
// waits until another thread removes a record (or a tenth of a second has
// passed); the records' removals are noted in order.
class HeldGcRemoval final : public fs::FileSystem {
 public:
  Result<fs::File> open(const stdfs::path& path, int flags, int mode) override {
    return real().open(path, flags, mode);
  }
  Status write(const fs::File& file, std::span<const ByteView> parts,
               std::uint64_t offset) override {
    return real().write(file, parts, offset);
  }
  Status truncate(const fs::File& file, std::uint64_t size) override {
    return real().truncate(file, size);
  }
  Status sync(const fs::File& file, fs::SyncMode mode) override { return real().sync(file, mode); }
  Status rename(const stdfs::path& from, const stdfs::path& to, fs::Replace replace) override {
    return real().rename(from, to, replace);
  }
  Status make_dir(const stdfs::path& path) override { return real().make_dir(path); }
  Status sync_dir(const stdfs::path& dir) override { return real().sync_dir(dir); }
  Status remove(const stdfs::path& path) override {
    const bool record = path.extension() == ".meta";
    char thread[16] = {};
    ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
    std::unique_lock lock(mu_);
    if (record && std::string_view(thread) == "blob-gc" && !held_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !removed_.empty(); });
    }
    lock.unlock();
    Status st = real().remove(path);
    lock.lock();
    if (record) removed_.push_back(path.filename().string());
    cv_.notify_all();
    return st;
  }

  // Waits until "blob-gc" holds its first record removal.
  void wait_until_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  std::vector<std::string> removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  static fs::FileSystem& real() { return fs::RealFileSystem::instance(); }
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> removed_;
};

// A replacement hands the old record to "blob-gc"; a delete of the key waits
// until it is gone before removing the key's own record, so the old record
// can never outlive the delete and bring the key back at the next open.
TEST(BlobDeleteTest, DeleteRemovesOlderRecordsOfTheKeyFirst) {
  ScopedEnv sync("HALDEN_BLOB_SYNC", nullptr);
  ScopedEnv compress("HALDEN_BLOB_COMPRESS", nullptr);
  TempDir dir;
  HeldGcRemoval disk;
  fs::UseFileSystem use(disk);
  auto store = open_store(dir.path());
  put_text(*store, "b", "k", "old");  // object 0
  put_text(*store, "b", "k", "new");  // object 1; 0.meta goes to "blob-gc", which holds it
  disk.wait_until_held();
  ASSERT_TRUE(store->delete_object("b", "k"));
  EXPECT_EQ(disk.removed(), (std::vector<std::string>{"0.meta", "1.meta"}));
  store.reset();
  EXPECT_TRUE(object_names_in(dir.path() / "_blobs" / "b").empty());
  store = open_store(dir.path());
  EXPECT_EQ(get_text(*store, "b", "k"), "<blob not found: b/k>");
}

// A delete whose record cannot be removed reports it, with sync on or off,
// and the object stays readable (now and after a reopen).
TEST_F(BlobStoreTest, FailedDeleteIsReportedAndKeepsTheObject) {
  for (const char* sync : {"0", "1"}) {
    ScopedEnv env("HALDEN_BLOB_SYNC", sync);
    store_ = open_store(dir_.path());
    const std::string bucket = std::string("b") + sync;
    put_text(*store_, bucket, "k", "still here");
    // The record's name now holds a directory with an entry: unlink fails.
    const stdfs::path meta = dir_.path() / "_blobs" / bucket / "0.meta";
    const std::string text = read_text(meta);
    stdfs::remove(meta);
    stdfs::create_directories(meta / "x");
    auto del = store_->delete_object(bucket, "k");
    ASSERT_FALSE(del) << "sync " << sync;
    EXPECT_TRUE(del.error().is(ErrorKind::Io));
    EXPECT_EQ(get_text(*store_, bucket, "k"), "still here");
    EXPECT_EQ(store_->list_objects(bucket, std::nullopt, std::nullopt)->size(), 1u);
    // Once the record can go, the delete goes through.
    stdfs::remove_all(meta);
    test::write_all(meta, as_bytes(text));
    ASSERT_TRUE(store_->delete_object(bucket, "k"));
    EXPECT_EQ(get_text(*store_, bucket, "k"), "<blob not found: " + bucket + "/k>");
  }
}

// A bucket deleted and made again numbers on, so a removal still queued for
// the old bucket cannot hit an object of the new one.
TEST_F(BlobStoreTest, RecreatedBucketNumbersOn) {
  put_text(*store_, "b", "k0", "a");
  put_text(*store_, "b", "k1", "b");
  ASSERT_TRUE(store_->delete_object("b", "k1"));  // 1.data queued for removal
  ASSERT_TRUE(store_->delete_bucket("b"));
  put_text(*store_, "b", "new", "c");  // implicitly created again
  store_.reset();
  EXPECT_EQ(object_names_in(bucket_dir("b")), (std::vector<std::string>{"2.data", "2.meta"}));
}

// ---- files and threads ------------------------------------------------------------

TEST(BlobFilesTest, WriteFileReplacesTheWholeContent) {
  TempDir dir;
  const stdfs::path p = dir / "f";
  ASSERT_TRUE(blob::write_file(p, as_bytes("a much longer first content"), false));
  ASSERT_TRUE(blob::write_file(p, as_bytes("short"), true));
  EXPECT_EQ(read_text(p), "short");
  EXPECT_FALSE(blob::write_file(dir / "missing" / "f", as_bytes("x"), false));
}

struct SyncReply {
  reply::Receiver<std::optional<std::string>> rx;
};

SyncReply queue_request(const chan::Sender<blob::DirSyncReq>& q, const stdfs::path& dir) {
  auto [tx, rx] = reply::channel<std::optional<std::string>>();
  EXPECT_EQ(q.try_send(blob::DirSyncReq{dir, std::move(tx)}), chan::TrySend::Sent);
  return SyncReply{std::move(rx)};
}

// Requests queued before the syncer wakes form one batch: one flush per
// distinct directory, every requester answered with its own directory's result.
TEST(BlobFilesTest, DirSyncerBatchesRequests) {
  TempDir dir;
  std::vector<std::string> flushed;
  const blob::DirFlush counting = [&](const stdfs::path& d) {
    flushed.push_back(d.filename().string());
    return blob::flush_dir(d);
  };
  auto [tx, rx] = chan::unbounded<blob::DirSyncReq>();
  std::vector<SyncReply> replies;
  for (const char* d : {"", "missing", "", ""}) replies.push_back(queue_request(tx, dir / d));
  tx.close();
  blob::dir_sync_thread(std::move(rx), counting);
  EXPECT_EQ(flushed.size(), 2u);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto r = replies[i].rx.recv();
    ASSERT_TRUE(r) << i;
    if (i == 1) {
      EXPECT_EQ(*r, "No such file or directory (os error 2)");
    } else {
      EXPECT_FALSE(*r) << i;
    }
  }
}

TEST(BlobFilesTest, DirSyncerServesAtMost512PerBatch) {
  TempDir dir;
  int flushes = 0;
  const blob::DirFlush counting = [&](const stdfs::path&) {
    ++flushes;
    return Status{};
  };
  auto [tx, rx] = chan::unbounded<blob::DirSyncReq>();
  std::vector<SyncReply> replies;
  for (int i = 0; i < 600; ++i) replies.push_back(queue_request(tx, dir.path()));
  replies.pop_back();  // a requester that no longer waits is skipped
  tx.close();
  blob::dir_sync_thread(std::move(rx), counting);
  EXPECT_EQ(flushes, 2);  // 512 + 88
  for (auto& r : replies) {
    EXPECT_EQ(r.rx.recv(), std::optional<std::optional<std::string>>(std::in_place));
  }
}

TEST(BlobThreadsTest, NoThreadOutlivesTheStore) {
  ScopedEnv compress("HALDEN_BLOB_COMPRESS", nullptr);
  TempDir dir;
  const std::vector<std::string> none;
  ASSERT_EQ(blob_threads(), none);
  for (const char* sync : {"0", "1"}) {
    ScopedEnv env("HALDEN_BLOB_SYNC", sync);
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    std::vector<std::string> expect = {"blob-gc", "blob-sync"};
    if (store->sync()) expect = {"blob-dir-sync", "blob-file-sync", "blob-gc", "blob-sync"};
    EXPECT_EQ(blob_threads(), expect) << "sync " << sync;
    // Work queued for the threads is done by the time the drop returns.
    for (int i = 0; i < 10; ++i) put_text(*store, "b", "k" + std::to_string(i), "x");
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->delete_object("b", "k" + std::to_string(i)));
    store.reset();
    EXPECT_EQ(blob_threads(), none) << "sync " << sync;
    EXPECT_TRUE(object_names_in(dir.path() / "_blobs" / "b").empty());
  }
}

TEST(BlobThreadsTest, SyncSetting) {
  TempDir dir;
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{"ON", true}, Case{"True", true}, Case{"1", true}, Case{"yes", false},
                        Case{"2", false}, Case{"1 ", false}, Case{nullptr, false}}) {
    ScopedEnv env("HALDEN_BLOB_SYNC", c.value);
    ScopedEnv env2("HALDEN_BLOB_COMPRESS", c.value);
    auto store = open_store(dir.path());
    EXPECT_EQ(store->sync(), c.on) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(store->compress(), c.on) << (c.value ? c.value : "(unset)");
  }
}

// With sync on, puts and deletes from many threads share the syncer's
// flushes and all succeed.
TEST(BlobThreadsTest, DurableWritesFromManyThreads) {
  ScopedEnv env("HALDEN_BLOB_SYNC", "1");
  TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store->sync());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        put_text(*store, "b", key, key);
        if (i % 2) {
          EXPECT_TRUE(store->delete_object("b", key));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(store->list_objects("b", std::nullopt, std::nullopt)->size(), 20u);
  EXPECT_EQ(get_text(*store, "b", "3/4"), "3/4");
}

}  // namespace
}  // namespace halden
