// Starts the dictionary once for the whole test program, as the server's start-up does: the value units and the
// registrations of every dictionary class.
#include <gtest/gtest.h>

#include "zvsdDictionaryRegistration.h"
#include "zvsdFmtBcd.h"

namespace {

class TzvDictionaryTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvsdFmtBcdInitialize();
    zvsdRegisterDictionaryClasses();
  }
  void TearDown() override { zvsdUnregisterDictionaryClasses(); }
};

[[maybe_unused]] ::testing::Environment* const gDictionaryEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvDictionaryTestEnvironment);

} // namespace
