// The SQL engine component: settings and their stream, the statement list and its end when the component stops,
// triggers of unnamed tables, the statement log; and the table-password statement.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "../zvsqlTestNodes.h"
#include "zvllSettings.h"
#include "zvsqlBlock.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlSetPasswords.h"
#include "zvsqlStatementFixture.h"

namespace {

TzvBytes SettingsBytes(TzvSqlEngine& aEngine) {
  TzvMemoryStream stream;
  {
    TzvWriter writer(stream);
    aEngine.SaveSettingsToStream(writer);
  }
  const auto* data = static_cast<const uint8_t*>(stream.Memory());
  return TzvBytes(data, data + stream.Size());
}

void LoadSettingsBytes(TzvSqlEngine& aEngine, const TzvBytes& aBytes) {
  TzvStaticMemoryStream stream(const_cast<uint8_t*>(aBytes.data()), static_cast<int32_t>(aBytes.size()));
  TzvReader reader(stream);
  aEngine.LoadSettingsFromStream(reader);
}

} // namespace

TEST(SqlEngine, SettingsDefaultsAndStream) {
  TzvSqlEngine engine(nullptr);
  engine.SetName(u"SqlEngine");
  EXPECT_EQ(engine.StmtLogTableName(), u"QueryLog");
  EXPECT_EQ(engine.StmtLogPathName(), u"");
  EXPECT_FALSE(engine.StmtLogging());
  EXPECT_EQ(engine.LCID(), 2048);
  EXPECT_EQ(engine.DisplayCategory(), u"SQL Engine");

  TzvSqlEngine source(nullptr);
  source.SetName(u"SqlEngine");
  source.SetStmtLogTableName(u"Log2");
  source.SetStmtLogPathName(u"/var/log/q");
  source.SetStmtLogging(true);
  source.SetUseFieldCache(true);
  source.SetSQLScriptFolder(u"Scripts");
  const TzvBytes bytes = SettingsBytes(source);
  LoadSettingsBytes(engine, bytes);
  EXPECT_EQ(engine.StmtLogTableName(), u"Log2");
  EXPECT_EQ(engine.StmtLogPathName(), u"/var/log/q");
  EXPECT_TRUE(engine.StmtLogging());
  EXPECT_FALSE(engine.UseFieldCache()) << "always reads false";
  EXPECT_EQ(engine.SQLScriptFolder(), u"Scripts");
  EXPECT_EQ(SettingsBytes(engine), bytes);

  // The engine's block starts right after the base block: change its version from 1 to 2.
  const TzvBytes base = [] {
    TzvSqlEngine e(nullptr);
    e.SetName(u"SqlEngine");
    TzvMemoryStream s;
    {
      TzvWriter w(s);
      e.TzvBaseSqlEngine::SaveSettingsToStream(w);
    }
    return TzvBytes(static_cast<const uint8_t*>(s.Memory()), static_cast<const uint8_t*>(s.Memory()) + s.Size());
  }();
  TzvBytes version2 = bytes;
  ASSERT_EQ(version2[base.size()], 0x02); // the 8-bit integer form
  ASSERT_EQ(version2[base.size() + 1], 1);
  version2[base.size() + 1] = 2;
  try {
    LoadSettingsBytes(engine, version2);
    ADD_FAILURE() << "version 2 was read";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcIncompatibleStream);
  }
}

namespace {
// A settings section in memory: values by name, absent names answer the default.
class SqlEngineMemSection : public TzvBaseComponentConfiguration {
public:
  SqlEngineMemSection() : TzvBaseComponentConfiguration(nullptr) {}
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values[aName] = aValue; }
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    auto it = Values.find(aName);
    return it == Values.end() ? aDefault : it->second;
  }
  std::map<TzvString, TzvVariant> Values;
};
} // namespace

