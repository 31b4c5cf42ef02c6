// The server engine's session: one per client connection. It opens databases on folders named by an alias or a
// path, forwards alias changes to the engine's alias handler, keeps the client's table passwords and default string
// locale, and creates transaction contexts.
//
// Folders a client names (by path or by alias) must lie in one of the engine's data folders ("DataFolders"); the
// check runs on the canonical path (links resolved), component by component, before the file system is used for
// anything else. In-memory folders ("" or "#...") are exempt.
#pragma once

#include <cstdint>
#include <functional>

#include "zvllTypes.h"
#include "zvsdDatabase.h"
#include "zvsdSession.h"

class TzvServerEngine;
class TzvBaseAliasHandler;
class TzvServerFolder;
class TzvServerDatabase;
class TzvLocaleDescriptor;

// ---- data folders --------------------------------------------------------------------------------------------------

// The canonical data folders of a "DataFolders" value: absolute folders separated by ";" (blanks around each are
// dropped, relative entries ignored), each made canonical as far as it exists, without a trailing "/". An empty value
// gives the engine's default data folder.
TzvUnicodeStrings zvDataFolderList(const TzvString& aDataFolders);
// The folder a client path names, confined to aDataFolders: a relative path starts at the first data folder. With
// aMustExist the folder must be an existing directory (10018 "The alias references a directory that does not
// exist."); without it the existing part of the path is resolved and the rest taken as written. A result outside
// every data folder (compared by path components) is 9219 "Cannot access directory." naming aPath. aFolder gets the
// canonical path with a trailing "/".
TzvResult zvConfineFolderPath(const TzvUnicodeStrings& aDataFolders, const TzvString& aPath, bool aMustExist,
                              TzvString& aFolder);

// Runs aWork and turns an exception into the object's result code (asoConvertException).
template <class F> TzvResult zvsrConverted(TzvAbstractServerObject& aObject, F&& aWork) {
  try {
    return aWork();
  } catch (...) {
    return aObject.asoConvertException(std::current_exception());
  }
}

// ---- the session ---------------------------------------------------------------------------------------------------

class TzvServerSession : public TzvAbstractSession {
public:
  ZV_CLASSINFO(TzvClassInfo)

  TzvServerSession(TzvServerEngine* aServerEngine, uint32_t aTimeout, const TzvString& aUserName,
                   const TzvString& aPassword, const TzvString& aConnectedFrom, int32_t aClientVersion);
  // Frees the client default locale after the inherited destruction; wipes the kept passwords.
  ~TzvServerSession() override;

  // --- aliases (deadline, no session lock) ---
  TzvResult AliasAdd(const TzvString& aAlias, const TzvString& aPath, bool aEnforce) override;
  TzvResult AliasDelete(const TzvString& aAlias) override;
  TzvResult AliasModify(const TzvString& aAlias, const TzvString& aNewName, const TzvString& aNewPath,
                        bool aEnforce) override;
  // aList receives one TzvAliasDescriptor per alias when it owns its objects, else the names.
  TzvResult AliasGetList(TzvStringList& aList) override;
  TzvResult AliasGetPath(const TzvString& aAlias, TzvString& aPath) override;

  // --- passwords (deadline and session lock) ---
  TzvResult PasswordAdd(const TzvString& aPassword) override;
  TzvResult PasswordRemove(const TzvString& aPassword) override;
  TzvResult PasswordRemoveAll() override;

  TzvResult CloseInactiveFolders() override;
  TzvResult CloseInactiveTables() override;
  TzvResult DatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType, const TzvString& aAlias,
                         TzvAbstractTransContext* aTransContext, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                         uint32_t aTimeout) override;
  TzvResult DatabaseCacheOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType, const TzvString& aAlias,
                              TzvAbstractTransContext* aTransContext, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                              uint32_t aTimeout) override;
  TzvResult TransContextCreate(TzvAbstractTransContext*& aTransContext, uint32_t aTimeout) override;
  TzvResult GetRegisteredClassList(TzvClassListType aClassListType, TzvStringList& aList) override;
  int32_t asGetClientVersion() override { return ssClientVersion; }
  // Built on the first call from the effective option "SQL_DEFAULT_LOCALE" (a positive locale id), then kept.
  TzvLocaleDescriptor* asGetClientDefaultLocale() override;
  // Marks the session failed for good: every later use of its lock fails.
  void Kick();

  // --- workers ---
  TzvResult ssDoDatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAliasType, const TzvString& aAlias,
                             TzvAbstractTransContext* aTransContext, TzvOpenMode aOpenMode, TzvShareMode aShareMode,
                             uint32_t aTimeout, bool aIsCache);
  // Opens a database on a known folder (no path check); aIgnoreShare skips the share check.
  TzvResult ssDatabaseOpen(TzvAbstractDatabase*& aDatabase, const TzvString& aAlias,
                           TzvAbstractTransContext* aTransContext, TzvServerFolder* aFolder, TzvOpenMode aOpenMode,
                           TzvShareMode aShareMode, bool aIgnoreShare, uint32_t aTimeout);
  TzvResult ssPasswordAdd(const TzvString& aPassword);
  TzvResult ssPasswordRemove(const TzvString& aPassword);
  TzvResult ssPasswordRemoveAll();
  // The passwords to try for a table: the session's, then aExtra when not empty; extenders may change the list
  // (after-notification eaBuildPasswords with the alias, the table name and the list).
  TzvUnicodeStrings ssBuildPasswords(const TzvString& aAlias, const TzvString& aTableName, const TzvString& aExtra);
  // The same into *aPasswords, answering the extenders' result: a non-zero one (an alias or table name the user's
  // stored passwords cannot be looked up for) stops the operation that asked.
  TzvResult ssBuildPasswords(const TzvString& aAlias, const TzvString& aTableName, const TzvString& aExtra,
                             TzvUnicodeStrings* aPasswords);

  TzvServerEngine* ssServerEngine() const noexcept;
  int32_t PasswordCount() const noexcept { return static_cast<int32_t>(ssPasswords.size()); }

protected:
  // The transaction context of a new database or of TransContextCreate (a TzvServerTransContext).
  virtual TzvAbstractTransContext* ssCreateTransContext(uint32_t aTimeout);

private:
  TzvResult ssAliasOperation(const char16_t* aName, TzvEngineAction aAction, TzvEngineArgs aArgs,
                             const std::function<TzvResult(TzvBaseAliasHandler&)>& aCall, bool aBroadcast);
  // aPath confined to the data folders; aConfined gets the folder the handler is to use: for a relative path the
  // canonical folder it was checked as (below the first data folder), else aPath as written.
  TzvResult ssConfineAliasPath(const TzvString& aPath, TzvString& aConfined);
  TzvResult ssCloseInactive(TzvEngineAction aAction, const char16_t* aName, TzvResult (TzvServerEngine::*aClose)());

  int32_t ssClientVersion;
  TzvUnicodeStrings ssPasswords;
  TzvLocaleDescriptor* ssClientDefaultLocale = nullptr;
  bool ssClientDefaultLocaleChecked = false;
};
