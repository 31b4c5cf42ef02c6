#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "zvplSharedMutex.h"

// Readers that re-take the lock without pause never keep a writer out: each writer gets in while they go on.
TEST(SharedMutexPlatform, AWaitingWriterGoesBeforeNewReaders) {
  TzvplSharedMutex lock;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  int64_t guarded = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<TzvplSharedMutex> hold(lock);
        EXPECT_EQ(guarded % 2, 0) << "a reader saw a writer's half-done change";
        ++reads;
      }
    });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The readers are under way before the first write.
  while (reads.load() < 10000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  int writes = 0;
  for (; writes < 200 && std::chrono::steady_clock::now() < deadline; ++writes) {
    std::unique_lock<TzvplSharedMutex> hold(lock);
    ++guarded;
    ++guarded;
  }
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(writes, 200) << "the writer was kept out until the deadline";
  EXPECT_EQ(guarded, 400);
}

TEST(SharedMutexPlatform, TryLockAnswersWhatIsHeld) {
  TzvplSharedMutex lock;
  lock.lock_shared();
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
}
