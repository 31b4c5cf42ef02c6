// The system database's commits are fail-safe whatever the caller asks for: a commit started without fail-safe is
// still whole or absent after a kill or a power cut at every point of its file operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "zvllException.h"
#include "zvsdCursor.h"
#include "zvsdDataDictionary.h"
#include "zvsdDatabase.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrCrashHarness.h"
#include "zvsrSecurityTestUsers.h"
#include "zvsrServerDataDict.h"
#include "zvsrSystemStorage.h"

namespace {

using TzvSystemCrashRows = std::map<int32_t, TzvString>;

// The caller owns the dictionary and must Free it; SystemCrashChange does so right after
// EnsureTable.
TzvDataDictionary* SystemCrashDictionary() {
  auto* d = new TzvServerDataDict;
  d->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, true);
  d->FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtWideString, 60, 0, false);
  TzvIndexDescriptor* index = d->IndicesDescriptor()->AddIndex(u"byID", 0, TzvIndexDups::idNone);
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
  return d;
}

// Opens a database of its own and reads the whole table through it. GetTable already stands on the
// first record, so the loop starts without cwFirst. Exceptions from a damaged table pass to the
// caller.
TzvSystemCrashRows SystemCrashRead() {
  std::unique_ptr<TzvSystemDatabase> db;
  EXPECT_TRUE(zvGetSystemDatabaseEx(db));
  TzvSystemCrashRows rows;
  TzvRef<TzvsdCursorWrapper> t = db->GetTable(u"Rows");
  for (; !t->IsEof(); t->cwNext())
    rows[static_cast<int32_t>(t->cwGetFieldByIndex(0).AsInt64())] = t->cwGetFieldByIndex(1).ToString();
  return rows;
}

// Inserts and changes rows in one transaction that asks for no fail-safe commit.
void SystemCrashChange(TzvSystemCrashRows& aRows, bool aInitial) {
  std::unique_ptr<TzvSystemDatabase> db;
  ASSERT_TRUE(zvGetSystemDatabaseEx(db));
  if (aInitial) {
    TzvDataDictionary* d = SystemCrashDictionary();
    db->EnsureTable(u"Rows", d);
    d->Free();
  }
  TzvRef<TzvsdCursorWrapper> t = db->GetTable(u"Rows");
  ASSERT_EQ(db->Database()->TransactionStart(false, false), 0);
  // The first run writes the IDs 1 to 120, the second 1000 to 1119, so the second transaction
  // cannot collide with the unique key byID.
  const int32_t from = aInitial ? 1 : 1000;
  for (int32_t id = from; id < from + 120; ++id) {
    t->cwInsert();
    t->cwSetFieldByIndex(0, TzvVariant(id));
    const TzvString name = u"row " + zvIntToDecStr(id) + TzvString(40, u'.');
    t->cwSetFieldByIndex(1, TzvVariant(name));
    t->cwPost();
    aRows[id] = name;
  }
  // The second transaction also rewrites 30 stored records, so a half-applied commit can show as
  // mixed old and new names and not just as missing rows. The ID is read from each record, so
  // aRows stays right whatever order the cursor walks in.
  if (!aInitial) {
    t->cwFirst();
    for (int i = 0; i < 30 && !t->IsEof(); ++i) {
      const auto id = static_cast<int32_t>(t->cwGetFieldByIndex(0).AsInt64());
      t->cwEdit();
      t->cwSetFieldByIndex(1, TzvVariant(TzvString(u"changed")));
      t->cwPost();
      aRows[id] = u"changed";
      t->cwNext();
    }
  }
  ASSERT_EQ(db->Database()->TransactionCommit(), 0);
}

TEST(SystemStorageCrash, ACommitIsWholeOrAbsentAfterAnyCrash) {
  TzvSystemStorageTestScope scope;
  const std::string folder = zvStringToUtf8(scope.Folder()) + "/";
  TzvSystemCrashRows before, after;
  SystemCrashChange(before, true);
  zvSystemStorageStop();
  const TzvFolderImage image = zvReadFolderImage(folder);
  // SystemCrashChange touches just the map entries it writes, so the expected end state has to
  // begin as a copy of the old one.
  after = before;
  std::vector<TzvFileOp> ops;
  {
    zvSystemStorageStart();
    ASSERT_TRUE(zvSetSystemDatabaseFolder(scope.Folder()));
    // Recording starts before the change opens the database and ends after the stop, so the file
    // operations of opening, committing and closing are all cut points.
    TzvCrashRecorder recorder(folder);
    SystemCrashChange(after, false);
    zvSystemStorageStop();
    recorder.Stop();
    ops = recorder.Ops();
  }
  ASSERT_GT(ops.size(), 5u);
  int whole = 0, absent = 0, torn = 0;
  std::string firstTorn;
  // The bound is inclusive: with N operations there are N + 1 cuts, each tried as a kill and as a
  // power cut, which gives 2 * (N + 1) passes.
  for (std::size_t cut = 0; cut <= ops.size(); ++cut)
    for (bool power : {false, true}) {
      // Each pass rebuilds the folder from the same image, so what an earlier pass's open did to
      // the files does not carry over.
      zvWriteFolderImage(folder, power ? zvPowerCutImage(image, ops, cut) : zvKillImage(image, ops, cut));
      zvSystemStorageStart();
      ASSERT_TRUE(zvSetSystemDatabaseFolder(scope.Folder()));
      TzvSystemCrashRows rows;
      std::string problem;
      try {
        rows = SystemCrashRead();
      } catch (const std::exception& e) {
        problem = e.what();
      }
      zvSystemStorageStop();
      // The old rows count as absent while operations are still missing. At cut == ops.size() the
      // commit has finished, so finding the old rows there counts as torn.
      if (problem.empty() && rows == after)
        ++whole;
      else if (problem.empty() && rows == before && cut < ops.size())
        ++absent;
      else if (torn++ == 0)
        firstTorn = std::string(power ? "power cut" : "kill") + " at " + std::to_string(cut) + ": " +
                    (problem.empty() ? "a mixture" : problem);
    }
  EXPECT_EQ(torn, 0) << firstTorn;
  // Both outcomes have to occur; otherwise the cuts would not have straddled the commit and the
  // zero for torn would prove little.
  EXPECT_GT(whole, 0);
  EXPECT_GT(absent, 0);
}

} // namespace
