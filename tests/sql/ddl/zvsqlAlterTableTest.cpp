// ALTER TABLE where a behaviour file cannot show it: the rights of the session's user, a table another session holds
// open, the printed statement and the node stream.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "../exec/zvsqlTableExpTestTrees.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "../zvsqlTestNodes.h"
#include "../exec/zvsqlPreparedRows.h"
#include "zvsqlDdlClient.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStream.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlTableDefinition.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdSimpleMonitor.h"

namespace {

class SqlAlterTableSessions : public TzvSqlSecureSalesFixture, public TzvSqlDdlClient {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    if (HasFatalFailure()) return;
    TzvAbstractDatabase* admin = Sales(Admin(), true);
    ASSERT_EQ(Code(admin, u"CREATE TABLE t (id AUTOINC, a INT, b VARCHAR(10), c INT)"), 0);
    ASSERT_EQ(Code(admin, u"INSERT INTO t (a, b, c) VALUES (1, 'x', 2)"), 0);
    ASSERT_EQ(Code(admin, u"CREATE TABLE m (id INT PRIMARY KEY)"), 0);
  }
  // The record count of aTable.
  static uint32_t Rows(TzvAbstractDatabase* aDatabase, const TzvString& aTable) {
    TzvAbstractCursor* cursor = nullptr;
    if (aDatabase->CursorOpen(cursor, aTable, TzvString(), TzvOpenMode::omReadOnly, TzvShareMode::smShared, 10000, u"",
                              -1, false, {}, 500, nullptr) != 0)
      return 0xFFFFFFFFu;
    uint32_t count = 0;
    EXPECT_EQ(cursor->GetRecordCount(count, false), 0);
    cursor->Close();
    return count;
  }
  // Runs each structure change of aChanges on aAdmin, then aCheck with the change's text.
  void AfterEachChange(TzvAbstractDatabase* aAdmin, std::initializer_list<const char16_t*> aChanges,
                       const std::function<void(const char*)>& aCheck) {
    for (const char16_t* change : aChanges) {
      std::string message;
      ASSERT_EQ(Code(aAdmin, change, &message), 0) << zvStringToUtf8(change) << ": " << message;
      aCheck(zvStringToUtf8(change).c_str());
    }
  }
  // The field names of aTable, in order.
  static std::string Fields(TzvAbstractDatabase* aDatabase, const TzvString& aTable) {
    TzvServerDataDict dict;
    if (aDatabase->TableGetDictionary(aTable, u"", &dict) != 0) return "?";
    std::string names;
    for (int32_t i = 0; i < dict.FieldsDescriptor()->FieldCount(); ++i)
      names += (i > 0 ? "," : "") + zvStringToUtf8(dict.FieldsDescriptor()->FieldDescriptor(i)->Name());
    return names;
  }
};

// One statement per alteration that changes the table's structure.
const char16_t* const cStructureChanges[] = {
    u"ALTER TABLE t ADD d INT",
    u"ALTER TABLE t DROP c",
    u"ALTER TABLE t ALTER a CAST AS BIGINT IGNORE",
    u"ALTER TABLE t ALTER a RENAME TO aa IGNORE",
    u"ALTER TABLE t ALTER a SET DEFAULT 5",
    u"ALTER TABLE t ALTER a ADD CONSTRAINT NOT NULL",
    u"ALTER TABLE t ALTER a SET DESCRIPTION 'x'",
    u"ALTER TABLE t SET DESCRIPTION 'x'",
    u"ALTER TABLE t ADD CONSTRAINT u UNIQUE (a)",
    u"ALTER TABLE t ADD CONSTRAINT k CHECK (a > 0)",
    u"ALTER TABLE t ADD FOREIGN KEY (c) REFERENCES m (id)",
    u"ALTER TABLE t RENAME TO t2 IGNORE",
};

} // namespace

TEST_F(SqlAlterTableSessions, OnlyAdministratorsAlterStoredTables) {
  for (const auto& [user, password] : {std::pair{u"Reader", u"r-pass"}, std::pair{u"Writer", u"w-pass"}}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    TzvAbstractDatabase* sales = Sales(Login(user, password));
    for (const char16_t* sql : cStructureChanges) {
      std::string message;
      EXPECT_EQ(Code(sales, sql, &message), zvrcInsufficientTableRights) << zvStringToUtf8(sql) << ": " << message;
    }
    EXPECT_EQ(Fields(Sales(Admin()), u"t"), "id,a,b,c");
  }
  TzvAbstractDatabase* admin = Sales(Admin());
  EXPECT_EQ(Code(admin, u"ALTER TABLE t ADD d INT"), 0);
  EXPECT_EQ(Code(admin, u"ALTER TABLE t DROP c"), 0);
  EXPECT_EQ(Fields(admin, u"t"), "id,a,b,d");
}

