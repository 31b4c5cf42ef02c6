/*
 * Runs the abstract cursor layer on a fake engine, session, database and cursor, and checks result
 * codes, raised errors and the order of the inner calls. The fixture builds that chain for each
 * test and closes the session before it frees the engine. The fake cursor notes its low-level
 * calls as strings in Calls, keeps BLOB bytes in Blobs and fails on request through settable
 * results, so a test typically empties the journal, makes one public call and compares the
 * strings. Tests that need another table layout build the same chain by hand and close their
 * session themselves.
 */
#include "zvsdCursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllLocale.h"
#include "zvllMemoryManager.h"
#include "zvsdFakeCursor.h"
#include "zvsdFakeSession.h"
#include "zvsdTestRoot.h"

namespace {

// The deadline hooks journal their calls.
std::vector<std::string> gHookCalls;
// Appends one entry such as "set 1234", or "set 1234 force" when aForce is true. The tests compare
// the text exactly, so a change of format here breaks their expectations.
void JournalSet(uint32_t aTimeout, bool aForce) {
  gHookCalls.push_back("set " + std::to_string(aTimeout) + (aForce ? " force" : ""));
}
// Carries no data: only the place of the entry in gHookCalls matters, between the "set" that arms
// the deadline and the later "thaw".
void JournalFreeze() {
  gHookCalls.push_back("freeze");
}
void JournalThaw() {
  gHookCalls.push_back("thaw");
}

// Field numbers of the table that zvBuildFakeCursorTable fills, under short names. They serve both
// as the index for Set and as the field argument of the BLOB calls.
constexpr int32_t cId = zvcFakeId, cMemo = zvcFakeMemo, cPic = zvcFakePic, cRefNr = zvcFakeRefNr,
                  cModifyLSN = zvcFakeModifyLSN, cInsertLSN = zvcFakeInsertLSN;

// Owns the engine, the table and the record buffers. The session, database and cursor are plain
// pointers that stay valid until they, or the object above them, are closed, so a test that closes
// one must not use its pointer afterwards.
class CursorTest : public ::testing::Test {
protected:
  // The order is fixed by what each step needs: the session comes from the engine, the database
  // from the session, and the table is filled before the cursor receives its address. The 1234 is
  // the cursor's timeout, which comes back as "set 1234" in the deadline test.
  void SetUp() override {
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
    database = session->OpenFakeDatabase();
    zvBuildFakeCursorTable(table);
    cursor = zvCreateServerObject<TzvFakeCursor>(database, &table, 1234);
  }
  // Hooks go first, so that a test that installed the journal leaves none behind for the next one.
  // The null check covers a SetUp that stopped before the session was opened. Only the session is
  // closed here; the database and cursor are left to it, and the engine is freed last.
  void TearDown() override {
    zvResetEngineHooks();
    for (PzvRecordBuffer r : records)
      zvFreeMem(r);
    if (session != nullptr) session->Close();
    engine.Free();
  }
  // The buffer is remembered in records and freed by TearDown, so callers must not free it. Its
  // fields start as NULL, which several tests use as their first case.
  PzvRecordBuffer NewRecord() {
    records.push_back(cursor->RecordBufferAlloc());
    return records.back();
  }
  // Hands over the address of the value, not the value itself, so V must have exactly the storage
  // type of the field. That is why calls name it, as in Set<TzvBlobNr>(r, cPic, 0): a plain 0
  // would deduce int and could have the wrong width.
  template <class V> void Set(PzvRecordBuffer aRecord, int32_t aField, V aValue) {
    table.FieldsDescriptor()->SetRecordField(aField, aRecord, &aValue);
  }

  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
  TzvFakeDatabase* database = nullptr;
  // The cursor is created with this table's address. As a member it lives until after TearDown, by
  // which time the session and its cursor are closed.
  TzvDataDictionary table;
  TzvFakeCursor* cursor = nullptr;
  std::vector<PzvRecordBuffer> records;
};

// ---- options -------------------------------------------------------------------------------------------------------

TEST_F(CursorTest, CursorOptionSets) {
  using O = TzvAbstractCursorOption;
  // The empty set is the edge case of both queries: "all of nothing" holds, "any of nothing" does
  // not, whatever the cursor has set.
  EXPECT_TRUE(cursor->HasAllCursorOptions({}));
  EXPECT_FALSE(cursor->HasAnyCursorOptions({}));
  // The result tells whether the set changed: the first add returns true, the repeated one false.
  // Adding several returns true as soon as one of them is new, here
  // acoSkipReadingBlobDataForBatch.
  EXPECT_TRUE(cursor->AddCursorOption(O::acoFlipOrder));
  EXPECT_FALSE(cursor->AddCursorOption(O::acoFlipOrder));
  EXPECT_TRUE(cursor->AddCursorOptions({O::acoFlipOrder, O::acoSkipReadingBlobDataForBatch}));
  EXPECT_EQ(cursor->CursorOptions(), (TzvAbstractCursorOptions{O::acoFlipOrder, O::acoSkipReadingBlobDataForBatch}));
  EXPECT_TRUE(cursor->HasAllCursorOptions({O::acoFlipOrder, O::acoSkipReadingBlobDataForBatch}));
  EXPECT_FALSE(cursor->HasAllCursorOptions({O::acoFlipOrder, O::acoFailClientFilterFast}));
  EXPECT_TRUE(cursor->HasAnyCursorOptions({O::acoFlipOrder, O::acoFailClientFilterFast}));
  // Removal follows the same rule: an option that is not set gives false, and a group gives true
  // because acoFlipOrder was there, although acoFailClientFilterFast was not.
  EXPECT_FALSE(cursor->RemoveCursorOption(O::acoFailClientFilterFast));
  EXPECT_TRUE(cursor->RemoveCursorOptions({O::acoFlipOrder, O::acoFailClientFilterFast}));
  EXPECT_EQ(cursor->CursorOptions(), (TzvAbstractCursorOptions{O::acoSkipReadingBlobDataForBatch}));

  using C = TzvCursorOpenOption;
  EXPECT_EQ(zvCursorOpenOptionsToString({}), u"");
  // The names come out in the reverse of the order written in this call, so the text does not
  // depend on how the caller lists the options.
  EXPECT_EQ(zvCursorOpenOptionsToString({C::cooFlipOrder, C::cooRequestMultipartRecordGet}),
            u"cooRequestMultipartRecordGet, cooFlipOrder");
}

// ---- the public-operation rule -------------------------------------------------------------------------------------

TEST_F(CursorTest, PublicOperationsArmTheDeadlineAndHoldTheLock) {
  zvInstallEngineHooks(&JournalSet, &JournalFreeze, &JournalThaw, nullptr);
  TzvBlobNr nr = 0;
  // The journal is a global that outlives each test, and installing the hooks may already have
  // left entries, so it is emptied right before the call under test.
  gHookCalls.clear();
  // Number 0 means there is no BLOB yet, so BlobReplace creates one and then writes it. Both steps
  // are operations of the cursor too, yet the deadline is armed just once, for the outer call.
  ASSERT_EQ(cursor->BlobReplace(zvEmptyRecID, cMemo, nr, 3, "abc"), 0);
  // The inner calls run under the frozen deadline.
  EXPECT_EQ(gHookCalls, (std::vector<std::string>{"set 1234", "freeze", "thaw"}));
  uint32_t length = 0;
  gHookCalls.clear();
  ASSERT_EQ(cursor->BlobGetLength(zvEmptyRecID, cMemo, nr, length, false, nullptr), 0);
  EXPECT_EQ(length, 3u);
  // A single operation without inner ones shows only the arming entry. The length 3 is that of
  // "abc" written above, whose number came back in nr.
  EXPECT_EQ(gHookCalls, (std::vector<std::string>{"set 1234"}));

  // Another thread is refused by the session lock before any work.
  IzvSimpleLock* lock = cursor->SessionLock();
  // The lock is held by this thread while a second one tries the cursor. Calls is emptied after
  // locking, so that an empty journal later proves the refusal came before any BLOB work.
  ASSERT_NE(lock, nullptr);
  lock->Lock();
  cursor->Calls.clear();
  TzvResult refused = 0;
  // The refusal arrives as an exception, and it must be caught inside the thread function: one
  // that leaves a std::thread function ends the process.
  std::thread other([&] {
    try {
      uint32_t l = 0;
      cursor->BlobGetLength(zvEmptyRecID, cMemo, nr, l, false, nullptr);
    } catch (const EzvBaseException& e) {
      refused = e.ErrorCode();
    }
  });
  // Joining before unlocking keeps the lock held for as long as the other thread runs; the other
  // way round it might get in. The join also makes it valid to read refused here.
  other.join();
  TzvResult ok = 0;
  lock->Unlock(ok);
  EXPECT_EQ(refused, zvrcSystemReentered);
  EXPECT_TRUE(cursor->Calls.empty());

  // A worker that raises a foreign exception leaves it passing on, with the lock released.
  struct Foreign {};
  // The lambda only throws, so its return type has to be spelled out for atoPublicOperation to get
  // a TzvResult callable. Foreign has no base class and therefore cannot match a handler for the
  // exception family.
  auto throwing = [&] { return cursor->atoPublicOperation(false, []() -> TzvResult { throw Foreign{}; }); };
  EXPECT_THROW(throwing(), Foreign);
  // An exception of the family becomes its code.
  EXPECT_EQ(cursor->atoPublicOperation(false, []() -> TzvResult { throw EzvBaseException(zvrcBlobError); }),
            zvrcBlobError);
  // Repeats the call on another thread, now with the lock free. The variable still holds
  // zvrcSystemReentered from the first attempt, so the 0 checked below must come from this call.
  std::thread again([&] {
    uint32_t l = 0;
    refused = cursor->BlobGetLength(zvEmptyRecID, cMemo, nr, l, false, nullptr);
  });
  again.join();
  EXPECT_EQ(refused, 0) << "the lock was released";
}

// Ten operations that return a code instead of raising. The code alone would not tell them apart,
// so the text kept for the last converted exception is compared as well: for the first case it is
// "SavePath not supported by TzvFakeCursor".
TEST_F(CursorTest, OperationsThisLayerDoesNotOffer) {
  struct Case {
    const char16_t* name;
    std::function<TzvResult()> call;
  };
  TzvBlobBatchReply reply;
  const std::vector<Case> cases = {
      {u"SavePath", [&] { return cursor->SavePath(); }},
      {u"RestorePath", [&] { return cursor->RestorePath(); }},
      {u"GetBookmarkCache", [&] { return cursor->GetBookmarkCache(nullptr, 0); }},
      {u"SetToCacheBookmark", [&] { return cursor->SetToCacheBookmark(nullptr, 0); }},
      {u"BookmarkCheckLocal", [&] { return cursor->BookmarkCheckLocal(nullptr, 0); }},
      {u"BuildKey", [&] { return cursor->BuildKey(nullptr, nullptr, false); }},
      {u"KeyToRecord", [&] { return cursor->KeyToRecord(nullptr, nullptr); }},
      {u"BlobBatchProcess", [&] { return cursor->BlobBatchProcess({}, reply); }},
      {u"BlobAddToCache", [&] { return cursor->BlobAddToCache(zvEmptyRecID, 0, 0, 0, nullptr); }},
      {u"ascBlobRequestCache", [&] { return cursor->ascBlobRequestCache(zvEmptyRecID, 0, 0); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), zvrcCapabilityNotSupported) << zvStringToUtf8(c.name);
    TzvResult code = 0;
    TzvString text;
    GetLastConvertedException(code, text);
    EXPECT_EQ(text, TzvString(c.name) + u" not supported by TzvFakeCursor");
  }
  // This one raises instead of returning a code, in the engine's own exception class and with a
  // slightly different wording ("is not supported"), so it stays outside the table above.
  try {
    cursor->RequestNestedTransactions();
    ADD_FAILURE() << "no exception";
  } catch (const EzvFakeServerEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
    EXPECT_NE(e.Message().find(u"RequestNestedTransactions is not supported by TzvFakeCursor"), TzvString::npos);
  }
}

// ---- BLOBs ---------------------------------------------------------------------------------------------------------

TEST_F(CursorTest, BlobReplace) {
  // Each journal entry holds the call, the BLOB number and then the numbers passed on: "BlobWrite
  // 5 0 2" writes 2 bytes at offset 0 of BLOB 5.
  cursor->Blobs[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    TzvBlobNr nr;
    uint32_t len;
    std::vector<std::string> calls;
    TzvBlobNr nrAfter;
  };
  // The cases share one cursor and run in order. BLOB 5 loses its five bytes in the second case
  // and receives "xy" in the last, which is the content checked after the loop. Number 0 with
  // length 0 makes no call at all.
  const std::vector<Case> cases = {
      {"nothing to do", 0, 0, {}, 0},
      {"empty truncates", 5, 0, {"BlobTruncate 5 0"}, 5},
      {"new BLOB", 0, 2, {"BlobCreate 1", "BlobWrite 100 0 2"}, 100},
      {"existing BLOB", 5, 2, {"BlobTruncate 5 0", "BlobWrite 5 0 2"}, 5},
  };
  for (const Case& c : cases) {
    cursor->Calls.clear();
    // BlobReplace takes the number by reference and stores a newly created one in it, 100 in the
    // third case. The case itself is const, so a copy is passed.
    TzvBlobNr nr = c.nr;
    EXPECT_EQ(cursor->BlobReplace(zvEmptyRecID, cMemo, nr, c.len, "xy"), 0) << c.name;
    EXPECT_EQ(cursor->Calls, c.calls) << c.name;
    EXPECT_EQ(nr, c.nrAfter) << c.name;
  }
  EXPECT_EQ(cursor->Blobs[5], (TzvBytes{'x', 'y'}));
  // A failing creation writes nothing.
  cursor->FailBlobCreate = zvrcBlobError;
  cursor->Calls.clear();
  TzvBlobNr nr = 0;
  // The number is 0 again, which forces the creation that is set to fail. Its code comes back
  // unchanged and no BlobWrite follows.
  EXPECT_EQ(cursor->BlobReplace(zvEmptyRecID, cMemo, nr, 2, "xy"), zvrcBlobError);
  EXPECT_EQ(cursor->Calls, (std::vector<std::string>{"BlobCreate 1"}));
}

TEST_F(CursorTest, BlobReadSnapshoted) {
  using S = TzvBlobReadSnapshotState;
  cursor->Blobs[7] = {1, 2, 3, 4, 5, 6};
  // Each read starts with an empty journal, so Calls shows that read alone. The state is passed by
  // reference: the caller sets a request in it, and the cursor answers with how far the snapshot
  // got.
  auto read = [&](S& aState, uint32_t aOffset, uint32_t aLen, TzvBytesStream& aOut) {
    cursor->Calls.clear();
    return cursor->BlobReadSnapshoted(zvEmptyRecID, cMemo, 7, aOffset, aLen, &aOut, false, aState, nullptr, nullptr);
  };
  // Starts at -1, which no check expects, so a call that left the level untouched would be
  // noticed. Level 1 means the snapshot's transaction is still open.
  auto level = [&] {
    int32_t l = -1;
    database->TransactionGetLevel(l);
    return l;
  };

  // A short BLOB read whole in one call.
  S state = S::brssRequestStart;
  TzvBytesStream whole;
  // Asking for 100 of 6 bytes reaches the end in the first call. The snapshot is closed within it,
  // and brssUnneccesary tells the caller that nothing is left to close.
  EXPECT_EQ(read(state, 0, 100, whole), 0);
  EXPECT_EQ(state, S::brssUnneccesary);
  EXPECT_EQ(whole.Bytes(), cursor->Blobs[7]);
  EXPECT_EQ(cursor->Calls,
            (std::vector<std::string>{"SnapshotStart", "BlobGetLength 7", "BlobRead 7 0 100", "SnapshotClose"}));
  EXPECT_EQ(level(), 0);

  // Over two calls: the snapshot stays open in between.
  state = S::brssRequestStart;
  TzvBytesStream parts;
  // The first part ends at 4 of 6 bytes, so the snapshot has to survive the call. The second asks
  // for 4 bytes from offset 4, passes the end at 6 and closes it without being told to.
  EXPECT_EQ(read(state, 0, 4, parts), 0);
  EXPECT_EQ(state, S::brssStarted);
  EXPECT_EQ(level(), 1);
  EXPECT_EQ(read(state, 4, 4, parts), 0);
  EXPECT_EQ(state, S::brssClosed);
  EXPECT_EQ(level(), 0);
  EXPECT_EQ(parts.Bytes(), cursor->Blobs[7]);

  // Final states are refused at once, without locking or reading.
  for (S final : {S::brssClosed, S::brssFailedToStart, S::brssFailedToClose}) {
    // A copy, because the read takes the state by reference. Comparing it with final afterwards
    // shows that a refused call leaves the state as it was.
    S s = final;
    TzvBytesStream out;
    EXPECT_EQ(read(s, 0, 1, out), zvrcInvalidParameter);
    EXPECT_TRUE(cursor->Calls.empty());
    EXPECT_EQ(s, final);
  }

  // A snapshot that cannot start.
  cursor->StartResult = zvrcBlobError;
  state = S::brssRequestStart;
  TzvBytesStream none;
  EXPECT_EQ(read(state, 0, 100, none), zvrcBlobError);
  EXPECT_EQ(state, S::brssFailedToStart);
  // After the failed start there is neither a length query nor a read nor a close, so there is no
  // half-open snapshot to clean up.
  EXPECT_EQ(cursor->Calls, (std::vector<std::string>{"SnapshotStart"}));
  cursor->StartResult = 0;

  // A snapshot the caller asks to close, and one that is not needed.
  state = S::brssRequestStart;
  TzvBytesStream first;
  // Bytes 0 and 1 leave the snapshot open. The next read stops at 4 of 6 bytes, so only the close
  // request, and not the end of the data, explains why it is closed.
  EXPECT_EQ(read(state, 0, 2, first), 0);
  state = S::brssRequestClose;
  EXPECT_EQ(read(state, 2, 2, first), 0);
  EXPECT_EQ(state, S::brssClosed);
  EXPECT_EQ(level(), 0);
  // Without the need for a snapshot neither start nor close appears in the journal. The state is
  // already final after the first 2 bytes, although 4 more remain.
  cursor->SnapshotRequired = false;
  state = S::brssRequestStart;
  TzvBytesStream plain;
  EXPECT_EQ(read(state, 0, 2, plain), 0);
  EXPECT_EQ(state, S::brssUnneccesary);
  EXPECT_EQ(cursor->Calls, (std::vector<std::string>{"BlobGetLength 7", "BlobRead 7 0 2"}));
}

// BLOB 7 has moved to 8 and 8 to 9. The read follows both steps, returns the single byte of BLOB 9
// and reports the last number, 9, rather than the intermediate 8.
TEST_F(CursorTest, SnapshotReadFollowsARenumberedBlob) {
  cursor->Blobs[9] = {42};
  cursor->Renumbered[7] = 8;
  cursor->Renumbered[8] = 9;
  TzvBytesStream out;
  uint32_t length = 0;
  TzvNewBlobNr renumbered;
  EXPECT_EQ(cursor->sbcBlobReadSnapshoted(zvEmptyRecID, cMemo, 7, 0, 10, &out, false, &length, &renumbered), 0);
  EXPECT_EQ(out.Bytes(), (TzvBytes{42}));
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(renumbered.nbnBlobNr, 9);
  EXPECT_TRUE(renumbered.nbnSet);
  // Without a new number the modification is the answer.
  TzvBytesStream again;
  EXPECT_EQ(cursor->sbcBlobReadSnapshoted(zvEmptyRecID, cMemo, 7, 0, 10, &again, false, nullptr, nullptr),
            zvrcBlobModified);
  // A BLOB renumbered on every attempt does not keep the reader forever.
  cursor->Renumbered[9] = 7;
  // Now 7, 8 and 9 form a circle. The reader must give up after a bounded number of attempts and
  // return zvrcBlobModified, even though the caller is ready to take a new number.
  EXPECT_EQ(cursor->sbcBlobReadSnapshoted(zvEmptyRecID, cMemo, 7, 0, 10, &again, false, &length, &renumbered),
            zvrcBlobModified);
}

TEST_F(CursorTest, GetBlobsAndMarks) {
  PzvRecordBuffer r = NewRecord();
  TzvBlobNr nrs[2] = {};
  // The count goes in as the capacity of nrs and comes out as the number of BLOBs found. It has to
  // be set again before each call, since a call may leave 0 in it.
  uint16_t count = 2;
  // This table has BLOB fields, so a record is required. The refusal also sets the count to 0, so
  // that a caller who ignores the code reads no entries.
  EXPECT_EQ(cursor->GetBlobs(nullptr, false, count, nrs), zvrcInvalidParameter);
  EXPECT_EQ(count, 0);
  // NULL fields and BLOB number 0 are skipped.
  count = 2;
  Set<TzvBlobNr>(r, cPic, 0);
  EXPECT_EQ(cursor->GetBlobs(r, false, count, nrs), 0);
  EXPECT_EQ(count, 0);
  Set<TzvBlobNr>(r, cMemo, 11);
  Set<TzvBlobNr>(r, cPic, 12);
  count = 2;
  EXPECT_EQ(cursor->GetBlobs(r, false, count, nrs), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(nrs[0], 11);
  EXPECT_EQ(nrs[1], 12);
  // Two BLOBs do not fit a capacity of one: the call reports zvrcOutOfRange instead of quietly
  // returning the first. The overload below takes a list and needs no capacity.
  count = 1;
  EXPECT_EQ(cursor->GetBlobs(r, false, count, nrs), zvrcOutOfRange);
  TzvBlobNrs list;
  EXPECT_EQ(cursor->GetBlobs(r, false, list), 0);
  EXPECT_EQ(list, (TzvBlobNrs{11, 12}));

  // Marked only: nothing while nothing is marked, then only the marked BLOB index (1 = "Pic").
  EXPECT_EQ(cursor->GetBlobs(r, true, list), 0);
  EXPECT_TRUE(list.empty());
  // The marks are bits counted over the BLOB fields, not over all fields: 2 is bit 1, the second
  // BLOB field, so 12 is returned and 11 is not.
  EXPECT_EQ(cursor->BlobsSetMarked({2}), 0);
  EXPECT_EQ(cursor->GetBlobs(r, true, list), 0);
  EXPECT_EQ(list, (TzvBlobNrs{12}));
  // A set without any bit counts as no marks at all: the stored set becomes empty instead of
  // holding one zero element.
  EXPECT_EQ(cursor->BlobsSetMarked({0}), 0);
  EXPECT_TRUE(cursor->MarkedBlobs().empty());
}

// One element cannot hold the marks of 33 BLOB fields, two can. The set must cover all BLOB fields
// even when the extra element is zero, and it is stored with that zero.
TEST(CursorBlobMarks, ASetShorterThanTheBlobFieldsIsRefused) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  TzvFakeSession* session = zvOpenFakeSession(*engine);
  TzvDataDictionary table;
  for (int i = 0; i < 33; ++i)
    table.FieldsDescriptor()->AddField(u"B" + zvIntToStr(int64_t(i)), u"", TzvFieldType::zvtBlob, 0, 0, false);
  auto* cursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(), &table, 0);
  EXPECT_EQ(cursor->BlobsSetMarked({1}), zvrcInvalidParameter);
  EXPECT_EQ(cursor->BlobsSetMarked({1, 0}), 0);
  EXPECT_EQ(cursor->MarkedBlobs(), (TzvMarkedBlobsByBlobIdx{1, 0}));
  session->Close();
}

