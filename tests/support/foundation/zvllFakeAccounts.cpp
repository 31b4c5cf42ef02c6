/*
 * Stands in for the system's account functions while the object lives, recording calls and
 * returning results a test has set. Most methods format their arguments as text and pass them to
 * Answer, which appends to faCalls and looks up the result by operation name. SidToString records
 * its call directly and takes its outcome from SidText.
 */
#include "zvllFakeAccounts.h"

namespace {
std::string u8(const TzvString& s) {
  return zvStringToUtf8(s);
}
} // namespace

// Installing this object yields the accounts object that was active before, which the destructor
// puts back. Nested fakes must therefore end in reverse order of creation.
TzvFakeAccounts::TzvFakeAccounts() : faPrevious(zvSetAccounts(this)) {}

TzvFakeAccounts::~TzvFakeAccounts() {
  zvSetAccounts(faPrevious);
}

int32_t TzvFakeAccounts::Answer(const std::string& aOperation, std::string aLine) {
  // The call is logged before the result is looked up, so calls set to fail appear too. An
  // operation without an entry in faResults succeeds with 0.
  faCalls.push_back(aOperation + ":" + aLine);
  const auto it = faResults.find(aOperation);
  return it == faResults.end() ? 0 : it->second;
}

int32_t TzvFakeAccounts::CreateUser(const TzvString& aUserName, const TzvString& aPassword, const TzvString& aServer) {
  // The log shows only whether a password was given: user bob on an empty server name gives
  // "CreateUser:bob,<password>,".
  return Answer("CreateUser", u8(aUserName) + "," + (aPassword.empty() ? "" : "<password>") + "," + u8(aServer));
}

int32_t TzvFakeAccounts::DeleteUser(const TzvString& aUserName, const TzvString& aServer) {
  return Answer("DeleteUser", u8(aUserName) + "," + u8(aServer));
}

int32_t TzvFakeAccounts::AddGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) {
  return Answer("AddGroupMember", u8(aAccountName) + "," + u8(aGroupName));
}

int32_t TzvFakeAccounts::RemoveGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) {
  return Answer("RemoveGroupMember", u8(aAccountName) + "," + u8(aGroupName));
}

int32_t TzvFakeAccounts::LookupAccountSid(const TzvString& aAccountName, std::vector<uint8_t>& aSid) {
  const int32_t r = Answer("LookupAccountSid", u8(aAccountName));
  if (r == 0)
    aSid = Sid;
  else
    aSid.assign(3, 0xEE); // garbage a failing system call may leave behind
  return r;
}

bool TzvFakeAccounts::SidToString(const std::vector<uint8_t>& aSid, TzvString& aText) {
  faCalls.push_back("SidToString:" + std::to_string(aSid.size()));
  aText = SidText;
  // An empty SidText is how a test makes the conversion fail.
  return !SidText.empty();
}

int32_t TzvFakeAccounts::OpenPolicy(uint32_t aAccess, TzvAccountPolicy& aPolicy) {
  const int32_t r = Answer("OpenPolicy", std::to_string(aAccess));
  // On failure aPolicy keeps the caller's value.
  if (r == 0) aPolicy = Policy;
  return r;
}

int32_t TzvFakeAccounts::ClosePolicy(TzvAccountPolicy aPolicy) {
  return Answer("ClosePolicy", std::to_string(aPolicy));
}

int32_t TzvFakeAccounts::SetAccountRight(TzvAccountPolicy aPolicy, const std::vector<uint8_t>& aSid,
                                         const TzvString& aPrivilegeName, bool aEnable) {
  // The SID is logged by its length only, so policy 7 with a 12-byte SID starts the line as
  // "SetAccountRight:7,12,".
  return Answer("SetAccountRight", std::to_string(aPolicy) + "," + std::to_string(aSid.size()) + "," +
                                       u8(aPrivilegeName) + "," + (aEnable ? "on" : "off"));
}

int32_t TzvFakeAccounts::GrantAccess(const TzvString& aObjectName, const TzvString& aUserName, uint32_t aAccessMask) {
  // The mask is logged in decimal: 0x1F appears as 31.
  return Answer("GrantAccess", u8(aObjectName) + "," + u8(aUserName) + "," + std::to_string(aAccessMask));
}
