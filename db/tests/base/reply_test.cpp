#include "base/reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace halden {
namespace {

TEST(ReplyChannel, SendDeliversOnceAcrossThreads) {
  auto [tx, rx] = reply::channel<std::unique_ptr<int>>();
  std::thread sender([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<int>(7)));
    EXPECT_FALSE(tx.send(std::make_unique<int>(8)));  // the end is used up
  });
  auto got = rx.recv();
  sender.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);
  EXPECT_EQ(rx.recv(), std::nullopt);  // taken once
}

// A request dropped unanswered never leaves its asker waiting.
TEST(ReplyChannel, DroppingTheSenderClosesWithoutAValue) {
  {
    auto [tx, rx] = reply::channel<int>();
    std::thread dropper([tx = std::move(tx)]() mutable { reply::Sender<int> gone = std::move(tx); });
    EXPECT_EQ(rx.recv(), std::nullopt);
    dropper.join();
  }
  {
    // Move-assigning over an unused sender closes its channel too.
    auto [tx1, rx1] = reply::channel<int>();
    auto [tx2, rx2] = reply::channel<int>();
    tx1 = std::move(tx2);
    EXPECT_EQ(rx1.recv(), std::nullopt);
    EXPECT_TRUE(tx1.send(3));
    EXPECT_EQ(rx2.recv(), 3);
  }
}

TEST(ReplyChannel, SendAfterTheReceiverIsGoneReportsIt) {
  auto [tx, rx] = reply::channel<int>();
  { reply::Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(ReplyChannel, TimedWaitOnAnOpenChannelGivesNothing) {
  auto [tx, rx] = reply::channel<int>();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_TRUE(tx.send(5));
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1)), 5);
  // Ends made by default belong to no channel.
  reply::Receiver<int> none;
  EXPECT_EQ(none.recv(), std::nullopt);
  reply::Sender<int> nowhere;
  EXPECT_FALSE(nowhere.send(1));
}

}  // namespace
}  // namespace halden
