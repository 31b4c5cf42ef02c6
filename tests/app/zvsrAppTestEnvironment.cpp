// Starts once per test program what the server's start-up starts for the application layer's units: the storage
// layer (the server engine's caches) and the OS log sink's class registration.
#include <gtest/gtest.h>

#include "zvsrBufferManager.h"
#include "zvsrWinEventLog.h"

namespace {

class TzvAppTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvStorageStart();
    zvWinEventLogUnitStart();
  }
  void TearDown() override {
    zvWinEventLogUnitEnd();
    zvStorageStop();
  }
};

[[maybe_unused]] ::testing::Environment* const gAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvAppTestEnvironment);

} // namespace
