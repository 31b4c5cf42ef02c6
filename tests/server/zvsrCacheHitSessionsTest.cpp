// Two real sessions on one engine with a 1 MB block cache: a reader whose repeated reads hit the blocks it read last
// (the cache hands out the image address it noted then) and a writer whose commits replace those images and whose
// transaction, larger than the cache, spills its copies and pushes the reader's images out. Every read must show the
// committed rows of that moment (a snapshot: those of its start), never an image from before a move.
//
// Then bulk changes, whose first private copies take the committed memory over instead of copying it: the other
// session's reads and snapshots, a rollback and a cache too small for the change must all still find the committed
// rows, which the cache then reads from the file again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsdFmtBcd.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTransContext.h"

namespace {

constexpr int32_t kHitSessionsRows = 3000;
constexpr int32_t kHitSessionsExtraRows = 20000; // with their index entries several times the 1 MB cache
constexpr uint32_t kHitSessionsTimeout = 100;

// The second session: its own transaction context, database and ByID cursor on the road's engine.
class TzvHitReader {
public:
  TzvHitReader(TzvStorageRoad& aRoad, const std::string& aFolder) : fRoad(aRoad) {
    fSession = zvCreateServerObject<TzvServerSession>(aRoad.Engine(), kHitSessionsTimeout, TzvString(u"road"),
                                                      TzvString(), TzvString(u"localhost"), 47500);
    TzvAbstractTransContext* context = nullptr;
    EXPECT_EQ(fSession->TransContextCreate(context, kHitSessionsTimeout), 0);
    fContext = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    EXPECT_EQ(fSession->DatabaseOpen(database, u"Path", zvUtf8ToString(aFolder), fContext, TzvOpenMode::omReadWrite,
                                     TzvShareMode::smShared, kHitSessionsTimeout),
              0);
    TzvAbstractCursor* cursor = nullptr;
    EXPECT_EQ(static_cast<TzvServerDatabase*>(database)->CursorOpen(
                  cursor, TzvStorageRoad::cTableName, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared,
                  kHitSessionsTimeout, u"ByID", -1, false, {}, 0, nullptr),
              0);
    fCursor = static_cast<TzvServerTableCursor*>(cursor);
    const auto bytes = static_cast<size_t>(std::max<int32_t>(aRoad.Table()->FieldsDescriptor()->RecordLength(),
                                                             aRoad.Table()->RecordEngine()->RecordLength()) +
                                           8);
    fKey = std::make_unique<uint8_t[]>(bytes);
    fRecord = std::make_unique<uint8_t[]>(bytes);
  }
  ~TzvHitReader() {
    if (fContext != nullptr) fContext->atcForceRollback();
    if (fCursor != nullptr) fCursor->Free();
    // The session frees its database and transaction context.
    if (fSession != nullptr) fSession->Free();
  }
  TzvHitReader(const TzvHitReader&) = delete;
  TzvHitReader& operator=(const TzvHitReader&) = delete;

