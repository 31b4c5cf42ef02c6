/*
 * Resolves a name in an expression and answers for its type, size, value and nullness. CheckType
 * chooses between a routine call, a column, a column of the context's resolver and a local
 * variable, and the outcome is kept in FCall, FField, ExternalIndex and IsLocalVar. Later
 * questions branch on these members, so they resolve the name first where TypeKnown is false, and
 * Unbind makes them start over. Field proxies are reached through one replaceable table of
 * functions shared by all references. A factor class wraps a reference as a signed operand, and
 * small column classes at the end carry bare names and column lists.
 */
#include "zvsqlFieldRef.h"

#include "zvsdVariantCoercion.h"
#include "zvsqlAggregate.h"
#include "zvsqlCondExp.h"
#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFactors.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlFunctionCall.h"
#include "zvsqlLiteral.h"
#include "zvsqlParmDef.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"
#include "zvsqlValueArith.h"
#include "zvllStringList.h"

namespace {

// The data-access layer's field proxies.
TzvSqlFieldAccess zvProxyFieldAccess() {
  TzvSqlFieldAccess access;
  access.FieldType = [](TzvSqlFieldProxy* aField) { return aField->GetType(); };
  access.Size = [](TzvSqlFieldProxy* aField) { return aField->GetSize(); };
  access.Decimals = [](TzvSqlFieldProxy* aField) { return aField->GetDecimals(); };
  access.Value = [](TzvSqlFieldProxy* aField, TzvSqlContext* aContext, TzvVariant& aValue) {
    aField->ReadValue(aContext, aValue);
  };
  access.IsNull = [](TzvSqlFieldProxy* aField) { return aField->IsNull(); };
  access.Locale = [](TzvSqlFieldProxy* aField) { return aField->GetLocaleDesc(); };
  access.Owner = [](TzvSqlFieldProxy* aField) { return aField->OwnerTable(); };
  // The monitor is the table's, not the field's. GetField and GetValue ask it whether a kept field
  // pointer may still be used.
  access.OwnerMonitor = [](TzvSqlFieldProxy* aField) { return aField->OwnerTable()->GetLifetimeMonitor(); };
  access.NativeBuffers = true;
  return access;
}

// The static is built on the first call, so the table is ready even for code that runs during
// static initialization. The reference is writable, which is how zvSqlSetFieldAccess replaces the
// contents.
TzvSqlFieldAccess& zvFieldAccessTable() {
  static TzvSqlFieldAccess access = zvProxyFieldAccess();
  return access;
}

// Case-insensitive, locale-aware equality of two names.
bool zvRefSameName(const TzvString& aA, const TzvString& aB) {
  // Names of different length are unequal without any conversion, and an exact match saves the two
  // upper-case copies. Emp and EMP pass through the last test.
  return aA.size() == aB.size() && (aA == aB || WideUpper(aA, nullptr) == WideUpper(aB, nullptr));
}

const TzvSqlFieldAccess& zvRefAccess() {
  const TzvSqlFieldAccess& access = zvFieldAccessTable();
  // The FieldType entry stands for the whole table: without it no field can be read. Code that
  // needs only Owner or OwnerMonitor uses the table directly and tests that entry itself.
  if (access.FieldType == nullptr) throw Exception(u"Invalid field");
  return access;
}

} // namespace

// A token wins over stored text and is converted anew with each call, so it must outlive the name
// part.
TzvString TzvSqlNamePart::Get() const {
  return Token != nullptr ? TokenToStrStripQW(Token) : Text;
}

// An equal text changes nothing and keeps the token, and with it the source location. A different
// text must drop the token, because Get would otherwise go on returning the token's text.
bool TzvSqlNamePart::Set(const TzvString& aText) {
  if (Get() == aText) return false;
  Text = aText;
  Token = nullptr;
  return true;
}

// Only a name that still has its token knows its place in the source; otherwise the location is
// empty.
TzvString TzvSqlNamePart::Location() const {
  return Token != nullptr ? TokenToLocationStrW(Token) : TzvString();
}

// Takes effect for all references at once; a field bound earlier is from then on read through the
// new functions.
void zvSqlSetFieldAccess(const TzvSqlFieldAccess& aAccess) {
  zvFieldAccessTable() = aAccess;
}

