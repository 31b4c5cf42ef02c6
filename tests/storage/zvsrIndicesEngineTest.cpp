// Index engines, paths and bookmarks, and the indices engine's key maintenance and bulk building, over an in-memory
// index engine whose keys are compared through the real key engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvllUtils.h"
#include "zvsdDataDictionary.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdKeyEngineComposite.h"
#include "zvsrCacheFixture.h"
#include "zvsrTestMessage.h"
#include "zvsrIndicesEngine.h"

namespace {

// ---- a key engine that fails to build the key of one chosen RefNr
// -------------------------------------------------------

TzvRefNr gFailBuildRefNr = 0;

// Adds nothing to its base except a class of its own. An index declared with it gets
// TzvProbeKeyEngine for its keys, which is how a test chooses the one index whose key build can be
// made to fail.
class TzvProbeKeyDescriptor : public TzvCompKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvCompKeyDescriptor::TzvCompKeyDescriptor;
};
// Factory for the class info below. The dynamic_cast gives a null owner when aOwner is null or is
// not a TzvPersistent.
TzvObject* MakeProbeKeyDescriptor(TzvObject* aOwner) {
  return new TzvProbeKeyDescriptor(dynamic_cast<TzvPersistent*>(aOwner));
}
ZV_DEFINE_CLASSINFO(TzvProbeKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvProbeKeyDescriptor", &TzvCompKeyDescriptor::zvClassInfo, &MakeProbeKeyDescriptor));

// Composite key engine with one scripted failure. It also serves as the example of a derived
// engine class, for which the indices engine can't tell from the field list alone what a key is
// built from.
class TzvProbeKeyEngine : public TzvCompKeyEngine {
public:
  ZV_CLASSINFO(TzvKeyEngineClassInfo)
  using TzvCompKeyEngine::TzvCompKeyEngine;
  static TzvBaseKeyEngine* Make(TzvBaseKeyDescriptor* aDescriptor) { return new TzvProbeKeyEngine(aDescriptor); }
  // The check comes before the inherited build, so aKey stays unwritten on the scripted failure.
  // With the idle value 0 in gFailBuildRefNr, a build for RefNr 0 would fail as well, which is why
  // tests on this engine use other reference numbers.
  TzvResult BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) override {
    if (aRefNr == gFailBuildRefNr) return zvrcInvalidKeyBuild;
    return TzvCompKeyEngine::BuildKey(aRecord, aKey, aRefNr, aIgnoreFilter);
  }
  // Differs from zvrcKeyViolation in the expectations, so a test can tell a build error passed
  // through unchanged from an index that refused the key.
  static constexpr TzvResult zvrcInvalidKeyBuild = 15498;
};
ZV_DEFINE_CLASSINFO(TzvProbeKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvProbeKeyEngine", &TzvCompKeyEngine::zvClassInfo, &TzvProbeKeyEngine::Make, nullptr));

// ---- the in-memory index
// ------------------------------------------------------------------------------------------------

struct TzvSeen {
  // Either "insert" or "delete", in the order in which the index engine was called.
  std::string op;
  // This and the two reference numbers are what the indices engine published as current during the
  // call, not the arguments the index received.
  TzvBaseTransaction* trans;
  TzvRefNr refNr;
  TzvRefNr cacheRefNr;
  // Compares pointers, not bytes: true when the published current key is the very buffer that was
  // passed to the index.
  bool keyIsArgument;
};

// A scripted bulk builder: Finalize answers Code or raises.
class TzvScriptedBuilder : public TzvBaseBulkBuilder {
public:
  // aRan is held by reference, so the counter must outlive the builder. The exception slot goes
  // straight to the base class.
  TzvScriptedBuilder(std::exception_ptr* aException, TzvResult aCode, bool aThrow, std::atomic<int>& aRan)
      : TzvBaseBulkBuilder(aException), fCode(aCode), fThrow(aThrow), fRan(aRan) {}
  TzvResult InsertKey(const TzvRefNr*, const void*, TzvBaseTransaction*) override { return fCode; }
  // Counts before it throws or returns, so the counter tells how many builders were started,
  // including those that failed. The counter is atomic and so stays right even if builders are
  // finalized at the same time.
  TzvResult Finalize(TzvBaseTransaction*) override {
    ++fRan;
    if (fThrow) throw EzvServerException(zvrcTableFull);
    return fCode;
  }

private:
  TzvResult fCode;
  bool fThrow;
  std::atomic<int>& fRan;
};

// Stores keys in a multimap by reference number, in no key order, and leaves key comparison to the
// real key engine. Maintenance calls are logged in Seen and can be made to fail through the public
// switches. The search and iteration overrides are stubs that satisfy the abstract interface and
// find nothing.
class TzvMemoryIndex : public TzvBaseIndexEngine {
public:
  ZV_CLASSINFO(TzvBaseIndexEngine::TClassInfo)
  using TzvBaseIndexEngine::TzvBaseIndexEngine;
  static TzvBaseIndexEngine* Make(TzvBaseIndicesEngine* aIndices, TzvBaseKeyEngine* aKeyEngine,
                                  TzvIndexDescriptor* aDescriptor) {
    return new TzvMemoryIndex(aIndices, aKeyEngine, aDescriptor);
  }

  // Logs first, then tries the throw switch, the refusal switch and the uniqueness check in that
  // order. A refused or throwing insert therefore still appears in Seen but leaves Keys as it was.
  bool InsertKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr, TzvBaseIndexPath*) override {
    Record("insert", aTrans, aKey);
    if (ThrowOnInsert) throw EzvBaseIndexEngineException(zvrcTableFull);
    if (RefuseInsert == aRefNr) return false;
    // Scans all stored keys, and equality is what the key engine says, not a byte comparison. With
    // RefNr 10 stored for A = 1, an insert of RefNr 11 for A = 1 returns false in a unique index.
    if (!Dups())
      for (const auto& k : Keys)
        if (KeyEngine()->CompareKey(k.second.data(), aKey) == 0) return false;
    // Copies KeyLength() bytes, so the stored key doesn't depend on what the caller does with its
    // buffer afterwards.
    Keys.emplace(aRefNr, std::vector<uint8_t>(static_cast<const uint8_t*>(aKey),
                                              static_cast<const uint8_t*>(aKey) + KeyEngine()->KeyLength()));
    return true;
  }
  // An entry goes only when both its reference number and its key match. A false result therefore
  // means that this pair was not found, or that FailDelete named the reference number.
  bool DeleteKey(TzvBaseTransaction* aTrans, const void* aKey, TzvRefNr aRefNr, TzvRefNr, TzvBaseIndexPath*) override {
    Record("delete", aTrans, aKey);
    // Returns before the search, so the key stays stored and a test can see how far the engine
    // got.
    if (FailDelete == aRefNr) return false;
    for (auto it = Keys.begin(); it != Keys.end(); ++it)
      if (it->first == aRefNr && KeyEngine()->CompareKey(it->second.data(), aKey) == 0) {
        // The erase invalidates the iterator, so the method returns at once. One call removes one
        // entry at most.
        Keys.erase(it);
        return true;
      }
    return false;
  }
  void DeleteAllKeys(TzvBaseTransaction*) override { Keys.clear(); }
  // The script values are copied into the builder here, so the switches must be set before this
  // call. Ran must point to a counter when Scripted is on, because it is dereferenced.
  TzvBaseBulkBuilder* CreateBulkBuilder(TzvBaseTransaction* aTrans, std::exception_ptr* aException) override {
    if (Scripted) return new TzvScriptedBuilder(aException, ScriptCode, ScriptThrow, *Ran);
    return TzvBaseIndexEngine::CreateBulkBuilder(aTrans, aException);
  }
  void ValidateIndexPath(TzvBaseTransaction*, TzvBaseIndexPath*) override {}
  bool FindKey(TzvBaseTransaction*, const void*, int32_t, int32_t, TzvRefNr, TzvBaseIndexPath*, TzvSearchKeyAction,
               TzvBaseFilterEngine*) override {
    return false;
  }
  bool NextKey(TzvBaseTransaction*, TzvBaseIndexPath*, TzvBaseFilterEngine*) override { return false; }
  bool PrevKey(TzvBaseTransaction*, TzvBaseIndexPath*, TzvBaseFilterEngine*) override { return false; }
  void GetKeyCount(TzvBaseTransaction*, uint32_t& aCount) override { aCount = static_cast<uint32_t>(Keys.size()); }
  void Iterate(TzvBaseTransaction*, TzvBaseIndexPath*, PzvRecordBuffer*, const TzvKeyIterator&,
               const TzvRecordIterator&, void*, const TzvRangeInfo*, const TzvRangeInfo*, TzvBaseFilterEngine*,
               TzvBaseFilterEngine*, bool) override {}
  void IterateBackward(TzvBaseTransaction*, TzvBaseIndexPath*, PzvRecordBuffer*, const TzvKeyIterator&,
                       const TzvRecordIterator&, void*, const TzvRangeInfo*, const TzvRangeInfo*, TzvBaseFilterEngine*,
                       TzvBaseFilterEngine*, bool) override {}
  // Answers success without writing the record number, as do the neighbouring record number and
  // estimate stubs.
  TzvResult RecNoGet(TzvBaseTransaction*, TzvBaseIndexPath*, const TzvRangeInfo*, const TzvRangeInfo*,
                     TzvBaseFilterEngine*, TzvBaseFilterEngine*, uint32_t&, bool) override {
    return 0;
  }
  TzvResult RecNoSet(TzvBaseTransaction*, uint32_t, TzvBaseIndexPath*, const TzvRangeInfo*, const TzvRangeInfo*,
                     TzvBaseFilterEngine*, TzvBaseFilterEngine*, bool) override {
    return 0;
  }
  TzvResult EstimateRecordCount(TzvBaseTransaction*, const TzvRangeInfo*, const TzvRangeInfo*, uint32_t&,
                                bool) override {
    return 0;
  }

  // The multimap yields ascending reference numbers, whatever the order of insertion. A reference
  // number stored twice appears twice, so comparing with a one-element vector also rules out
  // duplicates.
  std::vector<TzvRefNr> RefNrs() const {
    std::vector<TzvRefNr> r;
    for (const auto& k : Keys)
      r.push_back(k.first);
    return r;
  }

  // Reference number to key bytes. A multimap, so a second entry for the same record shows up
  // instead of replacing the first.
  std::multimap<TzvRefNr, std::vector<uint8_t>> Keys;
  std::vector<TzvSeen> Seen;
  // The value -1 switches off this and FailDelete, since the tests use positive reference numbers.
  TzvRefNr RefuseInsert = -1;
  TzvRefNr FailDelete = -1;
  bool ThrowOnInsert = false;
  bool Scripted = false;
  TzvResult ScriptCode = 0;
  bool ScriptThrow = false;
  // Not owned. Needed only while Scripted is on, and it must then outlive the builders created
  // from it.
  std::atomic<int>* Ran = nullptr;

private:
  // Takes a snapshot of the engine's current values while the operation is still running. They are
  // reset when the maintenance call ends, so reading them afterwards would show nothing.
  void Record(const char* aOp, TzvBaseTransaction* aTrans, const void* aKey) {
    TzvBaseIndicesEngine* e = IndicesEngine();
    Seen.push_back({aOp, e->CurrentTrans(), e->CurrentRefNr(), e->CurrentCacheRefNr(), e->CurrentKey() == aKey});
    (void)aTrans;
  }
};
ZV_DEFINE_CLASSINFO(TzvMemoryIndex, TzvBaseIndexEngine::TClassInfo,
                    (u"TzvMemoryIndex", &TzvBaseIndexEngine::zvClassInfo, &TzvMemoryIndex::Make));

