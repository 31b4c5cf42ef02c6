// The caching handler (BLOB-cache cursors) and the cached handler (cache tables) on real table cursors: their private
// tables are real temporary tables of the folder; the tables' BLOBs live in an in-memory BLOB engine registered for
// these tests (it reuses freed identities, as a heap reuses its blocks, and can carry a version part).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "zvllStreams.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsrBlobHandlerCached.h"
#include "zvsrBlobHandlerCaching.h"
#include "zvsrBlobHandlerPassthrough.h"
#include "zvStorageRoad.h"
#include "zvTestTempFolder.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsrServerDataDict.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerFolder.h"
#include "zvsrServerSession.h"
#include "zvsrServerTestUtils.h"
#include "zvsrRequestDeadline.h"
#include "zvsrServerTransContext.h"
#include "zvsrTableCursorFixture.h"

namespace {

// BLOBs in memory under masked numbers; a freed identity is given out again first.
class TzvCacheTestBlobEngine : public TzvBaseBlobEngine {
public:
  ZV_CLASSINFO(TzvBaseBlobEngine::TClassInfo)
  // The number mask engines made from now on carry.
  static inline TzvBlobNr NextMask = ~TzvBlobNr{0};

  TzvCacheTestBlobEngine(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                         TzvBaseTransaction* aTrans)
      : TzvBaseBlobEngine(aDescriptor, aFiles, aTrans) {
    bbeBlobNrMask = NextMask;
  }
  static TzvBaseBlobEngine* Make(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                 TzvBaseTransaction* aTrans) {
    return new TzvCacheTestBlobEngine(aDescriptor, aFiles, aTrans);
  }

  void AddBlob(TzvBaseTransaction*, TzvBlobNr& aBlobNr) override { aBlobNr = NewNr(); }
  void AddBlobLink(TzvBaseTransaction*, const TzvString&, TzvBlobNr, TzvBlobNr& aBlobNr) override { aBlobNr = NewNr(); }
  void AddFileBlob(TzvBaseTransaction*, const TzvString&, TzvBlobNr& aBlobNr) override {
    aBlobNr = NewNr();
    Files.insert(aBlobNr);
  }
  void DeleteBlob(TzvBaseTransaction*, TzvBlobNr aBlobNr) override {
    At(aBlobNr);
    Blobs.erase(aBlobNr & bbeBlobNrMask);
    Files.erase(aBlobNr & bbeBlobNrMask);
    Freed.insert(aBlobNr & bbeBlobNrMask);
  }
  bool FreeBlob(TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) override {
    if (!At(aBlobNr).empty()) return false;
    DeleteBlob(aTrans, aBlobNr);
    return true;
  }
  TzvResult GetBlobLength(TzvBaseTransaction*, TzvBlobNr aBlobNr, const TzvBlobLinkGetLength&,
                          uint32_t& aLength) override {
    aLength = static_cast<uint32_t>(At(aBlobNr).size());
    return 0;
  }
  bool IsFileBlob(TzvBaseTransaction*, TzvBlobNr aBlobNr, TzvString&) override {
    return Files.count(aBlobNr & bbeBlobNrMask) != 0;
  }
  bool IsBlobLink(TzvBaseTransaction*, TzvBlobNr, TzvString&, TzvBlobNr&) override { return false; }
  TzvResult Read(TzvBaseTransaction*, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const TzvBlobLinkRead&,
                 TzvStream* aStream) override {
    const std::string& b = At(aBlobNr);
    if (aOffset < b.size())
      aStream->WriteBuffer(b.data() + aOffset, static_cast<int32_t>(std::min<size_t>(aLen, b.size() - aOffset)));
    return 0;
  }
  void Truncate(TzvBaseTransaction*, TzvBlobNr aBlobNr, uint32_t aLen) override { At(aBlobNr).resize(aLen); }
  void Write(TzvBaseTransaction*, TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLen, const void* aBlob) override {
    std::string& b = At(aBlobNr);
    if (b.size() < size_t{aOffset} + aLen) b.resize(size_t{aOffset} + aLen);
    b.replace(aOffset, aLen, static_cast<const char*>(aBlob), aLen);
  }
  // The version part counts up in the bits outside the mask.
  void IncBlobNr(TzvBlobNr& aBlobNr) override {
    const auto versionBits = static_cast<uint64_t>(~bbeBlobNrMask);
    if (versionBits != 0)
      aBlobNr = static_cast<TzvBlobNr>(static_cast<uint64_t>(aBlobNr) + (versionBits & -versionBits));
  }

  bool Has(TzvBlobNr aBlobNr) const { return Blobs.count(aBlobNr & bbeBlobNrMask) != 0; }
  std::string Data(TzvBlobNr aBlobNr) const {
    auto it = Blobs.find(aBlobNr & bbeBlobNrMask);
    return it == Blobs.end() ? std::string("<none>") : it->second;
  }
  std::map<TzvBlobNr, std::string> Blobs;
  std::set<TzvBlobNr> Files, Freed;

private:
  TzvBlobNr NewNr() {
    TzvBlobNr nr = 0;
    if (!Freed.empty()) {
      nr = *Freed.begin();
      Freed.erase(Freed.begin());
    } else {
      nr = ++Last;
    }
    Blobs[nr];
    return nr;
  }
  std::string& At(TzvBlobNr aBlobNr) {
    auto it = Blobs.find(aBlobNr & bbeBlobNrMask);
    if (it == Blobs.end()) throw EzvBaseBlobEngineException(zvrcBlobError);
    return it->second;
  }
  TzvBlobNr Last = 100;
};

} // namespace

ZV_DEFINE_CLASSINFO(TzvCacheTestBlobEngine, TzvBaseBlobEngine::TClassInfo,
                    (u"TzvCacheTestBlobEngine", &TzvBaseBlobEngine::zvClassInfo, &TzvCacheTestBlobEngine::Make,
                     nullptr));

namespace {

constexpr std::u16string_view cCacheTestEngineName = u"zvCacheTestMemory";
// The version part of the caching tests' BLOB numbers: the top 16 bits.
constexpr TzvBlobNr cCacheTestMask = 0x0000FFFFFFFFFFFF;
constexpr TzvBlobNr cCacheTestVersion1 = TzvBlobNr{1} << 48;

// The table "Docs" (ID Int32 with the unique index ById, Name string of 20, Body BLOB in the test engine), made
// cacheable (and, for the cached handler, a cache table), on a started engine whose sessions are real: each side has
// its own session, transaction context and database. Handlers are made on the sides' cursors and called as the
// cursor calls them, inside the side's transaction.
class BlobCacheHandlerFixture : public ::testing::Test {
protected:
  struct TSide {
    TzvServerSession* Session = nullptr;
    TzvServerTransContext* Context = nullptr;
    TzvServerDatabase* Database = nullptr;
    TzvServerTableCursor* Owner = nullptr;
    TzvBaseTransaction* Trans = nullptr;
  };

