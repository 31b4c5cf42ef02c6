// The nodes of the other data-definition statements: CREATE INDEX with its elements, CREATE and ALTER ALIAS, CREATE
// ASSEMBLY, CREATE / ALTER USER with its operations, ALTER SYSTEMPASSWORD and the DROP statements.
//
// What stands here: the fields the parser fills, the add operations it calls, ownership and freeing, and the text
// of the statements that carry secrets (a password or key prints as '***'). Execution and streaming come with the
// issues that run these statements; until then they raise "Method not implemented" through the node base.
#pragma once

#include <cstdint>
#include <vector>

#include "zvsdKeyDescriptor.h"
#include "zvsdTypes.h"
#include "zvsqlBase.h"
#include "zvsqlParserBase.h"
#include "zvsqlTableDefinition.h"

class TzvSqlColumn;
class TzvSqlCompareFlags;
class TzvSqlSimpleExpression;
class IzvLoggedInAdministrator31000;
class IzvModifyUser46000;
class TzvSqlPSMDictionary;

enum class TzvSqlUserOpKind : uint8_t {
  uokNone,
  uokSetPassword,
  uokSetGlobalAccess,
  uokSetAliasAccess,
  uokSetTableAccess,
  uokAddTablePassword,
  uokDropTablePassword,
  uokDropAliasAccess,
  uokDropTableAccess,
  uokDropAllTablePasswords,
  uokDropAllAccess,
  uokEnable,
  uokDisable
};
enum class TzvSqlRoutineType : uint8_t { rtAny, rtProcedure, rtFunction };

// One column of CREATE INDEX with its sort options.
class TzvSqlIndexElement : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlIndexElement)
  explicit TzvSqlIndexElement(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlIndexElement() override;
  // FLocaleInt, else the collation's locale (cached); "Unknown collation:%s" when the name does not resolve.
  int32_t Locale() const;
  TzvString ToString() const override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  // Writes the resolved locale: an unknown collation fails the write.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvSqlColumn* FCol = nullptr;
  bool FDescending = false;
  bool FIgnoreCase = false;
  TzvNullBehaviour FNullBehaviour = TzvNullBehaviour::nbTop;
  mutable int32_t FLocaleInt = 0;
  PTokenRecord FCollationName = nullptr;
  TzvSqlCompareFlags* FCompareFlags = nullptr;
};

