// Several sessions on the same two tables at once, from real threads, each session with its own transaction
// context, database and cursors on one server engine (the storage main road's engine). A seeded mix of steps runs
// for a bounded number of steps per session:
//   - read-only transactions that walk both tables by both indices and in record order, record by record or (in the
//     mixes that use them) in record batches,
//   - snapshot transactions that do the same and walk one index twice,
//   - writers that move amounts between rows (of one table or of both) in a transaction, committed or rolled back,
//     some starting with both tables locked, some (in the mixes that use them) through nested levels,
//   - inserts of rows with amount 0 and deletes of rows whose amount is 0, committed or rolled back,
//   - reads outside transactions, some taking the next row with a write lock and letting it go.
// Every change keeps the sum over all rows of both tables ("bank transfer"), and the name of a row follows from its
// amount, so that every transfer moves keys of the name index too.
// Checked after every step: no code outside the expected ones (lock time-outs, conflicts, deadlocks and locked
// records are met, rolled back and counted; anything else, 15521 above all, fails the run with the seed, the session,
// its step and its call), and a rollback after any of them ends the transaction cleanly; every walk of a committed
// read or a snapshot sees the invariant sum, the same rows through both indices and the record order, in their
// orders, and the name that belongs to each amount; a snapshot sees one state throughout; a read-only transaction or
// snapshot run while no writer is inside a transaction writes no block (the block cache's "Blocks Written" counter
// stands still across it). At the end, and again after the engine is stopped and the folder opened by a new one, both
// tables agree with a model of the committed transactions.
//
// The seed is printed; ZV_TEST_SEED=<n> repeats it (every session repeats its own sequence of steps; the threads'
// interleaving is the machine's). A run that does not end within its deadline prints the seed and each session's
// last call and aborts. Mixes that still meet a known fault of the engine are skipped, naming it, unless
// ZV_TEST_KNOWN_FAULTS=1 (see cKnownFaults).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStringList.h"
#include "zvsdBatchStream.h"
#include "zvsdFmtBcd.h"
#include "zvsrBufferManager.h"
#include "zvsrRecordEngine.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"

