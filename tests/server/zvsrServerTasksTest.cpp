// The index rebuild and the background record count on real folders, sessions and task threads: a rebuilt index holds
// exactly the entries it held before (read in index order), a cancel before the start rolls the rebuild back; the
// asynchronous count answers a finished task when the count is known, counts by walking when a filter needs it, keeps
// one walking count per cursor, reports at its step (seen by polling a count held inside the filter), holds the
// session lock while GetStatus and Cancel of its task still answer, and puts the cursor's position and filters back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllSysUtils.h"
#include "zvllTickCount.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFileDescriptor.h"
#include "zvsdFilterEngine.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvseAllEngines.h"
#include "zvsrIndexEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrIndicesEngine.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTasks.h"
#include "zvsrSessionFixture.h"
#include "zvsrTestCipher.h"
#include "zvsrTestTaskStarter.h"

namespace {

using namespace zvsrtest;

// A latch the count's filter waits at, bounded so that a forgotten release still ends the test.
struct TzvStHold {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Open = false;
  std::atomic<int32_t> Calls{0};
  int32_t HoldAt = 0; // the filter call that waits (0: none)
  int32_t Modulus = 1; // records whose ID is a multiple pass
  void Release() {
    {
      const std::lock_guard<std::mutex> guard(Lock);
      Open = true;
    }
    Changed.notify_all();
  }
};

TzvFieldsDescriptor* gStFields = nullptr;

bool StFilter(void* aCookie, const void* aRecord) {
  auto* hold = static_cast<TzvStHold*>(aCookie);
  const int32_t call = ++hold->Calls;
  if (call == hold->HoldAt) {
    std::unique_lock<std::mutex> guard(hold->Lock);
    hold->Changed.wait_for(guard, std::chrono::seconds(30), [hold] { return hold->Open; });
  }
  int32_t id = 0;
  bool isNull = false;
  gStFields->GetRecordField(0, aRecord, isNull, &id);
  return id % hold->Modulus == 0;
}

TzvTaskStatus StStatus(TzvAbstractTaskInfo* aTask) {
  bool completed = false;
  TzvTaskStatus status;
  EXPECT_EQ(0, aTask->GetStatus(completed, status));
  return status;
}

// Polls the task (at most 30 s) until aDone says yes.
template <class F> bool StAwait(TzvAbstractTaskInfo* aTask, F aDone) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (aDone(StStatus(aTask))) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The result of a public operation, or the code of the refusal it raised (the session lock's).
template <class F> TzvResult StCode(F aCall) {
  try {
    return aCall();
  } catch (const EzvBaseException& e) {
    return e.ErrorCode();
  }
}

bool StFinished(TzvAbstractTaskInfo* aTask) {
  return StAwait(aTask, [](const TzvTaskStatus& s) { return s.tsFinished; });
}

class ServerTasks : public TSessionFixture {
protected:
  static void SetUpTestSuite() {
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
  }
  static void TearDownTestSuite() {
    zvseUnregisterAllEngines();
    zvsdUnregisterDictionaryClasses();
  }
  void SetUp() override {
    TSessionFixture::SetUp();
    fPreviousMakers = zvSetServerTaskMakers({});
    fPreviousStarter = zvSetServerTaskStarter(nullptr);
    zvRegisterServerTasks();
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->ChangeState(TzvState::zvsStarted);
    db = OpenDb(Session);
    auto dict = TzvServerTableHarness::NewDictionary();
    ASSERT_EQ(db->TableBuild(false, u"T", u"", dict.get(), TzvTableScope::tsPersistent, false), 0);
    // The key names a field of the table's own layout.
    auto source = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* index = source->IndicesDescriptor()->AddIndex(u"ByName", 0, true);
    static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"Name");
    ASSERT_EQ(db->TableAddIndex(u"T", u"", index, false), 0) << zvStringToUtf8(LastMessage());
  }
  void TearDown() override {
    for (TzvAbstractCursor* c : fCursors) c->Free();
    fCursors.clear();
    for (TzvServerSession* s : Sessions) s->Free();
    Sessions.clear();
    if (Engine->State() != TzvState::zvsInactive) Engine->ChangeState(TzvState::zvsInactive);
    zvUnregisterServerTasks();
    zvSetServerTaskMakers(fPreviousMakers);
    zvSetServerTaskStarter(fPreviousStarter);
    TSessionFixture::TearDown();
  }
  TzvServerDatabase* OpenDb(TzvServerSession* aSession) {
    TzvAbstractDatabase* d = nullptr;
    EXPECT_EQ(OpenPath(aSession, Under("db"), d), 0) << zvStringToUtf8(LastMessage());
    return static_cast<TzvServerDatabase*>(d);
  }
  TzvServerTableCursor* Open(const TzvString& aIndex, TzvShareMode aShare = TzvShareMode::smShared) {
    TzvAbstractCursor* c = nullptr;
    EXPECT_EQ(db->CursorOpen(c, u"T", u"", TzvOpenMode::omReadWrite, aShare, 1000, aIndex, -1, false, {}, 500, nullptr),
              0)
        << zvStringToUtf8(LastMessage());
    if (c != nullptr) fCursors.push_back(c);
    return static_cast<TzvServerTableCursor*>(c);
  }
  // A server-filtered count on a new cursor whose callback filter holds at record aHold.HoldAt (the filter's own time
  // limit lies beyond the hold): answers the cursor, the task in aTask.
  TzvServerTableCursor* StartHeldCount(TzvStHold& aHold, TzvAbstractTaskInfo*& aTask) {
    TzvServerTableCursor* cursor = Open(u"");
    cursor->SetFilterTimeout(120000);
    gStFields = cursor->Table()->FieldsDescriptor();
    TzvFilterID id = 0;
    EXPECT_EQ(0, cursor->FilterAddCallback(&aHold, &StFilter, id, true));
    aTask = nullptr;
    EXPECT_EQ(0, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, aTask));
    return cursor;
  }
  void Close(TzvAbstractCursor* aCursor) {
    fCursors.erase(std::find(fCursors.begin(), fCursors.end(), aCursor));
    aCursor->Free();
  }
  // A record of T: ID aId, Name aName.
  static std::vector<uint8_t> Record(TzvServerTableCursor* aCursor, int32_t aId, const std::string& aName) {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aId);
    uint8_t shortString[21] = {};
    shortString[0] = static_cast<uint8_t>(aName.size());
    std::memcpy(shortString + 1, aName.data(), aName.size());
    f->SetRecordField(1, r.data(), shortString);
    return r;
  }
  // Records 1 .. aCount, ID i and Name "n<i>".
  void Fill(int32_t aCount) {
    TzvServerTableCursor* c = Open(u"");
    for (int32_t i = 1; i <= aCount; ++i) {
      std::vector<uint8_t> r = Record(c, i, "n" + std::to_string(i));
      ASSERT_EQ(c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
    }
    Close(c);
  }
  // The ID of the cursor's current record (-1 when none).
  int32_t CurrentId(TzvServerTableCursor* aCursor) {
    TzvFieldsDescriptor* f = aCursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    if (aCursor->RecordGet(TzvLockType::zvltNoLock, r.data()) != 0) return -1;
    int32_t id = 0;
    bool isNull = false;
    f->GetRecordField(0, r.data(), isNull, &id);
    return id;
  }
  // The IDs in the order of index aIndex.
  std::vector<int32_t> IdsInOrder(const TzvString& aIndex) {
    TzvServerTableCursor* c = Open(aIndex);
    TzvFieldsDescriptor* f = c->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    std::vector<int32_t> ids;
    c->SetToBegin();
    while (c->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0) {
      int32_t id = 0;
      bool isNull = false;
      f->GetRecordField(0, r.data(), isNull, &id);
      ids.push_back(id);
    }
    uint32_t keys = 0;
    EXPECT_EQ(0, c->GetRecordCountEx(TzvRecordCountOption::rcoTotalKeyCount, keys, false));
    EXPECT_EQ(ids.size(), keys);
    Close(c);
    return ids;
  }

  TzvServerDatabase* db = nullptr;
  std::vector<TzvAbstractCursor*> fCursors;
  TzvServerTaskMakers fPreviousMakers;
  TzvServerTaskStarter fPreviousStarter;
};