  BlobCacheHandlerFixture() : Folder("zvsrBlobCache") {}
  void SetUp() override {
    // The engine first: it registers the engines of the program. The test engine takes its own name (and the
    // default BLOB engine's, should a program run without one).
    Road = std::make_unique<TzvStorageRoad>(Folder.Path());
    for (std::u16string_view name : {cCacheTestEngineName, zvcDefaultStorageEngine})
      if (TzvBaseSubEngine::FindEngineClass(&TzvBaseBlobEngine::zvClassInfo, TzvString(name)) == nullptr) {
        TzvBaseSubEngine::RegisterEngineClass(&TzvCacheTestBlobEngine::zvClassInfo, TzvString(name));
        registered = true;
      }
  }
  void TearDown() override {
    for (TzvBaseBlobHandler* h : handlers)
      h->Free();
    handlers.clear();
    for (TSide& side : sides) {
      if (side.Context != nullptr) side.Context->atcForceRollback();
      if (side.Owner != nullptr) side.Owner->Free();
      // The session frees its database and transaction context.
      if (side.Session != nullptr) side.Session->Free();
    }
    sides.clear();
    Road.reset();
    if (registered) TzvBaseSubEngine::UnregisterEngineClass(&TzvCacheTestBlobEngine::zvClassInfo);
    TzvCacheTestBlobEngine::NextMask = ~TzvBlobNr{0};
  }
  // A session of its own with a cursor on Docs (built by the first side).
  TSide& NewSide(bool aIsCache, TzvBlobNr aMask = ~TzvBlobNr{0}) {
    TSide& side = sides.emplace_back();
    side.Session = zvCreateServerObject<TzvServerSession>(Road->Engine(), 5000u, TzvString(u"cache"), TzvString(),
                                                          TzvString(u"localhost"), 47500);
    TzvAbstractTransContext* context = nullptr;
    EXPECT_EQ(side.Session->TransContextCreate(context, 5000u), 0);
    side.Context = static_cast<TzvServerTransContext*>(context);
    TzvAbstractDatabase* database = nullptr;
    EXPECT_EQ(side.Session->DatabaseOpen(database, u"Path", zvUtf8ToString(Folder.Path()), side.Context,
                                         TzvOpenMode::omReadWrite, TzvShareMode::smShared, 5000u),
              0);
    side.Database = static_cast<TzvServerDatabase*>(database);
    if (sides.size() == 1) {
      TzvCacheTestBlobEngine::NextMask = aMask;
      TzvServerDataDict dict;
      dict.FieldsDescriptor()->AddField(u"ID", u"", TzvFieldType::zvtInt32, 0, 0, false);
      dict.FieldsDescriptor()->AddField(u"Name", u"", TzvFieldType::zvtShortString, 20, 0, false);
      dict.FieldsDescriptor()->AddField(u"Body", u"", TzvFieldType::zvtBlob, 0, 0, false);
      dict.RecordDescriptor()->SetRecordEngine(u"Static");
      TzvIndexDescriptor* byId = dict.IndicesDescriptor()->AddIndex(u"ById", 0, false);
      static_cast<TzvCompKeyDescriptor*>(byId->KeyDescriptor())->Add(u"ID");
      dict.EnsureBlobDescriptor();
      dict.BlobDescriptor()->SetBlobEngine(docsBlobEngine);
      dict.MakeCacheable(true);
      if (aIsCache) dict.tdMakeIsCache(false);
      EXPECT_EQ(
          side.Database->Folder()->sfTableBuild(false, u"Docs", TzvString(), false, &dict, TzvTableScope::tsPersistent),
          0)
          << zvStringToUtf8(LastMessage());
    }
    TzvServerBaseTable* table = nullptr;
    bool readOnly = false;
    EXPECT_EQ(side.Database->sdGetTable(table, u"Docs", TzvString(), false, readOnly, false, aIsCache), 0)
        << zvStringToUtf8(LastMessage());
    if (table != nullptr)
      side.Owner = zvCreateServerObject<TzvServerTableCursor>(side.Database, table, 5000u, TzvOpenMode::omReadWrite,
                                                              TzvShareMode::smShared, u"ById", -1, false, false);
    if (docs == nullptr && table != nullptr) {
      docs = table;
      body = docs->FieldsDescriptor()->GetFieldFromName(u"Body");
    }
    return side;
  }
  TzvCacheTestBlobEngine* Engine() { return dynamic_cast<TzvCacheTestBlobEngine*>(docs->BlobEngine()); }
  template <class H> H* MakeHandler(TSide& aSide) {
    H* h = zvCreateServerObject<H>(aSide.Owner, docs->BlobEngine(), nullptr, docs->FieldsDescriptor());
    handlers.push_back(h);
    return h;
  }
  // The side's transaction, started on first use.
  TzvBaseTransaction* TransOf(TSide& aSide) {
    if (aSide.Trans == nullptr) {
      EXPECT_EQ(aSide.Context->TransactionStart(false, false), 0);
      aSide.Trans = aSide.Context->stcTransaction;
    }
    return aSide.Trans;
  }
  TzvBaseTransaction* Trans() { return TransOf(sides.front()); }
  // A record of Docs with Body aBlobNr (0: NULL).
  std::vector<uint8_t> DocRecord(int32_t aId, TzvBlobNr aBlobNr) {
    std::vector<uint8_t> r = zvTestCursorRecord(docs, aId);
    if (aBlobNr != 0) docs->FieldsDescriptor()->SetRecordField(body, r.data(), &aBlobNr);
    return r;
  }
  bool BodyIsNull(const std::vector<uint8_t>& aRecord) {
    return docs->FieldsDescriptor()->IsRecordFieldNull(body, aRecord.data());
  }
  TzvBlobNr BodyOf(const std::vector<uint8_t>& aRecord) {
    return zvsrBlobNrOf(docs->FieldsDescriptor(), aRecord.data(), body);
  }
  std::string Read(TzvBaseBlobHandler* aHandler, const TzvRecID& aRecID, TzvBlobNr aBlobNr, TzvResult* aResult,
                   bool aReadOld = false) {
    TzvMemoryStream s;
    *aResult = aHandler->BlobRead(Trans(), aRecID, body, aReadOld, aBlobNr, 0, 1u << 20, &s, nullptr);
    return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
  }

  TzvTestTempFolder Folder;
  std::unique_ptr<TzvStorageRoad> Road;
  std::deque<TSide> sides;
  TzvServerBaseTable* docs = nullptr;
  // The BLOB engine Docs is built with.
  TzvString docsBlobEngine{cCacheTestEngineName};
  int32_t body = -1;
  bool registered = false;
  std::vector<TzvBaseBlobHandler*> handlers;
};

} // namespace

// ---- the private dictionaries ---------------------------------------------------------------------------------------

TEST(BlobCacheDictionaries, CarryTheExactNamesTypesAndKeys) {
  struct Field {
    const char16_t* Name;
    TzvFieldType Type;
    int32_t Units;
    bool Required;
  };
  using T = TzvFieldType;
  const std::vector<Field> caching = {
      {u"BlobNr", T::zvtInt64, 0, true},       {u"UnmaskedBlobNr", T::zvtInt64, 0, true},
      {u"BlobStateInfo", T::zvtByte, 0, true}, {u"CachedBlob", T::zvtBlob, 0, false},
      {u"FieldNo", T::zvtInt32, 0, false},     {u"RefNr", T::zvtInt64, 0, false},
      {u"InsertLSN", T::zvtInt64, 0, false}};
  const std::vector<Field> cached = {{u"RefNr", T::zvtInt64, 0, true},
                                     {u"InsertLSN", T::zvtInt64, 0, true},
                                     {u"FieldNo", T::zvtInt32, 0, true},
                                     {u"BlobNr", T::zvtInt64, 0, true},
                                     {u"BlobStateInfo", T::zvtByte, 0, true},
                                     {u"CacheBlobNr", T::zvtInt64, 0, false},
                                     {u"CacheFileName", T::zvtWideString, 260, false},
                                     {u"Flushed", T::zvtBoolean, 0, false},
                                     {u"EverFlushed", T::zvtBoolean, 0, false}};
  zvsdRegisterDictionaryClasses();
  for (auto [dict, fields, keyFields] :
       {std::tuple{TzvCachingBlobHandler::CacheDictionary(), caching, std::vector<std::u16string>{u"BlobNr"}},
        std::tuple{TzvCachedBlobHandler::CacheDictionary(), cached,
                   std::vector<std::u16string>{u"RefNr", u"InsertLSN", u"FieldNo", u"BlobNr"}}}) {
    SCOPED_TRACE(zvStringToUtf8(dict->FieldsDescriptor()->FieldDescriptor(0)->Name()));
    ASSERT_EQ(dict->FieldsDescriptor()->FieldCount(), static_cast<int32_t>(fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
      TzvFieldDescriptor* f = dict->FieldsDescriptor()->FieldDescriptor(static_cast<int32_t>(i));
      EXPECT_EQ(f->Name(), fields[i].Name);
      EXPECT_EQ(f->FieldType(), fields[i].Type) << zvStringToUtf8(f->Name());
      if (fields[i].Units != 0) {
        EXPECT_EQ(f->Units(), fields[i].Units);
      }
      EXPECT_EQ(f->Required(), fields[i].Required) << zvStringToUtf8(f->Name());
    }
    // "Default" is the one index besides the sequential access every table has.
    ASSERT_EQ(dict->IndicesDescriptor()->IndexCount(), 2);
    const int32_t defaultIndex = dict->IndicesDescriptor()->GetIndexFromName(u"Default");
    ASSERT_GE(defaultIndex, 0);
    TzvIndexDescriptor* index = dict->IndicesDescriptor()->IndexDescriptor(defaultIndex);
    auto* key = static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor());
    ASSERT_EQ(key->KeyFieldCount(), static_cast<int32_t>(keyFields.size()));
    for (size_t i = 0; i < keyFields.size(); ++i)
      EXPECT_EQ(
          dict->FieldsDescriptor()->FieldDescriptor(key->KeyFields(static_cast<int32_t>(i))->FieldNumber())->Name(),
          keyFields[i]);
  }
  TzvBaseIndicesDescriptor* cachedIndices = TzvCachedBlobHandler::CacheDictionary()->IndicesDescriptor();
  EXPECT_TRUE(cachedIndices->IndexDescriptor(cachedIndices->GetIndexFromName(u"Default"))
                  ->KeyDescriptor()
                  ->InheritsFrom(&TzvNoNullCompKeyDescriptor::zvClassInfo));
  EXPECT_EQ(TzvCachedBlobHandler::CacheDictionary()->BlobDescriptor(), nullptr);
  EXPECT_NE(TzvCachingBlobHandler::CacheDictionary()->BlobDescriptor(), nullptr);
  zvsdUnregisterDictionaryClasses();
}

