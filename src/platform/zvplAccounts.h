// Local accounts, group membership, account rights and access lists of files on this platform.
//
// The server's service set-up asks the operating system to create the account the service runs under, put it into
// local groups, grant it account rights and give it full access to the server's folders. On Linux none of these has
// a counterpart the server should touch: accounts and groups belong to the system administrator (useradd, groupadd,
// the package's systemd unit), account rights such as "log on as a service" do not exist, security identifiers do
// not exist, and folder access is set by ownership and mode at install time. Every operation therefore answers
// ENOTSUP and changes nothing. The password argument is never read, stored or passed on.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// An opened local security policy; 0 is none.
using TzvplPolicyHandle = uintptr_t;

int zvplAddUserAccount(std::string_view aUserName, std::string_view aPassword, std::string_view aServer);
int zvplDeleteUserAccount(std::string_view aUserName, std::string_view aServer);
int zvplAddToLocalGroup(std::string_view aAccountName, std::string_view aGroupName);
int zvplRemoveFromLocalGroup(std::string_view aAccountName, std::string_view aGroupName);
// Clears aSid.
int zvplGetAccountSid(std::string_view aAccountName, std::vector<uint8_t>& aSid);
// Sets aPolicy to 0.
int zvplOpenPolicy(uint32_t aAccess, TzvplPolicyHandle& aPolicy);
int zvplClosePolicy(TzvplPolicyHandle aPolicy);
int zvplSetPrivilegeOnAccount(TzvplPolicyHandle aPolicy, const std::vector<uint8_t>& aSid,
                              std::string_view aPrivilegeName, bool aEnable);
int zvplSetAccessRights(std::string_view aObjectName, std::string_view aUserName, uint32_t aAccessMask);
