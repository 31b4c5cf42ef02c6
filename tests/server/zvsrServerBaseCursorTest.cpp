/*
 * Exercises the server base cursor against fakes. The fixture builds an engine, a session, a
 * transaction context, a database and a table, and opens scripted cursors on them that record the
 * workers they reach and fail or throw as a test demands. Tests call the public operations and
 * compare the result code, the message in the calling thread's slot and the recorded worker calls.
 * Whether an operation takes the session lock is shown by holding that lock on another thread,
 * where taking it would raise. Two derived fixtures add helpers for filters and for reading raw
 * record batches. Cursors must be freed before their session closes, and the session closed before
 * the engine goes.
 */
#include "zvsrServerBaseCursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zvTestFreeGuard.h"
#include "zvTestOtherThread.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdBatchStream.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFakeSession.h"
#include "zvsdFilterEngine.h"
#include "zvsdServerEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTable.h"

namespace {

constexpr int32_t cId = zvcFakeId, cMemo = zvcFakeMemo, cPic = zvcFakePic, cRefNr = zvcFakeRefNr,
                  cInsertLSN = zvcFakeInsertLSN;

// Holds the session lock on another thread for the lifetime of the object.
class TOtherThreadHoldsLock : public TzvHeldOnOtherThread {
public:
  explicit TOtherThreadHoldsLock(IzvSimpleLock* aLock)
      : TzvHeldOnOtherThread([aLock] { aLock->Lock(); },
                             [aLock] {
                               TzvResult r = 0;
                               // Unlock works on a result variable, so it gets one that starts at
                               // success; what it holds afterwards does not matter here.
                               aLock->Unlock(r);
                             }) {}
};

// Reads the message slot of the calling thread, so it has to run on the thread that made the
// cursor call. The code is handed out only when the caller passes a target for it.
TzvString LastCursorMessage(TzvResult* aCode = nullptr) {
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  if (aCode != nullptr) *aCode = code;
  return text;
}

// Puts the value together byte by byte, lowest byte first, so it works at unaligned stream
// positions and whatever the byte order of the host. The bytes 01 02 00 00 give 1 + 2 * 256 = 513.
uint32_t Rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// The low half comes first; the high half is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t Rd64(const uint8_t* p) {
  return Rd32(p) | static_cast<uint64_t>(Rd32(p + 4)) << 32;
}

// A filter whose verdict the test sets through the cookie.
bool PassIfCookieTrue(void* aCookie, const void*) {
  // The bool is read at the moment of the call, so it has to outlive every filter that carries its
  // address.
  return *static_cast<bool*>(aCookie);
}

// Gives each test its own engine, session, context, database and table. Cursors from Open belong
// to the fixture; a test that lets one be freed earlier must set its entry in cursors to null.
class ServerBaseCursorTest : public ::testing::Test {
protected:
  // Runs once per test suite. The derived fixtures inherit the pair, so registration and removal
  // stay balanced for their suites too.
  static void SetUpTestSuite() { zvsdRegisterDictionaryClasses(); }
  static void TearDownTestSuite() { zvsdUnregisterDictionaryClasses(); }

  void SetUp() override {
    // The request deadline is reached through a function and is not part of the fixture, so a
    // value armed by an earlier test could still be there. It is set before anything is created.
    zvRequestDeadline().Deadline = zvcNoDeadline;
    engine.Reset(new TzvFakeServerEngine());
    session = zvOpenFakeSession(*engine);
    context = zvCreateServerObject<TzvCursorTestTransContext>(session, 5000u, &bm);
    database = session->OpenFakeDatabase(u"Fake", context);
    zvBuildFakeCursorTable(table);
  }
  void TearDown() override {
    // Cursors go first, while their database and session still exist. Null entries stand for
    // cursors that were already freed inside a test.
    for (TzvScriptedServerCursor* c : cursors)
      if (c != nullptr) c->Free();
    if (session != nullptr) session->Close();
    engine.Free();
    zvRequestDeadline().Deadline = 0;
  }

  // The cursor is stored in the list before it is returned, so TearDown frees it even when an
  // assertion ends the test early. Opening already records worker calls, which is why tests clear
  // Calls before they count.
  TzvScriptedServerCursor* Open(TzvOpenMode aMode = TzvOpenMode::omReadWrite, bool aIsCache = false) {
    cursors.push_back(zvCreateServerObject<TzvScriptedServerCursor>(database, &table, aMode, aIsCache));
    return cursors.back();
  }
  // A record of the table with an id, BLOB fields (nil: NULL) and a record identity.
  std::vector<uint8_t> Row(int32_t aId, const TzvBlobNr* aMemo = nullptr, const TzvBlobNr* aPic = nullptr) {
    TzvFieldsDescriptor* f = table.FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    // The record has to be initialised before single fields are set; fields that get no value
    // below then keep their initial state.
    f->InitRecord(r.data());
    f->SetRecordField(cId, r.data(), &aId);
    if (aMemo != nullptr) f->SetRecordField(cMemo, r.data(), aMemo);
    if (aPic != nullptr) f->SetRecordField(cPic, r.data(), aPic);
    // The reference number follows from the id, so Row(3) carries 103 and rows with different ids
    // have different identities. The LSN is the same for all rows.
    const int64_t refNr = 100 + aId, lsn = 7;
    f->SetRecordField(cRefNr, r.data(), &refNr);
    f->SetRecordField(cInsertLSN, r.data(), &lsn);
    return r;
  }

  // Declared before the engine, so it is destroyed after it; the context is created with its
  // address.
  TzvBufferManager bm{u"/tmp"};
  TzvFreeGuard<TzvFakeServerEngine> engine;
  TzvFakeSession* session = nullptr;
  TzvCursorTestTransContext* context = nullptr;
  TzvFakeDatabase* database = nullptr;
  TzvDataDictionary table;
  std::vector<TzvScriptedServerCursor*> cursors;
};

// ---- the frame -----------------------------------------------------------------------------------------------------

// Every operation guarded against writes answers the read-only result at once: no worker, no session lock (another
// thread holds it, so taking it would raise).
TEST_F(ServerBaseCursorTest, ReadOnlyGuardAnswersWithoutTheSessionLock) {
  TzvScriptedServerCursor* c = Open(TzvOpenMode::omReadOnly);
  TzvBlobNr nr = 5;
  TzvMemoryStream stream;
  // The lambdas capture by reference and run later in the loop, so the cursor, nr and stream must
  // stay alive until then. The names appear in the trace of a failing entry.
  const std::vector<std::pair<const char*, std::function<TzvResult()>>> guarded = {
      {"AutoIncSet", [&] { return c->AutoIncSet(3); }},
      {"BlobCreate", [&] { return c->BlobCreate(zvEmptyRecID, cMemo, nr); }},
      {"BlobCreateFile", [&] { return c->BlobCreateFile(zvEmptyRecID, cMemo, u"f", nr); }},
      {"BlobDelete", [&] { return c->BlobDelete(zvEmptyRecID, cMemo, nr); }},
      {"BlobFree", [&] { return c->BlobFree(zvEmptyRecID, cMemo, nr); }},
      {"BlobWrite", [&] { return c->BlobWrite(zvEmptyRecID, cMemo, nr, 0, 1, "x"); }},
      {"BlobReplace", [&] { return c->BlobReplace(zvEmptyRecID, cMemo, nr, 1, "x"); }},
      {"BlobTruncate", [&] { return c->BlobTruncate(zvEmptyRecID, cMemo, nr, 0); }},
      {"TableStreamWrite", [&] { return c->TableStreamWrite(u"s", &stream); }},
      {"TableStreamDelete", [&] { return c->TableStreamDelete(u"s"); }},
      {"RecordInsertBatch", [&] { return c->RecordInsertBatch(&stream); }},
      {"ChangePassword", [&] { return c->ChangePassword(u"pw"); }},
  };
  // Opening the cursor has already recorded calls; without clearing them the check for an empty
  // list further down could not hold.
  c->Calls.clear();
  // Held to the end of the test, so SetReadOnly and BlobsCancel below also have to manage without
  // the session lock.
  TOtherThreadHoldsLock held(c->SessionLock());
  for (const auto& [name, call] : guarded) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), zvrcTableReadOnly);
  }
  // A result set with its message: the message is the thread's message of that code.
  c->SetReadOnly(zvrcInsufficientTableRights, u"no write right");
  // The code given to SetReadOnly replaces the plain zvrcTableReadOnly that the same operation
  // answered in the loop.
  EXPECT_EQ(c->AutoIncSet(1), zvrcInsufficientTableRights);
  TzvResult code = 0;
  EXPECT_EQ(LastCursorMessage(&code), u"no write right");
  EXPECT_EQ(code, zvrcInsufficientTableRights);
  // Covers the whole test so far: neither the guarded calls in the loop nor the one with its own
  // code reached a worker.
  EXPECT_TRUE(c->Calls.empty());
  // BlobsCancel on a read-only cursor does nothing and succeeds.
  EXPECT_EQ(c->BlobsCancel(1), 0);
}

