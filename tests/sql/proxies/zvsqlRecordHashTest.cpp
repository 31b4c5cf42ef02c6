// The join's set of row combinations on real result tables: membership by the tables' current record ids, the
// bucket a key lands in, growth through the prime table and past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zvllConst.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlProxyFixture.h"
#include "zvsqlRecordHash.h"

namespace {

// Reaches the growth step directly, at a position the test chooses.
class SeamRecordHash : public TzvNRecordHash {
public:
  // Sets only the position in the prime table and leaves the bucket count alone, so Grow works
  // from the real count and the forced position. With 16843 buckets and position 15 it takes the
  // path past the last prime without millions of entries.
  void GrowAt(int32_t aIndex) {
    bhtHashSizeIndex = aIndex;
    Grow();
  }
};

class RecordHashTest : public SqlProxyFixture {
public:
  // A result table of aRows rows with one Int32 column.
  SqlTableRef Rows(int32_t aRows) {
    TzvSqlFieldDefList defs;
    defs.AddField(u"N", u"", TzvFieldType::zvtInt32, 0, 0, 0, 0, false, TzvSqlDefaultType::dtNull,
                  TzvVariant::Null(), false, nullptr, nullptr, nullptr);
    SqlTableRef table(Proxy()->CreateTemporaryTableWithoutIndex(nullptr, defs));
    // The rows are posted in one batch, which must be ended before the table is handed out.
    table->BeginBatchPostMode();
    for (int32_t i = 0; i < aRows; ++i) {
      table->Insert();
      // The numbers only make the rows distinct; the hash works with record ids, not with this
      // column.
      table->FieldC(0)->SetValue(TzvVariant(i));
      EXPECT_EQ(table->Post(false), 0);
    }
    table->EndBatchPostMode(false);
    return table;
  }
  TzvSqlDatabaseProxy* Proxy() {
    // Created on first use and then shared, so all tables of one test belong to the same database
    // proxy.
    if (FProxy == nullptr) FProxy = NewProxy();
    return FProxy;
  }

private:
  TzvSqlDatabaseProxy* FProxy = nullptr;
};

// Each 64-bit id is folded to its low half XOR its high half; the running hash is rotated left by
// one bit before the next id is XORed in. For {1, 1, 1} that gives 1, then 2 ^ 1 = 3, then 6 ^ 1 =
// 7. The rotation is what makes the order of the tables count.
TEST(RecordHashKeys, FoldAndRotateGoldenValues) {
  struct Case {
    const char* What;
    std::vector<TzvRefNr> Key;
    uint32_t Hash;
  };
  const Case cases[] = {
      {"low only", {5}, 5},
      {"low XOR high", {0x0000000100000002}, 3},
      {"all bits set folds to zero", {-1}, 0},
      {"three ones", {1, 1, 1}, 7},
      // 0x80000001 rotated is 3; 3 ^ 5 = 6; 6 rotated is 12; 12 ^ (0x10 ^ 1) = 29.
      {"rotation carries the top bit round", {TzvRefNr(0x8000000100000000ull), 5, 0x0000001000000001}, 29},
      {"order matters", {0x0000001000000001, 5, TzvRefNr(0x8000000100000000ull)}, (((0x11u << 1) ^ 5u) << 1) ^ 0x80000001u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(TzvNRecordHash::HashKey(c.Key.data(), static_cast<int32_t>(c.Key.size())), c.Hash);
  }
}

TEST(RecordHashKeys, BucketCountsGrowThroughThePrimesThenDouble) {
  struct Case {
    int32_t Index;
    uint32_t Count;
    uint32_t Grown;
    int32_t IndexAfter;
  };
  // At position 15 the count becomes 2n + 1, or 2n + 3 if that is divisible by 3: 2 x 16843 + 1 =
  // 33687 = 3 x 11229, so 33689 is used. The result need not be prime, as 4315175 ends in 5.
  const Case cases[] = {
      {8, 16843, 33703, 9},       {14, 1078787, 2157587, 15}, {15, 2157587, 4315175, 15},
      {15, 16843, 33689, 15}, // 33687 is a multiple of 3
      {15, 33689, 67379, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Count);
    // A local copy, because the call advances the position it is given.
    int32_t index = c.Index;
    EXPECT_EQ(TzvNRecordHash::GrownBucketCount(index, c.Count), c.Grown);
    EXPECT_EQ(index, c.IndexAfter);
  }
}

TEST_F(RecordHashTest, OneTableKeysLandInTheirFoldedBucket) {
  SqlTableRef t = Rows(5);
  TzvNRecordHash hash;
  hash.AddTable(t.get());
  EXPECT_EQ(hash.BucketCount(), 16843u);
  EXPECT_FALSE(hash.AtMin());
  EXPECT_EQ(hash.HashSizeIndex(), 8);

  ASSERT_TRUE(t->First());
  ASSERT_TRUE(t->Next());
  EXPECT_FALSE(hash.Exists());
  // Added twice on the same row: the second call must find the entry and change nothing.
  hash.Add();
  hash.Add();
  EXPECT_EQ(hash.Count(), 1);
  EXPECT_TRUE(hash.Exists());

  const auto id = static_cast<uint64_t>(t->GetCurrentRecordID());
  // Works out the bucket independently of the class: fold the id, then take the remainder by the
  // bucket count.
  const uint32_t bucket = (static_cast<uint32_t>(id) ^ static_cast<uint32_t>(id >> 32)) % 16843u;
  const TzvNRecordHashNode* node = hash.Bucket(bucket);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->hnKey[0], t->GetCurrentRecordID());
  // Eight bytes for the single record id; the three-table test expects 24 for its three.
  EXPECT_EQ(node->hnValue, 8);
  EXPECT_EQ(node->hnNext, nullptr);

  // Every other row is absent.
  int32_t present = 0;
  for (bool ok = t->First(); ok; ok = t->Next()) present += hash.Exists() ? 1 : 0;
  EXPECT_EQ(present, 1);
}

TEST_F(RecordHashTest, ThreeTablesMatchOnlyTheWholeCombination) {
  SqlTableRef a = Rows(3), b = Rows(3), c = Rows(3);
  TzvNRecordHash hash;
  for (TzvSqlTableProxy* t : {a.get(), b.get(), c.get()}) hash.AddTable(t);
  EXPECT_EQ(hash.EntrySlots(), 3);
  ASSERT_TRUE(a->First() && b->First() && c->First());
  // Moves one table on, so the stored combination is not simply the first row of each.
  ASSERT_TRUE(b->Next());
  hash.Add();
  hash.Add();
  EXPECT_EQ(hash.Count(), 1);
  EXPECT_TRUE(hash.Exists());

  // The ids must stand in the order of the AddTable calls, since the hash depends on order.
  const TzvRefNr key[3] = {a->GetCurrentRecordID(), b->GetCurrentRecordID(), c->GetCurrentRecordID()};
  const TzvNRecordHashNode* node = hash.Bucket(TzvNRecordHash::HashKey(key, 3) % 16843u);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->hnValue, 24);