std::vector<int32_t> StExpectedByName(int32_t aCount) {
  std::vector<std::pair<std::string, int32_t>> names;
  for (int32_t i = 1; i <= aCount; ++i) names.emplace_back("n" + std::to_string(i), i);
  std::sort(names.begin(), names.end());
  std::vector<int32_t> ids;
  for (const auto& n : names) ids.push_back(n.second);
  return ids;
}

} // namespace

TEST_F(ServerTasks, RebuildHoldsExactlyTheInsertBuiltEntries) {
  const int32_t n = 10000;
  Fill(n);
  ASSERT_EQ(StExpectedByName(n), IdsInOrder(u"ByName"));
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TableRebuildIndex(u"T", u"", u"ByName", -1, task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  ASSERT_TRUE(StFinished(task));
  const TzvTaskStatus s = StStatus(task);
  EXPECT_EQ(0u, s.tsErrorCode) << zvStringToUtf8(s.tsErrorMessage);
  EXPECT_EQ(uint32_t(n), s.tsTotalRecs);
  EXPECT_EQ(uint32_t(n), s.tsRecsRead);
  EXPECT_EQ(uint32_t(n), s.tsRecsWritten);
  EXPECT_EQ(100, s.tsPercentDone);
  task->Free();
  // The private cursor and database went with the run: the table opens exclusively again.
  TzvServerTableCursor* exclusive = Open(u"", TzvShareMode::smExclusive);
  ASSERT_NE(nullptr, exclusive);
  Close(exclusive);
  EXPECT_EQ(StExpectedByName(n), IdsInOrder(u"ByName"));
}

TEST_F(ServerTasks, RebuildCancelledBeforeItsStartKeepsTheOldKeys) {
  Fill(300);
  TzvTestTaskStarter held(true);
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TableRebuildIndex(u"T", u"", u"", 1, task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  ASSERT_EQ(0, task->Cancel());
  held.Release();
  ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
    return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
  }));
  const TzvTaskStatus s = StStatus(task);
  EXPECT_TRUE(s.tsFinished);
  EXPECT_EQ(static_cast<uint32_t>(zvrcUpdateAborted), s.tsErrorCode);
  task->Free();
  EXPECT_EQ(StExpectedByName(300), IdsInOrder(u"ByName"));
}

TEST_F(ServerTasks, AsyncCountKnownWithoutAWalkIsAFinishedTask) {
  Fill(120);
  struct TCase {
    const char16_t* Index;
    TzvRecordCountOption Option;
  };
  for (const TCase& c : {TCase{u"", TzvRecordCountOption::rcoTotalRecordCount},
                         TCase{u"", TzvRecordCountOption::rcoClientFilteredKeyCount},
                         TCase{u"ByName", TzvRecordCountOption::rcoTotalKeyCount},
                         TCase{u"ByName", TzvRecordCountOption::rcoServerFilteredKeyCount}}) {
    SCOPED_TRACE(static_cast<int>(c.Option));
    TzvServerTableCursor* cursor = Open(c.Index);
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, cursor->GetRecordCountExAsync(c.Option, task));
    ASSERT_NE(nullptr, task);
    EXPECT_NE(nullptr, dynamic_cast<TzvServerDoNothingTaskInfo*>(task));
    const TzvTaskStatus s = StStatus(task);
    EXPECT_TRUE(s.tsFinished);
    EXPECT_EQ(120u, s.tsRecsRead);
    EXPECT_EQ(120u, s.tsTotalRecs);
    EXPECT_EQ(nullptr, cursor->TaskInfo());
    task->Free();
    Close(cursor);
  }
}

