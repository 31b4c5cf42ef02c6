// A statement for tests over real tables: its column names bind to the fields of the table proxies it lists (a
// qualifier must name the table; ASCII case ignored).
#pragma once

#include <vector>

#include "zvsqlBase.h"
#include "zvsqlTableProxy.h"
#include "zvllSysUtils.h"

class TzvSqlTestTableStatement : public TzvSqlRootNode {
public:
  explicit TzvSqlTestTableStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvSqlTestTableStatement() override { FreeChild(Child); }
  TzvSqlFieldProxy* BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString& aTableName,
                               const TzvString& aColumnName, const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&,
                               bool& aIsOuterReference, bool) override {
    aIsOuterReference = false;
    for (TzvSqlTableProxy* table : Tables) {
      if (!aTableName.empty() && !zvSameTextAscii(aTableName, table->Name())) continue;
      if (TzvSqlFieldProxy* field = table->FieldByName(aColumnName)) return field;
    }
    return nullptr;
  }
  TzvSqlNode* Child = nullptr; // owned
  std::vector<TzvSqlTableProxy*> Tables;
};