// With no BLOB field there is nothing to look up, so a null record and a null array are accepted
// here, unlike in the fixture's table. The count still changes from 5 to 0.
TEST(CursorBlobs, ATableWithoutBlobFieldsHasNone) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  TzvFakeSession* session = zvOpenFakeSession(*engine);
  TzvDataDictionary table;
  table.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
  auto* cursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(), &table, 0);
  uint16_t count = 5;
  EXPECT_EQ(cursor->GetBlobs(nullptr, false, count, nullptr), 0);
  EXPECT_EQ(count, 0);
  session->Close();
}

TEST_F(CursorTest, BlobFieldsAsVariants) {
  PzvRecordBuffer r = NewRecord();
  // The text is stored with one byte per character: é becomes 0xE9, so 5 bytes are written and not
  // 6 as in UTF-8. The final truncation to 5 cuts off whatever a longer earlier content would have
  // left.
  cursor->SetFieldAsVariant(r, cMemo, TzvVariant(TzvString(u"h\u00e9llo")));
  ASSERT_FALSE(table.FieldsDescriptor()->IsRecordFieldNull(cMemo, r));
  EXPECT_EQ(cursor->Calls, (std::vector<std::string>{"BlobCreate 1", "BlobWrite 100 0 5", "BlobTruncate 100 5"}));
  EXPECT_EQ(cursor->Blobs[100], (TzvBytes{'h', 0xE9, 'l', 'l', 'o'}));
  TzvVariant back = cursor->GetFieldAsVariant(r, cMemo);
  EXPECT_EQ(back.AsOleStr(), u"h\u00e9llo");

  // Raw bytes go into the BLOB and come back as they are, with no conversion between text and code
  // page.
  cursor->SetFieldAsVariant(r, cPic, TzvVariant(TzvBytes{1, 2, 3}));
  EXPECT_EQ(cursor->GetFieldAsVariant(r, cPic).AsBytes(), (TzvBytes{1, 2, 3}));

  // Empty data deletes the BLOB and leaves the field NULL.
  cursor->Calls.clear();
  cursor->SetFieldAsVariant(r, cMemo, TzvVariant::Null());
  EXPECT_EQ(cursor->Calls, (std::vector<std::string>{"BlobDelete 100"}));
  EXPECT_TRUE(table.FieldsDescriptor()->IsRecordFieldNull(cMemo, r));
  EXPECT_TRUE(cursor->GetFieldAsVariant(r, cMemo).IsNull());
  EXPECT_EQ(cursor->Blobs.count(100), 0u);

  // A failing BLOB call raises.
  cursor->FailBlobCreate = zvrcBlobError;
  // The field is NULL again after the deletion above, so storing text needs a new BLOB, and that
  // is the call set to fail. SetFieldAsVariant returns nothing, hence the error can only be
  // raised.
  EXPECT_EQ(zvRaisedBy([&] { cursor->SetFieldAsVariant(r, cMemo, TzvVariant(TzvString(u"x"))); }).Code,
            zvrcBlobError);
  // Other fields go through the fields descriptor.
  cursor->SetFieldAsVariant(r, cId, TzvVariant(int32_t(7)));
  EXPECT_EQ(cursor->GetFieldAsVariant(r, cId).AsInt64(), 7);
  // The table has six fields, so 99 lies outside and raises instead of reading as NULL.
  EXPECT_EQ(zvRaisedBy([&] { cursor->GetFieldAsVariant(r, 99); }).Code, zvrcInvalidDescriptorNumber);
}