TEST_F(ServerBaseCursorTest, WriteOnlyGuardAnswersKeyReads) {
  TzvScriptedServerCursor* c = Open();
  TzvBatchStreamAccess* access = nullptr;
  const TzvDataSetKeyBufferArray keys;
  std::vector<uint8_t> buffer(256);
  auto readForKey = [&] { return c->RecordGetForKey(1, 0, true, buffer.data(), buffer.data(), true, true); };
  auto readForKeyBatch = [&] { return c->RecordGetForKeyBatch(100, {}, access, keys, true, true); };

  // With code 0 the guarded reads answer zvrcRecordNotFound, as if the key did not exist. A code
  // other than 0 is answered as it is, together with its message, as the second call below shows.
  c->SetWriteOnly(0, u"");
  c->Calls.clear();
  {
    TOtherThreadHoldsLock held(c->SessionLock());
    EXPECT_EQ(readForKey(), zvrcRecordNotFound);
    EXPECT_EQ(readForKeyBatch(), zvrcRecordNotFound);
    c->SetWriteOnly(zvrcInsufficientTableRights, u"no read right");
    EXPECT_EQ(readForKey(), zvrcInsufficientTableRights);
    EXPECT_EQ(LastCursorMessage(), u"no read right");
  }
  EXPECT_TRUE(c->Calls.empty());
  // Other reads are not guarded here: their workers decide.
  EXPECT_EQ(c->RecordGet(TzvLockType::zvltNoLock, buffer.data()), 0);
  EXPECT_EQ(c->CountOf("sbcRecordGet"), 1);
}

TEST_F(ServerBaseCursorTest, SessionLockRefusalPassesAndCancellationTurnsSuccessIntoTimeout) {
  TzvScriptedServerCursor* c = Open();
  {
    TOtherThreadHoldsLock held(c->SessionLock());
    c->Calls.clear();
    int32_t id = 0;
    try {
      // GetIndexID answers exceptions of its worker as codes, yet a refused session lock still
      // leaves it as an exception. The empty call list afterwards shows that the refusal comes
      // before the worker.
      c->GetIndexID(id);
      ADD_FAILURE() << "the session lock let a second thread in";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcSystemReentered);
    }
    EXPECT_TRUE(c->Calls.empty());
  }
  // The session is cancelled while the worker runs: its 0 becomes 15461.
  c->OnStep = [&](const std::string&) {
    // The cancellation comes from a second thread while the first one is inside the worker. The
    // expected 0 means that Failed itself is not refused, unlike an ordinary call from another
    // thread.
    EXPECT_EQ(zvCodeOnOtherThread([&] { c->SessionLock()->Failed(false, false); }), 0);
  };
  int32_t id = 0;
  EXPECT_EQ(c->GetIndexID(id), zvrcTimeout);
  EXPECT_EQ(LastCursorMessage(), u"Processing cancelled. Operation may have partially or fully succeeded");
  // The hook has to go before the next call, or it would cancel that one as well. The call then
  // succeeds, so a cancellation ends with the operation it hit.
  c->OnStep = nullptr;
  EXPECT_EQ(c->GetIndexID(id), 0);
}

// The frame arms the request deadline from the cursor's time-out at an outermost call; a call made while the
// deadline is held (as a statement holds its own around the calls it makes) keeps the outer one. A deadline that
// passes while the worker runs raises 15461 at the worker's next check: a converted operation answers it, another
// lets it pass, and either way the session lock is free again.
TEST_F(ServerBaseCursorTest, ADeadlinePassingDuringACallRaisesItsTimeout) {
  // Elapsed is compared with whichever time-out is in force. With 200 in force, 250 fails and 150
  // passes. An outer 100 that is not held gives way to the cursor's 5000, so 150 passes; held, it
  // stays in force and 150 fails. A held 1000 lets 250 pass although the cursor's own 200 is
  // exceeded.
  const struct {
    const char* Name;
    uint32_t CursorTimeout;
    uint32_t OuterTimeout; // armed before the call; 0: none
    bool OuterHeld;        // the outer deadline held around the call
    uint64_t Elapsed;      // inside the worker, before its check
    TzvResult Expected;
  } cases[] = {
      {"the cursor's time-out passes", 200, 0, false, 250, zvrcTimeout},
      {"within the cursor's time-out", 200, 0, false, 150, 0},
      {"an earlier outer deadline is replaced at an outermost call", 5000, 100, false, 150, 0},
      {"a held outer deadline passes first", 5000, 100, true, 150, zvrcTimeout},
      {"a held outer deadline that holds", 200, 1000, true, 250, 0},
  };
  // Time moves by Advance, so the cases need no real waiting and their results do not depend on
  // the speed of the machine.
  TzvFakeTickCount tick(100000);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    // Open has no parameter for the time-out, so the cursor is created directly and then entered
    // in the list for TearDown.
    auto* c = zvCreateServerObject<TzvScriptedServerCursor>(database, &table, TzvOpenMode::omReadWrite, false,
                                                            k.CursorTimeout);
    cursors.push_back(c);
    // Stands for a slow worker: the clock moves on while the call is running, and the check that
    // follows raises if the deadline has passed by then.
    c->OnStep = [&](const std::string&) {
      tick.Advance(k.Elapsed);
      zvCheckRemainingTime();
    };
    // Both kinds of operation run against the same cursor and the same figures; they differ in how
    // the time-out reaches the caller, as a code or as an exception.
    for (const bool converted : {true, false}) {
      SCOPED_TRACE(converted ? "converted" : "passing");
      // A message left in the thread's slot by an earlier answer would be taken by a raise of the same code.
      SetLastConvertedException(0, TzvString());
      // The outer deadline has to be armed before it is held, since holding keeps the one that is
      // in force.
      if (k.OuterTimeout != 0) zvSetTimeout(k.OuterTimeout, false);
      if (k.OuterHeld) zvLockTimeout();
      TzvResult code = 0;
      if (converted) {
        int32_t id = 0;
        code = c->GetIndexID(id);
      } else {
        try {
          code = c->SetToFilter(nullptr, nullptr, true);
        } catch (const EzvBaseException& e) {
          code = e.ErrorCode();
          EXPECT_NE(e.Message().find(u"allotted time"), TzvString::npos);
        }
      }
      // Released before the checks and before the next round, so that the next round can arm its
      // own deadline. A deadline still held would carry over into the following cases.
      if (k.OuterHeld) zvUnlockTimeout();
      EXPECT_EQ(code, k.Expected);
      // A second thread takes and releases the session lock. Had the call left it locked, this
      // would raise and give a code other than 0.
      EXPECT_EQ(zvCodeOnOtherThread([&] {
                  c->SessionLock()->Lock();
                  TzvResult r = 0;
                  c->SessionLock()->Unlock(r);
                }),
                0);
    }
  }
  zvRequestDeadline().Deadline = zvcNoDeadline;
}