// A table another session holds open cannot be altered, except for its auto-increment values, which need it only
// shared; nothing changes.
TEST_F(SqlAlterTableSessions, ATableAnotherSessionHoldsOpenStaysAsItWas) {
  TzvAbstractDatabase* holder = Sales(Admin());
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(holder->CursorOpen(cursor, u"t", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 60000, u"",
                               -1, false, {}, 500, nullptr),
            0);
  TzvAbstractDatabase* admin = Sales(Admin());
  for (const char16_t* sql : cStructureChanges) {
    std::string message;
    EXPECT_NE(Code(admin, sql, &message), 0) << zvStringToUtf8(sql);
    EXPECT_NE(message.find("Unable to open table: \"t\" at line 1, pos 13"), std::string::npos)
        << zvStringToUtf8(sql) << ": " << message;
  }
  EXPECT_EQ(Fields(admin, u"t"), "id,a,b,c");
  EXPECT_EQ(Code(admin, u"ALTER TABLE t SET NEXT AUTOINC TO 50"), 0);
  EXPECT_EQ(Code(admin, u"ALTER TABLE t SET CURRENT AUTOINC TO 60"), 0);
  cursor->Close();
  EXPECT_EQ(Code(admin, u"ALTER TABLE t DROP c"), 0);
  EXPECT_EQ(Fields(admin, u"t"), "id,a,b");
}

// A prepared point select that keeps its result between executions, while another session changes the table's
// structure: a column added leaves the answer as it was, a column the statement reads dropped answers an error on
// every execution (no stale row), the column made again with another type is read as it is now, and a cursor held
// from before the changes keeps its own row throughout.
TEST_F(SqlAlterTableSessions, APreparedSelectFollowsAnotherSessionsStructureChanges) {
  TzvAbstractDatabase* reader = Sales(Admin());
  TzvAbstractDatabase* admin = Sales(Admin());
  ASSERT_EQ(Code(admin, u"INSERT INTO t (a, b, c) VALUES (2, 'y', 3)"), 0);
  TzvAbstractStatement* select = nullptr;
  ASSERT_EQ(reader->StatementAlloc(select, 10000), 0);
  TzvMemoryStream prepared;
  ASSERT_EQ(select->Prepare(TzvStatementType::stQuery, u"SELECT b, c FROM t WHERE a = ?", &prepared), 0);
  TzvResult code = 0;
  const auto exec = [&](int32_t aKey) {
    EXPECT_EQ(select->SetParams(zvSqlInt32Params({aKey}), nullptr), 0);
    TzvMemoryStream reply;
    TzvAbstractCursor* cursor = nullptr;
    code = select->Exec(cursor, TzvOpenMode::omReadOnly, &reply);
    return cursor;
  };
  const auto query = [&](int32_t aKey) {
    TzvAbstractCursor* cursor = exec(aKey);
    EXPECT_EQ(code, 0) << aKey;
    std::vector<std::string> rows = zvSqlRowTexts(cursor);
    if (cursor != nullptr) cursor->Close();
    return rows;
  };
  using Rows = std::vector<std::string>;
  EXPECT_EQ(query(1), Rows{"x|2"});
  EXPECT_EQ(query(1), Rows{"x|2"});
  TzvAbstractCursor* held = exec(2);
  ASSERT_NE(held, nullptr);
  std::string message;
  EXPECT_EQ(Code(admin, u"ALTER TABLE t ADD d INT", &message), 0) << message;
  EXPECT_EQ(query(1), Rows{"x|2"});
  EXPECT_EQ(query(2), Rows{"y|3"});
  EXPECT_EQ(Code(admin, u"ALTER TABLE t DROP c", &message), 0) << message;
  for (int32_t i = 0; i < 2; ++i) {
    TzvAbstractCursor* cursor = exec(1);
    EXPECT_NE(code, 0) << "the column read is gone";
    EXPECT_EQ(cursor, nullptr);
    if (cursor != nullptr) cursor->Close();
  }
  EXPECT_EQ(Code(admin, u"ALTER TABLE t ADD c VARCHAR(10)", &message), 0) << message;
  EXPECT_EQ(Code(admin, u"UPDATE t SET c = 'z' || b WHERE a = 1", &message), 0) << message;
  EXPECT_EQ(query(1), Rows{"x|zx"});
  EXPECT_EQ(query(2), Rows{"y|NULL"});
  EXPECT_EQ(zvSqlRowTexts(held), Rows{"y|3"}) << "the held cursor keeps its row";
  held->Close();
  EXPECT_EQ(query(1), Rows{"x|zx"});
  select->Close();
}

