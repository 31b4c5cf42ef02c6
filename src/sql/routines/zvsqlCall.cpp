// CALL of stored procedures (and the function-call form) and the LOG statement.
#include "zvllSysUtils.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlBase.h"
#include "zvsqlContext.h"
#include "zvsqlCreateRoutines.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlExceptions.h"
#include "zvsqlExprNode.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFunctionCall.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlProcStatements.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExpTableRef.h"
#include "zvsqlTableProxy.h"

namespace {

// The list owns its parameters. Clearing it at once keeps the freed pointers from being used
// again.
void zvFreeExecParms(std::vector<TzvSqlExecParm*>& aList) {
  for (TzvSqlExecParm* parm : aList)
    parm->Free();
  aList.clear();
}

// Gives the argument text for CALL and LOG, trimmed and joined by ", ", with no separator before
// the first one.
TzvString zvJoinExecParms(const std::vector<TzvSqlExecParm*>& aList) {
  TzvString text;
  for (size_t i = 0; i < aList.size(); ++i)
    text += (i > 0 ? u", " : u"") + zvSqlTrimmedText(aList[i]->ToString());
  return text;
}

// Writes the count, then the expressions in order; zvReadExecParms reads the same layout, so both
// must change together. Each parameter must have an expression, since it is dereferenced without a
// test.
void zvWriteExecParms(TzvSqlPSMWriter& aStream, const std::vector<TzvSqlExecParm*>& aList) {
  aStream.WriteInt(static_cast<int32_t>(aList.size()));
  for (const TzvSqlExecParm* parm : aList)
    aStream.WriteNode(*parm->ValueExp());
}

// A template because CALL and LOG are separate classes that both offer AddParm. The nodes are read
// with the statement as their parent and added to the parameters already there, so a caller that
// wants just the stored ones clears first.
template <class Statement> void zvReadExecParms(TzvSqlPSMReader& aStream, Statement& aStatement) {
  const int32_t count = aStream.ReadCount(6);
  for (int32_t i = 0; i < count; ++i)
    aStatement.AddParm(aStream.ReadNodeAs<TzvSqlSimpleExpression>(&aStatement));
}

// A null aColumn asks about the table alone, otherwise about that column of the table. The first
// match ends the search.
bool zvExecParmsRefer(const std::vector<TzvSqlExecParm*>& aList, const TzvString& aTable, const TzvString* aColumn) {
  for (TzvSqlExecParm* parm : aList)
    if (aColumn != nullptr ? parm->RefersTo(aTable, *aColumn) : parm->RefersTo(aTable)) return true;
  return false;
}

// The SQL data access of the routine that holds aNode; a statement in no routine may do everything.
TzvSqlAccessIndicator zvCallerAccess(const TzvSqlNode* aNode) {
  // The search starts at the parent and stops at the nearest enclosing routine, so for nested
  // routines the innermost one decides.
  for (const TzvSqlNode* node = aNode->Parent(); node != nullptr; node = node->Parent())
    if (const auto* routine = dynamic_cast<const TzvSqlCreateRoutine*>(node)) return routine->FCharacteristics.SqlAccess;
  return TzvSqlAccessIndicator::saModifiesData;
}

// Relies on the order of the access values, from least to most: a caller may use a routine of its
// own level or below, so a routine declared to read data cannot call one that modifies data. A
// call outside a routine gets the modifying level from zvCallerAccess.
void zvCheckCallerAccess(const TzvSqlNode* aCall, const TzvSqlRoutineCharacteristics& aCallee) {
  if (zvCallerAccess(aCall) < aCallee.SqlAccess)
    throw EzvInternalSQLException(TzvString(
        u"You only call procedures and functions with SQL Data access lower or equal to that of the calling scope"));
}

// Whether aValue lies in aLow .. aHigh as a number (Null passes; a value that is no number does not).
bool zvInRange(const TzvVariant& aValue, long double aLow, long double aHigh) {
  // Null and empty values pass for each range, because they carry no number that could be out of
  // it.
  if (aValue.IsNull() || aValue.IsEmpty()) return true;
  try {
    const long double value = zvVarToExtended(aValue);
    return value >= aLow && value <= aHigh;
  } catch (const std::exception&) {
    // A failed conversion counts as out of range, so the caller reports a type mismatch with the
    // argument's expression rather than a bare conversion error.
    return false;
  }
}

// The position of the first "." outside double quotes, npos without one.
size_t zvFirstUnquotedDot(const TzvString& aText) noexcept {
  // Each double quote flips the state, so a doubled quote inside a quoted name flips it twice and
  // leaves it unchanged. For "a.b".c with its quotes, the point at 2 is skipped and 5 is returned.
  bool quoted = false;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == u'"')
      quoted = !quoted;
    else if (aText[i] == u'.' && !quoted)
      return i;
  }
  return TzvString::npos;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlExecStatement

