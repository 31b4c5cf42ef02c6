// Stored and external indices made through a table proxy on the real engine: the checks made before any work, the
// key definitions the engine receives, the build (and what a failed build leaves), external indices beside the table,
// and the references other tables hold to an index.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zvllConst.h"
#include "zvsdCursor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsdDataDictionary.h"
#include "zvsdRefIntegrityDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsrRefIntegrityEngine.h"

namespace {

class IndexCreationTest : public SqlProxyFixture {
public:
  // "T": ID Int32, Name ShortString 20, Wide WideString 1000, Pic Blob; 25 rows with IDs 1..25 in a scrambled
  // order, names "n<id>" and NULL Wide and Pic; no index but the dictionary's "Sequential Access Index".
  void SetUp() override {
    SqlProxyFixture::SetUp();
    TzvServerDataDict dict;
    AddColumns(dict, {{u"ID", TzvFieldType::zvtInt32, 0},
                      {u"Name", TzvFieldType::zvtShortString, 20},
                      {u"Wide", TzvFieldType::zvtWideString, 1000},
                      {u"Pic", TzvFieldType::zvtBlob, 0}});
    ASSERT_EQ(Db->TableBuild(false, u"T", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Table = Open(u"T");
    ASSERT_NE(Table, nullptr);
    for (int32_t i = 0; i < 25; ++i) {
      SetRow(Table.get(), (i * 7) % 25 + 1);
      ASSERT_EQ(Table->Post(false), 0);
    }
  }
  SqlTableRef Open(const TzvString& aName) {
    return SqlTableRef(NewProxy()->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
  }
  // Index field definitions: plain ascending, NULLs on top.
  static TzvIndexFieldDef* Def(int32_t aField, bool aDescending = false, uint32_t aLocale = 0, bool aIgnoreCase = false) {
    return new TzvIndexFieldDef(aField, aDescending, aIgnoreCase, false, false, false, false, aLocale, false,
                                TzvNullBehaviour::nbTop);
  }
  struct Defs {
    std::vector<TzvIndexFieldDef*> List;
    Defs(std::initializer_list<TzvIndexFieldDef*> aDefs) : List(aDefs) {}
    ~Defs() {
      for (TzvIndexFieldDef* d : List) d->Free();
    }
  };
  TzvIndexDescriptor* Stored(const TzvString& aName) {
    const int32_t n = Table->GetIndexIndex(aName);
    return n >= 0 ? Table->Cursor()->Dictionary()->IndicesDescriptor()->IndexDescriptor(n) : nullptr;
  }
  std::vector<int32_t> IdsIn(const TzvString& aIndex) {
    Table->SetIndex(aIndex);
    return Ids(Table.get());
  }
  static std::vector<int32_t> OneTo(int32_t aLast) {
    std::vector<int32_t> v;
    for (int32_t i = 1; i <= aLast; ++i) v.push_back(i);
    return v;
  }

  SqlTableRef Table;
};

TEST_F(IndexCreationTest, AddIndexByDefinitionsBuildsAnIndexThatFindsEveryRow) {
  {
    Defs defs{Def(0, true)};
    Table->AddIndex(u"ByIDDown", u"", TzvIndexDups::idNone, true, defs.List, u"PK_T");
  }
  TzvIndexDescriptor* index = Stored(u"ByIDDown");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Dups(), TzvIndexDups::idNone);
  EXPECT_EQ(index->ConstraintName(), u"PK_T");
  EXPECT_EQ(Table->DefaultIndex(), u"ByIDDown");
  EXPECT_TRUE(Table->HasDefaultIndex());
  std::vector<int32_t> down = OneTo(25);
  std::reverse(down.begin(), down.end());
  EXPECT_EQ(IdsIn(u"ByIDDown"), down);

  // The checks made before any work, one case each.
  Defs name{Def(1)};
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>(
                [&] { Table->AddIndex(u"Other", u"", TzvIndexDups::idAll, false, name.List, u"pk_t"); }),
            "Constraint name already in use: \"pk_t\"");
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>(
                [&] { Table->AddIndex(u"Other", u"", TzvIndexDups::idNone, true, name.List, u""); }),
            "Table T already has a primary key");
  Defs wide{Def(2), Def(0)};
  EXPECT_EQ(SqlRaised<EzvSqlProxyException>(
                [&] { Table->AddIndex(u"TooWide", u"", TzvIndexDups::idAll, false, wide.List, u""); }),
            "Failed to add index \"TooWide\" to table \"T\". The key definition is too wide to fit in the current "
            "table page size");
  Table->SetIsReadOnly(true);
  try {
    Table->AddIndex(u"Other", u"", TzvIndexDups::idAll, false, name.List, u"");
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlTableProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), zvSqlRcTableReadOnly);
  }
  Table->SetIsReadOnly(false);
  EXPECT_EQ(Table->GetIndexIndex(u"Other"), -1);
  EXPECT_EQ(Table->GetIndexIndex(u"TooWide"), -1);

  // A unique index over duplicate keys is refused by the engine and leaves nothing behind.
  Table->SetIndex(u"");
  SetRow(Table.get(), 26);
  Table->FieldC(1)->SetValue(TzvVariant(TzvString(u"n3")), true, false);
  ASSERT_EQ(Table->Post(false), 0);
  Defs byName{Def(1)};
  EXPECT_THROW(Table->AddIndex(u"UniqueName", u"", TzvIndexDups::idNone, false, byName.List, u""),
               EzvSqlTableProxyException);
  EXPECT_EQ(Table->GetIndexIndex(u"UniqueName"), -1);
}