// ---- caching handler
// -------------------------------------------------------------------------------------------------

namespace {

enum class CachingState { None, Created, Deleted, Modified };

class CachingBlobHandler : public BlobCacheHandlerFixture {
protected:
  void SetUp() override {
    BlobCacheHandlerFixture::SetUp();
    ASSERT_NE(NewSide(false, cCacheTestMask).Owner, nullptr);
    h = MakeHandler<TzvCachingBlobHandler>(sides.front());
    eng = Engine();
    ASSERT_NE(eng, nullptr);
  }
  // A stored BLOB holding aData, with no entry.
  TzvBlobNr Stored(const std::string& aData) {
    TzvBlobNr nr = 0;
    eng->AddBlob(nullptr, nr);
    eng->Write(nullptr, nr, 0, static_cast<uint32_t>(aData.size()), aData.data());
    return nr;
  }
  // A BLOB in aState: stored "stored" (none, deleted, modified: its copy "Mtored") or created holding "created".
  TzvBlobNr Prepare(CachingState aState) {
    TzvBlobNr nr = 0;
    switch (aState) {
    case CachingState::Created:
      EXPECT_EQ(h->BlobCreate(Trans(), rec, body, nr), 0);
      eng->Write(nullptr, nr, 0, 7, "created");
      break;
    default:
      nr = Stored("stored");
      if (aState == CachingState::Deleted) {
        EXPECT_EQ(h->BlobDelete(Trans(), rec, body, nr), 0);
      }
      if (aState == CachingState::Modified) {
        EXPECT_EQ(h->BlobWrite(Trans(), rec, body, nr, 0, 1, "M"), 0);
      }
    }
    return nr;
  }
  bool Pending(TzvBlobNr aBlobNr) {
    bool changed = false;
    EXPECT_EQ(h->BlobModified(Trans(), rec, body, aBlobNr, changed), 0);
    return changed;
  }
  // Runs operation aOp on aBlobNr: its code and, for the questions, the answer.
  std::pair<TzvResult, std::string> Run(const std::string& aOp, TzvBlobNr aBlobNr) {
    TzvBaseTransaction* t = Trans();
    if (aOp == "Delete") return {h->BlobDelete(t, rec, body, aBlobNr), ""};
    if (aOp == "Free") {
      bool deleted = true;
      const TzvResult r = h->BlobFree(t, rec, body, aBlobNr, deleted);
      return {r, deleted ? "deleted" : "kept"};
    }
    if (aOp == "Truncate") return {h->BlobTruncate(t, rec, body, aBlobNr, 2), ""};
    if (aOp == "Write") return {h->BlobWrite(t, rec, body, aBlobNr, 1, 2, "XY"), ""};
    if (aOp == "Replace") {
      TzvBlobNr nr = aBlobNr;
      const TzvResult r = h->BlobReplace(t, rec, body, nr, 3, "new");
      return {r, nr == aBlobNr ? "" : "renumbered"};
    }
    if (aOp == "Length") {
      uint32_t length = 0;
      const TzvResult r = h->BlobGetLength(t, rec, body, false, aBlobNr, length);
      return {r, r == 0 ? std::to_string(length) : ""};
    }
    if (aOp == "Read") {
      TzvResult r = 0;
      std::string data = BlobCacheHandlerFixture::Read(h, rec, aBlobNr, &r);
      return {r, data};
    }
    TzvString name;
    TzvBlobNr source = 0;
    if (aOp == "IsLink") return {0, h->BlobIsLink(t, rec, body, aBlobNr, name, source) ? "true" : "false"};
    if (aOp == "Modified") {
      bool changed = false;
      const TzvResult r = h->BlobModified(t, rec, body, aBlobNr, changed);
      return {r, changed ? "true" : "false"};
    }
    if (aOp == "Verify") return {0, h->BlobVerifyNr(t, rec, body, aBlobNr) ? "true" : "false"};
    ADD_FAILURE() << aOp;
    return {-1, ""};
  }

  const TzvRecID rec{11, 21};
  TzvCachingBlobHandler* h = nullptr;
  TzvCacheTestBlobEngine* eng = nullptr;
};

struct CachingRow {
  CachingState State;
  const char* Op;
  TzvResult Code;
  const char* Answer; // the operation's answer (nullptr: not checked)
  const char* Stored; // the engine's contents of the BLOB afterwards
  bool Pending;       // an entry remains
};

} // namespace

// One row per cell of the state table that works on the table's own BLOBs: no entry, created and deleted.
TEST_F(CachingBlobHandler, StateTableOfStoredCreatedAndDeletedBlobs) {
  using S = CachingState;
  const CachingRow rows[] = {
      {S::None, "Delete", 0, nullptr, "stored", true},
      {S::None, "Free", 0, "kept", "stored", false},
      {S::None, "Length", 0, "6", "stored", false},
      {S::None, "Read", 0, "stored", "stored", false},
      {S::None, "IsLink", 0, "false", "stored", false},
      {S::None, "Modified", 0, "false", "stored", false},
      {S::None, "Verify", 0, "false", "stored", false},
      {S::Created, "Delete", 0, nullptr, "<none>", false},
      {S::Created, "Free", 0, "kept", "<none>", false},
      {S::Created, "Truncate", 0, nullptr, "cr", true},
      {S::Created, "Write", 0, nullptr, "cXYated", true},
      {S::Created, "Replace", 0, "", "new", true},
      {S::Created, "Length", 0, "7", "created", true},
      {S::Created, "Read", 0, "created", "created", true},
      {S::Created, "IsLink", 0, "false", "created", true},
      {S::Created, "Modified", 0, "true", "created", true},
      {S::Created, "Verify", 0, "true", "created", true},
      {S::Deleted, "Delete", zvrcBlobError, nullptr, "stored", true},
      {S::Deleted, "Free", 0, "kept", "stored", false},
      {S::Deleted, "Truncate", zvrcBlobError, nullptr, "stored", true},
      {S::Deleted, "Write", zvrcBlobError, nullptr, "stored", true},
      {S::Deleted, "Replace", zvrcBlobError, nullptr, "stored", true},
      {S::Deleted, "Length", zvrcBlobError, nullptr, "stored", true},
      {S::Deleted, "Read", zvrcBlobError, "", "stored", true},
      {S::Deleted, "IsLink", 0, "false", "stored", true},
      {S::Deleted, "Modified", 0, "true", "stored", true},
      {S::Deleted, "Verify", 0, "false", "stored", true},
  };
  for (const CachingRow& row : rows) {
    SCOPED_TRACE(std::string(row.Op) + " in state " + std::to_string(static_cast<int>(row.State)));
    const TzvBlobNr nr = Prepare(row.State);
    const auto [code, answer] = Run(row.Op, nr);
    EXPECT_EQ(code, row.Code);
    if (row.Answer != nullptr) {
      EXPECT_EQ(answer, row.Answer);
    }
    EXPECT_EQ(eng->Data(nr), row.Stored);
    EXPECT_EQ(Pending(nr), row.Pending);
    // Every row leaves the private table as it found it.
    ASSERT_EQ(h->BlobsCancel(Trans(), 0), 0);
    EXPECT_FALSE(h->NeedNested());
  }
}