const TzvSqlFieldAccess& zvSqlFieldAccess() {
  return zvFieldAccessTable();
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFieldRef: names and arguments

TzvSqlFieldRef::~TzvSqlFieldRef() {
  // The field proxy is not freed here, because the reference only points to it; the call record
  // and the arguments are its own.
  zvSqlReleaseRoutineCall(FCall);
  ClearArgs();
}

TzvString TzvSqlFieldRef::FieldNameStr() const {
  return FFieldName.Get();
}

void TzvSqlFieldRef::SetFieldNameStr(const TzvString& aText) {
  // An unchanged name also leaves the quoted flag as it was.
  if (!FFieldName.Set(aText)) return;
  const TzvString trimmed = zvSqlTrimmedText(aText);
  // The first character after trimming decides: "Order" with quotes sets the flag, plain Order
  // clears it.
  fQuoted = !trimmed.empty() && trimmed[0] == u'"';
}

void TzvSqlFieldRef::SetFieldNameToken(PTokenRecord aToken) {
  FFieldName.SetToken(aToken);
}

TzvString TzvSqlFieldRef::TableNameStr() const {
  return FTableName.Get();
}

void TzvSqlFieldRef::SetTableNameStr(const TzvString& aText) {
  FTableName.Set(aText);
}

void TzvSqlFieldRef::SetTableNameToken(PTokenRecord aToken) {
  FTableName.SetToken(aToken);
}

TzvString TzvSqlFieldRef::DatabaseNameStr() const {
  // A name without a database part answers with the default of the owner's database. Callers
  // therefore cannot tell a missing part from the default written out, and Equals treats T.A and
  // Main.T.A as the same column when Main is the default.
  const TzvString own = FDatabaseName.Get();
  if (!own.empty() || Owner() == nullptr || Owner()->Database() == nullptr) return own;
  return Owner()->Database()->DefaultDatabaseStr();
}

void TzvSqlFieldRef::SetDatabaseNameStr(const TzvString& aText) {
  FDatabaseName.Set(aText);
}

void TzvSqlFieldRef::SetDatabaseNameToken(PTokenRecord aToken) {
  FDatabaseName.SetToken(aToken);
}

bool TzvSqlFieldRef::Quoted() const {
  // fQuoted counts only for names set as text; with a token, the token's raw text decides.
  if (FFieldName.Token == nullptr) return fQuoted;
  const TzvString text = zvSqlTrimmedText(TokenToStrW(FFieldName.Token));
  return !text.empty() && text[0] == u'"';
}

TzvString TzvSqlFieldRef::LocationStr() const {
  return FFieldName.Location();
}

void TzvSqlFieldRef::AddArg(TzvSqlNode* aArgument) {
  if (FArgs == nullptr) FArgs = new TzvSqlSimpleExpressionList(this);
  FArgs->Add(aArgument);
}

// An empty list is not the same as no list: it records that parentheses were written, and routine
// binding receives the list pointer as it is.
void TzvSqlFieldRef::StartArgList() {
  if (FArgs == nullptr) FArgs = new TzvSqlSimpleExpressionList(this);
}

// A missing list and an empty one both count as 0, so loops over the arguments need no null test
// before GetArg.
int32_t TzvSqlFieldRef::ArgCount() const {
  return FArgs != nullptr ? FArgs->Count() : 0;
}

TzvSqlSimpleExpression* TzvSqlFieldRef::GetArg(int32_t aIndex) const {
  if (FArgs == nullptr) throw EAssertionFailed(u"Assertion failed: the reference has no arguments");
  return FArgs->GetExpr(aIndex);
}

void TzvSqlFieldRef::ClearArgs() {
  if (FArgs != nullptr) FArgs->Free();
  FArgs = nullptr;
}

// Field and monitor go together; a monitor left behind would speak for a table whose field is no
// longer held.
void TzvSqlFieldRef::ForgetField() {
  FField = nullptr;
  FFieldLifetimeMonitor = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Resolution

void TzvSqlFieldRef::CheckType(TzvSqlContext* aContext, bool aMustSucceed) {
  // The decision holds until Unbind or Assign clears TypeKnown.
  if (TypeKnown) return;
  const TzvString name = FieldNameStr();
  // Traces of an earlier binding go first. The questions test these members one after another, so
  // a leftover index or flag would win over the new outcome.
  FIsOuterReference = false;
  ExternalIndex = -1;
  IsLocalVar = false;
  zvSqlReleaseRoutineCall(FCall);
  // A routine call: the first answer of the hubs, unless a filter's record has a column of the name.
  if (TableNameStr().empty() && !Quoted() && !FAddedByWildcard &&
      (FCall = zvSqlBindRoutineCall(*this, FArgs, aContext)) != nullptr) {
    // The call counts as resolved from here on; what follows only looks for a resolver column that
    // takes its place.
    TypeKnown = true;
    if (aContext == nullptr || !aContext->FExternalColumnResolver) return;
    // The resolver writes into copies, since the call's own type and sizes must survive when it
    // does not know the name.
    TzvFieldType type = FType;
    int32_t size = FSize, decimals = FDecimals;
    TzvLocaleDescriptor* locale = FLocaleDesc;
    // The assignment inside the test puts ExternalIndex back to -1 when nothing is found, and the
    // routine call stays in force.
    if ((ExternalIndex = aContext->FExternalColumnResolver(name, type, size, decimals, locale)) == -1) return;
    // The column wins: the call is released and the copies become the reference's type. GetValue
    // then takes the ExternalIndex branch.
    zvSqlReleaseRoutineCall(FCall);
    FType = type, FSize = size, FDecimals = decimals, FLocaleDesc = locale;
    return;
  }
  // A local variable or parameter of the context (only an unqualified name).
  if (aContext != nullptr && zvSqlTrimmedText(TableNameStr()).empty()) {
    // The local is only noted here. Its type is stored in advance and is overwritten if a column
    // of the same name turns up.
    TzvSqlParmDef* def = nullptr;
    if (aContext->LookUpLocal(name, def) != nullptr && def != nullptr) {
      FType = def->FieldType;
      FSize = def->Size;
      FDecimals = def->Decimals;
      IsLocalVar = true;
    }
  }
  // Set before the name is proved, because GetField calls CheckType while TypeKnown is false and
  // the two would call each other without end. The failing paths below take it back.
  TypeKnown = true;
  const bool foundAsLocal = IsLocalVar;
  // Hidden during the search: GetField returns null at once for a local variable, so a column of
  // the same name would never be found. The flag is restored from foundAsLocal when the search
  // fails.
  IsLocalVar = false;
  try {
    // A column of the name takes precedence over a local variable of the same name.
    if (TzvSqlFieldProxy* field = GetField(aContext, true)) {
      const TzvSqlFieldAccess& access = zvRefAccess();
      FType = access.FieldType(field);
      FSize = access.Size(field);
      FDecimals = access.Decimals(field);
      return;
    }
    if (aContext != nullptr && aContext->FExternalColumnResolver) {
      const int32_t index = aContext->FExternalColumnResolver(name, FType, FSize, FDecimals, FLocaleDesc);
      // An index other than -1 settles the name, ahead of a local variable as well.
      if (index != -1) {
        ExternalIndex = index;
        return;
      }
    }
    if (foundAsLocal) {
      IsLocalVar = true;
      return;
    }
    // Taken back so that a later call, perhaps with another context, tries again.
    TypeKnown = false;
    // The handler below lets this error through, since foundAsLocal is false and aMustSucceed is
    // true at this point.
    if (aMustSucceed) RaiseUnresolvedIdentifier(TableNameStr(), name, LocationStr());
  } catch (const std::exception&) {
    // Binding errors of a name found as a local are dropped: it stays the local.
    if (foundAsLocal) {
      IsLocalVar = true;
      TypeKnown = true;
      return;
    }
    // Without aMustSucceed the error is dropped, and the caller learns of the failure from
    // TypeKnown alone, as IsDeterministic and IsLocalVariable do.
    TypeKnown = false;
    if (aMustSucceed) throw;
  }
}

TzvFieldType TzvSqlFieldRef::GetType(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext, true);
  return FType;
}

int32_t TzvSqlFieldRef::GetSize(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext, true);
  // A call's size may depend on its arguments, so it is asked for each time and the stored size is
  // only handed in.
  if (FCall != nullptr) return zvSqlRoutineCallSize(*FCall, FArgs, aContext, FSize);
  return FSize;
}

