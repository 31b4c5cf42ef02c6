// A fixture for tests of the pooled manager's process-wide pools: the cleanup thread's ticks are skipped while the
// test runs, so no block or chunk goes back behind the test's back (forced cleanups still run).
#pragma once

#include <gtest/gtest.h>

#include "zvmmCleanup.h"

class CleanupTicksPaused : public testing::Test {
protected:
  void SetUp() override { fWasSuspended = zvmmSuspendCleanupTicks(true); }
  void TearDown() override { zvmmSuspendCleanupTicks(fWasSuspended); }

private:
  bool fWasSuspended = false;
};
