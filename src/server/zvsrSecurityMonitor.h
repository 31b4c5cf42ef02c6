// Users, passwords, rights and table passwords in the system database, and the legacy security token container.
//
// Users live in "$SERVER$Users" with the nested tables "TablePasswords" and "TableAccessRights". No password is
// stored: each user owns a random 64-byte user key, kept only wrapped (a key envelope of the foundation) under the
// user's password (UserUserKey) and under the administrator key shared by all administrators (AdminUserKey); an
// administrator also keeps the administrator key wrapped under the user key (UserAdminKey). Table passwords are kept
// wrapped under the user key. A value that does not unwrap (wrong key, damaged value, unregistered algorithm) reads
// as empty and never raises: that is how a wrong password shows. Unwrapped keys live in TzvSecurityKey, which wipes
// its bytes when it goes; nothing here logs a key, a password or a wrapped value.
//
// TzvSecurityConfigAccessContainer holds its own system database and three server cursors on the users tables; one
// thread uses a container at a time. The first container of a starting security monitor (aFirst) builds the users
// table, or restructures one of another layout (fields and nested tables mapped by name, data loss refused). The
// rights and table-password rules are operations of the container given the user's identity.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "zvllBaseCipher.h"
#include "zvllStreams.h"
#include "zvllTypes.h"
#include "zvsdTypes.h"
#include "zvsrFileHandling.h"

class TzvAbstractCursor;
class TzvAbstractDatabase;
class TzvAbstractTaskInfo;
class TzvDataDictionary;
class TzvSystemDatabase;

ZV_DECLARE_EXCEPTION(EzvSecurityException, EzvServerException);
ZV_DECLARE_EXCEPTION(EzvSecurityMonitorException, EzvSecurityException);
ZV_DECLARE_EXCEPTION(EzvSecurityTokenContainerException, EzvSecurityException);

// ---- rights tokens -------------------------------------------------------------------------------------------------

// TzvSecurityToken (stAdmin, stRead, stWrite) and TzvSecurityTokens come with the shared server types.
inline constexpr int zvSecurityTokenCount = 3;
// "stAdmin", "stRead", "stWrite".
TzvString zvSecurityTokenName(TzvSecurityToken aToken);
// The token of an exact name; false for any other name.
bool zvSecurityTokenByName(const TzvString& aName, TzvSecurityToken& aToken);

// ---- the users tables ----------------------------------------------------------------------------------------------

inline constexpr char16_t zvcUsersTableName[] = u"$SERVER$Users";
inline constexpr char16_t zvcTablePasswordsTableName[] = u"$SERVER$Users:TablePasswords";
inline constexpr char16_t zvcTableAccessRightsTableName[] = u"$SERVER$Users:TableAccessRights";
// An empty alias or table name is stored as this.
inline constexpr char16_t zvcSecurityAllNames[] = u"$ALL$";
inline constexpr char16_t zvcAdministratorUserName[] = u"Administrator";
inline constexpr char16_t zvcNoSystemDatabaseText[] =
    u"Could not open system database. Please make sure zvSetSystemDatabaseFolder has been called";

// Field numbers of "$SERVER$Users".
inline constexpr int32_t zvufRecRev = 0, zvufUserID = 1, zvufUserName = 2, zvufUserUserKey = 3, zvufAdminUserKey = 4,
                         zvufUserAdminKey = 5, zvufDisabled = 6, zvufReadAccess = 7, zvufWriteAccess = 8;
// Field numbers of "TablePasswords" and "TableAccessRights".
inline constexpr int32_t zvtpfUserID = 1, zvtpfAliasName = 2, zvtpfTableName = 3, zvtpfTablePassword = 4;
inline constexpr int32_t zvtafUserID = 1, zvtafAliasName = 2, zvtafTableName = 3, zvtafReadAccess = 4,
                         zvtafWriteAccess = 5, zvtafAdminAccess = 6;

// Builds the users dictionary once per process (under its padlock, checked as for a build); later calls return at
// once.
void InitUsersDictionary();
// The dictionary of InitUsersDictionary (read-only); nil before it.
TzvDataDictionary* zvUsersDictionary() noexcept;
// Frees the dictionary (the unit's shutdown; tests).
void zvFreeUsersDictionary();

// ---- keys ----------------------------------------------------------------------------------------------------------

inline constexpr uint32_t zvcSecurityKeyLength = 64;

