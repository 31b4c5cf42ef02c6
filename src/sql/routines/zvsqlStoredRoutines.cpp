// Stored procedures and functions: CREATE (checks, the right to define routines, storing the node tree), the stored
// forms, and running a routine in a context of its own.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "zvllStreams.h"
#include "zvllSysUtils.h"
#include "zvsdCursor.h"
#include "zvsdDatabase.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlBlock.h"
#include "zvsqlCondExp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDML.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlFunctionCall.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProcStatements.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlStream.h"
#include "zvsqlSystemTables.h"
#include "zvsqlTableExpQuery.h"
#include "zvsqlTableExpSelect.h"
#include "zvsqlTableProxy.h"
#include "zvsrSecurityMonitorLogIn.h"

namespace {

std::atomic<int32_t> gRoutineNestingLimit{zvSqlDefaultRoutineNestingLimit};
// Counts the routine calls now active on this thread. TzvSqlRoutineNesting raises and lowers it,
// so parallel sessions on other threads do not use up each other's levels.
thread_local int32_t tRoutineDepth = 0;
// The frame address of the outermost routine call of the thread and the lowest one seen below it (the stack grows
// down on every platform this runs on).
thread_local uintptr_t tOutermostFrame = 0;
// Within one outermost call this value can only fall. It keeps the lowest frame seen even after
// the inner calls have returned, and is reset when the next outermost call starts.
thread_local uintptr_t tDeepestFrame = 0;

// Name of the extra local through which a function's block hands back its value: AddOwnLocals
// defines it and EvaluateBody reads it after the block has run.
constexpr const char16_t* cResultLocal = u"$$RESULT$$";

// The dictionary of aDatabase, locked while the guard lives.
class TzvRoutineDictionaryLock {
public:
  // The check comes before Lock, so a failed construction leaves nothing locked; the destructor
  // does not run for an object whose constructor threw.
  explicit TzvRoutineDictionaryLock(TzvSqlDatabaseProxy* aDatabase)
      : fDictionary(aDatabase != nullptr ? aDatabase->PsmDictionary() : nullptr) {
    if (fDictionary == nullptr) throw EzvInternalSQLException(u"No stored-module dictionary for this database");
    fDictionary->Lock();
  }
  ~TzvRoutineDictionaryLock() { fDictionary->Unlock(); }
  // A copy would unlock the same dictionary a second time, so the guard can be neither copied nor
  // assigned.
  TzvRoutineDictionaryLock(const TzvRoutineDictionaryLock&) = delete;
  TzvRoutineDictionaryLock& operator=(const TzvRoutineDictionaryLock&) = delete;
  TzvSqlPSMDictionary* operator->() const noexcept { return fDictionary; }

private:
  TzvSqlPSMDictionary* fDictionary;
};

// Puts a proxy's default database name back when the routine run ends, also on failure.
class TzvDefaultDatabaseKeeper {
public:
  // A nil proxy is accepted and makes the guard do nothing. Create it before the body runs,
  // because the name to restore is read here.
  explicit TzvDefaultDatabaseKeeper(TzvSqlDatabaseProxy* aProxy)
      : fProxy(aProxy), fSaved(aProxy != nullptr ? aProxy->DefaultDatabaseStr() : TzvString()) {}
  ~TzvDefaultDatabaseKeeper() {
    if (fProxy != nullptr) fProxy->SetDefaultDatabaseStr(fSaved);
  }
  TzvDefaultDatabaseKeeper(const TzvDefaultDatabaseKeeper&) = delete;
  TzvDefaultDatabaseKeeper& operator=(const TzvDefaultDatabaseKeeper&) = delete;

private:
  TzvSqlDatabaseProxy* fProxy;
  TzvString fSaved;
};

// A new descriptor for a stored locale id; nil for 0.
std::unique_ptr<TzvLocaleDescriptor> zvLocaleForId(uint32_t aLocale) {
  if (aLocale == 0) return nullptr;
  auto locale = std::make_unique<TzvLocaleDescriptor>(nullptr);
  locale->SetLocale(aLocale);
  return locale;
}

// The parameters in the order both stored forms share, with or without the mode (functions store none).
void zvWriteParms(TzvSqlPSMWriter& aStream, const std::vector<TzvSqlParmDef*>& aParms, bool aWithMode) {
  // The count goes first because zvReadParms needs it to know how many parameters follow. Default
  // values are not part of the stored form; the reader gives each parameter a Null default
  // instead.
  aStream.WriteInt(static_cast<int32_t>(aParms.size()));
  for (const TzvSqlParmDef* parm : aParms) {
    aStream.WriteLString(parm->Name);
    aStream.WriteInt(static_cast<int32_t>(parm->FieldType));
    aStream.WriteInt(parm->Size);
    aStream.WriteInt(parm->Decimals);
    // Writer and reader must pass the same aWithMode. Were they to differ, the reader would take
    // the mode for the start of the next string, or the other way round, and each later field
    // would shift.
    if (aWithMode) aStream.WriteInt(static_cast<int32_t>(parm->Mode));
    aStream.WriteLString(parm->CharacterSet);
    aStream.WriteLString(parm->CollationName);
    aStream.WriteInt(parm->LocaleNumber);
    aStream.WriteInt(parm->CodePage);
  }
}

// A stored ordinal, checked against the last value of its enumeration.
template <class E> E zvReadOrdinal(TzvSqlPSMReader& aStream, E aLast, const char16_t* aWhat) {
  // Both ends are inclusive: 0 and the ordinal of aLast pass, -1 and aLast + 1 are refused. The
  // check is made on the integer, before the cast, so a damaged stream cannot yield a value
  // outside the enumeration. When an enumeration grows at its end, the aLast passed by the callers
  // must move with it.
  const int32_t value = aStream.ReadInt();
  if (value < 0 || value > static_cast<int32_t>(aLast))
    TzvSqlPSMReader::RaiseInvalid(zvFormat(u"%s %d out of range", {TzvString(aWhat), value}));
  return static_cast<E>(value);
}

// Counterpart of zvWriteParms. It adds to the routine's parameter list through AddParam and does
// not empty the list first.
void zvReadParms(TzvSqlPSMReader& aStream, TzvSqlCreateRoutine& aRoutine, bool aWithMode) {
  // Each parameter takes at least its four integers, two empty strings' lengths and its name's length.
  const int32_t count = aStream.ReadCount(aWithMode ? 36 : 32);
  for (int32_t i = 0; i < count; ++i) {
    // Each field is read into a local of its own, in stream order. Reading inside the argument
    // list of AddParam would not do, since C++ leaves the order in which arguments are evaluated
    // open.
    const TzvString name = aStream.ReadLString();
    const TzvFieldType type = zvReadOrdinal(aStream, TzvFieldType::zvtRefNr, u"field type");
    const int32_t size = aStream.ReadInt();
    const int32_t decimals = aStream.ReadInt();
    const TzvSqlParmMode mode =
        aWithMode ? zvReadOrdinal(aStream, TzvSqlParmMode::pmInOut, u"parameter mode") : TzvSqlParmMode::pmIn;
    const TzvString characterSet = aStream.ReadLString();
    const TzvString collation = aStream.ReadLString();
    const int32_t locale = aStream.ReadInt();
    const int32_t codePage = aStream.ReadInt();
    // AddParam takes decimals before size, while the stream holds size before decimals. Both are
    // int32_t, so swapping them would compile without a word.
    aRoutine.AddParam(name, type, decimals, size, characterSet, codePage, collation, locale, mode,
                      TzvSqlDefaultType::dtNull, nullptr);
  }
}

// Reads just the two characteristics that procedures and functions both store. A function's
// deterministic flag follows them in the stream and is read by its own LoadFromStream.
void zvReadCharacteristics(TzvSqlPSMReader& aStream, TzvSqlRoutineCharacteristics& aCharacteristics) {
  aCharacteristics.NullBehavior =
      zvReadOrdinal(aStream, TzvSqlNullBehavior::nbCalledWithNulls, u"null behaviour");
  aCharacteristics.SqlAccess = zvReadOrdinal(aStream, TzvSqlAccessIndicator::saModifiesData, u"SQL access");
}

// A run's own context: the caller's database proxy and start time, aLocale for string literals.
std::unique_ptr<TzvSqlContext> zvRoutineContext(TzvSqlContext* aCaller, TzvSqlDatabaseProxy* aFallback,
                                                 TzvLocaleDescriptor* aLocale) {
  // A caller's proxy wins even when the routine has a database of its own; the fallback counts
  // only when there is no caller. Taking over the caller's start time lets the body see the same
  // current time as the statement that called it.
  TzvSqlDatabaseProxy* proxy = aCaller != nullptr ? aCaller->DatabaseProxy() : aFallback;
  return std::make_unique<TzvSqlContext>(proxy, aCaller != nullptr ? aCaller->StartDateTime() : zvNow(), aLocale);
}

// A text argument of a numeric parameter must read as a number of that kind. The value is kept as given (numbers
// of other kinds are stored as evaluated); a text that does not convert fails here, at the call, as an SQL error
// with the conversion's own text ("'-' is not a valid integer value", the same as CAST of that text), instead of
// escaping later from the body as a foreign exception. An OUT parameter's incoming value is never read.
void zvCheckTextArgument(const TzvSqlParmDef& aParm, const TzvVariant& aValue) {
  // Values that are not text, parameters that are not numeric and OUT parameters pass unchecked.
  if (!aValue.IsText() || !IsNumericType(aParm.FieldType) || aParm.Mode == TzvSqlParmMode::pmOut) return;
  const TzvString text = aValue.VarType() == zvVarOleStr ? aValue.AsOleStr() : zvVarToOleStr(aValue);
  // The conversions are done for their failure alone and their results are dropped. The
  // non-integer branch uses invariant format settings, so whether a text is accepted does not
  // depend on the machine's regional settings.
  try {
    if (IsIntType(aParm.FieldType))
      zvStrToInt64(text);
    else
      zvTextToFloat(text, zvInvariantFormatSettings());
  } catch (const EConvertError& e) {
    throw EzvInternalSQLException(e.Message());
  }
}

// Sets each parameter's local from the argument list (nil: nothing); answers whether an argument is Null. With
// aLocales the first parameter that declares a locale gives the locale of its value and of every later one.
bool zvSetArguments(TzvSqlContext& aContext, const std::vector<TzvSqlParmDef*>& aParms, IzvVariantList* aArgs,
                    std::unique_ptr<TzvLocaleDescriptor>* aLocales) {
  // Without a list the locals stay as DefineLocals left them. The answer is false, so a function
  // with null-on-null behaviour still runs its body.
  if (aArgs == nullptr) return false;
  bool anyNull = false;
  TzvLocaleDescriptor* locale = nullptr;
  for (size_t i = 0; i < aParms.size(); ++i) {
    TzvVariant value;
    // Arguments belong to parameters by position, not by name.
    aArgs->GetValue(static_cast<int32_t>(i), value);
    // The search stops at the first parameter with a locale. With three parameters where the
    // second and third declare one, the first value is set without a locale and the second and
    // third both use the locale of the second. The descriptor belongs to the caller's aLocales,
    // which has to outlive the values' use.
    if (aLocales != nullptr && locale == nullptr && aParms[i]->LocaleNumber != 0) {
      *aLocales = zvLocaleForId(static_cast<uint32_t>(aParms[i]->LocaleNumber));
      locale = aLocales->get();
    }
    // Finding a Null does not end the loop. The remaining arguments are still checked and set, so
    // a text that is not a number fails the call even when an earlier argument is Null and the
    // body would be skipped.
    anyNull = anyNull || value.IsNull() || value.IsEmpty();
    zvCheckTextArgument(*aParms[i], value);
    aContext.SetValue(aParms[i]->Name, value, locale);
  }
  return anyNull;
}

// A routine is stored only when its tree reads back: a node class without a stream form fails here, at CREATE, and
// not at every later call.
void zvCheckStoredFormReads(const TzvSqlNode& aRoutine) {
  // The trial takes the same path as a real load: the node is written with its class to memory and
  // read back. Whatever either step throws reaches the caller before StoreProcedure or
  // StoreGlobalFunction is called, so nothing has been stored by then.
  TzvMemoryStream stream;
  TzvSqlPSMWriter writer(stream);
  writer.WriteNode(aRoutine);
  // Writing leaves the position at the end of the stream; without this step the reader would find
  // nothing to read.
  stream.SetPosition(0);
  TzvSqlPSMReader reader(stream);
  // The copy is read without an owner, so it has to be freed here.
  reader.ReadNode(nullptr)->Free();
}

void zvRaiseNoBody(const TzvString& aName) {
  throw EzvSqlPSMException(zvFormat(u"Routine \"%s\" has no body to run", {aName}));
}

// The text a function returning a query answers as a value: the marker and the cursor's handle in at least eight
// upper-case hexadecimal digits. The handle is the one clients see; it is withdrawn when the cursor goes.
constexpr const char16_t* cEncapsulatedCursor = u"$$ENCAPSULATED$$CURSOR";
constexpr int32_t cEncapsulatedCursorSize = 40;

TzvString zvEncapsulatedCursorText(TzvSqlTableProxy* aCursor) {
  // A missing proxy or cursor gives handle 0, which prints as 00000000.
  const uint32_t handle = aCursor != nullptr && aCursor->Cursor() != nullptr ? aCursor->Cursor()->RemoteID() : 0;
  char digits[16];
  // A 32-bit handle never needs more than eight digits, so with the closing zero nine of the
  // sixteen characters are used. Handle 42, for example, becomes 0000002A.
  std::snprintf(digits, sizeof digits, "%08X", handle);
  return cEncapsulatedCursor + zvUtf8ToString(digits);
}

// Frees a result cursor a body handed back (nil does nothing).
void zvFreeRoutineCursor(TzvSqlTableProxy*& aCursor) noexcept {
  // The caller's pointer is set to nil before the cursor is freed, so a second call for the same
  // variable does nothing and no dangling pointer stays behind.
  TzvSqlTableProxy* cursor = aCursor;
  aCursor = nullptr;
  if (cursor != nullptr) cursor->Free();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Nesting

int32_t zvSqlRoutineNestingLimit() noexcept { return gRoutineNestingLimit.load(std::memory_order_relaxed); }

// The smallest limit is 1, since with 0 not even an outermost routine call could start. The new
// limit holds for all threads and is looked at when a routine starts; calls already running are
// not stopped by a lower one.
void zvSqlSetRoutineNestingLimit(int32_t aLevels) {
  if (aLevels < 1) throw ERangeError(u"Range check error");
  // Relaxed order is enough because no other data is published together with the limit.
  gRoutineNestingLimit.store(aLevels, std::memory_order_relaxed);
}

int32_t zvSqlRoutineNestingDepth() noexcept { return tRoutineDepth; }

// The number of bytes of stack between the outermost routine call and the deepest one, 0 as long
// as the thread has run none. With frames at 0x7000 and 0x6C00 the answer is 0x400, that is 1024.
// The value stays readable after the outermost call has returned, until the next one resets it.
int64_t zvSqlRoutineStackSpan() noexcept {
  return tOutermostFrame == 0 ? 0 : static_cast<int64_t>(tOutermostFrame - tDeepestFrame);
}

// Each run of a routine body holds one of these objects on its stack. With a limit of 3, calls
// entering at depth 0, 1 and 2 pass and the one entering at depth 3 is refused. The refusal comes
// before the depth is raised, and as the destructor does not run after it, the count stays
// balanced.
TzvSqlRoutineNesting::TzvSqlRoutineNesting() {
  const int32_t limit = zvSqlRoutineNestingLimit();
  if (tRoutineDepth >= limit)
    throw EzvSqlPSMException(zvFormat(u"Routine calls nested deeper than %d levels", {limit}));
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Depth 0 means a new outermost call, so both marks start again from its frame and the span of
  // an earlier call is forgotten.
  if (tRoutineDepth == 0) tOutermostFrame = tDeepestFrame = frame;
  if (frame < tDeepestFrame) tDeepestFrame = frame;
  ++tRoutineDepth;
}

TzvSqlRoutineNesting::~TzvSqlRoutineNesting() { --tRoutineDepth; }

// ---------------------------------------------------------------------------------------------------------------
// Rights

void zvSqlCheckRoutineDefinitionRight(TzvSqlDatabaseProxy* aDatabase) {
  // A session without security has no users to ask, so there everybody may define routines.
  if (!zvSqlSessionHasSecurity(aDatabase)) return;
  TzvRef<IzvLoggedInUser46000> user = zvSqlSessionUser(aDatabase);
  TzvSqlAbstractDatabase* database = aDatabase->ServerDatabase();
  const TzvString alias = database != nullptr ? database->Alias() : TzvString();
  bool allowed = false;
  // An error while asking for the user's rights counts as a refusal, so the statement fails with
  // the insufficient-rights error and not with the one raised inside. A session without a user is
  // refused as well.
  try {
    allowed = user && (user->GetIsAdmin() || user->GetHasAdminAccess2(alias, TzvString()));
  } catch (const EzvBaseException&) {
    allowed = false;
  }
  if (!allowed) throw EzvSqlException(zvrcInsufficientTableRights);
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCreateRoutine

TzvString zvSqlTokenOrText(PTokenRecord aToken, const TzvString& aText) {
  return aToken != nullptr ? TokenToStrStripQ(aToken) : aText;
}

void zvSqlSetTokenOrText(PTokenRecord& aToken, TzvString& aText, const TzvString& aNew) {
  // Setting the name it already has keeps the token. Any other name is stored as text and the
  // token is dropped; otherwise zvSqlTokenOrText would go on answering the old name.
  if (aNew == zvSqlTokenOrText(aToken, aText)) return;
  aText = aNew;
  aToken = nullptr;
}

TzvString TzvSqlCreateRoutine::DatabaseNameStr() const { return zvSqlTokenOrText(FDatabaseName, FDatabaseNameStr); }

void TzvSqlCreateRoutine::SetDatabaseNameStr(const TzvString& aText) {
  zvSqlSetTokenOrText(FDatabaseName, FDatabaseNameStr, aText);
}

// The block is told as well, because its statements open their tables through their own database.
// The value and query bodies of a function are not reached from here; RunQueryBody sets the
// database of a query itself.
void TzvSqlCreateRoutine::SetDatabase(TzvSqlDatabaseProxy* aDatabase) {
  TzvSqlAbstractFunc::SetDatabase(aDatabase);
  if (FBlock != nullptr) FBlock->SetDatabase(aDatabase);
}

// The definitions a run's context needs as variables: parameters first, then the DECLAREs found in
// the block, then what the subclass adds. The list is built once and kept, and it holds bare
// pointers to definitions owned elsewhere, so ClearLocals must be called when those definitions go
// or change.
const std::vector<std::pair<TzvString, TzvSqlParmDef*>>& TzvSqlCreateRoutine::Locals() {
  if (FLocalsBuilt) return FLocals;
  // The list is put together on the side and moved in at the end. If the traversal throws, FLocals
  // stays empty and the next call starts afresh.
  std::vector<std::pair<TzvString, TzvSqlParmDef*>> list;
  const auto add = [&list](TzvSqlParmDef* aDef) {
    for (const auto& entry : list)
      if (zvSameTextAscii(entry.first, aDef->Name)) return; // the first definition of a name wins
    list.emplace_back(aDef->Name, aDef);
  };
  // Parameters go in before the declarations, so a DECLARE that repeats a parameter's name adds
  // nothing and the name keeps meaning the parameter.
  for (TzvSqlParmDef* parm : FParmList)
    add(parm);
  if (FBlock != nullptr)
    FBlock->Traverse(
        [&](TzvSqlNode* aNode, void*) {
          if (auto* declare = dynamic_cast<TzvSqlDECLAREStatement*>(aNode))
            for (TzvSqlParmDef* local : declare->FLocalList)
              add(local);
        },
        nullptr, false);
  AddOwnLocals(list);
  FLocals = std::move(list);
  FLocalsBuilt = true;
  return FLocals;
}

void TzvSqlCreateRoutine::ClearLocals() noexcept {
  FLocals.clear();
  FLocalsBuilt = false;
}

// Checks shared by CREATE PROCEDURE and CREATE FUNCTION, made before the database is looked up.
// They compare what the body contains with the SQL access the routine declares; aWhat names the
// statement in the first message.
void TzvSqlCreateRoutine::CheckDefinition(const char16_t* aWhat) {
  if (zvSqlNoProcessingCounter() > 0)
    throw EzvInternalSQLException(TzvString(aWhat) + u" not supported in no processing mode");
  const TzvSqlAccessIndicator access = FCharacteristics.SqlAccess;
  if (access == TzvSqlAccessIndicator::saNoSQL && !FCharacteristics.IsCLR)
    throw EzvInternalSQLException(TzvString(u"Only CLR routines may specify NO SQL as SQL-data access indication"));
  bool modifies = false;
  bool reads = false;
  // The walk only collects two flags and the verdict falls afterwards. A body that both changes
  // and reads data without the right indication therefore gets the message about changes, whatever
  // the order of its statements.
  Traverse(
      [&](TzvSqlNode* aNode, void*) {
        if (dynamic_cast<TzvSqlINSERT*>(aNode) != nullptr || dynamic_cast<TzvSqlUPDATE*>(aNode) != nullptr ||
            dynamic_cast<TzvSqlDELETE*>(aNode) != nullptr)
          modifies = true;
        else if (aNode->IsSelectNode())
          reads = true;
      },
      nullptr, true);
  if (modifies && access != TzvSqlAccessIndicator::saModifiesData)
    throw EzvInternalSQLException(TzvString(u"Only routines with MODIFIES SQL DATA in their SQL-data access indicator "
                                            u"may invoke INSERT, UPDATE, DELETE or SELECT INTO"));
  // MODIFIES SQL DATA includes reading, so a SELECT passes with either of the two indications.
  if (reads && access != TzvSqlAccessIndicator::saReadsData && access != TzvSqlAccessIndicator::saModifiesData)
    throw EzvInternalSQLException(
        TzvString(u"Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may invoke SELECT"));
}

// The database the routine is to be stored in: the node's own database, or else the context's, is
// asked for the one named in the statement. The right to define routines is checked against that
// target and not against the session's current database.
TzvSqlDatabaseProxy* TzvSqlCreateRoutine::TargetDatabase(TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(u"Routine definition without a database");
  TzvSqlDatabaseProxy* target = own->GetDatabase(DatabaseNameStr());
  if (target == nullptr) throw EAssertionFailed(u"Routine definition without a target database");
  zvSqlCheckRoutineDefinitionRight(target);
  return target;
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCREATEPROC

TzvSqlCREATEPROC::~TzvSqlCREATEPROC() { ClearLocals(); }

TzvString TzvSqlCREATEPROC::ProcNameStr() const { return zvSqlTokenOrText(FProcName, FProcNameStr); }

void TzvSqlCREATEPROC::SetProcNameStr(const TzvString& aText) { zvSqlSetTokenOrText(FProcName, FProcNameStr, aText); }

void TzvSqlCREATEPROC::SetDefaultStringLocaleId(uint32_t aLocale) { FDefaultStringLocale = zvLocaleForId(aLocale); }

// Runs CREATE PROCEDURE, or ALTER PROCEDURE when IsAlter is set. The output parameters are left
// alone because the statement has no result set.
int32_t TzvSqlCREATEPROC::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  CheckDefinition(u"CREATE PROCEDURE");
  if (FCharacteristics.NullBehavior != TzvSqlNullBehavior::nbNone)
    throw EzvInternalSQLException(TzvString(u"Procedures may not specify a Null-call clause"));
  TzvSqlDatabaseProxy* target = TargetDatabase(aContext);
  const TzvString name = ProcNameStr();
  // The lock is held from the name checks to the end of the store, so two sessions that create the
  // same name under it cannot both find the name free.
  TzvRoutineDictionaryLock dictionary(target);
  // Procedures and functions share one set of names. This check holds for ALTER too, while an
  // existing procedure is an obstacle only to CREATE.
  if (dictionary->FunctionExists(name))
    throw EzvSqlPSMException(u"A function with the name %s already exists", {name});
  if (!IsAlter && dictionary->ProcedureExists(name))
    throw EzvSqlPSMException(u"A procedure with the name %s already exists", {name});
  // The session's locale for string literals becomes part of the procedure, so later runs read its
  // literals the same way whoever calls. It must be set before the trial below and the store, as
  // SaveToStream writes it; 0 stands for no locale.
  TzvLocaleDescriptor* locale = aContext->DefaultStringLiteralLocale();
  SetDefaultStringLocaleId(locale != nullptr ? locale->Locale() : 0);
  zvCheckStoredFormReads(*this);
  dictionary->StoredProcsResolver()->StoreProcedure(target, name, IsAlter, this, FSource, DescriptionStr());
  return 0;
}

// Runs the procedure in a new context that takes only the proxy and start time from the caller, so
// its variables are its own. Parameters travel in through zvSetArguments, and OUT and INOUT values
// travel back through the same list.
int32_t TzvSqlCREATEPROC::ExecuteBody(TzvSqlContext* aContext, IzvVariantList* aArgs, bool& aLiveResult,
                                      TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected) {
  aRecordsRead = 0;
  aRowsAffected = 0;
  if (FBlock == nullptr) zvRaiseNoBody(ProcNameStr());
  TzvSqlRoutineNesting nesting;
  std::unique_ptr<TzvSqlContext> context = zvRoutineContext(aContext, Database(), FDefaultStringLocale.get());
  // Created after the context, whose proxy it may need, and so destroyed before it: the default
  // database name is back in place before the context goes.
  TzvDefaultDatabaseKeeper keeper(Database() != nullptr ? Database() : context->DatabaseProxy());
  // The locals must be defined before zvSetArguments gives the parameters their values by name.
  context->DefineLocals(Locals());
  zvSetArguments(*context, FParmList, aArgs, nullptr);
  // The body is the outermost block of the new context: it runs under a main-block scope of its own.
  const int32_t result = FBlock->Execute(context.get(), aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  // Reached only when the block returns normally. An exception leaves the caller's arguments as
  // they were, whereas a non-zero result code still copies the values back.
  if (aArgs != nullptr)
    for (size_t i = 0; i < FParmList.size(); ++i)
      if (FParmList[i]->Mode != TzvSqlParmMode::pmIn)
        aArgs->SetValue(static_cast<int32_t>(i), context->GetValue(FParmList[i]->Name), nullptr);
  return result;
}

void TzvSqlCREATEPROC::Assign(const TzvSqlNode&) { RaiseNotImplemented(TzvString()); }

bool TzvSqlCREATEPROC::Equals(const TzvSqlNode*) const { RaiseNotImplemented(TzvString()); }

// The field order here is the stored format and has to match LoadFromStream step by step. The
// string locale stands right after the mark, before the name.
void TzvSqlCREATEPROC::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(zvSqlRoutineStreamMark);
  aStream.WriteInt(FDefaultStringLocale != nullptr ? static_cast<int32_t>(FDefaultStringLocale->Locale()) : 0);
  aStream.WriteLString(ProcNameStr());
  aStream.WriteWString(DescriptionStr());
  zvWriteParms(aStream, FParmList, true);
  if (FBlock != nullptr) {
    aStream.WriteNode(*FBlock);
  } else {
    // A routine without a body of its own (EXTERNAL NAME) stores an empty one.
    TzvSqlStatementBlock empty(const_cast<TzvSqlCREATEPROC*>(this));
    // LoadFromStream reads the block with ReadNodeAs, not with the optional form functions use, so
    // a node has to be in this place even when there is no body.
    aStream.WriteNode(empty);
  }
  aStream.WriteWString(FSource);
  aStream.WriteInt(static_cast<int32_t>(FCharacteristics.NullBehavior));
  aStream.WriteInt(static_cast<int32_t>(FCharacteristics.SqlAccess));
}

void TzvSqlCREATEPROC::LoadFromStream(TzvSqlPSMReader& aStream) {
  StreamVersion = aStream.ReadInt();
  // Streams of version 1 have no locale field, so reading one there would swallow the start of the
  // name. They get 0, which means no locale of their own.
  SetDefaultStringLocaleId(static_cast<uint32_t>(aStream.Version() > 1 ? aStream.ReadInt() : 0));
  SetProcNameStr(aStream.ReadLString());
  SetDescriptionStr(aStream.ReadWString());
  zvReadParms(aStream, *this, true);
  // The old block is freed before its pointer is overwritten, so loading into a node that already
  // has a body does not leak it.
  FreeChild(FBlock);
  FBlock = aStream.ReadNodeAs<TzvSqlStatementBlock>(this);
  FSource = aStream.ReadWString();
  zvReadCharacteristics(aStream, FCharacteristics);
}

// Gives the parameters' names without types or modes, for example CREATE PROCEDURE P(a, b) AS and
// the block. The text is for reading and cannot be parsed back into the same procedure.
TzvString TzvSqlCREATEPROC::ToString() const {
  TzvString text = u"CREATE PROCEDURE " + ProcNameStr() + u"(";
  for (size_t i = 0; i < FParmList.size(); ++i)
    text += (i > 0 ? u", " : u"") + FParmList[i]->Name;
  text += u") AS ";
  if (FBlock != nullptr) text += FBlock->ToString();
  return text;
}

// The routine node itself is visited first, then its block. Callbacks such as the one in
// CheckDefinition must therefore expect nodes that are not statements.
void TzvSqlCREATEPROC::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FBlock != nullptr) FBlock->Traverse(aCallback, aUserData, aIncludeNested);
}

bool TzvSqlCREATEPROC::RefersTo(const TzvString& aTableName) {
  return FBlock != nullptr && FBlock->RefersTo(aTableName);
}

bool TzvSqlCREATEPROC::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return FBlock != nullptr && FBlock->RefersTo2(aTableName, aColumnName);
}