namespace {

constexpr int cTables = 2;
const TzvString cTableNames[cTables] = {u"Road", u"Ledger"};
// The cursors of a session on each table: one per index, one in record order (no index), the ways of the reads;
// and one more on ByID that changes records in nested levels of its own.
constexpr int cById = 0, cByName = 1, cRecordOrder = 2, cReadWays = 3, cNested = 3, cWays = 4;
const TzvString cIndexNames[2] = {u"ByID", u"ByName"};
const char* const cWayNames[cWays] = {"ByID", "ByName", "record order", "ByID (own nested levels)"};
constexpr int32_t cFirstRows = 24;      // rows 1..24 in each table at the start
constexpr int64_t cFirstAmount = 1000;  // of this amount each
constexpr int64_t cInvariant = cTables * cFirstRows * cFirstAmount;
// The wait limit of the sessions' calls (ms): a lock not had by then is a time-out, rolled back and counted.
constexpr uint32_t cCallTimeout = 100;
// The whole run's deadline (ms); the watchdog aborts the process with every session's last call after it.
constexpr int64_t cRunDeadline = 120000;
// A walk longer than this many rows is a loop.
constexpr size_t cMaxWalk = 100000;
// A walk's answer when it met no end (a loop, or a batch that stopped early).
constexpr TzvResult cWalkIncomplete = -2;

// The name that belongs to an amount: seven names, so that the name index holds runs of equal keys and nearly
// every transfer moves a key.
std::u16string NameFor(int64_t aAmount) {
  return std::u16string(u"Amount mod 7 is ") + static_cast<char16_t>(u'0' + aAmount % 7);
}

// Lock time-outs, conflicts within the process, deadlocks, and the lock conflicts of two transactions on one row
// (10241, 10258: a modify or delete holds the row's lock while it waits for the table) or of an insert's or delete's
// table-lock probe (10245): met by design, rolled back and retried by a later step.
bool Expected(TzvResult aCode) {
  return aCode == zvrcLockTimeout || aCode == zvrcConflictingLock || aCode == zvrcDeadlock ||
         aCode == zvrcRecordLocked || aCode == zvrcRecordLockFailed || aCode == zvrcFileLocked;
}

// The ways of reading and writing a mix may use beyond the plain ones (record-by-record walks, changes through the
// transaction's own level).
enum TzvMixUses : unsigned {
  muBatches = 1,      // reads walk in record batches too: the record engine's and the index's iterators
  muNestedLevels = 2, // one transfer in three changes its rows through a cursor with nested levels of its own
  muExplicitLevels = 4, // one transfer in four runs in a nested level of the transaction, committed or rolled back
  muTakenImages = 8,    // every first private copy takes the committed memory over (as a bulk change's do), so
                        // other sessions and snapshots read the committed images from the file again
};

// Faults of the engine this test still meets, by the ways that meet them: a mix that uses one of them is skipped
// (naming the fault) unless ZV_TEST_KNOWN_FAULTS=1 is set. An entry goes when its fault is mended.
struct TzvKnownFault {
  unsigned Uses;
  const char* Fault;
};
// None today: every mix runs by default.
const std::vector<TzvKnownFault> cKnownFaults = {};

// What the steps of a run are made of: weights of the kinds of steps, in percent, and the ways they may use.
struct TMix {
  const char* Name;
  int Sessions;
  int Steps; // per session
  int ReadOnly, Snapshot, Transfer, Insert, Delete, Outside;
  unsigned Uses;
};

// The mixes: each one alone shows a family of faults; the last ones are the whole road.
const TMix cMixes[] = {
    // Read-only transactions and snapshots beside each other, no writer: every one of them ends cleanly and none
    // writes a block.
    {"ReadersOnly", 4, 40, 55, 35, 0, 0, 0, 10, 0},
    {"ReadersOnlyWithBatches", 4, 40, 55, 35, 0, 0, 0, 10, muBatches},
    // Writers only: transfers, inserts and deletes, committed and rolled back; deadlocks and time-outs are rolled
    // back by the caller.
    {"WritersOnly", 4, 40, 0, 0, 70, 15, 15, 0, 0},
    {"WritersOnlyWithNestedLevels", 4, 40, 0, 0, 70, 15, 15, 0, muNestedLevels},
    {"WritersOnlyWithExplicitLevels", 4, 40, 0, 0, 70, 15, 15, 0, muExplicitLevels},
    // Snapshots beside writers: a snapshot sees one committed state and no writer is refused for it.
    {"SnapshotsBesideWriters", 4, 50, 0, 40, 45, 8, 7, 0, 0},
    {"SnapshotsBesideWritersWithBatches", 4, 50, 0, 40, 45, 8, 7, 0, muBatches},
    // Everything at once.
    {"FullMix", 6, 40, 25, 15, 35, 10, 10, 5, 0},
    {"FullMixWithEverything", 6, 40, 25, 15, 35, 10, 10, 5, muBatches | muNestedLevels | muExplicitLevels},
    // The same with the committed images taken over by the copies.
    {"SnapshotsBesideWritersTakingImages", 4, 50, 0, 40, 45, 8, 7, 0, muTakenImages},
    {"FullMixTakingImages", 6, 40, 25, 15, 35, 10, 10, 5,
     muBatches | muNestedLevels | muExplicitLevels | muTakenImages},
};

void PrintTo(const TMix& aMix, std::ostream* aOut) { *aOut << aMix.Name; }

// One change of a committed transaction, for the model: amounts are added, inserts and deletes counted, so the
// order in which transactions reach the model does not matter.
struct TChange {
  int Table;
  int32_t Id;
  int64_t Delta;
  int Inserted;
  int Deleted;
};

struct TModelRow {
  int Present = 0; // the rows of the start, plus inserts, less deletes: 0 or 1
  int64_t Amount = 0;
};

// Holds writers off while a read-only transaction checks that it writes no block: writers enter before they start a
// transaction and leave after it ended; a quiet window waits until no writer is inside and keeps new ones out.
class TWriterGate {
public:
  bool EnterWriter(std::chrono::steady_clock::time_point aDeadline) {
    std::unique_lock<std::mutex> lock(fMutex);
    if (!fChanged.wait_until(lock, aDeadline, [&] { return !fQuiet; })) return false;
    ++fWriters;
    return true;
  }
  void LeaveWriter() {
    std::lock_guard<std::mutex> lock(fMutex);
    --fWriters;
    fChanged.notify_all();
  }
  bool EnterQuiet(std::chrono::steady_clock::time_point aDeadline) {
    std::unique_lock<std::mutex> lock(fMutex);
    if (!fChanged.wait_until(lock, aDeadline, [&] { return !fQuiet; })) return false;
    fQuiet = true;
    if (!fChanged.wait_until(lock, aDeadline, [&] { return fWriters == 0; })) {
      fQuiet = false;
      fChanged.notify_all();
      return false;
    }
    return true;
  }
  void LeaveQuiet() {
    std::lock_guard<std::mutex> lock(fMutex);
    fQuiet = false;
    fChanged.notify_all();
  }

private:
  std::mutex fMutex;
  std::condition_variable fChanged;
  int fWriters = 0;
  bool fQuiet = false;
};

// The seed of the run: ZV_TEST_SEED when set, else a fresh one.
uint64_t RunSeed() {
  if (const char* text = std::getenv("ZV_TEST_SEED"); text != nullptr && *text != '\0')
    return std::strtoull(text, nullptr, 0);
  return (static_cast<uint64_t>(std::random_device()()) << 32) ^ std::random_device()();
}

// The code and message the engine left for this thread after a call answered aCode.
std::string Described(TzvResult aCode) {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  std::string text = std::to_string(aCode);
  if (code != aCode || message.empty()) return text;
  // The message without its tagged parts ("<[--!Name=Value!--]>", "<[!Org!]>") and blank lines.
  std::string plain = zvStringToUtf8(message);
  for (size_t open = plain.find("<["); open != std::string::npos; open = plain.find("<[", open)) {
    const size_t close = plain.find("]>", open);
    if (close == std::string::npos) break;
    plain.erase(open, close + 2 - open);
  }
  std::replace(plain.begin(), plain.end(), '\r', ' ');
  std::replace(plain.begin(), plain.end(), '\n', ' ');
  return text + " \"" + plain + "\"";
}

class MultiSessionTest : public ::testing::TestWithParam<TMix> {
protected:
  // One session with its own transaction context, database and a cursor per index of each table; run by one thread.
  struct TSession {
    int Index = 0;
    TzvServerSession* Session = nullptr;
    TzvServerTransContext* Context = nullptr;
    TzvServerDatabase* Database = nullptr;
    TzvServerTableCursor* Cursors[cTables][cWays] = {};
    std::mt19937_64 Random;
    std::unique_ptr<uint8_t[]> Record, Other;
    // The step and the call it is in, for a failure and for the watchdog.
    std::mutex LastMutex;
    std::string Last = "not started";
    std::atomic<int> Step{0};
    // What the session met.
    int Commits = 0, Rollbacks = 0, QuietChecks = 0, Walks = 0;
    std::map<TzvResult, int> Met; // the expected codes met, by code
  };

