// Starts the storage layer once for the whole test program, as the server's start-up does, with the "TST!" header
// format registered.
#include <gtest/gtest.h>

#include "zvsrTestDoubles.h"

namespace {

class TzvStorageTestEnvironment : public ::testing::Environment {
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

[[maybe_unused]] ::testing::Environment* const gStorageEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvStorageTestEnvironment);

} // namespace
