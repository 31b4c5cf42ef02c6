// A fail-safe commit against every crash the file layer can see: the commit's file operations are recorded, and at
// every cut point the folder is rebuilt as a kill and as a power cut would leave it, reopened and checked: the
// commit whole or absent, the earlier commits whole, every record found through both indices, the counts agreeing
// and no journal left.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadReader.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvllEndian.h"
#include "zvsdFmtBcd.h"
#include "zvseJournalEngine.h"
#include "zvsrBufferManager.h"
#include "zvsrCrashHarness.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerTransaction.h"

namespace fs = std::filesystem;

namespace {

using TRows = std::map<int32_t, TzvRoadRow>;

TzvRoadRow Changed(const TzvRoadRow& aRow) {
  TzvRoadRow row = aRow;
  row.Name = u"Changed " + row.Name.substr(0, 8);
  row.Amount += 77;
  return row;
}

// The table's rows, checked for agreement between the record engine, both indices and the lookups; a problem goes
// into aProblem.
TRows ReadChecked(TzvStorageRoad& aRoad, std::string& aProblem) {
  TRows rows;
  aRoad.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    rows[aRow.Id] = aRow;
    return true;
  });
  std::vector<TzvRoadRow> list;
  for (const auto& [id, row] : rows)
    list.push_back(row);
  if (aRoad.RecordCount() != rows.size() || aRoad.KeyCount(TzvRoadIndex::riById) != rows.size() ||
      aRoad.KeyCount(TzvRoadIndex::riByName) != rows.size())
    aProblem = "the counts disagree";
  for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
    for (bool forward : {true, false})
      if (const std::string p = zvRoadCheckScan(aRoad, index, forward, list); !p.empty()) aProblem = p;
  TzvRoadRow found;
  TzvRefNr refNr = 0;
  for (const auto& [id, row] : rows)
    if (!aRoad.FindById(id, found, refNr) || !(found == row)) aProblem = "ID " + std::to_string(id) + " not found";
  return rows;
}

// What the crash states of one commit showed.
struct TOutcome {
  std::size_t Operations = 0;
  int Whole = 0;  // the commit is there
  int Absent = 0; // the tables are as before the commit
  int Torn = 0;   // anything else: a mixture, disagreeing indices or counts, a journal left
  std::string FirstTorn;
  int TableSyncs = 0; // syncs of the table files during the commit
  int JournalSyncs = 0; // syncs of journal files during the commit
  int FolderSyncs = 0;
  // Syncs before the commit returned (its critical path); the rest are the folder's journal worker's.
  int CriticalTableSyncs = 0;
  int CriticalJournalSyncs = 0;
  int JournalRewrites = 0; // journal entries written again at their place before the journal's next sync
  int64_t Streamed = 0; // images the commit read straight from the temporary storage
};

constexpr const char16_t* cSecondTable = u"Second";

// Both tables of the folder opened as after a restart (kept open while the caller looks at the folder).
struct TBothTables {
  explicit TBothTables(const std::string& aFolder) : Road(aFolder), Second(Opened(Road)) {
    Second.OpenTable(cSecondTable);
  }
  // Each table's rows, checked as ReadChecked does.
  std::pair<TRows, TRows> Read(std::string& aProblem) {
    return {ReadChecked(Road, aProblem), ReadChecked(Second, aProblem)};
  }
  TzvStorageRoad Road;
  TzvStorageRoad Second;

private:
  static TzvStorageRoad& Opened(TzvStorageRoad& aRoad) {
    aRoad.OpenTable();
    return aRoad;
  }
};

// Modifies, deletes and adds records of a road table in its open transaction, on aRows too; aSeed varies the IDs.
void ChangeTable(TzvStorageRoad& aRoad, TRows& aRows, int32_t aSeed) {
  TzvRoadRow row;
  TzvRefNr refNr = 0;
  for (int32_t id = 5 + aSeed; id <= 40; id += 5) {
    EXPECT_TRUE(aRoad.FindById(id, row, refNr));
    aRoad.Modify(refNr, row, Changed(row));
    aRows[id] = Changed(row);
  }
  for (int32_t id = 7 + aSeed; id <= 42; id += 7) {
    if (aRows[id].Name.rfind(u"Changed", 0) == 0) continue;
    EXPECT_TRUE(aRoad.FindById(id, row, refNr));
    aRoad.Delete(refNr, row);
    aRows.erase(id);
  }
  for (int32_t id = 1000 + aSeed; id < 1150; ++id) {
    aRoad.Insert(zvRoadInsertedRow(id));
    aRows[id] = zvRoadInsertedRow(id);
  }
}

bool IsJournal(const TzvFileOp& aOp) {
  return fs::path(aOp.Name).extension() == ".n$2";
}

// The states a power cut leaves when the journal's writes reach the disk in another order than they were made, cut
// before the journal's first sync (no table byte is written before it): every write up to that sync but one of the
// journal's, and of the journal's writes only the last.
std::vector<std::pair<std::string, TzvFolderImage>> ReorderedJournalImages(const TzvFolderImage& aBefore,
                                                                           const std::vector<TzvFileOp>& aOps) {
  std::vector<std::pair<std::string, TzvFolderImage>> images;
  const auto sync = std::find_if(aOps.begin(), aOps.end(), [](const TzvFileOp& aOp) {
    return aOp.Kind == TzvFileOpKind::foSync && IsJournal(aOp);
  });
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < std::size_t(sync - aOps.begin()); ++i)
    if (aOps[i].Kind == TzvFileOpKind::foWrite && IsJournal(aOps[i])) writes.push_back(i);
  if (sync == aOps.end() || writes.empty()) return images;
  const std::size_t syncAt = std::size_t(sync - aOps.begin());
  for (std::size_t w : writes) {
    std::vector<TzvFileOp> ops = aOps;
    ops.erase(ops.begin() + std::ptrdiff_t(w));
    images.emplace_back("the journal write at operation " + std::to_string(w) + " lost",
                        zvKillImage(aBefore, ops, syncAt - 1));
  }
  std::vector<TzvFileOp> ops;
  for (std::size_t i = 0; i < aOps.size(); ++i)
    if (i == writes.back() || std::find(writes.begin(), writes.end(), i) == writes.end()) ops.push_back(aOps[i]);
  images.emplace_back("only the journal's last write kept", zvKillImage(aBefore, ops, syncAt - (writes.size() - 1)));
  return images;
}

// The earlier commits of a reused journal file: every row's amount raised, one fail-safe commit per table, so that
// the journal the recorded commit writes over holds about as many images as that commit's own.
void RaiseAmounts(TzvStorageRoad& aRoad, TRows& aRows, TRows& aAfter) {
  aRoad.Begin();
  for (auto& [id, row] : aRows) {
    TzvRoadRow found;
    TzvRefNr refNr = 0;
    EXPECT_TRUE(aRoad.FindById(id, found, refNr));
    TzvRoadRow raised = found;
    raised.Amount += 1;
    aRoad.Modify(refNr, found, raised);
    row = raised;
    aAfter[id] = raised;
  }
  aRoad.Commit();
}

// Creates the road's table and the second table in aFolder, 120 rows each in one fail-safe commit per table.
void CreateTwoTables(const std::string& aFolder, TRows (&aBefore)[2]) {
  TzvStorageRoad road(aFolder);
  road.SetFailSafe(true);
  road.CreateTable();
  TzvStorageRoad second(road);
  second.CreateTable(cSecondTable);
  for (int t = 0; t < 2; ++t) {
    TzvStorageRoad& r = t == 0 ? road : second;
    r.Begin();
    for (int32_t id = 1; id <= 120; ++id) {
      r.Insert(zvRoadInsertedRow(id + t));
      aBefore[t][id + t] = zvRoadInsertedRow(id + t);
    }
    r.Commit();
  }
}

// Opens both tables of a crashed folder as a restart does and reads them into aRows; answers what is wrong (a
// table that does not open or whose indices disagree, an LSN not above the stored ones, a journal left), or "".
std::string ReopenCrashed(const std::string& aFolder, TRows (&aRows)[2]) {
  std::string problem;
  try {
    TzvStorageRoad road(aFolder);
    road.OpenTable();
    TzvStorageRoad second(road);
    second.OpenTable(cSecondTable);
    aRows[0] = ReadChecked(road, problem);
    aRows[1] = ReadChecked(second, problem);
    // A new transaction's LSN lies above every LSN the tables hold, replayed or not.
    const TzvLSN stored = std::max(road.StoredLSN(), second.StoredLSN());
    road.Begin();
    if (road.TransactionLSN() <= stored) problem = "a new LSN is not above the stored ones";
    road.Rollback();
  } catch (const std::exception& e) {
    problem = std::string("reopening failed: ") + e.what();
  }
  for (const auto& entry : fs::directory_iterator(aFolder))
    if (entry.path().extension() == ".n$2") problem = "a journal is left";
  return problem;
}

// The transaction manager of the folder aPath that aRoad's engine has open.
TzvServerTransactionMgr* FolderManager(TzvStorageRoad& aRoad, const std::string& aPath) {
  const TzvString path = zvUtf8ToString(aPath);
  TzvServerFolder* folder = aRoad.Engine()->seFolderFind(path);
  if (folder == nullptr) folder = aRoad.Engine()->seFolderFind(zvNormaliseFolder(path));
  return folder != nullptr ? folder->stTransManager : nullptr;
}

