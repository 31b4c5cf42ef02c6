// The storage main road against a model: a server table on real files with a unique Int32 index, a WideString(20)
// index with duplicates and a FmtBCD(18,4) field takes random inserts, modifies, deletes and rolled-back
// transactions; the table must agree with the model through both indices both ways, lookups and counts, and again
// after it is reopened by a new engine (an empty cache).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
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

// ---- the notes table: records of variable length, compressed, on the road's session ----------------------------

#include "zvStorageNotes.h"

namespace {

struct TNotesModelEntry {
  TzvNoteRow Row;
  TzvRefNr RefNr = 0;
};
using TNotesModel = std::map<int32_t, TNotesModelEntry>;

// The notes table agrees with aModel: counts, every ID in 1..aMaxId with its RefNr, both indices both ways, the
// first note of each title.
void ExpectNotesAgree(TzvStorageNotes& aNotes, const TNotesModel& aModel, int32_t aMaxId) {
  std::vector<TzvNoteRow> rows;
  std::map<std::u16string, int32_t> titles;
  for (const auto& [id, entry] : aModel) {
    rows.push_back(entry.Row);
    ++titles[entry.Row.Title];
  }
  EXPECT_EQ(aNotes.RecordCount(), rows.size());
  EXPECT_EQ(aNotes.KeyCount(TzvNotesIndex::niById), rows.size());
  EXPECT_EQ(aNotes.KeyCount(TzvNotesIndex::niByTitle), rows.size());
  TzvNoteRow row;
  TzvRefNr refNr = 0;
  for (int32_t id = 1; id <= aMaxId; ++id) {
    const auto it = aModel.find(id);
    ASSERT_EQ(aNotes.FindById(id, row, refNr), it != aModel.end()) << "note " << id;
    if (it != aModel.end()) {
      EXPECT_EQ(row, it->second.Row) << "note " << id;
      EXPECT_EQ(refNr, it->second.RefNr) << "note " << id;
    }
  }
  for (TzvNotesIndex index : {TzvNotesIndex::niById, TzvNotesIndex::niByTitle})
    for (bool forward : {true, false}) EXPECT_EQ(zvNoteCheckScan(aNotes, index, forward, rows), "");
  for (const auto& [title, count] : titles) {
    ASSERT_TRUE(aNotes.FindFirstByTitle(title, row, refNr));
    EXPECT_EQ(row.Title, title);
  }
}

TEST_F(MainRoadTest, NotesThatGrowShrinkAndGoAgreeWithAModelBeforeAndAfterReopening) {
  constexpr int32_t cMaxId = 600;
  Road->CreateTable();
  auto notes = std::make_unique<TzvStorageNotes>(*Road);
  notes->CreateTable();
  std::mt19937 random(11);
  const auto pick = [&](int32_t aLow, int32_t aHigh) {
    return std::uniform_int_distribution<int32_t>(aLow, aHigh)(random);
  };
  const auto randomTitle = [&] {
    const std::string title = pick(0, 9) == 0 ? std::string(40, 'T') : "T" + std::to_string(pick(0, 15));
    return std::u16string(title.begin(), title.end());
  };
  // Lengths from empty (NULL) to the full field; most short, so that a block holds many and growth moves them.
  const auto randomLength = [&]() -> size_t {
    const int32_t kind = pick(0, 9);
    if (kind == 0) return 0;
    if (kind == 1) return TzvStorageNotes::cBodyChars;
    return static_cast<size_t>(pick(1, kind < 7 ? 120 : 1500));
  };
  TNotesModel model;
  int grown = 0;
  int shrunk = 0;
  int refused = 0;
  for (int trans = 0; trans < 30; ++trans) {
    TNotesModel working = model;
    Road->Begin();
    for (int op = 0; op < 120; ++op) {
      const int kind = pick(0, 9);
      const int32_t id = pick(1, cMaxId);
      auto it = working.find(id);
      if (kind < 4 || working.empty()) {
        const TzvNoteRow row{id, randomTitle(), zvNoteText(static_cast<uint32_t>(random()), randomLength())};
        if (it != working.end()) {
          try {
            notes->Insert(row);
            ADD_FAILURE() << "duplicate note " << id << " was inserted";
          } catch (const EzvStorageRoad& e) {
            EXPECT_EQ(e.Code, zvrcKeyViolation) << e.what();
            ++refused;
          }
          continue;
        }
        working[id] = {row, notes->Insert(row)};
        continue;
      }
      if (it == working.end()) it = working.lower_bound(id);
      if (it == working.end()) it = working.begin();
      if (kind < 9) {
        // The body grows (up to eight times, past its block) or shrinks (to nothing at times), the title now and
        // then; the RefNr stays whatever happens to the segment.
        TzvNoteRow changed = it->second.Row;
        const size_t length = changed.Body.size();
        if (pick(0, 1) == 0) {
          const size_t room = size_t(TzvStorageNotes::cBodyChars) - length;
          changed.Body += zvNoteText(static_cast<uint32_t>(random()),
                                     std::min<size_t>(length * size_t(pick(1, 7)) + 50, room));
          ++grown;
        } else {
          changed.Body.resize(pick(0, 2) == 0 ? 0 : length / 3);
          ++shrunk;
        }
        if (pick(0, 3) == 0) changed.Title = randomTitle();
        notes->Modify(it->second.RefNr, it->second.Row, changed);
        it->second.Row = changed;
      } else {
        notes->Delete(it->second.RefNr, it->second.Row);
        working.erase(it);
      }
    }
    if (pick(0, 3) == 0) {
      Road->Rollback();
    } else {
      Road->Commit();
      model = std::move(working);
    }
    if (trans % 10 == 9) ExpectNotesAgree(*notes, model, cMaxId);
  }
  EXPECT_GT(grown, 0);
  EXPECT_GT(shrunk, 0);
  EXPECT_GT(refused, 0);
  ExpectNotesAgree(*notes, model, cMaxId);
  // Cold: a new engine with an empty cache.
  notes.reset();
  Reopen();
  notes = std::make_unique<TzvStorageNotes>(*Road);
  notes->OpenTable();
  ExpectNotesAgree(*notes, model, cMaxId);
  // And changes after the reopen: every note grows to the full field, then half of them shrink back, then a
  // rollback of deleting them all.
  Road->Begin();
  for (auto& [id, entry] : model) {
    TzvNoteRow changed = entry.Row;
    changed.Body = zvNoteText(static_cast<uint32_t>(id), TzvStorageNotes::cBodyChars);
    notes->Modify(entry.RefNr, entry.Row, changed);
    entry.Row = changed;
  }
  Road->Commit();
  Road->Begin();
  for (auto& [id, entry] : model) {
    if (id % 2 != 0) continue;
    TzvNoteRow changed = entry.Row;
    changed.Body.resize(static_cast<size_t>(id % 7));
    notes->Modify(entry.RefNr, entry.Row, changed);
    entry.Row = changed;
  }
  Road->Commit();
  Road->Begin();
  for (auto& [id, entry] : model) notes->Delete(entry.RefNr, entry.Row);
  EXPECT_EQ(notes->RecordCount(), 0u);
  Road->Rollback();
  ExpectNotesAgree(*notes, model, cMaxId);
  notes.reset();
  Reopen();
  notes = std::make_unique<TzvStorageNotes>(*Road);
  notes->OpenTable();
  ExpectNotesAgree(*notes, model, cMaxId);
}

// Attachments rewritten, grown, appended to and cut in later transactions keep those changes after a cold reopen, on
// both BLOB engines (the BLOB handler holds a change in its cache copy until the record is posted); an attachment cut
// to 0 bytes reads as none.
TEST_F(MainRoadTest, AttachmentChangesInLaterTransactionsSurviveAReopenOnBothBlobEngines) {
  for (const char16_t* engine : {u"sw5zCbqklxo", u"zv1xSimple"}) {
    SCOPED_TRACE(std::string(engine, engine + std::char_traits<char16_t>::length(engine)).c_str());
    Road.reset();
    std::filesystem::remove_all(Folder.Path());
    std::filesystem::create_directories(Folder.Path());
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    Road->CreateTable();
    auto notes = std::make_unique<TzvStorageNotes>(*Road);
    notes->CreateTable(u"Smart", 0, engine);
    // Per note: the first attachment, then the second transaction's whole rewrite (or none), then an append.
    struct TCase {
      uint32_t First;
      int64_t Rewrite; // -1: kept
      uint32_t Append;
    };
    const TCase cases[] = {{100, 9000, 0}, {70000, 10, 0}, {4096, -1, 4096}, {300, 0, 0}, {5, 5, 70000}};
    std::vector<TzvRefNr> refs;
    std::vector<std::vector<uint8_t>> expected;
    Road->Begin();
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto id = static_cast<int32_t>(i + 1);
      refs.push_back(notes->Insert(zvNoteInsertedRow(id)));
      expected.push_back(zvNoteAttachment(id, cases[i].First));
      notes->SetAttachment(refs[i], zvNoteInsertedRow(id), expected[i]);
    }
    Road->Commit();
    Road->Begin();
    for (size_t i = 0; i < std::size(cases); ++i) {
      const auto id = static_cast<int32_t>(i + 1);
      if (cases[i].Rewrite >= 0) {
        expected[i] = zvNoteAttachment(id + 100, static_cast<uint32_t>(cases[i].Rewrite));
        notes->SetAttachment(refs[i], zvNoteInsertedRow(id), expected[i]);
      }
    }
    Road->Commit();
    Road->Begin();
    for (size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].Append == 0) continue;
      const auto id = static_cast<int32_t>(i + 1);
      const std::vector<uint8_t> more = zvNoteAttachment(id + 200, cases[i].Append);
      EXPECT_EQ(notes->AppendAttachment(refs[i], zvNoteInsertedRow(id), more.data(), cases[i].Append),
                expected[i].size() + more.size());
      expected[i].insert(expected[i].end(), more.begin(), more.end());
    }
    Road->Commit();
    notes.reset();
    Reopen();
    notes = std::make_unique<TzvStorageNotes>(*Road);
    notes->OpenTable();
    for (size_t i = 0; i < std::size(cases); ++i) {
      std::vector<uint8_t> data;
      const bool has = notes->Attachment(refs[i], zvNoteInsertedRow(static_cast<int32_t>(i + 1)), data);
      EXPECT_EQ(has, !expected[i].empty()) << "note " << i + 1;
      EXPECT_TRUE(data == expected[i]) << "note " << i + 1 << ": " << data.size() << " bytes, expected "
                                       << expected[i].size();
    }
  }
}

