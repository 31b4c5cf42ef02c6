// Interfaces through which hosted applications reach the engine, and the wrappers that implement them.
//
// A hosting component hands an application two interfaces: IzvServerEngine over its server engine and an
// IzvInterOpDebug sink. From the engine interface the application opens sessions, databases, tables and queries.
// Each wrapper turns one call (wide strings, small integers for modes, an out result code) into one call of the
// abstract engine model and keeps the text of the last failure for the host to fetch through IzvErrorInt.
//
// Layering: the wrappers are TzvInterfacedObjects held by TzvRef; in-process users reach the other interfaces of an
// object with zvQueryInterface, and a host at the process boundary with QueryInterface by interface identity. Every
// operation answers an HRESULT: an engine result other than 0 is a normal outcome (S_OK, the code in aResult, its
// text in LastError); an exception escaping an operation becomes E_UNEXPECTED.
//
// Ownership: the session and database wrappers own their engine objects and free them on their last release; the
// engine wrapper leaves the engine alone. A wrapper keeps no reference to the wrapper that produced it, so a host
// releases databases and cursors before the session they came from.
//
// Cursors: tables and queries yield IzvCursor interfaces made by the cursor-wrapper factory that the system-storage
// layer installs (zvSetCursorWrapperFactory). Without one, opening a table or query fails with 12289 after the cursor
// has been freed.
#pragma once

#include <cstdint>

#include "zvllSysUtils.h"
#include "zvllOSError.h"
#include "zvllTypes.h"
#include "zvllVariant.h"
#include "zvsdDatabase.h"
#include "zvsdServerEngine.h"
#include "zvsdSession.h"

// HRESULT values at the host boundary.
inline constexpr int32_t zvE_UNEXPECTED = static_cast<int32_t>(0x8000FFFFu);

class IzvErrorInt : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x78C7A30E, 0xBB23, 0x46F0, {0xA5, 0x34, 0x92, 0x44, 0x41, 0x8D, 0x36, 0x34}};
  // Hands out the text of the last failure and clears it.
  virtual int32_t LastError(TzvString& aText) = 0;
};

// A cursor over a table or query result; its record operations come with the cursor wrapper of the system-storage
// layer.
// Every operation answers S_OK or a failure status (zvE_UNEXPECTED) with the text in LastError; Booleans are 16-bit,
// -1 for true.
class IzvCursor : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x8942344E, 0xED47, 0x4C40, {0xB2, 0x84, 0x26, 0x8B, 0xC8, 0xD2, 0x2D, 0x6F}};
  virtual int32_t GetTableName(TzvString& aName) = 0;
  virtual int32_t GetFieldCount(int32_t& aCount) = 0;
  virtual int32_t GetFieldIndex(const TzvString& aName, int32_t& aIndex) = 0;
  virtual int32_t GetFieldName(int32_t aIndex, TzvString& aName) = 0;
  virtual int32_t Eof(int16_t& aValue) = 0;
  virtual int32_t Bof(int16_t& aValue) = 0;
  virtual int32_t First() = 0;
  virtual int32_t Last() = 0;
  virtual int32_t Next() = 0;
  virtual int32_t Prior() = 0;
  virtual int32_t Edit() = 0;
  virtual int32_t EditBuffer() = 0;
  virtual int32_t Insert() = 0;
  virtual int32_t Post() = 0;
  virtual int32_t PostBuffer() = 0;
  virtual int32_t Cancel() = 0;
  virtual int32_t Delete() = 0;
  virtual int32_t RecordCount(int32_t& aCount) = 0;
  virtual int32_t EmptyTable() = 0;
  virtual int32_t GetFieldByName(const TzvString& aName, TzvVariant& aValue) = 0;
  virtual int32_t SetFieldByName(const TzvString& aName, const TzvVariant& aValue) = 0;
  virtual int32_t GetFieldByIndex(int32_t aIndex, TzvVariant& aValue) = 0;
  virtual int32_t SetFieldByIndex(int32_t aIndex, const TzvVariant& aValue) = 0;
  virtual int32_t GetFieldType(int32_t aIndex, int32_t& aType) = 0;
  virtual int32_t GetFieldLength(int32_t aIndex, int32_t& aLength) = 0;
  virtual int32_t GetFieldRequired(int32_t aIndex, int16_t& aRequired) = 0;
};

