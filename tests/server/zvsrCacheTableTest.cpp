// Cache tables on real files: a dictionary made cacheable and then a cache table builds and opens (again after a
// cold reopen), its main indices other than the sequential access index are cache-keyless B*-trees, and records
// stored through the engines are found through them.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "zvllConst.h"
#include "zvsdDictionaryRegistration.h"
#include "zvseAllEngines.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerCursorTestDouble.h"
#include "zvsrServerTableCursor.h"
#include "zvsrServerTableHarness.h"
#include "zvsrServerTransContext.h"
#include "zvsrSessionFixture.h"
#include "zvsrTableCursorFixture.h"

namespace {

class CacheTableTest : public ::testing::Test {
protected:
  CacheTableTest() { zvSetTimeout(0xFFFFFFFFu, true); }
  // The harness dictionary with a unique ById, made cacheable, then a cache table.
  static std::unique_ptr<TzvServerDataDict> CacheDictionary() {
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    dict->MakeCacheable(true);
    dict->MakeCache(false);
    return dict;
  }
  TzvServerTableHarness H;
};

TEST_F(CacheTableTest, ACacheTableBuildsAndOpensWithCacheKeylessIndices) {
  auto dict = CacheDictionary();
  ASSERT_EQ(TzvTableCachingState::tcsIsCache, dict->CachingState());
  TzvResult r = -1;
  TzvServerRootTable* t = H.CreateTable(u"C", dict.get(), {}, TzvTableScope::tsPersistent, &r);
  ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
  ASSERT_NE(t, nullptr);
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened" : "created");
    if (reopened) {
      t->Free();
      t = H.OpenTable(u"C", &r);
      ASSERT_EQ(r, 0) << zvStringToUtf8(LastMessage());
    }
    TzvBaseIndicesEngine* indices = t->IndicesEngine();
    ASSERT_NE(indices, nullptr);
    ASSERT_NE(indices->SeqIndexEngine(), nullptr);
    int keyless = 0;
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
      TzvBaseIndexEngine* index = indices->biseGetIndex(i);
      if (index == indices->SeqIndexEngine()) continue;
      if (dynamic_cast<TzvMainIndicesDescriptor*>(indices->Descriptor()) == nullptr) continue;
      EXPECT_NE(dynamic_cast<TzvCacheKeylessBstarTreeIndexEngine*>(index), nullptr)
          << zvStringToUtf8(index->IndexName());
      ++keyless;
    }
    EXPECT_GE(keyless, 2); // ById and $ModifyLSN
  }
  t->Free();
}

// A cache table driven through a table cursor: inserts, modifies and deletes keep the cache-keyless ById and
// $ModifyLSN indices in step with the records and the modify LSNs they carry.
class CacheTableCursorTest : public TzvTableCursorFixture {
protected:
  TzvServerRootTable* CreateMainTable() override {
    return MakeTable(u"Cached", {}, TzvTableScope::tsPersistent, cById, [](TzvServerDataDict* aDict) {
      aDict->MakeCacheable(true);
      aDict->MakeCache(false);
    });
  }
  int32_t FieldNumber(const TzvString& aName) {
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    for (int32_t i = 0; i < f->FieldCount(); ++i)
      if (f->FieldDescriptor(i)->Name() == aName) return i;
    return -1;
  }
  // A record of id aId. A cache table mirrors records of another table: each carries its own cache RefNr (here
  // 1000 + id) and the modify LSN it had there (aLSN).
  std::vector<uint8_t> CacheRecord(int32_t aId, int64_t aLSN, const std::string& aName = "") {
    std::vector<uint8_t> r = Record(table, aId, aName);
    int32_t field = -1;
    EXPECT_TRUE(table->FieldsDescriptor()->HasRefNrField(field));
    const TzvRefNr cacheRefNr = 1000 + aId;
    table->FieldsDescriptor()->SetRecordField(field, r.data(), &cacheRefNr);
    table->FieldsDescriptor()->SetRecordField(FieldNumber(u"$ModifyLSN"), r.data(), &aLSN);
    return r;
  }
  int32_t IndexNumber(const TzvString& aName) {
    for (int32_t i = 0; i < table->IndicesEngine()->IndexCount(); ++i)
      if (table->IndicesEngine()->biseGetIndex(i)->IndexName() == aName) return i;
    return -1;
  }
  // id -> modify LSN of every record, walked through index aIndex.
  std::map<int32_t, int64_t> Walk(int32_t aIndex) {
    std::map<int32_t, int64_t> out;
    TzvTestTransaction trans(H.Engine->BufferManager());
    TzvBaseIndexEngine* index = table->IndicesEngine()->biseGetIndex(aIndex);
    TzvBaseIndexPath* path = index->CreateIndexPath();
    path->SetToBof();
    TzvFieldsDescriptor* f = table->FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(f->RecordLength()) + 8);
    const int32_t lsnField = FieldNumber(u"$ModifyLSN");
    while (index->NextKey(&trans, path, nullptr)) {
      table->RecordEngine()->ReadRecord(&trans, path->RefNr, r.data());
      int32_t id = 0;
      std::memcpy(&id, r.data() + f->FieldDescriptor(0)->Offset(), 4);
      int64_t lsn = 0;
      std::memcpy(&lsn, r.data() + f->FieldDescriptor(lsnField)->Offset(), 8);
      out[id] = lsn;
    }
    path->Free();
    trans.Rollback();
    return out;
  }
};

