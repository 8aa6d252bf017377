// Transactions of the database handle: begin, insert, commit, rollback, the
// commit's failures, ticket order, and durability across crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_support.h"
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
// report the flush's error, and nothing of the commit survives a reopen.
TEST(HaldenTxTest, FailedFlushFailsTheDatabaseUntilReopened) {
  TempDir dir;
  fs::PowerCutFileSystem disk(1);
  {
    fs::UseFileSystem use(disk);
    auto db = open_db(dir.path());
    const std::uint64_t tx = db->begin_transaction();
    ASSERT_TRUE(db->tx_insert(tx, "c", parse_json(R"({"a":1})")));
    HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t) {
      if (step == CommitStep::Applied) disk.cut();
    });
    const std::string failure = error_of(db->commit_transaction(tx));
    EXPECT_TRUE(failure.starts_with("io error: ")) << failure;
    EXPECT_TRUE(db->failed());
    EXPECT_EQ(count(*db, "c"), 1u);  // applied in memory until the handle is dropped
    EXPECT_EQ(db->insert("c", parse_json("{}")).error().to_string(), failure);
    EXPECT_EQ(db->remove("c", Json::object()).error().to_string(), failure);
    EXPECT_EQ(db->update("c", Json::object(), parse_json(R"({"$set":{"a":2}})")).error().to_string(),
              failure);
    EXPECT_EQ(error_of(db->create_index("c", "a")), failure);
    const std::uint64_t next = db->begin_transaction();
    EXPECT_EQ(error_of(db->commit_transaction(next)), failure);
  }
  ASSERT_TRUE(disk.restart());
  auto db = open_db(dir.path());
  EXPECT_EQ(count(*db, "c"), 0u);
  EXPECT_FALSE(db->failed());
  EXPECT_TRUE(db->insert("c", parse_json("{}")));
}

// A commit applied after one whose flush then fails is never marked: it may
// have read the failed commit's writes.
TEST(HaldenTxTest, NoCommitIsMarkedOnTopOfAFailedOne) {
  TempDir dir;
  {
    auto db = open_db(dir.path());
    const auto [first, second] = two_transactions(*db, "a", "b");

    std::mutex mu;
    std::condition_variable cv;
    bool first_applied = false;
    HaldenTestAccess::set_commit_hook(*db, [&](CommitStep step, std::uint64_t ticket) {
      if (step != CommitStep::Applied) return;
      std::unique_lock lock(mu);
      if (ticket == 0) {
        first_applied = true;
        cv.notify_all();
        // Hold the first commit until the second has applied and taken its
        // ticket; then its log refuses the flush.
        cv.wait(lock, [&] { return HaldenTestAccess::marks_submitted(*db) == 2; });
        HaldenTestAccess::collection(*db, "a")->wal()->refuse_appends(
            "a test", Error::Io(IoKind::Other, "injected flush failure"));
      } else {
        cv.notify_all();
      }
    });
    std::string first_error;
    std::thread t([&] { first_error = error_of(db->commit_transaction(first)); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return first_applied; });
    }
    const std::string second_error = error_of(db->commit_transaction(second));
    t.join();
    EXPECT_NE(first_error, "");
    EXPECT_EQ(second_error, first_error);
    EXPECT_FALSE(committed(*db).contains(first));
    EXPECT_FALSE(committed(*db).contains(second));
  }
  auto db = open_db(dir.path());
  EXPECT_EQ(count(*db, "a"), 1u);
  EXPECT_EQ(count(*db, "b"), 1u);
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
    EXPECT_EQ(committed(*db).size(), static_cast<std::size_t>(kThreads * kCommits));
    HaldenTestAccess::wait_marks_settled(*db);
  }
  auto db = open_db(dir.path());
  EXPECT_EQ(count(*db, "c0") + count(*db, "c1") + count(*db, "c2"),
            static_cast<std::uint64_t>(kThreads * kCommits));
}

