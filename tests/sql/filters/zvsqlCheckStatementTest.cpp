// The CHECK statement: names (NEW, OLD, OLD$field), Null, INSERTING and UPDATING over plain record buffers; on a real
// table the proxy's settings, BLOB values read through the cursor, a failing BLOB read, and field-level checks
// enforced on navigational writes and on SQL writes; two sessions writing one table with CHECKs at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsdCursor.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlCheckStatement.h"
#include "zvsqlClientRun.h"
#include "zvsqlContext.h"
#include "zvsqlEngine.h"

namespace {

using FT = TzvFieldType;

// A record of a (Int32) and b (Int32); a null pointer leaves the field NULL.
class CheckRecord {
public:
  CheckRecord() {
    Fields()->AddField(u"a", u"", FT::zvtInt32, 0, 0, false);
    Fields()->AddField(u"b", u"", FT::zvtInt32, 0, 0, false);
    Dict.RecordDescriptor()->SetRecordEngine(u"Static");
  }
  TzvFieldsDescriptor* Fields() { return Dict.FieldsDescriptor(); }
  std::vector<uint8_t> Row(const int32_t* aA, const int32_t* aB) {
    std::vector<uint8_t> buffer(static_cast<size_t>(Fields()->RecordLength()) + 16, 0);
    Fields()->InitRecord(buffer.data());
    if (aA != nullptr) Fields()->fsdSetFieldByIndexAsVariant(buffer.data(), 0, TzvVariant(*aA));
    if (aB != nullptr) Fields()->fsdSetFieldByIndexAsVariant(buffer.data(), 1, TzvVariant(*aB));
    return buffer;
  }
  TzvServerDataDict Dict;
};

} // namespace

TEST(SqlCheckStatement, NamesNullAndTheWriteKind) {
  CheckRecord record;
  const int32_t zero = 0, one = 1, five = 5;
  struct Case {
    const char16_t* Text;
    bool FieldLevel; // the check belongs to field a
    const int32_t* OldA;
    const int32_t* NewA;
    bool Passes;
  } cases[] = {
      {u"a > 0", false, nullptr, &one, true},
      {u"a > 0", false, nullptr, &zero, false},
      {u"a > 0", false, nullptr, nullptr, true}, // Null passes
      {u"NEW > OLD", true, &one, &five, true},
      {u"NEW > OLD", true, &five, &one, false},
      {u"new > old", true, nullptr, &one, true}, // an insert: OLD is Null
      {u"a >= OLD$a", false, &five, &one, false},
      {u"OLD$a IS NULL", false, nullptr, &one, true},
      {u"OLD$a IS NULL", false, &one, &one, false},
      {u"INSERTING", false, nullptr, &one, true},
      {u"INSERTING", false, &one, &one, false},
      {u"UPDATING", false, &one, &one, true},
      {u"UPDATING", false, nullptr, &one, false},
      {u"10 / a > 1", false, nullptr, &zero, false}, // an error fails the check
      {u"nosuch > 1", false, nullptr, &one, false},  // nothing is bound before the first evaluation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvFieldDescriptor* field = c.FieldLevel ? record.Fields()->FieldDescriptor(0) : nullptr;
    TzvSqlCheckStatement check(record.Fields(), c.Text, nullptr, field);
    EXPECT_FALSE(check.bscsBlobsSupported());
    EXPECT_EQ(check.Kept().Database(), nullptr);
    const std::vector<uint8_t> oldRow = record.Row(c.OldA, &one);
    const std::vector<uint8_t> newRow = record.Row(c.NewA, &one);
    const void* oldRecord = c.OldA != nullptr ? oldRow.data() : nullptr;
    const void* oldField = oldRecord != nullptr ? record.Fields()->GetRecordFieldForFilter(0, oldRecord) : nullptr;
    const void* newField = record.Fields()->GetRecordFieldForFilter(0, newRow.data());
    // Any number of times, with the same answer.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(check.ValidateField(oldField, oldRecord, newRow.data(), newField), c.Passes);
    EXPECT_EQ(check.NewRecord(), nullptr);
    // A BLOB without a cursor is Null.
    EXPECT_TRUE(check.bscsGetBlobValue(record.Fields()->FieldDescriptor(0), false, 1).IsNull());
  }
  // Texts that are not exactly one condition do not compile.
  for (const char16_t* text : {u"a > 0; DELETE FROM t", u"a > 0) OR (1 = 1", u"a > 0 --", u""})
    EXPECT_ANY_THROW(TzvSqlCheckStatement(record.Fields(), text, nullptr, nullptr)) << zvStringToUtf8(text);
}

