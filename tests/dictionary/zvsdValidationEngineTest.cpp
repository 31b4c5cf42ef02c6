/*
 * Checks how a validations handler builds engines from the rules of a field set and runs them on
 * an old and a new record. A test defines fields and rules, installs a statement class if SQL
 * checks have to be evaluated, and then calls Handler. ValidateRecord returns quietly when the
 * record passes and raises when a rule fails; a null old record means an insert. SQL checks end in
 * a stub statement that reports to and is steered by the global gSql, which is reset after each
 * test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdKeyTestTable.h"
#include "zvsdValidationEngine.h"

namespace {

// ---- a statement class standing in for the SQL layer's ----

struct TestSql {
  // Decides the outcome of a check; while it is empty, each condition passes.
  std::function<bool(TzvBaseSqlCheckStatement&)> Evaluate;
  // The statement evaluated most recently. It is not owned here, so read it only while that
  // statement still exists.
  TzvBaseSqlCheckStatement* Last = nullptr;
  // Text and Field are recorded when a statement is created through the factory, not when it is
  // evaluated.
  TzvString Text;
  TzvFieldDescriptor* Field = nullptr;
};
// Global because the statement class holds a plain function pointer, which cannot carry the state
// of a test.
TestSql gSql;

class TestStatement : public TzvBaseSqlCheckStatement {
public:
  using TzvBaseSqlCheckStatement::TzvBaseSqlCheckStatement;
  bool bscsEvaluate() override {
    gSql.Last = this;
    return gSql.Evaluate ? gSql.Evaluate(*this) : true;
  }
};

TzvBaseSqlCheckStatement* CreateTestStatement(TzvFieldsDescriptor* aFields, const TzvString& aText,
                                              TzvAbstractCursor* aCursor, TzvFieldDescriptor* aField) {
  gSql.Text = aText;
  gSql.Field = aField;
  return new TestStatement(aFields, aText, aCursor, aField);
}

const TzvSqlCheckStatementClass cTestStatementClass{u"TestStatement", &CreateTestStatement};
// Shares the factory but is a separate object, so the slot test can offer a class that is not the
// one installed.
const TzvSqlCheckStatementClass cOtherStatementClass{u"OtherStatement", &CreateTestStatement};

class ValidationEngine : public ::testing::Test {
protected:
  // Runs for tests that never installed anything too, as uninstalling a class the slot does not
  // hold has no effect. Resetting gSql drops lambdas that refer to locals of the finished test; a
  // class left in the slot would make the next install fail.
  void TearDown() override {
    zvUninstallSqlCheckStatementClass(&cTestStatementClass);
    gSql = TestSql();
  }

  TzvFieldValidationsDescriptor* ListOf(TzvFieldDescriptor* aField) {
    return static_cast<TzvFieldValidationsDescriptor*>(aField->EnsureValidations());
  }
  template <class T> T* AddTo(TzvFieldDescriptor* aField, const TzvString& aName) {
    return static_cast<T*>(ListOf(aField)->AddValidation(aName, &T::zvClassInfo));
  }
  // Adds the check to the field set itself, which makes it a record-level rule. Its constraint
  // text is left unset, as the stub decides the result.
  TzvSqlCheckValidationDescriptor* AddRecordCheck(const TzvString& aName) {
    auto* list = static_cast<TzvFieldValidationsDescriptor*>(table.Fields->EnsureValidations());
    return static_cast<TzvSqlCheckValidationDescriptor*>(
        list->AddValidation(aName, &TzvSqlCheckValidationDescriptor::zvClassInfo));
  }
  // Yields null when no rule applies on the given side, so callers that expect a handler have to
  // test for that before using it. The caller owns the result.
  std::unique_ptr<TzvValidationsHandler> Handler(TzvApplyAt aApplyAt = TzvApplyAt::aaServer) {
    return std::unique_ptr<TzvValidationsHandler>(TzvValidationsHandler::CreateFor(table.Fields, aApplyAt, nullptr));
  }
  std::vector<uint8_t> NewRecord() {
    std::vector<uint8_t> record(static_cast<size_t>(table.Fields->RecordLength()));
    table.Fields->InitRecord(record.data());
    return record;
  }
  // A record with the given integer values; kNull leaves a field NULL.
  static constexpr int32_t kNull = INT32_MIN;
  // Values are assigned by field position. A list shorter than the table leaves the remaining
  // fields NULL, so an empty list gives an all-NULL record. The address of an int32_t is passed
  // on, so only Int32 fields may be given a value.
  std::vector<uint8_t> Record(std::initializer_list<int32_t> aValues) {
    std::vector<uint8_t> record = NewRecord();
    int32_t i = 0;
    for (int32_t v : aValues) {
      if (v != kNull) table.Fields->SetRecordField(i, record.data(), &v);
      ++i;
    }
    return record;
  }

  TzvKeyTestTable table;
};

TEST_F(ValidationEngine, HandlerExistsOnlyForRulesOfItsSide) {
  table.Field(u"Plain", TzvFieldType::zvtInt32);
  EXPECT_EQ(Handler(), nullptr);
  table.Field(u"Req", TzvFieldType::zvtInt32, 0, true);
  // A required field is checked on the server only.
  EXPECT_NE(Handler(TzvApplyAt::aaServer), nullptr);
  EXPECT_EQ(Handler(TzvApplyAt::aaClient), nullptr);

  // An SQL check asked for both sides is a server rule.
  auto* check = AddRecordCheck(u"Check");
  check->SetApplyAt(zvApplyAtBoth);
  EXPECT_EQ(check->ApplyAt(), zvApplyAtServer);
  EXPECT_EQ(Handler(TzvApplyAt::aaClient), nullptr);
  // A client-side min-max rule gives a client handler.
  AddTo<TzvMinMaxValidationDescriptor>(table.Field(u"R", TzvFieldType::zvtInt32), u"Range")->SetApplyAt(zvApplyAtBoth);
  auto client = Handler(TzvApplyAt::aaClient);
  ASSERT_NE(client, nullptr);
  // Only the min-max rule on R counts here: the required field and the SQL check are both server
  // rules.
  EXPECT_EQ(client->EngineCount(), 1);
}

TEST_F(ValidationEngine, Rules) {
  table.Field(u"Req", TzvFieldType::zvtInt32, 0, true);
  auto* range = AddTo<TzvMinMaxValidationDescriptor>(table.Field(u"Range", TzvFieldType::zvtInt32), u"Range");
  range->SetMinAsVariant(TzvVariant(10));
  range->SetMaxAsVariant(TzvVariant(20));
  auto* inverted = AddTo<TzvMinMaxValidationDescriptor>(table.Field(u"Inverted", TzvFieldType::zvtInt32), u"Inv");
  // With a minimum of 10 and a maximum of 0, no value can satisfy both bounds. The value 5 breaks
  // both and must report the minimum, which shows that it is tested first. The other rows keep
  // this field NULL, which passes.
  inverted->SetMinAsVariant(TzvVariant(10));
  inverted->SetMaxAsVariant(TzvVariant(0));
  // A no-change rule ignores inserts and lets NULL be filled, so NULL to 3 passes. Once a value is
  // there, both 3 to 4 and 3 to NULL are refused.
  AddTo<TzvNoChangeValidationDescriptor>(table.Field(u"Fixed", TzvFieldType::zvtInt32), u"Fixed");
  auto* onlyMax = AddTo<TzvMinMaxValidationDescriptor>(table.Field(u"Max", TzvFieldType::zvtInt32), u"OnlyMax");
  onlyMax->SetMaxAsVariant(TzvVariant(-5));
  auto handler = Handler();
  ASSERT_NE(handler, nullptr);

  // The columns of the rows below follow the order of creation: Req, Range, Inverted, Fixed, Max.
  const int32_t N = kNull;
  struct Case {
    const char* what;
    bool insert;
    std::initializer_list<int32_t> oldValues, newValues;
    TzvResult code;
  };
  const Case cases[] = {
      {"all fine", true, {}, {1, 15, N, N, N}, 0},
      {"required NULL", true, {}, {N, 15, N, N, N}, zvrcFieldRequired},
      {"min-max NULL passes", true, {}, {1, N, N, N, N}, 0},
      {"min inclusive", true, {}, {1, 10, N, N, N}, 0},
      {"max inclusive", true, {}, {1, 20, N, N, N}, 0},
      {"below min", true, {}, {1, 9, N, N, N}, zvrcMinValidity},
      {"above max", true, {}, {1, 21, N, N, N}, zvrcMaxValidity},
      {"below min and above max", true, {}, {1, 15, 5, N, N}, zvrcMinValidity},
      {"only a max", true, {}, {1, 15, N, N, -6}, 0},
      {"only a max, above", true, {}, {1, 15, N, N, -4}, zvrcMaxValidity},
      {"no-change insert", true, {}, {1, 15, N, 3, N}, 0},
      {"no-change NULL to value", false, {1, 15, N, N, N}, {1, 15, N, 3, N}, 0},
      {"no-change same value", false, {1, 15, N, 3, N}, {1, 15, N, 3, N}, 0},
      {"no-change both NULL", false, {1, 15, N, N, N}, {1, 15, N, N, N}, 0},
      {"no-change changed", false, {1, 15, N, 3, N}, {1, 15, N, 4, N}, zvrcFieldReadOnly},
      {"no-change back to NULL", false, {1, 15, N, 3, N}, {1, 15, N, N, N}, zvrcFieldReadOnly},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> oldRecord = Record(c.oldValues), newRecord = Record(c.newValues);
    // The code stays 0 when nothing is raised, so passing and failing rows share one comparison.
    // An insert passes null in place of the old record built above.
    const TzvRaisedInfo r =
        zvRaisedBy([&] { handler->ValidateRecord(c.insert ? nullptr : oldRecord.data(), newRecord.data()); });
    EXPECT_EQ(r.Code, c.code) << c.what;
  }
}

// Required fields alone are judged by the new record's NULL bits: each NULL one (in the fields' order, past the first
// byte of the bitmap too) fails with its own field's rule, a record without values fails, values of free fields and
// the old record do not count. Any other rule beside them takes the full way, with the same answers.
TEST_F(ValidationEngine, RequiredFieldsAloneAnswerAsEveryRuleDoes) {
  const int32_t N = kNull;
  for (int32_t i = 0; i < 12; ++i) {
    // The required fields are FB, FI and FL. Index 8 is the first one whose NULL bit falls in the
    // second byte of the bitmap.
    const bool required = i == 1 || i == 8 || i == 11;
    table.Field(TzvString(u"F") + static_cast<char16_t>(u'A' + i), TzvFieldType::zvtInt32, 0, required);
  }
  struct Case {
    const char* what;
    std::initializer_list<int32_t> values;
    const char16_t* failing; // nil: passes
  };
  const Case cases[] = {
      {"all set", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, nullptr},
      {"free fields NULL", {N, 1, N, N, N, N, N, N, 8, N, N, 11}, nullptr},
      {"first required NULL", {0, N, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, u"FB"},
      {"required NULL in the second byte", {0, 1, 2, 3, 4, 5, 6, 7, N, 9, 10, 11}, u"FI"},
      {"last required NULL", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, N}, u"FL"},
      {"two NULL: the first in order", {0, 1, 2, 3, 4, 5, 6, 7, N, 9, 10, N}, u"FI"},
      {"every field NULL", {}, u"FB"},
  };
  // Runs the same rows against either handler, so that the short way and the full way are held to
  // identical answers. The second argument only labels failures.
  const auto check = [&](TzvValidationsHandler& aHandler, const char* aWay) {
    const std::vector<uint8_t> full = Record({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    for (const Case& c : cases) {
      std::vector<uint8_t> record = Record(c.values);
      // Each row runs as an insert and as an update of a fully filled record; the old values must
      // not rescue a NULL in the new one.
      for (const uint8_t* old : {static_cast<const uint8_t*>(nullptr), full.data()}) {
        try {
          aHandler.ValidateRecord(old, record.data());
          EXPECT_EQ(c.failing, nullptr) << aWay << ": " << c.what;
        } catch (const EzvNotNullValidationEngineException& e) {
          ASSERT_NE(c.failing, nullptr) << aWay << ": " << c.what;
          EXPECT_EQ(e.ErrorCode(), zvrcFieldRequired) << aWay << ": " << c.what;
          EXPECT_NE(e.Message().find(u"for field \"" + TzvString(c.failing) + u"\" failed"), TzvString::npos)
              << aWay << ": " << c.what;
        }
      }
    }
    // A missing new record counts as a missing required value, not as a deletion that passes.
    ZV_EXPECT_RAISES(aHandler.ValidateRecord(full.data(), nullptr), zvrcFieldRequired, u"Field value required.");
  };
  auto required = Handler();
  ASSERT_NE(required, nullptr);
  EXPECT_TRUE(required->OnlyRequiredFields());
  check(*required, "required alone");

  // A rule of another kind beside them: the full way, which must answer the same for these records.
  AddTo<TzvMinMaxValidationDescriptor>(table.Fields->FieldDescriptor(3), u"Range")->SetMinAsVariant(TzvVariant(0));
  // The range rule sits on FD with a minimum of 0. The rows give that field 3 or NULL, and both
  // pass, so only the required fields can decide the outcome.
  auto mixed = Handler();
  ASSERT_NE(mixed, nullptr);
  EXPECT_FALSE(mixed->OnlyRequiredFields());
  check(*mixed, "with a range rule");
  AddRecordCheck(u"Check");
  zvInstallSqlCheckStatementClass(&cTestStatementClass);
  EXPECT_FALSE(Handler()->OnlyRequiredFields());
}

TEST_F(ValidationEngine, FailureMessagesAndExceptionClasses) {
  table.Field(u"Req", TzvFieldType::zvtInt32, 0, true);
  AddTo<TzvMinMaxValidationDescriptor>(table.Field(u"Range", TzvFieldType::zvtInt32), u"Lower")
      ->SetMinAsVariant(TzvVariant(10));
  AddTo<TzvNoChangeValidationDescriptor>(table.Field(u"Fixed", TzvFieldType::zvtInt32), u"Frozen");
  auto* check = AddRecordCheck(u"Sum");
  zvInstallSqlCheckStatementClass(&cTestStatementClass);
  // Captured by reference, so the test can turn the SQL check from passing to failing without
  // building a new handler.
  bool pass = true;
  gSql.Evaluate = [&](TzvBaseSqlCheckStatement&) { return pass; };
  auto handler = Handler();
  ASSERT_NE(handler, nullptr);

  const int32_t N = kNull;
  std::vector<uint8_t> ok = Record({1, 15, 3});
  try {
    // Each block catches one exact exception class; another type would escape the block and fail
    // the test.
    std::vector<uint8_t> r = Record({N, 15, 3});
    handler->ValidateRecord(nullptr, r.data());
    ADD_FAILURE() << "no exception";
  } catch (const EzvNotNullValidationEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcFieldRequired);
    // The rule of a required field comes from the field itself and has no name given by the user,
    // so the message shows $required.
    EXPECT_NE(e.Message().find(u"Field validation \"$required\" for field \"Req\" failed: Field value required."),
              TzvString::npos);
  }
  try {
    // Range holds 2, below its minimum of 10, while Req is filled and the SQL check still passes.
    std::vector<uint8_t> r = Record({1, 2, 3});
    handler->ValidateRecord(nullptr, r.data());
    ADD_FAILURE() << "no exception";
  } catch (const EzvMinMaxValidationEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcMinValidity);
    EXPECT_NE(e.Message().find(u"Field validation \"Lower\" for field \"Range\" failed: Minimum validity check failed."),
              TzvString::npos);
  }
  try {
    std::vector<uint8_t> r = Record({1, 15, 4});
    // The old record is needed here: the no-change rule compares 3 with 4 and would let the same
    // values pass as an insert.
    handler->ValidateRecord(ok.data(), r.data());
    ADD_FAILURE() << "no exception";
  } catch (const EzvNoChangeValidationEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcFieldReadOnly);
    EXPECT_NE(e.Message().find(u"Field validation \"Frozen\" for field \"Fixed\" failed: Trying to modify read-only "
                               u"field."),
              TzvString::npos);
  }
  // The record-level check names no field, and shows its own message when it has one. Its checks run first, so
  // a record that breaks both reports the record-level failure.
  pass = false;
  {
    // Req is NULL as well, so two rules are broken at once and the reported class shows which ran
    // first.
    std::vector<uint8_t> r = Record({N, 15, 3});
    try {
      handler->ValidateRecord(nullptr, r.data());
      ADD_FAILURE() << "no exception";
    } catch (const EzvSqlCheckValidationEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcExpressionValidity);
      EXPECT_NE(e.Message().find(u"Fields validation \"Sum\" failed: Expression validity check failed."),
                TzvString::npos);
    }
  }
  // The message is read when the rule fails, so an existing handler shows a message set later.
  check->SetErrorMessage(u"Total out of range");
  // The same handler is used again with a record that satisfies the other rules, so the new text
  // can only come from the descriptor.
  ZV_EXPECT_RAISES(handler->ValidateRecord(nullptr, ok.data()), zvrcExpressionValidity,
                   u"Fields validation \"Sum\" failed: Total out of range");
}

TEST_F(ValidationEngine, ValidateFieldRunsOneEngine) {
  table.Field(u"Req", TzvFieldType::zvtInt32, 0, true);
  table.Field(u"Free", TzvFieldType::zvtInt32);
  AddRecordCheck(u"Check");
  zvInstallSqlCheckStatementClass(&cTestStatementClass);
  // Counts evaluations of the record-level check, which shows whether a call for a single field
  // leaves it alone.
  int calls = 0;
  gSql.Evaluate = [&](TzvBaseSqlCheckStatement&) {
    ++calls;
    return true;
  };
  auto handler = Handler();
  std::vector<uint8_t> empty = Record({kNull, kNull});
  handler->ValidateField(nullptr, empty.data(), -1);  // only the record-level engine: the NULL goes unnoticed
  EXPECT_EQ(calls, 1);
  // Index 0 runs the engine of Req only; the count below stays at 1 because the record-level check
  // is not touched.
  ZV_EXPECT_RAISES(handler->ValidateField(nullptr, empty.data(), 0), zvrcFieldRequired, u"Field value required.");
  EXPECT_EQ(calls, 1);
  handler->ValidateField(nullptr, empty.data(), 1);  // no engine for this field
  // Two fields exist, so index 2 is the first one past the end and raises, unlike index 1, which
  // is valid but has no rule.
  EXPECT_THROW(handler->ValidateField(nullptr, empty.data(), 2), ERangeError);
}

TEST_F(ValidationEngine, SqlCheckWithoutSqlEngine) {
  table.Field(u"F", TzvFieldType::zvtInt32);
  AddRecordCheck(u"Check");
  // The handler is created even with no statement class installed; the lack of an SQL engine shows
  // only once a record is evaluated.
  auto handler = Handler();
  ASSERT_NE(handler, nullptr);
  std::vector<uint8_t> r = Record({1});
  // Every evaluation, and not disguised as a failed condition.
  for (int i = 0; i < 2; ++i)
    ZV_EXPECT_RAISES(handler->ValidateRecord(nullptr, r.data()), zvrcCapabilityNotSupported,
                     u"Evaluation of CHECK constraint requires an SQL engine");
}

TEST_F(ValidationEngine, SqlCheckEvaluationThatRaisesFails) {
  TzvFieldDescriptor* f = table.Field(u"F", TzvFieldType::zvtInt32);
  AddTo<TzvSqlCheckValidationDescriptor>(f, u"Positive")->SetConstraint(u"NEW > 0");
  zvInstallSqlCheckStatementClass(&cTestStatementClass);
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit a function returning bool.
  gSql.Evaluate = [](TzvBaseSqlCheckStatement& s) -> bool {
    EXPECT_NE(s.NewRecord(), nullptr);
    throw EzvBaseException(zvrcInvalidParameter, u"Division by zero");
  };
  auto handler = Handler();
  ASSERT_NE(handler, nullptr);
  // Text and field reach the statement while the handler is being built, before any record is
  // validated.
  EXPECT_EQ(gSql.Text, u"NEW > 0");
  EXPECT_EQ(gSql.Field, f);
  std::vector<uint8_t> r = Record({1});
  // The code and text raised inside the evaluation are replaced by those of a failed condition.
  ZV_EXPECT_RAISES(handler->ValidateRecord(nullptr, r.data()), zvrcExpressionValidity,
                   u"Field validation \"Positive\" for field \"F\" failed: Expression validity check failed.");
  // The statement must drop its record and field pointers even when the evaluation throws, or it
  // would go on pointing into buffers the caller may release. The handler is still alive here, so
  // Last can be read.
  ASSERT_NE(gSql.Last, nullptr);
  EXPECT_EQ(gSql.Last->OldRecord(), nullptr);
  EXPECT_EQ(gSql.Last->NewRecord(), nullptr);
  EXPECT_EQ(gSql.Last->OldField(), nullptr);
  EXPECT_EQ(gSql.Last->NewField(), nullptr);
}

TEST_F(ValidationEngine, SqlCheckNamesAndValues) {
  table.Field(u"A", TzvFieldType::zvtInt32);
  TzvFieldDescriptor* b = table.Field(u"B", TzvFieldType::zvtInt32);
  // A field that is really called NEW makes the name ambiguous: a field-level check takes NEW as
  // its own field's new value, a record-level check as this field.
  table.Field(u"NEW", TzvFieldType::zvtInt32);
  table.Field(u"Memo", TzvFieldType::zvtBlobMemo);
  std::vector<uint8_t> oldRecord = Record({1, 2, 3}), newRecord = Record({10, 20, 30});
  const void* newB = table.Fields->GetRecordFieldForFilter(1, newRecord.data());
  const void* oldB = table.Fields->GetRecordFieldForFilter(1, oldRecord.data());

  struct Case {
    const char16_t* name;
    int32_t fieldLevelId, recordLevelId;
    int32_t fieldLevelValue, recordLevelValue;  // -1: Null
  };
  // An id is the field index, with 65536 added for the old record, and 65535 stands for the
  // check's own field. So Old$A is 65536 + 0, OLD$new is 65536 + 2 = 65538, and OLD is 65536 +
  // 65535 = 131071. A record-level check has no own field, so OLD is unknown there. Names match
  // without regard to case.
  const Case cases[] = {
      {u"new", 65535, 2, 20, 30},
      {u"OLD", 131071, -1, 2, -1},
      {u"a", 0, 0, 10, 10},
      {u"Old$A", 65536, 65536, 1, 1},
      {u"OLD$new", 65538, 65538, 3, 3},
      {u"Missing", -1, -1, 0, 0},
      {u"Memo", -1, -1, 0, 0},  // BLOBs are not supported by the base class
  };
  // Built directly instead of through the factory, so one table of names can be tried with and
  // without an own field.
  TestStatement fieldLevel(table.Fields, u"", nullptr, b);
  TestStatement recordLevel(table.Fields, u"", nullptr, nullptr);
  for (TestStatement* s : {&fieldLevel, &recordLevel}) {
    const bool isField = s == &fieldLevel;
    // Names and values are queried from inside the evaluation, while the statement holds the
    // records that ValidateField was given.
    gSql.Evaluate = [&](TzvBaseSqlCheckStatement& st) {
      for (const Case& c : cases) {
        TzvSqlCheckNameInfo info;
        const int32_t id = st.bscsResolveName(c.name, info);
        EXPECT_EQ(id, isField ? c.fieldLevelId : c.recordLevelId) << zvStringToUtf8(c.name);
        // An unresolved name has no id to fetch a value with.
        if (id < 0) continue;
        EXPECT_EQ(info.FieldType, TzvFieldType::zvtInt32);
        const int32_t want = isField ? c.fieldLevelValue : c.recordLevelValue;
        const TzvVariant v = st.bscsGetValue(id);
        EXPECT_EQ(v.ToString(), zvIntToDecStr(want)) << zvStringToUtf8(c.name);
      }
      return true;
    };
    // The arguments run old field, old record, new record, new field; a record-level check passes
    // null for both field values.
    EXPECT_TRUE(s->ValidateField(isField ? oldB : nullptr, oldRecord.data(), newRecord.data(),
                                 isField ? newB : nullptr));
  }
  // An insert: the old values are Null.
  gSql.Evaluate = [&](TzvBaseSqlCheckStatement& st) {
    EXPECT_TRUE(st.bscsGetValue(131071).IsNull());
    EXPECT_TRUE(st.bscsGetValue(65536).IsNull());
    // A false result comes back from ValidateField as false, without an exception, and the record
    // pointer is cleared on this path too.
    return false;
  };
  EXPECT_FALSE(fieldLevel.ValidateField(nullptr, nullptr, newRecord.data(), newB));
  EXPECT_EQ(fieldLevel.NewRecord(), nullptr);
}

TEST_F(ValidationEngine, StatementClassSlot) {
  // The slot is shared by the whole process, so this relies on earlier tests having emptied it in
  // TearDown.
  EXPECT_EQ(zvSqlCheckStatementClass, nullptr);
  // Success is reported as true, and a refused install returns false while leaving the holder in
  // place.
  EXPECT_TRUE(zvInstallSqlCheckStatementClass(&cTestStatementClass));
  // Set only while nil, cleared only by the class it holds.
  EXPECT_FALSE(zvInstallSqlCheckStatementClass(&cOtherStatementClass));
  EXPECT_EQ(zvSqlCheckStatementClass, &cTestStatementClass);
  zvUninstallSqlCheckStatementClass(&cOtherStatementClass);
  EXPECT_EQ(zvSqlCheckStatementClass, &cTestStatementClass);
  zvUninstallSqlCheckStatementClass(&cTestStatementClass);
  EXPECT_EQ(zvSqlCheckStatementClass, nullptr);
}

TEST_F(ValidationEngine, MissingEngineClassesRaise15503) {
  AddTo<TzvMinMaxValidationDescriptor>(table.Field(u"F", TzvFieldType::zvtInt32), u"Range");
  struct Case {
    TzvClassRef engine;
    const char16_t* text;
  };
  // The first row removes the engine that holds a field's rules, the second the engine of a single
  // rule. The two messages differ in Validations and Validation.
  const Case cases[] = {
      {&TzvFieldValidationsEngine::zvClassInfo, u"Unknown Validations engine: \"TzvFieldValidationsEngine\""},
      {&TzvMinMaxValidationEngine::zvClassInfo, u"Unknown Validation engine: \"TzvMinMaxValidationEngine\""},
  };
  for (const Case& c : cases) {
    // The registry outlives the test, so the class is put back before anything is compared. The
    // exception is caught by zvRaisedBy, which makes sure the line that registers it again is
    // reached.
    TzvBaseRegisterableEngine::UnregisterEngine(c.engine);
    const TzvRaisedInfo r = zvRaisedBy([&] { Handler(); });
    TzvBaseRegisterableEngine::RegisterEngine(c.engine);
    EXPECT_EQ(r.Code, zvrcSubEngineNotSupported);
    EXPECT_NE(r.Message.find(c.text), TzvString::npos) << zvStringToUtf8(r.Message);
  }
  // Building a handler again shows that both classes were registered properly afterwards.
  EXPECT_NE(Handler(), nullptr);
}

TEST_F(ValidationEngine, EnginesAreRegisteredInTheirRegistries) {
  struct Case {
    // The first is the class whose registry is searched, the second the class expected under its
    // own name. Both list engines head a registry of their own, while the four rule engines share
    // one.
    TzvClassRef family, cls;
  };
  const Case cases[] = {
      {&TzvFieldsValidationsEngine::zvClassInfo, &TzvFieldsValidationsEngine::zvClassInfo},
      {&TzvFieldValidationsEngine::zvClassInfo, &TzvFieldValidationsEngine::zvClassInfo},
      {&TzvBaseValidationEngine::zvClassInfo, &TzvMinMaxValidationEngine::zvClassInfo},
      {&TzvBaseValidationEngine::zvClassInfo, &TzvNoChangeValidationEngine::zvClassInfo},
      {&TzvBaseValidationEngine::zvClassInfo, &TzvNotNullValidationEngine::zvClassInfo},
      {&TzvBaseValidationEngine::zvClassInfo, &TzvSqlCheckValidationEngine::zvClassInfo},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(c.family, c.cls->ClassName()), c.cls);
  // The three registries are separate.
  EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TzvFieldValidationsEngine::zvClassInfo,
                                                       u"TzvFieldsValidationsEngine"),
            nullptr);
  // A list engine must not be found among the rule engines either.
  EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TzvBaseValidationEngine::zvClassInfo,
                                                       u"TzvFieldValidationsEngine"),
            nullptr);
}

} // namespace
