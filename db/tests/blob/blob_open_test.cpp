// Open and recovery of the blob store: loading, quarantine, the sweep, failures
// that must fail the open, and a crash in the middle of writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>

#include <functional>
#include <map>
#include <set>

#include "blob/blob.h"
#include "blob_support.h"

namespace halden {
namespace {

using namespace blob_test;
using test::read_text;
using test::TempDir;
using test::write_all;

// A record as the store writes it.
std::string record(std::string_view key, std::uint64_t size, std::string_view extra = "",
                   std::string_view version = "1") {
  return R"({"key":")" + std::string(key) + R"(","bucket":"b","size":)" + std::to_string(size) +
         R"(,"content_type":"text/plain","etag":"0","created_at":"2001-09-09T01:46:40Z","metadata":{})" +
         std::string(extra) + R"(,"format_version":)" + std::string(version) + "}";
}

class BlobOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(bucket()); }
  stdfs::path bucket() const { return dir_.path() / "_blobs" / "b"; }
  void file(const char* name, std::string_view text) { write_all(bucket() / name, as_bytes(text)); }
  // Opens the store; what it printed goes to err_.
  std::unique_ptr<BlobStore> open() { return open_store(dir_.path(), &err_); }
  Error open_error() {
    testing::internal::CaptureStderr();
    auto r = BlobStore::open_with_encryption(dir_.path());
    err_ = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r) << "the open succeeded";
    return r ? Error::Io(0) : r.error();
  }
  std::string cleaned(int n) const {
    return "[blob] cleaned " + std::to_string(n) + " orphan/temp files from " + bucket().string() + "\n";
  }

  ScopedEnv compress_{"HALDEN_BLOB_COMPRESS", nullptr};
  ScopedEnv sync_{"HALDEN_BLOB_SYNC", nullptr};
  TempDir dir_;
  std::string err_;
};

TEST_F(BlobOpenTest, FreshDatabaseGetsAnEmptyStoreWhoseFirstBucketMakesItsFolder) {
  TempDir fresh;
  std::string err;
  auto store = open_store(fresh.path() / "db", &err);
  ASSERT_TRUE(store);
  EXPECT_FALSE(stdfs::exists(fresh.path() / "db" / "_blobs"));  // the open creates nothing
  EXPECT_TRUE(store->list_buckets().empty());
  EXPECT_EQ(err, "");
  ASSERT_TRUE(store->create_bucket("b"));
  EXPECT_TRUE(stdfs::is_directory(fresh.path() / "db" / "_blobs" / "b"));
}

TEST_F(BlobOpenTest, LoadsObjectsAndNumbersOn) {
  file("3.data", "abc");
  file("3.meta", record("k", 3, R"(,"stored_size":3)"));
  stdfs::create_directories(dir_.path() / "_blobs" / "empty");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(get_text(*store, "b", "k"), "abc");
  put_text(*store, "b", "next", "x");
  put_text(*store, "empty", "first", "y");
  EXPECT_TRUE(stdfs::exists(bucket() / "4.meta"));
  EXPECT_TRUE(stdfs::exists(dir_.path() / "_blobs" / "empty" / "0.meta"));
}

TEST_F(BlobOpenTest, SweepsOrphansAndTemporaryFiles) {
  file("5.data", "orphan");
  file("77.data.tmp", "x");
  file("77.meta.tmp", "x");
  file("notes.txt", "mine");
  file("9.data.old", "mine");
  auto store = open();
  EXPECT_EQ(err_, cleaned(3));
  EXPECT_EQ(names_in(bucket()), (std::vector<std::string>{"9.data.old", "notes.txt", "settled"}));
}

