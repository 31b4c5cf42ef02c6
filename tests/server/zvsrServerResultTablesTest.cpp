// Result tables (unnamed temporary tables) and the folder's lists, with real sessions of a real server engine: a
// result table is listed apart from the named tables, under a padlock of its own, so that making and freeing one
// never waits for the folder's table-list padlock; it goes with its last cursor, with its session, or with the folder,
// and the folder's named list, its listing and its inactivity follow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDefaultValueDescriptor.h"
#include "zvsdFieldDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerFolder.h"
#include "zvsrServerSession.h"
#include "zvsrServerTable.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTransContext.h"

namespace {

constexpr uint32_t cResultTimeout = 5000;
constexpr auto cDeadline = std::chrono::seconds(60);

struct TzvResultTestSession {
  TzvServerSession* Session = nullptr;
  TzvAbstractTransContext* Context = nullptr;
  TzvServerDatabase* Database = nullptr;
};

class ServerResultTablesTest : public ::testing::Test {
protected:
  void SetUp() override {
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    Road->CreateTable();
    Road->CloseTable();
  }
  void TearDown() override {
    for (TzvResultTestSession& s : Sessions)
      if (s.Session != nullptr) s.Session->Free();
    Sessions.clear();
    Road.reset();
  }

  TzvResultTestSession OpenSession() {
    TzvResultTestSession s;
    s.Session = zvCreateServerObject<TzvServerSession>(Road->Engine(), cResultTimeout, TzvString(u"results"),
                                                       TzvString(), TzvString(u"localhost"), 20000);
    TzvAbstractTransContext* context = nullptr;
    EXPECT_EQ(s.Session->TransContextCreate(context, cResultTimeout), 0);
    TzvAbstractDatabase* database = nullptr;
    EXPECT_EQ(s.Session->DatabaseOpen(database, u"Path", zvUtf8ToString(Folder.Path()), context,
                                      TzvOpenMode::omReadWrite, TzvShareMode::smShared, cResultTimeout),
              0);
    s.Database = static_cast<TzvServerDatabase*>(database);
    s.Context = context;
    Sessions.push_back(s);
    return s;
  }
  // Ends the session of aSession (and with it its databases and cursors).
  void EndSession(TzvResultTestSession& aSession) {
    for (TzvResultTestSession& s : Sessions)
      if (s.Session == aSession.Session) s.Session = nullptr;
    aSession.Session->Free();
    aSession.Session = nullptr;
  }

  TzvServerFolder* ServerFolder() const { return Road->Database()->Folder(); }

  // A result table of aSession holding the row aId, read back once.
  static TzvServerTableCursor* NewResult(const TzvResultTestSession& aSession, int32_t aId) {
    auto dict = TzvStorageRoad::NewDictionary();
    TzvServerTableCursor* result = TzvServerTableCursor::CreateResultSet(aSession.Database, dict.get(), cResultTimeout);
    TzvFieldsDescriptor* f = result->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &aId);
    if (result->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr) != 0) return result;
    std::vector<uint8_t> back(r.size());
    result->SetToBegin();
    int32_t id = 0;
    bool isNull = false;
    if (result->RecordGetNext(TzvLockType::zvltNoLock, back.data()) == 0)
      f->GetRecordField(0, back.data(), isNull, &id);
    EXPECT_EQ(id, aId);
    return result;
  }

  // The folder's listing: its named tables.
  std::vector<std::string> Listing() {
    TzvStringList list;
    EXPECT_EQ(ServerFolder()->sfTableGetList(list), 0);
    std::vector<std::string> names;
    for (int32_t i = 0; i < list.Count(); ++i) names.push_back(zvStringToUtf8(list.Strings(i)));
    return names;
  }

  TzvTestTempFolder Folder{"zvResultTables"};
  std::unique_ptr<TzvStorageRoad> Road;
  std::vector<TzvResultTestSession> Sessions;
};

TEST_F(ServerResultTablesTest, AResultTableIsListedApartAndGoesWithItsLastCursor) {
  TzvResultTestSession a = OpenSession();
  TzvServerFolder* folder = ServerFolder();
  const int32_t namedBefore = folder->sfTables.Count();
  const int32_t inMemoryBefore = folder->sfInMemoryCount.load();
  TzvServerTableCursor* first = NewResult(a, 1);
  TzvServerTableCursor* second = NewResult(a, 2);
  EXPECT_EQ(folder->UnnamedCount(), 2);
  EXPECT_EQ(folder->sfInMemoryCount.load(), inMemoryBefore + 2);
  EXPECT_EQ(folder->sfTables.Count(), namedBefore);
  for (int32_t i = 0; i < folder->sfTables.Count(); ++i)
    EXPECT_NE(folder->sfTables.Objects(i), first->Table()->Root());
  EXPECT_EQ(Listing(), std::vector<std::string>{"Road"});
  // The folder's cleanup closes inactive tables but leaves result tables to their cursors.
  EXPECT_EQ(folder->sfCloseInactiveTables(), 0);
  EXPECT_EQ(folder->UnnamedCount(), 2);
  first->SetToBegin();
  std::vector<uint8_t> r(static_cast<size_t>(first->Table()->FieldsDescriptor()->RecordLength()) + 8);
  EXPECT_EQ(first->RecordGetNext(TzvLockType::zvltNoLock, r.data()), 0);
  // A second cursor on the same table keeps it after the first goes.
  TzvAbstractCursor* twin = nullptr;
  ASSERT_EQ(second->Duplicate(TzvOpenMode::omReadOnly, twin), 0);
  second->Free();
  EXPECT_EQ(folder->UnnamedCount(), 2);
  twin->Free();
  EXPECT_EQ(folder->UnnamedCount(), 1);
  first->Free();
  EXPECT_EQ(folder->UnnamedCount(), 0);
  EXPECT_EQ(folder->sfInMemoryCount.load(), inMemoryBefore);
  EXPECT_EQ(folder->sfTables.Count(), namedBefore);
}