// Waits until the folder's journal worker synced the tables of every group commit that returned and retired its
// journal.
void Settle(TzvStorageRoad& aRoad, const std::string& aPath) {
  if (TzvServerTransactionMgr* manager = FolderManager(aRoad, aPath)) manager->CommitGroups().DrainWorker();
}

// While it lives, the journal worker holds every journal handed to it live: group commits return with their tables
// written and not synced, so the states between a commit's return and its worker's syncs can be recorded in one
// place. Release lets the worker sync and retire them and waits for it.
class THeldWorker {
public:
  THeldWorker(TzvStorageRoad& aRoad, const std::string& aPath) : fRoad(aRoad), fPath(aPath) {
    TzvCommitGroupQueue::cqHoldWorker = true;
  }
  ~THeldWorker() {
    try {
      Release();
    } catch (...) {
    }
  }
  THeldWorker(const THeldWorker&) = delete;
  THeldWorker& operator=(const THeldWorker&) = delete;
  void Release() {
    if (!fHeld) return;
    fHeld = false;
    TzvCommitGroupQueue::cqHoldWorker = false;
    Settle(fRoad, fPath);
  }

private:
  TzvStorageRoad& fRoad;
  std::string fPath;
  bool fHeld = true;
};

// Counts the syncs of aOps, then rebuilds aFolder as every crash state of aOps over aImage leaves it (with
// aReordered those of ReorderedJournalImages), reopens it and compares both tables with aBefore and aAfter: a state
// counts as whole, absent (the commits of aOps none of them there) or torn.
TOutcome CheckEveryCrash(const std::string& aFolder, const TzvFolderImage& image, const std::vector<TzvFileOp>& ops,
                         const std::vector<std::string>& described, const TRows (&before)[2], const TRows (&after)[2],
                         bool aReordered, std::size_t aReturnedAt = SIZE_MAX) {
  TOutcome outcome;
  outcome.Operations = ops.size();
  const std::size_t returnedAt = std::min(aReturnedAt, ops.size());
  std::map<std::string, std::set<int64_t>> entriesAt; // per journal file, since its last sync
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const TzvFileOp& op = ops[i];
    if (op.Kind == TzvFileOpKind::foSync && fs::path(op.Name).extension() == ".zv1") {
      ++outcome.TableSyncs;
      if (i < returnedAt) ++outcome.CriticalTableSyncs;
    }
    if (op.Kind == TzvFileOpKind::foSync && IsJournal(op)) {
      ++outcome.JournalSyncs;
      if (i < returnedAt) ++outcome.CriticalJournalSyncs;
      entriesAt.erase(op.Name);
    }
    if (op.Kind == TzvFileOpKind::foFolderSync) ++outcome.FolderSyncs;
    if (op.Kind == TzvFileOpKind::foWrite && IsJournal(op) && op.Size >= 4096 &&
        !entriesAt[op.Name].insert(op.Offset).second)
      ++outcome.JournalRewrites;
  }
  std::vector<std::pair<std::string, TzvFolderImage>> reordered;
  if (aReordered) reordered = ReorderedJournalImages(image, ops);
  const std::size_t states = aReordered ? reordered.size() : 2 * (ops.size() + 1);
  for (std::size_t state = 0; state < states; ++state) {
    {
      const std::size_t cut = aReordered ? 0 : state / 2;
      const bool power = state % 2 == 1;
      const std::string where = aReordered ? reordered[state].first
                                           : std::string(power ? "power cut" : "kill") + " at operation " +
                                                 std::to_string(cut) + ": " + described[cut];
      zvWriteFolderImage(aFolder, aReordered ? reordered[state].second
                                        : power    ? zvPowerCutImage(image, ops, cut)
                                                   : zvKillImage(image, ops, cut));
      TRows rows[2];
      const std::string problem = ReopenCrashed(aFolder, rows);
      // Once the commit returned only its result may show.
      if (problem.empty() && rows[0] == after[0] && rows[1] == after[1]) {
        ++outcome.Whole;
      } else if (problem.empty() && rows[0] == before[0] && rows[1] == before[1] && (aReordered || cut < returnedAt)) {
        ++outcome.Absent;
      } else {
        if (outcome.Torn++ == 0) outcome.FirstTorn = where + (problem.empty() ? ": a mixture" : ": " + problem);
      }
    }
  }
  return outcome;
}

// Builds two tables (two files) in fail-safe commits, records a second commit (fail-safe or not) that modifies,
// deletes and adds records in both, then reopens every crash state of that commit. With aSpill the recorded commit
// runs under a cache of a few pages with a temporary storage (outside the folder), so that its copies spill and the
// commit checks, journals and writes them back from there. With aReordered the states are those of
// ReorderedJournalImages instead of a kill and a power cut at every operation. With aReused the engine of the
// recorded commit made two fail-safe commits before it, so the commit writes over the retired journal file they
// left (the steady state of a running server) instead of creating one.
TOutcome RunEveryCrash(bool aFailSafe, bool aSpill = false, bool aReordered = false, bool aReused = false) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrCrash");
  TRows before[2];
  CreateTwoTables(folder.Path(), before);
  TzvFolderImage image;
  TRows after[2] = {before[0], before[1]};
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  int64_t streamed = 0;
  std::size_t returnedAt = 0;
  {
    TzvTestTempFolder temp("zvsrCrashTemp");
    std::optional<TzvCrashRecorder> recorder;
    if (!aReused) {
      image = zvReadFolderImage(folder.Path());
      recorder.emplace(folder.Path());
    }
    TzvStorageRoad road(folder.Path(), 64, aSpill ? 16 : 0, temp.Path());
    road.SetFailSafe(aFailSafe);
    road.OpenTable();
    TzvStorageRoad second(road);
    second.OpenTable(cSecondTable);
    if (aReused) {
      road.SetFailSafe(true);
      RaiseAmounts(road, before[0], after[0]);
      RaiseAmounts(second, before[1], after[1]);
      road.SetFailSafe(aFailSafe);
      Settle(road, folder.Path());
      // What is durable now: the tables and the retired journal (its header synced by the retirement).
      image = zvReadFolderImage(folder.Path());
      recorder.emplace(folder.Path());
    }
    TzvBufferManager* bm = road.Engine()->BufferManager();
    if (aSpill) {
      bm->Lock();
      for (int kind : {0, 1})
        bm->SetMaxPages(TzvCacheBlockState::cbsMapped, kind, 2);
      bm->Unlock();
    }
    // One transaction over both tables: the second table's changes in a nested level.
    road.Begin();
    ChangeTable(road, after[0], 0);
    second.Begin();
    ChangeTable(second, after[1], 1);
    second.Commit();
    const int64_t streamedBefore = bm->bmTempStore->tsStreamedReads.load();
    {
      THeldWorker held(road, folder.Path());
      road.Commit();
      returnedAt = recorder->Ops().size();
      held.Release();
    }
    streamed = bm->bmTempStore->tsStreamedReads.load() - streamedBefore;
    recorder->Stop();
    ops = recorder->Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i)
      described.push_back(recorder->Describe(i));
  }
  TOutcome outcome = CheckEveryCrash(folder.Path(), image, ops, described, before, after, aReordered, returnedAt);
  outcome.Streamed = streamed;
  return outcome;
}

// Runs aRun once with the rollback journal (the default class) and once with the commit journal, each under a trace
// naming it; the default class is restored afterwards.
template <class F> void ForBothJournalKinds(F&& aRun) {
  std::atomic<TzvClassRef>& journalClass = zvDefaultJournalEngineClass();
  const TzvClassRef saved = journalClass.load();
  for (TzvClassRef kind : std::initializer_list<TzvClassRef>{saved, &Tzv1xCommitJournalEngine::zvClassInfo}) {
    SCOPED_TRACE(kind == saved ? "rollback journal" : "commit journal");
    journalClass = kind;
    aRun(kind == saved);
  }
  journalClass = saved;
}

TEST(CrashRecoveryTest, AFailSafeCommitIsWholeOrAbsentAfterAKillOrAPowerCutAtEveryPoint) {
  const TOutcome o = RunEveryCrash(true);
  std::cout << o.Operations << " operations; " << o.Whole << " crash states with the commit, " << o.Absent << " without"
            << std::endl;
  ASSERT_GT(o.Operations, 10u);
  EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
  // With the journal the write-back syncs each table file once, not before and after its header. The tables were
  // opened for this commit (what earlier opens wrote is not known to be durable), so the commit syncs them itself
  // before it returns; later commits leave that to the folder's journal worker (see the commits in a row below).
  EXPECT_EQ(o.TableSyncs, 2);
  EXPECT_EQ(o.CriticalTableSyncs, 2);
  // The journal is synced once, when its seal completes it: the only sync before the commit returns. Its
  // retirement is written but not synced (a replay would roll the commit forward, writing what the tables hold).
  // The folder once, after the journal file's creation (a retired file is dead by its content, so nothing is
  // removed).
  EXPECT_EQ(o.JournalSyncs, 1);
  EXPECT_EQ(o.CriticalJournalSyncs, 1);
  EXPECT_EQ(o.FolderSyncs, 1);
  // Both outcomes occurred: the cut points reach into the commit from both sides.
  EXPECT_GT(o.Whole, 0);
  EXPECT_GT(o.Absent, 0);
}

