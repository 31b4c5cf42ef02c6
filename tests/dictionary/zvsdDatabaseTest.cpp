/*
 * Exercises databases opened inside a server session: which transaction context they work through,
 * who owns it, how options and stream calls behave, and what is freed on close. A database opened
 * without a context gets one of its own, while one opened with a context only attaches to it, so
 * that several databases can share a transaction. The tests act through Session and then compare
 * object counts on the session and the engine, or look up remembered remote IDs, so that an object
 * left behind shows up. An object that has been closed must not be used through its old pointer,
 * so whatever is needed later has to be copied first.
 */
#include "zvsdDatabase.h"

#include <gtest/gtest.h>

#include "zvsdSessionTestObjects.h"

namespace {

class DatabaseTest : public ::testing::Test, public TzvSessionFixtureBase {};

TEST_F(DatabaseTest, OpenedWithoutContextOwnsOneAndDestroysIt) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  ASSERT_NE(db->OwnedTransContext(), nullptr);
  EXPECT_EQ(db->TransContext(), db->OwnedTransContext());
  EXPECT_EQ(Session->TransContextCount(), 1);
  EXPECT_EQ(Engine->TransContextCount(), 1);
  // The ID is taken before Close because the context goes away with its database. Afterwards the
  // number is all that is left to ask with.
  const TzvBaseID contextID = db->TransContext()->RemoteID();
  EXPECT_EQ(db->Close(), 0);
  EXPECT_EQ(Session->TransContextCount(), 0);
  EXPECT_EQ(Engine->TransContextCount(), 0);
  EXPECT_EQ(Engine->DatabaseCount(), 0);
  TzvAbstractTransContext* c = nullptr;
  // The counts tell how many contexts remain; this lookup shows that the handle of this very one
  // no longer resolves.
  EXPECT_EQ(TzvAbstractServerObject::LookupByID(Session->RemoteID(), contextID, c), zvrcInvalidHandle);
}

TEST_F(DatabaseTest, TransactionsGoToTheContextInUse) {
  TzvSlTestTransContext* shared = Session->CreateTransContext();
  TzvSlTestDatabase* a = Session->OpenDatabase(shared);
  TzvSlTestDatabase* b = Session->OpenDatabase(shared);
  EXPECT_EQ(a->OwnedTransContext(), nullptr);
  EXPECT_EQ(shared->AttachedDatabaseCount(), 2);
  // The transaction is started through a, then read and committed through b. The level lives in
  // the shared context, so it goes 0, 1, 0 whichever database makes the call.
  EXPECT_EQ(a->TransactionStart(false, false), 0);
  int32_t level = 0;
  EXPECT_EQ(b->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1); // one transaction spans both databases
  TzvTransactionInfo info;
  // The starting value must not be 0, or a call that forgot to clear the field would still pass.
  info.tiBlockCount = 99;
  EXPECT_EQ(b->TransactionGetInfo(info, true), 0);
  EXPECT_EQ(info.tiBlockCount, 0u); // cleared before the context fills it
  EXPECT_EQ(info.tiLevel, 1);
  EXPECT_EQ(b->TransactionCommit(), 0);
  EXPECT_EQ(shared->Level, 0);
}