// An unreadable record is set aside and its data kept, at this open and at
// every later one; its number stays reserved.
TEST_F(BlobOpenTest, QuarantineKeepsTheDataFile) {
  file("4.data", "precious");
  file("4.meta", "{broken");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(err_.rfind("[blob] " + (bucket() / "4.meta").string() + ": corrupt meta (", 0), 0u) << err_;
  EXPECT_TRUE(err_.ends_with("); quarantining\n")) << err_;
  EXPECT_TRUE(store->list_objects("b", std::nullopt, std::nullopt)->empty());
  store.reset();
  EXPECT_EQ(names_in(bucket()), (std::vector<std::string>{"4.data", "4.meta.corrupt", "settled"}));
  for (int reopen = 0; reopen < 2; ++reopen) {
    store = open();
    EXPECT_EQ(err_, "");
    put_text(*store, "b", "k" + std::to_string(reopen), "new");  // numbers 5, then 6
    store.reset();
  }
  EXPECT_EQ(names_in(bucket()), (std::vector<std::string>{"4.data", "4.meta.corrupt", "5.data",
                                                          "5.meta", "6.data", "6.meta", "settled"}));
  EXPECT_EQ(read_text(bucket() / "4.data"), "precious");
}

TEST_F(BlobOpenTest, FormatVersions) {
  file("2.meta", record("k", 0, "", "0"));
  ASSERT_TRUE(open());
  file("2.meta", record("k", 0, "", "2"));
  const Error e = open_error();
  EXPECT_TRUE(e.is(ErrorKind::IncompatibleFormat));
  EXPECT_EQ(e.to_string(),
            "incompatible on-disk format: blob meta for id 2 has format_version=2 which is newer "
            "than this engine supports (max 1). Refusing to open to prevent silent corruption.");
}

TEST_F(BlobOpenTest, StoredSizeFilledInFromTheDataFile) {
  file("1.data", "0123456789");
  file("1.meta", record("with", 10));
  file("2.meta", record("without", 10));
  auto store = open();
  auto listed = store->list_objects("b", std::nullopt, std::nullopt);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "with");
  EXPECT_EQ((*listed)[0].stored_size, 10u);
  EXPECT_FALSE((*listed)[1].stored_size);
  auto got = store->get_object("b", "without");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::Io));
}

// A folder of any name is a bucket. Anything else in the root (a file, a
// link to a bucket's folder) may stand where a bucket was: it fails the
// open, named.
TEST_F(BlobOpenTest, OddEntriesOfTheRoot) {
  stdfs::create_directories(dir_.path() / "_blobs" / "a b");
  write_all(dir_.path() / "_blobs" / "a b" / "0.data", as_bytes("v"));
  write_all(dir_.path() / "_blobs" / "a b" / "0.meta", as_bytes(record("k", 1)));
  {
    auto store = open();
    EXPECT_EQ(store->list_buckets(), (std::vector<std::string>{"a b", "b"}));
    EXPECT_EQ(get_text(*store, "a b", "k"), "v");
  }
  for (const std::string name : {"file", "link"}) {
    const stdfs::path path = dir_.path() / "_blobs" / name;
    if (name == "file") {
      write_all(path, as_bytes("not a bucket"));
    } else {
      stdfs::create_directory_symlink(bucket(), path);
    }
    EXPECT_EQ(open_error().to_string(), "io error: cannot read the bucket folder " + path.string() +
                                            ": Not a directory (os error 20)");
    stdfs::remove(path);
  }
}