int32_t TzvSqlFieldRef::GetDecimals(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext, true);
  return FDecimals;
}

TzvSqlFieldProxy* TzvSqlFieldRef::GetField(TzvSqlContext* aContext, bool aRaiseExceptions) {
  if (!TypeKnown) CheckType(aContext, aRaiseExceptions);
  // Null is an answer here, not an error: these kinds have no field proxy behind them.
  if (IsLocalVar || ExternalIndex != -1 || FCall != nullptr) return nullptr;
  // The monitor is asked before the field is used, because the field pointer may not outlive its
  // table. A dead one is forgotten and bound again below; a field without a monitor is taken as
  // alive.
  if (FField != nullptr && FFieldLifetimeMonitor && !FFieldLifetimeMonitor->IsAlive()) ForgetField();
  if (FField != nullptr) return FField;
  TzvSqlNode* contextParent = ContextParent();
  if (contextParent == nullptr) return nullptr;
  TzvSqlNode* bindingNode = this;
  TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
  FField = contextParent->BindColumn(aContext, IsOwnedByAggregate(), DatabaseNameStr(), TableNameStr(),
                                     StripQuotes(FieldNameStr()), FieldNameLoc(), bindingNode, style, FIsOuterReference,
                                     false);
  if (FField == nullptr) return nullptr;
  // A column cannot take arguments. The binding is undone before the error, since the next call
  // would otherwise return the kept field and skip this test.
  if (ArgCount() > 0) {
    ForgetField();
    if (aRaiseExceptions)
      throw EzvSqlException(u"Arguments not allowed for field reference: " + zvSqlTrimmedText(ToString()));
    return nullptr;
  }
  // Fetched only once the field is accepted, so field and monitor always describe the same table.
  if (zvFieldAccessTable().OwnerMonitor != nullptr) FFieldLifetimeMonitor = zvFieldAccessTable().OwnerMonitor(FField);
  return FField;
}

void TzvSqlFieldRef::SetField(TzvSqlFieldProxy* aField) {
  // Also drops the old monitor. If the access table has no OwnerMonitor entry, the new field is
  // then not judged by the former table.
  ForgetField();
  FField = aField;
  if (aField != nullptr && zvFieldAccessTable().OwnerMonitor != nullptr)
    FFieldLifetimeMonitor = zvFieldAccessTable().OwnerMonitor(aField);
}

TzvString TzvSqlFieldRef::GetValueAsLenString(const TzvVariant& aValue, int32_t aLength) {
  TzvString text = zvVarToOleStr(aValue);
  // Fills up with blanks and never cuts: AB at length 4 gains two blanks, ABCDE stays whole. The
  // subtraction runs only when the text is shorter, so it cannot wrap.
  if (static_cast<int32_t>(text.size()) < aLength) text.append(static_cast<size_t>(aLength) - text.size(), u' ');
  return text;
}

