// The logged-in user and the enumerators of the users tables.
//
// A TzvLoggedInUser checks the credentials against the users table when it is made and keeps the unwrapped keys
// (wiped when it goes); rights and table passwords are read from the tables on every question. The interfaces a
// user offers depend on what it holds: IzvLoggedInAdministrator31000 only with the administrator key, the modify
// interfaces only when it was opened with an administrator key (ModifyUser). The class is chosen when the user is
// made, so a cast answers exactly those interfaces.
#pragma once

#include "zvsrSecurityMonitor.h"
#include "zvsrSecurityMonitorLogIn.h"

class TzvFieldsDescriptor;

class IzvModifyUser31000 : public virtual IzvInterface {
public:
  virtual void AddTablePassword(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword) = 0;
  virtual void RemoveTablePassword(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword) = 0;
  virtual void RemoveAllTablePasswords() = 0;
  virtual bool GetIsAdmin() = 0;
  virtual bool GetHasReadAccess() = 0;
  virtual void SetHasReadAccess(bool aValue) = 0;
  virtual bool GetHasWriteAccess() = 0;
  virtual void SetHasWriteAccess(bool aValue) = 0;
};

class IzvModifyUser46000 : public virtual IzvModifyUser31000 {
public:
  virtual void SetTableAccess(const TzvString& aAlias, const TzvString& aTable, bool aReadAccess, bool aWriteAccess,
                              bool aAdminAccess) = 0;
  virtual void RemoveTableAccess(const TzvString& aAlias, const TzvString& aTable) = 0;
  virtual void RemoveAllTableAccess() = 0;
};

class IzvLoggedInAdministrator31000 : public virtual IzvInterface {
public:
  virtual TzvUnicodeStrings UserList() = 0;
  virtual TzvUnicodeStrings AdminList() = 0;
  virtual bool UserExists(const TzvString& aUserName) = 0;
  virtual void AddUser(const TzvString& aUserName, const TzvString& aPassword, bool aAsAdmin, bool aReadAccess,
                       bool aWriteAccess) = 0;
  virtual void RemoveUser(const TzvString& aUserName) = 0;
  virtual TzvRef<IzvModifyUser31000> ModifyUser(const TzvString& aUserName) = 0;
  virtual void GrantAdminKey(const TzvString& aUserName) = 0;
  virtual void RevokeAdminKey(const TzvString& aUserName) = 0;
  virtual void SetUserDisabled(const TzvString& aUserName, bool aDisabled) = 0;
  virtual void SetUserPassword(const TzvString& aUserName, const TzvString& aPassword) = 0;
};

class IzvBaseEnumerator : public virtual IzvInterface {
public:
  virtual void Reset() = 0;
  virtual bool MoveNext() = 0;
};

class IzvUserEnumerator : public virtual IzvBaseEnumerator {
public:
  virtual TzvVariant UserID() = 0;
  virtual TzvVariant UserName() = 0;
  virtual TzvVariant Disabled() = 0;
  virtual TzvVariant GlobalRead() = 0;
  virtual TzvVariant GlobalWrite() = 0;
  virtual TzvVariant GlobalAdmin() = 0;
};

class IzvUserTablePasswordsEnumerator : public virtual IzvBaseEnumerator {
public:
  virtual TzvVariant UserID() = 0;
  virtual TzvVariant AliasName() = 0;
  virtual TzvVariant TableName() = 0;
};

class IzvUserAccessEnumerator : public virtual IzvBaseEnumerator {
public:
  virtual TzvVariant UserID() = 0;
  virtual TzvVariant AliasName() = 0;
  virtual TzvVariant TableName() = 0;
  virtual TzvVariant ReadAccess() = 0;
  virtual TzvVariant WriteAccess() = 0;
  virtual TzvVariant AdminAccess() = 0;
};

class IzvLoggedInUserInProcessOnly : public virtual IzvLoggedInUser46000 {
public:
  virtual TzvRef<IzvUserEnumerator> GetUserEnumerator() = 0;
  virtual TzvRef<IzvUserTablePasswordsEnumerator> GetUserTablePasswordsEnumerator() = 0;
  virtual TzvRef<IzvUserAccessEnumerator> GetUserAccessEnumerator() = 0;
};