// A BLOB created in the edit and never written is freed when the record is inserted and the field becomes NULL; one
// with data keeps its number and its entry is settled, so a later cancel of another edit leaves it alone.
TEST_F(CachingBlobHandler, InsertFreesCreatedEmptyBlobsAndSettlesTheOthers) {
  TzvBlobNr empty = 0, filled = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), zvEmptyRecID, body, empty), 0);
  EXPECT_TRUE(h->NeedNested());
  auto record = DocRecord(1, empty);
  ASSERT_EQ(h->BeforeInsert(Trans(), record.data()), 0);
  EXPECT_TRUE(BodyIsNull(record));
  EXPECT_FALSE(eng->Has(empty));
  EXPECT_FALSE(h->NeedNested());

  ASSERT_EQ(h->BlobCreate(Trans(), zvEmptyRecID, body, filled), 0);
  ASSERT_EQ(h->BlobWrite(Trans(), zvEmptyRecID, body, filled, 0, 4, "data"), 0);
  record = DocRecord(2, filled);
  ASSERT_EQ(h->BeforeInsert(Trans(), record.data()), 0);
  EXPECT_EQ(BodyOf(record), filled);
  EXPECT_FALSE(h->NeedNested());
  EXPECT_EQ(h->BlobsCancel(Trans(), 0), 0);
  EXPECT_EQ(eng->Data(filled), "data");
}

// A cancelled creation deletes the BLOB and remembers its number in the counter index: the next BLOB made under the
// same identity carries a higher version.
TEST_F(CachingBlobHandler, CancelledCreationRaisesTheVersionOfTheIdentity) {
  TzvBlobNr first = 0, second = 0, third = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, first), 0) << zvStringToUtf8(LastMessage());
  EXPECT_EQ(first & ~cCacheTestMask, 0);
  ASSERT_EQ(h->BlobsCancel(Trans(), rec.ridRefNr), 0);
  EXPECT_FALSE(eng->Has(first));
  EXPECT_FALSE(h->NeedNested());
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, second), 0);
  EXPECT_EQ(second & cCacheTestMask, first & cCacheTestMask) << "the engine reuses the identity";
  EXPECT_EQ(second, first + cCacheTestVersion1);
  // Deleting it in the edit counts as well.
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, second), 0);
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, third), 0);
  EXPECT_EQ(third, first + 2 * cCacheTestVersion1);
}

// BlobsCancel with a reference number leaves other records' entries (and takes those without a record).
TEST_F(CachingBlobHandler, CancelOfOneRecordKeepsTheEntriesOfOthers) {
  TzvBlobNr mine = 0, other = 0, unbound = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, mine), 0);
  ASSERT_EQ(h->BlobCreate(Trans(), TzvRecID{99, 5}, body, other), 0);
  ASSERT_EQ(h->BlobCreate(Trans(), zvEmptyRecID, body, unbound), 0);
  ASSERT_EQ(h->BlobsCancel(Trans(), rec.ridRefNr), 0);
  EXPECT_FALSE(eng->Has(mine));
  EXPECT_FALSE(eng->Has(unbound));
  EXPECT_TRUE(eng->Has(other));
  EXPECT_TRUE(h->BlobVerifyNr(Trans(), TzvRecID{99, 5}, body, other));
}

// A delete without an entry only marks the BLOB: reads refuse it, the stored BLOB stays until the record is posted
// without it, and then it is deleted and its number remembered.
TEST_F(CachingBlobHandler, DeleteOnlyMarksUntilThePost) {
  const TzvBlobNr nr = Stored("keep me");
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, nr), 0);
  TzvResult r = 0;
  EXPECT_EQ(Read(h, rec, nr, &r), "");
  EXPECT_EQ(r, zvrcBlobError);
  EXPECT_EQ(zvGetErrorString(r), u"General BLOB error.");
  EXPECT_EQ(Read(h, rec, nr, &r, true), "keep me") << "the old value reads the stored BLOB";
  EXPECT_EQ(eng->Data(nr), "keep me");

  auto oldRecord = DocRecord(1, nr), newRecord = DocRecord(1, 0);
  ASSERT_EQ(h->BeforeModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  ASSERT_EQ(h->AfterModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_FALSE(eng->Has(nr));
  EXPECT_FALSE(h->NeedNested());
  TzvBlobNr again = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, again), 0);
  EXPECT_EQ(again, nr + cCacheTestVersion1);
}

// Replacing the record's BLOB by a new one: the old one is marked, the new one created; the post deletes the old one
// and settles the new one. A post whose BLOB entries disagree with the record fails and marks the transaction.
TEST_F(CachingBlobHandler, PostOfAReplacedBlobAndOfAnInconsistentRecord) {
  const TzvBlobNr old = Stored("old");
  TzvBlobNr fresh = 0;
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, old), 0);
  ASSERT_EQ(h->BlobReplace(Trans(), rec, body, fresh, 5, "fresh"), 0);
  auto oldRecord = DocRecord(1, old), newRecord = DocRecord(1, fresh);
  ASSERT_EQ(h->BeforeModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_EQ(BodyOf(newRecord), fresh);
  ASSERT_EQ(h->AfterModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_FALSE(eng->Has(old));
  EXPECT_EQ(eng->Data(fresh), "fresh");
  EXPECT_FALSE(h->NeedNested());

  // A record that now names a BLOB without an entry of this edit.
  TzvBlobNr unrelated = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), TzvRecID{77, 1}, body, unrelated), 0);
  const TzvBlobNr foreign = Stored("foreign");
  auto before = DocRecord(1, 0), after = DocRecord(1, foreign);
  EXPECT_EQ(Trans()->CheckState(), 0);
  EXPECT_EQ(h->AfterModify(Trans(), rec, before.data(), after.data()), zvrcBlobError);
  EXPECT_NE(Trans()->CheckState(), 0);
}

// An entry asked for by another record or another field answers 11896 instead of an assertion.
TEST_F(CachingBlobHandler, EntriesOfOtherRecordsOrFieldsAreRefused) {
  TzvBlobNr nr = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, nr), 0);
  EXPECT_EQ(h->BlobWrite(Trans(), TzvRecID{12, 21}, body, nr, 0, 1, "x"), zvrcBlobError);
  EXPECT_EQ(h->BlobWrite(Trans(), TzvRecID{11, 22}, body, nr, 0, 1, "x"), zvrcBlobError);
  EXPECT_EQ(h->BlobWrite(Trans(), rec, 0, nr, 0, 1, "x"), zvrcBlobError);
  EXPECT_FALSE(h->BlobVerifyNr(Trans(), TzvRecID{12, 21}, body, nr));
  EXPECT_EQ(h->BlobWrite(Trans(), rec, body, nr, 0, 1, "x"), 0);
  // A record that has no identity yet matches any.
  EXPECT_EQ(h->BlobWrite(Trans(), zvEmptyRecID, body, nr, 1, 1, "y"), 0);
  EXPECT_EQ(eng->Data(nr), "xy");
}