TEST_F(IndexCreationTest, TextSegmentsGetAnOwnLocaleOnlyForARealLocaleOrFlags) {
  struct Case {
    uint32_t Locale;
    bool IgnoreWidth;
    bool OwnLocale;
  } cases[] = {{1031, false, true}, {0, false, false}, {2048, false, false}, {0, true, true}};
  int n = 0;
  for (const Case& c : cases) {
    const TzvString name = u"Text" + zvIntToDecStr(n++);
    Defs defs{new TzvIndexFieldDef(1, false, true, false, false, false, c.IgnoreWidth, c.Locale, false,
                                   TzvNullBehaviour::nbBottom)};
    Table->AddIndex(name, u"", TzvIndexDups::idAll, false, defs.List, u"");
    TzvIndexDescriptor* index = Stored(name);
    ASSERT_NE(index, nullptr);
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(key->ckdGetKeyField(0));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->IgnoreCase());
    EXPECT_EQ(text->NullBehaviour(), TzvNullBehaviour::nbBottom);
    EXPECT_EQ(text->LocaleDescriptor() != nullptr, c.OwnLocale) << c.Locale;
    if (c.OwnLocale) {
      EXPECT_EQ(text->LocaleDescriptor()->Locale(), c.Locale);
      EXPECT_EQ(text->LocaleDescriptor()->IgnoreWidth(), c.IgnoreWidth);
    }
    EXPECT_EQ(IdsIn(name).size(), 25u);
  }
}

// The add fills the new index from every record in the same change. A fill that fails (a unique index over a
// duplicate key) takes the index back and raises with the fill's code through either overload: the names overload is
// silent only about an add that is refused.
TEST_F(IndexCreationTest, AFailedBuildDropsTheNewIndexAndRaises) {
  SetRow(Table.get(), 7);
  ASSERT_EQ(Table->Post(false), 0);
  Defs defs{Def(0)};
  try {
    Table->AddIndex(u"ByID", u"", TzvIndexDups::idNone, false, defs.List, u"");
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlTableProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcKeyViolation);
  }
  EXPECT_EQ(Table->GetIndexIndex(u"ByID"), -1);
  // The names overload raises on a failed build as well.
  EXPECT_THROW(Table->AddIndex(u"ByID", u"", std::vector<TzvString>{u"ID"}, TzvIndexDups::idNone, false, false),
               EzvSqlTableProxyException);
  EXPECT_EQ(Table->GetIndexIndex(u"ByID"), -1);
  // The table is whole: a later index finds every row, the duplicate among them.
  Table->AddIndex(u"ByID", u"", std::vector<TzvString>{u"ID"}, TzvIndexDups::idAll, false, false);
  std::vector<int32_t> all = OneTo(25);
  all.insert(all.begin() + 7, 7);
  EXPECT_EQ(IdsIn(u"ByID"), all);
}

TEST_F(IndexCreationTest, AddIndexByNamesReplacesLeavesOutLargeObjectsAndSkipsWhatDoesNotFit) {
  Table->AddIndex(u"K", u"", std::vector<TzvString>{u"name"}, TzvIndexDups::idAll, false, true);
  TzvIndexDescriptor* index = Stored(u"K");
  ASSERT_NE(index, nullptr);
  auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  ASSERT_EQ(key->KeyFieldCount(), 1);
  EXPECT_TRUE(static_cast<TzvTextKeyFieldDescriptor*>(key->ckdGetKeyField(0))->IgnoreCase());
  EXPECT_EQ(Table->DefaultIndex(), u"Sequential Access Index");

  // Same name: the old index goes, the new one (ID, the BLOB left out) takes its place.
  Table->AddIndex(u"K", u"", std::vector<TzvString>{u"ID", u"Pic"}, TzvIndexDups::idAll, false, false);
  index = Stored(u"K");
  ASSERT_NE(index, nullptr);
  key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
  ASSERT_EQ(key->KeyFieldCount(), 1);
  EXPECT_EQ(key->ckdGetKeyField(0)->FieldNumber(), 0);
  EXPECT_EQ(IdsIn(u"K"), OneTo(25));

  EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] {
              Table->AddIndex(u"K2", u"", std::vector<TzvString>{u"ID", u"Nope"}, TzvIndexDups::idAll, false, false);
            }),
            "Error in AddIndex list. Unknown column:Nope");
  // Too wide: nothing is added and nothing is said.
  const int32_t before = Table->IndexCount();
  Table->AddIndex(u"K3", u"", std::vector<TzvString>{u"Wide", u"Name"}, TzvIndexDups::idAll, false, false);
  EXPECT_EQ(Table->IndexCount(), before);
}

