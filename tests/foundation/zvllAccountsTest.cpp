/*
 * Checks the functions for accounts, groups, SIDs, privileges and access rights, both on the Linux
 * system implementation and through a fake that records its calls as text. While a TzvFakeAccounts
 * lives, it is what zvAccounts() returns; its destruction brings the system implementation back,
 * so each test keeps its fake in scope for as long as it needs it. SetResult chooses the code a
 * named operation answers, and Calls() returns the records in order. Comparing whole call lists
 * therefore proves the order of steps and the closing of the policy as well as the returned code.
 */
#include "zvllAccounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "support/foundation/zvllFakeAccounts.h"

namespace {

using Strings = std::vector<std::string>;

// On Linux every operation refuses with ENOTSUP and changes nothing; nothing reports a success it did not have.
TEST(AccountsSystemTest, EveryOperationAnswersNotSupported) {
  // Both outputs start with a value so that the checks after the loop can see them reset: sid goes
  // from one byte to empty, policy from 7 to 0.
  std::vector<uint8_t> sid{9};
  TzvAccountPolicy policy = 7;
  const std::vector<std::pair<const char*, std::function<int32_t()>>> ops = {
      {"AddUserAccount", [] { return AddUserAccount(u"zvsvc", u"secret", u""); }},
      {"DeleteUserAccount", [] { return DeleteUserAccount(u"zvsvc", u"."); }},
      {"AddToLocalGroup", [] { return AddToLocalGroup(u"HOST\\zvsvc", u"Users", u""); }},
      {"RemoveFromLocalGroup", [] { return RemoveFromLocalGroup(u"HOST\\zvsvc", u"Users", u""); }},
      {"GetAccountSid", [&] { return GetAccountSid(u"root", sid); }},
      {"OpenPolicy", [&] { return OpenPolicy(zvPolicyAccessForPrivileges, policy); }},
      {"SetPrivilegeOnAccount", [] { return SetPrivilegeOnAccount(0, {1}, u"SeServiceLogonRight", true); }},
      {"AddPrivilege", [] { return AddPrivilege(u"root", u"SeServiceLogonRight"); }},
      {"RemovePrivilege", [] { return RemovePrivilege(u"root", u"SeServiceLogonRight"); }},
      {"SetAccessRights", [] { return SetAccessRights(u"/tmp", u"HOST\\root", 0x1F01FF); }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), ENOTSUP) << name;
  EXPECT_TRUE(sid.empty());
  EXPECT_EQ(policy, 0u);
  EXPECT_EQ(GetAccountSidString(u"root"), u"");
}

TEST(AccountsTest, ExistingAccountIsReportedAsUserExists) {
  // The password of an existing account is never probed: an existing account stays 2224.
  struct Case {
    int32_t system;
    // The group-exists code is also turned into 2224, while 0 and an unrelated code such as 5 pass
    // through unchanged.
    int32_t expected;
  } cases[] = {{0, 0}, {zvAccountErrorUserExists, 2224}, {zvAccountErrorGroupExists, 2224}, {5, 5}};
  for (const Case& c : cases) {
    TzvFakeAccounts fake;
    fake.SetResult("CreateUser", c.system);
    EXPECT_EQ(AddUserAccount(u"zvsvc", u"pw", u"."), c.expected) << c.system;
    // The record holds a placeholder for the password, so a failing comparison does not print it.
    EXPECT_EQ(fake.Calls(), (Strings{"CreateUser:zvsvc,<password>,."}));
  }
}

TEST(AccountsTest, LocalServerIsPassedAsNoServer) {
  TzvFakeAccounts fake;
  DeleteUserAccount(u"a", u".");
  DeleteUserAccount(u"b", u"");
  DeleteUserAccount(u"c", u"HOST2");
  // The text after the comma is the server: both "." and "" leave it empty, and only a real name
  // such as HOST2 is handed on.
  EXPECT_EQ(fake.Calls(), (Strings{"DeleteUser:a,", "DeleteUser:b,", "DeleteUser:c,HOST2"}));
}

TEST(AccountsTest, AlreadyMemberCountsAsSuccessOnlyWhenAdding) {
  TzvFakeAccounts fake;
  fake.SetResult("AddGroupMember", zvAccountErrorMemberInAlias);
  // Both operations get the same code, so the different answers below come from the functions
  // under test.
  fake.SetResult("RemoveGroupMember", zvAccountErrorMemberInAlias);
  EXPECT_EQ(AddToLocalGroup(u"D\\u", u"Users", u"ignored"), 0);
  EXPECT_EQ(RemoveFromLocalGroup(u"D\\u", u"Users", u"ignored"), zvAccountErrorMemberInAlias);
  fake.SetResult("AddGroupMember", 5);
  // Only the already-member code becomes 0; another error such as 5 still reaches the caller.
  EXPECT_EQ(AddToLocalGroup(u"D\\u", u"Users", u""), 5);
}

TEST(AccountsTest, SidStringIsEmptyWhenLookupOrConversionFails) {
  TzvFakeAccounts fake;
  EXPECT_EQ(GetAccountSidString(u"svc"), u"S-1-5-32-544");
  fake.SidText.clear();
  EXPECT_EQ(GetAccountSidString(u"svc"), u"");
  // The text is filled again so that the next empty answer can come only from the failed look-up.
  fake.SidText = u"S-1-1";
  fake.SetResult("LookupAccountSid", 1332);
  EXPECT_EQ(GetAccountSidString(u"nobody-here"), u"");
  // A failed look-up leaves no partial identifier behind.
  std::vector<uint8_t> sid{1, 2};
  EXPECT_EQ(GetAccountSid(u"nobody-here", sid), 1332);
  EXPECT_TRUE(sid.empty());
}

TEST(AccountsTest, PrivilegeChangesCloseThePolicyAndAnswerTheFirstError) {
  // An empty failing name means that no step fails. An error in the look-up or in OpenPolicy ends
  // the chain before there is a policy to close, so those rows have no ClosePolicy. When
  // SetAccountRight answers 87, policy 81 is already open and must still be closed.
  struct Case {
    const char* failing;
    int32_t code;
    bool enable;
    Strings calls;
  } cases[] = {
      {"", 0, true,
       {"LookupAccountSid:svc", "OpenPolicy:985168", "SetAccountRight:81,8,SeServiceLogonRight,on", "ClosePolicy:81"}},
      {"", 0, false,
       {"LookupAccountSid:svc", "OpenPolicy:985168", "SetAccountRight:81,8,SeServiceLogonRight,off", "ClosePolicy:81"}},
      {"LookupAccountSid", 1332, true, {"LookupAccountSid:svc"}},
      {"OpenPolicy", 5, true, {"LookupAccountSid:svc", "OpenPolicy:985168"}},
      {"SetAccountRight", 87, true,
       {"LookupAccountSid:svc", "OpenPolicy:985168", "SetAccountRight:81,8,SeServiceLogonRight,on", "ClosePolicy:81"}},
      // A failing close does not hide the result of the change.
      {"ClosePolicy", 6, true,
       {"LookupAccountSid:svc", "OpenPolicy:985168", "SetAccountRight:81,8,SeServiceLogonRight,on", "ClosePolicy:81"}},
  };
  for (const Case& c : cases) {
    TzvFakeAccounts fake;
    if (*c.failing) fake.SetResult(c.failing, c.code);
    const int32_t r = c.enable ? AddPrivilege(u"svc", u"SeServiceLogonRight")
                               : RemovePrivilege(u"svc", u"SeServiceLogonRight");
    // The 6 from a failing close is dropped, so that row expects 0; the other rows expect the code
    // they set.
    EXPECT_EQ(r, std::string(c.failing) == "ClosePolicy" ? 0 : c.code) << c.failing;
    EXPECT_EQ(fake.Calls(), c.calls) << c.failing;
  }
}

TEST(AccountsTest, OverlongPrivilegeNameIsARangeErrorAndThePolicyIsStillClosed) {
  TzvFakeAccounts fake;
  const TzvString longest(zvMaxPrivilegeNameLength, u'x');
  // The limit is inclusive: a name of exactly zvMaxPrivilegeNameLength characters is accepted, and
  // one more raises.
  EXPECT_EQ(SetPrivilegeOnAccount(1, {1}, longest, true), 0);
  EXPECT_THROW(SetPrivilegeOnAccount(1, {1}, longest + u"x", true), ERangeError);
  EXPECT_THROW(AddPrivilege(u"svc", longest + u"x"), ERangeError);
  ASSERT_FALSE(fake.Calls().empty());
  // The direct calls above pass policy 1, so a closing of 81 can come only from AddPrivilege,
  // which opened that policy before the exception passed through it.
  EXPECT_EQ(fake.Calls().back(), "ClosePolicy:81");
}

TEST(AccountsTest, AccessIsGrantedToTheNameAfterTheFirstBackslash) {
  // Only the first backslash separates: "A\\B\\c" keeps "B\\c". A name without one is used whole,
  // and an empty domain as in "\\svc" is dropped.
  const std::pair<TzvString, std::string> cases[] = {
      {u"DOMAIN\\user", "user"}, {u"user", "user"}, {u"A\\B\\c", "B\\c"}, {u"\\svc", "svc"}};
  for (const auto& [account, user] : cases) {
    TzvFakeAccounts fake;
    fake.SetResult("GrantAccess", 3);
    EXPECT_EQ(SetAccessRights(u"/srv/data", account, 0x1F01FF), 3);
    // The access mask is recorded in decimal: 0x1F01FF is 2032127. The code 3 set above must come
    // back unchanged.
    EXPECT_EQ(fake.Calls(), (Strings{"GrantAccess:/srv/data," + user + ",2032127"}));
  }
}

TEST(AccountsTest, FakeRestoresTheSystemImplementation) {
  {
    TzvFakeAccounts fake;
    EXPECT_EQ(&zvAccounts(), &fake);
  }
  // ENOTSUP shows that the call reached the system implementation again.
  EXPECT_EQ(AddUserAccount(u"x", u"", u""), ENOTSUP);
}

} // namespace
