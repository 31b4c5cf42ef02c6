// Running steps on other threads: the code a step raised, a lock held there for the lifetime of a scope, a body run by
// several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

// Runs aEnter on another thread, keeps that thread waiting until the scope ends, then runs aLeave there. What aEnter
// raises is raised again by the constructor (aLeave is not run then). An aEnter that does not return within a minute
// (a lock that is never given) ends the test program with a message instead of leaving the run hanging; the same
// holds for an aLeave that does not return within a minute of the scope's end.
class TzvHeldOnOtherThread {
public:
  TzvHeldOnOtherThread(std::function<void()> aEnter, std::function<void()> aLeave) {
    fThread = std::thread([this, aEnter = std::move(aEnter), aLeave = std::move(aLeave)] {
      try {
        aEnter();
      } catch (...) {
        std::lock_guard<std::mutex> g(fMutex);
        fRaised = std::current_exception();
        fHeld = true;
        fCv.notify_all();
        return;
      }
      {
        std::unique_lock<std::mutex> g(fMutex);
        fHeld = true;
        fCv.notify_all();
        fCv.wait(g, [this] { return fRelease; });
      }
      aLeave();
      std::lock_guard<std::mutex> g(fMutex);
      fLeft = true;
      fCv.notify_all();
    });
    std::exception_ptr raised;
    {
      std::unique_lock<std::mutex> g(fMutex);
      if (!fCv.wait_for(g, cDeadline, [this] { return fHeld; }))
        zvGiveUp("the other thread did not take what it holds within 60 s");
      raised = fRaised;
    }
    if (raised) {
      fThread.join();
      std::rethrow_exception(raised);
    }
  }
  ~TzvHeldOnOtherThread() {
    {
      std::unique_lock<std::mutex> g(fMutex);
      fRelease = true;
      fCv.notify_all();
      if (!fCv.wait_for(g, cDeadline, [this] { return fLeft; }))
        zvGiveUp("the other thread did not give back what it holds within 60 s");
    }
    fThread.join();
  }
  TzvHeldOnOtherThread(const TzvHeldOnOtherThread&) = delete;
  TzvHeldOnOtherThread& operator=(const TzvHeldOnOtherThread&) = delete;

private:
  static constexpr std::chrono::seconds cDeadline{60};
  [[noreturn]] static void zvGiveUp(const char* aWhat) {
    std::fprintf(stderr, "TzvHeldOnOtherThread: %s\n", aWhat);
    std::abort();
  }

  std::thread fThread;
  std::mutex fMutex;
  std::condition_variable fCv;
  std::exception_ptr fRaised;
  bool fHeld = false;
  bool fRelease = false;
  bool fLeft = false;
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