TzvString TzvSqlExecStatement::ProcNameStr() const { return zvSqlTokenOrText(FProcName, FProcNameStr); }

void TzvSqlExecStatement::SetProcNameStr(const TzvString& aText) {
  zvSqlSetTokenOrText(FProcName, FProcNameStr, aText);
}

// An omitted database name falls back to the default of the statement's own database. The result
// is empty when there is neither a name nor a database.
TzvString TzvSqlExecStatement::DatabaseNameStr() const {
  TzvString name = zvSqlTokenOrText(FDatabaseName, FDatabaseNameStr);
  if (name.empty() && Database() != nullptr) name = Database()->DefaultDatabaseStr();
  return name;
}

void TzvSqlExecStatement::SetDatabaseNameStr(const TzvString& aText) {
  // The comparison is with the effective name, so a text equal to the current default is not
  // stored and the statement goes on following the default. A different text replaces the token,
  // which must be dropped so that it does not take part in the name any more.
  if (aText == DatabaseNameStr()) return;
  FDatabaseNameStr = aText;
  FDatabaseName = nullptr;
}

// Lets go of the looked-up routine of either kind, so that the next run looks it up again. Each
// field is set to null before its object goes, so the statement does not hold a pointer to a
// routine that is being destroyed.
void TzvSqlExecStatement::ReleaseTargets() noexcept {
  TzvSqlCREATEPROC* proc = FTargetProc;
  FTargetProc = nullptr;
  if (proc != nullptr) proc->Free();
  TzvSqlAbstractFunc* func = FTargetFunc;
  FTargetFunc = nullptr;
  // The method is noexcept, so an exception that left this block would end the program.
  try {
    TzvSqlAbstractFunc::Release(func); // a stored function is freed, a shared one only let go
  } catch (...) {
    // Letting go of a routine leaves nothing to undo here.
  }
}

// Frees the parameters, the targets and the result table, all of which the statement owns, and
// resets HaveData so that no old result seems present.
void TzvSqlExecStatement::Clear() {
  zvFreeExecParms(FParmList);
  ReleaseTargets();
  if (FResultTable != nullptr) {
    FResultTable->Free();
    FResultTable = nullptr;
  }
  HaveData = false;
}

TzvSqlDatabaseProxy* TzvSqlExecStatement::TargetDatabase(TzvSqlContext* aContext) {
  // The statement's own database comes first and the context's is the fallback. The name is then
  // resolved from there, so a CALL can reach a routine in another database.
  TzvSqlDatabaseProxy* own = Database() != nullptr ? Database() : aContext->DatabaseProxy();
  if (own == nullptr) throw EAssertionFailed(u"CALL without a database");
  TzvSqlDatabaseProxy* target = own->GetDatabase(DatabaseNameStr());
  if (target == nullptr) throw EAssertionFailed(u"CALL without a target database");
  return target;
}