void TzvSqlFieldRef::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // A column bound to a field whose table lives (GetField's answer without its other tests): read once per row.
  if (FField != nullptr && TypeKnown && !IsLocalVar && ExternalIndex == -1 && FCall == nullptr &&
      (!FFieldLifetimeMonitor || FFieldLifetimeMonitor->IsAlive()))
    return zvRefAccess().Value(FField, aContext, aValue);
  // The first evaluation comes through here; once a column is bound, later rows return from the
  // test above.
  if (!TypeKnown) CheckType(aContext, true);
  if (IsLocalVar) {
    TzvSqlParmDef* def = nullptr;
    // Looked up by name with each evaluation, so a changed variable is seen at once. A missing
    // entry reads as Null.
    TVariantListEntry* entry = aContext->LookUpLocal(FieldNameStr(), def);
    aValue = entry != nullptr ? entry->V : TzvVariant::Null();
    // For a string variable, Decimals above 0 marks a value to be filled up to its declared size:
    // AB with size 5 comes out with three blanks behind it. Null and Empty are left alone, as
    // padding would turn them into text.
    if (def != nullptr && def->FieldType == TzvFieldType::zvtNullString && def->Decimals > 0 && !aValue.IsNull() &&
        !aValue.IsEmpty())
      aValue = TzvVariant(GetValueAsLenString(aValue, def->Size));
    return;
  }
  if (ExternalIndex != -1) {
    // The index is the one the resolver gave in CheckType, so resolver and getter must number the
    // columns alike.
    aValue = aContext->FExternalColumnGetter(ExternalIndex);
    return;
  }
  if (FCall != nullptr) return zvSqlRoutineCallValue(*FCall, *this, FArgs, aContext, aValue);
  TzvSqlFieldProxy* field = GetField(aContext, true);
  // GetField returns null without raising when no parent can bind the name, so the test is needed
  // even though errors were asked for.
  if (field == nullptr) throw Exception(u"Invalid field");
  zvRefAccess().Value(field, aContext, aValue);
}

bool TzvSqlFieldRef::IsNull(TzvSqlContext* aContext) {
  if (!TypeKnown) CheckType(aContext, true);
  if (IsLocalVar || ExternalIndex != -1 || FCall != nullptr) {
    // These kinds have no field to ask, so the value itself is fetched. For a routine call this
    // means evaluating it.
    TzvVariant value;
    GetValue(aContext, value);
    return value.IsNull();
  }
  TzvSqlFieldProxy* field = GetField(aContext, true);
  if (field == nullptr) throw Exception(u"Invalid field");
  return zvRefAccess().IsNull(field);
}

TzvLocaleDescriptor* TzvSqlFieldRef::GetLocaleDesc(TzvSqlContext* aContext) {
  // GetType stands first in the condition, so FType is up to date when the two later tests read
  // it. Char and WideChar columns give no locale although they are character types.
  if (!IsCharType(GetType(aContext)) || FType == TzvFieldType::zvtChar || FType == TzvFieldType::zvtWideChar)
    return nullptr;
  if (IsLocalVar) return aContext->LookUpLocalLocaleDesc(FieldNameStr());
  // The resolver stored the locale for its columns in CheckType, so no field is needed.
  if (ExternalIndex != -1 || FCall != nullptr) return FLocaleDesc;
  TzvSqlFieldProxy* field = GetField(aContext, true);
  return field != nullptr ? zvRefAccess().Locale(field) : nullptr;
}

void TzvSqlFieldRef::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  using FT = TzvFieldType;
  // Equal types pass at once; otherwise the family of the reference's type decides which expected
  // types it takes. A type in none of the families matches only itself, because accepted starts as
  // false.
  const FT t = GetType(aContext), e = aExpectedType;
  if (t == e) return;
  const auto number = [](FT x) {
    // Relies on the declaration order of the enumeration: a type placed between zvtByte and
    // zvtCurrency counts as a number. The two BCD types are therefore named one by one.
    return (x >= FT::zvtByte && x <= FT::zvtCurrency) || x == FT::zvtBCD || x == FT::zvtFmtBCD;
  };
  const auto dateTime = [](FT x) { return x == FT::zvtDate || x == FT::zvtTime || x == FT::zvtDateTime; };
  bool accepted = false;
  if (t == FT::zvtBoolean)
    accepted = zvSqlNonStrictAssignment(this);
  else if (IsCharType(t))
    accepted = IsCharType(e);
  else if (number(t))
    accepted = number(e);
  else if (dateTime(t))
    accepted = dateTime(e);
  else if (t == FT::zvtBlob || t == FT::zvtBlobGraphic)
    accepted = e == FT::zvtChar || e == FT::zvtWideChar || e == FT::zvtBlob || e == FT::zvtBlobGraphic ||
               e == FT::zvtShortString || e == FT::zvtNullString || e == FT::zvtWideString;
  if (!accepted) RaiseTypeMismatch(LocationStr());
}

// ---------------------------------------------------------------------------------------------------------------
// Questions

TzvString TzvSqlFieldRef::GetTitle(bool aQualified, bool aQuoted) const {
  const auto quote = [aQuoted](const TzvString& aName) {
    // Quotes go on only when they are asked for and the name needs them: a reserved word such as
    // SELECT is quoted, EMP is not.
    return aQuoted && (ContainsInvalidIdentChars(aName) || IsReservedName(aName)) ? u"\"" + aName + u"\"" : aName;
  };
  const TzvString table = TableNameStr(), name = FieldNameStr();
  // A table with an empty column name stands for all its columns, so table T gives T.*.
  if (aQualified && !table.empty()) return quote(table) + (name.empty() ? TzvString(u".*") : u"." + quote(name));
  return quote(name);
}

bool TzvSqlFieldRef::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  if (!TypeKnown) {
    // An unresolved name that cannot be resolved now is answered with the cautious false; the
    // CheckType call below does not raise for it either.
    if (aContext == nullptr) return false;
    CheckType(aContext, false);
    if (!TypeKnown) return false;
  }
  // A local variable is deterministic in both senses and a resolver column in neither. A real
  // column is so only within one row, since its value changes from row to row.
  if (IsLocalVar) return true;
  if (ExternalIndex != -1) return false;
  if (FCall != nullptr) return zvSqlRoutineCallDeterministic(*FCall, FArgs, aContext, aWithinRow);
  return aWithinRow;
}

