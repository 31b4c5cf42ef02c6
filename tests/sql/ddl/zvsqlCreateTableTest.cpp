// CREATE TABLE: the column, constraint, LIKE and statement nodes (printing, resolving names, copying, streams) and
// the tables the statement builds, read back through the database's dictionary.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "../exec/zvsqlTableExpTestTrees.h"
#include "../proxies/zvsqlProxyFixture.h"
#include "../parser/zvsqlDefinitionGrammarSupport.h"
#include "zvsdCursor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdFileDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdValidationDescriptor.h"
#include "zvsqlEngine.h"
#include "zvsqlLogicEmbedded.h"
#include "zvsqlSecureServerFixture.h"
#include "zvsqlNativeComparer.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlDatabaseProxy.h"
#include "zvllStreams.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"

namespace {

// Base for the tests that stop at the parsed node: they print, compare, copy or stream it and run
// no statement. Both parsing helpers return null when the text does not give the wanted node, so
// the pointer needs a check before it is used.
class SqlCreateTableNodes : public SqlDefinitionGrammarBase {
protected:
  TzvSqlCREATETABLE* Table(const TzvString& aText) { return Only<TzvSqlCREATETABLE>(aText); }
  // Wraps one column definition in a table named t and returns the first element. A text that did
  // not parse as CREATE TABLE, or that has no columns, gives null.
  TzvSqlTableElement* Column(const TzvString& aDefinition) {
    TzvSqlCREATETABLE* t = Table(u"CREATE TABLE t (" + aDefinition + u")");
    return t != nullptr && !t->ElementList.empty() ? t->ElementList[0] : nullptr;
  }
  static std::string Printed(const TzvSqlNode* aNode) { return aNode != nullptr ? zvStringToUtf8(aNode->ToString()) : "(none)"; }
};

} // namespace