// The calls of one session run one at a time, whichever of its objects they go to; another session's calls run
// alongside. While a call of session A waits inside its worker, a call of session B runs to its end and a second
// thread's calls on A (the same cursor or another of the session) are refused with 8455 without disturbing it. Then
// three threads call two cursors of A and one thread a cursor of B for a while: no two of A's workers ever overlap,
// A's refusals are all 8455 and B is never refused.
TEST_F(ServerBaseCursorTest, CallsOfOneSessionAreSerialisedWhileAnotherSessionRunsAlongside) {
  TzvScriptedServerCursor* a = Open();
  TzvScriptedServerCursor* a2 = Open();
  // The second session shares the engine but is unknown to the fixture, so the test itself has to
  // free its cursor and close it at the end.
  TzvFakeSession* other = zvOpenFakeSession(*engine);
  auto* otherContext = zvCreateServerObject<TzvCursorTestTransContext>(other, 5000u, &bm);
  TzvFakeDatabase* otherDatabase = other->OpenFakeDatabase(u"Fake", otherContext);
  auto* b = zvCreateServerObject<TzvScriptedServerCursor>(otherDatabase, &table, TzvOpenMode::omReadWrite);
  // One limit for all waits of this test, so a call that never arrives ends in a failed check and
  // not in a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto waitFor = [&](const std::atomic<bool>& aFlag) {
    while (!aFlag.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return aFlag.load();
  };

  std::atomic<bool> aInside{false}, release{false};
  // Set after Open, so the worker calls made while opening do not wait here. The flag tells the
  // main thread that the worker is inside and therefore holds the session lock.
  a->OnStep = [&](const std::string&) {
    aInside = true;
    waitFor(release);
  };
  // The second cursor has recorded calls from its opening, so the check below compares against
  // this count and not against zero.
  const size_t a2Calls = a2->Calls.size();
  // Starts at a value that is not success, so a call that never delivers a result cannot pass for
  // one. The main thread reads it after join, which makes the plain variable sufficient.
  TzvResult aResult = -1;
  std::thread caller([&] {
    int32_t id = 0;
    aResult = a->GetIndexID(id);
  });
  ASSERT_TRUE(waitFor(aInside));
  int32_t id = 0;
  EXPECT_EQ(b->GetIndexID(id), 0);
  EXPECT_EQ(zvCodeOnOtherThread([&] { a->GetIndexID(id); }), zvrcSystemReentered);
  EXPECT_EQ(zvCodeOnOtherThread([&] { a2->GetIndexID(id); }), zvrcSystemReentered);
  // Must come before join; the worker waits for this flag and would otherwise stay inside until
  // the common time limit.
  release = true;
  caller.join();
  EXPECT_EQ(aResult, 0);
  // One entry for two calls on this cursor: the refused call did not reach the worker, and it did
  // not make the waiting one run again.
  EXPECT_EQ(std::count(a->Calls.begin(), a->Calls.end(), "sbcGetIndexID"), 1);
  EXPECT_EQ(a2->Calls.size(), a2Calls);

  std::atomic<int32_t> inA{0}, overlaps{0}, aCalls{0}, aRefused{0}, bCalls{0}, unexpected{0};
  // fetch_add returns the count before the addition. The first worker gets 0; one that enters
  // before the first has left gets 1 and counts as an overlap. The yield while inside gives the
  // other threads a better chance to meet it.
  auto inside = [&](const std::string&) {
    if (inA.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::yield();
    inA.fetch_sub(1);
  };
  // The cursor of the other session gets no hook, since its calls are allowed to run at the same
  // time as those of the first.
  a->OnStep = inside;
  a2->OnStep = inside;
  zvRunTogether(4, std::chrono::milliseconds(300), [&](int32_t aThread) {
    // Thread 3 calls the other session and thread 2 the second cursor; the remaining two share the
    // first cursor. Thus both the same cursor and two cursors of one session compete for the lock.
    TzvScriptedServerCursor* target = aThread == 3 ? b : aThread == 2 ? a2 : a;
    int32_t index = 0;
    TzvResult code = 0;
    try {
      code = target->GetIndexID(index);
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    // A refusal counts as expected when it is zvrcSystemReentered and the target belongs to the
    // first session. The same code from the other session's cursor lands in the unexpected count.
    if (code == 0) {
      (target == b ? bCalls : aCalls).fetch_add(1);
    } else if (code == zvrcSystemReentered && target != b) {
      aRefused.fetch_add(1);
    } else {
      unexpected.fetch_add(1);
    }
    return true;
  });
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // Without these three checks the test could pass with no calls made, or with threads that ran
  // one after the other and proved nothing about the lock.
  EXPECT_GT(aCalls.load(), 0);
  EXPECT_GT(bCalls.load(), 0);
  EXPECT_GT(aRefused.load(), 0) << "the threads never met at the session lock";
  // The hooks refer to local variables, while both cursors live until TearDown, so they are
  // removed before the variables go out of scope.
  a->OnStep = nullptr;
  a2->OnStep = nullptr;
  // The same order as in TearDown: the cursor first, then the session it belongs to.
  b->Free();
  other->Close();
}

// Converted operations answer a worker's exception as its code; the others let it pass after the session lock was
// released (another thread can take it at once).
TEST_F(ServerBaseCursorTest, ConvertedAndPassingExceptions) {
  TzvScriptedServerCursor* c = Open();
  std::vector<uint8_t> buffer(256);
  // Throws names the worker that raises and the code it raises with. All three raise the same
  // code, so the differences below come from the operations and not from the error.
  c->Throws["sbcGetIndexID"] = zvrcReadFailure;
  c->Throws["sbcRecordGet"] = zvrcReadFailure;
  c->Throws["sbcRecNoGet"] = zvrcReadFailure;
  int32_t id = 0;
  EXPECT_EQ(c->GetIndexID(id), zvrcReadFailure);
  try {
    c->RecordGet(TzvLockType::zvltNoLock, buffer.data());
    ADD_FAILURE() << "RecordGet converted the worker's exception";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcReadFailure);
  }
  EXPECT_EQ(zvCodeOnOtherThread([&] {
              c->SessionLock()->Lock();
              TzvResult r = 0;
              c->SessionLock()->Unlock(r);
            }),
            0);

  // Content-lock operations end the content lock on every path once it was taken.
  uint32_t recNo = 0;
  EXPECT_EQ(c->RecNoGet(recNo, false), zvrcReadFailure);
  // The worker raised while the content lock was held, so equal counts show that the lock was
  // ended on the way out.
  EXPECT_EQ(c->ContentLocks, c->ContentUnlocks);
  c->ContentLockResult = zvrcLockTimeout;
  // Cleared so that the empty list below proves that a refused content lock keeps both operations
  // away from their workers.
  c->Calls.clear();
  EXPECT_EQ(c->RecNoSet(3, false), zvrcLockTimeout);
  uint32_t value = 0;
  EXPECT_EQ(c->AutoIncGet(value, true), zvrcLockTimeout);
  EXPECT_TRUE(c->Calls.empty());
  c->ContentLockResult = 0;
  EXPECT_EQ(c->AutoIncGet(value, true), 0);
  EXPECT_EQ(value, 41u);
  // A refused attempt counts as a lock but has no unlock. RecNoGet added one to both counts, the
  // two refused calls added two locks, and the last AutoIncGet again one to both, which leaves a
  // difference of 2.
  EXPECT_EQ(c->ContentLocks - 2, c->ContentUnlocks);
}

TEST_F(ServerBaseCursorTest, SetToCursorOnItselfTakesNoLock) {
  TzvScriptedServerCursor* c = Open();
  TzvScriptedServerCursor* other = Open();
  c->Calls.clear();
  {
    TOtherThreadHoldsLock held(c->SessionLock());
    // The lock is held elsewhere, so this call would raise if it tried to take it. The 0 together
    // with the empty list shows that it ends before both lock and worker.
    EXPECT_EQ(c->SetToCursor(c), 0);
  }
  EXPECT_TRUE(c->Calls.empty());
  // With another cursor the worker is asked, and the code it returns reaches the caller unchanged.
  c->Results["sbcSetToCursor"] = zvrcBookmarksMismatch;
  EXPECT_EQ(c->SetToCursor(other), zvrcBookmarksMismatch);
}

TEST_F(ServerBaseCursorTest, FailingRangeSetLeavesNoRange) {
  TzvScriptedServerCursor* c = Open();
  auto rangeSet = [&] { return c->RangeSet(1, 0, true, nullptr, true, 1, 0, true, nullptr, true); };
  c->Calls.clear();
  EXPECT_EQ(rangeSet(), 0);
  EXPECT_EQ(c->CountOf("sbcRangeReset"), 0);
  c->Results["sbcRangeSet"] = zvrcRecordNotFound;
  EXPECT_EQ(rangeSet(), zvrcRecordNotFound);
  // The count runs on through the test: none after the success, 1 after a returned error, 2 after
  // an exception. Both ways of failing thus lead to exactly one reset each.
  EXPECT_EQ(c->CountOf("sbcRangeReset"), 1);
  c->Throws["sbcRangeSet"] = zvrcReadFailure;
  EXPECT_EQ(rangeSet(), zvrcReadFailure);
  EXPECT_EQ(c->CountOf("sbcRangeReset"), 2);
}

TEST_F(ServerBaseCursorTest, PublicOperationsPassWhatTheFrameAdds) {
  TzvScriptedServerCursor* c = Open();
  // Lock presence is reset before the lock is taken.
  TzvLockPresent present = TzvLockPresent::lpYesByAnother;
  {
    TOtherThreadHoldsLock held(c->SessionLock());
    EXPECT_NE(zvCodeOnOtherThread([&] {}), -1);
    try {
      // Raises because the lock is held elsewhere. The exception is swallowed because what counts
      // is the value left in present.
      c->TableIsLocked(TzvLockType::zvltReadLock, present);
    } catch (const EzvBaseException&) {
    }
  }
  EXPECT_EQ(present, TzvLockPresent::lpNotAtAll);
  EXPECT_EQ(c->TableIsLocked(TzvLockType::zvltReadLock, present), 0);
  EXPECT_EQ(present, TzvLockPresent::lpYesByUs);
  // BookmarkAsVariant empties the variant first.
  TzvVariant v(int32_t{5});
  uint8_t bookmark[4] = {};
  EXPECT_EQ(c->BookmarkAsVariant(bookmark, 4, v), 0);
  EXPECT_TRUE(v.IsEmpty());
  // The base answers for the cache operations.
  EXPECT_EQ(c->GetBookmarkCache(bookmark, 4), zvrcCapabilityNotSupported);
  TzvRecID valid{1, 1};
  EXPECT_EQ(c->BlobAddToCache(valid, cMemo, 3, 1, "x"), zvrcCapabilityNotSupported);
  // Calls the worker directly. The default answers with a code and also leaves a message, which
  // names the method and the class of the cursor.
  EXPECT_EQ(c->sbcRenameField(0, u"X"), zvrcCapabilityNotSupported);
  EXPECT_EQ(LastCursorMessage(), u"sbcRenameField is not supported by " + c->ClassName());
  EXPECT_EQ(c->RecNoSupported(), 0);
  // BLOB cancelling on a writable cursor of a table with BLOB fields reaches the worker.
  c->Calls.clear();
  EXPECT_EQ(c->BlobsCancel(7), 0);
  // Compares the whole list, so a further worker call, or none, would fail here.
  EXPECT_EQ(c->Calls, (std::vector<std::string>{"sbcBlobsCancel"}));
}

// ---- insert options ------------------------------------------------------------------------------------------------

TEST_F(ServerBaseCursorTest, InsertOptionsFollowOptionValues) {
  using I = TzvInsertOption;
  struct Case {
    const char16_t* Name;
    const char16_t* Value;
    I Option;
    bool On;
  };
  // The names are matched without regard to case, and so is the text true. Other values switch an
  // option off, even "yes" and "0". The cases run on one cursor and build on each other: every one
  // flips the option it names, so a change that is ignored shows up. A new case should keep to
  // that.
  const Case cases[] = {
      {u"INSERT_OPTIONS_SETDEFAULT", u"False", I::ioSetDefault, false},
      {u"insert_options_setdefault", u"TRUE", I::ioSetDefault, true},
      {u"INSERT_OPTIONS_SETAUTOINC", u"0", I::ioSetAutoInc, false},
      {u"INSERT_OPTIONS_VALIDATE", u"yes", I::ioValidate, false},
      {u"INSERT_OPTIONS_MODIFYIFFOUND", u"true", I::ioModifyIfFound, true},
      {u"INSERT_OPTIONS_MODIFYIFFOUND", u"", I::ioModifyIfFound, false},
  };
  TzvScriptedServerCursor* c = Open();
  // The state of a new cursor, on which the first flip of each option rests: ioModifyIfFound
  // starts off, the other three on.
  EXPECT_EQ(c->InsertOptions(), (TzvInsertOptions{I::ioSetDefault, I::ioSetAutoInc, I::ioValidate}));
  for (const Case& k : cases) {
    SCOPED_TRACE(zvStringToUtf8(TzvString(k.Name) + u"=" + k.Value));
    c->esoOptionChanged(k.Name, k.Value);
    EXPECT_EQ(c->InsertOptions().Contains(k.Option), k.On);
  }
  // A name with the same prefix but no option behind it has to be accepted without raising.
  c->esoOptionChanged(u"INSERT_OPTIONS_OTHER", u"True");
  std::vector<uint8_t> buffer(256);
  EXPECT_EQ(c->RecordInsert(TzvLockType::zvltNoLock, buffer.data(), nullptr), 0);
  // The worker gets the set as the changes above left it, not the set a new cursor starts with.
  EXPECT_EQ(c->SeenInsertOptions, c->InsertOptions());
}

// ---- creation ------------------------------------------------------------------------------------------------------

TEST_F(ServerBaseCursorTest, CreationStates) {
  // The table has no default values yet, and a cursor gets a handler only when there is something
  // to handle. The next line changes the shared table, so that cursors opened afterwards differ in
  // this.
  EXPECT_EQ(Open()->DefaultValueHandler(), nullptr);
  table.FieldsDescriptor()->FieldDescriptor(cId)->AddDefaultValue();
  TzvScriptedServerCursor* c = Open();
  EXPECT_FALSE(c->IsReadOnly());
  EXPECT_NE(c->DefaultValueHandler(), nullptr);
  EXPECT_TRUE(c->Capabilities().Contains(TzvAbstractCursorCapability::accCancelBlobs));
  EXPECT_EQ(c->FilterTimeout(), zvcDefaultFilterTimeout);
  // Opening places the cursor at the beginning, once.
  EXPECT_EQ(c->CountOf("sbcSetToBegin"), 1);
  EXPECT_EQ(c->sacGetOpenMode(), TzvOpenMode::omReadWrite);
  // A cache cursor has no server-side handlers, nor has a cursor opened for a table recovery, which also takes no
  // extenders.
  EXPECT_EQ(Open(TzvOpenMode::omReadWrite, true)->DefaultValueHandler(), nullptr);
  {
    // Affects cursors opened while the object exists, hence the block around it. The cursor opened
    // before it still supports extenders afterwards.
    TzvRecoveryOpenScope recovery;
    TzvScriptedServerCursor* recovering = Open();
    EXPECT_EQ(recovering->DefaultValueHandler(), nullptr);
    EXPECT_FALSE(recovering->esoSupportsExtenders());
  }
  EXPECT_TRUE(c->esoSupportsExtenders());

  // A table of dictionary version 1 makes a writable cursor read-only with 12040.
  table.SetVersion(1);
  TzvScriptedServerCursor* outdated = Open();
  EXPECT_TRUE(outdated->IsReadOnly());
  EXPECT_EQ(outdated->AutoIncSet(1), zvrcHigherTableLevel);
  EXPECT_EQ(LastCursorMessage(), u"Table format outdated. Table must be packed to enable write access");
  // Opened read-only it keeps the plain read-only code.
  EXPECT_EQ(Open(TzvOpenMode::omReadOnly)->AutoIncSet(1), zvrcTableReadOnly);

  // The full name decides whether it is a system table.
  c->FullNameValue = u"$System";
  EXPECT_TRUE(c->IsSystemTable());
  c->FullNameValue = u"";
  EXPECT_FALSE(c->IsSystemTable());
}

TEST_F(ServerBaseCursorTest, ADatabaseWithoutAServerContextIsRefused) {
  // Opened without the context argument that SetUp passes for the fixture's database.
  TzvFakeDatabase* plain = session->OpenFakeDatabase(u"Plain");
  try {
    zvCreateServerObject<TzvScriptedServerCursor>(plain, &table, TzvOpenMode::omReadWrite);
    ADD_FAILURE() << "a cursor was created without a server transaction context";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcInvalidHandle);
  }
  // The refusal happens during construction; a cursor that had already signed in with the database
  // would be left behind in its count.
  EXPECT_EQ(plain->CursorCount(), 0);
}