// A prepared point select by a whole primary key while another session changes that key between executions: its
// column recast to BIGINT and to VARCHAR, the key dropped, made of two columns, moved to another column. Every
// execution, with INTEGER and BIGINT parameters, finds what the same query finds written afresh with the value in
// its text.
TEST_F(SqlAlterTableSessions, APreparedPointSelectFollowsAnotherSessionsKeyChanges) {
  TzvAbstractDatabase* reader = Sales(Admin());
  TzvAbstractDatabase* admin = Sales(Admin());
  std::string message;
  ASSERT_EQ(Code(admin, u"CREATE TABLE pk (id INT NOT NULL, n INT NOT NULL, CONSTRAINT pk_id PRIMARY KEY (id))",
                 &message),
            0)
      << message;
  ASSERT_EQ(Code(admin, u"INSERT INTO pk VALUES (1, 30), (2, 20), (3, 10)", &message), 0) << message;
  TzvAbstractStatement* select = nullptr;
  ASSERT_EQ(reader->StatementAlloc(select, 10000), 0);
  TzvMemoryStream prepared;
  ASSERT_EQ(select->Prepare(TzvStatementType::stQuery, u"SELECT id, n FROM pk WHERE id = ?", &prepared), 0);
  // The rows of one execution with aParams, or "error" where it fails.
  const auto run = [](TzvAbstractStatement* aStatement, const TzvSqlParamList& aParams) {
    if (!aParams.empty()) { EXPECT_EQ(aStatement->SetParams(aParams, nullptr), 0); }
    TzvMemoryStream reply;
    TzvAbstractCursor* cursor = nullptr;
    if (aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &reply) != 0) return std::vector<std::string>{"error"};
    std::vector<std::string> rows = zvSqlRowTexts(cursor);
    if (cursor != nullptr) cursor->Close();
    return rows;
  };
  const auto fresh = [&](const std::string& aValue) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(reader->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream text;
    const TzvString sql = u"SELECT id, n FROM pk WHERE id = " + zvUtf8ToString(aValue);
    std::vector<std::string> rows{"error"};
    if (statement->Prepare(TzvStatementType::stQuery, sql, &text) == 0) rows = run(statement, {});
    statement->Close();
    return rows;
  };
  const auto i32 = [](int32_t aValue) { return zvSqlInt32Params({aValue}).front(); };
  const auto i64 = [](int64_t aValue) {
    TzvSqlParamDesc p = zvSqlInt32Params({0}).front();
    p.piDataType = TzvFieldType::zvtInt64;
    p.piData.resize(8);
    std::memcpy(p.piData.data(), &aValue, 8);
    return p;
  };
  // Each kind twice in a row: a statement knows its parameters' types from the run after they change.
  const std::vector<std::pair<TzvSqlParamDesc, std::string>> keys = {
      {i32(2), "2"}, {i32(3), "3"}, {i32(4), "4"}, {i64(1), "1"}, {i64(2), "2"}, {i32(1), "1"}, {i32(2), "2"}};
  const auto sameAsFresh = [&](const char* aStep) {
    SCOPED_TRACE(aStep);
    for (const auto& [param, text] : keys) {
      SCOPED_TRACE(text);
      EXPECT_EQ(run(select, {param}), fresh(text));
    }
  };
  sameAsFresh("as made");
  EXPECT_EQ(run(select, {i32(2)}), (std::vector<std::string>{"2|20"}));
  AfterEachChange(admin,
                  {u"ALTER TABLE pk ALTER id CAST AS BIGINT IGNORE", u"ALTER TABLE pk DROP CONSTRAINT pk_id",
                   u"ALTER TABLE pk ADD CONSTRAINT pk_id PRIMARY KEY (id, n)", u"ALTER TABLE pk DROP CONSTRAINT pk_id",
                   u"ALTER TABLE pk ADD CONSTRAINT pk_id PRIMARY KEY (n)", u"ALTER TABLE pk DROP CONSTRAINT pk_id",
                   u"ALTER TABLE pk ALTER id CAST AS INTEGER IGNORE",
                   u"ALTER TABLE pk ADD CONSTRAINT pk_id PRIMARY KEY (id)",
                   u"ALTER TABLE pk ALTER id CAST AS VARCHAR(5) IGNORE"},
                  sameAsFresh);
  select->Close();
}

