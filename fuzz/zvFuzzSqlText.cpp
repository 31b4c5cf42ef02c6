// SQL text from clients: scanned with every flag combination, then parsed and compiled as a script and as a
// condition with the drift guard on (a build that reads other codes than the recognition left is an assertion);
// finally prepared and executed by a statement on a database of a started engine, under a 200 ms deadline.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "zvFuzzTarget.h"
#include "zvStorageRoad.h"
#include "zvllStreams.h"
#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsqlEngine.h"
#include "zvsqlExceptions.h"
#include "zvsqlSQLParser.h"
#include "zvsqlStartup.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

namespace {

// A started engine with an SQL engine, one session and one database, made once and kept for the process.
struct TzvFuzzSqlServer {
  std::filesystem::path Root;
  TzvServerEngine* Engine = nullptr;
  TzvAbstractDatabase* Database = nullptr;
};

TzvFuzzSqlServer& zvFuzzSqlServer() {
  static TzvFuzzSqlServer server;
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef ZV_FUZZ_HAS_LSAN
    __lsan::ScopedDisabler keepPools;
#endif
    zvRoadProcessStart();
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsqlInitialize();
    server.Root = zvFuzzTempRoot("zvFuzzSqlText");
    std::filesystem::create_directories(server.Root / "data" / "db");
    server.Engine = new TzvServerEngine(nullptr);
    server.Engine->SetMaxRAM(32);
    server.Engine->SetTempStoreSize(0);
    server.Engine->SetTempStorePath(zvUtf8ToString(server.Root.string()));
    server.Engine->SetDataFolders(zvUtf8ToString((server.Root / "data").string()));
    server.Engine->SetSqlEngine(new TzvSqlEngine(nullptr));
    server.Engine->ChangeState(TzvState::zvsStarted);
    auto* session = zvCreateServerObject<TzvServerSession>(server.Engine, 1000u, TzvString(u"fuzz"), TzvString(),
                                                           TzvString(u"fuzz"), 47500);
    if (session->DatabaseOpen(server.Database, u"Path", zvUtf8ToString((server.Root / "data" / "db").string()),
                              nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000) != 0) {
      std::fprintf(stderr, "fuzz database: open failed\n");
      std::abort();
    }
  });
  return server;
}

// Prepares and executes aText on the fuzz database under a 200 ms deadline; every failure is a result code.
void zvFuzzSqlRunStatement(const TzvString& aText) {
  TzvFuzzSqlServer& server = zvFuzzSqlServer();
  TzvAbstractStatement* statement = nullptr;
  if (server.Database->StatementAlloc(statement, 200) != 0 || statement == nullptr) return;
  TzvMemoryStream prepared;
  if (statement->Prepare(TzvStatementType::stQuery, aText, &prepared) == 0) {
    TzvMemoryStream executed;
    TzvAbstractCursor* cursor = nullptr;
    statement->Exec(cursor, TzvOpenMode::omNone, &executed);
  }
  statement->Close();
}

} // namespace

ZV_FUZZ_TARGET(SqlText) {
  zvSetTimeout(0, true); // no request deadline: the parser's work is bounded by the text
  const TzvString text(TzvFuzzInput(aData, aSize).Utf16Rest());
  for (const bool extras : {true, false}) {
    std::unique_ptr<TTokenList> tokens;
    TzvSQLTokenizer tokenizer;
    const bool scanned = tokenizer.Tokenize(text.data(), text.size(), extras, extras, tokens);
    if (!scanned) {
      (void)zvSqlInvalidTokenMessage(*tokens);
      continue;
    }
    for (int32_t i = 0; i < tokens->Count(); ++i) {
      (void)tokens->GetTokenEndPos(i);
      (void)TokenToStrStripQ(tokens->TokenPtr(i));
    }
    if (extras) continue; // the grammar has no place for comment and white-space tokens
    TzvSQLParser script(tokens.get());
    script.SetDriftGuard(true);
    if (script.Parse()) {
      script.Compile();
      (void)script.TakeRootNode();
    } else {
      (void)zvSqlSyntaxErrorMessage(script, true);
    }
    TzvSQLParser condition(tokens.get());
    condition.SetDriftGuard(true);
    if (!condition.ParseCondition()) {
      (void)zvSqlSyntaxErrorMessage(condition, true, zvcSqlConditionColumnShift);
      continue;
    }
    // The build under a statement of a script block; its own refusals (a NULL comparison, nested aggregates, a
    // named parameter as a factor, an integer beyond 64 bits) are general exceptions, a drift is an assertion.
    TzvSqlBlock block(nullptr);
    auto* statement = new TzvSqlStatementBlock(&block);
    block.AddStatement(statement);
    try {
      std::unique_ptr<TzvSqlNode, TzvSqlNodeFree> tree(condition.CompileCondition(statement));
      (void)tree;
    } catch (const EAssertionFailed&) {
      throw;
    } catch (const Exception&) {
    }
  }
  zvFuzzSqlRunStatement(text);
}
