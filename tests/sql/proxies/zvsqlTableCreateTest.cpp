// Table creation through the database proxy on the real engine: generated keys and their names, defaults and
// auto-increment, the table locale, CHECK entries, statement temporary tables and the engine's refusals.
#include <gtest/gtest.h>

#include "zvsdDataDictionary.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlSystemTables.h"

namespace {

using FT = TzvFieldType;

// Fixture that builds tables through a database proxy and checks them against the stored
// dictionary. A test fills a field list with Columns, passes Create the few options that vary,
// then inspects what Read returns. Refused builds go through CreateRaised, which turns the
// exception into a text to compare.
class TableCreateTest : public SqlProxyFixture {
public:
  // Columns ID Int32, A Int32, B string 20, M BLOB.
  static void Columns(TzvSqlFieldDefList& aList) {
    // The order fixes the zero-based column numbers used in the key lists: ID 0, A 1, B 2, M 3.
    aList.AddField(u"ID", u"", FT::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(), false,
                   nullptr, nullptr, nullptr);
    aList.AddField(u"A", u"", FT::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(), false,
                   nullptr, nullptr, nullptr);
    aList.AddField(u"B", u"", FT::zvtWideString, 20, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(), false,
                   nullptr, nullptr, nullptr);
    aList.AddField(u"M", u"", FT::zvtBlob, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(), false,
                   nullptr, nullptr, nullptr);
  }

  // Tests fill this by position, so member order matters: {nullptr, nullptr, nullptr, 1031, 0,
  // true} means locale 1031, code page 0, symbols ignored. A member inserted in the middle would
  // shift those values.
  struct Options {
    const std::vector<int32_t>* Indexes = nullptr;
    const TzvStringList* Checks = nullptr;
    const TzvStringList* Names = nullptr;
    uint32_t Locale = 0;
    uint32_t CodePage = 0;
    bool IgnoreSymbols = false;
  };
  void Create(TzvSqlDatabaseProxy* aProxy, const TzvString& aName, const TzvSqlFieldDefList& aFields,
              const Options& aOptions) {
    // The scope passed is persistent even for a name such as "#t", which still ends up among the
    // proxy's temporary tables: there the name decides.
    aProxy->CreateTable(aProxy, aName, aFields, aOptions.Indexes, TzvBlockSize::zvbs4k, 4, 1, u"desc", u"", u"",
                        u"", nullptr, aOptions.Locale, aOptions.CodePage, u"", aOptions.Checks, aOptions.Names,
                        TzvTableScope::tsPersistent, aOptions.IgnoreSymbols, false, false, false, false);
  }
  // Asks the database directly instead of the proxy, so a test sees what was stored. A failed read
  // is recorded as a test failure, but the dictionary is still returned. Callers that keep a
  // descriptor pointer also keep the dictionary in a local variable while they use it.
  std::unique_ptr<TzvServerDataDict> Read(const TzvString& aName) {
    auto d = std::make_unique<TzvServerDataDict>();
    EXPECT_EQ(Db->TableGetDictionary(aName, u"", d.get()), 0);
    return d;
  }
};

// The text a call raises (empty when it returns).
TzvString CreateRaised(const std::function<void()>& aCall, TzvResult* aCode = nullptr) {
  // Exceptions of other types pass through and fail the test. aCode is written on a raise and
  // otherwise keeps its earlier value.
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    if (aCode != nullptr) *aCode = e.ErrorCode();
    return e.ErrorString().empty() ? e.Message() : e.ErrorString();
  }
  return {};
}