// Looks the procedure up once and keeps it in FTargetProc until ReleaseTargets. The target
// database is resolved before the kept procedure is returned, so a missing database raises on
// later runs too.
TzvSqlCREATEPROC* TzvSqlExecStatement::TargetProc(TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* target = TargetDatabase(aContext);
  if (FTargetProc != nullptr) return FTargetProc;
  TzvSqlCREATEPROC* proc = zvSqlLoadStoredProcedure(target, ProcNameStr(), this);
  if (proc == nullptr)
    throw EzvInternalSQLException(
        TzvString(u"Only proper stored procedures (not functions) may be invoked using the CALL construct"));
  // Until it is stored in FTargetProc the procedure belongs to this method alone, so a refused
  // access check has to free it before the exception goes on.
  try {
    zvCheckCallerAccess(this, proc->FCharacteristics);
  } catch (...) {
    proc->Free();
    throw;
  }
  proc->SetDatabase(target);
  FTargetProc = proc;
  return proc;
}

// The counterpart of TargetProc for the function-call form. The hub may return a stored function
// or another kind of function; the access check and the database apply to stored ones.
TzvSqlAbstractFunc* TzvSqlExecStatement::GetTargetFunc(TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* target = TargetDatabase(aContext);
  if (FTargetFunc != nullptr) return FTargetFunc;
  const TzvString name = ProcNameStr();
  TzvBaseSqlFunctionResolver* storage = nullptr;
  TzvSqlAbstractFunc* func = zvSqlFunctionHub(target)->LookupFunction(name, this, storage);
  if (func == nullptr) throw EzvInternalSQLException(zvFormat(u"Unknown function:\"%s\"", {name}));
  try {
    if (auto* stored = dynamic_cast<TzvSqlCREATEFUNC*>(func)) {
      zvCheckCallerAccess(this, stored->FCharacteristics);
      stored->SetDatabase(target);
    }
    // Simplify returns true as long as it changed something, so it is repeated until the function
    // is in its final form.
    while (func->Simplify(aContext)) {
    }
  } catch (...) {
    // Release and not Free, because the function may be a shared object that this statement does
    // not own.
    TzvSqlAbstractFunc::Release(func);
    throw;
  }
  FTargetFunc = func;
  return func;
}

