// The nodes of CREATE FUNCTION, CREATE PROCEDURE, CREATE TRIGGER and CREATE VIEW: their names, parameters,
// characteristics, bodies and the source text that is stored beside their node streams.
//
// Procedures and functions are stored routines: CREATE checks the definition, the caller's right to define routines
// (ADMIN on the database's alias) and stores the node tree with its source in the database's stored-module
// dictionary; a call reads the tree back (never the source) and runs it in a context of its own. Their execution
// is in zvsqlStoredRoutines.cpp, the triggers' in zvsqlTriggers.cpp and the views' in src/sql/ddl/zvsqlViews.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "zvsqlAbstractFunc.h"
#include "zvsqlBase.h"
#include "zvsqlParmDef.h"
#include "zvsqlParserBase.h"
#include "zvsqlTableDefinition.h"

class IzvVariantList;
class TzvSqlAbstractCursor;
class TzvSqlFieldProxy;
enum class TzvEngineAction : uint8_t;
class TzvSqlCondExp;
class TzvSqlNodeList;
class TzvSqlSELECT;
class TzvSqlStatementBlock;
class TzvSqlTableExp;

enum class TzvSqlNullBehavior : uint8_t { nbNone, nbNullOnNull, nbCalledWithNulls };
enum class TzvSqlAccessIndicator : uint8_t { saNoSQL, saContainsSQL, saReadsData, saModifiesData };
enum class TzvSqlTriggerType : uint8_t { ttBefore, ttAfter };
enum class TzvSqlTriggerIntercept : uint8_t { tiInsert, tiUpdate, tiDelete };
using TzvSqlTriggerIntercepts = TzvEnumSet<TzvSqlTriggerIntercept, uint8_t>;

#pragma pack(push, 1)
struct TzvSqlRoutineCharacteristics {
  TzvSqlNullBehavior NullBehavior = TzvSqlNullBehavior::nbNone;
  TzvSqlAccessIndicator SqlAccess = TzvSqlAccessIndicator::saContainsSQL;
  bool IsCLR = false;
  bool IsDeterministic = false;
};
#pragma pack(pop)
static_assert(sizeof(TzvSqlRoutineCharacteristics) == 4, "four one-byte fields");

// What functions and procedures share: parameters, characteristics, description, body and source. Both are routines
// (the function registry's TzvSqlAbstractFunc): the parameter list, name, description and declared result are its.
class TzvSqlCreateRoutine : public TzvSqlAbstractFunc {
public:
  explicit TzvSqlCreateRoutine(TzvSqlNode* aParent) : TzvSqlAbstractFunc(aParent) {}
  ~TzvSqlCreateRoutine() override;
  bool IsDDLStatement() override { return true; }
  // Names in a routine body never reach the statement that called it.
  bool IsContextRoot() const override { return true; }
  int32_t GetArgCount() override { return ParmCount(); }
  bool IsDeterministic() override { return FCharacteristics.IsDeterministic; }
  // A procedure has no value: "Method not implemented:"; functions override it.
  void GetValue(IzvTypedVariantList* aArgs, TzvSqlNode* aOwner, TzvVariant& aResult,
                TzvSqlContext* aContext) override;
  // A stored routine read for a call is its caller's alone: it is freed when let go.
  void Bind(bool, TzvSqlContext*) override {}
  // The routine and its body block.
  void SetDatabase(TzvSqlDatabaseProxy* aDatabase) override;
  // The routine's name token (for the duplicate-parameter message).
  virtual PTokenRecord RoutineNameToken() const = 0;
  // The routine's name: the token's text without quotes while one is held, else the text set by a stream.
  virtual TzvString RoutineNameStr() const = 0;
  // Runs the routine for CALL with the argument values in parameter order (nil without arguments); the body's
  // result code, live-result flag, cursor and counters are handed through.
  virtual int32_t ExecuteBody(TzvSqlContext* aContext, IzvVariantList* aArgs, bool& aLiveResult,
                              TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead, int32_t& aRowsAffected) = 0;

