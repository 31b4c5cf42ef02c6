/*
 * Fills the users, rights and table password tables through the container's cursors, each record
 * in a transaction of its own. The three Add methods share SecurityTestInsert, which allocates the
 * buffer, lets a lambda set the fields, and commits or rolls back. AddUser comes first: the
 * identity it returns carries the user ID that rights need and the unwrapped key that table
 * passwords need. The scope class at the end registers what the storage depends on before starting
 * it, and its destructor takes everything down in the opposite order.
 */
#include "zvsrSecurityTestUsers.h"

#include "zvllCipherUtils.h"

#include "zvllBlowFishRC4.h"
#include "zvllException.h"
#include "zvsdFieldMapperBase.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrServerLayer.h"
#include "zvsrSystemStorage.h"

namespace {

// Inserts the record in a committed transaction of the container's database.
template <class F> void SecurityTestInsert(TzvSecurityConfigAccessContainer& aContainer, TzvAbstractCursor* aCursor,
                                           F&& aFill) {
  TzvAbstractDatabase* db = aCursor->Database();
  // Started outside the try block, so a start that fails does not lead to a rollback of a
  // transaction that never began.
  zvCheck(db->TransactionStart(true, false));
  PzvRecordBuffer buffer = aCursor->RecordBufferAlloc();
  // Sets up the whole record first, because a filler may skip fields, as AddUser does with the
  // administrator key of an ordinary user.
  aCursor->FieldsDescriptor()->InitRecord(buffer);
  try {
    aFill(buffer);
    zvCheck(aCursor->RecordInsert(TzvLockType::zvltNoLock, buffer, nullptr));
    // The commit sits inside the try block, so a failing commit is rolled back too.
    zvCheck(db->TransactionCommit());
  } catch (...) {
    // The buffer is released on this path as well as on the normal one, and the rethrow makes the
    // failed insert visible to the test.
    aCursor->RecordBufferFree(buffer);
    db->TransactionRollback();
    throw;
  }
  aCursor->RecordBufferFree(buffer);
  (void)aContainer;
}

void SecurityTestSet(TzvAbstractCursor* aCursor, PzvRecordBuffer aBuffer, int32_t aField, const TzvVariant& aValue) {
  aCursor->SetFieldAsVariantSelf(aBuffer, aField, aValue);
}

// IDs go into the tables as text, so users, rights and passwords must all use this conversion for
// their user IDs to match.
TzvVariant SecurityTestGuid(const TzvGuid& aGuid) {
  return TzvVariant(zvGuidToString(aGuid));
}

} // namespace

// One administrator key is made per object, so all administrators added through the same object
// share it. The container is held by reference and must outlive this object.
TzvSecurityTestUsers::TzvSecurityTestUsers(TzvSecurityConfigAccessContainer& aContainer,
                                           TzvBaseCipherClass aCipherClass)
    : AdminKey(zvNewSecurityKey(aCipherClass)), CipherClass(zvSecurityWrapClass(aCipherClass)),
      fContainer(aContainer) {}

TzvSecurityUserIdentity TzvSecurityTestUsers::AddUser(const TzvString& aName, const TzvString& aPassword, bool aAdmin,
                                                      const TzvVariant& aRead, const TzvVariant& aWrite,
                                                      bool aDisabled) {
  TzvSecurityUserIdentity user;
  user.UserID = zvCreateGuid();
  user.UserName = aName;
  user.IsAdmin = aAdmin;
  // A Null flag becomes false in the identity, while the record below keeps the Null: with aRead
  // Null, ReadAccess is false but the stored field stays unset.
  user.ReadAccess = !aRead.IsNull() && aRead.AsBoolean();
  user.WriteAccess = !aWrite.IsNull() && aWrite.AsBoolean();
  user.UserKey = zvNewSecurityKey(CipherClass);
  TzvAbstractCursor* c = fContainer.scacUsers;
  SecurityTestInsert(fContainer, c, [&](PzvRecordBuffer b) {
    SecurityTestSet(c, b, zvufUserID, SecurityTestGuid(user.UserID));
    SecurityTestSet(c, b, zvufUserName, TzvVariant(aName));
    const TzvBytes keyBytes(user.UserKey.Bytes().begin(), user.UserKey.Bytes().end());
    // Both branches store the same user key under the password; only the wrapping format differs,
    // chosen by OldPasswordWrap at the time of the call.
    SecurityTestSet(c, b, zvufUserUserKey,
                    TzvVariant(OldPasswordWrap ? zvCipherEncodeData(CipherClass, aPassword, keyBytes)
                                               : zvWrapKeyWithPassword(aPassword, user.UserKey)));
    // The wrapping key comes first and the wrapped key second. Every user gets this field, so the
    // administrator key can recover any user key.
    SecurityTestSet(c, b, zvufAdminUserKey, TzvVariant(zvWrapKeyWithKey(CipherClass, AdminKey, user.UserKey)));
    // The reverse direction, for administrators only: their own user key opens the administrator
    // key.
    if (aAdmin) SecurityTestSet(c, b, zvufUserAdminKey, TzvVariant(zvWrapKeyWithKey(CipherClass, user.UserKey, AdminKey)));
    // Stored in the record only; the returned identity does not tell that the user is disabled.
    SecurityTestSet(c, b, zvufDisabled, TzvVariant(aDisabled));
    SecurityTestSet(c, b, zvufReadAccess, aRead);
    SecurityTestSet(c, b, zvufWriteAccess, aWrite);
  });
  return user;
}