// Two sessions on the notes table, each with its own transaction context: one session's uncommitted growth, shrink,
// insert and delete stay invisible to the other until it commits, and a rolled-back change never shows.
TEST_F(MainRoadTest, NotesChangedInOneSessionShowInAnotherOnlyOnceCommitted) {
  Road->CreateTable();
  TzvStorageNotes first(*Road);
  first.CreateTable();
  TzvStorageNotes second(*Road, Folder.Path());
  second.OpenTable();
  TNotesModel model;
  Road->Begin();
  for (int32_t id = 1; id <= 40; ++id) {
    const TzvNoteRow row{id, u"Shared", zvNoteText(static_cast<uint32_t>(id), static_cast<size_t>(id * 3))};
    model[id] = {row, first.Insert(row)};
  }
  Road->Commit();
  ExpectNotesAgree(second, model, 45);

  // The first session grows note 5 past its block, shrinks note 6, deletes note 7 and inserts note 41.
  TNotesModel changed = model;
  Road->Begin();
  const auto modify = [&](int32_t aId, const std::u16string& aBody) {
    TNotesModelEntry& entry = changed[aId];
    TzvNoteRow row = entry.Row;
    row.Body = aBody;
    first.Modify(entry.RefNr, entry.Row, row);
    entry.Row = row;
  };
  modify(5, zvNoteText(99, TzvStorageNotes::cBodyChars));
  modify(6, u"");
  first.Delete(changed[7].RefNr, changed[7].Row);
  changed.erase(7);
  const TzvNoteRow added{41, u"Added", zvNoteText(41, 500)};
  changed[41] = {added, first.Insert(added)};
  ExpectNotesAgree(first, changed, 45);
  ExpectNotesAgree(second, model, 45);
  Road->Commit();
  model = changed;
  ExpectNotesAgree(second, model, 45);

  // The second session brings note 5 home again in a transaction of its own; rolled back first, then committed.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    TNotesModel next = model;
    second.Begin();
    TNotesModelEntry& entry = next[5];
    TzvNoteRow row = entry.Row;
    row.Body.resize(10);
    row.Title = u"Home";
    second.Modify(entry.RefNr, entry.Row, row);
    entry.Row = row;
    ExpectNotesAgree(second, next, 45);
    ExpectNotesAgree(first, model, 45);
    if (commit) {
      second.Commit();
      model = next;
    } else {
      second.Rollback();
    }
    ExpectNotesAgree(first, model, 45);
    ExpectNotesAgree(second, model, 45);
  }
}

