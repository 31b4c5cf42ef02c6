// The procedural and utility statements of scripts and routine bodies: LOGMESSAGE, ASSERT TABLE, RETURN, DECLARE,
// SET, LEAVE, ITERATE, IF, WHILE, REPEAT, CALL and routine invocations, TRY/CATCH, SIGNAL, USE, EXECUTE IMMEDIATE
// and the cursor statements OPEN, FETCH and CLOSE.
//
// What stands here: the fields the parser fills, the add operations it calls, ownership and freeing. Binding,
// execution, printing and streaming come with the stored-module layer; until then they raise "Method not
// implemented" through the node base.
#pragma once

#include <cstdint>
#include <vector>

#include "zvsqlBase.h"
#include "zvsqlParmDef.h"
#include "zvsqlParserBase.h"

class TzvSqlCondExp;
class TzvSqlExecParm; // one argument, owning its expression (the query layer's)
class TzvSqlSimpleExpression;
class TzvSqlSELECT;
class TzvSqlStatementBlock;

enum class TzvSqlValueSourceType : uint8_t { vstNull, vstDefault, vstExpression };
enum class TzvSqlCloseInactiveType : uint8_t { ciaNone, ciaTables, ciaFolders };
enum class TzvSqlFetchPosition : uint8_t { fpCurrent, fpNext, fpPrior, fpFirst, fpLast, fpAbsolute, fpRelative };

// LOGMESSAGE ( arguments ).
class TzvSqlLogStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlLogStatement)
  explicit TzvSqlLogStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlLogStatement() override;
  // Wraps the expression in a new TzvSqlExecParm and appends it.
  void AddParm(TzvSqlSimpleExpression* aExpression);
  std::vector<TzvSqlExecParm*> FParmList; // owned
};

// ASSERT TABLE a = TABLE b [ IGNORE ORDER ].
class TzvSqlAssertion : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlAssertion)
  explicit TzvSqlAssertion(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  PTokenRecord FTableName1 = nullptr;
  PTokenRecord FTableName2 = nullptr;
  bool FIgnoreOrder = false;
};

// RETURN [ condition | query ].
class TzvSqlRETURN : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlRETURN)
  explicit TzvSqlRETURN(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlRETURN() override;
  TzvSqlCondExp* FCondExp = nullptr;
  TzvSqlSELECT* FSelect = nullptr;
};

// DECLARE names type [ DEFAULT value ] | DECLARE name CURSOR FOR query.
class TzvSqlDECLAREStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlDECLAREStatement)
  explicit TzvSqlDECLAREStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlDECLAREStatement() override;
  // A cursor local holding aQuery (the query stays owned by FCursorSelect).
  void AddLocal(const TzvString& aName, TzvSqlNode* aQuery);
  // One local per name of aNames[0 .. aLast] (mode pmInOut), each with its own copy of aDefault (under this node);
  // aDefault is freed. "DECLARE CURSOR must have only one local name" with a cursor query and more than one name.
  void AddLocals(const std::vector<PTokenRecord>& aNames, int32_t aLast, TzvSqlNode* aDefault,
                 TzvSqlDefaultType aDefaultType, int32_t aLocale, const TzvString& aCollationName,
                 int32_t aCodePage, const TzvString& aCharacterSet, int32_t aSize, int32_t aDecimals,
                 TzvFieldType aFieldType);
  std::vector<TzvSqlParmDef*> FLocalList; // owned
  TzvSqlSELECT* FCursorSelect = nullptr;
};

// SET [ alias "." ] target = NULL | DEFAULT | condition.
class TzvSqlSETStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlSETStatement)
  explicit TzvSqlSETStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlSETStatement() override;
  PTokenRecord FTarget = nullptr;
  PTokenRecord FTargetAlias = nullptr;
  bool FIsNew = false;
  TzvSqlValueSourceType FValueSourceType = TzvSqlValueSourceType::vstNull;
  TzvSqlCondExp* FSource = nullptr;
};

// LEAVE and ITERATE.
class TzvSqlBreakStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlBreakStatement)
  explicit TzvSqlBreakStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
};
class TzvSqlContinueStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlContinueStatement)
  explicit TzvSqlContinueStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
};

// One ELSEIF condition THEN list of an IF.
class TzvSqlElseIfBlock : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlElseIfBlock)
  explicit TzvSqlElseIfBlock(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlElseIfBlock() override;
  TzvSqlCondExp* FCondition = nullptr;
  TzvSqlStatementBlock* FBlock = nullptr;
};

class TzvSqlIfStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlIfStatement)
  explicit TzvSqlIfStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlIfStatement() override;
  // A new TzvSqlElseIfBlock under this node holding both, appended.
  TzvSqlElseIfBlock* AddElseIfBlock(TzvSqlCondExp* aCondition, TzvSqlStatementBlock* aBlock);
  TzvSqlCondExp* FCondition = nullptr;
  TzvSqlStatementBlock* FBlock1 = nullptr;
  TzvSqlStatementBlock* FBlock2 = nullptr;
  std::vector<TzvSqlElseIfBlock*> FElseIfBlocks;
};

