// The column calculator: compile errors and hostile texts, values over plain record buffers, BLOB values read
// through a table's cursor (a wide memo of odd length among them), the proxy's settings taken from the SQL engine,
// and calculators of two sessions side by side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlClientRun.h"
#include "zvsqlColumnCalculator.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlEngine.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlMemoryBudget.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeEngine.h"
#include "zvsdFakeSession.h"
#include "zvTestFreeGuard.h"

namespace {

using FT = TzvFieldType;

std::string CompileError(TzvFieldsDescriptor* aFields, const TzvString& aText) {
  try {
    TzvSqlColumnCalculator calculator(aFields, nullptr, aText);
  } catch (const EzvBaseException& e) {
    return zvStringToUtf8(e.ErrorString());
  } catch (const Exception& e) {
    return zvStringToUtf8(e.Message());
  }
  return {};
}

// A record layout of a (Int32), b (wide string of 10), d (Double) and m (memo) with one row buffer.
class CalcRecord {
public:
  CalcRecord() {
    TzvFieldsDescriptor* f = Dict.FieldsDescriptor();
    f->AddField(u"a", u"", FT::zvtInt32, 0, 0, false);
    f->AddField(u"b", u"", FT::zvtWideString, 10, 0, false);
    f->AddField(u"d", u"", FT::zvtDouble, 0, 0, false);
    f->AddField(u"m", u"", FT::zvtBlobMemo, 0, 0, false);
    Dict.RecordDescriptor()->SetRecordEngine(u"Static");
    Buffer.assign(static_cast<size_t>(f->RecordLength()) + 64, 0);
    f->InitRecord(Buffer.data());
  }
  TzvFieldsDescriptor* Fields() { return Dict.FieldsDescriptor(); }
  void Set(int32_t aField, const TzvVariant& aValue) {
    Fields()->fsdSetFieldByIndexAsVariant(Buffer.data(), aField, aValue);
  }
  TzvServerDataDict Dict;
  std::vector<uint8_t> Buffer;
};

} // namespace

TEST(SqlColumnCalculator, CompileErrorsAndTextsThatAreNotOneExpression) {
  CalcRecord record;
  struct Case {
    const char16_t* Text;
    const char* Error; // a prefix of the message; "" compiles
  } cases[] = {
      {u"a + 1", ""},
      {u"a = 1 AND b = 'x'", ""},
      {u"", "Invalid token: error at line 1 pos 1"},
      {u"a +", "Syntax error at line 1 pos 26:"},
      {u"a; DELETE FROM t", "Syntax error at line 1 pos 24:"},
      {u"a ORDER BY b", "Syntax error at line 1 pos 25:"},
      {u"1) OR (1", "Syntax error at line 1 pos 24:"},
      {u"a -- rest", "Syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    const std::string error = CompileError(record.Fields(), c.Text);
    if (*c.Error == 0) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(c.Error, 0), 0u) << error;
    }
  }
  // A cursor argument that is no cursor.
  TzvObject notACursor;
  EXPECT_THROW(TzvSqlColumnCalculator(record.Fields(), &notACursor, u"a"), EInvalidCast);
  // Without a cursor there is no database and no SQL engine to take settings from.
  TzvSqlColumnCalculator calculator(record.Fields(), nullptr, u"a");
  EXPECT_EQ(calculator.Database(), nullptr);
  EXPECT_EQ(calculator.WideQuery(), u"SELECT * FROM x WHERE a;");
}