// Two records of one key (a replacement cut short before it removed the old
// record): the newer stays, the older goes with its data.
// Records at or above the "settled" bound are checked against their data:
// with a readable bound an unfinished put goes, record and data; with a
// damaged bound every record is checked and a failure set aside; without the
// file nothing is checked.
TEST_F(BlobOpenTest, SettledBoundDecidesWhichRecordsAreChecked) {
  const std::string whole = R"({"key":"w","bucket":"b","size":4,"content_type":"t","etag":")" +
                            blob::etag(as_bytes(std::string("good"))) +
                            R"(","created_at":"2001-09-09T01:46:40Z","metadata":{}})";
  struct Case {
    std::optional<std::string> settled;  // the file's text, or no file
    std::vector<std::string> names;      // what the open leaves
    std::vector<std::string> keys;       // what it serves
    const char* report;                  // a line it prints, or ""
  };
  const std::vector<Case> cases = {
      {R"({"settled_below":2})",
       {"1.data", "1.meta", "2.data", "2.meta", "settled"},
       {"old", "w"},
       "3.meta: unfinished put (its data does not match the record); removed"},
      {R"({"settled_below":4})",
       {"1.data", "1.meta", "2.data", "2.meta", "3.data", "3.meta", "settled"},
       {"new", "old", "w"},
       ""},
      {R"({"settled_below":)",
       {"1.data", "1.meta.corrupt", "2.data", "2.meta", "3.data", "3.meta.corrupt", "settled"},
       {"w"},
       "3.meta: its data does not match the record; quarantining"},
      {std::nullopt,
       {"1.data", "1.meta", "2.data", "2.meta", "3.data", "3.meta", "settled"},
       {"new", "old", "w"},
       ""},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(bucket());
    stdfs::create_directories(bucket());
    file("1.data", "old");  // below every bound, its etag wrong: never checked
    file("1.meta", record("old", 3));
    file("2.data", "good");
    file("2.meta", whole);
    file("3.data", std::string(3, '\0'));  // the pages of a torn write
    file("3.meta", record("new", 3));
    if (c.settled) file("settled", *c.settled);
    auto store = open();
    ASSERT_TRUE(store);
    const auto listed = store->list_objects("b", std::nullopt, std::nullopt);
    ASSERT_TRUE(listed);
    std::vector<std::string> keys;
    for (const ObjectMeta& m : *listed) keys.push_back(m.key);
    store.reset();
    const std::string settled = c.settled.value_or("none");
    EXPECT_EQ(keys, c.keys) << settled;
    EXPECT_EQ(names_in(bucket()), c.names) << settled;
    EXPECT_NE(err_.find(c.report), std::string::npos) << settled << ": " << err_;
  }
}

// A bound lower than the truth puts finished objects above it: one whose
// files were damaged is set aside with its record and bytes; only what a
// write cut short leaves is removed as an unfinished put.
TEST_F(BlobOpenTest, LowSettledBoundRemovesOnlyWritesCutShort) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& data, const stdfs::path& meta)> damage;
    bool removed;  // else set aside
  };
  const auto edit = [](const stdfs::path& p, auto change) {
    std::string text = read_text(p);
    change(text);
    write_all(p, as_bytes(text));
  };
  const std::vector<Case> cases = {
      {"a changed data byte",
       [&](const stdfs::path& data, const stdfs::path&) { edit(data, [](std::string& t) { t[100] ^= 0x01; }); },
       false},
      {"a changed record byte",
       [&](const stdfs::path&, const stdfs::path& meta) { edit(meta, [](std::string& t) { t[6] = ';'; }); },
       false},
      {"data cut short",
       [&](const stdfs::path& data, const stdfs::path&) { edit(data, [](std::string& t) { t.resize(10); }); },
       true},
      {"a data page of zeros",
       [&](const stdfs::path& data, const stdfs::path&) {
         edit(data, [](std::string& t) { std::fill(t.begin() + 4096, t.begin() + 8192, '\0'); });
       },
       true},
      {"data missing", [](const stdfs::path& data, const stdfs::path&) { stdfs::remove(data); }, true},
      {"a record cut short",
       [&](const stdfs::path&, const stdfs::path& meta) { edit(meta, [](std::string& t) { t.resize(t.size() / 2); }); },
       true},
  };
  std::string value(9000, '\0');
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i * 7 % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path() / "_blobs");
    {
      auto store = open();
      ASSERT_TRUE(store);
      for (const char* k : {"k0", "k1", "k2"}) put_text(*store, "b", k, value);
    }
    const stdfs::path data = bucket() / "2.data", meta = bucket() / "2.meta";
    const std::string record_before = read_text(meta);
    c.damage(data, meta);
    const std::string data_left = stdfs::exists(data) ? read_text(data) : "";
    file("settled", R"({"settled_below":0})");
    auto store = open();
    ASSERT_TRUE(store);
    const auto listed = store->list_objects("b", std::nullopt, std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_EQ(get_text(*store, "b", "k0"), value);
    EXPECT_EQ(get_text(*store, "b", "k1"), value);
    store.reset();
    const std::vector<std::string> names = object_names_in(bucket());
    if (c.removed) {
      EXPECT_EQ(names, (std::vector<std::string>{"0.data", "0.meta", "1.data", "1.meta"}));
      EXPECT_NE(err_.find("2.meta: unfinished put"), std::string::npos) << err_;
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"0.data", "0.meta", "1.data", "1.meta", "2.data",
                                                 "2.meta.corrupt"}));
      EXPECT_NE(err_.find("quarantining"), std::string::npos) << err_;
      EXPECT_EQ(read_text(data), data_left);
      EXPECT_NE(read_text(bucket() / "2.meta.corrupt").size(), 0u);
      if (std::string(c.name) == "a changed data byte") {
        EXPECT_EQ(read_text(bucket() / "2.meta.corrupt"), record_before);
      }
    }
  }
}