  // Appends a parameter (a function's are pmIn); a name equal, ignoring case, to an earlier parameter's is refused
  // with "Duplicate name in parameter list:"%s" %s" and the location of the routine's name.
  void AddParam(const TzvString& aName, TzvFieldType aFieldType, int32_t aDecimals, int32_t aSize,
                const TzvString& aCharacterSet, int32_t aCodePage, const TzvString& aCollationName, int32_t aLocale,
                TzvSqlParmMode aMode, TzvSqlDefaultType aDefaultType, TzvSqlNode* aDefault);
  // The database qualifier: the token's text while one is held, else the text set by code; empty reads as the
  // statement's default database.
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aText);
  // The parameters, the locals of every DECLARE of the body and (functions) the result, built once; the first
  // definition of a name wins.
  const std::vector<std::pair<TzvString, TzvSqlParmDef*>>& Locals();

  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
  TzvSqlRoutineCharacteristics FCharacteristics;
  TzvSqlStatementBlock* FBlock = nullptr;
  TzvString FSource;
  // The number read at the head of the stored form (0 for a parsed routine).
  int32_t StreamVersion = 0;

protected:
  // The CREATE checks every routine shares, in order: no-processing mode (aWhat names the statement), NO SQL
  // without CLR, the SQL-data access the body needs.
  void CheckDefinition(const char16_t* aWhat);
  // The target database, after checking the session's right to define routines there.
  TzvSqlDatabaseProxy* TargetDatabase(TzvSqlContext* aContext);
  // Adds the routine's own locals after the parameters and DECLAREs (functions: the result).
  virtual void AddOwnLocals(std::vector<std::pair<TzvString, TzvSqlParmDef*>>&) {}
  // Forgets the locals list (the definitions are the parameters' and the statements').
  void ClearLocals() noexcept;

private:
  std::vector<std::pair<TzvString, TzvSqlParmDef*>> FLocals;
  bool FLocalsBuilt = false;
};

// FFuncName and the declared result (SetReturnType) are the base's.
class TzvSqlCREATEFUNC : public TzvSqlCreateRoutine {
public:
  ZV_SQL_NODE(TzvSqlCREATEFUNC)
  explicit TzvSqlCREATEFUNC(TzvSqlNode* aParent) : TzvSqlCreateRoutine(aParent) {}
  ~TzvSqlCREATEFUNC() override;
  PTokenRecord RoutineNameToken() const override { return FFuncName; }
  TzvString RoutineNameStr() const override { return FuncNameStr(); }

  // CREATE [OR ALTER] FUNCTION: checks and stores the definition; result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // Scalar evaluation in a context of its own; RETURNS NULL ON NULL INPUT answers Null for a Null argument without
  // running the body.
  void GetValue(IzvTypedVariantList* aArgs, TzvSqlNode* aOwner, TzvVariant& aResult,
                TzvSqlContext* aContext) override;
  int32_t ExecuteBody(TzvSqlContext* aContext, IzvVariantList* aArgs, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                      int32_t& aRecordsRead, int32_t& aRowsAffected) override;
  // With a block: at least one RETURN and every RETURN returns a query; else whether the body is a query.
  bool ReturnsTable();

  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  // Frees parameters, locals, result definition and bodies; empties the source and the characteristics.
  void Clear();

  bool FIsTableFunction = false;
  TzvSqlSELECT* FSelect = nullptr;
  TzvSqlCondExp* FValueExp = nullptr;

protected:
  void AddOwnLocals(std::vector<std::pair<TzvString, TzvSqlParmDef*>>& aList) override;

private:
  // The body checks of CREATE (RETURNs of a block, the kind of the result).
  void CheckBody();
  // The value of the body in aContext (locals defined, arguments set).
  void EvaluateBody(TzvSqlContext* aContext, TzvVariant& aResult);

  TzvSqlParmDef* FResultDef = nullptr; // owned
};

class TzvSqlCREATEPROC : public TzvSqlCreateRoutine {
public:
  ZV_SQL_NODE(TzvSqlCREATEPROC)
  explicit TzvSqlCREATEPROC(TzvSqlNode* aParent) : TzvSqlCreateRoutine(aParent) {}
  ~TzvSqlCREATEPROC() override;
  PTokenRecord RoutineNameToken() const override { return FProcName; }
  TzvString RoutineNameStr() const override { return ProcNameStr(); }
  TzvString ProcNameStr() const;
  void SetProcNameStr(const TzvString& aText);
  int32_t GetVersion() const override { return 2; }

  // CREATE [OR ALTER] PROCEDURE: checks and stores the definition; result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  int32_t ExecuteBody(TzvSqlContext* aContext, IzvVariantList* aArgs, bool& aLiveResult, TzvSqlTableProxy*& aCursor,
                      int32_t& aRecordsRead, int32_t& aRowsAffected) override;

  // Procedure nodes are never copied or compared: "Method not implemented:".
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // "CREATE PROCEDURE name(parameters) AS block".
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;

  // The locale of the body's string literals: the creating context's default, the stored one after reading.
  TzvLocaleDescriptor* DefaultStringLocale() const noexcept { return FDefaultStringLocale.get(); }
  // A new descriptor of aLocale; 0 for none.
  void SetDefaultStringLocaleId(uint32_t aLocale);

  PTokenRecord FProcName = nullptr;
  TzvString FProcNameStr;

