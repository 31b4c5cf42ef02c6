// Starts once per test program what the server's start-up starts: the storage layer, the dictionary classes and the
// table storage engines.
#include <gtest/gtest.h>

#include "zvsrPasswordKeyWrap.h"

#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsrBufferManager.h"

namespace {

class TzvProtocolTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvStorageStart();
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvSetPasswordWrapIterations(64); // log-ins in tests without the product's work factor
  }
  void TearDown() override {
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
    zvStorageStop();
  }
};

[[maybe_unused]] ::testing::Environment* const gProtocolEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvProtocolTestEnvironment);

} // namespace