// The loops: a condition and a statement list.
class TzvPSMSqlStatementBlock : public TzvSqlRootNode {
public:
  explicit TzvPSMSqlStatementBlock(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvPSMSqlStatementBlock() override;
  TzvSqlCondExp* FCond = nullptr;
  TzvSqlStatementBlock* FBlock = nullptr;
};
class TzvSqlWHILE : public TzvPSMSqlStatementBlock {
public:
  ZV_SQL_NODE(TzvSqlWHILE)
  explicit TzvSqlWHILE(TzvSqlNode* aParent) : TzvPSMSqlStatementBlock(aParent) {}
};
class TzvSqlREPEAT : public TzvPSMSqlStatementBlock {
public:
  ZV_SQL_NODE(TzvSqlREPEAT)
  explicit TzvSqlREPEAT(TzvSqlNode* aParent) : TzvPSMSqlStatementBlock(aParent) {}
};

// CALL [ d "." ] p ( arguments ), and the same without CALL (FFunctionCall), also as a TABLE( ) query primary.
class TzvSqlExecStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlExecStatement)
  explicit TzvSqlExecStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlExecStatement() override;
  void AddParm(TzvSqlSimpleExpression* aExpression);
  PTokenRecord FProcName = nullptr;
  PTokenRecord FDatabaseName = nullptr;
  std::vector<TzvSqlExecParm*> FParmList; // owned
  bool FFunctionCall = false;
};

// CATCH condition [ list ].
class TzvSqlCatchBlock : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlCatchBlock)
  explicit TzvSqlCatchBlock(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlCatchBlock() override;
  TzvSqlCondExp* FCatchPhrase = nullptr;
  TzvSqlStatementBlock* FHandler = nullptr; // nil for a CATCH without statements
};

class TzvSqlTRY : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlTRY)
  explicit TzvSqlTRY(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlTRY() override;
  void AddCatchBlock(TzvSqlCatchBlock* aBlock) { CatchBlocks.push_back(aBlock); }
  TzvSqlStatementBlock* FProtectedBlock = nullptr;
  std::vector<TzvSqlCatchBlock*> CatchBlocks;
};

// SIGNAL expression.
class TzvSqlTHROW : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlTHROW)
  explicit TzvSqlTHROW(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlTHROW() override;
  TzvSqlSimpleExpression* FExceptionTextExp = nullptr;
};

// USE name | USE DEFAULT_ALIAS (nil).
// USE name | USE DEFAULT_ALIAS (empty name): the default database of the statement's database proxy for the following
// statements, set at Bind (so that they bind against it) and again at Execute. Runs in zvsqlAliasStatements.cpp.
class TzvSqlUseAlias : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlUseAlias)
  explicit TzvSqlUseAlias(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  // Empty: the statement is not shown.
  TzvString ToString() const override { return TzvString(); }
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // Never equal: each USE acts where it stands.
  bool Equals(const TzvSqlNode*) const override { return false; }
  void Assign(const TzvSqlNode& aSource) override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // The alias: the token's text without quotes while one is set, else the held string.
  TzvString AliasNameStr() const;
  void SetAliasNameStr(const TzvString& aValue);
  TzvString fAliasNameStr;
  PTokenRecord FAlias = nullptr;
};

// EXECUTE IMMEDIATE expression.
class TzvSqlExecuteStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlExecuteStatement)
  explicit TzvSqlExecuteStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlExecuteStatement() override;
  TzvSqlSimpleExpression* FSimplex = nullptr;
};

// OPEN, CLOSE and FETCH keep the line of their keyword in FSourceLine for their messages.
class TzvSqlOpenStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlOpenStatement)
  explicit TzvSqlOpenStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  PTokenRecord FCursorName = nullptr;
};

class TzvSqlCloseStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlCloseStatement)
  explicit TzvSqlCloseStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  PTokenRecord FCursorName = nullptr;
  TzvSqlCloseInactiveType FCloseInactive = TzvSqlCloseInactiveType::ciaNone;
};

class TzvSqlFetchStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlFetchStatement)
  explicit TzvSqlFetchStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlFetchStatement() override;
  // The names' texts without quotes, in order.
  void AddTargets(const std::vector<PTokenRecord>& aNames, int32_t aLast);
  PTokenRecord FCursorName = nullptr;
  TzvSqlFetchPosition FPosition = TzvSqlFetchPosition::fpCurrent;
  TzvSqlSimpleExpression* FPosExpr = nullptr;
  std::vector<TzvString> FTargets;
};

// Registers the node classes of this unit with the stream registry.
void zvsqlRegisterProcStatements();
