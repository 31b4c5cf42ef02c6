/*
 * Exercises a database opened through a server session: its folder's lifetime, SQL statements,
 * cursor sources, options, free space and temporary tables. Tests open databases with the
 * fixture's helper and compare return codes, counters and recorded calls. For statements, a
 * scripted engine is plugged into the server engine, so a call passes through the real database
 * and statement code and ends in a worker that records the step and answers as told. Script and
 * scripted engine are locals of the test, so each such test detaches the engine before they go out
 * of scope.
 */
#include "zvsrSessionFixture.h"

#include <sys/statvfs.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "zvsdDictionaryRegistration.h"
#include "zvsdFakeCursor.h"
#include "zvsrBufferManager.h"
#include "zvsrEngineInterfaces.h"
#include "zvsrServerTable.h"
#include "zvTestOtherThread.h"

using namespace zvsrtest;
namespace fs = std::filesystem;

namespace {

// ---- a scripted SQL engine -----------------------------------------------------------------------------------------

enum class TStep { Prepare, SetParams, Exec, GetParams };

// Shared by the test, the scripted engine and its statements through a plain pointer, so it must
// outlive them. A step with no entry succeeds: looking up a missing key yields result 0 and no
// throw.
struct TScript {
  std::map<TStep, TzvResult> Results;
  std::map<TStep, bool> Throws;
  // Worker steps in the order they ran, including those that failed or threw. A call refused
  // before it reaches its worker leaves no entry.
  std::vector<TStep> Ran;
  // Statements constructed and not yet destroyed; 0 after a call shows that it freed the statement
  // it allocated.
  int Alive = 0;
};

// Replaces just the four workers that the base class calls. Locking, counting and the handling of
// failed parameter sets stay in the base class, which is what the tests examine.
class TScriptedStatement : public TzvServerStatement {
public:
  TScriptedStatement(TzvAbstractDatabase* aDatabase, uint32_t aTimeout, TScript* aScript)
      : TzvServerStatement(aDatabase, aTimeout), fScript(aScript) {
    ++fScript->Alive;
  }
  ~TScriptedStatement() override { --fScript->Alive; }
  TzvResult ssPrepare(TzvStatementType, const TzvString&, TzvStream*) override { return Step(TStep::Prepare); }
  TzvResult ssExec(TzvAbstractCursor*&, TzvOpenMode, TzvStream*) override { return Step(TStep::Exec); }
  TzvResult ssSetParams(const TzvSqlParamList&, TzvStream*) override { return Step(TStep::SetParams); }
  TzvResult ssGetParams(const TzvSqlParamList&, TzvStream*) override { return Step(TStep::GetParams); }

private:
  // Records the step before deciding its outcome, so a throwing step still appears in the list. A
  // scripted throw takes precedence over a scripted result for the same step.
  TzvResult Step(TStep aStep) {
    fScript->Ran.push_back(aStep);
    if (fScript->Throws[aStep]) throw EzvBaseException(zvrcInvalidParameter);
    return fScript->Results[aStep];
  }
  TScript* fScript;
};

class TScriptedSqlEngine : public TzvBaseSqlEngine {
public:
  explicit TScriptedSqlEngine(TScript* aScript) : TzvBaseSqlEngine(nullptr), fScript(aScript) {}
  void PrepareShutdown() override {}
  // Each allocation makes a new statement on the same script, so statements of different databases
  // and sessions log into one list.
  TzvResult StatementAlloc(TzvAbstractDatabase* aDatabase, TzvAbstractStatement*& aStatement,
                           uint32_t aTimeout) override {
    aStatement = zvCreateServerObject<TScriptedStatement>(aDatabase, aTimeout, fScript);
    return 0;
  }

private:
  TScript* fScript;
};

// ---- cursor sources ------------------------------------------------------------------------------------------------

class TDatabaseSource : public TzvInterfacedObject, public IzvDatabaseCursorSource {
public:
  TDatabaseSource(TzvAbstractDatabase* aDatabase, TzvDataDictionary* aTable, TzvString aServes)
      : fDatabase(aDatabase), fTable(aTable), fServes(std::move(aServes)) {}
  // Both bases take part in reference counting; forwarding to the object base keeps one count
  // whichever base a reference is held through.
  int32_t _AddRef() override { return TzvInterfacedObject::_AddRef(); }
  int32_t _Release() override { return TzvInterfacedObject::_Release(); }
  TzvAbstractCursor* CursorOpen(const TzvString& aTableName) override {
    // Null means this source does not serve the name. The database then reports table not found if
    // no other source answers.
    if (aTableName != fServes) return nullptr;
    Last = zvCreateServerObject<TzvFakeCursor>(fDatabase, fTable, 0u);
    return Last;
  }
  // The cursor handed out most recently, kept for comparing addresses. It is not owned here and
  // may dangle once the cursor is freed.
  TzvAbstractCursor* Last = nullptr;

private:
  TzvAbstractDatabase* fDatabase;
  TzvDataDictionary* fTable;
  TzvString fServes;
};

// A journal class whose folder check the tests count.
const TzvClassInfo kTestJournalClass(u"TzvTestJournalEngine", &TzvBaseJournalEngine::zvClassInfo);
// Global because the check is registered as a plain function, which cannot capture test state. The
// test using it clears it first.
std::vector<std::pair<TzvString, TzvString>> gJournalChecks;
// Answers false, yet the folder must still count as checked afterwards: the mark records that the
// check ran, not what it found.
bool RecordJournalCheck(const TzvString& aAlias, const TzvString& aPath) {
  gJournalChecks.emplace_back(aAlias, aPath);
  return false;
}

class ServerDatabase : public TSessionFixture {
protected:
  // Opens on the fixture's session unless another is given. A failed open is recorded with EXPECT,
  // since ASSERT cannot be used in a function that returns a value, so the test body carries on
  // with whatever pointer was left.
  TzvServerDatabase* Open(const TzvString& aPath, TzvServerSession* aSession = nullptr) {
    TzvAbstractDatabase* db = nullptr;
    EXPECT_EQ(OpenPath(aSession != nullptr ? aSession : Session, aPath, db), 0);
    return static_cast<TzvServerDatabase*>(db);
  }
};

} // namespace

