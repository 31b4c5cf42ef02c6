// Starts the foundation units that register classes once for the whole test program, as the server's start-up
// does.
#include <gtest/gtest.h>

#include "zvllEventLog.h"

namespace {

class TzvFoundationTestEnvironment : public ::testing::Environment {
public:
  void SetUp() override { zvEventLogUnitStart(); }
  void TearDown() override { zvEventLogUnitEnd(); }
};

[[maybe_unused]] ::testing::Environment* const gFoundationEnvironment =
    ::testing::AddGlobalTestEnvironment(new TzvFoundationTestEnvironment);

} // namespace
