// The function registry: the built-in registration, the hubs' lookup order and ownership as one case table, the
// enabled map, the captions, the entries' calling contract, the first creation of the server-wide hub and a stress
// of adding, removing, destroying and looking up on eight threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "../parser/zvsqlGrammarTestSupport.h"
#include "zvsqlBuiltinFunctions.h"
#include "zvsqlExceptions.h"
#include "zvsqlResolverHubs.h"
#include "zvsqlStartup.h"

namespace {

// A function node that answers a fixed value.
class TzvTestFunc : public TzvSqlBuiltinFunc {
public:
  explicit TzvTestFunc(int32_t aValue) : TzvSqlBuiltinFunc(nullptr), Value(aValue) {
    FReturnType = TzvFieldType::zvtInt32;
  }
  void GetValue(IzvTypedVariantList*, TzvSqlNode*, TzvVariant& aResult, TzvSqlContext*) override {
    aResult = TzvVariant(Value);
  }
  int32_t Value;
};

// A resolver standing for a database's stored functions: a multi-function list of its own.
TzvMultiFunctionResolver* zvStoredLike(const std::vector<std::pair<TzvString, int32_t>>& aFunctions) {
  auto* resolver = new TzvMultiFunctionResolver();
  for (const auto& [name, value] : aFunctions)
    resolver
        ->AddFunction(nullptr, name, false, false, new TzvTestFunc(value), TzvSqlFunctionType::zvsft_Internal, {}, {},
                      {}, {}, {})
        ->SetEnabled(true);
  return resolver;
}

// The value a lookup through aHub finds for aName (-1 when none); the node is given back.
int32_t zvFound(TzvBaseSqlFunctionResolver* aHub, const TzvString& aName,
                TzvBaseSqlFunctionResolver** aStorage = nullptr) {
  TzvBaseSqlFunctionResolver* storage = nullptr;
  TzvSqlAbstractFunc* func = aHub->LookupFunction(aName, nullptr, storage);
  if (aStorage != nullptr) *aStorage = storage;
  if (func == nullptr) return -1;
  auto* test = dynamic_cast<TzvTestFunc*>(func);
  const int32_t value = test != nullptr ? test->Value : 0;
  TzvSqlAbstractFunc::Release(func);
  return value;
}

class SqlFunctionRegistry : public ::testing::Test {
protected:
  void SetUp() override { zvsqlInitialize(); }
};

TEST_F(SqlFunctionRegistry, TheBuiltInsAreRegisteredInTableOrderEnabledAndInternal) {
  const std::vector<TzvString>& names = zvSqlStandardFunctionNames();
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names.front(), u"ABS");
  EXPECT_EQ(names[8], u"@@FETCH_STATUS");
  EXPECT_EQ(names.back(), u"ISODATETOSTRING");
  TzvInternalSqlFunctionResolver* internal = sServerFunctionsHub()->InternalFunctions();
  ASSERT_EQ(internal->FunctionCount(), 51);
  std::set<TzvSqlAbstractFunc*> nodes;
  for (const TzvString& name : names) {
    TzvRef<TzvBaseSqlFunction> entry = internal->FindEntry(name);
    ASSERT_TRUE(entry) << zvStringToUtf8(name);
    EXPECT_TRUE(entry->Enabled());
    EXPECT_EQ(entry->Storage()->FunctionType(), TzvSqlFunctionType::zvsft_Internal);
    EXPECT_EQ(entry->FunctionName(), name);
    EXPECT_EQ(entry->SqlFunction()->FuncNameStr(), name);
    nodes.insert(entry->SqlFunction());
  }
  // Names that share a class get objects of their own.
  EXPECT_EQ(nodes.size(), 51u);
  TzvStringList map;
  internal->GetEnabledMap(map);
  ASSERT_EQ(map.Count(), 51);
  EXPECT_EQ(map.Strings(0), u"@@FETCH_STATUS=1");
  EXPECT_EQ(map.Strings(1), u"ABS=1");
  for (int32_t i = 1; i < map.Count(); ++i)
    EXPECT_LT(map.Names(i - 1), map.Names(i));
  // abs, ABS and Abs find one entry.
  TzvBaseSqlFunctionResolver* storage = nullptr;
  TzvSqlAbstractFunc* a = sServerFunctionsHub()->LookupFunction(u"abs", nullptr, storage);
  EXPECT_EQ(storage, internal);
  TzvSqlAbstractFunc* b = sServerFunctionsHub()->LookupFunction(u"ABS", nullptr, storage);
  TzvSqlAbstractFunc* c = sServerFunctionsHub()->LookupFunction(u"Abs", nullptr, storage);
  EXPECT_TRUE(a != nullptr && a == b && b == c);
  for (TzvSqlAbstractFunc* f : {a, b, c})
    TzvSqlAbstractFunc::Release(f);
  EXPECT_EQ(zvFound(sServerFunctionsHub(), u"NO_SUCH_FUNCTION"), -1);
}

