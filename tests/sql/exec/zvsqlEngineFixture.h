// The proxy fixture with an SQL engine on the server engine: statements run through the real compiler.
#pragma once

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlEngine.h"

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

  TzvSqlEngine* Sql = nullptr;
};
