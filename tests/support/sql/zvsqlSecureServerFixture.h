// A secure server for tests of rights through the SQL layer: a security monitor on the engine and three users
// besides the administrator (Reader: read right; Writer: read and write; Blind: write only). BeforeStart links more
// into the engine before it starts (an SQL engine).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zvsrSecurityMonitorUser.h"
#include "zvsrSecurityTestUsers.h"
#include "zvsrServerEngine.h"
#include "zvsrServerLayer.h"
#include "zvsrServerSession.h"
#include "zvsrServerDataDict.h"
#include "zvsrSystemStorage.h"
#include "zvsqlEngine.h"

class TzvSqlSecureServerFixture : public ::testing::Test {
public:
  static void SetUpTestSuite() { zvStorageStart(); }
  static void TearDownTestSuite() { zvStorageStop(); }

  void SetUp() override {
    Data = std::filesystem::path(Scope.Temp.Path()) / "data";
    std::filesystem::create_directories(Data / "sales");
    Monitor = new TzvSecurityMonitor(nullptr);
    Engine = new TzvServerEngine(nullptr);
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Scope.Temp.PathString());
    Engine->SetDataFolders(zvUtf8ToString(Data.string()));
    TzvServerEngineOptions options = Engine->Options();
    options.Include(TzvServerEngineOption::seoIsSecure);
    Engine->SetOptions(options);
    BeforeStart();
    Monitor->SetServerEngine(Engine);
    Engine->ChangeState(TzvState::zvsStarted);
    ASSERT_EQ(Monitor->State(), TzvState::zvsStarted);
    std::ifstream in(zvStringToUtf8(zvResolveSystemDatabasePath(Scope.Folder())) + "/initial-admin-password");
    std::getline(in, AdminPassword);
    TzvRef<IzvLoggedInAdministrator31000> admin =
        zvQueryInterface<IzvLoggedInAdministrator31000>(Monitor->LogIn(u"Administrator", zvUtf8ToString(AdminPassword)));
    ASSERT_TRUE(admin);
    admin->AddUser(u"Reader", u"r-pass", false, true, false);
    admin->AddUser(u"Writer", u"w-pass", false, true, true);
    admin->AddUser(u"Blind", u"b-pass", false, false, true);
  }
  // Frees the sessions and stops the engine and the monitor.
  void TearDown() override {
    for (TzvAbstractSession* s : Sessions) s->Free();
    Sessions.clear();
    Engine->ChangeState(TzvState::zvsInactive);
    Monitor->ChangeState(TzvState::zvsInactive);
    Monitor->SetServerEngine(nullptr);
    Engine->Free();
    Monitor->Free();
  }
  virtual void BeforeStart() {}

  TzvServerSession* Login(const TzvString& aUser, const TzvString& aPassword) {
    TzvAbstractSession* s = nullptr;
    EXPECT_EQ(Engine->SessionOpenEx(s, aUser, aPassword, u"here", 10000, 47500), 0);
    if (s != nullptr) Sessions.push_back(s);
    return static_cast<TzvServerSession*>(s);
  }
  TzvServerSession* Admin() { return Login(u"Administrator", zvUtf8ToString(AdminPassword)); }

  TzvSystemStorageTestScope Scope;
  std::filesystem::path Data;
  TzvSecurityMonitor* Monitor = nullptr;
  TzvServerEngine* Engine = nullptr;
  std::string AdminPassword;
  std::vector<TzvAbstractSession*> Sessions;
};

// The secure server with an SQL engine and the database "Sales" in the data folder; the administrator builds tables
// of one Int32 column ID there.
class TzvSqlSecureSalesFixture : public TzvSqlSecureServerFixture {
public:
  void BeforeStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Engine->SetSqlEngine(Sql);
  }
  void TearDown() override {
    TzvSqlSecureServerFixture::TearDown();
    Sql->Free();
  }
  // Opens "Sales" in the session; aAddAlias first adds the session's alias for it.
  TzvAbstractDatabase* Sales(TzvServerSession* aSession, bool aAddAlias = false) {
    if (aAddAlias) {
      EXPECT_EQ(aSession->AliasAdd(u"Sales", zvUtf8ToString((Data / "sales").string()), false), 0);
    }
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(aSession->DatabaseOpen(d, u"Name", u"Sales", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                     1000),
              0);
    return d;
  }
  void BuildIdTables(std::initializer_list<const char16_t*> aNames) {
    TzvAbstractDatabase* sales = Sales(Admin(), true);
    for (const char16_t* name : aNames) {
      TzvServerDataDict dict;
      dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
      ASSERT_EQ(sales->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    }
  }
  TzvSqlEngine* Sql = nullptr;
};