// The steady state: the commit writes over the retired journal file of two earlier commits of its engine (a longer
// one under an older use number, its entries and seal still in the file). No crash state replays the old content,
// with either journal kind, and no folder is synced. The earlier retirement is taken as durable here; the test of
// commits in a row below records from before the earlier commits, whose retirements may be lost. Long: about 15 s
// under the sanitizers (two explorations).
TEST(CrashRecoveryTest, ACommitOverARetiredJournalFileIsWholeOrAbsentEverywhere) {
  ForBothJournalKinds([](bool aDefault) {
    const TOutcome o = RunEveryCrash(true, false, false, true);
    std::cout << o.Operations << " operations; " << o.Whole << " crash states with the commit, " << o.Absent
              << " without" << std::endl;
    EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
    EXPECT_EQ(o.TableSyncs, 2);
    // The default journal rolls forward: its seal's sync alone, the tables synced after the commit returned; the
    // commit journal syncs its tables and its retirement before.
    EXPECT_EQ(o.JournalSyncs, aDefault ? 1 : 2);
    EXPECT_EQ(o.CriticalJournalSyncs, aDefault ? 1 : 2);
    EXPECT_EQ(o.FolderSyncs, 0);
    EXPECT_GT(o.Whole, 0);
    EXPECT_GT(o.Absent, 0);
  });
}

// The same with journals of after-images: a replay rolls the commit forward, and the next LSN goes above the
// replayed headers.
TEST(CrashRecoveryTest, WithCommitJournalsTheCommitIsAlsoWholeOrAbsentEverywhere) {
  std::atomic<TzvClassRef>& journalClass = zvDefaultJournalEngineClass();
  const TzvClassRef saved = journalClass.exchange(&Tzv1xCommitJournalEngine::zvClassInfo);
  const TOutcome o = RunEveryCrash(true);
  journalClass = saved;
  EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
  EXPECT_GT(o.Whole, 0);
  EXPECT_GT(o.Absent, 0);
}

// A commit larger than the cache: its copies were spilled, and the check, the journal and the write-back read them
// from the temporary storage one at a time. Both journal kinds.
TEST(CrashRecoveryTest, ACommitLargerThanTheCacheIsWholeOrAbsentEverywhereToo) {
  ForBothJournalKinds([](bool) {
    const TOutcome o = RunEveryCrash(true, true);
    EXPECT_GT(o.Streamed, 20) << "the commit did not read its copies from the temporary storage";
    EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
    EXPECT_GT(o.Whole, 0);
    EXPECT_GT(o.Absent, 0);
  });
}

// A commit whose first copies took the committed memory over (here every one does, as a bulk change's do): the
// rollback journal reads those before-images from the table files, before the write-back overwrites them. With the
// copies in memory and spilled. Long: about 25 s under the sanitizers (two explorations).
TEST(CrashRecoveryTest, ACommitWhoseCopiesTookTheCommittedImagesOverIsWholeOrAbsentEverywhere) {
  struct TRestore {
    uint32_t Saved = zvsrSetBulkChangeBlocks(0);
    ~TRestore() { zvsrSetBulkChangeBlocks(Saved); }
  } restore;
  for (bool spill : {false, true}) {
    SCOPED_TRACE(spill ? "spilled" : "in memory");
    const int64_t taken = zvsrFirstCopiesTaken();
    const TOutcome o = RunEveryCrash(true, spill);
    EXPECT_GT(zvsrFirstCopiesTaken() - taken, 4) << "no copy took a committed image over";
    EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
    EXPECT_GT(o.Whole, 0);
    EXPECT_GT(o.Absent, 0);
  }
}

// The harness has teeth: the same commit without a journal is torn by some crash (this is the documented limit of
// commits that are not fail-safe).
// A power cut may persist any of the journal's writes made since its creation (or, in a reused file, since its last
// retirement), in any order, up to the sync of its seal: none of those states keeps the folder closed or leaves a
// mixture, for both journal kinds and both kinds of file. (A journal whose every image did reach the disk may roll
// the commit forward; both the default and the commit journal do.)
TEST(CrashRecoveryTest, JournalWritesThatReachTheDiskOutOfOrderNeverReplayAnIncompleteJournal) {
  ForBothJournalKinds([](bool) {
    for (bool reused : {false, true}) {
      SCOPED_TRACE(reused ? "over a retired journal file" : "in a new journal file");
      const TOutcome o = RunEveryCrash(true, false, true, reused);
      EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
      EXPECT_GT(o.Absent, 3);
    }
  });
}

// ---- commit groups ----

int JournalCount(const std::string& aFolder);

// While a test sets it: a group is led only once it has this many members (or once the deadline passed, so that
// no test waits for ever).
std::atomic<int32_t> gGroupSize{0};
std::atomic<int64_t> gGroupDeadline{0};
// Set once a leader has waited for more members.
std::atomic<bool> gLeaderWaited{false};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitForGroupMembers(int32_t aMembers) {
  const bool wait = aMembers < gGroupSize.load() && NowMs() < gGroupDeadline.load();
  if (wait) gLeaderWaited = true;
  return wait;
}

