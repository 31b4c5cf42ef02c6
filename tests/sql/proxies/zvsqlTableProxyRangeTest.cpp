// Key ranges of the table proxy against real B*-tree indices and a model of the rows, walked by Next and by
// Iterate both ways, copying and in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "zvsdCursor.h"
#include "zvsqlExceptions.h"
#include "zvsqlProxyExceptions.h"
#include "zvsqlProxyFixture.h"

namespace {

using RangeRow = std::pair<int32_t, std::string>; // ID, Name

// Rows ID k / 3 with Name "n" + k mod 3 for k in 0 .. 29 (three rows per ID); indices ByID and ByIdName.
class TableRangeFixture : public SqlProxyFixture {
protected:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    // The last argument lets the index hold duplicate keys, as it must here: three rows share each
    // ID.
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByID", 0, true)->KeyDescriptor())
        ->Add(0);
    auto* two = static_cast<TzvCompKeyDescriptor*>(
        dict.EnsureIndicesDescriptor()->AddIndex(u"ByIdName", 0, true)->KeyDescriptor());
    two->Add(0);
    two->Add(1);
    ASSERT_EQ(Db->TableBuild(false, u"R", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Proxy = NewProxy();
    Table.reset(Proxy->TableByName(nullptr, u"", u"R", u"", TzvSqlOpenmode::somWriteShared, true, u""));
    // Posts from k = 29 (ID 9, "n2") down to k = 0 (ID 0, "n0"), so record order is the reverse of
    // key order and a walk that ignored the active index would not match Model.
    for (int32_t k = 29; k >= 0; --k) {
      Table->Insert();
      const int32_t id = k / 3;
      Table->FieldsDescriptor()->SetRecordField(0, Table->RecordBuffer(), &id);
      Table->Cursor()->SetFieldAsVariant(Table->RecordBuffer(), 1, TzvVariant(zvUtf8ToString("n" + std::to_string(k % 3))));
      ASSERT_EQ(Table->Post(false), 0);
      Model.emplace_back(id, "n" + std::to_string(k % 3));
    }
    // Pairs compare by ID and then by Name, the segment order of ByIdName, so a walk on that index
    // can be compared with Model without sorting.
    std::sort(Model.begin(), Model.end());
  }
  void TearDown() override {
    // Releases the table before the base fixture tears down; as a member it would otherwise live
    // until the fixture object itself is destroyed, after TearDown.
    Table.reset();
    SqlProxyFixture::TearDown();
  }
  // Asks for RecordBuffer() afresh at each call, so it also works inside an Iterate that does not
  // copy, when the proxy may be reading into another buffer than its own.
  RangeRow Current() const {
    int32_t id = 0;
    bool isNull = false;
    Table->FieldsDescriptor()->GetRecordField(0, Table->RecordBuffer(), isNull, &id);
    const TzvVariant name = Table->Cursor()->GetFieldAsVariant(Table->RecordBuffer(), 1);
    return {id, zvStringToUtf8(name.ToString())};
  }
  std::vector<RangeRow> Walk() {
    std::vector<RangeRow> rows;
    for (bool ok = Table->First(); ok; ok = Table->Next()) rows.push_back(Current());
    return rows;
  }
  std::vector<RangeRow> Where(const std::function<bool(const RangeRow&)>& aKeep) const {
    std::vector<RangeRow> rows;
    for (const RangeRow& r : Model)
      if (aKeep(r)) rows.push_back(r);
    return rows;
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  SqlTableRef Table;
  std::vector<RangeRow> Model;
};

TEST_F(TableRangeFixture, RangesAgainstTheModel) {
  Table->SetIndex(u"ByIdName");
  EXPECT_EQ(Table->GetSegments(), 2);
  EXPECT_EQ(Walk(), Model);
  const TzvVariant none; // unassigned
  const TzvVariant null = TzvVariant::Null();
  // One range: LowCount and HighCount say how many leading values of Low and High take part, and
  // Keep states the same range as a test on a model row.
  struct Case {
    const char* What;
    std::vector<TzvVariant> Low, High;
    int32_t LowCount, HighCount;
    bool InclLow, InclHigh;
    std::function<bool(const RangeRow&)> Keep;
  };
  // With one segment, open ends at 3 and 5 drop all six rows of those IDs and leave the three of
  // ID 4. With both segments, (3, "n1") to (5, "n1") keeps seven rows: two of ID 3, three of ID 4
  // and two of ID 5.
  const std::vector<Case> cases = {
      {"closed", {TzvVariant(int32_t(3))}, {TzvVariant(int32_t(5))}, 1, 1, true, true,
       [](const RangeRow& r) { return r.first >= 3 && r.first <= 5; }},
      {"open ends", {TzvVariant(int32_t(3))}, {TzvVariant(int32_t(5))}, 1, 1, false, false,
       [](const RangeRow& r) { return r.first == 4; }},
      {"counts above the segments are capped", {TzvVariant(int32_t(3)), TzvVariant(u"n1")},
       {TzvVariant(int32_t(5)), TzvVariant(u"n1")}, 9, 9, true, true,
       [](const RangeRow& r) { return r >= RangeRow(3, "n1") && r <= RangeRow(5, "n1"); }},
      {"unassigned trailing high value keeps every row of the leading value", {TzvVariant(int32_t(4)), TzvVariant(u"n1")},
       {TzvVariant(int32_t(4)), none}, 2, 2, true, true,
       [](const RangeRow& r) { return r.first == 4 && r.second >= "n1"; }},
      {"trailing NULL high value dropped as well", {TzvVariant(int32_t(4)), none}, {TzvVariant(int32_t(6)), null}, 2, 2,
       true, true, [](const RangeRow& r) { return r.first >= 4 && r.first <= 6; }},
      {"an unassigned first value leaves the side open", {none, none}, {TzvVariant(int32_t(1)), none}, 2, 2, true, true,
       [](const RangeRow& r) { return r.first <= 1; }},
      {"both sides open", {none}, {none}, 1, 1, true, true, [](const RangeRow&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Table->SetRange(c.Low, c.High, c.LowCount, c.HighCount, c.InclLow, c.InclHigh, 0);
    EXPECT_FALSE(Table->InSetRange());
    const std::vector<RangeRow> want = Where(c.Keep);
    EXPECT_EQ(Walk(), want);
    // Iterate forwards and backwards, copying and in place.
    for (bool backward : {false, true})
      for (bool copy : {true, false}) {
        std::vector<RangeRow> seen;
        std::vector<TzvRefNr> ids;
        Table->Iterate(
            [&](void*) {
              seen.push_back(Current());
              ids.push_back(Table->GetCurrentRecordID());
              return true;
            },
            nullptr, backward, copy);
        // A backward walk is turned round to be compared with the same rows; ids is reversed along
        // with seen so that ids[i] still belongs to seen[i].
        if (backward) std::reverse(seen.begin(), seen.end());
        if (backward) std::reverse(ids.begin(), ids.end());
        EXPECT_EQ(seen, want) << "backward " << backward << " copy " << copy;
        // The record id the walk answers names the row it stands on.
        for (size_t i = 0; i < ids.size(); ++i) {
          ASSERT_EQ(Table->GetRecordByIDDirect(ids[i]), 0);
          EXPECT_EQ(Current(), seen[i]) << "row " << i;
        }
        EXPECT_EQ(Table->RecordBuffer(), Table->RecordBufferOrg());
        // NoRecord is still expected to be set although the direct reads above have just filled
        // the buffer, so the flag does not tell whether the buffer holds a row.
        EXPECT_TRUE(Table->NoRecord);
      }
    Table->ClearRange();
  }
  EXPECT_EQ(Walk(), Model) << "ClearRange";
}

TEST_F(TableRangeFixture, SetRange1PartialLengthAndStops) {
  Table->SetIndex(u"ByID");
  Table->SetRange1(TzvVariant(int32_t(7)));
  // ID 7 comes from k = 23, 22, 21, posted in that order, so ByID yields "n2", "n1", "n0" and the
  // rows need sorting to match Where().
  std::vector<RangeRow> sevens = Walk(); // equal keys come in insertion order
  std::sort(sevens.begin(), sevens.end());
  EXPECT_EQ(sevens, Where([](const RangeRow& r) { return r.first == 7; }));
  Table->ClearRange();

  // A partial value on the string segment after the full ID.
  Table->SetIndex(u"ByIdName");
  // The counts cover the ID alone and the last argument takes one character of the next value;
  // since every name starts with "n", the three rows of ID 2 remain.
  Table->SetRange({TzvVariant(int32_t(2)), TzvVariant(u"n")}, {TzvVariant(int32_t(2)), TzvVariant(u"n")}, 1, 1, true,
                  true, 1);
  EXPECT_EQ(Walk(), Where([](const RangeRow& r) { return r.first == 2; }));
  Table->ClearRange();

  // An iterator that stops, and one that raises: the own buffer comes back in both cases.
  int calls = 0;
  // The first three calls return true and the fourth returns false, which ends the walk there with
  // 26 of the thirty rows unread.
  Table->Iterate([&](void*) { return ++calls < 4; }, nullptr, false, false);
  EXPECT_EQ(calls, 4);
  EXPECT_THROW(Table->Iterate([&](void*) -> bool { throw EzvInternalSQLException(u"stop"); }, nullptr, true, false),
               EzvInternalSQLException);
  EXPECT_EQ(Table->RecordBuffer(), Table->RecordBufferOrg());

  // The index walk sees every key with its record id.
  std::vector<TzvRefNr> ids;
  // The range was cleared above, so one call per row is expected, thirty in all.
  Table->IterateIndex([&](void*, TzvRefNr aId, PzvKeyBuffer) { ids.push_back(aId); return true; }, nullptr);
  EXPECT_EQ(ids.size(), Model.size());
  EXPECT_NE(ids.front(), 0);
}

} // namespace