// ---- TzvLoggedInUser ----------------------------------------------------------------------------------------------

// An opaque record of the users table handed to the change steps (the implementation's record buffer).
using TzvLiuRecordRef = void*;

class TzvLoggedInUser : public TzvAggregatableObject,
                        public IzvLoggedInUserInProcessOnly,
                        public IzvLoggedInUserInternal {
public:
  // Takes a container from the monitor and checks the credentials: with aAdminKey empty by the password (a disabled
  // user is no user), else by the administrator key (no password, Disabled not looked at). Never raises for wrong
  // credentials.
  TzvLoggedInUser(TzvSecurityMonitor* aMonitor, const TzvString& aUserName, const TzvString& aPassword,
                  const TzvSecurityKey& aAdminKey);
  ~TzvLoggedInUser() override;

  // IzvLoggedInUser31000
  TzvString GetUserName() override { return liuUserName; }
  bool GetIsUser() override { return !liuUserKey.Empty(); }
  bool GetIsAdmin() override { return !liuAdminKey.Empty(); }
  bool GetHasReadAccess() override { return liuHasReadAccess; }
  bool GetHasWriteAccess() override { return liuHasWriteAccess; }
  void ChangePassword(const TzvString& aPassword) override;
  // IzvLoggedInUser46000
  TzvUnicodeStrings AliasesWithAccessRights() override;
  TzvUnicodeStrings AliasesWithTableAccessRights() override;
  TzvUnicodeStrings TablesWithAccessRights(const TzvString& aAlias) override;
  bool GetHasReadAccess2(const TzvString& aAlias, const TzvString& aTable) override;
  bool GetHasWriteAccess2(const TzvString& aAlias, const TzvString& aTable) override;
  bool GetHasAdminAccess2(const TzvString& aAlias, const TzvString& aTable) override;
  // IzvLoggedInUserInProcessOnly
  TzvRef<IzvUserEnumerator> GetUserEnumerator() override;
  TzvRef<IzvUserTablePasswordsEnumerator> GetUserTablePasswordsEnumerator() override;
  TzvRef<IzvUserAccessEnumerator> GetUserAccessEnumerator() override;
  // IzvLoggedInUserInternal
  TzvResult BuildPasswords(const TzvString& aAlias, const TzvString& aTable, TzvUnicodeStrings& aPasswords) override;
  TzvSecurityTokens GetEffectiveAccessTokens(const TzvString& aAlias, const TzvString& aTable) override;
  TzvAbstractCursor* GetCursorForEnumerator(const TzvString& aNameSuffix) override;
  TzvString GetUserID() override { return liuUserID; }

  // The administrator's operations (offered as IzvLoggedInAdministrator31000 only with the administrator key).
  TzvUnicodeStrings UserList();
  TzvUnicodeStrings AdminList();
  bool UserExists(const TzvString& aUserName);
  void AddUser(const TzvString& aUserName, const TzvString& aPassword, bool aAsAdmin, bool aReadAccess,
               bool aWriteAccess);
  void RemoveUser(const TzvString& aUserName);
  TzvRef<IzvModifyUser31000> ModifyUser(const TzvString& aUserName);
  void GrantAdminKey(const TzvString& aUserName);
  void RevokeAdminKey(const TzvString& aUserName);
  void SetUserDisabled(const TzvString& aUserName, bool aDisabled);
  void SetUserPassword(const TzvString& aUserName, const TzvString& aPassword);
  // The operations on a user opened for change (offered as the modify interfaces only then).
  void AddTablePassword(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword);
  void RemoveTablePassword(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword);
  void RemoveAllTablePasswords();
  void SetHasReadAccess(bool aValue);
  void SetHasWriteAccess(bool aValue);
  void SetTableAccess(const TzvString& aAlias, const TzvString& aTable, bool aReadAccess, bool aWriteAccess,
                      bool aAdminAccess);
  void RemoveTableAccess(const TzvString& aAlias, const TzvString& aTable);
  void RemoveAllTableAccess();

  // The stored rights of exactly (alias, table): 9986 and 8712 raised.
  TzvSecurityTokens liuGetTableAccessTokens(const TzvString& aAlias, const TzvString& aTable);

private:
  void liuAuthenticate();
  // A user whose key is still wrapped the old way under the password gets the password wrap with the work factor.
  void liuUpgradePasswordWrap() noexcept;
  TzvSecurityUserIdentity liuIdentity() const;
  void liuRequireAdmin() const;
  // Finds the user by name with a write lock in a transaction, lets aChange write the record, modifies and commits;
  // then aAfterCommit. Any failure rolls back and raises the code as EzvBaseException.
  void liuChangeUser(const TzvString& aUserName, const std::function<void(TzvLiuRecordRef aRecord)>& aChange,
                     const std::function<void()>& aAfterCommit = {});
  TzvSecurityKey liuUserKeyOf(TzvLiuRecordRef aRecord);
  // After the password of aUserName changed: the file of the first administrator password is deleted.
  void liuForgetFirstPassword(const TzvString& aUserName);
  template <class F> void liuWalkUsers(F&& aEach);
  template <class F> void liuWalkRights(const TzvString& aIndex, int32_t aFields, const TzvString& aSecond, F&& aEach);
  template <class F> void liuChangeNested(TzvAbstractCursor* aCursor, F&& aWork);
  void liuDeleteAllOf(TzvAbstractCursor* aCursor);

  TzvSecurityMonitor* liuMonitor;
  TzvSecurityConfigAccessContainer* liuConfigAccess = nullptr;
  TzvString liuUserName;
  TzvString liuPassword;
  TzvSecurityKey liuForAdminKey;
  TzvString liuUserID;
  TzvGuid liuGuid{};
  bool liuHasRecord = false;
  TzvSecurityKey liuUserKey;
  bool liuOldPasswordWrap = false;
  TzvSecurityKey liuAdminKey;
  bool liuHasReadAccess = false;
  bool liuHasWriteAccess = false;
};