// Header values straight from the in-memory index.
class TzvMemoryHeaderAccess : public TzvBaseIndexHeaderAccess {
public:
  using TzvBaseIndexHeaderAccess::TzvBaseIndexHeaderAccess;
  // The cast holds because TzvMemoryIndices creates this class and its index engines are
  // TzvMemoryIndex objects.
  TzvMemoryIndex* Index() const { return static_cast<TzvMemoryIndex*>(bhaIndex); }
  // All header values are derived from Keys on each request, so they can't drift from the
  // contents. The setters are empty for the same reason.
  uint32_t GetIndexRoot() override { return Index()->Keys.empty() ? 0xFFFFFFFFu : 1u; }
  void SetIndexRoot(uint32_t) override {}
  uint32_t GetIndexPageCount() override { return Index()->Keys.empty() ? 0u : 1u; }
  void SetIndexPageCount(uint32_t) override {}
  uint32_t GetIndexKeyCount() override { return static_cast<uint32_t>(Index()->Keys.size()); }
  void SetIndexKeyCount(uint32_t) override {}
  TzvLSN GetIndexLSN() override { return 0; }
};

// Leaves key maintenance to the base class under test and supplies just the header access. Its
// Index() gives tests the memory index behind a number.
class TzvMemoryIndices : public TzvBaseIndicesEngine {
public:
  ZV_CLASSINFO(TzvBaseIndicesEngine::TClassInfo)
  using TzvBaseIndicesEngine::TzvBaseIndicesEngine;
  static TzvBaseIndicesEngine* Make(TzvBaseIndicesDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                    TzvBaseRecordEngine* aRecordEngine, TzvBaseTransaction* aTrans, bool aAdd) {
    return new TzvMemoryIndices(aDescriptor, aFiles, aRecordEngine, aTrans, aAdd);
  }
  TzvBaseIndexHeaderAccess* NewIndexHeaderAccess(TzvBaseTransaction* aTrans, TzvBaseIndexEngine* aIndex, bool aFile,
                                                 bool aIndexDirty, int32_t aFieldCount, int32_t aPartialLen) override {
    return new TzvMemoryHeaderAccess(aTrans, aIndex, aFile, aIndexDirty, aFieldCount, aPartialLen);
  }
  // The static_cast relies on the fixture having registered TzvMemoryIndex as the default index
  // engine.
  TzvMemoryIndex* Index(int32_t i) const { return static_cast<TzvMemoryIndex*>(biseGetIndex(i)); }
};
ZV_DEFINE_CLASSINFO(TzvMemoryIndices, TzvBaseIndicesEngine::TClassInfo,
                    (u"TzvMemoryIndices", &TzvBaseIndicesEngine::zvClassInfo, &TzvMemoryIndices::Make));

// ---- fixtures: a table's dictionary that a test describes, its memory indices engine and a transaction --------------

class TzvMemoryIndicesFixture : public CacheFixture {
protected:
  // Adds the table's fields and indices.
  virtual void DescribeTable() = 0;
  // The order matters: classes are registered before the table is described, because the
  // descriptors refer to them, and the table is complete before the engine is created from it. The
  // index and indices engines share the default engine name, so a descriptor that names no engine
  // gets the memory classes.
  void SetUp() override {
    zvsdRegisterDictionaryClasses();
    TzvBaseRegisterableEngine::RegisterEngine(&TzvProbeKeyEngine::zvClassInfo);
    TzvBaseSubEngine::RegisterEngineClass(&TzvMemoryIndex::zvClassInfo, TzvString(zvcDefaultIndexEngine));
    TzvBaseSubEngine::RegisterEngineClass(&TzvMemoryIndices::zvClassInfo, TzvString(zvcDefaultIndexEngine));
    DescribeTable();
    // Set before the engine is created, so that the index engines can report it as their table
    // version.
    main.fiZorvaVersion = 47500;
    // Runs with one file and without a record engine, so the tests hand the records to the engine
    // themselves.
    indices.reset(static_cast<TzvMemoryIndices*>(
        TzvBaseIndicesEngine::CreateEngine(&table, TzvBlockAccessList{&access}, nullptr, false)));
    // Created last, on the buffer manager of the base fixture.
    trans = std::make_unique<TzvTestTransaction>(fBM.get());
  }
  // Rolls the transaction back and frees the engine (once).
  void FreeEngine() {
    // The null check makes a second call harmless: a derived TearDown may call this first and the
    // base TearDown then calls it again.
    if (trans != nullptr) trans->Rollback();
    trans.reset();
    indices.reset();
  }
  // The engine is freed while its classes are still registered. The classes are then unregistered
  // in the reverse order of SetUp, so that the next test starts with a clean registry.
  void TearDown() override {
    FreeEngine();
    TzvBaseSubEngine::UnregisterEngineClass(&TzvMemoryIndices::zvClassInfo);
    TzvBaseSubEngine::UnregisterEngineClass(&TzvMemoryIndex::zvClassInfo);
    TzvBaseRegisterableEngine::UnregisterEngine(&TzvProbeKeyEngine::zvClassInfo);
    zvsdUnregisterDictionaryClasses();
    CacheFixture::TearDown();
  }

  // Deleter for unique_ptr: these objects are released through Free() instead of a plain delete.
  struct Freer {
    void operator()(TzvObject* aObject) const { aObject->Free(); }
  };
  // Declared before access, which keeps a pointer to it, so it is destroyed after access. The
  // table likewise outlives the engine built from it.
  TzvMemoryBlockFile main{nullptr, u"/data/t.dat"};
  TzvBlockAccess access{&main, nullptr, u"t", 1};
  TzvDataDictionary table;
  std::unique_ptr<TzvMemoryIndices, Freer> indices;
  std::unique_ptr<TzvTestTransaction> trans;
};

