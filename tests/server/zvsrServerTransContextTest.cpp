// The server transaction context: the public frame, starting, nesting, committing and rolling back, extender
// notifications, failure, and starting with cursors through the cursor side's seam.
#include "zvsrServerTransContext.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdCursor.h"
#include "zvsdFakeSession.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTransaction.h"
#include "zvsrSpareBlock.h"
#include "zvsrServerTableHarness.h"

namespace {

// One notification as the context sent it.
struct TNote {
  TzvEngineAction Action;
  bool Before;
  std::vector<TzvEngineArg> Args;
};

// An extender of one action that notes what it hears and vetoes with Veto before the action.
class TNoteExtender : public TzvBaseEngineExtender {
public:
  TNoteExtender(TzvExtendableServerObject* aObject, TzvEngineAction aAction, std::vector<TNote>* aNotes)
      : TzvBaseEngineExtender(nullptr, aObject, TzvEngineActions{aAction}), fNotes(aNotes) {}
  TzvResult Notify(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    fNotes->push_back({aAction, aBefore, std::vector<TzvEngineArg>(aArgs)});
    return aBefore ? Veto : 0;
  }
  TzvResult Veto = 0;

private:
  std::vector<TNote>* fNotes;
};

// A context whose notifications the test sees and answers.
class TContext : public TzvServerTransContext {
public:
  using TzvServerTransContext::TzvServerTransContext;
  TzvResult NotifyExtenders(TzvEngineAction aAction, bool aBefore, TzvEngineArgs aArgs) override {
    Notes.push_back({aAction, aBefore, std::vector<TzvEngineArg>(aArgs)});
    if (OnNotify) OnNotify(aAction, aBefore);
    auto it = Veto.find({aAction, aBefore});
    return it != Veto.end() ? it->second : 0;
  }
  std::vector<TNote> Notes;
  std::map<std::pair<TzvEngineAction, bool>, TzvResult> Veto;
  std::function<void(TzvEngineAction, bool)> OnNotify;
};

// The cursor side of a start with cursors: every cursor named in Members qualifies; locks answer from Results.
class TCursors : public TzvServerStartWithCursors {
public:
  bool IsContextCursor(TzvServerTransContext*, TzvAbstractCursor* aCursor) override {
    if (aCursor == Raising) throw EzvBaseException(zvrcInvalidHandle);
    return std::find(Members.begin(), Members.end(), aCursor) != Members.end();
  }
  TzvResult BeginContentLock(TzvAbstractCursor* aCursor, bool aExclusive) override {
    Locked.push_back({aCursor, aExclusive});
    auto it = Results.find(aCursor);
    return it != Results.end() ? it->second : 0;
  }
  std::vector<TzvAbstractCursor*> Members;
  TzvAbstractCursor* Raising = nullptr;
  std::map<TzvAbstractCursor*, TzvResult> Results;
  std::vector<std::pair<TzvAbstractCursor*, bool>> Locked;
};

class ServerTransContextTest : public ::testing::Test {
protected:
  void SetUp() override {
    fSession =
        zvCreateServerObject<TzvFakeSession>(H.Engine, 10000u, TzvString(u"tester"), TzvString(), TzvString(u"local"));
    fContext = zvCreateServerObject<TContext>(fSession, 5000u);
    // The tests install cursor sides of their own; the table cursor unit's side (installed once per process by the
    // first table cursor) comes back afterwards, for the tests that follow.
    fStartWith = zvSetServerStartWithCursors(nullptr);
  }
  void TearDown() override {
    zvSetServerStartWithCursors(fStartWith);
    if (fContext != nullptr) fContext->Free();
    fSession->Free();
  }
  int32_t Level() {
    int32_t level = -1;
    return fContext->TransactionGetLevel(level) == 0 ? level : -1;
  }
  // Fake cursors only need distinct addresses here.
  TzvAbstractCursor* Cursor(int aIndex) { return reinterpret_cast<TzvAbstractCursor*>(&fCursorSlots[aIndex]); }