bool TzvSqlCREATEPROC::Simplify(TzvSqlContext* aContext) { return FBlock != nullptr && FBlock->Simplify(aContext); }

void TzvSqlCREATEPROC::Unbind() {
  if (FBlock != nullptr) FBlock->Unbind();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlCREATEFUNC

TzvSqlCREATEFUNC::~TzvSqlCREATEFUNC() { Clear(); }

// Used by the destructor and before Assign and LoadFromStream fill the node anew. Name,
// description and return type are not reset here, because both of those methods set them right
// after. The cached locals go together with the definitions they point to.
void TzvSqlCREATEFUNC::Clear() {
  ReleaseResultTables();
  for (TzvSqlParmDef*& parm : FParmList)
    zvFreeAndNil(parm);
  FParmList.clear();
  ClearLocals();
  zvFreeAndNil(FResultDef);
  FreeChild(FBlock);
  FreeChild(FValueExp);
  FreeChild(FSelect);
  FSource.clear();
  FIsTableFunction = false;
  FCharacteristics = TzvSqlRoutineCharacteristics{};
}

// Adds the result variable with the function's return type. The definition is created once and
// then reused, so the return type must be final before Locals is first called; Clear frees it.
void TzvSqlCREATEFUNC::AddOwnLocals(std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList) {
  if (FResultDef == nullptr)
    FResultDef = new TzvSqlParmDef(cResultLocal, nullptr, TzvSqlDefaultType::dtNull, TzvSqlParmMode::pmOut, nullptr,
                                   TzvString(), 0, TzvString(), FReturnSize, FReturnDecimals, FReturnType);
  aList.emplace_back(cResultLocal, FResultDef);
}

// Decides by the body, not by the RETURNS clause. With a block, at least one RETURN is needed and
// each one found must carry a query: a RETURN with a query beside a RETURN with a value gives
// false, and so does a block without any RETURN.
bool TzvSqlCREATEFUNC::ReturnsTable() {
  if (FBlock == nullptr) return FSelect != nullptr;
  bool any = false;
  bool allQueries = true;
  FBlock->Traverse(
      [&](TzvSqlNode* aNode, void*) {
        if (auto* ret = dynamic_cast<TzvSqlRETURN*>(aNode)) {
          any = true;
          allQueries = allQueries && ret->FSelect != nullptr;
        }
      },
      nullptr, false);
  return any && allQueries;
}

// Checks that the body agrees with what the function declares. A single RETURN expression or query
// is compared directly; a block must contain a RETURN, each RETURN found must carry a value or a
// query, and together they must fit the RETURNS clause.
void TzvSqlCREATEFUNC::CheckBody() {
  const TzvString name = FuncNameStr();
  if (FBlock == nullptr) {
    if (FValueExp == nullptr && FSelect == nullptr) return; // EXTERNAL NAME keeps no body
    if (FIsTableFunction != (FSelect != nullptr))
      throw EzvSqlPSMException(u"Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement",
                               {name});
    return;
  }
  bool any = false;
  FBlock->Traverse(
      [&](TzvSqlNode* aNode, void*) {
        auto* ret = dynamic_cast<TzvSqlRETURN*>(aNode);
        if (ret == nullptr) return;
        any = true;
        if (ret->FCondExp == nullptr && ret->FSelect == nullptr)
          throw EzvSqlPSMException(u"Semantic error: Return of function \"%s\" must return a value", {name});
      },
      nullptr, false);
  if (!any) throw EzvSqlPSMException(u"Semantic error: Function \"%s\" must return a value", {name});
  // A function declared to return a table fails here as soon as one of its RETURNs gives a plain
  // value, since ReturnsTable then answers false.
  if (FIsTableFunction != ReturnsTable())
    throw EzvSqlPSMException(u"Semantic error on function \"%s\" : Type mismatch between RETURNS and RETURN statement",
                             {name});
  // Looks at the statements directly in the outer block. A query that stands there alone would
  // have nowhere to deliver its rows; one that writes into a target table is allowed.
  for (TzvSqlRootNode* statement : FBlock->StatementList()) {
    const auto* query = dynamic_cast<const TzvSqlTableExp*>(statement);
    const auto* select = dynamic_cast<const TzvSqlSELECT*>(statement);
    if ((query != nullptr && !query->IsSelectInto()) || (select != nullptr && select->TargetTablestr().empty()))
      throw EzvSqlPSMException(
            u"Semantic error on function \"%s\" : Stand-alone table expressions cannot appear in functions", {name});
  }
}

// Same order as for a procedure: definition checks, target and right, then the lock for name
// checks and store. CheckBody comes before the stream trial, so a wrong body is reported with its
// own message. ALTER is still refused when a procedure has the name.
int32_t TzvSqlCREATEFUNC::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  CheckDefinition(u"CREATE FUNCTION");
  TzvSqlDatabaseProxy* target = TargetDatabase(aContext);
  const TzvString name = FuncNameStr();
  TzvRoutineDictionaryLock dictionary(target);
  if (!IsAlter && dictionary->FunctionExists(name))
    throw EzvSqlPSMException(u"A function with the name %s already exists", {name});
  if (dictionary->ProcedureExists(name))
    throw EzvSqlPSMException(u"A procedure with the name %s already exists", {name});
  CheckBody();
  zvCheckStoredFormReads(*this);
  dictionary->StoredProcsResolver()->StoreGlobalFunction(target, name, IsAlter, this, FSource, DescriptionStr());
  return 0;
}