// ---- fixture: fields A (Int32) and B (Int32); indices 0 "Sequential Access Index" (RefNr), 1 "ByB" (NULL B
// filtered, duplicates allowed), 2 "ByA" (unique, probe key engine) --------------------------------------------------

constexpr int32_t cA = 0, cB = 1;

// Gives each kind of index one number to look at: 0 holds reference numbers, 1 may skip a record,
// and 2 can refuse a duplicate or fail to build. Failures at different positions in the sequence
// can thus be provoked separately.
class IndicesTest : public TzvMemoryIndicesFixture {
protected:
  // Fields are added in the order of cA and cB. Index 0 isn't added here: the table already has
  // its sequential access index, so ByB becomes number 1 and ByA number 2.
  void DescribeTable() override {
    table.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
    table.FieldsDescriptor()->AddField(u"B", u"", TzvFieldType::zvtInt32, 0, 0, false);
    TzvIndexDescriptor* byB = table.IndicesDescriptor()->AddIndex(u"ByB", 0, true);
    static_cast<TzvCompKeyDescriptor*>(byB->KeyDescriptor())
        ->Add(u"B")
        ->SetNullBehaviour(TzvNullBehaviour::nbFilterNull);
    TzvIndexDescriptor* byA =
        table.IndicesDescriptor()->AddIndex(u"ByA", 0, TzvIndexDups::idNone, u"", &TzvProbeKeyDescriptor::zvClassInfo);
    static_cast<TzvCompKeyDescriptor*>(byA->KeyDescriptor())->Add(u"A");
  }
  // Frees the engine and then resets the global switch, which would otherwise carry the failing
  // reference number into the next test.
  void TearDown() override {
    FreeEngine();
    gFailBuildRefNr = 0;
    TzvMemoryIndicesFixture::TearDown();
  }
  // Builds a record with A set. A null aB leaves B as InitRecord made it, which is NULL, so the
  // record has no key in index 1.
  std::vector<uint8_t> Record(int32_t aA, const int32_t* aB) {
    std::vector<uint8_t> r(static_cast<size_t>(table.FieldsDescriptor()->RecordLength()) + 4);
    table.FieldsDescriptor()->InitRecord(r.data());
    table.FieldsDescriptor()->SetRecordField(cA, r.data(), &aA);
    if (aB != nullptr) table.FieldsDescriptor()->SetRecordField(cB, r.data(), aB);
    return r;
  }
  TzvMemoryIndex* Index(int32_t i) { return indices->Index(i); }
  // Checks that no current value survives an operation. zvcNoCurrentRefNr marks the idle state,
  // while a cache reference number of 0 is what a running operation publishes for a table that is
  // not a cache.
  void ExpectNoCurrent() {
    EXPECT_EQ(indices->CurrentTrans(), nullptr);
    EXPECT_EQ(indices->CurrentRefNr(), zvcNoCurrentRefNr);
    EXPECT_EQ(indices->CurrentCacheRefNr(), zvcNoCurrentRefNr);
    EXPECT_EQ(indices->CurrentKey(), nullptr);
  }

  // The non-NULL B used wherever a record must have a key in index 1.
  const int32_t b7 = 7;
};

// ---- index engine ---------------------------------------------------------------------------------------------------

TEST_F(IndicesTest, EnginesAreBuiltFromTheDescriptors) {
  // The sequential access index plus the two that DescribeTable adds.
  ASSERT_EQ(indices->IndexCount(), 3);
  EXPECT_EQ(indices->SeqIndexEngine(), Index(0));
  EXPECT_TRUE(Index(0)->KeysAreRefs());
  EXPECT_FALSE(Index(0)->Dups());
  EXPECT_TRUE(Index(1)->Dups());
  EXPECT_FALSE(Index(1)->DupsNullOnly());
  EXPECT_EQ(Index(2)->IndexNumber(), 2);
  // The access list passed to CreateEngine has a single entry, so the index lives in that file.
  EXPECT_EQ(Index(2)->IndexFile(), &access);
  EXPECT_EQ(Index(2)->TableVersion(), 47500);
  EXPECT_EQ(Index(2)->BookmarkHandler()->IndexID(), 2);
  ExpectNoCurrent();
}

// The idNull setting has an effect only where the key can hold NULL. On A it allows duplicates for
// NULL keys, while on R it amounts to a unique index. The idAll and idNone settings don't depend
// on the field.
TEST_F(IndicesTest, DupsForNullKeysOnlyWhenTheKeyCanHoldNulls) {
  // R is required, so a key on it alone cannot hold NULL.
  table.FieldsDescriptor()->AddField(u"R", u"", TzvFieldType::zvtInt32, 0, 0, true);
  struct Case {
    TzvIndexDups dups;
    const char16_t* field;
    bool expectDups;
    bool expectNullOnly;
  };
  for (const Case& c : {Case{TzvIndexDups::idNull, u"A", true, true}, Case{TzvIndexDups::idNull, u"R", false, false},
                        Case{TzvIndexDups::idAll, u"R", true, false}, Case{TzvIndexDups::idNone, u"A", false, false}}) {
    // Appended after indices 0 to 2, so it becomes number 3 in each round. The round ends by
    // removing it from the descriptor first and from the engine second, which leaves three indices
    // for the next case.
    TzvIndexDescriptor* d = table.IndicesDescriptor()->AddIndex(u"N", 0, c.dups);
    static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(c.field);
    indices->AddIndex(trans.get(), 3);
    EXPECT_EQ(Index(3)->Dups(), c.expectDups);
    EXPECT_EQ(Index(3)->DupsNullOnly(), c.expectNullOnly);
    table.IndicesDescriptor()->RemoveIndex(3);
    indices->RemoveIndex(trans.get(), 3);
  }
}

// Each kind of operation returns the same code, so the operation name in the last message is what
// tells them apart.
TEST_F(IndicesTest, GetKeyErrorLeavesTheDetailedMessage) {
  auto r = Record(42, &b7);
  PzvKeyBuffer key = Index(2)->KeyEngine()->AllocKey();
  // The filter is ignored and the reference number is 5, the same number that the message must
  // quote.
  ASSERT_EQ(Index(2)->KeyEngine()->BuildKey(r.data(), key, 5, true), 0);
  const char16_t* names[] = {u"Insert", u"Delete", u"Modify/Delete", u"Modify/Insert", u"BulkCreate"};
  // The names stand in the order of the TzvKeyErrorType values 0 to 4, since t is both cast to the
  // enum and used as the array index.
  for (int t = 0; t < 5; ++t) {
    EXPECT_EQ(Index(2)->GetKeyError(static_cast<TzvKeyErrorType>(t), key, 5), zvrcKeyViolation);
    const TzvString keyText = Index(2)->KeyEngine()->KeyAsString(key);
    // Each part of the message appears twice: once as readable text and once as custom info
    // carrying the same name and value.
    const TzvString expected = zvcOrgMessageMarker() + u"\r\nOperation: " + names[t] +
                               zveCustomInfo(u"Operation", names[t]) + u"\r\nFile: \"" + access.fiName() + u"\"" +
                               zveCustomInfo(u"File", access.fiName()) + u"\r\nIndex: \"ByA\"" +
                               zveCustomInfo(u"Index", u"ByA") + u"\r\nKey: " + keyText +
                               zveCustomInfo(u"Key", keyText) + u"\r\nRefNr: 5" + zveCustomInfo(u"RefNr", u"5");
    EXPECT_EQ(zvsrLastMessage(), expected);
  }
  Index(2)->KeyEngine()->FreeKey(key);
}

// ---- paths and bookmarks
// ------------------------------------------------------------------------------------------------

