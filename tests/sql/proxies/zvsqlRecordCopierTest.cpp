// Record copiers between table proxies on the real engine: the whole-record move against per-field copiers (rows
// equal either way), the choice of field copier per pair, converter failures, BLOB contents and BLOB links.
#include <gtest/gtest.h>

#include <typeinfo>

#include "zvsdCursor.h"
#include "zvsdVariantCoercion.h"
#include "zvsqlExceptions.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlRecordCopier.h"
#include "zvsqlTestNodes.h"

namespace {

using T = TzvFieldType;

// One column for the table builders below. Name is a borrowed pointer, so the text behind it must
// outlive the Col. Units is passed on as the field size and is 0 here except for the string
// columns.
struct Col {
  const char16_t* Name;
  T Type;
  int32_t Units;
};

class RecordCopierTest : public SqlProxyFixture {
public:
  // Makes a temporary table without an index, so rows read back in the order they were posted. The
  // returned reference owns the table.
  SqlTableRef Result(TzvSqlDatabaseProxy* aDb, const std::vector<Col>& aCols) {
    TzvSqlFieldDefList defs;
    for (const Col& c : aCols)
      defs.AddField(c.Name, u"", c.Type, c.Units, 0, 0, 0, false, TzvSqlDefaultType::dtNull, TzvVariant::Null(), false,
                    nullptr, nullptr, nullptr);
    return SqlTableRef(aDb->CreateTemporaryTableWithoutIndex(nullptr, defs));
  }
  // A persistent table of the given columns.
  void BuildTable(const TzvString& aName, const std::vector<Col>& aCols) {
    TzvServerDataDict dict;
    bool blobs = false;
    for (const Col& c : aCols) {
      dict.FieldsDescriptor()->AddField(c.Name, u"", c.Type, c.Units, 0, false);
      // One BLOB column is enough to need the BLOB descriptor, which is added once after the loop
      // however many such columns there are.
      blobs = blobs || zvBlobFieldTypes.Contains(c.Type);
    }
    if (blobs) dict.AddBlobDescriptor();
    // A failed ASSERT leaves this helper but not the test that called it; the test would run on
    // without the table.
    ASSERT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
  }
  // Copies every row of aSource into aTarget through aCopier; the target's values of each row, in order.
  static std::vector<std::vector<TzvVariant>> CopyAll(TzvSqlRecordCopier& aCopier, TzvSqlTableProxy* aSource,
                                                      TzvSqlTableProxy* aTarget) {
    // The copier is bound to field objects, not to values, so moving the source cursor is what
    // changes the data Execute reads. Insert has to come first on the target because Execute
    // writes into its current record, and Post then stores it.
    for (bool ok = aSource->First(); ok; ok = aSource->Next()) {
      aTarget->Insert();
      aCopier.Execute();
      EXPECT_EQ(aTarget->Post(false), 0);
    }
    // Reads the target from its first row, so rows it held before the copy are returned as well.
    return Rows(aTarget);
  }
  static std::vector<std::vector<TzvVariant>> Rows(TzvSqlTableProxy* aTable) {
    std::vector<std::vector<TzvVariant>> rows;
    for (bool ok = aTable->First(); ok; ok = aTable->Next()) {
      rows.emplace_back();
      // The values are taken out by GetValue for the current row, so the result stays usable after
      // the cursor moves on.
      for (int32_t i = 0; i < aTable->FieldCount(); ++i) rows.back().push_back(aTable->FieldC(i)->GetValue());
    }
    return rows;
  }
  static void Fill(TzvSqlTableProxy* aTable, const std::vector<std::vector<TzvVariant>>& aRows) {
    for (const std::vector<TzvVariant>& row : aRows) {
      aTable->Insert();
      // Values go to fields by position. A row shorter than the table leaves the remaining fields
      // as Insert set them.
      for (size_t i = 0; i < row.size(); ++i) aTable->FieldC(static_cast<int32_t>(i))->SetValue(row[i]);
      ASSERT_EQ(aTable->Post(false), 0);
    }
  }
};

// Three different types, so a copy that mixes up the columns cannot pass unnoticed. The order and
// names are reused to build both sources and targets.
const std::vector<Col> cThree = {{u"A", T::zvtInt32, 0}, {u"B", T::zvtWideString, 10}, {u"C", T::zvtDouble, 0}};

// Copies the same model rows with different field pairings and checks both the resulting rows and
// whether the copier chose to move whole records. Nulls appear in each column, so null state has
// to travel along with the values.
TEST_F(RecordCopierTest, WholeRecordsAndFieldCopiersGiveTheSameRows) {
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef source = Result(p, cThree);
  const std::vector<std::vector<TzvVariant>> model = {
      {TzvVariant(int32_t(1)), TzvVariant(u"one"), TzvVariant(1.5)},
      {TzvVariant::Null(), TzvVariant(u"two"), TzvVariant::Null()},
      {TzvVariant(int32_t(3)), TzvVariant::Null(), TzvVariant(-3.25)},
  };
  Fill(source.get(), model);
  // Makes sure the source itself reads back as the model, so a later mismatch points to the copier
  // and not to Fill.
  ASSERT_EQ(Rows(source.get()), model);

  struct Case {
    const char* What;
    std::vector<int32_t> Order; // source field of each target field
    bool Whole;
  };
  for (const Case& c : {Case{"all fields in order", {0, 1, 2}, true}, Case{"another order", {0, 2, 1}, false},
                        Case{"a field left out", {0, 1}, false}}) {
    SCOPED_TRACE(c.What);
    std::vector<Col> cols;
    // The target gets its columns in the case's order: {0, 2, 1} builds A, C, B.
    for (int32_t s : c.Order) cols.push_back(cThree[static_cast<size_t>(s)]);
    SqlTableRef target = Result(p, cols);
    TzvSqlRecordCopier copier(false, false);
    for (size_t i = 0; i < c.Order.size(); ++i)
      copier.Add(source->FieldC(c.Order[i]), target->FieldC(static_cast<int32_t>(i)));
    std::vector<std::vector<TzvVariant>> expected;
    for (const std::vector<TzvVariant>& row : model) {
      expected.emplace_back();
      // The expected row is the model row rearranged the same way: 1, "one", 1.5 with order {0, 2,
      // 1} becomes 1, 1.5, "one".
      for (int32_t s : c.Order) expected.back().push_back(row[static_cast<size_t>(s)]);
    }
    EXPECT_EQ(CopyAll(copier, source.get(), target.get()), expected);
    EXPECT_EQ(copier.WholeRecords(), c.Whole);
    if (c.Whole) {
      // A whole-record move has to cover the full source record, or trailing fields would be lost.
      EXPECT_EQ(copier.WholeRecordLength(), source->RecordLen());
    }
  }

  // Two sources into one target: per-field copiers.
  SqlTableRef other = Result(p, cThree);
  // Only the first model row, so this table holds "one" in B.
  Fill(other.get(), {model[0]});
  SqlTableRef target = Result(p, cThree);
  TzvSqlRecordCopier copier(false, false);
  copier.Add(source->FieldC(0), target->FieldC(0));
  copier.Add(other->FieldC(1), target->FieldC(1));
  copier.Add(source->FieldC(2), target->FieldC(2));
  ASSERT_TRUE(other->First());
  // The two sources stand on different rows. The last source row has a null B, so "one" in the
  // target can only have come from the other table.
  ASSERT_TRUE(source->Last());
  target->Insert();
  copier.Execute();
  EXPECT_FALSE(copier.WholeRecords());
  EXPECT_EQ(target->FieldC(0)->GetValue(), TzvVariant(int32_t(3)));
  EXPECT_EQ(target->FieldC(1)->GetValue(), TzvVariant(u"one"));
  EXPECT_EQ(target->FieldC(2)->GetValue(), TzvVariant(-3.25));
}

// Adds one pair per kind of copy, checks which copier class each pair gets, then runs them all on
// one record and compares the values. Conversion failures and pairs without a converter follow,
// using the same tables.
TEST_F(RecordCopierTest, TheCopierOfEachPair) {
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef source = Result(p, {{u"W", T::zvtWideString, 10},
                                  {u"M", T::zvtBlobMemo, 0},
                                  {u"I", T::zvtInt32, 0},
                                  {u"D", T::zvtDate, 0},
                                  {u"X", T::zvtExtended, 0},
                                  {u"L", T::zvtInt64, 0}});
  SqlTableRef target = Result(p, {{u"I", T::zvtInt32, 0},
                                  {u"B", T::zvtBlob, 0},
                                  {u"WM", T::zvtBlobWideMemo, 0},
                                  {u"I2", T::zvtInt32, 0},
                                  {u"D", T::zvtDate, 0},
                                  {u"X", T::zvtExtended, 0},
                                  {u"L", T::zvtInt64, 0},
                                  {u"T", T::zvtTime, 0}});
  struct Case {
    int32_t Source;
    int32_t Target;
    // A reference is enough, because the object that typeid yields lives until the program ends.
    const std::type_info& Copier;
    TzvSqlCopyType CopyType;
  };
  // Source and Target are column positions in the two tables above. A change of type takes the map
  // copier, as with wide string to Int32 or memo to wide memo, and equal types take the blit
  // copier. Memo to BLOB is the exception: the types differ, yet the content is copied by the BLOB
  // copier.
  const Case cases[] = {
      {0, 0, typeid(TzvSqlNarrowMapFieldCopier), TzvSqlCopyType::ctOther},
      {1, 1, typeid(TzvSqlBLOBFieldCopier), TzvSqlCopyType::ctOther},
      {1, 2, typeid(TzvSqlNarrowMapFieldCopier), TzvSqlCopyType::ctOther},
      {2, 3, typeid(TzvSqlNarrowBlitFieldCopier), TzvSqlCopyType::ct4},
      {3, 4, typeid(TzvSqlNarrowBlitFieldCopier), TzvSqlCopyType::ct4},
      {4, 5, typeid(TzvSqlNarrowBlitFieldCopier), TzvSqlCopyType::ct10},
      {5, 6, typeid(TzvSqlNarrowBlitFieldCopier), TzvSqlCopyType::ctOther},
  };
  TzvSqlRecordCopier copier(true, false);
  for (const Case& c : cases) copier.Add(source->FieldC(c.Source), target->FieldC(c.Target));
  // Stops here on a wrong count, since the loop below indexes both lists together.
  ASSERT_EQ(copier.FieldCopiers().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    TzvSqlAbstractFieldCopier* f = copier.FieldCopiers()[i];
    // Compares the exact class of the object, so a derived copier does not pass for its base. The
    // copy type is looked at only if the cast below succeeds; for other copiers that column of the
    // table is not checked.
    EXPECT_EQ(typeid(*f), cases[i].Copier);
    if (auto* blit = dynamic_cast<TzvSqlBlitFieldCopier*>(f)) {
      EXPECT_EQ(blit->CopyType(), cases[i].CopyType);
    }
  }
  EXPECT_TRUE(copier.ContainsBLOBFields());

  // Values: text into an integer by the converter, memo text into a BLOB by content and into a wide memo converted.
  source->Insert();
  source->FieldC(0)->SetValue(TzvVariant(u"42"));
  source->FieldC(1)->SetValue(TzvVariant(u"memo"));
  source->FieldC(2)->SetValue(TzvVariant(int32_t(-7)));
  source->FieldC(3)->SetValue(TzvVariant::Date(45000.0));
  source->FieldC(4)->SetValue(TzvVariant(2.5));
  // 2 to the power of 40 has only zeros in its low 32 bits, so a copy of just four bytes would
  // show up as 0.
  source->FieldC(5)->SetValue(TzvVariant(int64_t(1) << 40));
  ASSERT_EQ(source->Post(false), 0);
  ASSERT_TRUE(source->First());
  target->Insert();
  copier.Execute();
  EXPECT_EQ(target->FieldC(0)->GetValue(), TzvVariant(int32_t(42)));
  // Only presence is checked for the BLOB; the wide memo filled from the same source field is
  // compared as text on the next line.
  EXPECT_FALSE(target->FieldC(1)->IsNull());
  EXPECT_EQ(target->FieldC(2)->GetValue(), TzvVariant(u"memo"));
  EXPECT_EQ(target->FieldC(3)->GetValue(), TzvVariant(int32_t(-7)));
  // Compared with what the source reads back, so the check does not depend on how a date value is
  // represented.
  EXPECT_EQ(target->FieldC(4)->GetValue(), source->FieldC(3)->GetValue());
  EXPECT_EQ(target->FieldC(5)->GetValue(), TzvVariant(2.5));
  EXPECT_EQ(target->FieldC(6)->GetValue(), TzvVariant(int64_t(1) << 40));
  ASSERT_EQ(target->Post(false), 0);

  // A text that does not convert: the converter's code.
  for (const char16_t* text : {u"abc", u"9999999999"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    source->Insert();
    source->FieldC(0)->SetValue(TzvVariant(text));
    ASSERT_EQ(source->Post(false), 0);
    // The row just posted is the last one, since the table has no index to order it elsewhere.
    ASSERT_TRUE(source->Last());
    target->Insert();
    try {
      copier.Execute();
      ADD_FAILURE() << "no exception: " << zvStringToUtf8(zvVarToOleStr(target->FieldC(0)->GetValue()));
    } catch (const EzvSqlMapFieldCopierException& e) {
      EXPECT_NE(e.ErrorCode(), 0);
    }
  }

  // No converter: refused when the pair is added.
  TzvSqlRecordCopier none(false, false);
  // rfind with position 0 can match only at the very start, so the result 0 means the message
  // begins with this text; the type names after it are left open.
  EXPECT_EQ(zvSqlRaised([&] { none.Add(source->FieldC(3), target->FieldC(1)); }).rfind(
                u"Exception: No valid FieldMapper found to map values of type ", 0),
            0u);
  // A refused Add must not leave a half-made entry that Execute would later run.
  EXPECT_TRUE(none.FieldCopiers().empty());
  // Builds the BLOB copier directly from an Int32 source, bypassing the record copier's choice, to
  // reach the constructor's own type check.
  EXPECT_EQ(zvSqlRaised([&] { TzvSqlBLOBFieldCopier(source->FieldC(2), target->FieldC(1)); }).rfind(
                u"EzvSqlException: Incompatible FieldTypes for BlobFieldCopier: ", 0),
            0u);
}

// Field numbers from 256 on take the general copiers.
TEST_F(RecordCopierTest, FieldNumbersFrom256TakeTheGeneralCopiers) {
  TzvSqlDatabaseProxy* p = NewProxy();
  std::vector<Col> cols;
  std::vector<std::u16string> names;
  for (int32_t i = 0; i < 258; ++i) names.push_back(u"F" + zvIntToDecStr(i));
  // The pointers are taken only after all names are stored. Taking them while the vector still
  // grows would leave them dangling, because growth moves the strings and short texts are held
  // inside the string object.
  for (const std::u16string& n : names) cols.push_back({n.c_str(), T::zvtInt32, 0});
  SqlTableRef source = Result(p, cols);
  SqlTableRef target = Result(p, cols);
  TzvSqlRecordCopier copier(false, false);
  // Three fields around the limit: 255 is the last number that fits in one byte, 256 the first
  // that does not.
  for (int32_t i : {255, 256, 257}) copier.Add(source->FieldC(i), target->FieldC(i));
  EXPECT_EQ(typeid(*copier.FieldCopiers()[0]), typeid(TzvSqlNarrowBlitFieldCopier));
  EXPECT_EQ(typeid(*copier.FieldCopiers()[1]), typeid(TzvSqlBlitFieldCopier));
  source->Insert();
  source->FieldC(256)->SetValue(TzvVariant(int32_t(9)));
  source->FieldC(255)->SetValue(TzvVariant(int32_t(8)));
  ASSERT_EQ(source->Post(false), 0);
  ASSERT_TRUE(source->First());
  target->Insert();
  copier.Execute();
  EXPECT_EQ(target->FieldC(255)->GetValue(), TzvVariant(int32_t(8)));
  EXPECT_EQ(target->FieldC(256)->GetValue(), TzvVariant(int32_t(9)));
  // Never set in the source, so this shows that a null also arrives through the copy.
  EXPECT_TRUE(target->FieldC(257)->IsNull());
}

// Copies one BLOB along three routes: table to result, table to table, and result to result. The
// value must read back equal each time, while only the results may hold a link in place of the
// bytes.
TEST_F(RecordCopierTest, BlobsBecomeLinksInResultsOfTheSameDatabase) {
  BuildTable(u"Docs", {{u"ID", T::zvtInt32, 0}, {u"Body", T::zvtBlob, 0}});
  TzvSqlDatabaseProxy* p = NewProxy();
  SqlTableRef docs(p->TableByName(nullptr, u"", u"Docs", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  const TzvBytes body{1, 2, 3, 4, 5};
  Fill(docs.get(), {{TzvVariant(int32_t(1)), TzvVariant(body)}});
  BuildTable(u"Copy", {{u"ID", T::zvtInt32, 0}, {u"Body", T::zvtBlob, 0}});
  SqlTableRef copy(p->TableByName(nullptr, u"", u"Copy", u"", TzvSqlOpenmode::somWriteShared, true, u""));
  SqlTableRef result = Result(p, {{u"ID", T::zvtInt32, 0}, {u"Body", T::zvtBlob, 0}});
  SqlTableRef second = Result(p, {{u"ID", T::zvtInt32, 0}, {u"Body", T::zvtBlob, 0}});
  // One transaction spans all the copies and the reads that check them; it is committed at the
  // end.
  ASSERT_EQ(p->StartTransaction(false, false, false, false), 0);

  auto copyInto = [&](TzvSqlTableProxy* aSource, TzvSqlTableProxy* aTarget) {
    TzvSqlRecordCopier copier(false, false);
    copier.Add(aSource->FieldC(0), aTarget->FieldC(0));
    copier.Add(aSource->FieldC(1), aTarget->FieldC(1));
    // The same copier class is expected on every route, so whether a link or the bytes are stored
    // is settled inside that class and cannot be told from its type.
    EXPECT_EQ(typeid(*copier.FieldCopiers()[1]), typeid(TzvSqlBLOBFieldRefCopier));
    CopyAll(copier, aSource, aTarget);
    // CopyAll leaves the target past its last row, so it is put back on the first for the caller's
    // checks.
    EXPECT_TRUE(aTarget->First());
  };
  // Into a result: a link that reads back equal.
  copyInto(docs.get(), result.get());
  EXPECT_TRUE(result->FieldC(1)->IsBlobRef());
  EXPECT_EQ(result->FieldC(1)->GetValue(), TzvVariant(body));
  // Into a permanent table: the bytes.
  copyInto(docs.get(), copy.get());
  EXPECT_FALSE(copy->FieldC(1)->IsBlobRef());
  EXPECT_EQ(copy->FieldC(1)->GetValue(), TzvVariant(body));
  // From a result whose BLOB is a link: the new link names the original.
  copyInto(result.get(), second.get());
  EXPECT_TRUE(second->FieldC(1)->IsBlobRef());
  EXPECT_EQ(second->FieldC(1)->GetValue(), TzvVariant(body));
  p->Commit();
}

} // namespace
