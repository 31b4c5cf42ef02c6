// Starts the storage layer once for the server tests, as the server's start-up does, with the test ciphers.
#include <gtest/gtest.h>

#include "zvsrPasswordKeyWrap.h"

#include "zvsdFieldMapperBase.h"
#include "zvsdFmtBcd.h"
#include "zvsrFieldMapper.h"
#include "zvsrTestCipher.h"
#include "zvsrTestDoubles.h"

namespace {

class TzvServerTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvStorageStart();
    TzvXorTestEngine::Register();
    // The converters and the restructure machinery, in the server's start-up order.
    zvsdFmtBcdInitialize();
    zvsdRegisterFieldMappers();
    zvsrRegisterFieldMappers();
    zvSetPasswordWrapIterations(64); // log-ins in tests without the product's work factor
  }
  void TearDown() override {
    zvsrUnregisterFieldMappers();
    zvsdUnregisterFieldMappers();
    TzvXorTestEngine::Unregister();
    zvStorageStop();
  }
};

[[maybe_unused]] ::testing::Environment* const gServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvServerTestEnvironment);

} // namespace
