// A unique index built while a transaction that gives one of its values a
// second time commits: the build and the commit are ordered, so exactly one of
// them succeeds, the other is refused and leaves nothing, and no unique index
// ever holds two equal values, before the close and after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_support.h"
#include "test_support.h"

namespace halden {
namespace {

using test::open_db;
using test::parse_json;
using test::TempDir;

std::uint64_t count(Halden& db, const std::string& c, const char* query) {
  return *db.count(c, parse_json(query));
}

bool has_unique_index(Halden& db, const std::string& c, const std::string& field) {
  const std::vector<IndexInfo> indexes = *db.list_indexes(c);
  return std::ranges::any_of(indexes,
                             [&](const IndexInfo& i) { return i.name == field && i.unique; });
}

// The transaction's writes: into "c" (one of which gives u the value 1 that a
// stored document already holds) and, for some, into "d" as well.
struct Case {
  const char* what;
  bool two_collections;
  // Adds the writes to transaction `tx`.
  std::function<void(Halden&, std::uint64_t tx, const std::string& c, const std::string& d)> add;
  // Documents the commit adds to "c".
  std::uint64_t adds_to_c;
};

// One round: the collections it uses and how the race ended.
struct Round {
  std::string c, d;
  const Case* kase = nullptr;
  bool committed = false;
  bool indexed = false;
};

// The state a round must show, whichever side won.
void expect_round_state(Halden& db, const Round& r) {
  SCOPED_TRACE(r.c + " (" + r.kase->what + ")");
  EXPECT_EQ(count(db, r.c, R"({"u":1})"), r.committed ? 2u : 1u);
  EXPECT_EQ(count(db, r.c, "{}"), 201u + (r.committed ? r.kase->adds_to_c : 0u));
  EXPECT_EQ(has_unique_index(db, r.c, "u"), r.indexed);
  if (r.kase->two_collections) {
    EXPECT_EQ(count(db, r.d, R"({"x":1})"), r.committed ? 1u : 0u);
    EXPECT_EQ(count(db, r.d, "{}"), r.committed ? 2u : 1u);
  }
}

TEST(HaldenUniqueIndexRaceTest, ABuildAndACommitGivingAValueTwiceNeverBothSucceed) {
  const std::vector<Case> cases = {
      {"an insert into one collection", false,
       [](Halden& db, std::uint64_t tx, const std::string& c, const std::string&) {
         ASSERT_TRUE(db.tx_insert(tx, c, parse_json(R"({"u":1,"t":1})")));
       },
       1},
      {"inserts into two collections", true,
       [](Halden& db, std::uint64_t tx, const std::string& c, const std::string& d) {
         ASSERT_TRUE(db.tx_insert(tx, d, parse_json(R"({"x":1})")));
         ASSERT_TRUE(db.tx_insert(tx, c, parse_json(R"({"u":1,"t":1})")));
       },
       1},
      {"an update in one collection and an insert in another", true,
       [](Halden& db, std::uint64_t tx, const std::string& c, const std::string& d) {
         ASSERT_TRUE(db.tx_insert(tx, d, parse_json(R"({"x":1})")));
         HaldenTestAccess::add_write(
             db, tx, transaction::Update{c, parse_json(R"({"n":7})"), parse_json(R"({"$set":{"u":1}})")});
       },
       0},
  };
  constexpr int kRounds = 8;
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    std::vector<Round> rounds;
    for (const Case& k : cases) {
      for (int i = 0; i < kRounds; ++i) {
        const std::string n = std::to_string(rounds.size());
        rounds.push_back(Round{"c" + n, "d" + n, &k});
      }
    }
    {
      std::vector<std::string> names;
      for (const Round& r : rounds) {
        names.push_back(r.c);
        names.push_back(r.d);
      }
      std::filesystem::create_directories(dir.path());
      StorageOptions options;
      options.disk_first = disk_first;
      for (const std::string& name : names) {
        test::write_all(dir / (name + ".bopts"), as_bytes(options.to_json()));
      }
    }
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);

    // Held open between its prepare and its apply for a varied while, the
    // window in which a build that does not wait for it would miss it.
    std::atomic<int> hold_us{0};
    HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
      if (step == CommitStep::Prepared && hold_us.load() > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(hold_us.load()));
      }
    });
    for (std::size_t i = 0; i < rounds.size(); ++i) {
      Round& r = rounds[i];
      SCOPED_TRACE(r.c + " (" + r.kase->what + ")");
      // "c": {u:1} and 200 others, "d": one document; written by one commit
      // each, before the race.
      hold_us = 0;
      const std::uint64_t seed = db->begin_transaction();
      ASSERT_TRUE(db->tx_insert(seed, r.c, parse_json(R"({"u":1})")));
      for (int n = 0; n < 200; ++n) {
        ASSERT_TRUE(db->tx_insert(seed, r.c, parse_json(R"({"n":)" + std::to_string(n) + "}")));
      }
      if (r.kase->two_collections) {
        ASSERT_TRUE(db->tx_insert(seed, r.d, parse_json(R"({"x":0})")));
      }
      ASSERT_TRUE(db->commit_transaction(seed));

      const std::uint64_t tx = db->begin_transaction();
      r.kase->add(*db, tx, r.c, r.d);
      hold_us = static_cast<int>((i * 7) % 11) * 150;
      const auto build_delay = std::chrono::microseconds(((i * 5) % 7) * 250);
      Status committed, indexed;
      std::thread committer([&] { committed = db->commit_transaction(tx); });
      std::thread builder([&] {
        std::this_thread::sleep_for(build_delay);
        indexed = db->create_unique_index(r.c, "u");
      });
      committer.join();
      builder.join();
      r.committed = committed.has_value();
      r.indexed = indexed.has_value();
      // Exactly one side wins; the other is refused for the value held twice.
      EXPECT_NE(r.committed, r.indexed);
      const std::string refusal = Error::UniqueViolation("u").to_string();
      EXPECT_EQ(committed ? refusal : committed.error().to_string(), refusal);
      EXPECT_EQ(indexed ? refusal : indexed.error().to_string(), refusal);
      expect_round_state(*db, r);
    }
    HaldenTestAccess::set_commit_hook(*db, nullptr);
    EXPECT_FALSE(db->failed());

    db.reset();
    db = open_db(dir.path());
    ASSERT_TRUE(db);
    for (const Round& r : rounds) {
      expect_round_state(*db, r);
      // The index reopened enforces its values; without it the value goes in.
      EXPECT_EQ(db->insert(r.c, parse_json(R"({"u":1})")).has_value(), !r.indexed) << r.c;
    }
  }
}

}  // namespace
}  // namespace halden
