// Running a step on another thread: the code it raised, or a lock held there for the lifetime of a scope.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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
