/*
 * Keeps the users of the security monitor: it logs them in, lets administrators change them, and
 * lists their rights and table passwords. A user record holds one user key in up to three wraps:
 * the user key under the password, the same key under the admin key, and, for administrators, the
 * admin key under the user key. Logging in means unwrapping, so a wrong password shows as an empty
 * key and not as an exception. Each logged-in user borrows a container of open cursors from the
 * monitor's pool and gives it back when destroyed. Changes run in transactions, and fields in
 * memory follow only after the commit. The monitor's start creates the Administrator when the
 * users table is empty, imports legacy users, then wipes the first password.
 */
#include "zvsrSecurityMonitorUser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "zvllConst.h"
#include "zvllEndian.h"
#include "zvllException.h"
#include "zvllNames.h"
#include "zvllStreams.h"
#include "zvllStringList.h"
#include "zvllSysUtils.h"
#include "zvllVariant.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsrSystemStorage.h"

namespace {

constexpr char16_t cLiuInitialPasswordFile[] = u"initial-admin-password";
constexpr char16_t cLiuPasswordChars[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int cLiuFirstPasswordLength = 24;

// A code of 0 means there is none, and the exception then carries the text alone.
[[noreturn]] void LiuRaiseMonitor(const TzvString& aText, TzvResult aCode = 0) {
  if (aCode != 0) throw EzvSecurityMonitorException(aCode, aText);
  throw EzvSecurityMonitorException(aText);
}

// Engine results of the changing operations: the code's own message.
void LiuCheck(TzvResult aResult) {
  if (aResult != 0) throw EzvBaseException(aResult);
}
// Same test as LiuCheck, but the failure is raised as the monitor's own exception type. Callers
// that catch by type see the difference.
void LiuCheckMonitor(TzvResult aResult) {
  if (aResult != 0) throw EzvSecurityMonitorException(aResult);
}

bool LiuIsAdministratorName(const TzvString& aName) { return zvSameTextAscii(aName, zvcAdministratorUserName); }

// An empty alias or table name is stored as the all-names marker, and lookups must map it the same
// way or they miss the row. The enumerators show the marker as "*".
TzvString LiuStoredName(const TzvString& aName) { return aName.empty() ? TzvString(zvcSecurityAllNames) : aName; }

// Equal bytes in time that does not depend on where they differ.
bool LiuSameKey(const TzvSecurityKey& a, const TzvSecurityKey& b) noexcept {
  const TzvAnsiString& x = a.Bytes();
  const TzvAnsiString& y = b.Bytes();
  // Only the length can end the comparison early. Two empty keys count as equal, so callers
  // compare against a key they have checked to be filled or have just made.
  if (x.size() != y.size()) return false;
  unsigned char diff = 0;
  // Differences pile up in diff and no later byte can clear them: 0x41 against 0x43 leaves 0x02,
  // whatever the remaining bytes are.
  for (size_t i = 0; i < x.size(); ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

// One record buffer of a cursor, freed with it.
struct TzvLiuRecord {
  TzvAbstractCursor* Cursor;
  PzvRecordBuffer Buffer;
  // The buffer belongs to this cursor, so the record has to be destroyed before the cursor is
  // freed.
  explicit TzvLiuRecord(TzvAbstractCursor* aCursor) : Cursor(aCursor), Buffer(aCursor->RecordBufferAlloc()) {}
  ~TzvLiuRecord() { Cursor->RecordBufferFree(Buffer); }
  // A copy would free the same buffer twice.
  TzvLiuRecord(const TzvLiuRecord&) = delete;
  TzvLiuRecord& operator=(const TzvLiuRecord&) = delete;

  TzvFieldsDescriptor* Fields() const { return Cursor->FieldsDescriptor(); }
  bool IsNull(int32_t aField) const { return Fields()->IsRecordFieldNull(aField, Buffer); }
  // GUID fields hold 16 raw bytes in the little-endian layout. Guid() and the enumerators read
  // them back in the same layout.
  void SetGuid(int32_t aField, const TzvGuid& aGuid) {
    uint8_t bytes[16];
    zvWriteGuidLE(bytes, aGuid);
    Fields()->SetRecordField(aField, Buffer, bytes);
  }
  // A null field gives the all-zero GUID.
  TzvGuid Guid(int32_t aField) const {
    bool isNull = true;
    uint8_t bytes[16] = {};
    Fields()->GetRecordField(aField, Buffer, isNull, bytes);
    return isNull ? TzvGuid{} : zvReadGuidLE(bytes);
  }
  void SetText(int32_t aField, const TzvString& aText) {
    Fields()->fsdSetFieldByIndexAsVariant(Buffer, aField, TzvVariant(aText));
  }
  // Null reads as an empty string, so callers test for empty and not for null.
  TzvString Text(int32_t aField) const {
    if (IsNull(aField)) return {};
    return Fields()->fsdGetFieldByIndexAsVariant(Buffer, aField).ToString();
  }
  void SetFlag(int32_t aField, bool aValue) { Fields()->fsdSetFieldByIndexAsVariant(Buffer, aField, TzvVariant(aValue)); }
  // A flag that was not stored reads as false.
  bool Flag(int32_t aField) const {
    if (IsNull(aField)) return false;
    const TzvVariant v = Fields()->fsdGetFieldByIndexAsVariant(Buffer, aField);
    return !v.IsNull() && v.AsBoolean();
  }
  TzvVariant Value(int32_t aField) const {
    if (IsNull(aField)) return TzvVariant::Null();
    return Fields()->fsdGetFieldByIndexAsVariant(Buffer, aField);
  }
  // Blobs are read through the cursor, not through the fields descriptor like the other fields. A
  // null blob becomes empty bytes, which is what the unwrap functions get for a key that is not
  // there.
  TzvBytes Blob(int32_t aField) const {
    if (IsNull(aField)) return {};
    const TzvVariant v = Cursor->GetFieldAsVariant(Buffer, aField);
    if (v.IsNull() || zvVarIsEmpty(v)) return {};
    return v.AsBytes();
  }
  void SetBlob(int32_t aField, const TzvBytes& aValue) { Cursor->SetFieldAsVariantSelf(Buffer, aField, TzvVariant(aValue)); }
  void SetNull(int32_t aField) { Fields()->SetRecordFieldNull(aField, Buffer, true); }
};

// Positions aCursor on the records equal to the first aFieldCount key fields of aKey; 0 or the engine's code.
TzvResult LiuSetRange(TzvAbstractCursor* aCursor, TzvLiuRecord& aKey, int32_t aFieldCount) {
  // The same key buffer serves as both ends of the range. With the index on user, alias and table,
  // a count of 1 selects all rows of the user and a count of 3 one exact pair.
  const TzvResult r =
      aCursor->RangeSet(aFieldCount, 0, false, aKey.Buffer, true, aFieldCount, 0, false, aKey.Buffer, true);
  if (r != 0) return r;
  // Leaves the cursor before the first record of the range, so the caller's first RecordGetNext
  // reads that record.
  return aCursor->SetToBegin();
}

// Reads the user record of aName (ignoring case) into aRecord: 0, 8712 when there is none, or the engine's code. A
// name the key cannot hold (longer than the field) has no record.
TzvResult LiuFindUser(TzvAbstractCursor* aUsers, const TzvString& aName, TzvLiuRecord& aRecord, TzvLockType aLock) {
  // The search key has its own buffer, so building it does not touch aRecord.
  TzvLiuRecord key(aUsers);
  try {
    // 128 characters are still looked up; 129 count as not found before the cursor is used.
    if (aName.size() > 128) return zvrcObjectNotFound;
    key.SetText(zvufUserName, aName);
  } catch (const Exception&) {
    return zvrcObjectNotFound;
  }
  TzvResult r = LiuSetRange(aUsers, key, 1);
  // The lock is asked for while reading, so a caller that means to change the record holds it from
  // the moment its content is known.
  if (r == 0) r = aUsers->RecordGetNext(aLock, aRecord.Buffer);
  // The cursor is shared by later calls; a range left on it would hide all other users from them.
  aUsers->RangeReset();
  // Three engine codes can mean that the range is empty. Callers need to test for one only.
  if (r == zvrcEndOfTable || r == zvrcBeginningOfTable || r == zvrcRecordNotFound) return zvrcObjectNotFound;
  return r;
}

// Runs aWork in a transaction of the cursor's database; any failure rolls back. The result of aWork or of the commit.
template <class F> TzvResult LiuInTransaction(TzvAbstractCursor* aCursor, F&& aWork) {
  TzvAbstractDatabase* db = aCursor->Database();
  // When the start fails there is nothing to roll back, so the code goes straight to the caller.
  if (TzvResult r = db->TransactionStart(false, false); r != 0) return r;
  TzvResult r = 0;
  try {
    r = aWork();
  } catch (...) {
    // Exceptions thrown inside aWork pass through here; callers rely on that to abandon a
    // half-made change.
    db->TransactionRollback();
    throw;
  }
  // A non-zero result of aWork skips the commit. For example, a key violation from an insert is
  // rolled back and returned unchanged, and a failed commit takes the same way out.
  if (r == 0) r = db->TransactionCommit();
  if (r != 0) db->TransactionRollback();
  return r;
}

// A new password of letters and digits, drawn without bias.
TzvString LiuNewFirstPassword() {
  TzvString password;
  // The array has 63 elements with its terminator, 126 bytes in all; 126 / 2 - 1 gives 62.
  constexpr unsigned n = sizeof(cLiuPasswordChars) / sizeof(char16_t) - 1; // 62
  while (password.size() < cLiuFirstPasswordLength) {
    uint8_t b = 0;
    zvGetRandomBytes(&b, 1);
    // Bytes 0 to 247 hit each of the 62 remainders exactly four times. Keeping 248 to 255 would
    // give the first eight letters a fifth chance, so those bytes are drawn again.
    if (b >= 248) continue; // 248 = 4 * 62
    password.push_back(cLiuPasswordChars[b % n]);
  }
  return password;
}

// Writes the first password once, readable by the owner only; a file that exists already is an error.
void LiuWriteFirstPassword(const TzvString& aFolder, const TzvString& aPassword) {
  const std::string path = zvStringToUtf8(aFolder) + "/" + zvStringToUtf8(cLiuInitialPasswordFile);
  // O_EXCL makes the open fail when the file is there, so an older password file is not
  // overwritten. Mode 0600 leaves access to the owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    LiuRaiseMonitor(u"Could not write the first administrator password to " + zvUtf8ToString(path) + u": " +
                    zvUtf8ToString(std::strerror(errno)));
  std::string text = zvStringToUtf8(aPassword) + "\n";
  const ssize_t written = ::write(fd, text.data(), text.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  std::fill(text.begin(), text.end(), '\0');
  // A short write or a failed sync counts as failure too. The partial file is removed, since
  // O_EXCL would otherwise stop the next attempt.
  if (written != static_cast<ssize_t>(text.size()) || !synced) {
    ::unlink(path.c_str());
    LiuRaiseMonitor(u"Could not write the first administrator password to " + zvUtf8ToString(path));
  }
}

// The result of the unlink is ignored, because the file is often gone already, for instance at the
// second password change.
void LiuRemoveFirstPassword(const TzvString& aFolder) {
  const std::string path = zvStringToUtf8(aFolder) + "/" + zvStringToUtf8(cLiuInitialPasswordFile);
  ::unlink(path.c_str());
}

} // namespace

// ---- TzvLoggedInUser -----------------------------------------------------------------------------------------------

TzvLoggedInUser::TzvLoggedInUser(TzvSecurityMonitor* aMonitor, const TzvString& aUserName, const TzvString& aPassword,
                                 const TzvSecurityKey& aAdminKey)
    : TzvAggregatableObject(nullptr), liuMonitor(aMonitor), liuUserName(aUserName), liuPassword(aPassword),
      liuForAdminKey(aAdminKey) {
  // Borrowed from the pool for the whole life of this object; the destructor gives it back.
  liuConfigAccess = aMonitor->smGetConfigAccess(false);
  try {
    liuAuthenticate();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the container has to be returned
    // here.
    liuMonitor->smReturnConfigAccess(liuConfigAccess);
    liuConfigAccess = nullptr;
    throw;
  }
  // Runs after the try block because it cannot throw and must not undo a log-in that has
  // succeeded.
  liuUpgradePasswordWrap();
}

void TzvLoggedInUser::liuUpgradePasswordWrap() noexcept {
  // Only a log-in by password that opened an old wrap goes on. A log-in by admin key has no
  // password to wrap with.
  if (!liuForAdminKey.Empty() || liuUserKey.Empty() || !liuOldPasswordWrap) return;
  // Its own transaction after the log-in has succeeded: a failure rolls it back and the old wrap stays, so the
  // user can log in as before and the next log-in tries again.
  try {
    liuChangeUser(liuUserName, [&](TzvLiuRecordRef rec) {
      auto& record = *static_cast<TzvLiuRecord*>(rec);
      // Changed meanwhile (a new password): left as it is.
      if (!LiuSameKey(zvUnwrapKeyWithPassword(liuPassword, record.Blob(zvufUserUserKey)), liuUserKey))
        throw EzvBaseException(zvrcUnknownUserOrPassword);
      // The new wrap is opened again before it is stored. One that did not give back the same key
      // would lock the user out.
      const TzvBytes wrapped = zvWrapKeyWithPassword(liuPassword, liuUserKey);
      if (!LiuSameKey(zvUnwrapKeyWithPassword(liuPassword, wrapped), liuUserKey))
        throw EzvBaseException(zvrcInvalidParameter);
      record.SetBlob(zvufUserUserKey, wrapped);
    });
    // Reached only after the commit; after a failure the flag stays set.
    liuOldPasswordWrap = false;
  } catch (...) {
  }
}

TzvLoggedInUser::~TzvLoggedInUser() {
  zvSecurityWipeString(liuPassword);
  // After this call another user may take the container, so nothing may use its cursors any more.
  if (liuConfigAccess != nullptr) liuMonitor->smReturnConfigAccess(liuConfigAccess);
}

// Does not raise for a wrong name or password. The outcome lies in the fields: liuHasRecord tells
// whether the name exists, a filled liuUserKey that the log-in worked, a filled liuAdminKey that
// the user is an administrator.
void TzvLoggedInUser::liuAuthenticate() {
  liuUserKey.Wipe();
  liuAdminKey.Wipe();
  liuUserID.clear();
  liuGuid = TzvGuid{};
  liuHasRecord = false;
  TzvAbstractCursor* users = liuConfigAccess->scacUsers;
  TzvLiuRecord record(users);
  // Every non-zero code ends here, engine errors included, and leaves the user without a record.
  if (LiuFindUser(users, liuUserName, record, TzvLockType::zvltNoLock) != 0) return;
  // Set before the password is tried, so it stays true after a wrong password. It must not be
  // taken as proof of a log-in.
  liuHasRecord = true;
  liuGuid = record.Guid(zvufUserID);
  liuUserID = zvGuidToString(liuGuid);
  if (liuForAdminKey.Empty()) {
    // Checked for password log-ins only: an administrator can still open a disabled user, for
    // instance to enable it again.
    if (record.Flag(zvufDisabled)) return;
    liuUserKey = zvUnwrapKeyWithPassword(liuPassword, record.Blob(zvufUserUserKey));
    liuOldPasswordWrap = !liuUserKey.Empty() && zvPasswordWrapIsOld(record.Blob(zvufUserUserKey));
  } else {
    // This wrap holds the same user key as the password wrap, so an administrator can work on the
    // user without knowing the password.
    liuUserKey = zvUnwrapKeyWithKey(liuForAdminKey, record.Blob(zvufAdminUserKey));
  }
  if (liuUserKey.Empty()) return;
  // A user without a stored admin key wrap ends with an empty liuAdminKey, which marks a plain
  // user.
  liuAdminKey = zvUnwrapKeyWithKey(liuUserKey, record.Blob(zvufUserAdminKey));
  if (LiuIsAdministratorName(liuUserName)) {
    // The Administrator has both rights whatever the record says; its record is created without
    // these two flags.
    liuHasReadAccess = liuHasWriteAccess = true;
  } else {
    liuHasReadAccess = record.Flag(zvufReadAccess);
    liuHasWriteAccess = record.Flag(zvufWriteAccess);
  }
}

// A copy of the current state, made anew for each question to the container, so changed access
// flags count from the next call on.
TzvSecurityUserIdentity TzvLoggedInUser::liuIdentity() const {
  TzvSecurityUserIdentity id;
  id.UserID = liuGuid;
  id.UserName = liuUserName;
  id.HasUserRecord = liuHasRecord;
  // Administrator status follows from holding the admin key, not from a flag in the record.
  id.IsAdmin = !liuAdminKey.Empty();
  id.ReadAccess = liuHasReadAccess;
  id.WriteAccess = liuHasWriteAccess;
  id.UserKey = liuUserKey;
  return id;
}

// Guards the administrative methods. They also need the key itself, to open or to make wraps for
// other users.
void TzvLoggedInUser::liuRequireAdmin() const {
  if (liuAdminKey.Empty()) LiuRaiseMonitor(u"AdminKey required");
}

// Engine errors become exceptions here, whereas BuildPasswords hands its code to the caller.
TzvSecurityTokens TzvLoggedInUser::liuGetTableAccessTokens(const TzvString& aAlias, const TzvString& aTable) {
  TzvSecurityTokens tokens;
  LiuCheck(liuConfigAccess->GetTableAccessTokens(liuIdentity(), aAlias, aTable, tokens));
  return tokens;
}

bool TzvLoggedInUser::GetHasReadAccess2(const TzvString& aAlias, const TzvString& aTable) {
  return liuGetTableAccessTokens(aAlias, aTable).Contains(TzvSecurityToken::stRead);
}
bool TzvLoggedInUser::GetHasWriteAccess2(const TzvString& aAlias, const TzvString& aTable) {
  return liuGetTableAccessTokens(aAlias, aTable).Contains(TzvSecurityToken::stWrite);
}
bool TzvLoggedInUser::GetHasAdminAccess2(const TzvString& aAlias, const TzvString& aTable) {
  return liuGetTableAccessTokens(aAlias, aTable).Contains(TzvSecurityToken::stAdmin);
}

TzvResult TzvLoggedInUser::BuildPasswords(const TzvString& aAlias, const TzvString& aTable,
                                          TzvUnicodeStrings& aPasswords) {
  return liuConfigAccess->BuildPasswords(liuIdentity(), aAlias, aTable, aPasswords);
}

TzvSecurityTokens TzvLoggedInUser::GetEffectiveAccessTokens(const TzvString& aAlias, const TzvString& aTable) {
  return liuConfigAccess->GetEffectiveAccessTokens(liuIdentity(), aAlias, aTable);
}

// The caller owns the cursor; TzvBaseEnumerator frees it in its destructor.
TzvAbstractCursor* TzvLoggedInUser::GetCursorForEnumerator(const TzvString& aNameSuffix) {
  return liuConfigAccess->GetCursorForEnumerator(aNameSuffix);
}

// --- lists ---

template <class F>
void TzvLoggedInUser::liuWalkRights(const TzvString& aIndex, int32_t aFields, const TzvString& aSecond, F&& aEach) {
  // Without a record there is no UserID to search for, so the lists come out empty.
  if (!liuHasRecord) return;
  TzvAbstractCursor* c = liuConfigAccess->scacTableAccessRights;
  LiuCheck(c->SwitchToIndex(aIndex, -1, TzvPosnOnRec::porFalse));
  // Puts range and index back on every way out, also when aEach throws, because the cursor stays
  // in the container for later calls. Being declared before key and record, it acts after their
  // buffers are freed.
  struct TBack {
    TzvAbstractCursor* C;
    ~TBack() {
      C->RangeReset();
      C->SwitchToIndex(u"byUserAliasTable", -1, TzvPosnOnRec::porFalse);
    }
  } back{c};
  TzvLiuRecord key(c);
  TzvLiuRecord record(c);
  key.SetGuid(zvtafUserID, liuGuid);
  // The second key field depends on the index: the table name in "byUserTableAlias", the alias
  // otherwise. With one field aSecond is ignored.
  if (aFields > 1) key.SetText(aIndex == u"byUserTableAlias" ? zvtafTableName : zvtafAliasName, aSecond);
  LiuCheck(LiuSetRange(c, key, aFields));
  while (c->RecordGetNext(TzvLockType::zvltNoLock, record.Buffer) == 0) aEach(record);
}

TzvUnicodeStrings TzvLoggedInUser::AliasesWithAccessRights() {
  TzvUnicodeStrings list;
  // Fixing the table to the all-names marker leaves the rows that grant rights on a whole alias.
  // Rights on single tables are listed by AliasesWithTableAccessRights.
  liuWalkRights(u"byUserTableAlias", 2, zvcSecurityAllNames, [&](TzvLiuRecord& r) {
    TzvString alias = r.Text(zvtafAliasName);
    if (!alias.empty()) list.push_back(alias);
  });
  return list;
}

TzvUnicodeStrings TzvLoggedInUser::AliasesWithTableAccessRights() {
  TzvUnicodeStrings list;
  liuWalkRights(u"byUserAliasTable", 1, {}, [&](TzvLiuRecord& r) {
    // Rows for a whole alias are not table rights.
    if (zvSameTextAscii(r.Text(zvtafTableName), zvcSecurityAllNames)) return;
    TzvString alias = r.Text(zvtafAliasName);
    // The index delivers rows sorted by alias, so a repeat can only follow its twin. Rows (A, T1),
    // (A, T2), (B, T1) give A, B.
    if (alias.empty() || (!list.empty() && zvCompareTextOrdinal(list.back(), alias) == 0)) return;
    list.push_back(alias);
  });
  return list;
}

TzvUnicodeStrings TzvLoggedInUser::TablesWithAccessRights(const TzvString& aAlias) {
  LiuCheck(zvCheckValidIdent(aAlias, zvrcInvalidParameter, true, false));
  TzvUnicodeStrings list;
  // An empty alias selects the rows stored for all aliases, not every row of the user.
  liuWalkRights(u"byUserAliasTable", 2, LiuStoredName(aAlias), [&](TzvLiuRecord& r) {
    TzvString table = r.Text(zvtafTableName);
    // The row for the whole alias names no table and is left out.
    if (!table.empty() && !zvSameTextAscii(table, zvcSecurityAllNames)) list.push_back(table);
  });
  return list;
}

// --- changes ---

void TzvLoggedInUser::liuChangeUser(const TzvString& aUserName,
                                    const std::function<void(TzvLiuRecordRef aRecord)>& aChange,
                                    const std::function<void()>& aAfterCommit) {
  // The common path for changing a user: find the record under a write lock, let aChange edit the
  // buffer, write it back, commit. aChange gets the record as an opaque reference and casts it
  // back to TzvLiuRecord; it refuses a change by throwing, which rolls back.
  TzvAbstractCursor* users = liuConfigAccess->scacUsers;
  users->RangeReset();
  TzvLiuRecord record(users);
  const TzvResult r = LiuInTransaction(users, [&]() -> TzvResult {
    if (TzvResult f = LiuFindUser(users, aUserName, record, TzvLockType::zvltWriteLock); f != 0) return f;
    aChange(&record);
    return users->RecordModify(record.Buffer, true, nullptr);
  });
  LiuCheck(r);
  // Skipped after a failure, since LiuCheck throws first. That keeps fields in memory and the
  // password file in step with what is stored.
  if (aAfterCommit) aAfterCommit();
}

// The user key stays the same and only its password wrap is replaced. Table passwords and the
// admin key, both wrapped with the user key, therefore remain readable.
void TzvLoggedInUser::ChangePassword(const TzvString& aPassword) {
  if (liuUserKey.Empty()) LiuRaiseMonitor(u"Must be logged in to change password", zvrcUnknownUserOrPassword);
  if (aPassword.empty()) LiuRaiseMonitor(u"New password can not be empty", zvrcInvalidParameter);
  liuChangeUser(
      liuUserName,
      [&](TzvLiuRecordRef rec) {
        auto& record = *static_cast<TzvLiuRecord*>(rec);
        // A user opened by admin key starts with an empty password, so there is no old one to
        // check. After a first change liuPassword is filled, and a second change on the same
        // object is checked again.
        if (liuForAdminKey.Empty() || !liuPassword.empty()) {
          // Tests the record as read under the lock: if the stored wrap no longer opens with the
          // log-in password, another session changed it and must not be overwritten.
          const TzvSecurityKey stored = zvUnwrapKeyWithPassword(liuPassword, record.Blob(zvufUserUserKey));
          if (!LiuSameKey(stored, liuUserKey)) {
            throw EzvBaseException(zvrcUnknownUserOrPassword, TzvString(u"The password was changed since this log-in"));
          }
        }
        const TzvBytes wrapped = zvWrapKeyWithPassword(aPassword, liuUserKey);
        if (!LiuSameKey(zvUnwrapKeyWithPassword(aPassword, wrapped), liuUserKey))
          throw EzvBaseException(zvrcInvalidParameter);
        record.SetBlob(zvufUserUserKey, wrapped);
      },
      [&] {
        // The old password is wiped only now, because the check inside the transaction needed it
        // and a rollback leaves it valid.
        zvSecurityWipeString(liuPassword);
        liuPassword = aPassword;
        liuForgetFirstPassword(liuUserName);
      });
}

// Creates a fresh user key and stores it wrapped under the password and under the admin key. With
// aAsAdmin the admin key is also wrapped under the new user key.
void TzvLoggedInUser::AddUser(const TzvString& aUserName, const TzvString& aPassword, bool aAsAdmin, bool aReadAccess,
                              bool aWriteAccess) {
  liuRequireAdmin();
  if (LiuIsAdministratorName(aUserName)) LiuRaiseMonitor(u"User \"Administrator\" can not be added", zvrcInvalidName);
  if (aPassword.empty()) LiuRaiseMonitor(u"Password can not be empty", zvrcInvalidParameter);
  const TzvBaseCipherClass cipher = liuMonitor->smCipher();
  TzvAbstractCursor* users = liuConfigAccess->scacUsers;
  users->RangeReset();
  TzvLiuRecord record(users);
  TzvResult r = LiuInTransaction(users, [&]() -> TzvResult {
    const TzvSecurityKey userKey = zvNewSecurityKey(cipher);
    record.SetText(zvufUserName, aUserName);
    const TzvBytes userUserKey = zvWrapKeyWithPassword(aPassword, userKey);
    // Opens the new wrap once; a result of any other length than a full key refuses the user
    // before anything is inserted.
    if (zvUnwrapKeyWithPassword(aPassword, userUserKey).Bytes().size() != zvcSecurityKeyLength)
      return zvrcInvalidParameter;
    record.SetBlob(zvufUserUserKey, userUserKey);
    if (aAsAdmin) {
      const TzvBytes userAdminKey = zvWrapKeyWithKey(cipher, userKey, liuAdminKey);
      if (!LiuSameKey(zvUnwrapKeyWithKey(userKey, userAdminKey), liuAdminKey)) return zvrcInvalidParameter;
      record.SetBlob(zvufUserAdminKey, userAdminKey);
    }
    record.SetFlag(zvufReadAccess, aReadAccess);
    record.SetFlag(zvufWriteAccess, aWriteAccess);
    // Stored for plain users as well. SetUserPassword, GrantAdminKey and ModifyUser depend on this
    // wrap to reach the user key.
    const TzvBytes adminUserKey = zvWrapKeyWithKey(cipher, liuAdminKey, userKey);
    if (!LiuSameKey(zvUnwrapKeyWithKey(liuAdminKey, adminUserKey), userKey)) return zvrcInvalidParameter;
    record.SetBlob(zvufAdminUserKey, adminUserKey);
    return users->RecordInsert(TzvLockType::zvltNoLock, record.Buffer, nullptr);
  });
  if (r != 0) {
    record.SetNull(zvufUserUserKey);
    record.SetNull(zvufAdminUserKey);
    record.SetNull(zvufUserAdminKey);
  }
  // A key violation is reported as a name that is already taken.
  if (r == zvrcKeyViolation) r = zvrcNameNotUnique;
  LiuCheck(r);
}

void TzvLoggedInUser::RemoveUser(const TzvString& aUserName) {
  liuRequireAdmin();
  if (LiuIsAdministratorName(aUserName))
    LiuRaiseMonitor(u"User \"Administrator\" can not be removed", zvrcInvalidName);
  TzvAbstractCursor* users = liuConfigAccess->scacUsers;
  users->RangeReset();
  TzvLiuRecord record(users);
  // An unknown name is not passed over: it ends in LiuCheckMonitor with zvrcObjectNotFound.
  TzvResult r = LiuFindUser(users, aUserName, record, TzvLockType::zvltNoLock);
  if (r == 0) r = users->RecordDelete(record.Buffer, 0);
  LiuCheckMonitor(r);
}

// Returns a second logged-in object for the named user, opened with this administrator's key and
// working on its own container.
TzvRef<IzvModifyUser31000> TzvLoggedInUser::ModifyUser(const TzvString& aUserName) {
  liuRequireAdmin();
  TzvRef<IzvLoggedInUser31000> user = liuMonitor->smLogInWithAdminKey(aUserName, liuAdminKey);
  // Logging in does not raise for a name without a record, so the failure has to be noticed here.
  if (!user || !user->GetIsUser()) LiuRaiseMonitor(u"Invalid username", zvrcUnknownUserOrPassword);
  // With an admin key zvNewLoggedInUser builds one of its two modifiable classes, which is what
  // makes this query work.
  return zvQueryInterface<IzvModifyUser31000>(user);
}

// Called from within aChange, so throwing here also rolls back the transaction around it.
TzvSecurityKey TzvLoggedInUser::liuUserKeyOf(TzvLiuRecordRef aRecord) {
  auto& record = *static_cast<TzvLiuRecord*>(aRecord);
  TzvSecurityKey key = zvUnwrapKeyWithKey(liuAdminKey, record.Blob(zvufAdminUserKey));
  if (key.Empty()) throw EzvBaseException(zvrcUnknownUserOrPassword);
  return key;
}

void TzvLoggedInUser::GrantAdminKey(const TzvString& aUserName) {
  liuRequireAdmin();
  // The Administrator gets the admin key when it is created, so there is nothing to grant.
  if (LiuIsAdministratorName(aUserName)) return;
  const TzvBaseCipherClass cipher = liuMonitor->smCipher();
  liuChangeUser(aUserName, [&](TzvLiuRecordRef rec) {
    auto& record = *static_cast<TzvLiuRecord*>(rec);
    // The admin key is wrapped under the target's user key, so that key has to be opened first.
    const TzvSecurityKey userKey = liuUserKeyOf(rec);
    const TzvBytes wrapped = zvWrapKeyWithKey(cipher, userKey, liuAdminKey);
    if (!LiuSameKey(zvUnwrapKeyWithKey(userKey, wrapped), liuAdminKey)) throw EzvBaseException(zvrcInvalidParameter);
    record.SetBlob(zvufUserAdminKey, wrapped);
  });
}

void TzvLoggedInUser::RevokeAdminKey(const TzvString& aUserName) {
  liuRequireAdmin();
  if (LiuIsAdministratorName(aUserName))
    LiuRaiseMonitor(u"AdminKey can not be revoked from User \"Administrator\"", zvrcInvalidName);
  // Takes effect at the target's next log-in, when liuAuthenticate finds no wrap to open.
  liuChangeUser(aUserName, [&](TzvLiuRecordRef rec) { static_cast<TzvLiuRecord*>(rec)->SetNull(zvufUserAdminKey); });
}

// Only the flag changes and all keys stay, so enabling the user again brings the old password back
// into use. The flag is read when the user logs in by password.
void TzvLoggedInUser::SetUserDisabled(const TzvString& aUserName, bool aDisabled) {
  liuRequireAdmin();
  if (LiuIsAdministratorName(aUserName))
    LiuRaiseMonitor(u"User \"Administrator\" can not be disabled", zvrcInvalidName);
  liuChangeUser(aUserName,
                [&](TzvLiuRecordRef rec) { static_cast<TzvLiuRecord*>(rec)->SetFlag(zvufDisabled, aDisabled); });
}

// Needs no old password: the user key comes from the admin key wrap and is wrapped anew, so
// whatever it protects stays readable.
void TzvLoggedInUser::SetUserPassword(const TzvString& aUserName, const TzvString& aPassword) {
  liuRequireAdmin();
  if (aPassword.empty()) LiuRaiseMonitor(u"Password can not be empty", zvrcInvalidParameter);
  liuChangeUser(aUserName, [&](TzvLiuRecordRef rec) {
    auto& record = *static_cast<TzvLiuRecord*>(rec);
    const TzvSecurityKey userKey = liuUserKeyOf(rec);
    const TzvBytes wrapped = zvWrapKeyWithPassword(aPassword, userKey);
    if (!LiuSameKey(zvUnwrapKeyWithPassword(aPassword, wrapped), userKey)) throw EzvBaseException(zvrcInvalidParameter);
    record.SetBlob(zvufUserUserKey, wrapped);
  }, [&] { liuForgetFirstPassword(aUserName); });
}

void TzvLoggedInUser::liuForgetFirstPassword(const TzvString& aUserName) {
  // The first administrator password opens nothing once changed: its file goes with it.
  if (LiuIsAdministratorName(aUserName) && liuConfigAccess != nullptr && liuConfigAccess->scacSystemDatabase != nullptr)
    LiuRemoveFirstPassword(liuConfigAccess->scacSystemDatabase->Path());
}

// Open to callers who are not administrators. An engine error also reads as false.
bool TzvLoggedInUser::UserExists(const TzvString& aUserName) {
  TzvAbstractCursor* users = liuConfigAccess->scacUsers;
  users->RangeReset();
  TzvLiuRecord record(users);
  return LiuFindUser(users, aUserName, record, TzvLockType::zvltNoLock) == 0;
}

template <class F> void TzvLoggedInUser::liuWalkUsers(F&& aEach) {
  TzvAbstractCursor* users = liuConfigAccess->scacUsers;
  users->RangeReset();
  // Starts from the beginning each time, because earlier calls leave the shared cursor anywhere.
  LiuCheck(users->SetToBegin());
  // One buffer serves all records, so aEach has to copy out what it wants to keep.
  TzvLiuRecord record(users);
  while (users->RecordGetNext(TzvLockType::zvltNoLock, record.Buffer) == 0) aEach(record);
}

TzvUnicodeStrings TzvLoggedInUser::UserList() {
  liuRequireAdmin();
  TzvUnicodeStrings list;
  liuWalkUsers([&](TzvLiuRecord& r) { list.push_back(r.Text(zvufUserName)); });
  return list;
}

// Goes by the keys and not by whether the field is filled: the user key is opened first, then the
// admin key wrapped under it, and the result must equal this administrator's key.
TzvUnicodeStrings TzvLoggedInUser::AdminList() {
  liuRequireAdmin();
  TzvUnicodeStrings list;
  liuWalkUsers([&](TzvLiuRecord& r) {
    const TzvSecurityKey userKey = zvUnwrapKeyWithKey(liuAdminKey, r.Blob(zvufAdminUserKey));
    // A record whose user key does not open is left out and does not stop the list.
    if (userKey.Empty()) return;
    if (LiuSameKey(zvUnwrapKeyWithKey(userKey, r.Blob(zvufUserAdminKey)), liuAdminKey))
      list.push_back(r.Text(zvufUserName));
  });
  return list;
}

// --- rights and table passwords of a user opened for change ---

template <class F> void TzvLoggedInUser::liuChangeNested(TzvAbstractCursor* aCursor, F&& aWork) {
  // Clears a range left by earlier work; aWork sets the one it needs inside the transaction.
  aCursor->RangeReset();
  LiuCheck(LiuInTransaction(aCursor, std::forward<F>(aWork)));
}

void TzvLoggedInUser::SetHasReadAccess(bool aValue) {
  // Setting true is allowed for the Administrator; only taking the right away is refused.
  if (LiuIsAdministratorName(liuUserName) && !aValue)
    LiuRaiseMonitor(u"Read access can not be removed from User \"Administrator\"", zvrcInvalidName);
  liuChangeUser(
      liuUserName, [&](TzvLiuRecordRef rec) { static_cast<TzvLiuRecord*>(rec)->SetFlag(zvufReadAccess, aValue); },
      [&] { liuHasReadAccess = aValue; });
}

void TzvLoggedInUser::SetHasWriteAccess(bool aValue) {
  if (LiuIsAdministratorName(liuUserName) && !aValue)
    LiuRaiseMonitor(u"Write access can not be removed from User \"Administrator\"", zvrcInvalidName);
  liuChangeUser(
      liuUserName, [&](TzvLiuRecordRef rec) { static_cast<TzvLiuRecord*>(rec)->SetFlag(zvufWriteAccess, aValue); },
      [&] { liuHasWriteAccess = aValue; });
}

void TzvLoggedInUser::AddTablePassword(const TzvString& aAlias, const TzvString& aTable, const TzvString& aPassword) {
  if (aPassword.empty()) LiuRaiseMonitor(u"Password can not be empty", zvrcInvalidParameter);
  LiuCheck(zvCheckValidIdent(aAlias, zvrcInvalidParameter, true, false));
  LiuCheck(zvCheckValidIdent(aTable, zvrcInvalidParameter, true, false));
  // The names are checked before this test, so invalid ones raise even when the user has no record
  // and nothing would be stored.
  if (!liuHasRecord) return;
  const TzvBaseCipherClass cipher = liuMonitor->smCipher();
  TzvAbstractCursor* c = liuConfigAccess->scacTablePasswords;
  TzvLiuRecord record(c);
  c->RangeReset();
  TzvResult r = LiuInTransaction(c, [&]() -> TzvResult {
    record.SetGuid(zvtpfUserID, liuGuid);
    record.SetText(zvtpfAliasName, LiuStoredName(aAlias));
    record.SetText(zvtpfTableName, LiuStoredName(aTable));
    // Wrapped with the user key and not with the log-in password, so it survives a password
    // change.
    record.SetBlob(zvtpfTablePassword, zvWrapTablePassword(cipher, liuUserKey, aPassword));
    return c->RecordInsert(TzvLockType::zvltNoLock, record.Buffer, nullptr);
  });
  if (r != 0) record.SetNull(zvtpfTablePassword);
  if (r == zvrcKeyViolation) r = zvrcNameNotUnique;
  LiuCheck(r);
}

// An empty aPassword removes every password of the pair; otherwise only the stored ones equal to
// it go. Finding no match is not an error.
void TzvLoggedInUser::RemoveTablePassword(const TzvString& aAlias, const TzvString& aTable,
                                          const TzvString& aPassword) {
  if (!liuHasRecord) return;
  LiuCheck(zvCheckValidIdent(aAlias, zvrcInvalidParameter, true, false));
  LiuCheck(zvCheckValidIdent(aTable, zvrcInvalidParameter, true, false));
  TzvAbstractCursor* c = liuConfigAccess->scacTablePasswords;
  liuChangeNested(c, [&]() -> TzvResult {
    TzvLiuRecord key(c);
    TzvLiuRecord record(c);
    key.SetGuid(zvtpfUserID, liuGuid);
    key.SetText(zvtpfAliasName, LiuStoredName(aAlias));
    key.SetText(zvtpfTableName, LiuStoredName(aTable));
    TzvResult r = LiuSetRange(c, key, 3);
    while (r == 0) {
      // Each row is read under a write lock, as it is not yet known whether it will be deleted.
      r = c->RecordGetNext(TzvLockType::zvltWriteLock, record.Buffer);
      if (r != 0) break;
      bool remove = aPassword.empty();
      if (!remove) {
        // Stored passwords have to be opened to be compared; the clear copy is wiped before the
        // next row is read.
        TzvString stored = zvUnwrapTablePassword(liuUserKey, record.Blob(zvtpfTablePassword));
        remove = stored == aPassword;
        zvSecurityWipeString(stored);
      }
      // Rows that stay give up their lock at once, so it is not held until the end of the loop.
      r = remove ? c->RecordDelete(record.Buffer, 0) : c->RecordLockRelease(false, false);
    }
    c->RangeReset();
    // Running off the end is the normal way out and becomes 0, which lets the transaction commit.
    // Other codes roll back all deletions of this call.
    return r == zvrcEndOfTable ? 0 : r;
  });
}

// Deletes the user's rows in one nested table, whose first key field must be the UserID. It opens
// no transaction of its own, unlike the removals for a single pair.
void TzvLoggedInUser::liuDeleteAllOf(TzvAbstractCursor* aCursor) {
  if (!liuHasRecord) return;
  TzvLiuRecord key(aCursor);
  TzvLiuRecord record(aCursor);
  key.SetGuid(1, liuGuid); // UserID is field 1 of both nested tables
  aCursor->RangeReset();
  TzvResult r = LiuSetRange(aCursor, key, 1);
  while (r == 0) {
    // After a deletion the next read moves on to the following row, so the loop needs no new
    // positioning.
    r = aCursor->RecordGetNext(TzvLockType::zvltWriteLock, record.Buffer);
    if (r == 0) r = aCursor->RecordDelete(record.Buffer, 0);
  }
  aCursor->RangeReset();
  LiuCheckMonitor(r == zvrcEndOfTable ? 0 : r);
}

void TzvLoggedInUser::RemoveAllTablePasswords() { liuDeleteAllOf(liuConfigAccess->scacTablePasswords); }

void TzvLoggedInUser::RemoveAllTableAccess() { liuDeleteAllOf(liuConfigAccess->scacTableAccessRights); }

void TzvLoggedInUser::SetTableAccess(const TzvString& aAlias, const TzvString& aTable, bool aReadAccess,
                                     bool aWriteAccess, bool aAdminAccess) {
  if (!liuHasRecord) return;
  // At least one name must be given. An empty table with a named alias means the whole alias, and
  // an empty alias with a named table means that table in every alias.
  if (aAlias.empty() && aTable.empty()) LiuCheck(zvrcInvalidParameter);
  LiuCheck(zvCheckValidIdent(aAlias, zvrcInvalidParameter, true, false));
  LiuCheck(zvCheckValidIdent(aTable, zvrcInvalidParameter, true, false));
  TzvAbstractCursor* c = liuConfigAccess->scacTableAccessRights;
  liuChangeNested(c, [&]() -> TzvResult {
    TzvLiuRecord record(c);
    record.SetGuid(zvtafUserID, liuGuid);
    record.SetText(zvtafAliasName, LiuStoredName(aAlias));
    record.SetText(zvtafTableName, LiuStoredName(aTable));
    record.SetFlag(zvtafReadAccess, aReadAccess);
    record.SetFlag(zvtafWriteAccess, aWriteAccess);
    record.SetFlag(zvtafAdminAccess, aAdminAccess);
    // Inserts first and looks for an existing row only when the key is taken, so setting the same
    // pair twice is fine. Success and all other errors return at once.
    TzvResult r = c->RecordInsert(TzvLockType::zvltNoLock, record.Buffer, nullptr);
    if (r != zvrcKeyViolation) return r;
    // The pair exists: overwrite its flags.
    TzvLiuRecord key(c);
    key.SetGuid(zvtafUserID, liuGuid);
    key.SetText(zvtafAliasName, LiuStoredName(aAlias));
    key.SetText(zvtafTableName, LiuStoredName(aTable));
    r = LiuSetRange(c, key, 3);
    // Reading the stored row overwrites the buffer, including the flags set above, so they have to
    // be set again before RecordModify.
    if (r == 0) r = c->RecordGetNext(TzvLockType::zvltWriteLock, record.Buffer);
    if (r == 0) {
      record.SetFlag(zvtafReadAccess, aReadAccess);
      record.SetFlag(zvtafWriteAccess, aWriteAccess);
      record.SetFlag(zvtafAdminAccess, aAdminAccess);
      r = c->RecordModify(record.Buffer, true, nullptr);
    }
    c->RangeReset();
    return r;
  });
}

void TzvLoggedInUser::RemoveTableAccess(const TzvString& aAlias, const TzvString& aTable) {
  if (!liuHasRecord) return;
  LiuCheck(zvCheckValidIdent(aAlias, zvrcInvalidParameter, true, false));
  LiuCheck(zvCheckValidIdent(aTable, zvrcInvalidParameter, true, false));
  TzvAbstractCursor* c = liuConfigAccess->scacTableAccessRights;
  liuChangeNested(c, [&]() -> TzvResult {
    TzvLiuRecord key(c);
    TzvLiuRecord record(c);
    key.SetGuid(zvtafUserID, liuGuid);
    key.SetText(zvtafAliasName, LiuStoredName(aAlias));
    key.SetText(zvtafTableName, LiuStoredName(aTable));
    TzvResult r = LiuSetRange(c, key, 3);
    while (r == 0) {
      r = c->RecordGetNext(TzvLockType::zvltWriteLock, record.Buffer);
      if (r == 0) r = c->RecordDelete(record.Buffer, 0);
    }
    c->RangeReset();
    // A pair without a row ends here at once and counts as success.
    return r == zvrcEndOfTable ? 0 : r;
  });
}

// --- enumerators ---

TzvRef<IzvUserEnumerator> TzvLoggedInUser::GetUserEnumerator() {
  // The enumerator holds a counted reference, so the user and its container stay alive as long as
  // it is in use.
  return TzvRef<IzvUserEnumerator>(zvNew<TzvUserEnumerator>(TzvRef<IzvLoggedInUserInternal>(this)));
}
TzvRef<IzvUserTablePasswordsEnumerator> TzvLoggedInUser::GetUserTablePasswordsEnumerator() {
  return TzvRef<IzvUserTablePasswordsEnumerator>(
      zvNew<TzvUserTablePasswordsEnumerator>(TzvRef<IzvLoggedInUserInternal>(this)));
}
TzvRef<IzvUserAccessEnumerator> TzvLoggedInUser::GetUserAccessEnumerator() {
  return TzvRef<IzvUserAccessEnumerator>(zvNew<TzvUserAccessEnumerator>(TzvRef<IzvLoggedInUserInternal>(this)));
}

TzvBaseEnumerator::TzvBaseEnumerator(TzvRef<IzvLoggedInUserInternal> aUser, const TzvString& aSuffix)
    : beLoggedInUser(std::move(aUser)) {
  // The suffix picks the table to walk; the empty one stands for the users table.
  beCursor = beLoggedInUser->GetCursorForEnumerator(aSuffix);
  if (beCursor == nullptr) throw EzvSecurityMonitorException(zvrcObjectNotFound);
  beBuffer = beCursor->RecordBufferAlloc();
  // Log-in state is taken once, here; Reset and MoveNext rely on this copy.
  beIsUser = beLoggedInUser->GetIsUser();
  // Administrators get no range and walk the rows of all users.
  if (!beLoggedInUser->GetIsAdmin()) {
    // One user's own rows: its UserID (the null GUID for a caller that is not logged in). The users table is
    // walked on "byUserID" here, so that a user finds its own record.
    if (aSuffix.empty()) LiuCheckMonitor(beCursor->SwitchToIndex(u"byUserID", -1, TzvPosnOnRec::porFalse));
    TzvLiuRecord key(beCursor);
    TzvGuid id{};
    // The text form of the UserID is turned back into a GUID for the key. Without a log-in the id
    // stays zero.
    if (beIsUser) id = zvStringToGuid(beLoggedInUser->GetUserID());
    key.SetGuid(1, id);
    LiuCheckMonitor(beCursor->RangeSet(1, 0, false, key.Buffer, true, 1, 0, false, key.Buffer, true));
  }
  // Places the cursor before the first row, so a caller has to call MoveNext before reading
  // values.
  Reset();
}

TzvBaseEnumerator::~TzvBaseEnumerator() {
  if (beCursor != nullptr) {
    // The buffer comes from the cursor and has to go first.
    beCursor->RecordBufferFree(beBuffer);
    beCursor->Free();
  }
}

void TzvBaseEnumerator::Reset() {
  beCursor->RecordBufferClear(beBuffer);
  beHasRecord = false;
  // A caller that is not logged in starts at the end, and MoveNext refuses it as well.
  if (beIsUser)
    beCursor->SetToBegin();
  else
    beCursor->SetToEnd();
}

// At the end the buffer is cleared and beHasRecord dropped, so value getters give null and do not
// repeat the last row.
bool TzvBaseEnumerator::MoveNext() {
  if (beIsUser && beCursor->RecordGetNext(TzvLockType::zvltNoLock, beBuffer) == 0) {
    beHasRecord = true;
    return true;
  }
  beCursor->RecordBufferClear(beBuffer);
  beHasRecord = false;
  return false;
}

TzvVariant TzvBaseEnumerator::beValue(int32_t aField) {
  if (!beHasRecord || beCursor->FieldsDescriptor()->IsRecordFieldNull(aField, beBuffer)) return TzvVariant::Null();
  return beCursor->FieldsDescriptor()->fsdGetFieldByIndexAsVariant(beBuffer, aField);
}

// Turns a null into false, so callers get a Boolean even without a current record.
TzvVariant TzvBaseEnumerator::beFlag(int32_t aField) {
  const TzvVariant v = beValue(aField);
  return TzvVariant(!v.IsNull() && v.AsBoolean());
}

// Undoes LiuStoredName for display: the all-names marker comes out as "*", other names unchanged.
TzvVariant TzvBaseEnumerator::beName(int32_t aField) {
  const TzvVariant v = beValue(aField);
  if (!v.IsNull() && zvSameTextAscii(v.ToString(), zvcSecurityAllNames)) return TzvVariant(TzvString(u"*"));
  return v;
}

// Gives the GUID in its text form, the same form GetRecordField's bytes take in liuUserID.
TzvVariant TzvBaseEnumerator::beGuid(int32_t aField) {
  if (!beHasRecord || beCursor->FieldsDescriptor()->IsRecordFieldNull(aField, beBuffer)) return TzvVariant::Null();
  bool isNull = true;
  uint8_t bytes[16] = {};
  beCursor->FieldsDescriptor()->GetRecordField(aField, beBuffer, isNull, bytes);
  return TzvVariant(zvGuidToString(zvReadGuidLE(bytes)));
}

// Tells whether an admin key wrap is stored, without opening it, so it needs no key. AdminList
// makes the stricter test.
TzvVariant TzvUserEnumerator::GlobalAdmin() {
  if (!beHasRecord || beCursor->FieldsDescriptor()->IsRecordFieldNull(zvufUserAdminKey, beBuffer))
    return TzvVariant(false);
  const TzvVariant v = beCursor->GetFieldAsVariant(beBuffer, zvufUserAdminKey);
  return TzvVariant(!v.IsNull() && !zvVarIsEmpty(v) && !v.AsBytes().empty());
}

// ---- the monitor's users -------------------------------------------------------------------------------------------

TzvRef<IzvLoggedInUser31000> zvNewLoggedInUser(TzvSecurityMonitor* aMonitor, const TzvString& aUserName,
                                               const TzvString& aPassword, const TzvSecurityKey& aAdminKey) {
  // The interfaces follow from what the log-in unlocks, so the user is made once to learn it and kept when its
  // class fits (the common case: a plain user).
  using TAdmin = TzvLiuAdministrator<TzvLoggedInUser>;
  using TModify = TzvLiuModifiable<TzvLoggedInUser>;
  using TAdminModify = TzvLiuModifiable<TzvLiuAdministrator<TzvLoggedInUser>>;
  const bool forChange = !aAdminKey.Empty();
  TzvRef<TzvLoggedInUser> probe;
  if (forChange)
    probe = TzvRef<TzvLoggedInUser>(zvNew<TModify>(aMonitor, aUserName, aPassword, aAdminKey));
  else
    probe = TzvRef<TzvLoggedInUser>(zvNew<TzvLoggedInUser>(aMonitor, aUserName, aPassword, aAdminKey));
  // Also the way out for a failed log-in: the object is returned with empty keys, and the caller
  // finds out by asking it.
  if (!probe->GetIsAdmin()) return TzvRef<IzvLoggedInUser31000>(probe.Get());
  // Releasing the probe first puts its container back into the pool, where the second log-in can
  // pick it up again.
  probe = nullptr;
  if (forChange) return TzvRef<IzvLoggedInUser31000>(zvNew<TAdminModify>(aMonitor, aUserName, aPassword, aAdminKey));
  return TzvRef<IzvLoggedInUser31000>(zvNew<TAdmin>(aMonitor, aUserName, aPassword, aAdminKey));
}

TzvRef<IzvLoggedInUser31000> TzvSecurityMonitor::smCreateLoggedInUser(const TzvString& aUserName,
                                                                      const TzvString& aPassword,
                                                                      const TzvSecurityKey& aAdminKey) {
  return zvNewLoggedInUser(this, aUserName, aPassword, aAdminKey);
}

TzvRef<IzvLoggedInUser31000> TzvSecurityMonitor::smLogInWithAdminKey(const TzvString& aUserName,
                                                                     const TzvSecurityKey& aAdminKey) {
  EnsureStarted();
  // The empty password marks a log-in by key alone; ChangePassword depends on it to skip the check
  // of the old password.
  return smCreateLoggedInUser(aUserName, TzvString(), aAdminKey);
}

// Takes the container returned last, or makes a new one when the pool is empty. With aFirst the
// pool is bypassed. The lock is released before a new container is built.
TzvSecurityConfigAccessContainer* TzvSecurityMonitor::smGetConfigAccess(bool aFirst) {
  if (!aFirst) {
    std::lock_guard<std::mutex> guard(smPoolLock);
    if (!smPool.empty()) {
      TzvSecurityConfigAccessContainer* c = smPool.back();
      smPool.pop_back();
      return c;
    }
  }
  return new TzvSecurityConfigAccessContainer(aFirst);
}

void TzvSecurityMonitor::smReturnConfigAccess(TzvSecurityConfigAccessContainer* aContainer) {
  if (aContainer == nullptr) return;
  // Only a monitor that is started and not changing state keeps containers. One returned while it
  // stops is deleted, so it cannot land in a pool that has been emptied.
  if (State() == TzvState::zvsStarted && StateTransition() == TzvStateTransition::zvstNone) {
    std::lock_guard<std::mutex> guard(smPoolLock);
    smPool.push_back(aContainer);
    return;
  }
  delete aContainer;
}

void TzvSecurityMonitor::smFreePool() noexcept {
  std::vector<TzvSecurityConfigAccessContainer*> pool;
  {
    std::lock_guard<std::mutex> guard(smPoolLock);
    // The list is taken over under the lock and deleted outside it, so smPoolLock is not held
    // while containers are destroyed.
    pool.swap(smPool);
  }
  for (TzvSecurityConfigAccessContainer* c : pool) delete c;
}

void TzvSecurityMonitor::smStartUsers() {
  smCipherClass.store(TzvBaseCipher::PreferredKeyWrapClass());
  smNewAdminCreated = false;
  // The users tables have to exist before the first container opens its cursors.
  InitUsersDictionary();
  TzvSecurityConfigAccessContainer* first = smGetConfigAccess(true);
  try {
    smNewAdminCreated = smEnsureAdministrator(first);
  } catch (...) {
    // The container goes back on failure too; otherwise it would leak with its cursors.
    smReturnConfigAccess(first);
    throw;
  }
  smReturnConfigAccess(first);
}

void TzvSecurityMonitor::smStopUsers() {
  smNewAdminCreated = false;
  smFreePool();
  zvSecurityWipeString(smFirstPassword);
}

// Returns true when it had to create the Administrator, false when one was there. Either way it
// settles which cipher class wraps keys from now on.
bool TzvSecurityMonitor::smEnsureAdministrator(TzvSecurityConfigAccessContainer* aContainer) {
  // Left empty until one of the two branches below knows the class.
  smCipherClass.store(nullptr);
  TzvAbstractCursor* users = aContainer->scacUsers;
  users->RangeReset();
  LiuCheckMonitor(users->SetToBegin());
  TzvLiuRecord probe(users);
  const TzvResult first = users->RecordGetNext(TzvLockType::zvltNoLock, probe.Buffer);
  // Only an entirely empty table leads to a new Administrator. A table with users but no
  // Administrator is an error further down.
  if (first == zvrcEndOfTable) {
    const TzvBaseCipherClass cipher = zvSecurityWrapClass(nullptr);
    smCipherClass.store(cipher);
    TzvString password = LiuNewFirstPassword();
    const TzvString folder = aContainer->scacSystemDatabase->Path();
    TzvLiuRecord record(users);
    // Records that this call made the password file. If the write fails because a file was already
    // there, this stays false and that file is not removed.
    bool written = false;
    TzvResult r = 0;
    try {
      r = LiuInTransaction(users, [&]() -> TzvResult {
        record.SetText(zvufUserName, zvcAdministratorUserName);
        const TzvSecurityKey userKey = zvNewSecurityKey(cipher);
        const TzvBytes userUserKey = zvWrapKeyWithPassword(password, userKey);
        if (zvUnwrapKeyWithPassword(password, userUserKey).Bytes().size() != zvcSecurityKeyLength)
          return zvrcInvalidParameter;
        record.SetBlob(zvufUserUserKey, userUserKey);
        // The one admin key of the installation is born here. It is stored only wrapped under user
        // keys, so losing every such wrap would lose it.
        const TzvSecurityKey adminKey = zvNewSecurityKey(cipher);
        const TzvBytes userAdminKey = zvWrapKeyWithKey(cipher, userKey, adminKey);
        if (!LiuSameKey(zvUnwrapKeyWithKey(userKey, userAdminKey), adminKey)) return zvrcInvalidParameter;
        record.SetBlob(zvufUserAdminKey, userAdminKey);
        // The Administrator's own user key is wrapped under the admin key as well, so its record
        // can be opened and changed like any other.
        const TzvBytes adminUserKey = zvWrapKeyWithKey(cipher, adminKey, userKey);
        if (!LiuSameKey(zvUnwrapKeyWithKey(adminKey, adminUserKey), userKey)) return zvrcInvalidParameter;
        record.SetBlob(zvufAdminUserKey, adminUserKey);
        if (TzvResult ins = users->RecordInsert(TzvLockType::zvltNoLock, record.Buffer, nullptr); ins != 0)
          return ins;
        // The password leaves the process once, before the commit: a failed write leaves no administrator.
        LiuWriteFirstPassword(folder, password);
        written = true;
        return 0;
      });
    } catch (...) {
      if (written) LiuRemoveFirstPassword(folder);
      zvSecurityWipeString(password);
      throw;
    }
    if (r != 0) {
      // Getting here with the file written means the commit failed; the password in it would
      // belong to no user.
      if (written) LiuRemoveFirstPassword(folder);
      zvSecurityWipeString(password);
      LiuCheckMonitor(r);
    }
    // Kept in memory for the legacy import and the OnFirstAdministrator handler, and wiped by
    // smAfterStartDone.
    smFirstPassword = std::move(password);
    smFirstPasswordFolder = folder;
    return true;
  }
  LiuCheckMonitor(first);
  TzvLiuRecord record(users);
  const TzvResult found = LiuFindUser(users, zvcAdministratorUserName, record, TzvLockType::zvltNoLock);
  if (found == zvrcObjectNotFound)
    LiuRaiseMonitor(u"Users table is invalid. Could not find Administrator user.", zvrcObjectNotFound);
  LiuCheckMonitor(found);
  // The algorithm is read from the Administrator's stored wrap, so new wraps use the one already
  // in use in this table.
  const TzvAnsiString algorithm = zvWrappedAlgorithmName(record.Blob(zvufUserAdminKey));
  smCipherClass.store(TzvBaseCipher::MustFindKeyWrapClass(TzvString(algorithm.begin(), algorithm.end())));
  return false;
}

void TzvSecurityMonitor::scAfterStarted() {
  try {
    // Legacy users are imported only into a table created by this start; otherwise the existing
    // users stand and the list is passed over.
    if (smNewAdminCreated && !smUserList.empty()) smImportLegacyUsers();
    TzvAbstractSecurityMonitor::scAfterStarted();
  } catch (...) {
    // The clean-up runs on the failing path too, so the first password does not stay in memory.
    smAfterStartDone();
    throw;
  }
  smAfterStartDone();
}

void TzvSecurityMonitor::smAfterStartDone() noexcept {
  // The password is empty here when there was no new Administrator or when the import replaced it;
  // then the handler is not called.
  if (!smFirstPassword.empty()) {
    try {
      // An exception from the handler is swallowed, as this method is noexcept and the wipe below
      // still has to run.
      if (OnFirstAdministrator) OnFirstAdministrator(this, smFirstPassword);
    } catch (...) {
    }
  }
  zvSecurityWipeString(smFirstPassword);
  smNewAdminCreated = false;
  // The legacy values this start read (imported or passed over) are emptied by the next SaveConfig.
  if (smLegacyReadCount > smLegacyToClear) smLegacyToClear = smLegacyReadCount;
  smUserList.clear();
}

void TzvSecurityMonitor::smImportLegacyUsers() {
  TzvRef<IzvLoggedInUser31000> admin = LogIn(zvcAdministratorUserName, smFirstPassword);
  TzvRef<IzvLoggedInAdministrator31000> administrator = zvQueryInterface<IzvLoggedInAdministrator31000>(admin);
  if (!administrator) return;
  for (const TzvRef<TzvSecurityTokenContainer>& entry : smUserList) {
    const TzvString name = entry->GetUserName();
    if (!LiuIsAdministratorName(name)) {
      // AddUser refuses an empty password, so a legacy entry without one raises here and ends the
      // import.
      administrator->AddUser(name, entry->Password(), entry->HasToken(TzvSecurityToken::stAdmin),
                             entry->HasToken(TzvSecurityToken::stRead), entry->HasToken(TzvSecurityToken::stWrite));
    } else if (!entry->Password().empty()) {
      // The loop can go on with the same object afterwards, since it already holds the admin key
      // and needs no new log-in. An Administrator entry without a password leaves the first
      // password in force.
      administrator->SetUserPassword(name, entry->Password());
      // The first password no longer opens anything: it is neither kept nor shown.
      LiuRemoveFirstPassword(smFirstPasswordFolder);
      zvSecurityWipeString(smFirstPassword);
    }
  }
}

void TzvSecurityMonitor::smLoadLegacyUsers(TzvBaseComponentConfiguration& aConfig) {
  smUserList.clear();
  // Cleared first and set again at the end, so an error while reading leaves an empty list and a
  // count of 0.
  smLegacyReadCount = 0;
  const int64_t count = zvVariantToInt64Def(aConfig.GetValue(u"User_Count", TzvVariant()), 0);
  // Names are unique ignoring case: the list refuses a second one with its own duplicate error.
  TzvStringList names;
  names.SetCaseSensitive(false);
  names.SetSorted(true);
  names.SetDuplicates(TzvDuplicates::dupError);
  std::vector<TzvRef<TzvSecurityTokenContainer>> entries;
  // Values are numbered from 1: a count of 2 reads User_1 and User_2.
  for (int64_t n = 1; n <= count; ++n) {
    TzvMemoryStream stream;
    aConfig.GetValueStream(u"User_" + zvIntToDecStr(n), stream);
    // The reader has to start at the beginning of what was just written into the stream.
    stream.SetPosition(0);
    TzvReader reader(stream);
    TzvRef<TzvSecurityTokenContainer> entry = TzvSecurityTokenContainer::CreateFromReader(reader);
    names.Add(entry->GetUserName());
    entries.push_back(entry);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return zvCompareTextOrdinal(a->GetUserName(), b->GetUserName()) < 0;
  });
  // Handed over only once every entry has been read and found unique.
  smUserList = std::move(entries);
  // A negative count reads nothing and is kept as 0.
  smLegacyReadCount = static_cast<int32_t>(count > 0 ? count : 0);
}

void TzvSecurityMonitor::smSaveLegacyUsers(TzvBaseComponentConfiguration& aConfig) {
  // Nothing to empty when no start has read legacy values, so the configuration is left untouched.
  if (smLegacyToClear <= 0) return;
  // The legacy values held passwords in the clear: once taken over (or passed over), they are emptied.
  aConfig.SetValue(u"User_Count", TzvVariant(int32_t(0)));
  for (int32_t n = 1; n <= smLegacyToClear; ++n) {
    TzvMemoryStream empty;
    aConfig.SetValueStream(u"User_" + zvIntToDecStr(n), empty);
  }
}

// Counts idle containers only; those lent to logged-in users are not in the pool.
int32_t TzvSecurityMonitor::PooledContainerCount() {
  std::lock_guard<std::mutex> guard(smPoolLock);
  return static_cast<int32_t>(smPool.size());
}
