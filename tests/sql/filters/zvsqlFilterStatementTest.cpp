// The SQL filter statement: the stand-alone WHERE compile (texts that try to leave their condition, error positions,
// the wrapped text), Null and evaluation errors over plain record buffers, and navigational cursors of a real
// database filtered by SQL text, in one session and in two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsdCursor.h"
#include "zvsqlBlock.h"
#include "zvsqlClientRun.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"
#include "zvsqlFilterStatement.h"
#include "zvsqlExceptions.h"

namespace {

using FT = TzvFieldType;

// The text of the error a compile raises; empty when it compiles.
template <class F> std::string FilterError(F aCompile) {
  try {
    aCompile();
  } catch (const EzvBaseException& e) {
    return zvStringToUtf8(e.ErrorString());
  } catch (const Exception& e) {
    return zvStringToUtf8(e.Message());
  }
  return {};
}

// A fields source over a dictionary without a cursor (no database: nothing but the record is read).
class TzvFilterPlainSource : public IzvFieldsSource {
public:
  explicit TzvFilterPlainSource(TzvFieldsDescriptor* aFields) : fFields(aFields) {}
  virtual ~TzvFilterPlainSource() = default;
  bool GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData, TzvFieldType& aType,
                         int32_t& aSize, bool& aIsNull, const void*& aValue, uint16_t& aCodePage) override {
    return fFields->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
  }
  TzvVariant GetFieldAsVariant(const void* aBuffer, int32_t aField) override {
    return fFields->GetFieldAsVariant(aBuffer, aField);
  }
  bool BlobsSupported() override { return false; }
  int32_t GetFieldFromName(const TzvString& aFieldName) override { return fFields->GetFieldFromName(aFieldName); }
  int32_t GetFieldCount() override { return fFields->GetFieldCount(); }
  IzvFieldDescriptor* GetFieldDescriptor(int32_t aIndex) override { return fFields->GetFieldDescriptor(aIndex); }
  TzvObject* GetCursor() override { return nullptr; }
  int32_t GetFieldsOffset() override { return 0; }

private:
  TzvFieldsDescriptor* fFields;
};

// A record of a (Int32) and s (wide string of 10).
class FilterRecord {
public:
  FilterRecord() {
    Fields()->AddField(u"a", u"", FT::zvtInt32, 0, 0, false);
    Fields()->AddField(u"s", u"", FT::zvtWideString, 10, 0, false);
    Dict.RecordDescriptor()->SetRecordEngine(u"Static");
  }
  TzvFieldsDescriptor* Fields() { return Dict.FieldsDescriptor(); }
  // A buffer with a and s; a null pointer leaves the field NULL.
  std::vector<uint8_t> Row(const int32_t* aA, const char16_t* aS) {
    std::vector<uint8_t> buffer(static_cast<size_t>(Fields()->RecordLength()) + 16, 0);
    Fields()->InitRecord(buffer.data());
    if (aA != nullptr) Fields()->fsdSetFieldByIndexAsVariant(buffer.data(), 0, TzvVariant(*aA));
    if (aS != nullptr) Fields()->fsdSetFieldByIndexAsVariant(buffer.data(), 1, TzvVariant(TzvString(aS)));
    return buffer;
  }
  TzvServerDataDict Dict;
};

} // namespace