// Decides whether an argument may be passed to a formal parameter. Equal types pass at once. For
// the small integer types the value decides, whatever the actual type: 200 passes for a BYTE
// parameter and 300 does not. For 64-bit integers, fractional numbers, bytes and texts the actual
// type decides and the value is not looked at.
void TzvSqlExecStatement::CheckArgumentType(TzvFieldType aFormalType, TzvFieldType aActualType,
                                            const TzvString& aLocation, const TzvString& aExpression,
                                            const TzvVariant& aValue) {
  using FT = TzvFieldType;
  if (aFormalType == aActualType) return;
  static constexpr TzvFieldTypes cIntegers{FT::zvtByte,  FT::zvtWord16, FT::zvtWord32, FT::zvtInt8,  FT::zvtInt16,
                                           FT::zvtInt32, FT::zvtInt64,  FT::zvtRecRev, FT::zvtRefNr};
  static constexpr TzvFieldTypes cNumbers{FT::zvtInt8,     FT::zvtInt16,    FT::zvtInt32,  FT::zvtInt64,
                                          FT::zvtSingle,   FT::zvtDouble,   FT::zvtExtended, FT::zvtCurrency,
                                          FT::zvtRecRev,   FT::zvtBCD,      FT::zvtFmtBCD, FT::zvtRefNr};
  static constexpr TzvFieldTypes cBytes{FT::zvtBlob, FT::zvtBlobGraphic, FT::zvtByteArray};
  static constexpr TzvFieldTypes cTexts{FT::zvtChar,       FT::zvtWideChar,  FT::zvtBlobMemo,     FT::zvtShortString,
                                        FT::zvtNullString, FT::zvtWideString, FT::zvtBlobWideMemo};
  bool passes = false;
  switch (aFormalType) {
  case FT::zvtByte:
    passes = zvInRange(aValue, 0, 255);
    break;
  case FT::zvtWord16:
    passes = zvInRange(aValue, 0, 65535);
    break;
  case FT::zvtWord32:
  case FT::zvtAutoInc:
  case FT::zvtRecRev:
    passes = zvInRange(aValue, 0, 4294967295.0);
    break;
  case FT::zvtInt8:
    passes = zvInRange(aValue, -128, 127);
    break;
  case FT::zvtInt16:
    passes = zvInRange(aValue, -32768, 32767);
    break;
  case FT::zvtInt32:
    passes = zvInRange(aValue, -2147483648.0, 2147483647.0);
    break;
  case FT::zvtInt64:
  case FT::zvtRefNr:
    passes = cIntegers.Contains(aActualType);
    break;
  case FT::zvtSingle:
  case FT::zvtDouble:
  case FT::zvtExtended:
  case FT::zvtCurrency:
  case FT::zvtBCD:
  case FT::zvtFmtBCD:
    passes = cNumbers.Contains(aActualType);
    break;
  case FT::zvtBlob:
  case FT::zvtBlobGraphic:
  case FT::zvtByteArray:
    passes = cBytes.Contains(aActualType);
    break;
  case FT::zvtChar:
  case FT::zvtWideChar:
  case FT::zvtBlobMemo:
  case FT::zvtShortString:
  case FT::zvtNullString:
  case FT::zvtWideString:
  case FT::zvtBlobWideMemo:
    passes = cTexts.Contains(aActualType);
    break;
  default: // Boolean, dates and times, intervals and GUIDs pass only with their own type
    break;
  }
  // The location and the expression text go into the message so that the user can tell which
  // argument of which call failed.
  if (!passes)
    throw EzvInternalSQLException(zvFormat(u"Type mismatch between formal and actual argument%s (expression: \"%s\")",
                                           {aLocation, aExpression}));
}

// Evaluates the arguments in order into a new list with one slot per formal parameter. The caller
// must have compared the counts first, because FParmList is indexed by the position of the formal
// parameter.
TzvRef<IzvVariantList> TzvSqlExecStatement::ArgumentValues(TzvSqlContext* aContext,
                                                           const std::vector<TzvSqlParmDef*>& aParms,
                                                           const TzvString& aLocation) {
  TzvRef<IzvVariantList> list = CreateVariantList(static_cast<int32_t>(aParms.size()));
  for (size_t i = 0; i < aParms.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    const TzvSqlParmDef* parm = aParms[i];
    TzvSqlSimpleExpression* argument = FParmList[i]->ValueExp();
    if (argument == nullptr) continue;
    TzvString variable;
    if (argument->IsLocalVariable(aContext, variable)) {
      // An OUT parameter starts as Null inside the routine: the variable's present value is
      // neither passed nor checked. This holds for local variables; other arguments go through
      // evaluation and the type check below.
      if (parm->Mode == TzvSqlParmMode::pmOut) {
        list->SetValue(index, TzvVariant::Null(), nullptr);
        continue;
      }
      TzvSqlParmDef* local = nullptr;
      aContext->LookUpLocal(variable, local);
      const TzvVariant value = aContext->GetValue(variable);
      // The check uses the declared type of the variable. When no declaration is found the formal
      // type stands in for it, so the check passes.
      CheckArgumentType(parm->FieldType, local != nullptr ? local->FieldType : parm->FieldType, aLocation,
                        zvSqlTrimmedText(argument->ToString()), value);
      list->SetValue(index, value, aContext->LookUpLocalLocaleDesc(variable));
      continue;
    }
    TzvVariant value;
    argument->GetValue(aContext, value);
    CheckArgumentType(parm->FieldType, argument->GetType(aContext), aLocation, zvSqlTrimmedText(argument->ToString()),
                      value);
    // The locale travels with the value, here from the expression and above from the variable's
    // declaration.
    list->SetValue(index, value, argument->GetLocaleDesc(aContext));
  }
  return list;
}

