// Starts the storage layer once for the server tests, as the server's start-up does, with the test ciphers.
#include <gtest/gtest.h>

#include "zvsrTestCipher.h"
#include "zvsrTestDoubles.h"

namespace {

class TzvServerTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvStorageStart();
    TzvXorTestEngine::Register();
  }
  void TearDown() override {
    TzvXorTestEngine::Unregister();
    zvStorageStop();
  }
};

[[maybe_unused]] ::testing::Environment* const gServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvServerTestEnvironment);

} // namespace