TEST(SqlEngine, ConfigLoadCreatesTheLogFolderAndUseFieldCacheStaysOff) {
  TzvTestTempFolder temp;
  const TzvString folder = temp.PathString() + u"/logs/deeper";
  SqlEngineMemSection section;
  section.SetValue(u"StmtLogPathName", TzvVariant(folder));
  section.SetValue(u"StmtLogging", TzvVariant(true));
  section.SetValue(u"UseFieldCache", TzvVariant(true));
  TzvSqlEngine engine(nullptr);
  engine.LoadConfig(section);
  EXPECT_TRUE(std::filesystem::is_directory(zvStringToUtf8(folder)));
  EXPECT_TRUE(engine.StmtLogging());
  EXPECT_FALSE(engine.UseFieldCache());
  EXPECT_EQ(engine.SQLScriptFolder(), u"SQLScripts");
  SqlEngineMemSection saved;
  engine.SaveConfig(saved);
  EXPECT_EQ(saved.Values[u"UseFieldCache"].AsBoolean(), false);
  EXPECT_EQ(saved.Values[u"StmtLogTableName"].AsOleStr(), u"QueryLog");
  EXPECT_EQ(saved.Values[u"StatementMemoryLimit"].AsInt64(), 1024);
}

// The statement memory limit is a setting and a configuration key in MB; a bad entry keeps the limit there is, and
// the settings stream does not carry it (its bytes stay those of version 1).
TEST(SqlEngine, StatementMemoryLimitSetting) {
  TzvSqlEngine engine(nullptr);
  EXPECT_EQ(engine.StatementMemoryLimit(), 1024);
  TzvSettings settings;
  engine.GetConfigSettings(settings);
  const TzvBaseSetting* found = nullptr;
  for (int32_t i = 0; i < settings.Count(); ++i)
    if (settings.Setting(i)->Name() == u"StatementMemoryLimit") found = settings.Setting(i);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->SettingType(), TzvSettingType::zvstInteger);
  EXPECT_EQ(found->Min().AsInt64(), 0);

  const struct {
    TzvVariant entry;
    int32_t limit;
  } cases[] = {{TzvVariant(int32_t(0)), 0},          {TzvVariant(TzvString(u"256")), 256},
               {TzvVariant(int32_t(-3)), 256},       {TzvVariant(TzvString(u"lots")), 256},
               {TzvVariant(int64_t(1) << 40), 256}, {TzvVariant(int32_t(4096)), 4096}};
  for (const auto& c : cases) {
    SqlEngineMemSection section;
    section.SetValue(u"StatementMemoryLimit", c.entry);
    engine.LoadConfig(section);
    EXPECT_EQ(engine.StatementMemoryLimit(), c.limit);
  }
  TzvSqlEngine plain(nullptr), limited(nullptr);
  plain.SetName(u"SqlEngine");
  limited.SetName(u"SqlEngine");
  limited.SetStatementMemoryLimit(7);
  EXPECT_EQ(SettingsBytes(limited), SettingsBytes(plain));

  engine.SetPropertyValue(u"StatementMemoryLimit", TzvVariant(int32_t(64)));
  EXPECT_EQ(engine.GetPropertyValue(u"StatementMemoryLimit").AsInt64(), 64);
  EXPECT_THROW(engine.SetPropertyValue(u"StatementMemoryLimit", TzvVariant(int32_t(-1))), ERangeError);
  EXPECT_EQ(engine.StatementMemoryLimit(), 64);
}

TEST(SqlEngine, ModuleTablePasswordIsAConfigOnlySecret) {
  TzvSqlEngine engine(nullptr);
  TzvSettings settings;
  engine.GetConfigSettings(settings);
  TzvBaseSetting* password = nullptr;
  for (int32_t i = 0; i < settings.Count(); ++i)
    if (settings.Setting(i)->Name() == u"ModuleTablePassword") password = settings.Setting(i);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->SettingType(), TzvSettingType::zvstPasswordString);
  EXPECT_TRUE(password->NotQueryable());
  EXPECT_EQ(password->DefaultValue().ToString(), zvSqlDefaultModuleTablePassword);
  TzvPropertyTable properties;
  engine.GetPublishedProperties(properties);
  for (const auto& property : properties) EXPECT_NE(property.Name, TzvString(u"ModuleTablePassword"));

  SqlEngineMemSection section;
  section.SetValue(u"ModuleTablePassword", TzvVariant(TzvString(u"another key")));
  engine.LoadConfig(section);
  EXPECT_EQ(zvSqlModuleTablePassword(), u"another key");
  SqlEngineMemSection empty;
  engine.LoadConfig(empty);
  EXPECT_EQ(zvSqlModuleTablePassword(), zvSqlDefaultModuleTablePassword);
}

using SqlEngineTest = SqlStatementFixture;