// ---- the folder's database list ------------------------------------------------------------------------------------

TEST_F(ServerDatabase, TheFolderIsInactiveOnlyWithoutDatabases) {
  // The clock outlives the test body (the fixture frees the session after it), so it owns its time.
  auto now = std::make_shared<double>(100.0);
  Engine->Clock = [now] { return *now; };
  // Two opens of one path give two databases on one folder object, hence the count of 2 below.
  TzvServerDatabase* a = Open(Under("db"));
  TzvServerDatabase* b = Open(Under("db"));
  TzvServerFolder* folder = a->Folder();
  EXPECT_EQ(folder->DatabaseCount(), 2);
  EXPECT_EQ(Engine->InactiveFoldersCount(), 0);
  // One database remains, so the folder must stay off the inactive list.
  a->Free();
  EXPECT_EQ(Engine->InactiveFoldersCount(), 0);
  *now = 200.0;
  // The last database leaves while the clock reads 200, so the folder is stamped 200 and not 100,
  // the time it was opened.
  b->Free();
  EXPECT_EQ(Engine->InactiveFoldersCount(), 1);
  EXPECT_EQ(Engine->InactiveFoldersHead(), folder);
  EXPECT_EQ(folder->sfInactiveSince, 200.0);
  // Reopening the path takes the same folder object back off the inactive list instead of creating
  // a second one.
  TzvServerDatabase* c = Open(Under("db"));
  EXPECT_EQ(c->Folder(), folder);
  EXPECT_EQ(Engine->InactiveFoldersCount(), 0);
}