// A prepared INSERT whose parameters go straight into their columns while another session changes those columns
// between executions: recast to BIGINT, DOUBLE PRECISION and VARCHAR, a column added, target columns dropped and
// made anew with other types. Every execution, with INTEGER, BIGINT, DOUBLE PRECISION and NULL values (one beyond
// INTEGER's range), stores or refuses what a statement prepared for that execution alone stores or refuses.
TEST_F(SqlAlterTableSessions, APreparedInsertFollowsAnotherSessionsColumnChanges) {
  TzvAbstractDatabase* writer = Sales(Admin());
  TzvAbstractDatabase* admin = Sales(Admin());
  std::string message;
  ASSERT_EQ(Code(admin, u"CREATE TABLE pi (id INT NOT NULL PRIMARY KEY, v INT, w DOUBLE PRECISION)", &message), 0)
      << message;
  const TzvString insertSql = u"INSERT INTO pi (id, v, w) VALUES (?, ?, ?)";
  TzvAbstractStatement* kept = nullptr;
  ASSERT_EQ(writer->StatementAlloc(kept, 10000), 0);
  TzvMemoryStream prepared;
  ASSERT_EQ(kept->Prepare(TzvStatementType::stQuery, insertSql, &prepared), 0);
  const auto param = [](TzvFieldType aType, const void* aData, size_t aSize) {
    TzvSqlParamDesc p = zvSqlInt32Params({0}).front();
    p.piDataType = aType;
    p.piData.assign(static_cast<const uint8_t*>(aData), static_cast<const uint8_t*>(aData) + aSize);
    return p;
  };
  const auto i32 = [&](int32_t aValue) { return param(TzvFieldType::zvtInt32, &aValue, 4); };
  const auto i64 = [&](int64_t aValue) { return param(TzvFieldType::zvtInt64, &aValue, 8); };
  const auto dbl = [&](double aValue) { return param(TzvFieldType::zvtDouble, &aValue, 8); };
  const auto null = [&](TzvFieldType aType) { return param(aType, nullptr, 0); };
  // One execution: "error" where it fails, else the row it stored (read back by its key).
  const auto insert = [&](TzvAbstractStatement* aStatement, int32_t aId, const TzvSqlParamDesc& aV,
                          const TzvSqlParamDesc& aW) {
    EXPECT_EQ(aStatement->SetParams({i32(aId), aV, aW}, nullptr), 0);
    TzvMemoryStream reply;
    TzvAbstractCursor* cursor = nullptr;
    if (aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &reply) != 0) return std::string("error");
    if (cursor != nullptr) cursor->Close();
    TzvAbstractStatement* read = nullptr;
    EXPECT_EQ(writer->StatementAlloc(read, 10000), 0);
    TzvMemoryStream text;
    std::vector<std::string> rows{"unread"};
    if (read->Prepare(TzvStatementType::stQuery, u"SELECT v, w FROM pi WHERE id = " + zvIntToDecStr(aId), &text) ==
        0) {
      TzvAbstractCursor* rowCursor = nullptr;
      TzvMemoryStream out;
      if (read->Exec(rowCursor, TzvOpenMode::omReadOnly, &out) == 0) rows = zvSqlRowTexts(rowCursor);
      if (rowCursor != nullptr) rowCursor->Close();
    }
    read->Close();
    return rows.size() == 1 ? rows.front() : std::string("rows: ") + std::to_string(rows.size());
  };
  // Each kind twice in a row and after the others: a statement learns its parameters' new types at the next run.
  const TzvSqlParamDesc nullInt32 = null(TzvFieldType::zvtInt32), nullInt64 = null(TzvFieldType::zvtInt64),
                        nullDouble = null(TzvFieldType::zvtDouble);
  const std::vector<std::pair<TzvSqlParamDesc, TzvSqlParamDesc>> values = {
      {i32(7), dbl(1.25)},  {i32(-8), dbl(-2.5)},           {i64(9), i32(3)},       {i64(int64_t(1) << 33), i64(4)},
      {i64(-2147483648), dbl(0.5)}, {dbl(2.5), nullDouble}, {dbl(-3.0), i32(6)},    {nullInt32, dbl(7.5)},
      {i32(2147483647), nullInt64}, {i32(11), dbl(8.75)},
  };
  int32_t id = 0;
  const auto sameAsFresh = [&](const char* aStep) {
    SCOPED_TRACE(aStep);
    for (const auto& [v, w] : values) {
      id += 2;
      SCOPED_TRACE(id);
      TzvAbstractStatement* fresh = nullptr;
      ASSERT_EQ(writer->StatementAlloc(fresh, 10000), 0);
      TzvMemoryStream text;
      // A statement that names a column gone may be refused at its prepare already.
      const std::string alone = fresh->Prepare(TzvStatementType::stQuery, insertSql, &text) == 0
                                    ? insert(fresh, id + 1, v, w)
                                    : std::string("error");
      fresh->Close();
      EXPECT_EQ(insert(kept, id, v, w), alone);
    }
  };
  sameAsFresh("as made");
  AfterEachChange(admin,
                  {u"ALTER TABLE pi ALTER v CAST AS BIGINT IGNORE",
                   u"ALTER TABLE pi ALTER v CAST AS DOUBLE PRECISION IGNORE", u"ALTER TABLE pi ADD x INT",
                   u"ALTER TABLE pi ALTER v CAST AS VARCHAR(24) IGNORE", u"ALTER TABLE pi DROP v",
                   u"ALTER TABLE pi ADD v INTEGER", u"ALTER TABLE pi DROP w", u"ALTER TABLE pi ADD w INTEGER",
                   u"ALTER TABLE pi ALTER w CAST AS DOUBLE PRECISION IGNORE"},
                  sameAsFresh);
  EXPECT_EQ(insert(kept, 1, i32(1), dbl(1.5)), "1|1.5");
  kept->Close();
}

