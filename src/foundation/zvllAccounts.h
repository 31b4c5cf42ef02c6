// Accounts, local groups, account rights and folder access for the service set-up.
//
// Thin, stateless operations over the operating system: each answers the operating system's error code, 0 for
// success, and raises nothing of its own (a privilege name beyond 32767 characters is the one range error). The
// caller turns a non-zero result into its message with the function's name.
//
// The operating-system side is an interface, IzvAccounts, so that the service set-up can be tested against a fake.
// The system implementation on Linux answers ENOTSUP (95) from every operation: accounts, groups and folder
// permissions are the administrator's business there, and account rights and security identifiers do not exist.
// Passwords are handed through and never kept; the log-on check that would probe an existing account's password is
// not made, so an existing account is always reported as such (2224).
#pragma once

#include <cstdint>
#include <vector>

#include "zvllSysUtils.h"

// An opened local security policy; 0 is none.
using TzvAccountPolicy = uintptr_t;

// Error codes the operations give meaning to.
inline constexpr int32_t zvAccountErrorUserExists = 2224;
inline constexpr int32_t zvAccountErrorGroupExists = 2223;
inline constexpr int32_t zvAccountErrorMemberInAlias = 1378;
inline constexpr int32_t zvAccountErrorInsufficientBuffer = 122;
// Access of AddPrivilege's policy: standard rights required, look-up of names, creation of accounts and privileges.
inline constexpr uint32_t zvPolicyAccessForPrivileges = 0xF0850;
// Longest privilege name (a counted UTF-16 string of at most 65534 bytes).
inline constexpr size_t zvMaxPrivilegeNameLength = 32767;

// The operating system's account services. Every operation answers an error code, 0 for success.
class IzvAccounts {
public:
  virtual ~IzvAccounts() = default;
  // Creates a user account (user privilege level, normal account, password never expires) on aServer (empty or "."
  // is the local computer).
  virtual int32_t CreateUser(const TzvString& aUserName, const TzvString& aPassword, const TzvString& aServer) = 0;
  virtual int32_t DeleteUser(const TzvString& aUserName, const TzvString& aServer) = 0;
  virtual int32_t AddGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) = 0;
  virtual int32_t RemoveGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) = 0;
  // Fills aSid with the account's security identifier; clears it on failure.
  virtual int32_t LookupAccountSid(const TzvString& aAccountName, std::vector<uint8_t>& aSid) = 0;
  // The text form (S-1-...) of a security identifier; false when it cannot be converted.
  virtual bool SidToString(const std::vector<uint8_t>& aSid, TzvString& aText) = 0;
  // Sets aPolicy to the opened policy, 0 on failure.
  virtual int32_t OpenPolicy(uint32_t aAccess, TzvAccountPolicy& aPolicy) = 0;
  virtual int32_t ClosePolicy(TzvAccountPolicy aPolicy) = 0;
  // Adds (aEnable) or removes one account right.
  virtual int32_t SetAccountRight(TzvAccountPolicy aPolicy, const std::vector<uint8_t>& aSid,
                                  const TzvString& aPrivilegeName, bool aEnable) = 0;
  // Merges an explicit entry for user aUserName (mask aAccessMask, set mode, inherited by sub-folders and files) into
  // the access list of the file or folder aObjectName.
  virtual int32_t GrantAccess(const TzvString& aObjectName, const TzvString& aUserName, uint32_t aAccessMask) = 0;
};

// The installed implementation; the system's unless a test installed another.
IzvAccounts& zvAccounts();
// Installs aAccounts (not owned) and answers the one it replaces; nullptr restores the system's implementation.
IzvAccounts* zvSetAccounts(IzvAccounts* aAccounts);

// An existing account answers 2224 (2223 is reported as 2224).
int32_t AddUserAccount(const TzvString& aUserName, const TzvString& aPassword, const TzvString& aServer);
int32_t DeleteUserAccount(const TzvString& aUserName, const TzvString& aServer);
// Already being a member counts as success. aServer is not used.
int32_t AddToLocalGroup(const TzvString& aAccountName, const TzvString& aGroupName, const TzvString& aServer);
// Every error is answered as is. aServer is not used.
int32_t RemoveFromLocalGroup(const TzvString& aAccountName, const TzvString& aGroupName, const TzvString& aServer);
int32_t GetAccountSid(const TzvString& aAccountName, std::vector<uint8_t>& aSid);
// Empty when the look-up or the conversion fails.
TzvString GetAccountSidString(const TzvString& aAccountName);
int32_t OpenPolicy(uint32_t aAccess, TzvAccountPolicy& aPolicy);
// A privilege name beyond 32767 characters raises ERangeError.
int32_t SetPrivilegeOnAccount(TzvAccountPolicy aPolicy, const std::vector<uint8_t>& aSid,
                              const TzvString& aPrivilegeName, bool aEnable);
// GetAccountSid, OpenPolicy, SetPrivilegeOnAccount; the policy is closed in every case; the first error is answered.
int32_t AddPrivilege(const TzvString& aAccountName, const TzvString& aPrivilegeName);
int32_t RemovePrivilege(const TzvString& aAccountName, const TzvString& aPrivilegeName);
// The entry goes to the part of aAccountName after its first backslash (DOMAIN\user grants to user).
int32_t SetAccessRights(const TzvString& aObjectName, const TzvString& aAccountName, uint32_t aAccessMask);
