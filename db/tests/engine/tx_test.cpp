// Transactions of the database handle: begin, insert, commit, rollback, the
// commit's failures, ticket order, and durability across crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <fstream>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_support.h"
#include "failing_fs.h"
#include "power_cut.h"
#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::open_db;
using test::parse_json;
using test::TempDir;

std::string error_of(const Status& st) { return st ? "" : st.error().to_string(); }

std::uint64_t count(Halden& db, std::string_view c) { return *db.count(c, Json::object()); }

Json doc(Halden& db, std::string_view c, std::uint64_t id) {
  auto found = db.find_one(c, Json(JsonObject{{"_id", Json(id)}}));
  return found && *found ? **found : Json();
}

tx_log::IdSet committed(Halden& db) {
  return *HaldenTestAccess::commit_log(db).read_committed();
}

// Two open transactions, each holding one insert ({"n":1} into `first_in`,
// {"n":2} into `second_in`), both collections holding one document already.
std::pair<std::uint64_t, std::uint64_t> two_transactions(Halden& db, std::string_view first_in,
                                                         std::string_view second_in) {
  EXPECT_TRUE(db.insert(first_in, parse_json("{}")));
  if (second_in != first_in) {
    EXPECT_TRUE(db.insert(second_in, parse_json("{}")));
  }
  const std::uint64_t first = db.begin_transaction();
  const std::uint64_t second = db.begin_transaction();
  EXPECT_TRUE(db.tx_insert(first, first_in, parse_json(R"({"n":1})")));
  EXPECT_TRUE(db.tx_insert(second, second_in, parse_json(R"({"n":2})")));
  return {first, second};
}

// Commits `first` on a thread of its own, held after its apply (before its
// flush) until `second`, committed here meanwhile, has applied and taken its
// ticket; `then` runs in the held commit's thread before it goes on. Returns
// both commits' errors ("" for success).
std::pair<std::string, std::string> commit_behind_a_held_one(Halden& db, std::uint64_t first,
                                                             std::uint64_t second,
                                                             const std::function<void()>& then) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_applied = false;
  HaldenTestAccess::set_commit_hook(db, [&](CommitStep step, std::uint64_t ticket) {
    if (step != CommitStep::Applied) return;
    std::unique_lock lock(mu);
    if (ticket == 0) {
      first_applied = true;
      cv.notify_all();
      cv.wait(lock, [&] { return HaldenTestAccess::marks_submitted(db) == 2; });
      then();
    } else {
      cv.notify_all();
    }
  });
  std::string first_error;
  std::thread t([&] { first_error = error_of(db.commit_transaction(first)); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return first_applied; });
  }
  std::string second_error = error_of(db.commit_transaction(second));
  t.join();
  HaldenTestAccess::set_commit_hook(db, nullptr);
  return {first_error, std::move(second_error)};
}

TEST(HaldenTxTest, IdsAndUnknownTransactions) {
  TempDir dir;
  std::uint64_t last = 0;
  {
    auto db = open_db(dir.path());
    EXPECT_EQ(db->begin_transaction(), 1u);
    EXPECT_EQ(db->begin_transaction(), 2u);
    last = 2;
    EXPECT_EQ(error_of(db->commit_transaction(99)), "transaction not found: 99");
    db->rollback_transaction(99);  // not an error
    // An insert into an id never begun still creates the collection and uses
    // up one document id.
    auto r = db->tx_insert(99, "fresh", parse_json(R"({"a":1})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "transaction not found: 99");
    EXPECT_EQ(db->list_collections(), std::vector<std::string>{"fresh"});
    EXPECT_EQ(*db->insert("fresh", parse_json(R"({"a":2})")), 2u);
  }
  // Ids never repeat across opens.
  auto db = open_db(dir.path());
  EXPECT_GT(db->begin_transaction(), last);
}

TEST(HaldenTxTest, CommitStoresTheInsertsUnderTheirIds) {
  TempDir dir;
  auto db = open_db(dir.path());
  const std::uint64_t tx = db->begin_transaction();
  const std::uint64_t z = *db->tx_insert(tx, "zeta", parse_json(R"({"n":"z"})"));
  const std::uint64_t a1 = *db->tx_insert(tx, "alpha", parse_json(R"({"n":"a1"})"));
  const std::uint64_t a2 = *db->tx_insert(tx, "alpha", parse_json(R"({"n":"a2","_id":77})"));
  EXPECT_EQ(count(*db, "alpha"), 0u);  // nothing before the commit
  ASSERT_EQ(error_of(db->commit_transaction(tx)), "");
  EXPECT_EQ(doc(*db, "zeta", z), parse_json(R"({"n":"z","_id":1,"_version":1})"));
  EXPECT_EQ(doc(*db, "alpha", a1), parse_json(R"({"n":"a1","_id":1,"_version":1})"));
  EXPECT_EQ(doc(*db, "alpha", a2), parse_json(R"({"n":"a2","_id":2,"_version":1})"));
  EXPECT_TRUE(committed(*db).contains(tx));
  EXPECT_EQ(error_of(db->commit_transaction(tx)), "transaction not found: " + std::to_string(tx));

  // An empty transaction commits and leaves its id in the commit log.
  const std::uint64_t empty = db->begin_transaction();
  ASSERT_TRUE(db->commit_transaction(empty));
  EXPECT_TRUE(committed(*db).contains(empty));

  // A rolled-back transaction leaves nothing but the ids it used up.
  const std::uint64_t rolled = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(rolled, "alpha", parse_json(R"({"n":"x"})")));
  db->rollback_transaction(rolled);
  EXPECT_EQ(error_of(db->commit_transaction(rolled)),
            "transaction not found: " + std::to_string(rolled));
  EXPECT_EQ(count(*db, "alpha"), 2u);
  EXPECT_EQ(*db->insert("alpha", parse_json("{}")), 4u);
}

TEST(HaldenTxTest, FailedPrepareLogsAndAppliesNothing) {
  TempDir dir;
  auto db = open_db(dir.path());
  const std::uint64_t tx = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(tx, "c", parse_json(R"({"a":1})")));
  ASSERT_TRUE(db->tx_insert(tx, "c", parse_json("[1]")));
  EXPECT_EQ(error_of(db->commit_transaction(tx)), "document must be a JSON object");
  EXPECT_EQ(count(*db, "c"), 0u);
  EXPECT_EQ(HaldenTestAccess::collection(*db, "c")->wal()->log_bytes(), 0u);
  EXPECT_FALSE(committed(*db).contains(tx));
  EXPECT_EQ(*db->insert("c", parse_json("{}")), 3u);  // ids 1 and 2 left gaps
  EXPECT_EQ(error_of(db->commit_transaction(tx)), "transaction not found: " + std::to_string(tx));
  EXPECT_FALSE(db->failed());
}