namespace {

// Runs aWork on a thread of its own and waits for it at most aDeadline; false when it did not end in time (the
// thread is then left to itself, the test has failed).
bool zvsqlAlterFinishesWithin(std::function<void()> aWork, std::chrono::seconds aDeadline) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([aWork = std::move(aWork), done] {
    aWork();
    done->set_value();
  });
  if (finished.wait_for(aDeadline) != std::future_status::ready) {
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

// A stored function for the column question, which a real function never answers (it speaks for whole tables
// only): Text lists the "TABLE.COLUMN" words it refers to.
class TzvSqlAlterTestModule : public TzvSqlTestStatement {
public:
  ZV_SQL_NODE(TzvSqlAlterTestModule)
  explicit TzvSqlAlterTestModule(TzvSqlNode* aParent) : TzvSqlTestStatement(aParent) {}
  bool RefersTo(const TzvString&) override { return false; }
  bool RefersTo2(const TzvString& aTableName, const TzvString& aColumnName) override {
    return (u" " + Text + u" ").find(u" " + aTableName + u"." + aColumnName + u" ") != TzvString::npos;
  }
};

class SqlAlterTableDependencies : public SqlAlterTableSessions {
public:
  static void SetUpTestSuite() {
    SqlAlterTableSessions::SetUpTestSuite();
    RegisterNodeType<TzvSqlAlterTestModule>();
  }
  static void TearDownTestSuite() {
    UnregisterNodeType(TzvSqlAlterTestModule::NodeClassName);
    SqlAlterTableSessions::TearDownTestSuite();
  }
  // Stores function aName as a planted module whose text is aText.
  void PlantFunction(const TzvString& aName, const TzvString& aText) {
    TzvSqlPSMDictionary& dict = *Proxy->PsmDictionary();
    TzvSqlAlterTestModule node(nullptr);
    node.Text = aText;
    dict.Lock();
    TzvMemoryStream* stream = dict.FunctionAddBegin(aName, false);
    TzvSqlPSMWriter writer(*stream);
    writer.WriteNode(node);
    dict.FunctionAddEnd(aName, u"", u"src", stream, false);
    dict.Unlock();
  }
  void SetUp() override {
    SqlAlterTableSessions::SetUp();
    if (HasFatalFailure()) return;
    Admin1 = Sales(Admin());
    ASSERT_EQ(Code(Admin1, u"CREATE TABLE u (k INT)"), 0);
    Proxy = DatabaseProxyFromDatabase(static_cast<TzvSqlAbstractDatabase*>(Admin1), 1033,
                                      TzvSqlPSMDictionaryMode::dmPersistant);
    ASSERT_NE(Proxy->PsmDictionary(), nullptr);
  }
  void TearDown() override {
    if (Proxy != nullptr) Proxy->Free();
    SqlAlterTableSessions::TearDown();
  }

  TzvAbstractDatabase* Admin1 = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;
};

} // namespace

// Stored code that uses a column or a table keeps it: every kind of module answers with its own text (views,
// procedures and triggers stored by SQL, the function planted) and nothing changes. Each refusal runs on a thread
// that ends afterwards; the dictionary's lock must be free again at once, for this session's next statement on
// another thread and for a second session's CREATE PROCEDURE.
TEST_F(SqlAlterTableDependencies, StoredCodeKeepsItsColumnsAndTables) {
  for (const char16_t* sql : {
           u"CREATE VIEW v1 AS SELECT t.a, u.k FROM t, u",
           u"CREATE PROCEDURE p1() READS SQL DATA BEGIN SELECT t.b FROM t; END",
           u"CREATE TRIGGER tr1 AFTER INSERT ON m BEGIN SELECT t.id FROM t; END",
           u"CREATE TABLE d (id INT, mid INT REFERENCES m (id))",
           u"CREATE TABLE z (k INT)",
       }) {
    std::string message;
    ASSERT_EQ(Code(Admin1, sql, &message), 0) << zvStringToUtf8(sql) << ": " << message;
  }
  PlantFunction(u"f1", u"t.c");
  const struct {
    const char16_t* Sql;
    const char* Message;
  } refused[] = {
      {u"ALTER TABLE t DROP a", "The column \"t.a\" cannot be dropped. It is referred to from the view \"v1\""},
      {u"ALTER TABLE t ALTER a RENAME TO x RESTRICT",
       "The column \"t.a\" cannot be renamed. It is referred to from the view \"v1\""},
      {u"ALTER TABLE t ALTER b CAST AS BIGINT RESTRICT",
       "The column \"t.b\" cannot be recast. It is referred to from the stored procedure \"p1\""},
      {u"ALTER TABLE t DROP c", "The column \"t.c\" cannot be dropped. It is referred to from the user-defined "
                                "function \"f1\""},
      {u"ALTER TABLE t DROP id", "The column \"t.id\" cannot be dropped. It is referred to from the trigger \"tr1\""},
      {u"ALTER TABLE m DROP id",
       "The column \"id\" cannot be dropped. It is referred to from the index \"Index: $SQL$PRIMARYKEY$INDEX#0"},
      {u"ALTER TABLE u RENAME TO u2 RESTRICT", "The table \"u\" cannot be renamed. It is referred to from the view "
                                               "\"v1\""},
      // The triggers on a table would stop firing under a new name: refused whatever the qualifier.
      {u"ALTER TABLE m RENAME TO m2 IGNORE", "The table \"m\" cannot be renamed. It is referred to from the trigger "
                                            "\"tr1\""},
      {u"DROP TABLE t", "The table \"t\" cannot be dropped. It is referred to from the trigger \"tr1\""},
      {u"DROP TABLE m", "The table \"m\" cannot be dropped. It is referred to from the table \"d\""},
  };
  TzvAbstractDatabase* other = Sales(Admin());
  int32_t created = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    std::string message;
    TzvResult code = 0;
    ASSERT_TRUE(zvsqlAlterFinishesWithin([&] { code = Code(Admin1, c.Sql, &message); }, std::chrono::seconds(30)));
    EXPECT_NE(code, 0);
    EXPECT_NE(message.find(c.Message), std::string::npos) << message;
    EXPECT_EQ(Proxy->PsmDictionary()->LockCount(), 0);
    for (TzvAbstractDatabase* session : {Admin1, other}) {
      const TzvString sql =
          u"CREATE PROCEDURE after" + zvIntToDecStr(created++) + u"() READS SQL DATA BEGIN SELECT k FROM z; END";
      TzvResult made = -1;
      ASSERT_TRUE(zvsqlAlterFinishesWithin([&] { made = Code(session, sql, &message); }, std::chrono::seconds(30)));
      EXPECT_EQ(made, 0) << message;
    }
  }
  EXPECT_EQ(Fields(Admin1, u"t"), "id,a,b,c");
  EXPECT_TRUE(Exists(Admin1, u"m"));
  // Both sessions see every procedure the other stored.
  EXPECT_EQ(Code(other, u"CALL after0()"), 0);
  EXPECT_EQ(Code(Admin1, u"CALL after1()"), 0);
  // Without RESTRICT a new name or type is not stored code's concern; a view does not block a table's new name.
  EXPECT_EQ(Code(Admin1, u"ALTER TABLE t ALTER a RENAME TO x IGNORE"), 0);
  EXPECT_EQ(Code(Admin1, u"ALTER TABLE t ALTER c CAST AS BIGINT IGNORE"), 0);
  EXPECT_EQ(Code(Admin1, u"ALTER TABLE u RENAME TO u2 IGNORE"), 0);
  EXPECT_EQ(Fields(Admin1, u"t"), "id,x,b,c");
  EXPECT_EQ(Fields(Admin1, u"u2"), "k");
}