void TzvSecurityTestUsers::AddRights(const TzvSecurityUserIdentity& aUser, const TzvString& aAlias,
                                     const TzvString& aTable, const TzvVariant& aRead, const TzvVariant& aWrite,
                                     const TzvVariant& aAdmin) {
  // The flags are passed on as variants, so a Null reaches the table as Null and stays distinct
  // from false.
  TzvAbstractCursor* c = fContainer.scacTableAccessRights;
  SecurityTestInsert(fContainer, c, [&](PzvRecordBuffer b) {
    SecurityTestSet(c, b, zvtafUserID, SecurityTestGuid(aUser.UserID));
    SecurityTestSet(c, b, zvtafAliasName, TzvVariant(aAlias));
    SecurityTestSet(c, b, zvtafTableName, TzvVariant(aTable));
    SecurityTestSet(c, b, zvtafReadAccess, aRead);
    SecurityTestSet(c, b, zvtafWriteAccess, aWrite);
    SecurityTestSet(c, b, zvtafAdminAccess, aAdmin);
  });
}

void TzvSecurityTestUsers::AddTablePassword(const TzvSecurityUserIdentity& aUser, const TzvString& aAlias,
                                            const TzvString& aTable, const TzvString& aPassword) {
  TzvAbstractCursor* c = fContainer.scacTablePasswords;
  SecurityTestInsert(fContainer, c, [&](PzvRecordBuffer b) {
    SecurityTestSet(c, b, zvtpfUserID, SecurityTestGuid(aUser.UserID));
    SecurityTestSet(c, b, zvtpfAliasName, TzvVariant(aAlias));
    SecurityTestSet(c, b, zvtpfTableName, TzvVariant(aTable));
    // Needs the plain user key from the identity AddUser returned; an identity with another key
    // would store a password the user cannot unwrap.
    SecurityTestSet(c, b, zvtpfTablePassword, TzvVariant(zvWrapTablePassword(CipherClass, aUser.UserKey, aPassword)));
  });
}

// ---- the scope -----------------------------------------------------------------------------------------------------

TzvSystemStorageTestScope::TzvSystemStorageTestScope(bool aSetFolder) : Temp("zvsrSystem") {
  zvsdRegisterDictionaryClasses();
  zvseRegisterAllEngines();
  zvsdRegisterFieldMappers();
  zvllRegisterBlowFishRC4();
  // The referential-integrity engines: the users table cascades a removed user's rows.
  zvsrServerLayerStart();
  zvSystemStorageStart();
  // Without aSetFolder the unit runs with its folder setting untouched, and Folder() still names
  // the path that would have been used.
  if (aSetFolder) zvSetSystemDatabaseFolder(Folder());
}

TzvSystemStorageTestScope::~TzvSystemStorageTestScope() {
  // An exception leaving a destructor would end the process, and the cleanup below has to run even
  // when stopping the storage fails.
  try {
    zvSystemStorageStop();
  } catch (const Exception&) {
  }
  zvFreeUsersDictionary();
  zvsrServerLayerStop();
  zvllUnregisterBlowFishRC4();
  zvsdUnregisterFieldMappers();
  zvseUnregisterAllEngines();
  zvsdUnregisterDictionaryClasses();
}

TzvString TzvSystemStorageTestScope::Folder() const {
  // The name is appended without a separator, so it relies on the temporary path ending in one.
  return Temp.PathString() + u"$SYSTEM";
}