bool TzvSqlFieldRef::IsOwnedByAggregate() const {
  // Climbs the whole parent chain, so the x in SUM(x + 1) is found although other nodes lie
  // between it and the aggregate. The result is passed on when the column is bound.
  for (const TzvSqlNode* node = Parent(); node != nullptr; node = node->Parent())
    if (dynamic_cast<const TzvSqlAggregate*>(node) != nullptr) return true;
  return false;
}

bool TzvSqlFieldRef::IsColumnRef() {
  // A routine call counts as a column reference when one of its arguments does: F(Name) does, F(1)
  // does not. Nothing is resolved here, so an untyped reference answers false.
  if (TypeKnown && FCall != nullptr) {
    for (int32_t i = 0; i < ArgCount(); ++i)
      if (GetArg(i)->IsColumnRefExpr()) return true;
    return false;
  }
  return TypeKnown && !IsLocalVar && ExternalIndex == -1;
}

bool TzvSqlFieldRef::IsLocalVariable(TzvSqlContext* aContext, TzvString& aName) {
  if (!TypeKnown) CheckType(aContext, false);
  if (!TypeKnown || !IsLocalVar) return false;
  // Written only on success; on false the caller's name stays as it was.
  aName = FieldNameStr();
  return true;
}

bool TzvSqlFieldRef::RefersToContextVar(TzvSqlContext* aContext) {
  if (aContext == nullptr) throw EAssertionFailed(u"Assertion failed: no context");
  if (!TypeKnown) CheckType(aContext, false);
  // A resolver column counts too, since its value comes from the context's getter and not from a
  // field.
  return TypeKnown && (IsLocalVar || ExternalIndex != -1);
}

bool TzvSqlFieldRef::IsOuterReference(TzvSqlContext* aContext) {
  // Called for its side effect: CheckType resets FIsOuterReference, and binding the column is what
  // can set it.
  GetType(aContext);
  return FIsOuterReference;
}

bool TzvSqlFieldRef::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, bool aMustSucceed, bool& aExact,
                                 TzvSqlFieldProxy*& aField) {
  aExact = false;
  // Set whenever a field was found, so after a false answer it may hold a field of another table.
  aField = GetField(aContext, aMustSucceed);
  if (aField == nullptr || zvFieldAccessTable().Owner == nullptr || zvFieldAccessTable().Owner(aField) != aTable)
    return false;
  aExact = true;
  return true;
}

bool TzvSqlFieldRef::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  // A name that cannot be resolved gives no dependence rather than an error.
  TzvSqlFieldProxy* field = GetField(aContext, false);
  return field != nullptr && zvFieldAccessTable().Owner != nullptr && zvFieldAccessTable().Owner(field) == aTable;
}

bool TzvSqlFieldRef::RefersTo(const TzvString& aTableName) {
  const TzvString table = TableNameStr();
  if (!table.empty() && zvRefSameName(table, aTableName)) return true;
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (GetArg(i)->RefersTo(aTableName)) return true;
  // An unqualified name written with arguments also matches when the name itself equals the
  // table's: EMP(x) refers to EMP.
  return table.empty() && ArgCount() > 0 && zvRefSameName(FieldNameStr(), aTableName);
}

bool TzvSqlFieldRef::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  // A missing table part is compared as empty text, so an unqualified column does not match a
  // named table.
  if (zvRefSameName(TableNameStr(), aTableName) && zvRefSameName(FieldNameStr(), aColumnName)) return true;
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (GetArg(i)->RefersTo2(aTableName, aColumnName)) return true;
  return false;
}

bool TzvSqlFieldRef::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  const TzvString table = TableNameStr();
  if (table.empty()) return false;
  // Any qualifier makes the answer true, but only columns qualified with the given alias are
  // collected, and only if a list was passed.
  if (aQualRefList != nullptr && zvRefSameName(table, aAliasName)) aQualRefList->Add(FieldNameStr());
  return true;
}

bool TzvSqlFieldRef::IsUpperExpr(TzvSqlSimpleExpression*& aArgument) {
  // Recognised by name alone, without binding. The argument handed out still belongs to this
  // reference's list and must not be freed.
  if (WideUpper(FieldNameStr(), nullptr) != u"UPPER") return false;
  if (FArgs == nullptr) throw EzvInternalSQLException(u"UPPER expression is empty: " + LocationStr());
  if (ArgCount() != 1) return false;
  aArgument = GetArg(0);
  return true;
}

void TzvSqlFieldRef::Unbind() {
  if (FArgs != nullptr) FArgs->Unbind();
  zvSqlReleaseRoutineCall(FCall);
  ForgetField();
  // Makes the next question run CheckType again. ExternalIndex and IsLocalVar can stay as they
  // are, because CheckType resets both before it decides.
  TypeKnown = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Copy, compare, print, stream

void TzvSqlFieldRef::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFieldRef*>(&aSource);
  if (source == nullptr) RaiseNotCompatible(aSource);
  // Arguments and binding of the old name go first. The source's binding is not taken over, so the
  // copy resolves its name in its own surroundings.
  ClearArgs();
  ForgetField();
  zvSqlReleaseRoutineCall(FCall);
  TypeKnown = false;
  // Copied as it is and not through DatabaseNameStr, which would turn the owner's default into a
  // name written out.
  FDatabaseName = source->FDatabaseName;
  SetTableNameStr(source->TableNameStr());
  SetFieldNameStr(source->FieldNameStr());
  // Has to follow SetFieldNameStr, which drops the token when the text changes. With the token
  // back, the copy reports the same source location.
  FFieldName.Token = source->FFieldName.Token;
  // Asks the method and not the field, since the source may know its quoting only from its token.
  fQuoted = source->Quoted();
  FWasWildcard = source->FWasWildcard;
  FAddedByWildcard = source->FAddedByWildcard;
  for (int32_t i = 0; i < source->ArgCount(); ++i)
    AddArg(source->GetArg(i)->Clone(this));
}