// Without a database of its own a statement prints the default database before the table.
TEST_F(SqlAlterTableDependencies, UnqualifiedStatementsPrintTheDefaultDatabase) {
  TzvSqlCompiledScript script = zvSqlCompileScript(u"ALTER TABLE t DROP c; ALTER TABLE other.t DROP c");
  script.Root->SetDatabase(Proxy);
  Proxy->SetDefaultDatabaseStr(u"Sales");
  EXPECT_EQ(zvStringToUtf8(script.Root->Statement(0)->ToString()), "ALTER TABLE Sales.t DROP  c");
  EXPECT_EQ(zvStringToUtf8(script.Root->Statement(1)->ToString()), "ALTER TABLE other.t DROP  c");
}

namespace {
class SqlAlterTableNodes : public SqlDefinitionGrammarBase {};
} // namespace

TEST_F(SqlAlterTableNodes, StatementsPrintTheirAlteration) {
  const struct {
    const char16_t* Sql;
    const char16_t* Printed;
  } cases[] = {
      {u"ALTER TABLE t ADD c INT", u"ALTER TABLE t ADD c INT DEFAULT NULL "},
      {u"ALTER TABLE d.t ALTER c SET DEFAULT 5", u"ALTER TABLE d.t ALTER  c SET DEFAULT  5"},
      {u"ALTER TABLE t ALTER c DROP DEFAULT", u"ALTER TABLE t ALTER  c DROP DEFAULT"},
      {u"ALTER TABLE t DROP c", u"ALTER TABLE t DROP  c"},
      {u"ALTER TABLE t ADD CONSTRAINT k UNIQUE (c)", u"ALTER TABLE t ADD CONSTRAINT"},
      {u"ALTER TABLE t DROP CONSTRAINT k", u"ALTER TABLE t DROP CONSTRAINT"},
      {u"ALTER TABLE t SET NEXT AUTOINC TO 5", u"ALTER TABLE t SET NEXT AUTOINC TO  5"},
      {u"ALTER TABLE t SET CURRENT AUTOINC TO 7", u"ALTER TABLE t SET CURRENT AUTOINC TO  7"},
      {u"ALTER TABLE t RENAME TO u IGNORE", u"ALTER TABLE t"},
  };
  for (const auto& c : cases) {
    auto* node = Only<TzvSqlALTERTABLE>(c.Sql);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(zvStringToUtf8(node->ToString()), zvStringToUtf8(c.Printed)) << zvStringToUtf8(c.Sql);
  }
}