TEST_F(ServerTasks, AsyncCountWalksWithTheFilterOnlyWhereTheOptionSaysSo) {
  Fill(300);
  TzvStHold hold;
  hold.Modulus = 3;
  struct TCase {
    const char16_t* Index;
    TzvRecordCountOption Option;
    bool Range; // "n2" .. "n3": n2, n20 .. n29, n200 .. n299, n3 (112 records, 37 of them multiples of 3)
    uint32_t Count;
    bool Walk;
  };
  for (const TCase& c : {TCase{u"ByName", TzvRecordCountOption::rcoServerFilteredKeyCount, false, 100, true},
                         TCase{u"ByName", TzvRecordCountOption::rcoRangedKeyCount, false, 300, true},
                         TCase{u"", TzvRecordCountOption::rcoServerFilteredKeyCount, false, 100, true},
                         TCase{u"", TzvRecordCountOption::rcoClientFilteredKeyCount, false, 100, true},
                         TCase{u"ByName", TzvRecordCountOption::rcoServerFilteredKeyCount, true, 37, true},
                         TCase{u"ByName", TzvRecordCountOption::rcoRangedKeyCount, true, 112, true},
                         TCase{u"ByName", TzvRecordCountOption::rcoTotalKeyCount, true, 300, false},
                         TCase{u"", TzvRecordCountOption::rcoTotalRecordCount, false, 300, false}}) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.Option) << " range " << c.Range);
    TzvServerTableCursor* cursor = Open(c.Index);
    gStFields = cursor->Table()->FieldsDescriptor();
    if (c.Range) {
      std::vector<uint8_t> from = Record(cursor, 0, "n2");
      std::vector<uint8_t> to = Record(cursor, 0, "n3");
      ASSERT_EQ(0, cursor->RangeSet(1, 0, false, from.data(), true, 1, 0, false, to.data(), true));
    }
    TzvFilterID id = 0;
    ASSERT_EQ(0, cursor->FilterAddCallback(&hold, &StFilter, id, true));
    if (!c.Walk) {
      TzvAbstractTaskInfo* task = nullptr;
      ASSERT_EQ(0, cursor->GetRecordCountExAsync(c.Option, task));
      ASSERT_NE(nullptr, dynamic_cast<TzvServerDoNothingTaskInfo*>(task));
      EXPECT_TRUE(StStatus(task).tsFinished);
      EXPECT_EQ(c.Count, StStatus(task).tsRecsRead);
      task->Free();
      Close(cursor);
      continue;
    }
    // A position to come back to: the third record of the cursor's order.
    cursor->SetToBegin();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, cursor->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
    const int32_t before = CurrentId(cursor);
    TzvBaseFilterEngine* filter = cursor->Filter();
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, cursor->GetRecordCountExAsync(c.Option, task)) << zvStringToUtf8(LastMessage());
    ASSERT_NE(nullptr, task);
    EXPECT_NE(nullptr, dynamic_cast<TzvServerGetRecCountTaskInfo*>(task));
    EXPECT_EQ(task, cursor->TaskInfo());
    ASSERT_TRUE(StFinished(task));
    const TzvTaskStatus s = StStatus(task);
    EXPECT_EQ(0u, s.tsErrorCode);
    EXPECT_EQ(c.Count, s.tsRecsRead);
    EXPECT_EQ(c.Count, s.tsRecsWritten);
    // Position and filter are back.
    EXPECT_EQ(filter, cursor->Filter());
    ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
      return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
    }));
    EXPECT_EQ(before, CurrentId(cursor));
    task->Free();
    EXPECT_EQ(nullptr, cursor->TaskInfo());
    Close(cursor);
  }
}

TEST_F(ServerTasks, AsyncCountProgressSlotAndSessionLock) {
  struct TCase {
    int32_t Records;
    int32_t HoldAt;
    uint32_t ReadWhileHeld;
    uint8_t Percent;
  };
  // Below 200 every record reports; at 1,000 every 10th.
  for (const TCase& c : {TCase{150, 48, 47, 31}, TCase{1000, 151, 150, 15}}) {
    SCOPED_TRACE(c.Records);
    TzvServerTableCursor* wipe = Open(u"");
    ASSERT_EQ(0, wipe->DeleteRecords());
    Close(wipe);
    Fill(c.Records);
    TzvStHold hold;
    hold.HoldAt = c.HoldAt;
    TzvAbstractTaskInfo* task = nullptr;
    TzvServerTableCursor* cursor = StartHeldCount(hold, task);
    ASSERT_NE(nullptr, task);
    EXPECT_TRUE(StAwait(task, [&](const TzvTaskStatus& s) { return s.tsRecsRead == c.ReadWhileHeld; }));
    const TzvTaskStatus held = StStatus(task);
    EXPECT_EQ(c.ReadWhileHeld, held.tsRecsRead);
    EXPECT_EQ(c.Percent, held.tsPercentDone);
    EXPECT_FALSE(held.tsFinished);
    // The session is the count's: another request meets its lock, a second walking count is refused and leaves the
    // first alone.
    uint32_t count = 0;
    EXPECT_EQ(zvrcSystemReentered, StCode([&] { return cursor->GetRecordCount(count, false); }));
    hold.Release();
    ASSERT_TRUE(StFinished(task));
    EXPECT_EQ(uint32_t(c.Records), StStatus(task).tsRecsRead);
    ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
      return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
    }));
    TzvAbstractTaskInfo* second = nullptr;
    EXPECT_EQ(zvrcObjectInUse, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(task, cursor->TaskInfo());
    EXPECT_EQ(uint32_t(c.Records), StStatus(task).tsRecsRead);
    task->Free();
    EXPECT_EQ(nullptr, cursor->TaskInfo());
    // Freeing the cursor frees a task it still holds.
    ASSERT_EQ(0, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, second));
    ASSERT_NE(nullptr, second);
    Close(cursor);
  }
}

TEST_F(ServerTasks, GetStatusAndCancelAnswerWhileTheCountHoldsTheSession) {
  Fill(400);
  TzvStHold hold;
  hold.HoldAt = 5;
  TzvAbstractTaskInfo* task = nullptr;
  TzvServerTableCursor* cursor = StartHeldCount(hold, task);
  ASSERT_NE(nullptr, task);
  EXPECT_TRUE(StAwait(task, [](const TzvTaskStatus& s) { return s.tsRecsRead == 4; }));
  EXPECT_EQ(zvrcSystemReentered, StCode([&] { return cursor->SetToBegin(); }));
  EXPECT_EQ(0, task->Cancel());
  const TzvTaskStatus s = StStatus(task);
  EXPECT_TRUE(s.tsFinished);
  EXPECT_EQ(static_cast<uint32_t>(zvrcUpdateAborted), s.tsErrorCode);
  hold.Release();
  ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
    return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
  }));
  // The session is free again.
  EXPECT_EQ(0, cursor->SetToBegin());
  task->Free();
}