TEST_F(DatabaseTest, DestroyingASharedContextGivesEachDatabaseItsOwn) {
  TzvSlTestTransContext* shared = Session->CreateTransContext();
  TzvSlTestDatabase* a = Session->OpenDatabase(shared);
  TzvSlTestDatabase* b = Session->OpenDatabase(shared);
  // Only the context is closed here and both databases stay open. The session's context count goes
  // from 1 to 2: the shared one leaves and two private ones replace it.
  EXPECT_EQ(shared->Close(), 0);
  ASSERT_NE(a->TransContext(), nullptr);
  ASSERT_NE(b->TransContext(), nullptr);
  EXPECT_EQ(a->TransContext(), a->OwnedTransContext());
  EXPECT_EQ(b->TransContext(), b->OwnedTransContext());
  EXPECT_NE(a->TransContext(), b->TransContext());
  EXPECT_EQ(Session->TransContextCount(), 2);
  // Both stay usable.
  EXPECT_EQ(a->TransactionStart(false, false), 0);
  EXPECT_EQ(b->TransactionStart(false, false), 0);
  int32_t level = 0;
  // Both databases have started a transaction by now, but each start counts in its own context, so
  // a sees 1.
  EXPECT_EQ(a->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(a->Close(), 0);
  EXPECT_EQ(b->Close(), 0);
  // The replacements are owned in the same way as contexts made on opening, so closing the two
  // databases takes the count from 2 to 0.
  EXPECT_EQ(Session->TransContextCount(), 0);
}

TEST_F(DatabaseTest, ExplicitAllowSystemReadsOnlyTheDatabasesOwnOption) {
  struct Case {
    const char* Name;
    const char16_t* SessionValue;
    const char16_t* DatabaseValue;
    bool Expected;
  };
  const Case cases[] = {
      {"session only", u"1", nullptr, false},
      {"database 1", nullptr, u"1", true},
      {"database other text", u"1", u"true", false},
      {"database 0", u"1", u"0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvSlTestDatabase* db = Session->OpenDatabase();
    // The session outlives a pass of the loop, so its option is set on each pass; otherwise the
    // value of the previous case would carry over.
    Session->OptionSet(zvcAllowSystemTableAccessOption, c.SessionValue != nullptr ? c.SessionValue : u"");
    if (c.DatabaseValue != nullptr) db->OptionSet(zvcAllowSystemTableAccessOption, c.DatabaseValue);
    // Only the text 1 set on the database itself gives True. With 1 on the session, a database
    // value of 0 or of other text still gives False.
    EXPECT_EQ(db->ExplicitAllowSystem(), c.Expected);
    // The effective lookup climbs database -> context -> session.
    TzvString effective;
    // Here only the session holds a value, so the lookup finds 1 there although
    // ExplicitAllowSystem has just answered False.
    if (c.DatabaseValue == nullptr) {
      EXPECT_EQ(db->OptionGetEffective(zvcAllowSystemTableAccessOption, effective), 0);
      EXPECT_EQ(effective, u"1");
    }
    EXPECT_EQ(db->Close(), 0);
  }
}

TEST_F(DatabaseTest, TableStreamReadOpensAndFreesACursor) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  db->OptionSet(zvcAllowSystemTableAccessOption, u"1");
  TzvMemoryStream stream;
  EXPECT_EQ(db->TableStreamRead(u"Customers", u"", u"Stream", &stream), 0);
  EXPECT_EQ(stream.Size(), static_cast<int64_t>(std::strlen(kStreamPayload)));
  EXPECT_EQ(db->LastOpenMode, TzvOpenMode::omReadOnly);
  EXPECT_TRUE(db->LastAllowSystem);
  EXPECT_EQ(db->LastIndexID, -1);
  EXPECT_EQ(db->LastFilterTimeout, 500u);
  EXPECT_EQ(db->CursorCount(), 0);
  // Writing needs a read-write cursor where reading asked for a read-only one. The stream filled
  // by the read above is now the source.
  EXPECT_EQ(db->TableStreamWrite(u"Customers", u"", u"Stream", &stream), 0);
  EXPECT_EQ(db->LastOpenMode, TzvOpenMode::omReadWrite);
  // A thread ID of 0 means that no thread holds the session lock, so both stream calls have
  // released it.
  EXPECT_EQ(Session->Lock()->LockingThread(), 0u);
}

TEST_F(DatabaseTest, TableStreamReadOfAMissingTableReturnsTheOpenResult) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  TzvMemoryStream stream;
  EXPECT_EQ(db->TableStreamRead(kMissingTable, u"", u"Stream", &stream), zvrcTableNotFound);
  EXPECT_EQ(stream.Size(), 0);
  // Through the session too: the temporary database gives the same answer and goes away.
  EXPECT_EQ(Session->TableStreamRead(u"Alias", kMissingTable, u"", u"Stream", &stream), zvrcTableNotFound);
  EXPECT_EQ(stream.Size(), 0);
  // The one left is db. The temporary database is closed on the failure path as well.
  EXPECT_EQ(Session->DatabaseCount(), 1);
}