class TzvSqlCREATEINDEX : public TzvSqlCREATE {
public:
  ZV_SQL_NODE(TzvSqlCREATEINDEX)
  explicit TzvSqlCREATEINDEX(TzvSqlNode* aParent) : TzvSqlCREATE(aParent) {}
  ~TzvSqlCREATEINDEX() override;
  bool IsDDLStatement() override { return true; }
  TzvString ToString() const override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
  // Adds the index through the table proxy; a failed build leaves neither the index nor a changed default index.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  ZV_SQL_NAME_PAIR(IndexNameStr, FIndexName, FIndexNameStr)
  ZV_SQL_NAME_PAIR(TableNameStr, FTableName, FTableNameStr)
  ZV_SQL_NAME_PAIR(DatabaseNameStr, FDatabaseName, FDatabaseNameStr)
  // The ENGINE name: the literal's text with doubled quotes made single, else the held string.
  TzvString IndexEngineStr() const;
  void SetIndexEngineStr(const TzvString& aValue);
  // 2 with an engine name, else 1.
  int32_t GetVersion() const override { return IndexEngineStr().empty() ? 1 : 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  TzvSqlIndexElement* AddElement(TzvSqlIndexElement* aElement) {
    ElementList.push_back(aElement);
    return aElement;
  }
  bool FUnique = false;
  bool FPrimary = false;
  PTokenRecord FIndexName = nullptr;
  TzvString FIndexNameStr;
  PTokenRecord FIndexEngine = nullptr;
  TzvString FIndexEngineStr;
  PTokenRecord FTableName = nullptr;
  TzvString FTableNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
  std::vector<TzvSqlIndexElement*> ElementList;
};

// CREATE ALIAS name FROM 'folder' [ ENFORCE ] | FROM MEMORY: adds the alias through the session's alias
// operations (zvsqlAliasStatements.cpp); the statement's result is the handler's code.
class TzvSqlCREATEALIAS : public TzvSqlCREATE {
public:
  ZV_SQL_NODE(TzvSqlCREATEALIAS)
  explicit TzvSqlCREATEALIAS(TzvSqlNode* aParent) : TzvSqlCREATE(aParent) {}
  bool IsDDLStatement() override { return true; }
  TzvString ToString() const override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  // Version 2 also writes InMemory, so a stored FROM MEMORY stays in memory.
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  ZV_SQL_NAME_PAIR(AliasNameStr, FAliasName, FAliasNameStr)
  // The folder: the literal's text without its quotes (doubled quotes made single), else the held string.
  TzvString AliasPathStr() const;
  void SetAliasPathStr(const TzvString& aValue);
  PTokenRecord FAliasName = nullptr;
  TzvString FAliasNameStr;
  PTokenRecord FAliasPath = nullptr;
  TzvString FAliasPathStr;
  bool FEnforce = false;
  bool FInMemory = false;
};

// ALTER ALIAS name SET PATH TO 'folder' [ ENFORCE ] | SET PATH TO MEMORY | SET NAME TO newname.
class TzvSqlALTERALIAS : public TzvSqlDDLRootNode {
public:
  ZV_SQL_NODE(TzvSqlALTERALIAS)
  explicit TzvSqlALTERALIAS(TzvSqlNode* aParent) : TzvSqlDDLRootNode(aParent) {}
  bool IsDDLStatement() override { return true; }
  TzvString ToString() const override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  ZV_SQL_NAME_PAIR(AliasNameStr, FAliasName, FAliasNameStr)
  ZV_SQL_NAME_PAIR(AliasNewNameStr, FAliasNewName, FAliasNewNameStr)
  TzvString AliasPathStr() const;
  void SetAliasPathStr(const TzvString& aValue);
  PTokenRecord FAliasName = nullptr;
  TzvString FAliasNameStr;
  PTokenRecord FAliasPath = nullptr;
  TzvString FAliasPathStr;
  bool FEnforce = false;
  PTokenRecord FAliasNewName = nullptr;
  TzvString FAliasNewNameStr;
  // SET PATH TO MEMORY: no path, so the alias keeps its folder.
  bool FPathToMemory = false;
};

// CREATE [ SCRIPT | NET ] ASSEMBLY name FROM 'path' and DROP ASSEMBLY [ IF EXISTS ] name (zvsqlAssemblyStatements.cpp):
// server-wide function resolvers of external assemblies, made and freed by an administrator.
class TzvsqlCREATEASSEMBLY : public TzvSqlCREATE {
public:
  ZV_SQL_NODE(TzvsqlCREATEASSEMBLY)
  explicit TzvsqlCREATEASSEMBLY(TzvSqlNode* aParent) : TzvSqlCREATE(aParent) {}
  bool IsDDLStatement() override { return true; }
  // "CREATE <type> ASSEMBLY <name> FROM '<path>'" (quotes in the path doubled).
  TzvString ToString() const override;
  // Lists a new resolver of the type's class, loaded from the path, in the server-wide hub; result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  const TzvString& AssemblyType() const noexcept { return fAssemblyType; }
  void SetAssemblyType(const TzvString& aValue) { fAssemblyType = aValue; }
  ZV_SQL_NAME_PAIR(AssemblyNameStr, fAssemblyName, FAssemblyNameStr)
  TzvString AssemblyPathStr() const;
  void SetAssemblyPathStr(const TzvString& aValue);
  TzvString fAssemblyType; // "SCRIPT", "NET" or empty
  TzvString fAssemblyPathStr;
  TzvString FAssemblyNameStr;
  PTokenRecord fAssemblyName = nullptr;
  PTokenRecord fAssemblyPath = nullptr;

private:
  // A resolver of the statement's name is listed already.
  bool fNameExists = false;
};

// One operation of CREATE / ALTER USER, run on the user the security monitor's modify interface stands for
// (zvsqlUserStatements.cpp).
class TzvSqlUserOp : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvSqlUserOp)
  explicit TzvSqlUserOp(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  ~TzvSqlUserOp() override;
  // The operation as written, the password as '***'; an unknown kind raises "TzvSqlUserOp.ToString".
  TzvString ToString() const override;
  // Version 2 also writes the rights of SET TABLE ACCESS.
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Clear();
  void Unbind();
  bool Simplify(TzvSqlContext* aContext);
  bool RefersTo(const TzvString& aTableName);
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName);
  // The password expression's value as text; empty without one.
  TzvString PasswordText(TzvSqlContext* aContext) const;
  // Carries the operation out on the user aModify stands for.
  void Execute(TzvSqlContext* aContext, IzvLoggedInAdministrator31000* aAdmin, IzvModifyUser46000* aModify);
  ZV_SQL_NAME_PAIR(AliasNameStr, FAliasName, FAliasNameStr)
  ZV_SQL_NAME_PAIR(TableNameStr, FTableName, FTableNameStr)
  TzvSqlUserOpKind FKind = TzvSqlUserOpKind::uokNone;
  TzvSecurityTokens FTokens;
  TzvSqlSimpleExpression* FPassword = nullptr; // a secret
  PTokenRecord FAliasName = nullptr;           // nil: none, or "*" in a password scope
  TzvString FAliasNameStr;
  PTokenRecord FTableName = nullptr;
  TzvString FTableNameStr;
};

