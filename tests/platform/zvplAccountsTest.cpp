#include "zvplAccounts.h"

#include <gtest/gtest.h>

#include <cerrno>

// The platform layer changes nothing and never answers success; its out values are cleared.
TEST(PlatformAccountsTest, RefusesWithNotSupportedAndClearsOutValues) {
  std::vector<uint8_t> sid{1, 2, 3};
  TzvplPolicyHandle policy = 42;
  EXPECT_EQ(zvplAddUserAccount("svc", "pw", ""), ENOTSUP);
  EXPECT_EQ(zvplDeleteUserAccount("svc", ""), ENOTSUP);
  EXPECT_EQ(zvplAddToLocalGroup("svc", "users"), ENOTSUP);
  EXPECT_EQ(zvplRemoveFromLocalGroup("svc", "users"), ENOTSUP);
  EXPECT_EQ(zvplGetAccountSid("root", sid), ENOTSUP);
  EXPECT_TRUE(sid.empty());
  EXPECT_EQ(zvplOpenPolicy(0xF0850, policy), ENOTSUP);
  EXPECT_EQ(policy, 0u);
  EXPECT_EQ(zvplClosePolicy(0), 0);
  EXPECT_EQ(zvplSetPrivilegeOnAccount(0, sid, "SeServiceLogonRight", true), ENOTSUP);
  EXPECT_EQ(zvplSetAccessRights("/tmp", "root", 0x1F01FF), ENOTSUP);
}