  MultiSessionTest() : Folder("zvsrSessions") { zvsdFmtBcdInitialize(); }

  void SetUp() override {
    Mix = GetParam();
    const char* known = std::getenv("ZV_TEST_KNOWN_FAULTS");
    if (known == nullptr || std::string(known) != "1")
      for (const TzvKnownFault& fault : cKnownFaults)
        if ((Mix.Uses & fault.Uses) != 0)
          GTEST_SKIP() << "known fault, run with ZV_TEST_KNOWN_FAULTS=1: " << fault.Fault;
    Seed = RunSeed();
    std::printf("[   SEED   ] %s: ZV_TEST_SEED=%llu\n", Mix.Name, static_cast<unsigned long long>(Seed));
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(Seed));
    if ((Mix.Uses & muTakenImages) != 0) SavedBulkChangeBlocks = zvsrSetBulkChangeBlocks(0);
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    // The tables of the run, built and filled through the road's own session; the road keeps the first one open.
    for (int t = cTables - 1; t >= 0; --t) {
      Road->CreateTable(cTableNames[t]);
      Road->Begin();
      for (int32_t id = 1; id <= cFirstRows; ++id) {
        Road->Insert({id, NameFor(cFirstAmount), cFirstAmount});
        Model[t][id] = {1, cFirstAmount};
      }
      Road->Commit();
      NextId[t] = cFirstRows + 1;
    }
    const auto recordBytes = static_cast<size_t>(
        std::max<int32_t>(Road->Table()->FieldsDescriptor()->RecordLength(),
                          Road->Table()->RecordEngine()->RecordLength()) + 8);
    for (int i = 0; i < Mix.Sessions; ++i) {
      auto s = std::make_unique<TSession>();
      s->Index = i;
      s->Random.seed(Seed + static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull);
      s->Record = std::make_unique<uint8_t[]>(recordBytes);
      s->Other = std::make_unique<uint8_t[]>(recordBytes);
      Sessions.push_back(std::move(s));
      OpenSession(*Sessions.back());
      if (HasFatalFailure()) return;
    }
  }

  void TearDown() override {
    CloseSessions();
    Road.reset();
    if (SavedBulkChangeBlocks) zvsrSetBulkChangeBlocks(*SavedBulkChangeBlocks);
  }

  void OpenSession(TSession& aSession) {
    TzvString path = zvUtf8ToString(Folder.Path());
    aSession.Session = zvCreateServerObject<TzvServerSession>(Road->Engine(), cCallTimeout, TzvString(u"road"),
                                                              TzvString(), TzvString(u"localhost"), 47500);
    TzvAbstractTransContext* context = nullptr;
    ASSERT_EQ(aSession.Session->TransContextCreate(context, cCallTimeout), 0);
    aSession.Context = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    ASSERT_EQ(aSession.Session->DatabaseOpen(database, u"Path", path, aSession.Context, TzvOpenMode::omReadWrite,
                                             TzvShareMode::smShared, cCallTimeout),
              0);
    aSession.Database = static_cast<TzvServerDatabase*>(database);
    for (int t = 0; t < cTables; ++t)
      for (int way = 0; way < cWays; ++way) {
        TzvAbstractCursor* cursor = nullptr;
        ASSERT_EQ(aSession.Database->CursorOpen(cursor, cTableNames[t], TzvString(), TzvOpenMode::omReadWrite,
                                                TzvShareMode::smShared, cCallTimeout,
                                                cIndexNames[way == cByName ? cByName : cById], -1, false, {}, 0,
                                                nullptr),
                  0)
            << zvStringToUtf8(cTableNames[t]);
        aSession.Cursors[t][way] = static_cast<TzvServerTableCursor*>(cursor);
        if (way == cRecordOrder) {
          ASSERT_EQ(cursor->SwitchToIndex(u"", -1, TzvPosnOnRec::porFalse), 0);
        }
        if (way == cNested) cursor->RequestNestedTransactions();
      }
  }

  void CloseSessions() {
    for (auto& s : Sessions) {
      if (s->Context != nullptr) s->Context->atcForceRollback();
      for (auto& table : s->Cursors)
        for (TzvServerTableCursor*& c : table) {
          if (c != nullptr) c->Free();
          c = nullptr;
        }
      // The session frees its database and transaction context.
      if (s->Session != nullptr) s->Session->Free();
      s->Session = nullptr;
    }
    Sessions.clear();
  }

  // ---- what a step reports ----

  void SetLast(TSession& aSession, const std::string& aCall) {
    std::lock_guard<std::mutex> lock(aSession.LastMutex);
    aSession.Last = aCall;
  }
  std::string Where(TSession& aSession) {
    std::lock_guard<std::mutex> lock(aSession.LastMutex);
    return "seed " + std::to_string(Seed) + " mix " + Mix.Name + " session " + std::to_string(aSession.Index) +
           " step " + std::to_string(aSession.Step.load()) + " (" + aSession.Last + ")";
  }
  void Fail(TSession& aSession, const std::string& aWhat) {
    const std::string text = Where(aSession) + ": " + aWhat;
    std::lock_guard<std::mutex> lock(FailuresMutex);
    Failures.push_back(text);
    Stop = true;
  }