TEST_F(IndicesTest, PathStates) {
  // The path comes from the index engine but belongs to the caller, which frees it.
  std::unique_ptr<TzvBaseIndexPath, Freer> path(Index(2)->CreateIndexPath());
  using P = TzvIndexPathPosition;
  struct Case {
    P position;
    bool deleted;
    TzvResult state;
  };
  // The deleted flag takes precedence over the position: Bof gives zvrcBeginningOfTable, but Bof
  // with Deleted set gives zvrcRecordDeleted. Cracks and the unknown position both mean that there
  // is no current record.
  for (const Case& c : {Case{P::ippBof, false, zvrcBeginningOfTable}, Case{P::ippOnKey, false, 0},
                        Case{P::ippEof, false, zvrcEndOfTable}, Case{P::ippOnCrackBefore, false, zvrcNoCurrentRecord},
                        Case{P::ippUnknown, false, zvrcNoCurrentRecord}, Case{P::ippBof, true, zvrcRecordDeleted},
                        Case{P::ippOnKey, true, zvrcRecordDeleted}}) {
    path->Position = c.position;
    path->Deleted = c.deleted;
    EXPECT_EQ(path->CheckCurrentState(), c.state) << int(c.position);
  }
  // From Bof neither SetToCrackAfter nor SetToDeleted has an effect, because there is no key to
  // step off or to delete.
  path->SetToBof();
  path->SetToCrackAfter();
  EXPECT_TRUE(path->IsBof());
  path->SetToDeleted();
  EXPECT_FALSE(path->IsDeleted());
  auto r = Record(3, &b7);
  // Puts the path on a key. SetToDeleted now moves it to the crack before that key and sets the
  // flag, and SetToCrackAfter then moves it behind the key and clears the flag.
  ASSERT_EQ(path->SetToRecord(r.data(), 9), 0);
  path->SetToDeleted();
  EXPECT_EQ(path->Position, P::ippOnCrackBefore);
  EXPECT_TRUE(path->IsDeleted());
  path->SetToCrackAfter();
  EXPECT_EQ(path->Position, P::ippOnCrackAfter);
  EXPECT_FALSE(path->IsDeleted());
  // Clear keeps the key bytes.
  std::vector<uint8_t> before(path->Key, path->Key + Index(2)->KeyEngine()->KeyLength());
  path->Clear();
  EXPECT_EQ(std::vector<uint8_t>(path->Key, path->Key + before.size()), before);
  EXPECT_FALSE(path->KeyValid);
}

TEST_F(IndicesTest, SetToRecord) {
  std::unique_ptr<TzvBaseIndexPath, Freer> path(Index(1)->CreateIndexPath());
  // Without a record there is nothing to build a key from. The path still counts as being on a key
  // with its reference number, but KeyValid stays false.
  EXPECT_EQ(path->SetToRecord(nullptr, 12), 0);
  EXPECT_FALSE(path->KeyValid);
  EXPECT_TRUE(path->IsOnKey());
  EXPECT_EQ(path->RefNr, 12);
  // The key filter is ignored: a NULL B still gives a key.
  auto nullB = Record(1, nullptr);
  EXPECT_EQ(path->SetToRecord(nullB.data(), 13), 0);
  EXPECT_TRUE(path->KeyValid);
  // Another build error is returned and the path stays cleared.
  std::unique_ptr<TzvBaseIndexPath, Freer> probe(Index(2)->CreateIndexPath());
  // Matches the reference number passed next, so the probe engine of index 2 fails. The path must
  // not keep 14, since it has no key to go with it.
  gFailBuildRefNr = 14;
  EXPECT_EQ(probe->SetToRecord(nullB.data(), 14), TzvProbeKeyEngine::zvrcInvalidKeyBuild);
  EXPECT_EQ(probe->Position, TzvIndexPathPosition::ippUnknown);
  EXPECT_EQ(probe->RefNr, 0);
}

// Checks the bytes of a bookmark by offset: hash at 0, index number at 4, position at 8, reference
// number at 12, key length at 20, key from 24. Bookmarks are exchanged as raw bytes, so moving a
// field would break those already taken.
TEST_F(IndicesTest, BookmarkLayoutAndRoundTrip) {
  std::unique_ptr<TzvBaseIndexPath, Freer> path(Index(2)->CreateIndexPath());
  auto r = Record(77, &b7);
  ASSERT_EQ(path->SetToRecord(r.data(), 0x0102030405), 0);
  path->CacheRefNr = 99;
  const uint32_t keyLength = Index(2)->KeyEngine()->KeyLength();
  // Filled with a marker value so that the next check can prove that a refused call wrote nothing.
  std::vector<uint8_t> bm(path->BookmarkSize(), 0xEE);
  // One byte too few is refused outright instead of giving a shortened bookmark.
  EXPECT_EQ(path->GetBookmark(bm.data(), path->BookmarkSize() - 1, false), zvrcInvalidParameter);
  EXPECT_EQ(bm, std::vector<uint8_t>(bm.size(), 0xEE));
  ASSERT_EQ(path->GetBookmark(bm.data(), static_cast<uint32_t>(bm.size()), false), 0);
  int32_t i32;
  int64_t i64;
  uint32_t hash;
  std::memcpy(&hash, bm.data(), 4);
  // The hash covers everything behind its own four bytes: 20 bytes of remaining header plus the
  // key.
  EXPECT_EQ(hash, zvCalcELFHash(bm.data() + 4, keyLength + 20));
  std::memcpy(&i32, bm.data() + 4, 4);
  EXPECT_EQ(i32, 2);
  EXPECT_EQ(bm[8], static_cast<uint8_t>(TzvIndexPathPosition::ippOnKey));
  EXPECT_EQ(bm[9], 1);
  EXPECT_EQ(bm[10], 0);
  EXPECT_EQ(bm[11], 0);
  std::memcpy(&i64, bm.data() + 12, 8);
  EXPECT_EQ(i64, 0x0102030405);
  std::memcpy(&i32, bm.data() + 20, 4);
  EXPECT_EQ(static_cast<uint32_t>(i32), keyLength);
  EXPECT_EQ(0, std::memcmp(bm.data() + 24, path->Key, keyLength));
  // The cache form carries CacheRefNr.
  std::vector<uint8_t> cacheBm(bm.size());
  ASSERT_EQ(path->GetBookmark(cacheBm.data(), static_cast<uint32_t>(cacheBm.size()), true), 0);
  std::memcpy(&i64, cacheBm.data() + 12, 8);
  EXPECT_EQ(i64, 99);

  // Another path takes position and key; with aIsCache the value lands in CacheRefNr.
  std::unique_ptr<TzvBaseIndexPath, Freer> other(Index(2)->CreateIndexPath());
  ASSERT_EQ(other->SetToBookmark(bm.data(), static_cast<uint32_t>(bm.size()), false), 0);
  EXPECT_EQ(other->RefNr, 0x0102030405);
  EXPECT_TRUE(other->KeyValid);
  EXPECT_EQ(0, std::memcmp(other->Key, path->Key, keyLength));
  ASSERT_EQ(other->SetToBookmark(cacheBm.data(), static_cast<uint32_t>(cacheBm.size()), true), 0);
  // A cache bookmark sets CacheRefNr and leaves RefNr at 0, so the number 0x0102030405 from the
  // previous bookmark doesn't survive.
  EXPECT_EQ(other->RefNr, 0);
  EXPECT_EQ(other->CacheRefNr, 99);
  // A damaged bookmark: the handler's error unchanged, the path untouched.
  bm[zvcBookmarkHeaderSize] ^= 0xFF;
  // One changed byte makes the check fail. CacheRefNr still being 99 shows that validation comes
  // before any change to the path.
  EXPECT_EQ(other->SetToBookmark(bm.data(), static_cast<uint32_t>(bm.size()), false), zvrcBookmarksMismatch);
  EXPECT_EQ(other->CacheRefNr, 99);
}

TEST_F(IndicesTest, SetToBookmarkAtTheSamePositionKeepsThePath) {
  // A concrete path's Clear drops its node trail; the base must not call it when nothing moves.
  class TzvTrailPath : public TzvBaseIndexPath {
  public:
    using TzvBaseIndexPath::TzvBaseIndexPath;
    // Counts the calls and then clears as usual, so the path behaves like a plain one.
    void Clear() override {
      ++Clears;
      TzvBaseIndexPath::Clear();
    }
    int Clears = 0;
  };
  TzvTrailPath path(Index(2));
  auto r = Record(5, &b7);
  ASSERT_EQ(path.SetToRecord(r.data(), 8), 0);
  std::vector<uint8_t> bm(path.BookmarkSize());
  ASSERT_EQ(path.GetBookmark(bm.data(), static_cast<uint32_t>(bm.size()), false), 0);
  // Restarts the count, so that only SetToBookmark can contribute to it.
  path.Clears = 0;
  EXPECT_EQ(path.SetToBookmark(bm.data(), static_cast<uint32_t>(bm.size()), false), 0);
  EXPECT_EQ(path.Clears, 0);
  // Moves the path away from the bookmark, which holds 8. Now the position differs, so one Clear
  // is expected before the bookmark's values are taken over.
  path.RefNr = 9;
  EXPECT_EQ(path.SetToBookmark(bm.data(), static_cast<uint32_t>(bm.size()), false), 0);
  EXPECT_EQ(path.Clears, 1);
  EXPECT_EQ(path.RefNr, 8);

  // Duplicate copies position and key.
  std::unique_ptr<TzvBaseIndexPath, Freer> copy(path.Duplicate());
  EXPECT_EQ(copy->RefNr, 8);
  EXPECT_TRUE(copy->IsOnKey());
  EXPECT_EQ(0, std::memcmp(copy->Key, path.Key, Index(2)->KeyEngine()->KeyLength()));
}