bool TzvSqlFieldRef::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFieldRef*>(aNode);
  if (other == nullptr) return false;
  if (!zvRefSameName(TableNameStr(), other->TableNameStr()) ||
      !zvRefSameName(DatabaseNameStr(), other->DatabaseNameStr()))
    return false;
  const TzvString name = FieldNameStr(), otherName = other->FieldNameStr();
  // A column that came from a wildcard equals the wildcard itself: T.Id expanded from T.* matches
  // a reference to T with an empty name, whichever side it is on.
  const bool namesMatch =
      zvRefSameName(name, otherName) || (FWasWildcard && otherName.empty()) || (other->FWasWildcard && name.empty());
  // Equal counts are checked first, so one index is valid for both argument lists below.
  if (!namesMatch || ArgCount() != other->ArgCount()) return false;
  for (int32_t i = 0; i < ArgCount(); ++i)
    if (!GetArg(i)->Equals(other->GetArg(i))) return false;
  return true;
}

TzvString TzvSqlFieldRef::ToString() const {
  if (ArgCount() > 0) {
    TzvString text = u" " + FieldNameStr() + u"(";
    for (int32_t i = 0; i < ArgCount(); ++i) {
      if (i > 0) text += u", ";
      // Trimmed because node texts may start with a blank; the arguments a and b give F(a, b).
      text += zvSqlTrimmedText(GetArg(i)->ToString());
    }
    return text + u")";
  }
  // A reference made from a wildcard prints as the wildcard again, whatever column name it has
  // now.
  TzvString text = FWasWildcard ? TableNameStr() + u".*" : GetTitle(true, true);
  // Includes the default database, so T.A prints as Main.T.A when the owner's default is Main.
  const TzvString database = DatabaseNameStr();
  if (!database.empty()) text = database + u"." + text;
  return u" " + text;
}

void TzvSqlFieldRef::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  for (int32_t i = 0; i < ArgCount(); ++i)
    GetArg(i)->Traverse(aCallback, aUserData, aIncludeNested);
}

int32_t TzvSqlFieldRef::GetVersion() const {
  const TzvString name = FieldNameStr(), table = TableNameStr();
  return zvSqlTextVersion({&name, &table});
}

void TzvSqlFieldRef::SaveToStream(TzvSqlPSMWriter& aStream) const {
  // One version is computed over both names and used for both texts, so a name that needs a
  // particular version decides for the pair.
  const int32_t version = GetVersion();
  aStream.WriteText(FieldNameStr(), version);
  aStream.WriteText(TableNameStr(), version);
  aStream.WriteInt(ArgCount());
  for (int32_t i = 0; i < ArgCount(); ++i)
    aStream.WriteNode(*GetArg(i));
}