TEST_F(SqlFunctionRegistry, CaptionsAndFixedTexts) {
  EXPECT_EQ(zvSqlFunctionTypeStr(TzvSqlFunctionType::zvsft_Internal), u"Internal");
  EXPECT_EQ(zvSqlFunctionTypeStr(TzvSqlFunctionType::zvsft_NET), u".NET Assembly");
  EXPECT_EQ(zvSqlFunctionTypeStr(TzvSqlFunctionType::zvsft_Stored), u"STORED PROCEDURES");
  EXPECT_EQ(zvSqlFunctionTypeStr(TzvSqlFunctionType::zvsft_Script), u"SCRIPT Assembly");
  TzvServerWideResolverHub* hub = sServerFunctionsHub();
  EXPECT_EQ(hub->DisplayName(), u"SQL Function Resolver");
  EXPECT_EQ(hub->DisplayCategory(), u"Sql Engine");
  EXPECT_EQ(hub->SqlName(), u"ServerWideResolver");
  TzvInternalSqlFunctionResolver* internal = hub->InternalFunctions();
  EXPECT_EQ(internal->StorageInfo(), u"Zorvane Core");
  EXPECT_EQ(internal->SqlName(), u"InternalStorage");
  EXPECT_EQ(internal->DisplayName(), u"(Internal)");
  EXPECT_FALSE(internal->CanRemove());
  EXPECT_TRUE(internal->ShowUI());
  EXPECT_EQ(internal->FunctionTypeStr(), u"Internal");
  auto* stored = new TzvStoredProcsResolver();
  EXPECT_EQ(stored->StorageInfo(), u"Stored Procedure Storage");
  EXPECT_EQ(stored->SqlName(), u"StoredProcs");
  EXPECT_EQ(stored->DisplayName(), u"StoredProcs");
  EXPECT_FALSE(stored->CanRemove());
  EXPECT_EQ(stored->FunctionType(), TzvSqlFunctionType::zvsft_Internal);
  stored->Free();
  // SqlName falls back to the storage information without its extension.
  auto* multi = new TzvMultiFunctionResolver();
  EXPECT_EQ(multi->SqlName(), u"");
  multi->Free();
}

