// The resolvers of a database's stored routines on the real engine: the dictionary's hub, storing and loading
// stored trees, procedures shadowing functions, fresh trees per lookup, drops, damaged trees and failed writes
// (the dictionary lock always released), and the functions that read the connection (user, identity, options).
#include <gtest/gtest.h>

#include "../proxies/zvsqlProxyFixture.h"
#include "../parser/zvsqlGrammarTestSupport.h"
#include "../zvsqlTestNodes.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlContext.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldRef.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStartup.h"
#include "zvsqlStream.h"
#include "zvsrServerLayer.h"

namespace {

// A small stored function: one argument, answers it plus Offset; its stream holds Offset.
class TzvSqlTestStoredFunc : public TzvSqlAbstractFunc {
public:
  ZV_SQL_NODE(TzvSqlTestStoredFunc)
  explicit TzvSqlTestStoredFunc(TzvSqlNode* aParent) : TzvSqlAbstractFunc(aParent) {
    FReturnType = TzvFieldType::zvtInt32;
  }
  int32_t GetArgCount() override { return 1; }
  bool IsDeterministic() override { return true; }
  void GetValue(IzvTypedVariantList* aArgs, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) override {
    aResult = TzvVariant(static_cast<int32_t>(aArgs->GetValueFast(0).AsInt64() + Offset));
  }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override {
    if (FailWrite) throw EzvInternalSQLException(u"EzvBaseException: write failed");
    aStream.WriteInt(Offset);
  }
  void LoadFromStream(TzvSqlPSMReader& aStream) override { Offset = aStream.ReadInt(); }
  int32_t Offset = 0;
  bool FailWrite = false;
};

class SqlStoredRoutines : public SqlProxyFixture {
public:
  static void SetUpTestSuite() {
    SqlProxyFixture::SetUpTestSuite();
    zvsrServerLayerStart();
    zvsqlInitialize();
    RegisterNodeType<TzvSqlTestStoredFunc>();
  }
  static void TearDownTestSuite() {
    UnregisterNodeType(TzvSqlTestStoredFunc::NodeClassName);
    zvsrServerLayerStop();
    SqlProxyFixture::TearDownTestSuite();
  }

