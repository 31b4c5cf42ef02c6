/*
 * Builds one request message around the two bytes "ab" and checks only its total size, 34 bytes.
 */
#include <gtest/gtest.h>

#include "zvptBasePooledTransport.h"

TEST(WireSmoke, Builds) {
  std::vector<uint8_t> w = zvBuildWireMessage(2, 1, 2, 0, 3, zvmtRequest, 0, 0, 0, "ab", 2);
  EXPECT_EQ(34u, w.size());
}