namespace {

// A started engine with an SQL engine (LCID 1033).
class SqlCheckTableTest : public SqlProxyFixture {
public:
  void BeforeEngineStart() override {
    Sql = new TzvSqlEngine(nullptr);
    Sql->SetLCID(1033);
    Engine->SetSqlEngine(Sql);
  }
  void TearDown() override {
    SqlProxyFixture::TearDown();
    Sql->Free();
  }
  void Run(const TzvString& aSql) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, aSql);
    ASSERT_EQ(outcome.Code, 0) << outcome.Error;
  }
  TzvAbstractCursor* Open(const TzvString& aTable) {
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(Db->CursorOpen(cursor, aTable, u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                             false, {}, 0, nullptr),
              0);
    return cursor;
  }
  TzvSqlEngine* Sql = nullptr;
};

struct CheckCursorFree {
  void operator()(TzvAbstractCursor* aCursor) const {
    if (aCursor != nullptr) aCursor->Free();
  }
};
using CheckCursorRef = std::unique_ptr<TzvAbstractCursor, CheckCursorFree>;

} // namespace

TEST_F(SqlCheckTableTest, BlobValuesOfTheWrittenRecordAndTheProxysSettings) {
  Run(u"CREATE TABLE bt (id INTEGER, m CLOB, w NCLOB, g BLOB, CONSTRAINT short CHECK (CHAR_LENGTH(m) < 6 AND "
      u"CHAR_LENGTH(w) < 6 AND OCTET_LENGTH(g) < 4))");
  // Each insert evaluates the same CHECK statement of the table's cursor again.
  struct Case {
    const char16_t* Sql;
    bool Passes;
  } cases[] = {
      {u"INSERT INTO bt VALUES (1, 'caf\u00e9', 'wide', X'0100FF')", true},
      {u"INSERT INTO bt (id, m) VALUES (2, '')", true}, // empty and absent BLOBs are Null: unknown passes
      {u"INSERT INTO bt (id, m) VALUES (3, 'too long')", false},
      {u"INSERT INTO bt (id, w) VALUES (4, 'too long')", false},
      {u"INSERT INTO bt (id, g) VALUES (5, X'01020304')", false},
      {u"INSERT INTO bt (id, m, w) VALUES (6, 'short', 'short')", true},
      // An update reads the BLOBs of the changed record too.
      {u"UPDATE bt SET id = 11 WHERE id = 1", true},
  };
  for (const Case& c : cases) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, c.Sql);
    EXPECT_EQ(outcome.Code == 0, c.Passes) << zvStringToUtf8(c.Sql) << ": " << outcome.Error;
    if (!c.Passes) {
      EXPECT_NE(outcome.Error.find("Fields validation \"short\" failed"), std::string::npos) << outcome.Error;
    }
  }
  const TzvSqlLogicOutcome count = zvRunAsClient(Db, u"SELECT COUNT(*) FROM bt");
  ASSERT_EQ(count.Code, 0) << count.Error;
  EXPECT_EQ(count.Rows[0][0].AsInt64(), 3);
  // On UPDATE the CHECK reads the text, wide-text and binary BLOBs the row keeps: each bound is compared with the id
  // being written, so an update of the id alone passes or fails by what each BLOB holds.
  Run(u"CREATE TABLE bu (id INTEGER, m CLOB, w NCLOB, g BLOB, CONSTRAINT fits CHECK (CHAR_LENGTH(m) <= id AND "
      u"CHAR_LENGTH(w) <= id AND OCTET_LENGTH(g) <= id))");
  Run(u"INSERT INTO bu (id, m) VALUES (10, 'abcdef')");
  Run(u"INSERT INTO bu (id, w) VALUES (20, 'abcdef')");
  Run(u"INSERT INTO bu (id, g) VALUES (30, X'0102030405')");
  const struct {
    const char16_t* Sql;
    bool Passes;
  } updates[] = {
      {u"UPDATE bu SET id = 5 WHERE id = 10", false}, {u"UPDATE bu SET id = 6 WHERE id = 10", true},
      {u"UPDATE bu SET id = 5 WHERE id = 20", false}, {u"UPDATE bu SET id = 7 WHERE id = 20", true},
      {u"UPDATE bu SET id = 4 WHERE id = 30", false}, {u"UPDATE bu SET id = 8 WHERE id = 30", true},
  };
  for (const auto& u : updates) {
    const TzvSqlLogicOutcome outcome = zvRunAsClient(Db, u.Sql);
    EXPECT_EQ(outcome.Code == 0, u.Passes) << zvStringToUtf8(u.Sql) << ": " << outcome.Error;
    if (!u.Passes) {
      EXPECT_NE(outcome.Error.find("Fields validation \"fits\" failed"), std::string::npos) << outcome.Error;
    }
  }
  const TzvSqlLogicOutcome ids = zvRunAsClient(Db, u"SELECT SUM(id) FROM bu");
  ASSERT_EQ(ids.Code, 0) << ids.Error;
  EXPECT_EQ(ids.Rows[0][0].AsInt64(), 6 + 7 + 8);

  CheckCursorRef cursor(Open(u"bt"));
  ASSERT_NE(cursor, nullptr);
  TzvFieldsDescriptor* fields = cursor->FieldsDescriptor();
  TzvSqlCheckStatement check(fields, u"m IS NULL", cursor.get(), nullptr);
  EXPECT_TRUE(check.bscsBlobsSupported());
  EXPECT_EQ(check.ServerCursor(), dynamic_cast<TzvSqlAbstractCursor*>(cursor.get()));
  ASSERT_NE(check.Kept().Database(), nullptr);
  EXPECT_EQ(check.Kept().Database()->LCID(), 1033);
  EXPECT_EQ(check.Kept().Database()->Mode(), Sql->DictionaryMode());
  // The field definitions stay as they were.
  EXPECT_EQ(fields->FieldDescriptor(1)->Name(), u"m");
  EXPECT_EQ(fields->FieldDescriptor(1)->FieldType(), FT::zvtBlobMemo);
  EXPECT_EQ(fields->FieldDescriptor(2)->FieldType(), FT::zvtBlobWideMemo);
  // A BLOB number outside a change the cursor validates: the cursor's refusal as the CHECK's exception.
  try {
    check.bscsGetBlobValue(fields->FieldDescriptor(3), false, 0x7FFFFFFF00ll);
    ADD_FAILURE() << "no error for an unknown BLOB";
  } catch (const EzvSqlCheckStatementException& e) {
    EXPECT_NE(e.ErrorCode(), 0);
  }
}

