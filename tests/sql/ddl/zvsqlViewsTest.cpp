// Views where a behaviour file cannot show it: the printed and streamed statements, the rights of the session's
// user, stored view records that are damaged or hold a source text that no longer parses, the verbose log, a view
// that reads itself, and two sessions reading and replacing one view at once.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvllStreams.h"
#include "zvsqlClientRun.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlViews.h"

namespace {

class SqlViewNodes : public SqlDefinitionGrammarBase {};

} // namespace

TEST_F(SqlViewNodes, StatementsPrintWhatTheyDo) {
  const struct {
    const char16_t* Sql;
    const char16_t* Prefix;
  } cases[] = {
      // Neither the database nor the description is printed.
      {u"CREATE VIEW db.v (a, b) DESCRIPTION 'd' AS SELECT a, b FROM t", u"VIEW v(a, b) AS "},
      {u"CREATE VIEW v AS SELECT a FROM t WHERE a > 1", u"VIEW v AS "},
      {u"DROP VIEW v", u"DROP VIEW v"},
      {u"DROP VIEW IF EXISTS db.v RESTRICT", u"DROP VIEW v IF EXISTS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    TzvSqlBlock& block = Script(c.Sql);
    ASSERT_EQ(block.Count(), 1);
    const TzvString printed = block.Statement(0)->ToString();
    EXPECT_EQ(zvStringToUtf8(printed.substr(0, TzvString(c.Prefix).size())), zvStringToUtf8(c.Prefix));
    EXPECT_EQ(printed.find(u"db"), TzvString::npos);
  }
  auto* view = Only<TzvSqlCREATEVIEW>(u"CREATE VIEW v AS SELECT a FROM t");
  ASSERT_NE(view, nullptr);
  EXPECT_NE(view->ToString().find(u"SELECT"), TzvString::npos);
  EXPECT_EQ(zvStringToUtf8(view->ViewNameLocation()), " at line 1, pos 13");
}

// Stored and read back, a view keeps its names, column list, query and description and writes the same bytes again.
TEST_F(SqlViewNodes, StatementsReadBackAsWritten) {
  for (const char16_t* sql : {u"CREATE VIEW db.v (x, y) DESCRIPTION 'it''s' AS SELECT a, b FROM t WHERE a > 1",
                              u"CREATE VIEW v AS SELECT t.a, u.c FROM t, u WHERE t.a = u.a UNION SELECT 1, 2 FROM t",
                              u"DROP VIEW IF EXISTS d.v", u"DROP VIEW v"}) {
    SCOPED_TRACE(zvStringToUtf8(sql));
    TzvSqlBlock& block = Script(sql);
    ASSERT_EQ(block.Count(), 1);
    TzvSqlNode* node = block.Statement(0);
    const TzvBytes bytes = zvqStreamBytes(*node);
    TzvNodePtr<TzvSqlNode> read(zvqReadNode(bytes));
    ASSERT_NE(read.get(), nullptr);
    EXPECT_TRUE(read->Equals(node));
    EXPECT_TRUE(node->Equals(read.get()));
    EXPECT_EQ(zvqStreamBytes(*read), bytes);
    EXPECT_EQ(read->ToString(), node->ToString());
    if (auto* view = dynamic_cast<TzvSqlCREATEVIEW*>(read.get())) {
      auto* original = static_cast<TzvSqlCREATEVIEW*>(node);
      EXPECT_EQ(view->DescriptionStr(), original->DescriptionStr());
      EXPECT_EQ(view->DatabaseNameStr(), original->DatabaseNameStr());
      TzvNodePtr<TzvSqlNode> copy(view->Clone(nullptr));
      EXPECT_TRUE(copy->Equals(view));
    }
  }
  // Names compare without regard to case; the column list and the query are part of the view.
  const auto same = [&](const char16_t* aA, const char16_t* aB) {
    return Script(aA).Statement(0)->Equals(Script(aB).Statement(0));
  };
  EXPECT_TRUE(same(u"CREATE VIEW d.V AS SELECT a FROM t", u"CREATE VIEW D.v AS SELECT a FROM t"));
  EXPECT_FALSE(same(u"CREATE VIEW v (x) AS SELECT a FROM t", u"CREATE VIEW v AS SELECT a FROM t"));
  EXPECT_FALSE(same(u"CREATE VIEW v AS SELECT a FROM t", u"CREATE VIEW v AS SELECT b FROM t"));
  EXPECT_FALSE(same(u"DROP VIEW v", u"DROP VIEW IF EXISTS v"));
}

namespace {

class SqlViewsServed : public TzvSqlSecureSalesFixture {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    Db = Sales(Admin(), true);
    for (const char16_t* sql : {u"CREATE TABLE t (a INT, b VARCHAR(10))", u"INSERT INTO t VALUES (1, 'one'), (2, 'two')",
                                u"CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1"})
      ASSERT_EQ(Run(Db, sql).Code, 0) << zvStringToUtf8(sql);
  }
  static TzvSqlLogicOutcome Run(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    return zvRunAsClient(aDatabase, aSql);
  }
  // Replaces the stored record of view aName (the dictionary as the server shares it).
  void Restore(const TzvString& aName, const TzvBytes& aCode, const TzvString& aSource) {
    auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(Db);
    ASSERT_NE(database, nullptr);
    TzvSqlPSMDictionary* dictionary =
        TzvSqlPSMDictionary::Acquire(database, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
    ASSERT_NE(dictionary, nullptr);
    dictionary->Lock();
    dictionary->ViewDrop(aName);
    TzvMemoryStream* stream = dictionary->ViewAddBegin(aName);
    if (!aCode.empty()) stream->WriteBuffer(aCode.data(), static_cast<int32_t>(aCode.size()));
    dictionary->ViewAddEnd(aName, TzvString(), aSource, stream);
    dictionary->Unlock();
    TzvSqlPSMDictionary::Release(dictionary);
  }
  // The Code bytes of view aName as stored.
  TzvBytes StoredCode(const TzvString& aName) {
    auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(Db);
    TzvSqlPSMDictionary* dictionary =
        TzvSqlPSMDictionary::Acquire(database, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
    dictionary->Lock();
    TzvMemoryStream* stream = dictionary->ViewLoadBegin(aName);
    const auto* data = static_cast<const uint8_t*>(stream->Memory());
    TzvBytes bytes(data, data + stream->Size());
    dictionary->ViewLoadEnd(stream);
    dictionary->Unlock();
    TzvSqlPSMDictionary::Release(dictionary);
    return bytes;
  }

  TzvAbstractDatabase* Db = nullptr;
};

} // namespace

// Defining views needs the ADMIN right on the alias; a view gives nobody a table the user may not read.
TEST_F(SqlViewsServed, RightsAreTheTablesAndTheAliasAdministrators) {
  for (const auto& [user, password] : {std::pair{u"Reader", u"r-pass"}, std::pair{u"Writer", u"w-pass"}}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    TzvAbstractDatabase* sales = Sales(Login(user, password));
    EXPECT_EQ(Run(sales, u"CREATE VIEW mine AS SELECT a FROM t").Code, zvrcInsufficientTableRights);
    EXPECT_EQ(Run(sales, u"DROP VIEW v").Code, zvrcInsufficientTableRights);
    EXPECT_EQ(Run(sales, u"SELECT a FROM v").Rows.size(), 1u);
  }
  // Nothing was stored, and v is still there.
  EXPECT_NE(Run(Db, u"SELECT * FROM mine").Code, 0);
  EXPECT_EQ(Run(Db, u"SELECT a FROM v").Rows.size(), 1u);
  // A user without the read right gets from the view what the table answers.
  TzvAbstractDatabase* blind = Sales(Login(u"Blind", u"b-pass"));
  const TzvSqlLogicOutcome table = Run(blind, u"SELECT a FROM t");
  const TzvSqlLogicOutcome view = Run(blind, u"SELECT a FROM v");
  EXPECT_NE(table.Code, 0);
  EXPECT_EQ(view.Code, table.Code);
  EXPECT_EQ(view.Error, table.Error);
}

// A stored record that is not a readable view tree is refused with an SQL error; the session goes on.
TEST_F(SqlViewsServed, DamagedStoredViewsAreRefused) {
  const TzvBytes good = StoredCode(u"v");
  ASSERT_FALSE(good.empty());
  TzvBytes dropNode;
  {
    TzvSqlCompiledScript script = zvSqlCompileScript(u"DROP VIEW v");
    dropNode = zvqStreamBytes(*script.Root->Statement(0));
  }
  const struct {
    const char* Name;
    TzvBytes Code;
    const char* Error;
  } cases[] = {
      {"another statement", dropNode, "Invalid node stream"},
      {"cut short", TzvBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), ""},
      {"no code", TzvBytes(), "Error loading view v"},
      {"noise", TzvBytes{0x01, 0xFF, 0x7F, 0x00, 0x42}, "Error loading view v"},
      {"a huge text length", TzvBytes{0xFF, 1, 0, 0, 0, 16, 'T', 'z', 'v', 'S', 'q', 'l', 'C', 'R', 'E', 'A', 'T', 'E', 'V',
                                      'I', 'E', 'W', 0xFF, 0xFF, 0xFF, 0x7F},
       "Error loading view v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Restore(u"v", c.Code, u"CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1");
    const TzvSqlLogicOutcome read = Run(Db, u"SELECT * FROM v");
    EXPECT_NE(read.Code, 0);
    EXPECT_NE(read.Error.find(c.Error), std::string::npos) << read.Error;
    const bool clean = read.Error.find("Invalid node stream") != std::string::npos ||
                       read.Error.find("Error loading view v") != std::string::npos;
    EXPECT_TRUE(clean) << read.Error;
    EXPECT_EQ(Run(Db, u"SELECT a FROM t").Rows.size(), 2u);
  }
  // The source text is kept for people, never parsed again: a stored text that no longer parses changes nothing.
  Restore(u"v", good, u"this is not SQL");
  const TzvSqlLogicOutcome read = Run(Db, u"SELECT a FROM v");
  ASSERT_EQ(read.Code, 0) << read.Error;
  ASSERT_EQ(read.Rows.size(), 1u);
  EXPECT_EQ(read.Rows[0][0].AsInt64(), 2);
}

// The verbose log shows the tree a view was opened from; a view that reads itself ends with an error.
TEST_F(SqlViewsServed, VerboseLogAndAViewReadingItself) {
  ASSERT_EQ(Run(Db, u"CREATE VIEW three (p, q, r) AS SELECT a, b FROM t").Code, 0);
  TzvAbstractStatement* statement = nullptr;
  ASSERT_EQ(Db->StatementAlloc(statement, 10000), 0);
  TzvMemoryStream reply;
  ASSERT_EQ(statement->Prepare(TzvStatementType::stQuery, u"#V + SELECT * FROM three", &reply), 0);
  reply.SetSize(0);
  TzvAbstractCursor* cursor = nullptr;
  EXPECT_NE(statement->Exec(cursor, TzvOpenMode::omReadOnly, &reply), 0);
  if (cursor != nullptr) cursor->Close();
  statement->Close();
  const std::string raw(static_cast<const char*>(reply.Memory()), static_cast<size_t>(reply.Size()));
  EXPECT_NE(raw.find("View definition:VIEW three(p, q, r) AS "), std::string::npos) << raw;

  ASSERT_EQ(Run(Db, u"CREATE VIEW selfish AS SELECT a FROM selfish").Code, 0);
  const TzvSqlLogicOutcome self = Run(Db, u"SELECT * FROM selfish");
  EXPECT_NE(self.Error.find("Views nested too deeply: selfish"), std::string::npos) << self.Error;
  EXPECT_EQ(Run(Db, u"DROP VIEW selfish").Code, 0);
}

// One session reads a view over and over while another drops and makes it again: every read answers the view's rows
// or that there is no such table, and both sessions end cleanly.
TEST_F(SqlViewsServed, ReadingWhileAnotherSessionReplacesTheView) {
  TzvAbstractDatabase* reader = Sales(Admin());
  std::atomic<bool> done{false};
  std::atomic<int32_t> odd{0};
  std::thread reading([&] {
    while (!done.load()) {
      const TzvSqlLogicOutcome read = Run(reader, u"SELECT a FROM v");
      if (read.Code == 0 ? read.Rows.size() != 1 : read.Error.find("Unable to open table") == std::string::npos)
        ++odd;
    }
  });
  for (int32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(Run(Db, u"DROP VIEW v").Code, 0);
    EXPECT_EQ(Run(Db, u"CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1").Code, 0);
  }
  done = true;
  reading.join();
  EXPECT_EQ(odd.load(), 0);
  EXPECT_EQ(Run(reader, u"SELECT a FROM v").Rows.size(), 1u);
}

// Another session's dictionary reads a view in one step: the tree as stored, nothing (not an error) once the view is
// dropped, and the new tree once it is made again.
TEST_F(SqlViewsServed, AnotherSessionReadsTheViewAsCommitted) {
  auto* reader = dynamic_cast<TzvSqlAbstractDatabase*>(Sales(Admin()));
  ASSERT_NE(reader, nullptr);
  TzvSqlPSMDictionary* dictionary = TzvSqlPSMDictionary::Acquire(reader, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  ASSERT_NE(dictionary, nullptr);
  // The Code bytes the reader's dictionary finds for v; nullopt when it finds no view.
  const auto read = [&]() -> std::optional<TzvBytes> {
    dictionary->Lock();
    TzvMemoryStream* stream = dictionary->ViewTryLoadBegin(u"v");
    std::optional<TzvBytes> bytes;
    if (stream != nullptr) {
      const auto* data = static_cast<const uint8_t*>(stream->Memory());
      bytes.emplace(data, data + stream->Size());
      dictionary->ViewLoadEnd(stream);
    }
    dictionary->Unlock();
    return bytes;
  };
  const TzvBytes before = StoredCode(u"v");
  EXPECT_EQ(read(), std::optional<TzvBytes>(before));
  ASSERT_EQ(Run(Db, u"DROP VIEW v").Code, 0);
  EXPECT_EQ(read(), std::nullopt);
  dictionary->Lock();
  EXPECT_EQ(zvqRaised([&] { dictionary->ViewLoadBegin(u"v"); }), "Error loading view v");
  dictionary->Unlock();
  ASSERT_EQ(Run(Db, u"CREATE VIEW v AS SELECT b FROM t WHERE a < 2").Code, 0);
  const TzvBytes after = StoredCode(u"v");
  EXPECT_NE(after, before);
  EXPECT_EQ(read(), std::optional<TzvBytes>(after));
  TzvSqlPSMDictionary::Release(dictionary);
  EXPECT_EQ(Run(reader, u"SELECT * FROM v").Rows.size(), 1u);
}

// A tree whose write fails stores nothing: the name stays free for the next CREATE VIEW.
TEST_F(SqlViewsServed, AViewThatCannotBeWrittenStoresNothing) {
  auto* database = dynamic_cast<TzvSqlAbstractDatabase*>(Db);
  ASSERT_NE(database, nullptr);
  auto* proxy = new TzvSqlDatabaseProxy(u"", nullptr, database, 1033, TzvSqlPSMDictionaryMode::dmPersistant);
  TzvNodePtr<TzvSqlCREATEVIEW> broken(new TzvSqlCREATEVIEW(nullptr)); // no query: the write fails half-way
  broken->SetViewNameStr(u"broken");
  EXPECT_NE(zvqRaised([&] { StoreView(proxy, u"broken", u"", *broken, u"CREATE VIEW broken"); }), "");
  EXPECT_FALSE(proxy->PsmDictionary()->ViewExists(u"broken"));
  proxy->Free();
  EXPECT_EQ(Run(Db, u"CREATE VIEW broken AS SELECT a FROM t").Code, 0);
  EXPECT_EQ(Run(Db, u"SELECT * FROM broken").Rows.size(), 2u);
}