// Computes the function as a single value in a context whose locals and arguments are already set;
// GetValue and ExecuteBody prepare it. A block answers through the result variable, a value body
// directly, and a query as the text of its cursor.
void TzvSqlCREATEFUNC::EvaluateBody(TzvSqlContext* aContext, TzvVariant& aResult) {
  bool live = false;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0;
  int32_t affected = 0;
  // Holds a reference to the pointer, not a copy, so it sees the cursor that Execute stores there
  // later and frees it on each way out, exceptions included.
  struct TCursorGuard {
    TzvSqlTableProxy*& Cursor;
    ~TCursorGuard() { zvFreeRoutineCursor(Cursor); }
  } guard{cursor};
  // A function found for an expression comes without a database: its statements, and the subqueries in them or in
  // a value body, open their tables through the evaluation's database.
  if (Database() == nullptr && aContext->DatabaseProxy() != nullptr) SetDatabase(aContext->DatabaseProxy());
  if (FBlock != nullptr) {
    // The tree lives on between calls while each call brings a new context, so bindings of an
    // earlier run are dropped before the block is executed.
    FBlock->Unbind();
    const int32_t result = FBlock->Execute(aContext, live, cursor, read, affected);
    if (result != 0) throw EzvSqlDatabaseProxyException(result);
    aResult = aContext->GetValue(cResultLocal);
    return;
  }
  if (FValueExp != nullptr) {
    FValueExp->GetValue(aContext, aResult);
    return;
  }
  if (FSelect == nullptr) zvRaiseNoBody(FuncNameStr());
  // A query: the text of its cursor, which goes when the evaluation ends (the guard), so that a later use of the
  // handle is refused as an invalid handle.
  const int32_t result = RunQueryBody(aContext, live, cursor, read, affected);
  if (result != 0) throw EzvSqlDatabaseProxyException(result);
  aResult = TzvVariant(zvEncapsulatedCursorText(cursor));
}