TEST(SqlEngine, DictionaryModeOnlyWhileInactiveAndUnnamedTablesHaveNoTriggers) {
  TzvSqlEngine engine(nullptr);
  engine.SetDictionaryMode(TzvSqlPSMDictionaryMode::dmDisabled);
  EXPECT_EQ(engine.DictionaryMode(), TzvSqlPSMDictionaryMode::dmDisabled);
  engine.ChangeState(TzvState::zvsStarted);
  EXPECT_NE(zvSqlRaised([&] { engine.SetDictionaryMode(TzvSqlPSMDictionaryMode::dmPersistant); })
                .find(u"This component must be inactive when performing this operation."),
            TzvString::npos);
  EXPECT_EQ(engine.DictionaryMode(), TzvSqlPSMDictionaryMode::dmDisabled);
  engine.ChangeState(TzvState::zvsInactive);

  std::vector<TzvSqlNode*> list;
  std::vector<TzvSqlNode*>* triggers = &list;
  EXPECT_FALSE(engine.LoadTriggersForTable(nullptr, u"  UnnamedTable7", triggers));
  EXPECT_EQ(triggers, &list) << "left untouched";
  EXPECT_FALSE(engine.LoadTriggersForTable(nullptr, u"Orders", triggers));
  EXPECT_EQ(triggers, nullptr);
}