// Written into stored code and read back, an ALTER TABLE is the same statement in the same bytes; the version says
// what the stream holds.
TEST_F(SqlAlterTableNodes, StatementsReadBackAsWritten) {
  const struct {
    const char16_t* Sql;
    int32_t Version;
  } cases[] = {
      {u"ALTER TABLE d.t ADD COLUMN c VARCHAR(20) DEFAULT 'x' NOT NULL UNIQUE", 2},
      {u"ALTER TABLE t ALTER c SET DEFAULT CURRENT_TIMESTAMP", 2},
      {u"ALTER TABLE t ALTER c ADD CONSTRAINT NOT NULL", 2},
      {u"ALTER TABLE t ALTER c CAST AS VARCHAR(20) RESTRICT", 2},
      {u"ALTER TABLE t ALTER c CAST AS VARCHAR(20) COLLATE 'Welsh (United Kingdom)' IGNORE WIDTH RESTRICT", 2},
      {u"ALTER TABLE t ALTER c CAST AS VARCHAR(2) IGNORE WITH BESTFIT", 4},
      {u"ALTER TABLE t ALTER c RENAME TO e RESTRICT", 2},
      {u"ALTER TABLE t DROP COLUMN IF EXISTS c", 2},
      {u"ALTER TABLE t ADD CONSTRAINT k FOREIGN KEY (a, b) REFERENCES m (x, y) ON DELETE SET NULL", 2},
      {u"ALTER TABLE t DROP CONSTRAINT IF EXISTS k", 2},
      {u"ALTER TABLE t SET DESCRIPTION 'the table'", 2},
      {u"ALTER TABLE t RENAME TO u RESTRICT", 2},
      {u"ALTER TABLE t SET NEXT AUTOINC TO 5 + 1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Sql));
    auto* node = Only<TzvSqlALTERTABLE>(c.Sql);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetVersion(), c.Version);
    const TzvBytes bytes = zvqStreamBytes(*node);
    TzvNodePtr<TzvSqlALTERTABLE> read = zvqRoundTrip(*node);
    ASSERT_NE(read.get(), nullptr);
    EXPECT_TRUE(read->Equals(node));
    EXPECT_TRUE(node->Equals(read.get()));
    EXPECT_EQ(zvqStreamBytes(*read), bytes);
    EXPECT_EQ(read->ToString(), node->ToString());
    EXPECT_EQ(read->BestFit, node->BestFit);
    EXPECT_EQ(read->FCompareFlags == nullptr, node->FCompareFlags == nullptr);
    TzvNodePtr<TzvSqlALTERTABLE> copy(static_cast<TzvSqlALTERTABLE*>(node->Clone(nullptr)));
    EXPECT_TRUE(copy->Equals(node));
  }
  // Only the table name differs: not the same statement.
  auto* a = Only<TzvSqlALTERTABLE>(u"ALTER TABLE t DROP c");
  auto* b = Only<TzvSqlALTERTABLE>(u"ALTER TABLE u DROP c");
  ASSERT_TRUE(a != nullptr && b != nullptr);
  EXPECT_FALSE(zvqRoundTrip(*a)->Equals(zvqRoundTrip(*b).get()));
  EXPECT_TRUE(zvqRoundTrip(*a)->Equals(Only<TzvSqlALTERTABLE>(u"ALTER TABLE T DROP C")));
}