int32_t TzvSqlCREATEFUNC::RunQueryBody(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                       int32_t& aRecordsRead, int32_t& aRowsAffected) {
  // The query opens its tables through the evaluation's database (a function found for an expression has none).
  if (FSelect->Database() != aContext->DatabaseProxy()) FSelect->SetDatabase(aContext->DatabaseProxy());
  return FSelect->Execute(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

// To an expression, a function that returns a query looks like a wide string holding the cursor
// text. The marker has 22 characters and the handle 8, so 30 of the declared 40 are used. The
// bodies must be in place before this call, because ReturnsTable inspects them.
void TzvSqlCREATEFUNC::DeclareCursorResult() {
  if (!ReturnsTable()) return;
  FReturnType = TzvFieldType::zvtWideString;
  FReturnSize = cEncapsulatedCursorSize;
  FReturnDecimals = 0;
}

// Called when a result cursor is destroyed by somebody else. It takes the cursor out of the list
// so that ReleaseResultTables does not touch it later; a cursor that is not in the list changes
// nothing.
void TzvSqlCREATEFUNC::ResultTableDestroyed(void* aData, TzvSqlTableProxy* aSender) {
  auto* self = static_cast<TzvSqlCREATEFUNC*>(aData);
  auto& tables = self->FResultTables;
  tables.erase(std::remove(tables.begin(), tables.end(), aSender), tables.end());
}

void TzvSqlCREATEFUNC::ReleaseResultTables() noexcept {
  std::vector<TzvSqlTableProxy*> tables;
  // Swapping the list out first keeps the loop independent of FResultTables, which may change
  // while the cursors are being freed.
  tables.swap(FResultTables);
  const TzvSqlDestroyNotification notification{&TzvSqlCREATEFUNC::ResultTableDestroyed, this};
  for (TzvSqlTableProxy* table : tables) {
    // The notification is withdrawn before Free, so the destruction does not call back into this
    // function. Only cursors that still belong to it are freed; one that has been given another
    // owner is just forgotten.
    table->RemoveDestroyNotifification(notification);
    if (table->Owner() == this) table->Free();
  }
}

// Runs the function as a source of rows for FROM and answers its open cursor. The cursor stays
// owned by this function and is listed in FResultTables, so it lives until Clear or until it is
// destroyed elsewhere. A body that is a plain value is refused.
TzvSqlTableProxy* TzvSqlCREATEFUNC::GetResultTable(TzvSqlContext* aContext, IzvVariantList* aArguments) {
  if (FBlock == nullptr && FSelect == nullptr) {
    if (FValueExp != nullptr) throw EzvInternalSQLException(TzvString(u"Invalid function call"));
    zvRaiseNoBody(FuncNameStr());
  }
  TzvSqlRoutineNesting nesting;
  // No caller is passed, so that the function's own database comes first and the context's only
  // after it, the reverse of GetValue and ExecuteBody. Locale and start time are then taken over
  // separately.
  std::unique_ptr<TzvSqlContext> context =
      zvRoutineContext(nullptr, Database() != nullptr ? Database() : aContext->DatabaseProxy(),
                       aContext != nullptr ? aContext->DefaultStringLiteralLocale() : nullptr);
  if (aContext != nullptr) context->SetStartDateTime(aContext->StartDateTime());
  TzvDefaultDatabaseKeeper keeper(context->DatabaseProxy());
  context->DefineLocals(Locals());
  zvSetArguments(*context, FParmList, aArguments, nullptr);
  bool live = false;
  TzvSqlTableProxy* cursor = nullptr;
  int32_t read = 0;
  int32_t affected = 0;
  try {
    int32_t result = 0;
    if (FBlock != nullptr) {
      FBlock->Unbind();
      result = FBlock->Execute(context.get(), live, cursor, read, affected);
    } else {
      result = RunQueryBody(context.get(), live, cursor, read, affected);
    }
    if (result != 0) throw EzvSqlDatabaseProxyException(result);
    if (cursor == nullptr)
      throw EzvSqlPSMException(zvFormat(u"Function \"%s\" returned no result set", {FuncNameStr()}));
    // Room for the entry is made while a failure still frees the cursor. The push_back further
    // down then needs no memory and cannot fail after the cursor has received its owner.
    FResultTables.reserve(FResultTables.size() + 1);
  } catch (...) {
    zvFreeRoutineCursor(cursor);
    throw;
  }
  // The result is read-only: a FROM item over a function is never a target of changes.
  cursor->SetOwner(this);
  cursor->SetIsReadOnly(true);
  // Lets the list follow cursors that are freed from outside. The pair given here must be the same
  // one ReleaseResultTables withdraws.
  cursor->AddDestroyNotifification({&TzvSqlCREATEFUNC::ResultTableDestroyed, this});
  FResultTables.push_back(cursor);
  return cursor;
}

// Evaluates one call within an expression. Unlike ExecuteBody and GetResultTable, it passes a
// locale holder to zvSetArguments, so a parameter's declared locale is used for the arguments.
void TzvSqlCREATEFUNC::GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult,
                                TzvSqlContext* aContext) {
  TzvSqlRoutineNesting nesting;
  std::unique_ptr<TzvSqlContext> context =
      zvRoutineContext(aContext, Database(), aContext != nullptr ? aContext->DefaultStringLiteralLocale() : nullptr);
  TzvDefaultDatabaseKeeper keeper(Database() != nullptr ? Database() : context->DatabaseProxy());
  context->DefineLocals(Locals());
  // Declared at this level because the descriptor has to live until the body has been evaluated.
  std::unique_ptr<TzvLocaleDescriptor> locale;
  const bool anyNull = zvSetArguments(*context, FParmList, aArgs, &locale);
  // With null-on-null behaviour one Null or empty argument is enough: the answer is Null and the
  // body does not run. With any other setting the body runs and sees the Null.
  if (anyNull && FCharacteristics.NullBehavior == TzvSqlNullBehavior::nbNullOnNull) {
    aResult = TzvVariant::Null();
    return;
  }
  EvaluateBody(context.get(), aResult);
}

// Runs the function like a procedure, with the cursor and row counts handed to the caller. A block
// or a query passes its own result code on; a value body returns its value as that code.
int32_t TzvSqlCREATEFUNC::ExecuteBody(TzvSqlContext* aContext, IzvVariantList* aArgs, bool& aLiveResult,
                                      TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  TzvSqlRoutineNesting nesting;
  std::unique_ptr<TzvSqlContext> context =
      zvRoutineContext(aContext, Database(), aContext != nullptr ? aContext->DefaultStringLiteralLocale() : nullptr);
  TzvDefaultDatabaseKeeper keeper(Database() != nullptr ? Database() : context->DatabaseProxy());
  context->DefineLocals(Locals());
  // zvSetArguments has to stand on the left of the condition: it also fills the locals. On the
  // right it would be skipped for functions without null-on-null behaviour, and their bodies would
  // run without arguments.
  if (zvSetArguments(*context, FParmList, aArgs, nullptr) &&
      FCharacteristics.NullBehavior == TzvSqlNullBehavior::nbNullOnNull) {
    // Since the body is skipped, a cursor the caller's variable still holds is freed and set to
    // nil, so it cannot pass for the result of this call.
    if (aCursor != nullptr) {
      aCursor->Free();
      aCursor = nullptr;
    }
    aLiveResult = false;
    return 0;
  }
  if (FBlock != nullptr) return FBlock->Execute(context.get(), aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  if (FSelect != nullptr) {
    aLiveResult = false;
    return RunQueryBody(context.get(), aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  }
  // A value body: the value as the result code.
  TzvVariant value;
  // Block and query have been dealt with above, so EvaluateBody takes the value branch here, or
  // raises the missing-body error. A value of 7 gives result code 7, and Null gives 0.
  EvaluateBody(context.get(), value);
  return value.IsNull() || value.IsEmpty() ? 0 : static_cast<int32_t>(zvVarToInt64(value));
}

// Makes this node a deep copy of another function. The type check comes before Clear, so an
// incompatible source leaves the node unchanged.
void TzvSqlCREATEFUNC::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlCREATEFUNC*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  SetFuncNameStr(source->FuncNameStr());
  SetDatabaseNameStr(source->DatabaseNameStr());
  SetDescriptionStr(source->DescriptionStr());
  FReturnType = source->FReturnType;
  FReturnDecimals = source->FReturnDecimals;
  FReturnSize = source->FReturnSize;
  FIsTableFunction = source->FIsTableFunction;
  // A function has one kind of body, so the first one found is copied. The clone gets this node as
  // its parent, not the source.
  if (source->FBlock != nullptr)
    FBlock = static_cast<TzvSqlStatementBlock*>(source->FBlock->Clone(this));
  else if (source->FValueExp != nullptr)
    FValueExp = static_cast<TzvSqlCondExp*>(source->FValueExp->Clone(this));
  else if (source->FSelect != nullptr)
    FSelect = static_cast<TzvSqlSELECT*>(source->FSelect->Clone(this));
  // Parameters are created anew because each function frees its own list. Their defaults become
  // Null, as they do when a function is loaded from a stream.
  for (const TzvSqlParmDef* parm : source->FParmList)
    AddParam(parm->Name, parm->FieldType, parm->Decimals, parm->Size, parm->CharacterSet, parm->CodePage,
             parm->CollationName, parm->LocaleNumber, parm->Mode, TzvSqlDefaultType::dtNull, nullptr);
  FSource = source->FSource;
  FCharacteristics = source->FCharacteristics;
}

// Compares names, the table flag, the bodies and the parameters in order. The sizes of the
// parameter lists are compared first, which is what allows the loop to index both lists with the
// same number.
bool TzvSqlCREATEFUNC::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlCREATEFUNC*>(aNode);
  if (other == nullptr || !zvSameTextAscii(FuncNameStr(), other->FuncNameStr()) ||
      !zvSameTextAscii(DatabaseNameStr(), other->DatabaseNameStr()) || FIsTableFunction != other->FIsTableFunction ||
      !NodesIdentical(FValueExp, other->FValueExp) || !NodesIdentical(FSelect, other->FSelect) ||
      !NodesIdentical(FBlock, other->FBlock) || FParmList.size() != other->FParmList.size())
    return false;
  for (size_t i = 0; i < FParmList.size(); ++i) {
    const TzvSqlParmDef* a = FParmList[i];
    const TzvSqlParmDef* b = other->FParmList[i];
    if (!zvSameTextAscii(a->Name, b->Name) || a->FieldType != b->FieldType || a->Size != b->Size ||
        a->Decimals != b->Decimals || a->Mode != b->Mode)
      return false;
  }
  return true;
}

// The field order is the stored format and must match LoadFromStream. Unlike a procedure, a
// function stores no string locale and no parameter modes, and its three body fields are optional
// nodes, so an absent body is recorded as such.
void TzvSqlCREATEFUNC::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteInt(zvSqlRoutineStreamMark);
  aStream.WriteLString(FuncNameStr());
  aStream.WriteWString(DescriptionStr());
  zvWriteParms(aStream, FParmList, false);
  aStream.WriteInt(static_cast<int32_t>(FReturnType));
  aStream.WriteInt(FReturnSize);
  aStream.WriteInt(FReturnDecimals);
  aStream.WriteNodeOpt(FBlock);
  aStream.WriteNodeOpt(FValueExp);
  aStream.WriteNodeOpt(FSelect);
  aStream.WriteWString(FSource);
  aStream.WriteInt(static_cast<int32_t>(FCharacteristics.NullBehavior));
  aStream.WriteInt(static_cast<int32_t>(FCharacteristics.SqlAccess));
  aStream.WriteBool(FCharacteristics.IsDeterministic);
}

