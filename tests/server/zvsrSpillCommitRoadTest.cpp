// A transaction several times the block cache, through the server engine: its copies spill to the temporary storage
// and its commit (plain and fail-safe) writes them back from there, within the cache's memory; the table reads back
// whole after a reopen.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsdFmtBcd.h"
#include "zvsrBufferManager.h"
#include "zvsrServerEngine.h"

namespace {

constexpr int32_t kSpillRoadRows = 40000;

TEST(SpillCommitRoadTest, ATransactionSeveralTimesTheCacheCommitsWithinItAndReadsBackWhole) {
  zvsdFmtBcdInitialize();
  for (bool failSafe : {false, true}) {
    SCOPED_TRACE(failSafe ? "fail-safe" : "plain");
    TzvTestTempFolder folder("zvsrSpillRoad");
    TzvTestTempFolder temp("zvsrSpillRoadTemp");
    {
      TzvStorageRoad road(folder.Path(), 1, 64, temp.Path());
      road.SetFailSafe(failSafe);
      road.CreateTable();
      TzvBaseTempStorage* store = road.Engine()->BufferManager()->bmTempStore;
      road.Begin();
      for (int32_t id = 1; id <= kSpillRoadRows; ++id)
        road.Insert(zvRoadInsertedRow(id));
      // The transaction's copies reach well beyond the 1 MB cache.
      ASSERT_GT(store->GetInUse(), 2 * 1024 * 1024) << "the transaction did not spill";
      const int64_t resident = store->tsResidentBytes.load();
      const int64_t streamed = store->tsStreamedReads.load();
      store->ResetPeakResident();
      road.Commit();
      EXPECT_GT(store->tsStreamedReads.load() - streamed, 500);
      // A few header and index blocks beyond what was in memory, never the spilled write set.
      EXPECT_LE(store->tsPeakResidentBytes.load() - resident, 64 * 4096)
          << "the commit brought the spilled copies back into memory";
    }
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    EXPECT_EQ(road.RecordCount(), uint32_t(kSpillRoadRows));
    EXPECT_EQ(road.KeyCount(TzvRoadIndex::riByName), uint32_t(kSpillRoadRows));
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    for (int32_t id = 1; id <= kSpillRoadRows; ++id) {
      ASSERT_TRUE(road.FindById(id, row, refNr)) << "ID " << id;
      ASSERT_TRUE(row == zvRoadInsertedRow(id)) << "ID " << id;
    }
  }
}

// A fail-safe transaction that changes every record of a table several times the cache: the rollback journal takes
// each before-image from the file or the temporary storage, not into the cache, and the commit stays within it. An
// encrypted table too: its before-images go to the journal as the file holds them, its spilled images are encoded
// from the store's copy.
TEST(SpillCommitRoadTest, AFailSafeUpdateOfATableSeveralTimesTheCacheJournalsAndCommitsWithinIt) {
  zvsdFmtBcdInitialize();
  for (const TzvString& password : {TzvString(), TzvString(u"spill password")}) {
    SCOPED_TRACE(password.empty() ? "plain table" : "encrypted table");
    TzvTestTempFolder folder("zvsrSpillRoadUpd");
    TzvTestTempFolder temp("zvsrSpillRoadUpdTemp");
    {
      TzvStorageRoad road(folder.Path(), 1, 64, temp.Path());
      road.SetFailSafe(true);
      road.SetPassword(password);
      road.CreateTable();
      road.Begin();
      for (int32_t id = 1; id <= kSpillRoadRows; ++id)
        road.Insert(zvRoadInsertedRow(id));
      road.Commit();
      TzvBaseTempStorage* store = road.Engine()->BufferManager()->bmTempStore;
      road.Begin();
      for (int32_t id = 1; id <= kSpillRoadRows; ++id)
        ASSERT_TRUE(road.SetAmountById(id, int64_t(id) * 3 + 1)) << "ID " << id;
      ASSERT_GT(store->GetInUse(), 1024 * 1024) << "the transaction did not spill";
      const int64_t resident = store->tsResidentBytes.load();
      store->ResetPeakResident();
      road.Commit();
      EXPECT_LE(store->tsPeakResidentBytes.load() - resident, 64 * 4096)
          << "the commit brought before-images or spilled copies back into memory";
    }
    TzvStorageRoad road(folder.Path());
    road.SetPassword(password);
    road.OpenTable();
    EXPECT_EQ(road.RecordCount(), uint32_t(kSpillRoadRows));
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    for (int32_t id = 1; id <= kSpillRoadRows; ++id) {
      ASSERT_TRUE(road.FindById(id, row, refNr)) << "ID " << id;
      TzvRoadRow want = zvRoadInsertedRow(id);
      want.Amount = int64_t(id) * 3 + 1;
      ASSERT_TRUE(row == want) << "ID " << id;
    }
  }
}

// The road has a temporary store by default, sized by the engine from the cache budget: a transaction larger than
// the cache spills there and its commit stays within the cache. Asked for none, the engine has none and the copies
// stay in memory.
TEST(SpillCommitRoadTest, TheRoadSpillsToADefaultTemporaryStoreUnlessToldToRunWithout) {
  zvsdFmtBcdInitialize();
  constexpr int32_t rows = kSpillRoadRows / 2;
  for (const bool byDefault : {true, false}) {
    SCOPED_TRACE(byDefault ? "default store" : "no store");
    TzvTestTempFolder folder("zvsrSpillRoadDefault");
    auto road = byDefault ? std::make_unique<TzvStorageRoad>(folder.Path(), 1)
                          : std::make_unique<TzvStorageRoad>(folder.Path(), 1, 0);
    // 1 MB of cache: ten times that, unless the folder's free space allows less.
    if (byDefault) {
      EXPECT_GT(road->Engine()->EffectiveTempStoreSize(), 0);
      EXPECT_LE(road->Engine()->EffectiveTempStoreSize(), 10);
    } else {
      EXPECT_EQ(road->Engine()->EffectiveTempStoreSize(), 0);
    }
    road->CreateTable();
    TzvBufferManager* cache = road->Engine()->BufferManager();
    TzvBaseTempStorage* store = cache->bmTempStore;
    road->Begin();
    for (int32_t id = 1; id <= rows; ++id)
      road->Insert(zvRoadInsertedRow(id));
    if (byDefault) {
      EXPECT_GT(store->GetInUse(), 1024 * 1024) << "the transaction did not spill";
      EXPECT_LE(store->tsResidentBytes.load(), 2 * 1024 * 1024) << "the copies stayed in memory";
    } else {
      EXPECT_EQ(store->GetInUse(), 0);
      EXPECT_GT(store->tsResidentBytes.load(), 2 * 1024 * 1024) << "the copies left memory without a store";
    }
    road->Commit();
    EXPECT_EQ(road->RecordCount(), uint32_t(rows));
  }
}

} // namespace
