// The proxy fixture with an SQL engine on the server engine: statements run through the real compiler.
#pragma once

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlClientRun.h"
#include "zvsqlEngine.h"
#include "zvsqlLogicEmbedded.h"

class SqlEngineFixture : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }

  // Runs aSql as a client of aDatabase; the test fails when it does not succeed.
  static void Exec(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(aDatabase, aSql);
    ASSERT_EQ(outcome.Code, 0) << zvStringToUtf8(aSql) << ": " << outcome.Error;
  }

  TzvSqlEngine* Sql = nullptr;
};