// Deleting a record deletes its BLOBs (and drops their entries) and remembers their numbers.
TEST_F(CachingBlobHandler, AfterDeleteDeletesTheBlobsAndTheirEntries) {
  const TzvBlobNr stored = Stored("gone");
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, stored), 0);
  auto record = DocRecord(1, stored);
  ASSERT_EQ(h->AfterDelete(Trans(), rec, record.data()), 0);
  EXPECT_FALSE(eng->Has(stored));
  EXPECT_FALSE(h->NeedNested());
  TzvBlobNr again = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, again), 0);
  EXPECT_EQ(again, stored + cCacheTestVersion1);
}

// Two sessions editing the same table each keep their pending BLOBs in a private table of their own. (The table has
// no version part: the handlers change nothing of the table itself, so neither needs its content.)
TEST_F(BlobCacheHandlerFixture, EachSessionsCachingHandlerKeepsItsOwnEntries) {
  TSide& first = NewSide(false);
  TSide& second = NewSide(false);
  ASSERT_NE(first.Owner, nullptr);
  ASSERT_NE(second.Owner, nullptr);
  auto* h = MakeHandler<TzvCachingBlobHandler>(first);
  auto* other = MakeHandler<TzvCachingBlobHandler>(second);
  TzvBaseTransaction* otherTrans = TransOf(second);
  const TzvRecID rec{11, 21};
  TzvBlobNr mine = 0, theirs = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, mine), 0);
  ASSERT_EQ(other->BlobCreate(otherTrans, rec, body, theirs), 0);
  EXPECT_NE(mine, theirs);
  ASSERT_NE(h->CacheCursor(), nullptr);
  ASSERT_NE(other->CacheCursor(), nullptr);
  EXPECT_NE(h->CacheCursor()->Table(), other->CacheCursor()->Table());
  EXPECT_FALSE(h->BlobVerifyNr(Trans(), rec, body, theirs));
  ASSERT_EQ(h->BlobsCancel(Trans(), 0), 0);
  EXPECT_FALSE(Engine()->Has(mine));
  EXPECT_TRUE(Engine()->Has(theirs));
  EXPECT_TRUE(other->NeedNested());
  EXPECT_TRUE(other->BlobVerifyNr(otherTrans, rec, body, theirs));
  ASSERT_EQ(other->BlobsCancel(otherTrans, 0), 0);
  EXPECT_FALSE(Engine()->Has(theirs));
}

// ---- cached handler
// --------------------------------------------------------------------------------------------------

namespace {

constexpr TzvBlobNr cFirstInternalNr = static_cast<TzvBlobNr>(0xFFFFFFFF00000001ull);

class CachedBlobHandler : public BlobCacheHandlerFixture {
protected:
  void SetUp() override {
    BlobCacheHandlerFixture::SetUp();
    ASSERT_NE(NewSide(true).Owner, nullptr);
    ASSERT_TRUE(sides.front().Owner->IsCache());
    h = MakeHandler<TzvCachedBlobHandler>(sides.front());
    eng = Engine();
    ASSERT_NE(eng, nullptr);
  }
  TzvBlobCacheInfos Infos(const TzvRecID& aRecID) {
    TzvBlobCacheInfos infos;
    EXPECT_EQ(h->GetBlobCacheInfos(Trans(), aRecID, infos), 0);
    return infos;
  }
  std::string ReadOf(TzvBlobNr aBlobNr, TzvResult* aResult, bool aReadOld = false, const TzvRecID* aRecID = nullptr) {
    return Read(h, aRecID != nullptr ? *aRecID : rec, aBlobNr, aResult, aReadOld);
  }

  const TzvRecID rec{11, 21};
  TzvCachedBlobHandler* h = nullptr;
  TzvCacheTestBlobEngine* eng = nullptr;
};

} // namespace

// A BLOB that is neither pending nor cached cannot be read; the copy added to the cache reads back, once per BLOB,
// field and record.
TEST_F(CachedBlobHandler, ReadsComeFromTheCopiesAddedToTheCache) {
  const TzvBlobNr source = 555;
  TzvResult r = 0;
  EXPECT_EQ(ReadOf(source, &r), "");
  EXPECT_EQ(r, zvrcCacheInvalid);
  EXPECT_EQ(zvGetErrorString(r), u"Cache is invalid");
  uint32_t length = 99;
  EXPECT_EQ(h->BlobGetLength(Trans(), rec, body, false, source, length), zvrcCacheInvalid);
  EXPECT_FALSE(h->BlobVerifyNr(Trans(), rec, body, source));
  auto record = DocRecord(1, source);
  // The record carries the identity the copies are kept under.
  const PzvSpecialFieldsInfo sfi = sides.front().Owner->SFI();
  ASSERT_NE(sfi, nullptr);
  for (auto [type, value] : {std::pair{TzvSpecialFieldType::sftRefNr, rec.ridRefNr},
                             std::pair{TzvSpecialFieldType::sftInsertLSN, rec.ridInsertLSN}})
    docs->FieldsDescriptor()->SetRecordField(sfi->sfiFields[static_cast<size_t>(type)], record.data(), &value);
  TzvBlobNr listed[2] = {};
  uint16_t count = 2;
  ASSERT_EQ(h->GetBlobs(record.data(), nullptr, count, listed), 0);
  EXPECT_EQ(count, 0) << "only cached BLOBs are listed";

  ASSERT_EQ(h->BlobAddToCache(Trans(), rec, body, source, 3, "abc"), 0);
  EXPECT_EQ(ReadOf(source, &r), "abc");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(h->BlobGetLength(Trans(), rec, body, false, source, length), 0);
  EXPECT_EQ(length, 3u);
  EXPECT_TRUE(h->BlobVerifyNr(Trans(), rec, body, source));
  EXPECT_EQ(h->BlobAddToCache(Trans(), rec, body, source, 3, "xyz"), zvrcKeyViolation);
  EXPECT_EQ(ReadOf(source, &r), "abc");
  count = 2;
  ASSERT_EQ(h->GetBlobs(record.data(), nullptr, count, listed), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(listed[0], source);
  // The copy belongs to its record: another record's BLOB of the same number is not cached.
  const TzvRecID otherRec{12, 21};
  EXPECT_EQ(ReadOf(source, &r, false, &otherRec), "");
  EXPECT_EQ(r, zvrcCacheInvalid);
  // Changing an uncached BLOB asks the cursor's cache provider, which this cursor has not.
  EXPECT_EQ(h->BlobWrite(Trans(), otherRec, body, source, 0, 1, "x"), zvrcCapabilityNotSupported);
}

// BLOBs created in the cache are numbered with the high half all ones and the low half counting from 1; entries of a
// record not yet inserted keep its reference number and insert LSN NULL.
TEST_F(CachedBlobHandler, CreatedBlobsGetInternalNumbers) {
  TzvBlobNr first = 0, second = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), zvEmptyRecID, body, first), 0);
  ASSERT_EQ(h->BlobCreate(Trans(), zvEmptyRecID, body, second), 0);
  EXPECT_EQ(first, cFirstInternalNr);
  EXPECT_EQ(second, cFirstInternalNr + 1);
  const TzvBlobCacheInfos infos = Infos(zvEmptyRecID);
  ASSERT_EQ(infos.size(), 2u);
  for (const TzvBlobCacheInfo& info : infos) {
    EXPECT_TRUE(info.bciBlobNrInternal);
    EXPECT_EQ(info.bciState, TzvCachedBlobStateInfo::cbsiCreated);
    EXPECT_NE(info.bciCacheBlobNr, 0);
    EXPECT_EQ(info.bciFieldNo, body);
    EXPECT_EQ(info.bciFlushed, 0);
  }
  TzvServerTableCursor* pending = h->CacheCursor();
  ASSERT_NE(pending, nullptr);
  std::vector<uint8_t> entry(static_cast<size_t>(pending->FieldsDescriptor()->RecordLength()) + 8);
  ASSERT_EQ(pending->SetToBegin(), 0);
  ASSERT_EQ(pending->RecordGetNext(TzvLockType::zvltNoLock, entry.data()), 0);
  EXPECT_TRUE(pending->FieldsDescriptor()->IsRecordFieldNull(TzvCachedBlobHandler::cfRefNr, entry.data()));
  EXPECT_TRUE(pending->FieldsDescriptor()->IsRecordFieldNull(TzvCachedBlobHandler::cfInsertLSN, entry.data()));
  // A file BLOB keeps its name in the entry and has no local copy.
  TzvBlobNr file = 0;
  ASSERT_EQ(h->BlobCreateFile(Trans(), rec, body, u"pictures/a.png", file), 0);
  EXPECT_EQ(file, cFirstInternalNr + 2);
  const TzvBlobCacheInfos fileInfos = Infos(rec);
  ASSERT_EQ(fileInfos.size(), 1u);
  EXPECT_EQ(fileInfos[0].bciState, TzvCachedBlobStateInfo::cbsiCreatedFile);
  EXPECT_EQ(fileInfos[0].bciCacheFileName, u"pictures/a.png");
  EXPECT_EQ(fileInfos[0].bciCacheBlobNr, 0);
  TzvResult r = 0;
  EXPECT_EQ(ReadOf(file, &r), "");
  EXPECT_EQ(r, zvrcBlobError);
}