TEST(SqlColumnCalculator, ValuesOverARecordBuffer) {
  CalcRecord record;
  record.Set(0, TzvVariant(int32_t(41)));
  record.Set(1, TzvVariant(TzvString(u"it's")));
  record.Set(2, TzvVariant(0.1));
  struct Case {
    const char16_t* Text;
    TzvVarType Kind;
    const char* Value;
  } cases[] = {
      {u"a + 1", zvVarInt64, "42"},
      {u"a > 40", zvVarBoolean, "True"},
      {u"a", zvVarInteger, "41"},
      {u"b || '!'", zvVarOleStr, "it's!"},
      {u"d * 10", zvVarDouble, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlColumnCalculator calculator(record.Fields(), nullptr, c.Text);
    TzvVariant value;
    calculator.GetValue(record.Buffer.data(), value);
    EXPECT_EQ(value.VarType(), c.Kind);
    EXPECT_EQ(zvStringToUtf8(value.ToString()), c.Value);
  }
  // A NULL field gives Null.
  record.Fields()->SetRecordFieldNull(0, record.Buffer.data(), true);
  TzvSqlColumnCalculator plain(record.Fields(), nullptr, u"a");
  TzvVariant value;
  plain.GetValue(record.Buffer.data(), value);
  EXPECT_TRUE(value.IsNull());
  // A memo column does not resolve without a cursor.
  TzvSqlColumnCalculator memo(record.Fields(), nullptr, u"m");
  TzvFieldType type{};
  int32_t size = 0, decimals = 0;
  TzvLocaleDescriptor* locale = nullptr;
  EXPECT_EQ(memo.ResolveColumn(u"m", type, size, decimals, locale), -1);
  EXPECT_EQ(memo.ResolveColumn(u"b", type, size, decimals, locale), 1);
  EXPECT_EQ(type, FT::zvtWideString);
  EXPECT_ANY_THROW(memo.GetValue(record.Buffer.data(), value));
}

namespace {

class SqlColumnCalculatorTable : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Sql->SetLCID(1033);
    Sql->SetDictionaryMode(TzvSqlPSMDictionaryMode::dmTemporaryDatabase);
    Engine->SetSqlEngine(Sql);
  }
  void SetUp() override {
    SqlProxyFixture::SetUp();
    Proxy = NewProxy();
    // id, memo in code page 1252, wide memo, binary BLOB.
    const TzvSqlLogicOutcome made =
        zvRunAsClient(Db, u"CREATE TABLE bt (id INTEGER, m CLOB, w NCLOB, g BLOB)");
    ASSERT_EQ(made.Code, 0) << made.Error;
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }
  TzvSqlEngine* Sql = nullptr;
  TzvSqlDatabaseProxy* Proxy = nullptr;
};

} // namespace

