/*
 * Presents the engine, its sessions and its databases to a host through interfaces that report
 * errors as codes and text instead of exceptions. A host starts at the engine wrapper, gets a
 * session from it, a database from the session and a cursor from the database; the session and
 * database wrappers own the object behind them. Failures leave their text in fLastError, which
 * LastError hands out once. Cursors need a wrapper factory, set through zvSetCursorWrapperFactory,
 * before the first one can be returned.
 */
#include "zvsdInteropWrappers.h"

#include <atomic>
#include <exception>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStringList.h"
#include "zvsdCursor.h"
#include "zvsdServerObjects.h"

TzvGetADOInterfaceHook zvGetADOInterfaceHook = nullptr;

namespace {

// Atomic because the factory may be replaced while calls on other threads are wrapping cursors;
// the acquire load in WrapCursor pairs with the exchange that stores it.
std::atomic<TzvCursorWrapperFactory> gCursorWrapperFactory{nullptr};

// The identity every interface answers to.
constexpr TzvGuid cIUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Answers aObject as interface I when aIID is I's identity.
template <class I, class O> bool Answer(O* aObject, const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  if (aIID != I::IID) return false;
  IzvInterface& base = static_cast<I&>(*aObject); // by reference: the object is never nil here
  aInterface = TzvRef<IzvInterface>(&base);
  return true;
}

// The fold tries the interfaces from left to right and stops at the first match. An unknown
// identity returns zvE_NOINTERFACE with aInterface nil, since it is cleared up front and Answer
// leaves it alone on a mismatch.
template <class... I, class O> int32_t QueryByGuid(O* aObject, const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  aInterface = nullptr;
  if (aIID == cIUnknown) {
    IzvInterface& base = *aObject;
    aInterface = TzvRef<IzvInterface>(&base);
    return zvS_OK;
  }
  if ((Answer<I>(aObject, aIID, aInterface) || ...)) return zvS_OK;
  return zvE_NOINTERFACE;
}

// The host's mode values: 0 and 1 only.
TzvOpenMode OpenModeOf(int16_t aValue) {
  // 0 gives omReadWrite and 1 omReadOnly; 2 or -1 raises instead of being taken for "not zero".
  // The callers convert inside their guarded lambdas, so the host gets an error and not an
  // exception.
  if (aValue < 0 || aValue > 1) throw ERangeError(zvFormat(u"Invalid open mode: %d", {aValue}));
  return aValue == 0 ? TzvOpenMode::omReadWrite : TzvOpenMode::omReadOnly;
}
TzvShareMode ShareModeOf(int16_t aValue) {
  if (aValue < 0 || aValue > 1) throw ERangeError(zvFormat(u"Invalid share mode: %d", {aValue}));
  return aValue == 0 ? TzvShareMode::smShared : TzvShareMode::smExclusive;
}
uint32_t TimeoutOf(int32_t aValue) {
  // Without this test the cast would turn -1 into 4294967295, an enormous time-out.
  if (aValue < 0) throw ERangeError(zvFormat(u"Invalid time-out: %d", {aValue}));
  return static_cast<uint32_t>(aValue);
}

// The cursor interface of aCursor (owned from here on); a missing factory frees the cursor and refuses with 12289.
TzvRef<IzvCursor> WrapCursor(TzvAbstractCursor* aCursor) {
  // Nil goes in and nil comes out, even without a factory, which lets ExecuteQuery pass on a
  // statement that produced no cursor.
  if (aCursor == nullptr) return nullptr;
  TzvCursorWrapperFactory factory = gCursorWrapperFactory.load(std::memory_order_acquire);
  if (factory == nullptr) {
    // The caller has given the cursor away and won't free it, so it must be released before the
    // exception leaves.
    aCursor->Free();
    throw EzvBaseException(zvrcCapabilityNotSupported);
  }
  return factory(aCursor, TzvString(), true);
}

} // namespace

// Returns the previous factory, so a caller can put it back later. Passing nil makes later
// attempts to wrap a cursor fail.
TzvCursorWrapperFactory zvSetCursorWrapperFactory(TzvCursorWrapperFactory aFactory) {
  return gCursorWrapperFactory.exchange(aFactory, std::memory_order_acq_rel);
}

// ---- TzvBasewrapper ------------------------------------------------------------------------------------------------

int32_t TzvBasewrapper::LastError(TzvString& aText) {
  // Reading the text also empties it: a second call without a new error in between returns an
  // empty text. The clear gives the moved-from string a definite value.
  aText = std::move(fLastError);
  fLastError.clear();
  return zvS_OK;
}

