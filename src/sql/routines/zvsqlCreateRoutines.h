// The nodes of CREATE FUNCTION, CREATE PROCEDURE, CREATE TRIGGER and CREATE VIEW: their names, parameters,
// characteristics, bodies and the source text that is stored beside their node streams (a stored routine is
// re-parsed from it).
//
// What stands here: the fields the parser fills, AddParam and SetReturnType, ownership and freeing. Execution,
// printing and streaming come with the stored-module issues; until then they raise "Method not implemented"
// through the node base.
#pragma once

#include <cstdint>
#include <vector>

#include "zvsqlAbstractFunc.h"
#include "zvsqlBase.h"
#include "zvsqlParmDef.h"
#include "zvsqlParserBase.h"
#include "zvsqlTableDefinition.h"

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
  int32_t GetArgCount() override { return ParmCount(); }
  bool IsDeterministic() override { return FCharacteristics.IsDeterministic; }
  // Calls of stored routines run with the stored-module execution.
  void GetValue(IzvTypedVariantList* aArgs, TzvSqlNode* aOwner, TzvVariant& aResult,
                TzvSqlContext* aContext) override;
  // The routine's name token (for the duplicate-parameter message).
  virtual PTokenRecord RoutineNameToken() const = 0;

  // Appends a parameter (a function's are pmIn); a name equal, ignoring case, to an earlier parameter's is refused
  // with "Duplicate name in parameter list:"%s" %s" and the location of the routine's name.
  void AddParam(const TzvString& aName, TzvFieldType aFieldType, int32_t aDecimals, int32_t aSize,
                const TzvString& aCharacterSet, int32_t aCodePage, const TzvString& aCollationName, int32_t aLocale,
                TzvSqlParmMode aMode, TzvSqlDefaultType aDefaultType, TzvSqlNode* aDefault);

  PTokenRecord FDatabaseName = nullptr;
  TzvSqlRoutineCharacteristics FCharacteristics;
  TzvSqlStatementBlock* FBlock = nullptr;
  TzvString FSource;
};

// FFuncName and the declared result (SetReturnType) are the base's.
class TzvSqlCREATEFUNC : public TzvSqlCreateRoutine {
public:
  ZV_SQL_NODE(TzvSqlCREATEFUNC)
  explicit TzvSqlCREATEFUNC(TzvSqlNode* aParent) : TzvSqlCreateRoutine(aParent) {}
  ~TzvSqlCREATEFUNC() override;
  PTokenRecord RoutineNameToken() const override { return FFuncName; }

  bool FIsTableFunction = false;
  TzvSqlSELECT* FSelect = nullptr;
  TzvSqlCondExp* FValueExp = nullptr;
};

class TzvSqlCREATEPROC : public TzvSqlCreateRoutine {
public:
  ZV_SQL_NODE(TzvSqlCREATEPROC)
  explicit TzvSqlCREATEPROC(TzvSqlNode* aParent) : TzvSqlCreateRoutine(aParent) {}
  PTokenRecord RoutineNameToken() const override { return FProcName; }

  PTokenRecord FProcName = nullptr;
};

class TzvSqlCREATETRIGGER : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlCREATETRIGGER)
  explicit TzvSqlCREATETRIGGER(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlCREATETRIGGER() override;
  bool IsDDLStatement() override { return true; }

  PTokenRecord FTriggerName = nullptr;
  PTokenRecord FDatabaseName = nullptr;
  TzvSqlTriggerType FTriggerType = TzvSqlTriggerType::ttBefore;
  TzvSqlTriggerIntercepts FTriggerIntercept;
  TzvSqlNodeList* FUpdateColumnList = nullptr;
  PTokenRecord FTargetTable = nullptr;
  PTokenRecord FOldAlias = nullptr;
  PTokenRecord FNewAlias = nullptr;
  PTokenRecord FDescription = nullptr;
  TzvSqlCondExp* FTriggerCond = nullptr;
  TzvSqlStatementBlock* FBlock = nullptr;
  TzvString FSource;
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