// Clear comes first because zvReadParms adds to the list and the body pointers are overwritten
// below.
void TzvSqlCREATEFUNC::LoadFromStream(TzvSqlPSMReader& aStream) {
  Clear();
  StreamVersion = aStream.ReadInt();
  SetFuncNameStr(aStream.ReadLString());
  SetDescriptionStr(aStream.ReadWString());
  zvReadParms(aStream, *this, false);
  FReturnType = zvReadOrdinal(aStream, TzvFieldType::zvtRefNr, u"result type");
  FReturnSize = aStream.ReadInt();
  FReturnDecimals = aStream.ReadInt();
  FBlock = aStream.ReadNodeOptAs<TzvSqlStatementBlock>(this);
  FValueExp = aStream.ReadNodeOptAs<TzvSqlCondExp>(this);
  FSelect = aStream.ReadNodeOptAs<TzvSqlSELECT>(this);
  FSource = aStream.ReadWString();
  zvReadCharacteristics(aStream, FCharacteristics);
  FCharacteristics.IsDeterministic = aStream.ReadBool();
  // Comes last because it looks at the bodies just read. For a function returning a query it
  // replaces the stored return type with the cursor text's type.
  DeclareCursorResult();
}

TzvString TzvSqlCREATEFUNC::ToString() const { return u"TzvSqlCREATEFUNC.ToString - not impl"; }