// A later commit whose flush also covered an earlier commit's records
// issues both marks, in ticket order, as one batch, while the earlier
// commit's thread has not yet come to its own flush.
TEST(HaldenTxTest, AGroupFlushIssuesTheMarksOfEveryCommitItCovered) {
  TempDir dir;
  auto db = open_db(dir.path());
  const auto [first, second] = two_transactions(*db, "c", "c");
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
  EXPECT_EQ(HaldenTestAccess::commit_log(*db).write_count() - writes_before, 1u);
  EXPECT_TRUE(committed(*db).contains(first));
  EXPECT_TRUE(committed(*db).contains(second));
  EXPECT_FALSE(db->failed());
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

// A commit log whose thread has stopped cannot take the mark: the commit
// fails with its error, and so does every later write.
TEST(HaldenTxTest, AStoppedCommitLogFailsTheCommitAndTheDatabase) {
  TempDir dir;
  auto db = open_db(dir.path());
  ASSERT_TRUE(HaldenTestAccess::commit_log(*db).close());
  const std::uint64_t tx = db->begin_transaction();
  ASSERT_TRUE(db->tx_insert(tx, "c", parse_json("{}")));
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

// A child stopped (SIGKILL) at each step of a commit: recovery applies the
// transaction exactly when its mark was durable.
TEST(HaldenTxCrashTest, RecoveryFollowsTheCommitMarkAtEveryStep) {
  struct Case {
    CommitStep step;
    bool survives;
  };
  for (const Case c : {Case{CommitStep::Prepared, false}, Case{CommitStep::Appended, false},
                       Case{CommitStep::Flushed, false}, Case{CommitStep::Marked, true}}) {
    SCOPED_TRACE(static_cast<int>(c.step));
    TempDir dir;
    std::uint64_t crashed = 0;
    {
      test::ReportingChild child([&](int fd) {
        auto r = Halden::open(dir.path());
        if (!r) ::_exit(3);
        Halden& db = **r;
        // A committed baseline in both collections.
        const std::uint64_t base = db.begin_transaction();
        (void)db.tx_insert(base, "a", parse_json(R"({"base":true})"));
        (void)db.tx_insert(base, "b", parse_json(R"({"base":true})"));
        if (!db.commit_transaction(base)) ::_exit(4);
        const std::uint64_t tx = db.begin_transaction();
        (void)db.tx_insert(tx, "a", parse_json(R"({"n":1})"));
        (void)db.tx_insert(tx, "b", parse_json(R"({"n":2})"));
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
      EXPECT_EQ(count(*db, "a"), c.survives ? 2u : 1u);
      EXPECT_EQ(count(*db, "b"), c.survives ? 2u : 1u);
      // The next run's transactions never take the crashed one's id.
      const std::uint64_t next = db->begin_transaction();
      EXPECT_GT(next, crashed);
      ASSERT_TRUE(db->commit_transaction(next));
    }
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

// Transactions of one document in each of two collections, committed one
// after the other, with the power cut at every point: after the restart each
// transaction is whole or absent, every acknowledged one is there, and the
// ones there are a prefix of the commits (a later commit is never durable
// without an earlier one).
TEST(HaldenTxPowerCutTest, CommitsAreWholeInOrderAndAcknowledgedOnesSurvive) {
  constexpr int kCommits = 3;
  int acked = 0;
  test::PowerCutOptions options;
  options.seeds = 1;
  options.max_points = 40;  // of about 60, most of them opening the database
  test::for_each_power_cut(
      [&](const stdfs::path& dir) {
        acked = 0;
        auto db = Halden::open(dir / "db");
        if (!db) return;
        for (int k = 1; k <= kCommits; ++k) {
          const std::uint64_t tx = (*db)->begin_transaction();
          const Json d(JsonObject{{"k", Json(k)}});
          if (!(*db)->tx_insert(tx, "a", d) || !(*db)->tx_insert(tx, "b", d)) return;
          if (!(*db)->commit_transaction(tx)) return;
          acked = k;
        }
      },
      [&](const stdfs::path& dir) {
        auto db = open_db(dir / "db");
        ASSERT_TRUE(db);
        bool earlier = true;
        for (int k = 1; k <= kCommits; ++k) {
          const Json q(JsonObject{{"k", Json(k)}});
          const std::uint64_t in_a = *db->count("a", q), in_b = *db->count("b", q);
          EXPECT_EQ(in_a, in_b) << "commit " << k << " is half there";
          EXPECT_LE(in_a, 1u) << k;
          if (k <= acked) {
            EXPECT_EQ(in_a, 1u) << "acknowledged commit " << k << " is lost";
          }
          if (in_a == 1) {
            EXPECT_TRUE(earlier) << "commit " << k << " is there without an earlier one";
          }
          earlier = earlier && in_a == 1;
        }
      },
      options);
}

}  // namespace
}  // namespace halden