namespace {
class SqlDropTableFailure : public SqlAlterTableSessions {};
} // namespace

// DROP TABLE takes its foreign keys off their masters before the table goes; when the table cannot go after all (an
// extender refuses the delete), the masters guard its rows again.
TEST_F(SqlDropTableFailure, AFailedDeleteLeavesTheMastersGuarding) {
  TzvAbstractDatabase* admin = Sales(Admin());
  ASSERT_EQ(Code(admin, u"CREATE TABLE d (id INT, mid INT REFERENCES m (id) ON DELETE CASCADE)"), 0);
  ASSERT_EQ(Code(admin, u"INSERT INTO m VALUES (1), (2)"), 0);
  ASSERT_EQ(Code(admin, u"INSERT INTO d VALUES (10, 1), (20, 2)"), 0);
  auto* monitor = new TzvSimpleMonitor();
  struct TzvStop {
    TzvSimpleMonitor* Monitor;
    ~TzvStop() {
      Monitor->SetActive(false);
      Monitor->Free();
    }
  } stop{monitor};
  monitor->SetServerEngine(Engine);
  monitor->SetAttachTo({TzvAttachTo::natDatabase});
  monitor->SetOnTableDelete([](TzvSimpleMonitorExtender*, bool aBefore, const TzvString& aTable) {
    if (aBefore && zvCompareTextOrdinal(aTable, u"d") == 0) throw EzvBaseException(8708);
  });
  monitor->SetActive(true);
  TzvAbstractDatabase* watched = Sales(Admin());
  std::string message;
  EXPECT_NE(Code(watched, u"DROP TABLE d", &message), 0);
  EXPECT_TRUE(Exists(watched, u"d")) << message;
  // The master's cascade reaches the detail again: the row of master 1 goes with it, the other stays.
  EXPECT_EQ(Code(watched, u"DELETE FROM m WHERE id = 1"), 0);
  EXPECT_EQ(Rows(watched, u"d"), 1u);
  EXPECT_EQ(Code(watched, u"INSERT INTO d VALUES (30, 1)"), 9733);
}
