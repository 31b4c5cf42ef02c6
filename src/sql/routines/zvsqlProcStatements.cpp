/*
 * Builds and frees the trees of the procedural statements: the add operations hang parsed parts
 * into a node, and the destructors release what the node owns. Arguments of the log and call
 * statements are wrapped one by one and kept in lists. A DECLARE owns its cursor query through
 * FCursorSelect while the definition merely points at it, so that pointer is cleared before the
 * definition is freed. The node classes are registered once per process, which has to happen
 * before such nodes are read from a stream.
 */
#include "zvsqlProcStatements.h"

#include <mutex>

#include "zvsqlBlock.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStream.h"
#include "zvsqlTableExp.h"

namespace {

void zvsqlFreeParms(std::vector<TzvSqlExecParm*>& aList) {
  for (TzvSqlExecParm* parm : aList)
    parm->Free();
  aList.clear();
}

// Until the append succeeds nothing else refers to the new wrapper, so a failed append frees it
// here.
void zvsqlAddParm(std::vector<TzvSqlExecParm*>& aList, TzvSqlSimpleExpression* aExpression) {
  auto* parm = new TzvSqlExecParm(aExpression);
  try {
    aList.push_back(parm);
  } catch (...) {
    parm->Free();
    throw;
  }
}

} // namespace

TzvSqlLogStatement::~TzvSqlLogStatement() { zvsqlFreeParms(FParmList); }

void TzvSqlLogStatement::AddParm(TzvSqlSimpleExpression* aExpression) { zvsqlAddParm(FParmList, aExpression); }

TzvSqlRETURN::~TzvSqlRETURN() {
  FreeChild(FCondExp);
  FreeChild(FSelect);
}

TzvSqlDECLAREStatement::~TzvSqlDECLAREStatement() {
  for (TzvSqlParmDef*& local : FLocalList) {
    local->CloseCursor(); // while the query still exists
    local->Query = nullptr; // the cursor query is FCursorSelect's
    zvFreeAndNil(local);
  }
  FreeChild(FCursorSelect);
}

// Only records the definition. Setting FCursorSelect is the caller's task, as LoadFromStream does
// just before the call.
void TzvSqlDECLAREStatement::AddLocal(const TzvString& aName, TzvSqlNode* aQuery) {
  FLocalList.push_back(new TzvSqlParmDef(aName, aQuery));
}

void TzvSqlDECLAREStatement::AddLocals(const std::vector<PTokenRecord>& aNames, int32_t aLast, TzvSqlNode* aDefault,
                                       TzvSqlDefaultType aDefaultType, int32_t aLocale,
                                       const TzvString& aCollationName, int32_t aCodePage,
                                       const TzvString& aCharacterSet, int32_t aSize, int32_t aDecimals,
                                       TzvFieldType aFieldType) {
  // Frees aDefault on each way out, the exception below included. It can go because the
  // definitions hold clones.
  struct TFreeDefault {
    TzvSqlNode*& Node;
    ~TFreeDefault() { TzvSqlNode::FreeChild(Node); }
  } freeDefault{aDefault};
  // aLast is the index of the last name, so 0 means one name and anything above it means several.
  if (FCursorSelect != nullptr && aLast > 0)
    throw EzvInternalSQLException(TzvString(u"DECLARE CURSOR must have only one local name"));
  for (int32_t i = 0; i <= aLast; ++i) {
    // Each definition needs a literal of its own; a shared one would be freed once per name.
    TzvSqlNode* literal = aDefault != nullptr ? aDefault->Clone(this) : nullptr;
    auto* local = new TzvSqlParmDef(TokenToStrStripQ(aNames[static_cast<size_t>(i)]), literal, aDefaultType,
                                    TzvSqlParmMode::pmInOut, nullptr, aCollationName, aCodePage, aCharacterSet, aSize,
                                    aDecimals, aFieldType);
    local->LocaleNumber = aLocale;
    FLocalList.push_back(local);
  }
}

TzvSqlSETStatement::~TzvSqlSETStatement() { FreeChild(FSource); }

TzvSqlElseIfBlock::~TzvSqlElseIfBlock() {
  FreeChild(FCondition);
  FreeChild(FBlock);
}

TzvSqlIfStatement::~TzvSqlIfStatement() {
  FreeChild(FCondition);
  FreeChild(FBlock1);
  for (TzvSqlElseIfBlock*& part : FElseIfBlocks)
    FreeChild(part);
  FreeChild(FBlock2);
}

// The new part takes over condition and block and frees them in its destructor. Parts keep the
// order of the calls.
TzvSqlElseIfBlock* TzvSqlIfStatement::AddElseIfBlock(TzvSqlCondExp* aCondition, TzvSqlStatementBlock* aBlock) {
  auto* part = new TzvSqlElseIfBlock(this);
  part->FCondition = aCondition;
  part->FBlock = aBlock;
  FElseIfBlocks.push_back(part);
  return part;
}

TzvPSMSqlStatementBlock::~TzvPSMSqlStatementBlock() {
  FreeChild(FCond);
  FreeChild(FBlock);
}

TzvSqlExecStatement::~TzvSqlExecStatement() { Clear(); }

void TzvSqlExecStatement::AddParm(TzvSqlSimpleExpression* aExpression) { zvsqlAddParm(FParmList, aExpression); }

TzvSqlFetchStatement::~TzvSqlFetchStatement() { FreeChild(FPosExpr); }

// Copies the names as text, so no token is kept. aLast is inclusive: 2 adds three targets.
void TzvSqlFetchStatement::AddTargets(const std::vector<PTokenRecord>& aNames, int32_t aLast) {
  for (int32_t i = 0; i <= aLast; ++i)
    FTargets.push_back(TokenToStrStripQ(aNames[static_cast<size_t>(i)]));
}

void zvsqlRegisterProcStatements() {
  static std::once_flag once;
  // Further calls do nothing, and a thread that arrives during the first one waits until the list
  // is complete. Only concrete classes are listed, not the shared bases of the loops, scope marks
  // and cursor statements.
  std::call_once(once, [] {
    RegisterNodeType<TzvSqlLogStatement>();
    RegisterNodeType<TzvSqlAssertion>();
    RegisterNodeType<TzvSqlRETURN>();
    RegisterNodeType<TzvSqlDECLAREStatement>();
    RegisterNodeType<TzvSqlSETStatement>();
    RegisterNodeType<TzvSqlBreakStatement>();
    RegisterNodeType<TzvSqlContinueStatement>();
    RegisterNodeType<TzvSqlElseIfBlock>();
    RegisterNodeType<TzvSqlIfStatement>();
    RegisterNodeType<TzvSqlWHILE>();
    RegisterNodeType<TzvSqlREPEAT>();
    RegisterNodeType<TzvSqlExecStatement>();
    RegisterNodeType<TzvSqlCatchBlock>();
    RegisterNodeType<TzvSqlTRY>();
    RegisterNodeType<TzvSqlTHROW>();
    RegisterNodeType<TzvSqlUseAlias>();
    RegisterNodeType<TzvSqlExecuteStatement>();
    RegisterNodeType<TzvSqlOpenStatement>();
    RegisterNodeType<TzvSqlCloseStatement>();
    RegisterNodeType<TzvSqlFetchStatement>();
  });
}