// Making and freeing result tables never waits for the folder's table-list padlock: another thread holds it
// throughout, and the results are made, read and closed before it lets go.
// Copies of a result table's cursor (and copies of copies, also once the first cursor is gone) judge the default
// and validation handlers as the table's fields ask: a required field is refused NULL through every one of them, and
// a table that requires nothing takes the row through each.
TEST_F(ServerResultTablesTest, CopiesOfAResultCursorValidateAsTheirFieldsAsk) {
  TzvResultTestSession a = OpenSession();
  for (const bool required : {true, false}) {
    SCOPED_TRACE(required ? "Amount required" : "nothing required");
    auto dict = TzvStorageRoad::NewDictionary();
    dict->FieldsDescriptor()->FieldDescriptor(0)->SetRequired(false);
    dict->FieldsDescriptor()->FieldDescriptor(2)->SetRequired(required);
    TzvServerTableCursor* first = TzvServerTableCursor::CreateResultSet(a.Database, dict.get(), cResultTimeout);
    ASSERT_NE(first, nullptr);
    std::vector<TzvServerTableCursor*> cursors{first};
    for (int32_t i = 0; i < 3; ++i) {
      TzvAbstractCursor* copy = nullptr;
      ASSERT_EQ(cursors.back()->Duplicate(TzvOpenMode::omReadWrite, copy), 0);
      cursors.push_back(static_cast<TzvServerTableCursor*>(copy));
      // The last copy is made after the first cursor went.
      if (i == 1) {
        first->Free();
        cursors.erase(cursors.begin());
      }
    }
    TzvFieldsDescriptor* f = cursors.front()->Table()->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    int32_t id = 1;
    for (TzvServerTableCursor* c : cursors) {
      EXPECT_EQ(c->ValidationsHandler() != nullptr, required);
      f->InitRecord(r.data());
      f->SetRecordField(0, r.data(), &id);
      ++id;
      const TzvResult withoutAmount = c->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr);
      if (required)
        EXPECT_NE(withoutAmount, 0);
      else
        EXPECT_EQ(withoutAmount, 0);
    }
    uint32_t count = 0;
    EXPECT_EQ(cursors.back()->GetRecordCount(count, false), 0);
    EXPECT_EQ(count, required ? 0u : 3u);
    for (TzvServerTableCursor* c : cursors) c->Free();
  }
}

TEST_F(ServerResultTablesTest, ResultTablesComeAndGoWhileTheTableListIsHeld) {
  TzvResultTestSession a = OpenSession();
  TzvServerFolder* folder = ServerFolder();
  std::promise<void> held, release;
  std::thread holder([&] {
    folder->LockTables();
    held.set_value();
    release.get_future().wait();
    folder->UnlockTables();
  });
  held.get_future().wait();
  auto work = std::async(std::launch::async, [&] {
    for (int32_t i = 1; i <= 20; ++i) NewResult(a, i)->Free();
  });
  const bool done = work.wait_for(cDeadline) == std::future_status::ready;
  release.set_value();
  holder.join();
  work.wait();
  EXPECT_TRUE(done) << "making a result table waited for the table-list padlock";
  EXPECT_EQ(folder->UnnamedCount(), 0);
}

// Eight sessions make, fill, read and close result tables at once while another thread builds and deletes a named
// table, lists the folder and closes its inactive tables; one session ends with results still open. Afterwards no
// result table is left and the named list holds exactly the named tables.
TEST_F(ServerResultTablesTest, EightSessionsMakeAndCloseResultsAtOnceAndAnEndedSessionLeavesNone) {
  constexpr int32_t cSessions = 8, cRounds = 150;
  std::vector<TzvResultTestSession> sessions;
  for (int32_t i = 0; i < cSessions; ++i) sessions.push_back(OpenSession());
  TzvServerFolder* folder = ServerFolder();
  std::atomic<bool> stop{false};
  std::atomic<int32_t> failures{0};
  std::thread named([&] {
    auto dict = TzvStorageRoad::NewDictionary();
    while (!stop.load()) {
      if (folder->sfTableBuild(true, u"Side", TzvString(), false, dict.get(), TzvTableScope::tsPersistent) != 0)
        failures.fetch_add(1);
      TzvStringList list;
      if (folder->sfTableGetList(list) != 0 || list.IndexOf(u"Side") < 0 || list.IndexOf(u"Road") < 0 ||
          list.Count() != 2)
        failures.fetch_add(1);
      folder->sfCloseInactiveTables();
      if (folder->sfTableDelete(u"Side", {}, false) != 0) failures.fetch_add(1);
    }
  });
  std::vector<std::future<void>> workers;
  for (int32_t s = 0; s < cSessions; ++s)
    workers.push_back(std::async(std::launch::async, [&, s] {
      std::vector<TzvServerTableCursor*> open;
      for (int32_t i = 0; i < cRounds; ++i) {
        TzvServerTableCursor* result = nullptr;
        try {
          result = NewResult(sessions[static_cast<size_t>(s)], s * cRounds + i);
        } catch (...) {
          failures.fetch_add(1);
          continue;
        }
        // The last session keeps three results open and ends half-way.
        if (s == cSessions - 1 && open.size() < 3) {
          open.push_back(result);
        } else {
          result->Free();
        }
        if (s == cSessions - 1 && i == cRounds / 2) {
          EndSession(sessions[static_cast<size_t>(s)]);
          return;
        }
      }
    }));
  bool done = true;
  for (auto& w : workers) done = w.wait_for(cDeadline) == std::future_status::ready && done;
  stop.store(true);
  named.join();
  for (auto& w : workers) w.wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(folder->UnnamedCount(), 0);
  EXPECT_EQ(Listing(), std::vector<std::string>{"Road"});
  EXPECT_EQ(folder->sfFindTable(u"Side"), nullptr);
}

