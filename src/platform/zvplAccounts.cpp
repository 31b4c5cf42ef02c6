/*
 * Answers each account, group and policy request with a fixed status, reading no argument except
 * the handle given to zvplClosePolicy.
 */
#include "zvplAccounts.h"

#include <cerrno>

int zvplAddUserAccount(std::string_view, std::string_view, std::string_view) {
  return ENOTSUP;
}

int zvplDeleteUserAccount(std::string_view, std::string_view) {
  return ENOTSUP;
}

int zvplAddToLocalGroup(std::string_view, std::string_view) {
  return ENOTSUP;
}

int zvplRemoveFromLocalGroup(std::string_view, std::string_view) {
  return ENOTSUP;
}

int zvplGetAccountSid(std::string_view, std::vector<uint8_t>& aSid) {
  aSid.clear();
  return ENOTSUP;
}

int zvplOpenPolicy(uint32_t, TzvplPolicyHandle& aPolicy) {
  aPolicy = 0;
  return ENOTSUP;
}

int zvplClosePolicy(TzvplPolicyHandle aPolicy) {
  // Handle 0 is all zvplOpenPolicy gives out, so closing it succeeds; a handle of 5 gives ENOTSUP.
  return aPolicy == 0 ? 0 : ENOTSUP;
}

int zvplSetPrivilegeOnAccount(TzvplPolicyHandle, const std::vector<uint8_t>&, std::string_view, bool) {
  return ENOTSUP;
}

int zvplSetAccessRights(std::string_view, std::string_view, uint32_t) {
  return ENOTSUP;
}