// ---- filters -------------------------------------------------------------------------------------------------------

class ServerCursorFilterTest : public ServerBaseCursorTest {
protected:
  // The descriptor ends with this method while the filter stays on the cursor; what lasts is the
  // verdict pointer it carries.
  TzvFilterID Add(TzvScriptedServerCursor* aCursor, bool* aVerdict, bool aActivated = true) {
    TzvCallbackFilterDescriptor d(aVerdict, &PassIfCookieTrue);
    TzvFilterID id = 0;
    EXPECT_EQ(aCursor->FilterAddCustom(&d, id, aActivated), 0);
    return id;
  }
  // Key filters have no parameter for the state they are added in; they start inactive and need
  // KeyFilterActivate.
  TzvKeyFilterID AddKey(TzvScriptedServerCursor* aCursor, bool* aVerdict) {
    TzvCallbackFilterDescriptor d(aVerdict, &PassIfCookieTrue);
    TzvKeyFilterID id = 0;
    EXPECT_EQ(aCursor->KeyFilterAddCustom(&d, id), 0);
    return id;
  }
  // A cursor holds a single filter directly and several in a hub, so the filter itself is compared
  // first and then the members of a hub, one level deep. Null means that there is no filter at all
  // or none with this ID.
  static TzvBaseFilterEngine* Member(TzvBaseFilterEngine* aFilter, TzvFilterID aID) {
    if (aFilter == nullptr) return nullptr;
    if (aFilter->FilterID() == aID) return aFilter;
    if (auto* hub = dynamic_cast<TzvFilterEngineHub*>(aFilter))
      for (int32_t i = 0; i < hub->FilterCount(); ++i)
        if (hub->fehGetFilter(i)->FilterID() == aID) return hub->fehGetFilter(i);
    return nullptr;
  }
  bool pass = true;
  bool reject = false;
};