// A result's dictionary of ID and Name (and whatever aExtra adds) in a static record without index, BLOB or
// validation.
std::unique_ptr<TzvServerDataDict> IdNameDictionary(const std::function<void(TzvFieldsDescriptor*)>& aExtra = {}) {
  auto dict = std::make_unique<TzvServerDataDict>();
  dict->FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  dict->FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtWideString, 12, 0, false);
  if (aExtra) aExtra(dict->FieldsDescriptor());
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  dict->RemoveIndicesDescriptor();
  return dict;
}

// A record of aFields holding aId alone (every other field NULL).
std::vector<uint8_t> IdImage(TzvFieldsDescriptor* aFields, int32_t aId) {
  std::vector<uint8_t> r(static_cast<size_t>(aFields->RecordLength()));
  aFields->InitRecord(r.data());
  aFields->SetRecordField(0, r.data(), &aId);
  return r;
}

// A result table refilled privately in its session's transaction by one batch stream: a well-formed stream of one
// record over the table's one record overwrites it in its slot; every other stream goes as a batch does (several
// records, none, one over several); and a stream the batch check refuses (a record's size field, the count or the
// stream's length not matching the table's record) is refused before anything changes, even where it holds one
// record and could have been overwritten. A refill of one record may also come as the record's image alone
// (stcRefillWithSoleRecord): it overwrites where the stream would, goes as that stream otherwise, and an image of
// another length than the table's record is refused as its stream would be.
TEST_F(ServerResultTablesTest, APrivateRefillOverwritesOnlyWithAWellFormedOneRecordStream) {
  TzvResultTestSession s = OpenSession();
  auto* context = static_cast<TzvServerTransContext*>(s.Database->TransContext());
  ASSERT_NE(context, nullptr);
  // No index, BLOB or validation: the record engine alone empties and overwrites the table.
  auto dict = IdNameDictionary();
  TzvServerTableCursor* result = TzvServerTableCursor::CreateResultSet(s.Database, dict.get(), cResultTimeout);
  ASSERT_NE(result, nullptr);
  TzvFieldsDescriptor* f = result->Table()->FieldsDescriptor();
  const int32_t length = f->RecordLength();
  const auto image = [&](int32_t aId) { return IdImage(f, aId); };
  const auto ids = [&] {
    std::vector<int32_t> found;
    std::vector<uint8_t> back(static_cast<size_t>(length) + 8);
    result->SetToBegin();
    while (result->RecordGetNext(TzvLockType::zvltNoLock, back.data()) == 0) {
      int32_t id = 0;
      bool isNull = false;
      f->GetRecordField(0, back.data(), isNull, &id);
      found.push_back(id);
    }
    return found;
  };
  {
    std::vector<uint8_t> first = image(1);
    ASSERT_EQ(result->RecordInsert(TzvLockType::zvltNoLock, first.data(), nullptr), 0);
  }
  struct TCase {
    const char* Name;
    std::vector<int32_t> Records; // the records the stream carries
    int32_t Count;                // the count in its head
    int32_t SizeDelta;            // added to the first record's size field
    int32_t LengthDelta;          // bytes added to (or cut from) the stream's end
    bool Refused;
    std::vector<int32_t> After;
    int64_t InPlace; // blocks changed in place by the refill
    bool Image = false; // the first record goes alone as its image, SizeDelta added to its length
    bool AnyOrder = false; // After in any order (emptied slots taken again in the engine's order)
  };
  const TCase cases[] = {
      {"one over one", {2}, 1, 0, 0, false, {2}, 2},
      {"a size field too large", {3}, 1, 4, 4, true, {2}, 0},
      {"a size field too small", {3}, 1, -4, 0, true, {2}, 0},
      {"a record cut short", {3}, 1, 0, -1, true, {2}, 0},
      {"a count above the records", {3}, 2, 0, 0, true, {2}, 0},
      {"one over one, bytes after it", {4}, 1, 0, 16, false, {4}, 2},
      {"two over one", {5, 6}, 2, 0, 0, false, {5, 6}, -1},
      {"one over two", {7}, 1, 0, 0, false, {7}, -1},
      {"none", {}, 0, 0, 0, false, {}, -1},
      {"one over none", {8}, 1, 0, 0, false, {8}, -1},
      {"one over one again", {9}, 1, 0, 0, false, {9}, 2},
      {"an image over one", {10}, 1, 0, 0, false, {10}, 2, true},
      {"an image too long", {11}, 1, 4, 0, true, {10}, 0, true},
      {"an image too short", {11}, 1, -4, 0, true, {10}, 0, true},
      {"two over one, then", {12, 13}, 2, 0, 0, false, {12, 13}, -1, false, true},
      {"an image over two", {14}, 1, 0, 0, false, {14}, -1, true},
      {"none, then", {}, 0, 0, 0, false, {}, -1},
      {"an image over none", {15}, 1, 0, 0, false, {15}, -1, true},
      {"an image over one again", {16}, 1, 0, 0, false, {16}, 2, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TzvMemoryStream stream;
    const int32_t head[2] = {0, c.Count};
    stream.Write(head, 8);
    for (size_t i = 0; i < c.Records.size(); ++i) {
      const int32_t size = length + (i == 0 ? c.SizeDelta : 0);
      stream.Write(&size, 4);
      std::vector<uint8_t> r = image(c.Records[i]);
      stream.Write(r.data(), length);
    }
    if (c.LengthDelta > 0) {
      const std::vector<uint8_t> tail(static_cast<size_t>(c.LengthDelta), 0x5A);
      stream.Write(tail.data(), c.LengthDelta);
    } else {
      stream.SetSize(stream.Size() + c.LengthDelta);
    }
    ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false, false), 0);
    bool isPrivate = false;
    ASSERT_EQ(result->stcBeginPrivateRefill(isPrivate), 0);
    ASSERT_TRUE(isPrivate);
    const int64_t inPlaceBefore = zvsrChangesInPlace();
    TzvResult refilled = 0;
    if (c.Image) {
      // The image with the bytes its length claims (zeros past the record).
      std::vector<uint8_t> r = image(c.Records[0]);
      r.resize(static_cast<size_t>(length + std::max(c.SizeDelta, 0)), 0);
      refilled = result->stcRefillWithSoleRecord(r.data(), length + c.SizeDelta);
    } else {
      refilled = result->stcRecordInsertBatchRefill(&stream, true);
    }
    const int64_t inPlace = zvsrChangesInPlace() - inPlaceBefore;
    EXPECT_EQ(refilled, c.Refused ? zvrcInvalidParameter : 0);
    EXPECT_EQ(context->stcTransactionCommit(), 0);
    result->stcEndPrivateChanges();
    std::vector<int32_t> found = ids();
    if (c.AnyOrder) std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.After);
    if (c.InPlace >= 0) {
      EXPECT_EQ(inPlace, c.InPlace);
    }
  }
  // A private refill in a transaction marked for its rollback is refused, as image and as stream, before it changes
  // anything: the row the last commit left is still there after the rollback.
  for (const bool asImage : {true, false}) {
    SCOPED_TRACE(asImage ? "a refused image" : "a refused stream");
    ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false, false), 0);
    bool isPrivate = false;
    ASSERT_EQ(result->stcBeginPrivateRefill(isPrivate), 0);
    ASSERT_TRUE(isPrivate);
    ASSERT_EQ(context->stcTransactionMarkCorrupted(), 0);
    const int64_t inPlaceBefore = zvsrChangesInPlace();
    std::vector<uint8_t> r = image(17);
    TzvMemoryStream stream;
    const int32_t head[2] = {0, 1};
    stream.Write(head, 8);
    stream.Write(&length, 4);
    stream.Write(r.data(), length);
    const TzvResult refilled = asImage ? result->stcRefillWithSoleRecord(r.data(), length)
                                       : result->stcRecordInsertBatchRefill(&stream, true);
    EXPECT_NE(refilled, 0);
    EXPECT_EQ(zvsrChangesInPlace(), inPlaceBefore);
    result->stcEndPrivateChanges();
    EXPECT_EQ(context->stcTransactionRollback(), 0);
    EXPECT_EQ(ids(), std::vector<int32_t>{16});
  }
}