  TzvServerTableHarness H;
  TzvFakeSession* fSession = nullptr;
  TContext* fContext = nullptr;
  TzvServerStartWithCursors* fStartWith = nullptr;
  int fCursorSlots[4] = {};
};

TEST_F(ServerTransContextTest, WithoutATransactionEveryOperationAnswersNoTransaction) {
  int32_t level = 77;
  TzvTransactionInfo info;
  info.tiLevel = 9;
  info.tiLevels.resize(3);
  info.tiLSN = 5;
  const struct {
    const char* Name;
    std::function<TzvResult()> Call;
  } cases[] = {
      {"commit", [&] { return fContext->TransactionCommit(); }},
      {"rollback", [&] { return fContext->TransactionRollback(); }},
      {"mark corrupted", [&] { return fContext->TransactionCorrupted(); }},
      {"get level", [&] { return fContext->TransactionGetLevel(level); }},
      {"get info", [&] { return fContext->TransactionGetInfo(info, true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Call(), zvrcNoTransactionInProgress);
  }
  EXPECT_TRUE(info.tiLevels.empty());
  EXPECT_EQ(info.tiLevel, 0);
  EXPECT_EQ(info.tiLSN, 0);
}

// An extender of a plain context (not one answering NotifyExtenders itself) hears every start, first and nested,
// before and after, with its five arguments, and its veto refuses the start; one for other actions hears none.
TEST_F(ServerTransContextTest, AnExtenderOfAPlainContextHearsAndVetoesStarts) {
  auto* plain = zvCreateServerObject<TzvServerTransContext>(fSession, 5000u);
  std::vector<TNote> notes, others;
  new TNoteExtender(plain, TzvEngineAction::eaRecordGet, &others); // owned by the context
  auto* extender = new TNoteExtender(plain, TzvEngineAction::eaTransactionStart, &notes);
  ASSERT_EQ(plain->TransactionStart(true, false), 0);
  ASSERT_EQ(plain->TransactionStart(false, false), 0);
  ASSERT_EQ(notes.size(), 4u);
  for (size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(notes[i].Action, TzvEngineAction::eaTransactionStart);
    EXPECT_EQ(notes[i].Before, i % 2 == 0);
    ASSERT_EQ(notes[i].Args.size(), 5u);
    EXPECT_EQ(std::get<bool>(notes[i].Args[0]), i < 2); // fail-safe
  }
  EXPECT_NE(std::get<TzvObject*>(notes[1].Args[2]), nullptr) << "the transaction, once started";
  extender->Veto = 4711;
  EXPECT_EQ(plain->TransactionStart(false, false), 4711);
  int32_t level = -1;
  ASSERT_EQ(plain->TransactionGetLevel(level), 0);
  EXPECT_EQ(level, 1) << "a vetoed nested start adds no level (levels count from 0)";
  extender->Veto = 0;
  EXPECT_EQ(plain->TransactionRollback(), 0);
  EXPECT_EQ(plain->TransactionRollback(), 0);
  EXPECT_TRUE(others.empty());
  plain->Free();
}

// A statement's own transaction in a plain context (started with stcTransactionStartIfNone, committed with
// stcTransactionCommit): an extender of that context hears the commit before and after, and its veto leaves the
// transaction open; an extender of other actions hears nothing, and one added between two statements hears the next.
TEST_F(ServerTransContextTest, AnExtenderOfAPlainContextHearsAndVetoesTheCommitOfAStatementsTransaction) {
  auto* plain = zvCreateServerObject<TzvServerTransContext>(fSession, 5000u);
  std::vector<TNote> notes, others;
  new TNoteExtender(plain, TzvEngineAction::eaRecordGet, &others); // owned by the context
  const auto statement = [&] {
    bool started = false;
    EXPECT_EQ(plain->stcTransactionStartIfNone(started), 0);
    EXPECT_TRUE(started);
    return plain->stcTransactionCommit();
  };
  EXPECT_EQ(statement(), 0);
  EXPECT_EQ(plain->stcTransaction, nullptr);
  EXPECT_TRUE(notes.empty());
  auto* extender = new TNoteExtender(plain, TzvEngineAction::eaTransactionCommit, &notes);
  EXPECT_EQ(statement(), 0);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[0].Before);
  EXPECT_FALSE(notes[1].Before);
  extender->Veto = 4712;
  EXPECT_EQ(statement(), 4712);
  EXPECT_NE(plain->stcTransaction, nullptr) << "a vetoed commit leaves the transaction open";
  EXPECT_EQ(notes.size(), 3u);
  extender->Veto = 0;
  EXPECT_EQ(plain->stcTransactionCommit(), 0);
  EXPECT_EQ(notes.size(), 5u);
  EXPECT_EQ(plain->stcTransaction, nullptr);
  EXPECT_TRUE(others.empty());
  plain->Free();
}

// A statement's own transaction dates from the time its starter gives (the statement's start) where nobody hears the
// start, and from the clock where a context that answers its notifications itself hears it or no time is given; a
// level started inside it, and the next transaction, read the clock again (the given time is taken once).
TEST_F(ServerTransContextTest, AStatementsTransactionDatesFromTheGivenTimeOnlyWhereItsStartIsUnheard) {
  auto* plain = zvCreateServerObject<TzvServerTransContext>(fSession, 5000u);
  // A time well before the test: no clock reading can match it.
  const TDateTime given = zvNow() - 1.0;
  const struct {
    const char* Name;
    TzvServerTransContext* Context;
    TDateTime Time;
    bool TakesIt;
  } cases[] = {{"unheard, a time given", plain, given, true},
               {"unheard, no time", plain, 0, false},
               {"heard, a time given", fContext, given, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDateTime before = zvNow();
    bool started = false;
    ASSERT_EQ(c.Context->stcTransactionStartIfNone(started, c.Time), 0);
    ASSERT_TRUE(started);
    ASSERT_EQ(c.Context->stcTransactionStart(false, false, false, false, false, false), 0);
    TzvTransactionInfo info;
    ASSERT_EQ(c.Context->TransactionGetInfo(info, false), 0);
    const TDateTime after = zvNow();
    ASSERT_EQ(info.tiLevels.size(), 2u);
    if (c.TakesIt) {
      EXPECT_EQ(info.tiStartTime, given);
      EXPECT_EQ(info.tiLevels[0].tliStartTime, given);
    } else {
      EXPECT_GE(info.tiStartTime, before);
      EXPECT_LE(info.tiStartTime, after);
      EXPECT_EQ(info.tiLevels[0].tliStartTime, info.tiStartTime);
    }
    EXPECT_GE(info.tiLevels[1].tliStartTime, before) << "the nested level took a time that was not its own";
    EXPECT_LE(info.tiLevels[1].tliStartTime, after);
    EXPECT_EQ(c.Context->stcTransactionCommit(), 0);
    EXPECT_EQ(c.Context->stcTransactionCommit(), 0);
    EXPECT_EQ(c.Context->stcTransaction, nullptr);
  }
  // The next statement without a time: the clock's.
  const TDateTime before = zvNow();
  bool started = false;
  ASSERT_EQ(plain->stcTransactionStartIfNone(started), 0);
  TzvTransactionInfo info;
  ASSERT_EQ(plain->TransactionGetInfo(info, false), 0);
  EXPECT_GE(info.tiStartTime, before);
  EXPECT_EQ(plain->stcTransactionCommit(), 0);
  plain->Free();
}

// Statements' transactions started on one thread and ended on another, the threads coming and going: the blocks of
// their transaction, level and links made on one thread and freed on another go back whole (the sanitizer build
// reports a block used after its object ended, freed twice or left behind by an ended thread).
TEST_F(ServerTransContextTest, StatementTransactionsStartOnOneThreadAndEndOnAnother) {
  constexpr int32_t cRounds = 40, cSteps = 6;
  auto* plain = zvCreateServerObject<TzvServerTransContext>(fSession, 5000u);
  for (int32_t round = 0; round < cRounds; ++round) {
    SCOPED_TRACE(round);
    std::thread starter([&] {
      for (int32_t i = 0; i < cSteps; ++i) {
        bool started = false;
        ASSERT_EQ(plain->stcTransactionStartIfNone(started), 0);
        ASSERT_TRUE(started);
        if (i + 1 < cSteps) {
          ASSERT_EQ(i % 2 == 0 ? plain->stcTransactionCommit() : plain->stcTransactionRollback(), 0);
        }
      }
    });
    starter.join();
    ASSERT_NE(plain->stcTransaction, nullptr);
    // Ended here, on another thread than the one that made it, half the time after a nested level of its own.
    if (round % 2 == 1) { ASSERT_EQ(plain->TransactionStart(false, false), 0); }
    std::thread ender([&] {
      while (plain->stcTransaction != nullptr) ASSERT_EQ(plain->stcTransactionCommit(), 0);
    });
    ender.join();
    EXPECT_EQ(plain->stcTransaction, nullptr);
  }
  plain->Free();
}

// A context keeps its ended transaction for the next one it starts: whichever way the one before ended (committed,
// rolled back, through nested levels, marked corrupted, deadlocked or failed and then rolled back), the next starts
// as a new transaction, by either start: a serial and a start LSN of its own, no state but the fail-safe one it asks
// for, its level 0 alone, no link. A snapshot is made new and not kept; a failed context keeps nothing.
TEST_F(ServerTransContextTest, AKeptTransactionStartsAgainAsANewOne) {
  auto* plain = zvCreateServerObject<TzvServerTransContext>(fSession, 5000u);
  const auto end = [&](TzvResult aCommit) {
    EXPECT_EQ(plain->stcTransactionCommit(), aCommit);
    if (aCommit != 0) {
      EXPECT_EQ(plain->stcTransactionRollback(), 0);
    }
  };
  const struct {
    const char* Name;
    bool FailSafe;
    bool PublicStart;
    std::function<void()> End;
  } cases[] = {
      {"committed", false, false, [&] { end(0); }},
      {"rolled back", true, false, [&] { EXPECT_EQ(plain->stcTransactionRollback(), 0); }},
      {"nested levels committed", false, true,
       [&] {
         ASSERT_EQ(plain->stcTransactionStart(false, false, false, false, false, false), 0);
         ASSERT_EQ(plain->stcTransactionStart(false, false, false, false, false, false), 0);
         EXPECT_EQ(plain->stcTransactionRollback(), 0);
         end(0);
         end(0);
       }},
      {"marked corrupted", true, true,
       [&] {
         ASSERT_EQ(plain->stcTransactionMarkCorrupted(), 0);
         end(zvrcTransactionCorrupt);
       }},
      {"deadlocked", false, false,
       [&] {
         plain->stcTransaction->MarkDeadlock();
         end(zvrcDeadlock);
       }},
      {"failed", false, false,
       [&] {
         plain->stcTransaction->Failed();
         end(zvrcTransactionCorrupt);
       }},
      {"committed after all that", false, false, [&] { end(0); }},
  };
  std::set<uint64_t> serials;
  TzvLSN lastLSN = 0;
  TzvServerTransaction* kept = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    plain->stcForceFailSafe = c.FailSafe;
    bool started = false;
    if (c.PublicStart) {
      ASSERT_EQ(plain->TransactionStart(false, false), 0);
    } else {
      ASSERT_EQ(plain->stcTransactionStartIfNone(started), 0);
      ASSERT_TRUE(started);
    }
    TzvServerTransaction* trans = plain->stcTransaction;
    ASSERT_NE(trans, nullptr);
    if (kept != nullptr) {
      EXPECT_EQ(trans, kept) << "the kept transaction was not started again";
    }
    EXPECT_TRUE(serials.insert(trans->btSerial).second) << "a serial was taken again";
    EXPECT_GT(trans->btStartLSN, lastLSN);
    lastLSN = trans->btStartLSN;
    EXPECT_EQ(trans->CheckState(), 0);
    EXPECT_EQ(trans->btState.Contains(TzvTransactionState::tsFailsafe), c.FailSafe);
    EXPECT_FALSE(trans->IsSnapshot());
    EXPECT_EQ(trans->btRollbacks, 0u);
    TzvTransactionInfo info;
    ASSERT_EQ(plain->TransactionGetInfo(info, false), 0);
    EXPECT_EQ(info.tiLevel, 0);
    ASSERT_EQ(info.tiLevels.size(), 1u);
    EXPECT_EQ(info.tiLevels[0].tliStartLSN, trans->btStartLSN);
    EXPECT_EQ(info.tiLevels[0].tliState, TzvTransactionLevelStates());
    EXPECT_EQ(info.tiBlockCount, 0u);
    EXPECT_TRUE(trans->stTableLinks.empty());
    c.End();
    EXPECT_EQ(plain->stcTransaction, nullptr);
    kept = plain->stcKeptTransaction;
    EXPECT_EQ(kept, trans);
  }
  plain->stcForceFailSafe = false;
  ASSERT_EQ(plain->TransactionStart(false, true), 0);
  EXPECT_NE(plain->stcTransaction, kept);
  EXPECT_TRUE(plain->stcTransaction->IsSnapshot());
  EXPECT_EQ(plain->stcKeptTransaction, kept);
  EXPECT_EQ(plain->TransactionCommit(), 0);
  EXPECT_EQ(plain->stcKeptTransaction, kept) << "a snapshot was kept";
  // A failed context refuses new transactions; one rolled back by the failure is not kept.
  plain->stcKeptTransaction = nullptr;
  kept->Free();
  bool started = false;
  ASSERT_EQ(plain->stcTransactionStartIfNone(started), 0);
  plain->Failed();
  EXPECT_EQ(plain->stcTransaction, nullptr);
  EXPECT_EQ(plain->stcKeptTransaction, nullptr);
  EXPECT_EQ(plain->stcTransactionStartIfNone(started), zvrcTransactionCorrupt);
  plain->Free();
}

TEST(ServerSpareBlockTest, ABlockFreedTwiceEndsTheProcess) {
  struct TTwice {
    int64_t Value[4];
  };
  EXPECT_DEATH(
      {
        void* block = TzvSpareBlock<TTwice>::Take(sizeof(TTwice));
        TzvSpareBlock<TTwice>::Give(block, sizeof(TTwice));
        TzvSpareBlock<TTwice>::Give(block, sizeof(TTwice));
      },
      "");
}

TEST_F(ServerTransContextTest, StartsNestAndTheOutermostEndEndsTheTransaction) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    ASSERT_EQ(fContext->TransactionStart(false, false), 0);
    ASSERT_EQ(fContext->TransactionStart(false, false), 0);
    EXPECT_EQ(Level(), 1);
    TzvTransactionInfo info;
    ASSERT_EQ(fContext->TransactionGetInfo(info, false), 0);
    EXPECT_EQ(info.tiLevels.size(), 2u);
    EXPECT_EQ(commit ? fContext->TransactionCommit() : fContext->TransactionRollback(), 0);
    EXPECT_EQ(Level(), 0);
    EXPECT_NE(fContext->stcTransaction, nullptr);
    EXPECT_EQ(commit ? fContext->TransactionCommit() : fContext->TransactionRollback(), 0);
    EXPECT_EQ(fContext->stcTransaction, nullptr);
    EXPECT_EQ(Level(), -1);
  }
}

