// A task starter for tests of maintenance tasks: registered while it lives (the previous starter comes back after),
// it records every task handed to it and runs it on a thread of its own, at once or, when held back, only when the
// test releases it. Its threads are joined when it goes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "zvsrServerTaskInfo.h"

class TzvTestTaskStarter {
public:
  explicit TzvTestTaskStarter(bool aHoldBack = false);
  ~TzvTestTaskStarter();
  TzvTestTaskStarter(const TzvTestTaskStarter&) = delete;
  TzvTestTaskStarter& operator=(const TzvTestTaskStarter&) = delete;

  // Starts the threads of the tasks held back so far.
  void Release();
  std::vector<TzvServerTaskInfo*> Started();

private:
  void Start(TzvServerTaskInfo* aTask);

  bool fHoldBack;
  std::mutex fLock;
  std::vector<TzvServerTaskInfo*> fStarted;
  std::vector<TzvServerTaskInfo*> fHeld;
  std::vector<std::thread> fThreads;
  TzvServerTaskStarter fPrevious;
};