// The hubs as one table: each case builds a database hub over the server-wide hub with a stored-like resolver.
TEST_F(SqlFunctionRegistry, HubLookupOrderAndOwnership) {
  TzvServerWideResolverHub* server = sServerFunctionsHub();
  const int32_t hubsBefore = server->HubCount();
  auto* db1 = new TzvDatabaseResolverHub();
  auto* db2 = new TzvDatabaseResolverHub();
  TzvMultiFunctionResolver* stored1 = zvStoredLike({{u"ABS", 11}, {u"MYFUNC", 12}});
  TzvMultiFunctionResolver* stored2 = zvStoredLike({{u"ABS", 21}});
  db1->AddResolver(stored1);
  db2->AddResolver(stored2);

  // A built-in beats a stored function of the same name in every database.
  TzvBaseSqlFunctionResolver* storage = nullptr;
  EXPECT_EQ(zvFound(db1, u"abs", &storage), 0);
  EXPECT_EQ(storage, server->InternalFunctions());
  EXPECT_EQ(zvFound(db2, u"ABS"), 0);
  EXPECT_EQ(zvFound(db1, u"myfunc", &storage), 12);
  EXPECT_EQ(storage, stored1);
  EXPECT_EQ(zvFound(db2, u"MYFUNC"), -1);

  // HubCount of the server-wide hub equals the open database hubs.
  EXPECT_EQ(server->HubCount(), hubsBefore + 2);

  // IterateResolvers reports a nested hub before its contents.
  std::vector<TzvBaseSqlFunctionResolver*> seen;
  db1->IterateResolvers([&](TzvBaseSqlFunctionResolver* r) { seen.push_back(r); });
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], server);
  EXPECT_EQ(seen[1], server->InternalFunctions());
  EXPECT_EQ(seen.back(), stored1);

  // A disabled entry is skipped and the next resolver answers; SetEnabledMap: "1" enables, anything else and a
  // missing name disable.
  TzvInternalSqlFunctionResolver* internal = server->InternalFunctions();
  TzvStringList saved;
  internal->GetEnabledMap(saved);
  struct Case {
    const char* Name;
    std::vector<const char16_t*> Lines;
    int32_t Expected; // what db1 finds for ABS
  };
  const std::vector<Case> cases = {
      {"ABS=1 enables", {u"ABS=1"}, 0},
      {"ABS=yes disables", {u"ABS=yes"}, 11},
      {"a missing name disables", {u"COS=1"}, 11},
      {"ABS=0 disables", {u"ABS=0", u"COS=1"}, 11},
  };
  for (const Case& c : cases) {
    TzvStringList map;
    for (const char16_t* line : c.Lines)
      map.Add(line);
    internal->SetEnabledMap(map);
    EXPECT_EQ(zvFound(db1, u"ABS"), c.Expected) << c.Name;
  }
  internal->SetEnabledMap(saved);
  EXPECT_EQ(zvFound(db1, u"ABS"), 0);

  // AddFunction of a listed name returns the old entry with its old node and texts; the offered node is freed.
  TzvRef<TzvBaseSqlFunction> before = stored1->FindEntry(u"MYFUNC");
  TzvBaseSqlFunction* again =
      stored1->AddFunction(nullptr, u"myfunc", true, false, new TzvTestFunc(99), TzvSqlFunctionType::zvsft_NET, u"ex",
                           u"syn", u"ref", u"src", u"desc");
  EXPECT_EQ(again, before.Get());
  EXPECT_EQ(zvFound(db1, u"MYFUNC"), 12);
  EXPECT_EQ(again->Example(), u"");
  EXPECT_EQ(again->FunctionName(), u"MYFUNC");

  // DeleteFunction of an unknown name; a deleted entry stays alive for a caller that still holds its node.
  EXPECT_EQ(zvsqlRaised([&] { stored1->DeleteFunction(nullptr, u"NOPE"); }),
            "EzvBaseException: Function NOPE does not exist");
  TzvSqlAbstractFunc* held = stored1->LookupFunction(u"MYFUNC", nullptr, storage);
  ASSERT_NE(held, nullptr);
  before = nullptr;
  stored1->DeleteFunction(nullptr, u"MYFUNC");
  EXPECT_EQ(zvFound(db1, u"MYFUNC"), -1);
  EXPECT_EQ(dynamic_cast<TzvTestFunc*>(held)->Value, 12);
  TzvSqlAbstractFunc::Release(held);

  // Destroying a database hub leaves the server-wide hub and its resolvers; its own resolver goes with it.
  db1->Free();
  EXPECT_EQ(server->HubCount(), hubsBefore + 1);
  EXPECT_EQ(zvFound(db2, u"ABS"), 0);
  EXPECT_EQ(server->InternalFunctions()->FunctionCount(), 51);
  // A resolver listed in two hubs survives the first hub's teardown.
  auto* db3 = new TzvDatabaseResolverHub();
  db3->AddResolver(stored2);
  EXPECT_EQ(stored2->HubCount(), 2);
  db2->Free();
  EXPECT_EQ(stored2->HubCount(), 1);
  EXPECT_EQ(zvFound(db3, u"ABS"), 0);
  EXPECT_EQ(zvFound(stored2, u"ABS"), 21);
  db3->Free();
  EXPECT_EQ(server->HubCount(), hubsBefore);

  // Removing a resolver a hub does not list is an internal assertion.
  auto* lone = new TzvMultiFunctionResolver();
  EXPECT_NE(zvsqlRaised([&] { server->RemoveResolver(lone); }).find("not listed"), std::string::npos);
  // A global resolver joins and leaves the server-wide hub.
  lone->SetGlobalResolver(true);
  EXPECT_EQ(lone->HubCount(), 1);
  lone->SetGlobalResolver(false);
  EXPECT_EQ(lone->HubCount(), 0);
  lone->Free();
}

