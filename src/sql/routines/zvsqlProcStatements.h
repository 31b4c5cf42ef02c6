// The procedural and utility statements of scripts and routine bodies: LOGMESSAGE, ASSERT TABLE, RETURN, DECLARE,
// SET, LEAVE, ITERATE, IF, WHILE, REPEAT, CALL and routine invocations, TRY/CATCH, SIGNAL, USE, EXECUTE IMMEDIATE
// and the cursor statements OPEN, FETCH and CLOSE.
//
// What stands here: the fields the parser fills, the add operations it calls, ownership and freeing. IF, WHILE,
// REPEAT, BREAK, CONTINUE and RETURN run, copy, compare, print and stream in zvsqlControlFlow.cpp, DECLARE and SET in
// zvsqlLocals.cpp, EXECUTE IMMEDIATE in zvsqlExecuteImmediate.cpp, TRY, SIGNAL and ASSERT TABLE in zvsqlTest.cpp;
// the other statements raise "Method not implemented" through the node base until their issues.
#pragma once

#include <cstdint>
#include <vector>
#include <utility>

#include "zvsqlBase.h"
#include "zvsqlParmDef.h"
#include "zvsqlParserBase.h"
#include "zvsqlTest.h"
#include "zvsqlVariantList.h"

class IzvVariantList;
class TzvSqlAbstractFunc;
class TzvSqlCREATEPROC;
class TzvSqlCondExp;
class TzvSqlCREATEFUNC;
class TzvSqlExecParm; // one argument, owning its expression (the query layer's)
class TzvSqlSimpleExpression;
class TzvSqlSELECT;
class TzvSqlStatementBlock;

// The local a function's RETURN stores its value in (defined by the function for its run).
inline constexpr const char16_t* zvSqlResultLocal = u"$$RESULT$$";

enum class TzvSqlValueSourceType : uint8_t { vstNull, vstDefault, vstExpression };
enum class TzvSqlCloseInactiveType : uint8_t { ciaNone, ciaTables, ciaFolders };
enum class TzvSqlFetchPosition : uint8_t { fpCurrent, fpNext, fpPrior, fpFirst, fpLast, fpAbsolute, fpRelative };

// LOG ( arguments ): one line of the arguments' texts, separated by ", ", into the script's statement log.
class TzvSqlLogStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlLogStatement)
  explicit TzvSqlLogStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlLogStatement() override;
  // Wraps the expression in a new TzvSqlExecParm and appends it.
  void AddParm(TzvSqlSimpleExpression* aExpression);
  int32_t LogParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
  TzvSqlExecParm* GetParm(int32_t aIndex) const { return FParmList.at(static_cast<size_t>(aIndex)); }
  void Clear();

  // With logging off nothing is evaluated; result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void Bind(bool, TzvSqlContext*) override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  void Unbind() override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  // The statement only.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  std::vector<TzvSqlExecParm*> FParmList; // owned
};

// RETURN [ condition | query ].
class TzvSqlRETURN : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlRETURN)
  explicit TzvSqlRETURN(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlRETURN() override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // In a function (or a trigger or script): the value goes to the local "$$RESULT$$", a query's result becomes the
  // run's result; in a procedure nothing is evaluated. Then every scope up to the routine's main block ends.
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
  // Appends a variable (mode pmInOut) that takes over aDefault.
  void AddLocal(const TzvString& aName, TzvSqlNode* aDefault, TzvSqlDefaultType aDefaultType, int32_t aLocale,
                const TzvString& aCollationName, int32_t aCodePage, const TzvString& aCharacterSet, int32_t aSize,
                int32_t aDecimals, TzvFieldType aFieldType);
  TzvSqlParmDef* Local(int32_t aIndex) const;
  // Frees every definition and the cursor query.
  void Clear();
  // The enclosing function; "DECLARE may not appear in a non-function block" without one.
  TzvSqlCREATEFUNC* OwnerFunction();
  // 2 when a name does not survive code page 1252 (then the texts are written wide).
  int32_t GetVersion() const override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  std::vector<TzvSqlParmDef*> FLocalList; // owned
  TzvSqlSELECT* FCursorSelect = nullptr;
  TzvSqlCREATEFUNC* FOwnerFunction = nullptr; // cached, not owned
};