// Every kind reads as the general conversion gives it, set and NULL, whichever way the cursor takes for it: the same
// variant kind (an Int32 field is an Integer, not an Int64), the same value, and NULL never a zero.
TEST(CursorFieldsAsVariants, EachKindReadsAsTheGeneralConversionGivesIt) {
  TzvFreeGuard<TzvFakeServerEngine> engine(new TzvFakeServerEngine());
  TzvFakeSession* session = zvOpenFakeSession(*engine);
  TzvDataDictionary table;
  TzvFieldsDescriptor* fields = table.FieldsDescriptor();
  struct Kind {
    TzvFieldType type;
    int32_t units;
    TzvVariant value;
  };
  // The values are picked to expose a wrong conversion. The smallest Int32 is written as a
  // subtraction because 2147483648 does not fit an int; 1 << 40 would read as 0 if cut to 32 bits;
  // -0.125 is exact in binary and can be compared for equality.
  const Kind kinds[] = {{TzvFieldType::zvtInt32, 0, TzvVariant(int32_t(-2147483647 - 1))},
                        {TzvFieldType::zvtInt64, 0, TzvVariant(int64_t(1) << 40)},
                        {TzvFieldType::zvtDouble, 0, TzvVariant(-0.125)},
                        {TzvFieldType::zvtInt16, 0, TzvVariant(int32_t(-3))},
                        {TzvFieldType::zvtWord32, 0, TzvVariant(int32_t(12))},
                        {TzvFieldType::zvtBoolean, 0, TzvVariant(true)},
                        {TzvFieldType::zvtCurrency, 0, TzvVariant::Currency(15000)},
                        {TzvFieldType::zvtDate, 0, TzvVariant::Date(3.0)},
                        {TzvFieldType::zvtNullString, 20, TzvVariant(u"name 17")}};
  for (size_t i = 0; i < std::size(kinds); ++i)
    fields->AddField(u"F" + zvIntToStr(int64_t(i)), u"", kinds[i].type, kinds[i].units, 0, false);
  auto* cursor = zvCreateServerObject<TzvFakeCursor>(session->OpenFakeDatabase(), &table, 0);
  PzvRecordBuffer r = cursor->RecordBufferAlloc();
  // NULL is checked before each field is set. All fields are written before the second loop reads
  // any, so a write that spilled into a neighbouring field would show there.
  for (int32_t f = 0; f < static_cast<int32_t>(std::size(kinds)); ++f) {
    EXPECT_TRUE(cursor->GetFieldAsVariant(r, f).IsNull()) << "field " << f;
    cursor->SetFieldAsVariant(r, f, kinds[f].value);
  }
  for (int32_t f = 0; f < static_cast<int32_t>(std::size(kinds)); ++f) {
    const TzvVariant read = cursor->GetFieldAsVariant(r, f);
    // Two comparisons for two mistakes: the first catches a cursor that differs from the general
    // conversion, the second a wrong value on which both agree.
    EXPECT_EQ(read, fields->fsdGetFieldByIndexAsVariant(r, f)) << "field " << f;
    EXPECT_EQ(read, kinds[f].value) << "field " << f << " kind " << read.VarType();
  }
  zvFreeMem(r);
  session->Close();
}