TEST_F(SqlFunctionRegistry, TheUdfContractAnswersWithCodes) {
  auto* resolver = new TzvMultiFunctionResolver();
  TzvBaseSqlFunction* entry =
      resolver->AddFunction(nullptr, u"F", false, false, new TzvTestFunc(1), TzvSqlFunctionType::zvsft_Internal, u"ex",
                            u"syn", u"impl", u"source", u"desc");
  IzvUdfFunction* udf = entry;
  TzvString text;
  EXPECT_EQ(udf->GetDescription(text), 0);
  EXPECT_EQ(text, u"desc");
  EXPECT_EQ(udf->GetExample(text), 0);
  EXPECT_EQ(text, u"ex");
  EXPECT_EQ(udf->GetSyntax(text), 0);
  EXPECT_EQ(text, u"syn");
  EXPECT_EQ(udf->GetImplementationDetail(text), 0);
  EXPECT_EQ(text, u"impl");
  EXPECT_EQ(udf->GetFunctionName(text), 0);
  EXPECT_EQ(text, u"F");
  // No registration passes the source on.
  EXPECT_EQ(udf->GetSource(text), 0);
  EXPECT_EQ(text, u"");
  int32_t number = -7;
  EXPECT_EQ(udf->GetFunctionType(number), 0);
  EXPECT_EQ(number, 0);
  number = -7;
  EXPECT_EQ(udf->GetArgCount(number), 0);
  EXPECT_EQ(number, -7);
  TzvSqlReturnTypeType rtt = TzvSqlReturnTypeType::rttCursor;
  EXPECT_EQ(udf->GetReturnTypeType(rtt), 0);
  TzvVariant value(int32_t(5));
  EXPECT_EQ(udf->GetValue(nullptr, nullptr, value), 0);
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_EQ(entry->SqlFunction()->DescriptionStr(), u"desc");
  // A failure inside becomes a code: an entry without storage cannot tell its type.
  TzvRef<TzvBaseSqlFunction> orphan = zvNew<TzvBaseSqlFunction>(nullptr, nullptr, u"", u"", u"", u"", u"ORPHAN");
  EXPECT_NE(orphan->GetFunctionType(number), 0);
  resolver->Free();
}

// Two threads calling sServerFunctionsHub first at once get one hub; the built-ins are registered again after.
TEST_F(SqlFunctionRegistry, RacingFirstCallsGetOneHub) {
  for (int round = 0; round < 20; ++round) {
    zvsqlFinalize();
    std::atomic<int> ready{0};
    TzvServerWideResolverHub* got[2] = {nullptr, nullptr};
    std::thread threads[2];
    for (int i = 0; i < 2; ++i)
      threads[i] = std::thread([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        got[i] = sServerFunctionsHub();
      });
    for (auto& t : threads)
      t.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0]->ResolverCount(), 1);
  }
  zvsqlInitialize();
  EXPECT_EQ(sServerFunctionsHub()->InternalFunctions()->FunctionCount(), 51);
}

// Adding, removing, destroying and looking up on eight threads ends without deadlock or double free. The work is
// bounded by a deadline; a hang fails through the join deadline below.
TEST_F(SqlFunctionRegistry, RacingHubChangesAndLookupsEndCleanly) {
  TzvServerWideResolverHub* server = sServerFunctionsHub();
  const int32_t hubsBefore = server->HubCount();
  const int32_t resolversBefore = server->ResolverCount();
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::atomic<int64_t> lookups{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  std::vector<std::thread> threads;
  // Shared database hubs that the hub threads replace and the lookup threads read (under a small lock).
  std::mutex shared;
  std::vector<TzvDatabaseResolverHub*> hubs;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        switch (i % 4) {
        case 0: { // a database hub with its own resolver, made and destroyed
          auto* hub = new TzvDatabaseResolverHub();
          hub->AddResolver(zvStoredLike({{u"MINE", i}}));
          {
            std::lock_guard<std::mutex> g(shared);
            hubs.push_back(hub);
          }
          std::this_thread::yield();
          {
            std::lock_guard<std::mutex> g(shared);
            hubs.erase(std::find(hubs.begin(), hubs.end(), hub));
          }
          hub->Free();
          break;
        }
        case 1: { // a global resolver added, removed from its hubs and freed
          TzvMultiFunctionResolver* global = zvStoredLike({{u"GLOBALF", i}});
          global->SetGlobalResolver(true);
          std::this_thread::yield();
          global->RemoveFromHubs();
          global->Free();
          break;
        }
        case 2: { // lookups through the server-wide hub
          if (zvFound(server, u"ABS") != 0) ADD_FAILURE() << "ABS lost";
          zvFound(server, u"GLOBALF");
          lookups.fetch_add(1);
          break;
        }
        default: { // lookups through a live database hub (taken under the lock, so it is not freed meanwhile)
          std::lock_guard<std::mutex> g(shared);
          if (!hubs.empty()) {
            if (zvFound(hubs.back(), u"abs") != 0) ADD_FAILURE() << "ABS lost in a database hub";
            zvFound(hubs.back(), u"MINE");
          }
          lookups.fetch_add(1);
        }
        }
      }
      done.fetch_add(1);
    });
  }
  const auto joinBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.load() < 8 && std::chrono::steady_clock::now() < joinBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  ASSERT_EQ(done.load(), 8) << "hub changes and lookups deadlocked";
  for (auto& t : threads)
    t.join();
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(server->HubCount(), hubsBefore);
  EXPECT_EQ(server->ResolverCount(), resolversBefore);
}

} // namespace
