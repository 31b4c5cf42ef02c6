/*
 * Runs the engines that write default values into raw record buffers. A handler is created for a
 * field list and one side, client or server, and holds engines for the fields whose default
 * applies on that side; with no engines there is no handler. Its insert and modify calls go over a
 * record and fill fields according to their NULL state and the descriptor's settings. Fields with
 * defaults have to exist before the handler is created, and records are sized from the field list.
 * The clock and the engine registry are shared by the whole process, so a test that changes one
 * has to put it back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdDefaultValueEngine.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"
#include "zvsdKeyTestTable.h"

namespace {

// TestClock takes no arguments, so a test passes the time it should report through this variable.
TDateTime gClockValue = 0;
TDateTime TestClock() {
  return gClockValue;
}

class DefaultValueEngine : public ::testing::Test {
protected:
  // Runs after a test even when an assertion has ended it early, so a replaced clock cannot leak
  // into the next test.
  void TearDown() override { zvDefaultValueClock = &zvNow; }

  // The class reference and the cast both come from T, so unlike a helper that takes them
  // separately they cannot disagree.
  template <class T> T* AddDefault(TzvFieldDescriptor* aField) {
    return static_cast<T*>(aField->AddDefaultValue(&T::zvClassInfo));
  }
  // The descriptor is returned so that a caller can go on to change its settings in the same
  // expression.
  TzvConstDefaultValueDescriptor* AddConst(TzvFieldDescriptor* aField, int32_t aValue) {
    auto* d = AddDefault<TzvConstDefaultValueDescriptor>(aField);
    d->SetAsVariant(TzvVariant(aValue));
    return d;
  }
  // The buffer has the record length of this moment, so the fields it is meant to cover must be
  // added first. InitRecord leaves them NULL, which the cases for filling depend on.
  std::vector<uint8_t> NewRecord() {
    std::vector<uint8_t> record(static_cast<size_t>(table.Fields->RecordLength()));
    table.Fields->InitRecord(record.data());
    return record;
  }
  // Storing a value also ends the field's NULL state, so a default that only fills will then leave
  // it alone.
  void SetInt(std::vector<uint8_t>& aRecord, int32_t aField, int32_t aValue) {
    table.Fields->SetRecordField(aField, aRecord.data(), &aValue);
  }
  // -1 for NULL.
  int32_t IntOf(const std::vector<uint8_t>& aRecord, int32_t aField) {
    // NULL is tested first because the bytes of a NULL field can look like an ordinary 0. As -1 is
    // the answer for NULL, tests must not use it as a field value.
    if (table.Fields->IsRecordFieldNull(aField, aRecord.data())) return -1;
    int32_t v = 0;
    // The offset need not be aligned for an int32_t, so the bytes are copied rather than read
    // through a cast pointer.
    std::memcpy(&v, aRecord.data() + table.Fields->FieldDescriptor(aField)->Offset(), sizeof v);
    return v;
  }

  TzvKeyTestTable table;
};

TEST_F(DefaultValueEngine, HandlerIsNilWithoutEngines) {
  table.Field(u"Plain", TzvFieldType::zvtInt32);
  EXPECT_EQ(TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaServer, nullptr), nullptr);

  // The next-LSN class makes no engine, on either side.
  AddDefault<TzvNextLSNDefaultValueDescriptor>(table.Field(u"LSN", TzvFieldType::zvtInt64));
  EXPECT_EQ(TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaClient, nullptr), nullptr);
  EXPECT_EQ(TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaServer, nullptr), nullptr);

  // A default for the other side only gives no handler either.
  AddConst(table.Field(u"ServerOnly", TzvFieldType::zvtInt32), 4)->SetApplyAt(zvApplyAtServer);
  EXPECT_EQ(TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaClient, nullptr), nullptr);
  std::unique_ptr<TzvDefaultValueHandler> server(
      TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaServer, nullptr));
  ASSERT_NE(server, nullptr);
  // The table has grown step by step to three fields, and a handler looks at all of them. Only
  // ServerOnly yields an engine: Plain has no default and LSN makes none.
  EXPECT_EQ(server->EngineCount(), 1);
}

TEST_F(DefaultValueEngine, InsertAndModifyOrder) {
  AddConst(table.Field(u"Fill", TzvFieldType::zvtInt32), 5);
  AddConst(table.Field(u"Over", TzvFieldType::zvtInt32), 7)->SetOverwriteNonNull(true);
  auto* onModify = AddConst(table.Field(u"Modify", TzvFieldType::zvtInt32), 9);
  onModify->SetApplyOnInsert(false);
  onModify->SetApplyOnModify(true);
  std::unique_ptr<TzvDefaultValueHandler> handler(
      TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaClient, nullptr));
  ASSERT_NE(handler, nullptr);

  struct Case {
    int32_t fill, over, modify;  // before (-1 NULL)
    bool insert;
    int32_t wantFill, wantOver, wantModify;
  };
  // In the third row a modify leaves the NULL in Fill alone and sets Modify to 9. In the last row
  // Modify already holds 4 and its default does not overwrite, so it stays 4.
  const Case cases[] = {
      {-1, -1, -1, true, 5, 7, -1},  // NULL fields filled, modify-only default untouched
      {1, 1, 1, true, 1, 7, 1},      // a value is kept unless the default overwrites
      {-1, 2, -1, false, -1, 2, 9},  // on modify only the modify default runs
      {3, 2, 4, false, 3, 2, 4},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> record = NewRecord();
    // A negative value means that the field keeps the NULL it got from NewRecord.
    if (c.fill >= 0) SetInt(record, 0, c.fill);
    if (c.over >= 0) SetInt(record, 1, c.over);
    if (c.modify >= 0) SetInt(record, 2, c.modify);
    if (c.insert)
      handler->SetDefaultValuesInsert(record.data());
    else
      handler->SetDefaultValuesModify(record.data());
    EXPECT_EQ(IntOf(record, 0), c.wantFill);
    EXPECT_EQ(IntOf(record, 1), c.wantOver);
    EXPECT_EQ(IntOf(record, 2), c.wantModify);
  }
  // One field on demand; a field without an engine answers False and stays as it is.
  std::vector<uint8_t> record = NewRecord();
  // Field 2 has a default for modify only, yet it is applied although neither an insert nor a
  // modify is running: asking for one field goes past those two settings.
  EXPECT_TRUE(handler->SetDefaultValue(record.data(), 2));
  EXPECT_EQ(IntOf(record, 2), 9);
  // Added after the handler was created, this field gets number 3, for which the handler has no
  // engine.
  table.Field(u"None", TzvFieldType::zvtInt32);
  EXPECT_FALSE(handler->SetDefaultValue(record.data(), 3));
}

TEST_F(DefaultValueEngine, EngineAnsweringFalseLeavesFieldNullAndZeroed) {
  // A current-time default on an integer field (the descriptor's check refuses it; a dictionary that was never
  // checked still must not get bytes of the wrong shape).
  auto* d = AddDefault<TzvCurrentDateTimeDefaultValueDescriptor>(table.Field(u"Stamp", TzvFieldType::zvtInt32));
  // Without overwriting, the 77 stored below would be kept and the engine would never be asked for
  // a value.
  d->SetOverwriteNonNull(true);
  std::unique_ptr<TzvDefaultValueHandler> handler(
      TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaServer, nullptr));
  ASSERT_NE(handler, nullptr);
  std::vector<uint8_t> record = NewRecord();
  // A value other than 0 is needed, so that the zero bytes found afterwards must come from the
  // failed default.
  SetInt(record, 0, 77);
  handler->SetDefaultValuesInsert(record.data());
  EXPECT_TRUE(table.Fields->IsRecordFieldNull(0, record.data()));
  // IntOf would answer -1 for a NULL field, so the bytes are read directly. Starting from -1 makes
  // sure that the 0 comes from the record.
  int32_t raw = -1;
  std::memcpy(&raw, record.data() + table.Fields->FieldDescriptor(0)->Offset(), sizeof raw);
  EXPECT_EQ(raw, 0);
}

TEST_F(DefaultValueEngine, CurrentDateAndTimeFollowTheClock) {
  // A TDateTime counts days, with the time of day as the fraction, so the two parts can simply be
  // added.
  gClockValue = zvEncodeDate(2026, 12, 12) + zvEncodeTime(13, 14, 15, 678);
  zvDefaultValueClock = &TestClock;
  const int32_t day = 739962;  // 2026-12-12 counted from 0001-01-01 = 1
  // 13:14 is 794 minutes, with the seconds 47655 seconds, and with the milliseconds 47655678.
  const int32_t ms = ((13 * 60 + 14) * 60 + 15) * 1000 + 678;
  // The order matters: the reads below take the date from field 0, the time from field 1 and both
  // together from field 2. The type's number in the name keeps the names distinct.
  for (TzvFieldType type : {TzvFieldType::zvtDate, TzvFieldType::zvtTime, TzvFieldType::zvtDateTime})
    AddDefault<TzvCurrentDateTimeDefaultValueDescriptor>(table.Field(u"F" + zvIntToDecStr(static_cast<int>(type)), type));
  std::unique_ptr<TzvDefaultValueHandler> handler(
      TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaServer, nullptr));
  std::vector<uint8_t> record = NewRecord();
  handler->SetDefaultValuesInsert(record.data());
  int32_t date = 0, time = 0;
  double stamp = 0;
  std::memcpy(&date, record.data() + table.Fields->FieldDescriptor(0)->Offset(), 4);
  std::memcpy(&time, record.data() + table.Fields->FieldDescriptor(1)->Offset(), 4);
  std::memcpy(&stamp, record.data() + table.Fields->FieldDescriptor(2)->Offset(), 8);
  EXPECT_EQ(date, day);
  EXPECT_EQ(time, ms);
  // Date and time together are one count of milliseconds, here 63932764455678. A double holds
  // whole numbers of this size exactly, so comparing for equality works.
  EXPECT_EQ(stamp, static_cast<double>(day) * 86400000.0 + ms);

  // 23:59:59.9996 rounds into the next day.
  gClockValue = zvEncodeDate(2026, 12, 12) + (86400000.0 - 0.4) / 86400000.0;
  handler->SetDefaultValuesInsert(record.data());
  std::memcpy(&date, record.data() + table.Fields->FieldDescriptor(0)->Offset(), 4);
  std::memcpy(&time, record.data() + table.Fields->FieldDescriptor(1)->Offset(), 4);
  EXPECT_EQ(date, day);  // not NULL any more: the fill-only default does not run again
  gClockValue = zvEncodeDate(2026, 12, 12) + (86400000.0 - 0.4) / 86400000.0;
  // A new record is needed because its fields are NULL again, which lets the defaults run with the
  // later time.
  std::vector<uint8_t> fresh = NewRecord();
  handler->SetDefaultValuesInsert(fresh.data());
  std::memcpy(&date, fresh.data() + table.Fields->FieldDescriptor(0)->Offset(), 4);
  std::memcpy(&time, fresh.data() + table.Fields->FieldDescriptor(1)->Offset(), 4);
  // At 0.4 ms before midnight the time rounds to 86400000 ms, a full day. That has to carry into
  // the date, giving 739963 and time 0, not a time of 86400000 on the old day.
  EXPECT_EQ(date, day + 1);
  EXPECT_EQ(time, 0);
}

TEST_F(DefaultValueEngine, UserGuidAndEmpty) {
  TzvFreeGuard<TzvFakeServerEngine> engine;
  engine.Reset(new TzvFakeServerEngine());
  TzvFakeSession* session = zvOpenFakeSession(*engine, u"Alice");
  // The cursor gets this dictionary by address, so it must live until the session is closed at the
  // end of the test.
  TzvDataDictionary cursorTable;
  zvBuildFakeCursorTable(cursorTable);
  auto* cursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(), &cursorTable, 0);

  AddDefault<TzvCurrentUserDefaultValueDescriptor>(table.Field(u"User", TzvFieldType::zvtWideString, 10));
  AddDefault<TzvAutoGuidDefaultValueDescriptor>(table.Field(u"Guid", TzvFieldType::zvtGuid));
  AddDefault<TzvEmptyDefaultValueDescriptor>(table.Field(u"Text", TzvFieldType::zvtShortString, 8));
  {
    // The user name is reached through the cursor, which belongs to a database of Alice's session;
    // the other tests need no session and pass nullptr. The inner block destroys the handler
    // before the session closes, so it does not outlive the cursor it was given.
    std::unique_ptr<TzvDefaultValueHandler> handler(
        TzvDefaultValueHandler::CreateFor(table.Fields, TzvApplyAt::aaServer, cursor));
    ASSERT_NE(handler, nullptr);
    std::vector<uint8_t> first = NewRecord(), second = NewRecord();
    handler->SetDefaultValuesInsert(first.data());
    handler->SetDefaultValuesInsert(second.data());

    EXPECT_EQ(table.Fields->fsdGetFieldByIndexAsVariant(first.data(), 0).ToString(), u"Alice");
    const uint8_t* g1 = first.data() + table.Fields->FieldDescriptor(1)->Offset();
    const uint8_t* g2 = second.data() + table.Fields->FieldDescriptor(1)->Offset();
    EXPECT_FALSE(table.Fields->IsRecordFieldNull(1, first.data()));
    // Both records went through one handler, so differing bytes show that a GUID is made for each
    // record and not once per engine.
    EXPECT_NE(std::memcmp(g1, g2, 16), 0);
    EXPECT_NE(std::vector<uint8_t>(g1, g1 + 16), std::vector<uint8_t>(16, 0));
    // The empty default leaves a non-NULL, zero-filled value.
    EXPECT_FALSE(table.Fields->IsRecordFieldNull(2, first.data()));
    const uint8_t* text = first.data() + table.Fields->FieldDescriptor(2)->Offset();
    EXPECT_EQ(std::vector<uint8_t>(text, text + table.Fields->FieldDescriptor(2)->Length()),
              std::vector<uint8_t>(static_cast<size_t>(table.Fields->FieldDescriptor(2)->Length()), 0));
  }
  session->Close();
}

TEST_F(DefaultValueEngine, MissingEngineClassRaises15503) {
  auto* d = AddConst(table.Field(u"F", TzvFieldType::zvtInt32), 1);
  // The registry is global, so the class is put back right after the call and before the first
  // expectation. zvRaisedBy catches the exception, which lets execution reach that line.
  TzvBaseRegisterableEngine::UnregisterEngine(&TzvConstDefaultValueEngine::zvClassInfo);
  // The delete only matters if nothing is raised: it then frees the engine that was created.
  const TzvRaisedInfo r = zvRaisedBy([&] { delete TzvBaseDefaultValueEngine::CreateFor(d, nullptr); });
  TzvBaseRegisterableEngine::RegisterEngine(&TzvConstDefaultValueEngine::zvClassInfo);
  EXPECT_EQ(r.Code, zvrcSubEngineNotSupported);
  EXPECT_NE(r.Message.find(u"Unknown DefaultValue engine: \"TzvConstDefaultValueEngine\""), TzvString::npos);
  // Once found, the class is kept in the descriptor.
  std::unique_ptr<TzvBaseDefaultValueEngine> engine(TzvBaseDefaultValueEngine::CreateFor(d, nullptr));
  // The same descriptor failed a moment ago and succeeds now, so a failed lookup is not
  // remembered.
  EXPECT_EQ(d->CachedEngineClass(), &TzvConstDefaultValueEngine::zvClassInfo);
}

TEST_F(DefaultValueEngine, EnginesAreRegisteredByClassName) {
  // An engine is found by its base class and its class name. This is the kind of lookup that fails
  // in the test above once a class is unregistered, so a listed class that was never registered
  // shows up here.
  for (TzvClassRef cls : zvDefaultValueEngineClasses)
    EXPECT_EQ(TzvBaseRegisterableEngine::FindEngineClass(&TzvBaseDefaultValueEngine::zvClassInfo, cls->ClassName()),
              cls);
}

} // namespace