// Runs the procedure and then copies the OUT and INOUT values back to the caller. One list serves
// both directions: the body receives it as input and leaves the final parameter values in it.
int32_t TzvSqlExecStatement::CallProcedure(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                           int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlCREATEPROC* proc = TargetProc(aContext);
  const TzvString location = TokenToLocationStr(FProcName);
  // Must come before ArgumentValues and the copy loop, which both index the arguments by formal
  // position.
  if (ExecParmCount() != proc->ParmCount())
    throw EzvInternalSQLException(
        zvFormat(u"Argument count mismatch between declaration (stored procedure: %d) and use (call statement:%d) %s",
                 {proc->ParmCount(), ExecParmCount(), location}));
  TzvRef<IzvVariantList> args;
  if (proc->ParmCount() > 0) args = ArgumentValues(aContext, proc->FParmList, location);
  const int32_t result = proc->ExecuteBody(aContext, args.Get(), aLiveResult, aCursor, aRecordsRead, aRowsAffected);
  // Without parameters no list was made, and the test of args skips the loop. IN parameters are
  // passed over, so changes the body made to them do not reach the caller.
  for (int32_t i = 0; args && i < proc->ParmCount(); ++i) {
    if (proc->GetParm(i)->Mode == TzvSqlParmMode::pmIn) continue;
    TzvSqlSimpleExpression* argument = FParmList[static_cast<size_t>(i)]->ValueExp();
    if (argument == nullptr) continue;
    TzvVariant value;
    args->GetValue(i, value);
    TzvString variable;
    // A local variable is set directly in the context; anything else is taken for a column and
    // bound by name.
    if (argument->IsLocalVariable(aContext, variable)) {
      aContext->SetValue(variable, value, nullptr);
      continue;
    }
    // A column: the printed argument split at its first "." into qualifier and name, bound through the parent. A
    // point inside a quoted name does not split, and the quotes printing added come off again, so that quoted
    // names (NEW."b b", NEW."x.y") reach the column they were printed from.
    const TzvString text = zvSqlTrimmedText(argument->ToString());
    // For NEW."x.y" the split is at 3, which gives the qualifier NEW and the column x.y. Without a
    // point the qualifier is empty and the whole text is the column.
    const size_t dot = zvFirstUnquotedDot(text);
    const TzvString qualifier = dot == TzvString::npos ? TzvString() : StripQuotes(text.substr(0, dot));
    const TzvString column = StripQuotes(dot == TzvString::npos ? text : text.substr(dot + 1));
    TzvSqlNode* bindingNode = nullptr;
    TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
    bool outer = false;
    // The statement itself has no columns. The parent is asked, which can resolve names such as
    // NEW inside a trigger; with no parent, or no match, the identifier is reported as unresolved.
    TzvSqlNode* parent = Parent();
    TzvSqlFieldProxy* field =
        parent != nullptr ? parent->BindColumn(aContext, false, TzvString(), qualifier, column, TzvString(),
                                               bindingNode, style, outer, true)
                          : nullptr;
    if (field == nullptr) RaiseUnresolvedIdentifier(qualifier, column, TzvString());
    field->SetValue(value, false, true);
  }
  return result;
}