// CREATE [OR ALTER] USER, ALTER USER and ALTER CURRENT_USER.
class TzvSqlCREATEUSER : public TzvSqlCREATE {
public:
  ZV_SQL_NODE(TzvSqlCREATEUSER)
  explicit TzvSqlCREATEUSER(TzvSqlNode* aParent) : TzvSqlCREATE(aParent) {}
  ~TzvSqlCREATEUSER() override;
  bool IsDDLStatement() override { return true; }
  // The statement as written, every password as '***'.
  TzvString ToString() const override;
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override;
  bool RefersTo(const TzvString& aTableName) override;
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override;
  bool Simplify(TzvSqlContext* aContext) override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  TzvSqlFieldProxy* BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString&, const TzvString&,
                               const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&, bool&, bool) override {
    return nullptr;
  }
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // Frees the operations, clears the user name and both IF flags.
  void Clear();

  TzvSqlUserOp* AddOpSetPassword(TzvSqlSimpleExpression* aPassword);
  TzvSqlUserOp* AddOpSetGlobalAccess(TzvSecurityTokens aRights);
  TzvSqlUserOp* AddOpSetAliasAccess(PTokenRecord aAlias, TzvSecurityTokens aRights);
  TzvSqlUserOp* AddOpSetTableAccess(PTokenRecord aAlias, PTokenRecord aTable, TzvSecurityTokens aRights);
  TzvSqlUserOp* AddOpAddTablePassword(PTokenRecord aAlias, PTokenRecord aTable, TzvSqlSimpleExpression* aPassword);
  TzvSqlUserOp* AddOpDropTablePassword(PTokenRecord aAlias, PTokenRecord aTable, TzvSqlSimpleExpression* aPassword);
  TzvSqlUserOp* AddOpDropAliasAccess(PTokenRecord aAlias);
  TzvSqlUserOp* AddOpDropTableAccess(PTokenRecord aAlias, PTokenRecord aTable);
  TzvSqlUserOp* AddOpDropAllTablePasswords();
  TzvSqlUserOp* AddOpDropAllAccess();
  TzvSqlUserOp* AddOpEnable();
  TzvSqlUserOp* AddOpDisable();
  TzvSqlUserOp* AddOp(TzvSqlUserOp* aOp);

  ZV_SQL_NAME_PAIR(UserNameStr, FUserName, FUserNameStr)
  PTokenRecord FUserName = nullptr;
  TzvString FUserNameStr;
  bool FCheckExists = false;
  bool FCheckNotExists = false;
  bool FCurrentUser = false;
  std::vector<TzvSqlUserOp*> FOps;

