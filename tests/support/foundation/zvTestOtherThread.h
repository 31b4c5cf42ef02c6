// Running steps on other threads: the code a step raised, a lock held there for the lifetime of a scope, a body run by
// several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zvllException.h"

// Runs aAction on another thread and answers the code it raised (0 when it returned).
template <class F> TzvResult zvCodeOnOtherThread(F aAction) {
  TzvResult code = -1;
  std::thread t([&] {
    try {
      aAction();
      code = 0;
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
  });
  t.join();
  return code;
}

// Runs aEnter on another thread, keeps that thread waiting until the scope ends, then runs aLeave there.
class TzvHeldOnOtherThread {
public:
  TzvHeldOnOtherThread(std::function<void()> aEnter, std::function<void()> aLeave) {
    fThread = std::thread([this, aEnter = std::move(aEnter), aLeave = std::move(aLeave)] {
      aEnter();
      {
        std::unique_lock<std::mutex> g(fMutex);
        fHeld = true;
        fCv.notify_all();
        fCv.wait(g, [this] { return fRelease; });
      }
      aLeave();
    });
    std::unique_lock<std::mutex> g(fMutex);
    fCv.wait(g, [this] { return fHeld; });
  }
  ~TzvHeldOnOtherThread() {
    {
      std::lock_guard<std::mutex> g(fMutex);
      fRelease = true;
    }
    fCv.notify_all();
    fThread.join();
  }
  TzvHeldOnOtherThread(const TzvHeldOnOtherThread&) = delete;
  TzvHeldOnOtherThread& operator=(const TzvHeldOnOtherThread&) = delete;

private:
  std::thread fThread;
  std::mutex fMutex;
  std::condition_variable fCv;
  bool fHeld = false;
  bool fRelease = false;
};

// Runs aBody(thread number) on aThreads threads started together, each until aBody answers false or aFor has passed
// since the start; the start waits at most 50 ms for the slowest thread.
template <class F> void zvRunTogether(int32_t aThreads, std::chrono::milliseconds aFor, F aBody) {
  std::atomic<int32_t> ready{0};
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  const auto end = start + aFor;
  std::vector<std::thread> threads;
  for (int32_t t = 0; t < aThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < aThreads && std::chrono::steady_clock::now() < start)
        std::this_thread::yield();
      while (std::chrono::steady_clock::now() < end && aBody(t)) {
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
}