TEST_F(ServerDatabase, TheJournalIsCheckedOncePerWritableFolder) {
  // The journal engine class is process-wide, so the earlier one is saved here and put back before
  // the test's own class is unregistered.
  const TzvClassRef previous = zvJournalEngineClass();
  zvRegisterJournalCheck(&kTestJournalClass, &RecordJournalCheck);
  zvSetJournalEngineClass(&kTestJournalClass);
  gJournalChecks.clear();
  Engine->SetAliasHandler(new TzvSimpleAliasHandler());
  ASSERT_EQ(Engine->AliasHandler()->Add(u"Db", Under("db"), false), 0);
  TzvAbstractDatabase* byName = nullptr;
  // The open by alias comes first because the check receives the alias of the open that triggers
  // it. Opening by path first would leave no reason to expect the name Db in the record.
  ASSERT_EQ(Session->DatabaseOpen(byName, u"Name", u"Db", nullptr, TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                                  1000),
            0);
  // Same folder, already checked, so this open adds no record; the in-memory database after it
  // adds none either.
  Open(Under("db"));
  Open(u"#mem");
  // A separate engine has its own folder objects, so a check made here would add a second record.
  // Its absence shows that read-only access skips the check.
  TOwned<TzvServerEngine> readOnly(new TzvServerEngine(nullptr));
  readOnly->SetDataFolders(Str(Root));
  readOnly->SetOptions({TzvServerEngineOption::seoReadOnly});
  auto* s = zvCreateServerObject<TTestSession>(readOnly.get(), 1000u, TzvString(u"u"), TzvString(u""),
                                               TzvString(u""), 47500);
  Open(Under("db"), s);
  // The session belongs to the local engine and must go before that engine is destroyed at the end
  // of the test.
  s->Free();
  zvSetJournalEngineClass(previous);
  zvUnregisterJournalCheck(&kTestJournalClass);
  // Four opens, one record: alias open 1, repeated path 0, in-memory 0, read-only 0.
  ASSERT_EQ(gJournalChecks.size(), 1u);
  EXPECT_EQ(gJournalChecks[0].first, u"Db");
  // The check gets the resolved path with a trailing slash, so the expectation is built from the
  // canonical form in case the root contains symbolic links.
  EXPECT_EQ(gJournalChecks[0].second, Str(fs::canonical(Root / "db")) + u"/");
  EXPECT_TRUE(static_cast<TzvServerDatabase*>(byName)->Folder()->JournalChecked());
}

TEST_F(ServerDatabase, CreationTakesTheCurrentLSN) {
  // Memory and temporary storage are configured before the engine starts, since this test needs
  // the running engine's buffer manager.
  Engine->SetMaxRAM(64);
  Engine->SetTempStoreSize(0);
  Engine->SetTempStorePath(Temp.PathString());
  Engine->ChangeState(TzvState::zvsStarted);
  TzvServerDatabase* db = Open(Under("db"));
  EXPECT_EQ(db->LastCheckLSN(), Engine->BufferManager()->CurrentLSN());
  // Sessions are freed while the engine is still started, and the list is emptied so that the
  // fixture does not free them a second time.
  for (TzvServerSession* s : Sessions) s->Free();
  Sessions.clear();
  Engine->ChangeState(TzvState::zvsInactive);
}

// ---- statements ----------------------------------------------------------------------------------------------------

TEST_F(ServerDatabase, StatementsNeedAnSqlEngine) {
  TzvServerDatabase* db = Open(Under("db"));
  TzvAbstractStatement* st = nullptr;
  // No SQL engine has been set in this test, so allocation fails with a code and a message and
  // leaves the statement pointer null.
  EXPECT_EQ(db->StatementAlloc(st, 1000), zvrcCapabilityNotSupported);
  EXPECT_NE(LastMessage().find(u"An SQL Engine is required"), TzvString::npos);
  EXPECT_EQ(st, nullptr);
}