namespace {

// The files of table aStem in aFolder.
std::vector<std::filesystem::path> StTableFiles(const std::filesystem::path& aFolder, const std::string& aStem) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(aFolder))
    if (entry.path().stem() == aStem) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

} // namespace

TEST_F(ServerTasks, VerificationOnTablesWithChecksums) {
  auto dict = TzvServerTableHarness::NewDictionary();
  dict->SetEncryptionEngine(u"xorcookie");
  ASSERT_EQ(0, db->TableBuild(false, u"E", u"secret", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  uint32_t blockSize = 0;
  {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, db->CursorOpen(c, u"E", u"secret", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                                false, {}, 500, nullptr))
        << zvStringToUtf8(LastMessage());
    auto* cursor = static_cast<TzvServerTableCursor*>(c);
    TzvFieldsDescriptor* f = cursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    for (int32_t i = 1; i <= 2000; ++i) {
      f->InitRecord(r.data());
      f->SetRecordField(0, r.data(), &i);
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    blockSize = cursor->Table()->Root()->MainFile()->PhysicalBlockSize();
    // Rewritten blocks take their old cookies out of the table checksum.
    c->SetToBegin();
    for (int32_t i = 0; i < 500; ++i) {
      ASSERT_EQ(0, c->RecordGetNext(TzvLockType::zvltNoLock, r.data()));
      ASSERT_EQ(0, c->RecordDelete(nullptr, 0));
    }
    c->Free();
  }
  struct TCase {
    bool Raw;
    bool Force;
    int32_t Handed; // blocks handed to the engine: -1 every used block but block 0
  };
  for (const TCase& c : {TCase{true, true, -1}, TCase{false, true, -1}, TCase{true, false, 0}}) {
    SCOPED_TRACE(testing::Message() << "raw " << c.Raw << " force " << c.Force);
    const int32_t handedBefore = TzvXorTestEngine::ChecksumBlocks.load();
    const int32_t zeroBefore = TzvXorTestEngine::ChecksumBlockZero.load();
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, db->TableVerifyChecksum(u"E", u"secret", c.Raw, c.Force, task)) << zvStringToUtf8(LastMessage());
    ASSERT_NE(nullptr, task);
    ASSERT_TRUE(StFinished(task));
    const TzvTaskStatus s = StStatus(task);
    EXPECT_EQ(0u, s.tsErrorCode) << zvStringToUtf8(s.tsErrorMessage);
    EXPECT_GT(s.tsTotalRecs, 2u);
    EXPECT_EQ(s.tsTotalRecs, s.tsRecsRead);
    const int32_t handed = TzvXorTestEngine::ChecksumBlocks.load() - handedBefore;
    EXPECT_EQ(c.Handed < 0 ? static_cast<int32_t>(s.tsTotalRecs) - 1 : c.Handed, handed);
    EXPECT_EQ(zeroBefore, TzvXorTestEngine::ChecksumBlockZero.load());
    task->Free();
  }
  // Bytes flipped in the closed table: a data byte of block 2 shows in the raw images only (cookie mode trusts the
  // stored cookies), its cookie byte in both.
  const std::vector<std::filesystem::path> files = StTableFiles(Root / "db", "E");
  ASSERT_FALSE(files.empty());
  ASSERT_GT(std::filesystem::file_size(files.front()), 3u * blockSize);
  auto flip = [&](long aAt) {
    std::FILE* file = std::fopen(files.front().c_str(), "r+b");
    ASSERT_NE(nullptr, file);
    std::fseek(file, aAt, SEEK_SET);
    const int old = std::fgetc(file);
    std::fseek(file, aAt, SEEK_SET);
    std::fputc(old ^ 0x5A, file);
    std::fclose(file);
  };
  struct TFlip {
    long At;
    bool Raw;
    uint32_t Code;
  };
  for (const TFlip& f : {TFlip{long(2 * blockSize + 100), true, uint32_t(zvrcCorruptHeader)},
                         TFlip{-1, false, 0u},
                         TFlip{long(3 * blockSize - 1), false, uint32_t(zvrcCorruptHeader)}}) {
    SCOPED_TRACE(testing::Message() << "raw " << f.Raw << " at " << f.At);
    if (f.At >= 0) flip(f.At);
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, db->TableVerifyChecksum(u"E", u"secret", f.Raw, true, task)) << zvStringToUtf8(LastMessage());
    ASSERT_NE(nullptr, task);
    ASSERT_TRUE(StFinished(task));
    EXPECT_EQ(f.Code, StStatus(task).tsErrorCode);
    task->Free();
  }
}

namespace {

// Empties index aIndex of T's open cursor aCursor (exclusive) in a committed transaction.
void StEmptyIndex(TzvServerTableCursor* aCursor, int32_t aIndex) {
  IzvServerCursorTransContext* link = aCursor->TransContextLink();
  ASSERT_EQ(0, link->sctTransactionStart(false, false));
  ASSERT_EQ(0, aCursor->sbcBeginContentLock(true, false, true));
  aCursor->Table()->IndicesEngine()->biseGetIndex(aIndex)->DeleteAllKeys(aCursor->ActiveTrans());
  aCursor->sbcEndContentLock();
  ASSERT_EQ(0, link->sctTransactionCommit());
}

} // namespace

