// The argument values of stored procedures: IN, OUT and INOUT passed into a procedure's own context and written
// back, through ExecuteBody and through a CALL inside a stored procedure whose arguments are its own parameters; the
// values stay unwritten when the body fails.
#include <gtest/gtest.h>

#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "../proxies/zvsqlProxyFixture.h"
#include "../zvsqlTestNodes.h"
#include "zvsqlContext.h"
#include "zvsqlFunctionRegistry.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStartup.h"
#include "zvsqlStream.h"
#include "zvsrServerLayer.h"

namespace {

// A body statement that works on the locals a, b and c of its context: records what b and c held, then sets
// b = a * 2, c = c + 1 and a = 99; with Fail set it raises after the assignments.
class TzvSqlTestAssign : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvSqlTestAssign)
  explicit TzvSqlTestAssign(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  void Bind(bool, TzvSqlContext*) override {}
  bool Simplify(TzvSqlContext*) override { return false; }
  void Unbind() override {}
  void Traverse(const TzvSqlCallback& aCallback, void* aUserData, bool) override { aCallback(this, aUserData); }
  void SaveToStream(TzvSqlPSMWriter& aStream) const override { aStream.WriteBool(Fail); }
  void LoadFromStream(TzvSqlPSMReader& aStream) override { Fail = aStream.ReadBool(); }
  int32_t Execute(TzvSqlContext* aContext, bool&, TzvSqlTableProxy*&, int32_t&, int32_t&) override {
    SeenB = aContext->GetValue(u"b");
    SeenC = aContext->GetValue(u"c");
    aContext->SetValue(u"b", TzvVariant(aContext->GetValue(u"a").AsInt64() * 2), nullptr);
    aContext->SetValue(u"c", TzvVariant(aContext->GetValue(u"c").AsInt64() + 1), nullptr);
    aContext->SetValue(u"a", TzvVariant(int64_t(99)), nullptr);
    if (Fail) throw EzvInternalSQLException(u"body failed");
    return 0;
  }
  bool Fail = false;
  inline static TzvVariant SeenB;
  inline static TzvVariant SeenC;
};