TEST_F(ServerCursorFilterTest, OperationsWithoutAFilterAnswerInvalidHandle) {
  TzvScriptedServerCursor* c = Open();
  const std::vector<std::pair<const char*, std::function<TzvResult()>>> cases = {
      {"FilterActivate", [&] { return c->FilterActivate(1); }},
      {"FilterDeactivate", [&] { return c->FilterDeactivate(1); }},
      {"FilterRemove", [&] { return c->FilterRemove(1); }},
      {"KeyFilterActivate", [&] { return c->KeyFilterActivate(1); }},
      {"KeyFilterDeactivate", [&] { return c->KeyFilterDeactivate(1); }},
      {"KeyFilterRemove", [&] { return c->KeyFilterRemove(1); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // No filter was ever added, so ID 1 is unknown. The operations on one filter report that,
    // whereas ID 0 below means all filters and succeeds even when there are none.
    EXPECT_EQ(call(), zvrcInvalidFilterHandle);
  }
  // Removing all of nothing succeeds.
  EXPECT_EQ(c->FilterRemove(0), 0);
  EXPECT_EQ(c->KeyFilterRemove(0), 0);
}

TEST_F(ServerCursorFilterTest, ReplacingOneOfTwoFiltersKeepsTheOther) {
  TzvScriptedServerCursor* c = Open();
  const TzvFilterID a = Add(c, &pass);
  const TzvFilterID b = Add(c, &reject);
  ASSERT_NE(a, b);
  TzvCallbackFilterDescriptor d(&pass, &PassIfCookieTrue);
  // The ID goes both ways: on entry it names the filter to drop, on return it holds the ID of the
  // new one.
  TzvFilterID replaced = a;
  EXPECT_EQ(c->FilterReplaceCustom(&d, replaced, true, false), 0);
  EXPECT_NE(replaced, a);
  EXPECT_EQ(Member(c->Filter(), a), nullptr);
  ASSERT_NE(Member(c->Filter(), b), nullptr);
  EXPECT_TRUE(Member(c->Filter(), b)->Active());
  ASSERT_NE(Member(c->Filter(), replaced), nullptr);
  EXPECT_TRUE(Member(c->Filter(), replaced)->Active());

  // A stale ID: the removal fails and nothing is added, unless the drop error is ignored.
  TzvFilterID stale = a;
  EXPECT_EQ(c->FilterReplaceCustom(&d, stale, true, false), zvrcInvalidFilterHandle);
  // On failure the ID keeps its value, so the caller can still tell which filter was meant.
  EXPECT_EQ(stale, a);
  EXPECT_EQ(static_cast<TzvFilterEngineHub*>(c->Filter())->FilterCount(), 2);
  // The last argument makes the unknown ID harmless, so the new filter joins the other two and the
  // count becomes 3. The argument before it leaves the new filter inactive.
  EXPECT_EQ(c->FilterReplaceCustom(&d, stale, false, true), 0);
  EXPECT_NE(stale, a);
  EXPECT_EQ(static_cast<TzvFilterEngineHub*>(c->Filter())->FilterCount(), 3);
  EXPECT_FALSE(Member(c->Filter(), stale)->Active());

  // Deactivating one member and removing all.
  EXPECT_EQ(c->FilterDeactivate(b), 0);
  EXPECT_FALSE(Member(c->Filter(), b)->Active());
  EXPECT_EQ(c->FilterActivate(b), 0);
  EXPECT_EQ(c->FilterRemove(0), 0);
  // With the last filter gone the hub is gone too, and Filter answers null and not an empty hub.
  EXPECT_EQ(c->Filter(), nullptr);
  // Replacing with no ID drops everything first.
  Add(c, &pass);
  Add(c, &pass);
  TzvFilterID none = 0;
  EXPECT_EQ(c->FilterReplaceCustom(&d, none, true, false), 0);
  // Both earlier filters were dropped, so the new one is held directly, without a hub, and its ID
  // is that of Filter itself.
  EXPECT_EQ(c->Filter()->FilterID(), none);
}

TEST_F(ServerCursorFilterTest, KeyFiltersAreAddedInactiveAndRemovedAlike) {
  TzvScriptedServerCursor* c = Open();
  const TzvKeyFilterID a = AddKey(c, &pass);
  const TzvKeyFilterID b = AddKey(c, &reject);
  EXPECT_FALSE(Member(c->KeyFilter(), a)->Active());
  EXPECT_FALSE(Member(c->KeyFilter(), b)->Active());
  EXPECT_EQ(c->KeyFilterActivate(b), 0);
  EXPECT_TRUE(Member(c->KeyFilter(), b)->Active());
  EXPECT_EQ(c->KeyFilterDeactivate(b), 0);
  EXPECT_FALSE(Member(c->KeyFilter(), b)->Active());
  // Removes one of two, so the cursor still has a key filter when the same ID is tried again; the
  // error then comes from the stale ID and not from an empty cursor.
  EXPECT_EQ(c->KeyFilterRemove(a), 0);
  EXPECT_EQ(Member(c->KeyFilter(), a), nullptr);
  EXPECT_EQ(c->KeyFilterRemove(a), zvrcInvalidFilterHandle);
  EXPECT_EQ(c->KeyFilterRemove(0), 0);
  EXPECT_EQ(c->KeyFilter(), nullptr);
}

TEST_F(ServerCursorFilterTest, SetToFilterUsesActivatedTemporaryFilters) {
  TzvScriptedServerCursor* c = Open();
  TzvCallbackFilterDescriptor record(&pass, &PassIfCookieTrue);
  TzvCallbackFilterDescriptor key(&reject, &PassIfCookieTrue);
  EXPECT_EQ(c->SetToFilter(&record, &key, true), 0);
  // The worker notes the state of the filters while it runs. They have to be active at that point,
  // although the caller passed nothing but descriptors.
  EXPECT_TRUE(c->SeenFilterActive);
  EXPECT_TRUE(c->SeenKeyFilterActive);
  EXPECT_EQ(c->Filter(), nullptr); // temporary: freed again (ASan checks they are not leaked)
  c->Results["sbcSetToFilter"] = zvrcNoCurrentRecord;
  EXPECT_EQ(c->SetToFilter(&record, nullptr, false), zvrcNoCurrentRecord);
  // No key descriptor was passed, so the worker must see no active key filter, not even the one
  // from the call before.
  EXPECT_FALSE(c->SeenKeyFilterActive);
  c->Throws["sbcSetToFilter"] = zvrcReadFailure;
  EXPECT_THROW(c->SetToFilter(&record, &key, false), EzvBaseException);

  // The search iterators.
  std::unique_ptr<TzvBaseFilterEngine, void (*)(TzvBaseFilterEngine*)> accepts(
      TzvBaseFilterEngine::CreateFor(&record, c), [](TzvBaseFilterEngine* e) { e->Free(); });
  std::unique_ptr<TzvBaseFilterEngine, void (*)(TzvBaseFilterEngine*)> rejects(
      TzvBaseFilterEngine::CreateFor(&key, c), [](TzvBaseFilterEngine* e) { e->Free(); });
  accepts->ActivateFilter(0);
  rejects->ActivateFilter(0);
  TzvServerBaseCursor::TzvSetToFilterCookie none{nullptr, nullptr};
  // The same engine serves as record and key filter, so one cookie can be used with either
  // iterator.
  TzvServerBaseCursor::TzvSetToFilterCookie some{rejects.get(), rejects.get()};
  TzvServerBaseCursor::TzvSetToFilterCookie fine{accepts.get(), accepts.get()};
  // The two iterators answer in opposite senses. For records, true means accepted, and a missing
  // filter accepts. For keys, true means rejected, and a missing filter rejects nothing, which
  // gives false.
  EXPECT_TRUE(TzvServerBaseCursor::sbcSetToFilterRecIterator(&none, 1, "r"));
  EXPECT_FALSE(TzvServerBaseCursor::sbcSetToFilterRecIterator(&some, 1, "r"));
  EXPECT_TRUE(TzvServerBaseCursor::sbcSetToFilterRecIterator(&fine, 1, "r"));
  EXPECT_FALSE(TzvServerBaseCursor::sbcSetToFilterKeyIterator(&none, 1, "k"));
  EXPECT_TRUE(TzvServerBaseCursor::sbcSetToFilterKeyIterator(&some, 1, "k"));
  EXPECT_FALSE(TzvServerBaseCursor::sbcSetToFilterKeyIterator(&fine, 1, "k"));
}

// ---- filter time limit ---------------------------------------------------------------------------------------------

TEST_F(ServerCursorFilterTest, FilterTimeLimitAgainstTheRequestDeadline) {
  TzvFakeTickCount tick(10000);
  struct Case {
    const char* Name;
    uint32_t Timeout;
    int64_t Deadline; // relative to the start; 0: no deadline
    bool Disabled;
    uint64_t At; // ms after the start
    TzvResult Expected; // 0: continue
  };
  // The limit itself is still allowed: 500 ms continue, 501 stop. With a deadline at 1000, 501 has
  // passed the filter time alone and gives zvrcFilterTimeout; 1001 has passed both, and the
  // deadline's zvrcTimeout wins. Disabling takes the filter time out of the comparison but leaves
  // the deadline in it.
  const Case cases[] = {
      {"within the filter time", 500, 0, false, 500, 0},
      {"past the filter time", 500, 0, false, 501, zvrcFilterTimeout},
      {"earlier deadline", 500, 100, false, 101, zvrcTimeout},
      {"later deadline, filter time first", 500, 1000, false, 501, zvrcFilterTimeout},
      {"later deadline passed too", 500, 1000, false, 1001, zvrcTimeout},
      {"disabled: filter time ignored", 500, 1000, true, 900, 0},
      {"disabled: deadline still counts", 500, 1000, true, 1001, zvrcTimeout},
      {"no filter time: only the deadline", 0, 0, false, 100000, 0},
      {"no filter time, deadline passed", 0, 50, false, 51, zvrcTimeout},
  };
  TzvScriptedServerCursor* c = Open();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    // The clock goes back to the start for each case, before the deadline and the limit are worked
    // out from it.
    tick.Set(10000);
    zvRequestDeadline().Deadline = k.Deadline == 0 ? zvcNoDeadline : 10000 + k.Deadline;
    EXPECT_EQ(c->FilterSetTimeout(k.Timeout), 0);
    if (k.Disabled) c->DisableFilterTimeout();
    TzvResult result = 0;
    c->sbcFilterBeginTimeout(&result);
    tick.Set(10000 + k.At);
    // The check reports in two ways that have to agree: true asks the caller to stop, and the
    // reason is written into the result.
    EXPECT_EQ(c->sbcFilterCheckTimeout(result), k.Expected != 0);
    EXPECT_EQ(result, k.Expected);
    c->sbcFilterEndTimeout();
    EXPECT_EQ(c->FilterUntil(), 0u);
    // One cursor serves all cases, so the switch has to be undone or the following cases would
    // ignore their filter time.
    if (k.Disabled) c->EnableFilterTimeout();
  }
}

TEST_F(ServerCursorFilterTest, KeyFilterTimeOutCheckWritesIntoTheOperationsResult) {
  TzvFakeTickCount tick(5000);
  TzvScriptedServerCursor* c = Open();
  AddKey(c, &pass);
  TzvResult result = 0;
  c->sbcFilterBeginTimeout(&result);
  // The callback exists between begin and end of the time limit. It needs no arguments because it
  // writes into the result whose address was passed to begin, so that variable must live until the
  // end.
  ASSERT_TRUE(c->KeyFilter()->kfCheckTimeOut);
  EXPECT_EQ(c->FilterResult(), &result);
  EXPECT_FALSE(c->KeyFilter()->kfCheckTimeOut());
  // One millisecond past the limit is the first moment at which the check may stop the operation.
  tick.Advance(zvcDefaultFilterTimeout + 1);
  EXPECT_TRUE(c->KeyFilter()->kfCheckTimeOut());
  EXPECT_EQ(result, zvrcFilterTimeout);
  c->sbcFilterEndTimeout();
  EXPECT_FALSE(c->KeyFilter()->kfCheckTimeOut);
  EXPECT_EQ(c->FilterResult(), nullptr);
  // Without a result target, or without a limit, the key filter gets no check.
  c->sbcFilterBeginTimeout(nullptr);
  EXPECT_FALSE(c->KeyFilter()->kfCheckTimeOut);
  // SetUp left no request deadline, so with a filter time of 0 nothing is left that could run out,
  // and no callback is installed.
  c->FilterSetTimeout(0);
  c->sbcFilterBeginTimeout(&result);
  EXPECT_FALSE(c->KeyFilter()->kfCheckTimeOut);
}

// ---- lock failure message ------------------------------------------------------------------------------------------

TEST_F(ServerBaseCursorTest, LockFailureMessage) {
  TzvScriptedServerCursor* c = Open();
  c->FullNameValue = u"Orders";
  // The name appears twice, once as readable text and once as custom information. This tail ends
  // all three messages below.
  const TzvString tail = u"\r\rTableName: Orders" + zveCustomInfo(u"TableName", u"Orders");

  EXPECT_EQ(c->sbcSetLockFailureMessage(zvrcLockTimeout), zvrcLockTimeout);
  EXPECT_EQ(LastCursorMessage(), zvcOrgMessageMarker() + tail);

  c->LockFailureReason().Add(u"Lock held by session 3");
  c->LockFailureReason().Add(u"Waiting: 1");
  TzvResult code = 0;
  EXPECT_EQ(c->sbcSetLockFailureMessage(zvrcLockTimeout), zvrcLockTimeout);
  // Each reason becomes a line of its own between the marker and the tail, in the order in which
  // it was added.
  EXPECT_EQ(LastCursorMessage(&code), zvcOrgMessageMarker() + u"\r\rLock held by session 3\r\nWaiting: 1\r\n" + tail);
  EXPECT_EQ(code, zvrcLockTimeout);
  // Building the message uses up the reasons; left in place they would turn up in the message of
  // the next failure.
  EXPECT_EQ(c->LockFailureReason().Count(), 0);

  c->LockFailureReason().Add(u"own");
  // A conflict within the same session changes the code, both the one returned and the one stored
  // with the message. The flag is cleared afterwards for the same reason as the list.
  c->LockFailureReason().SameSession = true;
  EXPECT_EQ(c->sbcSetLockFailureMessage(zvrcLockTimeout), zvrcConflictingLock);
  EXPECT_EQ(LastCursorMessage(&code), zvcOrgMessageMarker() + u"\r\rown\r\n" + tail);
  EXPECT_EQ(code, zvrcConflictingLock);
  EXPECT_FALSE(c->LockFailureReason().SameSession);
}

// ---- close request -------------------------------------------------------------------------------------------------

// A close-request handler counting its calls; with aFree it frees the cursor inside the call.
TzvRef<IzvRequestCloseHandler> CloseHandler(int32_t& aCalls, bool aFree) {
  // The counter is captured by reference and belongs to the test, so it can still be read after
  // the cursor is gone. It must outlive the handler.
  return zvRequestCloseHandlerEvent([&aCalls, aFree](TzvObject* aSender) {
    ++aCalls;
    if (aFree) static_cast<TzvScriptedServerCursor*>(aSender)->Free();
  });
}

TEST_F(ServerBaseCursorTest, CloseRequestMayFreeTheCursor) {
  TzvScriptedServerCursor* keeps = Open();
  int32_t stayCalls = 0;
  TzvRef<IzvRequestCloseHandler> stay = CloseHandler(stayCalls, false);
  keeps->sbcSetOnRequestClose(stay.Get());
  int32_t outer = 0;
  keeps->SetDestroyFlag(&outer);
  keeps->sbcRequestClose();
  EXPECT_EQ(stayCalls, 1);
  // The flag the caller had registered has to be in place again after a request that the cursor
  // survived, and it must not have been touched.
  EXPECT_EQ(keeps->DestroyFlag(), &outer);
  EXPECT_EQ(outer, 0);
  // The flag is a local variable, but this cursor is freed later in TearDown, which would
  // otherwise write to a variable that no longer exists.
  keeps->SetDestroyFlag(nullptr);

  TzvScriptedServerCursor* goes = Open();
  // The entry is cleared before the request, so TearDown does not free the cursor a second time.
  cursors.back() = nullptr; // freed by the handler
  int32_t closeCalls = 0;
  TzvRef<IzvRequestCloseHandler> close = CloseHandler(closeCalls, true);
  goes->sbcSetOnRequestClose(close.Get());
  goes->SetDestroyFlag(&outer);
  const int32_t before = database->CursorCount();
  goes->sbcRequestClose();
  EXPECT_EQ(closeCalls, 1);
  // The caller's own flag has to be set as well, so that code around the request learns that the
  // cursor no longer exists. From here on goes must not be used.
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(database->CursorCount(), before - 1);

  // A cursor being destroyed ignores the request.
  TzvScriptedServerCursor* dying = Open();
  cursors.back() = nullptr;
  int32_t lateCalls = 0;
  TzvRef<IzvRequestCloseHandler> late = CloseHandler(lateCalls, false);
  dying->sbcSetOnRequestClose(late.Get());
  // Sends the request from within Free, at the moment the destruction is being prepared.
  dying->OnPrepareDestroy = [](TzvScriptedServerCursor* aCursor) { aCursor->sbcRequestClose(); };
  dying->Free();
  EXPECT_EQ(lateCalls, 0);
}

// ---- BLOB-read snapshots and the transaction state -----------------------------------------------------------------

TEST_F(ServerBaseCursorTest, BlobReadSnapshotTransaction) {
  TzvScriptedServerCursor* c = Open();
  EXPECT_TRUE(c->acSnapshotRequiredForBlobRead(zvEmptyRecID, cMemo, 1, false));
  EXPECT_EQ(c->acTransactionRollbackForBlobReadSnapshoted(), zvrcNoTransactionInProgress);
  ASSERT_EQ(c->acTransactionStartForBlobReadSnapshoted(), 0);
  ASSERT_NE(c->ActiveTrans(), nullptr);
  EXPECT_EQ(c->ActiveTrans(), context->Current); // the context's transaction, not a copy
  EXPECT_TRUE(c->ActiveTrans()->btState.Contains(TzvTransactionState::tsSnapshot));
  EXPECT_TRUE(c->ActiveTrans()->btState.Contains(TzvTransactionState::tsForBlobRead));
  // Inside its own snapshot transaction no further snapshot is needed, so the answer turns from
  // true to false.
  EXPECT_FALSE(c->acSnapshotRequiredForBlobRead(zvEmptyRecID, cMemo, 1, false));
  EXPECT_EQ(c->acTransactionRollbackForBlobReadSnapshoted(), 0);
  EXPECT_EQ(c->ActiveTrans(), nullptr);
  // The refused rollback at the beginning left no trace, so it was turned away before it reached
  // the context.
  EXPECT_EQ(context->Journal, (std::vector<std::string>{"start snapshot", "rollback"}));

  // A transaction of the client is never rolled back for a BLOB read.
  ASSERT_EQ(context->sctTransactionStart(false, false), 0);
  // The client's transaction was started without the snapshot for a BLOB read, so the cursor
  // refuses to end it and it stays active.
  EXPECT_EQ(c->acTransactionRollbackForBlobReadSnapshoted(), zvrcNoTransactionInProgress);
  EXPECT_NE(c->ActiveTrans(), nullptr);
  // The transaction state: 0, then the corrupted level's 15443.
  EXPECT_EQ(c->sbcCheckTransactionState(), 0);
  c->ActiveTrans()->MarkCorrupted();
  EXPECT_EQ(c->sbcCheckTransactionState(), zvrcTransactionCorrupt);
  // Leaves no transaction behind, so that the failing start below begins from a clean state.
  context->DropAll();
  EXPECT_EQ(c->sbcCheckTransactionState(), 0);

  context->StartResult = zvrcLockTimeout;
  EXPECT_EQ(c->acTransactionStartForBlobReadSnapshoted(), zvrcLockTimeout);
  EXPECT_EQ(c->ActiveTrans(), nullptr);
}

// ---- record batch --------------------------------------------------------------------------------------------------

class ServerCursorBatchTest : public ServerBaseCursorTest {
protected:
  struct TEntry {
    uint32_t Size;
    // Points into the memory of the stream, so it is valid only until the next batch is built or
    // the stream is freed.
    const uint8_t* Record;
  };
  struct TBatch {
    uint32_t InnerError = 0;
    int32_t Count = 0;
    std::vector<TEntry> Entries;
  };
  // The header and the entries of a batch, read from the raw stream.
  static TBatch Parse(TzvBatchStreamAccess* aAccess) {
    TBatch b;
    const uint8_t* m = aAccess->Memory();
    const int64_t size = aAccess->Size();
    // Less than a full header gives an empty batch with inner error 0.
    if (size < 8) return b;
    b.InnerError = Rd32(m);
    b.Count = static_cast<int32_t>(Rd32(m + 4));
    int64_t at = 8;
    for (int32_t i = 0; i < b.Count && at + 4 <= size; ++i) {
      const uint32_t s = Rd32(m + at);
      b.Entries.push_back({s, m + at + 4});
      // The highest bit of the size is left out of the step, while the entry keeps the size as it
      // was read. An entry of size 20 at position 8 puts the next one at 8 + 4 + 20 = 32.
      at += 4 + (s & 0x7FFFFFFF);
    }
    return b;
  }
  TzvResult Batch(TzvScriptedServerCursor* aCursor, TzvRecordGetBatchExOptions aOptions, int32_t aMax = 0,
                  bool aForward = true, int32_t aCutoff = INT32_MAX) {
    // The stream object is created by the first batch and passed in again by later ones; the
    // fixture owns it.
    return aCursor->RecordGetBatch(aCutoff, aOptions, access, aMax, aForward);
  }
  int32_t IdOf(const uint8_t* aRecord) {
    int32_t id = 0;
    // Copied and not read through a cast pointer, because a record can lie at an unaligned
    // position in the stream.
    std::memcpy(&id, table.FieldsDescriptor()->GetRecordFieldForFilter(cId, aRecord), 4);
    return id;
  }
  void TearDown() override {
    // The stream goes first, then the inherited TearDown has to run, as it frees the cursors and
    // closes the session.
    zvFreeAndNil(access);
    ServerBaseCursorTest::TearDown();
  }
  TzvBatchStreamAccess* access = nullptr;
};

TEST_F(ServerCursorBatchTest, CountsLimitsAndInnerErrors) {
  using O = TzvRecordGetBatchExOption;
  TzvScriptedServerCursor* c = Open();
  // Empty table, unlimited: no entries, the end of the table as inner error, success.
  EXPECT_EQ(Batch(c, {O::gboSetToBeginOrEnd}), 0);
  TBatch b = Parse(access);
  EXPECT_EQ(b.Count, 0);
  EXPECT_EQ(b.InnerError, static_cast<uint32_t>(zvrcEndOfTable));
  // The header alone: four bytes for the inner error and four for the count.
  EXPECT_EQ(access->Size(), 8);
  EXPECT_GE(access->Stream()->Capacity(), zvcUnlimitedBatchCapacity);
  EXPECT_EQ(c->ContentLocks, c->ContentUnlocks);

  for (int32_t i = 1; i <= 3; ++i)
    c->Rows.push_back(Row(i));
  struct Case {
    const char* Name;
    int32_t Max;
    bool Forward;
    std::vector<int32_t> Ids;
    TzvResult Inner;
  };
  // A maximum of 0 or -1 means no limit, and the batch then ends with the end or beginning of the
  // table as inner error. With a maximum of 2 it stops before it meets the end, so the inner error
  // stays 0.
  const Case cases[] = {
      {"unlimited forward", 0, true, {1, 2, 3}, zvrcEndOfTable},
      {"two forward", 2, true, {1, 2}, 0},
      {"unlimited backward", -1, false, {3, 2, 1}, zvrcBeginningOfTable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    EXPECT_EQ(Batch(c, {O::gboSetToBeginOrEnd}, k.Max, k.Forward), 0);
    b = Parse(access);
    EXPECT_EQ(b.InnerError, static_cast<uint32_t>(k.Inner));
    ASSERT_EQ(b.Entries.size(), k.Ids.size());
    for (size_t i = 0; i < k.Ids.size(); ++i) {
      EXPECT_EQ(b.Entries[i].Size, c->RecordLength());
      EXPECT_EQ(IdOf(b.Entries[i].Record), k.Ids[i]);
    }
  }
  // The cut-off ends the batch once the stream reaches it.
  EXPECT_EQ(Batch(c, {O::gboSetToBeginOrEnd}, 0, true, 9), 0);
  EXPECT_EQ(Parse(access).Count, 1);

  // A failing content lock is the result and builds nothing.
  zvFreeAndNil(access);
  c->ContentLockResult = zvrcLockTimeout;
  EXPECT_EQ(Batch(c, {}), zvrcLockTimeout);
  EXPECT_EQ(access, nullptr);
}

TEST_F(ServerCursorBatchTest, FilterTimeOutAtTheFirstRecordFailsTheBatch) {
  TzvScriptedServerCursor* c = Open();
  for (int32_t i = 1; i <= 3; ++i)
    c->Rows.push_back(Row(i));
  // The script gives the results of successive reads. If the very first read runs out of time, the
  // call itself fails, but a header with count 0 is still written.
  c->ReadScript = {zvrcFilterTimeout};
  EXPECT_EQ(Batch(c, {TzvRecordGetBatchExOption::gboSetToBeginOrEnd}), zvrcFilterTimeout);
  EXPECT_EQ(Parse(access).Count, 0);
  EXPECT_EQ(access->Size(), 8);

  // With two records already read the call succeeds; the time-out becomes the inner error, so the
  // caller keeps what was found.
  c->ReadScript = {0, 0, zvrcFilterTimeout};
  EXPECT_EQ(Batch(c, {TzvRecordGetBatchExOption::gboSetToBeginOrEnd}), 0);
  const TBatch b = Parse(access);
  EXPECT_EQ(b.Count, 2);
  EXPECT_EQ(b.InnerError, static_cast<uint32_t>(zvrcFilterTimeout));
  EXPECT_EQ(c->ContentLocks, c->ContentUnlocks);
}

TEST_F(ServerCursorBatchTest, BookmarksFollowTheRecord) {
  TzvScriptedServerCursor* c = Open();
  c->Rows = {Row(1), Row(2)};
  EXPECT_EQ(Batch(c, {TzvRecordGetBatchExOption::gboBookmarks, TzvRecordGetBatchExOption::gboSetToBeginOrEnd}), 0);
  const TBatch b = Parse(access);
  ASSERT_EQ(b.Count, 2);
  // The entry size includes the four bytes of the bookmark, which start directly after the record.
  EXPECT_EQ(b.Entries[1].Size, c->RecordLength() + 4);
  EXPECT_EQ(Rd32(b.Entries[1].Record + c->RecordLength()), 2u);
  // A bookmark size that cannot be had is the inner error before the first entry.
  c->Results["sbcGetBookmarkSize"] = zvrcNoCurrentRecord;
  // The call still answers 0, so a caller has to look at the inner error to learn why the batch is
  // empty.
  EXPECT_EQ(Batch(c, {TzvRecordGetBatchExOption::gboBookmarks}), 0);
  EXPECT_EQ(Parse(access).Count, 0);
  EXPECT_EQ(Parse(access).InnerError, static_cast<uint32_t>(zvrcNoCurrentRecord));
}

TEST_F(ServerCursorBatchTest, BlobDataOfEntries) {
  using O = TzvRecordGetBatchExOption;
  TzvScriptedServerCursor* c = Open();
  // One number for each way a BLOB can turn out. The number for the unknown length has no data at
  // all, as its length query already fails.
  const TzvBlobNr zero = 0, hello = 11, broken = 12, unknownLength = 13, empty = 14;
  c->Blobs = {{hello, "hello"}, {broken, "broken data"}, {empty, ""}};
  c->FailRead[broken] = zvrcReadFailure;
  c->FailLength[unknownLength] = zvrcLockTimeout;
  c->Rows = {Row(1, &zero, &hello), Row(2, &broken, &unknownLength), Row(3, &empty, nullptr)};

  ASSERT_EQ(Batch(c, {O::gboBlobs, O::gboBlobNrs, O::gboSetToBeginOrEnd}), 0);
  const TBatch b = Parse(access);
  ASSERT_EQ(b.Count, 3);
  TzvFieldsDescriptor* f = table.FieldsDescriptor();
  const uint8_t* base = access->Memory();
  // In a batch with BLOB data the field no longer holds the BLOB number but the distance of its
  // block from the start of the stream.
  auto position = [&](const uint8_t* aRecord, int32_t aField) {
    return Rd64(static_cast<const uint8_t*>(f->GetRecordFieldForFilter(aField, aRecord)));
  };

  // Entry 1: BLOB number 0 arrives NULL; "hello" as a block: length, data, BLOB number.
  const uint8_t* r1 = b.Entries[0].Record;
  EXPECT_TRUE(f->IsRecordFieldNull(cMemo, r1));
  ASSERT_FALSE(f->IsRecordFieldNull(cPic, r1));
  const uint8_t* block = base + position(r1, cPic);
  EXPECT_EQ(Rd32(block), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block + 4), 5), "hello");
  // The length takes 4 bytes and the data 5, so the number starts at 4 + 5 = 9. It is there
  // because gboBlobNrs was asked for.
  EXPECT_EQ(Rd64(block + 9), hello);
  EXPECT_EQ(b.Entries[0].Size, c->RecordLength() + 4 + 5 + 8);

  // Entry 2: a failed read arrives NULL and leaves no block; a failed length arrives as an error block.
  const uint8_t* r2 = b.Entries[1].Record;
  EXPECT_TRUE(f->IsRecordFieldNull(cMemo, r2));
  ASSERT_FALSE(f->IsRecordFieldNull(cPic, r2));
  const uint8_t* errorBlock = base + position(r2, cPic);
  EXPECT_EQ(errorBlock, r2 + c->RecordLength()); // nothing of the failed read stayed in between
  EXPECT_EQ(Rd32(errorBlock), zvcBatchBlobErrorLength);
  EXPECT_EQ(Rd32(errorBlock + 4), static_cast<uint32_t>(zvrcLockTimeout));
  EXPECT_EQ(Rd64(errorBlock + 8), unknownLength);
  // An error block has a fixed size: the special length, the error code and the BLOB number, 4 + 4
  // + 8 = 16 bytes. The failed read of the other field adds nothing.
  EXPECT_EQ(b.Entries[1].Size, c->RecordLength() + 4 + 4 + 8);

  // Entry 3: a BLOB of length 0 arrives NULL with nothing appended.
  EXPECT_TRUE(f->IsRecordFieldNull(cMemo, b.Entries[2].Record));
  EXPECT_EQ(b.Entries[2].Size, c->RecordLength());

  // The batch reader finds the same BLOBs.
  ASSERT_TRUE(access->Reset());
  TzvBatchStreamEntry entry;
  ASSERT_TRUE(access->Next(entry));
  TzvBatchBlobAccess blob;
  ASSERT_TRUE(access->GetBlobAccess(entry, cPic, blob));
  EXPECT_EQ(blob.bbaSize, 5u);
  EXPECT_EQ(blob.bbaBlobNr, hello);
}