TEST_F(ServerTasks, RebuildFillsAnEmptiedIndexAndStopsAtADuplicateOfAUniqueOne) {
  Fill(500);
  {
    auto source = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* index = source->IndicesDescriptor()->AddIndex(u"Unique", 0, false);
    static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"Name");
    ASSERT_EQ(db->TableAddIndex(u"T", u"", index, false), 0) << zvStringToUtf8(LastMessage());
  }
  TzvServerTableCursor* exclusive = Open(u"", TzvShareMode::smExclusive);
  TzvMainIndicesDescriptor* indices = exclusive->Table()->TableDescriptor()->IndicesDescriptor();
  StEmptyIndex(exclusive, indices->GetIndexFromName(u"Unique"));
  StEmptyIndex(exclusive, indices->GetIndexFromName(u"ByName"));
  Close(exclusive);
  exclusive = Open(u"", TzvShareMode::smExclusive);
  // A record whose name another record has: the emptied unique index lets it in.
  {
    TzvFieldsDescriptor* f = exclusive->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    f->InitRecord(r.data());
    const int32_t id = 501;
    f->SetRecordField(0, r.data(), &id);
    uint8_t shortString[21] = {2, 'n', '7'};
    f->SetRecordField(1, r.data(), shortString);
    ASSERT_EQ(0, exclusive->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr)) << zvStringToUtf8(LastMessage());
  }
  Close(exclusive);
  ASSERT_EQ(std::vector<int32_t>{501}, IdsInOrder(u"ByName"));
  ASSERT_EQ(std::vector<int32_t>{501}, IdsInOrder(u"Unique"));
  struct TCase {
    const char16_t* Index;
    uint32_t Code;
  };
  for (const TCase& c : {TCase{u"ByName", 0}, TCase{u"Unique", uint32_t(zvrcKeyViolation)}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Index));
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, db->TableRebuildIndex(u"T", u"", c.Index, -1, task)) << zvStringToUtf8(LastMessage());
    ASSERT_TRUE(StFinished(task));
    const TzvTaskStatus s = StStatus(task);
    EXPECT_EQ(c.Code, s.tsErrorCode) << zvStringToUtf8(s.tsErrorMessage);
    EXPECT_EQ(c.Code == 0 ? 501u : 0u, s.tsRecsWritten);
    task->Free();
  }
  EXPECT_EQ(501u, IdsInOrder(u"ByName").size());
  EXPECT_EQ(std::vector<int32_t>{501}, IdsInOrder(u"Unique"));
}

TEST_F(ServerTasks, ASessionFreedWhileItsCountRunsEndsInBoundedTime) {
  Fill(400);
  TzvStHold hold;
  hold.HoldAt = 5;
  TzvAbstractTaskInfo* task = nullptr;
  StartHeldCount(hold, task);
  ASSERT_NE(nullptr, task);
  EXPECT_TRUE(StAwait(task, [](const TzvTaskStatus& s) { return s.tsRecsRead == 4; }));
  // The session goes with its database, cursor and task.
  fCursors.clear();
  Sessions.erase(std::find(Sessions.begin(), Sessions.end(), Session));
  // Failed for good (a lost connection): the count's next step meets it; the session's cleanup must not wait for the
  // count's own thread.
  Session->Failed(true);
  hold.Release();
  std::atomic<bool> freed{false};
  std::thread closing([&] {
    Session->Free();
    freed.store(true);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!freed.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(freed.load());
  closing.join();
}

TEST_F(ServerTasks, AVerificationReportsInsideAFileAndStopsWhenCancelled) {
  auto dict = TzvServerTableHarness::NewDictionary();
  dict->FieldsDescriptor()->AddField(u"Pad", u"", TzvFieldType::zvtByteArray, 1000, 0, false);
  dict->SetEncryptionEngine(u"xorcookie");
  ASSERT_EQ(0, db->TableBuild(false, u"V", u"secret", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, db->CursorOpen(c, u"V", u"secret", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                                false, {}, 500, nullptr));
    auto* cursor = static_cast<TzvServerTableCursor*>(c);
    TzvFieldsDescriptor* f = cursor->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 4);
    // Until the main file passes 1,200 blocks.
    for (int32_t i = 1; cursor->Table()->Root()->MainFile()->fiUsedBlocks < 1200; ++i) {
      f->InitRecord(r.data());
      f->SetRecordField(0, r.data(), &i);
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    c->Free();
  }
  TzvStHold hold;
  TzvXorTestEngine::ChecksumHook = [&hold](uint32_t aBlockNr) {
    if (aBlockNr != 1100) return;
    std::unique_lock<std::mutex> guard(hold.Lock);
    hold.Changed.wait_for(guard, std::chrono::seconds(30), [&hold] { return hold.Open; });
  };
  struct TUnhook {
    ~TUnhook() { TzvXorTestEngine::ChecksumHook = nullptr; }
  } unhook;
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, db->TableVerifyChecksum(u"V", u"secret", true, true, task)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  // Held at block 1100 of the main file: the report of its first 1,000 blocks is there.
  EXPECT_TRUE(StAwait(task, [](const TzvTaskStatus& s) { return s.tsRecsRead == 1000; }));
  EXPECT_FALSE(StStatus(task).tsFinished);
  ASSERT_EQ(0, task->Cancel());
  hold.Release();
  ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
    return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
  }));
  const TzvTaskStatus s = StStatus(task);
  EXPECT_TRUE(s.tsFinished);
  EXPECT_EQ(static_cast<uint32_t>(zvrcUpdateAborted), s.tsErrorCode);
  EXPECT_EQ(1000u, s.tsRecsRead);
  task->Free();
}

namespace {

bool StRaisingFilter(void* aCookie, const void*) {
  auto* hold = static_cast<TzvStHold*>(aCookie);
  if (++hold->Calls == hold->HoldAt) throw EzvBaseException(10031, TzvString(u"the filter failed"));
  return true;
}

} // namespace

TEST_F(ServerTasks, ACountWhoseWalkFailsPutsPositionAndFilterBack) {
  Fill(60);
  TzvStHold hold;
  TzvServerTableCursor* cursor = Open(u"ByName");
  TzvFilterID id = 0;
  ASSERT_EQ(0, cursor->FilterAddCallback(&hold, &StRaisingFilter, id, true));
  cursor->SetToBegin();
  for (int i = 0; i < 7; ++i) ASSERT_EQ(0, cursor->RecordGetNext(TzvLockType::zvltNoLock, nullptr));
  const int32_t before = CurrentId(cursor);
  TzvBaseFilterEngine* filter = cursor->Filter();
  hold.HoldAt = hold.Calls.load() + 20;
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, task));
  ASSERT_NE(nullptr, task);
  ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
    return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
  }));
  const TzvTaskStatus s = StStatus(task);
  EXPECT_TRUE(s.tsFinished);
  EXPECT_NE(0u, s.tsErrorCode);
  EXPECT_EQ(19u, s.tsRecsRead);
  EXPECT_EQ(filter, cursor->Filter());
  EXPECT_EQ(before, CurrentId(cursor));
  task->Free();
}