// A commit of many inserts (encoded, and compressed for a disk-first store,
// on the scan pool) stores, and reports to listeners, what a commit of few
// does, in memory mode and disk-first with and without compression, and fails
// on the first write that fails, in the order the writes were given.
TEST(HaldenTxTest, ACommitOfManyInsertsActsAsOneOfFew) {
  const auto text_of = [](int i) {
    std::string text = R"({"z":)" + std::to_string(i) + R"(,"a":{"y":[)" + std::to_string(i) +
                       R"(,1.50],"b":"s"},"_version":9)";
    if (i % 7 == 0) text += R"(,"long":")" + std::string(300, 'q') + '"';  // compresses
    return text + "}";
  };
  std::vector<std::pair<int, int>> cases;  // documents; store: memory, disk-first, uncompressed
  for (const int n : {3, 63, 64, 300}) {
    for (const int store : {0, 1, 2}) cases.emplace_back(n, store);
  }
  for (const auto& [n, store] : cases) {
    SCOPED_TRACE(std::to_string(n) + " " + std::to_string(store));
    TempDir dir;
    if (store > 0) {
      StorageOptions options;
      options.disk_first = true;
      options.compress = store == 1;
      for (const char* name : {"many", "one"}) {
        std::ofstream(dir / (std::string(name) + ".bopts")) << options.to_json();
      }
    }
    auto db = open_db(dir.path());
    auto sub = db->broker().subscribe(std::nullopt, std::nullopt);
    const std::uint64_t tx = db->begin_transaction();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db->tx_insert(tx, "many", parse_json(text_of(i))));
      ASSERT_TRUE(db->insert("one", parse_json(text_of(i))));
    }
    ASSERT_EQ(error_of(db->commit_transaction(tx)), "");
    for (std::uint64_t id = 1; id <= static_cast<std::uint64_t>(n); ++id) {
      ASSERT_EQ(json::write(doc(*db, "many", id)), json::write(doc(*db, "one", id))) << id;
    }
    // The single-call inserts' events come first, then the commit's.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sub.events.try_recv());
    for (int i = 0; i < n; ++i) {
      auto e = sub.events.try_recv();
      ASSERT_TRUE(e && e->document);
      std::string expected = text_of(i);
      expected.replace(expected.find(R"("_version":9)"), 12, R"("_version":1)");
      expected.insert(expected.size() - 1, R"(,"_id":)" + std::to_string(i + 1));
      ASSERT_EQ(json::write(*e->document), expected);
    }
    // Read back from the files, the caches empty.
    db.reset();
    db = open_db(dir.path());
    for (std::uint64_t id = 1; id <= static_cast<std::uint64_t>(n); ++id) {
      ASSERT_EQ(json::write(doc(*db, "many", id)), json::write(doc(*db, "one", id))) << id;
    }
  }

  struct Failing {
    int bad_string_at;  // -1: none
    int not_object_at;  // -1: none
    const char* error_starts;
  };
  for (const Failing f : {Failing{-1, 200, "document must be a JSON object"},
                          Failing{5, 200, "codec error"}, Failing{250, 70, "document must be"}}) {
    SCOPED_TRACE(f.error_starts);
    TempDir dir;
    auto db = open_db(dir.path());
    const std::uint64_t tx = db->begin_transaction();
    for (int i = 0; i < 300; ++i) {
      Json d = parse_json(text_of(i));
      if (i == f.bad_string_at) d.as_object().set("bad", Json(std::string("\xff\xfe")));
      if (i == f.not_object_at) d = parse_json("[1]");
      ASSERT_TRUE(db->tx_insert(tx, "c", std::move(d)));
    }
    const std::string failure = error_of(db->commit_transaction(tx));
    EXPECT_TRUE(failure.starts_with(f.error_starts)) << failure;
    EXPECT_EQ(count(*db, "c"), 0u);
    EXPECT_EQ(HaldenTestAccess::collection(*db, "c")->wal()->log_bytes(), 0u);
    EXPECT_FALSE(db->failed());
  }
}

// Long commits from several threads at once, into one collection or two
// (those take marks): each encodes on the pool and hands its flushes to the
// flusher while the others log and apply; every one lands, and a reopen
// reads them all.
TEST(HaldenTxTest, LongCommitsFromSeveralThreadsAllLand) {
  constexpr int kThreads = 4, kCommits = 4, kDocs = 80;
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first);
    TempDir dir;
    if (disk_first) {
      StorageOptions options;
      options.disk_first = true;
      for (const char* name : {"a", "b"}) {
        std::ofstream(dir / (std::string(name) + ".bopts")) << options.to_json();
      }
    }
    {
      auto db = open_db(dir.path());
      std::vector<std::thread> threads;
      std::vector<std::string> errors(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int k = 0; k < kCommits && errors[t].empty(); ++k) {
            const std::uint64_t tx = db->begin_transaction();
            for (int i = 0; i < kDocs; ++i) {
              // Every other commit of a thread writes both collections.
              const char* name = (k % 2 == 1 && i % 2 == 1) ? "b" : "a";
              const Json d(JsonObject{{"t", Json(t)}, {"k", Json(k)}, {"i", Json(i)}});
              if (!db->tx_insert(tx, name, d)) errors[t] = "tx_insert failed";
            }
            errors[t] += error_of(db->commit_transaction(tx));
          }
        });
      }
      for (std::thread& th : threads) th.join();
      for (const std::string& e : errors) EXPECT_EQ(e, "");
    }
    const std::uint64_t in_b = kThreads * (kCommits / 2) * (kDocs / 2);
    for (int reopen = 0; reopen < 2; ++reopen) {
      auto db = open_db(dir.path());
      EXPECT_EQ(count(*db, "a"), kThreads * kCommits * kDocs - in_b);
      EXPECT_EQ(count(*db, "b"), in_b);
    }
  }
}

// A disk-first store that refuses a long commit's records fails the commit,
// although that commit's log flush was started before its apply and may
// have ended before the refusal.
TEST(HaldenTxTest, ALongCommitWhoseStoreRefusesItFails) {
  TempDir dir;
  StorageOptions disk_first;
  disk_first.disk_first = true;
  {
    std::ofstream(dir / "c.bopts") << disk_first.to_json();
  }
  const std::string failure = test::failure_in_child([&]() -> std::string {
    auto db = Halden::open(dir.path());
    if (!db) return "open";
    if (!(*db)->insert("c", parse_json(R"({"first":true})"))) return "first insert";
    if (!test::fail_syscalls_on(test::fds_open_on(dir / "c.bdat"),
                                {{__NR_pwrite64, EIO}, {__NR_pwritev, EIO}})) {
      std::_Exit(77);
    }
    const std::uint64_t tx = (*db)->begin_transaction();
    for (int i = 0; i < 100; ++i) (void)(*db)->tx_insert(tx, "c", parse_json(R"({"n":1})"));
    const Status st = (*db)->commit_transaction(tx);
    if (st) return "the commit was acknowledged";
    if (st.error().to_string().find("refuses writes after") == std::string::npos) {
      return "unexpected error: " + st.error().to_string();
    }
    return "";
  });
  if (failure.find("status 19712") != std::string::npos) GTEST_SKIP() << test::kNoSeccomp;
  ASSERT_EQ(failure, "");
}

TEST(HaldenTxTest, EventsFollowTheMarkAndOnlyWithSubscribers) {
  TempDir dir;
  auto db = open_db(dir.path());
  const std::uint64_t quiet = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(quiet, "c", parse_json(R"({"a":0})")));
  ASSERT_TRUE(db->commit_transaction(quiet));
  EXPECT_EQ(db->broker().next_seq(), 0u);

  auto sub = db->broker().subscribe(std::nullopt, std::nullopt);
  const std::uint64_t tx = db->begin_transaction();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(db->tx_insert(tx, "c", Json(JsonObject{{"a", Json(i)}})));
  }
  bool marked_before_events = false;
  HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
    if (step == CommitStep::Marked) marked_before_events = !sub.events.try_recv().has_value();
  });
  ASSERT_TRUE(db->commit_transaction(tx));
  EXPECT_TRUE(marked_before_events);
  for (std::uint64_t id = 2; id <= 4; ++id) {
    auto e = sub.events.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->op, ChangeEvent::kInsert);
    EXPECT_EQ(e->tx_id, tx);
    EXPECT_EQ(e->doc_id, id);
    EXPECT_EQ(e->document, doc(*db, "c", id));
  }
  EXPECT_FALSE(sub.events.try_recv());
}