// Makes the folder's groups wait for aSize members (at most aSeconds in all) while it lives.
class TGroupsOf {
public:
  TGroupsOf(int32_t aSize, int aSeconds) {
    gGroupSize = aSize;
    gGroupDeadline = NowMs() + int64_t(aSeconds) * 1000;
    gLeaderWaited = false;
    TzvCommitGroupQueue::cqLeadHook = &WaitForGroupMembers;
  }
  // Waits (until the groups' deadline) for a leader that waits for more members: a commit started after that joins
  // its group. False when none came.
  static bool AwaitWaitingLeader() {
    while (!gLeaderWaited.load()) {
      if (NowMs() >= gGroupDeadline.load()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  ~TGroupsOf() {
    TzvCommitGroupQueue::cqLeadHook = nullptr;
    gGroupSize = 0;
  }
  TGroupsOf(const TGroupsOf&) = delete;
  TGroupsOf& operator=(const TGroupsOf&) = delete;
};

// Runs aCommit(i) on aCount threads at once; the failures' texts ("<code> <text>"), empty for a success.
template <class F> std::vector<std::string> RunAtOnce(int aCount, F&& aCommit) {
  std::vector<std::string> failures(std::size_t(aCount), "");
  std::vector<std::thread> threads;
  for (int i = 0; i < aCount; ++i)
    threads.emplace_back([&, i] {
      try {
        aCommit(i);
      } catch (const EzvStorageRoad& e) {
        failures[std::size_t(i)] = std::to_string(e.Code) + " " + e.what();
      } catch (const std::exception& e) {
        failures[std::size_t(i)] = std::string("0 ") + e.what();
      }
    });
  for (std::thread& t : threads)
    t.join();
  return failures;
}

// Three sessions commit at once, in one group: two insert a row each into the road's table (one table: the second
// commits after the first let the table's padlock go, over the same blocks), one a row into the second table. At
// every kill and power cut, and with the journal's writes reaching the disk out of order, the three commits are
// all there or none is: the group's journal keeps each block's image from before the whole group.
TOutcome RunGroupCrashes(bool aReordered) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrGroupCrash");
  TRows before[2];
  CreateTwoTables(folder.Path(), before);
  TRows after[2] = {before[0], before[1]};
  const TzvRoadRow rows[3] = {zvRoadInsertedRow(500), zvRoadInsertedRow(501), zvRoadInsertedRow(502)};
  after[0][500] = rows[0];
  after[0][501] = rows[1];
  after[1][502] = rows[2];
  TzvFolderImage image;
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  std::size_t returnedAt = 0;
  {
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    TzvStorageRoad second(road);
    second.OpenTable(cSecondTable);
    std::vector<std::unique_ptr<TzvRoadReader>> sessions;
    for (int i = 0; i < 3; ++i)
      sessions.push_back(std::make_unique<TzvRoadReader>(i < 2 ? road : second, folder.Path(), true));
    TzvServerTransactionMgr* manager = FolderManager(road, folder.Path());
    EXPECT_NE(manager, nullptr);
    const int64_t groupsBefore = manager != nullptr ? manager->CommitGroups().GroupsLed() : 0;
    image = zvReadFolderImage(folder.Path());
    TzvCrashRecorder recorder(folder.Path());
    {
      THeldWorker held(road, folder.Path());
      TGroupsOf groups(3, 20);
      const std::vector<std::string> failures =
          RunAtOnce(3, [&](int i) { sessions[std::size_t(i)]->InsertCommitted(rows[i], true); });
      for (const std::string& f : failures)
        EXPECT_EQ(f, "");
      returnedAt = recorder.Ops().size();
    }
    recorder.Stop();
    if (manager != nullptr) {
      EXPECT_EQ(manager->CommitGroups().GroupsLed() - groupsBefore, 1) << "one group of three";
    }
    ops = recorder.Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i)
      described.push_back(recorder.Describe(i));
    sessions.clear();
  }
  return CheckEveryCrash(folder.Path(), image, ops, described, before, after, aReordered, returnedAt);
}

// Long: about 10 s under the sanitizers.
TEST(CrashRecoveryTest, AGroupOfCommitsFromSeveralSessionsIsWholeOrAbsentTogetherEverywhere) {
  const TOutcome o = RunGroupCrashes(false);
  std::cout << o.Operations << " operations; " << o.Whole << " crash states with the group, " << o.Absent
            << " without" << std::endl;
  EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
  // One seal (the retirement is not synced), each table file synced once, for three commits; the journal file is new.
  // Only the seal (and the new file's folder) of the journal before the commits return.
  EXPECT_EQ(o.JournalSyncs, 1);
  EXPECT_EQ(o.CriticalJournalSyncs, 1);
  // The second commit into the road's table changes blocks the first changed (its header at least): their entries
  // are written over in place, so the group's journal holds each block once.
  EXPECT_GT(o.JournalRewrites, 0);
  EXPECT_EQ(o.TableSyncs, 2);
  EXPECT_EQ(o.FolderSyncs, 1);
  EXPECT_GT(o.Whole, 0);
  EXPECT_GT(o.Absent, 0);
  const TOutcome r = RunGroupCrashes(true);
  EXPECT_EQ(r.Torn, 0) << r.FirstTorn;
  EXPECT_GT(r.Absent, 3);
}

// aCount sessions that write into aRoad's table.
std::vector<std::unique_ptr<TzvRoadReader>> WritableSessions(TzvStorageRoad& aRoad, const std::string& aFolder,
                                                             int aCount) {
  std::vector<std::unique_ptr<TzvRoadReader>> sessions;
  for (int i = 0; i < aCount; ++i)
    sessions.push_back(std::make_unique<TzvRoadReader>(aRoad, aFolder, true));
  return sessions;
}

// The leader of a group that waits for a second member: set once the first member waits to lead, which it does only
// after it added all its blocks to the group's journal.
std::atomic<bool> gLeaderWaits{false};
bool NoteLeaderWaits(int32_t aMembers) {
  gLeaderWaits = true;
  return aMembers < 2 && NowMs() < gGroupDeadline.load();
}

// Two commits into one table meet in a group; the second writes its image of a block over the first's entry (the
// table's header at least) and then fails on its next journal write, before it changed a block. Its rewind could not
// bring the first's image back, so the group is broken: at every kill and power cut the folder shows the table as
// before or, had the first commit returned, with its row; never the second's header image over the first's rows.
TEST(CrashRecoveryTest, AMemberThatFailsAfterWritingOverAnEntryLeavesNoTornGroupAnywhere) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrGroupRewrite");
  TRows before[2];
  CreateTwoTables(folder.Path(), before);
  TRows after[2] = {before[0], before[1]};
  TzvFolderImage image;
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  std::string failures[2];
  {
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    std::vector<std::unique_ptr<TzvRoadReader>> sessions = WritableSessions(road, folder.Path(), 2);
    image = zvReadFolderImage(folder.Path());
    TzvCrashRecorder recorder(folder.Path());
    gGroupDeadline = NowMs() + 20000;
    gLeaderWaits = false;
    TzvCommitGroupQueue::cqLeadHook = &NoteLeaderWaits;
    std::vector<std::string> first = RunAtOnce(1, [&](int) {
      std::thread second([&] {
        // Once the first member waits to lead, the second commits: its first journal write goes through, the next
        // one fails.
        while (!gLeaderWaits.load() && NowMs() < gGroupDeadline.load())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        zvplFileFaults().FailWrite = 2;
        try {
          sessions[1]->InsertCommitted(zvRoadInsertedRow(501), true);
        } catch (const std::exception& e) {
          failures[1] = e.what();
        }
        zvplFileFaults().Clear();
      });
      try {
        sessions[0]->InsertCommitted(zvRoadInsertedRow(500), true);
      } catch (...) {
        second.join();
        throw;
      }
      second.join();
    });
    TzvCommitGroupQueue::cqLeadHook = nullptr;
    failures[0] = first[0];
    recorder.Stop();
    ops = recorder.Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i)
      described.push_back(recorder.Describe(i));
    sessions.clear();
  }
  ASSERT_TRUE(gLeaderWaits.load()) << "the first commit never waited to lead";
  EXPECT_NE(failures[1], "") << "the second commit's journal write was to fail";
  if (failures[0].empty()) after[0][500] = zvRoadInsertedRow(500);
  std::cout << "first: " << (failures[0].empty() ? "committed" : failures[0].substr(0, 80)) << " | second: "
            << failures[1].substr(0, 80) << std::endl;
  // The folder as the run left it: the table as before, or with the first commit's row.
  TRows rows[2];
  EXPECT_EQ(ReopenCrashed(folder.Path(), rows), "");
  EXPECT_EQ(rows[0], after[0]);
  EXPECT_EQ(rows[1], after[1]);
  const TOutcome o = CheckEveryCrash(folder.Path(), image, ops, described, before, after, false);
  EXPECT_GT(o.JournalRewrites, 0) << "the second commit wrote no entry over the first's";
  EXPECT_EQ(o.Torn, 0) << o.FirstTorn;
}

// The lead hook of the next test: the group's first member holds it collecting while gHoldGroup is set.
std::atomic<bool> gHoldGroup{false};
bool HoldGroupWhileAsked(int32_t) {
  gLeaderWaits = true;
  return gHoldGroup.load() && NowMs() < gGroupDeadline.load();
}