TEST(SqlStandaloneWhere, WrapsTheTextAndReportsPositionsOfTheWrappedForm) {
  TzvString text = u"a > 1";
  TzvSqlStandaloneWhere where = ParseStandaloneWhere(text);
  EXPECT_EQ(text, u"SELECT * FROM x WHERE a > 1;");
  ASSERT_NE(where.Root(), nullptr);
  ASSERT_NE(where.Select, nullptr);
  EXPECT_EQ(where.Root()->Count(), 1);
  EXPECT_TRUE(where.Root()->WhereIsValidFilterStatement());
  struct Case {
    const char16_t* Text;
    const char* Error; // the start of the message
  } cases[] = {
      {u"", "Invalid token: error at line 1 pos 1"},
      {u"a > (1", "Syntax error at line 1 pos 29: "},
      {u"a\n  AND (b", "Syntax error at line 2 pos "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvString wrapped = c.Text;
    const std::string error = FilterError([&] { ParseStandaloneWhere(wrapped); });
    EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
    EXPECT_EQ(wrapped, u"SELECT * FROM x WHERE " + TzvString(c.Text) + u";");
  }
  // The SUBSTRING prefix is the filter's and the CHECK's, not the stand-alone WHERE's.
  TzvString open = u"a = ";
  EXPECT_EQ(FilterError([&] { ParseStandaloneWhere(open); }).find("<builtin_function>"), std::string::npos);
}

TEST(SqlFilterStatement, TextsThatWouldLeaveTheirConditionAreSyntaxErrors) {
  FilterRecord record;
  TzvFilterPlainSource source(record.Fields());
  struct Case {
    const char16_t* Text;
    const char* Error; // the start of the message; "" compiles
  } cases[] = {
      {u"a > 1 AND s LIKE 'x%'", ""},
      {u"1=1; DELETE FROM t", "Syntax error at line 1 pos 26: "},
      {u"1=1 ORDER BY a", "Syntax error at line 1 pos 27: "},
      {u"1=1) OR (1=1", "Syntax error at line 1 pos 26: "},
      {u"1=1 -- the rest", "Syntax error at line 1 pos "},
      {u"1=1 /* the rest */", "Syntax error at line 1 pos "},
      {u"", "Invalid token: error at line 1 pos 1"},
      {u"a = 'open", "Invalid token: error at line 1 pos "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    const std::string error = FilterError([&] { TzvSqlFilterStatement filter(&source, c.Text); });
    if (*c.Error == 0)
      EXPECT_EQ(error, "");
    else
      EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
  }
  // Where SUBSTRING is among the expected tokens, the built-in and stored functions are named before them.
  const std::string open = FilterError([&] { TzvSqlFilterStatement filter(&source, u"a = "); });
  EXPECT_EQ(open.rfind("Syntax error at line 1 pos 27: <builtin_function>, <stored_function>, ", 0), 0u) << open;
}

TEST(SqlFilterStatement, OnlyATrueConditionPasses) {
  FilterRecord record;
  TzvFilterPlainSource source(record.Fields());
  const int32_t one = 1, five = 5, zero = 0;
  struct Case {
    const char16_t* Text;
    const int32_t* A;
    const char16_t* S;
    bool Passes;
  } cases[] = {
      {u"s = 'x'", &one, u"x", true},
      {u"s = 'x'", &one, nullptr, false},      // Null: unknown filters out
      {u"s <> 'x'", &one, nullptr, false},     // so does the negation
      {u"NOT (s = 'x')", &one, nullptr, false},
      {u"s IS NULL", &one, nullptr, true},
      {u"a > 1", &five, u"", true},
      {u"a > 1", &one, u"", false},
      {u"a > 1", nullptr, u"", false},
      {u"10 / a > 1", &zero, u"", false},      // an evaluation error rejects the record
      {u"A >= 5 AND S LIKE 'x%'", &five, u"xyz", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlFilterStatement filter(&source, c.Text);
    EXPECT_EQ(filter.Kept().Database(), nullptr);
    EXPECT_TRUE(filter.Kept().LocalContext()->FIsSqlFilter);
    const std::vector<uint8_t> row = record.Row(c.A, c.S);
    EXPECT_EQ(filter.MatchesBuffer(row.data()), c.Passes);
    // The same record again: the kept context gives the same answer.
    EXPECT_EQ(filter.MatchesBuffer(row.data()), c.Passes);
  }
  // Records one after the other through one statement: each is read afresh.
  TzvSqlFilterStatement filter(&source, u"a > 1");
  std::vector<bool> passed;
  for (int32_t a : {3, 0, 7, 1}) passed.push_back(filter.MatchesBuffer(record.Row(&a, u"").data()));
  EXPECT_EQ(passed, (std::vector<bool>{true, false, true, false}));
}

TEST(SqlFilterStatement, UnknownColumnsAndTheStartClassSlot) {
  FilterRecord record;
  TzvFilterPlainSource source(record.Fields());
  EXPECT_NE(FilterError([&] { TzvSqlFilterStatement filter(&source, u"nosuch = 1"); }), "");
  // The SQL layer's start put the class into the slot; an engine made from a descriptor uses it.
  ASSERT_NE(SqlFilterStatementClass(), nullptr);
  TzvSqlFilterDescriptor descriptor(u"a = 2");
  std::unique_ptr<TzvBaseFilterEngine> engine(TzvBaseFilterEngine::CreateFor(&descriptor, &source));
  engine->SetActive(true);
  const int32_t two = 2, three = 3;
  EXPECT_TRUE(engine->MatchesBuffer(record.Row(&two, u"").data()));
  EXPECT_FALSE(engine->MatchesBuffer(record.Row(&three, u"").data()));
  // A stop takes the class out, a start puts it back; a foreign class stays.
  zvsqlUninstallConditionStatements();
  EXPECT_EQ(SqlFilterStatementClass(), nullptr);
  TzvSqlFilterStatementFactory foreign = [](IzvFieldsSource*, const TzvString&) -> TzvBaseSqlFilterStatement* {
    return nullptr;
  };
  SqlFilterStatementClass() = foreign;
  zvsqlInstallConditionStatements();
  EXPECT_EQ(SqlFilterStatementClass(), foreign);
  zvsqlUninstallConditionStatements();
  EXPECT_EQ(SqlFilterStatementClass(), foreign);
  SqlFilterStatementClass() = nullptr;
  zvsqlInstallConditionStatements();
  EXPECT_NE(SqlFilterStatementClass(), nullptr);
}

namespace {

// A started engine with an SQL engine, a table t (a, s) with rows and a table u (k) the filters' subqueries read.
class SqlFilterCursorTest : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Sql->SetLCID(1033);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    for (const char16_t* sql :
         {u"CREATE TABLE t (a INTEGER, s VARCHAR(10))",
          u"INSERT INTO t VALUES (1, 'xa'), (6, 'xb'), (7, 'yc'), (9, NULL), (NULL, 'xd'), (8, 'xe')",
          u"CREATE TABLE u (k INTEGER)", u"INSERT INTO u VALUES (6), (9)"}) {
      const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, sql);
      ASSERT_EQ(outcome.Code, 0) << outcome.Error;
    }
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }

  // A cursor on t of aDb; nil on failure.
  TzvAbstractCursor* OpenT(TzvServerDatabase* aDb) {
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(aDb->CursorOpen(cursor, u"t", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", -1,
                              false, {}, 0, nullptr),
              0);
    return cursor;
  }
  // The values of a read through aCursor from the start ("NULL" for a NULL).
  static std::vector<std::string> ReadA(TzvAbstractCursor* aCursor) {
    std::vector<std::string> values;
    PzvRecordBuffer buffer = aCursor->RecordBufferAlloc();
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, buffer) == 0) {
      const TzvVariant a = aCursor->FieldsDescriptor()->GetFieldAsVariant(buffer, 0);
      values.push_back(a.IsNull() ? "NULL" : zvStringToUtf8(a.ToString()));
    }
    aCursor->RecordBufferFree(buffer);
    return values;
  }
  // Adds the SQL filter aText to aCursor: the result code.
  static TzvResult Filter(TzvAbstractCursor* aCursor, const TzvString& aText) {
    TzvSqlFilterDescriptor descriptor(aText);
    TzvFilterID id = 0;
    return aCursor->FilterAddCustom(&descriptor, id, true);
  }

  TzvSqlEngine* Sql = nullptr;
};