TEST_F(ServerTransContextTest, NoMoreNestedMakesLaterStartsVirtualUnlessForced) {
  ASSERT_EQ(fContext->stcTransactionStart(false, false, false, true, false, false), 0);
  ASSERT_EQ(fContext->TransactionStart(false, false), 0);
  TzvTransactionInfo info;
  ASSERT_EQ(fContext->TransactionGetInfo(info, false), 0);
  EXPECT_EQ(info.tiLevels.size(), 1u) << "a virtual step only";
  EXPECT_EQ(info.tiLevel, 1);
  ASSERT_EQ(fContext->stcTransactionStart(false, false, false, false, true, false), 0);
  ASSERT_EQ(fContext->TransactionGetInfo(info, false), 0);
  EXPECT_EQ(info.tiLevels.size(), 2u) << "a forced start opens a level";
  // Rolling back the real level, then the virtual step (which corrupts the level), then the level itself.
  EXPECT_EQ(fContext->TransactionRollback(), 0);
  EXPECT_EQ(fContext->TransactionRollback(), 0);
  EXPECT_EQ(fContext->TransactionCommit(), zvrcTransactionCorrupt);
  EXPECT_EQ(fContext->TransactionRollback(), 0);
  EXPECT_EQ(fContext->stcTransaction, nullptr);
}