// A plain commit of a table that a group of fail-safe commits still writes waits for that group (a commit asks the
// folder's groups without their lock only while there is none at all): while the first member's group is held
// collecting, another session's plain commit into the same table does not return; once the group is written it
// does, and both rows are in the folder.
TEST(CrashRecoveryTest, APlainCommitOfATableThatAGroupStillWritesWaitsForTheGroup) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrGroupWait");
  TRows before[2];
  CreateTwoTables(folder.Path(), before);
  std::atomic<bool> plainReturned{false}, plainReturnedEarly{false};
  std::string failures[2];
  {
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    std::vector<std::unique_ptr<TzvRoadReader>> sessions = WritableSessions(road, folder.Path(), 2);
    gGroupDeadline = NowMs() + 20000;
    gLeaderWaits = false;
    gHoldGroup = true;
    TzvCommitGroupQueue::cqLeadHook = &HoldGroupWhileAsked;
    std::thread grouped([&] {
      try {
        sessions[0]->InsertCommitted(zvRoadInsertedRow(500), true);
      } catch (const std::exception& e) {
        failures[0] = e.what();
      }
    });
    while (!gLeaderWaits.load() && NowMs() < gGroupDeadline.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread plain([&] {
      try {
        sessions[1]->InsertCommitted(zvRoadInsertedRow(501), false);
      } catch (const std::exception& e) {
        failures[1] = e.what();
      }
      plainReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    plainReturnedEarly = plainReturned.load();
    gHoldGroup = false;
    grouped.join();
    plain.join();
    TzvCommitGroupQueue::cqLeadHook = nullptr;
    sessions.clear();
  }
  ASSERT_TRUE(gLeaderWaits.load()) << "the fail-safe commit never waited to lead";
  EXPECT_FALSE(plainReturnedEarly.load()) << "the plain commit went on while the group still wrote its table";
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  TRows rows[2];
  EXPECT_EQ(ReopenCrashed(folder.Path(), rows), "");
  TRows after = before[0];
  after[500] = zvRoadInsertedRow(500);
  after[501] = zvRoadInsertedRow(501);
  EXPECT_EQ(rows[0], after);
  EXPECT_EQ(rows[1], before[1]);
}

// Sessions that commit fail-safe single rows at once into one table share groups: fewer than two syncs per commit
// (a group syncs its journal's seal and each table file once, and the retirement of another journal file when the
// group before it still used that one), fewer groups than commits, and after reopening every session finds each of
// its rows.
TEST(CrashRecoveryTest, ConcurrentFailSafeCommitsShareGroupsAndTheirSyncsAndEveryRowIsThereAfterReopening) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrGroups");
  constexpr int cSessions = 6;
  constexpr int32_t cEach = 10;
  constexpr int cCommits = cSessions * cEach;
  {
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(true);
    road.CreateTable();
    std::vector<std::unique_ptr<TzvRoadReader>> sessions;
    for (int i = 0; i < cSessions; ++i)
      sessions.push_back(std::make_unique<TzvRoadReader>(road, folder.Path(), true));
    TzvServerTransactionMgr* manager = FolderManager(road, folder.Path());
    ASSERT_NE(manager, nullptr);
    // One commit first: the journal file exists and its name is durable.
    sessions[0]->InsertCommitted(zvRoadInsertedRow(1), true);
    const int64_t groupsBefore = manager->CommitGroups().GroupsLed();
    const int64_t commitsBefore = manager->CommitGroups().CommitsGrouped();
    TzvCrashRecorder recorder(folder.Path());
    std::atomic<int> running{cSessions};
    {
      // Groups of two at least while two sessions still commit.
      TGroupsOf groups(2, 60);
      const std::vector<std::string> failures = RunAtOnce(cSessions, [&](int i) {
        for (int32_t n = 0; n < cEach; ++n)
          sessions[std::size_t(i)]->InsertCommitted(zvRoadInsertedRow(100 + i * cEach + n), true);
        if (running.fetch_sub(1) <= 2) gGroupSize = 1;
      });
      for (const std::string& f : failures)
        EXPECT_EQ(f, "");
    }
    Settle(road, folder.Path());
    recorder.Stop();
    const auto syncs = std::count_if(recorder.Ops().begin(), recorder.Ops().end(), [](const TzvFileOp& aOp) {
      return aOp.Kind == TzvFileOpKind::foSync || aOp.Kind == TzvFileOpKind::foFolderSync;
    });
    const auto sealed = std::count_if(recorder.Ops().begin(), recorder.Ops().end(), [](const TzvFileOp& aOp) {
      return aOp.Kind == TzvFileOpKind::foSync && IsJournal(aOp);
    });
    const int64_t groups = manager->CommitGroups().GroupsLed() - groupsBefore;
    std::cout << cCommits << " commits of " << cSessions << " sessions in " << groups << " groups, " << syncs
              << " syncs" << std::endl;
    EXPECT_EQ(manager->CommitGroups().CommitsGrouped() - commitsBefore, cCommits);
    EXPECT_LT(groups, cCommits);
    EXPECT_LT(double(syncs) / cCommits, 2.0);
    // Each group seals its journal with one sync; the table file is synced by the folder's journal worker, once for
    // every group it finds queued.
    EXPECT_EQ(sealed, groups) << "one journal sync per group, no retirement synced";
    EXPECT_GT(syncs, groups);
    // At most: the table file once per group, and each new journal file's folder.
    EXPECT_LE(syncs, 3 * groups + 1);
    EXPECT_EQ(JournalCount(folder.Path()), 0);
    sessions.clear();
  }
  TzvStorageRoad road(folder.Path());
  road.OpenTable();
  std::string problem;
  const TRows rows = ReadChecked(road, problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(rows.size(), std::size_t(1 + cCommits));
  for (int i = 0; i < cSessions; ++i)
    for (int32_t n = 0; n < cEach; ++n)
      EXPECT_EQ(rows.count(100 + i * cEach + n), 1u) << "session " << i << ", commit " << n;
}

// The state of both tables after each commit of a row, and the number of file operations by which it returned.
struct TRowStep {
  TRows Rows[2];
  std::size_t StartedAt = 0; // the operations recorded before the commit started
  std::size_t ReturnedAt = 0;
};

// Fail-safe commits in a row, recorded from a durable folder on, so that a power cut may lose every retirement that
// was not synced. At every kill and power cut the folder shows the state after one commit of the row: never a
// mixture, and never a state before a commit that had returned. The first two commits change the same blocks and
// use the same journal file (the second writes over the first's entries while the first's retirement is not
// durable); the next two take turns with a second file over the same blocks; one commit keeps a journal of another class (the pooled file goes, a new one is made); then the second
// table is deleted and created again under its name while the journal of the commit before still names it; then
// three commits return with their journals live at once (carried entries), before the worker syncs and retires them.
// Long: about 25 s under the sanitizers.
TEST(CrashRecoveryTest, FailSafeCommitsInARowNeverLoseOneThatReturned) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrInARow");
  TRows before[2];
  CreateTwoTables(folder.Path(), before);
  std::vector<TRowStep> steps(1);
  steps[0].Rows[0] = before[0];
  steps[0].Rows[1] = before[1];
  const TzvFolderImage image = zvReadFolderImage(folder.Path());
  std::vector<TzvFileOp> ops;
  std::vector<std::string> described;
  std::size_t recreateFrom = 0;
  std::size_t recreateTo = 0;
  std::size_t heldFrom = 0; // the steps that returned with their journals live
  std::size_t heldTo = 0;
  struct TClassBack {
    TzvClassRef Saved = nullptr;
    ~TClassBack() {
      if (Saved != nullptr) zvDefaultJournalEngineClass() = Saved;
    }
  } classBack;
  {
    TzvStorageRoad road(folder.Path());
    // The default class as the running engine set it (a stopped engine clears it).
    classBack.Saved = zvDefaultJournalEngineClass().load();
    ASSERT_EQ(classBack.Saved, &Tzv1xRollbackJournalEngine::zvClassInfo);
    road.SetFailSafe(true);
    road.OpenTable();
    TzvStorageRoad second(road);
    second.OpenTable(cSecondTable);
    TzvServerTransactionMgr* manager = FolderManager(road, folder.Path());
    ASSERT_NE(manager, nullptr);
    TzvCrashRecorder recorder(folder.Path());
    TRows rows[2] = {before[0], before[1]};
    TRows ignored;
    // A commit returned: its state, and where. Unless aLive, the folder's journal worker then syncs its tables and
    // retires its journal before the next commit starts.
    std::size_t started = 0;
    const auto stepDone = [&](bool aLive = false) {
      TRowStep step;
      step.Rows[0] = rows[0];
      step.Rows[1] = rows[1];
      step.StartedAt = started;
      step.ReturnedAt = recorder.Ops().size();
      steps.push_back(std::move(step));
      if (!aLive) Settle(road, folder.Path());
      started = recorder.Ops().size();
    };
    for (int i = 0; i < 2; ++i) {
      RaiseAmounts(road, rows[0], ignored);
      stepDone();
    }
    // Two journal files taking turns over the same blocks: with the pooled file held back the next commit makes a
    // second one (the first one's retirement still pending), and the one after takes the first file again.
    const std::shared_ptr<TzvJournalPool> pool = manager->JournalPool();
    TzvBaseJournalEngine* held = pool->Take();
    ASSERT_NE(held, nullptr);
    RaiseAmounts(road, rows[0], ignored);
    stepDone();
    pool->Give(held);
    RaiseAmounts(road, rows[0], ignored);
    stepDone();
    RaiseAmounts(second, rows[1], ignored);
    stepDone();
    zvDefaultJournalEngineClass() = &Tzv1xCommitJournalEngine::zvClassInfo;
    RaiseAmounts(road, rows[0], ignored);
    stepDone();
    zvDefaultJournalEngineClass() = classBack.Saved;
    RaiseAmounts(second, rows[1], ignored);
    stepDone();
    recreateFrom = recorder.Ops().size();
    second.CloseTable();
    ASSERT_EQ(manager->stmFolder->sfTableDelete(cSecondTable, {}, false), 0);
    second.CreateTable(cSecondTable);
    rows[1].clear();
    second.Begin();
    for (int32_t id = 900; id < 905; ++id) {
      second.Insert(zvRoadInsertedRow(id));
      rows[1][id] = zvRoadInsertedRow(id);
    }
    second.Commit();
    recreateTo = recorder.Ops().size();
    stepDone();
    RaiseAmounts(road, rows[0], ignored);
    stepDone();
    // Three commits return while the worker holds their journals live: the second's journal carries the first's
    // images of the blocks it does not hold (the second table's), the third's both earlier ones'; then the worker
    // syncs the tables once and retires all three (a cut between the two falls inside).
    {
      THeldWorker held(road, folder.Path());
      TzvCommitGroupQueue& groups = manager->CommitGroups();
      const int64_t carried = groups.EntriesCarried();
      heldFrom = steps.size();
      RaiseAmounts(second, rows[1], ignored);
      stepDone(true);
      RaiseAmounts(road, rows[0], ignored);
      stepDone(true);
      EXPECT_EQ(groups.LiveJournals(), 2u);
      EXPECT_GT(groups.EntriesCarried(), carried) << "the second table's blocks carried";
      const int64_t carriedTwo = groups.EntriesCarried();
      RaiseAmounts(road, rows[0], ignored);
      stepDone(true);
      EXPECT_EQ(groups.LiveJournals(), 3u);
      EXPECT_GT(groups.EntriesCarried(), carriedTwo) << "the first journal's images carried on";
      heldTo = steps.size();
      held.Release();
      EXPECT_EQ(groups.LiveJournals(), 0u);
    }
    // The next commit over both tables, after them.
    RaiseAmounts(second, rows[1], ignored);
    stepDone();
    recorder.Stop();
    ops = recorder.Ops();
    for (std::size_t i = 0; i <= ops.size(); ++i)
      described.push_back(recorder.Describe(i));
  }
  int checked = 0;
  int torn = 0;
  std::string firstTorn;
  for (std::size_t state = 0; state < 2 * (ops.size() + 1); ++state) {
    const std::size_t cut = state / 2;
    const bool power = state % 2 == 1;
    // Deleting a table and creating it again is no one step: the states in between are not looked at.
    if (cut > recreateFrom && cut < recreateTo) continue;
    zvWriteFolderImage(folder.Path(), power ? zvPowerCutImage(image, ops, cut) : zvKillImage(image, ops, cut));
    TRows found[2];
    std::string problem = ReopenCrashed(folder.Path(), found);
    std::size_t returned = 0;
    for (std::size_t k = 1; k < steps.size(); ++k)
      if (steps[k].ReturnedAt <= cut) returned = k;
    std::size_t shown = steps.size();
    for (std::size_t k = 0; k < steps.size(); ++k)
      if (found[0] == steps[k].Rows[0] && found[1] == steps[k].Rows[1]) shown = k;
    if (problem.empty() && shown == steps.size()) problem = "a mixture";
    if (problem.empty() && shown < returned)
      problem = "commit " + std::to_string(returned) + " had returned, the folder shows " + std::to_string(shown);
    ++checked;
    if (!problem.empty() && torn++ == 0)
      firstTorn = std::string(power ? "power cut" : "kill") + " at operation " + std::to_string(cut) + ": " +
                  described[cut] + ": " + problem;
  }
  const auto syncs = std::count_if(ops.begin(), ops.end(), [](const TzvFileOp& aOp) {
    return aOp.Kind == TzvFileOpKind::foSync || aOp.Kind == TzvFileOpKind::foFolderSync;
  });
  // Those commits returned after their journal's one sync: no table file was synced on their way.
  ASSERT_GT(heldTo, heldFrom);
  for (std::size_t k = heldFrom; k < heldTo; ++k)
    for (std::size_t i = steps[k].StartedAt; i < steps[k].ReturnedAt; ++i)
      EXPECT_FALSE(ops[i].Kind == TzvFileOpKind::foSync && fs::path(ops[i].Name).extension() == ".zv1")
          << "commit " << k << ": " << described[i];
  std::cout << steps.size() - 1 << " commits, " << ops.size() << " operations, " << syncs << " syncs; " << checked
            << " crash states checked" << std::endl;
  EXPECT_GT(checked, 100);
  EXPECT_EQ(torn, 0) << firstTorn;
}

// A table write of a group that fails reports every member not durable (15445), the commits standing in memory:
// the journal stays with both tables' files held, a crash then completes the whole group (the journal rolls it
// forward), while the next commit over a table writes the group's blocks and retires the journal.
TEST(CrashRecoveryTest, AFailedTableWriteOfAGroupReportsEveryMemberNotDurable) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrGroupFails");
  TRows before[2];
  CreateTwoTables(folder.Path(), before);
  TzvFolderImage crashed;
  {
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(true);
    road.OpenTable();
    TzvStorageRoad second(road);
    second.OpenTable(cSecondTable);
    std::vector<std::unique_ptr<TzvRoadReader>> sessions;
    for (int i = 0; i < 3; ++i)
      sessions.push_back(std::make_unique<TzvRoadReader>(i < 2 ? road : second, folder.Path(), true));
    std::vector<std::string> failures;
    {
      TGroupsOf groups(3, 20);
      zvplFileFaults().FailWritesTo = ".zv1";
      failures = RunAtOnce(3, [&](int i) { sessions[std::size_t(i)]->InsertCommitted(zvRoadInsertedRow(500 + i), true); });
      zvplFileFaults().FailWritesTo = nullptr;
    }
    for (const std::string& f : failures)
      EXPECT_EQ(f.substr(0, f.find(' ')), std::to_string(zvrcCommitNotDurable)) << f;
    EXPECT_EQ(JournalCount(folder.Path()), 1) << "the group's journal stays for the repair";
    crashed = zvReadFolderImage(folder.Path());
    // The next commit over the second table writes both tables' queued blocks and retires the journal.
    second.Begin();
    second.Insert(zvRoadInsertedRow(600));
    second.Commit();
    Settle(second, folder.Path());
    EXPECT_EQ(JournalCount(folder.Path()), 0);
    sessions.clear();
  }
  {
    TBothTables tables(folder.Path());
    std::string problem;
    const auto [rows, rows2] = tables.Read(problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(rows.size(), before[0].size() + 2);
    EXPECT_EQ(rows.count(500) + rows.count(501), 2u);
    EXPECT_EQ(rows2.size(), before[1].size() + 2);
    EXPECT_EQ(rows2.count(502) + rows2.count(600), 2u);
  }
  zvWriteFolderImage(folder.Path(), crashed);
  TBothTables tables(folder.Path());
  std::string problem;
  const auto [rows, rows2] = tables.Read(problem);
  EXPECT_EQ(rows.size(), before[0].size() + 2);
  EXPECT_EQ(rows.count(500) + rows.count(501), 2u);
  EXPECT_EQ(rows2.size(), before[1].size() + 1);
  EXPECT_EQ(rows2.count(502), 1u);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(JournalCount(folder.Path()), 0);
}

// A group that cannot be made durable before any table byte is written (its journal's one sync fails, or a member's
// file cannot grow after the member changed its blocks): every member reports the failure, none of the group's
// commits stays visible, no journal is left live, and the next commits go through and survive a reopening.
TEST(CrashRecoveryTest, AGroupThatFailsBeforeItsTablesAreWrittenTakesBackEveryMember) {
  struct TCase {
    const char* Name;
    std::atomic<int32_t> TzvplFileFaults::*Fault;
  };
  for (const TCase& c : {TCase{"the journal's sync fails", &TzvplFileFaults::FailSync},
                         TCase{"a member's file cannot grow", &TzvplFileFaults::FailGrow}}) {
    SCOPED_TRACE(c.Name);
    zvsdFmtBcdInitialize();
    TzvTestTempFolder folder("zvsrGroupTakenBack");
    TRows before[2];
    CreateTwoTables(folder.Path(), before);
    {
      TzvStorageRoad road(folder.Path());
      road.SetFailSafe(true);
      road.OpenTable();
      TzvStorageRoad second(road);
      second.OpenTable(cSecondTable);
      TzvRoadReader session(road, folder.Path(), true);
      std::vector<std::string> failures;
      {
        // The leader waits for both members (the deadline only keeps a broken case from hanging).
        TGroupsOf groups(2, 120);
        (zvplFileFaults().*c.Fault) = 1;
        // One member inserts a row; the other (the road's own session) enough rows that its file grows. The second
        // commits only once the first leads a group waiting for it: committing first, it would meet the fault in a
        // group of its own, and the first would then commit alone and succeed.
        failures = RunAtOnce(2, [&](int i) {
          if (i == 0) {
            session.InsertCommitted(zvRoadInsertedRow(500), true);
            return;
          }
          try {
            second.Begin();
            for (int32_t id = 1000; id < 1600; ++id)
              second.Insert(zvRoadInsertedRow(id));
            if (!TGroupsOf::AwaitWaitingLeader()) throw std::runtime_error("no group waited for the second member");
            second.Commit();
          } catch (...) {
            if (second.InTransaction()) second.Rollback();
            throw;
          }
        });
        zvplFileFaults().Clear();
      }
      std::cout << c.Name << ": " << failures[0].substr(0, 80) << " | " << failures[1].substr(0, 80) << std::endl;
      for (const std::string& f : failures) {
        EXPECT_NE(f, "") << "every member of the group fails";
        EXPECT_NE(f.substr(0, f.find(' ')), std::to_string(zvrcCommitNotDurable)) << f;
      }
      std::string problem;
      EXPECT_EQ(ReadChecked(road, problem), before[0]) << "taken back in memory too";
      EXPECT_EQ(ReadChecked(second, problem), before[1]);
      EXPECT_EQ(problem, "");
      EXPECT_EQ(JournalCount(folder.Path()), 0);
      session.InsertCommitted(zvRoadInsertedRow(700), true);
      second.Begin();
      second.Insert(zvRoadInsertedRow(701));
      second.Commit();
    }
    TBothTables tables(folder.Path());
    std::string problem;
    auto [rows, rows2] = tables.Read(problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(rows.erase(700), 1u);
    EXPECT_EQ(rows2.erase(701), 1u);
    EXPECT_EQ(rows, before[0]);
    EXPECT_EQ(rows2, before[1]);
  }
}

TEST(CrashRecoveryTest, ACommitWithoutAJournalCanBeTornByACrashInItsFlush) {
  const TOutcome o = RunEveryCrash(false);
  EXPECT_GT(o.Torn, 0);
  EXPECT_EQ(o.TableSyncs, 0) << "a commit that is not fail-safe does not sync";
}

} // namespace

namespace {

// The journals a recovery would replay (a retired journal file kept for the next commit is not one).
int JournalCount(const std::string& aFolder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(aFolder))
    if (entry.path().extension() == ".n$2" && Tzv1xJournalEngine::IsLiveJournal(entry.path().string())) ++count;
  return count;
}

// Inserts IDs aFrom .. aTo into aRoad's open transaction.
void InsertIds(TzvStorageRoad& aRoad, int32_t aFrom, int32_t aTo) {
  for (int32_t id = aFrom; id <= aTo; ++id)
    aRoad.Insert(zvRoadInsertedRow(id));
}

// Makes aRoad fail-safe, creates its table and commits IDs 1 .. aCount.
void CreateFailSafe(TzvStorageRoad& aRoad, int32_t aCount) {
  aRoad.SetFailSafe(true);
  aRoad.CreateTable();
  aRoad.Begin();
  InsertIds(aRoad, 1, aCount);
  aRoad.Commit();
}

// Fail-safe commits of one session after the other, then of four sessions at once, reuse the folder's journal files:
// no file is created or removed and no folder synced while one session commits (a kept file removed by hand is made
// anew); with four, fewer files than sessions are made (each with its folder sync); between commits no journal is
// live, none is left once the engine closed, and every commit is there after reopening.
TEST(CrashRecoveryTest, FailSafeCommitsReuseTheFolderJournalFilesAlsoFromSeveralSessionsAtOnce) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrReuse");
  constexpr int cSessions = 4;
  constexpr int32_t cEach = 15;
  auto count = [](const std::vector<TzvFileOp>& aOps, TzvFileOpKind aKind, bool aJournal) {
    return std::count_if(aOps.begin(), aOps.end(), [&](const TzvFileOp& aOp) {
      return aOp.Kind == aKind && (aKind == TzvFileOpKind::foFolderSync || IsJournal(aOp) == aJournal);
    });
  };
  auto files = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder.Path()))
      n += entry.path().extension() == ".n$2" ? 1 : 0;
    return n;
  };
  {
    TzvStorageRoad road(folder.Path());
    CreateFailSafe(road, 10);
    Settle(road, folder.Path());
    {
      // One session whose journal worker has caught up after each commit (its tables synced, the journal retired):
      // the one file serves every commit.
      TzvCrashRecorder recorder(folder.Path());
      for (int32_t id = 11; id <= 20; ++id) {
        road.Begin();
        road.Insert(zvRoadInsertedRow(id));
        road.Commit();
        Settle(road, folder.Path());
      }
      recorder.Stop();
      EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foCreate, true), 0);
      EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foUnlink, true), 0);
      EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foFolderSync, true), 0);
      EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foSync, true), 10) << "the seal of each; retirements unsynced";
      // Two syncs per commit in all: its journal's and its table file's.
      EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foSync, false), 10);
    }
    EXPECT_EQ(files(), 1);
    EXPECT_EQ(JournalCount(folder.Path()), 0);
    // The kept file removed by hand: the next commit makes a new one (and syncs the folder for its name).
    for (const auto& entry : fs::directory_iterator(folder.Path()))
      if (entry.path().extension() == ".n$2") fs::remove(entry.path());
    {
      TzvCrashRecorder recorder(folder.Path());
      road.Begin();
      road.Insert(zvRoadInsertedRow(21));
      road.Commit();
      recorder.Stop();
      EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foCreate, true), 1);
      EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foFolderSync, true), 1);
    }
    EXPECT_EQ(files(), 1);
    std::vector<std::unique_ptr<TzvRoadReader>> sessions;
    for (int i = 0; i < cSessions; ++i)
      sessions.push_back(std::make_unique<TzvRoadReader>(road, folder.Path(), true));
    TzvCrashRecorder recorder(folder.Path());
    std::vector<std::string> failures(cSessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < cSessions; ++i)
      threads.emplace_back([&, i] {
        try {
          for (int32_t n = 0; n < cEach; ++n)
            sessions[std::size_t(i)]->InsertCommitted(zvRoadInsertedRow(100 + i * cEach + n), true);
        } catch (const std::exception& e) {
          failures[std::size_t(i)] = e.what();
        }
      });
    for (std::thread& t : threads)
      t.join();
    Settle(road, folder.Path());
    recorder.Stop();
    for (const std::string& f : failures)
      EXPECT_EQ(f, "");
    const auto created = count(recorder.Ops(), TzvFileOpKind::foCreate, true);
    std::cout << created << " journal files made for " << cSessions * cEach << " commits of " << cSessions
              << " sessions" << std::endl;
    // A file is busy from its group's seal until the journal worker retired it: the folder holds as many as are
    // live at once, each made once and then reused.
    EXPECT_LT(created, cSessions * cEach / 4) << "files are reused";
    EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foFolderSync, true), created);
    EXPECT_EQ(count(recorder.Ops(), TzvFileOpKind::foUnlink, true), 0);
    EXPECT_EQ(files(), 1 + created);
    EXPECT_EQ(JournalCount(folder.Path()), 0);
    sessions.clear();
  }
  EXPECT_EQ(files(), 0) << "the engine's close removed the retired files";
  TzvStorageRoad road(folder.Path());
  road.OpenTable();
  std::string problem;
  const TRows rows = ReadChecked(road, problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(rows.size(), std::size_t(21 + cSessions * cEach));
}