  // ---- calls on a session's cursors ----

  // Positions the ByID cursor (aWay: cById or cNested) of table aTable on the row aId and reads it; 8710 when there
  // is none.
  TzvResult Find(TSession& aSession, int aTable, int32_t aId, TzvRoadRow& aRow, int aWay = cById) {
    SetLast(aSession, "find " + std::to_string(aTable) + "#" + std::to_string(aId) + " by " + cWayNames[aWay]);
    Road->RowToRecord({aId, u"", 0}, aSession.Record.get());
    const TzvResult r = aSession.Cursors[aTable][aWay]->RecordGetForKey(0, 0, false, aSession.Record.get(),
                                                                       aSession.Other.get(), true, true);
    if (r == 0) aRow = Road->RecordToRow(aSession.Other.get());
    return r;
  }

  // Replaces the row the ByID cursor (aWay) of aTable stands on by aRow.
  TzvResult Modify(TSession& aSession, int aTable, const TzvRoadRow& aRow, int aWay) {
    SetLast(aSession, "modify " + std::to_string(aTable) + "#" + std::to_string(aRow.Id) + " to " +
                          std::to_string(aRow.Amount) + " by " + cWayNames[aWay]);
    Road->RowToRecord(aRow, aSession.Record.get());
    // The record lock the modify takes is let go with it: a kept one would hold other sessions off the row after
    // the transaction.
    return aSession.Cursors[aTable][aWay]->RecordModify(aSession.Record.get(), true, nullptr);
  }

  // Every row of aTable in the order of aWay (an index or the record order): record by record through the cursor,
  // or with aBatch in one record batch (which walks the index or the record engine with an iterator).
  TzvResult Walk(TSession& aSession, int aTable, int aWay, bool aBatch, std::vector<TzvRoadRow>& aRows) {
    SetLast(aSession, std::string(aBatch ? "batch of " : "walk of ") + std::to_string(aTable) + " in " +
                          cWayNames[aWay]);
    aRows.clear();
    TzvServerTableCursor* cursor = aSession.Cursors[aTable][aWay];
    if (aBatch) {
      TzvBatchStreamAccess* access = nullptr;
      const TzvResult r = cursor->RecordGetBatch(INT32_MAX, {TzvRecordGetBatchExOption::gboSetToBeginOrEnd}, access,
                                                 0, true);
      if (r == 0 && access != nullptr) {
        TzvBatchStreamEntry entry;
        access->Reset();
        while (access->Next(entry)) aRows.push_back(Road->RecordToRow(entry.bseRecord));
      }
      const TzvResult inner = access != nullptr ? static_cast<TzvResult>(access->InnerError()) : 0;
      if (access != nullptr) access->Free();
      if (r != 0) return r;
      if (inner == 0) {
        SetLast(aSession, "a batch of " + std::to_string(aTable) + " in " + cWayNames[aWay] + " ended early");
        return cWalkIncomplete;
      }
      return inner == zvrcEndOfTable ? 0 : inner;
    }
    if (const TzvResult r = cursor->SetToBegin(); r != 0) return r;
    for (;;) {
      const TzvResult r = cursor->RecordGetNext(TzvLockType::zvltNoLock, aSession.Other.get());
      if (r == zvrcEndOfTable) return 0;
      if (r != 0) return r;
      aRows.push_back(Road->RecordToRow(aSession.Other.get()));
      if (aRows.size() > cMaxWalk) {
        SetLast(aSession, "a walk of " + std::to_string(aTable) + " in " + cWayNames[aWay] + " does not end");
        return cWalkIncomplete;
      }
    }
  }

  // The faults of the walks of one table by both indices, or "".
  static std::string CheckWalks(int aTable, const std::vector<TzvRoadRow>& aById,
                                const std::vector<TzvRoadRow>& aByName) {
    std::ostringstream out;
    const std::string table = "table " + std::to_string(aTable);
    for (size_t i = 0; i < aById.size(); ++i) {
      if (i > 0 && aById[i - 1].Id >= aById[i].Id)
        out << table << " ByID: " << aById[i - 1].Id << " before " << aById[i].Id << "; ";
      if (aById[i].Name != NameFor(aById[i].Amount))
        out << table << " #" << aById[i].Id << " has the name of another amount than " << aById[i].Amount << "; ";
    }
    for (size_t i = 1; i < aByName.size(); ++i)
      if (aByName[i - 1].Name > aByName[i].Name) out << table << " ByName: names out of order at " << i << "; ";
    std::vector<TzvRoadRow> sorted = aByName;
    std::sort(sorted.begin(), sorted.end(), [](const TzvRoadRow& a, const TzvRoadRow& b) { return a.Id < b.Id; });
    if (sorted != aById)
      out << table << ": ByID walks " << aById.size() << " rows, ByName " << aByName.size() << " other rows; ";
    return out.str();
  }

  static int64_t Sum(const std::vector<TzvRoadRow>& aRows) {
    int64_t sum = 0;
    for (const TzvRoadRow& row : aRows) sum += row.Amount;
    return sum;
  }

