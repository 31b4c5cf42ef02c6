// SQL text from clients: scanned with every flag combination, then parsed and compiled as a script and as a
// condition with the drift guard on (a build that reads other codes than the recognition left is an assertion);
// finally prepared and executed by a statement on a database of a started engine, under a 200 ms deadline. The
// database holds two small tables, so that SELECTs bind and run: t (a Int32 with a unique index, b Int32, name
// WideString 10; six rows) and u (k Int32, c WideString 10; three rows). Condition mode: the text is also a cursor
// filter on t, read to the end under the same deadline, and a CHECK constraint of t evaluated on each of its rows.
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
#include "zvsqlCheckStatement.h"
#include "zvsqlFilter.h"
#include "zvsdCursor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"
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

// Builds table aName with integer columns and one wide-string column last (10 characters), a unique index on the
// first column when aUnique, and fills it with aRows (the text of each row last).
void zvFuzzSqlTable(TzvAbstractDatabase* aDatabase, const TzvString& aName, std::initializer_list<const char16_t*> aInts,
                    const char16_t* aText, bool aUnique,
                    std::initializer_list<std::pair<std::vector<int32_t>, const char16_t*>> aRows) {
  TzvServerDataDict dict;
  TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
  for (const char16_t* name : aInts) fields->AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, false);
  fields->AddField(aText, u"", TzvFieldType::zvtWideString, 10, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  if (aUnique) static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"U1", 0, false)->KeyDescriptor())->Add(0);
  TzvAbstractCursor* cursor = nullptr;
  if (aDatabase->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false) != 0 ||
      aDatabase->CursorOpen(cursor, aName, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                            false, {}, 500, nullptr) != 0) {
    std::fprintf(stderr, "fuzz database: table build failed\n");
    std::abort();
  }
  for (const auto& [ints, text] : aRows) {
    std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 8u, 0);
    fields->InitRecord(record.data());
    for (size_t f = 0; f < ints.size(); ++f)
      fields->fsdSetFieldByIndexAsVariant(record.data(), static_cast<int32_t>(f), TzvVariant(ints[f]));
    fields->fsdSetFieldByIndexAsVariant(record.data(), static_cast<int32_t>(ints.size()), TzvVariant(TzvString(text)));
    cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
  }
  cursor->Close();
}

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
    zvFuzzSqlTable(server.Database, u"t", {u"a", u"b"}, u"name", true,
                   {{{1, 5}, u"apple"}, {{2, 3}, u"Banana"}, {{3, 1}, u"cherry"}, {{4, 4}, u"Apple"},
                    {{5, 2}, u"pear"}, {{6, 0}, u"banana"}});
    zvFuzzSqlTable(server.Database, u"u", {u"k"}, u"c", false, {{{1}, u"one"}, {{2}, u"two"}, {{3}, u"three"}});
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

// Condition mode: aText as an SQL filter on a cursor over t, read to its end, and as a CHECK constraint of t tested
// on every row as an insert and as an update, all under a 200 ms deadline. Every failure is a result code or an
// exception of the SQL layer.
void zvFuzzSqlRunCondition(const TzvString& aText) {
  TzvFuzzSqlServer& server = zvFuzzSqlServer();
  TzvAbstractCursor* cursor = nullptr;
  if (server.Database->CursorOpen(cursor, u"t", TzvString(), TzvOpenMode::omReadOnly, TzvShareMode::smShared, 200,
                                  u"", -1, false, {}, 200, nullptr) != 0)
    return;
  struct TClose {
    TzvAbstractCursor* Cursor;
    ~TClose() { Cursor->Free(); }
  } close{cursor};
  std::vector<std::vector<uint8_t>> rows;
  PzvRecordBuffer buffer = cursor->RecordBufferAlloc();
  zvSetTimeout(200, true);
  if (cursor->SetToBegin() == 0)
    while (cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer) == 0)
      rows.emplace_back(buffer, buffer + cursor->FieldsDescriptor()->RecordLength());
  TzvSqlFilterDescriptor filter(aText);
  TzvFilterID id = 0;
  if (cursor->FilterAddCustom(&filter, id, true) == 0 && cursor->SetToBegin() == 0)
    while (cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer) == 0) {
    }
  cursor->RecordBufferFree(buffer);
  try {
    TzvSqlCheckStatement check(cursor->FieldsDescriptor(), aText, cursor, nullptr);
    for (const std::vector<uint8_t>& row : rows) {
      (void)check.ValidateField(nullptr, nullptr, row.data(), nullptr);
      (void)check.ValidateField(nullptr, row.data(), row.data(), nullptr);
    }
  } catch (const EAssertionFailed&) {
    throw;
  } catch (const Exception&) {
  }
  zvSetTimeout(0, true);
}

} // namespace

ZV_FUZZ_TARGET(SqlText) {
  zvSetTimeout(0, true); // no request deadline: the parser's work is bounded by the text
  const TzvString text(TzvFuzzInput(aData, aSize).Utf16Rest());
  bool isCondition = false;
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
    isCondition = true;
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
  if (isCondition) zvFuzzSqlRunCondition(text);
}