TEST_F(ServerTransContextTest, ALevelInUseCannotEnd) {
  ASSERT_EQ(fContext->TransactionStart(false, false), 0);
  ASSERT_EQ(fContext->TransactionStart(false, false), 0);
  fContext->stcTransaction->Lock();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    EXPECT_EQ(commit ? fContext->TransactionCommit() : fContext->TransactionRollback(), zvrcSystemReentered);
    EXPECT_EQ(Level(), 1);
  }
  fContext->stcTransaction->Unlock();
  EXPECT_EQ(fContext->TransactionCommit(), 0);
  EXPECT_EQ(Level(), 0);
}

TEST_F(ServerTransContextTest, NotificationsCarryTheirArgumentsAndOnlyBeforeStartOrCommitVetoes) {
  fContext->Notes.clear();
  ASSERT_EQ(fContext->stcTransactionStart(true, false, false, false, true, true), 0);
  ASSERT_EQ(fContext->Notes.size(), 2u);
  const TNote& before = fContext->Notes[0];
  EXPECT_EQ(before.Action, TzvEngineAction::eaTransactionStart);
  EXPECT_TRUE(before.Before);
  ASSERT_EQ(before.Args.size(), 5u);
  EXPECT_EQ(std::get<bool>(before.Args[0]), true);  // fail-safe
  EXPECT_EQ(std::get<bool>(before.Args[1]), false); // snapshot
  EXPECT_EQ(std::get<TzvObject*>(before.Args[2]), nullptr) << "no transaction yet";
  EXPECT_EQ(std::get<bool>(before.Args[3]), true); // forced nesting
  EXPECT_EQ(std::get<bool>(before.Args[4]), true); // security overridden
  EXPECT_EQ(std::get<TzvObject*>(fContext->Notes[1].Args[2]), fContext->stcTransaction);
  EXPECT_TRUE(fContext->stcTransaction->btState.Contains(TzvTransactionState::tsFailsafe));

  fContext->Veto[{TzvEngineAction::eaTransactionStart, true}] = 4711;
  EXPECT_EQ(fContext->TransactionStart(false, false), 4711);
  EXPECT_EQ(Level(), 0);
  fContext->Veto[{TzvEngineAction::eaTransactionCommit, true}] = 4712;
  EXPECT_EQ(fContext->TransactionCommit(), 4712);
  EXPECT_NE(fContext->stcTransaction, nullptr);
  fContext->Veto[{TzvEngineAction::eaTransactionRollback, true}] = 4713;
  fContext->Notes.clear();
  EXPECT_EQ(fContext->TransactionRollback(), 0) << "a rollback cannot be vetoed";
  EXPECT_EQ(fContext->stcTransaction, nullptr);
  ASSERT_EQ(fContext->Notes.size(), 2u);
  EXPECT_FALSE(fContext->Notes[1].Before);

  fContext->Veto.clear();
  fContext->Veto[{TzvEngineAction::eaTransactionStart, true}] = 4711;
  EXPECT_EQ(fContext->TransactionStart(false, false), 4711);
  EXPECT_EQ(fContext->stcTransaction, nullptr) << "a vetoed first start leaves no transaction";
}