  TzvServerTransContext* Context() const noexcept { return fContext; }
  // The amount of row aId, or -1 when the read fails.
  int64_t Amount(int32_t aId) {
    fRoad.RowToRecord({aId, u"", 0}, fKey.get());
    if (fCursor->RecordGetForKey(0, 0, false, fKey.get(), fRecord.get(), true, true) != 0) return -1;
    return fRoad.RecordToRow(fRecord.get()).Amount;
  }
  // Reads rows 1 .. aCount twice (the second read hits what the first noted); the number of rows whose amount was
  // not aAmountOf(id) either time.
  template <class F> int32_t Mismatches(int32_t aCount, F aAmountOf) {
    int32_t wrong = 0;
    for (int round = 0; round < 2; ++round)
      for (int32_t id = 1; id <= aCount; ++id)
        if (Amount(id) != aAmountOf(id)) ++wrong;
    return wrong;
  }

private:
  TzvStorageRoad& fRoad;
  TzvServerSession* fSession = nullptr;
  TzvServerTransContext* fContext = nullptr;
  TzvServerTableCursor* fCursor = nullptr;
  std::unique_ptr<uint8_t[]> fKey;
  std::unique_ptr<uint8_t[]> fRecord;
};

TEST(CacheHitSessionsTest, ReadsAfterAnotherSessionsCommitsAndSpillsShowTheCommittedRows) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrHitSessions");
  TzvTestTempFolder temp("zvsrHitSessionsTemp");
  TzvStorageRoad writer(folder.Path(), 1, 64, temp.Path());
  writer.CreateTable();
  writer.Begin();
  for (int32_t id = 1; id <= kHitSessionsRows; ++id)
    writer.Insert({id, u"Row", id});
  writer.Commit();
  TzvHitReader reader(writer, folder.Path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(reader.Mismatches(kHitSessionsRows, [](int32_t aId) { return int64_t(aId); }), 0);

  // A commit of the other session replaces the images the reader noted.
  writer.Begin();
  for (int32_t id = 1; id <= kHitSessionsRows; ++id)
    ASSERT_TRUE(writer.SetAmountById(id, id + 7));
  writer.Commit();
  EXPECT_EQ(reader.Mismatches(kHitSessionsRows, [](int32_t aId) { return int64_t(aId) + 7; }), 0);

  // A snapshot from now on, and a transaction several times the cache: its copies spill and the reader's images go
  // while both read between the writer's changes.
  TzvHitReader snapshot(writer, folder.Path());
  ASSERT_EQ(snapshot.Context()->TransactionStart(false, true), 0);
  EXPECT_EQ(snapshot.Amount(1), 8);
  writer.Begin();
  for (int32_t id = 1; id <= kHitSessionsRows; ++id) {
    ASSERT_TRUE(writer.SetAmountById(id, id + 9));
    if (id % 500 == 0) {
      for (int32_t extra = 0; extra < kHitSessionsExtraRows / (kHitSessionsRows / 500); ++extra)
        writer.Insert(zvRoadInsertedRow(kHitSessionsRows + 1 + (id / 500 - 1) * 10000 + extra));
      EXPECT_EQ(reader.Mismatches(kHitSessionsRows, [](int32_t aId) { return int64_t(aId) + 7; }), 0) << id;
    }
  }
  EXPECT_GT(writer.Engine()->BufferManager()->bmTempStore->GetInUse(), 2 * 1024 * 1024) << "nothing spilled";
  writer.Commit();
  EXPECT_EQ(reader.Mismatches(kHitSessionsRows, [](int32_t aId) { return int64_t(aId) + 9; }), 0);
  EXPECT_EQ(snapshot.Mismatches(kHitSessionsRows, [](int32_t aId) { return int64_t(aId) + 7; }), 0);
  EXPECT_EQ(snapshot.Context()->TransactionCommit(), 0);
  EXPECT_EQ(snapshot.Mismatches(kHitSessionsRows, [](int32_t aId) { return int64_t(aId) + 9; }), 0);
}

// ---- bulk changes ----------------------------------------------------------------------------------------------------

constexpr int32_t kBulkRows = 8000; // a few hundred blocks: a bulk change from its 33rd block on

// The rows 1 .. aCount as first inserted, and as the smoke's changes leave them (every 17th deleted).
std::vector<TzvRoadRow> InsertedRows(int32_t aCount) {
  std::vector<TzvRoadRow> rows;
  for (int32_t id = 1; id <= aCount; ++id)
    rows.push_back(zvRoadInsertedRow(id));
  return rows;
}
int64_t InsertedAmount(int32_t aId) {
  return zvRoadInsertedRow(aId).Amount;
}
int64_t FinalAmount(int32_t aId) {
  return zvRoadDeleted(aId) ? -1 : zvRoadFinalRow(aId).Amount;
}

// A road whose table holds rows 1 .. aCount as inserted, committed.
void LoadRows(TzvStorageRoad& aRoad, int32_t aCount) {
  aRoad.CreateTable();
  aRoad.Begin();
  for (int32_t id = 1; id <= aCount; ++id)
    aRoad.Insert(zvRoadInsertedRow(id));
  aRoad.Commit();
}

// The smoke's changes of rows 1 .. aCount in aRoad's open transaction: deletes, new amounts and names moved in the
// name index.
void ApplySmokeChanges(TzvStorageRoad& aRoad, int32_t aCount) {
  for (int32_t id = 1; id <= aCount; ++id) {
    if (zvRoadDeleted(id)) {
      ASSERT_TRUE(aRoad.DeleteById(id)) << id;
      continue;
    }
    const TzvRoadRow changed = zvRoadFinalRow(id);
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    ASSERT_TRUE(aRoad.FindById(id, row, refNr)) << id;
    if (!(row == changed)) aRoad.Modify(refNr, row, changed);
  }
}

// Both indices of aRoad's table hold exactly aRows ("" when they do).
std::string CheckBothIndices(TzvStorageRoad& aRoad, const std::vector<TzvRoadRow>& aRows) {
  return zvRoadCheckScan(aRoad, TzvRoadIndex::riById, true, aRows) +
         zvRoadCheckScan(aRoad, TzvRoadIndex::riByName, false, aRows);
}

TEST(CacheHitSessionsTest, ABulkChangeTakesTheCommittedImagesOverWhileOtherSessionsStillReadTheCommittedRows) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrBulkSessions");
  TzvStorageRoad writer(folder.Path(), 16);
  LoadRows(writer, kBulkRows);
  TzvHitReader reader(writer, folder.Path());
  TzvHitReader snapshot(writer, folder.Path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(snapshot.Context()->TransactionStart(false, true), 0);
  EXPECT_EQ(snapshot.Amount(1), InsertedAmount(1));

  const int64_t taken = zvsrFirstCopiesTaken();
  writer.Begin();
  ApplySmokeChanges(writer, kBulkRows);
  // Data blocks and the leaves of both indices gave their committed memory to the copies.
  EXPECT_GT(zvsrFirstCopiesTaken() - taken, 100);
  // The other session, outside a transaction and in its snapshot, reads the committed rows from the file again.
  EXPECT_EQ(reader.Mismatches(kBulkRows, InsertedAmount), 0);
  EXPECT_EQ(snapshot.Mismatches(kBulkRows, InsertedAmount), 0);
  writer.Commit();
  EXPECT_EQ(reader.Mismatches(kBulkRows, FinalAmount), 0);
  // The snapshot taken before the change keeps its rows until it ends; the old images were read back for it.
  EXPECT_EQ(snapshot.Mismatches(kBulkRows, InsertedAmount), 0);
  EXPECT_EQ(snapshot.Context()->TransactionCommit(), 0);
  EXPECT_EQ(snapshot.Mismatches(kBulkRows, FinalAmount), 0);
  EXPECT_EQ(CheckBothIndices(writer, zvRoadFinalRows(kBulkRows)), "");
}

TEST(CacheHitSessionsTest, ARolledBackBulkChangeLeavesEveryCommittedRowInBothIndicesAndTheNextOneCommitsWhole) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrBulkRollback");
  {
    TzvStorageRoad writer(folder.Path(), 16);
    LoadRows(writer, kBulkRows);
    TzvHitReader reader(writer, folder.Path());
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int64_t taken = zvsrFirstCopiesTaken();
    writer.Begin();
    ApplySmokeChanges(writer, kBulkRows);
    for (int32_t id = kBulkRows + 1; id <= kBulkRows + 2000; ++id)
      writer.Insert(zvRoadInsertedRow(id));
    EXPECT_GT(zvsrFirstCopiesTaken() - taken, 100);
    EXPECT_EQ(reader.Mismatches(kBulkRows, InsertedAmount), 0);
    writer.Rollback();
    // Every image the copies took is read from the file again: the rows as committed, through both indices.
    EXPECT_EQ(CheckBothIndices(writer, InsertedRows(kBulkRows)), "");
    EXPECT_EQ(reader.Mismatches(kBulkRows, InsertedAmount), 0);
    EXPECT_EQ(reader.Amount(kBulkRows + 1), -1);

    writer.Begin();
    ApplySmokeChanges(writer, kBulkRows);
    writer.Commit();
    EXPECT_EQ(CheckBothIndices(writer, zvRoadFinalRows(kBulkRows)), "");
    EXPECT_EQ(reader.Mismatches(kBulkRows, FinalAmount), 0);
  }
  // And on disk: a new engine reads the committed change from the files.
  TzvStorageRoad reopened(folder.Path(), 16);
  reopened.OpenTable();
  EXPECT_EQ(CheckBothIndices(reopened, zvRoadFinalRows(kBulkRows)), "");
}