// The texts are compared blank for blank. A column without a default prints DEFAULT NULL, PRIMARY
// KEY adds NOT NULL, and VARCHAR comes out as NULLSTRING. A REFERENCES clause without actions
// prints RESTRICT for both.
TEST_F(SqlCreateTableNodes, ColumnDefinitionsPrintTheirPartsInOrder) {
  const struct {
    const char16_t* Definition;
    const char* Printed;
  } cases[] = {
      {u"a INT", " a INT DEFAULT NULL "},
      {u"n AUTOINC(100, 10)", " n AUTOINC(100, 10) DEFAULT NULL "},
      {u"a INT DEFAULT 5 NOT NULL UNIQUE", " a INT DEFAULT  5 NOT NULL UNIQUE"},
      {u"a INT PRIMARY KEY", " a INT DEFAULT NULL  NOT NULL PRIMARY KEY"},
      {u"a INT CHECK (a > 0)", " a INT DEFAULT NULL CHECK( a > 0) "},
      {u"a INT REFERENCES t (c) ON UPDATE CASCADE ON DELETE SET NULL",
       " a INT DEFAULT NULL  FOREIGN KEY REFERENCES t (c) ON UPDATE CASCADE ON DELETE SET NULL"},
      {u"a INT REFERENCES t", " a INT DEFAULT NULL  FOREIGN KEY REFERENCES t ON UPDATE RESTRICT ON DELETE RESTRICT"},
      {u"s VARCHAR(10) LOCALE 1033", " s NULLSTRING(10) DEFAULT NULL  LOCALE 1033"},
      {u"s VARCHAR(10) CODEPAGE 1252", " s NULLSTRING(10) DEFAULT NULL  CODEPAGE 1252"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printed(Column(c.Definition)), c.Printed) << zvStringToUtf8(c.Definition);
}

TEST_F(SqlCreateTableNodes, LocaleAndCodepageResolveOnFirstUseAndKeepNoPartialState) {
  TzvSqlTableElement* both = Column(u"s VARCHAR(10) LOCALE 1033");
  ASSERT_NE(both, nullptr);
  // The column now has a locale number from the text and a collation name set afterwards. The
  // number wins in Locale(), while printing still shows the name.
  both->SetCollationNameStr(u"de_DE");
  EXPECT_EQ(both->Locale(), 1033);
  EXPECT_NE(both->ToString().find(u" COLLATION 'de_DE'"), TzvString::npos);

  TzvSqlTableElement* bad = Column(u"s VARCHAR(10) CHARACTER SET 'no_such_set' COLLATE 'no_such_collation'");
  ASSERT_NE(bad, nullptr);
  // Each lookup raises and leaves its number at 0, so a failed name is not mistaken for a resolved
  // one on the next call.
  EXPECT_EQ(zvqRaised([&] { bad->Locale(); }), "Invalid collation name:no_such_collation");
  EXPECT_EQ(bad->FLocale, 0);
  EXPECT_EQ(zvqRaised([&] { bad->Codepage(); }), "Invalid character set:no_such_set");
  EXPECT_EQ(bad->FCodepage, 0);
  // Streaming writes resolved numbers, so the write fails; printing shows the names as held.
  EXPECT_EQ(bad->ToString(), u" s NULLSTRING(10) DEFAULT NULL  COLLATION 'no_such_collation' CHARACTER SET 'no_such_set'");
  EXPECT_EQ(zvqRaised([&] { zvqStreamBytes(*bad); }), "Invalid collation name:no_such_collation");

  TzvSqlCREATETABLE* t = Table(u"CREATE TABLE t DEFAULT COLLATION 'no_such_collation' (a INT)");
  ASSERT_NE(t, nullptr);
  // The name came from the text, so the message carries its place: position 34 is the opening
  // quote, counted from 1. A name given through the setter has no place, and the second message
  // ends after the name.
  EXPECT_EQ(zvqRaised([&] { t->DefaultLocale(); }), "Invalid collation name:no_such_collation  at line 1, pos 34");
  t->SetDefaultCollationNameStr(u"other_bad");
  EXPECT_EQ(zvqRaised([&] { t->DefaultLocale(); }), "Invalid collation name:other_bad");
}

TEST_F(SqlCreateTableNodes, ColumnStreamRoundTripsAndCarriesAutoIncOnlyForAutoInc) {
  TzvSqlCREATETABLE* t = Table(u"CREATE TABLE t (n AUTOINC(100, 10) DESCRIPTION 'the key', a INT DEFAULT 7 NOT NULL "
                               u"CONSTRAINT c1 CHECK (a > 1) CONSTRAINT r1 REFERENCES m (k) ON DELETE CASCADE)");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->ElementCount(), 2);
  for (TzvSqlTableElement* element : t->ElementList) {
    // The node read back must equal the source, write the same bytes and print the same text. The
    // bytes catch a stored field that Equals or ToString passes over.
    const TzvBytes bytes = zvqStreamBytes(*element);
    TzvNodePtr<TzvSqlTableElement> read(dynamic_cast<TzvSqlTableElement*>(zvqReadNode(bytes, t)));
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(read->Equals(element)) << Printed(element);
    EXPECT_EQ(zvqStreamBytes(*read), bytes);
    EXPECT_EQ(read->ToString(), element->ToString());
  }
  TzvNodePtr<TzvSqlTableElement> a(dynamic_cast<TzvSqlTableElement*>(zvqReadNode(zvqStreamBytes(*t->GetElement(1)), t)));
  EXPECT_EQ(a->ConstraintNameCheckStr(), u"c1");
  EXPECT_EQ(a->ForeignConstraintNameStr(), u"r1");
  EXPECT_EQ(a->FIncStart, 0); // not written for a column that is not AUTOINC
  TzvNodePtr<TzvSqlTableElement> n(dynamic_cast<TzvSqlTableElement*>(zvqReadNode(zvqStreamBytes(*t->GetElement(0)), t)));
  EXPECT_EQ(n->FIncStart, 100);
  EXPECT_EQ(n->FIncStep, 10);
  EXPECT_EQ(n->DescriptionStr(), u"the key");

  // A copy owns its referenced column: it prints after the source is gone.
  auto* copy = static_cast<TzvSqlTableElement*>(t->GetElement(1)->Clone(t));
  const TzvString before = copy->ToString();
  TzvSqlTableElement* source = t->GetElement(1);
  // The source is the last of the two elements, so pop_back removes exactly that pointer. It must
  // leave the list before Free, or the statement would keep a pointer to a freed node.
  t->ElementList.pop_back();
  source->Free();
  EXPECT_EQ(copy->ToString(), before);
  EXPECT_NE(before.find(u"REFERENCES m (k)"), TzvString::npos);
  copy->Free();
}