int32_t TzvBasewrapper::QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  return QueryByGuid<IzvErrorInt>(this, aIID, aInterface);
}

// To be called from inside a catch block only: the bare throw raises the current exception again
// to find out its type, and with none active it would end the program. The first matching handler
// decides, and what() is read as UTF-8.
TzvString TzvBasewrapper::CurrentExceptionText() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return zvUtf8ToString(e.what());
  } catch (...) {
    return u"Unknown exception";
  }
}


// ---- TzvServerEngineWrapper ----------------------------------------------------------------------------------------

int32_t TzvServerEngineWrapper::GetSession(const TzvString& aUserName, const TzvString& aPassword, int32_t aTimeout,
                                           TzvRef<IzvSession>& aSession, int32_t& aResult) {
  // Cleared before the call, so the host never keeps an old session after a failure. An engine
  // error goes to aResult with its text in fLastError; on success the new wrapper takes over the
  // session and frees it in its destructor.
  aSession = nullptr;
  return Safecall([&] {
    TzvAbstractSession* session = nullptr;
    // The session is opened as the program's own version, so that version-aware writers take the current forms.
    const TzvResult r =
        fServerEngine->SessionOpenEx(session, aUserName, aPassword, TzvString(), TimeoutOf(aTimeout), zvcZorvaneVersion);
    aResult = r;
    if (r != 0) {
      fLastError = zvGetErrorString(r);
      return;
    }
    aSession = zvNew<TzvInterfacedSession>(session);
  });
}

int32_t TzvServerEngineWrapper::GetADOInterface(TzvRef<IzvInterface>& aInterface, int32_t& aResult) {
  aInterface = nullptr;
  return Safecall(
      [&] {
        // The hook is copied to a local variable so that the test and the call use the same
        // pointer. Without a hook the call still succeeds, with a nil interface.
        if (TzvGetADOInterfaceHook hook = zvGetADOInterfaceHook; hook != nullptr) hook(aInterface);
        aResult = 0;
      },
      false);
}

int32_t TzvServerEngineWrapper::QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  return QueryByGuid<IzvServerEngine, IzvErrorInt>(this, aIID, aInterface);
}

// ---- TzvInterfacedSession ------------------------------------------------------------------------------------------

TzvInterfacedSession::~TzvInterfacedSession() {
  if (fSession != nullptr) fSession->Free();
}

// Returns zvS_OK in all cases, so the host has to look at aResult: -1 means an exception, whose
// text is in fLastError, and other non-zero values are engine codes set by aCall itself.
template <class F> int32_t TzvInterfacedSession::ResultCall(int32_t& aResult, F&& aCall) {
  try {
    aCall();
  } catch (...) {
    fLastError = CurrentExceptionText();
    aResult = -1;
  }
  return zvS_OK;
}

// The modes and the time-out are converted inside the lambda, so a bad value ends up as aResult
// -1. The alias name is handed to the new wrapper, which returns it from DatabaseName.
int32_t TzvInterfacedSession::DatabaseByName(const TzvString& aAliasName, int16_t aOpenMode, int16_t aShareMode,
                                             int32_t aTimeout, TzvRef<IzvDatabase>& aDatabase, int32_t& aResult) {
  aDatabase = nullptr;
  return ResultCall(aResult, [&] {
    const TzvOpenMode openMode = OpenModeOf(aOpenMode);
    const TzvShareMode shareMode = ShareModeOf(aShareMode);
    TzvAbstractDatabase* database = nullptr;
    const TzvResult r =
        fSession->DatabaseOpen(database, u"Name", aAliasName, nullptr, openMode, shareMode, TimeoutOf(aTimeout));
    aResult = r;
    if (r != 0) {
      fLastError = zvGetErrorString(r);
      return;
    }
    aDatabase = zvNew<TzvInterfacedDatabase>(database, aAliasName);
  });
}

int32_t TzvInterfacedSession::AliasCount(int32_t& aCount, int32_t& aResult) {
  return ResultCall(aResult, [&] {
    TzvStringList aliases(true);
    fSession->AliasGetList(aliases);
    aCount = aliases.Count();
    aResult = 0;
  });
}