TEST_F(ServerDatabase, ExecDirectReportsHowFarItGot) {
  using P = TzvStatementExecDirectPhase;
  TScript script;
  TOwned<TScriptedSqlEngine> sql(new TScriptedSqlEngine(&script));
  Engine->SetSqlEngine(sql.get());
  TzvServerDatabase* db = Open(Under("db"));
  TzvMemoryStream execStream;
  struct TCase {
    const char* name;
    TStep failing;
    TzvResult result;
    P phase;
    // Expected rise of the executed counter. Failures in prepare or parameters come before
    // execution and give 0; an execution that returns an error still counts as 1, as does a
    // failure while fetching results afterwards.
    int executed;
  };
  const std::vector<TCase> cases = {
      {"prepare", TStep::Prepare, zvrcInvalidTableName, P::sedPrepare, 0},
      {"parameters", TStep::SetParams, zvrcInvalidParameter, P::sedSetParams, 0},
      {"execution", TStep::Exec, zvrcTableNotFound, P::sedExec, 1},
      {"results", TStep::GetParams, zvrcInvalidParameter, P::sedGetParams, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning the whole map drops the previous case's failure, so exactly one step fails per
    // case.
    script.Results = {{c.failing, c.result}};
    const int64_t executed = Engine->seExecutedStatements.Sum();
    TzvAbstractCursor* cursor = nullptr;
    // Starts at a phase that none of the cases expects, so a matching phase afterwards must have
    // been written by the call.
    P phase = P::sedFree;
    EXPECT_EQ(db->StatementExecDirect(1000, TzvStatementType{}, u"select 1", nullptr, {}, nullptr, cursor,
                                      TzvOpenMode::omReadOnly, &execStream, &execStream, phase),
              c.result);
    EXPECT_EQ(phase, c.phase);
    // An early failure must also free the temporary statement and take it off the database's list.
    EXPECT_EQ(script.Alive, 0);
    EXPECT_EQ(db->StatementCount(), 0);
    EXPECT_EQ(Engine->seExecutedStatements.Sum() - executed, c.executed);
  }
  script.Results.clear();
  TzvAbstractCursor* cursor = nullptr;
  P phase = P::sedAlloc;
  script.Ran.clear();
  // Both streams are null here, and the result step is left out: three steps run, yet the phase
  // still reaches its final value, sedFree.
  EXPECT_EQ(db->StatementExecDirect(1000, TzvStatementType{}, u"select 1", nullptr, {}, nullptr, cursor,
                                    TzvOpenMode::omReadOnly, nullptr, nullptr, phase),
            0);
  EXPECT_EQ(phase, P::sedFree);
  EXPECT_EQ(script.Ran, (std::vector<TStep>{TStep::Prepare, TStep::SetParams, TStep::Exec}));
  // The scripted engine is destroyed when this test returns, while the fixture's engine lives on,
  // so the pointer must be withdrawn first.
  Engine->SetSqlEngine(nullptr);
}

TEST_F(ServerDatabase, ARaisingExecutionCountsNothingAndRaisesWithoutAStream) {
  using P = TzvStatementExecDirectPhase;
  TScript script;
  TOwned<TScriptedSqlEngine> sql(new TScriptedSqlEngine(&script));
  Engine->SetSqlEngine(sql.get());
  TzvServerDatabase* db = Open(Under("db"));
  script.Throws[TStep::Exec] = true;
  const int64_t executing = Engine->seExecutingStatements.Sum();
  const int64_t executed = Engine->seExecutedStatements.Sum();
  TzvAbstractCursor* cursor = nullptr;
  P phase = P::sedAlloc;
  // Without streams there is nowhere to report the error, so the exception reaches the caller.
  // With the first stream given, the same failure comes back as a result code.
  EXPECT_THROW(db->StatementExecDirect(1000, TzvStatementType{}, u"x", nullptr, {}, nullptr, cursor,
                                       TzvOpenMode::omReadOnly, nullptr, nullptr, phase),
               EzvBaseException);
  TzvMemoryStream stream;
  EXPECT_EQ(db->StatementExecDirect(1000, TzvStatementType{}, u"x", nullptr, {}, nullptr, cursor,
                                    TzvOpenMode::omReadOnly, &stream, nullptr, phase),
            zvrcInvalidParameter);
  EXPECT_EQ(phase, P::sedExec);
  // Covers both direct executions above: the statement is freed whether the exception escapes or
  // is turned into a code.
  EXPECT_EQ(script.Alive, 0);

  // The statement object's own Exec: the same counters, the exception passes to the caller.
  TzvAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 1000), 0);
  EXPECT_THROW(st->Exec(cursor, TzvOpenMode::omReadOnly, nullptr), EzvBaseException);
  // Three executions have raised by now, two direct and one on the statement. The executing
  // counter must be back at its start, and none of the three counts as executed, unlike an
  // execution that returns an error code.
  EXPECT_EQ(Engine->seExecutingStatements.Sum(), executing);
  EXPECT_EQ(Engine->seExecutedStatements.Sum(), executed);
  script.Throws.clear();
  // The direct flag applies to one execution: a successful Exec clears it.
  st->SetExecDirect(true);
  EXPECT_EQ(st->Exec(cursor, TzvOpenMode::omReadOnly, nullptr), 0);
  EXPECT_FALSE(st->ExecDirect());
  EXPECT_EQ(Engine->seExecutedStatements.Sum(), executed + 1);
  st->Free();
  Engine->SetSqlEngine(nullptr);
}