// Builds the expected bytes by hand, so a change in the order or width of a stored item fails here
// even when writer and reader change together, which a round trip would not notice.
TEST_F(SqlCreateTableNodes, ColumnStreamHasItsItemsInOrder) {
  TzvSqlTableElement* n = Column(u"n AUTOINC(100, 10) CONSTRAINT pk PRIMARY KEY REFERENCES m (k) ON DELETE CASCADE "
                                 u"DESCRIPTION 'd'");
  ASSERT_NE(n, nullptr);
  TzvBytes expected;
  zvqPutBytes(expected, zvqStreamBytes(*n->FCol));
  expected.insert(expected.end(), {0, 0}); // no check, no compare flags
  // Field type, size, decimal places and default kind, four bytes each. The last is 0 because the
  // text gives no default.
  for (int32_t v : {static_cast<int32_t>(TzvFieldType::zvtAutoInc), n->FSize, n->FDecimalPlaces, 0}) zvqPutInt(expected, v);
  zvqPutInt(expected, 1); // description as a wide string
  // The letter takes two bytes, low byte first. The final 1 is the required flag, set by PRIMARY
  // KEY although the text has no NOT NULL.
  expected.insert(expected.end(), {'d', 0, 1}); // ... and required
  zvqPutInt(expected, 0); // locale
  zvqPutLString(expected, "");
  zvqPutInt(expected, 0); // code page
  zvqPutLString(expected, "");
  expected.insert(expected.end(), {1, 0, 1}); // primary, unique, foreign
  zvqPutLString(expected, "m");
  expected.push_back(1);
  zvqPutBytes(expected, zvqStreamBytes(*n->FForeignKeyColumn));
  // The update action is written before the delete action. Only ON DELETE is in the text, so
  // update falls back to RESTRICT.
  zvqPutInt(expected, static_cast<int32_t>(TzvSqlReferenceAction::raRestrict));
  zvqPutInt(expected, static_cast<int32_t>(TzvSqlReferenceAction::raCascade));
  for (const char* name : {"pk", "", "", ""}) zvqPutLString(expected, name);
  zvqPutInt(expected, 100);
  zvqPutInt(expected, 10);
  EXPECT_EQ(zvqStreamBytes(*n, false), expected);

  // Ordinals from outside are checked before they become enumerations.
  const size_t typeAt = zvqStreamBytes(*n->FCol).size() + 2;
  TzvBytes whole = zvqStreamBytes(*n);
  // The envelope comes first in the full stream, so its length is the difference between the two
  // forms, and each item's offset moves by that much.
  const size_t envelope = whole.size() - expected.size();
  // The default kind lies three 4-byte integers after the field type, hence the 12.
  for (const size_t at : {typeAt, typeAt + 12}) { // the field type, the default kind
    TzvBytes hostile = whole;
    hostile[envelope + at] = 99;
    EXPECT_NE(zvqRaised([&] { TzvNodePtr<TzvSqlNode>(zvqReadNode(hostile, n->Owner())); }).find("Invalid node stream"),
              std::string::npos)
        << at;
  }
}

TEST_F(SqlCreateTableNodes, ConstraintsPrintCompareAndReadOldStreams) {
  TzvSqlCREATETABLE* t = Table(u"CREATE TABLE t (a INT, b INT, CONSTRAINT fk FOREIGN KEY (a, b) REFERENCES m (x, y) "
                               u"ON UPDATE SET NULL, CONSTRAINT other FOREIGN KEY (a, b) REFERENCES m (x, y) ON UPDATE "
                               u"SET NULL, CHECK (a < b), PRIMARY KEY (a), UNIQUE (a, b))");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->ConstraintCount(), 5);
  TzvSqlTableConstraint* fk = t->GetConstraint(0);
  EXPECT_EQ(Printed(fk), "FOREIGN KEY ( a,  b)  REFERENCES m");
  EXPECT_EQ(Printed(t->GetConstraint(2)), "CHECK( a < b)");
  EXPECT_EQ(Printed(t->GetConstraint(3)), "PRIMARY KEY ( a) ");
  EXPECT_EQ(Printed(t->GetConstraint(4)), "UNIQUE ( a,  b) ");
  EXPECT_TRUE(fk->Equals(t->GetConstraint(1))); // the name is not compared
  // Constraint 4 covers the same columns a and b but is a UNIQUE, so equal columns alone do not
  // make two constraints equal.
  EXPECT_FALSE(fk->Equals(t->GetConstraint(4)));

  const TzvBytes bytes = zvqStreamBytes(*fk);
  TzvNodePtr<TzvSqlTableConstraint> read(dynamic_cast<TzvSqlTableConstraint*>(zvqReadNode(bytes, t)));
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Equals(fk));
  EXPECT_EQ(read->NameStr(), u"fk");
  EXPECT_EQ(read->ForeignColCount(), 2);
  EXPECT_EQ(read->FUpdateAction, TzvSqlReferenceAction::raSetNull);
  EXPECT_EQ(read->FDeleteAction, TzvSqlReferenceAction::raRestrict);
  EXPECT_EQ(zvqStreamBytes(*read), bytes);

  // Version 1: the same envelope and items without the referenced columns and the actions.
  TzvSqlTableConstraint* pk = t->GetConstraint(3);
  // The primary key has no referenced columns, so its tail is just three 4-byte integers: a count
  // of 0 and two actions. The foreign key also holds its referenced columns there, and cutting 12
  // bytes from it would leave a broken stream.
  TzvBytes v1 = zvqStreamBytes(*pk);
  v1.resize(v1.size() - 12); // count 0, delete action, update action
  v1[1] = 1;                 // the envelope's version
  TzvNodePtr<TzvSqlTableConstraint> first(dynamic_cast<TzvSqlTableConstraint*>(zvqReadNode(v1, t)));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ForeignColCount(), 0);
  // An old stream has no actions and reads as CASCADE, unlike newly parsed text, where a missing
  // action means RESTRICT.
  EXPECT_EQ(first->FUpdateAction, TzvSqlReferenceAction::raCascade);
  EXPECT_EQ(first->FDeleteAction, TzvSqlReferenceAction::raCascade);
  EXPECT_EQ(first->ColCount(), 1);
}