TEST_F(ServerTasks, AWriteOnlyCursorCountsNothing) {
  Fill(30);
  struct TCase {
    TzvResult WriteOnly;
  };
  for (const TCase& c : {TCase{0}, TCase{10498}}) {
    SCOPED_TRACE(c.WriteOnly);
    TzvServerTableCursor* cursor = Open(u"ByName");
    cursor->SetWriteOnly(c.WriteOnly, u"");
    TzvAbstractTaskInfo* task = nullptr;
    EXPECT_EQ(c.WriteOnly, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, task));
    if (c.WriteOnly == 0) {
      ASSERT_NE(nullptr, dynamic_cast<TzvServerDoNothingTaskInfo*>(task));
      EXPECT_TRUE(StStatus(task).tsFinished);
      EXPECT_EQ(0u, StStatus(task).tsRecsRead);
      task->Free();
    } else {
      EXPECT_EQ(nullptr, task);
    }
    Close(cursor);
  }
}

namespace {

// A clock that runs with the real one plus a jump the filter below makes.
std::atomic<uint64_t> gStClockJump{0};
TzvTickCountSource gStRealClock = nullptr;

uint64_t StJumpingClock() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t real = gStRealClock != nullptr
                            ? gStRealClock()
                            : static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return real + gStClockJump.load();
}

// Passes every record but the one of its call HoldAt, at which the clock jumps past any filter time limit (the
// search for the next passing record then meets the limit).
bool StClockJumpingFilter(void* aCookie, const void*) {
  auto* hold = static_cast<TzvStHold*>(aCookie);
  if (++hold->Calls != hold->HoldAt) return true;
  gStClockJump += 3600000;
  return false;
}

} // namespace

TEST_F(ServerTasks, AFilterTimeOutDoesNotEndTheCount) {
  Fill(100);
  TzvStHold hold;
  hold.HoldAt = 50;
  TzvServerTableCursor* cursor = Open(u"");
  TzvFilterID id = 0;
  ASSERT_EQ(0, cursor->FilterAddCallback(&hold, &StClockJumpingFilter, id, true));
  gStRealClock = zvSetTickCountSource(&StJumpingClock);
  struct TClockBack {
    ~TClockBack() { zvSetTickCountSource(gStRealClock); }
  } clockBack;
  {
    // The jump makes a plain walk meet the filter's time limit.
    TzvStHold plain;
    plain.HoldAt = 10;
    TzvServerTableCursor* walker = Open(u"");
    TzvFilterID plainID = 0;
    ASSERT_EQ(0, walker->FilterAddCallback(&plain, &StClockJumpingFilter, plainID, true));
    walker->SetToBegin();
    // Without a request deadline, as on the task's thread (the jump would pass that too).
    zvSetTimeout(0, true);
    zvLockTimeout();
    struct TUnlockDeadline {
      ~TUnlockDeadline() { zvUnlockTimeout(); }
    } unlockDeadline;
    int timeOuts = 0;
    for (TzvResult r = 0; r == 0 || r == zvrcFilterTimeout;) {
      r = walker->RecordGetNext(TzvLockType::zvltNoLock, nullptr);
      if (r == zvrcFilterTimeout) ++timeOuts;
    }
    EXPECT_EQ(1, timeOuts);
    Close(walker);
  }
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, task));
  ASSERT_NE(nullptr, task);
  ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
    return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
  }));
  const TzvTaskStatus s = StStatus(task);
  EXPECT_TRUE(s.tsFinished);
  EXPECT_EQ(0u, s.tsErrorCode);
  // Every record but the refused one, the walk going on after the time-out.
  EXPECT_EQ(99u, s.tsRecsRead);
  task->Free();
}

namespace {

// The snapshots the rebuild task made (records read, written), recorded by the task test hook.
std::mutex gStSnapshotLock;
std::vector<std::pair<uint32_t, uint32_t>> gStSnapshots;

void StRecordRebuildSnapshot(TzvServerTaskInfo* aTask, TzvTaskTestPoint aPoint, uint32_t aRead, uint32_t aWritten) {
  if (aPoint != TzvTaskTestPoint::ttpSnapshot || dynamic_cast<TzvBaseServerRebuildIndexTaskInfo*>(aTask) == nullptr)
    return;
  const std::lock_guard<std::mutex> guard(gStSnapshotLock);
  gStSnapshots.emplace_back(aRead, aWritten);
}

struct TzvStHookGuard {
  TzvTaskTestHook Previous;
  explicit TzvStHookGuard(TzvTaskTestHook aHook) : Previous(zvSetTaskTestHook(aHook)) {}
  ~TzvStHookGuard() { zvSetTaskTestHook(Previous); }
};

} // namespace

TEST_F(ServerTasks, RebuildReportsEveryTenthRecordAndFinallyTheWholeCount) {
  Fill(95);
  {
    const std::lock_guard<std::mutex> guard(gStSnapshotLock);
    gStSnapshots.clear();
  }
  TzvAbstractTaskInfo* task = nullptr;
  {
    const TzvStHookGuard hook(&StRecordRebuildSnapshot);
    ASSERT_EQ(0, db->TableRebuildIndex(u"T", u"", u"ByName", -1, task)) << zvStringToUtf8(LastMessage());
    ASSERT_TRUE(StFinished(task));
    ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
      return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
    }));
  }
  const TzvTaskStatus s = StStatus(task);
  EXPECT_EQ(0u, s.tsErrorCode) << zvStringToUtf8(s.tsErrorMessage);
  task->Free();
  std::vector<uint32_t> steps;
  std::pair<uint32_t, uint32_t> last{0, 0};
  {
    const std::lock_guard<std::mutex> guard(gStSnapshotLock);
    ASSERT_FALSE(gStSnapshots.empty());
    for (const auto& [read, written] : gStSnapshots)
      if (written == 0) steps.push_back(read);
    last = gStSnapshots.back();
  }
  EXPECT_EQ((std::vector<uint32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90}), steps);
  EXPECT_EQ((std::pair<uint32_t, uint32_t>{95, 95}), last);
  EXPECT_EQ(StExpectedByName(95), IdsInOrder(u"ByName"));
}