// ---- cache support -------------------------------------------------------------------------------------------------

TEST_F(CursorTest, CacheInformation) {
  TzvLSN lsn = 5;
  // A cursor that cannot tell the next LSN returns false and must leave the caller's value alone;
  // the 5 put in before is still there.
  EXPECT_FALSE(cursor->GetNextLSN(lsn));
  EXPECT_EQ(lsn, 5);
  TzvLSN zeroLSN = 0;
  TzvRefNr zeroRef = 0;
  // A reference number of 0 means there is no record and is answered first. With 1 the request is
  // meaningful, and the cursor can only say that it does not support it.
  EXPECT_EQ(cursor->ContainsLSNRefNr(zeroLSN, zeroRef), zvrcNoCurrentRecord);
  TzvRefNr ref = 1;
  EXPECT_EQ(cursor->ContainsLSNRefNr(zeroLSN, ref), zvrcCapabilityNotSupported);

  const TzvRecID none = cursor->acGetRecID(nullptr);
  EXPECT_EQ(none.ridRefNr, 0);
  EXPECT_EQ(none.ridInsertLSN, 0);
  PzvRecordBuffer r = NewRecord();
  Set<TzvRefNr>(r, cRefNr, 31);
  Set<TzvLSN>(r, cInsertLSN, 41);
  const TzvRecID id = cursor->acGetRecID(r);
  EXPECT_EQ(id.ridRefNr, 31);
  EXPECT_EQ(id.ridInsertLSN, 41);

  // Filled with 9 beforehand, so that rciIsEmpty afterwards proves the failing call emptied it.
  // The same idea is used for the deleted list and the current LSN further down.
  TzvRecordCacheInfo info{9, 9};
  EXPECT_EQ(cursor->ExtractCacheInfo(r, info), zvrcCapabilityNotSupported);
  EXPECT_TRUE(rciIsEmpty(info));
  cursor->MakeCacheable();
  // The record already has its reference number 31 but its modify LSN is still NULL. Both parts
  // are needed, so the result is the same as for no record at all.
  EXPECT_EQ(cursor->ExtractCacheInfo(r, info), zvrcNoCurrentRecord) << "no modify LSN yet";
  EXPECT_EQ(cursor->ExtractCacheInfo(nullptr, info), zvrcNoCurrentRecord);
  Set<TzvLSN>(r, cModifyLSN, 51);
  EXPECT_EQ(cursor->ExtractCacheInfo(r, info), 0);
  EXPECT_EQ(info.rciRefNr, 31);
  EXPECT_EQ(info.rciModifyLSN, 51);
  EXPECT_EQ(cursor->ContainsCacheInfo(TzvRecordCacheInfo{}), zvrcNoCurrentRecord);
  // Sets the fake's answer for reference number 31, the one extracted into info above. It passes
  // through ContainsCacheInfo unchanged.
  cursor->Contains[31] = zvrcRecordDeleted;
  EXPECT_EQ(cursor->ContainsCacheInfo(info), zvrcRecordDeleted);

  TzvRecordCacheInfos deleted{{1, 1}};
  TzvLSN current = 7;
  EXPECT_EQ(cursor->GetDeletedRecords(0, deleted, 10, &current), zvrcCapabilityNotSupported);
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(current, 0);
}