TEST_F(IndexCreationTest, AddAndSetIndexAndDeleteIndex) {
  TzvIndexDescriptor* wide = TzvIndexDescriptor::CreateStandalone(0, u"WideKey", 0);
  static_cast<TzvCompKeyDescriptor*>(wide->KeyDescriptor())->Add(2);
  EXPECT_FALSE(Table->AddAndSetIndex(wide));
  // The loan of the dictionary ended with the test.
  EXPECT_EQ(wide->GetOwner(), nullptr);
  wide->Free();

  TzvIndexDescriptor* byName = TzvIndexDescriptor::CreateStandalone(0, u"ByName", 0);
  byName->SetDups(TzvIndexDups::idAll);
  static_cast<TzvCompKeyDescriptor*>(byName->KeyDescriptor())->Add(1);
  EXPECT_TRUE(Table->AddAndSetIndex(byName));
  EXPECT_EQ(Table->IndexName(), u"ByName");
  EXPECT_EQ(Table->DefaultIndex(), u"ByName");
  std::vector<int32_t> byText = OneTo(25);
  std::sort(byText.begin(), byText.end(),
            [](int32_t a, int32_t b) { return std::to_string(a) < std::to_string(b); });
  EXPECT_EQ(Ids(Table.get()), byText);
  // A second call only makes it active.
  Table->SetIndex(u"");
  EXPECT_TRUE(Table->AddAndSetIndex(byName));
  EXPECT_EQ(Table->IndexName(), u"ByName");
  byName->Free();

  Table->DeleteIndex(u"byname");
  EXPECT_EQ(Table->GetIndexIndex(u"ByName"), -1);
  try {
    Table->DeleteIndex(u"ByName");
    ADD_FAILURE() << "no exception";
  } catch (const EzvSqlTableProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcIndexNotFound);
  }
  EXPECT_EQ(Ids(Table.get()).size(), 25u);
}

TEST_F(IndexCreationTest, ExternalIndicesServeRangesAndNameTheBaseRows) {
  Table->AddIndex(u"ByID", u"", std::vector<TzvString>{u"ID"}, TzvIndexDups::idNone, false, false);
  // Not made: a used name, four columns, columns an index leads, a first column under a unique index.
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>(
                [&] { Table->AddExternalIndex(u"byid", std::vector<TzvString>{u"Name"}); }),
            "An index named byid already exists on this table");
  EXPECT_FALSE(Table->AddExternalIndex(u"X", {u"Name", u"ID", u"Wide", u"Pic"}));
  EXPECT_FALSE(Table->AddExternalIndex(u"X", {u"ID", u"Name"}));
  EXPECT_FALSE(Table->HasExternalIndices());

  const int32_t stored = Table->IndexCount();
  ASSERT_TRUE(Table->AddExternalIndex(u"ExtName", {u"Name"}));
  EXPECT_TRUE(Table->HasExternalIndices());
  EXPECT_EQ(Table->IndexCount(), stored + 1);
  EXPECT_EQ(Table->IndexName(stored), u"ExtName");
  EXPECT_EQ(Table->IndexName(stored + 1), u"$$$UnKnOwN$$$");
  EXPECT_TRUE(Table->IndexExists(u"EXTNAME"));
  EXPECT_EQ(Table->GetIndexIndex(u"ExtName"), -1);
  EXPECT_TRUE(Table->HasKeyOn({u"name"}, 1));
  TzvIndexDups dups{};
  bool filtered = true;
  int32_t count = 0;
  TzvSqlIndexSegmentInfoArray segments;
  TzvString constraint;
  int32_t number = 0;
  Table->GetIndexProperties(u"ExtName", dups, filtered, count, segments, constraint, number);
  EXPECT_EQ(dups, TzvIndexDups::idAll);
  EXPECT_EQ(number, -1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(segments[0].FieldNo, 1) << "in the base table's field numbers";
  TzvSqlStringArray refs;
  EXPECT_EQ(Table->IndexesOnField(Table->FieldC(1), false, true, false, refs), 1);
  EXPECT_EQ(refs, TzvSqlStringArray{u"ExtName"});

  // A range on the external index: the base rows in name order, each with its own record id.
  Table->SetIndex(u"ExtName");
  EXPECT_EQ(Table->ExternalIndexTable() != nullptr, true);
  Table->SetRange({TzvVariant(u"n12")}, {TzvVariant(u"n15")}, 1, 1, true, true, 0);
  std::vector<int32_t> seen;
  std::vector<TzvRefNr> ids;
  Table->Iterate(
      [&](void*) {
        seen.push_back(RowId(Table.get()));
        ids.push_back(Table->GetCurrentRecordID());
        return true;
      },
      nullptr, false, true);
  EXPECT_EQ(seen, (std::vector<int32_t>{12, 13, 14, 15}));
  // Each id reads the same row back through the base table.
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(Table->GetRecordByIDDirect(ids[i]), 0);
    EXPECT_EQ(RowId(Table.get()), seen[i]);
  }
  Table->ClearRange();
  seen.clear();
  Table->Iterate(
      [&](void*) {
        seen.push_back(RowId(Table.get()));
        return true;
      },
      nullptr, true, true);
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_EQ(seen.front(), 9) << "backwards: n9 is the last name";
  EXPECT_EQ(Table->GetCurrentRecordID(), 0u);

  // A stored index ends the use of the external one.
  Table->SetIndex(u"ByID");
  EXPECT_EQ(Table->ExternalIndexTable(), nullptr);
  EXPECT_EQ(Ids(Table.get()), OneTo(25));

  // A failure midway (an index name the engine refuses) leaves no index and no table behind.
  EXPECT_THROW(Table->AddExternalIndex(u"bad name", {u"Wide"}), Exception);
  EXPECT_EQ(Table->IndexCount(), stored + 1);
  Table->RemoveExternalIndices();
  EXPECT_FALSE(Table->HasExternalIndices());
  EXPECT_EQ(Table->IndexCount(), stored);
}

