// Structure changes through the table proxy on the real engine: each change restructures the table and leaves the
// proxy closed, calls without a change leave it open, data follows renamed and converted columns, and a refused
// conversion leaves the table as it was.
#include <gtest/gtest.h>

#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsrServerLayer.h"

namespace {

// Fixture for changes made through a table proxy opened on table "T". A successful structure
// change closes the proxy that made it, so tests follow the cycle change, Open, inspect, and
// reassign their reference before the next step. Column reads through a proxy of its own and
// therefore also works while the test's proxy is closed.
class TableAlterTest : public SqlProxyFixture {
public:
  // Restructures run as the server's tasks on task threads.
  static void SetUpTestSuite() {
    // These static functions hide those of the base class, and GoogleTest calls just the ones it
    // finds on the test's class, so the base versions must be called by hand. The server layer
    // starts after the base setup and stops before the base teardown. ForeignKeyTest inherits both
    // functions.
    SqlProxyFixture::SetUpTestSuite();
    zvsrServerLayerStart();
  }
  static void TearDownTestSuite() {
    zvsrServerLayerStop();
    SqlProxyFixture::TearDownTestSuite();
  }
  // Table "T" (ID, Name) with rows 1 .. aRows; a proxy open on it.
  SqlTableRef Table(int32_t aRows = 3) {
    // Rows are written just when the table is first built; a second call in the same test ignores
    // aRows and merely opens another proxy. The proxy that fills the table goes out of scope
    // before the returned one is opened.
    if (!Proxy()->TableExists(u"T", u"")) {
      // EXPECT rather than ASSERT, since GoogleTest's fatal assertions need a function that
      // returns void.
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
    // Created on first use and then shared by the whole test. GoogleTest makes a new fixture
    // object for each test, so the pointer starts as null every time.
    if (FProxy == nullptr) FProxy = NewProxy();
    return FProxy;
  }
  // The values of column aName in ID order, as text.
  std::vector<TzvString> Column(const TzvString& aName) {
    SqlTableRef t = Open();
    std::vector<TzvString> values;
    // The order is that of First and Next on a freshly opened proxy; nothing is sorted here.
    for (bool ok = t->First(); ok; ok = t->Next()) values.push_back(t->FieldByName(aName)->GetValue().ToString());
    return values;
  }

private:
  TzvSqlDatabaseProxy* FProxy = nullptr;
};

TEST_F(TableAlterTest, ColumnsChangeAndTheProxyClosesOnlyWhenSomethingChanged) {
  // An unknown column: the error comes before any change, the proxy stays open.
  SqlTableRef t = Table();
  // Each call must raise rather than return a code, and the cursor check after it shows that the
  // failed call did not close the proxy for the next one.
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
  // Unlike AlterRequiredConstraint, this accepts a column that the table lacks and does nothing.
  // The cursor check below covers it.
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
  // The column was added as "Qty"; the lookup ignores case.
  EXPECT_EQ(t->ClearDefaultValue(u"qty"), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Qty")->Descriptor()->DefaultValue(), nullptr);
  EXPECT_EQ(t->AlterRequiredConstraint(u"ID", true), 0);
  t = Open();
  // Field 0 is ID. The flag is read from the reopened table's dictionary, so it is the stored
  // state and not a value kept by the old proxy.
  EXPECT_TRUE(t->Cursor()->Dictionary()->FieldsDescriptor()->FieldDescriptor(0)->Required());
  EXPECT_EQ(t->DeleteField(u"Qty"), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Qty"), nullptr);
  EXPECT_EQ(t->SetDescription(u"the table"), 0);
  t = Open();
  EXPECT_EQ(t->Cursor()->Dictionary()->FilesDescriptor()->FileDescriptor(0)->Desc(), u"the table");
  // The rows must survive the whole chain of changes above, not just the last one.
  EXPECT_EQ(Column(u"ID"), (std::vector<TzvString>{u"1", u"2", u"3"}));
}

TEST_F(TableAlterTest, ACastThatLosesDataFailsUnlessAskedToFit) {
  SqlTableRef t = Table(0);
  // Names "12" and "abc": the second is no number.
  for (const char16_t* name : {u"12", u"abc"}) {
    t->Insert();
    // The character code of the first letter serves as ID: 49 for "12" and 97 for "abc". The IDs
    // are distinct and keep the rows in the order the checks below expect.
    t->FieldByName(u"ID")->SetValue(TzvVariant(int32_t(name[0])));
    t->FieldByName(u"Name")->SetValue(TzvVariant(TzvString(name)));
    ASSERT_EQ(t->Post(false), 0);
  }
  // With false as last argument a value that does not convert makes the call return a nonzero
  // code, not raise. Column type and both texts must then be as before.
  EXPECT_NE(t->CastField(u"Name", TzvFieldType::zvtInt32, 0, 0, nullptr, false), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Name")->GetType(), TzvFieldType::zvtShortString) << "the table is unchanged";
  EXPECT_EQ(Column(u"Name"), (std::vector<TzvString>{u"12", u"abc"}));

  // With true the same cast succeeds. The value that "abc" ends up with is left open; the row that
  // converts cleanly must read 12.
  EXPECT_EQ(t->CastField(u"Name", TzvFieldType::zvtInt32, 0, 0, nullptr, true), 0);
  t = Open();
  EXPECT_EQ(t->FieldByName(u"Name")->GetType(), TzvFieldType::zvtInt32);
  EXPECT_EQ(Column(u"Name")[0], u"12");
}

TEST_F(TableAlterTest, CheckConstraintsDefaultIndexAndAutoIncrement) {
  // No rows: the restructure's copy evaluates no CHECK condition (that needs the SQL engine's CHECK statements).
  SqlTableRef t = Table(0);
  // An empty name becomes $SQL$DEFAULTCHECK without a number, whereas CreateTable appends the
  // entry's position to the names it generates.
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
  // The callback gets a null column when the question is about the table as a whole. With a column
  // it tests whether the condition begins with that name: "ID > 0" begins with "ID", so the answer
  // is true for ID and false for Name.
  zvSqlSetConditionRefersTo([](const TzvString& aCondition, const TzvString& aTable, const TzvString* aColumn) {
    return aTable == u"T" && (aColumn == nullptr || aCondition.find(*aColumn) == 0);
  });
  EXPECT_TRUE(t->RefersTo(u"T"));
  const TzvString id = u"ID";
  const TzvString name = u"Name";
  EXPECT_TRUE(t->RefersTo(u"T", &id));
  EXPECT_FALSE(t->RefersTo(u"T", &name));
  // The callback is set through a free function and not on this proxy, so it is removed here to
  // keep it from answering in later tests.
  zvSqlSetConditionRefersTo(nullptr);

  // Found although the case differs from the stored name.
  EXPECT_TRUE(t->DropCheckConstraintByName(u"$sql$defaultcheck"));
  t = Open();
  // The reopened proxy brings its own dictionary, so the pointer fetched before the drop must not
  // be used again.
  validations =
      dynamic_cast<TzvFieldValidationsDescriptor*>(t->Cursor()->Dictionary()->FieldsDescriptor()->Validations());
  // Dropping the last check may leave an empty validations descriptor or none at all; both count
  // as gone.
  EXPECT_TRUE(validations == nullptr || validations->GetValidationDescriptorFromName(u"$SQL$DEFAULTCHECK") < 0);

  t->SetDefaultIndex(u"ByID");
  t = Open();
  EXPECT_TRUE(t->HasDefaultIndex());
  // An unknown index name raises nothing: it leaves the table without a default index.
  t->SetDefaultIndex(u"NoSuchIndex");
  t = Open();
  EXPECT_FALSE(t->HasDefaultIndex());

  // Auto-increment values: no restructure.
  EXPECT_EQ(t->SetNextAutoInc(1), 0);
  uint32_t value = 99;
  EXPECT_EQ(t->Cursor()->AutoIncGet(value, false), 0);
  EXPECT_EQ(value, 0u);
  // Both values fall outside once one is subtracted: 0 would store -1, and 4294967297 would store
  // 4294967296, one more than 32 unsigned bits can hold.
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
  // The current value is stored as given, without the subtraction that SetNextAutoInc makes, so 41
  // reads back as 41.
  EXPECT_EQ(t->SetCurrentAutoInc(41), 0);
  EXPECT_EQ(t->Cursor()->AutoIncGet(value, false), 0);
  EXPECT_EQ(value, 41u);
  // The cursor has stayed open since the last Open, which shows that setting these values is no
  // structure change.
  EXPECT_NE(t->Cursor(), nullptr);
}

// ---- foreign keys ----

class ForeignKeyTest : public TableAlterTest {
public:
  // ORDERS: ID Int32 (primary key), NOTE; built through CreateTable.
  void Orders() {
    TzvSqlFieldDefList fields;
    fields.AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(),
                    false, nullptr, nullptr, nullptr);
    fields.AddField(u"NOTE", u"", TzvFieldType::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(),
                    false, nullptr, nullptr, nullptr);
    // One key: unique (2), primary (1), name position 0, column 0 ascending, end mark -1. NOTE
    // stays without a key, which the lookup test relies on for its "no unique key" case.
    const std::vector<int32_t> keys = {2, 1, 0, 0, 0, -1};
    Create(u"ORDERS", fields, &keys, {});
  }
  // A detail table aName: ID, OID (default -1) and one foreign key per entry of aKeys.
  void Detail(const TzvString& aName, const std::vector<TzvSqlForeignKeyConstraint*>& aKeys) {
    TzvSqlFieldDefList fields;
    fields.AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(),
                    false, nullptr, nullptr, nullptr);
    // The default of -1 is what the set-default delete action writes, so a test of that action
    // needs a master row with ID -1.
    fields.AddField(u"OID", u"", TzvFieldType::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtLiteral,
                    TzvVariant(int32_t(-1)), false, nullptr, nullptr, nullptr);
    Create(aName, fields, nullptr, aKeys);
  }
  void Create(const TzvString& aName, const TzvSqlFieldDefList& aFields, const std::vector<int32_t>* aKeys,
              const std::vector<TzvSqlForeignKeyConstraint*>& aForeignKeys) {
    // The key list is passed by address even when empty, so the callee sees an empty list and not
    // null. The constraints still belong to the caller, who may free them once the call returns.
    Proxy()->CreateTable(Proxy(), aName, aFields, aKeys, TzvBlockSize::zvbs4k, 4, 1, u"", u"", u"", u"",
                         &aForeignKeys, 0, 0, u"", nullptr, nullptr, TzvTableScope::tsPersistent, false, false, false,
                         false, false);
  }
  // A foreign key on column OID to ORDERS' primary key.
  std::unique_ptr<TzvSqlForeignKeyConstraint> Key(const TzvString& aName, TzvSqlReferenceAction aOnDelete) {
    // ORDERS must exist before this is called, because the index lookup at the end opens it and
    // raises when it cannot.
    auto key = std::make_unique<TzvSqlForeignKeyConstraint>();
    key->FName = aName;
    key->FTableName = u"ORDERS";
    // 1 is the zero-based position of OID in the detail table, which is why Detail has to keep ID
    // first and OID second.
    key->AddColumn(1, TzvFieldType::zvtInt32);
    key->FDeleteAction = aOnDelete;
    key->FUpdateAction = TzvSqlReferenceAction::raRestrict;
    // An empty column list asks for the master's primary key; the count of 1 tells the lookup how
    // many columns that key must have.
    TzvStringList columns;
    key->FIndexName = Proxy()->IndexNameFromColumnList(u"ORDERS", u"DETAIL", columns, 1, nullptr, *key,
                                                       TzvStringList(), u"");
    return key;
  }
  SqlTableRef OpenTable(const TzvString& aName) {
    return SqlTableRef(Proxy()->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
  }
  // Inserts (aId, aOid) into aTable; aOid < -1 stands for NULL. The insert's result code.
  static TzvResult Row(TzvSqlTableProxy* aTable, int32_t aId, int32_t aOid) {
    // Columns are addressed by position, so this also fills ORDERS, where the second value goes to
    // NOTE. -1 has to remain usable as a real key value, which is why NULL starts at -2. If the
    // default were filled in for that NULL, the row would need a master -1.
    aTable->Insert();
    aTable->FieldC(0)->SetValue(TzvVariant(aId));
    if (aOid >= -1)
      aTable->FieldC(1)->SetValue(TzvVariant(aOid));
    else
      aTable->FieldC(1)->SetFieldToNull();
    return aTable->PostNoDefaults();
  }
  std::vector<TzvString> Values(const TzvString& aTable) {
    SqlTableRef t = OpenTable(aTable);
    std::vector<TzvString> values;
    // Each row becomes "id:oid" with nothing after the colon for NULL, so (10, NULL) reads "10:"
    // and differs from "10:-1".
    for (bool ok = t->First(); ok; ok = t->Next())
      values.push_back(t->FieldC(0)->GetValue().ToString() + u":" +
                       (t->FieldC(1)->IsNull() ? TzvString() : t->FieldC(1)->GetValue().ToString()));
    return values;
  }
};

TEST_F(ForeignKeyTest, DetailIndicesRowsAndTheFourActions) {
  Orders();
  auto first = Key(u"", TzvSqlReferenceAction::raCascade);
  auto second = Key(u"fk2", TzvSqlReferenceAction::raCascade);
  // The first key was given no master columns, so the lookup settled on the index of ORDERS'
  // primary key.
  EXPECT_EQ(first->FIndexName, u"$SQL$PRIMARYKEY$INDEX#0");
  Detail(u"DETAIL", {first.get(), second.get()});
  SqlTableRef detail = OpenTable(u"DETAIL");
  TzvMainIndicesDescriptor* indices = detail->Cursor()->Dictionary()->IndicesDescriptor();
  // Two keys on the same column do not share an index. Each gets its own, named after the detail
  // table, the key's number and the master, and each allows duplicates because many detail rows
  // may point to one master.
  for (const char16_t* name : {u"$SQL$FOREIGNKEY$DETAIL$INDEX#0$ORDERS", u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$ORDERS"}) {
    const int32_t i = indices->GetIndexFromName(name);
    ASSERT_GE(i, 0) << zvStringToUtf8(name);
    EXPECT_EQ(indices->IndexDescriptor(i)->Dups(), TzvIndexDups::idAll);
  }
  EXPECT_EQ(indices->IndexDescriptor(indices->GetIndexFromName(u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$ORDERS"))
                ->ConstraintName(),
            u"fk2");
  {
    SqlTableRef orders = OpenTable(u"ORDERS");
    TzvRefIntegrityDescriptor* ri = GetRefIntegrityDescriptor(orders->Cursor()->Dictionary());
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->ReferenceCount(), 2) << "one master side per foreign key";
  }
  // A detail row needs its master; a NULL key does not.
  EXPECT_NE(Row(detail.get(), 1, 7), 0);
  EXPECT_EQ(Row(detail.get(), 2, -2), 0);
  detail.reset();

  // One detail table per delete action.
  struct Action {
    const char16_t* Table;
    TzvSqlReferenceAction OnDelete;
  };
  const std::vector<Action> actions = {{u"D_RESTRICT", TzvSqlReferenceAction::raRestrict},
                                       {u"D_CASCADE", TzvSqlReferenceAction::raCascade},
                                       {u"D_NULL", TzvSqlReferenceAction::raSetNull},
                                       {u"D_DEFAULT", TzvSqlReferenceAction::raSetDefault}};
  {
    // The block ends this proxy before the tables below are built, since each new foreign key also
    // adds a reference to ORDERS' dictionary.
    SqlTableRef orders = OpenTable(u"ORDERS");
    ASSERT_EQ(Row(orders.get(), 1, 0), 0);
    // Master row -1 gives the default of OID something to point to; without it the set-default
    // action would leave D_DEFAULT referring to a missing order.
    ASSERT_EQ(Row(orders.get(), -1, 0), 0);
  }
  for (const Action& a : actions) {
    auto key = Key(u"", a.OnDelete);
    Detail(a.Table, {key.get()});
    SqlTableRef d = OpenTable(a.Table);
    // Each table gets the same row (10, 1), so deleting order 1 concerns all four at once.
    ASSERT_EQ(Row(d.get(), 10, 1), 0) << zvStringToUtf8(a.Table);
  }
  // Returns the result of the delete, or -1 when no order 1 is left. The second call below must
  // therefore still find the order, which shows that the refused delete did not remove it.
  const auto deleteOrder = [&] {
    SqlTableRef orders = OpenTable(u"ORDERS");
    for (bool ok = orders->First(); ok; ok = orders->Next())
      if (orders->FieldC(0)->GetValue().AsInt64() == 1) return orders->Delete();
    return TzvResult(-1);
  };
  EXPECT_NE(deleteOrder(), 0) << "restrict refuses";
  {
    // With its one row gone, D_RESTRICT no longer stands in the way, and the next delete can carry
    // out the other three actions.
    SqlTableRef d = OpenTable(u"D_RESTRICT");
    ASSERT_TRUE(d->First());
    ASSERT_EQ(d->Delete(), 0);
  }
  EXPECT_EQ(deleteOrder(), 0);
  EXPECT_TRUE(Values(u"D_CASCADE").empty());
  EXPECT_EQ(Values(u"D_NULL"), (std::vector<TzvString>{u"10:"}));
  EXPECT_EQ(Values(u"D_DEFAULT"), (std::vector<TzvString>{u"10:-1"}));
}

TEST_F(ForeignKeyTest, KeyLookupsAndTheirMessages) {
  Orders();
  TzvSqlForeignKeyConstraint key;
  key.FName = u"fk";
  key.AddColumn(1, TzvFieldType::zvtInt32);
  TzvStringList src;
  src.Add(u"OID");
  struct Case {
    const char* What;
    std::vector<const char16_t*> Columns;
    int32_t Count;
    TzvFieldType Type;
    const char16_t* Message;
  };
  const std::vector<Case> cases = {
      {"unknown column", {u"NOPE"}, 1, TzvFieldType::zvtInt32,
       u"Error: Table \"ORDERS\" does not contain a column named \"NOPE\""},
      {"no unique key", {u"NOTE"}, 1, TzvFieldType::zvtInt32,
       u"Table \"ORDERS\" does not have a unique key, which matches the constraint column list. Referring "
       u"table:DETAIL. Column(s):OID. Constraint name:fk"},
      {"two columns for a one-column key", {}, 2, TzvFieldType::zvtInt32,
       u"Error: Table ORDERS does not have a primary key, which matches the requested implicit foreign key "
       u"reference. Referring table:DETAIL. Constraint name:fk"},
  };
  // The column count is passed apart from the names: an empty list with count 2 asks for a
  // two-column primary key, which ORDERS does not have. The referring table, the columns in src
  // and the name "fk" are there to complete the messages.
  for (const Case& c : cases) {
    TzvStringList columns;
    for (const char16_t* name : c.Columns) columns.Add(name);
    try {
      Proxy()->IndexNameFromColumnList(u"ORDERS", u"DETAIL", columns, c.Count, nullptr, key, src, u"");
      ADD_FAILURE() << c.What;
    } catch (const EzvInternalSQLException& e) {
      EXPECT_EQ(e.ErrorString(), c.Message) << c.What;
    }
  }
  TzvSqlForeignKeyConstraint blobKey;
  // OID is declared here as a BLOB while the master's ID is Int32, so the lookup finds the key and
  // then refuses the pair of types.
  blobKey.AddColumn(1, TzvFieldType::zvtBlob);
  TzvStringList implicit;
  try {
    Proxy()->IndexNameFromColumnList(u"ORDERS", u"DETAIL", implicit, 1, nullptr, blobKey, src, u"");
    ADD_FAILURE() << "no type mismatch";
  } catch (const EzvInternalSQLException& e) {
    // rfind with position 0 tests for a prefix, which leaves the type names later in the message
    // open.
    EXPECT_EQ(e.ErrorString().rfind(u"Type mismatch on foreign reference key. Column:\"ID\" (Column type: ", 0), 0u)
        << zvStringToUtf8(e.ErrorString());
  }
  TzvStringList explicitColumns;
  // Naming the key column explicitly, in another case, leads to the same index as the empty list
  // does.
  explicitColumns.Add(u"id");
  EXPECT_EQ(Proxy()->IndexNameFromColumnList(u"ORDERS", u"DETAIL", explicitColumns, 1, nullptr, key, src, u""),
            u"$SQL$PRIMARYKEY$INDEX#0");
  TzvStringList none;
  try {
    // The last argument is appended to the message unchanged, so it has to bring its own leading
    // space.
    Proxy()->IndexNameFromColumnList(u"MISSING", u"DETAIL", none, 1, nullptr, key, src, u" at line 3");
    ADD_FAILURE() << "opened";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_EQ(e.ErrorString(), u"Table \"MISSING\" could not be opened at line 3");
  }

  // A master that cannot be opened: the new table goes again, no master keeps a reference.
  TzvSqlForeignKeyConstraint toMissing;
  // The index name is set by hand, because looking it up would already raise for a missing master
  // and the build would not be reached.
  toMissing.FTableName = u"MISSING";
  toMissing.FIndexName = u"X";
  toMissing.AddColumn(1, TzvFieldType::zvtInt32);
  EXPECT_THROW(Detail(u"ORPHAN", {&toMissing}), EzvInternalSQLException);
  EXPECT_FALSE(Proxy()->TableExists(u"ORPHAN", u""));
  // A statement temporary table cannot refer to a permanent master.
  auto permanent = Key(u"", TzvSqlReferenceAction::raCascade);
  EXPECT_THROW(Detail(u"#tmp", {permanent.get()}), EzvInternalSQLException);
}

TEST_F(ForeignKeyTest, AlterAddsKeysWithTheSmallestFreeNumber) {
  Orders();
  // Built without foreign keys, so numbering starts at 0 with the first key added by the
  // alteration.
  Detail(u"DETAIL", {});
  auto first = Key(u"a", TzvSqlReferenceAction::raCascade);
  // A structure change closes its proxy, so each addition opens a new one that lasts for this
  // statement.
  OpenTable(u"DETAIL")->AddForeignKeyConstraint(first.get(), nullptr);
  auto second = Key(u"b", TzvSqlReferenceAction::raCascade);
  OpenTable(u"DETAIL")->AddForeignKeyConstraint(second.get(), nullptr);
  {
    SqlTableRef detail = OpenTable(u"DETAIL");
    TzvMainIndicesDescriptor* indices = detail->Cursor()->Dictionary()->IndicesDescriptor();
    // Index 1 belongs to the second key: 0 was taken by the first, and the numbering goes on
    // across separate alterations.
    EXPECT_GE(indices->GetIndexFromName(u"$SQL$FOREIGNKEY$DETAIL$INDEX#1$ORDERS"), 0);
    // ORDERS has no rows, so 5 has no master and the insert must fail.
    EXPECT_NE(Row(detail.get(), 1, 5), 0) << "the new key holds";
  }
  auto duplicate = Key(u"a", TzvSqlReferenceAction::raCascade);
  try {
    OpenTable(u"DETAIL")->AddForeignKeyConstraint(duplicate.get(), nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_EQ(e.ErrorString(), u"Duplicate constraint name:a");
  }
  // The refused key left no master side behind.
  SqlTableRef orders = OpenTable(u"ORDERS");
  // Two references for the keys "a" and "b"; a third would be the master side of the refused
  // duplicate.
  EXPECT_EQ(GetRefIntegrityDescriptor(orders->Cursor()->Dictionary())->ReferenceCount(), 2);
}

} // namespace
