#include "base/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace halden {
namespace {

TEST(ChannelTest, UnboundedKeepsOrderAndDrainsAfterTheLastSender) {
  auto [tx, rx] = chan::unbounded<int>();
  auto tx2 = tx;  // a second producer
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tx.try_send(i), chan::TrySend::Sent);
  EXPECT_TRUE(tx2.send(3));
  tx.close();
  EXPECT_EQ(rx.recv(), 0);
  tx2.close();  // the last sender: the rest is still received
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, BoundedFillsAndReceiverGoneCloses) {
  auto [tx, rx] = chan::bounded<std::unique_ptr<int>>(2);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(1)), chan::TrySend::Sent);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(2)), chan::TrySend::Sent);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(3)), chan::TrySend::Full);
  EXPECT_EQ(**rx.recv(), 1);
  EXPECT_EQ(tx.try_send(std::make_unique<int>(4)), chan::TrySend::Sent);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(std::make_unique<int>(5)), chan::TrySend::Closed);
  EXPECT_FALSE(tx.send(std::make_unique<int>(6)));
}

// A channel of capacity 0 takes an item only while the receiver waits for it.
TEST(ChannelTest, ZeroCapacityHandsOver) {
  auto [tx, rx] = chan::bounded<int>(0);
  EXPECT_EQ(tx.try_send(1), chan::TrySend::Full);
  std::thread receiver([&rx = rx] { EXPECT_EQ(rx.recv(), 7); });
  // Retried until the receiver is waiting; each failed try drops its item.
  while (tx.try_send(7) != chan::TrySend::Sent) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(tx.try_send(8), chan::TrySend::Full);
}

// A blocking send waits for room and is woken by the receiver.
TEST(ChannelTest, BlockingSendWaitsForRoom) {
  auto [tx, rx] = chan::bounded<int>(1);
  std::thread producer([tx = tx] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
  });
  tx.close();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelTest, ManyProducersOneConsumer) {
  auto [tx, rx] = chan::unbounded<int>();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([tx = tx, t] {
      for (int i = 0; i < 2500; ++i) EXPECT_EQ(tx.try_send(t * 2500 + i), chan::TrySend::Sent);
    });
  }
  tx.close();
  long long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(sum, 10000LL * 9999 / 2);
}

}  // namespace
}  // namespace halden