void TzvSqlCREATEFUNC::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FBlock != nullptr) FBlock->Traverse(aCallback, aUserData, aIncludeNested);
  if (FValueExp != nullptr) FValueExp->Traverse(aCallback, aUserData, aIncludeNested);
  if (FSelect != nullptr) FSelect->Traverse(aCallback, aUserData, aIncludeNested);
}

// The body kinds are tried in the order block, value, query, and the first one present gives the
// answer. A function without a body refers to nothing.
bool TzvSqlCREATEFUNC::RefersTo(const TzvString& aTableName) {
  if (FBlock != nullptr) return FBlock->RefersTo(aTableName);
  if (FValueExp != nullptr) return FValueExp->RefersTo(aTableName);
  return FSelect != nullptr && FSelect->RefersTo(aTableName);
}

bool TzvSqlCREATEFUNC::Simplify(TzvSqlContext* aContext) {
  if (FBlock != nullptr) return FBlock->Simplify(aContext);
  if (FValueExp != nullptr) return FValueExp->Simplify(aContext);
  return FSelect != nullptr && FSelect->Simplify(aContext);
}

void TzvSqlCREATEFUNC::Unbind() {
  if (FBlock != nullptr) FBlock->Unbind();
  if (FValueExp != nullptr) FValueExp->Unbind();
  if (FSelect != nullptr) FSelect->Unbind();
}