// Key bytes in memory, wiped when replaced or freed.
class TzvSecurityKey {
public:
  TzvSecurityKey() = default;
  explicit TzvSecurityKey(TzvAnsiString aBytes) : fBytes(std::move(aBytes)) {}
  TzvSecurityKey(const TzvSecurityKey& aOther) : fBytes(aOther.fBytes) {}
  TzvSecurityKey(TzvSecurityKey&& aOther) noexcept : fBytes(std::move(aOther.fBytes)) { aOther.Wipe(); }
  TzvSecurityKey& operator=(const TzvSecurityKey& aOther);
  TzvSecurityKey& operator=(TzvSecurityKey&& aOther) noexcept;
  ~TzvSecurityKey() { Wipe(); }

  bool Empty() const noexcept { return fBytes.empty(); }
  const TzvAnsiString& Bytes() const noexcept { return fBytes; }
  void Wipe() noexcept;

private:
  TzvAnsiString fBytes;
};

// Wipes the characters of a text (decrypted table passwords, passwords handed in).
void zvSecurityWipeString(TzvString& aText) noexcept;

// A new random key of 64 bytes from aCipherClass (nil: the preferred key-wrap class; none registered raises
// EzvSecurityException).
TzvSecurityKey zvNewSecurityKey(TzvBaseCipherClass aCipherClass = nullptr);
// The key-wrap class for new values: aCipherClass, else the preferred one (none: EzvSecurityException).
TzvBaseCipherClass zvSecurityWrapClass(TzvBaseCipherClass aCipherClass);
// aKey wrapped under a password (its UTF-8 bytes; the empty password counts as one blank), always by the password
// wrap with its work factor (zvsrPasswordKeyWrap), whatever class wraps keys under keys.
TzvBytes zvWrapKeyWithPassword(const TzvString& aPassword, const TzvSecurityKey& aKey);
// Whether a value wrapped under a password was wrapped the old way (without the work factor).
bool zvPasswordWrapIsOld(const TzvBytes& aWrapped);
// aKey wrapped under another key.
TzvBytes zvWrapKeyWithKey(TzvBaseCipherClass aCipherClass, const TzvSecurityKey& aWrappingKey,
                          const TzvSecurityKey& aKey);
// The key of a wrapped value; empty for a wrong password or key, a damaged value or an unregistered algorithm.
TzvSecurityKey zvUnwrapKeyWithPassword(const TzvString& aPassword, const TzvBytes& aWrapped);
TzvSecurityKey zvUnwrapKeyWithKey(const TzvSecurityKey& aWrappingKey, const TzvBytes& aWrapped);
// A table password (UTF-16) wrapped under the user key, and back (empty when it does not unwrap).
TzvBytes zvWrapTablePassword(TzvBaseCipherClass aCipherClass, const TzvSecurityKey& aUserKey,
                             const TzvString& aPassword);
TzvString zvUnwrapTablePassword(const TzvSecurityKey& aUserKey, const TzvBytes& aWrapped);
// The algorithm name stored in a wrapped value (empty when it cannot be read).
TzvAnsiString zvWrappedAlgorithmName(const TzvBytes& aWrapped);

// ---- the rules -----------------------------------------------------------------------------------------------------

// Who asks: what a logged-in user knows about itself.
struct TzvSecurityUserIdentity {
  TzvGuid UserID{};
  TzvString UserName;
  // The user has a record in the users table (no record: no table passwords).
  bool HasUserRecord = true;
  bool IsAdmin = false;
  // The user's global flags (NULL stored counts as false).
  bool ReadAccess = false;
  bool WriteAccess = false;
  TzvSecurityKey UserKey;
};

// Waits for a task by asking its status every 100 ms: 0 when it finished well; a failed question's code; a task's
// error code with its message in aMessage. After aMaxWaitMs the task is cancelled and the result is 13062.
// aSleep (tests) replaces the pause.
TzvResult zvWaitForSecurityTask(TzvAbstractTaskInfo* aTask, TzvString& aMessage, uint32_t aMaxWaitMs = 600000,
                                const std::function<void(uint32_t)>& aSleep = {});

class TzvSecurityConfigAccessContainer : public TzvObject {
public:
  // Opens a system database (none: EzvSecurityMonitorException with the "Could not open" text) and the cursors.
  explicit TzvSecurityConfigAccessContainer(bool aFirst);
  ~TzvSecurityConfigAccessContainer() override;