// A statement's calls take its session's lock: while another thread of the session holds it, each call raises 8455
// before its worker runs and leaves the lock with its holder; a statement of another session runs meanwhile. Once the
// holder lets go, the same calls run, and a call nested inside the holder's own hold (the holder's thread) enters.
TEST_F(ServerDatabase, AStatementsCallsAreRefusedWhileAnotherThreadOfItsSessionHoldsTheLock) {
  TScript script;
  TOwned<TScriptedSqlEngine> sql(new TScriptedSqlEngine(&script));
  Engine->SetSqlEngine(sql.get());
  TzvServerDatabase* db = Open(Under("db"));
  // The second session has its own lock, which lets its statement run while the first session is
  // held.
  TzvServerDatabase* otherDb = Open(Under("db"), NewSession());
  TzvAbstractStatement* st = nullptr;
  TzvAbstractStatement* other = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 1000), 0);
  ASSERT_EQ(otherDb->StatementAlloc(other, 1000), 0);
  // The cast gives access to the holder's thread and the nesting depth, which the checks below
  // read.
  TzvSimpleLock* lock = static_cast<TzvSimpleLock*>(st->SessionLock());
  TzvAbstractCursor* cursor = nullptr;
  const TzvSqlParamList params;
  const struct {
    const char* Name;
    // Takes the statement as an argument so that one entry can be run against both the blocked
    // session and the free one.
    std::function<TzvResult(TzvAbstractStatement*)> Call;
    TStep Step;
  } calls[] = {
      {"Prepare", [](TzvAbstractStatement* s) { return s->Prepare(TzvStatementType{}, u"x", nullptr); }, TStep::Prepare},
      {"SetParams", [&](TzvAbstractStatement* s) { return s->SetParams(params, nullptr); }, TStep::SetParams},
      {"Exec", [&](TzvAbstractStatement* s) { return s->Exec(cursor, TzvOpenMode::omReadOnly, nullptr); }, TStep::Exec},
      {"GetParams", [&](TzvAbstractStatement* s) { return s->GetParams(params, nullptr); }, TStep::GetParams},
  };
  {
    // The lock is held from another thread for the life of this object; leaving the enclosing
    // block releases it, which the zero thread id afterwards confirms.
    TzvHeldOnOtherThread holder([&] { lock->Lock(); },
                                [&] {
                                  TzvResult r = 0;
                                  lock->Unlock(r);
                                });
    const uint32_t holderThread = lock->LockingThread();
    for (const auto& c : calls) {
      SCOPED_TRACE(c.Name);
      script.Ran.clear();
      try {
        c.Call(st);
        ADD_FAILURE() << "the call ran while another thread held the session";
      } catch (const EzvBaseException& e) {
        EXPECT_EQ(e.ErrorCode(), zvrcSystemReentered);
      }
      EXPECT_TRUE(script.Ran.empty());
      EXPECT_EQ(lock->LockingThread(), holderThread);
      // A refused call must neither deepen the holder's lock nor release it, so the depth stays 1.
      EXPECT_EQ(lock->LockCount(), 1);
      // Both statements share the script. The list was empty after the refusal, so the single step
      // found next came from the other session's statement.
      EXPECT_EQ(c.Call(other), 0);
      EXPECT_EQ(script.Ran, std::vector<TStep>{c.Step});
    }
  }
  EXPECT_EQ(lock->LockingThread(), 0u);
  for (const auto& c : calls) {
    SCOPED_TRACE(c.Name);
    script.Ran.clear();
    EXPECT_EQ(c.Call(st), 0);
    // Now this thread holds the lock, so the call nests and must return the depth to 1, not to 0.
    // The list then has two entries: one run without a hold and one inside it.
    lock->Lock();
    EXPECT_EQ(c.Call(st), 0);
    EXPECT_EQ(lock->LockCount(), 1);
    TzvResult r = 0;
    lock->Unlock(r);
    EXPECT_EQ(script.Ran, (std::vector<TStep>{c.Step, c.Step}));
    EXPECT_EQ(lock->LockingThread(), 0u);
  }
  st->Free();
  other->Free();
  Engine->SetSqlEngine(nullptr);
}

