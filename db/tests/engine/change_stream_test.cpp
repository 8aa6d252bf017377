/*
 * Tests for ChangeStreamBroker: emit numbers each event from 0 and keeps only the latest 4096 in
 * the backlog. Each subscriber gets events matching an optional exact collection name through a
 * channel that may be bounded. An event that does not fit a full channel is counted in the
 * subscriber's missed counter and not queued. A subscriber whose receiver was dropped stays
 * counted until an event matching its filter is offered to it, and is then removed.
 */
#include "engine/change_stream.h"

#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

// op defaults to an update; seq starts at a value no test expects, so the 0, 1, ... that tests
// read show the broker sets the numbering.
ChangeEvent event(std::string collection, std::uint64_t doc_id, std::uint8_t op = ChangeEvent::kUpdate) {
  ChangeEvent e;
  e.collection = std::move(collection);
  e.doc_id = doc_id;
  e.op = op;
  e.seq = 999;  // overwritten by emit
  return e;
}

TEST(ChangeStreamTest, NumbersEventsAndKeepsTheLast4096) {
  ChangeStreamBroker broker;
  EXPECT_EQ(broker.subscriber_count(), 0u);
  EXPECT_EQ(broker.next_seq(), 0u);
  for (std::uint64_t i = 0; i < 4096; ++i) broker.emit(event("c", i));
  auto backlog = broker.backlog();
  ASSERT_EQ(backlog.size(), 4096u);
  EXPECT_EQ(backlog.front().seq, 0u);
  broker.emit(event("c", 4096));  // the 4097th drops the first
  backlog = broker.backlog();
  ASSERT_EQ(backlog.size(), 4096u);
  EXPECT_EQ(backlog.front().seq, 1u);
  for (std::uint64_t i = 4097; i < 5000; ++i) broker.emit(event("c", i));
  backlog = broker.backlog();
  ASSERT_EQ(backlog.size(), 4096u);
  // 5000 events carry seq 0..4999; keeping the last 4096 leaves 5000 - 4096 = 904 at the front.
  EXPECT_EQ(backlog.front().seq, 904u);
  EXPECT_EQ(backlog.back().seq, 4999u);
  EXPECT_EQ(backlog.back().doc_id, 4999u);
  EXPECT_EQ(broker.next_seq(), 5000u);
}

TEST(ChangeStreamTest, EventsCarryTheirFields) {
  ChangeStreamBroker broker;
  auto sub = broker.subscribe(std::nullopt, std::nullopt);
  ChangeEvent e = event("orders", 7, ChangeEvent::kInsert);
  e.tx_id = 42;
  e.document = test::parse_json(R"({"_id":7,"_version":1,"x":[1,2]})");
  // A clone is emitted so that `e` keeps its document for the comparison below.
  broker.emit(e.clone());
  auto got = sub.events.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->seq, 0u);
  EXPECT_EQ(got->tx_id, 42u);
  EXPECT_EQ(got->collection, "orders");
  EXPECT_EQ(got->doc_id, 7u);
  EXPECT_EQ(got->op, ChangeEvent::kInsert);
  EXPECT_EQ(got->document, e.document);
}

TEST(ChangeStreamTest, CollectionFilterIsExact) {
  ChangeStreamBroker broker;
  auto orders = broker.subscribe("orders", std::nullopt);
  auto all = broker.subscribe(std::nullopt, std::nullopt);
  EXPECT_EQ(broker.subscriber_count(), 2u);
  // Three of the four names differ from the filter only by a suffix, by case or by a missing
  // letter; only the exact match reaches `orders`.
  for (const char* c : {"orders2", "Orders", "orders", "order"}) broker.emit(event(c, 1));
  std::vector<std::string> seen;
  while (auto e = orders.events.try_recv()) seen.push_back(e->collection);
  EXPECT_EQ(seen, std::vector<std::string>{"orders"});
  int count = 0;
  while (all.events.try_recv()) ++count;
  EXPECT_EQ(count, 4);
}

TEST(ChangeStreamTest, FullChannelMissesClosedChannelIsRemoved) {
  ChangeStreamBroker broker;
  auto small = broker.subscribe(std::nullopt, 1);
  auto handover = broker.subscribe(std::nullopt, 0);  // its receiver never waits
  auto gone = broker.subscribe("c", 8);
  auto gone_unmatched = broker.subscribe("other", 8);
  { auto drop = std::move(gone.events); }
  { auto drop = std::move(gone_unmatched.events); }
  EXPECT_EQ(broker.subscriber_count(), 4u);

  broker.emit(event("c", 1));
  EXPECT_EQ(small.missed->load(), 0u);
  // With capacity 1, `small` takes the event; with capacity 0 and no receiver waiting, `handover`
  // misses it.
  EXPECT_EQ(handover.missed->load(), 1u);
  // The closed subscriber went at the first event offered to it; the one
  // whose filter never matched stays.
  EXPECT_EQ(broker.subscriber_count(), 3u);

  broker.emit(event("c", 2));  // `small` is full now
  EXPECT_EQ(small.missed->load(), 1u);
  EXPECT_EQ(broker.subscriber_count(), 3u);
  EXPECT_EQ(small.events.try_recv()->doc_id, 1u);
  broker.emit(event("c", 3));
  // Once doc 1 is drained there is room again; doc 2 was missed and never queued, so doc 3 comes
  // next and missed stays at 1.
  EXPECT_EQ(small.events.try_recv()->doc_id, 3u);
  EXPECT_EQ(small.missed->load(), 1u);
}

// Emits from several threads: every number used once, each thread's numbers
// rising, every event delivered to an unbounded subscriber.
TEST(ChangeStreamTest, ConcurrentEmits) {
  ChangeStreamBroker broker;
  auto sub = broker.subscribe(std::nullopt, std::nullopt);
  constexpr int kThreads = 4, kEach = 2000;
  std::barrier start(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) broker.emit(event("c" + std::to_string(t), static_cast<std::uint64_t>(i)));
    });
  }
  // A subscriber that comes and goes meanwhile.
  for (int i = 0; i < 50; ++i) {
    // Each subscription is dropped at the end of its iteration while the emits run, but it stays
    // registered until a "c0" event is offered to it.
    auto s = broker.subscribe("c0", 4);
    (void)s;
  }
  for (auto& t : ts) t.join();
  std::set<std::uint64_t> seqs;
  std::vector<std::uint64_t> last(kThreads, 0);
  std::vector<bool> any(kThreads, false);
  while (auto e = sub.events.try_recv()) {
    EXPECT_TRUE(seqs.insert(e->seq).second);
    // The thread index comes from the last character of "c0".."c3", which only works while
    // kThreads is at most 10.
    const int t = e->collection.back() - '0';
    if (any[t]) {
      EXPECT_GT(e->seq, last[t]);
    }
    any[t] = true;
    last[t] = e->seq;
  }
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kEach));
  // There are 8000 distinct numbers and the largest is 7999, so every number from 0 to 7999 was
  // used.
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::uint64_t>(kThreads * kEach - 1));
  // The short-lived subscribers are removed once an event of c0 reaches them.
  broker.emit(event("c0", 0));
  // Only `sub` remains.
  EXPECT_EQ(broker.subscriber_count(), 1u);
}

}  // namespace
}  // namespace halden