TEST_F(SqlCheckTableTest, AFieldLevelCheckRefusesNavigationalAndSqlWrites) {
  // Table q: id, qty with the field-level check "NEW >= 0 AND (OLD IS NULL OR NEW >= OLD)" named qty_grows.
  TzvServerDataDict dict;
  TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
  fields->AddField(u"id", u"", FT::zvtInt32, 0, 0, false);
  fields->AddField(u"qty", u"", FT::zvtInt32, 0, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  auto* list = static_cast<TzvFieldValidationsDescriptor*>(fields->FieldDescriptor(1)->EnsureValidations());
  auto* rule = static_cast<TzvSqlCheckValidationDescriptor*>(
      list->AddValidation(u"qty_grows", &TzvSqlCheckValidationDescriptor::zvClassInfo));
  rule->SetConstraint(u"NEW >= 0 AND (OLD IS NULL OR NEW >= OLD)");
  ASSERT_EQ(Db->TableBuild(false, u"q", u"", &dict, TzvTableScope::tsPersistent, false), 0);

  CheckCursorRef cursor(Open(u"q"));
  ASSERT_NE(cursor, nullptr);
  std::vector<uint8_t> row(static_cast<size_t>(cursor->FieldsDescriptor()->RecordLength()) + 16, 0);
  const auto write = [&](int32_t aId, int32_t aQty) {
    cursor->FieldsDescriptor()->InitRecord(row.data());
    cursor->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(row.data(), 0, TzvVariant(aId));
    cursor->FieldsDescriptor()->fsdSetFieldByIndexAsVariant(row.data(), 1, TzvVariant(aQty));
    return cursor->RecordInsert(TzvLockType::zvltNoLock, row.data(), nullptr);
  };
  EXPECT_EQ(write(1, 5), 0);
  EXPECT_EQ(write(2, -1), zvrcExpressionValidity);
  // Through SQL: the validation's text names the rule and the field; nothing is written.
  TzvSqlLogicOutcome outcome = zvRunAsClient(Db, u"UPDATE q SET qty = 2 WHERE id = 1");
  EXPECT_NE(outcome.Code, 0) << outcome.Code;
  EXPECT_NE(outcome.Error.find("Field validation \"qty_grows\" for field \"qty\" failed"), std::string::npos)
      << outcome.Code << " " << outcome.Error;
  ASSERT_EQ(zvRunAsClient(Db, u"UPDATE q SET qty = 7 WHERE id = 1").Code, 0);
  outcome = zvRunAsClient(Db, u"SELECT id, qty FROM q");
  ASSERT_EQ(outcome.Code, 0) << outcome.Error;
  ASSERT_EQ(outcome.Rows.size(), 1u);
  EXPECT_EQ(outcome.Rows[0][1].AsInt64(), 7);
}

// Two sessions write one table with CHECKs at the same time, each its own rows: inserts and updates that pass and fail
// by turns. Each sees exactly its own refusals (a check context shared between them would judge one session's row
// by the other's old or new values), and the table holds what the passing statements wrote.
TEST_F(SqlCheckTableTest, TwoSessionsCheckTheirOwnRowsAtOnce) {
  Run(u"CREATE TABLE acc (owner INTEGER, id INTEGER, v INTEGER, CONSTRAINT only_up CHECK (OLD$v IS NULL OR v >= "
      u"OLD$v), CONSTRAINT owner_band CHECK (v BETWEEN owner * 1000 AND owner * 1000 + 999))");
  TzvServerDatabase* second = OpenDb(NewSession());
  constexpr int kRounds = 20;
  const auto writer = [&](TzvServerDatabase* aDb, int aOwner, std::vector<std::string>& aWrong) {
    const TzvString owner = zvIntToDecStr(aOwner);
    const TzvString base = zvIntToDecStr(aOwner * 1000);
    for (int i = 0; i < kRounds; ++i) {
      const TzvString id = zvIntToDecStr(i);
      struct Step {
        TzvString Sql;
        bool Passes;
        const char* Constraint;
      } steps[] = {
          {u"INSERT INTO acc VALUES (" + owner + u", " + id + u", " + base + u" + " + id + u")", true, nullptr},
          // Outside the owner's band: the other session's band.
          {u"INSERT INTO acc VALUES (" + owner + u", 100, " + zvIntToDecStr((3 - aOwner) * 1000) + u")", false,
           "owner_band"},
          {u"UPDATE acc SET v = v + 5 WHERE owner = " + owner + u" AND id = " + id, true, nullptr},
          {u"UPDATE acc SET v = v - 1 WHERE owner = " + owner + u" AND id = " + id, false, "only_up"},
      };
      for (const Step& step : steps) {
        const TzvSqlLogicOutcome outcome = zvRunAsClient(aDb, step.Sql);
        const bool refused = outcome.Code != 0;
        const bool named = step.Constraint != nullptr &&
                           outcome.Error.find("\"" + std::string(step.Constraint) + "\"") != std::string::npos;
        if (refused == step.Passes || (refused && !named))
          aWrong.push_back(zvStringToUtf8(step.Sql) + ": " + std::to_string(outcome.Code) + " " + outcome.Error);
      }
    }
  };
  std::vector<std::string> wrongFirst, wrongSecond;
  std::thread other([&] { writer(second, 2, wrongSecond); });
  writer(Db, 1, wrongFirst);
  other.join();
  EXPECT_EQ(wrongFirst, std::vector<std::string>{});
  EXPECT_EQ(wrongSecond, std::vector<std::string>{});
  const TzvSqlLogicOutcome sums = zvRunAsClient(Db, u"SELECT owner, COUNT(*), SUM(v - owner * 1000 - id) FROM acc "
                                                    u"GROUP BY owner ORDER BY owner");
  ASSERT_EQ(sums.Code, 0) << sums.Error;
  ASSERT_EQ(sums.Rows.size(), 2u);
  for (const auto& row : sums.Rows) {
    EXPECT_EQ(row[1].AsInt64(), kRounds);
    EXPECT_EQ(row[2].AsInt64(), 5 * kRounds);
  }
}