TEST_F(ServerTasks, AFlippedDataByteInTheFirstFileLeavesTheLaterFilesUnverified) {
  auto dict = TzvServerTableHarness::NewDictionary();
  dict->FilesDescriptor()->AddFile(u"ix");
  // The index's keys live in the second file, so that file has blocks of its own to verify.
  TzvIndexDescriptor* index = dict->IndicesDescriptor()->AddIndex(u"ByName", 1, true);
  static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(u"Name");
  dict->SetEncryptionEngine(u"xorcookie");
  ASSERT_EQ(0, db->TableBuild(false, u"M", u"secret", dict.get(), TzvTableScope::tsPersistent, false))
      << zvStringToUtf8(LastMessage());
  uint32_t blockSize = 0;
  auto openM = [&](TzvAbstractCursor*& aCursor) {
    ASSERT_EQ(0, db->CursorOpen(aCursor, u"M", u"secret", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"",
                                -1, false, {}, 500, nullptr))
        << zvStringToUtf8(LastMessage());
  };
  {
    TzvAbstractCursor* c = nullptr;
    openM(c);
    ASSERT_NE(nullptr, c);
    auto* cursor = static_cast<TzvServerTableCursor*>(c);
    for (int32_t i = 1; i <= 2000; ++i) {
      std::vector<uint8_t> r = Record(cursor, i, "m" + std::to_string(i));
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    ASSERT_EQ(2, cursor->Table()->Root()->FileCount());
    ASSERT_GT(cursor->Table()->Root()->File(1)->fiUsedBlocks, 2u);
    blockSize = cursor->Table()->Root()->MainFile()->PhysicalBlockSize();
    c->Free();
  }
  // A data byte of block 2 of the main file, in the closed table.
  const std::vector<std::filesystem::path> files = StTableFiles(Root / "db", "M");
  const auto main = std::find_if(files.begin(), files.end(), [](const auto& p) { return p.extension() != ".ix"; });
  ASSERT_NE(files.end(), main);
  {
    std::FILE* file = std::fopen(main->c_str(), "r+b");
    ASSERT_NE(nullptr, file);
    std::fseek(file, long(2 * blockSize + 100), SEEK_SET);
    const int old = std::fgetc(file);
    std::fseek(file, long(2 * blockSize + 100), SEEK_SET);
    std::fputc(old ^ 0x5A, file);
    std::fclose(file);
  }
  // The used blocks of both files (the verification opens the table for itself, exclusively).
  uint32_t firstBlocks = 0;
  uint32_t secondBlocks = 0;
  {
    TzvAbstractCursor* c = nullptr;
    openM(c);
    ASSERT_NE(nullptr, c);
    TzvServerRootTable* root = static_cast<TzvServerTableCursor*>(c)->Table()->Root();
    ASSERT_EQ(root->MainFile(), root->File(0));
    firstBlocks = root->File(0)->fiUsedBlocks;
    secondBlocks = root->File(1)->fiUsedBlocks;
    c->Free();
  }
  struct TCase {
    bool Raw;
    uint32_t Code;
    bool SecondVerified;
  };
  // Raw: the flipped byte fails the first file, and no block of the second reaches the engine. Cookie mode trusts
  // the stored cookies, so both files verify, every used block but the two blocks 0 handed over.
  for (const TCase& c : {TCase{true, uint32_t(zvrcCorruptHeader), false}, TCase{false, 0u, true}}) {
    SCOPED_TRACE(testing::Message() << "raw " << c.Raw);
    const int32_t handedBefore = TzvXorTestEngine::ChecksumBlocks.load();
    TzvAbstractTaskInfo* task = nullptr;
    ASSERT_EQ(0, db->TableVerifyChecksum(u"M", u"secret", c.Raw, true, task)) << zvStringToUtf8(LastMessage());
    ASSERT_NE(nullptr, task);
    ASSERT_TRUE(StFinished(task));
    ASSERT_TRUE(StAwait(task, [task](const TzvTaskStatus&) {
      return !static_cast<TzvServerTaskInfo*>(task)->HeldByThread();
    }));
    const TzvTaskStatus s = StStatus(task);
    task->Free();
    EXPECT_EQ(c.Code, s.tsErrorCode);
    const int32_t handed = TzvXorTestEngine::ChecksumBlocks.load() - handedBefore;
    EXPECT_EQ(c.SecondVerified ? firstBlocks + secondBlocks - 2 : firstBlocks - 1, static_cast<uint32_t>(handed));
    EXPECT_EQ(c.SecondVerified ? firstBlocks + secondBlocks : firstBlocks, s.tsRecsRead);
  }
}

namespace {

// The verification's deadline seen from inside its run, in ms left (-1: not yet seen).
std::atomic<int64_t> gStDeadlineLeft{-1};

} // namespace

TEST_F(ServerTasks, AVerificationGivesItsDayLongDeadlineBackAtTheEnd) {
  auto dict = TzvServerTableHarness::NewDictionary();
  dict->SetEncryptionEngine(u"xorcookie");
  ASSERT_EQ(0, db->TableBuild(false, u"D", u"secret", dict.get(), TzvTableScope::tsPersistent, false));
  gStDeadlineLeft.store(-1);
  TzvXorTestEngine::ChecksumHook = [](uint32_t) {
    if (gStDeadlineLeft.load() < 0) gStDeadlineLeft.store(zvGetRemainingTime());
  };
  struct TUnhook {
    ~TUnhook() { TzvXorTestEngine::ChecksumHook = nullptr; }
  } unhook;
  // The task runs on the calling thread, inside the start, with a deadline of its own set before.
  TzvRequestDeadline before;
  TzvRequestDeadline after;
  const TzvServerTaskStarter previous = zvSetServerTaskStarter([&](TzvServerTaskInfo* aTask) {
    zvSetTimeout(3600000, true);
    before = zvRequestDeadline();
    aTask->RunOnThread();
    after = zvRequestDeadline();
  });
  TzvAbstractTaskInfo* task = nullptr;
  const TzvResult started = db->TableVerifyChecksum(u"D", u"secret", true, true, task);
  zvSetServerTaskStarter(previous);
  ASSERT_EQ(0, started) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, task);
  ASSERT_TRUE(StFinished(task));
  EXPECT_EQ(0u, StStatus(task).tsErrorCode);
  task->Free();
  // A day inside the run (the task thread's own deadline is no limit, which reads as 0 left).
  EXPECT_GT(gStDeadlineLeft.load(), 86400000 - 600000);
  EXPECT_LE(gStDeadlineLeft.load(), 86400000);
  EXPECT_EQ(before.LockCount, after.LockCount);
  // The run's own step leaves the thread's deadline at no limit; the verification's day is gone.
  EXPECT_EQ(zvcNoDeadline, after.Deadline);
}

