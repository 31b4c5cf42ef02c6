// Starts the value units once for the whole test program, as the server's start-up does, and gives the process the
// invariant format settings (decimal separator ".", thousands separator ","), so that expected texts do not depend on
// the locale the tests run under. Tests that need other settings set them for their own scope.
#include "zvsdFmtBcd.h"

#include <gtest/gtest.h>

namespace {

class TzvValuesTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    zvSetDefaultFormatSettings(zvInvariantFormatSettings());
    zvsdFmtBcdInitialize();
  }
};

[[maybe_unused]] ::testing::Environment* const gValuesEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvValuesTestEnvironment);

} // namespace
