#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

namespace {

// Waits until aDone answers true; a wait that passes a minute ends the program with a message instead of hanging.
template <class F> void WaitFor(F aDone, const char* aWhat) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "SharedMutexPlatform: %s did not happen within 60 s\n", aWhat);
      std::abort();
    }
    std::this_thread::yield();
  }
}

} // namespace

// The hand-overs one by one: a writer waits for the reader inside and keeps new readers out while it waits; the last
// reader out lets the writer in, and the writer's leave lets the waiting reader in.
TEST(SharedMutexPlatform, TheLastReaderLetsTheWaitingWriterInAndItsLeaveLetsTheNextReaderIn) {
  TzvplSharedMutex lock;
  lock.lock_shared();
  std::atomic<bool> writerIn{false}, writerDone{false}, readerIn{false}, readerSawWriter{false};
  std::thread writer([&] {
    lock.lock();
    writerIn = true;
    // The reader that came while the writer waited is still out.
    readerSawWriter = readerIn.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writerDone = true;
    lock.unlock();
  });
  // Once the writer waits, a new reader is turned away.
  WaitFor(
      [&] {
        if (!lock.try_lock_shared()) return true;
        lock.unlock_shared();
        return false;
      },
      "the writer's wait");
  std::thread reader([&] {
    lock.lock_shared();
    readerIn = true;
    EXPECT_TRUE(writerDone.load()) << "a reader entered before the waiting writer";
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writerIn.load()) << "the writer entered beside a reader";
  EXPECT_FALSE(readerIn.load()) << "a new reader entered while a writer waited";
  lock.unlock_shared();
  WaitFor([&] { return readerIn.load(); }, "the reader's entry after the writer");
  writer.join();
  reader.join();
  EXPECT_FALSE(readerSawWriter.load());
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

// Writers and readers at once: a writer is always alone inside, and every one of them gets through.
TEST(SharedMutexPlatform, WritersAreAloneInsideAndEveryoneGetsThrough) {
  TzvplSharedMutex lock;
  std::atomic<int> readersInside{0}, writersInside{0};
  std::atomic<int> finished{0};
  std::atomic<bool> overlap{false};
  constexpr int cRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < cRounds; ++i) {
        std::unique_lock<TzvplSharedMutex> hold(lock);
        if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) overlap = true;
        writersInside.fetch_sub(1);
      }
      ++finished;
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < cRounds; ++i) {
        std::shared_lock<TzvplSharedMutex> hold(lock);
        readersInside.fetch_add(1);
        if (writersInside.load() != 0) overlap = true;
        readersInside.fetch_sub(1);
      }
      ++finished;
    });
  WaitFor([&] { return finished.load() == 5; }, "the end of every thread's rounds");
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(overlap.load());
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}