// A table write that fails leaves the commit visible but not durable (15445) and keeps its journal: a crash then
// completes that commit from the journal, while the next commit over the table writes it and retires the journal.
TEST(CrashRecoveryTest, AFailedTableWriteKeepsTheJournalAndACrashThenCompletesTheCommit) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrFailedWrite");
  TzvFolderImage crashed;
  {
    TzvStorageRoad road(folder.Path());
    CreateFailSafe(road, 20);
    // The first commit's journal is retired by the journal worker after the commit returned: wait for it, or the
    // count below may still see it live beside the failed commit's.
    Settle(road, folder.Path());
    road.Begin();
    InsertIds(road, 21, 40);
    zvplFileFaults().FailWritesTo = ".zv1";
    TzvResult code = 0;
    try {
      road.Commit();
    } catch (const EzvStorageRoad& e) {
      code = e.Code;
    }
    zvplFileFaults().FailWritesTo = nullptr;
    EXPECT_EQ(code, zvrcCommitNotDurable);
    EXPECT_EQ(JournalCount(folder.Path()), 1) << "the journal stays for the repair";
    // What a crash at this point leaves on disk.
    crashed = zvReadFolderImage(folder.Path());
    // The next commit over the table writes the failed commit's blocks first and then retires its journal.
    road.Begin();
    road.Insert(zvRoadInsertedRow(100));
    road.Commit();
    Settle(road, folder.Path());
    EXPECT_EQ(JournalCount(folder.Path()), 0);
  }
  {
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    std::string problem;
    const TRows rows = ReadChecked(road, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(rows.size(), 41u) << "both commits after the retry";
    EXPECT_EQ(rows.count(40), 1u);
    EXPECT_EQ(rows.count(100), 1u);
  }
  zvWriteFolderImage(folder.Path(), crashed);
  TzvStorageRoad road(folder.Path());
  road.OpenTable();
  std::string problem;
  const TRows rows = ReadChecked(road, problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows.count(21), 1u);
  EXPECT_EQ(rows.count(100), 0u);
  EXPECT_EQ(JournalCount(folder.Path()), 0);
}

