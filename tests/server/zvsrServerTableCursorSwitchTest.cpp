// Switching the index of a table cursor on its current record, and setting a cursor to another cursor's record
// across indices, on a table with a unique and a duplicates index filled through RecordInsert.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrTableCursorFixture.h"

namespace {

using A = TzvSearchKeyAction;
using L = TzvLockType;
using P = TzvIndexPathPosition;
using R = TzvPosnOnRec;

// Index numbers of the table below: ById (unique), Names (Name, duplicates).
constexpr int32_t cNames = 2;
constexpr int32_t cNoIndex = -1;

// The records, in insertion (and so RefNr) order; Names orders them a: 20, 40; b: 10, 30; c: 50.
const std::vector<std::pair<int32_t, std::string>> cRows = {{10, "b"}, {20, "a"}, {30, "b"}, {40, "a"}, {50, "c"}};

// Refuses its content lock with FailWith once Passes requests went through.
class TzvRefusingTableCursor : public TzvGrantingTableCursor {
public:
  using TzvGrantingTableCursor::TzvGrantingTableCursor;
  TzvResult sbcBeginContentLock(bool aExclusive, bool aConditional, bool aInternal) override {
    if (FailWith != 0 && Passes-- <= 0) return FailWith;
    return TzvGrantingTableCursor::sbcBeginContentLock(aExclusive, aConditional, aInternal);
  }
  TzvResult FailWith = 0;
  int32_t Passes = 0;
};

class TableCursorSwitch : public TzvTableCursorFixture {
protected:
  TzvServerRootTable* CreateMainTable() override {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    TzvIndexDescriptor* names = dict->IndicesDescriptor()->AddIndex(u"Names", 0, TzvIndexDups::idAll);
    static_cast<TzvCompKeyDescriptor*>(names->KeyDescriptor())->Add(u"Name");
    dict->IndicesDescriptor()->SetDefaultIndex(cById);
    TzvResult r = -1;
    TzvServerRootTable* t = H.CreateTable(u"Orders", dict.get(), {}, TzvTableScope::tsPersistent, &r);
    EXPECT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    return t;
  }
  void SetUp() override {
    TzvTableCursorFixture::SetUp();
    zvRequestDeadline().Deadline = zvcNoDeadline;
    TzvGrantingTableCursor* c = OpenOn(cById);
    for (const auto& [id, name] : cRows) {
      std::vector<uint8_t> r = zvTestCursorRecord(table, id, name);
      ASSERT_EQ(c->RecordInsert(L::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
    }
  }
  void TearDown() override {
    zvRequestDeadline().Deadline = 0;
    TzvTableCursorFixture::TearDown();
  }

  TzvGrantingTableCursor* OpenOn(int32_t aIndex) {
    auto* c = Open<TzvGrantingTableCursor>(nullptr, u"", cById);
    EXPECT_EQ(c->SwitchToIndex(u"", aIndex, R::porFalse), 0);
    return c;
  }
  std::vector<uint8_t> Buffer() const {
    return std::vector<uint8_t>(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 4);
  }
  static int32_t IdOf(const std::vector<uint8_t>& aRecord) {
    int32_t id = 0;
    std::memcpy(&id, aRecord.data(), 4); // ID is the first field
    return id;
  }
  // Reads forward from the start of the cursor's index until aId has been read (the cursor is then on it).
  void GoTo(TzvServerTableCursor* aCursor, int32_t aId) {
    std::vector<uint8_t> b = Buffer();
    aCursor->SetToBegin();
    while (aCursor->RecordGetNext(L::zvltNoLock, b.data()) == 0)
      if (IdOf(b) == aId) return;
    ADD_FAILURE() << "record " << aId << " not found";
  }
  // The current record's ID, or -code when the read fails.
  int32_t Current(TzvServerTableCursor* aCursor) {
    std::vector<uint8_t> b = Buffer();
    const TzvResult r = aCursor->RecordGet(L::zvltNoLock, b.data());
    return r == 0 ? IdOf(b) : -static_cast<int32_t>(r);
  }
  // The IDs read forward from the current position until the first failure.
  std::vector<int32_t> Rest(TzvServerTableCursor* aCursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> b = Buffer();
    while (aCursor->RecordGetNext(L::zvltNoLock, b.data()) == 0) ids.push_back(IdOf(b));
    return ids;
  }
  static int32_t IndexOf(TzvServerTableCursor* aCursor) {
    int32_t id = -2;
    EXPECT_EQ(aCursor->GetIndexID(id), 0);
    return id;
  }
  // Limits aCursor (on Names) to the names aLow .. aHigh, both inclusive.
  void NameRange(TzvServerTableCursor* aCursor, const std::string& aLow, const std::string& aHigh) {
    std::vector<uint8_t> low = zvTestCursorRecord(table, 0, aLow), high = zvTestCursorRecord(table, 0, aHigh);
    ASSERT_EQ(aCursor->RangeSet(0, 0, false, low.data(), true, 0, 0, false, high.data(), true), 0);
  }
};

// ---- switching on the current record ---------------------------------------------------------------------------

TEST_F(TableCursorSwitch, KeepingTheRecordLandsOnItInTheNewIndex) {
  struct Case {
    const char* name;
    int32_t from, to, id;
    std::vector<int32_t> rest; // read forward after the switch
  };
  const Case cases[] = {
      {"unique to duplicates, first of equal names", cById, cNames, 10, {30, 50}},
      {"unique to duplicates, second of equal names", cById, cNames, 30, {50}},
      {"unique to duplicates, last key", cById, cNames, 50, {}},
      {"duplicates to unique", cNames, cById, 40, {50}},
      {"duplicates to unique, first key", cNames, cById, 10, {20, 30, 40, 50}},
      {"record order to duplicates", cNoIndex, cNames, 20, {40, 10, 30, 50}},
      {"duplicates to record order", cNames, cNoIndex, 30, {40, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzvServerTableCursor* cursor = OpenOn(c.from);
    GoTo(cursor, c.id);
    for (R mode : {R::porTrue, R::porTry}) {
      ASSERT_EQ(cursor->SwitchToIndex(u"", c.to, mode), 0) << zvStringToUtf8(LastMessage());
      EXPECT_EQ(IndexOf(cursor), c.to);
      EXPECT_EQ(Current(cursor), c.id);
      // Back again, so the second mode starts from the same record on the first index.
      ASSERT_EQ(cursor->SwitchToIndex(u"", c.from, R::porTrue), 0);
      EXPECT_EQ(Current(cursor), c.id);
      ASSERT_EQ(cursor->SwitchToIndex(u"", c.to, mode), 0);
    }
    EXPECT_EQ(Rest(cursor), c.rest);
  }
}

TEST_F(TableCursorSwitch, OffARecordTryGivesUpAndTrueAnswersTheRead) {
  struct Case {
    const char* name;
    std::function<void(TzvServerTableCursor*)> place; // puts the cursor (on ById) off a record
    TzvResult read;                                    // what RecordGet then answers
  };
  const Case cases[] = {
      {"at the beginning", [](TzvServerTableCursor* c) { c->SetToBegin(); }, zvrcBeginningOfTable},
      {"at the end", [](TzvServerTableCursor* c) { c->SetToEnd(); }, zvrcEndOfTable},
      {"on a crack",
       [this](TzvServerTableCursor* c) {
         std::vector<uint8_t> key = zvTestCursorRecord(table, 25);
         EXPECT_EQ(c->SetToKey(A::skaGreaterEqual, 0, 0, false, key.data()), 0);
       },
       zvrcNoCurrentRecord},
      {"on a record it deleted",
       [this](TzvServerTableCursor* c) {
         GoTo(c, 30);
         std::vector<uint8_t> b = Buffer();
         ASSERT_EQ(c->RecordDelete(b.data(), 0), 0) << zvStringToUtf8(LastMessage());
       },
       zvrcRecordDeleted},
      {"on a record another cursor deleted",
       [this](TzvServerTableCursor* c) {
         GoTo(c, 40);
         TzvServerTableCursor* other = OpenOn(cById);
         GoTo(other, 40);
         std::vector<uint8_t> b = Buffer();
         ASSERT_EQ(other->RecordDelete(b.data(), 0), 0) << zvStringToUtf8(LastMessage());
       },
       zvrcRecordDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzvServerTableCursor* cursor = OpenOn(cById);
    c.place(cursor);
    EXPECT_EQ(Current(cursor), -c.read);
    // Keeping the record fails with the read's answer and leaves the cursor where it was.
    EXPECT_EQ(cursor->SwitchToIndex(u"", cNames, R::porTrue), zvrcNoCurrentRecord);
    EXPECT_EQ(IndexOf(cursor), cById);
    EXPECT_EQ(Current(cursor), -c.read) << "the failed switch kept the position";
    // Trying forgives it: the new index from its start.
    ASSERT_EQ(cursor->SwitchToIndex(u"", cNames, R::porTry), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(IndexOf(cursor), cNames);
    EXPECT_EQ(cursor->sbcGetPosition(), P::ippBof);
    TzvServerTableCursor* fresh = OpenOn(cNames);
    EXPECT_EQ(Rest(cursor), Rest(fresh));
  }
}

TEST_F(TableCursorSwitch, LockFailuresAreNeverForgiven) {
  struct Case {
    const char* name;
    TzvResult refusal;
    int32_t passes; // content locks granted before the refusal
    TzvResult onTrue, onTry;
  };
  const Case cases[] = {
      {"reading the record: lock refused", zvrcConflictingLock, 0, zvrcConflictingLock, zvrcConflictingLock},
      {"reading the record: timed out", zvrcTimeout, 0, zvrcTimeout, zvrcTimeout},
      {"reading the record: other failure", zvrcTableReadOnly, 0, zvrcNoCurrentRecord, 0},
      {"validating the new path: lock refused", zvrcConflictingLock, 1, zvrcConflictingLock,
       zvrcConflictingLock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (R mode : {R::porTrue, R::porTry}) {
      auto* cursor = Open<TzvRefusingTableCursor>(nullptr, u"", cById);
      GoTo(cursor, 30);
      cursor->FailWith = c.refusal;
      cursor->Passes = c.passes;
      const TzvResult expected = mode == R::porTrue ? c.onTrue : c.onTry;
      EXPECT_EQ(cursor->SwitchToIndex(u"", cNames, mode), expected);
      cursor->FailWith = 0;
      if (expected != 0) {
        EXPECT_EQ(IndexOf(cursor), cById);
        EXPECT_EQ(Current(cursor), 30) << "the failed switch kept the record";
      } else {
        EXPECT_EQ(IndexOf(cursor), cNames);
        EXPECT_EQ(cursor->sbcGetPosition(), P::ippBof);
      }
    }
  }
}

TEST_F(TableCursorSwitch, AFailedSwitchKeepsIndexPathAndRange) {
  struct Case {
    const char* name;
    TzvString index;
    int32_t number;
    R mode;
    TzvResult result;
  };
  const Case cases[] = {
      {"unknown name", u"Nowhere", -1, R::porTrue, zvrcIndexNotFound},
      {"number past the last index", u"", 3, R::porTry, zvrcIndexNotFound},
      {"number below no index", u"", -2, R::porFalse, zvrcIndexNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzvServerTableCursor* cursor = OpenOn(cNames);
    NameRange(cursor, "a", "b");
    GoTo(cursor, 10);
    EXPECT_EQ(cursor->SwitchToIndex(c.index, c.number, c.mode), c.result);
    EXPECT_EQ(IndexOf(cursor), cNames);
    EXPECT_EQ(Current(cursor), 10);
    EXPECT_EQ(Rest(cursor), (std::vector<int32_t>{30})) << "the range still ends after the names b";
  }
  // A switch that could not keep the record keeps the range too.
  TzvServerTableCursor* cursor = OpenOn(cNames);
  NameRange(cursor, "b", "b");
  cursor->SetToEnd();
  EXPECT_EQ(cursor->SwitchToIndex(u"", cById, R::porTrue), zvrcNoCurrentRecord);
  cursor->SetToBegin();
  EXPECT_EQ(Rest(cursor), (std::vector<int32_t>{10, 30}));
}

TEST_F(TableCursorSwitch, ASuccessfulSwitchDropsTheRange) {
  TzvServerTableCursor* cursor = OpenOn(cNames);
  NameRange(cursor, "b", "b");
  GoTo(cursor, 30);
  ASSERT_EQ(cursor->SwitchToIndex(u"", cById, R::porTrue), 0);
  EXPECT_EQ(Current(cursor), 30);
  EXPECT_EQ(Rest(cursor), (std::vector<int32_t>{40, 50}));
}

// A cursor taking back the index it left keeps that index's path and key buffers (the statement road switches to a
// key and back to record order on every execution): each return must behave as a fresh switch, whatever the cursor
// did there before and whatever another cursor changed meanwhile.
TEST_F(TableCursorSwitch, AnIndexTakenBackStartsAsNewAfterEveryRoundTrip) {
  TzvServerTableCursor* cursor = OpenOn(cNames);
  TzvServerTableCursor* other = OpenOn(cById);
  std::vector<uint8_t> b = Buffer();
  for (int32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Leave Names with a range, a position found by key and the key buffers used.
    NameRange(cursor, "b", "b");
    std::vector<uint8_t> key = zvTestCursorRecord(table, 0, "b");
    ASSERT_EQ(cursor->RecordGetForKey(1, 0, false, key.data(), b.data(), true, true), 0);
    EXPECT_EQ(IdOf(b), round == 0 ? 10 : 30);
    ASSERT_EQ(cursor->SwitchToIndex(u"", round == 1 ? cNoIndex : cById, R::porFalse), 0);
    EXPECT_EQ(cursor->sbcGetPosition(), P::ippBof);
    // Meanwhile another cursor changes what Names holds: the record found above goes away once.
    if (round == 0) {
      GoTo(other, 10);
      ASSERT_EQ(other->RecordDelete(b.data(), 0), 0) << zvStringToUtf8(LastMessage());
    }
    std::vector<uint8_t> added = zvTestCursorRecord(table, 60 + round, "a");
    ASSERT_EQ(other->RecordInsert(L::zvltNoLock, added.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
    // Back on Names: no range, at the beginning, every record in name order.
    ASSERT_EQ(cursor->SwitchToIndex(u"", cNames, R::porFalse), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(cursor->sbcGetPosition(), P::ippBof);
    // Equal names in record-number order: 60 took the number that 10 freed.
    std::vector<int32_t> expected = {60, 20, 40};
    for (int32_t r = 1; r <= round; ++r) expected.push_back(60 + r);
    expected.insert(expected.end(), {30, 50});
    EXPECT_EQ(Rest(cursor), expected);
    // Keeping the record across a round trip lands on it, and a change through the cursor goes through.
    GoTo(cursor, 30);
    ASSERT_EQ(cursor->SwitchToIndex(u"", cById, R::porTrue), 0);
    ASSERT_EQ(cursor->SwitchToIndex(u"", cNames, R::porTrue), 0);
    EXPECT_EQ(Current(cursor), 30);
    std::vector<uint8_t> changed = zvTestCursorRecord(table, 30, "b");
    ASSERT_EQ(cursor->RecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(Current(cursor), 30);
  }
}

// ---- setting to another cursor ---------------------------------------------------------------------------------

TEST_F(TableCursorSwitch, SetToCursorLandsOnTheSameRecordAcrossIndices) {
  struct Case {
    const char* name;
    int32_t source, target, id;
    std::vector<int32_t> rest; // read forward on the target afterwards
  };
  const Case cases[] = {
      {"unique to duplicates, first of equal names", cById, cNames, 10, {30, 50}},
      {"unique to duplicates, second of equal names", cById, cNames, 30, {50}},
      {"unique to duplicates, second of the first names", cById, cNames, 40, {10, 30, 50}},
      {"duplicates to unique", cNames, cById, 20, {30, 40, 50}},
      {"record order to duplicates", cNoIndex, cNames, 20, {40, 10, 30, 50}},
      {"duplicates to record order", cNames, cNoIndex, 40, {50}},
      {"same index", cNames, cNames, 30, {50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzvServerTableCursor* source = OpenOn(c.source);
    GoTo(source, c.id);
    TzvServerTableCursor* target = OpenOn(c.target);
    ASSERT_EQ(target->SetToCursor(source), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(Current(target), c.id);
    EXPECT_EQ(Rest(target), c.rest);
    EXPECT_EQ(Current(source), c.id) << "the source cursor did not move";
  }
}

TEST_F(TableCursorSwitch, SetToCursorKeepsToTheTargetsRange) {
  struct Case {
    const char* name;
    int32_t id;
    std::string low, high;
    TzvIndexPathPosition position;
    std::vector<int32_t> rest;
  };
  const Case cases[] = {
      {"record inside the range", 30, "b", "b", P::ippOnKey, {}},
      {"record before the range", 20, "b", "c", P::ippBof, {10, 30, 50}},
      {"record after the range", 50, "a", "b", P::ippEof, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TzvServerTableCursor* source = OpenOn(cById);
    GoTo(source, c.id);
    TzvServerTableCursor* target = OpenOn(cNames);
    NameRange(target, c.low, c.high);
    ASSERT_EQ(target->SetToCursor(source), 0) << zvStringToUtf8(LastMessage());
    EXPECT_EQ(target->sbcGetPosition(), c.position);
    if (c.position == P::ippBof) {
      EXPECT_EQ(Current(target), -zvrcBeginningOfTable);
    } else if (c.position == P::ippEof) {
      EXPECT_EQ(Current(target), -zvrcEndOfTable);
    }
    EXPECT_EQ(Rest(target), c.rest);
  }
}

TEST_F(TableCursorSwitch, SetToCursorOffARecordKeepsThePosition) {
  for (bool atEnd : {false, true}) {
    SCOPED_TRACE(atEnd ? "source at the end" : "source at the beginning");
    TzvServerTableCursor* source = OpenOn(cById);
    atEnd ? source->SetToEnd() : source->SetToBegin();
    TzvServerTableCursor* target = OpenOn(cNames);
    GoTo(target, 10);
    EXPECT_NE(target->SetToCursor(source), 0);
    EXPECT_EQ(Current(target), 10);
  }
}

} // namespace