// The administrator's interface on top of a logged-in user.
template <class B> class TzvLiuAdministrator : public B, public virtual IzvLoggedInAdministrator31000 {
public:
  using B::B;
  TzvUnicodeStrings UserList() override { return B::UserList(); }
  TzvUnicodeStrings AdminList() override { return B::AdminList(); }
  bool UserExists(const TzvString& aUserName) override { return B::UserExists(aUserName); }
  void AddUser(const TzvString& aUserName, const TzvString& aPassword, bool aAsAdmin, bool aReadAccess,
               bool aWriteAccess) override {
    B::AddUser(aUserName, aPassword, aAsAdmin, aReadAccess, aWriteAccess);
  }
  void RemoveUser(const TzvString& aUserName) override { B::RemoveUser(aUserName); }
  TzvRef<IzvModifyUser31000> ModifyUser(const TzvString& aUserName) override { return B::ModifyUser(aUserName); }
  void GrantAdminKey(const TzvString& aUserName) override { B::GrantAdminKey(aUserName); }
  void RevokeAdminKey(const TzvString& aUserName) override { B::RevokeAdminKey(aUserName); }
  void SetUserDisabled(const TzvString& aUserName, bool aDisabled) override { B::SetUserDisabled(aUserName, aDisabled); }
  void SetUserPassword(const TzvString& aUserName, const TzvString& aPassword) override {
    B::SetUserPassword(aUserName, aPassword);
  }
};

// The modify interfaces on top of a user opened with an administrator key.
template <class B> class TzvLiuModifiable : public B, public virtual IzvModifyUser46000 {
public:
  using B::B;
  bool GetIsAdmin() override { return B::GetIsAdmin(); }
  bool GetHasReadAccess() override { return B::GetHasReadAccess(); }
  bool GetHasWriteAccess() override { return B::GetHasWriteAccess(); }
  void AddTablePassword(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword) override {
    B::AddTablePassword(aAlias, aTable, aPassword);
  }
  void RemoveTablePassword(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword) override {
    B::RemoveTablePassword(aAlias, aTable, aPassword);
  }
  void RemoveAllTablePasswords() override { B::RemoveAllTablePasswords(); }
  void SetHasReadAccess(bool aValue) override { B::SetHasReadAccess(aValue); }
  void SetHasWriteAccess(bool aValue) override { B::SetHasWriteAccess(aValue); }
  void SetTableAccess(const TzvString& aAlias, const TzvString& aTable, bool aReadAccess, bool aWriteAccess,
                      bool aAdminAccess) override {
    B::SetTableAccess(aAlias, aTable, aReadAccess, aWriteAccess, aAdminAccess);
  }
  void RemoveTableAccess(const TzvString& aAlias, const TzvString& aTable) override {
    B::RemoveTableAccess(aAlias, aTable);
  }
  void RemoveAllTableAccess() override { B::RemoveAllTableAccess(); }
};