// Rows 1 .. aCount after deleting all but every eighth: leaves fall below their fill and merge with their
// neighbours, which the deletion read before it changes them.
bool KeptBySparseDelete(int32_t aId) {
  return aId % 8 == 0;
}
std::vector<TzvRoadRow> SparseDeleteRows(int32_t aCount) {
  std::vector<TzvRoadRow> rows;
  for (int32_t id = 1; id <= aCount; ++id)
    if (KeptBySparseDelete(id)) rows.push_back(zvRoadInsertedRow(id));
  return rows;
}
int64_t SparseDeleteAmount(int32_t aId) {
  return KeptBySparseDelete(aId) ? InsertedAmount(aId) : -1;
}

TEST(CacheHitSessionsTest, ABulkDeleteThatMergesLeavesTakesEveryChangedImageOverAndARollbackRestoresEveryByte) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrBulkMerge");
  TzvStorageRoad writer(folder.Path(), 16);
  LoadRows(writer, kBulkRows);
  TzvHitReader reader(writer, folder.Path());
  TzvHitReader snapshot(writer, folder.Path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_EQ(snapshot.Context()->TransactionStart(false, true), 0);
  EXPECT_EQ(snapshot.Amount(kBulkRows), InsertedAmount(kBulkRows));
  const std::map<std::string, std::string> committed = zvTestFolderFiles(folder.Path());

  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const int64_t taken = zvsrFirstCopiesTaken();
    writer.Begin();
    for (int32_t id = 1; id <= kBulkRows; ++id)
      if (!KeptBySparseDelete(id)) {
        ASSERT_TRUE(writer.DeleteById(id)) << id;
      }
    // Every block changed after the first `bulk` of the transaction (those include the files' header blocks) gave
    // its committed memory to its copy, also the parents the deletion had read on its way to a merge before it took
    // them for writing.
    const uint32_t bulk = zvsrSetBulkChangeBlocks(0);
    zvsrSetBulkChangeBlocks(bulk);
    const int64_t changed = writer.ReadTrans()->btBlockCount;
    EXPECT_GT(changed, 200);
    EXPECT_EQ(zvsrFirstCopiesTaken() - taken, changed - bulk);
    // The other session and the snapshot read the committed rows meanwhile; the table's files are as committed.
    EXPECT_EQ(reader.Mismatches(kBulkRows, InsertedAmount), 0);
    EXPECT_EQ(snapshot.Mismatches(kBulkRows, InsertedAmount), 0);
    EXPECT_TRUE(zvTestFolderFiles(folder.Path()) == committed);
    if (!commit) {
      writer.Rollback();
      // Not a byte of the rolled-back change reached the files, and the images read again are the committed ones.
      EXPECT_TRUE(zvTestFolderFiles(folder.Path()) == committed);
      EXPECT_EQ(CheckBothIndices(writer, InsertedRows(kBulkRows)), "");
      EXPECT_EQ(reader.Mismatches(kBulkRows, InsertedAmount), 0);
      continue;
    }
    writer.Commit();
    EXPECT_EQ(CheckBothIndices(writer, SparseDeleteRows(kBulkRows)), "");
    EXPECT_EQ(reader.Mismatches(kBulkRows, SparseDeleteAmount), 0);
    // The snapshot that joined before the change still reads the old images until it ends.
    EXPECT_EQ(snapshot.Mismatches(kBulkRows, InsertedAmount), 0);
    EXPECT_EQ(snapshot.Context()->TransactionCommit(), 0);
    EXPECT_EQ(snapshot.Mismatches(kBulkRows, SparseDeleteAmount), 0);
  }
}