// A one-record refill overwrites the table's record in its slot only where the record engine alone holds the row: a
// field the insert sets per record (record revision, RefNr, insert or modify LSN) sends the record the insert's way,
// which sets that field as any insert does. Three refills per table, each read back.
TEST_F(ServerResultTablesTest, AOneRecordRefillOverwritesOnlyWhereNoFieldIsSetPerRecord) {
  TzvResultTestSession s = OpenSession();
  auto* context = static_cast<TzvServerTransContext*>(s.Database->TransContext());
  ASSERT_NE(context, nullptr);
  enum class TExtra { None, RecRev, RefNr, ModifyLSN, InsertLSN };
  struct TCase {
    const char* Name;
    TExtra Extra;
  };
  const TCase cases[] = {{"no such field", TExtra::None},
                         {"a record revision", TExtra::RecRev},
                         {"a RefNr field", TExtra::RefNr},
                         {"a modify LSN", TExtra::ModifyLSN},
                         {"an insert LSN", TExtra::InsertLSN}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto dict = IdNameDictionary([&](TzvFieldsDescriptor* aFields) {
      if (c.Extra == TExtra::RecRev) aFields->AddField(u"Rev", u"", TzvFieldType::zvtRecRev, 0, 0, false);
      if (c.Extra == TExtra::RefNr) aFields->AddField(u"Ref", u"", TzvFieldType::zvtRefNr, 0, 0, false);
      if (c.Extra == TExtra::ModifyLSN || c.Extra == TExtra::InsertLSN)
        static_cast<TzvNextLSNDefaultValueDescriptor*>(
            aFields->AddField(u"LSN", u"", TzvFieldType::zvtInt64, 0, 0, false)
                ->AddDefaultValue(zvNextLSNDefaultValueDescriptorClass))
            ->SetApplyOnModify(c.Extra == TExtra::ModifyLSN);
    });
    TzvServerTableCursor* result = TzvServerTableCursor::CreateResultSet(s.Database, dict.get(), cResultTimeout);
    ASSERT_NE(result, nullptr);
    TzvFieldsDescriptor* f = result->Table()->FieldsDescriptor();
    const int32_t length = f->RecordLength();
    const int32_t extra = f->FieldCount() > 2 ? 2 : -1;
    const auto image = [&](int32_t aId) { return IdImage(f, aId); };
    {
      std::vector<uint8_t> first = image(1);
      first.resize(static_cast<size_t>(length) + 8, 0);
      ASSERT_EQ(result->RecordInsert(TzvLockType::zvltNoLock, first.data(), nullptr), 0);
    }
    for (int32_t id = 2; id <= 4; ++id) {
      SCOPED_TRACE(id);
      ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false, false), 0);
      bool isPrivate = false;
      ASSERT_EQ(result->stcBeginPrivateRefill(isPrivate), 0);
      ASSERT_TRUE(isPrivate);
      const int64_t inPlaceBefore = zvsrChangesInPlace();
      const std::vector<uint8_t> r = image(id);
      EXPECT_EQ(result->stcRefillWithSoleRecord(r.data(), length), 0);
      const int64_t inPlace = zvsrChangesInPlace() - inPlaceBefore;
      EXPECT_EQ(context->stcTransactionCommit(), 0);
      result->stcEndPrivateChanges(true);
      // The overwrite changes the data block and stamps the header; emptying and adding change more.
      EXPECT_EQ(inPlace == 2, c.Extra == TExtra::None) << inPlace << " blocks changed in place";
      std::vector<uint8_t> back(static_cast<size_t>(length) + 8);
      result->SetToBegin();
      ASSERT_EQ(result->RecordGetNext(TzvLockType::zvltNoLock, back.data()), 0);
      int32_t read = 0;
      bool isNull = false;
      f->GetRecordField(0, back.data(), isNull, &read);
      EXPECT_EQ(read, id);
      if (c.Extra == TExtra::RecRev || c.Extra == TExtra::ModifyLSN || c.Extra == TExtra::InsertLSN) {
        int64_t value = 0;
        f->GetRecordField(extra, back.data(), isNull, &value);
        EXPECT_FALSE(isNull) << "the insert did not set the field";
        if (c.Extra != TExtra::RecRev) {
          EXPECT_NE(value, 0);
        }
      }
      EXPECT_EQ(result->RecordGetNext(TzvLockType::zvltNoLock, back.data()), zvrcEndOfTable);
    }
    result->Free();
  }
}