// A path without an index engine still makes bookmarks. The index number is -1, the key length is
// 0, and the size is the bare 24-byte header, so the hash covers 20 bytes.
TEST_F(IndicesTest, StandalonePathBookmarks) {
  TzvBaseIndexPath path(nullptr);
  ASSERT_EQ(path.SetToRecord(nullptr, 31), 0);
  EXPECT_EQ(path.BookmarkSize(), 24u);
  std::vector<uint8_t> bm(24);
  ASSERT_EQ(path.GetBookmark(bm.data(), 24, false), 0);
  int32_t i32;
  std::memcpy(&i32, bm.data() + 4, 4);
  EXPECT_EQ(i32, -1);
  std::memcpy(&i32, bm.data() + 20, 4);
  EXPECT_EQ(i32, 0);
  uint32_t hash;
  std::memcpy(&hash, bm.data(), 4);
  EXPECT_EQ(hash, zvCalcELFHash(bm.data() + 4, 20));
}

// ---- key maintenance ------------------------------------------------------------------------------------------------

TEST_F(IndicesTest, InsertKeysSkipsFilteredIndicesAndPublishesTheRecord) {
  auto r = Record(1, nullptr); // NULL B: filtered out of index 1
  EXPECT_EQ(indices->InsertKeys(trans.get(), 10, r.data(), nullptr), 0);
  EXPECT_EQ(Index(0)->RefNrs(), std::vector<TzvRefNr>{10});
  EXPECT_TRUE(Index(1)->Keys.empty());
  EXPECT_EQ(Index(2)->RefNrs(), std::vector<TzvRefNr>{10});
  // Both indices that accept the record are called once, and each sees the transaction, the
  // reference number and its own key buffer as the current values during the call.
  for (int i : {0, 2}) {
    ASSERT_EQ(Index(i)->Seen.size(), 1u);
    const TzvSeen& s = Index(i)->Seen[0];
    EXPECT_EQ(s.trans, trans.get());
    EXPECT_EQ(s.refNr, 10);
    EXPECT_EQ(s.cacheRefNr, 0);
    EXPECT_TRUE(s.keyIsArgument);
  }
  ExpectNoCurrent();
}

// Index 0 accepts RefNr 11, index 1 is skipped, and index 2 refuses because RefNr 10 already holds
// A = 1. The undo has to take 11 out of index 0 again and must remember that index 1 was skipped:
// a delete there would find nothing and look like a failure.
TEST_F(IndicesTest, AUniqueViolationUndoesOnlyTheIndicesThatGotTheKey) {
  auto first = Record(1, nullptr);
  ASSERT_EQ(indices->InsertKeys(trans.get(), 10, first.data(), nullptr), 0);
  auto clash = Record(1, nullptr); // same A, and filtered out of index 1
  Index(1)->Seen.clear();
  EXPECT_EQ(indices->InsertKeys(trans.get(), 11, clash.data(), nullptr), zvrcKeyViolation);
  EXPECT_NE(zvsrLastMessage().find(u"Operation: Insert"), TzvString::npos);
  EXPECT_EQ(Index(0)->RefNrs(), std::vector<TzvRefNr>{10});
  EXPECT_EQ(Index(2)->RefNrs(), std::vector<TzvRefNr>{10});
  // Index 1 never got the key, so no delete was asked of it and the transaction is sound.
  EXPECT_TRUE(Index(1)->Seen.empty());
  // A complete undo leaves the indices as they were, so the caller may go on with the transaction.
  EXPECT_EQ(trans->CheckState(), 0);
  ExpectNoCurrent();
}

TEST_F(IndicesTest, AFailedUndoMarksTheTransactionCorrupted) {
  auto r = Record(2, &b7);
  // Indices 0 and 1 accept RefNr 12 before index 2 refuses it. The undo runs backwards and meets
  // the failing delete in index 1 first.
  Index(2)->RefuseInsert = 12;
  Index(1)->FailDelete = 12;
  EXPECT_EQ(indices->InsertKeys(trans.get(), 12, r.data(), nullptr), zvrcKeyViolation);
  // The caller still gets the original key violation. That the indices no longer agree with each
  // other is reported through the state of the transaction.
  EXPECT_EQ(trans->CheckState(), zvrcTransactionCorrupt);
  // The undo stopped at index 1: index 0 still holds the key.
  EXPECT_EQ(Index(0)->RefNrs(), std::vector<TzvRefNr>{12});
}

TEST_F(IndicesTest, ExceptionsStillResetTheCurrentValues) {
  auto r = Record(2, &b7);
  // The exception leaves InsertKeys from the middle of the loop, after index 0 has its key. The
  // current values must be reset on that way out too, or they would point to a key and a
  // transaction of an operation that is over.
  Index(1)->ThrowOnInsert = true;
  EXPECT_THROW(indices->InsertKeys(trans.get(), 12, r.data(), nullptr), EzvBaseIndexEngineException);
  ExpectNoCurrent();
}

TEST_F(IndicesTest, DeleteKeysStopsAtTheFirstFailureAndRestoresNothing) {
  auto r = Record(3, &b7);
  ASSERT_EQ(indices->InsertKeys(trans.get(), 20, r.data(), nullptr), 0);
  // Index 0 has lost its key by the time index 1 fails, and index 2 is not reached. Nothing is put
  // back, so the indices disagree and the transaction is marked corrupt.
  Index(1)->FailDelete = 20;
  EXPECT_EQ(indices->DeleteKeys(trans.get(), 20, r.data(), nullptr), zvrcKeyViolation);
  EXPECT_NE(zvsrLastMessage().find(u"Operation: Delete"), TzvString::npos);
  EXPECT_TRUE(Index(0)->Keys.empty());
  EXPECT_EQ(Index(1)->RefNrs(), std::vector<TzvRefNr>{20});
  EXPECT_EQ(Index(2)->RefNrs(), std::vector<TzvRefNr>{20});
  EXPECT_EQ(trans->CheckState(), zvrcTransactionCorrupt);
  ExpectNoCurrent();
}

TEST_F(IndicesTest, UpdateKeys) {
  auto oldRec = Record(4, &b7);
  ASSERT_EQ(indices->InsertKeys(trans.get(), 30, oldRec.data(), nullptr), 0);
  for (int i = 0; i < 3; ++i)
    Index(i)->Seen.clear();

  // Only the RefNr changes: delete and insert in every index that holds a key.
  EXPECT_EQ(indices->UpdateKeys(trans.get(), 30, oldRec.data(), 31, oldRec.data(), nullptr), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Index(i)->RefNrs(), std::vector<TzvRefNr>{31}) << i;
    ASSERT_EQ(Index(i)->Seen.size(), 2u);
    for (const TzvSeen& s : Index(i)->Seen) {
      EXPECT_EQ(s.trans, trans.get());
      EXPECT_TRUE(s.keyIsArgument);
    }
    // The old entry is deleted before the new one is inserted, and the published reference number
    // switches from 30 to 31 between the two calls.
    EXPECT_EQ(Index(i)->Seen[0].refNr, 30);
    EXPECT_EQ(Index(i)->Seen[1].refNr, 31);
  }
  // Neither record has a key in index 1 (NULL B): left alone.
  auto noB = Record(4, nullptr), noB2 = Record(5, nullptr);
  // Takes the key out of index 1 by setting B to NULL, so that the next update starts from a
  // record without a key there.
  ASSERT_EQ(indices->UpdateKeys(trans.get(), 31, oldRec.data(), 31, noB.data(), nullptr), 0);
  Index(1)->Seen.clear();
  // A changes from 4 to 5, so index 2 has work to do, while index 1 must see neither a delete nor
  // an insert.
  EXPECT_EQ(indices->UpdateKeys(trans.get(), 31, noB.data(), 31, noB2.data(), nullptr), 0);
  EXPECT_TRUE(Index(1)->Seen.empty());
  ExpectNoCurrent();
}