class SqlProcedureArguments : public SqlProxyFixture {
public:
  static void SetUpTestSuite() {
    SqlProxyFixture::SetUpTestSuite();
    zvsrServerLayerStart();
    zvsqlInitialize();
    RegisterNodeType<TzvSqlTestAssign>();
  }
  static void TearDownTestSuite() {
    UnregisterNodeType(TzvSqlTestAssign::NodeClassName);
    zvsrServerLayerStop();
    SqlProxyFixture::TearDownTestSuite();
  }

protected:
  TzvSqlDatabaseProxy* Proxy() {
    if (fProxy == nullptr) {
      fProxy = DatabaseProxyFromDatabase(Db, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
      Proxies.push_back(fProxy);
    }
    return fProxy;
  }
  // Stores the procedure aText under aName; with aAssign its body is one TzvSqlTestAssign instead.
  void Store(const TzvString& aName, const TzvString& aText, bool aAssign, bool aFail = false) {
    TzvSqlCompiledScript script = zvSqlCompileScript(aText);
    auto* proc = dynamic_cast<TzvSqlCREATEPROC*>(script.Root->Statement(0));
    ASSERT_NE(proc, nullptr);
    if (aAssign) {
      proc->FBlock->Clear();
      auto* assign = new TzvSqlTestAssign(proc->FBlock);
      assign->Fail = aFail;
      proc->FBlock->AddStatement(assign);
    }
    TzvSqlPSMDictionary* dict = Proxy()->PsmDictionary();
    dict->Lock();
    struct TUnlock {
      TzvSqlPSMDictionary* D;
      ~TUnlock() { D->Unlock(); }
    } unlock{dict};
    dict->StoredProcsResolver()->StoreProcedure(Proxy(), aName, true, proc, proc->FSource, u"");
  }
  // The stored procedure aName run with the three arguments; the result code.
  int32_t Run(const TzvString& aName, TzvRef<IzvVariantList>& aArgs) {
    TzvSqlTestStatement owner(nullptr);
    TzvSqlRootNode* node =
        Proxy()->PsmDictionary()->StoredProcsResolver()->LoadProcedure(Proxy(), aName, false, &owner);
    auto* proc = dynamic_cast<TzvSqlCREATEPROC*>(node);
    EXPECT_NE(proc, nullptr);
    struct TFree {
      TzvSqlRootNode* N;
      ~TFree() { N->Free(); }
    } free{node};
    proc->SetDatabase(Proxy());
    TzvSqlContext context(Proxy(), zvNow(), nullptr);
    bool live = false;
    TzvSqlTableProxy* cursor = nullptr;
    int32_t read = 0;
    int32_t affected = 0;
    return proc->ExecuteBody(&context, aArgs.Get(), live, cursor, read, affected);
  }
  static TzvRef<IzvVariantList> Args(int64_t aA, int64_t aB, int64_t aC) {
    TzvRef<IzvVariantList> args = CreateVariantList(3);
    args->SetValue(0, TzvVariant(aA), nullptr);
    args->SetValue(1, TzvVariant(aB), nullptr);
    args->SetValue(2, TzvVariant(aC), nullptr);
    return args;
  }
  static std::vector<int64_t> Values(IzvVariantList* aArgs) {
    std::vector<int64_t> values;
    for (int32_t i = 0; i < 3; ++i) values.push_back(aArgs->GetValueFast(i).AsInt64());
    return values;
  }

private:
  TzvSqlDatabaseProxy* fProxy = nullptr;
};

constexpr const char16_t* cInner =
    u"CREATE PROCEDURE inner1(IN a INTEGER, OUT b INTEGER, INOUT c INTEGER) MODIFIES SQL DATA BEGIN DELETE FROM t; END";

} // namespace

TEST_F(SqlProcedureArguments, OutAndInOutAreWrittenBackInIsNot) {
  Store(u"inner1", cInner, true);
  TzvRef<IzvVariantList> args = Args(5, 7, 10);
  EXPECT_EQ(Run(u"inner1", args), 0);
  // ExecuteBody passes every argument in, whatever its mode; CALL passes NULL for an OUT variable (below).
  EXPECT_EQ(TzvSqlTestAssign::SeenC.AsInt64(), 10);
  EXPECT_EQ(Values(args.Get()), (std::vector<int64_t>{5, 10, 11}));
}

TEST_F(SqlProcedureArguments, ACallInsideAProcedureWritesBackIntoItsParameters) {
  Store(u"inner1", cInner, true);
  Store(u"outer1",
        u"CREATE PROCEDURE outer1(IN a INTEGER, OUT b INTEGER, INOUT c INTEGER) MODIFIES SQL DATA "
        u"BEGIN CALL inner1(a + 1, b, c); END",
        false);
  TzvRef<IzvVariantList> args = Args(5, 7, 10);
  EXPECT_EQ(Run(u"outer1", args), 0);
  // The inner OUT parameter started NULL although outer's b held 7; INOUT carried 10 in.
  EXPECT_TRUE(TzvSqlTestAssign::SeenB.IsNull());
  EXPECT_EQ(TzvSqlTestAssign::SeenC.AsInt64(), 10);
  EXPECT_EQ(Values(args.Get()), (std::vector<int64_t>{5, 12, 11}));
}

TEST_F(SqlProcedureArguments, AFailingBodyWritesNothingBack) {
  Store(u"failing", cInner, true, true);
  TzvRef<IzvVariantList> args = Args(5, 7, 10);
  EXPECT_THROW(Run(u"failing", args), EzvInternalSQLException);
  EXPECT_EQ(Values(args.Get()), (std::vector<int64_t>{5, 7, 10}));
}