  // The block cache's "Blocks Written" counter, read through its statistics.
  int64_t BlocksWritten() {
    TzvStringList captions, values;
    TzvBufferManager::GetStatsCaptions(captions);
    Road->Engine()->BufferManager()->GetStatsValues(values);
    for (int32_t i = 0; i < captions.Count() && i < values.Count(); ++i)
      if (captions.Get(i) == u"Blocks Written") return std::stoll(zvStringToUtf8(values.Get(i)));
    ADD_FAILURE() << "the block cache shows no \"Blocks Written\"";
    return -1;
  }

  // ---- transactions ----

  static constexpr TzvResult cRollBack = -1; // a body's answer: roll back on purpose

  // Runs aBody in a transaction of the session: commits when it answers 0 (and hands aChanges to the model), rolls
  // back when it answers cRollBack or an expected code; anything else fails the run. Answers whether it committed.
  bool InTransaction(TSession& aSession, bool aSnapshot, bool aStartWithCursors, std::vector<TChange>& aChanges,
                     const std::function<TzvResult()>& aBody) {
    aChanges.clear();
    TzvResult r = 0;
    if (aStartWithCursors) {
      SetLast(aSession, "start with the tables locked");
      std::vector<TzvAbstractCursor*> cursors;
      for (int t = 0; t < cTables; ++t) cursors.push_back(aSession.Cursors[t][cById]);
      r = aSession.Context->TransactionStartWith(false, aSnapshot, cursors);
    } else {
      SetLast(aSession, aSnapshot ? "start a snapshot" : "start");
      r = aSession.Context->TransactionStart(false, aSnapshot);
    }
    if (r != 0) {
      if (Expected(r)) {
        ++aSession.Met[r];
        EndLeftover(aSession, "after a start that answered " + std::to_string(r));
        return false;
      }
      Fail(aSession, "starting answered " + Described(r));
      aSession.Context->atcForceRollback();
      return false;
    }
    r = aBody();
    if (r == 0) {
      SetLast(aSession, "commit");
      const TzvResult c = aSession.Context->TransactionCommit();
      if (c == 0) {
        ++aSession.Commits;
        std::lock_guard<std::mutex> lock(ModelMutex);
        for (const TChange& change : aChanges) {
          TModelRow& row = Model[change.Table][change.Id];
          row.Present += change.Inserted - change.Deleted;
          row.Amount += change.Delta;
        }
        return true;
      }
      if (Expected(c)) {
        ++aSession.Met[c];
      } else {
        Fail(aSession, "committing answered " + Described(c));
      }
      r = c;
    } else if (r != cRollBack) {
      if (Expected(r)) {
        ++aSession.Met[r];
      } else {
        Fail(aSession, "answered " + Described(r));
      }
    }
    std::string after = "a rollback on purpose";
    if (r != cRollBack) {
      std::lock_guard<std::mutex> lock(aSession.LastMutex);
      after = "rollback after " + std::to_string(r) + " from " + aSession.Last;
    }
    SetLast(aSession, after);
    // Every level left goes (a deadlock may have ended the newer ones already, never the transaction).
    int32_t level = -1;
    if (aSession.Context->TransactionGetLevel(level) != 0) {
      Fail(aSession, "the transaction was gone before its rollback");
      return false;
    }
    for (int levels = 0; aSession.Context->TransactionGetLevel(level) == 0 && levels < 16; ++levels) {
      if (const TzvResult rb = aSession.Context->TransactionRollback(); rb != 0) {
        Fail(aSession, "rolling back level " + std::to_string(level) + " answered " + Described(rb));
        aSession.Context->atcForceRollback();
        break;
      }
    }
    ++aSession.Rollbacks;
    EndLeftover(aSession, "after " + after);
    return false;
  }

  // A session holds no transaction between steps; one left over is a failure (and is rolled back).
  void EndLeftover(TSession& aSession, const std::string& aWhen) {
    int32_t level = -1;
    if (aSession.Context->TransactionGetLevel(level) == 0) {
      Fail(aSession, "a transaction (level " + std::to_string(level) + ") is left " + aWhen);
      aSession.Context->atcForceRollback();
    }
  }

  // ---- the steps ----