private:
  TzvSqlUserOp* AddOp(TzvSqlUserOpKind aKind, PTokenRecord aAlias, PTokenRecord aTable,
                      TzvSqlSimpleExpression* aPassword);
};

// ALTER SYSTEMPASSWORD TO 'p' [ ENCRYPTION [ ENGINE ] 'e' ]: re-keys the stored-module tables. Never streamed.
class TzvSqlAlterSystemPassword : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlAlterSystemPassword)
  explicit TzvSqlAlterSystemPassword(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  // Empty: the statement carries a secret and is never shown.
  TzvString ToString() const override { return TzvString(); }
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode*) const override { return false; }
  // Raises the stream's "Type %s is not registered with the PSM streaming system": a routine holding it is not stored.
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  PTokenRecord FSystemPassword = nullptr; // a secret
  PTokenRecord FEncryptionEngine = nullptr;
};

// The DROP statements.
class TzvSqlDropStatement : public TzvSqlDROP {
public:
  explicit TzvSqlDropStatement(TzvSqlNode* aParent) : TzvSqlDROP(aParent) {}
  bool IsDDLStatement() override { return true; }
  // A DROP statement names its object and holds no expression: nothing to bind, simplify or refer to.
  void Bind(bool, TzvSqlContext*) override {}
  void Unbind() override {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString&, const TzvString&) override { return false; }
  bool Simplify(TzvSqlContext*) override { return false; }
};
class TzvSqlDROPTABLE : public TzvSqlDropStatement {
public:
  ZV_SQL_NODE(TzvSqlDROPTABLE)
  explicit TzvSqlDROPTABLE(TzvSqlNode* aParent) : TzvSqlDropStatement(aParent) {}
  bool NeedsUnbinding() override { return true; }
  TzvString ToString() const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  ZV_SQL_NAME_PAIR(TableNameStr, FTableName, FTableNameStr)
  // The database as written; empty: the statement's own.
  ZV_SQL_NAME_PAIR(DatabaseNameStr, FDatabaseName, FDatabaseNameStr)
  // Version 2 appends the database name, so a qualified DROP TABLE in stored code keeps its database.
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  bool FCheckExists = false;
  PTokenRecord FTableName = nullptr;
  TzvString FTableNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
};
class TzvSqlDROPINDEX : public TzvSqlDropStatement {
public:
  ZV_SQL_NODE(TzvSqlDROPINDEX)
  explicit TzvSqlDROPINDEX(TzvSqlNode* aParent) : TzvSqlDropStatement(aParent) {}
  TzvString ToString() const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  ZV_SQL_NAME_PAIR(IndexNameStr, FIndexName, FIndexNameStr)
  ZV_SQL_NAME_PAIR(TableNameStr, FTableName, FTableNameStr)
  ZV_SQL_NAME_PAIR(DatabaseNameStr, FDatabaseName, FDatabaseNameStr)
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  bool FCheckExists = false;
  PTokenRecord FIndexName = nullptr;
  TzvString FIndexNameStr;
  PTokenRecord FTableName = nullptr;
  TzvString FTableNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
};
// What DROP ROUTINE / PROCEDURE / FUNCTION and DROP TRIGGER share: IF EXISTS and the database qualifier. Their
// operations are in src/sql/routines/zvsqlDropRoutines.cpp.
class TzvSqlDropStoredCode : public TzvSqlDropStatement {
public:
  explicit TzvSqlDropStoredCode(TzvSqlNode* aParent) : TzvSqlDropStatement(aParent) {}
  // The node itself only.
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  // The qualifier, else the default database of the statement's database proxy, else empty.
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aValue) { zvsqlNamePairSet(FDatabaseName, FDatabaseNameStr, aValue); }
  bool FCheckExists = false;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
};
class TzvSqlDROPROUTINE : public TzvSqlDropStoredCode {
public:
  ZV_SQL_NODE(TzvSqlDROPROUTINE)
  explicit TzvSqlDROPROUTINE(TzvSqlNode* aParent) : TzvSqlDropStoredCode(aParent) {}
  // "DROP ROUTINE [db.]name[ IF EXISTS]" for every routine kind.
  TzvString ToString() const override;
  // Removes the function or procedure after the RESTRICT test; result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  ZV_SQL_NAME_PAIR(RoutineNameStr, FRoutineName, FRoutineNameStr)
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // Version 2 appends the routine kind, so a stored DROP FUNCTION never drops a procedure; a version-1 node reads
  // back as DROP ROUTINE.
  int32_t GetVersion() const override { return 2; }
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  // The name of the nearest CREATE PROCEDURE above this node equals aName (case-insensitive).
  bool IsInsideProcedure(const TzvString& aName) const;
  TzvSqlRoutineType FRoutineType = TzvSqlRoutineType::rtAny;
  PTokenRecord FRoutineName = nullptr;
  TzvString FRoutineNameStr;
  bool FRestrict = true;

private:
  // Raises when a trigger, another function, another procedure (not the one running this statement) or a view
  // refers to the routine.
  void CheckRestrict(TzvSqlPSMDictionary* aDictionary, const TzvString& aName) const;
};
class TzvSqlDROPTRIGGER : public TzvSqlDropStoredCode {
public:
  ZV_SQL_NODE(TzvSqlDROPTRIGGER)
  explicit TzvSqlDROPTRIGGER(TzvSqlNode* aParent) : TzvSqlDropStoredCode(aParent) {}
  // "DROP TRIGGER name".
  TzvString ToString() const override;
  // Removes the trigger with its table held exclusively (a table that is gone is not opened); result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  ZV_SQL_NAME_PAIR(TriggerNameStr, FTriggerName, FTriggerNameStr)
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  PTokenRecord FTriggerName = nullptr;
  TzvString FTriggerNameStr;
};
// DROP VIEW: the operations are in zvsqlViews.cpp.
class TzvSqlDROPVIEW : public TzvSqlDropStatement {
public:
  ZV_SQL_NODE(TzvSqlDROPVIEW)
  explicit TzvSqlDROPVIEW(TzvSqlNode* aParent) : TzvSqlDropStatement(aParent) {}
  TzvString ToString() const override;
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  ZV_SQL_NAME_PAIR(ViewNameStr, FViewName, FViewNameStr)
  // The qualifier, else the default database of the statement's database proxy, else empty.
  TzvString DatabaseNameStr() const;
  void SetDatabaseNameStr(const TzvString& aValue) { zvsqlNamePairSet(FDatabaseName, FDatabaseNameStr, aValue); }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  bool FCheckExists = false;
  PTokenRecord FViewName = nullptr;
  TzvString FViewNameStr;
  PTokenRecord FDatabaseName = nullptr;
  TzvString FDatabaseNameStr;
};
class TzvsqlDROPASSEMBLY : public TzvSqlDropStatement {
public:
  ZV_SQL_NODE(TzvsqlDROPASSEMBLY)
  explicit TzvsqlDROPASSEMBLY(TzvSqlNode* aParent) : TzvSqlDropStatement(aParent) {}
  // "DROP ASSEMBLY " then " IF EXISTS " when set, then the name.
  TzvString ToString() const override;
  // Frees the assembly resolver of the name (its functions go with it); result 0.
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  // IF EXISTS is not streamed.
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  bool CheckExists() const noexcept { return fCheckExists; }
  void SetCheckExists(bool aValue) noexcept { fCheckExists = aValue; }
  ZV_SQL_NAME_PAIR(AssemblyNameStr, fAssemblyName, FAssemblyNameStr)
  bool fCheckExists = false;
  TzvString FAssemblyNameStr;
  PTokenRecord fAssemblyName = nullptr;
};
// DROP ALIAS [ IF EXISTS ] name; DROP USER [ IF EXISTS ] name. Version 2 of both streams also writes IF EXISTS.
class TzvSqlDROPALIAS : public TzvSqlDropStatement {
public:
  ZV_SQL_NODE(TzvSqlDROPALIAS)
  explicit TzvSqlDROPALIAS(TzvSqlNode* aParent) : TzvSqlDropStatement(aParent) {}
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  ZV_SQL_NAME_PAIR(AliasNameStr, FAliasName, FAliasNameStr)
  bool fCheckExists = false;
  PTokenRecord FAliasName = nullptr;
  TzvString FAliasNameStr;
};
class TzvSqlDROPUser : public TzvSqlDropStatement {
public:
  ZV_SQL_NODE(TzvSqlDROPUser)
  explicit TzvSqlDROPUser(TzvSqlNode* aParent) : TzvSqlDropStatement(aParent) {}
  TzvString ToString() const override;
  void Traverse(const TzvSqlCallback&, void*, bool) override {}
  int32_t Execute(TzvSqlContext* aContext, bool& aLiveResult, TzvSqlTableProxy*& aCursor, int32_t& aRecordsRead,
                  int32_t& aRowsAffected) override;
  int32_t GetVersion() const override { return 2; }
  void Assign(const TzvSqlNode& aSource) override;
  bool Equals(const TzvSqlNode* aNode) const override;
  void LoadFromStream(TzvSqlPSMReader& aStream) override;
  void SaveToStream(TzvSqlPSMWriter& aStream) const override;
  ZV_SQL_NAME_PAIR(UserNameStr, FUserName, FUserNameStr)
  bool fCheckExists = false;
  PTokenRecord FUserName = nullptr;
  TzvString FUserNameStr;
};

