// Starts the storage layer once for the whole test program with the "TST!" header format registered.
#include <gtest/gtest.h>

#include "zvsrTestDoubles.h"

namespace {

class TzvBtreeTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvStorageStart();
    TzvTestHeaderFactory::Register();
  }
  void TearDown() override {
    TzvTestHeaderFactory::Unregister();
    zvStorageStop();
  }
};

[[maybe_unused]] ::testing::Environment* const gBtreeEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvBtreeTestEnvironment);

} // namespace