// Two sessions take turns changing the notes, each in transactions of its own context, some rolled back: the heap's
// lists of free room follow whichever transaction allocated last, and a rollback in one session must leave the
// other's committed records and room intact. Both sessions agree with the model throughout, and after a cold reopen.
TEST_F(MainRoadTest, TwoSessionsTakingTurnsOnTheNotesAgreeWithAModel) {
  constexpr int32_t cMaxId = 300;
  Road->CreateTable();
  auto first = std::make_unique<TzvStorageNotes>(*Road);
  first->CreateTable();
  auto second = std::make_unique<TzvStorageNotes>(*Road, Folder.Path());
  second->OpenTable();
  std::mt19937 random(23);
  const auto pick = [&](int32_t aLow, int32_t aHigh) {
    return std::uniform_int_distribution<int32_t>(aLow, aHigh)(random);
  };
  const auto body = [&] {
    const int32_t kind = pick(0, 5);
    const size_t length = kind == 0 ? 0 : kind == 1 ? size_t(TzvStorageNotes::cBodyChars) : size_t(pick(1, 400));
    return zvNoteText(static_cast<uint32_t>(random()), length);
  };
  TNotesModel model;
  int rolledBack = 0;
  for (int round = 0; round < 40; ++round) {
    const bool useFirst = pick(0, 1) == 0;
    SCOPED_TRACE("round " + std::to_string(round) + (useFirst ? " in the road's session" : " in the second session"));
    TzvStorageNotes& notes = useFirst ? *first : *second;
    TzvStorageNotes& other = useFirst ? *second : *first;
    if (useFirst)
      Road->Begin();
    else
      second->Begin();
    TNotesModel working = model;
    for (int op = 0; op < 40; ++op) {
      const int32_t id = pick(1, cMaxId);
      auto it = working.find(id);
      if (it == working.end()) {
        const TzvNoteRow row{id, u"T" + std::u16string(1, char16_t(u'a' + id % 5)), body()};
        working[id] = {row, notes.Insert(row)};
      } else if (pick(0, 4) == 0) {
        notes.Delete(it->second.RefNr, it->second.Row);
        working.erase(it);
      } else {
        TzvNoteRow changed = it->second.Row;
        changed.Body = body();
        notes.Modify(it->second.RefNr, it->second.Row, changed);
        it->second.Row = changed;
      }
    }
    // The other session still sees the last committed state.
    if (round % 4 == 0) ExpectNotesAgree(other, model, cMaxId);
    const bool commit = pick(0, 2) != 0;
    if (useFirst)
      commit ? static_cast<void>(Road->Commit()) : Road->Rollback();
    else
      commit ? static_cast<void>(second->Commit()) : second->Rollback();
    if (commit)
      model = std::move(working);
    else
      ++rolledBack;
    if (round % 4 == 3) {
      ExpectNotesAgree(*first, model, cMaxId);
      ExpectNotesAgree(*second, model, cMaxId);
    }
  }
  EXPECT_GT(rolledBack, 0);
  ExpectNotesAgree(*first, model, cMaxId);
  ExpectNotesAgree(*second, model, cMaxId);
  second.reset();
  first.reset();
  Reopen();
  first = std::make_unique<TzvStorageNotes>(*Road);
  first->OpenTable();
  ExpectNotesAgree(*first, model, cMaxId);
}

} // namespace