// Flushing marks an entry; writing to it again clears "Flushed" but not "EverFlushed"; flushing with a new number
// renumbers the entry.
TEST_F(CachedBlobHandler, FlushedEntriesAreRenumberedAndUnflushedByWrites) {
  TzvBlobNr nr = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, nr), 0);
  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, nr, 0, 3, "one"), 0);
  EXPECT_EQ(h->BlobCacheFlushed(Trans(), rec, body, 4242, nullptr), zvrcBlobError);
  ASSERT_EQ(h->BlobCacheFlushed(Trans(), rec, body, nr, nullptr), 0);
  TzvBlobCacheInfos infos = Infos(rec);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].bciFlushed, 1);
  EXPECT_EQ(infos[0].bciEverFlushed, 1);
  EXPECT_EQ(infos[0].bciLength, 3u);

  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, nr, 3, 3, "two"), 0);
  infos = Infos(rec);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].bciFlushed, 0);
  EXPECT_EQ(infos[0].bciEverFlushed, 1);
  EXPECT_EQ(infos[0].bciLength, 6u);

  TzvBlobNr renumbered = 777;
  ASSERT_EQ(h->BlobCacheFlushed(Trans(), rec, body, nr, &renumbered), 0);
  EXPECT_TRUE(h->BlobVerifyNr(Trans(), rec, body, renumbered));
  EXPECT_FALSE(h->BlobVerifyNr(Trans(), rec, body, nr));
  TzvResult r = 0;
  EXPECT_EQ(ReadOf(renumbered, &r), "onetwo");
  infos = Infos(rec);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].bciBlobNr, renumbered);
  EXPECT_FALSE(infos[0].bciBlobNrInternal);
}

// Posting the record: a flushed local copy becomes the cached copy of the number the record now carries; one whose
// record carries another number is deleted; no pending entry of the record remains, and the cached copy of a BLOB
// the record dropped goes.
TEST_F(CachedBlobHandler, PostAdoptsFlushedCopiesAndDropsTheRest) {
  ASSERT_EQ(h->BlobAddToCache(Trans(), rec, body, 500, 3, "old"), 0);
  TzvBlobNr nr = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, nr), 0);
  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, nr, 0, 3, "new"), 0);
  TzvBlobNr sourceNr = 777;
  ASSERT_EQ(h->BlobCacheFlushed(Trans(), rec, body, nr, &sourceNr), 0);
  TzvBlobNr stray = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, stray), 0);
  TzvBlobCacheInfos infos = Infos(rec);
  ASSERT_EQ(infos.size(), 2u);
  const TzvBlobNr strayCopy = infos[0].bciBlobNr == stray ? infos[0].bciCacheBlobNr : infos[1].bciCacheBlobNr;
  ASSERT_TRUE(eng->Has(strayCopy));
  const size_t blobsBefore = eng->Blobs.size();

  auto oldRecord = DocRecord(1, 500), newRecord = DocRecord(1, sourceNr);
  ASSERT_EQ(h->AfterModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_TRUE(Infos(rec).empty());
  EXPECT_FALSE(h->NeedNested());
  TzvResult r = 0;
  EXPECT_EQ(ReadOf(sourceNr, &r), "new") << "the flushed copy is the cached copy of the new number";
  EXPECT_EQ(ReadOf(500, &r), "");
  EXPECT_EQ(r, zvrcCacheInvalid) << "the replaced BLOB's copy is gone";
  EXPECT_FALSE(eng->Has(strayCopy));
  EXPECT_EQ(eng->Blobs.size(), blobsBefore - 2);
}

// The first write to a cached BLOB makes a modified local copy holding the old contents with the write applied; the
// cached copy stays as it was (the old value reads it).
TEST_F(CachedBlobHandler, FirstWriteCopiesTheCachedBlob) {
  ASSERT_EQ(h->BlobAddToCache(Trans(), rec, body, 555, 5, "hello"), 0);
  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, 555, 1, 2, "EY"), 0);
  TzvResult r = 0;
  EXPECT_EQ(ReadOf(555, &r), "hEYlo");
  EXPECT_EQ(ReadOf(555, &r, true), "hello");
  const TzvBlobCacheInfos infos = Infos(rec);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].bciState, TzvCachedBlobStateInfo::cbsiModified);
  EXPECT_EQ(infos[0].bciLength, 5u);
  // Truncating or deleting it works on the copy; a deleted BLOB is refused.
  ASSERT_EQ(h->BlobTruncate(Trans(), rec, body, 555, 2), 0);
  EXPECT_EQ(ReadOf(555, &r), "hE");
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, 555), 0);
  EXPECT_EQ(ReadOf(555, &r), "");
  EXPECT_EQ(r, zvrcBlobError);
  EXPECT_EQ(h->BlobWrite(Trans(), rec, body, 555, 0, 1, "x"), zvrcBlobError);
  EXPECT_EQ(ReadOf(555, &r, true), "hello");
}

// Deleting a created BLOB that was never flushed removes its entry; one that was flushed leaves a deleted entry for
// the source.
TEST_F(CachedBlobHandler, DeletingCreatedBlobsDependsOnTheirFlush) {
  TzvBlobNr quiet = 0, flushed = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, quiet), 0);
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, flushed), 0);
  ASSERT_EQ(h->BlobCacheFlushed(Trans(), rec, body, flushed, nullptr), 0);
  const size_t blobs = eng->Blobs.size();
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, quiet), 0);
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, flushed), 0);
  EXPECT_EQ(eng->Blobs.size(), blobs - 2) << "both local copies go";
  const TzvBlobCacheInfos infos = Infos(rec);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].bciBlobNr, flushed);
  EXPECT_EQ(infos[0].bciState, TzvCachedBlobStateInfo::cbsiDeleted);
  EXPECT_EQ(infos[0].bciCacheBlobNr, 0);
  EXPECT_EQ(infos[0].bciFlushed, 0);
  EXPECT_EQ(infos[0].bciEverFlushed, 1);
  EXPECT_EQ(h->BlobDelete(Trans(), rec, body, flushed), zvrcBlobError);
}

// A record may have any number of pending entries: the cache information grows with them.
TEST_F(CachedBlobHandler, CacheInfosHoldEveryPendingEntryOfTheRecord) {
  std::set<TzvBlobNr> created;
  for (int i = 0; i < 5; ++i) {
    TzvBlobNr nr = 0;
    ASSERT_EQ(h->BlobCreate(Trans(), rec, body, nr), 0);
    created.insert(nr);
  }
  ASSERT_EQ(h->BlobDelete(Trans(), rec, body, 9001), 0);
  TzvBlobNr other = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), TzvRecID{12, 21}, body, other), 0);
  const TzvBlobCacheInfos infos = Infos(rec);
  ASSERT_EQ(infos.size(), 6u);
  std::set<TzvBlobNr> seen;
  for (const TzvBlobCacheInfo& info : infos)
    seen.insert(info.bciBlobNr);
  created.insert(9001);
  EXPECT_EQ(seen, created);
}