TEST_F(ServerTransContextTest, AFailedContextRollsBackAndRefusesNewTransactions) {
  ASSERT_EQ(fContext->TransactionStart(false, false), 0);
  ASSERT_EQ(fContext->TransactionStart(false, false), 0);
  fContext->Failed();
  EXPECT_EQ(fContext->stcTransaction, nullptr);
  EXPECT_EQ(fContext->TransactionStart(false, false), zvrcTransactionCorrupt);
  EXPECT_EQ(fContext->stcTransaction, nullptr);
  EXPECT_EQ(fContext->TransactionCommit(), zvrcNoTransactionInProgress);
}

TEST_F(ServerTransContextTest, PublicFrameArmsTheDeadlineAndTakesTheSessionLock) {
  int32_t remaining = -1;
  uint32_t lockOwner = 0;
  fContext->OnNotify = [&](TzvEngineAction, bool aBefore) {
    if (!aBefore) return;
    remaining = zvGetRemainingTime();
    lockOwner = fSession->Lock()->LockingThread();
  };
  zvRequestDeadline() = TzvRequestDeadline();
  ASSERT_EQ(fContext->TransactionStart(false, false), 0);
  EXPECT_GT(remaining, 4000) << "the deadline comes from the context's time-out";
  EXPECT_LE(remaining, 5000);
  EXPECT_NE(lockOwner, 0u);

  // A session cancelled during the call turns a success into 15461.
  fContext->OnNotify = [&](TzvEngineAction, bool aBefore) {
    if (!aBefore) fSession->Lock()->Failed(false, false);
  };
  EXPECT_EQ(fContext->TransactionCommit(), zvrcTimeout);
  fContext->OnNotify = nullptr;
  zvRequestDeadline() = TzvRequestDeadline();
  EXPECT_EQ(fContext->stcTransaction, nullptr) << "the commit itself was done";

  // A refusal of the session lock itself (held by another thread) reaches the caller as an exception.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    fSession->Lock()->Lock();
    {
      std::unique_lock<std::mutex> l(m);
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    TzvResult ignored = 0;
    fSession->Lock()->Unlock(ignored);
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return held; });
  }
  EXPECT_ANY_THROW(fContext->TransactionStart(false, false));
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(fContext->stcTransaction, nullptr);
}