// Commits IDs 1 .. aCount into each of two tables of one context, then leaves IDs aCount + 1 .. 2 aCount of both in
// one open transaction (aSecond's in a nested level, committed), for a test to commit through aFirst.
void CommitThenNest(TzvStorageRoad& aFirst, TzvStorageRoad& aSecond, int32_t aCount) {
  for (TzvStorageRoad* r : {&aFirst, &aSecond}) {
    r->Begin();
    InsertIds(*r, 1, aCount);
    r->Commit();
  }
  for (TzvStorageRoad* r : {&aFirst, &aSecond}) {
    r->Begin();
    InsertIds(*r, aCount + 1, 2 * aCount);
  }
  aSecond.Commit();
}

// The code a commit of aRoad raised (0 when it returned).
TzvResult CommitCode(TzvStorageRoad& aRoad) {
  try {
    aRoad.Commit();
  } catch (const EzvStorageRoad& e) {
    return e.Code;
  }
  return 0;
}

// A commit returned after its journal's sync and the journal worker's sync of the table file fails: the commit
// stays in memory and its journal stays live (not retired, kept at the close), every later writer of the folder is
// refused with the failure (no commit took place), reads go on, and the next open completes the commit from the
// journal.
TEST(CrashRecoveryTest, AFailedTableSyncOfTheJournalWorkerKeepsTheJournalAndRefusesLaterWriters) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrWorkerFails");
  {
    TzvStorageRoad road(folder.Path());
    CreateFailSafe(road, 20);
    Settle(road, folder.Path());
    {
      THeldWorker held(road, folder.Path());
      road.Begin();
      InsertIds(road, 21, 25);
      EXPECT_EQ(CommitCode(road), 0) << "durable by its journal";
      EXPECT_EQ(JournalCount(folder.Path()), 1);
      zvplFileFaults().FailSync = 1;
      EXPECT_THROW(held.Release(), EzvServerException);
      zvplFileFaults().Clear();
    }
    EXPECT_EQ(JournalCount(folder.Path()), 1) << "the journal stays live";
    EXPECT_EQ(road.RecordCount(), 25u) << "the commit stands in memory";
    road.Begin();
    InsertIds(road, 26, 30);
    EXPECT_EQ(CommitCode(road), zvrcTransactionCorrupt);
    EXPECT_EQ(road.RecordCount(), 25u) << "the refused commit took no place";
    EXPECT_THROW(Settle(road, folder.Path()), EzvServerException);
  }
  EXPECT_EQ(JournalCount(folder.Path()), 1) << "kept at the close";
  TzvStorageRoad road(folder.Path());
  road.OpenTable();
  std::string problem;
  const TRows rows = ReadChecked(road, problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows.count(25), 1u);
  EXPECT_EQ(rows.count(26), 0u);
  EXPECT_EQ(JournalCount(folder.Path()), 0);
}

// One fail-safe commit over two tables whose second write-back fails: the first table's file was written, but the
// kept journal still holds its images and a crash replays them. So the first table is held too: reads go
// on, a commit over it is refused while the second table cannot be written, and once it can, the next commit writes
// it and retires the journal before it goes on. After a crash at either point every commit reported is there.
TEST(CrashRecoveryTest, AFileWrittenBeforeAFailedWriteIsHeldUntilItsJournalIsRetired) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrHeldFile");
  TzvFolderImage whileHeld, afterRetry;
  {
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(true);
    road.CreateTable();
    TzvStorageRoad second(road);
    second.CreateTable(cSecondTable);
    CommitThenNest(road, second, 20);
    // The earlier group commits' journals retired by the folder's worker before the count below (a loaded machine
    // can leave the last one live when the next commit fails).
    Settle(road, folder.Path());
    zvplFileFaults().FailWritesTo = "Second.zv1";
    EXPECT_EQ(CommitCode(road), zvrcCommitNotDurable);
    EXPECT_EQ(JournalCount(folder.Path()), 1);
    // Held: read freely, never committed to while the journal cannot go.
    EXPECT_EQ(road.RecordCount(), 40u);
    road.Begin();
    road.Insert(zvRoadInsertedRow(100));
    EXPECT_EQ(CommitCode(road), zvrcTransactionCorrupt);
    EXPECT_EQ(road.RecordCount(), 40u);
    EXPECT_EQ(JournalCount(folder.Path()), 1);
    whileHeld = zvReadFolderImage(folder.Path());
    zvplFileFaults().FailWritesTo = nullptr;
    for (int32_t from : {101, 111}) {
      road.Begin();
      InsertIds(road, from, from + 9);
      EXPECT_EQ(CommitCode(road), 0);
      Settle(road, folder.Path());
      EXPECT_EQ(JournalCount(folder.Path()), 0);
    }
    afterRetry = zvReadFolderImage(folder.Path());
  }
  // While held, a crash completes the commit that failed (its journal rolls forward).
  const std::pair<const TzvFolderImage*, std::size_t> states[] = {{&whileHeld, 40}, {&afterRetry, 60}};
  for (const auto& [image, first] : states) {
    SCOPED_TRACE(first);
    zvWriteFolderImage(folder.Path(), *image);
    TBothTables tables(folder.Path());
    std::string problem;
    const auto [rows, rows2] = tables.Read(problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(rows.size(), first) << "the commits reported on the first table";
    EXPECT_EQ(rows2.size(), 40u);
    EXPECT_EQ(rows.count(100), 0u) << "the refused commit is not there";
    EXPECT_EQ(JournalCount(folder.Path()), 0);
  }
}