TEST_F(ServerTasks, AnEngineStoppedWhileACountAndAVerificationRunEndsBothAborted) {
  Fill(400);
  auto dict = TzvServerTableHarness::NewDictionary();
  dict->SetEncryptionEngine(u"xorcookie");
  ASSERT_EQ(0, db->TableBuild(false, u"E", u"secret", dict.get(), TzvTableScope::tsPersistent, false));
  {
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(0, db->CursorOpen(c, u"E", u"secret", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000, u"", -1,
                                false, {}, 500, nullptr));
    for (int32_t i = 1; i <= 1000; ++i) {
      std::vector<uint8_t> r = Record(static_cast<TzvServerTableCursor*>(c), i, "e");
      ASSERT_EQ(0, c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    c->Free();
  }
  // The verification, held at its first checksummed block (started first: the count holds the session lock).
  TzvStHold verifyHold;
  std::atomic<bool> verifyHeld{false};
  TzvXorTestEngine::ChecksumHook = [&](uint32_t aBlockNr) {
    if (aBlockNr != 1) return;
    verifyHeld.store(true);
    std::unique_lock<std::mutex> guard(verifyHold.Lock);
    verifyHold.Changed.wait_for(guard, std::chrono::seconds(30), [&] { return verifyHold.Open; });
  };
  struct TUnhook {
    TzvStHold& Hold;
    ~TUnhook() {
      Hold.Release();
      TzvXorTestEngine::ChecksumHook = nullptr;
    }
  } unhook{verifyHold};
  TzvAbstractTaskInfo* verify = nullptr;
  ASSERT_EQ(0, db->TableVerifyChecksum(u"E", u"secret", true, true, verify)) << zvStringToUtf8(LastMessage());
  ASSERT_NE(nullptr, verify);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!verifyHeld.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(verifyHeld.load());
  // The count, held in its filter at the 5th record.
  TzvStHold countHold;
  countHold.HoldAt = 5;
  TzvServerTableCursor* cursor = Open(u"");
  cursor->SetFilterTimeout(120000);
  gStFields = cursor->Table()->FieldsDescriptor();
  TzvFilterID filter = 0;
  ASSERT_EQ(0, cursor->FilterAddCallback(&countHold, &StFilter, filter, true));
  TzvAbstractTaskInfo* count = nullptr;
  ASSERT_EQ(0, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, count));
  ASSERT_NE(nullptr, count);
  ASSERT_TRUE(StAwait(count, [](const TzvTaskStatus& s) { return s.tsRecsRead == 4; }));
  // The session's lock, kept to see the stop reach the session.
  const TzvRef<IzvSimpleLock> sessionLock = cursor->atoLockRef();
  // The stop frees the session, with its databases, cursors and tasks.
  fCursors.clear();
  Sessions.erase(std::find(Sessions.begin(), Sessions.end(), Session));
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    Engine->ChangeState(TzvState::zvsInactive);
    stopped.store(true);
  });
  // The count holds the session lock: its next step meets the failed session and ends; the cleanup it then runs
  // cancels the verification, whose thread (still held) keeps both tasks alive until it is let go.
  while (!sessionLock->IsFailedPermanent() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  countHold.Release();
  auto* verifyTask = static_cast<TzvServerTaskInfo*>(verify);
  while (!verifyTask->Cancelled() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(verifyTask->Cancelled());
  if (verifyTask->Cancelled()) {
    ASSERT_TRUE(StAwait(count, [](const TzvTaskStatus& s) { return s.tsFinished; }));
    for (TzvAbstractTaskInfo* task : {count, verify}) {
      const TzvTaskStatus s = StStatus(task);
      EXPECT_TRUE(s.tsFinished);
      EXPECT_EQ(static_cast<uint32_t>(zvrcUpdateAborted), s.tsErrorCode) << zvStringToUtf8(s.tsErrorMessage);
    }
  }
  verifyHold.Release();
  while (!stopped.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(stopped.load());
  stopping.join();
}

namespace {

// The count's session, failed for good by the hook just before the count lets its lock go.
std::atomic<TzvServerSession*> gStFailAtUnlock{nullptr};
std::atomic<bool> gStUnlockHookRan{false};

void StFailBeforeUnlock(TzvServerTaskInfo*, TzvTaskTestPoint aPoint, uint32_t, uint32_t) {
  if (aPoint != TzvTaskTestPoint::ttpCountBeforeUnlock) return;
  if (TzvServerSession* session = gStFailAtUnlock.exchange(nullptr); session != nullptr) {
    session->Failed(true);
    gStUnlockHookRan.store(true);
  }
}

} // namespace

TEST_F(ServerTasks, ASessionFailedJustBeforeTheCountLetsItsLockGoIsCleanedUpAfterTheTask) {
  Fill(300);
  TzvStHold pass;
  TzvServerTableCursor* cursor = Open(u"");
  gStFields = cursor->Table()->FieldsDescriptor();
  TzvFilterID id = 0;
  ASSERT_EQ(0, cursor->FilterAddCallback(&pass, &StFilter, id, true));
  // The session goes with its database, cursor and task, freed by the cleanup the count's thread runs.
  fCursors.clear();
  Sessions.erase(std::find(Sessions.begin(), Sessions.end(), Session));
  gStUnlockHookRan.store(false);
  gStFailAtUnlock.store(Session);
  const TzvStHookGuard hook(&StFailBeforeUnlock);
  TzvAbstractTaskInfo* task = nullptr;
  ASSERT_EQ(0, cursor->GetRecordCountExAsync(TzvRecordCountOption::rcoServerFilteredKeyCount, task));
  ASSERT_NE(nullptr, task);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!gStUnlockHookRan.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(gStUnlockHookRan.load());
  // Run inline at that release, the cleanup would free the task while its own thread still holds it, and wait for
  // that thread for ever; the session's destruction would then wait for the cleanup.
  std::atomic<bool> freed{false};
  std::thread closing([&] {
    Session->Free();
    freed.store(true);
  });
  while (!freed.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(freed.load());
  closing.join();
}