  // The three cursors on "$SERVER$Users", "...:TablePasswords" and "...:TableAccessRights"; with aFirst the users
  // table is built or brought to the current layout first. Failures raise EzvSecurityMonitorException with the code.
  void scacOpenCursors(bool aFirst);
  // A new read-only cursor on "$SERVER$Users" + aNameSuffix, owned by the caller.
  TzvAbstractCursor* GetCursorForEnumerator(const TzvString& aNameSuffix);

  // Effective rights of the user on a table of an alias.
  TzvSecurityTokens GetEffectiveAccessTokens(const TzvSecurityUserIdentity& aUser, const TzvString& aAlias,
                                             const TzvString& aTable);
  // The stored rights of exactly (alias, table): 9986 for two empty names or an invalid one, 8712 without a record.
  TzvResult GetTableAccessTokens(const TzvSecurityUserIdentity& aUser, const TzvString& aAlias, const TzvString& aTable,
                                 TzvSecurityTokens& aTokens);
  // Appends the user's table passwords for (alias, table) in the order (alias, table), (alias, "$ALL$"),
  // ("$ALL$", table), ("$ALL$", "$ALL$"); 9986 for an invalid name; the code of the last range positioning.
  TzvResult BuildPasswords(const TzvSecurityUserIdentity& aUser, const TzvString& aAlias, const TzvString& aTable,
                           std::vector<TzvString>& aPasswords);

  TzvSystemDatabase* scacSystemDatabase = nullptr;
  TzvAbstractCursor* scacUsers = nullptr;
  TzvAbstractCursor* scacTablePasswords = nullptr;
  TzvAbstractCursor* scacTableAccessRights = nullptr;

private:
  TzvAbstractCursor* scacOpen(const TzvString& aTableName, TzvResult& aResult,
                              TzvOpenMode aOpenMode = TzvOpenMode::omReadWrite);
  // Restructures the users table to the current layout when its stored layout differs.
  void scacUpgradeUsersTable(TzvAbstractCursor*& aCursor);
  // The first rights record of (user, alias, table); false when there is none.
  bool scacLookupRights(const TzvGuid& aUserID, const TzvString& aAlias, const TzvString& aTable,
                        TzvSecurityTokens& aTokens, bool aAdminAlone);
  void scacFreeCursors() noexcept;
};

// Whether a stored users table needs the current layout (identity fields aside).
bool zvUsersLayoutDiffers(TzvDataDictionary* aStored);
// Starts the restructure of the users table from the stored layout aStored to the current one: fields and nested
// tables mapped by name, data loss refused. The database's answer (0 with the task, or its failure).
TzvResult zvRestructureUsersTable(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aStored,
                                  TzvAbstractTaskInfo*& aTask);

// ---- the legacy token container ------------------------------------------------------------------------------------

class IzvSecurityTokenContainer : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x3C1F7A52, 0x9D40, 0x4B6E, {0x8A, 0x2D, 0x51, 0x7E, 0x0C, 0x94, 0x6B, 0x13}};
  virtual bool CheckPassword(const TzvString& aPassword) = 0;
  virtual bool HasToken(TzvSecurityToken aToken) = 0;
  virtual TzvGuid GetSID() = 0;
  virtual TzvString GetUserName() = 0;
};

class TzvSecurityTokenContainer : public TzvInterfacedObject, public IzvSecurityTokenContainer {
public:
  // A new random GUID.
  TzvSecurityTokenContainer(const TzvString& aUserName, const TzvString& aPassword, TzvSecurityTokens aTokens);
  ~TzvSecurityTokenContainer() override;
  // Reads the stream form: version 1 only (15498 as EzvSecurityTokenContainerException); unknown token names are
  // skipped; a damaged stream raises the reader's errors.
  static TzvRef<TzvSecurityTokenContainer> CreateFromReader(TzvReader& aReader);
  void SaveToWriter(TzvWriter& aWriter);

  // The password compare runs in constant time for texts of equal length.
  bool CheckPassword(const TzvString& aPassword) override;
  bool HasToken(TzvSecurityToken aToken) override;
  TzvGuid GetSID() override { return stcSID; }
  TzvString GetUserName() override { return stcUserName; }
  TzvSecurityTokens Tokens() const noexcept { return stcTokens; }
  const TzvString& Password() const noexcept { return stcPassword; }

private:
  TzvGuid stcSID{};
  TzvString stcUserName;
  TzvString stcPassword;
  TzvSecurityTokens stcTokens;
  bool stcValid = false;
};