void TzvSqlFieldRef::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetFieldNameStr(aStream.ReadText());
  SetTableNameStr(aStream.ReadText());
  ClearArgs();
  const int32_t count = aStream.ReadCount();
  for (int32_t i = 0; i < count; ++i) {
    // The list appears with the first argument, so a count of 0 leaves the reference without one.
    if (FArgs == nullptr) FArgs = new TzvSqlSimpleExpressionList(this);
    FArgs->Add(aStream.ReadNodeAs<TzvSqlSimpleExpression>(FArgs));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TzvSqlFacColumn

void TzvSqlFacColumn::SetFieldRef(TzvSqlFieldRef* aFieldRef) {
  // The reference held so far is freed, so the one passed in must be a different object.
  Clear();
  FFieldRef = aFieldRef;
}

void TzvSqlFacColumn::Clear() {
  if (FFieldRef != nullptr) FFieldRef->Free();
  FFieldRef = nullptr;
}

// The reference is resolved first, because the sign check reads the type found there; an
// unresolved name raises before TypeKnown is set.
void TzvSqlFacColumn::CheckType(TzvSqlContext* aContext) {
  FType = FFieldRef->GetType(aContext);
  zvSqlCheckUnaryMinus(*this);
  TypeKnown = true;
}

void TzvSqlFacColumn::GetValue(TzvSqlContext* aContext, TzvVariant& aValue) {
  // Not cached, unlike the literal and aggregate factors: the value changes with the row, so the
  // reference is asked each time.
  FFieldRef->GetValue(aContext, aValue);
  // The negation is the last part of the condition, so it runs only for a signed value that is
  // neither Null nor Empty, and it changes aValue in place.
  if (FUnaryMinus && !aValue.IsNull() && !aValue.IsEmpty() && zvSqlNegate(aValue) != TzvSqlArithStatus::asOk)
    throw EzvInternalSQLException(u"Integer overflow [" + zvSqlTrimmedText(ToString()) + u"]");
}

int32_t TzvSqlFacColumn::GetSize(TzvSqlContext* aContext) {
  return FFieldRef->GetSize(aContext);
}

int32_t TzvSqlFacColumn::GetDecimals(TzvSqlContext* aContext) {
  return FFieldRef->GetDecimals(aContext);
}

TzvLocaleDescriptor* TzvSqlFacColumn::GetLocaleDesc(TzvSqlContext* aContext) {
  return FFieldRef->GetLocaleDesc(aContext);
}

void TzvSqlFacColumn::MatchType(TzvSqlContext* aContext, TzvFieldType aExpectedType) {
  FFieldRef->MatchType(aContext, aExpectedType);
}

TzvString TzvSqlFacColumn::GetTitle(bool aQualified) {
  return FFieldRef->GetTitle(aQualified, false);
}

bool TzvSqlFacColumn::IsColumn(TzvString& aTableName, TzvString& aColumnName) {
  TzvString database;
  return IsColumn(database, aTableName, aColumnName);
}

bool TzvSqlFacColumn::IsColumn(TzvString& aDatabaseName, TzvString& aTableName, TzvString& aColumnName) {
  // Answers from the names alone, without binding, so a name that would resolve to a local
  // variable passes too. With arguments it is a call, and the outputs stay untouched.
  if (FFieldRef->ArgCount() > 0) return false;
  aDatabaseName = FFieldRef->DatabaseNameStr();
  aTableName = FFieldRef->TableNameStr();
  aColumnName = FFieldRef->FieldNameStr();
  return true;
}

bool TzvSqlFacColumn::AlterTableRef(const TzvString& aNewTableName, const TzvString& aNewColumnName) {
  if (FFieldRef->ArgCount() > 0) return false;
  // Changes the names only; a binding made before stays in force until Unbind.
  FFieldRef->SetTableNameStr(aNewTableName);
  FFieldRef->SetFieldNameStr(aNewColumnName);
  return true;
}

bool TzvSqlFacColumn::IsField(TzvSqlContext* aContext, TzvSqlFieldProxy*& aField) {
  // A signed column is no plain field, since its value differs from the stored one: -Qty answers
  // false.
  if (FFieldRef->ArgCount() > 0 || FUnaryMinus) return false;
  aField = FFieldRef->GetField(aContext, false);
  return aField != nullptr;
}

bool TzvSqlFacColumn::IsFieldFrom(TzvSqlContext* aContext, TzvSqlTableProxy* aTable, TzvSqlFieldProxy*& aField, bool,
                                  bool, bool aRaiseExceptions) {
  // The reference's method needs this output; here only its return value and the field count.
  bool exact = false;
  return FFieldRef->IsFieldFrom(aContext, aTable, aRaiseExceptions, exact, aField);
}

bool TzvSqlFacColumn::IsLocalVariable(TzvSqlContext* aContext, TzvString& aName) {
  return FFieldRef->IsLocalVariable(aContext, aName);
}

bool TzvSqlFacColumn::IsNull(TzvSqlContext* aContext) {
  return FFieldRef->IsNull(aContext);
}

bool TzvSqlFacColumn::IsUpperExpr(TzvSqlSimpleExpression*& aArgument) {
  return FFieldRef->IsUpperExpr(aArgument);
}

bool TzvSqlFacColumn::ContainsOuterReference(TzvSqlContext* aContext) {
  return FFieldRef->IsOuterReference(aContext);
}

bool TzvSqlFacColumn::IsDeterministic(TzvSqlContext* aContext, bool aWithinRow) {
  return FFieldRef->IsDeterministic(aContext, aWithinRow);
}

bool TzvSqlFacColumn::IsColumnRefExpr() {
  return FFieldRef->IsColumnRef();
}

bool TzvSqlFacColumn::DependsOn(TzvSqlContext* aContext, TzvSqlTableProxy* aTable) {
  return FFieldRef->DependsOn(aContext, aTable);
}

bool TzvSqlFacColumn::RefersTo(const TzvString& aTableName) {
  return FFieldRef->RefersTo(aTableName);
}

bool TzvSqlFacColumn::RefersTo(const TzvString& aTableName, const TzvString& aColumnName) {
  return FFieldRef->RefersTo(aTableName, aColumnName);
}

bool TzvSqlFacColumn::RefersToContextVars(TzvSqlContext* aContext) {
  // The null test belongs here, because RefersToContextVar raises an assertion without a context.
  return aContext != nullptr && FFieldRef->RefersToContextVar(aContext);
}

bool TzvSqlFacColumn::AllColumnReferencesQualified(const TzvString& aAliasName, TzvStringList* aQualRefList) {
  return FFieldRef->AllColumnReferencesQualified(aAliasName, aQualRefList);
}

void TzvSqlFacColumn::Unbind() {
  FFieldRef->Unbind();
  TzvSqlFac::Unbind();
}

void TzvSqlFacColumn::Assign(const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const TzvSqlFacColumn*>(&aSource);
  // Raised before the own reference is freed, so a source of the wrong class does no damage.
  if (source == nullptr) RaiseNotCompatible(aSource);
  Clear();
  TzvSqlFac::Assign(aSource);
  if (source->FFieldRef != nullptr) FFieldRef = static_cast<TzvSqlFieldRef*>(source->FFieldRef->Clone(this));
}

bool TzvSqlFacColumn::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlFacColumn*>(aNode);
  return other != nullptr && other->FMulOp == FMulOp && other->FUnaryMinus == FUnaryMinus &&
         NodesIdentical(FFieldRef, other->FFieldRef);
}

TzvString TzvSqlFacColumn::ToString() const {
  const TzvString child = FFieldRef != nullptr ? FFieldRef->ToString() : TzvString();
  if (!FUnaryMinus) return child;
  // The child's leading blank is cut because the sign already ends with one: " - " and " T.A" give
  // " - T.A".
  return TzvSqlFac::ToString() + (child.empty() || child[0] != u' ' ? child : child.substr(1));
}