// A failed parameter set leaves the statement's parameters in doubt: the next execution runs nothing and answers the
// failure's code, until a set succeeds (or a prepare). Also when the set never reached the statement because the
// session lock refused it: another thread of the session held the lock, or the session had been cancelled. A client
// that wrote its parameters and its execution together would otherwise run the execution with the earlier values.
TEST_F(ServerDatabase, AnExecutionAfterAFailedOrRefusedParameterSetRunsNothing) {
  TScript script;
  TOwned<TScriptedSqlEngine> sql(new TScriptedSqlEngine(&script));
  Engine->SetSqlEngine(sql.get());
  TzvServerDatabase* db = Open(Under("db"));
  TzvAbstractStatement* st = nullptr;
  ASSERT_EQ(db->StatementAlloc(st, 1000), 0);
  TzvSimpleLock* lock = static_cast<TzvSimpleLock*>(st->SessionLock());
  const TzvSqlParamList params;
  // Each way a set fails: the code it answers (raised or returned) and the code the next execution answers.
  const auto setCode = [&]() -> TzvResult {
    // Folds a returned failure and a raised one into a single code, so all cases can be compared
    // in the same way.
    try {
      return st->SetParams(params, nullptr);
    } catch (const EzvBaseException& e) {
      return e.ErrorCode();
    }
  };
  // A set the script makes fail once (aArm), the script cleared after it.
  const auto failOnce = [&](const std::function<void()>& aArm) {
    aArm();
    const TzvResult r = setCode();
    // Clearing the script means that a later failing execution takes its code from what the
    // statement remembers, not from the script.
    script.Results.clear();
    script.Throws.clear();
    return r;
  };
  const struct {
    const char* Name;
    std::function<TzvResult()> FailedSet;
    TzvResult Answer;
  } cases[] = {
      {"the set answered a failure",
       [&] { return failOnce([&] { script.Results[TStep::SetParams] = zvrcTableNotFound; }); }, zvrcTableNotFound},
      {"the set raised", [&] { return failOnce([&] { script.Throws[TStep::SetParams] = true; }); },
       zvrcInvalidParameter},
      {"another thread of the session held the lock",
       [&] {
         TzvHeldOnOtherThread holder([&] { lock->Lock(); },
                                     [&] {
                                       TzvResult r = 0;
                                       lock->Unlock(r);
                                     });
         return setCode();
       },
       zvrcSystemReentered},
      {"the session was cancelled",
       [&] {
         // Marks the lock as failed from outside, with no other thread involved. The next set is
         // refused with a timeout, yet the clearing call at the end of the case must succeed on
         // the same lock.
         lock->Failed(false, false);
         return setCode();
       },
       zvrcTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every kind of failure runs twice, because a successful prepare and a successful set must
    // each lift the block on their own.
    for (const bool clearByPrepare : {false, true}) {
      SCOPED_TRACE(clearByPrepare ? "cleared by a prepare" : "cleared by a set");
      // Gives the statement good parameters first, so an execution that wrongly ran afterwards
      // would have earlier values to use.
      ASSERT_EQ(setCode(), 0);
      script.Ran.clear();
      EXPECT_EQ(c.FailedSet(), c.Answer);
      // True for the two scripted failures, where the worker ran, and false for the two lock
      // refusals. It selects the expected list: one SetParams entry or an empty one.
      const bool reached = !script.Ran.empty();
      TzvAbstractCursor* cursor = nullptr;
      // Executed twice because the refusal must persist: answering the stored code once does not
      // clear it.
      for (int i = 0; i < 2; ++i) EXPECT_EQ(st->Exec(cursor, TzvOpenMode::omReadOnly, nullptr), c.Answer);
      EXPECT_EQ(script.Ran, reached ? std::vector<TStep>{TStep::SetParams} : std::vector<TStep>{});
      EXPECT_EQ(clearByPrepare ? st->Prepare(TzvStatementType{}, u"x", nullptr) : setCode(), 0);
      script.Ran.clear();
      EXPECT_EQ(st->Exec(cursor, TzvOpenMode::omReadOnly, nullptr), 0);
      EXPECT_EQ(script.Ran, std::vector<TStep>{TStep::Exec});
    }
  }
  st->Free();
  Engine->SetSqlEngine(nullptr);
}

// ---- cursor sources ------------------------------------------------------------------------------------------------

TEST_F(ServerDatabase, TheFirstRegisteredSourceServesANameUntilReleased) {
  // The cursors the sources hand out describe a small table.
  zvsdRegisterDictionaryClasses();
  // A destructor unregisters the classes even when an ASSERT leaves the test early. Being declared
  // before the table and the sources, it runs after they are destroyed.
  struct TUnregister {
    ~TUnregister() { zvsdUnregisterDictionaryClasses(); }
  } unregister;
  TzvServerDatabase* db = Open(Under("db"));
  TzvDataDictionary table;
  zvBuildFakeCursorTable(table);
  // Both sources serve the same name, so the order of registration decides which one answers.
  TzvRef<TDatabaseSource> first = zvNew<TDatabaseSource>(db, &table, u"Shared");
  TzvRef<TDatabaseSource> second = zvNew<TDatabaseSource>(db, &table, u"Shared");
  TzvRef<IzvDatabaseCursorSourceControl> c1;
  TzvRef<IzvDatabaseCursorSourceControl> c2;
  ASSERT_EQ(db->RegisterCursorSource(first.Get(), c1), 0);
  ASSERT_EQ(db->RegisterCursorSource(second.Get(), c2), 0);
  auto open = [&](const TzvString& aName, TzvAbstractCursor*& aCursor) {
    return db->CursorOpen(aCursor, aName, u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", 0, false,
                          {}, 500, nullptr);
  };
  TzvAbstractCursor* cursor = nullptr;
  ASSERT_EQ(open(u"Shared", cursor), 0);
  EXPECT_EQ(cursor, first->Last);
  EXPECT_EQ(open(u"Nobody", cursor), zvrcTableNotFound);
  // The cursor still pointed at the previous result, so null here shows that a failed open resets
  // it.
  EXPECT_EQ(cursor, nullptr);
  c1 = nullptr; // releasing the control unregisters the first source
  EXPECT_EQ(db->CursorSourceCount(), 1);
  ASSERT_EQ(open(u"Shared", cursor), 0);
  EXPECT_EQ(cursor, second->Last);
  EXPECT_EQ(c2->Unregister(), 0);
  // Unregistering again is harmless and also answers 0.
  EXPECT_EQ(c2->Unregister(), 0);
  EXPECT_EQ(db->CursorSourceCount(), 0);
  db->Free(); // its cursors describe the local table
}

TEST_F(ServerDatabase, CacheCursorsOnlyOnCacheDatabases) {
  TzvServerDatabase* db = Open(Under("db"));
  TzvAbstractCursor* cursor = nullptr;
  EXPECT_EQ(db->CursorCacheOpen(cursor, u"T", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", 0,
                                false, {}, 500),
            zvrcCannotAccessFile);
  EXPECT_NE(LastMessage().find(u"Database does not support opening of cache cursors"), TzvString::npos);
  // An empty table name is reported as table not found.
  EXPECT_EQ(db->CursorOpen(cursor, u"", u"", TzvOpenMode::omReadOnly, TzvShareMode::smShared, 1000, u"", 0, false,
                           {}, 500, nullptr),
            zvrcTableNotFound);
}

// ---- folder --------------------------------------------------------------------------------------------------------

TEST_F(ServerDatabase, FreeSpaceIsInKilobytes) {
  TzvServerDatabase* db = Open(Under("db"));
  // A start value of -1 tells an answer apart from an untouched variable. It is set again before
  // the in-memory call, where failure must leave 0.
  int64_t kb = -1;
  ASSERT_EQ(db->GetFreespace(kb), 0);
  struct statvfs st {};
  ASSERT_EQ(statvfs((Root / "db").c_str(), &st), 0);
  // Widened to 64 bits and multiplied before dividing: 1000 free blocks of 4096 bytes give 4096000
  // / 1024 = 4000 KB.
  const int64_t expected = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize) / 1024;
  // The tolerance is 65536 KB, that is 64 MB.
  EXPECT_NEAR(static_cast<double>(kb), static_cast<double>(expected), 64.0 * 1024); // other writers may move it
  TzvServerDatabase* mem = Open(u"#mem");
  kb = -1;
  EXPECT_EQ(mem->GetFreespace(kb), zvrcOSError);
  EXPECT_EQ(kb, 0);
}