// A second SQL engine, not linked to the running server engine, so that it can stop while the sessions live: its
// statements on both sessions' databases are freed by its stop, the one another session is running after it ends.
TEST_F(SqlEngineTest, StoppingFreesEveryStatementAlsoWhileAnotherSessionRunsOne) {
  TzvServerSession* other = NewSession();
  TzvServerDatabase* otherDb = OpenDb(other);
  auto* engine = new TzvSqlEngine(nullptr);
  engine->ChangeState(TzvState::zvsStarted);
  TzvAbstractStatement* idle = nullptr;
  TzvAbstractStatement* running = nullptr;
  ASSERT_EQ(engine->StatementAlloc(Db, idle, 10000), 0);
  ASSERT_EQ(engine->StatementAlloc(otherDb, running, 10000), 0);
  EXPECT_EQ(engine->StatementCount(), 2);
  TzvMemoryStream prepared;
  ASSERT_EQ(running->Prepare(TzvStatementType::stQuery, u"t_sleep 300", &prepared), 0);
  std::atomic<TzvResult> result{-1};
  const int32_t sleepsBefore = zvSqlTestSleepsStarted().load();
  std::thread runner([&] {
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    result = running->Exec(cursor, TzvOpenMode::omReadOnly, &stream);
  });
  // The stop starts once the runner is inside its statement; it waits for it.
  while (zvSqlTestSleepsStarted().load() == sleepsBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  engine->ChangeState(TzvState::zvsInactive);
  EXPECT_EQ(result.load(), 0) << "the running statement finished before it was freed";
  runner.join();
  EXPECT_EQ(engine->StatementCount(), 0);
  EXPECT_EQ(Db->StatementCount(), 0);
  EXPECT_EQ(otherDb->StatementCount(), 0);
  engine->Free();
}

TEST_F(SqlEngineTest, AnotherSessionsStatementIsNotReachable) {
  TzvSqlStatement* st = Alloc();
  TzvServerSession* other = NewSession();
  TzvAbstractStatement* found = nullptr;
  EXPECT_EQ(TzvAbstractServerObject::LookupByID(other->RemoteID(), st->RemoteID(), found), zvrcInvalidHandle);
  EXPECT_EQ(TzvAbstractServerObject::LookupByID(Session->RemoteID(), st->RemoteID(), found), 0);
}

// ---- SET PASSWORDS -------------------------------------------------------------------------------------------------

namespace {
std::unique_ptr<TzvSqlSetPasswords> Passwords(TzvSqlSetPasswordsMode aMode, std::vector<TzvString> aList) {
  auto node = std::make_unique<TzvSqlSetPasswords>(nullptr);
  node->SetMode(aMode);
  for (const TzvString& p : aList) node->AddPassword(p);
  return node;
}
} // namespace

TEST(SqlSetPasswords, TextEqualityAndStream) {
  using M = TzvSqlSetPasswordsMode;
  EXPECT_EQ(Passwords(M::spReplaceWithList, {u"a", u"b"})->ToString(), u"SET PASSWORDS'***', '***'");
  EXPECT_EQ(Passwords(M::spAddList, {u"a"})->ToString(), u"SET PASSWORDS ADD'***'");
  EXPECT_EQ(Passwords(M::spRemoveList, {u"a"})->ToString(), u"SET PASSWORDS REMOVE'***'");
  EXPECT_EQ(Passwords(M::spRemoveAll, {})->ToString(), u"SET PASSWORDS");
  EXPECT_EQ(Passwords(M::spAddList, {u"it's", u"x"})->QuotedPasswords(), u"'it''s', 'x'");

  struct Pair {
    std::unique_ptr<TzvSqlSetPasswords> A, B;
    bool Equal;
  } pairs[] = {
      {Passwords(M::spAddList, {u"a", u"b"}), Passwords(M::spAddList, {u"a", u"b"}), true},
      {Passwords(M::spAddList, {u"a", u"b"}), Passwords(M::spAddList, {u"b", u"a"}), false},
      {Passwords(M::spAddList, {u"a"}), Passwords(M::spAddList, {u"A"}), false},
      {Passwords(M::spAddList, {u"a"}), Passwords(M::spRemoveAll, {}), false},
      {Passwords(M::spRemoveAll, {}), Passwords(M::spRemoveAll, {}), true},
      {Passwords(M::spRemoveAll, {}), Passwords(M::spReplaceWithList, {}), false},
  };
  for (const Pair& p : pairs) EXPECT_EQ(p.A->Equals(p.B.get()), p.Equal) << zvStringToUtf8(p.A->ToString());

  for (const auto& original : {Passwords(M::spRemoveList, {u"x", u"y'z"}), Passwords(M::spReplaceWithList, {})}) {
    std::unique_ptr<TzvSqlNode> copy(zvSqlReadBytes(zvSqlWriteBytes(*original)));
    EXPECT_TRUE(original->Equals(copy.get()));
    EXPECT_EQ(static_cast<TzvSqlSetPasswords*>(copy.get())->PasswordList() == nullptr,
              original->PasswordList() == nullptr);
  }
}

TEST_F(SqlEngineTest, LeadingSetPasswordsOpensAProtectedTableInTheSameScript) {
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(Db->TableBuild(false, u"Vault", u"pw1", &dict, TzvTableScope::tsPersistent, false), 0);
  Session->PasswordRemoveAll();

  TzvResult r = 0;
  EXPECT_NE(Run(Alloc(), u"t_open Vault", &r), "");
  EXPECT_NE(r, 0) << "no password yet";
  EXPECT_EQ(Run(Alloc(), u"SET PASSWORDS 'wrong', 'pw1'; t_open Vault"), "");
  // The session keeps them; removing them closes the road again.
  EXPECT_EQ(Run(Alloc(), u"t_open Vault"), "");
  EXPECT_EQ(Run(Alloc(), u"SET PASSWORDS REMOVE 'pw1'"), "");
  EXPECT_NE(Run(Alloc(), u"t_open Vault"), "");
  EXPECT_EQ(Run(Alloc(), u"SET PASSWORDS ADD 'pw1'; t_open Vault"), "");
  EXPECT_EQ(Run(Alloc(), u"SET PASSWORDS; t_rows"), "");
  EXPECT_NE(Run(Alloc(), u"t_open Vault"), "");
}

// ---- the statement log ---------------------------------------------------------------------------------------------

namespace {

struct StmtLogRecord {
  bool Finished = false;
  bool HasEndTime = false;
  TzvString AliasName;
  TzvString UserName;
  int32_t ErrorCode = -1;
  TzvString ErrorString;
  TzvString Query;
};

class SqlStmtLogTest : public SqlStatementFixture {
public:
  void SetUp() override {
    SqlStatementFixture::SetUp();
    std::filesystem::create_directories(Root / "log");
  }
  // Logging on into aFolder (below the data folder unless absolute).
  void LogInto(const TzvString& aFolder) {
    Sql->SetStmtLogPathName(aFolder);
    Sql->SetStmtLogging(true);
  }
  // Every record of the log table, in the order written, read through a session of this test.
  std::vector<StmtLogRecord> ReadLog(std::vector<std::pair<TzvString, TzvFieldType>>* aLayout = nullptr) {
    TzvServerDatabase* db = OpenDb(NewSession(), "log");
    std::vector<StmtLogRecord> records;
    // The server's own kind of cursor, which reads memos by their bare numbers as the log writes them.
    TzvRef<TzvsdCursorWrapper> table = TzvDatabaseWrapper(db).GetTable(u"QueryLog");
    if (aLayout != nullptr)
      for (int32_t i = 0; i < table->FieldCount(); ++i)
        aLayout->emplace_back(table->FieldName(i), table->FieldsDescriptor()->FieldDescriptor(i)->FieldType());
    for (; !table->IsEof(); table->cwNext()) {
      StmtLogRecord r;
      r.Finished = table->cwGetFieldByName(u"Finished").AsBoolean();
      r.HasEndTime = !zvVarIsEmpty(table->cwGetFieldByName(u"EndTime"));
      r.AliasName = table->cwGetFieldByName(u"AliasName").AsOleStr();
      r.UserName = table->cwGetFieldByName(u"UserName").AsOleStr();
      const TzvVariant code = table->cwGetFieldByName(u"ErrorCode");
      r.ErrorCode = zvVarIsEmpty(code) ? -1 : static_cast<int32_t>(code.AsInt64());
      r.ErrorString = table->GetBlob(u"ErrorString");
      r.Query = table->GetBlob(u"Query");
      records.push_back(r);
    }
    return records;
  }
};

} // namespace

// The first logged execution builds the table; each execution, whichever session runs it, adds one record that is
// finished with its result code and error text, and records the statement's user (the log itself is written by a
// session of the server's own).
TEST_F(SqlStmtLogTest, TwoSessionsLogEveryExecutionAsACompleteRecord) {
  LogInto(Under("log"));
  TzvServerDatabase* otherDb = OpenDb(NewSession());
  TzvSqlStatement* statements[2] = {Alloc(), Alloc(otherDb)};
  constexpr int cRuns = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> runners;
  for (TzvSqlStatement* st : statements)
    runners.emplace_back([&, st] {
      for (int i = 0; i < cRuns; ++i) {
        TzvResult r = 0;
        const std::string error = Run(st, i % 3 == 2 ? TzvString(u"t_fail broken") : TzvString(u"t_rows 2 1"), &r);
        if ((i % 3 == 2) != (r != 0)) failures.fetch_add(1);
      }
    });
  for (std::thread& t : runners) t.join();
  EXPECT_EQ(failures.load(), 0) << "logging changed a statement's own result";

  std::vector<std::pair<TzvString, TzvFieldType>> layout;
  const std::vector<StmtLogRecord> records = ReadLog(&layout);
  using FT = TzvFieldType;
  const std::vector<std::pair<TzvString, TzvFieldType>> expected = {
      {u"LogID", FT::zvtAutoInc},        {u"Finished", FT::zvtBoolean},     {u"StartTime", FT::zvtDateTime},
      {u"EndTime", FT::zvtDateTime},     {u"AliasName", FT::zvtWideString}, {u"UserName", FT::zvtWideString},
      {u"Timeout", FT::zvtWord32},       {u"ErrorCode", FT::zvtInt32},      {u"ErrorString", FT::zvtBlobMemo},
      {u"Query", FT::zvtBlobMemo}};
  EXPECT_EQ(layout, expected);
  ASSERT_EQ(records.size(), size_t(2 * cRuns));
  int failed = 0;
  for (const StmtLogRecord& r : records) {
    EXPECT_TRUE(r.Finished);
    EXPECT_TRUE(r.HasEndTime);
    EXPECT_EQ(r.UserName, u"user");
    EXPECT_FALSE(r.AliasName.empty());
    if (r.Query == u"t_fail broken") {
      ++failed;
      EXPECT_NE(r.ErrorCode, 0);
      EXPECT_NE(r.ErrorString.find(u"broken"), TzvString::npos) << zvStringToUtf8(r.ErrorString);
    } else {
      EXPECT_EQ(r.Query, u"t_rows 2 1");
      EXPECT_EQ(r.ErrorCode, 0);
      EXPECT_EQ(r.ErrorString, u"");
    }
  }
  EXPECT_EQ(failed, 2 * cRuns / 3);
}

// A log that cannot be opened never fails an execution: a folder that cannot be created (loading the settings
// ignores it too), and one outside the folders the server may open.
TEST_F(SqlStmtLogTest, ALogThatCannotBeOpenedLeavesExecutionsAlone) {
  {
    std::ofstream file(Root / "afile");
    file << "x";
  }
  const TzvString folders[] = {Under("afile/log"), Str(std::filesystem::path(Temp.Path()) / "outside")};
  for (const TzvString& folder : folders) {
    SCOPED_TRACE(zvStringToUtf8(folder));
    SqlEngineMemSection section;
    section.SetValue(u"StmtLogPathName", TzvVariant(folder));
    section.SetValue(u"StmtLogging", TzvVariant(true));
    Sql->LoadConfig(section);
    ASSERT_TRUE(Sql->StmtLogging());
    TzvSqlStatement* st = Alloc();
    ASSERT_EQ(Prepare(st, u"t_rows 3 2"), "");
    for (int i = 0; i < 2; ++i) {
      TzvMemoryStream stream;
      ASSERT_EQ(Exec(st, stream, TzvOpenMode::omNone), 0);
      EXPECT_EQ(Bytes(stream).size(), size_t(16)) << "the reply of a statement without a cursor";
    }
    TzvResult r = 0;
    EXPECT_NE(Run(st, u"t_fail other", &r).find("other"), std::string::npos);
    EXPECT_NE(r, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(Root / "afile" / "log"));
}

// The Query field keeps no secret: quoted literals are masked, the statement runs with the real text.
TEST_F(SqlStmtLogTest, QueryFieldMasksQuotedLiterals) {
  LogInto(Under("log"));
  TzvSqlStatement* st = Alloc();
  EXPECT_EQ(Run(st, u"SET PASSWORDS 'TopSecret9'; t_rows 1 0"), "");
  const std::vector<StmtLogRecord> records = ReadLog();
  ASSERT_EQ(records.size(), size_t(1));
  EXPECT_EQ(records[0].Query.find(u"TopSecret9"), TzvString::npos) << zvStringToUtf8(records[0].Query);
  EXPECT_NE(records[0].Query.find(u"'***'"), TzvString::npos) << zvStringToUtf8(records[0].Query);
  EXPECT_EQ(records[0].ErrorCode, 0);
}

// Opening the log (its own session, database and table, each with a 10 s time-out) leaves the statement's deadline
// alone: a statement with a 1 s time-out still ends at 1 s, and its record shows the time-out. (One second: the
// shortest deadline a statement's time-out sets.)
TEST_F(SqlStmtLogTest, LoggingKeepsTheStatementsDeadline) {
  LogInto(Under("log"));
  TzvSqlStatement* st = Alloc(nullptr, 1000);
  const uint64_t start = zvGetTickCount64();
  TzvResult r = 0;
  const std::string error = Run(st, u"t_sleep 3000", &r);
  EXPECT_EQ(r, zvrcTimeout) << error;
  EXPECT_LT(zvGetTickCount64() - start, 2500u);
  const std::vector<StmtLogRecord> records = ReadLog();
  ASSERT_EQ(records.size(), size_t(1));
  EXPECT_EQ(records[0].ErrorCode, zvrcTimeout);
  EXPECT_FALSE(records[0].ErrorString.empty());
}

namespace {
// A secure server: sessions must log in; the statement's session is made directly, as the wire makes it once the user
// has logged in.
class SqlStmtLogSecureTest : public SqlStmtLogTest {
public:
  void BeforeEngineStart() override {
    SqlStmtLogTest::BeforeEngineStart();
    TzvServerEngineOptions options = Engine->Options();
    options.Include(TzvServerEngineOption::seoIsSecure);
    Engine->SetOptions(options);
  }
};
} // namespace

// The log's own session carries no password (sessions keep none) and still writes on a secure server; the record
// names the statement's user.
TEST_F(SqlStmtLogSecureTest, TheLogIsWrittenOnASecureServer) {
  TzvAbstractSession* refused = nullptr;
  ASSERT_EQ(Engine->SessionOpenEx(refused, TzvString(), TzvString(), u"here", 1000, 47500), zvrcUnknownUserOrPassword);
  LogInto(Under("log"));
  EXPECT_EQ(Run(Alloc(), u"t_rows 1 1"), "");
  const std::vector<StmtLogRecord> records = ReadLog();
  ASSERT_EQ(records.size(), size_t(1));
  EXPECT_TRUE(records[0].Finished);
  EXPECT_EQ(records[0].UserName, u"user");
}
