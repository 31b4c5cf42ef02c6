// A restructure end to end on real tables, as the restructure task will run it: the description made by
// MapAllTablesAndFieldsByName from the two tables' dictionaries, the engines over every source record, and every
// target record and the target's auto-increment counter checked afterwards.
#include "zvsrRestructureFixture.h"

#include "zvsdFmtBcd.h"

namespace {

using F = TzvFieldType;

class RestructureRoad : public TzvRestructureFixture {};

// Even ids carry the yen sign and odd ids do not: 2 gives "Né¥2" and 3 gives "Né3", so both the
// replaced and the unchanged conversion are covered.
std::u16string zvRrName(int32_t aId) {
  // 1252 text with a character 1250 lacks (the yen sign becomes "?") and one both have.
  return u"N\u00E9" + std::u16string(aId % 2 == 0 ? u"\u00A5" : u"") + zvIntToDecStr(aId);
}

} // namespace

TEST_F(RestructureRoad, ATableIsRestructuredByNameRecordByRecord) {
  // Dropped has no namesake in the target; the other six fields do, and their types or code pages
  // differ except for ID and Pic.
  auto* source = Build(u"Old", {{u"ID", F::zvtInt32},
                                {u"Code", F::zvtInt32},
                                {u"Name", F::zvtShortString, 20, 0, 1252},
                                {u"Amount", F::zvtDouble},
                                {u"Notes", F::zvtBlobMemo, 0, 0, 1252},
                                {u"Pic", F::zvtBlob},
                                {u"Dropped", F::zvtInt32}});
  constexpr int32_t cCount = 40;
  // Every fifth Notes is NULL, 8 of the 40. Pic grows with the id, from 100 bytes to 4000, each
  // byte holding the id itself, so a swapped or truncated BLOB shows up.
  for (int32_t id = 1; id <= cCount; ++id)
    Insert(source, {TzvRsValue::Of(id), TzvRsValue::Of(int32_t(id * 1000 + 7)), TzvRsValue::Of(TzvString(zvRrName(id))),
                    TzvRsValue::Of(double(id) + 0.125),
                    id % 5 == 0 ? TzvRsValue::Null() : TzvRsValue::Bytes("memo \xE9 " + std::to_string(id)),
                    TzvRsValue::Bytes(std::string(id * 100, char(id))), TzvRsValue::Of(int32_t(-id))});
  // Seq and Status have no source field, so their values cannot come from a copied one.
  auto* target = Build(u"New", {{u"ID", F::zvtInt32},
                                {u"Code", F::zvtShortString, 20},
                                {u"Name", F::zvtShortString, 20, 0, 1250},
                                {u"Amount", F::zvtFmtBCD, 18, 4},
                                {u"Notes", F::zvtBlobWideMemo},
                                {u"Pic", F::zvtBlob},
                                {u"Seq", F::zvtAutoInc},
                                {u"Status", F::zvtInt32, 0, 0, 0, TzvVariant(int32_t(3))}});

  TzvTableMapperDescriptor description;
  description.MapAllTablesAndFieldsByName(source->acGetTableDescriptor(), target->acGetTableDescriptor(),
                                          TzvDataLossAction::dlaFail);
  auto* records = static_cast<TzvRecordMapperDescriptor*>(description.RecordMapper());
  // ID, Code, Name, Amount, Notes and Pic pair up by name; Dropped, Seq and Status get no mapper.
  ASSERT_EQ(records->FieldMapperCount(), 6);
  // Success is expected under dlaFail even though the yen signs turn into "?": that substitution
  // does not count as a data loss here.
  ASSERT_EQ(Restructure(records, source, target), 0) << Message;

  auto rows = Records(target);
  ASSERT_EQ(rows.size(), size_t(cCount));
  for (int32_t i = 0; i < cCount; ++i) {
    const auto& r = rows[size_t(i)];
    // Rows come back in ByID order, so row 0 must be ID 1.
    const int32_t id = i + 1;
    SCOPED_TRACE("ID " + std::to_string(id));
    EXPECT_EQ(zvStringToUtf8(ValueOf(target, r, 0).ToString()), std::to_string(id));
    EXPECT_EQ(zvStringToUtf8(ValueOf(target, r, 1).ToString()), std::to_string(id * 1000 + 7));
    std::u16string name = zvRrName(id);
    std::replace(name.begin(), name.end(), u'\u00A5', u'?');
    EXPECT_EQ(ValueOf(target, r, 2).ToString(), name);
    uint8_t bcd[64] = {};
    bool isNull = true;
    // Read as raw BCD bytes to check the stored digits. The fraction 0.125 is exact in a double
    // and fits the 4 decimals, so ID 1 reads "1.125" with no trailing zero.
    FieldsOf(target)->GetRecordField(3, r.data(), isNull, bcd);
    ASSERT_FALSE(isNull);
    EXPECT_EQ(zvBcdToText(zvBcdFromBytes(bcd, size_t(FieldsOf(target)->FieldDescriptor(3)->Length())), '.'),
              std::to_string(id) + ".125");
    // The wide memo is compared as UTF-16 bytes, two per character: "memo é 1" is 8 characters and
    // 16 bytes. A NULL memo must stay NULL, not become empty.
    const std::u16string memo = u"memo \u00E9 " + zvIntToDecStr(id);
    EXPECT_EQ(BlobOf(target, r, 4),
              id % 5 == 0 ? "<NULL>" : std::string(reinterpret_cast<const char*>(memo.data()), memo.size() * 2));
    EXPECT_EQ(BlobOf(target, r, 5), std::string(size_t(id) * 100, char(id)));
    // Restructure inserts without the cursor's own numbering, so these numbers come from the
    // mapping; they equal the IDs because the records are read in ID order.
    EXPECT_EQ(zvStringToUtf8(ValueOf(target, r, 6).ToString()), std::to_string(id));
    EXPECT_EQ(zvStringToUtf8(ValueOf(target, r, 7).ToString()), "3");
  }
  // The counter must stand at the last number given out, 40, so that a later insert does not
  // repeat one.
  EXPECT_EQ(target->sbcAutoIncGet(), uint32_t(cCount));
}