TEST_F(ServerTransContextTest, StartWithCursorsChecksEveryCursorFirstAndRollsBackAFailedLock) {
  EXPECT_EQ(fContext->TransactionStartWith(false, false, {Cursor(0)}), zvrcInvalidHandle)
      << "until the cursor side is installed no cursor qualifies";
  EXPECT_EQ(fContext->stcTransaction, nullptr);

  TCursors cursors;
  zvSetServerStartWithCursors(&cursors);
  cursors.Members = {Cursor(0), Cursor(1), Cursor(2)};
  cursors.Raising = Cursor(2);
  struct TCase {
    const char* Name;
    std::vector<TzvAbstractCursor*> List;
  };
  for (const TCase& c : {TCase{"foreign cursor", {Cursor(0), Cursor(3)}}, TCase{"raising check", {Cursor(2)}},
                         TCase{"nil", {nullptr}}}) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(fContext->TransactionStartWith(false, false, c.List), zvrcInvalidHandle);
    EXPECT_EQ(fContext->stcTransaction, nullptr);
    EXPECT_TRUE(cursors.Locked.empty()) << "nothing starts before every cursor passed";
  }

  // Exclusive locks for an ordinary transaction; a failing lock rolls the new transaction back.
  cursors.Results[Cursor(1)] = zvrcLockTimeout;
  fContext->Notes.clear();
  EXPECT_EQ(fContext->TransactionStartWith(false, false, {Cursor(0), Cursor(1)}), zvrcLockTimeout);
  EXPECT_EQ(fContext->stcTransaction, nullptr);
  ASSERT_EQ(cursors.Locked.size(), 2u);
  EXPECT_TRUE(cursors.Locked[0].second);
  for (const TNote& n : fContext->Notes)
    EXPECT_TRUE(n.Action != TzvEngineAction::eaTransactionStart || n.Before) << "no after-notification";

  // Nested: the failed lock rolls back only the new level.
  ASSERT_EQ(fContext->TransactionStart(false, false), 0);
  EXPECT_EQ(fContext->TransactionStartWith(false, false, {Cursor(1)}), zvrcLockTimeout);
  EXPECT_EQ(Level(), 0);

  // Shared locks for a snapshot, and the after-notification once all are taken.
  cursors.Results.clear();
  cursors.Locked.clear();
  fContext->Notes.clear();
  ASSERT_EQ(fContext->TransactionRollback(), 0);
  EXPECT_EQ(fContext->TransactionStartWith(false, true, {Cursor(0), Cursor(1)}), 0);
  ASSERT_EQ(cursors.Locked.size(), 2u);
  EXPECT_FALSE(cursors.Locked[1].second);
  ASSERT_FALSE(fContext->Notes.empty());
  EXPECT_FALSE(fContext->Notes.back().Before);
  EXPECT_TRUE(fContext->stcTransaction->IsSnapshot());
  EXPECT_EQ(fContext->TransactionRollback(), 0);
}

} // namespace
