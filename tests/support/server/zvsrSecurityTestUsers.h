// Users, rights and table passwords stored straight into the users tables of a container, with the keys wrapped as
// a log-in expects them (user key under the password and under the administrator key; the administrator key under
// an administrator's user key; table passwords under the user key), so that the rights and password rules can be
// tested without the security monitor.
//
//   TzvSecurityConfigAccessContainer container(true);
//   TzvSecurityTestUsers users(container);
//   TzvSecurityUserIdentity ann = users.AddUser(u"Ann", u"secret");
//   users.AddRights(ann, u"Sales", u"Orders", true, false, false);
//
// Also: the system-storage fixture of these tests (a temporary system folder, the unit started and stopped, the
// referential-integrity engines registered).
#pragma once

#include <memory>

#include "zvTestTempFolder.h"
#include "zvllVariant.h"
#include "zvsrSecurityMonitor.h"

class TzvSecurityTestUsers {
public:
  // aCipherClass nil: the preferred key-wrap class. A new administrator key is made.
  explicit TzvSecurityTestUsers(TzvSecurityConfigAccessContainer& aContainer, TzvBaseCipherClass aCipherClass = nullptr);

  // Inserts a user record (committed); aRead and aWrite may be Null. Answers the identity a log-in would build.
  TzvSecurityUserIdentity AddUser(const TzvString& aName, const TzvString& aPassword, bool aAdmin = false,
                                  const TzvVariant& aRead = TzvVariant::Null(),
                                  const TzvVariant& aWrite = TzvVariant::Null(), bool aDisabled = false);
  // Inserts a rights record with the names as given (committed); each flag may be Null.
  void AddRights(const TzvSecurityUserIdentity& aUser, const TzvString& aAlias, const TzvString& aTable,
                 const TzvVariant& aRead, const TzvVariant& aWrite, const TzvVariant& aAdmin);
  // Inserts a table password wrapped under the user's key, names as given (committed).
  void AddTablePassword(const TzvSecurityUserIdentity& aUser, const TzvString& aAlias, const TzvString& aTable,
                        const TzvString& aPassword);

  TzvSecurityKey AdminKey;
  TzvBaseCipherClass CipherClass;
  // Users added from now on have their key wrapped under the password the old way (CipherClass, no work factor).
  bool OldPasswordWrap = false;

private:
  TzvSecurityConfigAccessContainer& fContainer;
};

// Registers the engines and dictionary classes, the Blowfish/RC4 key-wrap class and the server layer (the
// referential-integrity engines), points the system folder at a new temporary folder and starts the system-storage unit; the
// destructor stops the unit (raising nothing) and undoes the registrations.
class TzvSystemStorageTestScope {
public:
  explicit TzvSystemStorageTestScope(bool aSetFolder = true);
  ~TzvSystemStorageTestScope();
  TzvSystemStorageTestScope(const TzvSystemStorageTestScope&) = delete;
  TzvSystemStorageTestScope& operator=(const TzvSystemStorageTestScope&) = delete;

  // The system folder (below the temporary folder).
  TzvString Folder() const;
  TzvTestTempFolder Temp;

private:
};