TEST_F(TableCreateTest, KeysGetGeneratedNamesKindsAndTheDefaultIndex) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvSqlFieldDefList fields;
  Columns(fields);
  // Entry 0 is empty, so a key pointing to it takes its generated index name as constraint name as
  // well.
  TzvStringList names;
  names.Add(u"");
  names.Add(u"uq_b");
  // Primary key on ID, unique on A, unique on B descending (named), plain on A.
  const std::vector<int32_t> keys = {2, 1, 0, 0, 0, -1, 2, 0, 0, 1, 0, -1, 2, 0, 1, 2, 1, -1, 1, 0, 0, 1, 0, -1};
  // Each key reads: kind, primary flag, position in names, then pairs of column number and
  // descending flag, closed by -1. So 2, 0, 1, 2, 1, -1 is a unique, non-primary key named by
  // names[1], "uq_b", on column 2 (B) descending.
  Create(p, u"T", fields, {&keys, nullptr, &names});
  auto d = Read(u"T");
  TzvMainIndicesDescriptor* indices = d->IndicesDescriptor();
  // Numbering restarts for each kind of name: the two unique keys take 0 and 1 in list order, and
  // the plain index begins at 0 again.
  const int32_t pk = indices->GetIndexFromName(u"$SQL$PRIMARYKEY$INDEX#0");
  const int32_t u0 = indices->GetIndexFromName(u"$SQL$UNIQUE$INDEX#0");
  const int32_t u1 = indices->GetIndexFromName(u"$SQL$UNIQUE$INDEX#1");
  const int32_t plain = indices->GetIndexFromName(u"$SQL$INDEX#0");
  ASSERT_GE(pk, 0);
  ASSERT_GE(u0, 0);
  ASSERT_GE(u1, 0);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(indices->DefaultIndex(), pk);
  // The kind decides how duplicates are treated: 2 gives idNull and 1 gives idAll, while kind 0,
  // used for T2 below, gives idNone although its index also gets a UNIQUE name.
  EXPECT_EQ(indices->IndexDescriptor(pk)->Dups(), TzvIndexDups::idNull);
  EXPECT_EQ(indices->IndexDescriptor(plain)->Dups(), TzvIndexDups::idAll);
  EXPECT_EQ(indices->IndexDescriptor(pk)->ConstraintName(), u"$SQL$PRIMARYKEY$INDEX#0");
  EXPECT_EQ(indices->IndexDescriptor(u1)->ConstraintName(), u"uq_b");
  EXPECT_EQ(indices->IndexDescriptor(u1)->Desc(), u"SQL generated key");
  auto* key = static_cast<TzvCompKeyDescriptor*>(indices->IndexDescriptor(u1)->KeyDescriptor());
  ASSERT_EQ(key->KeyFieldCount(), 1);
  EXPECT_EQ(key->KeyFields(0)->FieldNumber(), 2);
  EXPECT_FALSE(key->KeyFields(0)->Ascend());

  // Without a primary key there is no default index (beyond the record-reference one).
  const std::vector<int32_t> unique = {0, 0, 0, 1, 0, -1};
  Create(p, u"T2", fields, {&unique});
  SqlTableRef t2(p->TableByName(nullptr, u"", u"T2", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  EXPECT_FALSE(t2->HasDefaultIndex());
  auto d2 = Read(u"T2");
  EXPECT_EQ(d2->IndicesDescriptor()->IndexDescriptor(d2->IndicesDescriptor()->GetIndexFromName(u"$SQL$UNIQUE$INDEX#0"))
                ->Dups(),
            TzvIndexDups::idNone);

  // Key lists that cannot stand: each raises and builds nothing.
  struct Case {
    const char* What;
    std::vector<int32_t> Keys;
    const char16_t* Message;
  };
  // Each list breaks a single rule. The valid column numbers are 0 to 3, so 3 reaches the BLOB and
  // 9 lies outside; the last list ends after the pair 0, 0 without its -1.
  const std::vector<Case> bad = {
      {"kind 3", {3, 0, 0, 0, 0, -1}, u"Invalid key kind in key definition: 3"},
      {"a BLOB column", {2, 1, 0, 3, 0, -1},
       u"Columns of large object type are not allowed in contexts where ordering is required: M."},
      {"a field past the columns", {2, 1, 0, 9, 0, -1}, u"Invalid column number in key definition: 9"},
      {"no terminator", {2, 1, 0, 0, 0}, u"Incomplete key definition"},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(CreateRaised([&] { Create(p, u"T3", fields, {&c.Keys}); }), c.Message) << c.What;
    EXPECT_FALSE(p->TableExists(u"T3", u"")) << c.What;
  }
}

TEST_F(TableCreateTest, DefaultsAutoIncrementAndTheTableLocale) {
  TzvSqlDatabaseProxy* p = NewProxy();
  const auto one = [](const char16_t* aName, FT aType, TzvSqlDefaultType aDefault, const TzvVariant& aValue,
                      int32_t aStart = 1, int32_t aStep = 1) {
    // Callers dereference the result inside the Create call. The temporary owner lives until that
    // full expression ends, so the list outlasts its use.
    auto list = std::make_unique<TzvSqlFieldDefList>();
    list->AddField(aName, u"", aType, aType == FT::zvtBCD ? 8 : 0, aType == FT::zvtBCD ? 2 : 0, aStart, aStep, false,
                   aDefault, aValue, false, nullptr, nullptr, nullptr);
    return list;
  };
  // A string is refused as default of a date column even when it reads like a date, whereas the
  // integer 5 is accepted for the BCD column of D2.
  EXPECT_EQ(CreateRaised([&] {
              Create(p, u"D1", *one(u"Day", FT::zvtDate, TzvSqlDefaultType::dtLiteral,
                                    TzvVariant(TzvString(u"2020-01-01"))),
                     {});
            }),
            u"Type mismatch in DEFAULT expression for field \"Day\"");
  Create(p, u"D2", *one(u"Amount", FT::zvtBCD, TzvSqlDefaultType::dtLiteral, TzvVariant(int32_t(5))), {});
  EXPECT_NE(Read(u"D2")->FieldsDescriptor()->FieldDescriptor(0)->DefaultValue(), nullptr);
  Create(p, u"D3", *one(u"Who", FT::zvtWideString, TzvSqlDefaultType::dtCurrentUser, TzvVariant()), {});
  EXPECT_NE(dynamic_cast<TzvCurrentUserDefaultValueDescriptor*>(
                Read(u"D3")->FieldsDescriptor()->FieldDescriptor(0)->DefaultValue()),
            nullptr);

  // Start 1 with step 1 leaves no TzvAdvAutoIncDescriptor; a start of 100 is enough to get one
  // that carries the initial value.
  Create(p, u"A1", *one(u"N", FT::zvtAutoInc, TzvSqlDefaultType::dtNull, TzvVariant(), 1, 1), {});
  EXPECT_EQ(dynamic_cast<TzvAdvAutoIncDescriptor*>(Read(u"A1")->AutoIncDescriptor()), nullptr);
  Create(p, u"A2", *one(u"N", FT::zvtAutoInc, TzvSqlDefaultType::dtNull, TzvVariant(), 100, 1), {});
  auto a2 = Read(u"A2");
  auto* adv = dynamic_cast<TzvAdvAutoIncDescriptor*>(a2->AutoIncDescriptor());
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(adv->InitialValue(), 100u);

  TzvSqlFieldDefList fields;
  Columns(fields);
  // Locale id 2048 is accepted but leaves the dictionary without a locale descriptor, unlike 1031
  // below.
  Create(p, u"L1", fields, {nullptr, nullptr, nullptr, 2048});
  EXPECT_EQ(Read(u"L1")->LocaleDescriptor(), nullptr);
  Create(p, u"L2", fields, {nullptr, nullptr, nullptr, 1031, 0, true});
  auto l2 = Read(u"L2");
  ASSERT_NE(l2->LocaleDescriptor(), nullptr);
  EXPECT_EQ(l2->LocaleDescriptor()->Locale(), 1031u);
  EXPECT_TRUE(l2->LocaleDescriptor()->IgnoreSymbols());
  // The message shows the id in decimal: 0x7FFF1234 is 2147422772.
  EXPECT_EQ(CreateRaised([&] { Create(p, u"L3", fields, {nullptr, nullptr, nullptr, 0x7FFF1234u}); }),
            u"Invalid locale id:2147422772");
  EXPECT_EQ(CreateRaised([&] { Create(p, u"L4", fields, {nullptr, nullptr, nullptr, 0, 70000}); }),
            u"Invalid code page id:70000");
}

TEST_F(TableCreateTest, CheckEntriesNamesAndMessages) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvSqlFieldDefList fields;
  Columns(fields);
  TzvStringList checks;
  // An entry splits at "@" into name and condition. With an empty name, or no "@", the name is
  // $SQL$DEFAULTCHECK plus the entry's zero-based position in the list, so "w > 3" gets 3 although
  // it is the second unnamed entry. The table has no columns x, y, z or w: creation stores the
  // condition text without resolving its names.
  for (const char16_t* entry : {u"c1@x > 0", u"@y > 1", u"c2@z > 2", u"w > 3"}) checks.Add(entry);
  Create(p, u"C", fields, {nullptr, &checks});
  auto d = Read(u"C");
  auto* validations = dynamic_cast<TzvFieldValidationsDescriptor*>(d->FieldsDescriptor()->Validations());
  ASSERT_NE(validations, nullptr);
  struct Expected {
    const char16_t* Name;
    const char16_t* Constraint;
  };
  for (const Expected& e : {Expected{u"c1", u"x > 0"}, Expected{u"$SQL$DEFAULTCHECK1", u"y > 1"},
                            Expected{u"c2", u"z > 2"}, Expected{u"$SQL$DEFAULTCHECK3", u"w > 3"}}) {
    const int32_t i = validations->GetValidationDescriptorFromName(e.Name);
    ASSERT_GE(i, 0) << zvStringToUtf8(e.Name);
    auto* check = dynamic_cast<TzvSqlCheckValidationDescriptor*>(validations->ValidationDescriptor(i));
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->Constraint(), e.Constraint);
    EXPECT_EQ(check->ErrorMessage(), u"CHECK CONSTRAINT \"" + TzvString(e.Constraint) + u"\" failed");
  }
}

