// Structure changes through the table proxy on the real engine: each change restructures the table and leaves the
// proxy closed, calls without a change leave it open, data follows renamed and converted columns, and a refused
// conversion leaves the table as it was.
#include <gtest/gtest.h>

#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsrServerLayer.h"

namespace {

class TableAlterTest : public SqlProxyFixture {
public:
  // Restructures run as the server's tasks on task threads.
  static void SetUpTestSuite() {
    SqlProxyFixture::SetUpTestSuite();
    zvsrServerLayerStart();
  }
  static void TearDownTestSuite() {
    zvsrServerLayerStop();
    SqlProxyFixture::TearDownTestSuite();
  }
  // Table "T" (ID, Name) with rows 1 .. aRows; a proxy open on it.
  SqlTableRef Table(int32_t aRows = 3) {
    if (!Proxy()->TableExists(u"T", u"")) {
      EXPECT_EQ(Build(u"T", true), 0);
      SqlTableRef t = Open();
      for (int32_t id = 1; id <= aRows; ++id) {
        SetRow(t.get(), id);
        EXPECT_EQ(t->Post(false), 0);
      }
    }
    return Open();
  }
  SqlTableRef Open() {
    return SqlTableRef(Proxy()->TableByName(nullptr, u"", u"T", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  }
  TzvSqlDatabaseProxy* Proxy() {
    if (FProxy == nullptr) FProxy = NewProxy();
    return FProxy;
  }
  // The values of column aName in ID order, as text.
  std::vector<TzvString> Column(const TzvString& aName) {
    SqlTableRef t = Open();
    std::vector<TzvString> values;
    for (bool ok = t->First(); ok; ok = t->Next()) values.push_back(t->FieldByName(aName)->GetValue().ToString());
    return values;
  }

private:
  TzvSqlDatabaseProxy* FProxy = nullptr;
};

TEST_F(TableAlterTest, ColumnsChangeAndTheProxyClosesOnlyWhenSomethingChanged) {
  // An unknown column: the error comes before any change, the proxy stays open.
  SqlTableRef t = Table();
  for (const std::function<TzvResult()>& call : std::vector<std::function<TzvResult()>>{
           [&] { return t->DeleteField(u"Nope"); }, [&] { return t->RenameField(u"Nope", u"X"); },
           [&] { return t->ClearDefaultValue(u"Nope"); }, [&] { return t->AlterRequiredConstraint(u"Nope", true); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EzvInternalSQLException& e) {
      EXPECT_EQ(e.ErrorString(), u"Column Nope not found in table");
    }
    EXPECT_NE(t->Cursor(), nullptr);
  }

  // Calls without a change answer 0 and leave the cursor open.
  EXPECT_EQ(t->ClearDefaultValue(u"ID"), 0);
  EXPECT_EQ(t->AlterRequiredConstraint(u"ID", false), 0);
  t->EnsureRequired({u"Missing"});
  EXPECT_FALSE(t->DropCheckConstraintByName(u"none"));
  ASSERT_NE(t->Cursor(), nullptr);
  EXPECT_TRUE(t->First());

  // A rename keeps the data under the new name; the proxy is closed afterwards.
  EXPECT_EQ(t->RenameField(u"Name", u"Label"), 0);
  EXPECT_EQ(t->Cursor(), nullptr);
  EXPECT_EQ(Column(u"Label"), (std::vector<TzvString>{u"n1", u"n2", u"n3"}));

  // A new column with a default, then its removal.
  t = Open();
  EXPECT_EQ(t->AddField(u"Qty", TzvFieldType::zvtInt32, 0, 0, 1, 1, u"quantity", 0, 0, TzvSqlDefaultType::dtLiteral,
                        TzvVariant(int32_t(7)), false, false, false, false, false, false),
            0);
  t = Open();
  ASSERT_NE(t->FieldByName(u"Qty"), nullptr);
  EXPECT_EQ(t->FieldByName(u"Qty")->Description(), u"quantity");
  EXPECT_NE(t->FieldByName(u"Qty")->Descriptor()->DefaultValue(), nullptr);
  EXPECT_EQ(t->ClearDefaultValue(u"qty"), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Qty")->Descriptor()->DefaultValue(), nullptr);
  EXPECT_EQ(t->AlterRequiredConstraint(u"ID", true), 0);
  t = Open();
  EXPECT_TRUE(t->Cursor()->Dictionary()->FieldsDescriptor()->FieldDescriptor(0)->Required());
  EXPECT_EQ(t->DeleteField(u"Qty"), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Qty"), nullptr);
  EXPECT_EQ(t->SetDescription(u"the table"), 0);
  t = Open();
  EXPECT_EQ(t->Cursor()->Dictionary()->FilesDescriptor()->FileDescriptor(0)->Desc(), u"the table");
  EXPECT_EQ(Column(u"ID"), (std::vector<TzvString>{u"1", u"2", u"3"}));
}

TEST_F(TableAlterTest, ACastThatLosesDataFailsUnlessAskedToFit) {
  SqlTableRef t = Table(0);
  // Names "12" and "abc": the second is no number.
  for (const char16_t* name : {u"12", u"abc"}) {
    t->Insert();
    t->FieldByName(u"ID")->SetValue(TzvVariant(int32_t(name[0])));
    t->FieldByName(u"Name")->SetValue(TzvVariant(TzvString(name)));
    ASSERT_EQ(t->Post(false), 0);
  }
  EXPECT_NE(t->CastField(u"Name", TzvFieldType::zvtInt32, 0, 0, nullptr, false), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Name")->GetType(), TzvFieldType::zvtShortString) << "the table is unchanged";
  EXPECT_EQ(Column(u"Name"), (std::vector<TzvString>{u"12", u"abc"}));

  EXPECT_EQ(t->CastField(u"Name", TzvFieldType::zvtInt32, 0, 0, nullptr, true), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Name")->GetType(), TzvFieldType::zvtInt32);
  EXPECT_EQ(Column(u"Name")[0], u"12");
}

TEST_F(TableAlterTest, CheckConstraintsDefaultIndexAndAutoIncrement) {
  // No rows: the restructure's copy evaluates no CHECK condition (that needs the SQL engine's CHECK statements).
  SqlTableRef t = Table(0);
  t->AddCheckConstraint(u"", u"ID > 0");
  t = Open();
  auto* validations =
      dynamic_cast<TzvFieldValidationsDescriptor*>(t->Cursor()->Dictionary()->FieldsDescriptor()->Validations());
  ASSERT_NE(validations, nullptr);
  const int32_t i = validations->GetValidationDescriptorFromName(u"$SQL$DEFAULTCHECK");
  ASSERT_GE(i, 0);
  auto* check = dynamic_cast<TzvSqlCheckValidationDescriptor*>(validations->ValidationDescriptor(i));
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->Constraint(), u"ID > 0");
  EXPECT_EQ(check->ErrorMessage(), u"CHECK CONSTRAINT \"ID > 0\" failed") << "the condition, not the name";
  EXPECT_EQ(check->ConstraintName(), u"$SQL$DEFAULTCHECK");

  // The dependency test asks the condition parser; a stand-in answers here until it is installed.
  EXPECT_FALSE(t->RefersTo(u"T")) << "without a parser no condition refers to anything";
  zvSqlSetConditionRefersTo([](const TzvString& aCondition, const TzvString& aTable, const TzvString* aColumn) {
    return aTable == u"T" && (aColumn == nullptr || aCondition.find(*aColumn) == 0);
  });
  EXPECT_TRUE(t->RefersTo(u"T"));
  const TzvString id = u"ID";
  const TzvString name = u"Name";
  EXPECT_TRUE(t->RefersTo(u"T", &id));
  EXPECT_FALSE(t->RefersTo(u"T", &name));
  zvSqlSetConditionRefersTo(nullptr);

  EXPECT_TRUE(t->DropCheckConstraintByName(u"$sql$defaultcheck"));
  t = Open();
  validations =
      dynamic_cast<TzvFieldValidationsDescriptor*>(t->Cursor()->Dictionary()->FieldsDescriptor()->Validations());
  EXPECT_TRUE(validations == nullptr || validations->GetValidationDescriptorFromName(u"$SQL$DEFAULTCHECK") < 0);

  t->SetDefaultIndex(u"ByID");
  t = Open();
  EXPECT_TRUE(t->HasDefaultIndex());
  t->SetDefaultIndex(u"NoSuchIndex");
  t = Open();
  EXPECT_FALSE(t->HasDefaultIndex());

  // Auto-increment values: no restructure.
  EXPECT_EQ(t->SetNextAutoInc(1), 0);
  uint32_t value = 99;
  EXPECT_EQ(t->Cursor()->AutoIncGet(value, false), 0);
  EXPECT_EQ(value, 0u);
  for (const std::function<void()>& call : std::vector<std::function<void()>>{
           [&] { t->SetNextAutoInc(0); }, [&] { t->SetNextAutoInc(4294967297LL); }}) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const EzvSqlDatabaseProxyException& e) {
      EXPECT_EQ(e.ErrorCode(), 9985);
      EXPECT_EQ(e.ErrorString(), u"Next AutoInc value out of valid range");
    }
  }
  EXPECT_THROW(t->SetCurrentAutoInc(-1), EzvSqlDatabaseProxyException);
  EXPECT_EQ(t->SetCurrentAutoInc(41), 0);
  EXPECT_EQ(t->Cursor()->AutoIncGet(value, false), 0);
  EXPECT_EQ(value, 41u);
  EXPECT_NE(t->Cursor(), nullptr);
}

} // namespace