TEST_F(IndexCreationTest, IndexHasReferencesNamesTheDetailTable) {
  // Tables with foreign keys open with the reference engines.
  zvsrRegisterRefIntegrityEngines();
  struct TUnregister {
    ~TUnregister() { zvsrUnregisterRefIntegrityEngines(); }
  } unregister;
  Table->AddIndex(u"ByID", u"", std::vector<TzvString>{u"ID"}, TzvIndexDups::idNone, false, false);
  Table->AddIndex(u"ByName", u"", std::vector<TzvString>{u"Name"}, TzvIndexDups::idAll, false, false);
  TzvServerDataDict detail;
  AddColumns(detail, {{u"TID", TzvFieldType::zvtInt32, 0}});
  TzvReferenceDescriptor* ref = EnsureRefIntegrityDescriptor(&detail)->AddReference();
  static_cast<TzvTableTargetCursorDescriptor*>(ref->TargetCursor())->SetTableName(u"T");
  ref->SetTargetIndex(u"ByID");
  static_cast<TzvFieldSourceDescriptor*>(ref->AddSource())->SetFieldNumber(0);
  ref->AddAction();
  ASSERT_EQ(Db->TableBuild(false, u"Detail", u"", &detail, TzvTableScope::tsPersistent, false), 0);

  TzvString referrer;
  EXPECT_TRUE(Table->IndexHasReferences(u"byid", referrer));
  EXPECT_EQ(referrer, u"Detail");
  referrer.clear();
  EXPECT_FALSE(Table->IndexHasReferences(u"ByName", referrer));
  EXPECT_EQ(referrer, u"");
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] { Table->IndexHasReferences(u"Nope", referrer); }),
            "Index descriptor for index \"Nope\" not found");

  // A thin clone of the detail table carries no referential integrity.
  {
    SqlTableRef detailTable(NewProxy()->TableByName(nullptr, u"", u"Detail", u"", TzvSqlOpenmode::somReadOnly, true, u""));
    ASSERT_NE(detailTable->Cursor()->Dictionary()->CustomDescsDescriptor(), nullptr);
    ASSERT_GE(detailTable->Cursor()->Dictionary()->CustomDescsDescriptor()->GetCustomDescriptorFromName(u"RefIntegrity"), 0);
    detailTable->CloneTable(u"", u"Detail2", false, {}, true);
  }
  SqlTableRef clone(NewProxy()->TableByName(nullptr, u"", u"Detail2", u"", TzvSqlOpenmode::somReadOnly, true, u""));
  TzvCustomDescsDescriptor* customs = clone->Cursor()->Dictionary()->CustomDescsDescriptor();
  EXPECT_TRUE(customs == nullptr || customs->GetCustomDescriptorFromName(u"RefIntegrity") < 0);
}

} // namespace