TEST_F(BlobOpenTest, TwoRecordsOfOneKeyKeepTheNewer) {
  file("1.data", "old");
  file("1.meta", record("k", 3));
  file("3.data", "new");
  file("3.meta", record("k", 3));
  file("2.data", "other");
  file("2.meta", record("other", 5));
  auto store = open();
  EXPECT_EQ(err_, cleaned(2));
  EXPECT_EQ(get_text(*store, "b", "k"), "new");
  EXPECT_EQ(get_text(*store, "b", "other"), "other");
  EXPECT_EQ(store->list_objects("b", std::nullopt, std::nullopt)->size(), 2u);
  EXPECT_EQ(names_in(bucket()), (std::vector<std::string>{"2.data", "2.meta", "3.data", "3.meta", "settled"}));
  put_text(*store, "b", "n", "x");
  EXPECT_TRUE(stdfs::exists(bucket() / "4.meta"));
}

// Failures of the file system fail the open instead of hiding objects.
TEST_F(BlobOpenTest, UnreadableRecordFailsTheOpen) {
  stdfs::create_directories(bucket() / "1.meta");  // read(2) fails with EISDIR
  EXPECT_EQ(open_error().to_string(), "io error: cannot read the object record " +
                                          (bucket() / "1.meta").string() +
                                          ": Is a directory (os error 21)");
  EXPECT_EQ(err_, "");
}

TEST_F(BlobOpenTest, UnexaminableDataFileFailsTheOpen) {
  file("7.meta", record("k", 1));
  stdfs::create_symlink("7.data", bucket() / "7.data");  // stat(2) fails with ELOOP
  EXPECT_EQ(open_error().to_string(), "io error: cannot read the object data " +
                                          (bucket() / "7.data").string() + ": " +
                                          Error::Io(ELOOP).io_text());
}

TEST_F(BlobOpenTest, ListingFailureFailsTheOpen) {
  file("1.data", "v");
  file("1.meta", record("k", 1));
  const std::string failure = test::failure_in_child([&]() -> std::string {
    // The next descriptors the process opens are the directories' ones.
    const int next = ::dup(0);
    ::close(next);
    std::vector<int> fds;
    for (int fd = next; fd < next + 8; ++fd) fds.push_back(fd);
    if (!test::fail_syscalls_on(fds, {{__NR_getdents64, EIO}})) return "";
    auto r = BlobStore::open_with_encryption(dir_.path());
    if (r) return "the open succeeded";
    const std::string want = "cannot read the object store folder " +
                             (dir_.path() / "_blobs").string() + ": " + Error::Io(EIO).io_text();
    if (r.error().io_text() != want) return "unexpected error: " + r.error().to_string();
    return "";
  });
  EXPECT_EQ(failure, "");
}

// ---- a crash in the middle of writes ------------------------------------------------