TEST_F(IndicesTest, UpdateRefusedAtTheFirstIndexPutsTheOldKeyBack) {
  auto rec = Record(4, &b7);
  ASSERT_EQ(indices->InsertKeys(trans.get(), 40, rec.data(), nullptr), 0);
  // Index 0 has already deleted the entry for 40 when it refuses 41. The old key must go back into
  // that same index, although no index before it needs an undo. Indices 1 and 2 are not reached.
  Index(0)->RefuseInsert = 41;
  EXPECT_EQ(indices->UpdateKeys(trans.get(), 40, rec.data(), 41, rec.data(), nullptr), zvrcKeyViolation);
  // An update names its failing half, so a refused insert is told apart from a failed delete of
  // the old key.
  EXPECT_NE(zvsrLastMessage().find(u"Operation: Modify/Insert"), TzvString::npos);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Index(i)->RefNrs(), std::vector<TzvRefNr>{40}) << i;
  EXPECT_EQ(trans->CheckState(), 0);
}

TEST_F(IndicesTest, UpdateWithAKeyBuildErrorUndoesTheEarlierIndices) {
  auto rec = Record(4, &b7);
  ASSERT_EQ(indices->InsertKeys(trans.get(), 50, rec.data(), nullptr), 0);
  gFailBuildRefNr = 51; // index 2 cannot build the new key
  // Indices 0 and 1 have already moved to RefNr 51 when index 2 fails to build its key. Both are
  // moved back to 50, and the build error reaches the caller instead of a key violation.
  EXPECT_EQ(indices->UpdateKeys(trans.get(), 50, rec.data(), 51, rec.data(), nullptr),
            TzvProbeKeyEngine::zvrcInvalidKeyBuild);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Index(i)->RefNrs(), std::vector<TzvRefNr>{50}) << i;
  EXPECT_EQ(trans->CheckState(), 0);
  ExpectNoCurrent();
}

TEST_F(IndicesTest, AFailedOldKeyDeleteMarksCorruption) {
  auto rec = Record(4, &b7);
  ASSERT_EQ(indices->InsertKeys(trans.get(), 60, rec.data(), nullptr), 0);
  // Index 1 can't delete the old key after index 0 has already been updated. A delete that fails
  // means the index doesn't match the record, so the transaction is marked corrupt.
  Index(1)->FailDelete = 60;
  EXPECT_EQ(indices->UpdateKeys(trans.get(), 60, rec.data(), 61, rec.data(), nullptr), zvrcKeyViolation);
  EXPECT_NE(zvsrLastMessage().find(u"Operation: Modify/Delete"), TzvString::npos);
  EXPECT_EQ(trans->CheckState(), zvrcTransactionCorrupt);
}

TEST_F(IndicesTest, ACacheTablePublishesTheCacheRefNrFromTheRecord) {
  // Makes the inherited SetCachingState public, so that the test can declare the table a cache.
  class TzvCacheDictionary : public TzvDataDictionary {
  public:
    using TzvBaseTableDescriptor::SetCachingState;
  };
  TzvCacheDictionary cache;
  cache.FieldsDescriptor()->AddField(u"A", u"", TzvFieldType::zvtInt32, 0, 0, false);
  cache.FieldsDescriptor()->AddField(u"Ref", u"", TzvFieldType::zvtRefNr, 0, 0, false);
  cache.SetCachingState(TzvTableCachingState::tcsIsCache);
  // A second engine on a dictionary of its own, sharing the file access. It is declared after the
  // dictionary and is therefore freed before it.
  std::unique_ptr<TzvMemoryIndices, Freer> engine(static_cast<TzvMemoryIndices*>(
      TzvBaseIndicesEngine::CreateEngine(&cache, TzvBlockAccessList{&access}, nullptr, false)));
  // Ref follows the four-byte Int32 field A, hence offset 4. The engine reads the cache reference
  // number from the record there.
  ASSERT_EQ(engine->RefNrOffset(), 4);
  std::vector<uint8_t> rec(static_cast<size_t>(cache.FieldsDescriptor()->RecordLength()) + 4);
  cache.FieldsDescriptor()->InitRecord(rec.data());
  const TzvRefNr cacheRefNr = 0x5566;
  cache.FieldsDescriptor()->SetRecordField(1, rec.data(), &cacheRefNr);
  ASSERT_EQ(engine->InsertKeys(trans.get(), 80, rec.data(), nullptr), 0);
  ASSERT_EQ(engine->Index(0)->Seen.size(), 1u);
  EXPECT_EQ(engine->Index(0)->Seen[0].refNr, 80);
  // The two numbers stay separate: 80 is the argument of InsertKeys, and 0x5566 comes from the
  // field in the record.
  EXPECT_EQ(engine->Index(0)->Seen[0].cacheRefNr, cacheRefNr);
  std::unique_ptr<TzvBaseIndexPath, Freer> path(engine->Index(0)->CreateIndexPath());
  ASSERT_EQ(path->SetToRecord(rec.data(), 80), 0);
  EXPECT_EQ(path->CacheRefNr, cacheRefNr);
}

// ---- adding and dropping indices
// ----------------------------------------------------------------------------------------

TEST_F(IndicesTest, AddAndRemoveIndices) {
  // With three indices, 3 is the one number that can be added. The others are negative, already
  // taken, or would leave a gap.
  for (int32_t wrong : {-1, 2, 4}) {
    try {
      indices->AddIndex(trans.get(), wrong);
      ADD_FAILURE() << wrong;
    } catch (const EzvBaseIndicesEngineException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcIndexNumberOutOfRange);
      EXPECT_EQ(e.ErrorString(), zvFormat(u"Index number passed to routine is out of range [%d]", {wrong}));
    }
  }
  auto rec = Record(4, &b7);
  ASSERT_EQ(indices->InsertKeys(trans.get(), 70, rec.data(), nullptr), 0);
  TzvIndexDescriptor* d = table.IndicesDescriptor()->AddIndex(u"ByA2", 0, true);
  static_cast<TzvCompKeyDescriptor*>(d->KeyDescriptor())->Add(u"A");
  // The descriptor gets the index first and the engine follows. Adding doesn't fill the index: the
  // record with RefNr 70 is already stored, yet index 3 starts empty and later receives only 71.
  indices->AddIndex(trans.get(), 3);
  ASSERT_EQ(indices->IndexCount(), 4);
  EXPECT_TRUE(Index(3)->Keys.empty());
  // The scratch keys cover the new index.
  auto rec2 = Record(5, &b7);
  EXPECT_EQ(indices->InsertKeys(trans.get(), 71, rec2.data(), nullptr), 0);
  EXPECT_EQ(Index(3)->RefNrs(), std::vector<TzvRefNr>{71});

  // The descriptor has not dropped an index yet.
  EXPECT_THROW(indices->RemoveIndex(trans.get(), 1), EzvBaseIndicesEngineException);
  // Keeps the engine object itself, to show that removing index 1 renumbers it from 3 to 2 instead
  // of building a new one. Its bookmark handler must follow, since bookmarks carry the index
  // number.
  TzvMemoryIndex* moved = Index(3);
  table.IndicesDescriptor()->RemoveIndex(1);
  indices->RemoveIndex(trans.get(), 1);
  ASSERT_EQ(indices->IndexCount(), 3);
  EXPECT_EQ(Index(2), moved);
  EXPECT_EQ(moved->IndexNumber(), 2);
  EXPECT_EQ(moved->BookmarkHandler()->IndexID(), 2);
  // The temporary record lives until the end of the full expression, so its data stays valid
  // during the call.
  EXPECT_EQ(indices->InsertKeys(trans.get(), 72, Record(6, &b7).data(), nullptr), 0);

  // Dropping the sequential access index leaves no dangling pointer to it.
  table.IndicesDescriptor()->RemoveIndex(0);
  indices->RemoveIndex(trans.get(), 0);
  EXPECT_EQ(indices->SeqIndexEngine(), nullptr);
}

// ---- bulk building
// ----------------------------------------------------------------------------------------------------