TEST_F(TableCreateTest, NamesTemporaryTablesAndRefusedBuilds) {
  TzvSqlDatabaseProxy* p = NewProxy();
  TzvSqlFieldDefList fields;
  Columns(fields);
  TzvResult code = 0;
  EXPECT_EQ(CreateRaised([&] { Create(p, u"", fields, {}); }, &code), u"Invalid table name.");
  EXPECT_EQ(code, 10039);

  Create(p, u"#t", fields, {});
  int32_t index = -1;
  EXPECT_TRUE(p->TempTables()->Find(u"#t", index));
  // Temporary names collide regardless of case, and the message repeats the name as the caller
  // wrote it.
  EXPECT_EQ(CreateRaised([&] { Create(p, u"#T", fields, {}); }), u"Temporary table \"#T\" already exists");
  // Registering a name is what reserves it. The replaced entry is restored right after the check,
  // so later lookups of "#TABLES" do not reach this factory, which returns null.
  zvSqlRegisterSystemTable(u"#TABLES", [](TzvObject*, TzvSqlDatabaseProxy*) -> TzvSqlTableProxy* { return nullptr; });
  EXPECT_EQ(CreateRaised([&] { Create(p, u"#TABLES", fields, {}); }), u"\"#TABLES\" is a reserved table name");
  zvsqlRegisterSystemTables(); // the real "#TABLES" again

  Create(p, u"T", fields, {});
  // The engine's code is not pinned to a number; the expected text is built from the code that was
  // raised, followed by the table name.
  const TzvString message = CreateRaised([&] { Create(p, u"T", fields, {}); }, &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(message, zvGetErrorString(code) + u" (Tablename: T)");
}

TEST(TableCreateNames, ChildAndParent) {
  struct Case {
    const char16_t* A;
    const char16_t* B;
    bool Expected;
  };
  // True when one name is a child "parent:child" and the other is its parent alone, in either
  // order and ignoring case. Equal names fail whether or not they hold a colon, and ":x" counts as
  // a child of the empty name.
  for (const Case& c : {Case{u"Orders:Lines", u"orders", true}, Case{u"Orders", u"ORDERS:Lines", true},
                        Case{u"Orders:Lines", u"Orders:Lines", false}, Case{u"Orders", u"Orders", false},
                        Case{u"Orders:Lines", u"Items", false}, Case{u"Items", u"Orders:Lines", false},
                        Case{u":x", u"", true}})
    EXPECT_EQ(ChildAndParent(c.A, c.B), c.Expected) << zvStringToUtf8(c.A) << " " << zvStringToUtf8(c.B);
}

} // namespace