// An insert event carries the document in the order it was given, "_id" and
// "_version" after its own members (or in place), whether the insert was a
// single call or part of a commit; the text is compared, not just the value.
TEST(HaldenTxTest, InsertEventsKeepTheInsertedOrder) {
  struct Case {
    const char* document;
    const char* event;  // with "<id>" for the document's id
  };
  const Case cases[] = {
      {R"({"n":0})", R"({"n":0,"_id":<id>,"_version":1})"},
      {R"({"z":1,"a":{"y":2,"b":3}})", R"({"z":1,"a":{"y":2,"b":3},"_id":<id>,"_version":1})"},
      {R"({"_version":9,"n":0})", R"({"_version":1,"n":0,"_id":<id>})"},
  };
  TempDir dir;
  auto db = open_db(dir.path());
  auto sub = db->broker().subscribe(std::nullopt, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const std::uint64_t single = *db->insert("c", parse_json(c.document));
    const std::uint64_t tx = db->begin_transaction();
    const std::uint64_t in_tx = *db->tx_insert(tx, "c", parse_json(c.document));
    ASSERT_EQ(error_of(db->commit_transaction(tx)), "");
    for (const std::uint64_t id : {single, in_tx}) {
      auto e = sub.events.try_recv();
      ASSERT_TRUE(e && e->document);
      EXPECT_EQ(e->doc_id, id);
      std::string expected = c.event;
      expected.replace(expected.find("<id>"), 4, std::to_string(id));
      EXPECT_EQ(json::write(*e->document), expected);
    }
  }
}

// A document inserted by reference is shared, not copied: the caller's
// document keeps its text (member order, number texts) and may change before
// or after the commit without the stored documents seeing it; commits on
// several threads may insert one constant document at once.
TEST(HaldenTxTest, ADocumentInsertedByReferenceStaysTheCallers) {
  const char* kText =
      R"({"z":{"y":1.50,"b":"a long string that lives on the heap"},"a":[{"k":2,"c":1}],"_id":5})";
  const char* kStored =
      R"({"_id":<id>,"_version":1,"a":[{"c":1,"k":2}],"z":{"b":"a long string that lives on the heap","y":1.5}})";
  const auto stored = [&](std::uint64_t id) {
    std::string s = kStored;
    return s.replace(s.find("<id>"), 4, std::to_string(id));
  };
  TempDir dir;
  auto db = open_db(dir.path());
  const Json kept = parse_json(kText);
  Json changed = parse_json(kText);
  const std::uint64_t tx = db->begin_transaction();
  const std::uint64_t first = *db->tx_insert(tx, "c", kept);
  const std::uint64_t second = *db->tx_insert(tx, "c", changed);
  changed["z"]["y"] = Json(7);
  (void)changed.as_object().remove("a");
  ASSERT_EQ(error_of(db->commit_transaction(tx)), "");
  changed["z"].set("b", Json("changed after the commit"));
  EXPECT_EQ(json::write(kept), kText);
  EXPECT_EQ(json::write(changed), R"({"z":{"y":7,"b":"changed after the commit"},"_id":5})");
  EXPECT_EQ(json::write(doc(*db, "c", first)), stored(first));
  EXPECT_EQ(json::write(doc(*db, "c", second)), stored(second));

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const std::uint64_t mine = db->begin_transaction();
        for (int k = 0; k < 5; ++k) EXPECT_TRUE(db->tx_insert(mine, "c", kept));
        EXPECT_EQ(error_of(db->commit_transaction(mine)), "");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count(*db, "c"), 402u);
  EXPECT_EQ(json::write(kept), kText);
  EXPECT_EQ(json::write(doc(*db, "c", 402)), stored(402));
  db.reset();
  db = open_db(dir.path());
  EXPECT_EQ(json::write(doc(*db, "c", 402)), stored(402));
}

// Updates, deletes and read versions: nothing of the handle adds them yet, so
// the test puts them into the transaction directly.
TEST(HaldenTxTest, UpdatesDeletesAndReadVersions) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(db->insert("c", parse_json(R"({"k":"old","v":1})")));  // id 1, version 1
  auto sub = db->broker().subscribe(std::nullopt, std::nullopt);

  const std::uint64_t tx = db->begin_transaction();
  const std::uint64_t fresh = *db->tx_insert(tx, "c", parse_json(R"({"k":"new","v":1})"));
  HaldenTestAccess::add_read(*db, tx, ReadRecord{"c", 1, 1});
  HaldenTestAccess::add_write(*db, tx,
                              transaction::Update{"c", parse_json(R"({"v":1})"),
                                                  parse_json(R"({"$inc":{"v":10}})")});
  HaldenTestAccess::add_write(*db, tx, transaction::Delete{"c", parse_json(R"({"k":"old"})")});
  ASSERT_EQ(error_of(db->commit_transaction(tx)), "");
  // The update saw the stored document and the one inserted before it; the
  // delete matched only the stored one.
  EXPECT_EQ(count(*db, "c"), 1u);
  EXPECT_EQ(doc(*db, "c", fresh), parse_json(R"({"k":"new","v":11,"_id":2,"_version":2})"));
  std::vector<std::uint8_t> ops;
  while (auto e = sub.events.try_recv()) ops.push_back(e->op);
  EXPECT_EQ(ops, (std::vector<std::uint8_t>{ChangeEvent::kInsert, ChangeEvent::kUpdate,
                                            ChangeEvent::kUpdate, ChangeEvent::kDelete}));

  // A version that changed since it was read is a conflict; nothing changes.
  const std::uint64_t late = db->begin_transaction();
  HaldenTestAccess::add_read(*db, late, ReadRecord{"c", fresh, 1});
  ASSERT_TRUE(db->tx_insert(late, "c", parse_json("{}")));
  EXPECT_EQ(error_of(db->commit_transaction(late)),
            "transaction conflict on 'c' doc 2: expected version 1, found 2");
  EXPECT_EQ(count(*db, "c"), 1u);
  // A document that does not exist counts as version 0.
  const std::uint64_t gone = db->begin_transaction();
  HaldenTestAccess::add_read(*db, gone, ReadRecord{"c", 1, 0});
  EXPECT_EQ(error_of(db->commit_transaction(gone)), "");
}

// A failed log flush fails the database: the commit and every later write
// report the flush's error. After the restart nothing of a commit of two
// collections is there (it has no mark); a commit of one collection is its
// batch, which may have reached the disk before the flush failed: it is there
// whole or not at all.
TEST(HaldenTxTest, FailedFlushFailsTheDatabaseUntilReopened) {
  struct Case {
    std::vector<std::string> collections;  // two documents in each
    bool may_survive;
  };
  for (const Case& c : {Case{{"c", "d"}, false}, Case{{"c"}, true}}) {
    SCOPED_TRACE(c.collections.size());
    TempDir dir;
    fs::PowerCutFileSystem disk(1);
    {
      fs::UseFileSystem use(disk);
      auto db = open_db(dir.path());
      const std::uint64_t tx = db->begin_transaction();
      for (const std::string& name : c.collections) {
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(db->tx_insert(tx, name, parse_json(R"({"a":1})")));
      }
      HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
        if (step == CommitStep::Applied) disk.cut();
      });
      const std::string failure = error_of(db->commit_transaction(tx));
      EXPECT_TRUE(failure.starts_with("io error: ")) << failure;
      EXPECT_TRUE(db->failed());
      EXPECT_EQ(count(*db, "c"), 2u);  // applied in memory until the handle is dropped
      EXPECT_EQ(db->insert("c", parse_json("{}")).error().to_string(), failure);
      EXPECT_EQ(db->remove("c", Json::object()).error().to_string(), failure);
      EXPECT_EQ(
          db->update("c", Json::object(), parse_json(R"({"$set":{"a":2}})")).error().to_string(),
          failure);
      EXPECT_EQ(error_of(db->create_index("c", "a")), failure);
      const std::uint64_t next = db->begin_transaction();
      EXPECT_EQ(error_of(db->commit_transaction(next)), failure);
    }
    ASSERT_TRUE(disk.restart());
    auto db = open_db(dir.path());
    for (const std::string& name : c.collections) {
      const std::uint64_t there = count(*db, name);
      if (c.may_survive) {
        EXPECT_TRUE(there == 0 || there == 2) << name << ": " << there;
      } else {
        EXPECT_EQ(there, 0u) << name;
      }
    }
    EXPECT_FALSE(db->failed());
    EXPECT_TRUE(db->insert("c", parse_json("{}")));
  }
}

