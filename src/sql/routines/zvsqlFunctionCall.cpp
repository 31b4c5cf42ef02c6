/*
 * Turns a name in an SQL expression into a call of a registered routine, evaluates that call and
 * gives the routine back afterwards. Binding picks a resolver hub by the reference's database,
 * takes a function node that must later be released, copies the result's type onto the column
 * reference and prepares a value list. Each evaluation refills that same list and hands it to the
 * node, so the argument list must have as many entries as it had at binding. The size and
 * determinism answers come from the same bound node.
 */
#include "zvsqlFunctionCall.h"

#include <memory>

#include "zvsqlContext.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlSimpleExpr.h"

namespace {

// The database proxy the reference's database name denotes; the statement's when the name is its default.
TzvSqlDatabaseProxy* zvRefDatabase(TzvSqlFieldRef& aRef, TzvSqlContext* aContext) {
  TzvSqlDatabaseProxy* statement = aRef.Owner() != nullptr ? aRef.Owner()->Database() : nullptr;
  if (statement == nullptr && aContext != nullptr) statement = aContext->DatabaseProxy();
  if (statement == nullptr) return nullptr;
  const TzvString name = aRef.DatabaseNameStr();
  // The comparison is exact, so the default database's name in another letter case takes the
  // longer way through GetDatabase.
  if (name.empty() || name == statement->DefaultDatabaseStr()) return statement;
  try {
    return statement->GetDatabase(name);
  } catch (const std::exception&) {
    // A database that cannot be reached counts as none, and the look-up then falls to the
    // server-wide hub instead of raising here.
    return nullptr;
  }
}

} // namespace

TzvBaseResolverHub* zvSqlFunctionHub(TzvSqlDatabaseProxy* aDatabase) {
  if (aDatabase != nullptr && aDatabase->PsmDictionary() != nullptr &&
      aDatabase->PsmDictionary()->FunctionHub() != nullptr)
    return aDatabase->PsmDictionary()->FunctionHub();
  return sServerFunctionsHub();
}

TzvSqlRoutineCall* zvSqlBindRoutineCall(TzvSqlFieldRef& aRef, TzvSqlSimpleExpressionList* aArgs,
                                        TzvSqlContext* aContext) {
  const TzvString name = aRef.FieldNameStr();
  if (name.empty()) return nullptr;
  TzvBaseSqlFunctionResolver* storage = nullptr;
  TzvSqlAbstractFunc* function = zvSqlFunctionHub(zvRefDatabase(aRef, aContext))->LookupFunction(name, &aRef, storage);
  if (function == nullptr) return nullptr;
  auto call = std::make_unique<TzvSqlRoutineCall>();
  call->Function = function;
  call->FunctionType = storage != nullptr ? storage->FunctionType() : TzvSqlFunctionType::zvsft_Internal;
  // Declared after the call, so it runs first when an exception leaves this function and still
  // finds Function to release. On success release() has emptied the pointer and the guard does
  // nothing.
  struct TRelease {
    std::unique_ptr<TzvSqlRoutineCall>& Call;
    ~TRelease() {
      if (Call) TzvSqlAbstractFunc::Release(Call->Function);
    }
  } release{call};
  aRef.FLocaleDesc = function->GetLocaleDesc(aContext);
  const int32_t count = aArgs != nullptr ? aArgs->Count() : 0;
  if (function->GetArgCount() != count)
    throw EzvInternalSQLException(u"Incorrect number of arguments between declaration and use:" + name +
                                  aRef.LocationStr());
  switch (function->ReturnTypeType()) {
  case TzvSqlReturnTypeType::rttExplicit:
    aRef.FType = function->ReturnType2();
    aRef.FSize = function->GetReturnSize();
    aRef.FDecimals = function->ReturnDecimals();
    break;
  case TzvSqlReturnTypeType::rttAsArg1x:
  case TzvSqlReturnTypeType::rttAsArg2x: {
    // The result copies the first or the second argument. A routine typed after its second
    // argument but called with one has index 1 and count 1, and raises.
    const int32_t index = function->ReturnTypeType() == TzvSqlReturnTypeType::rttAsArg1x ? 0 : 1;
    if (index >= count) throw EAssertionFailed(u"Assertion failed: the result follows a missing argument");
    TzvSqlSimpleExpression* argument = aArgs->GetExpr(index);
    aRef.FType = argument->GetType(aContext);
    aRef.FSize = argument->GetSize(aContext);
    aRef.FDecimals = argument->GetDecimals(aContext);
    break;
  }
  default:
    throw EzvInternalSQLException(u"not impl");
  }
  call->Args = CreateTypedVariantList(count);
  return call.release();
}

void zvSqlReleaseRoutineCall(TzvSqlRoutineCall*& aCall) noexcept {
  if (aCall == nullptr) return;
  TzvSqlRoutineCall* call = aCall;
  // The caller's pointer is cleared before the routine is released, so it never points to a call
  // that is half gone.
  aCall = nullptr;
  try {
    TzvSqlAbstractFunc::Release(call->Function);
  } catch (...) {
    // A routine that fails to let go leaves nothing to undo here.
  }
  delete call;
}

void zvSqlRoutineCallValue(TzvSqlRoutineCall& aCall, TzvSqlFieldRef& aRef, TzvSqlSimpleExpressionList* aArgs,
                           TzvSqlContext* aContext, TzvVariant& aValue) {
  const int32_t count = aArgs != nullptr ? aArgs->Count() : 0;
  // Shapes are read once per binding and reused for later rows. The flag is set only after the
  // whole loop, so a failure in the middle makes the next evaluation start again from an empty
  // list.
  if (!aCall.ShapesKnown) {
    aCall.Shapes.clear();
    for (int32_t i = 0; i < count; ++i) {
      TzvSqlSimpleExpression* argument = aArgs->GetExpr(i);
      aCall.Shapes.push_back(
          {argument->GetType(aContext), argument->GetSize(aContext), argument->GetLocaleDesc(aContext)});
    }
    aCall.ShapesKnown = true;
  }
  IzvTypedVariantList* values = aCall.Args.Get();
  for (int32_t i = 0; i < count; ++i) {
    TzvVariant value;
    aArgs->GetExpr(i)->GetValue(aContext, value);
    const TzvSqlRoutineCall::TArgShape& shape = aCall.Shapes[static_cast<size_t>(i)];
    values->SetValue(i, value, shape.Locale, shape.Type, shape.Size);
  }
  aCall.Function->GetValue(values, &aRef, aValue, aContext);
}

int32_t zvSqlRoutineCallSize(TzvSqlRoutineCall& aCall, TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext,
                             int32_t aBoundSize) {
  // A result typed after an argument got its size at binding; only a declared result is worked out
  // anew.
  if (aCall.Function->ReturnTypeType() != TzvSqlReturnTypeType::rttExplicit) return aBoundSize;
  return aCall.Function->CalcReturnSize(aArgs, aContext);
}

bool zvSqlRoutineCallDeterministic(TzvSqlRoutineCall& aCall, TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext,
                                   bool aWithinRow) {
  if (!aCall.Function->IsDeterministic()) return false;
  const int32_t count = aArgs != nullptr ? aArgs->Count() : 0;
  for (int32_t i = 0; i < count; ++i)
    if (!aArgs->GetExpr(i)->IsDeterministic(aContext, aWithinRow)) return false;
  return true;
}