TEST_F(CursorTest, BlobBatchApply) {
  PzvRecordBuffer r = NewRecord();
  TzvBlobBatchRequest request;
  request.bbrqEntries.resize(2);
  request.bbrqEntries[0].bbrqeFieldNo = cMemo;
  request.bbrqEntries[1].bbrqeFieldNo = cPic;
  Set<TzvBlobNr>(r, cPic, 3);
  // Results belong to entries by position: 44 goes to the first field. The 0 for the second
  // replaces the 3 stored before with NULL, which is why GetBlobs then lists 44 alone.
  EXPECT_EQ(cursor->BlobBatchApply(r, request, {{44}, {0}}), 0);
  TzvBlobNrs nrs;
  EXPECT_EQ(cursor->GetBlobs(r, false, nrs), 0);
  EXPECT_EQ(nrs, (TzvBlobNrs{44}));
  EXPECT_TRUE(table.FieldsDescriptor()->IsRecordFieldNull(cPic, r));
  // A bad field number in an earlier entry is reported when the last one succeeds.
  request.bbrqEntries[0].bbrqeFieldNo = 500;
  EXPECT_EQ(cursor->BlobBatchApply(r, request, {{44}, {45}}), zvrcInvalidDescriptorNumber);
  // Without a record there is nothing to store into, so the call succeeds although the bad field
  // number 500 is still in the request.
  EXPECT_EQ(cursor->BlobBatchApply(nullptr, request, {{44}, {45}}), 0);
}