// Frees a cursor at the end of a scope.
struct CursorFree {
  void operator()(TzvAbstractCursor* aCursor) const {
    if (aCursor != nullptr) aCursor->Free();
  }
};
using CursorRef = std::unique_ptr<TzvAbstractCursor, CursorFree>;

} // namespace

TEST_F(SqlFilterCursorTest, ACursorWithAnSqlFilterReadsOnlyMatchingRows) {
  struct Case {
    const char16_t* Text;
    std::vector<std::string> Rows;
  } cases[] = {
      {u"a > 5 AND s LIKE 'x%'", {"6", "8"}},
      {u"s = 'xd'", {"NULL"}},
      {u"a IN (SELECT k FROM u)", {"6", "9"}},
      {u"a > (SELECT MIN(k) FROM u)", {"7", "9", "8"}},
      {u"a IS NULL OR a < 2", {"1", "NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    CursorRef cursor(OpenT(Db));
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(Filter(cursor.get(), c.Text), 0);
    EXPECT_EQ(ReadA(cursor.get()), c.Rows);
  }
}

TEST_F(SqlFilterCursorTest, ATextThatTriesToLeaveItsConditionChangesNothing) {
  for (const char16_t* text : {u"1=1; DELETE FROM t", u"1=1) OR (1=1", u"1=1 -- ", u"1=1 ORDER BY a",
                                u"EXISTS (SELECT * FROM u WHERE k = a); DELETE FROM u"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    CursorRef cursor(OpenT(Db));
    ASSERT_NE(cursor, nullptr);
    EXPECT_NE(Filter(cursor.get(), text), 0);
  }
  const TzvSqlLogicOutcome count = zvRunAsClient(Db, u"SELECT (SELECT COUNT(*) FROM t) + (SELECT COUNT(*) FROM u) FROM u");
  ASSERT_EQ(count.Code, 0) << count.Error;
  ASSERT_FALSE(count.Rows.empty());
  EXPECT_EQ(count.Rows[0][0].AsInt64(), 8);
}

TEST_F(SqlFilterCursorTest, ACorrelatedSubqueryIsNoStandaloneFilter) {
  const TzvString text = u"EXISTS (SELECT * FROM u WHERE u.k = t.a)";
  CursorRef cursor(OpenT(Db));
  ASSERT_NE(cursor, nullptr);
  const std::string error = FilterError([&] { TzvSqlFilterStatement filter(cursor.get(), text); });
  EXPECT_EQ(error, "The statement \"" + zvStringToUtf8(text) + "\" cannot be used as a stand-alone SQL filter statement");
}

// Filters of two cursors in two sessions evaluate by turns, each with its own context and proxy.
TEST_F(SqlFilterCursorTest, TwoSessionsFilterSideBySide) {
  TzvServerDatabase* other = OpenDb(NewSession());
  CursorRef first(OpenT(Db));
  CursorRef second(OpenT(other));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  TzvSqlFilterStatement high(first.get(), u"a > (SELECT MIN(k) FROM u)");
  TzvSqlFilterStatement low(second.get(), u"a <= (SELECT MIN(k) FROM u)");
  ASSERT_NE(high.Kept().Database(), nullptr);
  EXPECT_NE(high.Kept().Database(), low.Kept().Database());
  EXPECT_NE(high.Kept().LocalContext(), low.Kept().LocalContext());
  PzvRecordBuffer a = first->RecordBufferAlloc();
  PzvRecordBuffer b = second->RecordBufferAlloc();
  ASSERT_EQ(first->SetToBegin(), 0);
  ASSERT_EQ(second->SetToBegin(), 0);
  std::string seen;
  while (first->RecordGetNext(TzvLockType::zvltNoLock, a) == 0 &&
         second->RecordGetNext(TzvLockType::zvltNoLock, b) == 0) {
    seen += high.MatchesBuffer(a) ? 'H' : '-';
    seen += low.MatchesBuffer(b) ? 'L' : '-';
  }
  first->RecordBufferFree(a);
  second->RecordBufferFree(b);
  // a: 1, 6, 7, 9, NULL, 8 against MIN(k) = 6.
  EXPECT_EQ(seen, "-L-LH-H---H-");
}