#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvseSortEngineMerge.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTestUtils.h"
#include "zvsrTestDoubles.h"
#include "zvseBstarBlockStore.h"
#include "zvseBstarBulkBuilder.h"
#include "zvllStringList.h"
#include "zvsrBufferManager.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseTreeChecker.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerBaseCursor.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTransContext.h"

// An index added to a filled table is filled from the records and lives on in the files; dropping it again leaves the table as it
// was; both survive reopening, and the table agrees with its model throughout.
TEST_F(MainRoadTest, AnIndexAddedToAFilledTableAndDroppedAgainSurvivesReopening) {
  Road->CreateTable();
  TModel model;
  std::mt19937 random(11);
  Road->Begin();
  for (int32_t id = 1; id <= 2000; ++id) {
    const std::string name = "N" + std::to_string(random() % 50);
    const TzvRoadRow row{id, std::u16string(name.begin(), name.end()), int64_t(random() % 100000) * 10000};
    model[id] = {row, Road->Insert(row)};
  }
  Road->Commit();
  const int32_t indices = Road->Table()->IndicesEngine()->IndexCount();
  zvSetTimeout(0, true);

  TzvServerDataDict scratch;
  scratch.Assign(Road->Table()->Dictionary());
  scratch.ForceOffReadOnly();
  TzvIndexDescriptor* byAmount = scratch.IndicesDescriptor()->AddIndex(u"ByAmount", 0, TzvIndexDups::idAll);
  static_cast<TzvCompKeyDescriptor*>(byAmount->KeyDescriptor())->Add(u"Amount");
  ASSERT_EQ(Road->Cursor(TzvRoadIndex::riById)->stcAddIndex(byAmount, false), 0);
  EXPECT_EQ(Road->Table()->IndicesEngine()->IndexCount(), indices + 1);
  auto amountKeys = [&] {
    uint32_t keys = 0;
    Road->Table()->IndicesEngine()->biseGetIndex(indices)->GetKeyCount(nullptr, keys);
    return keys;
  };
  EXPECT_EQ(amountKeys(), 2000u);
  ExpectAgrees(model, 2000);
  Reopen();
  ASSERT_EQ(Road->Table()->IndicesEngine()->IndexCount(), indices + 1);
  EXPECT_EQ(amountKeys(), 2000u);
  EXPECT_GE(Road->Table()->Dictionary()->IndicesDescriptor()->GetIndexFromName(u"ByAmount"), 0);
  ExpectAgrees(model, 2000);

  zvSetTimeout(0, true);
  ASSERT_EQ(Road->Cursor(TzvRoadIndex::riById)->stcDropIndex(u"ByAmount", -1), 0);
  EXPECT_EQ(Road->Table()->IndicesEngine()->IndexCount(), indices);
  Reopen();
  EXPECT_EQ(Road->Table()->IndicesEngine()->IndexCount(), indices);
  EXPECT_LT(Road->Table()->Dictionary()->IndicesDescriptor()->GetIndexFromName(u"ByAmount"), 0);
  ExpectAgrees(model, 2000);
}

// The entries of one index of the road table in order, its header counts and the tree checker's verdict.
struct TAriIndexImage {
  std::vector<std::pair<std::vector<uint8_t>, TzvRefNr>> Entries;
  uint32_t Keys = 0;
  uint32_t Pages = 0;
  std::string Tree;
};