// ---- filters -------------------------------------------------------------------------------------------------------

TEST_F(CursorTest, FiltersFromExpressionsAndCallbacks) {
  // "Id" is NULL: the smallest valid block, a continue node.
  const TzvBytes block = {1, 0, 20, 0, 1, 0, 10, 0, 20, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  TzvFilterID id = 0;
  ASSERT_EQ(cursor->FilterAddExpression(block.data(), static_cast<uint32_t>(block.size()), id, true), 0);
  EXPECT_EQ(id, 77u);
  // The expression reaches the cursor wrapped in a filter descriptor, and FilterClasses notes the
  // class of each one received. The block arrives byte for byte, together with the calling
  // thread's code page.
  EXPECT_EQ(cursor->FilterClasses, (std::vector<std::string>{"TzvSimpleExpressionFilterDescriptor"}));
  EXPECT_EQ(cursor->FilterExpression, block);
  EXPECT_EQ(cursor->FilterCodePage, static_cast<int32_t>(zvGetThreadCodePage()));
  // A block longer than the bytes received never reaches the cursor.
  EXPECT_EQ(cursor->FilterAddExpression(block.data(), 12, id, true), zvrcInvalidFilter);
  EXPECT_EQ(cursor->FilterClasses.size(), 1u);

  TzvKeyFilterID keyId = 0;
  EXPECT_EQ(cursor->KeyFilterAddCallback(nullptr, nullptr, keyId), 0);
  EXPECT_EQ(cursor->FilterAddCallback(nullptr, nullptr, id, false), 0);
  EXPECT_EQ(cursor->KeyFilterAddExpression(block.data(), static_cast<uint32_t>(block.size()), keyId), 0);
  // FilterClasses keeps growing over the test: the first entry is from the expression added above
  // and the refused block has left none, so four entries stand for four accepted filters.
  EXPECT_EQ(cursor->FilterClasses,
            (std::vector<std::string>{"TzvSimpleExpressionFilterDescriptor", "TzvCallbackFilterDescriptor",
                                      "TzvCallbackFilterDescriptor", "TzvSimpleExpressionFilterDescriptor"}));
}

TEST_F(CursorTest, TheCursorIsAFieldsSource) {
  IzvFieldsSource* source = cursor;
  EXPECT_EQ(source->GetFieldCount(), 6);
  EXPECT_EQ(source->GetFieldFromName(u"memo"), cMemo);
  EXPECT_TRUE(source->BlobsSupported());
  EXPECT_EQ(source->GetCursor(), cursor);
  EXPECT_EQ(source->GetFieldsOffset(), 0);
  PzvRecordBuffer r = NewRecord();
  Set<int32_t>(r, cId, 5);
  TzvFieldType type;
  int32_t size = 0;
  bool isNull = true;
  const void* value = nullptr;
  uint16_t codePage = 0;
  // The flag isNull starts as true and value as null, so the expected false must be written by the
  // call. Index 6 equals the field count, is one past the last field and gives false.
  ASSERT_TRUE(source->GetFieldForFilter(cId, u"Id", r, type, size, isNull, value, codePage));
  EXPECT_EQ(type, TzvFieldType::zvtInt32);
  EXPECT_FALSE(isNull);
  EXPECT_FALSE(source->GetFieldForFilter(6, u"", r, type, size, isNull, value, codePage));
}

// ---- life cycle ----------------------------------------------------------------------------------------------------

TEST_F(CursorTest, CursorsCountAndTheLastOneFreesAnAutoFreeDatabase) {
  EXPECT_EQ(engine->CursorCount(), 1);
  EXPECT_EQ(database->CursorCount(), 1);
  auto* second = zvCreateServerObject<TzvFakeCursor>(database, &table, 0);
  EXPECT_EQ(engine->CursorCount(), 2);
  EXPECT_EQ(database->CursorCount(), 2);
  TzvAbstractCursor* found = nullptr;
  // The lookup needs two numbers, the session's ID and the object's own, and has to return the
  // same object that was created, not just one of the same kind.
  EXPECT_EQ(TzvAbstractServerObject::LookupByID(session->RemoteID(), second->RemoteID(), found), 0);
  EXPECT_EQ(found, second);

  database->SetCursorAutoFree(true);
  int32_t databaseGone = 0;
  // The flag turns to 1 when the database is destroyed. It is needed because the database object
  // itself can no longer be asked once it is gone.
  database->SetDestroyFlag(&databaseGone);
  EXPECT_EQ(second->Close(), 0);
  EXPECT_EQ(databaseGone, 0) << "another cursor is still open";
  EXPECT_EQ(engine->CursorCount(), 1);
  // Closing the last cursor takes the auto-free database with it. The closed cursor is a freed
  // object, so the fixture's pointer is cleared.
  EXPECT_EQ(cursor->Close(), 0);
  cursor = nullptr;
  EXPECT_EQ(databaseGone, 1);
  EXPECT_EQ(engine->CursorCount(), 0);
  EXPECT_EQ(engine->DatabaseCount(), 0);
}

// Calls the abstract database's stream step, which the fake database replaces.
class TzvStreamStepDatabase : public TzvFakeDatabase {
public:
  using TzvFakeDatabase::TzvFakeDatabase;
  // The qualified name selects the abstract version in place of the fake's override. The stream
  // lives only for this call, so it must not be kept beyond it.
  TzvResult Run(TzvAbstractCursor* aCursor, bool aWrite) {
    TzvBytesStream stream;
    return TzvAbstractDatabase::adCursorTableStream(aCursor, aWrite, u"s", &stream);
  }
};

TEST_F(CursorTest, TheTableStreamStepRunsTheCursorsOperationAndFreesIt) {
  auto* db = zvCreateServerObject<TzvStreamStepDatabase>(session, nullptr, 0u);
  for (bool write : {false, true}) {
    // A fresh cursor for each direction, because the step frees the one it is given: the count
    // falls from 1 to 0 even though the operation itself fails as unsupported.
    auto* c = zvCreateServerObject<TzvFakeCursor>(db, &table, 0);
    EXPECT_EQ(db->CursorCount(), 1);
    EXPECT_EQ(db->Run(c, write), zvrcCapabilityNotSupported);
    TzvResult code = 0;
    TzvString text;
    GetLastConvertedException(code, text);
    EXPECT_EQ(text, write ? u"TableStreamWrite not supported by TzvFakeCursor"
                          : u"TableStreamRead not supported by TzvFakeCursor");
    EXPECT_EQ(db->CursorCount(), 0);
  }
  EXPECT_EQ(db->Close(), 0);
}

TEST_F(CursorTest, ADatabaseFreesItsCursors) {
  database->SetCursorAutoFree(true);
  // The pointer is not kept, since closing the database frees this cursor along with the fixture's
  // own. The engine's count of 2 covers both and falls to 0.
  zvCreateServerObject<TzvFakeCursor>(database, &table, 0);
  EXPECT_EQ(engine->CursorCount(), 2);
  EXPECT_EQ(database->Close(), 0);
  EXPECT_EQ(engine->CursorCount(), 0);
  cursor = nullptr;
}

} // namespace