TEST_F(CacheTableCursorTest, ChangesThroughACursorKeepTheIndicesInStep) {
  ASSERT_GE(FieldNumber(u"$ModifyLSN"), 0);
  const int32_t byLSN = IndexNumber(u"$ModifyLSN");
  ASSERT_GE(byLSN, 0);
  ASSERT_NE(dynamic_cast<TzvCacheKeylessBstarTreeIndexEngine*>(table->IndicesEngine()->biseGetIndex(byLSN)), nullptr);
  auto* c = Open<TzvGrantingTableCursor>();
  for (int32_t id = 1; id <= 30; ++id) {
    auto r = CacheRecord(id, 5000 - id);
    ASSERT_EQ(c->sbcRecordInsert(TzvLockType::zvltNoLock, {}, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }
  std::map<int32_t, int64_t> expected;
  for (int32_t id = 1; id <= 30; ++id)
    expected[id] = 5000 - id;
  EXPECT_EQ(expected, Walk(cById));
  EXPECT_EQ(expected, Walk(byLSN));

  // Modify id 7: it comes with a newer LSN, which moves its $ModifyLSN entry.
  auto key = CacheRecord(7, 0);
  ASSERT_EQ(c->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  auto changed = CacheRecord(7, 9000, "seven");
  ASSERT_EQ(c->sbcRecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  expected[7] = 9000;
  EXPECT_EQ(expected, Walk(cById));
  EXPECT_EQ(expected, Walk(byLSN));

  // Delete id 12.
  key = CacheRecord(12, 0);
  ASSERT_EQ(c->sbcSetToKey(TzvSearchKeyAction::skaEqualFirst, 0, 0, false, key.data()), 0);
  ASSERT_TRUE(table->IndicesEngine()->biseGetIndex(cById)->NextKey(nullptr, c->IndexPath(), nullptr));
  // The record of a modify LSN is found through the cache-keyless $ModifyLSN index; a deleted one is not.
  TzvLSN lsn = 9000;
  TzvRefNr found = 0;
  ASSERT_EQ(c->ContainsLSNRefNr(lsn, found), 0) << zvStringToUtf8(LastMessage());
  EXPECT_NE(found, 0);
  lsn = 9000;
  TzvRefNr wrong = found + 1;
  EXPECT_EQ(c->ContainsLSNRefNr(lsn, wrong), zvrcRecordDeleted);
  lsn = 5000 - 7;
  found = 0;
  EXPECT_EQ(c->ContainsLSNRefNr(lsn, found), zvrcRecordNotFound) << "the old LSN left with the modify";
  std::vector<uint8_t> deleted(changed.size());
  ASSERT_EQ(c->sbcRecordDelete(deleted.data(), 0), 0) << zvStringToUtf8(LastMessage());
  expected.erase(12);
  EXPECT_EQ(expected, Walk(cById));
  EXPECT_EQ(expected, Walk(byLSN));
}

// ---- cache tables through the database ----

int32_t zvCacheTestField(TzvServerBaseTable* aTable, const TzvString& aName) {
  TzvFieldsDescriptor* f = aTable->FieldsDescriptor();
  for (int32_t i = 0; i < f->FieldCount(); ++i)
    if (f->FieldDescriptor(i)->Name() == aName) return i;
  return -1;
}

// What a cache record carries besides its ID: the cache RefNr (the record's reference in the table it mirrors)
// and the LSNs it had there.
struct TzvCacheTestRow {
  TzvRefNr CacheRefNr = 0;
  int64_t ModifyLSN = 0;
  int64_t InsertLSN = 0;
  bool operator==(const TzvCacheTestRow&) const = default;
};

std::ostream& operator<<(std::ostream& aOut, const TzvCacheTestRow& aRow) {
  return aOut << "{cache " << aRow.CacheRefNr << ", modify " << aRow.ModifyLSN << ", insert " << aRow.InsertLSN
              << "}";
}

std::vector<uint8_t> zvCacheTestRecord(TzvServerBaseTable* aTable, int32_t aId, const TzvCacheTestRow& aRow) {
  std::vector<uint8_t> r = zvTestCursorRecord(aTable, aId);
  TzvFieldsDescriptor* f = aTable->FieldsDescriptor();
  f->SetRecordField(zvCacheTestField(aTable, u"$RefNr"), r.data(), &aRow.CacheRefNr);
  f->SetRecordField(zvCacheTestField(aTable, u"$ModifyLSN"), r.data(), &aRow.ModifyLSN);
  f->SetRecordField(zvCacheTestField(aTable, u"$InsertLSN"), r.data(), &aRow.InsertLSN);
  return r;
}

TzvCacheTestRow zvCacheTestRowOf(TzvServerBaseTable* aTable, const void* aRecord) {
  TzvCacheTestRow row;
  TzvFieldsDescriptor* f = aTable->FieldsDescriptor();
  bool isNull = false;
  f->GetRecordField(zvCacheTestField(aTable, u"$RefNr"), aRecord, isNull, &row.CacheRefNr);
  if (isNull) row.CacheRefNr = -1;
  f->GetRecordField(zvCacheTestField(aTable, u"$ModifyLSN"), aRecord, isNull, &row.ModifyLSN);
  if (isNull) row.ModifyLSN = -1;
  f->GetRecordField(zvCacheTestField(aTable, u"$InsertLSN"), aRecord, isNull, &row.InsertLSN);
  if (isNull) row.InsertLSN = -1;
  return row;
}

// A cache database on a real engine and folder holding the cache table "C" (the harness dictionary with a unique
// ById, made cacheable and cache). Each user is a session of its own with its own transaction context, cache
// database and cache cursor on ById.
class CacheTableDatabaseTest : public zvsrtest::TSessionFixture {
protected:
  struct TUser {
    TzvServerSession* Session = nullptr;
    TzvServerTransContext* Context = nullptr;
    TzvServerDatabase* Database = nullptr;
    TzvServerTableCursor* Cursor = nullptr;
  };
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
    StartEngine();
    TzvAbstractDatabase* d = nullptr;
    ASSERT_EQ(Session->DatabaseCacheOpen(d, u"Path", Under("db"), nullptr, TzvOpenMode::omReadWrite,
                                         TzvShareMode::smShared, 1000),
              0)
        << zvStringToUtf8(LastMessage());
    auto* db = static_cast<TzvServerDatabase*>(d);
    auto dict = TzvServerTableHarness::NewDictionary();
    TzvIndexDescriptor* byId = dict->IndicesDescriptor()->AddIndex(u"ById", 0, false);
    static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
    dict->MakeCacheable(true);
    dict->MakeCache(false);
    auto* t = zvCreateServerObject<TzvServerRootTable>(db->Folder(), TzvString(u"C"), TzvOpenMode::omReadWrite,
                                                       TzvShareMode::smExclusive, TzvTableScope::tsPersistent);
    {
      TzvTestTransaction trans(Engine->BufferManager());
      ASSERT_EQ(t->srtCreateFiles(&trans, {}, u"C", nullptr, {}, dict.get(), false), 0)
          << zvStringToUtf8(LastMessage());
      trans.Commit();
    }
    t->Free();
  }
  void TearDown() override {
    CloseUsers();
    Engine->ChangeState(TzvState::zvsInactive);
    TSessionFixture::TearDown();
  }
  void StartEngine() {
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(Temp.PathString());
    Engine->ChangeState(TzvState::zvsStarted);
  }
  void CloseUsers() {
    for (TUser& u : users) {
      if (u.Context != nullptr) u.Context->atcForceRollback();
      if (u.Cursor != nullptr) u.Cursor->Free();
      u = TUser{};
    }
    // A session frees its databases and transaction contexts.
    for (TzvServerSession* s : Sessions)
      s->Free();
    Sessions.clear();
    Session = nullptr;
  }
  // Everything closed, the engine stopped and a new one started on the same data folder.
  void ColdRestart() {
    CloseUsers();
    Engine->ChangeState(TzvState::zvsInactive);
    Engine.reset(new TzvServerEngine(nullptr));
    Engine->SetDataFolders(Str(Root));
    StartEngine();
    Session = NewSession();
  }
  // A new user; its cursor is nil when it could not connect.
  TUser& Connect() {
    TUser& user = users.emplace_back();
    ConnectUser(user);
    return user;
  }
  void ConnectUser(TUser& aUser) {
    aUser.Session = NewSession();
    TzvAbstractTransContext* context = nullptr;
    ASSERT_EQ(aUser.Session->TransContextCreate(context, 5000u), 0);
    aUser.Context = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* d = nullptr;
    ASSERT_EQ(aUser.Session->DatabaseCacheOpen(d, u"Path", Under("db"), aUser.Context, TzvOpenMode::omReadWrite,
                                               TzvShareMode::smShared, 1000),
              0)
        << zvStringToUtf8(LastMessage());
    aUser.Database = static_cast<TzvServerDatabase*>(d);
    TzvAbstractCursor* c = nullptr;
    ASSERT_EQ(aUser.Database->CursorCacheOpen(c, u"C", u"", TzvOpenMode::omReadWrite, TzvShareMode::smShared, 1000,
                                              u"ById", -1, false, {}, 500),
              0)
        << zvStringToUtf8(LastMessage());
    aUser.Cursor = static_cast<TzvServerTableCursor*>(c);
  }
  std::vector<uint8_t> Record(const TUser& aUser, int32_t aId, const TzvCacheTestRow& aRow) {
    return zvCacheTestRecord(aUser.Cursor->Table(), aId, aRow);
  }
  // Every record as aUser sees it through its cursor: ID -> row, and ID -> the record's own RefNr.
  std::map<int32_t, TzvCacheTestRow> Rows(const TUser& aUser, std::map<int32_t, TzvRefNr>* aRefNrs = nullptr) {
    std::map<int32_t, TzvCacheTestRow> out;
    TzvServerBaseTable* table = aUser.Cursor->Table();
    std::vector<uint8_t> r(static_cast<size_t>(table->FieldsDescriptor()->RecordLength()) + 8);
    EXPECT_EQ(aUser.Cursor->SetToBegin(), 0);
    for (int guard = 0; guard < 1000 && aUser.Cursor->RecordGetNext(TzvLockType::zvltNoLock, r.data()) == 0;
         ++guard) {
      out[IdOf(r.data())] = zvCacheTestRowOf(table, r.data());
      if (aRefNrs != nullptr) (*aRefNrs)[IdOf(r.data())] = aUser.Cursor->sacGetRefNr();
    }
    return out;
  }
  static int32_t IdOf(const void* aRecord) {
    int32_t id = 0;
    std::memcpy(&id, aRecord, 4); // ID is the first field
    return id;
  }
  // Puts aUser's cursor on the record of aId (its current image in aRecord).
  void GoTo(const TUser& aUser, int32_t aId, std::vector<uint8_t>& aRecord) {
    aRecord.assign(static_cast<size_t>(aUser.Cursor->Table()->FieldsDescriptor()->RecordLength()) + 8, 0);
    ASSERT_EQ(aUser.Cursor->SetToBegin(), 0);
    for (int guard = 0; guard < 1000; ++guard) {
      ASSERT_EQ(aUser.Cursor->RecordGetNext(TzvLockType::zvltNoLock, aRecord.data()), 0) << "no record " << aId;
      if (IdOf(aRecord.data()) == aId) return;
    }
    FAIL() << "no record " << aId;
  }
  // ContainsLSNRefNr asked by LSN: the cache RefNr of the record holding it, or the code.
  static TzvResult ByLSN(const TUser& aUser, TzvLSN aLSN, TzvRefNr& aCacheRefNr) {
    aCacheRefNr = 0;
    return aUser.Cursor->ContainsLSNRefNr(aLSN, aCacheRefNr);
  }
  // ContainsLSNRefNr asked by a cache RefNr (a cache cursor's reference side is the cache RefNr, looked up through
  // the sequential access index): the modify LSN of the record carrying it, or the code.
  static TzvResult ByRefNr(const TUser& aUser, TzvRefNr aRefNr, TzvLSN& aLSN) {
    aLSN = 0;
    return aUser.Cursor->ContainsLSNRefNr(aLSN, aRefNr);
  }
  // Both sides of every row agree for aUser: its modify LSN names its cache RefNr, its cache RefNr its modify LSN,
  // and each pair given together is confirmed.
  void ExpectBothSides(const TUser& aUser, const std::map<int32_t, TzvCacheTestRow>& aRows,
                       const std::map<int32_t, TzvRefNr>& aRefNrs) {
    for (const auto& [id, row] : aRows) {
      SCOPED_TRACE("id " + std::to_string(id));
      TzvRefNr cacheRefNr = 0;
      EXPECT_EQ(ByLSN(aUser, row.ModifyLSN, cacheRefNr), 0) << zvStringToUtf8(LastMessage());
      EXPECT_EQ(cacheRefNr, row.CacheRefNr);
      TzvLSN lsn = 0;
      ASSERT_EQ(aRefNrs.count(id), 1u);
      EXPECT_EQ(ByRefNr(aUser, row.CacheRefNr, lsn), 0) << zvStringToUtf8(LastMessage());
      EXPECT_EQ(lsn, row.ModifyLSN);
      TzvLSN both = row.ModifyLSN;
      TzvRefNr bothRef = row.CacheRefNr;
      EXPECT_EQ(aUser.Cursor->ContainsLSNRefNr(both, bothRef), 0);
      both = row.ModifyLSN;
      bothRef = row.CacheRefNr + 1;
      EXPECT_EQ(aUser.Cursor->ContainsLSNRefNr(both, bothRef), zvrcRecordDeleted) << "another cache RefNr";
      both = row.ModifyLSN + 100000;
      bothRef = row.CacheRefNr;
      EXPECT_EQ(aUser.Cursor->ContainsLSNRefNr(both, bothRef), zvrcRecordNotFound) << "an LSN no record holds";
    }
  }
  std::deque<TUser> users;
};

TEST_F(CacheTableDatabaseTest, ChangesFollowedByModifyLSNAndAnsweredFromEitherSideAlsoAfterAColdRestart) {
  TUser& a = Connect();
  TUser& b = Connect();
  ASSERT_NE(a.Cursor, nullptr);
  ASSERT_NE(b.Cursor, nullptr);
  EXPECT_TRUE(a.Cursor->IsCache());
  std::map<int32_t, TzvCacheTestRow> model;
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  for (int32_t id = 1; id <= 40; ++id) {
    model[id] = {1000 + 7 * id % 41, 500 + id, 400 + id};
    auto r = Record(a, id, model[id]);
    ASSERT_EQ(a.Cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }
  ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  std::map<int32_t, TzvRefNr> refNrs;
  EXPECT_EQ(model, Rows(b, &refNrs)) << "the client's cache RefNr and LSNs are stored as given";
  ExpectBothSides(b, model, refNrs);

  // A's uncommitted insert, modify and delete: A answers from its changes, B from the committed state.
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  const std::map<int32_t, TzvCacheTestRow> committed = model;
  auto r = Record(a, 41, {2041, 900, 900});
  ASSERT_EQ(a.Cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  model[41] = {2041, 900, 900};
  std::vector<uint8_t> stored;
  GoTo(a, 7, stored);
  auto changed = Record(a, 7, {model[7].CacheRefNr, 901, model[7].InsertLSN});
  ASSERT_EQ(a.Cursor->RecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  model[7].ModifyLSN = 901;
  GoTo(a, 12, stored);
  ASSERT_EQ(a.Cursor->RecordDelete(stored.data(), 0), 0) << zvStringToUtf8(LastMessage());
  model.erase(12);
  std::map<int32_t, TzvRefNr> refNrsA;
  EXPECT_EQ(model, Rows(a, &refNrsA));
  ExpectBothSides(a, model, refNrsA);
  TzvRefNr cacheRefNr = 0;
  EXPECT_EQ(ByLSN(a, 500 + 7, cacheRefNr), zvrcRecordNotFound) << "the old LSN of the modified record";
  EXPECT_EQ(ByLSN(a, 500 + 12, cacheRefNr), zvrcRecordNotFound) << "the deleted record";
  TzvLSN lsn = 0;
  EXPECT_EQ(ByRefNr(a, committed.at(12).CacheRefNr, lsn), zvrcRecordNotFound) << "the deleted record";
  EXPECT_EQ(ByRefNr(a, 2041, lsn), 0) << "the inserted record";
  EXPECT_EQ(lsn, 900);
  EXPECT_EQ(ByRefNr(b, 2041, lsn), zvrcRecordNotFound) << "the other session does not see the insert";
  EXPECT_EQ(ByRefNr(b, committed.at(12).CacheRefNr, lsn), 0) << "nor the delete";
  EXPECT_EQ(lsn, committed.at(12).ModifyLSN);
  {
    SCOPED_TRACE("the other session, before the commit");
    EXPECT_EQ(ByLSN(b, 900, cacheRefNr), zvrcRecordNotFound);
    EXPECT_EQ(ByLSN(b, 901, cacheRefNr), zvrcRecordNotFound);
    std::map<int32_t, TzvRefNr> seen;
    EXPECT_EQ(committed, Rows(b, &seen));
    ExpectBothSides(b, committed, seen);
  }
  ASSERT_EQ(a.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  refNrs.clear();
  EXPECT_EQ(model, Rows(b, &refNrs));
  ExpectBothSides(b, model, refNrs);

  // A rolled back modify and delete leave both sides as they were.
  ASSERT_EQ(a.Context->TransactionStart(false, false), 0);
  GoTo(a, 20, stored);
  changed = Record(a, 20, {model[20].CacheRefNr, 950, model[20].InsertLSN});
  ASSERT_EQ(a.Cursor->RecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  GoTo(a, 21, stored);
  ASSERT_EQ(a.Cursor->RecordDelete(stored.data(), 0), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(ByLSN(a, 950, cacheRefNr), 0);
  ASSERT_EQ(a.Context->TransactionRollback(), 0) << zvStringToUtf8(LastMessage());
  for (TUser* u : {&a, &b}) {
    std::map<int32_t, TzvRefNr> seen;
    EXPECT_EQ(model, Rows(*u, &seen));
    ExpectBothSides(*u, model, seen);
    EXPECT_EQ(ByLSN(*u, 950, cacheRefNr), zvrcRecordNotFound);
  }

  // Cold: a new engine on the same folder answers the same.
  ColdRestart();
  TUser& c = Connect();
  ASSERT_NE(c.Cursor, nullptr);
  std::map<int32_t, TzvRefNr> reopened;
  EXPECT_EQ(model, Rows(c, &reopened));
  EXPECT_EQ(refNrs, reopened);
  ExpectBothSides(c, model, reopened);
  // And goes on taking changes.
  ASSERT_EQ(c.Context->TransactionStart(false, false), 0);
  GoTo(c, 30, stored);
  changed = Record(c, 30, {model[30].CacheRefNr, 990, model[30].InsertLSN});
  ASSERT_EQ(c.Cursor->RecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
  ASSERT_EQ(c.Context->TransactionCommit(), 0) << zvStringToUtf8(LastMessage());
  model[30].ModifyLSN = 990;
  EXPECT_EQ(model, Rows(c, &reopened));
  ExpectBothSides(c, model, reopened);
}

// Special fields are the cache's own on a cache table: the table neither sets nor checks them. Through a cursor, an
// insert keeps the client's LSNs and cache RefNr (neither the cursor's next LSN nor a NULL RefNr), and a modify that
// brings other LSNs (older or newer than the stored ones) or another cache RefNr is stored as given instead of being
// refused as a changed record (10259) or a changed RefNr (9996), without advancing the modify LSN.
TEST_F(CacheTableDatabaseTest, SpecialFieldsAreStoredAsTheClientGivesThem) {
  TUser& a = Connect();
  ASSERT_NE(a.Cursor, nullptr);
  TzvServerBaseTable* table = a.Cursor->Table();
  for (const char16_t* name : {u"$RefNr", u"$ModifyLSN", u"$InsertLSN"}) {
    ASSERT_GE(zvCacheTestField(table, name), 0) << zvStringToUtf8(TzvString(name));
  }
  std::map<int32_t, TzvCacheTestRow> model;
  for (int32_t id = 1; id <= 3; ++id) {
    model[id] = {3000 + id, 70 + id, 60 + id};
    auto r = Record(a, id, model[id]);
    ASSERT_EQ(a.Cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr), 0) << zvStringToUtf8(LastMessage());
  }
  EXPECT_EQ(model, Rows(a));
  struct Case {
    const char* Name;
    TzvCacheTestRow Row;
  };
  const Case cases[] = {
      {"an older modify LSN", {3002, 10, 62}},
      {"a newer modify LSN", {3002, 5000, 62}},
      {"another insert LSN", {3002, 5000, 1}},
      {"another cache RefNr", {4444, 5000, 1}},
      {"all at once", {4445, 6000, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<uint8_t> stored;
    GoTo(a, 2, stored);
    auto changed = Record(a, 2, c.Row);
    ASSERT_EQ(a.Cursor->RecordModify(changed.data(), true, nullptr), 0) << zvStringToUtf8(LastMessage());
    model[2] = c.Row;
    EXPECT_EQ(model, Rows(a));
    TzvRefNr cacheRefNr = 0;
    EXPECT_EQ(ByLSN(a, c.Row.ModifyLSN, cacheRefNr), 0);
    EXPECT_EQ(cacheRefNr, c.Row.CacheRefNr);
  }
  // The table's own special-field steps leave a cache record alone.
  std::vector<uint8_t> stored = Record(a, 9, {9009, 90, 80});
  std::vector<uint8_t> record = Record(a, 9, {9010, 91, 81});
  const std::vector<uint8_t> before = record;
  table->sbtInitLSNFields(a.Cursor, record.data());
  table->sbtInitRecRevField(record.data());
  table->sbtInitRefNrField(record.data());
  EXPECT_EQ(0, table->sbtCheckLSNFields(a.Cursor, stored.data(), false, record.data()));
  EXPECT_EQ(0, table->sbtCheckRecRevField(stored.data(), record.data(), false));
  EXPECT_EQ(0, table->sbtCheckRefNrField(stored.data(), record.data(), false, 77));
  EXPECT_EQ(0, table->sbtCheckRefNrField(stored.data(), record.data(), true, 77));
  EXPECT_EQ(zvCacheTestRowOf(table, before.data()), zvCacheTestRowOf(table, record.data()));
  EXPECT_TRUE(before == record);
}

} // namespace
