/*
 * Takes the place of the server's task starter and gives each task a thread, at once or on
 * Release, which also ends the holding back for later tasks. One lock guards the lists and the
 * flag.
 */
#include "zvsrTestTaskStarter.h"

TzvTestTaskStarter::TzvTestTaskStarter(bool aHoldBack) : fHoldBack(aHoldBack) {
  fPrevious = zvSetServerTaskStarter([this](TzvServerTaskInfo* aTask) { Start(aTask); });
}

TzvTestTaskStarter::~TzvTestTaskStarter() {
  zvSetServerTaskStarter(fPrevious);
  // Held tasks need their threads now, or they would never run or be joined.
  Release();
  std::vector<std::thread> threads;
  {
    const std::lock_guard<std::mutex> guard(fLock);
    // Joining happens outside the lock, so a running task can't block on it.
    threads.swap(fThreads);
  }
  for (std::thread& t : threads) t.join();
}

void TzvTestTaskStarter::Start(TzvServerTaskInfo* aTask) {
  const std::lock_guard<std::mutex> guard(fLock);
  fStarted.push_back(aTask);
  if (fHoldBack)
    fHeld.push_back(aTask);
  else
    fThreads.emplace_back([aTask] { aTask->RunOnThread(); });
}

void TzvTestTaskStarter::Release() {
  const std::lock_guard<std::mutex> guard(fLock);
  for (TzvServerTaskInfo* task : fHeld) fThreads.emplace_back([task] { task->RunOnThread(); });
  fHeld.clear();
  fHoldBack = false;
}

std::vector<TzvServerTaskInfo*> TzvTestTaskStarter::Started() {
  const std::lock_guard<std::mutex> guard(fLock);
  return fStarted;
}