  // A read-only transaction or a snapshot walking both tables, in a random order, each by both indices and in
  // record order, each walk record by record or in one batch (chosen at random). A snapshot walks the first table's
  // ByID index once more at the end. With aQuiet, no writer is inside a transaction and the transaction must write
  // no block.
  void ReadStep(TSession& aSession, bool aSnapshot, bool aQuiet) {
    std::vector<TChange> changes;
    const int first = static_cast<int>(aSession.Random() % cTables);
    bool batch[cTables][cReadWays];
    for (auto& table : batch)
      for (bool& way : table) way = (Mix.Uses & muBatches) != 0 && aSession.Random() % 2 == 0;
    std::string fault;
    const int64_t writtenBefore = aQuiet ? BlocksWritten() : 0;
    const bool committed = InTransaction(aSession, aSnapshot, false, changes, [&]() -> TzvResult {
      int64_t sum = 0;
      std::vector<TzvRoadRow> firstById;
      for (int k = 0; k < cTables; ++k) {
        const int t = (first + k) % cTables;
        std::vector<TzvRoadRow> rows[cReadWays];
        for (int way = 0; way < cReadWays; ++way)
          if (const TzvResult r = Walk(aSession, t, way, batch[t][way], rows[way]); r != 0) return r;
        fault += CheckWalks(t, rows[cById], rows[cByName]);
        std::vector<TzvRoadRow>& inRecordOrder = rows[cRecordOrder];
        std::sort(inRecordOrder.begin(), inRecordOrder.end(),
                  [](const TzvRoadRow& a, const TzvRoadRow& b) { return a.Id < b.Id; });
        if (inRecordOrder != rows[cById])
          fault += "table " + std::to_string(t) + ": the record order holds other rows than ByID; ";
        sum += Sum(rows[cById]);
        if (k == 0) firstById = rows[cById];
      }
      if (sum != cInvariant) fault += "the walks sum to " + std::to_string(sum) + "; ";
      if (aSnapshot) {
        std::vector<TzvRoadRow> again;
        if (const TzvResult r = Walk(aSession, first, cById, !batch[first][cById], again); r != 0) return r;
        if (again != firstById) fault += "the snapshot's second walk of table " + std::to_string(first) + " differs; ";
      }
      return 0;
    });
    if (!committed) return;
    ++aSession.Walks;
    if (!fault.empty()) Fail(aSession, std::string(aSnapshot ? "a snapshot" : "a committed read") + " saw: " + fault);
    if (aQuiet) {
      ++aSession.QuietChecks;
      const int64_t written = BlocksWritten() - writtenBefore;
      if (written != 0)
        Fail(aSession, std::string(aSnapshot ? "a snapshot" : "a read-only transaction") + " wrote " +
                           std::to_string(written) + " blocks");
    }
  }

  // A transaction of one to three transfers, now and then of a whole amount (which makes rows that can be deleted);
  // one in five is rolled back on purpose. One in three changes its rows through the cursor with nested levels of
  // its own: a deadlock met in such a level ends that level only, and the transaction is rolled back as usual.
  void TransferStep(TSession& aSession) {
    std::vector<TChange> changes;
    const bool lockFirst = aSession.Random() % 3 == 0;
    const int way = (Mix.Uses & muNestedLevels) != 0 && aSession.Random() % 3 == 0 ? cNested : cById;
    // One transfer: 0 also when a row is missing or empty (nothing moves).
    const auto transfer = [&](std::vector<TChange>& aChanges) -> TzvResult {
      const int from = static_cast<int>(aSession.Random() % cTables);
      const int to = static_cast<int>(aSession.Random() % cTables);
      const int32_t a = PickId(aSession, from), b = PickId(aSession, to);
      if (from == to && a == b) return 0;
      TzvRoadRow rowA, rowB;
      TzvResult r = Find(aSession, from, a, rowA, way);
      if (r == zvrcRecordNotFound) return 0;
      if (r != 0) return r;
      if (rowA.Amount <= 0) return 0;
      if (r = Find(aSession, to, b, rowB, way); r == zvrcRecordNotFound) return 0;
      if (r != 0) return r;
      const int64_t amount = aSession.Random() % 4 == 0
                                 ? rowA.Amount
                                 : 1 + static_cast<int64_t>(aSession.Random() % static_cast<uint64_t>(rowA.Amount));
      // The ByID cursor stands on b; change b, then find a again and change it.
      rowB.Amount += amount;
      rowB.Name = NameFor(rowB.Amount);
      if (r = Modify(aSession, to, rowB, way); r != 0) return r;
      if (r = Find(aSession, from, a, rowA, way); r != 0) return r;
      rowA.Amount -= amount;
      rowA.Name = NameFor(rowA.Amount);
      if (r = Modify(aSession, from, rowA, way); r != 0) return r;
      aChanges.push_back({to, b, amount, 0, 0});
      aChanges.push_back({from, a, -amount, 0, 0});
      return 0;
    };
    InTransaction(aSession, false, lockFirst, changes, [&]() -> TzvResult {
      const int count = 1 + static_cast<int>(aSession.Random() % 3);
      for (int i = 0; i < count; ++i) {
        // With explicit nested levels, one transfer in four runs in a nested level of its own, which one time in
        // three is rolled back (its changes go, the transaction's others stay).
        if ((Mix.Uses & muExplicitLevels) == 0 || aSession.Random() % 4 != 0) {
          if (const TzvResult r = transfer(changes); r != 0) return r;
          continue;
        }
        SetLast(aSession, "start a nested level");
        TzvResult r = aSession.Context->TransactionStart(false, false);
        std::vector<TChange> nested;
        if (r == 0) r = transfer(nested);
        // A failure ends every level with the transaction.
        if (r != 0) return r;
        const bool keep = aSession.Random() % 3 != 0;
        SetLast(aSession, keep ? "commit the nested level" : "roll the nested level back");
        r = keep ? aSession.Context->TransactionCommit() : aSession.Context->TransactionRollback();
        if (r != 0) return r;
        if (keep) changes.insert(changes.end(), nested.begin(), nested.end());
      }
      return aSession.Random() % 5 == 0 ? cRollBack : 0;
    });
  }

  // Inserts a row of amount 0 under a new ID; one in four is rolled back on purpose.
  void InsertStep(TSession& aSession) {
    std::vector<TChange> changes;
    const int t = static_cast<int>(aSession.Random() % cTables);
    InTransaction(aSession, false, false, changes, [&]() -> TzvResult {
      const int32_t id = NextId[t].fetch_add(1);
      SetLast(aSession, "insert " + std::to_string(t) + "#" + std::to_string(id));
      Road->RowToRecord({id, NameFor(0), 0}, aSession.Record.get());
      if (const TzvResult r = aSession.Cursors[t][cById]->RecordInsert(TzvLockType::zvltNoLock, aSession.Record.get(),
                                                                       nullptr);
          r != 0)
        return r;
      changes.push_back({t, id, 0, 1, 0});
      return aSession.Random() % 4 == 0 ? cRollBack : 0;
    });
  }