// Reads the index aName of the road's open table in a transaction of the road that is rolled back afterwards.
TAriIndexImage zvAriIndexImage(TzvStorageRoad& aRoad, const TzvString& aName) {
  TAriIndexImage image;
  TzvServerRootTable* table = aRoad.Table();
  const int32_t number = table->TableDescriptor()->IndicesDescriptor()->GetIndexFromName(aName);
  EXPECT_GE(number, 0);
  if (number < 0) return image;
  auto* index = dynamic_cast<TzvStaticKeyBstarTreeIndexEngine*>(table->IndicesEngine()->biseGetIndex(number));
  EXPECT_NE(index, nullptr) << "a static-key B*-tree index";
  if (index == nullptr) return image;
  aRoad.Begin();
  TzvBaseTransaction* trans = zvCurrentTransactionOf(aRoad.Context());
  TzvBaseIndexPath* path = index->CreateIndexPath();
  path->SetToBof();
  const uint32_t length = index->KeyEngine()->KeyLength();
  while (index->NextKey(trans, path, nullptr)) {
    const auto* key = static_cast<const uint8_t*>(path->Key);
    image.Entries.emplace_back(std::vector<uint8_t>(key, key + length), path->RefNr);
  }
  path->Free();
  TzvBaseIndexHeaderAccess* header = index->CreateIndexHeaderAccess(trans, false, false, 0, 0);
  TzvTreeCheckInput in;
  in.Layout = &index->Layout();
  in.IndexNumber = number;
  in.Root = zvBstarRoot(header);
  in.KeyCount = image.Keys = header->GetIndexKeyCount();
  in.PageCount = image.Pages = header->GetIndexPageCount();
  header->Free();
  in.CheckFill = false;
  // An insert-built tree that lost entries may keep a removed entry as a separator.
  in.ExactSeparators = false;
  std::map<uint32_t, std::vector<uint8_t>> blocks;
  in.Block = [&](uint32_t aNumber) -> const uint8_t* {
    auto it = blocks.find(aNumber);
    if (it == blocks.end())
      it = blocks
               .emplace(aNumber, zvReadBlockCopy(aRoad.Engine()->BufferManager(), index->IndexFile()->baFile, trans,
                                                 aNumber))
               .first;
    return it->second.data();
  };
  TzvBaseKeyEngine* keys = index->KeyEngine();
  const bool refs = in.Layout->AddKeyRefs;
  const uint32_t keyPart = in.Layout->DescKeyLength;
  in.CompareEntries = [&](const uint8_t* aA, const uint8_t* aB) {
    const int32_t c = keys->CompareKey(aA, aB);
    if (c != 0 || !refs) return c;
    const TzvRefNr ra = zvBlockField<TzvRefNr>(aA, keyPart), rb = zvBlockField<TzvRefNr>(aB, keyPart);
    return ra < rb ? -1 : (ra > rb ? 1 : 0);
  };
  image.Tree = zvCheckTree(in);
  aRoad.Rollback();
  return image;
}

// A reader in a session of its own on the road's engine (its own transaction context and database of the folder).
class TAriReader {
public:
  TAriReader(TzvStorageRoad& aRoad, const std::string& aFolder) {
    fSession = zvCreateServerObject<TzvServerSession>(aRoad.Engine(), 10000u, TzvString(u"reader"), TzvString(),
                                                      TzvString(u"localhost"), 47500);
    TzvAbstractTransContext* context = nullptr;
    EXPECT_EQ(fSession->TransContextCreate(context, 10000), 0);
    fContext = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    EXPECT_EQ(fSession->DatabaseOpen(database, u"Path", zvUtf8ToString(aFolder), fContext, TzvOpenMode::omReadWrite,
                                     TzvShareMode::smShared, 10000),
              0);
    fDatabase = static_cast<TzvServerDatabase*>(database);
  }
  ~TAriReader() {
    Close();
    fSession->Free();
  }
  TAriReader(const TAriReader&) = delete;
  TAriReader& operator=(const TAriReader&) = delete;
  // Opens a cursor on the road table in the order of aIndex (kept open until Close).
  void Open(const TzvString& aIndex) {
    Close();
    TzvAbstractCursor* cursor = nullptr;
    ASSERT_EQ(fDatabase->CursorOpen(cursor, TzvStorageRoad::cTableName, u"", TzvOpenMode::omReadOnly,
                                    TzvShareMode::smShared, 10000, aIndex, -1, false, {}, 0, nullptr),
              0)
        << zvStringToUtf8(LastMessage());
    fCursor = static_cast<TzvServerTableCursor*>(cursor);
  }
  void Close() {
    if (fCursor != nullptr) fCursor->Free();
    fCursor = nullptr;
  }
  // Every record through the open cursor: (ID, name, RefNr) in the cursor's order.
  std::vector<std::tuple<int32_t, std::u16string, TzvRefNr>> Read() {
    std::vector<std::tuple<int32_t, std::u16string, TzvRefNr>> out;
    EXPECT_NE(fCursor, nullptr);
    if (fCursor == nullptr) return out;
    TzvFieldsDescriptor* fields = fCursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields->RecordLength()) + 16);
    EXPECT_EQ(fCursor->SetToBegin(), 0);
    TzvResult r = 0;
    while ((r = fCursor->RecordGetNext(TzvLockType::zvltNoLock, record.data())) == 0) {
      bool isNull = false;
      int32_t id = 0;
      char16_t name[TzvStorageRoad::cNameChars + 1] = {};
      fields->GetRecordField(0, record.data(), isNull, &id);
      fields->GetRecordField(1, record.data(), isNull, name);
      out.emplace_back(id, std::u16string(name, std::find(name, name + TzvStorageRoad::cNameChars, u'\0')),
                       fCursor->sacGetRefNr());
    }
    EXPECT_EQ(r, zvrcEndOfTable);
    return out;
  }