TEST_F(DatabaseTest, NotSupportedOperations) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  TzvAbstractTransContext* context = db->TransContext();
  const TzvString dbClass(db->ClassName());
  const TzvString contextClass(context->ClassName());
  TzvAbstractCursor* cursor = nullptr;
  TzvRef<IzvDatabaseCursorSourceControl> control;
  // A row pairs a call with the operation and class names its error text must carry. The closures
  // capture by reference, so they work on the cursor and control declared above, which are checked
  // after the loop.
  struct Case {
    const char16_t* Operation;
    TzvString ClassName;
    std::function<TzvResult()> Call;
  };
  const Case cases[] = {
      {u"SetCacheDatabase", dbClass, [&] { return db->SetCacheDatabase(db); }},
      {u"RegisterCursorSource", dbClass, [&] { return db->RegisterCursorSource(nullptr, control); }},
      {u"CursorCacheOpen", dbClass,
       [&] {
         return db->CursorCacheOpen(cursor, u"t", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 0, u"", 0,
                                    false, {}, 0);
       }},
      {u"SetCacheTransContext", contextClass, [&] { return context->SetCacheTransContext(context); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Operation));
    EXPECT_EQ(c.Call(), zvrcCapabilityNotSupported);
    TzvResult code = 0;
    // LastSlotMessage also hands back the stored code through its argument, so the text and the
    // code are checked from one read.
    EXPECT_EQ(LastSlotMessage(code), TzvString(c.Operation) + u" not supported by " + c.ClassName);
    EXPECT_EQ(code, zvrcCapabilityNotSupported);
  }
  EXPECT_EQ(control.Get(), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

TEST_F(DatabaseTest, FreeingTheDatabaseFreesItsCursors) {
  TzvSlTestDatabase* db = Session->OpenDatabase();
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(db->CursorOpen(cursor, u"t", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 0, u"", 0, false, {}, 0,
                           nullptr),
            0);
  auto* child = reinterpret_cast<TzvAbstractServerObject*>(reinterpret_cast<TzvSlTestCursor*>(cursor));
  const TzvBaseID id = child->RemoteID();
  EXPECT_EQ(db->CursorCount(), 1);
  // The cursor is left open on purpose: closing the database has to take it along.
  EXPECT_EQ(db->Close(), 0);
  TzvAbstractServerObject* found = nullptr;
  EXPECT_EQ(TzvAbstractServerObject::LookupByID(Session->RemoteID(), id, found), zvrcInvalidHandle);
}

TEST(TransContextInfo, AttachedDatabasesAndFailure) {
  // The fixture base is used as a plain local in this test, so its constructor and destructor have
  // to do all the setup and cleanup.
  TzvSessionFixtureBase f;
  TzvSlTestTransContext* context = f.Session->CreateTransContext();
  EXPECT_EQ(context->AttachedDatabaseCount(), 0);
  // An open transaction gives Failed something to roll back: the level returns from 1 to 0 and one
  // forced rollback is counted.
  context->TransactionStart(false, false);
  context->Failed();
  EXPECT_TRUE(context->IsFailed());
  EXPECT_EQ(context->Level, 0); // failing rolls back whatever was open
  EXPECT_EQ(context->ForcedRollbacks, 1);
  TzvString data = context->GetEncodedExceptionData(false);
  EXPECT_FALSE(data.empty());
}

} // namespace