// A result's dictionary as a query's result has it: the road's fields in a static record, no index (reads go in
// record order).
std::unique_ptr<TzvServerDataDict> RecordOrderDictionary() {
  auto dict = std::make_unique<TzvServerDataDict>();
  TzvFieldsDescriptor* fields = dict->FieldsDescriptor();
  fields->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
  fields->AddField(u"Name", u"", TzvFieldType::zvtWideString, TzvStorageRoad::cNameChars, 0, false);
  dict->RecordDescriptor()->SetRecordEngine(u"Static");
  return dict;
}

// The first field of aCursor's next (aForward) or prior record, or the read's code as its negative.
int32_t StepId(TzvAbstractCursor* aCursor, bool aForward = true) {
  TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
  const TzvResult rc = aForward ? aCursor->RecordGetNext(TzvLockType::zvltNoLock, r.data())
                                : aCursor->RecordGetPrior(TzvLockType::zvltNoLock, r.data());
  if (rc != 0) return -rc;
  int32_t id = 0;
  bool isNull = false;
  f->GetRecordField(0, r.data(), isNull, &id);
  return id;
}

void InsertIds(TzvAbstractCursor* aCursor, int32_t aFrom, int32_t aTo) {
  TzvFieldsDescriptor* f = aCursor->FieldsDescriptor();
  std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
  for (int32_t id = aFrom; id <= aTo; ++id) {
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &id);
    ASSERT_EQ(aCursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << id;
  }
}

// A result table in record order without indices that holds the one row 1; aDict keeps its dictionary.
TzvServerTableCursor* OneRowResult(TzvAbstractDatabase* aDatabase, std::unique_ptr<TzvServerDataDict>& aDict) {
  aDict = RecordOrderDictionary();
  aDict->RemoveIndicesDescriptor();
  TzvServerTableCursor* result = TzvServerTableCursor::CreateResultSet(aDatabase, aDict.get(), cResultTimeout);
  if (result != nullptr) InsertIds(result, 1, 1);
  return result;
}

// Adds the row 100 through aResult: outside a transaction, or in one of aSession's that commits or rolls back.
enum class TzvRowAdd { raPlain, raCommitted, raRolledBack };
void AddRow100(const TzvResultTestSession& aSession, TzvAbstractCursor* aResult, TzvRowAdd aHow) {
  if (aHow == TzvRowAdd::raPlain) {
    InsertIds(aResult, 100, 100);
    return;
  }
  ASSERT_EQ(aSession.Context->TransactionStart(false, false), 0);
  InsertIds(aResult, 100, 100);
  ASSERT_EQ(aHow == TzvRowAdd::raCommitted ? aSession.Context->TransactionCommit()
                                           : aSession.Context->TransactionRollback(),
            0);
}