// A commit applied after one whose flush then fails is never marked: it may
// have read the failed commit's writes. That holds whether the failed one
// waited for a mark (it also wrote "d") or went without one.
TEST(HaldenTxTest, NoCommitIsMarkedOnTopOfAFailedOne) {
  for (const bool first_marked : {true, false}) {
    SCOPED_TRACE(first_marked);
    TempDir dir;
    {
      auto db = open_db(dir.path());
      const auto [first, second] = two_transactions(*db, "a", "b");
      if (first_marked) {
        ASSERT_TRUE(db->tx_insert(first, "d", parse_json("{}")));
      }
      // Once the second commit has applied, the first one's log refuses the
      // flush.
      const auto [first_error, second_error] = commit_behind_a_held_one(*db, first, second, [&] {
        HaldenTestAccess::collection(*db, "a")->wal()->refuse_appends(
            "a test", Error::Io(IoKind::Other, "injected flush failure"));
      });
      EXPECT_NE(first_error, "");
      EXPECT_EQ(second_error, first_error);
      EXPECT_FALSE(committed(*db).contains(first));
      EXPECT_FALSE(committed(*db).contains(second));
    }
    auto db = open_db(dir.path());
    EXPECT_EQ(count(*db, "b"), 1u);
    // A failed commit without a mark may come back whole (engine_tx.cpp).
    if (first_marked) {
      EXPECT_EQ(count(*db, "a"), 1u);
      EXPECT_EQ(count(*db, "d"), 0u);
    }
  }
}

// Eight threads commit at once; every fourth ticket's flush is held until a
// later commit has applied. Marks still reach the commit log in ticket order,
// and every commit is durable.
TEST(HaldenTxTest, MarksFollowTicketOrderUnderSlowFlushes) {
  constexpr int kThreads = 8;
  constexpr int kCommits = 100;
  TempDir dir;
  {
    auto db = open_db(dir.path());
    std::mutex mu;
    std::condition_variable cv;
    int threads_done = 0;
    std::vector<std::uint64_t> turns;
    HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t ticket) {
      std::unique_lock lock(mu);
      if (step == CommitStep::Turn) {
        turns.push_back(ticket);
      } else if (step == CommitStep::Applied) {
        cv.notify_all();
        if (ticket % 4 == 0) {
          // A slow flush: wait until a later commit applied (or no other
          // thread has commits left).
          cv.wait(lock, [&] {
            return HaldenTestAccess::marks_submitted(*db) > ticket + 1 ||
                   threads_done == kThreads - 1;
          });
        }
      }
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCommits; ++i) {
          const std::uint64_t tx = db->begin_transaction();
          (void)db->tx_insert(tx, "c" + std::to_string(t % 3), Json(JsonObject{{"t", Json(t)}}));
          if (!db->commit_transaction(tx)) failures.fetch_add(1);
        }
        std::lock_guard lock(mu);
        ++threads_done;
        cv.notify_all();
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(kThreads * kCommits));
    for (std::size_t i = 0; i < turns.size(); ++i) ASSERT_EQ(turns[i], i);
    EXPECT_EQ(committed(*db).size() + HaldenTestAccess::commits_alone(*db),
              static_cast<std::size_t>(kThreads * kCommits));
    HaldenTestAccess::wait_marks_settled(*db);
  }
  auto db = open_db(dir.path());
  EXPECT_EQ(count(*db, "c0") + count(*db, "c1") + count(*db, "c2"),
            static_cast<std::uint64_t>(kThreads * kCommits));
}

// A later commit whose flush also covered an earlier commit's records
// settles both turns, in ticket order, while the earlier commit's thread has
// not yet come to its own flush: commits of two collections ("c" and "d")
// issue both marks as one batch, commits of one collection need none.
TEST(HaldenTxTest, AGroupFlushIssuesTheMarksOfEveryCommitItCovered) {
  for (const bool two_collections : {true, false}) {
    SCOPED_TRACE(two_collections);
    TempDir dir;
    auto db = open_db(dir.path());
    const auto [first, second] = two_transactions(*db, "c", "c");
    if (two_collections) {
      for (const std::uint64_t tx : {first, second}) {
        ASSERT_TRUE(db->tx_insert(tx, "d", parse_json("{}")));
      }
    }
    std::mutex mu;
    std::condition_variable cv;
    bool first_applied = false;
    bool release = false;
    std::vector<std::uint64_t> turns;
    HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t ticket) {
      std::unique_lock lock(mu);
      if (step == CommitStep::Turn) turns.push_back(ticket);
      if (step != CommitStep::Applied || ticket != 0) return;
      first_applied = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });  // held before its own flush
    });
    const std::uint64_t writes_before = HaldenTestAccess::commit_log(*db).write_count();
    std::thread t([&] { EXPECT_TRUE(db->commit_transaction(first)); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return first_applied; });
    }
    // The second commit returns with the first still held; should it wait for
    // the first instead, the first is let go after a while so the test ends.
    std::thread watchdog([&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      release = true;
      cv.notify_all();
    });
    EXPECT_TRUE(db->commit_transaction(second));
    {
      std::lock_guard lock(mu);
      EXPECT_FALSE(release) << "the second commit waited for the first one's own flush";
      EXPECT_EQ(turns, (std::vector<std::uint64_t>{0, 1}));
      release = true;
    }
    cv.notify_all();
    t.join();
    watchdog.join();
    EXPECT_EQ(HaldenTestAccess::commit_log(*db).write_count() - writes_before,
              two_collections ? 1u : 0u);
    EXPECT_EQ(committed(*db).contains(first), two_collections);
    EXPECT_EQ(committed(*db).contains(second), two_collections);
    EXPECT_EQ(HaldenTestAccess::commits_alone(*db), two_collections ? 0u : 2u);
    EXPECT_FALSE(db->failed());
  }
}

// A commit that writes one collection flushes that collection's log once and
// writes nothing to the commit log: its batch, whose records carry
// transaction id 0, is its commit. A commit of two collections flushes both
// logs and marks its id, which its records carry.
TEST(HaldenTxTest, ACommitOfOneCollectionFlushesOnlyItsLog) {
  struct Case {
    std::vector<std::string> collections;  // two documents in each
    std::uint64_t commit_log_writes;
  };
  for (const Case& c : {Case{{"a"}, 0}, Case{{"a", "b"}, 1}}) {
    SCOPED_TRACE(c.collections.size());
    TempDir dir;
    auto db = open_db(dir.path());
    const std::uint64_t tx = db->begin_transaction();
    std::vector<std::uint64_t> flushes_before;
    for (const std::string& name : c.collections) {
      ASSERT_TRUE(db->insert(name, parse_json("{}")));
      flushes_before.push_back(HaldenTestAccess::collection(*db, name)->wal()->flush_count());
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(db->tx_insert(tx, name, parse_json("{}")));
    }
    const std::uint64_t writes_before = HaldenTestAccess::commit_log(*db).write_count();
    ASSERT_EQ(error_of(db->commit_transaction(tx)), "");
    const bool alone = c.collections.size() == 1;
    EXPECT_EQ(HaldenTestAccess::commit_log(*db).write_count() - writes_before, c.commit_log_writes);
    EXPECT_EQ(committed(*db).contains(tx), !alone);
    EXPECT_EQ(HaldenTestAccess::commits_alone(*db), alone ? 1u : 0u);
    for (std::size_t i = 0; i < c.collections.size(); ++i) {
      Wal& wal = *HaldenTestAccess::collection(*db, c.collections[i])->wal();
      EXPECT_EQ(wal.flush_count() - flushes_before[i], 1u);
      const std::vector<WalRecord> records = *wal.scan();
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[0].tx_id, 0u);  // the single-call insert
      EXPECT_EQ(records[1].tx_id, alone ? 0u : tx);
      EXPECT_EQ(records[2].tx_id, alone ? 0u : tx);
    }
  }
}

