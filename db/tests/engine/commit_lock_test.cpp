// The commit lock's order: a commit or a compaction that waits for the lock
// goes before single-call updates that arrive after it, so a stream of
// updates cannot hold it back; nothing waits for ever.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <shared_mutex>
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

std::string docs_of(Halden& db, std::string_view c) {
  FindOptions by_id;
  by_id.sort = SortSpec{{"_id", SortOrder::Asc}};
  const std::vector<Json> docs = *db.find_with_options(c, Json::object(), by_id);
  std::string out;
  for (const Json& d : docs) out += json::write(d);
  return out;
}

TEST(HaldenCommitLockTest, AWaitingCommitOrCompactionGoesBeforeLaterUpdates) {
  struct Case {
    const char* what;
    // Takes the lock exclusively: a commit into "d" (and "e"), or a compaction of "d".
    std::function<Status(Halden&)> exclusive;
  };
  const std::vector<Case> cases = {
      {"a commit into one collection",
       [](Halden& db) {
         const std::uint64_t tx = db.begin_transaction();
         EXPECT_TRUE(db.tx_insert(tx, "d", parse_json(R"({"k":2})")));
         return db.commit_transaction(tx);
       }},
      {"a commit into two collections",
       [](Halden& db) {
         const std::uint64_t tx = db.begin_transaction();
         EXPECT_TRUE(db.tx_insert(tx, "e", parse_json(R"({"k":2})")));
         EXPECT_TRUE(db.tx_insert(tx, "d", parse_json(R"({"k":2})")));
         return db.commit_transaction(tx);
       }},
      {"a compaction",
       [](Halden& db) {
         // The document the update looks for is there before the compaction.
         EXPECT_TRUE(db.insert("d", parse_json(R"({"k":2})")));
         Result<Halden::CompactStats> stats = db.compact("d");
         return stats ? Status{} : Status(fail(stats.error()));
       }},
  };
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      TempDir dir;
      test::choose_mode(dir.path(), disk_first, {"c", "d", "e"});
      auto db = open_db(dir.path());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->insert("c", parse_json(R"({"k":1})")));
      ASSERT_TRUE(db->insert("d", parse_json(R"({"k":1})")));

      std::mutex order_mu;
      std::vector<std::string> order;
      const auto note = [&](const char* who) {
        std::lock_guard lock(order_mu);
        order.emplace_back(who);
      };
      // Runs while the commit or the compaction holds the lock.
      HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
        if (step == CommitStep::Prepared || step == CommitStep::Quiescing) note("exclusive");
      });
      WriterPreferringSharedMutex& lock = HaldenTestAccess::commit_lock(*db);
      // Held shared here: an update in flight.
      std::shared_lock<WriterPreferringSharedMutex> in_flight(lock);
      Status exclusive_done;
      std::thread exclusive([&] { exclusive_done = k.exclusive(*db); });
      // It waits once a new shared lock is refused.
      while (lock.try_lock_shared()) {
        lock.unlock_shared();
        std::this_thread::yield();
      }
      // Updates that arrive now, one of "c" and one of "d", go after it.
      Result<std::uint64_t> updated_c = 0, updated_d = 0;
      std::thread update_c([&] {
        updated_c = db->update("c", parse_json(R"({"k":1})"), parse_json(R"({"$set":{"u":1}})"));
        note("update");
      });
      std::thread update_d([&] {
        updated_d = db->update("d", parse_json(R"({"k":2})"), parse_json(R"({"$set":{"u":1}})"));
        note("update");
      });
      in_flight.unlock();
      exclusive.join();
      update_c.join();
      update_d.join();
      HaldenTestAccess::set_commit_hook(*db, nullptr);
      ASSERT_TRUE(exclusive_done) << exclusive_done.error().to_string();
      EXPECT_EQ(order, (std::vector<std::string>{"exclusive", "update", "update"}));
      EXPECT_EQ(*updated_c, 1u);
      // The update of "d" found the document the commit or the test wrote.
      EXPECT_EQ(*updated_d, 1u);

      const std::string before = docs_of(*db, "c") + docs_of(*db, "d") + docs_of(*db, "e");
      EXPECT_NE(before.find(R"("k":2,"u":1)"), std::string::npos) << before;
      db.reset();
      db = open_db(dir.path());
      ASSERT_TRUE(db);
      EXPECT_EQ(docs_of(*db, "c") + docs_of(*db, "d") + docs_of(*db, "e"), before);
    }
  }
}

}  // namespace
}  // namespace halden