int32_t TzvSqlExecStatement::CallFunction(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                          int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  // The cast gives null for functions that are not stored ones, and those are refused together
  // with scalar functions below. The function stays owned through FTargetFunc, so it is not freed
  // here.
  auto* func = dynamic_cast<TzvSqlCREATEFUNC*>(GetTargetFunc(aContext));
  const TzvString location = TokenToLocationStr(FProcName);
  // A scalar stored function has no result set to hand back: refused like any other routine (decided).
  if (func == nullptr || !func->ReturnsTable())
    throw EzvSqlPSMException(u"Only functions returning cursors may be called this way");
  // As for procedures, the counts have to agree before ArgumentValues indexes the arguments.
  if (ExecParmCount() != func->ArgCount())
    throw EzvInternalSQLException(
        zvFormat(u"Argument count mismatch between declaration (stored procedure: %d) and use (call statement:%d) %s",
                 {func->ArgCount(), ExecParmCount(), location}));
  TzvRef<IzvVariantList> args;
  if (func->ParmCount() > 0) args = ArgumentValues(aContext, func->FParmList, location);
  return func->ExecuteBody(aContext, args.Get(), aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

// FFunctionCall picks the path. Both run a stored body and return its result code, but only a
// procedure copies values back to its arguments.
int32_t TzvSqlExecStatement::Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                                     int32_t& aRecordsRead, int32_t& aRowsAffected) {
  TzvSqlLockUse use(*this);
  return FFunctionCall ? CallFunction(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected)
                       : CallProcedure(aContext, aLiveResult, aCursor, aRecordsRead, aRowsAffected);
}

// Gives the query above a table to read from when a CALL stands in a table position. The caller
// must not free it: the statement keeps the table in FResultTable.
TzvSqlTableProxy* TzvSqlExecStatement::GetResultTable(TzvSqlContext* aContext) {
  // The routine runs once per run of the statement: a new context (a prepared statement run again) calls it anew.
  // The table handed out keeps its identity, since the query above is bound to it, and takes the new rows' cursor.
  const int32_t contextID = aContext != nullptr ? aContext->ContextID() : 0;
  // The context's ID tells one run from the next: asking again within a run returns the same table
  // without calling the routine. A null context counts as ID 0.
  if (FResultTable == nullptr || contextID != FResultContextID) {
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0;
    int32_t affected = 0;
    const int32_t result = Execute(aContext, live, cursor, read, affected);
    // On an error the new cursor has no owner yet, so it is freed here. The ID is stored only
    // after success, so a failed first call is tried again on the next request.
    if (result != 0) {
      if (cursor != nullptr) cursor->Free();
      throw EzvSqlDatabaseProxyException(result);
    }
    // A routine may end without error and still open no cursor; a table is required here, so that
    // is an error.
    if (cursor == nullptr) throw EzvInternalSQLException(zvFormat(u"Routine %s returns no result set", {ProcNameStr()}));
    if (FResultTable != nullptr && cursor != FResultTable)
      FResultTable->TransplantCursorFrom(cursor); // frees the new proxy once its cursor moved over
    else
      FResultTable = cursor;
    FResultContextID = contextID;
    HaveData = true;
  }
  return FResultTable;
}

// Drops the bindings of the arguments and the looked-up routine, so the next run resolves both
// afresh. Unlike Clear it keeps the parameters and the result table.
void TzvSqlExecStatement::Unbind() {
  for (TzvSqlExecParm* parm : FParmList)
    parm->Unbind();
  ReleaseTargets();
}

void TzvSqlExecStatement::Assign(const TzvSqlNode&) { RaiseNotImplemented(TzvString()); }

bool TzvSqlExecStatement::Equals(const TzvSqlNode*) const { RaiseNotImplemented(TzvString()); }

// The routine's own name counts as well as the arguments, compared without regard to ASCII case,
// so a search by name also finds the calls of that routine.
bool TzvSqlExecStatement::RefersTo(const TzvString& aTableName) {
  return zvExecParmsRefer(FParmList, aTableName, nullptr) || zvSameTextAscii(ProcNameStr(), aTableName);
}

// Looks at the arguments alone, since a routine name has no columns.
bool TzvSqlExecStatement::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return zvExecParmsRefer(FParmList, aTableName, &aColumnName);
}

// The statement is visited before its arguments. The callback gets the argument expressions, not
// the parameter objects that hold them.
void TzvSqlExecStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (TzvSqlExecParm* parm : FParmList)
    if (parm->ValueExp() != nullptr) parm->ValueExp()->Traverse(aCallback, aUserData, aIncludeNested);
}