// SET [ alias "." ] target = NULL | DEFAULT | condition.
class TzvSqlSETStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlSETStatement)
  explicit TzvSqlSETStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlSETStatement() override;
  // The names: the stored text, else the token's text without quotes (then kept). Setting another text drops the
  // token.
  TzvString TargetStr();
  void SetTargetStr(const TzvString& aValue);
  TzvString TargetAliasStr();
  void SetTargetAliasStr(const TzvString& aValue);
  // " at line %d, pos %d" of the target token; empty without one.
  TzvString TargetLoc() const;
  // 2 when a name does not survive code page 1252 (then the texts are written wide).
  int32_t GetVersion() const override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  PTokenRecord FTarget = nullptr;
  TzvString FTargetStr;
  PTokenRecord FTargetAlias = nullptr;
  TzvString FTargetAliasStr;
  bool FIsNew = false;
  TzvSqlValueSourceType FValueSourceType = TzvSqlValueSourceType::vstNull;
  TzvSqlCondExp* FSource = nullptr;
};

// LEAVE and ITERATE (BREAK and CONTINUE): no data of their own; they only mark scopes of the context.
class TzvSqlScopeMarkStatement : public TzvSqlRootNode {
public:
  explicit TzvSqlScopeMarkStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader&) override {}
  void SaveToStream(TzvSqlPSMWriter&) const override {}
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
};
class TzvSqlBreakStatement : public TzvSqlScopeMarkStatement {
public:
  ZV_SQL_NODE(TzvSqlBreakStatement)
  explicit TzvSqlBreakStatement(TzvSqlNode* aParent) : TzvSqlScopeMarkStatement(aParent) {}
  // The enclosing function; "BREAK may not appear in a non-function block" without one.
  TzvSqlCREATEFUNC* OwnerFunction();
  TzvString ToString() const override { return u"BREAK"; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  TzvSqlCREATEFUNC* FOwnerFunction = nullptr; // cached, not owned
};
class TzvSqlContinueStatement : public TzvSqlScopeMarkStatement {
public:
  ZV_SQL_NODE(TzvSqlContinueStatement)
  explicit TzvSqlContinueStatement(TzvSqlNode* aParent) : TzvSqlScopeMarkStatement(aParent) {}
  TzvString ToString() const override { return u"CONTINUE"; }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
};

// One ELSEIF condition THEN list of an IF.
class TzvSqlElseIfBlock : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlElseIfBlock)
  explicit TzvSqlElseIfBlock(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlElseIfBlock() override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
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
  // Frees the branches (conditions and blocks).
  void Clear();
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  TzvSqlCondExp* FCondition = nullptr;
  TzvSqlStatementBlock* FBlock1 = nullptr;
  TzvSqlStatementBlock* FBlock2 = nullptr;
  std::vector<TzvSqlElseIfBlock*> FElseIfBlocks;
};

// The loops: a condition and a body. Each round checks the request deadline itself (an empty body never reaches
// the body block's check); RefersTo and RefersTo2 answer from condition and body.
class TzvPSMSqlStatementBlock : public TzvSqlRootNode {
public:
  explicit TzvPSMSqlStatementBlock(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvPSMSqlStatementBlock() override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool aPrebinding, TzvSqlContext* aContext) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  TzvSqlCondExp* FCond = nullptr;
  TzvSqlStatementBlock* FBlock = nullptr;
};
class TzvSqlWHILE : public TzvPSMSqlStatementBlock {
public:
  ZV_SQL_NODE(TzvSqlWHILE)
  explicit TzvSqlWHILE(TzvSqlNode* aParent) : TzvPSMSqlStatementBlock(aParent) {}
  TzvString ToString() const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
};
class TzvSqlREPEAT : public TzvPSMSqlStatementBlock {
public:
  ZV_SQL_NODE(TzvSqlREPEAT)
  explicit TzvSqlREPEAT(TzvSqlNode* aParent) : TzvPSMSqlStatementBlock(aParent) {}
  TzvString ToString() const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
};