private:
  std::unique_ptr<TzvLocaleDescriptor> FDefaultStringLocale;
};

// CREATE [OR ALTER] TRIGGER, also the stored form of a trigger and what fires it for one row (zvsqlTriggers.cpp).
// CREATE checks the target table (it must be free of other users' cursors, neither temporary nor a "#" or "$SQL$"
// table) and stores the tree under the trigger's name with its target. The trigger monitor reads the tree back for
// each cursor on the target and calls ExecuteBody per changed row; the body sees the row's OLD and NEW values
// through two pseudo-tables that exist only while it runs.
class TzvSqlCREATETRIGGER : public TzvSqlCREATE {
public:
  ZV_SQL_NODE(TzvSqlCREATETRIGGER)
  explicit TzvSqlCREATETRIGGER(TzvSqlNode* aParent) : TzvSqlCREATE(aParent) {}
  ~TzvSqlCREATETRIGGER() override;
  bool IsDDLStatement() override { return true; }
  int32_t GetVersion() const override { return 2; }

  // CREATE [OR ALTER] TRIGGER: checks and stores the definition; result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // Fires the trigger for one row of aCursor (the engine's table cursor): aNewRecord and aOldRecord are the engine's
  // record buffers or nil. A BEFORE trigger's NEW row is the engine's new-record buffer itself, so what the body
  // assigns is what the engine stores; every other pseudo-row is a read-only copy. The body's result code, 0 when
  // the UPDATE OF list or the WHEN condition kept it from running.
  int32_t ExecuteBody(TzvSqlAbstractCursor* aCursor, PzvRecordBuffer aNewRecord, PzvRecordBuffer aOldRecord,
                      TzvEngineAction aAction);
  // OLD and NEW (or their REFERENCING names) while the body runs; outside it the pseudo-table messages.
  TzvSqlFieldProxy* BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                               const TzvString& aTableName, const TzvString& aColumnName, const TzvString& aSourceLoc,
                               TzvSqlNode*& aBindingNode, TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference,
                               bool aMustSucceed) override;
  void Bind(bool, TzvSqlContext*) override {}
  bool Simplify(TzvSqlContext* aContext) override;
  void Unbind() override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // A table named in the body (the target itself does not count).
  bool RefersTo(const TzvString& aTableName) override;
  // The body's answer, else a column of the UPDATE OF list of the target.
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  TzvString ToString() const override;
  // Trigger nodes are never copied or compared: "Method not implemented:".
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // The body learns the database too.
  void SetDatabase(TzvSqlDatabaseProxy* aDatabase) override;

  ZV_SQL_NAME_PAIR(TriggerNameStr, FTriggerName, FTriggerNameStr)
  ZV_SQL_NAME_PAIR(TargetTableStr, FTargetTable, FTargetTableStr)
  ZV_SQL_NAME_PAIR(DescriptionStr, FDescription, FDescriptionStr)
  ZV_SQL_NAME_PAIR(OldAliasStr, FOldAlias, FOldAliasStr)
  ZV_SQL_NAME_PAIR(NewAliasStr, FNewAlias, FNewAliasStr)
  // The qualifier, else the default database of the statement's database proxy, else empty.
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aValue) { zvsqlNamePairSet(FDatabaseName, FDatabaseNameStr, aValue); }
  // " at line %d, pos %d" of the target table's name, empty without a token.
  TzvString TableNameLocationStr() const;
  // The locale of the body's string literals: the creating context's default, the stored one after reading.
  TzvLocaleDescriptor* DefaultStringLocale() const noexcept { return FDefaultStringLocale.get(); }
  void SetDefaultStringLocaleId(uint32_t aLocale);
  // True while ExecuteBody runs.
  bool Firing() const noexcept { return FNewProxy != nullptr; }

  PTokenRecord FTriggerName = nullptr;
  TzvString FTriggerNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
  TzvSqlTriggerType FTriggerType = TzvSqlTriggerType::ttBefore;
  TzvSqlTriggerIntercepts FTriggerIntercept;
  TzvSqlNodeList* FUpdateColumnList = nullptr;
  PTokenRecord FTargetTable = nullptr;
  TzvString FTargetTableStr;
  PTokenRecord FOldAlias = nullptr;
  TzvString FOldAliasStr;
  PTokenRecord FNewAlias = nullptr;
  TzvString FNewAliasStr;
  PTokenRecord FDescription = nullptr;
  TzvString FDescriptionStr;
  TzvSqlCondExp* FTriggerCond = nullptr;
  TzvSqlStatementBlock* FBlock = nullptr;
  TzvString FSource;
  // The number read at the head of the stored form (0 for a parsed trigger).
  int32_t StreamVersion = 0;

