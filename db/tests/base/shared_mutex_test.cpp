#include "base/shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace halden {
namespace {

// Once an exclusive locker waits, new shared lockers are held back, so a
// writer cannot be starved by overlapping readers.
TEST(WriterPreferringSharedMutex, WaitingWriterHoldsBackNewReaders) {
  WriterPreferringSharedMutex mu;
  mu.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock<WriterPreferringSharedMutex> lock(mu);
    written = true;
  });
  // Until the writer queues, a second shared lock is granted; afterwards it
  // is refused. (A reader-preferring lock would loop here for ever.)
  while (mu.try_lock_shared()) {
    mu.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(written.load());
  mu.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
  std::shared_lock<WriterPreferringSharedMutex> again(mu, std::try_to_lock);
  EXPECT_TRUE(again.owns_lock());
}

// A shared locker that arrives while a writer waits gets in only after the
// writer: the writer's turn comes before it, not beside the earlier holder.
TEST(WriterPreferringSharedMutex, ASharedLockerArrivingBehindAWaitingWriterGoesAfterIt) {
  WriterPreferringSharedMutex mu;
  std::mutex order_mu;
  std::vector<std::string> order;
  const auto note = [&](const char* who) {
    std::lock_guard lock(order_mu);
    order.emplace_back(who);
  };
  mu.lock_shared();  // the earlier holder
  std::thread writer([&] {
    std::unique_lock<WriterPreferringSharedMutex> lock(mu);
    note("writer");
  });
  // The writer waits once a new shared lock is refused.
  while (mu.try_lock_shared()) {
    mu.unlock_shared();
    std::this_thread::yield();
  }
  std::thread reader([&] {
    std::shared_lock<WriterPreferringSharedMutex> lock(mu);
    note("reader");
  });
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(WriterPreferringSharedMutex, SharedHoldersCoexistAndExcludeAWriter) {
  WriterPreferringSharedMutex mu;
  {
    std::shared_lock<WriterPreferringSharedMutex> a(mu);
    std::shared_lock<WriterPreferringSharedMutex> b(mu, std::try_to_lock);
    EXPECT_TRUE(b.owns_lock());
    EXPECT_FALSE(mu.try_lock());
  }
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  mu.unlock();
}

}  // namespace
}  // namespace halden