TEST_F(ServerCursorBatchTest, OnlyMarkedBlobsAndSkippedData) {
  using O = TzvRecordGetBatchExOption;
  TzvScriptedServerCursor* c = Open();
  const TzvBlobNr memo = 21, pic = 22;
  c->Blobs = {{memo, "memo"}, {pic, "picture"}};
  c->Rows = {Row(1, &memo, &pic)};
  TzvFieldsDescriptor* f = table.FieldsDescriptor();

  // No marks: the BLOB fields are left as they are.
  ASSERT_EQ(Batch(c, {O::gboBlobs, O::gboBlobsOnlyMarked, O::gboSetToBeginOrEnd}), 0);
  TBatch b = Parse(access);
  ASSERT_EQ(b.Count, 1);
  EXPECT_EQ(b.Entries[0].Size, c->RecordLength());
  // Without a mark the field keeps the BLOB number itself, so here it must not be taken for a
  // position in the stream.
  EXPECT_EQ(Rd64(static_cast<const uint8_t*>(f->GetRecordFieldForFilter(cPic, b.Entries[0].Record))), pic);

  // The second BLOB field marked: only it is appended.
  ASSERT_EQ(c->BlobsSetMarked({2u}), 0);
  c->Calls.clear();
  ASSERT_EQ(Batch(c, {O::gboBlobs, O::gboBlobsOnlyMarked, O::gboSetToBeginOrEnd}), 0);
  b = Parse(access);
  // The length word and the 7 bytes of "picture"; no BLOB number follows, because gboBlobNrs is
  // not among the options.
  EXPECT_EQ(b.Entries[0].Size, c->RecordLength() + 4 + 7);
  EXPECT_EQ(c->CountOf("sbcBlobRead 21"), 0);
  EXPECT_EQ(c->CountOf("sbcBlobRead 22"), 1);

  // Skipping the data reserves the room without reading.
  c->AddCursorOption(TzvAbstractCursorOption::acoSkipReadingBlobDataForBatch);
  c->Calls.clear();
  ASSERT_EQ(Batch(c, {O::gboBlobs, O::gboSetToBeginOrEnd}), 0);
  b = Parse(access);
  // Both BLOBs count now, since the option for marked fields is no longer passed: 4 + 4 for "memo"
  // and 4 + 7 for "picture". The room has its full size although no data was read into it.
  EXPECT_EQ(b.Entries[0].Size, c->RecordLength() + 4 + 4 + 4 + 7);
  EXPECT_EQ(c->CountOf("sbcBlobRead 21") + c->CountOf("sbcBlobRead 22"), 0);
}

} // namespace