TEST_F(SqlColumnCalculatorTable, BlobValuesThroughTheCursor) {
  SqlTableRef table(Proxy->TableByName(nullptr, u"", u"bt", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  ASSERT_NE(table.get(), nullptr);
  TzvFieldsDescriptor* fields = table->FieldsDescriptor();
  const int32_t m = fields->GetFieldFromName(u"m");
  const int32_t g = fields->GetFieldFromName(u"g");
  ASSERT_NO_THROW({
    table->Insert();
    table->FieldNC(0)->SetValue(TzvVariant(int32_t(1)));
    table->FieldNC(m)->SetValue(TzvVariant(TzvString(u"caf\u00e9")));
    table->FieldNC(g)->SetValue(TzvVariant(TzvBytes{1, 0, 255}));
    ASSERT_EQ(table->Post(false), 0);
  });
  ASSERT_NO_THROW({
    table->Insert();
    table->FieldNC(0)->SetValue(TzvVariant(int32_t(2)));
    table->FieldNC(m)->SetValue(TzvVariant(TzvString()));
    ASSERT_EQ(table->Post(false), 0);
  });

  TzvSqlColumnCalculator memo(fields, table->Cursor(), u"m");
  TzvSqlColumnCalculator binary(fields, table->Cursor(), u"g");
  TzvSqlColumnCalculator both(fields, table->Cursor(), u"id + 1");
  // The proxy takes the SQL engine's LCID and dictionary mode.
  ASSERT_NE(memo.Database(), nullptr);
  EXPECT_EQ(memo.Database()->LCID(), 1033);
  EXPECT_EQ(memo.Database()->Mode(), TzvSqlPSMDictionaryMode::dmTemporaryDatabase);
  ASSERT_TRUE(table->First());
  TzvVariant value;
  ASSERT_NO_THROW(memo.GetValue(table->RecordBuffer(), value));
  EXPECT_EQ(value.VarType(), zvVarOleStr);
  EXPECT_EQ(value.ToString(), u"caf\u00e9");
  binary.GetValue(table->RecordBuffer(), value);
  EXPECT_EQ(value.VarType(), zvVarByteArray);
  EXPECT_EQ(value.AsBytes(), (TzvBytes{1, 0, 255}));
  ASSERT_TRUE(table->Next());
  // An empty memo is Null, not ''; so is a BLOB never written.
  memo.GetValue(table->RecordBuffer(), value);
  EXPECT_TRUE(value.IsNull());
  binary.GetValue(table->RecordBuffer(), value);
  EXPECT_TRUE(value.IsNull());
  both.GetValue(table->RecordBuffer(), value);
  EXPECT_EQ(value.ToString(), u"3");
  // A memo beyond the statement's memory cap fails with the cap's SQL error, not with an allocation failure.
  ASSERT_NO_THROW({
    table->Insert();
    table->FieldNC(0)->SetValue(TzvVariant(int32_t(3)));
    table->FieldNC(m)->SetValue(TzvVariant(TzvString(64 * 1024, u'x')));
    ASSERT_EQ(table->Post(false), 0);
  });
  ASSERT_TRUE(table->Last());
  {
    TzvSqlMemoryBudget budget(32 * 1024);
    TzvSqlMemoryBudgetScope scope(budget);
    try {
      memo.GetValue(table->RecordBuffer(), value);
      ADD_FAILURE() << "no error beyond the cap";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 9473);
    }
    EXPECT_EQ(budget.Used(), 0u);
  }
  memo.GetValue(table->RecordBuffer(), value);
  EXPECT_EQ(value.ToString().size(), 64u * 1024);
  // A BLOB number the cursor does not know fails with the cursor's code.
  TzvVariant bad;
  EXPECT_THROW(memo.ReadBlobValue(m, bad, 0x7FFFFFFF00ull), EzvSqlCheckStatementException);
}

// Calculators of two sessions over one table evaluate side by side, each with its own context and database proxy.
TEST_F(SqlColumnCalculatorTable, TwoSessionsKeepTheirOwnCalculators) {
  ASSERT_EQ(zvRunAsClient(Db, u"INSERT INTO bt (id) VALUES (1), (2), (3)").Code, 0);
  TzvServerDatabase* other = OpenDb(NewSession());
  TzvSqlDatabaseProxy* otherProxy = NewProxy(other);
  SqlTableRef first(Proxy->TableByName(nullptr, u"", u"bt", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  SqlTableRef second(otherProxy->TableByName(nullptr, u"", u"bt", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  TzvSqlColumnCalculator plus(first->FieldsDescriptor(), first->Cursor(), u"id * 10");
  TzvSqlColumnCalculator minus(second->FieldsDescriptor(), second->Cursor(), u"0 - id");
  EXPECT_NE(plus.Database(), minus.Database());
  std::vector<std::string> seen;
  bool a = first->First(), b = second->Last();
  while (a && b) {
    TzvVariant x, y;
    plus.GetValue(first->RecordBuffer(), x);
    minus.GetValue(second->RecordBuffer(), y);
    seen.push_back(zvStringToUtf8(x.ToString() + u"/" + y.ToString()));
    a = first->Next();
    b = second->Prior();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10/-3", "20/-2", "30/-1"}));
}

// A wide memo whose stored length is odd: the last byte is no part of the text, and nothing past it is read (the
// bytes come from a cursor double that keeps exactly the stored bytes, so a read past them would be an ASan error).
TEST(SqlColumnCalculator, AWideMemoOfOddLengthDropsItsLastByte) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  TzvFakeSession* session = zvOpenFakeSession(*engine);
  TzvDataDictionary table;
  zvBuildFakeCursorTable(table);
  auto* cursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(), &table, 0);
  TzvServerDataDict wide;
  TzvFieldDescriptor* field = wide.FieldsDescriptor()->AddField(u"w", u"", FT::zvtBlobWideMemo, 0, 0, false);
  struct Case {
    TzvBytes Stored;
    std::u16string Text; // u"-": Null
  } cases[] = {
      {{'A', 0, 'B', 0, 'C'}, u"AB"},
      {{'A'}, u""},
      {{'A', 0}, u"A"},
      {{}, u"-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stored.size());
    cursor->Blobs[100] = c.Stored;
    TzvSqlMemoryAccount memory;
    TzvVariant value;
    zvSqlReadBlobValue(cursor, nullptr, field, zvcFakeMemo, TzvRecID{1, 0}, 100, false, memory, value);
    if (c.Text == u"-") {
      EXPECT_TRUE(value.IsNull());
    } else {
      EXPECT_EQ(value.VarType(), zvVarOleStr);
      EXPECT_EQ(value.ToString(), c.Text);
    }
  }
  cursor->Free();
  session->Close();
}

namespace {

// A started engine without an SQL engine.
class SqlColumnCalculatorNoEngine : public SqlProxyFixture {};

} // namespace

// Without an SQL engine the calculator's proxy has LCID 0 and dictionary mode 0, and still evaluates.
TEST_F(SqlColumnCalculatorNoEngine, TheProxyHasLcidAndModeZero) {
  TzvServerDataDict dict;
  dict.FieldsDescriptor()->AddField(u"a", u"", FT::zvtInt32, 0, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(Db->TableBuild(false, u"n", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(Db->CursorOpen(cursor, u"n", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", -1, false,
                           {}, 0, nullptr),
            0);
  {
    TzvSqlColumnCalculator calculator(cursor->FieldsDescriptor(), cursor, u"a * 2");
    ASSERT_NE(calculator.Database(), nullptr);
    EXPECT_EQ(calculator.Database()->LCID(), 0);
    EXPECT_EQ(static_cast<int>(calculator.Database()->Mode()), 0);
    std::vector<uint8_t> row(static_cast<size_t>(cursor->FieldsDescriptor()->RecordLength()) + 16, 0);
    cursor->FieldsDescriptor()->InitRecord(row.data());
    cursor->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(row.data(), 0, TzvVariant(int32_t(21)));
    TzvVariant value;
    calculator.GetValue(row.data(), value);
    EXPECT_EQ(value.AsInt64(), 42);
  }
  cursor->Free();
}
