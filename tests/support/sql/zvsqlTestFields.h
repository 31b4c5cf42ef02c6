// A double of the data-access layer's field proxies for the column references: test tables (tracked, so that a
// reference notices when one is freed) with named fields of a given type, size, locale and current value, a
// statement that binds column names to them, and the field access table that reads them. The pointers handed to the
// references as field and table proxies are the doubles' own addresses; only this access table reads through them.
#pragma once

#include <memory>
#include <vector>

#include "zvsqlFieldRef.h"

class TzvSqlTestTable;

struct TzvSqlTestField {
  TzvSqlTestTable* Owner = nullptr;
  TzvString Name;
  TzvFieldType Type = TzvFieldType::zvtInt32;
  int32_t Size = 0, Decimals = 0;
  TzvLocaleDescriptor* Locale = nullptr;
  TzvVariant Value;
};

class TzvSqlTestTable : public TzvLifetimeTrackedObject {
public:
  explicit TzvSqlTestTable(const TzvString& aName) : Name(aName) {}
  TzvSqlTestField& AddField(const TzvString& aName, TzvFieldType aType, const TzvVariant& aValue = TzvVariant());
  TzvSqlTestField* Find(const TzvString& aName);

  TzvString Name;
  std::vector<std::unique_ptr<TzvSqlTestField>> Fields;
};

TzvSqlFieldProxy* zvTestFieldProxy(TzvSqlTestField* aField);
TzvSqlTableProxy* zvTestTableProxy(TzvSqlTestTable* aTable);

// A statement whose BindColumn finds the columns of its tables (by name, a qualifier must match the table's name);
// Binds counts the successful bindings.
class TzvSqlTestBindingStatement : public TzvSqlRootNode {
public:
  explicit TzvSqlTestBindingStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlTestBindingStatement() override { FreeChild(Child); }
  TzvSqlFieldProxy* BindColumn(TzvSqlContext* aContext, bool aInAggregate, const TzvString& aDatabaseName,
                               const TzvString& aTableName, const TzvString& aColumnName, const TzvString& aSourceLoc,
                               TzvSqlNode*& aBindingNode, TzvSqlBindingStyle& aBindingStyle, bool& aIsOuterReference,
                               bool aMustSucceed) override;

  TzvSqlNode* Child = nullptr;          // owned
  std::vector<TzvSqlTestTable*> Tables; // not owned
  int32_t Binds = 0;
};

// Installs the access table of the doubles for its lifetime, then gives back the one before.
class TzvSqlTestFieldAccessScope {
public:
  TzvSqlTestFieldAccessScope();
  ~TzvSqlTestFieldAccessScope();
  TzvSqlTestFieldAccessScope(const TzvSqlTestFieldAccessScope&) = delete;
  TzvSqlTestFieldAccessScope& operator=(const TzvSqlTestFieldAccessScope&) = delete;

private:
  TzvSqlFieldAccess fSaved;
};

// An expression of one column factor referring to [aTable.]aName, under aParent (the caller owns it); answers the
// column factor.
TzvSqlFacColumn* zvTestColumnExpr(TzvSqlNode* aParent, const TzvString& aName, const TzvString& aTable = u"");