// A table whose write-back failed does not stay held by the process: after a clean stop of the engine the folder
// opens again in the same process (its journal replayed then), and a failed table closed and opened again in a
// running engine opens, held until the kept journal is gone.
TEST(CrashRecoveryTest, AFailedTableIsNotLeftHeldAfterAStopOrAClose) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrFailedClose");
  const auto failOnce = [&](TzvStorageRoad& aRoad, int32_t aFrom) {
    aRoad.Begin();
    InsertIds(aRoad, aFrom, aFrom + 19);
    zvplFileFaults().FailWritesTo = ".zv1";
    const TzvResult code = CommitCode(aRoad);
    zvplFileFaults().FailWritesTo = nullptr;
    EXPECT_EQ(code, zvrcCommitNotDurable);
  };
  {
    TzvStorageRoad road(folder.Path());
    CreateFailSafe(road, 20);
    failOnce(road, 21);
  }
  {
    // The stop kept the journal; the next open replays it: the commit that failed is completed.
    TzvStorageRoad road(folder.Path());
    road.SetFailSafe(true);
    road.OpenTable();
    std::string problem;
    EXPECT_EQ(ReadChecked(road, problem).size(), 40u);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(JournalCount(folder.Path()), 0);
    failOnce(road, 41);
    road.CloseTable();
    EXPECT_NO_THROW(road.OpenTable());
    // Its unwritten blocks left with the table: the journal waits for the next open, and the table is held.
    road.Begin();
    road.Insert(zvRoadInsertedRow(200));
    EXPECT_EQ(CommitCode(road), zvrcTransactionCorrupt);
    EXPECT_EQ(JournalCount(folder.Path()), 1);
  }
  TzvStorageRoad road(folder.Path());
  road.OpenTable();
  std::string problem;
  EXPECT_EQ(ReadChecked(road, problem).size(), 60u);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(JournalCount(folder.Path()), 0);
}

} // namespace

namespace {

void WriteBytes(const std::string& aPath, const std::vector<uint8_t>& aBytes) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(aBytes.data()), std::streamsize(aBytes.size()));
}

// A complete journal whose one entry names a file outside the folder: the folder's first database open fails and
// names the journal, nothing is written, the journal stays; once it is removed the folder opens. A file under a
// journal's name that is no journal is passed over by the check and by the numbering of new journals.
TEST(CrashRecoveryTest, AnUntrustedJournalKeepsTheFolderClosedUntilItIsRemoved) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrBadJournal");
  TzvTestTempFolder elsewhere("zvsrElsewhere");
  {
    TzvStorageRoad road(folder.Path());
    road.CreateTable();
  }
  const std::string target = elsewhere.File("victim.dat");
  WriteBytes(target, std::vector<uint8_t>(8192, 0x11));
  std::vector<uint8_t> journal = {'Z', 'V', 'J', 'H', 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
  std::vector<uint8_t> entry(268, 0);
  std::memcpy(entry.data(), "ZVJR", 4);
  entry[4] = 1;
  entry[9] = 0xFF;
  entry[12] = static_cast<uint8_t>(target.size());
  std::memcpy(entry.data() + 13, target.data(), target.size());
  journal.insert(journal.end(), entry.begin(), entry.end());
  journal.insert(journal.end(), 4096, 0xEE);
  const std::string bad = folder.File("7.n$2");
  WriteBytes(bad, journal);
  try {
    TzvStorageRoad road(folder.Path());
    ADD_FAILURE() << "the folder opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("7.n$2"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::exists(bad));
  const TzvFolderImage victim = zvReadFolderImage(elsewhere.Path());
  EXPECT_EQ(victim.at("victim.dat"), std::vector<uint8_t>(8192, 0x11)) << "nothing written outside the folder";
  fs::remove(bad);
  // A file named like the first journal that is no journal: reported and kept by the check, passed over by commits.
  const std::vector<uint8_t> notJournal = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'o', 'u', 'r', 'n', 'a', 'l'};
  WriteBytes(folder.File("1.n$2"), notJournal);
  TzvStorageRoad road(folder.Path());
  road.SetFailSafe(true);
  road.OpenTable();
  road.Begin();
  road.Insert(zvRoadInsertedRow(1));
  road.Commit();
  EXPECT_EQ(road.RecordCount(), 1u);
  EXPECT_EQ(zvReadFolderImage(folder.Path()).at("1.n$2"), notJournal);
}

} // namespace

namespace {

// The table file names of a journal's entries.
std::vector<std::string> JournalNames(const std::vector<uint8_t>& aBytes) {
  std::vector<std::string> names;
  std::size_t at = 12;
  std::size_t end = aBytes.size();
  // The reusable form: entries from offset 32 up to the seal its header names.
  if (aBytes.size() >= 32 && std::memcmp(aBytes.data(), "ZVJU", 4) == 0) {
    at = 32;
    end = std::min<std::size_t>(end, std::size_t(zvReadInt64LE(aBytes.data() + 20)));
  }
  while (at + 268 <= end) {
    names.emplace_back(reinterpret_cast<const char*>(aBytes.data() + at + 13), aBytes[at + 12]);
    at += 268 + std::size_t(zvBlockSizeBytes[std::min<uint8_t>(aBytes[at + 8], 4)]);
  }
  return names;
}

// One fail-safe commit over tables of two folders: a journal per folder, each naming only that folder's files, both
// durable before any table file is written; a failure in the second folder's write leaves both, and a crash then
// recovers both folders without the commit.
TEST(CrashRecoveryTest, ACommitOverTwoFoldersKeepsOneJournalPerFolder) {
  zvsdFmtBcdInitialize();
  // The second folder lies inside the first: the engine opens databases only inside its data folders.
  TzvTestTempFolder first("zvsrFolderA");
  fs::create_directories(first.File("other"));
  struct TFolder {
    std::string Folder;
    const std::string& Path() const { return Folder; }
  } second{first.File("other/")};
  TzvFolderImage crashedA, crashedB;
  {
    TzvStorageRoad a(first.Path());
    a.SetFailSafe(true);
    a.CreateTable();
    TzvStorageRoad b(a, second.Path());
    b.CreateTable(cSecondTable);
    CommitThenNest(a, b, 30);
    // The earlier group commits' journal files retired and back in their folders' pools.
    Settle(a, first.Path());
    Settle(b, second.Path());
    zvplFileFaults().FailWritesTo = "Second.zv1";
    TzvResult code = 0;
    try {
      a.Commit();
    } catch (const EzvStorageRoad& e) {
      code = e.Code;
    }
    zvplFileFaults().FailWritesTo = nullptr;
    EXPECT_EQ(code, zvrcCommitNotDurable);
    crashedA = zvReadFolderImage(first.Path());
    crashedB = zvReadFolderImage(second.Path());
  }
  const std::pair<std::string, const TzvFolderImage*> folders[] = {{first.Path(), &crashedA},
                                                                   {second.Path(), &crashedB}};
  for (const auto& [folder, image] : folders) {
    int journals = 0;
    for (const auto& [name, bytes] : *image) {
      if (fs::path(name).extension() != ".n$2") continue;
      ++journals;
      const std::vector<std::string> names = JournalNames(bytes);
      EXPECT_FALSE(names.empty());
      for (const std::string& n : names)
        EXPECT_EQ(fs::path(n).parent_path().string() + "/", folder) << n;
    }
    EXPECT_EQ(journals, 1) << folder;
  }
  zvWriteFolderImage(first.Path(), crashedA);
  zvWriteFolderImage(second.Path(), crashedB);
  TzvStorageRoad a(first.Path());
  a.OpenTable();
  TzvStorageRoad b(a, second.Path());
  b.OpenTable(cSecondTable);
  for (TzvStorageRoad* r : {&a, &b}) {
    std::string problem;
    const TRows rows = ReadChecked(*r, problem);
    EXPECT_EQ(problem, "");
    EXPECT_EQ(rows.size(), 30u) << "the commit is absent in both folders";
  }
  EXPECT_EQ(JournalCount(first.Path()), 0);
  EXPECT_EQ(JournalCount(second.Path()), 0);
}

} // namespace