// ---------------------------------------------------------------------------------------------------------------
// Loading procedures, functions in FROM

TzvSqlCREATEPROC* zvSqlLoadStoredProcedure(TzvSqlDatabaseProxy* aDatabase, const TzvString& aName,
                                           TzvSqlNode* aOwner) {
  // A database without a dictionary cannot hold procedures, so the caller gets the same kind of
  // message as for an unknown name.
  TzvSqlPSMDictionary* dictionary = aDatabase->PsmDictionary();
  if (dictionary == nullptr)
    throw EzvInternalSQLException(zvFormat(u"A stored procedure with the name %s does not exist", {aName}));
  TzvSqlRootNode* node = dictionary->StoredProcsResolver()->LoadProcedure(aDatabase, aName, false, aOwner);
  auto* proc = dynamic_cast<TzvSqlCREATEPROC*>(node);
  // A stored object that is not a procedure is freed here, and the caller gets nil instead of an
  // exception, so it has to test the result.
  if (proc == nullptr) node->Free();
  return proc;
}

void zvsqlRegisterStoredRoutines() {
  // The flag makes repeated calls harmless, also from several threads at once: the lookup is
  // registered a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    // TABLE(f(...)) in FROM: the database's resolver hub finds the function; only a stored function returning a table
    // serves (a built-in or scalar one is let go and refused by name).
    zvSqlSetFunctionLookup([](TzvSqlDatabaseProxy* aDatabase, const TzvString& aName, TzvSqlNode* aParent) -> TzvSqlNode* {
      TzvBaseSqlFunctionResolver* storage = nullptr;
      TzvSqlAbstractFunc* function = zvSqlFunctionHub(aDatabase)->LookupFunction(aName, aParent, storage);
      // Nil tells the caller that no function has this name, which differs from the exception
      // below for a function that exists but gives no table.
      if (function == nullptr) return nullptr;
      auto* stored = dynamic_cast<TzvSqlCREATEFUNC*>(function);
      if (stored == nullptr || !stored->ReturnsTable()) {
        // The function that was looked up has to be released before the throw, as nobody else
        // would do it. On success it is handed on without a release, which leaves that to the
        // receiver.
        TzvSqlAbstractFunc::Release(function);
        throw EzvInternalSQLException(zvFormat(u"Function \"%s\" does not return a table", {aName}));
      }
      return stored;
    });
  });
}