// A commit of one collection takes a mark while an earlier commit still waits
// for its own (it may have read that commit's writes, so it must not become
// durable first), and goes without one again once nothing is in flight.
TEST(HaldenTxTest, ACommitOfOneCollectionTakesAMarkBehindAPendingOne) {
  TempDir dir;
  auto db = open_db(dir.path());
  const auto [first, second] = two_transactions(*db, "a", "a");
  ASSERT_TRUE(db->tx_insert(first, "b", parse_json("{}")));
  EXPECT_EQ(commit_behind_a_held_one(*db, first, second, [] {}),
            (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(committed(*db).contains(first));
  EXPECT_TRUE(committed(*db).contains(second));
  EXPECT_EQ(HaldenTestAccess::commits_alone(*db), 0u);

  const std::uint64_t third = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(third, "a", parse_json("{}")));
  EXPECT_TRUE(db->commit_transaction(third));
  EXPECT_FALSE(committed(*db).contains(third));
  EXPECT_EQ(HaldenTestAccess::commits_alone(*db), 1u);
}

TEST(HaldenTxTest, WaitMarksSettledWaitsForACommitInItsFlush) {
  TempDir dir;
  auto db = open_db(dir.path());
  HaldenTestAccess::wait_marks_settled(*db);  // nothing in flight: returns at once
  std::mutex mu;
  std::condition_variable cv;
  bool in_flush = false;
  bool release = false;
  HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
    if (step != CommitStep::Applied) return;
    std::unique_lock lock(mu);
    in_flush = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    HaldenTestAccess::collection(*db, "c")->wal()->refuse_appends(
        "a test", Error::Io(IoKind::Other, "injected flush failure"));
  });
  const std::uint64_t tx = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(tx, "c", parse_json("{}")));
  std::thread committer([&] { EXPECT_FALSE(db->commit_transaction(tx)); });
  std::atomic<bool> waited{false};
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_flush; });
  }
  std::thread waiter([&] {
    HaldenTestAccess::wait_marks_settled(*db);
    waited = true;
  });
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(waited.load());
    release = true;
  }
  cv.notify_all();
  waiter.join();
  committer.join();
  EXPECT_TRUE(waited.load());
}

// A commit log whose thread has stopped cannot take the mark of a commit of
// two collections: the commit fails with its error, and so does every later
// write.
TEST(HaldenTxTest, AStoppedCommitLogFailsTheCommitAndTheDatabase) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(HaldenTestAccess::commit_log(*db).close());
  const std::uint64_t tx = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(tx, "c", parse_json("{}")));
  ASSERT_TRUE(db->tx_insert(tx, "d", parse_json("{}")));
  EXPECT_EQ(error_of(db->commit_transaction(tx)), "io error: tx_log committer thread is gone");
  EXPECT_TRUE(db->failed());
  EXPECT_EQ(db->insert("c", parse_json("{}")).error().to_string(),
            "io error: tx_log committer thread is gone");
  HaldenTestAccess::wait_marks_settled(*db);
}

// A commit that throws after taking its ticket still settles it: later
// commits are not blocked behind it, and the database refuses writes (its
// applied writes will never be marked).
TEST(HaldenTxTest, ATicketSettlesWhenItsCommitThrows) {
  TempDir dir;
  auto db = open_db(dir.path());
  HaldenTestAccess::set_commit_hook(*db, [](CommitStep step, std::uint64_t ticket) {
    if (step == CommitStep::Applied && ticket == 0) throw std::runtime_error("injected");
  });
  const std::uint64_t first = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(first, "c", parse_json("{}")));
  EXPECT_THROW((void)db->commit_transaction(first), std::runtime_error);
  HaldenTestAccess::wait_marks_settled(*db);
  EXPECT_EQ(HaldenTestAccess::marks_submitted(*db), 1u);
  const std::uint64_t second = db->begin_transaction();
  EXPECT_EQ(error_of(db->commit_transaction(second)),
            "io error: a commit ended before its mark was issued");
  HaldenTestAccess::wait_marks_settled(*db);
}

// ---- crashes -----------------------------------------------------------------------

// A committed transaction survives SIGKILL.
TEST(HaldenTxCrashTest, CommittedTransactionSurvivesSigkill) {
  TempDir dir;
  {
    test::ReportingChild child([&](int fd) {
      auto r = Halden::open(dir.path());
      if (!r) ::_exit(3);
      const std::uint64_t tx = (*r)->begin_transaction();
      for (int i = 0; i < 3; ++i) (void)(*r)->tx_insert(tx, "c", parse_json(R"({"a":1})"));
      if (!(*r)->commit_transaction(tx)) ::_exit(4);
      (void)!::write(fd, "ok", 2);
      for (;;) ::pause();
    });
    ASSERT_EQ(child.read_some(), "ok");
    child.kill();
    (void)child.wait();
  }
  auto db = open_db(dir.path());
  EXPECT_EQ(count(*db, "c"), 3u);
}