// Makes the logged-in user of the credentials, of the class that offers exactly the interfaces it may.
TzvRef<IzvLoggedInUser31000> zvNewLoggedInUser(TzvSecurityMonitor* aMonitor, const TzvString& aUserName,
                                               const TzvString& aPassword, const TzvSecurityKey& aAdminKey);

// ---- enumerators --------------------------------------------------------------------------------------------------

class TzvBaseEnumerator : public TzvInterfacedObject, public virtual IzvBaseEnumerator {
public:
  // Opens its own cursor through the user; an administrator walks every row, any other user its own rows (none for
  // a caller that is not logged in). Failures raise EzvSecurityMonitorException.
  TzvBaseEnumerator(TzvRef<IzvLoggedInUserInternal> aUser, const TzvString& aSuffix);
  ~TzvBaseEnumerator() override;
  void Reset() override;
  bool MoveNext() override;

protected:
  TzvVariant beValue(int32_t aField);
  // NULL reads false.
  TzvVariant beFlag(int32_t aField);
  // "$ALL$" reads "*".
  TzvVariant beName(int32_t aField);
  TzvVariant beGuid(int32_t aField);

  TzvRef<IzvLoggedInUserInternal> beLoggedInUser;
  TzvAbstractCursor* beCursor = nullptr;
  PzvRecordBuffer beBuffer = nullptr;
  bool beIsUser = false;
  bool beHasRecord = false;
};

class TzvUserEnumerator : public TzvBaseEnumerator, public IzvUserEnumerator {
public:
  explicit TzvUserEnumerator(TzvRef<IzvLoggedInUserInternal> aUser) : TzvBaseEnumerator(std::move(aUser), u"") {}
  void Reset() override { TzvBaseEnumerator::Reset(); }
  bool MoveNext() override { return TzvBaseEnumerator::MoveNext(); }
  TzvVariant UserID() override { return beGuid(zvufUserID); }
  TzvVariant UserName() override { return beValue(zvufUserName); }
  TzvVariant Disabled() override { return beFlag(zvufDisabled); }
  TzvVariant GlobalRead() override { return beFlag(zvufReadAccess); }
  TzvVariant GlobalWrite() override { return beFlag(zvufWriteAccess); }
  TzvVariant GlobalAdmin() override;
};

class TzvUserTablePasswordsEnumerator : public TzvBaseEnumerator, public IzvUserTablePasswordsEnumerator {
public:
  explicit TzvUserTablePasswordsEnumerator(TzvRef<IzvLoggedInUserInternal> aUser)
      : TzvBaseEnumerator(std::move(aUser), u":TablePasswords") {}
  void Reset() override { TzvBaseEnumerator::Reset(); }
  bool MoveNext() override { return TzvBaseEnumerator::MoveNext(); }
  TzvVariant UserID() override { return beGuid(zvtpfUserID); }
  TzvVariant AliasName() override { return beName(zvtpfAliasName); }
  TzvVariant TableName() override { return beName(zvtpfTableName); }
};

class TzvUserAccessEnumerator : public TzvBaseEnumerator, public IzvUserAccessEnumerator {
public:
  explicit TzvUserAccessEnumerator(TzvRef<IzvLoggedInUserInternal> aUser)
      : TzvBaseEnumerator(std::move(aUser), u":TableAccessRights") {}
  void Reset() override { TzvBaseEnumerator::Reset(); }
  bool MoveNext() override { return TzvBaseEnumerator::MoveNext(); }
  TzvVariant UserID() override { return beGuid(zvtafUserID); }
  TzvVariant AliasName() override { return beName(zvtafAliasName); }
  TzvVariant TableName() override { return beName(zvtafTableName); }
  TzvVariant ReadAccess() override { return beFlag(zvtafReadAccess); }
  TzvVariant WriteAccess() override { return beFlag(zvtafWriteAccess); }
  TzvVariant AdminAccess() override { return beFlag(zvtafAdminAccess); }
};