// CALL [ d "." ] p ( arguments ), and the same without CALL (FFunctionCall), also as a TABLE( ) query primary.
// The procedure's tree is read from the dictionary at the first run and belongs to this node alone until Unbind:
// a change of the stored procedure reaches the node after its bindings are released.
class TzvSqlExecStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlExecStatement)
  explicit TzvSqlExecStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlExecStatement() override;
  void AddParm(TzvSqlSimpleExpression* aExpression);
  int32_t ExecParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
  TzvSqlExecParm* GetParm(int32_t aIndex) const { return FParmList.at(static_cast<size_t>(aIndex)); }
  // The token's text without quotes while one is held, else the text set by code or a stream; an empty database
  // name reads as the statement's default database.
  TzvString ProcNameStr() const;
  void SetProcNameStr(const TzvString& aText);
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aText);
  // Frees the arguments, the procedure tree, a stored target function and an owned result table.
  void Clear();

  // The procedure of the ordinary form, loaded and checked on first use.
  TzvSqlCREATEPROC* TargetProc(TzvSqlContext* aContext);
  // The routine of the function-call form, found and prepared on first use.
  TzvSqlAbstractFunc* GetTargetFunc(TzvSqlContext* aContext);
  // The result set of the routine body as a table: run once per node.
  TzvSqlTableProxy* GetResultTable(TzvSqlContext* aContext);
  // Raises "Type mismatch between formal and actual argument%s (expression: "%s")" unless an argument of
  // aActualType with aValue may be passed to a parameter of aFormalType.
  static void CheckArgumentType(TzvFieldType aFormalType, TzvFieldType aActualType, const TzvString& aLocation,
                                const TzvString& aExpression, const TzvVariant& aValue);

  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Bind(bool, TzvSqlContext*) override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  void Unbind() override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  // The statement, then each argument expression.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  PTokenRecord FProcName = nullptr;
  TzvString FProcNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
  std::vector<TzvSqlExecParm*> FParmList; // owned
  bool FFunctionCall = false;
  bool HaveData = false;

private:
  int32_t CallProcedure(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                        int32_t& aRecordsRead, int32_t& aRowsAffected);
  int32_t CallFunction(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                       int32_t& aRowsAffected);
  // The argument values for aParms, checked against their types.
  TzvRef<IzvVariantList> ArgumentValues(TzvSqlContext* aContext, const std::vector<TzvSqlParmDef*>& aParms,
                                        const TzvString& aLocation);
  // The database the routine lives in.
  TzvSqlDatabaseProxy* TargetDatabase(TzvSqlContext* aContext);
  void ReleaseTargets() noexcept;

  TzvSqlCREATEPROC* FTargetProc = nullptr;   // owned
  TzvSqlAbstractFunc* FTargetFunc = nullptr; // a stored function is owned, any other only known
  TzvSqlTableProxy* FResultTable = nullptr;  // owned
  int32_t FResultContextID = 0;              // the run (context) FResultTable's rows were delivered for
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

// EXECUTE IMMEDIATE expression: the text the expression yields is tokenised, parsed and run anew at every run, as a
// script of its own in a context of its own (it sees none of the caller's locals), with the caller's database proxy
// and so the calling session's rights; its result code, result cursor and counters are the statement's. Each run
// counts one level toward the routine nesting cap. Runs in zvsqlExecuteImmediate.cpp.
class TzvSqlExecuteStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlExecuteStatement)
  explicit TzvSqlExecuteStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlExecuteStatement() override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  // The node, then the expression.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  TzvSqlSimpleExpression* FSimplex = nullptr;
};

// OPEN, CLOSE and FETCH (zvsqlCursorStatements.cpp). A cursor is a local whose definition names its query; OPEN
// runs it and keeps its result table in the definition, FETCH moves over that table and copies the current row into
// variables, CLOSE lets it go. The status of the latest movement is the context's FetchStatus (-1 after CLOSE, 0 after
// OPEN and after a FETCH that reached a row, 1 after one that did not). OPEN keeps the line of its keyword for its
// messages and streams it; FETCH and CLOSE read from a stream report line 0.
class TzvSqlCursorStatement : public TzvSqlRootNode {
public:
  explicit TzvSqlCursorStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  // The token's text without quotes while one is held, else the string; another text drops the token.
  TzvString CursorNameStr() const;
  void SetCursorNameStr(const TzvString& aValue);
  bool IsDDLStatement() override { return false; }
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  PTokenRecord FCursorName = nullptr;
  TzvString FCursorNameStr;

protected:
  // The cursor's definition in aContext: "Cursor %s is not defined" when the name is no local, "Cursor variable
  // expected in line %d: %s" when the local has no query.
  TzvSqlParmDef* CursorDef(TzvSqlContext* aContext) const;
  // Same class and cursor names equal without regard to case.
  bool SameCursor(const TzvSqlNode* aNode) const;
};

