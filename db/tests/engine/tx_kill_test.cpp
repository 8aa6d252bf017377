// Transactions killed while they commit, in both record-store modes: a child
// opens the database, checks it, commits in a loop and dies (SIGKILL) just
// before one of its file changes, chosen at random among those of its open
// (with the recovery of what the last kill left) and its commits. The next
// child's open is the reopen after the kill.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "engine/engine_support.h"
#include "killing_fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 40;  // the sanitizers make every open and commit slower
#else
constexpr int kKills = 120;
#endif
// Kills fall before one of the child's first this many file changes: an open
// that recovers takes up to about 30 (each store it replays into writes its
// account), a commit of two collections 6, one of a single collection 2.
constexpr std::uint64_t kKillSpread = 96;

// Transaction k writes {"k": k, "part": 0} into "c" and {"k": k, "part": 1}
// into "t" when k is even (a commit of two collections, with a commit mark),
// into "c" when k is odd (a commit of one collection, which goes alone).
bool spans_two_collections(std::uint64_t k) { return k % 2 == 0; }

using Parts = std::multiset<std::pair<std::string, std::uint64_t>>;  // (collection, part)

// Every transaction of `db` whole (its two documents, each in its collection,
// once), every acknowledged one there, and the index on "c".k finding
// exactly the documents a walk of "c" returns. The first fault found, or "".
std::string whole_and_indexed(Halden& db, const std::set<std::uint64_t>& acked) {
  std::ostringstream fault;
  std::map<std::uint64_t, Parts> parts;  // by k
  std::set<std::uint64_t> walked;        // the ids of "c"
  for (const char* name : {"c", "t"}) {
    auto docs = db.find_with_options(name, Json::object(), FindOptions{});
    if (!docs) return "walk of " + std::string(name) + ": " + docs.error().to_string();
    for (const Json& d : *docs) {
      parts[*d.get("k")->as_u64()].insert({name, *d.get("part")->as_u64()});
      if (name == std::string_view("c")) walked.insert(*d.get("_id")->as_u64());
    }
  }
  for (const auto& [k, got] : parts) {
    const Parts whole = spans_two_collections(k) ? Parts{{"c", 0}, {"t", 1}} : Parts{{"c", 0}, {"c", 1}};
    if (got != whole) {
      fault << "transaction " << k << " is not whole: it has";
      for (const auto& [name, part] : got) fault << " " << name << "/" << part;
      return fault.str();
    }
  }
  for (const std::uint64_t k : acked) {
    if (!parts.contains(k)) return "acknowledged transaction " + std::to_string(k) + " is lost";
  }
  // The index answers the range of every "k" (the ids it gives, each
  // loaded) and counts it without loading anything: both agree with the walk.
  const Json every_k = test::parse_json(R"({"k": {"$gte": 0}})");
  auto indexed = db.find_with_options("c", every_k, FindOptions{});
  if (!indexed) return "indexed find: " + indexed.error().to_string();
  std::set<std::uint64_t> found;
  for (const Json& d : *indexed) found.insert(*d.get("_id")->as_u64());
  if (found != walked) {
    fault << "the index on k gives " << found.size() << " documents of c, a walk " << walked.size();
    return fault.str();
  }
  if (const std::uint64_t n = *db.count("c", every_k); n != walked.size()) {
    return "the index on k counts " + std::to_string(n) + " documents of c, a walk " +
           std::to_string(walked.size());
  }
  for (const auto& [k, got] : parts) {
    auto one = db.find_one("c", Json(JsonObject{{"k", Json(k)}}));
    if (!one || !*one) return "k " + std::to_string(k) + " is not found through the index";
  }
  return "";
}

// Commits transaction k: its two documents, in "c" and "c" or "t".
bool commit(Halden& db, std::uint64_t k) {
  const std::uint64_t tx = db.begin_transaction();
  const Json a(JsonObject{{"k", Json(k)}, {"part", Json(0)}});
  const Json b(JsonObject{{"k", Json(k)}, {"part", Json(1)}});
  return db.tx_insert(tx, "c", a) && db.tx_insert(tx, spans_two_collections(k) ? "t" : "c", b) &&
         db.commit_transaction(tx);
}

// The child: opens the database (recovering what the last kill left) and
// checks it, reporting "f 0 0" after writing a fault to `fault_file`; then
// commits transactions k = first, first + 1, ... and reports "a <k> 0" once
// the commit of k returned success, until its file system kills it.
[[noreturn]] void check_and_commit_until_killed(const stdfs::path& dir, std::uint64_t kill_at,
                                                const std::set<std::uint64_t>& acked,
                                                const stdfs::path& fault_file, std::uint64_t first,
                                                int fd) {
  const auto report = [&](const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(6);
  };
  test::KillingFileSystem disk(kill_at);
  fs::UseFileSystem use(disk);
  auto opened = Halden::open(dir);
  if (!opened) ::_exit(3);
  Halden& db = **opened;
  if (const std::string fault = whole_and_indexed(db, acked); !fault.empty()) {
    std::ofstream(fault_file) << fault;
    report("f 0 0\n");
    ::_exit(7);
  }
  for (std::uint64_t k = first;; ++k) {
    if (!commit(db, k)) ::_exit(5);
    report("a " + std::to_string(k) + " 0\n");
  }
}

class TxKillLoop : public ::testing::TestWithParam<bool> {};

// After every kill, at the reopen: each transaction, of one collection or
// two, is whole or absent, every acknowledged one is there, and the field
// index on "c" finds exactly what a walk of "c" returns.
TEST_P(TxKillLoop, EveryTransactionIsWholeAndIndexedAfterEveryKill) {
  const bool disk_first = GetParam();
  TempDir dir;
  const stdfs::path db_dir = dir / "db";
  const stdfs::path fault_file = dir / "fault";
  test::choose_mode(db_dir, disk_first, {"c", "t"});
  // Two transactions, then the index built over their documents before any
  // checkpoint, and the process killed (nothing closed): the first child
  // opens what that leaves.
  std::set<std::uint64_t> acked = {1, 2};
  ASSERT_EQ(test::exit_code_in_child([&] {
              auto db = Halden::open(db_dir);
              if (!db) return 2;
              for (const std::uint64_t k : acked) {
                if (!commit(**db, k)) return 3;
              }
              if (!(*db)->create_index("c", "k")) return 4;
              ::_exit(0);
            }),
            0);
  std::mt19937_64 kill_points(disk_first ? 71 : 37);
  for (int kill = 0; kill < kKills; ++kill) {
    const std::uint64_t kill_at = kill_points() % kKillSpread;
    const std::uint64_t first = static_cast<std::uint64_t>(kill + 1) * 1000;
    test::ReportingChild child([&](int fd) {
      check_and_commit_until_killed(db_dir, kill_at, acked, fault_file, first, fd);
    });
    bool faulty = false;
    ASSERT_TRUE(child.read_reports([&](char kind, std::uint64_t k, std::uint64_t) {
      if (kind == 'a') acked.insert(k);
      if (kind == 'f') faulty = true;
      return kind == 'a' || kind == 'f';
    }));
    const int status = child.wait();
    if (faulty) {
      std::ifstream in(fault_file);
      const std::string fault((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      FAIL() << "at the open after kill " << kill << ": " << fault;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child of kill " << kill << " ended by itself, status " << status;
  }
  auto db = test::open_db(db_dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(whole_and_indexed(*db, acked), "");
  EXPECT_GT(acked.size(), static_cast<std::size_t>(kKills));
}

INSTANTIATE_TEST_SUITE_P(Modes, TxKillLoop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

}  // namespace
}  // namespace halden