private:
  TzvServerSession* fSession = nullptr;
  TzvServerTransContext* fContext = nullptr;
  TzvServerDatabase* fDatabase = nullptr;
  TzvServerTableCursor* fCursor = nullptr;
};

// "ByName" of a filled table dropped and added again through the database is filled from the records: the same
// (key, RefNr) entries as before, the same counts, a sound tree. A unique index over duplicate names fails with the
// key error and leaves the table as it was. Another session reads the table throughout and, while it holds the table
// open, keeps the change out.
TEST_F(MainRoadTest, AnIndexAddedAgainToAFilledTableHoldsTheEntriesItHeldBefore) {
  Road->CreateTable();
  TModel model;
  std::mt19937 random(23);
  Road->Begin();
  for (int32_t id = 1; id <= 3000; ++id) {
    const std::string name = "N" + std::to_string(random() % 70);
    const TzvRoadRow row{id, std::u16string(name.begin(), name.end()), int64_t(random() % 100000) * 10000};
    model[id] = {row, Road->Insert(row)};
  }
  Road->Commit();
  // Some records go, so that the insert-built tree has gaps the bulk build does not copy.
  Road->Begin();
  for (int32_t id = 7; id <= 3000; id += 11) {
    Road->Delete(model[id].RefNr, model[id].Row);
    model.erase(id);
  }
  Road->Commit();
  zvSetTimeout(0, true);
  const TAriIndexImage before = zvAriIndexImage(*Road, u"ByName");
  ASSERT_EQ(before.Tree, "");
  ASSERT_EQ(before.Entries.size(), model.size());
  ASSERT_EQ(before.Keys, model.size());
  TzvServerDataDict saved;
  saved.Assign(Road->Table()->Dictionary());
  saved.ForceOffReadOnly();
  TzvIndexDescriptor* byName = saved.IndicesDescriptor()->IndexDescriptor(saved.IndicesDescriptor()->GetIndexFromName(u"ByName"));
  const int32_t indices = Road->Table()->IndicesEngine()->IndexCount();

  auto readerSession = std::make_unique<TAriReader>(*Road, Folder.Path());
  TAriReader& reader = *readerSession;
  Road->CloseTable();
  reader.Open(u"ByName");
  const auto readBefore = reader.Read();
  ASSERT_EQ(readBefore.size(), model.size());
  TzvServerDatabase* db = Road->Database();
  // The reader holds the table open: the structure change waits for it until its deadline and changes nothing.
  zvSetTimeout(100, true);
  EXPECT_NE(db->TableDropIndex(TzvStorageRoad::cTableName, u"", u"ByName", -1), 0);
  zvSetTimeout(0, true);
  EXPECT_EQ(reader.Read(), readBefore);
  reader.Close();

  ASSERT_EQ(db->TableDropIndex(TzvStorageRoad::cTableName, u"", u"ByName", -1), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(db->TableAddIndex(TzvStorageRoad::cTableName, u"", byName, false), 0) << zvStringToUtf8(LastMessage());
  Road->OpenTable();
  ASSERT_EQ(Road->Table()->IndicesEngine()->IndexCount(), indices);
  TAriIndexImage after = zvAriIndexImage(*Road, u"ByName");
  EXPECT_EQ(after.Tree, "");
  EXPECT_EQ(after.Keys, before.Keys);
  EXPECT_TRUE(after.Entries == before.Entries) << "the same (key, RefNr) sequence";
  ExpectAgrees(model, 3000);
  Road->CloseTable();
  reader.Open(u"ByName");
  EXPECT_EQ(reader.Read(), readBefore);
  reader.Close();
  Road->OpenTable();

  // A unique index over the names meets duplicates: the key error of the bulk build, and nothing changed.
  TzvIndexDescriptor* unique = saved.IndicesDescriptor()->AddIndex(u"UniqueName", 0, TzvIndexDups::idNone);
  static_cast<TzvCompKeyDescriptor*>(unique->KeyDescriptor())->Add(u"Name");
  const int32_t id = Road->Table()->Dictionary()->CurrentID();
  Road->CloseTable();
  EXPECT_EQ(db->TableAddIndex(TzvStorageRoad::cTableName, u"", unique, false), zvrcKeyViolation);
  EXPECT_NE(zvStringToUtf8(LastMessage()).find("BulkCreate"), std::string::npos) << zvStringToUtf8(LastMessage());
  Road->OpenTable();
  EXPECT_LT(Road->Table()->Dictionary()->IndicesDescriptor()->GetIndexFromName(u"UniqueName"), 0);
  EXPECT_EQ(Road->Table()->IndicesEngine()->IndexCount(), indices);
  EXPECT_EQ(Road->Table()->Dictionary()->CurrentID(), id);
  after = zvAriIndexImage(*Road, u"ByName");
  EXPECT_EQ(after.Tree, "");
  EXPECT_TRUE(after.Entries == before.Entries);
  ExpectAgrees(model, 3000);
  Road->CloseTable();
  reader.Open(u"ByID");
  EXPECT_EQ(reader.Read().size(), model.size());
  reader.Open(u"ByName");
  EXPECT_EQ(reader.Read(), readBefore);
  reader.Close();
  Road->OpenTable();

  // The files agree (the reader's session goes before the road's engine).
  readerSession.reset();
  Road->CloseTable();
  Reopen();
  EXPECT_LT(Road->Table()->Dictionary()->IndicesDescriptor()->GetIndexFromName(u"UniqueName"), 0);
  after = zvAriIndexImage(*Road, u"ByName");
  EXPECT_EQ(after.Tree, "");
  EXPECT_TRUE(after.Entries == before.Entries);
  ExpectAgrees(model, 3000);
}

// Kilobytes the temporary storage has written so far (its third statistics line, "1,234 kbyte").
int64_t zvAriTempWrittenKB(TzvBaseTempStorage* aStore) {
  TzvStringList lines;
  aStore->GetStatsValues(lines);
  EXPECT_GE(lines.Count(), 3);
  if (lines.Count() < 3) return 0;
  int64_t kb = 0;
  for (char16_t c : lines.Get(2))
    if (c >= u'0' && c <= u'9') kb = kb * 10 + (c - u'0');
  return kb;
}

// A bulk build larger than a small cache: on a road with a 16 MB block cache, "ByName" dropped and added again is
// built from runs kept small, so that a dozen 4 MB scratch blocks are made; those no sort or merge holds go to the
// temporary storage when the next run starts and come back for the merges. (The cache leaves the runs being filled
// and sorted room enough: a cache smaller than that fails its eviction passes and waits a while before the next
// try, keeping every run in memory meanwhile.) The index holds the entries the insert-built one held, with the same
// counts, and the tree checker passes, also after reopening.
TEST(MainRoadSmallCacheTest, ABulkBuildLargerThanASmallCacheSpillsItsRunsAndEqualsTheInsertBuiltIndex) {
  zvsdFmtBcdInitialize();
  TzvTestTempFolder folder("zvsrBulkSpill");
  TzvTestTempFolder temp("zvsrBulkSpillTemp");
  auto road = std::make_unique<TzvStorageRoad>(folder.Path(), 16, 256, temp.Path());
  road->CreateTable();
  std::mt19937 random(41);
  road->Begin();
  std::map<int32_t, std::pair<TzvRoadRow, TzvRefNr>> rows;
  for (int32_t id = 1; id <= 3000; ++id) {
    const std::string name = "N" + std::to_string(random() % 90);
    const TzvRoadRow row{id, std::u16string(name.begin(), name.end()), int64_t(random() % 100000) * 10000};
    rows[id] = {row, road->Insert(row)};
  }
  road->Commit();
  road->Begin();
  for (int32_t id = 5; id <= 3000; id += 13) {
    road->Delete(rows[id].second, rows[id].first);
    rows.erase(id);
  }
  road->Commit();
  zvSetTimeout(0, true);
  const TAriIndexImage before = zvAriIndexImage(*road, u"ByName");
  ASSERT_EQ(before.Tree, "");
  ASSERT_EQ(before.Entries.size(), rows.size());
  TzvServerDataDict saved;
  saved.Assign(road->Table()->Dictionary());
  saved.ForceOffReadOnly();
  TzvIndexDescriptor* byName =
      saved.IndicesDescriptor()->IndexDescriptor(saved.IndicesDescriptor()->GetIndexFromName(u"ByName"));
  const uint32_t entry = TzvBstarIndexBulkBuilder::EntryLengthFor(
      road->Table()->IndicesEngine()->biseGetIndex(int32_t(TzvRoadIndex::riByName))->KeyEngine()->KeyLength());
  road->CloseTable();

  TzvBaseTempStorage* store = road->Engine()->BufferManager()->bmTempStore;
  const int64_t writtenBefore = zvAriTempWrittenKB(store);
  TzvServerDatabase* db = road->Database();
  ASSERT_EQ(db->TableDropIndex(TzvStorageRoad::cTableName, u"", u"ByName", -1), 0) << zvStringToUtf8(LastMessage());
  {
    // About 230 entries a run: twelve runs, each in a scratch block of 4 MB, three times the cache.
    zvSetBulkContainerBytesForTests(entry * 230);
    const TzvResult r = db->TableAddIndex(TzvStorageRoad::cTableName, u"", byName, false);
    zvSetBulkContainerBytesForTests(0);
    ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  }
  // Whole scratch blocks went to the temporary storage (the table's own blocks are a few hundred KB).
  EXPECT_GT(zvAriTempWrittenKB(store) - writtenBefore, 4096);
  road->OpenTable();
  TAriIndexImage after = zvAriIndexImage(*road, u"ByName");
  EXPECT_EQ(after.Tree, "");
  EXPECT_EQ(after.Keys, before.Keys);
  EXPECT_TRUE(after.Entries == before.Entries) << "the same (key, RefNr) sequence";
  road->CloseTable();
  road.reset();

  TzvStorageRoad reopened(folder.Path());
  reopened.OpenTable();
  zvSetTimeout(0, true);
  after = zvAriIndexImage(reopened, u"ByName");
  EXPECT_EQ(after.Tree, "");
  EXPECT_TRUE(after.Entries == before.Entries);
  EXPECT_EQ(reopened.KeyCount(TzvRoadIndex::riByName), rows.size());
}

// The merge sort of the server's database spills into unnamed result tables of the folder: more records than one
// buffer holds come back in key order, and the run tables are gone afterwards.
TEST_F(MainRoadTest, MergeSortSpillsIntoResultTablesOfTheDatabase) {
  Road->CreateTable();
  zvSetTimeout(0, true);
  TzvServerRootTable* table = Road->Table();
  TzvMergeSortEngine sort(Road->Database(), table->Dictionary(),
                          table->Dictionary()->IndicesDescriptor()->IndexDescriptor(
                              table->Dictionary()->IndicesDescriptor()->GetIndexFromName(u"ByID")));
  const uint32_t count = sort.MaxRecCount() * 3 + 17;
  TzvFieldsDescriptor* fields = table->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields->RecordLength()) + 16);
  std::mt19937 random(5);
  std::vector<int32_t> ids(count);
  for (uint32_t i = 0; i < count; ++i) ids[i] = int32_t(i);
  std::shuffle(ids.begin(), ids.end(), random);
  for (int32_t id : ids) {
    fields->InitRecord(record.data());
    fields->SetRecordField(0, record.data(), &id);
    ASSERT_EQ(sort.Put(record.data()), 0) << zvStringToUtf8(LastMessage());
  }
  EXPECT_EQ(sort.RunsCreated(), 3u);
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_EQ(sort.Get(record.data()), 0);
    int32_t id = -1;
    bool isNull = true;
    fields->GetRecordField(0, record.data(), isNull, &id);
    ASSERT_EQ(id, int32_t(i));
  }
  EXPECT_EQ(sort.Get(nullptr), zvrcEndOfTable);
  EXPECT_EQ(sort.RunCount(), 0u);
}

