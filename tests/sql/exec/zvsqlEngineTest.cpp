// The SQL engine component: settings and their stream, the statement list and its end when the component stops,
// triggers of unnamed tables; and the table-password statement.
#include <atomic>
#include <map>
#include <thread>

#include "../zvsqlTestNodes.h"
#include "zvllSettings.h"
#include "zvsqlBlock.h"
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