class TzvSqlOpenStatement : public TzvSqlCursorStatement {
public:
  ZV_SQL_NODE(TzvSqlOpenStatement)
  explicit TzvSqlOpenStatement(TzvSqlNode* aParent) : TzvSqlCursorStatement(aParent) {}
  // 2 when the name does not survive code page 1252 (then it is written wide).
  int32_t GetVersion() const override;
  // Takes the query's use lock, unbinds and runs the query and keeps its result table; FetchStatus 0. A query that
  // fails leaves the cursor closed and gives the use lock back.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
};

class TzvSqlCloseStatement : public TzvSqlCursorStatement {
public:
  ZV_SQL_NODE(TzvSqlCloseStatement)
  explicit TzvSqlCloseStatement(TzvSqlNode* aParent) : TzvSqlCursorStatement(aParent) {}
  // 1 without a close kind, 2 with one; 3 when a cursor name does not survive code page 1252 (written wide).
  int32_t GetVersion() const override;
  // With the request deadline locked throughout: the session's CloseInactiveTables / CloseInactiveFolders result, or
  // the cursor closed (0); FetchStatus -1 afterwards.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // A close kind outside the enumeration is refused ("Invalid node stream: %s").
  void LoadFromStream(TzvSqlPSMReader& aStream) override;

  TzvSqlCloseInactiveType FCloseInactive = TzvSqlCloseInactiveType::ciaNone;
};

class TzvSqlFetchStatement : public TzvSqlCursorStatement {
public:
  ZV_SQL_NODE(TzvSqlFetchStatement)
  explicit TzvSqlFetchStatement(TzvSqlNode* aParent) : TzvSqlCursorStatement(aParent) {}
  ~TzvSqlFetchStatement() override;
  // The names' texts without quotes, in order.
  void AddTargets(const std::vector<PTokenRecord>& aNames, int32_t aLast);
  // 2 when a name does not survive code page 1252 (then the names are written wide).
  int32_t GetVersion() const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  TzvString ToString() const override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // A position outside the enumeration is refused ("Invalid node stream: %s").
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  // The statement and the row-number expression.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  TzvSqlFetchPosition FPosition = TzvSqlFetchPosition::fpCurrent;
  TzvSqlSimpleExpression* FPosExpr = nullptr; // owned; ABSOLUTE and RELATIVE only
  std::vector<TzvString> FTargets;

private:
  // The movement; the status it ends with (0 a row reached, 1 none).
  int32_t Move(TzvSqlContext* aContext, TzvSqlTableProxy& aTable);
  // ABSOLUTE / RELATIVE's row number as a 64-bit integer (an integer-typed expression only).
  int64_t RowNumber(TzvSqlContext* aContext);
};

// Registers the node classes of this unit with the stream registry.
void zvsqlRegisterProcStatements();

// The locals of a run: aParms first (a routine's parameters), then the definitions of every DECLARE reached by
// walking aRoot (a script, a block, or a CREATE FUNCTION / PROCEDURE node for its body) through nested blocks,
// branches, loop bodies, TRY's protected block and CATCH handlers, never into a routine defined inside it; the first
// definition of a name wins (names compared without regard to case). aRoot may be nil.
std::vector<std::pair<TzvString, TzvSqlParmDef*>> zvSqlCollectLocals(TzvSqlNode* aRoot,
                                                                     const std::vector<TzvSqlParmDef*>& aParms = {});

// The nearest enclosing function of aNode, kept in aCache; "<aWhat> may not appear in a non-function block" (an
// EzvSqlPSMException) without one.
TzvSqlCREATEFUNC* zvSqlOwnerFunction(const TzvSqlNode* aNode, TzvSqlCREATEFUNC*& aCache, const char16_t* aWhat);