// A child stopped (SIGKILL) at each step of a commit, in both record-store
// modes: recovery applies a transaction of two collections exactly when its
// mark was durable, and one of a single collection (two documents in "a")
// whole once its batch is in the log (a killed process leaves its writes to
// the kernel). Each transaction also deletes the document "a" held: the
// deletion is undone with the rest when the transaction is.
TEST(HaldenTxCrashTest, RecoveryFollowsTheCommitMarkAtEveryStep) {
  struct Case {
    CommitStep step;
    bool two_collections;
    bool survives;
  };
  for (const bool disk_first : {false, true}) {
    for (const Case c :
         {Case{CommitStep::Prepared, true, false}, Case{CommitStep::Appended, true, false},
          Case{CommitStep::Applied, true, false}, Case{CommitStep::Flushed, true, false},
          Case{CommitStep::Marked, true, true}, Case{CommitStep::Prepared, false, false},
          Case{CommitStep::Appended, false, true}, Case{CommitStep::Applied, false, true},
          Case{CommitStep::Flushed, false, true},
          Case{CommitStep::Marked, false, true}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) +
                   (c.two_collections ? ", a and b" : ", a") +
                   (disk_first ? ", disk-first" : ", memory"));
      TempDir dir;
      test::choose_mode(dir.path(), disk_first, {"a", "b"});
      std::uint64_t crashed = 0;
      {
        test::ReportingChild child([&](int fd) {
          // A committed baseline in both collections, checkpointed (in the
          // snapshot, or behind a sync mark of the record file).
          {
            auto r = Halden::open(dir.path());
            if (!r) ::_exit(3);
            const std::uint64_t base = (*r)->begin_transaction();
            (void)(*r)->tx_insert(base, "a", parse_json(R"({"base":true})"));
            (void)(*r)->tx_insert(base, "b", parse_json(R"({"base":true})"));
            if (!(*r)->commit_transaction(base)) ::_exit(4);
          }
          auto r = Halden::open(dir.path());
          if (!r) ::_exit(3);
          Halden& db = **r;
          const std::uint64_t tx = db.begin_transaction();
          (void)db.tx_insert(tx, "a", parse_json(R"({"n":1})"));
          (void)db.tx_insert(tx, c.two_collections ? "b" : "a", parse_json(R"({"n":2})"));
          HaldenTestAccess::add_write(db, tx,
                                      transaction::Delete{"a", parse_json(R"({"base":true})")});
          const std::string id = std::to_string(tx) + "\n";
          (void)!::write(fd, id.data(), id.size());
          HaldenTestAccess::set_commit_hook(db, [&](CommitStep step, std::uint64_t) {
            if (step == c.step) ::kill(::getpid(), SIGKILL);
          });
          (void)db.commit_transaction(tx);
          ::_exit(5);
        });
        const std::string reported = child.read_some();
        ASSERT_FALSE(reported.empty());
        crashed = std::stoull(reported);
        const int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
      }
      for (int reopen = 0; reopen < 2; ++reopen) {
        auto db = open_db(dir.path());
        ASSERT_TRUE(db);
        const Json base = parse_json(R"({"base":true})");
        EXPECT_EQ(*db->count("a", base), c.survives ? 0u : 1u);
        EXPECT_EQ(count(*db, "a"), !c.survives ? 1u : c.two_collections ? 1u : 2u);
        EXPECT_EQ(count(*db, "b"), c.survives && c.two_collections ? 2u : 1u);
        // The next run's transactions never take the crashed one's id.
        const std::uint64_t next = db->begin_transaction();
        EXPECT_GT(next, crashed);
        ASSERT_TRUE(db->commit_transaction(next));
      }
    }
  }
}

// A compaction asked for while a commit is between its apply and its mark
// (both modes) waits for that mark, holding later commits back: it never
// makes part of a transaction durable alone. The child dies as soon as the
// compaction returns.
TEST(HaldenTxCrashTest, ACompactionWaitsForTheCommitsInFlight) {
  for (const bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    test::choose_mode(dir.path(), disk_first, {"a", "b"});
    {
      test::ReportingChild child([&](int) {
        auto r = Halden::open(dir.path());
        if (!r) ::_exit(3);
        Halden& db = **r;
        const std::uint64_t tx = db.begin_transaction();
        (void)db.tx_insert(tx, "a", parse_json(R"({"n":1})"));
        (void)db.tx_insert(tx, "b", parse_json(R"({"n":2})"));
        std::mutex mu;
        std::condition_variable cv;
        bool quiescing = false;
        std::optional<std::thread> compactor;
        HaldenTestAccess::set_commit_hook(db, [&](CommitStep step, std::uint64_t) {
          std::unique_lock lock(mu);
          if (step == CommitStep::Quiescing) {
            quiescing = true;
            cv.notify_all();
          } else if (step == CommitStep::Flushed) {
            // Applied and flushed, not marked: the compaction starts, and
            // this commit goes on only once the compaction holds new commits
            // back and waits (a compaction that did not would end first).
            compactor.emplace([&] {
              (void)db.compact("a");
              ::kill(::getpid(), SIGKILL);
            });
            cv.wait(lock, [&] { return quiescing; });
          }
        });
        (void)db.commit_transaction(tx);
        for (;;) ::pause();
      });
      const int status = child.wait();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(count(*db, "a"), 1u);
    EXPECT_EQ(count(*db, "b"), 1u);
  }
}

// Archiving switched on and off across runs, with logs sealed into small
// segments: every run sees the value the previous run committed.
TEST(HaldenTxCrashTest, ArchivingOnAndOffNeverRevertsADocument) {
  TempDir dir;
  setenv("HALDEN_WAL_SEGMENT_BYTES", "300", 1);
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    if (run % 2 == 0) {
      setenv("HALDEN_PITR", "1", 1);
    } else {
      unsetenv("HALDEN_PITR");
    }
    auto db = open_db(dir.path());
    ASSERT_TRUE(db);
    if (run == 0) {
      ASSERT_TRUE(db->insert("c", parse_json(R"({"v":-1})")));
    } else {
      EXPECT_EQ(doc(*db, "c", 1).get("v")->as_i64(), run - 1);
    }
    for (int step = 0; step < 4; ++step) {
      const std::uint64_t tx = db->begin_transaction();
      const int value = step < 3 ? 100 + step : run;
      HaldenTestAccess::add_write(*db, tx,
                                  transaction::Update{"c", parse_json(R"({"_id":1})"),
                                                      Json(JsonObject{{"$set", Json(JsonObject{{"v", Json(value)}})}})});
      ASSERT_EQ(error_of(db->commit_transaction(tx)), "");
    }
  }
  unsetenv("HALDEN_PITR");
  unsetenv("HALDEN_WAL_SEGMENT_BYTES");
  // The runs with archiving sealed segments, and the shutdowns archived them.
  EXPECT_TRUE(stdfs::exists(dir / "c.wal.0"));
  EXPECT_TRUE(stdfs::exists(dir / "_archive" / "segments" / "c.wal.0.seg"));
  auto db = open_db(dir.path());
  EXPECT_EQ(doc(*db, "c", 1).get("v")->as_i64(), 5);
}

// Transactions 1, 2 and 3, each of two collections ("a" and "b"), committed
// by a process that is then killed: the commit log holds their ids. With
// `indexed`, an index on "a".k is built first (no checkpoint before it).
void three_commits_then_kill(const stdfs::path& dir, bool disk_first, bool indexed = false) {
  test::choose_mode(dir, disk_first, {"a", "b"});
  const int code = test::exit_code_in_child([&] {
    auto db = Halden::open(dir);
    if (!db) return 2;
    if (indexed && !(*db)->create_index("a", "k")) return 6;
    for (std::uint64_t k = 1; k <= 3; ++k) {
      const std::uint64_t tx = (*db)->begin_transaction();
      if (tx != k) return 3;
      const Json d(JsonObject{{"k", Json(k)}});
      if (!(*db)->tx_insert(tx, "a", d) || !(*db)->tx_insert(tx, "b", d)) return 4;
      if (!(*db)->commit_transaction(tx)) return 5;
    }
    ::_exit(0);  // killed: nothing is closed, the commit log keeps 1, 2 and 3
  });
  ASSERT_EQ(code, 0);
}

// What becomes of "_txid" after the kill: kept, removed (a database from
// before the file), or a value below the commit log's ids.
struct TxidChange {
  const char* what;
  std::function<void(const stdfs::path&)> change;
  bool covers_the_log;  // "_txid" still above the commit log's ids
};
const std::vector<TxidChange>& txid_changes() {
  static const std::vector<TxidChange> changes = {
      {"_txid kept", [](const stdfs::path&) {}, true},
      {"_txid removed",
       [](const stdfs::path& dir) { stdfs::remove(dir / TxIdCounter::kFileName); }, false},
      {"_txid holding 1",
       [](const stdfs::path& dir) {
         test::write_all(dir / TxIdCounter::kFileName, test::from_hex("0100000000000000"));
       },
       false},
  };
  return changes;
}

// `body` over the directory `three_commits_then_kill` leaves, changed by each
// of `txid_changes`, in both record-store modes.
void for_each_killed_directory(
    const std::function<void(const stdfs::path& dir, const TxidChange& c)>& body) {
  for (const bool disk_first : {false, true}) {
    for (const TxidChange& c : txid_changes()) {
      SCOPED_TRACE(std::string(c.what) + (disk_first ? ", disk-first" : ", memory"));
      TempDir tmp;
      const stdfs::path dir = tmp / "db";
      ASSERT_NO_FATAL_FAILURE(three_commits_then_kill(dir, disk_first));
      c.change(dir);
      body(dir, c);
    }
  }
}