// Deleting the record cancels its pending entries and deletes the cached copies of its BLOBs.
TEST_F(CachedBlobHandler, AfterDeleteClearsTheRecordsCopies) {
  ASSERT_EQ(h->BlobAddToCache(Trans(), rec, body, 555, 5, "hello"), 0);
  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, 555, 0, 1, "J"), 0);
  TzvBlobNr created = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, created), 0);
  ASSERT_EQ(h->BlobAddToCache(Trans(), TzvRecID{12, 21}, body, 555, 5, "other"), 0);
  auto record = DocRecord(1, 555);
  ASSERT_EQ(h->AfterDelete(Trans(), rec, record.data()), 0);
  EXPECT_TRUE(Infos(rec).empty());
  TzvResult r = 0;
  EXPECT_EQ(ReadOf(555, &r), "");
  EXPECT_EQ(r, zvrcCacheInvalid);
  const TzvRecID otherRec{12, 21};
  EXPECT_EQ(ReadOf(555, &r, false, &otherRec), "other");
  EXPECT_EQ(eng->Blobs.size(), 1u) << "only the other record's copy is left";
}

// Two sessions' cursors on one cache table: each handler numbers its own creations from 1 and sees only its own
// pending entries.
TEST_F(BlobCacheHandlerFixture, EachSessionsCachedHandlerKeepsItsOwnEntries) {
  TSide& first = NewSide(true);
  TSide& second = NewSide(true);
  ASSERT_NE(first.Owner, nullptr);
  ASSERT_NE(second.Owner, nullptr);
  auto* h = MakeHandler<TzvCachedBlobHandler>(first);
  auto* other = MakeHandler<TzvCachedBlobHandler>(second);
  const TzvRecID rec{11, 21};
  TzvBlobNr mine = 0, theirs = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, mine), 0);
  ASSERT_EQ(other->BlobCreate(TransOf(second), rec, body, theirs), 0);
  EXPECT_EQ(mine, cFirstInternalNr);
  EXPECT_EQ(theirs, cFirstInternalNr);
  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, mine, 0, 4, "mine"), 0);
  ASSERT_EQ(other->BlobWrite(TransOf(second), rec, body, theirs, 0, 6, "theirs"), 0);
  TzvBlobCacheInfos infos;
  ASSERT_EQ(other->GetBlobCacheInfos(TransOf(second), rec, infos), 0);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].bciLength, 6u);
  TzvResult r = 0;
  EXPECT_EQ(Read(h, rec, mine, &r), "mine");
  ASSERT_EQ(h->BlobsCancel(Trans(), rec.ridRefNr), 0);
  EXPECT_FALSE(h->NeedNested());
  EXPECT_TRUE(other->NeedNested());
}

// ---- the request deadline ------------------------------------------------------------------------------------------

namespace {

// Runs aCalls with the thread's deadline an hour away and answers whether they left it there. A public call of a
// cursor that may wait (a count here; placing a cursor arms nothing) arms the deadline from the cursor's own time-out
// (5 s here): the handlers' private cursors must not.
bool CacheTestKeepsDeadline(TzvServerTableCursor* aOwner, const std::function<void()>& aCalls) {
  zvSetTimeout(3600000u, true);
  const int64_t far = zvGetTimeout();
  uint32_t count = 0;
  (void)aOwner->GetRecordCount(count, true);
  const bool armedByCursors = zvGetTimeout() < far;
  zvSetTimeout(3600000u, true);
  const int64_t deadline = zvGetTimeout();
  aCalls();
  const bool kept = zvGetTimeout() == deadline;
  zvSetTimeout(0, true);
  EXPECT_TRUE(armedByCursors) << "the test needs cursors that arm the deadline";
  return kept;
}

} // namespace

TEST_F(CachingBlobHandler, PrivateTableCallsKeepTheRequestDeadline) {
  const TzvBlobNr stored = Stored("stored");
  Trans();
  EXPECT_TRUE(CacheTestKeepsDeadline(sides.front().Owner, [&] {
    TzvBlobNr nr = 0;
    EXPECT_EQ(h->BlobCreate(Trans(), rec, body, nr), 0);
    EXPECT_EQ(h->BlobDelete(Trans(), rec, body, stored), 0);
    EXPECT_TRUE(h->BlobVerifyNr(Trans(), rec, body, nr));
    EXPECT_TRUE(h->NeedNested());
    EXPECT_EQ(h->BlobsCancel(Trans(), 0), 0);
  }));
}

TEST_F(CachedBlobHandler, PendingTableCallsKeepTheRequestDeadline) {
  Trans();
  EXPECT_TRUE(CacheTestKeepsDeadline(sides.front().Owner, [&] {
    TzvBlobNr nr = 0;
    EXPECT_EQ(h->BlobCreate(Trans(), rec, body, nr), 0);
    EXPECT_EQ(h->BlobWrite(Trans(), rec, body, nr, 0, 1, "x"), 0);
    TzvBlobNr renumbered = 808;
    EXPECT_EQ(h->BlobCacheFlushed(Trans(), rec, body, nr, &renumbered), 0);
    TzvBlobCacheInfos infos;
    EXPECT_EQ(h->GetBlobCacheInfos(Trans(), rec, infos), 0);
    auto oldRecord = DocRecord(1, 0), newRecord = DocRecord(1, renumbered);
    EXPECT_EQ(h->AfterModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
    EXPECT_FALSE(h->NeedNested());
  }));
}

// The rows of the state table that need the private table's own BLOBs: the first change of a stored BLOB (which
// copies it) and every operation on a modified one. The stored BLOB never changes before the post.
TEST_F(CachingBlobHandler, StateTableOfCopiedBlobs) {
  using S = CachingState;
  struct Row {
    CachingState State;
    const char* Op;
    const char* Answer; // nullptr: not checked
    const char* Seen;   // what a read through the handler gives afterwards ("11896": refused)
    bool Pending;
  };
  const Row rows[] = {
      {S::None, "Truncate", nullptr, "st", true},
      {S::None, "Write", nullptr, "sXYred", true},
      {S::None, "Replace", "", "new", true},
      {S::Modified, "Delete", nullptr, "11896", true},
      {S::Modified, "Free", "kept", "stored", false},
      {S::Modified, "Truncate", nullptr, "Mt", true},
      {S::Modified, "Write", nullptr, "MXYred", true},
      {S::Modified, "Replace", "", "new", true},
      {S::Modified, "Length", "6", "Mtored", true},
      {S::Modified, "Read", "Mtored", "Mtored", true},
      {S::Modified, "IsLink", "false", "Mtored", true},
      {S::Modified, "Modified", "true", "Mtored", true},
      {S::Modified, "Verify", "true", "Mtored", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Op) + " in state " + std::to_string(static_cast<int>(row.State)));
    const TzvBlobNr nr = Prepare(row.State);
    const auto [code, answer] = Run(row.Op, nr);
    EXPECT_EQ(code, 0);
    if (row.Answer != nullptr) {
      EXPECT_EQ(answer, row.Answer);
    }
    TzvResult r = 0;
    const std::string seen = Read(h, rec, nr, &r);
    EXPECT_EQ(r == 0 ? seen : std::to_string(r), row.Seen);
    EXPECT_EQ(eng->Data(nr), "stored");
    EXPECT_EQ(Pending(nr), row.Pending);
    ASSERT_EQ(h->BlobsCancel(Trans(), 0), 0);
    EXPECT_FALSE(h->NeedNested());
    EXPECT_EQ(eng->Data(nr), "stored");
  }
}