  // Deletes a row whose amount is 0 (looking at a few); one in four is rolled back on purpose.
  void DeleteStep(TSession& aSession) {
    std::vector<TChange> changes;
    const int t = static_cast<int>(aSession.Random() % cTables);
    InTransaction(aSession, false, false, changes, [&]() -> TzvResult {
      for (int tries = 0; tries < 4; ++tries) {
        const int32_t id = PickId(aSession, t);
        TzvRoadRow row;
        TzvResult r = Find(aSession, t, id, row);
        if (r == zvrcRecordNotFound) continue;
        if (r != 0) return r;
        if (row.Amount != 0) continue;
        SetLast(aSession, "delete " + std::to_string(t) + "#" + std::to_string(id));
        if (r = aSession.Cursors[t][cById]->RecordDelete(aSession.Other.get(), 0); r != 0) return r;
        changes.push_back({t, id, 0, 0, 1});
        break;
      }
      return aSession.Random() % 4 == 0 ? cRollBack : 0;
    });
  }

  // Reads outside transactions: one row by its ID, found or not; in one step of two then the next row with a write
  // lock, which is let go at once (a writer that wants the row meanwhile waits for it or meets a lock conflict).
  void OutsideStep(TSession& aSession) {
    const int t = static_cast<int>(aSession.Random() % cTables);
    TzvRoadRow row;
    TzvResult r = Find(aSession, t, PickId(aSession, t), row);
    if (r == 0 && aSession.Random() % 2 == 0) {
      TzvServerTableCursor* cursor = aSession.Cursors[t][cById];
      SetLast(aSession, "the row after " + std::to_string(t) + "#" + std::to_string(row.Id) + " with a write lock");
      r = cursor->RecordGetNext(TzvLockType::zvltWriteLock, aSession.Other.get());
      if (r == zvrcEndOfTable) r = 0;
      SetLast(aSession, "let go of the locks of " + std::to_string(t));
      if (const TzvResult released = cursor->RecordLockRelease(true, false); released != 0)
        Fail(aSession, "letting go of the record locks answered " + Described(released));
    }
    if (r == zvrcRecordNotFound || r == 0) return;
    if (Expected(r)) {
      ++aSession.Met[r];
      return;
    }
    Fail(aSession, "a read outside transactions answered " + Described(r));
  }

  // An ID of aTable that was handed out (the row may be gone or not yet committed).
  int32_t PickId(TSession& aSession, int aTable) {
    return 1 + static_cast<int32_t>(aSession.Random() % static_cast<uint64_t>(NextId[aTable].load() - 1));
  }

  void RunSession(TSession& aSession) {
    const int total = Mix.ReadOnly + Mix.Snapshot + Mix.Transfer + Mix.Insert + Mix.Delete + Mix.Outside;
    for (aSession.Step = 0; aSession.Step < Mix.Steps && !Stop; ++aSession.Step) {
      // The kind of step: the first weight the pick falls into.
      int pick = static_cast<int>(aSession.Random() % static_cast<uint64_t>(total));
      int kind = 0;
      for (const int weight : {Mix.ReadOnly, Mix.Snapshot, Mix.Transfer, Mix.Insert, Mix.Delete, Mix.Outside}) {
        if (pick < weight) break;
        pick -= weight;
        ++kind;
      }
      const bool wantQuiet = aSession.Random() % 3 == 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      if (kind <= 1) {
        // A quiet window when asked for and had in time; else the read runs beside the writers.
        const bool quiet = wantQuiet && Gate.EnterQuiet(deadline);
        ReadStep(aSession, kind == 1, quiet);
        if (quiet) Gate.LeaveQuiet();
      } else if (kind == 5) {
        OutsideStep(aSession);
      } else if (Gate.EnterWriter(deadline)) {
        if (kind == 2)
          TransferStep(aSession);
        else if (kind == 3)
          InsertStep(aSession);
        else
          DeleteStep(aSession);
        Gate.LeaveWriter();
      }
    }
    SetLast(aSession, Stop ? "stopped" : "done");
  }

