#pragma once
// Waiting in tests for a database task (pack, restructure, recover) that runs on its own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zvsdStatement.h"
#include "zvsdTypes.h"

// Polls aTask until it reports its end, for at most five minutes (task threads run at a lower priority, so a loaded
// machine starves them far longer than their own work takes). A failed status query or no end in time is a test
// failure. Answers the last status; *aDone (when given) tells whether the task ended. aTask stays with the caller.
inline TzvTaskStatus zvsrWaitTaskEnd(TzvAbstractTaskInfo* aTask, bool* aDone = nullptr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  TzvTaskStatus status{};
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < until) {
    const TzvResult rc = aTask->GetStatus(done, status);
    if (rc != 0) {
      ADD_FAILURE() << "the task's status could not be read: " << rc;
      done = false;
      break;
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(done) << "the task did not finish within five minutes";
  if (aDone != nullptr) *aDone = done;
  return status;
}