// A client's copy of a result has read the table's last record outside any transaction; whatever changed the table
// since (through the result's own cursor, in a transaction committed or rolled back, a read inside the transaction
// that changed it, a new block's worth of rows), the copy's next step finds exactly the records that follow now, and
// with nothing changed it finds the end, as often as it is asked. A step backward is not touched by the end.
TEST_F(ServerResultTablesTest, AStepPastTheLastRecordReadFindsWhatChangedTheTableSince) {
  TzvResultTestSession a = OpenSession();
  enum TChange { cNone, cInsert, cInsertCommitted, cInsertRolledBack, cReadInTheInsertingTransaction, cManyRows,
                 cBackward };
  struct TCase {
    const char* Name;
    int32_t Rows;
    TChange Change;
    std::vector<int32_t> Then; // the ids the next steps find; a negative number is the step's code
  };
  const int32_t eot = -zvrcEndOfTable;
  const TCase cases[] = {
      {"nothing changed", 1, cNone, {eot, eot}},
      {"nothing changed, three rows", 3, cNone, {eot}},
      {"a row added", 1, cInsert, {100, eot}},
      {"a row added behind three", 3, cInsert, {100, eot}},
      {"a row added in a committed transaction", 1, cInsertCommitted, {100, eot}},
      {"a row added in a rolled-back transaction", 2, cInsertRolledBack, {eot}},
      {"read inside the transaction that added a row", 1, cReadInTheInsertingTransaction, {100, eot}},
      {"a new block's worth of rows added", 1, cManyRows, {100, 101, 102}},
      {"a step backward", 3, cBackward, {2, 1, -zvrcBeginningOfTable}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto dict = RecordOrderDictionary();
    TzvServerTableCursor* result = TzvServerTableCursor::CreateResultSet(a.Database, dict.get(), cResultTimeout);
    ASSERT_NE(result, nullptr);
    InsertIds(result, 1, c.Rows);
    TzvAbstractCursor* copy = nullptr;
    ASSERT_EQ(result->Duplicate(TzvOpenMode::omReadOnly, copy), 0);
    // In record order, as a query's client reads its result.
    ASSERT_EQ(copy->SwitchToIndex(TzvString(), -1, TzvPosnOnRec::porFalse), 0);
    ASSERT_EQ(copy->SetToBegin(), 0);
    for (int32_t id = 1; id <= c.Rows; ++id) ASSERT_EQ(StepId(copy), id);
    bool inTransaction = false;
    switch (c.Change) {
    case cNone:
    case cBackward:
      break;
    case cInsert:
      InsertIds(result, 100, 100);
      break;
    case cInsertCommitted:
    case cInsertRolledBack:
      ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
      InsertIds(result, 100, 100);
      ASSERT_EQ(c.Change == cInsertCommitted ? a.Context->TransactionCommit() : a.Context->TransactionRollback(), 0);
      break;
    case cReadInTheInsertingTransaction:
      ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
      InsertIds(result, 100, 100);
      inTransaction = true;
      break;
    case cManyRows:
      InsertIds(result, 100, 2100);
      break;
    }
    for (const int32_t expected : c.Then) EXPECT_EQ(StepId(copy, c.Change != cBackward), expected);
    if (inTransaction) {
      EXPECT_EQ(a.Context->TransactionCommit(), 0);
    }
    copy->Free();
    result->Free();
  }
}

// A kept result refilled with one row over its one row hands its next client copy the table's only record (and, where
// the refill's end came right after the commit that ended its transaction, the record's image), which the copy's
// first step from the beginning reads without walking from the file's header. Whatever changed the table between the
// refill and that step (a row added through the result, in a transaction committed or rolled back, the row deleted, a
// refill of two rows, a one-row refill rolled back, a refill's commit told while an outer transaction stayed open and
// then rolled back) the copy reads exactly what a copy without the record, made at the same moment, reads by the walk,
// and where the refill committed, the rows there are. A read inside a transaction takes the walk.
TEST_F(ServerResultTablesTest, ACopysFirstStepAfterAOneRowRefillReadsTheRowsThereAre) {
  TzvResultTestSession a = OpenSession();
  auto* context = static_cast<TzvServerTransContext*>(a.Database->TransContext());
  ASSERT_NE(context, nullptr);
  // How the refill ends: committed and its end told so (a query's run), committed without that, rolled back, or
  // committed inside an outer transaction that then rolls back, its end told of the commit.
  enum TEnd { cConfirmed, cCommitted, cRolledBack, cInnerCommitOuterRollback };
  enum TChange { cNone, cAdd, cDelete, cRefillTwo, cRefillRolledBack, cReadInATransaction };
  struct TCase {
    const char* Name;
    TEnd End;
    TChange Change;
    // The ids the copy's steps find from the beginning up to the end and one step past it (a negative number is the
    // code); empty: whatever the walk finds (a private refill rolled back leaves its table to be dropped).
    std::vector<int32_t> Then;
    TzvRowAdd Add = TzvRowAdd::raPlain; // how cAdd adds the row 100
  };
  const int32_t eot = -zvrcEndOfTable;
  const TCase cases[] = {
      {"nothing changed", cConfirmed, cNone, {2, eot, eot}},
      {"nothing changed, the commit not told", cCommitted, cNone, {2, eot, eot}},
      {"the refill rolled back", cRolledBack, cNone, {}},
      {"the refill's commit inside a transaction rolled back", cInnerCommitOuterRollback, cNone, {}},
      {"a row added through the result", cConfirmed, cAdd, {2, 100, eot, eot}},
      {"a row added in a committed transaction", cConfirmed, cAdd, {2, 100, eot, eot}, TzvRowAdd::raCommitted},
      {"a row added in a rolled-back transaction", cConfirmed, cAdd, {2, eot, eot}, TzvRowAdd::raRolledBack},
      {"the row deleted", cConfirmed, cDelete, {eot, eot}},
      {"refilled with two rows", cConfirmed, cRefillTwo, {5, 6, eot, eot}},
      {"a second refill rolled back", cConfirmed, cRefillRolledBack, {}},
      {"read inside a transaction", cConfirmed, cReadInATransaction, {2, eot, eot}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::unique_ptr<TzvServerDataDict> dict;
    TzvServerTableCursor* result = OneRowResult(a.Database, dict);
    ASSERT_NE(result, nullptr);
    TzvFieldsDescriptor* f = result->Table()->FieldsDescriptor();
    const auto refill = [&](const std::vector<int32_t>& aIds, TEnd aEnd) {
      const int32_t levels = aEnd == cInnerCommitOuterRollback ? 2 : 1;
      for (int32_t i = 0; i < levels; ++i) {
        ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false, false), 0);
      }
      bool isPrivate = false;
      ASSERT_EQ(result->stcBeginPrivateRefill(isPrivate), 0);
      ASSERT_TRUE(isPrivate);
      std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()));
      if (aIds.size() == 1) {
        f->InitRecord(r.data());
        f->SetRecordField(0, r.data(), &aIds[0]);
        ASSERT_EQ(result->stcRefillWithSoleRecord(r.data(), f->RecordLength()), 0);
      } else {
        TzvMemoryStream stream;
        const int32_t head[2] = {0, static_cast<int32_t>(aIds.size())};
        stream.Write(head, 8);
        for (int32_t id : aIds) {
          const int32_t size = f->RecordLength();
          stream.Write(&size, 4);
          f->InitRecord(r.data());
          f->SetRecordField(0, r.data(), &id);
          stream.Write(r.data(), size);
        }
        ASSERT_EQ(result->stcRecordInsertBatchRefill(&stream, true), 0);
      }
      if (aEnd == cRolledBack) {
        result->stcEndPrivateChanges();
        ASSERT_EQ(context->TransactionRollback(), 0);
        return;
      }
      ASSERT_EQ(context->stcTransactionCommit(), 0);
      result->stcEndPrivateChanges(aEnd != cCommitted);
      if (aEnd == cInnerCommitOuterRollback) {
        ASSERT_EQ(context->TransactionRollback(), 0);
      }
    };
    refill({2}, c.End);
    // The client's copy, as a kept result hands it out after the run.
    TzvAbstractCursor* copy = nullptr;
    ASSERT_EQ(result->stcDuplicateDocked(copy), 0);
    ASSERT_NE(copy, nullptr);
    switch (c.Change) {
    case cNone:
    case cReadInATransaction:
      break;
    case cAdd:
      AddRow100(a, result, c.Add);
      break;
    case cDelete:
      ASSERT_EQ(result->SetToBegin(), 0);
      ASSERT_EQ(StepId(result), 2);
      ASSERT_EQ(result->RecordDelete(nullptr, 0), 0);
      break;
    case cRefillTwo:
    case cRefillRolledBack:
      // A kept result is refilled while no copy is out; the next copy is handed out after it.
      copy->Free();
      refill(c.Change == cRefillTwo ? std::vector<int32_t>{5, 6} : std::vector<int32_t>{7},
             c.Change == cRefillTwo ? cConfirmed : cRolledBack);
      ASSERT_EQ(result->stcDuplicateDocked(copy), 0);
      break;
    }
    if (c.Change == cReadInATransaction) {
      ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
    }
    // What the walk finds: a copy made now, without the record.
    TzvAbstractCursor* walker = nullptr;
    ASSERT_EQ(result->Duplicate(TzvOpenMode::omReadOnly, walker), 0);
    const auto steps = [&](TzvAbstractCursor* aCursor) {
      std::vector<int32_t> found;
      EXPECT_EQ(aCursor->SetToBegin(), 0);
      for (int32_t i = 0; i < 5; ++i) {
        found.push_back(StepId(aCursor));
        if (found.back() < 0) break;
      }
      found.push_back(StepId(aCursor));
      return found;
    };
    const std::vector<int32_t> read = steps(copy);
    EXPECT_EQ(read, steps(walker));
    if (!c.Then.empty()) {
      EXPECT_EQ(read, c.Then);
    }
    if (c.Change == cReadInATransaction) {
      EXPECT_EQ(a.Context->TransactionCommit(), 0);
    }
    walker->Free();
    copy->Free();
    result->Free();
  }
}