TEST_F(IndicesTest, BulkBuildersPerIndexCount) {
  // Must outlive the builders, which are given its address as the place to leave an exception.
  std::exception_ptr error;
  // Three indices: a hub; one index: its own builder.
  std::unique_ptr<TzvBaseBulkBuilder, Freer> hub(indices->CreateBulkBuilder(trans.get(), &error));
  ASSERT_NE(dynamic_cast<TzvBulkBuilderHub*>(hub.get()), nullptr);
  EXPECT_EQ(static_cast<TzvBulkBuilderHub*>(hub.get())->Builders().size(), 3u);
  // The hub goes before its indices are removed, since its builders work on them.
  hub.reset();
  // Removes from the end, so the remaining indices keep their numbers, and goes through the
  // descriptor first in each round.
  while (table.IndicesDescriptor()->IndexCount() > 1) {
    const int32_t last = table.IndicesDescriptor()->IndexCount() - 1;
    table.IndicesDescriptor()->RemoveIndex(last);
    indices->RemoveIndex(trans.get(), last);
  }
  std::unique_ptr<TzvBaseBulkBuilder, Freer> one(indices->CreateBulkBuilder(trans.get(), &error));
  EXPECT_NE(dynamic_cast<TzvDefaultIndexBulkBuilder*>(one.get()), nullptr);
  one.reset();
  table.IndicesDescriptor()->RemoveIndex(0);
  indices->RemoveIndex(trans.get(), 0);
  // Without any index there is nothing to build, so the caller must be ready for a null builder.
  EXPECT_EQ(indices->CreateBulkBuilder(trans.get(), &error), nullptr);
}

TEST_F(IndicesTest, TheDefaultBuilder) {
  std::exception_ptr error;
  std::unique_ptr<TzvBaseBulkBuilder, Freer> builder(Index(1)->CreateBulkBuilder(trans.get(), &error));
  const TzvRefNr r1 = 1, r2 = 2;
  auto noB = Record(1, nullptr);
  // A filtered record is a success without a key, not an error.
  EXPECT_EQ(builder->InsertKey(&r1, noB.data(), trans.get()), 0); // filtered
  EXPECT_TRUE(Index(1)->Keys.empty());
  EXPECT_EQ(builder->InsertKey(&r1, Record(1, &b7).data(), trans.get()), 0);
  Index(1)->RefuseInsert = 2;
  // Unlike InsertKeys, a builder has no undo for a refused key, so the transaction is marked
  // corrupt. Finalize still returns 0, which means its result alone doesn't tell that an insert
  // failed.
  EXPECT_EQ(builder->InsertKey(&r2, Record(2, &b7).data(), trans.get()), zvrcKeyViolation);
  EXPECT_EQ(trans->CheckState(), zvrcTransactionCorrupt);
  EXPECT_EQ(builder->Finalize(trans.get()), 0);
  builder.reset();
  // An index holding keys refuses a builder.
  try {
    // Index 1 still holds the key for r1 from above. The refusal comes as an exception, not as a
    // null result.
    Index(1)->CreateBulkBuilder(trans.get(), &error);
    FAIL() << "a builder on a full index";
  } catch (const EzvBaseIndexBulkBuilder& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcIndexNotEmpty);
  }
}

TEST_F(IndicesTest, TheHubStopsAtTheFirstFailure) {
  // Declared before any hub, because the scripted builders keep a reference to it.
  std::atomic<int> ran{0};
  struct Case {
    TzvResult codes[3];
    bool throws[3];
    bool acceptedCodes[3]; // which codes may win
    bool expectException;
  };
  // In the second case both 7 and 9 are acceptable, because the test doesn't fix which builder
  // fails first. In the third, two builders throw: the result stays 0 and the failure shows only
  // in the exception slot.
  const Case cases[] = {
      {{0, 0, 0}, {false, false, false}, {}, false},
      {{0, 7, 9}, {false, false, false}, {false, true, true}, false},
      {{0, 0, 0}, {true, true, false}, {}, true},
  };
  for (const Case& c : cases) {
    // Each round sets every switch, so nothing is left over from the case before. This must
    // precede CreateBulkBuilder, which copies the values.
    for (int i = 0; i < 3; ++i) {
      Index(i)->Scripted = true;
      Index(i)->ScriptCode = c.codes[i];
      Index(i)->ScriptThrow = c.throws[i];
      Index(i)->Ran = &ran;
    }
    std::exception_ptr error;
    std::unique_ptr<TzvBaseBulkBuilder, Freer> hub(indices->CreateBulkBuilder(trans.get(), &error));
    const TzvResult result = hub->Finalize(trans.get());
    bool accepted = result == 0;
    for (int i = 0; i < 3; ++i)
      if (c.acceptedCodes[i] && result == c.codes[i]) accepted = true;
    if (c.acceptedCodes[1] || c.acceptedCodes[2]) {
      EXPECT_NE(result, 0);
    }
    EXPECT_TRUE(accepted) << result;
    EXPECT_EQ(error != nullptr, c.expectException);
    // InsertKey stops at the first non-zero result.
    if (c.codes[1] != 0) {
      const TzvRefNr r = 1;
      // Unlike Finalize, InsertKey goes through the builders in order, so the answer is exactly 7,
      // not 9. The scripted builders ignore the record, which is why null will do.
      EXPECT_EQ(hub->InsertKey(&r, nullptr, trans.get()), c.codes[1]);
    }
  }
  // A slot that already holds an exception: no builder runs.
  ran = 0;
  // Stands for a failure that happened before Finalize. The hub must leave the builders alone and
  // return 0, since the slot already tells the caller that the build failed.
  std::exception_ptr earlier = std::make_exception_ptr(std::runtime_error("earlier"));
  std::unique_ptr<TzvBaseBulkBuilder, Freer> hub(indices->CreateBulkBuilder(trans.get(), &earlier));
  EXPECT_EQ(hub->Finalize(trans.get()), 0);
  EXPECT_EQ(ran.load(), 0);
}

// ---- updates that leave keys as they are: fields Id (Int32), Name (WideString), Amount (Int64); indices 0
// sequential access (RefNr), 1 "ByNameDesc" (Name descending, case ignored), 2 "ByIdName" (Id, Name) ----------------

constexpr int32_t cKsId = 0, cKsName = 1, cKsAmount = 2;

// Its indices differ in how they see a change of Name: index 1 ignores case, while index 2 takes
// the name as it is, after Id. Amount belongs to no key, so changing it should leave all indices
// alone.
class KeySourceTest : public TzvMemoryIndicesFixture {
protected:
  void DescribeTable() override {
    TzvFieldsDescriptor* fields = table.FieldsDescriptor();
    fields->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fields->AddField(u"Name", u"", TzvFieldType::zvtWideString, 12, 0, false);
    fields->AddField(u"Amount", u"", TzvFieldType::zvtInt64, 0, 0, false);
    // Index numbers follow the order of creation, after the sequential access index. Both indices
    // allow duplicates, so rows with the same values can be stored under different reference
    // numbers.
    auto* byName = static_cast<TzvCompKeyDescriptor*>(
        table.IndicesDescriptor()->AddIndex(u"ByNameDesc", 0, true)->KeyDescriptor());
    auto* name = static_cast<TzvTextKeyFieldDescriptor*>(byName->Add(u"Name", &TzvTextKeyFieldDescriptor::zvClassInfo));
    name->SetIgnoreCase(true);
    name->SetAscend(false);
    auto* byIdName = static_cast<TzvCompKeyDescriptor*>(
        table.IndicesDescriptor()->AddIndex(u"ByIdName", 0, true)->KeyDescriptor());
    byIdName->Add(u"Id");
    byIdName->Add(u"Name");
  }
  // Id 0, Name "alpha", Amount 5.
  std::vector<uint8_t> Row() {
    TzvFieldsDescriptor* fields = table.FieldsDescriptor();
    std::vector<uint8_t> r(static_cast<size_t>(fields->RecordLength()) + 4);
    fields->InitRecord(r.data());
    // Zero on purpose: the field then has the same bytes as a NULL Id, which one of the cases
    // below depends on.
    const int32_t id = 0;
    const int64_t amount = 5;
    fields->SetRecordField(cKsId, r.data(), &id);
    SetName(r, u"alpha");
    fields->SetRecordField(cKsAmount, r.data(), &amount);
    return r;
  }
  // Copies the name into a zeroed buffer of the field's full length, so no rest of a longer name
  // remains: "beta" written over "alpha" leaves no final letter. The name must fit into the field,
  // as the copy doesn't check its length.
  void SetName(std::vector<uint8_t>& aRow, std::u16string_view aName) {
    std::vector<uint8_t> bytes(static_cast<size_t>(table.FieldsDescriptor()->FieldDescriptor(cKsName)->Length()));
    std::memcpy(bytes.data(), aName.data(), aName.size() * 2);
    table.FieldsDescriptor()->SetRecordField(cKsName, aRow.data(), bytes.data());
  }
  // Whether index aIndex holds, for aRefNr, exactly the key aRow builds.
  bool HoldsKeyOf(int32_t aIndex, TzvRefNr aRefNr, const std::vector<uint8_t>& aRow) {
    // Builds the expected key through the index's own engine, so the comparison follows that
    // index's rules, such as ignoring case.
    TzvBaseKeyEngine* keys = indices->Index(aIndex)->KeyEngine();
    PzvKeyBuffer built = keys->AllocKey();
    const bool ok = keys->BuildKey(aRow.data(), built, aRefNr, false) == 0;
    int found = 0;
    // A matching entry counts 1 and any other entry for the record counts 100. Only a total of 1
    // passes: no entry gives 0, two equal ones give 2, and a match with a stale key beside it
    // gives 101.
    for (const auto& k : indices->Index(aIndex)->Keys)
      if (k.first == aRefNr) found += ok && keys->CompareKey(k.second.data(), built) == 0 ? 1 : 100;
    keys->FreeKey(built);
    return found == 1;
  }
};

