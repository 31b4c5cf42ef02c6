// Starts once per test program what the server's start-up starts, through the server's one start/stop pair.
#include <gtest/gtest.h>

#include "zvsrPasswordKeyWrap.h"

#include "zvsrServerDataModule.h"

namespace {

class TzvAppTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvServerStart();
    zvSetPasswordWrapIterations(64); // log-ins in tests without the product's work factor
  }
  void TearDown() override { zvServerStop(); }
};

[[maybe_unused]] ::testing::Environment* const gAppEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvAppTestEnvironment);

} // namespace