// The referenced (master) table of an implicit foreign-key index: the text after the first "$" at or after the 29th
// character of the name; empty when none follows.
TzvString zvsqlForeignKeyMasterName(const TzvString& aIndexName);
inline constexpr const char16_t* zvcSqlForeignKeyDetailIndex = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";

// The text of a secret wherever a statement is shown or logged.
inline constexpr const char16_t* zvcSqlSecretText = u"'***'";
// A string literal's text: without its quotes, doubled quotes made single.
TzvString zvsqlLiteralText(PTokenRecord aToken);
// aSource as a node of exactly aSelf's class T (Assign); another class raises RaiseNotCompatible.
template <class T> const T& zvsqlSameClass(const TzvSqlNode& aSelf, const TzvSqlNode& aSource) {
  const auto* source = dynamic_cast<const T*>(&aSource);
  if (source == nullptr || TzvString(source->ClassName()) != aSelf.ClassName()) aSelf.RaiseNotCompatible(aSource);
  return *source;
}
// aNode as a node of exactly aSelf's class T (Equals); nil for another class.
template <class T> const T* zvsqlSameClassOrNil(const TzvSqlNode& aSelf, const TzvSqlNode* aNode) {
  const auto* other = dynamic_cast<const T*>(aNode);
  return other != nullptr && TzvString(other->ClassName()) == aSelf.ClassName() ? other : nullptr;
}
// When a security monitor runs: raises "Error in statement: Current user is not an administrator" unless the
// statement's session is logged in as an administrator (the anonymous user is none).
void zvsqlRequireAdministratorWhenSecured(TzvSqlRootNode& aNode, TzvSqlContext* aContext);

void zvsqlRegisterDataDefinition();