TEST_F(ServerDatabase, FolderOptionsApplyToItsDatabases) {
  TzvServerDatabase* db = Open(Under("db"));
  ASSERT_EQ(db->Folder()->OptionSet(u"Collation", u"folder"), 0);
  TzvString value;
  // The database has no value of its own yet, so the folder's applies; the different spelling
  // shows that option names ignore case.
  ASSERT_EQ(db->OptionGetEffective(u"COLLATION", value), 0);
  EXPECT_EQ(value, u"folder");
  ASSERT_EQ(db->OptionSet(u"Collation", u"own"), 0);
  ASSERT_EQ(db->OptionGetEffective(u"Collation", value), 0);
  EXPECT_EQ(value, u"own");
  TzvStringList list;
  ASSERT_EQ(db->Folder()->OptionSet(u"Other", u"1"), 0);
  // The effective list merges both levels: Other comes from the folder, while the database's own
  // Collation hides the folder's.
  ASSERT_EQ(db->OptionListEffective(list), 0);
  EXPECT_EQ(list.Values(u"Other"), u"1");
  EXPECT_EQ(list.Values(u"Collation"), u"own");
  EXPECT_EQ(db->OptionGetEffective(u"Missing", value), zvrcObjectNotFound);
}

TEST_F(ServerDatabase, StructureGenerationFollowsTheFolder) {
  TzvServerDatabase* db = Open(Under("db"));
  const int32_t start = db->StructureGeneration();
  EXPECT_EQ(db->StructureGeneration(), start);
  // The database counts changes it notices, not the folder's steps: a folder jump of 3 between two
  // reads raises its number by 1, and a further read without a change leaves it there.
  db->Folder()->sfStructureGeneration.fetch_add(3);
  EXPECT_EQ(db->StructureGeneration(), start + 1);
  EXPECT_EQ(db->StructureGeneration(), start + 1);
}

