/*
 * Carries out account, group, privilege and folder-access operations through whichever IzvAccounts
 * implementation is installed. The free functions fetch it with zvAccounts() for each call and
 * adjust arguments and results around it; the system implementation converts names to UTF-8 and
 * calls the platform layer. Changing a privilege chains three free functions: look up the
 * identifier, open the policy, set the right. An implementation given to zvSetAccounts must stay
 * alive while installed, because nothing here owns it.
 */
#include "zvllAccounts.h"

#include <atomic>

#include "zvplAccounts.h"

namespace {

// The system's account services: the platform layer, with names converted at the edge.
class TzvSystemAccounts final : public IzvAccounts {
public:
  int32_t CreateUser(const TzvString& aUserName, const TzvString& aPassword, const TzvString& aServer) override {
    return zvplAddUserAccount(zvStringToUtf8(aUserName), zvStringToUtf8(aPassword), zvStringToUtf8(aServer));
  }
  int32_t DeleteUser(const TzvString& aUserName, const TzvString& aServer) override {
    return zvplDeleteUserAccount(zvStringToUtf8(aUserName), zvStringToUtf8(aServer));
  }
  int32_t AddGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) override {
    return zvplAddToLocalGroup(zvStringToUtf8(aAccountName), zvStringToUtf8(aGroupName));
  }
  int32_t RemoveGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) override {
    return zvplRemoveFromLocalGroup(zvStringToUtf8(aAccountName), zvStringToUtf8(aGroupName));
  }
  int32_t LookupAccountSid(const TzvString& aAccountName, std::vector<uint8_t>& aSid) override {
    return zvplGetAccountSid(zvStringToUtf8(aAccountName), aSid);
  }
  bool SidToString(const std::vector<uint8_t>&, TzvString& aText) override {
    aText.clear();
    return false; // security identifiers do not exist on this platform
  }
  int32_t OpenPolicy(uint32_t aAccess, TzvAccountPolicy& aPolicy) override {
    TzvplPolicyHandle h = 0;
    const int r = zvplOpenPolicy(aAccess, h);
    // The handle is copied whatever the result; the free function OpenPolicy resets it to 0 on
    // failure.
    aPolicy = h;
    return r;
  }
  int32_t ClosePolicy(TzvAccountPolicy aPolicy) override { return zvplClosePolicy(aPolicy); }
  int32_t SetAccountRight(TzvAccountPolicy aPolicy, const std::vector<uint8_t>& aSid, const TzvString& aPrivilegeName,
                          bool aEnable) override {
    return zvplSetPrivilegeOnAccount(aPolicy, aSid, zvStringToUtf8(aPrivilegeName), aEnable);
  }
  int32_t GrantAccess(const TzvString& aObjectName, const TzvString& aUserName, uint32_t aAccessMask) override {
    return zvplSetAccessRights(zvStringToUtf8(aObjectName), zvStringToUtf8(aUserName), aAccessMask);
  }
};

TzvSystemAccounts gSystemAccounts;
// Null stands for gSystemAccounts, so nothing has to be installed before first use.
std::atomic<IzvAccounts*> gAccounts{nullptr};

// The identifier is looked up first, so an unknown account answers its error before a policy is
// opened, and also before the privilege name's length is checked.
int32_t changePrivilege(const TzvString& aAccountName, const TzvString& aPrivilegeName, bool aEnable) {
  std::vector<uint8_t> sid;
  int32_t r = GetAccountSid(aAccountName, sid);
  if (r != 0) return r;
  TzvAccountPolicy policy = 0;
  r = OpenPolicy(zvPolicyAccessForPrivileges, policy);
  // The policy is closed in every case, also when setting the right fails or raises.
  struct Closer {
    TzvAccountPolicy p;
    ~Closer() {
      // The result of closing is dropped, so r keeps the first error. The implementation is
      // fetched again here, so it must not be swapped while a privilege change is running.
      if (p != 0) zvAccounts().ClosePolicy(p);
    }
  } closer{policy};
  if (r == 0) r = SetPrivilegeOnAccount(policy, sid, aPrivilegeName, aEnable);
  return r;
}

} // namespace