class IzvDatabase : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x22C2D1D8, 0x4A67, 0x4084, {0x87, 0x6B, 0xD4, 0x09, 0xCD, 0x58, 0x50, 0x44}};
  virtual int32_t DatabaseName(TzvString& aName) = 0;
  virtual int32_t TableCount(int32_t& aCount) = 0;
  virtual int32_t TableName(int32_t aIndex, TzvString& aName) = 0;
  virtual int32_t GetTable(const TzvString& aTableName, const TzvString& aPassword, int16_t aOpenMode,
                           int16_t aShareMode, int32_t aTimeout, TzvRef<IzvCursor>& aCursor, int32_t& aResult) = 0;
  virtual int32_t ExecuteQuery(const TzvString& aQuery, int32_t aTimeout, TzvRef<IzvCursor>& aCursor,
                               int32_t& aResult) = 0;
  virtual int32_t Open() = 0;
  virtual int32_t Close() = 0;
};

class IzvSession : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x7AC870A6, 0x31E3, 0x4C00, {0x81, 0x57, 0xD3, 0xE8, 0xDA, 0x9C, 0x60, 0xF4}};
  virtual int32_t DatabaseByName(const TzvString& aAliasName, int16_t aOpenMode, int16_t aShareMode, int32_t aTimeout,
                                 TzvRef<IzvDatabase>& aDatabase, int32_t& aResult) = 0;
  virtual int32_t AliasCount(int32_t& aCount, int32_t& aResult) = 0;
  virtual int32_t AliasName(int32_t aIndex, TzvString& aName, int32_t& aResult) = 0;
};

class IzvServerEngine : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x090A8646, 0x79F1, 0x4B8B, {0x8F, 0x93, 0x61, 0x14, 0xF3, 0xEE, 0xEA, 0xD8}};
  virtual int32_t GetSession(const TzvString& aUserName, const TzvString& aPassword, int32_t aTimeout,
                             TzvRef<IzvSession>& aSession, int32_t& aResult) = 0;
  virtual int32_t GetADOInterface(TzvRef<IzvInterface>& aInterface, int32_t& aResult) = 0;
};

class IzvInterOpDebug : public virtual IzvInterface {
public:
  static constexpr TzvGuid IID{0x78C7A30E, 0xBB23, 0x46F0, {0xA5, 0x34, 0x92, 0x44, 0x41, 0x8D, 0x36, 0x11}};
  virtual int32_t AddDebug(const TzvString& aText) = 0;
};

// Another module may supply an ADO interface through this hook; nothing in the system assigns it.
using TzvGetADOInterfaceHook = void (*)(TzvRef<IzvInterface>& aInterface);
extern TzvGetADOInterfaceHook zvGetADOInterfaceHook;

// Makes the IzvCursor of a cursor: takes ownership of aCursor and, with aDoFirst, moves to its first record.
using TzvCursorWrapperFactory = TzvRef<IzvCursor> (*)(TzvAbstractCursor* aCursor, const TzvString& aTableName,
                                                      bool aDoFirst);
// Installs the factory (nil removes it); answers the one it replaces.
TzvCursorWrapperFactory zvSetCursorWrapperFactory(TzvCursorWrapperFactory aFactory);

// ---- wrappers ------------------------------------------------------------------------------------------------------

// The by-identity query of the host boundary: S_OK with the interface, or E_NOINTERFACE with nil.
class IzvGuidQuery {
public:
  virtual int32_t QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) = 0;

protected:
  ~IzvGuidQuery() = default;
};