// ---- the table mapper ----------------------------------------------------------------------------------------------

namespace {

// A root table that notes the order in which tables are freed.
class TNotingTable : public TzvServerRootTable {
public:
  TNotingTable(TzvServerFolder* aFolder, const TzvString& aName, std::vector<int>* aFreed, int aId)
      : TzvServerRootTable(aFolder, aName, TzvOpenMode::omReadWrite, TzvShareMode::smExclusive,
                           TzvTableScope::tsTempDatabase),
        fFreed(aFreed), fId(aId) {}
  // Writes to the test's vector, which must therefore outlive the table.
  ~TNotingTable() override { fFreed->push_back(fId); }

private:
  std::vector<int>* fFreed;
  int fId;
};

} // namespace

TEST_F(ServerDatabase, TheMapperFreesItsTablesWithItsLastReference) {
  TzvServerDatabase* db = Open(Under("db"));
  // Declared outside the block so that it still exists when the last mapper reference goes and the
  // tables report their release.
  std::vector<int> freed;
  {
    TzvRef<IzvTableMapper> shared = db->Tables(); // a private database's share
    // The list is changed between LockList and UnlockList. Tables added to it belong to the mapper
    // from then on, and the test does not free them.
    TzvStringList& list = shared->LockList();
    list.AddObject(u"##b", zvCreateServerObject<TNotingTable>(db->Folder(), u"##b", &freed, 2));
    list.AddObject(u"##a", zvCreateServerObject<TNotingTable>(db->Folder(), u"##a", &freed, 1));
    EXPECT_ANY_THROW(list.AddObject(u"##a", nullptr)); // one table per name
    shared->UnlockList();
    EXPECT_TRUE(shared->HasTable(u"##a"));
    EXPECT_FALSE(shared->HasTable(u"##c"));
    // The database drops its reference, but the one held here keeps the mapper and both tables
    // alive until the block ends.
    db->Free();
    EXPECT_TRUE(freed.empty());
  }
  EXPECT_EQ(freed, (std::vector<int>{2, 1})); // sorted by name, freed from the last
}
