// A routine call of a column reference: a bare name (unqualified, unquoted, not from a wildcard) that a resolver
// hub knows. The reference keeps the call while it stays bound: the function node (a reference on its registry
// entry, or a tree of its own for a stored routine), the serving resolver's type and the argument value list.
// The result size of one call is kept by the reference, never by the shared node.
#pragma once

#include <vector>

#include "zvsqlFunctionRegistry.h"
#include "zvsqlVariantList.h"

class TzvSqlFieldRef;
class TzvSqlSimpleExpressionList;

struct TzvSqlRoutineCall {
  TzvSqlAbstractFunc* Function = nullptr;
  TzvSqlFunctionType FunctionType = TzvSqlFunctionType::zvsft_Internal;
  TzvRef<IzvTypedVariantList> Args;
  // Declared type, size and locale of each argument, read at the first evaluation.
  struct TArgShape {
    TzvFieldType Type;
    int32_t Size;
    TzvLocaleDescriptor* Locale;
  };
  std::vector<TArgShape> Shapes;
  bool ShapesKnown = false;
};

// Looks the reference's name up as a routine through the hub of its database (the server-wide hub without one).
// Nil when no routine has the name. A found routine is checked (argument count) and gives the reference its type,
// size, decimals and locale; failures raise and leave nothing bound.
TzvSqlRoutineCall* zvSqlBindRoutineCall(TzvSqlFieldRef& aRef, TzvSqlSimpleExpressionList* aArgs,
                                        TzvSqlContext* aContext);
// Gives the routine back and frees the call; nil does nothing.
void zvSqlReleaseRoutineCall(TzvSqlRoutineCall*& aCall) noexcept;
// Evaluates the arguments and calls the routine.
void zvSqlRoutineCallValue(TzvSqlRoutineCall& aCall, TzvSqlFieldRef& aRef, TzvSqlSimpleExpressionList* aArgs,
                           TzvSqlContext* aContext, TzvVariant& aValue);
// The result size of this call: the routine's CalcReturnSize for a declared result, else the reference's size.
int32_t zvSqlRoutineCallSize(TzvSqlRoutineCall& aCall, TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext,
                             int32_t aBoundSize);
// Deterministic when the routine is and every argument is.
bool zvSqlRoutineCallDeterministic(TzvSqlRoutineCall& aCall, TzvSqlSimpleExpressionList* aArgs, TzvSqlContext* aContext,
                                   bool aWithinRow);
// The hub that serves routine names for aDatabase: its dictionary's hub, else the server-wide hub.
TzvBaseResolverHub* zvSqlFunctionHub(TzvSqlDatabaseProxy* aDatabase);