private:
  // The DECLARE locals of the body, built at the first firing.
  const std::vector<std::pair<TzvString, TzvSqlParmDef*>>& BuildLocals();
  // Whether a column of the UPDATE OF list differs between the two rows.
  bool UpdateOfChanged() const;

  TzvSqlTableProxy* FOldProxy = nullptr;
  TzvSqlTableProxy* FNewProxy = nullptr;
  std::vector<std::pair<TzvString, TzvSqlParmDef*>> FLocals;
  bool FLocalsBuilt = false;
  std::unique_ptr<TzvLocaleDescriptor> FDefaultStringLocale;
};

// CREATE VIEW, also the stored form of a view (its node stream is what $SQL$VIEWS keeps). The operations are in
// src/sql/ddl/zvsqlViews.cpp.
class TzvSqlCREATEVIEW : public TzvSqlCREATE {
public:
  ZV_SQL_NODE(TzvSqlCREATEVIEW)
  explicit TzvSqlCREATEVIEW(TzvSqlNode* aParent) : TzvSqlCREATE(aParent) {}
  ~TzvSqlCREATEVIEW() override;
  bool IsDDLStatement() override { return true; }
  // Stores the view; the query is neither bound nor run.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override;
  bool Simplify(TzvSqlContext* aContext) override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  int32_t GetParameters() override { return 0; }
  // The node itself only.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  // "VIEW v(a, b) AS " and the query; neither the database nor the description.
  TzvString ToString() const override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;

  ZV_SQL_NAME_PAIR(ViewNameStr, FViewName, FViewNameStr)
  ZV_SQL_NAME_PAIR(DescriptionStr, FDescription, FDescriptionStr)
  // The qualifier, else the default database of the statement's database proxy, else empty.
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aValue) { zvsqlNamePairSet(FDatabaseName, FDatabaseNameStr, aValue); }
  // " at line %d, pos %d" of the view name, empty without a token.
  TzvString ViewNameLocation() const;

  PTokenRecord FViewName = nullptr;
  TzvString FViewNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
  TzvSqlNodeList* FColumnList = nullptr;
  PTokenRecord FDescription = nullptr;
  TzvString FDescriptionStr;
  TzvSqlTableExp* FTableExp = nullptr;
  TzvString FSource;
};

void zvsqlRegisterCreateRoutines();

// How deep routine calls may nest on one thread (the SQL engine's setting "RoutineNestingLimit", 64 by default); a
// deeper call raises EzvSqlPSMException "Routine calls nested deeper than %d levels".
inline constexpr int32_t zvSqlDefaultRoutineNestingLimit = 64;
int32_t zvSqlRoutineNestingLimit() noexcept;
void zvSqlSetRoutineNestingLimit(int32_t aLevels);
// The nesting depth of routine calls on the calling thread.
int32_t zvSqlRoutineNestingDepth() noexcept;
// The stack bytes between the outermost and the deepest routine call of the thread's current or last nest.
int64_t zvSqlRoutineStackSpan() noexcept;
// One level of routine calls while it lives; a level beyond the limit raises.
class TzvSqlRoutineNesting {
public:
  TzvSqlRoutineNesting();
  ~TzvSqlRoutineNesting();
  TzvSqlRoutineNesting(const TzvSqlRoutineNesting&) = delete;
  TzvSqlRoutineNesting& operator=(const TzvSqlRoutineNesting&) = delete;
};

// A name held as the parser's token or as text set by code or a stream: the token's text without quotes while one is
// held, else the text.
TzvString zvSqlTokenOrText(PTokenRecord aToken, const TzvString& aText);
// Unless aNew equals the current name: stores aNew as the text and drops the token.
void zvSqlSetTokenOrText(PTokenRecord& aToken, TzvString& aText, const TzvString& aNew);

// The first number of both routines' stored forms.
inline constexpr int32_t zvSqlRoutineStreamMark = 47500;
// Defining, changing and dropping routines needs the ADMIN right on the database's alias when the session runs
// under a security monitor; refused with the insufficient-rights code.
void zvSqlCheckRoutineDefinitionRight(TzvSqlDatabaseProxy* aDatabase);