  // Runs every session on its own thread under the watchdog.
  void RunAll() {
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(doneMutex);
      if (doneChanged.wait_for(lock, std::chrono::milliseconds(cRunDeadline), [&] { return done; })) return;
      std::fprintf(stderr, "The multi-session run did not end within %lld ms: seed %llu, mix %s\n",
                   static_cast<long long>(cRunDeadline), static_cast<unsigned long long>(Seed), Mix.Name);
      for (auto& s : Sessions) std::fprintf(stderr, "  %s\n", Where(*s).c_str());
      std::fflush(stderr);
      std::abort();
    });
    std::vector<std::thread> threads;
    for (auto& s : Sessions) threads.emplace_back([this, session = s.get()] { RunSession(*session); });
    for (std::thread& t : threads) t.join();
    {
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
    }
    doneChanged.notify_all();
    watchdog.join();
  }

  // Both tables agree with the model through the road's own session: counts, every handed-out ID, both indices both
  // ways, and the invariant sum.
  void ExpectAgreesWithModel(const char* aWhen) {
    SCOPED_TRACE(aWhen);
    int64_t sum = 0;
    for (int t = 0; t < cTables; ++t) {
      SCOPED_TRACE("table " + zvStringToUtf8(cTableNames[t]));
      Road->CloseTable();
      Road->OpenTable(cTableNames[t]);
      std::vector<TzvRoadRow> rows;
      for (const auto& [id, entry] : Model[t]) {
        ASSERT_TRUE(entry.Present == 0 || entry.Present == 1) << "ID " << id << " is present " << entry.Present;
        if (entry.Present == 1) rows.push_back({id, NameFor(entry.Amount), entry.Amount});
        else EXPECT_EQ(entry.Amount, 0) << "ID " << id;
      }
      EXPECT_EQ(Road->RecordCount(), rows.size());
      EXPECT_EQ(Road->KeyCount(TzvRoadIndex::riById), rows.size());
      EXPECT_EQ(Road->KeyCount(TzvRoadIndex::riByName), rows.size());
      for (int32_t id = 1; id < NextId[t].load(); ++id) {
        const auto it = Model[t].find(id);
        const bool present = it != Model[t].end() && it->second.Present == 1;
        TzvRoadRow row;
        TzvRefNr refNr = 0;
        ASSERT_EQ(Road->FindById(id, row, refNr), present) << "ID " << id;
        if (present) {
          EXPECT_EQ(row, (TzvRoadRow{id, NameFor(it->second.Amount), it->second.Amount})) << "ID " << id;
        }
      }
      // Both indices both ways: the backward walk is the forward one reversed, the forward walks pass the checks of
      // every read, and they hold the model's rows.
      std::vector<TzvRoadRow> walks[2];
      for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName}) {
        const char* name = index == TzvRoadIndex::riById ? "ByID" : "ByName";
        std::vector<TzvRoadRow>& forward = walks[static_cast<int>(index)];
        std::vector<TzvRoadRow> backward;
        for (std::vector<TzvRoadRow>* seen : {&forward, &backward})
          Road->Scan(index, seen == &forward, [&](const TzvRoadRow& aRow, TzvRefNr) {
            seen->push_back(aRow);
            return seen->size() <= cMaxWalk;
          });
        std::reverse(backward.begin(), backward.end());
        EXPECT_EQ(backward, forward) << name;
      }
      EXPECT_EQ(CheckWalks(t, walks[0], walks[1]), "");
      EXPECT_EQ(walks[0], rows);
      for (const TzvRoadRow& row : rows) sum += row.Amount;
    }
    EXPECT_EQ(sum, cInvariant);
  }

  TMix Mix{};
  uint64_t Seed = 0;
  // The cache's bulk-change threshold before a mix that takes images over set it to 0.
  std::optional<uint32_t> SavedBulkChangeBlocks;
  TzvTestTempFolder Folder;
  std::unique_ptr<TzvStorageRoad> Road;
  std::vector<std::unique_ptr<TSession>> Sessions;
  std::atomic<int32_t> NextId[cTables] = {};
  std::mutex ModelMutex;
  std::map<int32_t, TModelRow> Model[cTables];
  TWriterGate Gate;
  std::atomic<bool> Stop{false};
  std::mutex FailuresMutex;
  std::vector<std::string> Failures;
};

TEST_P(MultiSessionTest, SessionsKeepTheSumAndAgreeWithTheModelBeforeAndAfterReopening) {
  ASSERT_EQ(Sessions.size(), static_cast<size_t>(Mix.Sessions));
  const int64_t taken = zvsrFirstCopiesTaken();
  RunAll();
  if ((Mix.Uses & muTakenImages) != 0) {
    EXPECT_GT(zvsrFirstCopiesTaken(), taken) << "no copy took a committed image over";
  }
  int commits = 0, rollbacks = 0, quiet = 0, walks = 0;
  std::map<TzvResult, int> met;
  for (auto& s : Sessions) {
    commits += s->Commits;
    rollbacks += s->Rollbacks;
    quiet += s->QuietChecks;
    walks += s->Walks;
    for (const auto& [code, count] : s->Met) met[code] += count;
  }
  std::string codes;
  for (const auto& [code, count] : met) codes += " " + std::to_string(code) + "x" + std::to_string(count);
  std::printf("[   MIX    ] %s: %d commits, %d rollbacks, %d clean reads, %d quiet checks; met:%s\n", Mix.Name,
              commits, rollbacks, walks, quiet, codes.empty() ? " nothing" : codes.c_str());
  for (const std::string& failure : Failures) ADD_FAILURE() << failure;
  // After a failure the model may not hold what the engine did; the checks of the end would only repeat it.
  if (!Failures.empty()) return;
  EXPECT_GT(commits, 0);
  if (Mix.ReadOnly + Mix.Snapshot > 0) {
    EXPECT_GT(walks, 0);
  }
  CloseSessions();
  ExpectAgreesWithModel("in the cache");
  Road.reset();
  Road = std::make_unique<TzvStorageRoad>(Folder.Path());
  Road->OpenTable(cTableNames[0]);
  ExpectAgreesWithModel("reopened");
}

INSTANTIATE_TEST_SUITE_P(Mixes, MultiSessionTest, ::testing::ValuesIn(cMixes),
                         [](const ::testing::TestParamInfo<TMix>& aInfo) { return std::string(aInfo.param.Name); });

} // namespace