// Prints the effective database name, so a CALL written without one shows the default database
// once the statement has a database. CallProcedure does not parse this text; it prints single
// arguments.
TzvString TzvSqlExecStatement::ToString() const {
  const TzvString database = DatabaseNameStr();
  return u"CALL " + (database.empty() ? TzvString() : database + u".") + ProcNameStr() + u"(" +
         zvJoinExecParms(FParmList) + u")";
}

// The order is database name, routine name, arguments, call form; LoadFromStream reads in the same
// order, so a change to one needs the same change in the other. The database name stored is the
// effective one, default included.
void TzvSqlExecStatement::SaveToStream(TzvSqlPSMWriter& aStream) const {
  aStream.WriteLString(DatabaseNameStr());
  aStream.WriteLString(ProcNameStr());
  zvWriteExecParms(aStream, FParmList);
  aStream.WriteBool(FFunctionCall);
}

void TzvSqlExecStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Goes through the setter, so a stored name that equals the default in force at load time is
  // left unset.
  SetDatabaseNameStr(aStream.ReadLString());
  SetProcNameStr(aStream.ReadLString());
  zvReadExecParms(aStream, *this);
  FFunctionCall = aStream.ReadBool();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlLogStatement

void TzvSqlLogStatement::Clear() { zvFreeExecParms(FParmList); }

int32_t TzvSqlLogStatement::Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) {
  // Tested first, so with logging off the arguments are not evaluated and their errors or side
  // effects do not occur.
  if (!GetLogging()) return 0;
  TzvString text;
  for (size_t i = 0; i < FParmList.size(); ++i) {
    if (i > 0) text += u", ";
    TzvVariant value;
    // A parameter without an expression leaves the value empty, and it is logged as <null> like a
    // Null. For 1, Null and "a" the line reads: 1, <null>, a.
    if (TzvSqlSimpleExpression* argument = FParmList[i]->ValueExp()) argument->GetValue(aContext, value);
    text += value.IsNull() || value.IsEmpty() ? TzvString(u"<null>") : zvVarToOleStr(value);
  }
  LogNormal(text);
  // The result code is 0 with logging on or off, and the cursor and row counts of the caller stay
  // untouched.
  return 0;
}

// Replaces the parameters by clones that have this statement as their parent, so the two
// statements share no nodes and can be freed separately. Each source parameter must have an
// expression to clone.
void TzvSqlLogStatement::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlLogStatement*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  for (const TzvSqlExecParm* parm : source->FParmList)
    AddParm(static_cast<TzvSqlSimpleExpression*>(parm->ValueExp()->Clone(this)));
}

bool TzvSqlLogStatement::Equals(const TzvSqlNode*) const { RaiseNotImplemented(TzvString()); }

// LOG looks up no routine, so the arguments are all there is to unbind.
void TzvSqlLogStatement::Unbind() {
  for (TzvSqlExecParm* parm : FParmList)
    parm->Unbind();
}

bool TzvSqlLogStatement::RefersTo(const TzvString& aTableName) {
  return zvExecParmsRefer(FParmList, aTableName, nullptr);
}

bool TzvSqlLogStatement::RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) {
  return zvExecParmsRefer(FParmList, aTableName, &aColumnName);
}

void TzvSqlLogStatement::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) {
  aCallback(this, aUserData);
}

TzvString TzvSqlLogStatement::ToString() const { return u"LOG(" + zvJoinExecParms(FParmList) + u")"; }

void TzvSqlLogStatement::SaveToStream(TzvSqlPSMWriter& aStream) const { zvWriteExecParms(aStream, FParmList); }

void TzvSqlLogStatement::LoadFromStream(TzvSqlPSMReader& aStream) {
  // Cleared first because the reader appends; without this a statement loaded twice would log its
  // old arguments as well.
  Clear();
  zvReadExecParms(aStream, *this);
}