// Separates two questions. KeysUnchanged is the cheap answer that may say false although the keys
// are equal; UpdateKeys must then build the keys and still touch just the indices where they
// differ.
TEST_F(KeySourceTest, OnlyTheIndicesWhoseKeyChangedAreTouched) {
  TzvFieldsDescriptor* fields = table.FieldsDescriptor();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> before; // applied to the stored record first
    std::function<void(std::vector<uint8_t>&)> change;
    bool unchanged;     // KeysUnchanged: provably the same keys
    bool moves[3];      // which indices get a delete and an insert
  };
  const int64_t amount99 = 99;
  const int32_t id8 = 8;
  auto none = [](std::vector<uint8_t>&) {};
  // A case with unchanged true must have no moves, but the reverse doesn't hold: the last case
  // changes bytes under a NULL Name, so the quick check gives up, while the built keys turn out
  // equal.
  const Case cases[] = {
      {"a non-key field", none, [&](auto& r) { fields->SetRecordField(cKsAmount, r.data(), &amount99); }, true,
       {false, false, false}},
      {"the non-key field to NULL", none, [&](auto& r) { fields->SetRecordFieldNull(cKsAmount, r.data(), true); },
       true, {false, false, false}},
      {"Id", none, [&](auto& r) { fields->SetRecordField(cKsId, r.data(), &id8); }, false, {false, false, true}},
      // Id 0 and NULL Id have the same bytes: only the NULL bit tells them apart.
      {"Id to NULL", none, [&](auto& r) { fields->SetRecordFieldNull(cKsId, r.data(), true); }, false,
       {false, false, true}},
      {"Name", none, [&](auto& r) { SetName(r, u"beta"); }, false, {false, true, true}},
      // Other bytes, the same key in the index that ignores case.
      {"Name's case", none, [&](auto& r) { SetName(r, u"ALPHA"); }, false, {false, false, true}},
      {"Name to NULL", none, [&](auto& r) { fields->SetRecordFieldNull(cKsName, r.data(), true); }, false,
       {false, true, true}},
      // NULL in both records with other bytes below: the keys hold no image of the field.
      {"the bytes of a NULL Name", [&](auto& r) { fields->SetRecordFieldNull(cKsName, r.data(), true); },
       [&](auto& r) {
         // Writes past the field interface, straight into the record, since SetRecordField is
         // meant to set a value and the field must stay NULL.
         std::memset(r.data() + fields->FieldDescriptor(cKsName)->Offset(), 'x', 4);
       },
       false, {false, false, false}},
  };
  // Raised before each insert, so the cases use 101, 102 and so on. Rows of earlier cases stay in
  // the indices without disturbing the later ones.
  TzvRefNr refNr = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stored = Row();
    c.before(stored);
    ASSERT_EQ(indices->InsertKeys(trans.get(), ++refNr, stored.data(), nullptr), 0);
    auto changed = stored;
    c.change(changed);
    EXPECT_EQ(indices->KeysUnchanged(refNr, stored.data(), refNr, changed.data()), c.unchanged);
    // Another reference number is always a change of the keys.
    EXPECT_FALSE(indices->KeysUnchanged(refNr, stored.data(), refNr + 1000, changed.data()));
    for (int i = 0; i < 3; ++i)
      indices->Index(i)->Seen.clear();
    ASSERT_EQ(indices->UpdateKeys(trans.get(), refNr, stored.data(), refNr, changed.data(), nullptr), 0);
    for (int i = 0; i < 3; ++i) {
      // A changed key costs exactly one delete and one insert. An unchanged key must cause no call
      // at all, not a delete followed by the same insert.
      EXPECT_EQ(indices->Index(i)->Seen.size(), c.moves[i] ? 2u : 0u) << "index " << i;
      // Compares with the changed record in all indices, including untouched ones, so a wrongly
      // skipped index would be noticed.
      EXPECT_TRUE(HoldsKeyOf(i, refNr, changed)) << "index " << i;
    }
  }
  EXPECT_EQ(trans->CheckState(), 0);
}

TEST_F(KeySourceTest, KeysThatOnlyBuildingTellsAreBuilt) {
  auto stored = Row();
  ASSERT_EQ(indices->InsertKeys(trans.get(), 7, stored.data(), nullptr), 0);
  auto changed = stored;
  const int64_t amount = 6;
  table.FieldsDescriptor()->SetRecordField(cKsAmount, changed.data(), &amount);
  // The baseline: with the three known indices, a change of Amount is proven harmless without
  // building a key.
  ASSERT_TRUE(indices->KeysUnchanged(7, stored.data(), 7, changed.data()));
  // A key engine of a derived class may build from any field (this one on Id); so may a key filter.
  TzvIndexDescriptor* probe = table.IndicesDescriptor()->AddIndex(u"ByIdProbe", 0, TzvIndexDups::idAll, u"",
                                                                  &TzvProbeKeyDescriptor::zvClassInfo);
  static_cast<TzvCompKeyDescriptor*>(probe->KeyDescriptor())->Add(u"Id");
  indices->AddIndex(trans.get(), 3);
  // A new record is needed, because RefNr 7 was stored before index 3 existed and has no entry
  // there.
  ASSERT_EQ(indices->InsertKeys(trans.get(), 8, stored.data(), nullptr), 0);
  EXPECT_FALSE(indices->KeysUnchanged(8, stored.data(), 8, changed.data()));
  // Built and compared, the keys are equal: still nothing moves.
  for (int i = 0; i < 4; ++i)
    indices->Index(i)->Seen.clear();
  // UpdateKeys can't rely on the quick answer here, so it builds both keys for each index it can't
  // judge and finds them equal.
  ASSERT_EQ(indices->UpdateKeys(trans.get(), 8, stored.data(), 8, changed.data(), nullptr), 0);
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(indices->Index(i)->Seen.empty()) << i;
  // Without it the indices are known again.
  table.IndicesDescriptor()->RemoveIndex(3);
  indices->RemoveIndex(trans.get(), 3);
  // The answer depends on the present set of indices, so it must be worked out anew after an index
  // is removed.
  EXPECT_TRUE(indices->KeysUnchanged(7, stored.data(), 7, changed.data()));
}

TEST_F(KeySourceTest, KeysEveryRecordGets) {
  // A null index is accepted and answered true while none of the table's indices can filter a
  // record out.
  EXPECT_TRUE(indices->IndexKeyNeverFiltered(nullptr));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(indices->IndexKeyNeverFiltered(indices->Index(i))) << i;
  // A key field that leaves NULL values out, and a derived key engine, may answer "filtered".
  TzvIndexDescriptor* named = table.IndicesDescriptor()->AddIndex(u"NamedOnly", 0, true);
  static_cast<TzvCompKeyDescriptor*>(named->KeyDescriptor())->Add(u"Name")->SetNullBehaviour(
      TzvNullBehaviour::nbFilterNull);
  indices->AddIndex(trans.get(), 3);
  TzvIndexDescriptor* probe = table.IndicesDescriptor()->AddIndex(u"ByIdProbe", 0, TzvIndexDups::idAll, u"",
                                                                  &TzvProbeKeyDescriptor::zvClassInfo);
  static_cast<TzvCompKeyDescriptor*>(probe->KeyDescriptor())->Add(u"Id");
  indices->AddIndex(trans.get(), 4);
  // True is a promise that every record has a key in the index, so the answer must be false as
  // soon as filtering is possible. Index 4 gets false for its engine class alone, as its key on Id
  // sets no filter.
  for (int i : {3, 4}) {
    EXPECT_FALSE(indices->IndexKeyNeverFiltered(indices->Index(i))) << i;
    // The static form judges the key engine by itself and must agree with the answer the indices
    // engine gives for the index.
    EXPECT_FALSE(TzvBaseIndicesEngine::KeyNeverFiltered(indices->Index(i)->KeyEngine())) << i;
  }
  EXPECT_TRUE(indices->IndexKeyNeverFiltered(indices->Index(2))) << "the earlier indices keep their answer";
}

} // namespace