// A copy handed out through the dock starts at the beginning of the result wherever its source stands, in its first
// life and in every later one (the source's place is not taken over), and the source keeps its own place.
TEST_F(ServerResultTablesTest, DockedCopiesStartAtTheBeginningWhereverTheSourceStands) {
  TzvResultTestSession a = OpenSession();
  std::unique_ptr<TzvServerDataDict> dict;
  TzvServerTableCursor* result = OneRowResult(a.Database, dict);
  ASSERT_NE(result, nullptr);
  InsertIds(result, 2, 3);
  const int32_t eot = -zvrcEndOfTable;
  // Steps the source takes from its beginning before the copy is asked for, and what its next step then reads.
  struct Case {
    int32_t Steps;
    int32_t SourceNext;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {3, eot}, {4, eot}, {2, 3}, {0, 1}};
  const void* previous = nullptr; // compared only, never read: the copy closed last time
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Steps);
    ASSERT_EQ(result->SetToBegin(), 0);
    for (int32_t i = 0; i < c.Steps; ++i) StepId(result);
    TzvAbstractCursor* copy = nullptr;
    ASSERT_EQ(result->stcDuplicateDocked(copy), 0);
    ASSERT_NE(copy, nullptr);
    if (previous != nullptr) EXPECT_EQ(copy, previous) << "the closed copy comes back from the dock";
    previous = copy;
    std::vector<int32_t> read;
    for (int32_t i = 0; i < 4; ++i) read.push_back(StepId(copy));
    EXPECT_EQ(read, (std::vector<int32_t>{1, 2, 3, eot})) << "read without a set to the beginning";
    EXPECT_EQ(StepId(result), c.SourceNext) << "the source's own place";
    copy->Free();
  }
  result->Free();
}

// The row a one-row refill wrote is read by every cursor that asks after it: the copy that takes the refill's image,
// a second copy made from the same refill, the source itself and a copy without the record, over rounds in which the
// closed copy comes back from the dock for the next refill (with the image of an earlier round in its keeping).
TEST_F(ServerResultTablesTest, EveryCopyOfARefillAndItsSourceReadTheRowThatRefillWrote) {
  TzvResultTestSession a = OpenSession();
  auto* context = static_cast<TzvServerTransContext*>(a.Database->TransContext());
  ASSERT_NE(context, nullptr);
  std::unique_ptr<TzvServerDataDict> dict;
  TzvServerTableCursor* result = OneRowResult(a.Database, dict);
  ASSERT_NE(result, nullptr);
  TzvFieldsDescriptor* f = result->Table()->FieldsDescriptor();
  const int32_t eot = -zvrcEndOfTable;
  const auto steps = [&](TzvAbstractCursor* aCursor) {
    std::vector<int32_t> found;
    EXPECT_EQ(aCursor->SetToBegin(), 0);
    for (int32_t i = 0; i < 3; ++i) found.push_back(StepId(aCursor));
    return found;
  };
  for (int32_t round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int32_t id = 10 + round;
    // The run's refill: one row over the one row, committed and its end told.
    ASSERT_EQ(context->stcTransactionStart(false, false, false, false, false, false), 0);
    bool isPrivate = false;
    ASSERT_EQ(result->stcBeginPrivateRefill(isPrivate), 0);
    ASSERT_TRUE(isPrivate);
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()));
    f->InitRecord(r.data());
    f->SetRecordField(0, r.data(), &id);
    ASSERT_EQ(result->stcRefillWithSoleRecord(r.data(), f->RecordLength()), 0);
    ASSERT_EQ(context->stcTransactionCommit(), 0);
    result->stcEndPrivateChanges(true);
    const std::vector<int32_t> want{id, eot, eot};
    // Which cursors read the refill, in which order: the docked copy first or the source first.
    TzvAbstractCursor* first = nullptr;
    TzvAbstractCursor* second = nullptr;
    ASSERT_EQ(result->stcDuplicateDocked(first), 0);
    ASSERT_NE(first, nullptr);
    if (round % 2 == 1) { EXPECT_EQ(steps(result), want) << "the source"; }
    ASSERT_EQ(result->stcDuplicateDocked(second), 0);
    ASSERT_NE(second, nullptr);
    TzvAbstractCursor* walker = nullptr;
    ASSERT_EQ(result->Duplicate(TzvOpenMode::omReadOnly, walker), 0);
    EXPECT_EQ(steps(second), want) << "a second copy";
    EXPECT_EQ(steps(first), want) << "the first copy";
    if (round % 2 == 0) { EXPECT_EQ(steps(result), want) << "the source"; }
    EXPECT_EQ(steps(walker), want) << "a copy without the record";
    walker->Free();
    // One of the two waits in the dock for the next round (the other ends as always).
    if (round % 3 == 2) {
      second->Free();
      first->Free();
    } else {
      first->Free();
      second->Free();
    }
  }
  result->Free();
}

