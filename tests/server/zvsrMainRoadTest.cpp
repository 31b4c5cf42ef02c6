// The storage main road against a model: a server table on real files with a unique Int32 index, a WideString(20)
// index with duplicates and a FmtBCD(18,4) field takes random inserts, modifies, deletes and rolled-back
// transactions; the table must agree with the model through both indices both ways, lookups and counts, and again
// after it is reopened by a new engine (an empty cache).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvsdFmtBcd.h"

namespace {

struct TModelEntry {
  TzvRoadRow Row;
  TzvRefNr RefNr = 0;
};
using TModel = std::map<int32_t, TModelEntry>;

class MainRoadTest : public ::testing::Test {
protected:
  MainRoadTest() : Folder("zvsrRoad") { zvsdFmtBcdInitialize(); }

  void Reopen() {
    Road.reset();
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    Road->OpenTable();
  }

  // The table agrees with aModel: counts, every ID in 1..aMaxId, both indices both ways, the first record of each
  // name.
  void ExpectAgrees(const TModel& aModel, int32_t aMaxId) {
    std::vector<TzvRoadRow> rows;
    std::map<std::u16string, int32_t> names;
    for (const auto& [id, entry] : aModel) {
      rows.push_back(entry.Row);
      ++names[entry.Row.Name];
    }
    EXPECT_EQ(Road->RecordCount(), rows.size());
    EXPECT_EQ(Road->KeyCount(TzvRoadIndex::riById), rows.size());
    EXPECT_EQ(Road->KeyCount(TzvRoadIndex::riByName), rows.size());
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    for (int32_t id = 1; id <= aMaxId; ++id) {
      const auto it = aModel.find(id);
      ASSERT_EQ(Road->FindById(id, row, refNr), it != aModel.end()) << "ID " << id;
      if (it != aModel.end()) {
        EXPECT_EQ(row, it->second.Row) << "ID " << id;
        EXPECT_EQ(refNr, it->second.RefNr) << "ID " << id;
      }
    }
    for (TzvRoadIndex index : {TzvRoadIndex::riById, TzvRoadIndex::riByName})
      for (bool forward : {true, false}) EXPECT_EQ(zvRoadCheckScan(*Road, index, forward, rows), "");
    for (const auto& [name, count] : names) {
      ASSERT_TRUE(Road->FindFirstByName(name, row, refNr));
      EXPECT_EQ(row.Name, name);
    }
    EXPECT_FALSE(Road->FindFirstByName(u"No such name", row, refNr));
  }

