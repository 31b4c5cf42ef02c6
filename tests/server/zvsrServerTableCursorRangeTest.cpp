/*
 * Checks where zvCompareKeyToRange places a key relative to a range: -1 below the start, 0 inside,
 * 1 above the end. The fixture builds a composite key of a number and a short text over a test
 * table, and one key engine makes both the bounds and the probe keys from records. A table of
 * cases then varies how much of each bound takes part in the compare and whether the bound itself
 * belongs to the range.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zvsdDictionaryRegistration.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngine.h"
#include "zvsdKeyTestTable.h"
#include "zvsrServerTableCursor.h"

namespace {

// A bound as the test writes it: the key (number, text), field count, partial length, inclusive or not.
struct TBound {
  int32_t Number;
  const char* Text;
  int32_t FieldCount;
  int32_t Partial;
  bool Inclusive;
};

class ServerTableCursorRangeTest : public ::testing::Test {
protected:
  // Runs before the first fixture object, and so its table member, is constructed.
  static void SetUpTestSuite() { zvsdRegisterDictionaryClasses(); }
  static void TearDownTestSuite() { zvsdUnregisterDictionaryClasses(); }

  void SetUp() override {
    number = table.Field(u"N", TzvFieldType::zvtInt32)->Number();
    text = table.Field(u"T", TzvFieldType::zvtShortString, 10)->Number();
    key = new TzvCompKeyDescriptor(&table);
    // The order of the Add calls is the compare order: the number decides first, the text only
    // between equal numbers.
    key->Add(number);
    key->Add(text);
    engine = TzvBaseKeyEngine::CreateFor(key);
  }
  void TearDown() override {
    // Teardown runs against the order of creation: the engine must still exist to free its keys,
    // and the descriptor it was created for goes last.
    for (PzvKeyBuffer& k : built)
      engine->FreeKey(k);
    zvFreeAndNil(engine);
    zvFreeAndNil(key);
  }

  // The fixture owns the returned key and frees it in TearDown, so callers must not free it.
  PzvKeyBuffer KeyOf(int32_t aNumber, const char* aText) {
    std::vector<uint8_t> record(static_cast<size_t>(table.Fields->RecordLength()) + 4);
    table.Fields->InitRecord(record.data());
    table.Fields->SetRecordField(number, record.data(), &aNumber);
    // A length byte followed by at most 10 characters, the length of field T: "bz" is stored as 2,
    // 'b', 'z'. Longer texts do not fit.
    uint8_t shortString[11] = {};
    shortString[0] = static_cast<uint8_t>(std::strlen(aText));
    std::memcpy(shortString + 1, aText, std::strlen(aText));
    table.Fields->SetRecordField(text, record.data(), shortString);
    // Stored before BuildKey, so the key is freed even if building it fails.
    built.push_back(engine->AllocKey());
    EXPECT_EQ(engine->BuildKey(record.data(), built.back(), 0, true), 0);
    return built.back();
  }
  TzvRangeInfo Bound(const std::optional<TBound>& aBound) {
    TzvRangeInfo r;
    // A missing bound stays default-constructed, without riValid, which leaves that side of the
    // range open.
    if (!aBound) return r;
    r.riKey = KeyOf(aBound->Number, aBound->Text);
    r.riFieldCount = aBound->FieldCount;
    r.riPartitial = aBound->Partial;
    r.riExclusive = !aBound->Inclusive;
    r.riValid = true;
    return r;
  }

  TzvKeyTestTable table;
  int32_t number = 0, text = 0;
  TzvCompKeyDescriptor* key = nullptr;
  TzvBaseKeyEngine* engine = nullptr;
  std::vector<PzvKeyBuffer> built;
};

TEST_F(ServerTableCursorRangeTest, KeysAgainstInclusiveAndExclusiveBounds) {
  struct Case {
    const char* Name;
    std::optional<TBound> Start, End;
    int32_t Number;
    const char* Text;
    int32_t Expected;
  };
  // Field count 0 compares the whole key, so (2, "bz") lies above (2, "b").
  const TBound from2b{2, "b", 0, 0, true}, after2b{2, "b", 0, 0, false};
  const TBound to2b{2, "b", 0, 0, true}, before2b{2, "b", 0, 0, false};
  // With one field only the number counts and the bound's text is ignored: (2, "zzzz") is still
  // inside an inclusive end at (2, "zzz").
  const TBound from2{2, "", 1, 0, true}, after2{2, "", 1, 0, false}, to2{2, "zzz", 1, 0, true};
  // One whole field plus one character of the next: "bzz" equals the bound "b", giving 0 when
  // inclusive and 1 when exclusive, while "c" is above both.
  const TBound toPrefixB{2, "b", 1, 1, true}, beforePrefixB{2, "b", 1, 1, false};
  const std::vector<Case> cases = {
      {"open range", std::nullopt, std::nullopt, 1, "a", 0},
      {"below an inclusive start", from2b, std::nullopt, 2, "ab", -1},
      {"on an inclusive start", from2b, std::nullopt, 2, "b", 0},
      {"above an inclusive start", from2b, std::nullopt, 3, "a", 0},
      {"on an exclusive start", after2b, std::nullopt, 2, "b", -1},
      {"just above an exclusive start", after2b, std::nullopt, 2, "bz", 0},
      {"on an inclusive end", std::nullopt, to2b, 2, "b", 0},
      {"above an inclusive end", std::nullopt, to2b, 2, "bz", 1},
      {"on an exclusive end", std::nullopt, before2b, 2, "b", 1},
      {"below an exclusive end", std::nullopt, before2b, 2, "ab", 0},
      {"one-field start takes every second field", from2, std::nullopt, 2, "", 0},
      {"one-field start, lower first field", from2, std::nullopt, 1, "zzz", -1},
      {"one-field exclusive start excludes the whole prefix", after2, std::nullopt, 2, "zzz", -1},
      {"one-field exclusive start, next first field", after2, std::nullopt, 3, "", 0},
      {"one-field end takes the whole prefix", std::nullopt, to2, 2, "zzzz", 0},
      {"one-field end, next first field", std::nullopt, to2, 3, "", 1},
      {"partial end takes keys with that prefix", std::nullopt, toPrefixB, 2, "bzz", 0},
      {"partial end, next prefix", std::nullopt, toPrefixB, 2, "c", 1},
      {"exclusive partial end excludes the prefix", std::nullopt, beforePrefixB, 2, "bzz", 1},
      {"exclusive partial end, lower prefix", std::nullopt, beforePrefixB, 2, "az", 0},
      {"two-field end compares both fields", std::nullopt, TBound{2, "b", 2, 0, true}, 2, "bz", 1},
      {"exclusive partial start excludes the prefix", TBound{2, "b", 1, 1, false}, std::nullopt, 2, "bz", -1},
      {"exclusive partial start, next prefix", TBound{2, "b", 1, 1, false}, std::nullopt, 2, "c", 0},
      {"inside both", from2b, to2, 2, "c", 0},
      {"start wins below both", from2b, to2, 1, "z", -1},
      {"empty range: above the end", after2b, before2b, 2, "bz", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TzvRangeInfo start = Bound(c.Start), end = Bound(c.End);
    EXPECT_EQ(zvCompareKeyToRange(engine, start, end, KeyOf(c.Number, c.Text)), c.Expected);
  }
  // Without an index nothing is outside.
  const TzvRangeInfo start = Bound(from2b);
  // With an engine, (1, "a") would give -1 against this start at (2, "b").
  EXPECT_EQ(zvCompareKeyToRange(nullptr, start, TzvRangeInfo{}, KeyOf(1, "a")), 0);
}

} // namespace