  TzvSqlDatabaseProxy* PersistentProxy() {
    TzvSqlDatabaseProxy* p = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
    Proxies.push_back(p);
    return p;
  }
  void StoreFunction(TzvSqlDatabaseProxy* aProxy, const TzvString& aName, int32_t aOffset) {
    TzvSqlPSMDictionary* dict = aProxy->PsmDictionary();
    TzvSqlTestStoredFunc node(nullptr);
    node.Offset = aOffset;
    dict->Lock();
    struct TUnlock {
      TzvSqlPSMDictionary* D;
      ~TUnlock() { D->Unlock(); }
    } unlock{dict};
    dict->StoredProcsResolver()->StoreGlobalFunction(aProxy, aName, true, &node, u"CREATE FUNCTION x", u"d");
  }
  void StoreProcedure(TzvSqlDatabaseProxy* aProxy, const TzvString& aName) {
    TzvSqlPSMDictionary* dict = aProxy->PsmDictionary();
    TzvSqlTestStatement node(nullptr);
    node.Text = aName;
    dict->Lock();
    struct TUnlock {
      TzvSqlPSMDictionary* D;
      ~TUnlock() { D->Unlock(); }
    } unlock{dict};
    dict->StoredProcsResolver()->StoreProcedure(aProxy, aName, true, &node, u"CREATE PROCEDURE x", u"d");
  }
};

TEST_F(SqlStoredRoutines, StoredFunctionsAndProceduresThroughTheDatabaseHub) {
  TzvSqlDatabaseProxy* proxy = PersistentProxy();
  TzvSqlPSMDictionary* dict = proxy->PsmDictionary();
  TzvDatabaseResolverHub* hub = dict->FunctionHub();
  TzvStoredProcsResolver* stored = dict->StoredProcsResolver();
  ASSERT_EQ(hub->ResolverCount(), 2);
  EXPECT_TRUE(hub->Initialized());
  EXPECT_EQ(stored->HubCount(), 1);
  EXPECT_EQ(dict->TriggerResolver()->HubCount(), 0);

  StoreFunction(proxy, u"ADDTEN", 10);
  StoreFunction(proxy, u"ABS", 1000);
  TzvSqlTestStatement owner(nullptr);

  // Every lookup reads a new tree owned by the caller.
  TzvBaseSqlFunctionResolver* storage = nullptr;
  TzvSqlAbstractFunc* f1 = hub->LookupFunction(u"addten", &owner, storage);
  EXPECT_EQ(storage, stored);
  TzvSqlAbstractFunc* f2 = hub->LookupFunction(u"ADDTEN", &owner, storage);
  ASSERT_NE(dynamic_cast<TzvSqlTestStoredFunc*>(f1), nullptr);
  EXPECT_NE(f1, f2);
  EXPECT_EQ(static_cast<TzvSqlTestStoredFunc*>(f1)->Offset, 10);
  EXPECT_EQ(f1->Parent(), &owner);
  TzvSqlAbstractFunc::Release(f1);
  TzvSqlAbstractFunc::Release(f2);

  // A built-in beats the stored function of the same name.
  TzvSqlAbstractFunc* abs = hub->LookupFunction(u"ABS", &owner, storage);
  EXPECT_EQ(storage, sServerFunctionsHub()->InternalFunctions());
  EXPECT_EQ(dynamic_cast<TzvSqlTestStoredFunc*>(abs), nullptr);
  TzvSqlAbstractFunc::Release(abs);
  // ... unless it is disabled: then the stored one answers.
  TzvRef<TzvBaseSqlFunction> entry = sServerFunctionsHub()->InternalFunctions()->FindEntry(u"ABS");
  entry->SetEnabled(false);
  abs = hub->LookupFunction(u"ABS", &owner, storage);
  entry->SetEnabled(true);
  EXPECT_EQ(storage, stored);
  ASSERT_NE(dynamic_cast<TzvSqlTestStoredFunc*>(abs), nullptr);
  EXPECT_EQ(static_cast<TzvSqlTestStoredFunc*>(abs)->Offset, 1000);
  TzvSqlAbstractFunc::Release(abs);

  // LoadProcedure: nil when quiet, else the not-found error; a procedure shadows a function of its name.
  EXPECT_EQ(stored->LoadProcedure(proxy, u"NOPE", true, &owner), nullptr);
  EXPECT_EQ(zvsqlRaised([&] { stored->LoadProcedure(proxy, u"NOPE", false, &owner); }),
            "EzvBaseException: A stored procedure with the name NOPE does not exist");
  StoreProcedure(proxy, u"ADDTEN");
  TzvSqlRootNode* proc = stored->LoadProcedure(proxy, u"ADDTEN", false, &owner);
  ASSERT_NE(dynamic_cast<TzvSqlTestStatement*>(proc), nullptr);
  proc->Free();
  EXPECT_EQ(zvsqlRaised([&] { hub->LookupFunction(u"ADDTEN", &owner, storage); }),
            "EzvBaseException: Stored procedures can not be called this way");
  EXPECT_EQ(dict->LockCount(), 0);

  // Drops.
  stored->DeleteProcedure(proxy, u"ADDTEN");
  f1 = hub->LookupFunction(u"ADDTEN", &owner, storage);
  ASSERT_NE(f1, nullptr);
  TzvSqlAbstractFunc::Release(f1);
  stored->DeleteFunction(proxy, u"ADDTEN");
  EXPECT_EQ(hub->LookupFunction(u"ADDTEN", &owner, storage), nullptr);
  EXPECT_EQ(storage, nullptr);

  // Triggers: stored under the trigger resolver's own lock.
  TzvSqlTestStatement trigger(nullptr);
  dict->TriggerResolver()->StoreTrigger(proxy, u"TR", false, &trigger, u"CREATE TRIGGER x", u"d", u"T");
  EXPECT_EQ(dict->LockCount(), 0);
  EXPECT_TRUE(dict->TriggerExists(u"TR"));
  dict->TriggerResolver()->DeleteTrigger(proxy, u"TR");
  EXPECT_FALSE(dict->TriggerExists(u"TR"));
  EXPECT_EQ(dict->LockCount(), 0);
}

TEST_F(SqlStoredRoutines, DamagedTreesAndFailedWritesReleaseTheLock) {
  TzvSqlDatabaseProxy* proxy = PersistentProxy();
  TzvSqlPSMDictionary* dict = proxy->PsmDictionary();
  TzvStoredProcsResolver* stored = dict->StoredProcsResolver();
  // A damaged stored tree is refused with the node stream's error.
  dict->Lock();
  TzvMemoryStream* s = dict->FunctionAddBegin(u"BROKEN", false);
  const uint8_t junk[] = {9, 0, 0, 0, 'T', 'z', 'v', 'N', 'o', 'p', 'e', 1, 2};
  s->WriteBuffer(junk, sizeof(junk));
  dict->FunctionAddEnd(u"BROKEN", u"", u"", s, false);
  dict->Unlock();
  TzvSqlTestStatement owner(nullptr);
  TzvBaseSqlFunctionResolver* storage = nullptr;
  const std::string raised = zvsqlRaised([&] { dict->FunctionHub()->LookupFunction(u"BROKEN", &owner, storage); });
  EXPECT_NE(raised, "(none)");
  EXPECT_EQ(dict->LockCount(), 0);
  // A failed write reaches the caller; the record is completed all the same and the lock stays the caller's.
  TzvSqlTestStoredFunc node(nullptr);
  node.FailWrite = true;
  dict->Lock();
  EXPECT_NE(zvsqlRaised([&] {
              stored->StoreGlobalFunction(proxy, u"HALF", false, &node, u"src", u"d");
            }).find("write failed"),
            std::string::npos);
  EXPECT_EQ(dict->LockCount(), 1);
  dict->Unlock();
  EXPECT_TRUE(dict->FunctionExists(u"HALF"));
  // A node that is no function is the invalid-cast error.
  dict->Lock();
  EXPECT_NE(zvsqlRaised([&] {
              stored->AddFunction(proxy, u"X", false, true, nullptr, TzvSqlFunctionType::zvsft_Stored, {}, {}, {}, {},
                                  {});
            }).find("Invalid class typecast"),
            std::string::npos);
  dict->Unlock();
}

TEST_F(SqlStoredRoutines, ConnectionFunctionsReadTheSession) {
  TzvSqlDatabaseProxy* proxy = PersistentProxy();
  TzvSqlContext context(proxy, 46367.5, nullptr);
  TzvSqlTestStatement root(nullptr);
  const auto eval = [&](const TzvString& aText) {
    TzvSqlCompiledCondition compiled = zvSqlCompileCondition(aText, &root);
    TzvSqlSimpleExpression* e = zvsqlOnlyValue(compiled.Condition.get());
    TzvVariant v;
    if (e != nullptr) e->GetValue(&context, v);
    return v;
  };
  EXPECT_EQ(eval(u"CURRENT_USER"), TzvVariant(u"user"));
  EXPECT_EQ(eval(u"SESSION_USER"), TzvVariant(u"user"));
  EXPECT_EQ(eval(u"USER"), TzvVariant(u"user"));
  // IDENTITY: Null before any auto-increment value, then the connection's last one.
  EXPECT_TRUE(eval(u"IDENTITY").IsNull());
  // An insert into a table with an auto-increment column through the connection's table proxy.
  ASSERT_EQ(Build(u"ITEMS", true), 0);
  {
    SqlTableRef items(proxy->TableByName(nullptr, u"", u"ITEMS", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    for (int32_t id : {1, 2}) {
      SetRow(items.get(), id);
      ASSERT_EQ(items->Post(false), 0);
    }
  }
  EXPECT_EQ(zvVarToOleStr(eval(u"IDENTITY")), u"2");
  proxy->SetLastAutoInc(41);
  EXPECT_EQ(eval(u"LASTAUTOINC"), proxy->LastAutoincValue());
  EXPECT_EQ(zvVarToOleStr(eval(u"IDENTITY")), u"41");
  // OPTION: the session's effective value, the empty text when unset.
  Session->esoOptionSet(u"MYOPTION", u"on");
  EXPECT_EQ(eval(u"OPTION('MYOPTION')"), TzvVariant(u"on"));
  EXPECT_EQ(eval(u"OPTION('UNSET_OPTION')"), TzvVariant(u""));
  // Every open database hub lists the server-wide hub once.
  TzvServerWideResolverHub* server = sServerFunctionsHub();
  const int32_t before = server->HubCount();
  auto* extra = new TzvDatabaseResolverHub();
  EXPECT_EQ(server->HubCount(), before + 1);
  extra->Free();
  EXPECT_EQ(server->HubCount(), before);
}

} // namespace