// The alias list is fetched anew on each call, so an index based on an earlier AliasCount fits
// only while the aliases stay unchanged.
int32_t TzvInterfacedSession::AliasName(int32_t aIndex, TzvString& aName, int32_t& aResult) {
  return ResultCall(aResult, [&] {
    TzvStringList aliases(true);
    fSession->AliasGetList(aliases);
    // The entry's text is checked first: an index outside the list raises the list's index error.
    const TzvString& text = aliases.Get(aIndex);
    auto* alias = dynamic_cast<TzvAliasDescriptor*>(aliases.Objects(aIndex));
    // An entry without an alias descriptor falls back to its list text. The name is copied into
    // aName here, before the list that text refers to goes out of scope.
    aName = alias != nullptr ? alias->adAlias : text;
    aResult = 0;
  });
}

int32_t TzvInterfacedSession::QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  return QueryByGuid<IzvSession, IzvErrorInt>(this, aIID, aInterface);
}

// ---- TzvInterfacedDatabase -----------------------------------------------------------------------------------------

TzvInterfacedDatabase::~TzvInterfacedDatabase() {
  if (fDatabase != nullptr) fDatabase->Free();
}

int32_t TzvInterfacedDatabase::DatabaseName(TzvString& aName) {
  return Safecall([&] { aName = fDatabaseName; }, false);
}

int32_t TzvInterfacedDatabase::TableCount(int32_t& aCount) {
  return Safecall([&] {
    TzvStringList tables;
    fDatabase->TableGetList(tables);
    aCount = tables.Count();
  });
}

// Like AliasName, this works on a freshly fetched list, so positions can shift between calls when
// tables are added or dropped.
int32_t TzvInterfacedDatabase::TableName(int32_t aIndex, TzvString& aName) {
  return Safecall([&] {
    TzvStringList tables;
    fDatabase->TableGetList(tables);
    aName = tables.Get(aIndex);
  });
}

int32_t TzvInterfacedDatabase::GetTable(const TzvString& aTableName, const TzvString& aPassword, int16_t aOpenMode,
                                        int16_t aShareMode, int32_t aTimeout, TzvRef<IzvCursor>& aCursor,
                                        int32_t& aResult) {
  aCursor = nullptr;
  return Safecall([&] {
    // All three arguments are converted before the cursor is opened, so a bad one leaves nothing
    // to release.
    const TzvOpenMode openMode = OpenModeOf(aOpenMode);
    const TzvShareMode shareMode = ShareModeOf(aShareMode);
    const uint32_t timeout = TimeoutOf(aTimeout);
    TzvAbstractCursor* cursor = nullptr;
    const TzvResult r = fDatabase->CursorOpen(cursor, aTableName, aPassword, openMode, shareMode, timeout, TzvString(),
                                              -1, false, {}, 500, nullptr);
    if (r != 0) {
      aResult = r;
      fLastError = zvGetErrorString(r);
      return;
    }
    // aResult becomes 0 only after the wrapping has worked; a missing factory raises here, with
    // the cursor already freed by WrapCursor.
    aCursor = WrapCursor(cursor);
    aResult = 0;
  });
}

int32_t TzvInterfacedDatabase::ExecuteQuery(const TzvString& aQuery, int32_t aTimeout, TzvRef<IzvCursor>& aCursor,
                                            int32_t& aResult) {
  aCursor = nullptr;
  return Safecall([&] {
    const uint32_t timeout = TimeoutOf(aTimeout);
    TzvAbstractCursor* cursor = nullptr;
    TzvStatementExecDirectPhase phase{};
    const TzvResult r = fDatabase->StatementExecDirect(timeout, TzvStatementType::stQuery, aQuery, nullptr, {},
                                                       nullptr, cursor, TzvOpenMode::omReadWrite, nullptr, nullptr,
                                                       phase);
    if (r != 0) {
      // A failed statement may still have produced a cursor. It isn't passed to the host, so it
      // has to be freed here.
      if (cursor != nullptr) cursor->Free();
      aResult = r;
      fLastError = zvGetErrorString(r);
      return;
    }
    // A statement without a result set hands the host a nil cursor.
    aCursor = WrapCursor(cursor);
    aResult = 0;
  });
}

int32_t TzvInterfacedDatabase::QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  return QueryByGuid<IzvDatabase, IzvErrorInt>(this, aIID, aInterface);
}

// ---- TzvDummyDebug -------------------------------------------------------------------------------------------------

int32_t TzvDummyDebug::QueryInterface(const TzvGuid& aIID, TzvRef<IzvInterface>& aInterface) {
  // Answers to the debug interface and the common identity, but unlike the other wrappers not to
  // IzvErrorInt.
  return QueryByGuid<IzvInterOpDebug>(this, aIID, aInterface);
}