// After the kill, an open that begins no transaction and closes empties the
// commit log; the next open still hands out ids above the log's, whatever
// "_txid" held. An open whose "_txid" already covers them leaves it as it was.
TEST(HaldenTxCrashTest, IdsStayAboveTheCommitLogsAfterAnOpenWithoutATransaction) {
  for_each_killed_directory([](const stdfs::path& dir, const TxidChange& c) {
    const stdfs::path txid = dir / TxIdCounter::kFileName;
    const std::optional<Bytes> before =
        stdfs::exists(txid) ? std::optional<Bytes>(test::read_all(txid)) : std::nullopt;
    {
      auto db = open_db(dir);
      ASSERT_TRUE(db);
      EXPECT_EQ(HaldenTestAccess::committed_at_open(*db), (tx_log::IdSet{1, 2, 3}));
      EXPECT_EQ(count(*db, "a"), 3u);
      EXPECT_EQ(count(*db, "b"), 3u);
    }
    if (c.covers_the_log) {
      EXPECT_EQ(test::read_all(txid), *before) << "an open that needs no new floor wrote _txid";
    }
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    EXPECT_TRUE(HaldenTestAccess::committed_at_open(*db).empty());
    EXPECT_GT(db->begin_transaction(), 3u);
  });
}

// After the kill ("a" indexed before its first checkpoint), "_txid" removed
// (a database from before the file): the open must make the commit log's
// floor durable before it empties that log. When that write fails (the disk
// answers EIO) the open is refused, naming the temporary file that could not
// be written, and the refused handle leaves every file as the recovery of
// "a" and "b" left it: the commit log byte for byte, no checkpoint or index
// cache written. A "_txid" that is a symbolic link into a missing folder is
// refused before anything is written, naming it and the link's target: it is
// never written through.
// Mended, the next open recovers the same marks, hands out ids above 3, and
// a commit of two collections succeeds and stays.
TEST(HaldenTxCrashTest, ARefusedFloorKeepsTheCommitLogAndTheIds) {
  struct Fault {
    const char* what;
    bool link;  // else the writes of "_txid" fail
    const char* cause;
  };
  const Fault faults[] = {
      {"the write fails", false, "Input/output error (os error 5)"},
      {"a dangling link", true, "a symbolic link, which is never written through"}};
  for (const bool disk_first : {false, true}) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(fault.what) + (disk_first ? ", disk-first" : ", memory"));
      TempDir tmp;
      const stdfs::path dir = tmp / "db", txid = dir / TxIdCounter::kFileName;
      ASSERT_NO_FATAL_FAILURE(three_commits_then_kill(dir, disk_first, true));
      stdfs::remove(txid);
      const bool link = fault.link;
      if (link) stdfs::create_symlink(tmp / "missing" / "_txid", txid);
      // An interrupted drop, which only an open that goes on finishes.
      test::write_all(dir / "x.drop", Bytes{});
      test::write_all(dir / "x.bopts", as_bytes(std::string_view("{}")));
      auto before = test::tree_of(dir);
      std::string error;
      {
        // The first write of a missing "_txid" goes to its temporary file.
        test::FailingFileSystem disk(fs::temp_sibling(txid).filename().string());
        disk.fail_writes = !link;
        fs::UseFileSystem use(disk);
        testing::internal::CaptureStderr();
        error = test::open_error(dir);
        testing::internal::GetCapturedStderr();
      }
      // The file that could not be written: the first write's temporary file;
      // the link itself, never written through.
      EXPECT_EQ(error, link ? "io error: cannot read the transaction id file " + txid.string() +
                                  " (a link to " + (tmp / "missing" / "_txid").string() +
                                  "): " + fault.cause
                            : "io error: cannot write " + fs::temp_sibling(txid).string() +
                                  ": " + fault.cause);
      // Only the recovery of "a" and "b" wrote (their stores and logs): no
      // index cache, which the shutdown saves after its checkpoints, no
      // "_txid", and the commit log byte for byte.
      auto after = test::tree_of(dir);
      for (auto* tree : {&before, &after}) {
        std::erase_if(*tree, [](const auto& file) {
          const std::string& name = file.first;
          return (name.starts_with("a.") || name.starts_with("b.")) && !name.ends_with(".fidx") &&
                 !name.ends_with(".cidx");
        });
      }
      EXPECT_EQ(test::changes(before, after), "");
      if (link) stdfs::remove(txid);
      {
        auto db = open_db(dir);
        ASSERT_TRUE(db);
        EXPECT_EQ(HaldenTestAccess::committed_at_open(*db), (tx_log::IdSet{1, 2, 3}));
        EXPECT_FALSE(stdfs::exists(dir / "x.drop"));
        EXPECT_FALSE(stdfs::exists(dir / "x.bopts"));
        EXPECT_EQ(count(*db, "a"), 3u);
        EXPECT_EQ(count(*db, "b"), 3u);
        const std::uint64_t tx = db->begin_transaction();
        EXPECT_GT(tx, 3u);
        const Json d(JsonObject{{"k", Json(4)}});
        ASSERT_TRUE(db->tx_insert(tx, "a", d));
        ASSERT_TRUE(db->tx_insert(tx, "b", d));
        EXPECT_EQ(error_of(db->commit_transaction(tx)), "");
      }
      auto db = open_db(dir);
      ASSERT_TRUE(db);
      EXPECT_EQ(count(*db, "a"), 4u);
      EXPECT_EQ(count(*db, "b"), 4u);
      EXPECT_GT(db->begin_transaction(), 4u);
    }
  }
}

