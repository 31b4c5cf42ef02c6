// Starts the value units once for the whole test program, as the server's start-up does.
#include "zvsdFmtBcd.h"

#include <gtest/gtest.h>

namespace {

class TzvValuesTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override { zvsdFmtBcdInitialize(); }
};

[[maybe_unused]] ::testing::Environment* const gValuesEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvValuesTestEnvironment);

} // namespace