// Writing to a stored BLOB and cancelling the edit leaves the stored BLOB as it was; posting it copies the new
// contents back, and the posted record carries the same identity with the next version.
TEST_F(CachingBlobHandler, WrittenBlobsAreCancelledOrCopiedBackWithANewVersion) {
  const TzvBlobNr nr = Stored("original");
  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, nr, 0, 1, "X"), 0);
  TzvResult r = 0;
  EXPECT_EQ(Read(h, rec, nr, &r), "Xriginal");
  EXPECT_EQ(Read(h, rec, nr, &r, true), "original");
  ASSERT_EQ(h->BlobsCancel(Trans(), rec.ridRefNr), 0);
  EXPECT_EQ(Read(h, rec, nr, &r), "original");
  EXPECT_EQ(eng->Data(nr), "original");

  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, nr, 8, 1, "!"), 0);
  auto oldRecord = DocRecord(1, nr), newRecord = DocRecord(1, nr);
  ASSERT_EQ(h->BeforeModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  const TzvBlobNr posted = BodyOf(newRecord);
  EXPECT_EQ(posted, nr + cCacheTestVersion1);
  EXPECT_TRUE(h->BlobVerifyNr(Trans(), rec, body, posted)) << "the new version names the same entry";
  ASSERT_EQ(h->AfterModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_EQ(eng->Data(nr), "original!");
  EXPECT_FALSE(h->NeedNested());
  EXPECT_EQ(Read(h, rec, posted, &r), "original!");
}

// Truncating a stored BLOB copies only the bytes that stay; replacing it by zero bytes and posting deletes it and
// stores NULL.
TEST_F(CachingBlobHandler, TruncatedAndEmptiedBlobs) {
  const TzvBlobNr nr = Stored("abcdef");
  ASSERT_EQ(h->BlobTruncate(Trans(), rec, body, nr, 2), 0);
  uint32_t length = 0;
  ASSERT_EQ(h->BlobGetLength(Trans(), rec, body, false, nr, length), 0);
  EXPECT_EQ(length, 2u);
  ASSERT_EQ(h->BlobsCancel(Trans(), 0), 0);

  TzvBlobNr same = nr;
  ASSERT_EQ(h->BlobReplace(Trans(), rec, body, same, 0, nullptr), 0);
  EXPECT_EQ(same, nr);
  auto oldRecord = DocRecord(1, nr), newRecord = DocRecord(1, nr);
  ASSERT_EQ(h->BeforeModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_TRUE(BodyIsNull(newRecord));
  ASSERT_EQ(h->AfterModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_FALSE(eng->Has(nr));
  EXPECT_FALSE(h->NeedNested());
  TzvBlobNr again = 0;
  ASSERT_EQ(h->BlobCreate(Trans(), rec, body, again), 0);
  EXPECT_EQ(again, nr + cCacheTestVersion1);
}

// ---- the handler choice --------------------------------------------------------------------------------------------

// A cursor of a client that caches BLOBs gets the caching handler, a cursor on a cache table the cached handler,
// every other cursor on a table with BLOBs the pass-through handler.
TEST_F(BlobCacheHandlerFixture, CursorsGetTheCacheHandlersByTheirTableAndOpen) {
  TSide& side = NewSide(false);
  ASSERT_NE(side.Owner, nullptr);
  EXPECT_NE(dynamic_cast<TzvPassthroughBlobHandler*>(side.Owner->BlobHandler()), nullptr);
  auto* caching = zvCreateServerObject<TzvServerTableCursor>(side.Database, docs, 5000u, TzvOpenMode::omReadWrite,
                                                             TzvShareMode::smShared, u"ById", -1, true, false);
  EXPECT_NE(dynamic_cast<TzvCachingBlobHandler*>(caching->BlobHandler()), nullptr);
  caching->Free();
}

// A session closed with a caching cursor still open whose private table exists: preparing that cursor frees the
// private cursor, another cursor of the same database, while the database walks its cursors.
TEST_F(BlobCacheHandlerFixture, ClosingASessionWithAnOpenCachingCursorAndItsPrivateTable) {
  TSide& side = NewSide(false);
  ASSERT_NE(side.Owner, nullptr);
  auto* caching = zvCreateServerObject<TzvServerTableCursor>(side.Database, docs, 5000u, TzvOpenMode::omReadWrite,
                                                             TzvShareMode::smShared, u"ById", -1, true, false);
  auto* handler = dynamic_cast<TzvCachingBlobHandler*>(caching->BlobHandler());
  ASSERT_NE(handler, nullptr);
  ASSERT_NE(TransOf(side), nullptr);
  TzvBlobNr nr = 0;
  ASSERT_EQ(caching->BlobCreate(TzvRecID{1, 0}, body, nr), 0);
  ASSERT_NE(handler->CacheCursor(), nullptr);
  side.Context->atcForceRollback();
  // The session frees its database with both cursors and the owner of the side.
  side.Session->Free();
  side = TSide{};
}

TEST_F(BlobCacheHandlerFixture, CacheTableCursorsGetTheCachedHandler) {
  TSide& side = NewSide(true);
  ASSERT_NE(side.Owner, nullptr);
  EXPECT_TRUE(side.Owner->IsCache());
  EXPECT_NE(dynamic_cast<TzvCachedBlobHandler*>(side.Owner->BlobHandler()), nullptr);
}

// ---- over the default BLOB engine ----------------------------------------------------------------------------------

namespace {

std::string CacheTestEngineRead(TzvBaseBlobEngine* aEngine, TzvBaseTransaction* aTrans, TzvBlobNr aBlobNr) {
  TzvMemoryStream s;
  EXPECT_EQ(aEngine->Read(aTrans, aBlobNr & aEngine->BlobNrMask(), 0, 1u << 20, nullptr, &s), 0);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

} // namespace

// The table's BLOBs in the default engine: a write is kept apart until the post, a cancel leaves the stored BLOB, and
// the post copies the contents back under the same identity with the engine's next version.
TEST_F(BlobCacheHandlerFixture, CachingOverTheDefaultBlobEngine) {
  docsBlobEngine = TzvString(zvcDefaultStorageEngine);
  TSide& side = NewSide(false);
  ASSERT_NE(side.Owner, nullptr);
  auto* h = MakeHandler<TzvCachingBlobHandler>(side);
  TzvBaseBlobEngine* engine = docs->BlobEngine();
  ASSERT_NE(dynamic_cast<TzvCacheTestBlobEngine*>(engine), engine) << "not the test engine";
  const TzvRecID rec{11, 21};
  TzvBlobNr nr = 0;
  engine->AddBlob(Trans(), nr);
  engine->Write(Trans(), nr & engine->BlobNrMask(), 0, 8, "original");

  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, nr, 0, 1, "X"), 0);
  TzvResult r = 0;
  EXPECT_EQ(Read(h, rec, nr, &r), "Xriginal");
  EXPECT_EQ(CacheTestEngineRead(engine, Trans(), nr), "original");
  ASSERT_EQ(h->BlobsCancel(Trans(), 0), 0);
  EXPECT_EQ(Read(h, rec, nr, &r), "original");

  ASSERT_EQ(h->BlobWrite(Trans(), rec, body, nr, 8, 1, "!"), 0);
  auto oldRecord = DocRecord(1, nr), newRecord = DocRecord(1, nr);
  ASSERT_EQ(h->BeforeModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  TzvBlobNr next = nr;
  engine->IncBlobNr(next);
  EXPECT_NE(next, nr) << "new tables' BLOB numbers carry a version part";
  EXPECT_EQ(BodyOf(newRecord), next);
  EXPECT_EQ(next & engine->BlobNrMask(), nr & engine->BlobNrMask());
  ASSERT_EQ(h->AfterModify(Trans(), rec, oldRecord.data(), newRecord.data()), 0);
  EXPECT_EQ(CacheTestEngineRead(engine, Trans(), nr), "original!");
  EXPECT_FALSE(h->NeedNested());
}