TEST_F(SqlCreateTableNodes, LikeClausesKeepTheirPlace) {
  TzvSqlCREATETABLE* t = Table(u"CREATE TABLE t (LIKE s, a INT, b INT, LIKE d.u)");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->CloneNames.size(), 2u);
  // FIndex counts the ordinary columns written before the clause: none before LIKE s, and a and b
  // before LIKE d.u, which gives 2. Other LIKE clauses are not counted.
  EXPECT_EQ(t->CloneNames[0]->FIndex, 0);
  EXPECT_EQ(t->CloneNames[1]->FIndex, 2);
  EXPECT_EQ(Printed(t->CloneNames[1]), "LIKE d.u");
  TzvSqlCREATETABLE* upper = Table(u"CREATE TABLE t (LIKE S, a INT, b INT, LIKE D.U)");
  EXPECT_TRUE(t->CloneNames[1]->Equals(upper->CloneNames[1]));
  EXPECT_FALSE(t->CloneNames[0]->Equals(upper->CloneNames[1]));
}

TEST_F(SqlCreateTableNodes, StatementPrintsStreamsAndCopies) {
  // Table constraints print after the closing parenthesis of the column list, not inside it as
  // they were written.
  EXPECT_EQ(Printed(Table(u"CREATE TABLE t BLOCKSIZE 8 (a INT, UNIQUE (a))")),
            "CREATE TABLE t BLOCKSIZE: 8 K ( a INT DEFAULT NULL ) UNIQUE ( a) ");
  EXPECT_EQ(Printed(Table(u"CREATE TABLE t (a INT)")), "CREATE TABLE t ( a INT DEFAULT NULL ) ");

  TzvSqlCREATETABLE* t =
      Table(u"CREATE TABLE d.t DESCRIPTION 'about' BLOCKSIZE 16 ENCRYPTION 'e' ENCRYPT WITH 'secret-pw' DEFAULT "
            u"COLLATION 'x' IGNORE WIDTH (LIKE s, a INT PRIMARY KEY, LIKE u, b VARCHAR(5), CHECK (a > 0))");
  ASSERT_NE(t, nullptr);
  t->SetDefaultCollationNameStr(TzvString()); // no collation lookup for the copy and the stream below
  EXPECT_EQ(t->ToString().find(u"secret-pw"), TzvString::npos);
  const TzvBytes bytes = zvqStreamBytes(*t);
  TzvNodePtr<TzvSqlCREATETABLE> read = zvqRoundTrip(*t);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->Equals(t));
  EXPECT_EQ(zvqStreamBytes(*read), bytes);
  EXPECT_EQ(read->DatabaseNameStr(), u"d");
  EXPECT_EQ(read->EncryptionKeyStr(), u"secret-pw"); // the stored form needs it to run
  ASSERT_NE(read->FDefaultCompareFlags, nullptr);
  EXPECT_TRUE(read->FDefaultCompareFlags->FIgnoreWidth);
  ASSERT_EQ(read->CloneNames.size(), 2u);
  // Only column a stands before LIKE u, so its place is 1 although the clause is the third item in
  // the list.
  EXPECT_EQ(read->CloneNames[1]->FIndex, 1);
  // The place of the table name in the source text is not kept in the stream, so the node read
  // back reports an empty location.
  EXPECT_EQ(read->TableNameLocation(), u"");

  auto* copy = static_cast<TzvSqlCREATETABLE*>(t->Clone(nullptr));
  EXPECT_TRUE(copy->Equals(t));
  EXPECT_EQ(copy->TableNameStr(), u"t");
  copy->Free();
}