TEST(CacheHitSessionsTest, ABulkChangeLargerThanTheCacheSpillsTheTakenImagesAndRollsBackOrCommitsWhole) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrBulkSpill");
  TzvTestTempFolder temp("zvsrBulkSpillTemp");
  constexpr int32_t kRows = 20000; // data and index blocks several times the 1 MB cache
  TzvStorageRoad writer(folder.Path(), 1, 64, temp.Path());
  LoadRows(writer, kRows);
  TzvHitReader reader(writer, folder.Path());
  ASSERT_FALSE(::testing::Test::HasFailure());
  TzvBaseTempStorage* store = writer.Engine()->BufferManager()->bmTempStore;
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const int64_t taken = zvsrFirstCopiesTaken();
    writer.Begin();
    ApplySmokeChanges(writer, kRows);
    EXPECT_GT(zvsrFirstCopiesTaken() - taken, 300);
    // Changed blocks left the cache while the transaction ran: their copies went to the temporary storage.
    EXPECT_GT(store->GetInUse(), 1024 * 1024) << "nothing spilled";
    EXPECT_EQ(reader.Mismatches(kRows, InsertedAmount), 0);
    if (commit)
      writer.Commit();
    else
      writer.Rollback();
    EXPECT_EQ(CheckBothIndices(writer, commit ? zvRoadFinalRows(kRows) : InsertedRows(kRows)), "");
    EXPECT_EQ(reader.Mismatches(kRows, commit ? FinalAmount : InsertedAmount), 0);
  }
}

} // namespace