IzvAccounts& zvAccounts() {
  // Acquire pairs with the release half of the exchange in zvSetAccounts: a thread that sees the
  // new pointer also sees the object set up behind it.
  IzvAccounts* a = gAccounts.load(std::memory_order_acquire);
  return a != nullptr ? *a : gSystemAccounts;
}

IzvAccounts* zvSetAccounts(IzvAccounts* aAccounts) {
  IzvAccounts* old = gAccounts.exchange(aAccounts, std::memory_order_acq_rel);
  // The answer is never null, so a caller can pass it back later to restore the earlier
  // implementation.
  return old != nullptr ? old : &gSystemAccounts;
}

int32_t AddUserAccount(const TzvString& aUserName, const TzvString& aPassword, const TzvString& aServer) {
  const int32_t r = zvAccounts().CreateUser(aUserName, aPassword, aServer);
  // An existing account stays reported: whether it already has this password is not probed.
  if (r == zvAccountErrorGroupExists) return zvAccountErrorUserExists;
  return r;
}

int32_t DeleteUserAccount(const TzvString& aUserName, const TzvString& aServer) {
  // "." reaches the implementation as an empty name; any other server name passes unchanged.
  return zvAccounts().DeleteUser(aUserName, aServer == u"." ? TzvString() : aServer);
}

int32_t AddToLocalGroup(const TzvString& aAccountName, const TzvString& aGroupName, const TzvString&) {
  const int32_t r = zvAccounts().AddGroupMember(aAccountName, aGroupName);
  return r == zvAccountErrorMemberInAlias ? 0 : r;
}

int32_t RemoveFromLocalGroup(const TzvString& aAccountName, const TzvString& aGroupName, const TzvString&) {
  return zvAccounts().RemoveGroupMember(aAccountName, aGroupName);
}

int32_t GetAccountSid(const TzvString& aAccountName, std::vector<uint8_t>& aSid) {
  const int32_t r = zvAccounts().LookupAccountSid(aAccountName, aSid);
  // Bytes left behind by a failed look-up are dropped, so they cannot be taken for an identifier.
  if (r != 0) aSid.clear();
  return r;
}

TzvString GetAccountSidString(const TzvString& aAccountName) {
  std::vector<uint8_t> sid;
  TzvString text;
  if (GetAccountSid(aAccountName, sid) != 0 || !zvAccounts().SidToString(sid, text)) return {};
  return text;
}

int32_t OpenPolicy(uint32_t aAccess, TzvAccountPolicy& aPolicy) {
  aPolicy = 0;
  const int32_t r = zvAccounts().OpenPolicy(aAccess, aPolicy);
  // A failed open always leaves 0, which the closer in changePrivilege relies on to skip the
  // close.
  if (r != 0) aPolicy = 0;
  return r;
}

int32_t SetPrivilegeOnAccount(TzvAccountPolicy aPolicy, const std::vector<uint8_t>& aSid,
                              const TzvString& aPrivilegeName, bool aEnable) {
  // The size counts UTF-16 units: 32767 of them take 65534 bytes, while one more would take 65536
  // and overflow a 16-bit byte count.
  if (aPrivilegeName.size() > zvMaxPrivilegeNameLength)
    throw ERangeError(u"Privilege name longer than 32767 characters");
  return zvAccounts().SetAccountRight(aPolicy, aSid, aPrivilegeName, aEnable);
}

int32_t AddPrivilege(const TzvString& aAccountName, const TzvString& aPrivilegeName) {
  return changePrivilege(aAccountName, aPrivilegeName, true);
}

int32_t RemovePrivilege(const TzvString& aAccountName, const TzvString& aPrivilegeName) {
  return changePrivilege(aAccountName, aPrivilegeName, false);
}

int32_t SetAccessRights(const TzvString& aObjectName, const TzvString& aAccountName, uint32_t aAccessMask) {
  const size_t slash = aAccountName.find(u'\\');
  const TzvString user = slash == TzvString::npos ? aAccountName : aAccountName.substr(slash + 1);
  return zvAccounts().GrantAccess(aObjectName, user, aAccessMask);
}