TEST_F(SqlCreateTableNodes, SelfReferenceBecomesAnAlterTableNode) {
  TzvSqlCREATETABLE* t = Table(u"CREATE TABLE other.tree (id INT)");
  ASSERT_NE(t, nullptr);
  // The delete action comes before the update action here, the reverse of the order in the column
  // stream. The table has none of the columns p1, p2, id1 and id2: the call only builds a node and
  // does not look the names up.
  t->AddSelfRIAlteration(u"fk_parent", {u"p1", u"p2"}, {u"id1", u"id2"}, TzvSqlReferenceAction::raSetNull,
                         TzvSqlReferenceAction::raCascade);
  ASSERT_EQ(t->DeferredAlterations().size(), 1u);
  TzvSqlALTERTABLE* alter = t->DeferredAlterations()[0];
  EXPECT_EQ(alter->Parent(), nullptr);
  EXPECT_EQ(alter->TableNameStr(), u"tree");
  EXPECT_EQ(alter->DatabaseNameStr(), u"other");
  EXPECT_EQ(alter->FAlteration, TzvSqlAlteration::saAddConstraint);
  TzvSqlTableConstraint* c = alter->FConstraintToAdd;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Parent(), alter);
  EXPECT_EQ(c->NameStr(), u"fk_parent");
  EXPECT_EQ(c->ForeignKeyTableStr(), u"tree");
  EXPECT_EQ(c->FDeleteAction, TzvSqlReferenceAction::raSetNull);
  EXPECT_EQ(c->FUpdateAction, TzvSqlReferenceAction::raCascade);
  ASSERT_EQ(c->ColCount(), 2);
  ASSERT_EQ(c->ForeignColCount(), 2);
  EXPECT_EQ(c->Col(0)->ColumnNameStr(), u"p1");
  EXPECT_EQ(c->Col(1)->ColumnNameStr(), u"p2");
  EXPECT_EQ(c->ForeignCol(0)->ColumnNameStr(), u"id1");
  EXPECT_EQ(c->ForeignCol(1)->ColumnNameStr(), u"id2");
  t->ClearDeferred();
  EXPECT_TRUE(t->DeferredAlterations().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Built tables

namespace {

// Base for tests that run statements in an embedded database and read the resulting tables back
// through the dictionary. The SQL layers are started once for the whole suite, while each test
// gets its own directory and target.
class SqlCreateTableBuild : public ::testing::Test {
public:
  static void SetUpTestSuite() { zvSqlLogicStartLayers(); }
  static void TearDownTestSuite() { zvSqlLogicStopLayers(); }

protected:
  void SetUp() override {
    Root = std::filesystem::temp_directory_path() /
           ("zvsqlCreateTable-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Root);
    Target = std::make_unique<TzvSqlLogicEmbeddedTarget>(Root.string(), 60000);
    Target->Open("create");
  }
  void TearDown() override {
    // The target goes first, so the database is released before its directory is deleted.
    Target.reset();
    std::filesystem::remove_all(Root);
  }
  // Gives an empty string on success and the error text otherwise, so comparing with "" tests for
  // success and a failing comparison shows the message.
  std::string Run(const std::string& aSql) {
    const TzvSqlLogicOutcome outcome = Target->Run(aSql, false);
    return outcome.Code == 0 ? "" : outcome.Error;
  }
  // A failed read is reported as a test failure, but the dictionary is returned all the same, so
  // the result is never null.
  std::unique_ptr<TzvServerDataDict> Dictionary(const TzvString& aTable) {
    auto dict = std::make_unique<TzvServerDataDict>();
    EXPECT_EQ(Target->Database()->TableGetDictionary(aTable, u"", dict.get()), 0) << zvStringToUtf8(aTable);
    return dict;
  }
  static TzvIndexDescriptor* Index(TzvDataDictionary& aDict, const TzvString& aName) {
    TzvMainIndicesDescriptor* indices = aDict.IndicesDescriptor();
    const int32_t i = indices != nullptr ? indices->GetIndexFromName(aName) : -1;
    return i >= 0 ? indices->IndexDescriptor(i) : nullptr;
  }
  // Returns the field numbers, counted from 0, in key order, and checks on the way that each field
  // sorts ascending with NULLs on top. The cast needs an index whose key is a composite one.
  static std::vector<int32_t> KeyFields(TzvIndexDescriptor* aIndex) {
    std::vector<int32_t> fields;
    auto* key = static_cast<TzvCompKeyDescriptor*>(aIndex->KeyDescriptor());
    for (int32_t i = 0; i < key->KeyFieldCount(); ++i) {
      EXPECT_TRUE(key->KeyFields(i)->Ascend());
      EXPECT_EQ(key->KeyFields(i)->NullBehaviour(), TzvNullBehaviour::nbTop);
      fields.push_back(key->KeyFields(i)->FieldNumber());
    }
    return fields;
  }

  std::filesystem::path Root;
  std::unique_ptr<TzvSqlLogicEmbeddedTarget> Target;
};

} // namespace

TEST_F(SqlCreateTableBuild, KeysChecksAndRequiredColumnsReachTheDictionary) {
  ASSERT_EQ(Run("CREATE TABLE k (a INT PRIMARY KEY, b VARCHAR(10) CONSTRAINT ub UNIQUE, c INT, d INT CHECK (d > 0), "
                "UNIQUE (c, b), CONSTRAINT named_check CHECK (c < 100))"),
            "");
  std::unique_ptr<TzvServerDataDict> dict = Dictionary(u"k");
  // Generated names are numbered from 0 separately for each kind, in statement order. A written
  // name such as ub becomes the constraint name, while the index keeps its generated one. UNIQUE
  // (c, b) gives fields 2 and 1: the order of the key as written, not that of the table.
  struct {
    const char16_t* Index;
    const char16_t* Constraint;
    std::vector<int32_t> Fields;
  } const keys[] = {{u"$SQL$PRIMARYKEY$INDEX#0", u"$SQL$PRIMARYKEY$INDEX#0", {0}},
                    {u"$SQL$UNIQUE$INDEX#0", u"ub", {1}},
                    {u"$SQL$UNIQUE$INDEX#1", u"$SQL$UNIQUE$INDEX#1", {2, 1}}};
  for (const auto& k : keys) {
    TzvIndexDescriptor* index = Index(*dict, k.Index);
    ASSERT_NE(index, nullptr) << zvStringToUtf8(k.Index);
    EXPECT_EQ(index->Desc(), u"SQL generated key");
    // Unique keys whose NULL rows may repeat: a cast of the list's kind code would make them allow duplicates.
    EXPECT_EQ(index->Dups(), TzvIndexDups::idNull);
    EXPECT_EQ(index->ConstraintName(), k.Constraint);
    EXPECT_EQ(KeyFields(index), k.Fields);
  }
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  EXPECT_TRUE(fields->FieldDescriptor(0)->Required());
  EXPECT_FALSE(fields->FieldDescriptor(1)->Required());
  auto* validations = dynamic_cast<TzvFieldValidationsDescriptor*>(fields->Validations());
  ASSERT_NE(validations, nullptr);
  // The lookup gives a place in the list, so 0 or more means found. The check on d was written
  // without a name and got a generated one.
  EXPECT_GE(validations->GetValidationDescriptorFromName(u"$SQL$DEFAULTCHECK0"), 0);
  EXPECT_GE(validations->GetValidationDescriptorFromName(u"named_check"), 0);
}

TEST_F(SqlCreateTableBuild, BlockSizesGiveTheirCodes) {
  const struct {
    int32_t Kilobytes;
    TzvBlockSize Code;
  } sizes[] = {{4, TzvBlockSize::zvbs4k}, {8, TzvBlockSize::zvbs8k}, {16, TzvBlockSize::zvbs16k},
               {32, TzvBlockSize::zvbs32k}, {64, TzvBlockSize::zvbs64k}};
  for (const auto& s : sizes) {
    const std::string name = "bs" + std::to_string(s.Kilobytes);
    ASSERT_EQ(Run("CREATE TABLE " + name + " BLOCKSIZE " + std::to_string(s.Kilobytes) + " (a INT)"), "");
    EXPECT_EQ(Dictionary(zvUtf8ToString(name))->FilesDescriptor()->FileDescriptor(0)->BlockSize(), s.Code);
  }
}

TEST_F(SqlCreateTableBuild, LikeColumnsGoInPlaceAndKeysFindTheirFields) {
  ASSERT_EQ(Run("CREATE TABLE s1 (n AUTOINC, x VARCHAR(8) DEFAULT 'dflt' NOT NULL)"), "");
  ASSERT_EQ(Run("CREATE TABLE s2 (m AUTOINC, y INT)"), "");
  // LIKE first: the key on a later column names that column's place in the final list.
  ASSERT_EQ(Run("CREATE TABLE l (LIKE s1, a INT, LIKE s2, b INT PRIMARY KEY, UNIQUE (x))"), "");
  std::unique_ptr<TzvServerDataDict> dict = Dictionary(u"l");
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  const struct {
    const char16_t* Name;
    // Both sources bring an AUTOINC column. In the finished table only m from s2 keeps that type,
    // and n from s1 becomes a plain Word32.
    TzvFieldType Type;
  } expected[] = {{u"n", TzvFieldType::zvtWord32}, {u"x", TzvFieldType::zvtNullString},
                  {u"a", TzvFieldType::zvtInt32},  {u"m", TzvFieldType::zvtAutoInc},
                  {u"y", TzvFieldType::zvtInt32},  {u"b", TzvFieldType::zvtInt32}};
  ASSERT_EQ(fields->FieldCount(), 6);
  for (int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(fields->FieldDescriptor(i)->Name(), expected[i].Name) << i;
    EXPECT_EQ(fields->FieldDescriptor(i)->FieldType(), expected[i].Type) << i;
  }
  EXPECT_TRUE(fields->FieldDescriptor(1)->Required());
  EXPECT_NE(fields->FieldDescriptor(1)->DefaultValue(), nullptr);
  // b is the second ordinary column but the sixth in the final list n, x, a, m, y, b, so its field
  // number is 5. x comes from s1, yet UNIQUE (x) finds it as field 1.
  EXPECT_EQ(KeyFields(Index(*dict, u"$SQL$PRIMARYKEY$INDEX#0")), std::vector<int32_t>{5});
  EXPECT_EQ(KeyFields(Index(*dict, u"$SQL$UNIQUE$INDEX#0")), std::vector<int32_t>{1});
}

TEST_F(SqlCreateTableBuild, RefusedStatementsBuildNothing) {
  ASSERT_EQ(Run("CREATE TABLE m (id INT PRIMARY KEY, name VARCHAR(10))"), "");
  // In turn: the same key twice, a reference to a column without a unique key, a LIKE source that
  // does not exist, a key on an unknown column, and a self reference without a key on id. All use
  // the name r, which must be free again after each one.
  for (const char* sql : {"CREATE TABLE r (a INT, b INT, UNIQUE (a, b), UNIQUE (a, b))",
                          "CREATE TABLE r (a INT REFERENCES m (name))", "CREATE TABLE r (LIKE nowhere)",
                          "CREATE TABLE r (a INT, PRIMARY KEY (x))",
                          // A self reference that no unique key covers fails after the build; the table goes again.
                          "CREATE TABLE r (id INT, p INT REFERENCES r (id))"}) {
    EXPECT_NE(Run(sql), "") << sql;
    TzvServerDataDict dict;
    EXPECT_NE(Target->Database()->TableGetDictionary(u"r", u"", &dict), 0) << sql;
  }
}

namespace {

using TzvIntRow = std::vector<std::optional<int32_t>>;

// A record of aCursor's table with the given Int32 values (NULL where empty).
TzvResult InsertRow(TzvAbstractCursor* aCursor, const TzvIntRow& aValues) {
  TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
  f->InitRecord(r.data());
  for (size_t i = 0; i < aValues.size(); ++i)
    if (aValues[i]) f->SetRecordField(static_cast<int32_t>(i), r.data(), &*aValues[i]);
  return aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr);
}

// The first field of every record, in the cursor's order; a record whose first field is aDelete is deleted.
std::vector<int32_t> FirstFields(TzvAbstractCursor* aCursor, std::optional<int32_t> aDelete = std::nullopt) {
  std::vector<int32_t> values;
  TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
  EXPECT_EQ(aCursor->SetToBegin(), 0);
  while (aCursor->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
    bool isNull = false;
    int32_t v = 0;
    f->GetRecordField(0, r.data(), isNull, &v);
    if (aDelete && v == *aDelete) {
      EXPECT_EQ(aCursor->RecordDelete(nullptr, 0), 0);
      continue;
    }
    values.push_back(v);
  }
  return values;
}

} // namespace

TEST_F(SqlCreateTableBuild, ForeignKeysToAnotherTableAreEnforcedByTheEngine) {
  ASSERT_EQ(Run("CREATE TABLE master (id INT PRIMARY KEY, name VARCHAR(10))"), "");
  ASSERT_EQ(Run("CREATE TABLE d (id INT PRIMARY KEY, m INT REFERENCES master (id) ON DELETE CASCADE)"), "");
  const auto open = [this](const TzvString& aName) {
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(Target->Database()->CursorOpen(cursor, aName, TzvString(), TzvOpenMode::omReadWrite,
                                             TzvShareMode::smShared, 60000, u"", -1, false, {}, 500, nullptr),
              0);
    return cursor;
  };
  TzvAbstractCursor* master = open(u"master");
  TzvAbstractCursor* detail = open(u"d");
  ASSERT_NE(master, nullptr);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(InsertRow(master, {1}), 0);
  // No master row has id 2, so the insert is refused. The next row has NULL in m and needs no
  // master.
  EXPECT_EQ(InsertRow(detail, {10, 2}), zvrcMasterMissing);
  EXPECT_EQ(InsertRow(detail, {11, std::nullopt}), 0);
  EXPECT_EQ(InsertRow(detail, {12, 1}), 0);
  // Deletes the master row with id 1, which leaves that table empty. The cascade takes detail row
  // 12 with it; row 11 refers to no master and stays, and row 10 was never stored.
  EXPECT_EQ(FirstFields(master, 1), std::vector<int32_t>{});
  EXPECT_EQ(FirstFields(detail), std::vector<int32_t>{11});
  detail->Close();
  master->Close();

  // A referenced column list that no unique key covers creates nothing.
  EXPECT_NE(Run("CREATE TABLE d2 (a INT, FOREIGN KEY (a) REFERENCES master (name))").find("does not have a unique key"),
            std::string::npos);
  TzvServerDataDict dict;
  EXPECT_NE(Target->Database()->TableGetDictionary(u"d2", u"", &dict), 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Rights: building a stored table is the administrator's; a statement temporary table is anybody's, and LIKE
// sources are opened with the user's read right.

namespace {

class SqlCreateTableRights : public TzvSqlSecureSalesFixture {
public:
  void SetUp() override {
    TzvSqlSecureSalesFixture::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so without this check the
    // statement below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Code(Sales(Admin(), true), u"CREATE TABLE src (id INT PRIMARY KEY)"), 0);
  }
  // The result code of aSql run on aDatabase the way a client runs it.
  static TzvResult Code(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
    TzvAbstractStatement* statement = nullptr;
    EXPECT_EQ(aDatabase->StatementAlloc(statement, 10000), 0);
    TzvMemoryStream reply;
    TzvResult code = statement->Prepare(TzvStatementType::stQuery, aSql, &reply);
    TzvAbstractCursor* cursor = nullptr;
    // Exec runs only when Prepare gave 0, and its code then takes the place of Prepare's, so the
    // caller sees the first failure.
    if (code == 0) code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &reply);
    if (cursor != nullptr) cursor->Close();
    statement->Close();
    return code;
  }
  static bool Exists(TzvAbstractDatabase* aDatabase, const TzvString& aTable) {
    TzvServerDataDict dict;
    return aDatabase->TableGetDictionary(aTable, u"", &dict) == 0;
  }
};

} // namespace

TEST_F(SqlCreateTableRights, OnlyAdministratorsBuildStoredTables) {
  for (const auto& [user, password] : {std::pair{u"Reader", u"r-pass"}, std::pair{u"Writer", u"w-pass"}}) {
    SCOPED_TRACE(zvStringToUtf8(user));
    TzvAbstractDatabase* sales = Sales(Login(user, password));
    EXPECT_EQ(Code(sales, u"CREATE TABLE fresh (a INT)"), zvrcInsufficientTableRights);
    // Looks from an administrator's session, so that a right the user lacks cannot hide a table
    // that was built after all.
    EXPECT_FALSE(Exists(Sales(Admin()), u"fresh"));
    EXPECT_EQ(Code(sales, u"CREATE TABLE #mine (a INT PRIMARY KEY)"), 0);
  }
  // Without read right the LIKE source does not open.
  EXPECT_NE(Code(Sales(Login(u"Blind", u"b-pass")), u"CREATE TABLE #copy (LIKE src)"), 0);
  TzvAbstractDatabase* admin = Sales(Admin());
  EXPECT_EQ(Code(admin, u"CREATE TABLE fresh (LIKE src, a INT)"), 0);
  EXPECT_TRUE(Exists(admin, u"fresh"));
}

TEST_F(SqlCreateTableBuild, AViewOfTheNameIsRefusedInBothForms) {
  // The view is written straight into the database's stored dictionary through a proxy, with no
  // CREATE VIEW statement.
  TzvSqlDatabaseProxy* proxy = DatabaseProxyFromDatabase(static_cast<TzvSqlAbstractDatabase*>(Target->Database()),
                                                         1033, TzvSqlPSMDictionaryMode::dmPersistant);
  ASSERT_NE(proxy->PsmDictionary(), nullptr);
  {
    TzvSqlPSMDictionary& views = *proxy->PsmDictionary();
    views.Lock();
    // The entry is added in two steps under one lock, and the view's data goes into the stream
    // between them. One byte is enough, as the test needs only the name to be taken.
    TzvMemoryStream* stream = views.ViewAddBegin(u"vw");
    stream->WriteBuffer("x", 1);
    views.ViewAddEnd(u"vw", u"", u"SELECT 1", stream);
    views.Unlock();
  }
  // The second form selects from a table that does not exist, so getting the view message shows
  // that the name is refused before the missing source is reported.
  for (const char* sql : {"CREATE TABLE vw (a INT)", "CREATE TABLE vw AS (SELECT a FROM nowhere) WITH NO DATA"})
    EXPECT_NE(Run(sql).find("A table (view) named \"vw\" already exists in the target database"), std::string::npos)
        << sql;
  proxy->Free();
}

// ---------------------------------------------------------------------------------------------------------------
// Binding the AS query: only an ambiguous column is final at Bind; other failures wait for Execute.

namespace {

// Binds parsed statements against a proxy database that has the tables t and u. Teardown goes
// backwards through what depends on what: the bound scripts first, then the context made from the
// proxy, then the base fixture.
class SqlCreateTableBind : public SqlProxyFixture {
protected:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvSetTimeout(0, true);
    ASSERT_EQ(Build(u"t"), 0);
    ASSERT_EQ(Build(u"u"), 0);
    Proxy = NewProxy();
    Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
  }
  void TearDown() override {
    Scripts.clear();
    Context.reset();
    SqlProxyFixture::TearDown();
  }
  TzvSqlCREATETABLE* Parse(const TzvString& aText) {
    // The compiled script is kept in Scripts because the returned node belongs to it and must
    // outlive this call. The root gets its database here, before a test calls Bind.
    Scripts.push_back(zvSqlCompileScript(aText));
    Scripts.back().Root->SetDatabase(Proxy);
    return dynamic_cast<TzvSqlCREATETABLE*>(Scripts.back().Root->Statement(0));
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  std::unique_ptr<TzvSqlContext> Context;
  std::vector<TzvSqlCompiledScript> Scripts;
};

} // namespace

TEST_F(SqlCreateTableBind, OnlyAnAmbiguousColumnFailsTheBind) {
  TzvSqlCREATETABLE* ambiguous = Parse(u"CREATE TABLE x AS (SELECT ID FROM t, t) WITH NO DATA");
  ASSERT_NE(ambiguous, nullptr);
  EXPECT_NE(zvqRaised([&] { ambiguous->Bind(false, Context.get()); }).find("Ambiguous"), std::string::npos);
  EXPECT_FALSE(ambiguous->Bound);

  TzvSqlCREATETABLE* unknown = Parse(u"CREATE TABLE x AS (SELECT ID FROM nowhere) WITH NO DATA");
  // The missing table raises nothing, but Bound stays false, which tells a finished bind from one
  // that was put off.
  EXPECT_EQ(zvqRaised([&] { unknown->Bind(false, Context.get()); }), "");
  EXPECT_FALSE(unknown->Bound);

  TzvSqlCREATETABLE* good = Parse(u"CREATE TABLE x AS (SELECT ID, Name FROM t) WITH NO DATA");
  good->Bind(false, Context.get());
  EXPECT_TRUE(good->Bound);
  good->Unbind();
  EXPECT_TRUE(good->Bound); // unbinding the query does not reset the flag
}