  // Moving any one table away (and back) changes the answer.
  for (TzvSqlTableProxy* t : {a.get(), b.get(), c.get()}) {
    const TzvRefNr before = t->GetCurrentRecordID();
    // Prior is tried only if there is no next row.
    ASSERT_TRUE(t->Next() || t->Prior());
    ASSERT_NE(t->GetCurrentRecordID(), before);
    EXPECT_FALSE(hash.Exists());
    // Goes back by id, so the next table is tested against the stored combination again.
    ASSERT_EQ(t->GetRecordByID(before, TzvLockType::zvltNoLock), 0);
    EXPECT_TRUE(hash.Exists());
  }

  // All 27 combinations: one present.
  int32_t present = 0;
  for (bool x = a->First(); x; x = a->Next())
    for (bool y = b->First(); y; y = b->Next())
      for (bool z = c->First(); z; z = c->Next()) present += hash.Exists() ? 1 : 0;
  EXPECT_EQ(present, 1);
}

TEST_F(RecordHashTest, TheEntryPastFourPerBucketGrowsTheListAndKeepsEveryEntry) {
  // 260 x 260 combinations of two tables: more than the 4 x 16843 + 1 entries that make the list grow.
  SqlTableRef a = Rows(260), b = Rows(260);
  TzvNRecordHash hash;
  hash.AddTable(a.get());
  hash.AddTable(b.get());
  // 67373 entries out of 67600 possible combinations, which leaves 227 that must be reported
  // absent.
  constexpr int32_t cGrowAt = 4 * 16843 + 1;
  int32_t added = 0;
  for (bool x = a->First(); x && added < cGrowAt; x = a->Next())
    for (bool y = b->First(); y && added < cGrowAt; y = b->Next()) {
      hash.Add();
      ++added;
      // With 67372 entries, exactly four per bucket, the list must not have grown yet.
      if (added == cGrowAt - 1) {
        ASSERT_EQ(hash.BucketCount(), 16843u);
      }
    }
  ASSERT_EQ(added, cGrowAt);
  EXPECT_EQ(hash.Count(), cGrowAt);
  EXPECT_EQ(hash.BucketCount(), 33703u);
  EXPECT_EQ(hash.HashSizeIndex(), 9);
  EXPECT_FALSE(hash.AtMin());

  int32_t found = 0, seen = 0;
  for (bool x = a->First(); x; x = a->Next())
    for (bool y = b->First(); y; y = b->Next()) {
      // Both walks visit the combinations in the same order, so the first 67373 seen are exactly
      // those added.
      if (seen++ < cGrowAt) found += hash.Exists() ? 1 : 0;
      else EXPECT_FALSE(hash.Exists());
    }
  EXPECT_EQ(found, cGrowAt);
}