// Transactions committed one after the other, with the power cut at every
// point, in both record-store modes: after the restart each transaction is
// whole or absent, every acknowledged one is there, the ones there are a
// prefix of the commits (a later commit is never durable without an earlier
// one), and the field index on "a".k finds exactly the documents a walk of
// "a" returns. Each plan lists the collections each commit writes, one
// document per entry: commits of two collections wait for their mark,
// commits of one collection go without.
TEST(HaldenTxPowerCutTest, CommitsAreWholeInOrderAndAcknowledgedOnesSurvive) {
  using Plan = std::vector<std::vector<std::string>>;
  // Long commits (70 documents a collection) encode on the pool and start
  // their flushes before their apply.
  std::vector<std::string> long_ab(70, "a");
  long_ab.insert(long_ab.end(), 70, "b");
  const Plan plans[] = {
    {{"a", "b"}, {"a", "b"}, {"a", "b"}},
    {{"a", "a"}, {"a", "b"}, {"a", "a", "a"}, {"b"}},
    {std::vector<std::string>(70, "a"), long_ab, std::vector<std::string>(70, "b")},
  };
  for (const bool disk_first : {false, true}) {
    for (const Plan& plan : plans) {
    SCOPED_TRACE(std::to_string(plan.size()) + (disk_first ? ", disk-first" : ", memory"));
    const int commits = static_cast<int>(plan.size());
    int acked = 0;
    test::PowerCutOptions options;
    options.seeds = 1;
    options.max_points = 40;  // of about 60 to 80, most of them opening the database
    test::for_each_power_cut(
        [&](const stdfs::path& dir) {
          acked = 0;
          test::choose_mode(dir / "db", disk_first, {"a", "b"});
          auto db = Halden::open(dir / "db");
          if (!db || !(*db)->create_index("a", "k")) return;
          for (int k = 1; k <= commits; ++k) {
            const std::uint64_t tx = (*db)->begin_transaction();
            const Json d(JsonObject{{"k", Json(k)}});
            for (const std::string& name : plan[k - 1]) {
              if (!(*db)->tx_insert(tx, name, d)) return;
            }
            if (!(*db)->commit_transaction(tx)) return;
            acked = k;
          }
        },
        [&](const stdfs::path& dir) {
          auto db = open_db(dir / "db");
          ASSERT_TRUE(db);
          // Each collection walked without an index: the documents of each k.
          std::map<std::pair<std::string, std::int64_t>, std::uint64_t> walked;
          std::set<std::uint64_t> walked_a;
          for (const char* name : {"a", "b"}) {
            auto docs = db->find_with_options(name, Json::object(), FindOptions{});
            ASSERT_TRUE(docs.has_value());
            for (const Json& d : *docs) {
              ++walked[{name, *d.get("k")->as_i64()}];
              if (name == std::string_view("a")) walked_a.insert(*d.get("_id")->as_u64());
            }
          }
          bool earlier = true;
          for (int k = 1; k <= commits; ++k) {
            bool there = true;
            bool none = true;
            for (const char* name : {"a", "b"}) {
              const auto want = static_cast<std::uint64_t>(std::ranges::count(plan[k - 1], name));
              const std::uint64_t got = walked[{name, k}];
              there = there && got == want;
              none = none && got == 0;
            }
            EXPECT_TRUE(there || none) << "commit " << k << " is partly there";
            if (k <= acked) {
              EXPECT_TRUE(there) << "acknowledged commit " << k << " is lost";
            }
            if (there) {
              EXPECT_TRUE(earlier) << "commit " << k << " is there without an earlier one";
            }
            earlier = earlier && there;
            // The index counts what the walk found.
            const std::uint64_t walked_k = walked[{"a", k}];
            EXPECT_EQ(*db->count("a", Json(JsonObject{{"k", Json(k)}})), walked_k)
                << "the index on k miscounts commit " << k;
          }
          // The index gives exactly the documents of the walk.
          auto indexed =
              db->find_with_options("a", parse_json(R"({"k": {"$gte": 0}})"), FindOptions{});
          ASSERT_TRUE(indexed.has_value());
          std::set<std::uint64_t> found;
          for (const Json& d : *indexed) found.insert(*d.get("_id")->as_u64());
          EXPECT_EQ(found, walked_a) << "the index on k and a walk of a disagree";
        },
        options);
    }
  }
}

// The same open and close cut by a power failure at every point: the next
// open hands out ids above every id the commit log held. The cut points are
// tried in `kOpenCutShards` tests that ctest runs apart (each takes every
// `kOpenCutShards`-th point of every case), which together try every point.
constexpr std::uint64_t kOpenCutShards = 4;

class HaldenTxOpenCut : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(HaldenTxOpenCut, AnOpenCutAnywhereKeepsIdsAboveTheCommitLogs) {
  const std::uint64_t shard = GetParam();
  for_each_killed_directory([shard](const stdfs::path& killed, const TxidChange&) {
    test::PowerCutOptions options;
    options.seeds = 2;
    options.shard = shard;
    options.shards = kOpenCutShards;
    test::for_each_power_cut(
        [&](const stdfs::path& dir) {
          // Copied past the file seam: the power-cut file system takes the
          // files as durable.
          stdfs::copy(killed, dir / "db", stdfs::copy_options::recursive);
          (void)Halden::open(dir / "db");
        },
        [&](const stdfs::path& dir) {
          auto db = open_db(dir / "db");
          ASSERT_TRUE(db);
          EXPECT_GT(db->begin_transaction(), 3u);
        },
        options);
  });
}

INSTANTIATE_TEST_SUITE_P(Shards, HaldenTxOpenCut,
                         ::testing::Range<std::uint64_t>(0, kOpenCutShards),
                         [](const ::testing::TestParamInfo<std::uint64_t>& p) {
                           return test::shard_name(p.param, kOpenCutShards);
                         });

// A reservation cut by a power failure inside its write is, after the
// restart, the value before the write or the value written, never a mix of
// the two: "_txid" raised by the first transaction of a session, "_gsn" by an
// open with archiving on, each from a value whose next one differs from it in
// several bytes (a cut that keeps only the first new bytes would read lower).
// Before the cut each file has been raised once already by this code.
TEST(HaldenTxPowerCutTest, ACutReservationIsTheOldOrTheNewValue) {
  struct Counter {
    const char* file;
    const char* preset;  // the value an earlier version left, little-endian
    // Raises the reservation once, cutting the power right after the write
    // of the new value when a file system is given.
    std::function<void(const stdfs::path&, fs::PowerCutFileSystem*)> raise;
    // The first id or number the next open hands out.
    std::function<std::uint64_t(const stdfs::path&)> first;
  };
  const Counter counters[] = {
      {"_txid", "fefffe0000000000" /* 0xFEFFFE */,
       [](const stdfs::path& dir, fs::PowerCutFileSystem* disk) {
         test::choose_mode(dir, false, {"a", "b"});
         auto db = Halden::open(dir);
         ASSERT_TRUE(db);
         if (disk != nullptr) disk->cut_after(1);
         const std::uint64_t tx = (*db)->begin_transaction();
         if (disk != nullptr) return;
         const Json d(JsonObject{{"k", Json(1)}});
         ASSERT_TRUE((*db)->tx_insert(tx, "a", d));
         ASSERT_TRUE((*db)->tx_insert(tx, "b", d));
         ASSERT_EQ(error_of((*db)->commit_transaction(tx)), "");
       },
       [](const stdfs::path& dir) { return (*TxIdCounter::open(dir, 1))->next(); }},
      {"_gsn", "edd8fe0000000000" /* 0xFEFFFE - 10001 */,
       [](const stdfs::path& dir, fs::PowerCutFileSystem* disk) {
         if (disk != nullptr) disk->cut_after(1);
         (void)ArchiveSequencer::open(dir);
       },
       [](const stdfs::path& dir) { return (*ArchiveSequencer::open(dir))->next_number(); }},
  };
  for (const Counter& c : counters) {
    SCOPED_TRACE(c.file);
    TempDir tmp;
    const stdfs::path raised = tmp / "raised";
    stdfs::create_directories(raised);
    test::write_all(raised / c.file, test::from_hex(c.preset));
    ASSERT_NO_FATAL_FAILURE(c.raise(raised, nullptr));
    // The values before and after the write the cut falls into.
    const stdfs::path kept = tmp / "kept", whole = tmp / "whole";
    stdfs::copy(raised, kept, stdfs::copy_options::recursive);
    stdfs::copy(raised, whole, stdfs::copy_options::recursive);
    const std::uint64_t old_value = c.first(kept);
    ASSERT_NO_FATAL_FAILURE(c.raise(whole, nullptr));
    const std::uint64_t new_value = c.first(whole);
    ASSERT_LT(old_value, new_value);
    for (std::uint64_t seed = 1; seed <= 100; ++seed) {
      const stdfs::path dir = tmp / ("cut" + std::to_string(seed));
      stdfs::copy(raised, dir, stdfs::copy_options::recursive);
      std::string restart;
      {
        fs::PowerCutFileSystem disk(seed);
        fs::UseFileSystem use(disk);
        c.raise(dir, &disk);
        ASSERT_TRUE(disk.restart());
        restart = disk.last_restart();
      }
      const std::uint64_t first = c.first(dir);
      EXPECT_TRUE(first == old_value || first == new_value)
          << "seed " << seed << ": " << first << ", not " << old_value << " or " << new_value
          << "; the restart kept:\n"
          << restart;
      stdfs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace halden
