// A fake of the operating system's account services: it installs itself while it lives, records every call as a
// line "<operation>:<arguments separated by ','>" (passwords are recorded only as "<password>") and answers the
// codes a test sets per operation (0 by default).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zvllAccounts.h"

class TzvFakeAccounts final : public IzvAccounts {
public:
  TzvFakeAccounts();
  ~TzvFakeAccounts() override;
  TzvFakeAccounts(const TzvFakeAccounts&) = delete;
  TzvFakeAccounts& operator=(const TzvFakeAccounts&) = delete;

  // The code the named operation ("CreateUser", "OpenPolicy", ...) answers from now on.
  void SetResult(const std::string& aOperation, int32_t aCode) { faResults[aOperation] = aCode; }
  // What LookupAccountSid fills in on success, and the text SidToString gives (empty: conversion fails).
  std::vector<uint8_t> Sid{1, 2, 0, 0, 0, 0, 0, 5};
  TzvString SidText = u"S-1-5-32-544";
  // The policy handle OpenPolicy hands out on success.
  TzvAccountPolicy Policy = 0x51;

  const std::vector<std::string>& Calls() const { return faCalls; }

  int32_t CreateUser(const TzvString& aUserName, const TzvString& aPassword, const TzvString& aServer) override;
  int32_t DeleteUser(const TzvString& aUserName, const TzvString& aServer) override;
  int32_t AddGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) override;
  int32_t RemoveGroupMember(const TzvString& aAccountName, const TzvString& aGroupName) override;
  int32_t LookupAccountSid(const TzvString& aAccountName, std::vector<uint8_t>& aSid) override;
  bool SidToString(const std::vector<uint8_t>& aSid, TzvString& aText) override;
  int32_t OpenPolicy(uint32_t aAccess, TzvAccountPolicy& aPolicy) override;
  int32_t ClosePolicy(TzvAccountPolicy aPolicy) override;
  int32_t SetAccountRight(TzvAccountPolicy aPolicy, const std::vector<uint8_t>& aSid, const TzvString& aPrivilegeName,
                          bool aEnable) override;
  int32_t GrantAccess(const TzvString& aObjectName, const TzvString& aUserName, uint32_t aAccessMask) override;

private:
  int32_t Answer(const std::string& aOperation, std::string aLine);

  IzvAccounts* faPrevious;
  std::map<std::string, int32_t> faResults;
  std::vector<std::string> faCalls;
};