void TzvSqlFacColumn::Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
  aCallback(this, aUserData);
  if (FFieldRef != nullptr) FFieldRef->Traverse(aCallback, aUserData, aIncludeNested);
}

void TzvSqlFacColumn::SaveToStream(TzvSqlPSMWriter& aStream) const {
  TzvSqlFac::SaveToStream(aStream);
  // Needs a reference to be set. LoadFromStream reads the base data and this node in the same
  // order.
  aStream.WriteNode(*FFieldRef);
}

void TzvSqlFacColumn::LoadFromStream(TzvSqlPSMReader& aStream) {
  TzvSqlFac::LoadFromStream(aStream);
  Clear();
  FFieldRef = aStream.ReadNodeAs<TzvSqlFieldRef>(this);
}

// ---------------------------------------------------------------------------------------------------------------
// Named columns

bool TzvSqlColumn::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlColumn*>(aNode);
  return other != nullptr && zvRefSameName(ColumnNameStr(), other->ColumnNameStr());
}

TzvString TzvSqlColumn::ToString() const {
  const TzvString name = ColumnNameStr();
  // Quotes are added in two cases only, a blank in the name or a reserved word.
  if (name.find(u' ') != TzvString::npos || IsReservedName(name)) return u" \"" + name + u"\"";
  return u" " + name;
}

void TzvSqlInsertItem::AddColumnDef(TzvSqlColumnListOwner* aTarget) {
  // A target without a column list is no error; the item is simply not added. The new column
  // carries only a name and no info object.
  if (aTarget != nullptr && aTarget->Columns() != nullptr) aTarget->Columns()->AddColumn(ColumnNameStr(), nullptr);
}

bool TzvSqlInsertItem::Equals(const TzvSqlNode* aNode) const {
  const auto* other = dynamic_cast<const TzvSqlInsertItem*>(aNode);
  // Uses the ASCII comparison where TzvSqlColumn uses the locale-aware one, so the two classes can
  // judge names with accented letters differently.
  return other != nullptr && zvSameTextAscii(ColumnNameStr(), other->ColumnNameStr());
}

int32_t TzvSqlBaseColumn::GetVersion() const {
  const TzvString name = FieldNameStr(), table = TableNameStr();
  return zvSqlTextVersion({&name, &table});
}
void TzvSqlBaseColumn::SaveToStream(TzvSqlPSMWriter& aStream) const {
  const int32_t version = GetVersion();
  // Table first, then field, the reverse of TzvSqlFieldRef; the two stream forms cannot be
  // exchanged.
  aStream.WriteText(TableNameStr(), version);
  aStream.WriteText(FieldNameStr(), version);
}
void TzvSqlBaseColumn::LoadFromStream(TzvSqlPSMReader& aStream) {
  SetTableNameStr(aStream.ReadText());
  SetFieldNameStr(aStream.ReadText());
}

// ---------------------------------------------------------------------------------------------------------------
// TzvColumn and TzvColumnList

TzvString TzvColumn::Name() const {
  // A name set as text wins over the token; with neither, the result is empty.
  if (!FName.empty()) return FName;
  return FToken != nullptr ? TokenToStrStripQW(FToken) : TzvString();
}

TzvString TzvColumn::Location() const {
  return FToken != nullptr ? TokenToLocationStrW(FToken) : TzvString();
}

TzvSqlFieldRef* TzvColumn::FieldRef() const {
  const auto* expr = dynamic_cast<const TzvSqlSimpleExpression*>(FInfo);
  // The counts guard the two index accesses below. Only the first factor of the first term is
  // looked at, so for A * 2 the reference to A is returned as well.
  if (expr == nullptr || expr->TermCount() == 0 || expr->Term(0)->FactorCount() == 0) return nullptr;
  const auto* column = dynamic_cast<const TzvSqlFacColumn*>(expr->Term(0)->Factor(0));
  return column != nullptr ? column->FieldRef() : nullptr;
}

TzvColumn* TzvColumnList::AddColumn(PTokenRecord aToken, TzvObject* aInfo) {
  // The list owns the column object, so the returned pointer is good until Clear.
  FList.push_back(new TzvColumn(aToken, aInfo));
  return FList.back();
}

TzvColumn* TzvColumnList::AddColumn(const TzvString& aName, TzvObject* aInfo, bool aHidden) {
  auto* column = new TzvColumn(nullptr, aInfo);
  column->FName = aName;
  // The flag also decides ownership: Clear frees the info object of a hidden column, while that of
  // a visible one remains the caller's.
  column->FHidden = aHidden;
  FList.push_back(column);
  return column;
}

int32_t TzvColumnList::IndexOf(const TzvString& aName) const {
  // Searches from the front, so of two columns with the same name the first is found.
  for (size_t i = 0; i < FList.size(); ++i)
    if (zvSameTextAscii(FList[i]->Name(), aName)) return static_cast<int32_t>(i);
  return -1;
}

void TzvColumnList::Clear() {
  for (TzvColumn* column : FList) {
    // The info object goes before its column, since the pointer to it is stored there.
    if (column->FHidden && column->FInfo != nullptr) column->FInfo->Free();
    column->Free();
  }
  FList.clear();
}

// A streamed TzvSqlFacColumn contains a TzvSqlFieldRef node, so both classes have to be registered
// before such a stream is read.
void zvsqlRegisterFieldRefs() {
  RegisterNodeType<TzvSqlFieldRef>();
  RegisterNodeType<TzvSqlColumn>();
  RegisterNodeType<TzvSqlInsertItem>();
  RegisterNodeType<TzvSqlFacColumn>();
}