// Passes the records whose first field (an Int32 id; the cookie is the fields descriptor) is even.
bool EvenIdOnly(void* aFields, const void* aRecord) {
  int32_t id = 0;
  bool isNull = false;
  static_cast<TzvFieldsDescriptor*>(aFields)->GetRecordField(0, aRecord, isNull, &id);
  return !isNull && id % 2 == 0;
}

// A client's reads of a result table in record order outside a transaction need no deadline of their own: the thread's
// deadline left by an earlier call of the session may have run out. Where a step can read the deadline (a filter's
// time limit is bounded by it, a rejected record checks it) or wait for a lock, the step arms its own deadline and
// reads every record as it would have with a fresh one.
TEST_F(ServerResultTablesTest, AClientsReadsOfAResultArmTheirDeadlineWhereTheyCanReadIt) {
  TzvResultTestSession a = OpenSession();
  auto dict = RecordOrderDictionary();
  TzvServerTableCursor* result = TzvServerTableCursor::CreateResultSet(a.Database, dict.get(), cResultTimeout);
  ASSERT_NE(result, nullptr);
  InsertIds(result, 1, 4);
  TzvAbstractCursor* copy = nullptr;
  ASSERT_EQ(result->Duplicate(TzvOpenMode::omReadOnly, copy), 0);
  ASSERT_EQ(copy->SwitchToIndex(TzvString(), -1, TzvPosnOnRec::porFalse), 0);
  // An earlier call of the session whose short deadline has run out by the reads.
  auto runOut = [&] {
    uint32_t count = 0;
    copy->SetTimeout(20);
    ASSERT_EQ(copy->GetRecordCount(count, true), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    copy->SetTimeout(cResultTimeout);
  };
  auto readAll = [&](TzvLockType aLock) {
    std::vector<int32_t> ids;
    TzvFieldsDescriptor* f = copy->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    EXPECT_EQ(copy->SetToBegin(), 0);
    TzvResult rc = 0;
    while ((rc = copy->RecordGetNext(aLock, r.data())) == 0) {
      int32_t id = 0;
      bool isNull = false;
      f->GetRecordField(0, r.data(), isNull, &id);
      ids.push_back(id);
      if (aLock != TzvLockType::zvltNoLock) { EXPECT_EQ(copy->RecordLockRelease(true, false), 0); }
    }
    ids.push_back(-rc);
    return ids;
  };
  const std::vector<int32_t> all{1, 2, 3, 4, -zvrcEndOfTable}, even{2, 4, -zvrcEndOfTable};

  runOut();
  EXPECT_EQ(readAll(TzvLockType::zvltNoLock), all) << "plain reads";
  runOut();
  EXPECT_EQ(readAll(TzvLockType::zvltReadLock), all) << "reads with a lock";
  TzvFilterID filter = 0;
  ASSERT_EQ(copy->FilterAddCallback(copy->FieldsDescriptor(), &EvenIdOnly, filter, true), 0);
  runOut();
  EXPECT_EQ(readAll(TzvLockType::zvltNoLock), even) << "filtered reads: a rejected record checks the deadline";
  ASSERT_EQ(copy->FilterRemove(filter), 0);
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  runOut();
  EXPECT_EQ(readAll(TzvLockType::zvltNoLock), all) << "reads inside a transaction";
  EXPECT_EQ(a.Context->TransactionCommit(), 0);
  copy->Free();
  result->Free();
}

// A result table left without its cursor (as after a failed open) keeps the folder in use, and goes with the folder.
TEST(ServerResultTablesFolderTest, AnUnnamedTableKeepsTheFolderInUseAndGoesWithIt) {
  TzvServerTableHarness h;
  const int32_t tablesBefore = h.Engine->seTableCount.load();
  auto dict = TzvServerTableHarness::NewDictionary();
  TzvServerRootTable* table = nullptr;
  ASSERT_EQ(h.Folder->sfCreateTable(TzvString(), TzvString(), table, TzvTableScope::tsTempUnnamed, dict.get(), true),
            0);
  EXPECT_EQ(h.Folder->UnnamedCount(), 1);
  EXPECT_EQ(h.Folder->sfTables.Count(), 0);
  EXPECT_FALSE(h.Folder->sfIsInactive(true, false));
  EXPECT_EQ(h.Engine->seTableCount.load(), tablesBefore + 1);
  // A second one freed through the failed-open path goes at once; a table not listed is left alone.
  TzvServerRootTable* other = nullptr;
  ASSERT_EQ(h.Folder->sfCreateTable(TzvString(), TzvString(), other, TzvTableScope::tsTempUnnamed, dict.get(), true),
            0);
  h.Folder->sfUnnamedFreeIfLeft(other);
  EXPECT_EQ(h.Folder->UnnamedCount(), 1);
  EXPECT_EQ(h.Engine->seTableCount.load(), tablesBefore + 1);
  h.Folder->sfUnnamedFreeIfLeft(other); // no longer listed: not touched
  h.Folder->Free();
  h.Folder = nullptr;
  EXPECT_EQ(h.Engine->seTableCount.load(), tablesBefore);
}

} // namespace