// A child process puts, replaces and deletes objects and reports each
// acknowledged operation on a pipe; it is killed at some point. The reopened
// store holds, for every key, the last acknowledged state or the one that was
// in flight, every object reads back with its own etag, and no leftover file
// remains.
void crash_and_recover(const stdfs::path& db, const char* sync) {
  ScopedEnv env("HALDEN_BLOB_SYNC", sync);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = test::fork_alone();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto store = BlobStore::open_with_encryption(db);
    if (!store) ::_exit(3);
    for (std::uint32_t op = 0;; ++op) {
      const std::string key = "k" + std::to_string(op % 5);
      Status st;
      if (op % 7 == 6) {
        st = (*store)->delete_object("b", key);
        if (!st && st.error().is(ErrorKind::BlobNotFound)) st = {};
      } else {
        const std::string value = "v" + std::to_string(op) + std::string(op % 300, 'x');
        auto put = (*store)->put_object("b", key, as_bytes(value), "text/plain", {});
        if (!put) st = fail(put.error());
      }
      if (!st) ::_exit(4);
      if (::write(fds[1], &op, sizeof op) != sizeof op) ::_exit(5);
    }
  }
  ::close(fds[1]);
  // Kill it after a number of acknowledged operations.
  std::uint32_t acked = 0, op = 0;
  // (Durable writes cost several flushes each: fewer of them.)
  const std::uint32_t base = blob::switch_on(sync) ? 30 : 150;
  const std::uint32_t target = base + static_cast<std::uint32_t>(::getpid() % 20);
  while (acked < target && ::read(fds[0], &op, sizeof op) == sizeof op) ++acked;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Operations acknowledged before the kill (read or still in the pipe).
  std::uint32_t last = op;
  while (::read(fds[0], &op, sizeof op) == sizeof op) last = op;
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

  // The expected state of each key after acknowledged operation `last`, and
  // after the one in flight (last + 1).
  const auto state_after = [](std::uint32_t upto) {
    std::map<std::string, std::string> s;
    for (std::uint32_t o = 0; o <= upto; ++o) {
      const std::string key = "k" + std::to_string(o % 5);
      if (o % 7 == 6) {
        s.erase(key);
      } else {
        s[key] = "v" + std::to_string(o) + std::string(o % 300, 'x');
      }
    }
    return s;
  };
  const auto acknowledged = state_after(last), in_flight = state_after(last + 1);
  auto store = open_store(db);
  ASSERT_TRUE(store);
  for (int k = 0; k < 5; ++k) {
    const std::string key = "k" + std::to_string(k);
    auto got = store->get_object("b", key);
    const auto text = got ? std::optional<std::string>(std::string(as_chars(got->data))) : std::nullopt;
    if (got) {
      EXPECT_EQ(got->meta.etag, blob::etag(got->data)) << key;
    }
    const auto expect = [&](const std::map<std::string, std::string>& s) {
      auto it = s.find(key);
      return it == s.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
    };
    EXPECT_TRUE(text == expect(acknowledged) || text == expect(in_flight))
        << key << " after operation " << last << ": " << text.value_or("(absent)");
  }
  store.reset();
  // What the reopen left: one pair of files per object and the bound,
  // nothing else.
  std::set<std::string> names;
  for (const auto& n : names_in(db / "_blobs" / "b")) {
    if (n != blob::kSettledName) names.insert(n);
  }
  for (const auto& n : names) {
    EXPECT_FALSE(n.ends_with(".tmp")) << n;
    const auto stem = n.substr(0, n.find('.'));
    EXPECT_TRUE(names.contains(stem + ".data") && names.contains(stem + ".meta")) << n;
  }
}

TEST(BlobCrashTest, KilledDuringWritesWithoutSync) {
  TempDir dir;
  crash_and_recover(dir.path(), "0");
}

TEST(BlobCrashTest, KilledDuringWritesWithSync) {
  TempDir dir;
  crash_and_recover(dir.path(), "1");
}

}  // namespace
}  // namespace halden
