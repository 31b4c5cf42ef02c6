// The fixture of the system tables' tests: a started engine with an SQL engine and the server's task layer, a
// database proxy and three tables ("Customers" with an index, "Orders", and "Keep$SQL$Hidden", which no system table
// may show); SQL runs through the database as a client's statement.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxies/zvsqlProxyFixture.h"
#include "zvsqlClientRun.h"
#include "zvsqlEngine.h"
#include "zvsrServerLayer.h"

namespace {

inline std::string SysTablesText(const TzvVariant& aValue) {
  return aValue.IsNull() ? "NULL" : zvStringToUtf8(aValue.ToString());
}

// One column of every row of a result, as text.
inline std::vector<std::string> SysTablesColumnText(const TzvSqlLogicOutcome& aOutcome, size_t aColumn = 0) {
  std::vector<std::string> values;
  for (const auto& row : aOutcome.Rows)
    values.push_back(aColumn < row.size() ? SysTablesText(row[aColumn]) : "?");
  return values;
}

class SqlSystemTablesTest : public SqlProxyFixture {
public:
  // Structure changes (CHECK and foreign keys) run as the server's tasks.
  static void SetUpTestSuite() {
    SqlProxyFixture::SetUpTestSuite();
    zvsrServerLayerStart();
  }
  static void TearDownTestSuite() {
    zvsrServerLayerStop();
    SqlProxyFixture::TearDownTestSuite();
  }
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    Proxy = NewProxy();
    ASSERT_EQ(Build(u"Customers"), 0);
    ASSERT_EQ(Build(u"Orders", false, false), 0);
    ASSERT_EQ(Build(u"Keep$SQL$Hidden", false, false), 0);
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }
  SqlTableRef Open(const TzvString& aName) {
    return SqlTableRef(Proxy->TableByName(Proxy, u"", aName, u"", TzvSqlOpenmode::somReadOnly, true, u""));
  }
  TzvSqlLogicOutcome Run(const std::string& aSql) {
    TzvSqlLogicOutcome outcome = zvRunAsClient(Db, zvUtf8ToString(aSql));
    EXPECT_EQ(outcome.Code, 0) << aSql << ": " << outcome.Error;
    return outcome;
  }
  // Every row of a proxy walked with First/Next, each column as text.
  static std::vector<std::vector<std::string>> Walk(TzvSqlTableProxy* aTable) {
    std::vector<std::vector<std::string>> rows;
    for (bool more = aTable->First(); more; more = aTable->Next()) {
      std::vector<std::string> row;
      for (int32_t c = 0; c < aTable->FieldCount(); ++c)
        row.push_back(SysTablesText(aTable->FieldNC(c)->GetValue()));
      rows.push_back(row);
    }
    return rows;
  }

  TzvSqlEngine* Sql = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;
};

} // namespace