  TzvTestTempFolder Folder;
  std::unique_ptr<TzvStorageRoad> Road = std::make_unique<TzvStorageRoad>(Folder.Path());
};

// The model run: random inserts, modifies (some moving the ID), deletes and rolled-back transactions, checked every
// ten transactions and once more after a cold reopen.
void zvRunMainRoadModel(std::unique_ptr<TzvStorageRoad>& Road, const std::function<void()>& aReopen,
                        const std::function<void(const TModel&, int32_t)>& ExpectAgrees) {
  constexpr int32_t cMaxId = 3000;
  Road->CreateTable();
  std::mt19937 random(7);
  const auto pick = [&](int32_t aLow, int32_t aHigh) { return std::uniform_int_distribution<int32_t>(aLow, aHigh)(random); };
  const auto randomRow = [&](int32_t aId) {
    // Few names, so that the duplicates index holds long runs of equal keys; some at the full 20 characters.
    std::string name = pick(0, 9) == 0 ? std::string(20, static_cast<char>('A' + pick(0, 3))) : "N" + std::to_string(pick(0, 40));
    const int64_t amount = static_cast<int64_t>(pick(-2000000000, 2000000000)) * pick(1, 400000000);
    return TzvRoadRow{aId, std::u16string(name.begin(), name.end()), amount};
  };
  TModel model;
  int refused = 0;
  for (int trans = 0; trans < 40; ++trans) {
    TModel working = model;
    Road->Begin();
    for (int op = 0; op < 250; ++op) {
      const int kind = pick(0, 9);
      const int32_t id = pick(1, cMaxId);
      auto it = working.find(id);
      if (kind < 5 || working.empty()) {
        const TzvRoadRow row = randomRow(id);
        if (it != working.end()) {
          // A taken ID: 9729, and nothing of the record stays behind.
          try {
            Road->Insert(row);
            ADD_FAILURE() << "duplicate ID " << id << " was inserted";
          } catch (const EzvStorageRoad& e) {
            EXPECT_EQ(e.Code, zvrcKeyViolation) << e.what();
            ++refused;
          }
          continue;
        }
        working[id] = {row, Road->Insert(row)};
        continue;
      }
      if (it == working.end()) it = working.lower_bound(id);
      if (it == working.end()) it = working.begin();
      if (kind < 8) {
        // Modify: a new name and amount, now and then a new ID too.
        const int32_t newId = pick(0, 3) == 0 ? pick(1, cMaxId) : it->first;
        const TzvRoadRow changed = randomRow(newId);
        if (newId != it->first && working.count(newId) != 0) {
          try {
            Road->Modify(it->second.RefNr, it->second.Row, changed);
            ADD_FAILURE() << "ID " << it->first << " was moved onto the taken ID " << newId;
          } catch (const EzvStorageRoad& e) {
            EXPECT_EQ(e.Code, zvrcKeyViolation) << e.what();
            ++refused;
          }
          continue;
        }
        const TzvRefNr refNr = it->second.RefNr;
        Road->Modify(refNr, it->second.Row, changed);
        working.erase(it);
        working[newId] = {changed, refNr};
      } else {
        Road->Delete(it->second.RefNr, it->second.Row);
        working.erase(it);
      }
    }
    if (pick(0, 4) == 0) {
      Road->Rollback();
    } else {
      Road->Commit();
      model = std::move(working);
    }
    if (trans % 10 == 9) ExpectAgrees(model, cMaxId);
  }
  EXPECT_GT(refused, 0);
  ExpectAgrees(model, cMaxId);
  aReopen();
  ExpectAgrees(model, cMaxId);
}

TEST_F(MainRoadTest, RandomChangesAndRollbacksAgreeWithAModelBeforeAndAfterReopening) {
  zvRunMainRoadModel(Road, [this] { Reopen(); }, [this](const TModel& m, int32_t n) { ExpectAgrees(m, n); });
}

// The same run with a keyless "ByName" index: every key of that index is rebuilt from its record.
TEST_F(MainRoadTest, TheModelRunHoldsWithAKeylessNameIndex) {
  Road->SetNameIndexEngine(u"KeylessBStarTree");
  zvRunMainRoadModel(Road, [this] { Reopen(); }, [this](const TModel& m, int32_t n) { ExpectAgrees(m, n); });
}

TEST_F(MainRoadTest, FieldValuesAtTheirLimitsComeBackAfterReopening) {
  Road->CreateTable();
  const std::vector<TzvRoadRow> rows = {
      {1, u"", 0},
      {-2147483647 - 1, u"Lowest ID", -1},
      {2147483647, u"Highest ID", 1},
      {7, u"Twenty characters ok", 999999999999999999},
      {8, u"\u00e4\u00f6\u00fc \u4e2d\u6587 \U0001F600", -999999999999999999},
  };
  Road->Begin();
  TModel model;
  for (const TzvRoadRow& row : rows) model[row.Id] = {row, Road->Insert(row)};
  Road->Commit();
  for (bool reopened : {false, true}) {
    if (reopened) Reopen();
    SCOPED_TRACE(reopened ? "reopened" : "in cache");
    for (const TzvRoadRow& expected : rows) {
      TzvRoadRow row;
      TzvRefNr refNr = 0;
      ASSERT_TRUE(Road->FindById(expected.Id, row, refNr)) << expected.Id;
      EXPECT_EQ(row, expected);
    }
    std::vector<TzvRoadRow> all;
    for (const auto& [id, entry] : model) all.push_back(entry.Row);
    EXPECT_EQ(zvRoadCheckScan(*Road, TzvRoadIndex::riById, true, all), "");
    EXPECT_EQ(zvRoadCheckScan(*Road, TzvRoadIndex::riById, false, all), "");
  }
}

} // namespace

namespace {

TEST_F(MainRoadTest, AChangeNamingAnotherRecordNumberChangesNothingAndTheRestCommits) {
  Road->CreateTable();
  Road->Begin();
  const TzvRoadRow kept{1, u"Kept", 100};
  const TzvRefNr refNr = Road->Insert(kept);
  const TzvRoadRow other{2, u"Other", 200};
  const TzvRefNr otherRefNr = Road->Insert(other);
  Road->Commit();
  // A delete and a modify that name the record by a RefNr it does not have: refused, nothing changes.
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"delete", [&] { Road->Delete(refNr + 1000, kept); }},
      {"modify", [&] { Road->Modify(refNr + 1000, kept, {1, u"Changed", 5}); }},
  };
  TModel model;
  model[1] = {kept, refNr};
  model[2] = {other, otherRefNr};
  int32_t nextId = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Road->Begin();
    const TzvRoadRow added{nextId, u"Added", nextId};
    model[nextId] = {added, Road->Insert(added)};
    EXPECT_THROW(c.change(), EzvStorageRoad);
    Road->Commit();
    Reopen();
    ExpectAgrees(model, nextId + 1);
    ++nextId;
  }
}

} // namespace
