// The index catalogue's lookups on a real table with text keys (with and without their own locale, ignoring case or
// not), NULL-filtering segments, a descending segment and named constraints: which index fits a field list, which
// indices a field leads, segment properties, constraint lookups.
#include <gtest/gtest.h>

#include <string>

#include "zvsdCursor.h"
#include "zvseBstarLayout.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"

namespace {

using CatNB = TzvNullBehaviour;

// The message of what aCall raises (empty when it raises nothing).
template <class E, class F> std::string CatalogueRaised(F aCall) {
  // Catches only exceptions of type E. One of an unrelated type passes through and fails the test,
  // so the type is checked along with the message.
  try {
    aCall();
  } catch (const E& e) {
    return zvStringToUtf8(e.Message());
  }
  return {};
}
// The message an exception of text aText shows.
std::string CatalogueText(const TzvString& aText) {
  // Passes the expected text through an exception of its own, so both sides of a comparison have
  // gone through Message() and the tests need not know whether it adds anything.
  return zvStringToUtf8(EzvBaseException(aText).Message());
}

// Builds one table whose indices differ in just the properties the lookups weigh: case, locale,
// treatment of NULLs, direction and constraint names. The expected results depend on the order in
// which the indices are added.
class IndexCatalogueTest : public SqlProxyFixture {
public:
  // "Cat": ID Int32, Name WideString, Code Int32; indices after the dictionary's "Sequential Access Index":
  //   1 NameCS  Name, case-sensitive text under locale 1031, constraint "C_Name"
  //   2 NameCI  Name, text ignoring case
  //   3 ByID    ID
  //   4 IDNoNul ID, NULL keys filtered out
  //   5 IDCode  ID, Code (NULL keys of Code filtered out); NULL-only duplicates, constraint "UQ_IDCode"
  //   6 ByCode  Code descending, only NULL keys
  void SetUp() override {
    // Must come first, because the base class prepares the Db that the table is built in.
    SqlProxyFixture::SetUp();
    TzvServerDataDict dict;
    AddColumns(dict, {{u"ID", TzvFieldType::zvtInt32, 0},
                      {u"Name", TzvFieldType::zvtWideString, 20},
                      {u"Code", TzvFieldType::zvtInt32, 0}});
    TzvMainIndicesDescriptor* indices = dict.EnsureIndicesDescriptor();
    // Each call appends an index, so the order of the calls below gives the numbers 1 to 6 listed
    // above.
    auto key = [&](const TzvString& aName, TzvIndexDups aDups) {
      return static_cast<TzvCompKeyDescriptor*>(indices->AddIndex(aName, 0, aDups)->KeyDescriptor());
    };
    auto text = [](TzvCompKeyDescriptor* aKey, int32_t aField, bool aIgnoreCase) {
      // Passing the class info makes Add create a text segment, which is what allows the cast to
      // the text descriptor.
      auto* kf = static_cast<TzvTextKeyFieldDescriptor*>(aKey->Add(aField, &TzvTextKeyFieldDescriptor::zvClassInfo));
      kf->SetIgnoreCase(aIgnoreCase);
      return kf;
    };
    // The only segment with a locale of its own. The lookups that need ranges pass over NameCS for
    // this reason and take NameCI.
    text(key(u"NameCS", TzvIndexDups::idAll), 1, false)->AddLocaleDescriptor()->SetLocale(1031);
    text(key(u"NameCI", TzvIndexDups::idAll), 1, true);
    key(u"ByID", TzvIndexDups::idAll)->Add(0)->SetNullBehaviour(CatNB::nbTop);
    key(u"IDNoNul", TzvIndexDups::idAll)->Add(0)->SetNullBehaviour(CatNB::nbFilterNull);
    TzvCompKeyDescriptor* idCode = key(u"IDCode", TzvIndexDups::idNull);
    // The first segment keeps its default treatment of NULLs; only Code filters them. This is why
    // IDCode can serve ID alone with NULLs, but not ID and Code together.
    idCode->Add(0);
    idCode->Add(2)->SetNullBehaviour(CatNB::nbFilterNull);
    TzvKeyFieldDescriptor* code = key(u"ByCode", TzvIndexDups::idAll)->Add(2);
    code->SetNullBehaviour(CatNB::nbFilterNonNull);
    code->SetAscend(false);
    // Numbers 1 and 5 are NameCS and IDCode, since number 0 belongs to the sequential index. The
    // constraint names can be set only after the indices exist.
    indices->IndexDescriptor(1)->SetConstraintName(u"C_Name");
    indices->IndexDescriptor(5)->SetConstraintName(u"UQ_IDCode");
    ASSERT_EQ(Db->TableBuild(false, u"Cat", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Table.reset(NewProxy()->TableByName(nullptr, u"", u"Cat", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    ASSERT_NE(Table, nullptr);
    // Confirms on the built table that the numbering still holds, as the tests compare index
    // numbers and depend on the order.
    ASSERT_EQ(Table->IndexName(6), u"ByCode");
  }
  TzvSqlFieldProxy* F(int32_t aIndex) { return Table->FieldC(aIndex); }

  SqlTableRef Table;
};

TEST_F(IndexCatalogueTest, IndexOnFieldsTakesTheFirstStoredIndexThatFits) {
  struct Case {
    const char* What;
    std::vector<int32_t> Fields;
    bool CaseInsensitive, Nulls, Ranges, CaseSensitive;
    const char16_t* Index;
  };
  // An index fits when its fields match the list in order and its properties meet the flags; the
  // lowest number wins. For ID with NULLs both ByID (3) and IDNoNul (4) lead with the field, and
  // ByID is taken. For ID and Code the answer is IDCode without NULLs and nothing with them,
  // because Code's segment drops those keys.
  const Case cases[] = {
      {"first in table order", {1}, false, true, false, false, u"NameCS"},
      {"ignoring case", {1}, true, true, false, false, u"NameCI"},
      {"ranges: no case-sensitive key under its own locale", {1}, false, true, true, false, u"NameCI"},
      {"case-sensitive and ranges: none left", {1}, false, true, true, true, u""},
      {"with NULLs: the filtering key is passed over", {0}, false, true, false, false, u"ByID"},
      {"two segments in key order", {0, 2}, false, false, false, false, u"IDCode"},
      {"two segments, NULLs needed, Code filters them", {0, 2}, false, true, false, false, u""},
      {"other order", {2, 0}, false, false, false, false, u""},
      {"only NULL keys, NULLs needed", {2}, false, true, false, false, u"ByCode"},
      {"only NULL keys, without NULLs", {2}, false, false, false, false, u""},
      {"no integer key ignores case", {0}, true, true, false, false, u""},
      {"empty list", {}, false, true, false, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<TzvSqlFieldProxy*> fields;
    for (int32_t i : c.Fields) fields.push_back(F(i));
    // Starts at 7 so that the 0 expected below proves that the call has written it, also when no
    // index is found.
    int32_t refs = 7;
    EXPECT_EQ(Table->IndexOnFields(fields, c.CaseInsensitive, c.Nulls, c.Ranges, &refs, c.CaseSensitive), c.Index);
    EXPECT_EQ(refs, 0);
  }
}

TEST_F(IndexCatalogueTest, IndexesOnFieldStopsAtTheFirstIndexThatDropsNulls) {
  struct Case {
    const char* What;
    int32_t Field;
    bool CaseInsensitive, Nulls, Ranges;
    TzvSqlStringArray Names;
  };
  // Only the first segment counts, so Code finds ByCode but not IDCode, where it is second. For ID
  // without NULLs the search takes ByID, meets IDNoNul and ends there, so IDCode is missing; with
  // NULLs it steps over IDNoNul and goes on to IDCode.
  const Case cases[] = {
      {"both text keys", 1, false, true, false, {u"NameCS", u"NameCI"}},
      {"ignoring case, same locale", 1, true, true, false, {u"NameCI"}},
      {"ranges", 1, false, true, true, {u"NameCI"}},
      {"with NULLs: the filtering one is passed over", 0, false, true, false, {u"ByID", u"IDCode"}},
      {"without NULLs: ends at the first that filters NULLs", 0, false, false, false, {u"ByID"}},
      {"only NULL keys, NULLs needed", 2, false, true, false, {u"ByCode"}},
      {"only NULL keys, without NULLs", 2, false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The old entry must be gone afterwards: the call replaces the list instead of adding to it,
    // and returns its new length.
    TzvSqlStringArray names = {u"stale"};
    EXPECT_EQ(Table->IndexesOnField(F(c.Field), c.CaseInsensitive, c.Nulls, c.Ranges, names),
              static_cast<int32_t>(c.Names.size()));
    EXPECT_EQ(names, c.Names);
  }
}

TEST_F(IndexCatalogueTest, IndexPropertiesPerSegment) {
  // The starting values all differ from the results expected for IDCode, so an output that the
  // call leaves alone shows up.
  TzvIndexDups dups = TzvIndexDups::idAll;
  bool filtered = true;
  int32_t count = -1, number = -2;
  TzvSqlIndexSegmentInfoArray segments;
  TzvString constraint;
  Table->GetIndexProperties(u"idcode", dups, filtered, count, segments, constraint, number);
  EXPECT_EQ(dups, TzvIndexDups::idNull);
  // The flag stays false although the segment of Code filters NULLs; that filter appears only in
  // the segment's own NullBehaviour.
  EXPECT_FALSE(filtered);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(number, 5);
  EXPECT_EQ(constraint, u"UQ_IDCode");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].FieldNo, 0);
  EXPECT_EQ(segments[1].FieldNo, 2);
  EXPECT_EQ(segments[1].NullBehaviour, CatNB::nbFilterNull);
  EXPECT_FALSE(segments[0].IsTextKey);

  Table->GetIndexProperties(u"NameCS", dups, filtered, count, segments, constraint, number);
  ASSERT_EQ(count, 1);
  EXPECT_TRUE(segments[0].IsTextKey);
  EXPECT_FALSE(segments[0].IgnoreCase);
  // Only a segment with a locale descriptor of its own is known to have this pointer set, so it is
  // checked before it is used.
  ASSERT_NE(segments[0].siLocale, nullptr);
  EXPECT_EQ(segments[0].siLocale->Locale(), 1031u);
  Table->GetIndexProperties(u"NameCI", dups, filtered, count, segments, constraint);
  EXPECT_TRUE(segments[0].IgnoreCase);
  EXPECT_TRUE(segments[0].Ascending);
  Table->GetIndexProperties(u"ByCode", dups, filtered, count, segments, constraint);
  EXPECT_FALSE(segments[0].Ascending);
  EXPECT_EQ(constraint, u"");

  // The record-reference index has no segments: the count is 0 and the array is left alone.
  Table->GetIndexProperties(u"Sequential Access Index", dups, filtered, count, segments, constraint, number);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(number, 0);
  // The one segment is still that of ByCode from the call before. A caller that reuses the array
  // must go by the count, not by the size of the array.
  EXPECT_EQ(segments.size(), 1u);

  try {
    Table->GetIndexProperties(u"nosuch", dups, filtered, count, segments, constraint, number);
    ADD_FAILURE() << "an unknown index raised nothing";
  } catch (const EzvSqlTableProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), 9997);
    // The number is set to -1 before the exception leaves, so it does not keep the 0 from the
    // previous call.
    EXPECT_EQ(number, -1);
  }
}

TEST_F(IndexCatalogueTest, ConstraintAndKeyLookups) {
  EXPECT_EQ(Table->IndexNameByProperty(u"uq_idcode", false), u"IDCode");
  EXPECT_EQ(Table->IndexNameByProperty(u"C_NAME", false), u"NameCS");
  // The second argument decides what an unknown constraint does: true gives an empty name, false
  // raises. Known names are found in any case.
  EXPECT_EQ(Table->IndexNameByProperty(u"none", true), u"");
  EXPECT_EQ(CatalogueRaised<EzvSqlProxyException>([&] { Table->IndexNameByProperty(u"none", false); }),
            CatalogueText(u"No such constraint found:\"none\""));

  struct RefCase {
    const char16_t* Column;
    bool Refers;
    const char16_t* Key;
  };
  for (const RefCase& c : {RefCase{u"name", true, u"Index: NameCS - Constraint: C_Name"},
                           RefCase{u"ID", true, u"Index: ByID - Constraint: "},
                           // The first index holding the column, in the second place of its key here.
                           RefCase{u"Code", true, u"Index: IDCode - Constraint: UQ_IDCode"}}) {
    // The preset text must be replaced by the description of the index found. That description
    // keeps the "Constraint:" label even when the index has none, as ByID shows.
    TzvString key = u"untouched";
    EXPECT_EQ(Table->AnyKeyRefersTo(c.Column, key), c.Refers);
    EXPECT_EQ(key, c.Key);
  }
  TzvString key;
  // A column that the table does not have raises; it is not reported as a column without a key.
  EXPECT_EQ(CatalogueRaised<EzvInternalSQLException>([&] { Table->AnyKeyRefersTo(u"Nope", key); }),
            CatalogueText(u"Unknown column:Nope"));

  struct UniqueCase {
    std::vector<int32_t> Fields;
    bool Raises;
  };
  // Only the exact field list of IDCode collides. The other order {2, 0}, the shorter list {0} and
  // the longer list {0, 2, 1} all pass, so order and length both count.
  for (const UniqueCase& c : {UniqueCase{{0, 2}, true}, UniqueCase{{2, 0}, false}, UniqueCase{{0}, false},
                              UniqueCase{{0, 2, 1}, false}}) {
    SCOPED_TRACE(c.Fields.size());
    // Owns the definitions, while list holds bare pointers to them for the call. Both must
    // therefore live until the check has returned.
    std::vector<std::unique_ptr<TzvIndexFieldDef>> defs;
    std::vector<TzvIndexFieldDef*> list;
    for (int32_t field : c.Fields) {
      defs.emplace_back(new TzvIndexFieldDef(field, false, false, 0, 0, CatNB::nbTop));
      list.push_back(defs.back().get());
    }
    const std::string message =
        CatalogueRaised<EzvInternalSQLException>([&] { Table->CheckThatUniqueKeyDoesNotExist(list); });
    EXPECT_EQ(message,
              c.Raises ? CatalogueText(u"Table Cat already has a unique constraint with this set of columns") : "");
  }
}

TEST(IndexBlockSize, KeyLengthsDuplicatesAndRecordReferences) {
  struct Case {
    const char* What;
    uint32_t KeyLength;
    bool Dups, RefKey;
    uint32_t Size;
  };
  // Worked through: a key of 33 bytes counts as 36, giving 4 * 40 + 44 = 204, while 32 needs no
  // rounding and gives 188. With duplicates an 8-byte reference joins the key, 33 + 8 = 41 counts
  // as 44, and the result is 236. The one-byte key follows the other formula, 3 * 9 + 40 = 67.
  const Case cases[] = {
      {"33 counts as 36", 33, false, false, 4 * (36 + 4) + 44},
      {"32 stays 32", 32, false, false, 4 * (32 + 4) + 44},
      {"duplicates add a reference", 33, true, false, 4 * (44 + 4) + 44},
      {"a record-reference key", 8, false, true, 4 * (8 + 4) + 44},
      {"short keys: the leaf rule decides", 1, false, false, 3 * (1 + 8) + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(zvSqlMinBlockSize(c.KeyLength, c.Dups, c.RefKey), c.Size);
  }
  // The tree's own geometry needs the same.
  for (uint32_t k = 1; k <= 2000; ++k)
    for (const auto& [dups, ref] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}})
      ASSERT_EQ(zvSqlMinBlockSize(k, dups, ref), TzvBstarLayout::MinUsableSize(k, dups, ref)) << k;
}

TEST_F(IndexCatalogueTest, MinBlockSizeOfStoredIndices) {
  TzvMainIndicesDescriptor* indices = Table->Cursor()->Dictionary()->IndicesDescriptor();
  auto index = [&](const TzvString& aName) { return indices->IndexDescriptor(Table->GetIndexIndex(aName)); };
  // The record-reference index: no duplicates, no reference beside the key.
  TzvIndexDescriptor* sequential = index(u"Sequential Access Index");
  // Makes sure that the index really has a record-reference key, since the size expected in the
  // next line is worked out for one.
  ASSERT_NE(dynamic_cast<TzvRefKeyDescriptor*>(sequential->KeyDescriptor()), nullptr);
  EXPECT_EQ(TzvSqlTableProxy::MinBlockSize(sequential), zvSqlMinBlockSize(8, false, true));
  // Duplicates of any kind, and NULL-only duplicates on a key that can hold NULLs.
  for (const char16_t* name : {u"ByID", u"IDCode"}) {
    TzvIndexDescriptor* d = index(name);
    ASSERT_TRUE(d->KeyDescriptor()->CanContainNulls());
    // IDCode allows duplicates only among NULL keys, yet it needs the same room as ByID: as long
    // as its key can hold NULLs, a reference must fit beside it.
    EXPECT_EQ(TzvSqlTableProxy::MinBlockSize(d), zvSqlMinBlockSize(d->KeyDescriptor()->KeyLen(), true, false));
  }
}

TEST_F(IndexCatalogueTest, IndexOnAllFields) {
  TzvServerDataDict dict;
  AddColumns(dict, {{u"ID", TzvFieldType::zvtInt32, 0},
                    {u"Name", TzvFieldType::zvtWideString, 20},
                    {u"Data", TzvFieldType::zvtByteArray, 16},
                    {u"Memo", TzvFieldType::zvtBlobMemo, 0},
                    {u"Code", TzvFieldType::zvtShortString, 5}});
  dict.AddBlobDescriptor();
  // Without permission to leave columns out, a column that cannot be ordered raises. The message
  // names Data, the first such column, and not Memo after it. The dictionary is enough for this;
  // no table is built.
  EXPECT_EQ(CatalogueRaised<EzvSqlTableProxyException>([&] {
              TzvSqlTableProxy::BuildIndexOnAllFields(nullptr, &dict, {}, true, false, false);
            }),
            CatalogueText(u"Columns of large object type are not allowed in contexts where ordering is required: Data."));
  for (const bool caseSensitive : {false, true}) {
    SCOPED_TRACE(caseSensitive);
    // The fifth argument is now true, so unsuitable columns are left out instead of raising. The
    // caller owns the returned descriptor and releases it with Free(), which is why the pointer
    // has a deleter of its own.
    std::unique_ptr<TzvIndexDescriptor, void (*)(TzvIndexDescriptor*)> index(
        TzvSqlTableProxy::BuildIndexOnAllFields(nullptr, &dict, {}, caseSensitive, true, false),
        [](TzvIndexDescriptor* d) { d->Free(); });
    EXPECT_EQ(index->Name(), u"IndexOnAllFields");
    EXPECT_EQ(index->Number(), 0);
    auto* key = dynamic_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->KeyFieldCount(), 3);
    // Data (2) and Memo (3) are skipped, and the others keep their order and their field numbers
    // from the dictionary, so position 2 of the key holds field 4.
    const int32_t fields[] = {0, 1, 4};
    for (int32_t p = 0; p < 3; ++p) {
      TzvKeyFieldDescriptor* kf = key->ckdGetKeyField(p);
      EXPECT_EQ(kf->FieldNumber(), fields[p]);
      EXPECT_TRUE(kf->Ascend());
      EXPECT_EQ(kf->NullBehaviour(), CatNB::nbTop);
      auto* text = dynamic_cast<TzvTextKeyFieldDescriptor*>(kf);
      // ID is a number and gets a plain segment. Name and Code are text and get text segments, and
      // only those can carry the choice about case.
      EXPECT_EQ(text != nullptr, p > 0);
      if (text != nullptr) {
        EXPECT_EQ(text->IgnoreCase(), !caseSensitive);
      }
    }
  }
}

} // namespace