TEST_F(RecordHashTest, GrowingPastTheLastPrimeKeepsEveryEntry) {
  SqlTableRef t = Rows(50);
  SeamRecordHash hash;
  hash.AddTable(t.get());
  for (bool ok = t->First(); ok; ok = t->Next()) hash.Add();
  // The first growth goes from 16843 to 33689 buckets, the second to 2 x 33689 + 1 = 67379. All 50
  // entries have to be found again after being spread anew twice.
  hash.GrowAt(15);
  EXPECT_EQ(hash.BucketCount(), 33689u);
  hash.GrowAt(15);
  EXPECT_EQ(hash.BucketCount(), 67379u);
  EXPECT_EQ(hash.HashSizeIndex(), 15);
  EXPECT_EQ(hash.Count(), 50);
  int32_t found = 0;
  for (bool ok = t->First(); ok; ok = t->Next()) found += hash.Exists() ? 1 : 0;
  EXPECT_EQ(found, 50);
}

TEST_F(RecordHashTest, TheSetCountsAgainstTheStatementMemoryCapAndStaysWholeWhenRefused) {
  // 300 x 300 combinations would take about 4 MB; the statement may hold 1 MB.
  SqlTableRef a = Rows(300), b = Rows(300);
  TzvSqlMemoryBudget budget(1024 * 1024);
  {
    // Opened after the tables are filled and declared before the hash, so the hash is destroyed
    // while the scope is still active.
    TzvSqlMemoryBudgetScope scope(budget);
    TzvNRecordHash hash;
    hash.AddTable(a.get());
    hash.AddTable(b.get());
    int32_t added = 0;
    TzvResult code = 0;
    try {
      for (bool x = a->First(); x; x = a->Next())
        for (bool y = b->First(); y; y = b->Next()) {
          hash.Add();
          // Reached only when Add returns, so the refused combination is not counted.
          ++added;
        }
    } catch (const EzvBaseException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, zvrcInsufficientMemory);
    EXPECT_GT(added, 1000);
    EXPECT_LT(added, 300 * 300);
    EXPECT_EQ(hash.Count(), added) << "the refused entry was not linked";
    EXPECT_LE(budget.Peak(), budget.Limit());
    EXPECT_GT(budget.Used(), 0u);
    // Every entry stored before the refusal is still found.
    int32_t found = 0, seen = 0;
    // Repeats the order of the adding loops and stops after as many combinations as were stored.
    for (bool x = a->First(); x && seen < added; x = a->Next())
      for (bool y = b->First(); y && seen < added; y = b->Next(), ++seen) found += hash.Exists() ? 1 : 0;
    EXPECT_EQ(found, added);
  }
  EXPECT_EQ(budget.Used(), 0u) << "a freed set gives its bytes back";
}

} // namespace