class TzvBasewrapper : public TzvInterfacedObject, public IzvErrorInt, public IzvGuidQuery {
public:
  int32_t LastError(TzvString& aText) override;
  int32_t QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) override;

protected:
  // Runs aCall; an escaping exception leaves its message in fLastError (when aKeepText) and becomes E_UNEXPECTED.
  template <class F> int32_t Safecall(F&& aCall, bool aKeepText = true);
  // The text of the exception being handled.
  static TzvString CurrentExceptionText();

  TzvString fLastError;
};

template <class F> int32_t TzvBasewrapper::Safecall(F&& aCall, bool aKeepText) {
  try {
    aCall();
    return zvS_OK;
  } catch (...) {
    if (aKeepText) fLastError = CurrentExceptionText();
    return zvE_UNEXPECTED;
  }
}

class TzvServerEngineWrapper final : public TzvBasewrapper, public IzvServerEngine {
public:
  // aServerEngine is not owned.
  explicit TzvServerEngineWrapper(TzvBaseServerEngine* aServerEngine) : fServerEngine(aServerEngine) {}

  int32_t GetSession(const TzvString& aUserName, const TzvString& aPassword, int32_t aTimeout,
                     TzvRef<IzvSession>& aSession, int32_t& aResult) override;
  int32_t GetADOInterface(TzvRef<IzvInterface>& aInterface, int32_t& aResult) override;
  int32_t QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) override;

private:
  TzvBaseServerEngine* fServerEngine;
};

class TzvInterfacedSession final : public TzvBasewrapper, public IzvSession {
public:
  // Owns aSession: the last release frees it.
  explicit TzvInterfacedSession(TzvAbstractSession* aSession) : fSession(aSession) {}
  ~TzvInterfacedSession() override;

  int32_t DatabaseByName(const TzvString& aAliasName, int16_t aOpenMode, int16_t aShareMode, int32_t aTimeout,
                         TzvRef<IzvDatabase>& aDatabase, int32_t& aResult) override;
  int32_t AliasCount(int32_t& aCount, int32_t& aResult) override;
  int32_t AliasName(int32_t aIndex, TzvString& aName, int32_t& aResult) override;
  int32_t QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) override;

private:
  // An exception inside these operations sets aResult to -1 instead of escaping.
  template <class F> int32_t ResultCall(int32_t& aResult, F&& aCall);

  TzvAbstractSession* fSession;
};

class TzvInterfacedDatabase final : public TzvBasewrapper, public IzvDatabase {
public:
  // Owns aDatabase: the last release frees it. aDatabaseName is the alias name the host opened it by.
  TzvInterfacedDatabase(TzvAbstractDatabase* aDatabase, const TzvString& aDatabaseName)
      : fDatabase(aDatabase), fDatabaseName(aDatabaseName) {}
  ~TzvInterfacedDatabase() override;

  int32_t DatabaseName(TzvString& aName) override;
  int32_t TableCount(int32_t& aCount) override;
  int32_t TableName(int32_t aIndex, TzvString& aName) override;
  int32_t GetTable(const TzvString& aTableName, const TzvString& aPassword, int16_t aOpenMode, int16_t aShareMode,
                   int32_t aTimeout, TzvRef<IzvCursor>& aCursor, int32_t& aResult) override;
  int32_t ExecuteQuery(const TzvString& aQuery, int32_t aTimeout, TzvRef<IzvCursor>& aCursor,
                       int32_t& aResult) override;
  int32_t Open() override { return zvS_OK; }
  int32_t Close() override { return zvS_OK; }
  int32_t QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) override;

private:
  TzvAbstractDatabase* fDatabase;
  TzvString fDatabaseName;
};

class TzvDummyDebug final : public TzvInterfacedObject, public IzvInterOpDebug, public IzvGuidQuery {
public:
  int32_t AddDebug(const TzvString&) override { return zvS_OK; }
  int32_t QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) override;
};