// Two sessions with transaction contexts of their own: a copy into a cursor of the other session is refused (10760),
// and a write lock on the notes table taken in one session keeps the other's read lock out until it is released.
TEST_F(MainRoadTest, CopyAcrossSessionsIsRefusedAndTableLocksConflictAcrossSessions) {
  Road->CreateTable();
  TzvStorageNotes first(*Road);
  first.CreateTable();
  TzvStorageNotes second(*Road, Folder.Path());
  second.OpenTable();
  zvSetTimeout(0, true);
  TzvServerTableCursor* road = Road->Cursor(TzvRoadIndex::riById);
  EXPECT_EQ(road->sbcCopyRecords(second.Cursor(TzvNotesIndex::niById), TzvBlobCopyMode::zvbcmNoCopy, 0, false),
            zvrcDifferentSessions);
  EXPECT_EQ(road->sbcCopyRecords(first.Cursor(TzvNotesIndex::niById), TzvBlobCopyMode::zvbcmNoCopy, 0, false),
            zvrcIncompatibleCursorDictionaries);

  TzvServerTableCursor* mine = first.Cursor(TzvNotesIndex::niById);
  TzvServerTableCursor* theirs = second.Cursor(TzvNotesIndex::niById);
  ASSERT_EQ(mine->sbcTableLockAcquire(TzvLockType::zvltWriteLock), 0);
  EXPECT_EQ(theirs->sbcTableIsLocked(TzvLockType::zvltWriteLock), TzvLockPresent::lpYesByAnother);
  zvSetTimeout(100, true); // the other session waits until its deadline
  EXPECT_EQ(theirs->sbcTableLockAcquire(TzvLockType::zvltReadLock), zvrcFileLocked);
  zvSetTimeout(0, true);
  EXPECT_EQ(mine->sbcTableLockRelease(TzvLockType::zvltWriteLock, false), 0);
  EXPECT_EQ(theirs->sbcTableLockAcquire(TzvLockType::zvltReadLock), 0);
  EXPECT_EQ(theirs->sbcTableLockRelease(TzvLockType::zvltNoLock, true), 0);
  EXPECT_EQ(theirs->sbcTableIsLocked(TzvLockType::zvltReadLock), TzvLockPresent::lpNotAtAll);
}
