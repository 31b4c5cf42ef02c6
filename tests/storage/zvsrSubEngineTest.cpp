// Sub-engine registries, creation by name, the dictionary-wide engine check and the record engine base.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"
#include "zvsrBlobEngine.h"
#include "zvsrHeapEngine.h"
#include "zvsrIndicesEngine.h"
#include "zvsrRecordEngine.h"
#include "zvsrTestDoubles.h"
#include "zvTestFreeGuard.h"

namespace {

// What the class-level checks saw: the kind and the object they were given.
std::vector<std::pair<std::string, const TzvObject*>> gChecks;
// Counts engine creations, but at a different point for each kind: the record fake counts in its
// constructor body, the BLOB fake in Make before its constructor starts. The stream and autoinc
// fakes do not count at all, so a 0 here says nothing about them. SetUp resets it for each test.
int gConstructed = 0;

// ---- fake engines, one per kind
// --------------------------------------------------------------------------------------

class TzvFakeRecordEngine : public TzvBaseRecordEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordEngine::TClassInfo)
  TzvFakeRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                      TzvBaseTransaction* aTrans)
      : TzvBaseRecordEngine(aDescriptor, aFiles, aTrans) {
    // Runs after the base constructor has returned, so a base constructor that throws leaves the
    // counter as it was. The range error tests rely on this to show that no record engine came
    // into being.
    ++gConstructed;
  }
  // The factory handed to the class info below. CreateEngine gets to the fake through it, and the
  // caller owns the result, which the tests put into a TzvFreeGuard.
  static TzvBaseRecordEngine* Make(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                   TzvBaseTransaction* aTrans) {
    return new TzvFakeRecordEngine(aDescriptor, aFiles, aTrans);
  }
  // Notes the address it was given, so a test can compare by identity. The record check is given
  // the table itself, as the expected list in the CheckValidAll test shows, while the checks of
  // the other kinds are given their own descriptor.
  static void Check(TzvObject* aTable) { gChecks.emplace_back("Record", aTable); }

  void AddRecord(TzvBaseTransaction*, TzvRefNr&, const void*) override {}
  void DeleteRecord(TzvBaseTransaction*, TzvRefNr) override {}
  void ReadNextRecord(TzvBaseTransaction*, TzvRefNr, TzvRefNr& aRefNr, void*) override { aRefNr = 0; }
  void ReadPrevRecord(TzvBaseTransaction*, TzvRefNr, TzvRefNr& aRefNr, void*) override { aRefNr = 0; }
  void ReadRecord(TzvBaseTransaction*, TzvRefNr, void*) override {}
  void UpdateRecord(TzvBaseTransaction*, TzvRefNr, const void*, const void*) override {}
  // An arbitrary value other than 0, so that RecordEngineBase can tell that breGetRecordCount
  // passes on what this override stored in aCount.
  void GetRecordCount(TzvBaseTransaction*, uint32_t& aCount) override { aCount = 7; }
  void Iterate(TzvBaseTransaction*, TzvRefNr&, PzvRecordBuffer*, const TzvRecordIterator&, void*, TzvBaseFilterEngine*,
               bool, bool) override {}
  void IterateBackward(TzvBaseTransaction*, TzvRefNr&, PzvRecordBuffer*, const TzvRecordIterator&, void*,
                       TzvBaseFilterEngine*, bool, bool) override {}
  TzvResult RecNoGet(TzvBaseTransaction*, TzvRefNr, TzvBaseFilterEngine*, uint32_t&, bool) override { return 0; }
  TzvResult RecNoSet(TzvBaseTransaction*, uint32_t, TzvRefNr&, TzvBaseFilterEngine*, bool) override { return 0; }
  int32_t GetRecoverID() override { return 0; }
  TzvRecordIteratorResult RecoverIterate(PzvBlock, TzvBlockNumber, PzvRecordBuffer*, const TzvRecordIterator&,
                                         void*) override {
    return TzvRecordIteratorResult::rirStop;
  }
  TzvRecordIteratorResult ReadRecordForIterate(TzvBaseTransaction*, TzvRefNr, PzvRecordBuffer*,
                                               const TzvRecordIterator&, void*, TzvBaseFilterEngine*) override {
    return TzvRecordIteratorResult::rirStop;
  }
  void ReplaceAllRecords(TzvBaseTransaction*, const TzvGetRecordCallback&) override {}
  using TzvBaseRecordEngine::TempRecBuf;
};
// The arguments are the class name, the parent's class info, the factory and the check. The parent
// link is what puts the class into the record kind when it is registered, since
// RegisterEngineClass is told only the class and a name.
ZV_DEFINE_CLASSINFO(TzvFakeRecordEngine, TzvBaseRecordEngine::TClassInfo,
                    (u"TzvFakeRecordEngine", &TzvBaseRecordEngine::zvClassInfo, &TzvFakeRecordEngine::Make,
                     &TzvFakeRecordEngine::Check));

// A second record engine class, for the registry cases.
class TzvOtherRecordEngine : public TzvFakeRecordEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordEngine::TClassInfo)
  using TzvFakeRecordEngine::TzvFakeRecordEngine;
};
// The parent is the fake above and not the record base itself, so the kind has to be found two
// steps up the chain. There is no factory because no test creates this class: it only serves as a
// rival for a name already taken.
ZV_DEFINE_CLASSINFO(TzvOtherRecordEngine, TzvBaseRecordEngine::TClassInfo,
                    (u"TzvOtherRecordEngine", &TzvFakeRecordEngine::zvClassInfo, nullptr));

class TzvFakeBlobEngine : public TzvBaseBlobEngine {
public:
  ZV_CLASSINFO(TzvBaseBlobEngine::TClassInfo)
  using TzvBaseBlobEngine::TzvBaseBlobEngine;
  static TzvBaseBlobEngine* Make(TzvBaseBlobDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                 TzvBaseTransaction* aTrans) {
    // Counted before the constructor runs, so a constructor that throws still leaves the count
    // raised. FileListsOutOfRangeCreateNothing uses this to tell "the factory was reached" from
    // "nothing was tried".
    ++gConstructed;
    return new TzvFakeBlobEngine(aDescriptor, aFiles, aTrans);
  }
  static void Check(TzvObject* aDescriptor) { gChecks.emplace_back("BLOB", aDescriptor); }

  void AddBlob(TzvBaseTransaction*, TzvBlobNr&) override {}
  void AddBlobLink(TzvBaseTransaction*, const TzvString&, TzvBlobNr, TzvBlobNr&) override {}
  void AddFileBlob(TzvBaseTransaction*, const TzvString&, TzvBlobNr&) override {}
  void DeleteBlob(TzvBaseTransaction*, TzvBlobNr) override {}
  bool FreeBlob(TzvBaseTransaction*, TzvBlobNr) override { return false; }
  TzvResult GetBlobLength(TzvBaseTransaction*, TzvBlobNr, const TzvBlobLinkGetLength&, uint32_t&) override { return 0; }
  bool IsFileBlob(TzvBaseTransaction*, TzvBlobNr, TzvString&) override { return false; }
  bool IsBlobLink(TzvBaseTransaction*, TzvBlobNr, TzvString&, TzvBlobNr&) override { return false; }
  TzvResult Read(TzvBaseTransaction*, TzvBlobNr, uint32_t, uint32_t, const TzvBlobLinkRead&, TzvStream*) override {
    return 0;
  }
  void Truncate(TzvBaseTransaction*, TzvBlobNr, uint32_t) override {}
  void Write(TzvBaseTransaction*, TzvBlobNr, uint32_t, uint32_t, const void*) override {}
};
ZV_DEFINE_CLASSINFO(TzvFakeBlobEngine, TzvBaseBlobEngine::TClassInfo,
                    (u"TzvFakeBlobEngine", &TzvBaseBlobEngine::zvClassInfo, &TzvFakeBlobEngine::Make,
                     &TzvFakeBlobEngine::Check));

class TzvFakeStreamEngine : public TzvBaseStreamEngine {
public:
  ZV_CLASSINFO(TzvBaseStreamEngine::TClassInfo)
  using TzvBaseStreamEngine::TzvBaseStreamEngine;
  // A stream engine takes the one data file and not a file list as the record, BLOB and autoinc
  // factories do. That file also supplies the name under which the class is looked up.
  static TzvBaseStreamEngine* Make(TzvBaseStreamDescriptor* aDescriptor, TzvBlockAccess* aDataFile,
                                   TzvBaseTransaction* aTrans) {
    return new TzvFakeStreamEngine(aDescriptor, aDataFile, aTrans);
  }
  static void Check(TzvObject* aDescriptor) { gChecks.emplace_back("stream", aDescriptor); }

  void DeleteStream(TzvBaseTransaction*, uint32_t) override {}
  void ReadStream(TzvBaseTransaction*, uint32_t, TzvStream*) override {}
  void WriteStream(TzvBaseTransaction*, uint32_t&, TzvStream*, bool, const TzvBlockSignature&) override {}
  TzvResult GetNamedStreamList(TzvBaseTransaction*, TzvStringList&) override { return 0; }
  TzvResult GetNamedStreamCount(TzvBaseTransaction*, uint32_t&) override { return 0; }
  TzvResult DeleteNamedStream(TzvBaseTransaction*, const TzvString&) override { return 0; }
  TzvResult ReadNamedStream(TzvBaseTransaction*, const TzvString&, TzvStream*) override { return 1; }
  TzvResult WriteNamedStream(TzvBaseTransaction*, const TzvString&, TzvStream*) override { return 0; }
};
ZV_DEFINE_CLASSINFO(TzvFakeStreamEngine, TzvBaseStreamEngine::TClassInfo,
                    (u"TzvFakeStreamEngine", &TzvBaseStreamEngine::zvClassInfo, &TzvFakeStreamEngine::Make,
                     &TzvFakeStreamEngine::Check));

class TzvFakeAutoIncEngine : public TzvBaseAutoIncEngine {
public:
  ZV_CLASSINFO(TzvBaseAutoIncEngine::TClassInfo)
  using TzvBaseAutoIncEngine::TzvBaseAutoIncEngine;
  static TzvBaseAutoIncEngine* Make(TzvBaseAutoIncDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                    TzvBaseTransaction* aTrans) {
    return new TzvFakeAutoIncEngine(aDescriptor, aFiles, aTrans);
  }
  static void Check(TzvObject* aDescriptor) { gChecks.emplace_back("autoinc", aDescriptor); }
  uint32_t NextAutoIncValue(TzvBaseTransaction*, uint32_t*) override { return 0; }
  uint32_t ReadAutoIncValue(TzvBaseTransaction*) override { return 0; }
  void SetAutoIncValue(TzvBaseTransaction*, uint32_t) override {}
};
ZV_DEFINE_CLASSINFO(TzvFakeAutoIncEngine, TzvBaseAutoIncEngine::TClassInfo,
                    (u"TzvFakeAutoIncEngine", &TzvBaseAutoIncEngine::zvClassInfo, &TzvFakeAutoIncEngine::Make,
                     &TzvFakeAutoIncEngine::Check));

// Indices engines are only checked here.
class TzvCheckedSubIndicesEngine : public TzvBaseIndicesEngine {
public:
  ZV_CLASSINFO(TzvSubEngineClassInfo)
  static void Check(TzvObject* aDescriptor) { gChecks.emplace_back("indices", aDescriptor); }
};
// The factory is null because the tests only run the check of this kind. The class therefore needs
// no overrides, and it uses the common class info type instead of one with a typed factory.
ZV_DEFINE_CLASSINFO(TzvCheckedSubIndicesEngine, TzvSubEngineClassInfo,
                    (u"TzvCheckedSubIndicesEngine", &TzvBaseIndicesEngine::zvClassInfo, nullptr,
                     &TzvCheckedSubIndicesEngine::Check));

// ---- fixture
// ---------------------------------------------------------------------------------------------------------

class SubEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    gChecks.clear();
    gConstructed = 0;
    // The same name can serve five classes because each kind has its own registry. Tests that set
    // no engine name on a descriptor still get these fakes, so the name must stay the one a new
    // descriptor carries; with another name their CreateEngine calls would raise the unknown
    // engine exception.
    TzvBaseSubEngine::RegisterEngineClass(&TzvFakeRecordEngine::zvClassInfo, u"sw5zCbqklxo");
    TzvBaseSubEngine::RegisterEngineClass(&TzvFakeBlobEngine::zvClassInfo, u"sw5zCbqklxo");
    TzvBaseSubEngine::RegisterEngineClass(&TzvFakeStreamEngine::zvClassInfo, u"sw5zCbqklxo");
    TzvBaseSubEngine::RegisterEngineClass(&TzvFakeAutoIncEngine::zvClassInfo, u"sw5zCbqklxo");
    TzvBaseSubEngine::RegisterEngineClass(&TzvCheckedSubIndicesEngine::zvClassInfo, u"sw5zCbqklxo");
    main.fiZorvaVersion = 47500;
    // The stream engine is looked up by the name kept in the file, not by the descriptor's. It is
    // written in other letter case than the registered name, so each stream engine created here
    // also depends on the lookup ignoring case.
    main.fiStreamEngineName = u"SW5ZCBQKLXO";
    // The order counts: the main file is entry 0 and the BLOB file entry 1. The tests with an
    // empty list or a single entry show what the engines do when entries are absent.
    files = {&mainAccess, &blobAccess};
    // Takes field index 0, so a field that a test adds to this table afterwards starts at index 1.
    // The expected RefNrField of 1 and the record length sum of the 65,536 byte test both count on
    // it.
    table.FieldsDescriptor()->AddField(u"Id", u"", TzvFieldType::zvtInt32, 0, 0, false);
  }
  void TearDown() override {
    // The registries are global, so a class left behind would make the next SetUp fail on a
    // duplicate name. The list holds every class a test might have registered;
    // TzvOtherRecordEngine and classes a test has already removed have no entry by now, so
    // unregistering must accept that.
    for (TzvClassRef c :
         std::initializer_list<TzvClassRef>{&TzvFakeRecordEngine::zvClassInfo, &TzvOtherRecordEngine::zvClassInfo,
                                            &TzvFakeBlobEngine::zvClassInfo, &TzvFakeStreamEngine::zvClassInfo,
                                            &TzvFakeAutoIncEngine::zvClassInfo, &TzvCheckedSubIndicesEngine::zvClassInfo})
      TzvBaseSubEngine::UnregisterEngineClass(c);
    // A registry is freed together with its last class, so a null pointer proves that no name is
    // left over for the next test.
    EXPECT_EQ(gBlobEngineRegistry, nullptr);
    EXPECT_EQ(gRecordEngineRegistry, nullptr);
  }

  // The declaration order matters: each access is given the address of its file, and blobAccess
  // that of mainAccess as well. Members are destroyed in reverse, so the accesses go before the
  // files they point to.
  TzvMemoryBlockFile main{nullptr, u"/data/t.dat"};
  TzvMemoryBlockFile blobs{nullptr, u"/data/t.blb"};
  TzvBlockAccess mainAccess{&main, nullptr, u"t", 1};
  TzvBlockAccess blobAccess{&blobs, &mainAccess, u"t", 2};
  TzvBlockAccessList files;
  TzvDataDictionary table;
};

// Runs aCall and returns the code and text of an exception of class E or derived from it. Any
// other exception passes through and fails the test, which is how the tests also check the
// exception's class. If nothing is thrown, the pair returned has code 0 and a text that shows up
// in the failed comparison.
template <class E> std::pair<TzvResult, TzvString> Raised(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const E& e) {
    return {e.ErrorCode(), e.ErrorString()};
  }
  return {0, u"nothing raised"};
}

// ---- registries
// ------------------------------------------------------------------------------------------------------

TEST_F(SubEngineTest, RegistriesIgnoreCaseAndArePerKind) {
  // This is a second name for a class that SetUp has registered already, so one class may have
  // several names. The lookup that follows differs from it in one letter's case, "Bstar" against
  // "BStar".
  TzvBaseSubEngine::RegisterEngineClass(&TzvFakeRecordEngine::zvClassInfo, u"CacheKeylessBstarTree");
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"CacheKeylessBStarTree"),
            &TzvFakeRecordEngine::zvClassInfo);
  // The same name in the same kind is refused, in another kind accepted.
  EXPECT_THROW(TzvBaseSubEngine::RegisterEngineClass(&TzvOtherRecordEngine::zvClassInfo, u"cachekeylessbstartree"),
               EStringListError);
  // The refused registration must leave the first entry in place, not replace or remove it.
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"CacheKeylessBstarTree"),
            &TzvFakeRecordEngine::zvClassInfo);
  TzvBaseSubEngine::RegisterEngineClass(&TzvFakeBlobEngine::zvClassInfo, u"CacheKeylessBstarTree");
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseBlobEngine::zvClassInfo, u"cachekeylessbstartree"),
            &TzvFakeBlobEngine::zvClassInfo);
  // A class outside every kind has no registry.
  EXPECT_THROW(TzvBaseSubEngine::GetList(&TzvBaseSubEngine::zvClassInfo), EAssertionFailed);
}

TEST_F(SubEngineTest, UnregisteringRemovesEveryNameAndFreesTheLastRegistry) {
  // The class now has two names, the one from SetUp and this one. The single unregister call has
  // to drop both, or the registry would survive with an entry for a removed class.
  TzvBaseSubEngine::RegisterEngineClass(&TzvFakeRecordEngine::zvClassInfo, u"Static");
  TzvBaseSubEngine::UnregisterEngineClass(&TzvFakeRecordEngine::zvClassInfo);
  for (const char16_t* name : {u"sw5zCbqklxo", u"Static"})
    EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, name), nullptr);
  // Checked after the two lookups on purpose: it shows that the registry was freed and also that
  // looking up a name does not create it again.
  EXPECT_EQ(gRecordEngineRegistry, nullptr);
  // The record compression registry still holds the built-in "Null".
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordCompressionEngine::zvClassInfo, u"null"),
            &TzvNullRecordCompressionEngine::zvClassInfo);
}

TEST_F(SubEngineTest, KindListIsFixedAtStart) {
  // Vectors compare element by element, so the order is part of the expectation. The first five
  // kinds stand in the order in which CheckValidAll visits a table's engines: autoinc, BLOB,
  // stream, Record, indices.
  const std::vector<TzvClassRef> expected = {
      &TzvBaseAutoIncEngine::zvClassInfo, &TzvBaseBlobEngine::zvClassInfo,
      &TzvBaseStreamEngine::zvClassInfo,  &TzvBaseRecordEngine::zvClassInfo,
      &TzvBaseIndicesEngine::zvClassInfo, &TzvBaseBlockHeapEngine::zvClassInfo,
      &TzvBaseHeapEngine::zvClassInfo,    &TzvBaseRecordCompressionEngine::zvClassInfo};
  EXPECT_EQ(TzvBaseSubEngine::EngineKinds(), expected);
}

// ---- creation
// ----------------------------------------------------------------------------------------------------------

TEST_F(SubEngineTest, UnknownNamesRaiseTheKindsException) {
  // Each descriptor gets a name that no registry holds. The stream kind is absent because its name
  // comes from the file; the next test covers it.
  table.RecordDescriptor()->SetRecordEngine(u"Nope");
  table.AddBlobDescriptor()->SetBlobEngine(u"Nope");
  table.AddAutoIncDescriptor()->SetAutoIncEngine(u"Nope");
  TzvBaseRecordCompressionDescriptor compression(nullptr);
  compression.SetRecordCompressionEngine(u"Nope");
  // Each kind raises its own exception class, which Raised takes as a template argument. Wrapping
  // the calls in std::function gives them one type, so that one loop can check them all.
  struct Case {
    std::function<std::pair<TzvResult, TzvString>()> call;
    const char16_t* word;
  };
  const Case cases[] = {
      {[&] {
         return Raised<EzvBaseRecordEngineException>(
             [&] { TzvBaseRecordEngine::CreateEngine(&table, files, nullptr); });
       },
       u"Record"},
      {[&] {
         return Raised<EzvBaseBlobEngineException>([&] { TzvBaseBlobEngine::CreateEngine(&table, files, nullptr); });
       },
       u"BLOB"},
      {[&] {
         return Raised<EzvBaseAutoIncEngineException>(
             [&] { TzvBaseAutoIncEngine::CreateEngine(&table, files, nullptr); });
       },
       u"autoinc"},
      {[&] {
         return Raised<EzvBaseRecordCompressionEngineException>(
             [&] { TzvBaseRecordCompressionEngine::CreateEngine(&compression, 47500); });
       },
       u"RecordCompression"},
  };
  for (const Case& c : cases) {
    const auto [code, text] = c.call();
    EXPECT_EQ(code, zvrcSubEngineNotSupported) << zvStringToUtf8(c.word);
    EXPECT_EQ(text, TzvString(u"Unknown ") + c.word + u" engine: \"Nope\"");
  }
  // An unknown name has to fail at the lookup, before a factory is reached. The counter proves
  // this for the record and BLOB kinds.
  EXPECT_EQ(gConstructed, 0);
}

TEST_F(SubEngineTest, TheStreamEngineIsTheOneTheFileNames) {
  // The descriptor names something else; the file's name wins.
  table.StreamDescriptor()->SetStreamEngine(u"Nope");
  TzvFreeGuard<TzvBaseStreamEngine> engine(TzvBaseStreamEngine::CreateEngine(&table, &mainAccess, nullptr));
  EXPECT_EQ(&engine->ClassType(), &TzvFakeStreamEngine::zvClassInfo);
  EXPECT_EQ(engine->TableVersion(), 47500);
  // Without a descriptor the ID is 0 until Initialize binds one.
  TzvFreeGuard<TzvBaseStreamEngine> bare(
      TzvBaseStreamEngine::CreateEngine(static_cast<TzvBaseStreamDescriptor*>(nullptr), &mainAccess, nullptr));
  EXPECT_EQ(bare->ID(), 0);
  // The ID is set before Initialize, and 31 differs from the 0 of the unbound engine, so the check
  // below can only pass if Initialize really took up this table's stream descriptor.
  table.StreamDescriptor()->SetID(31);
  bare->Initialize(&table);
  EXPECT_EQ(bare->ID(), 31);

  // The name is read again at each creation. The descriptor still says "Nope", so "Gone" in the
  // message proves that the name came from the file.
  main.fiStreamEngineName = u"Gone";
  const auto [code, text] =
      Raised<EzvStreamEngineException>([&] { TzvBaseStreamEngine::CreateEngine(&table, &mainAccess, nullptr); });
  EXPECT_EQ(code, zvrcSubEngineNotSupported);
  EXPECT_EQ(text, u"Unknown stream engine: \"Gone\"");
}

TEST_F(SubEngineTest, NilDescriptors) {
  // Only the record descriptor has to be removed; this table never got a BLOB or autoinc
  // descriptor. A missing descriptor yields a null engine without an exception, so callers must
  // test for null.
  table.RemoveRecordDescriptor();
  EXPECT_EQ(TzvBaseRecordEngine::CreateEngine(&table, files, nullptr), nullptr);
  EXPECT_EQ(TzvBaseBlobEngine::CreateEngine(&table, files, nullptr), nullptr);
  EXPECT_EQ(TzvBaseAutoIncEngine::CreateEngine(&table, files, nullptr), nullptr);
  // Compression differs from the other kinds: without a descriptor the caller gets a working null
  // engine that it must free. The version 47001 differs from the file's 47500, which shows that it
  // comes from the argument.
  TzvFreeGuard<TzvBaseRecordCompressionEngine> none(TzvBaseRecordCompressionEngine::CreateEngine(nullptr, 47001));
  EXPECT_EQ(&none->ClassType(), &TzvNullRecordCompressionEngine::zvClassInfo);
  EXPECT_EQ(none->TableVersion(), 47001);
  EXPECT_EQ(none->ID(), 0);
}

TEST_F(SubEngineTest, FileListsOutOfRangeCreateNothing) {
  table.AddBlobDescriptor();
  const TzvBlockAccessList empty;
  EXPECT_THROW(TzvBaseRecordEngine::CreateEngine(&table, empty, nullptr), ERangeError);
  EXPECT_THROW(TzvBaseBlobEngine::CreateEngine(&table, empty, nullptr), ERangeError);
  // The two calls add up as 0 + 1: the record fake counts after its base constructor, which threw,
  // while the BLOB fake counts before its constructor.
  EXPECT_EQ(gConstructed, 1); // the BLOB factory ran, its constructor refused
  const TzvBlockAccessList one = {&mainAccess};
  gConstructed = 0;
  TzvFreeGuard<TzvBaseBlobEngine> onMain(TzvBaseBlobEngine::CreateEngine(&table, one, nullptr));
  // With a single file in the list the BLOBs live in the main file, and the mask of -1 has all
  // bits set, so it leaves a BLOB number unchanged.
  EXPECT_EQ(onMain->BlobFile(), &mainAccess);
  EXPECT_EQ(onMain->BlobNrMask(), -1);
}

// ---- the dictionary-wide check
// ------------------------------------------------------------------------------------------

TEST_F(SubEngineTest, CheckValidAllVisitsKindsThenNestedTablesDepthFirst) {
  TzvBaseBlobDescriptor* blob = table.AddBlobDescriptor();
  TzvBaseAutoIncDescriptor* autoInc = table.AddAutoIncDescriptor();
  TzvNestedTableDescriptor* child = table.TablesDescriptor()->AddTable(u"Child");
  TzvNestedTableDescriptor* grand = child->TablesDescriptor()->AddTable(u"Grand");
  TzvNestedTableDescriptor* second = table.TablesDescriptor()->AddTable(u"Second");
  // Only a table that came without a record descriptor gets one here, because the expected list
  // wants a Record entry for each nested table.
  for (TzvBaseTableDescriptor* t :
       {static_cast<TzvBaseTableDescriptor*>(child), static_cast<TzvBaseTableDescriptor*>(grand),
        static_cast<TzvBaseTableDescriptor*>(second)})
    if (t->RecordDescriptor() == nullptr) t->AddRecordDescriptor();
  TzvBaseSubEngine::CheckValidAll(&table);
  // The outer table's own engines come first, then the nested tables. Grand precedes Second
  // because Child's subtree is finished before its sibling starts. The nested tables add nothing
  // but their Record entry, and that entry holds the table, not its record descriptor.
  const std::vector<std::pair<std::string, const TzvObject*>> expected = {{"autoinc", autoInc},
                                                                          {"BLOB", blob},
                                                                          {"stream", table.StreamDescriptor()},
                                                                          {"Record", &table},
                                                                          {"indices", table.IndicesDescriptor()},
                                                                          {"Record", child},
                                                                          {"Record", grand},
                                                                          {"Record", second}};
  EXPECT_EQ(gChecks, expected);

  // An unregistered record engine in a nested table fails with the Record word and that name.
  grand->RecordDescriptor()->SetRecordEngine(u"Missing");
  // Grand lies two levels down, so this also shows that an error in a nested table stops the whole
  // check and reaches the caller unchanged.
  const auto [code, text] = Raised<EzvBaseRecordEngineException>([&] { TzvBaseSubEngine::CheckValidAll(&table); });
  EXPECT_EQ(code, zvrcSubEngineNotSupported);
  EXPECT_EQ(text, u"Unknown Record engine: \"Missing\"");
}

// ---- record engine base
// ---------------------------------------------------------------------------------------------------

TEST_F(SubEngineTest, RecordEngineBase) {
  table.FieldsDescriptor()->AddField(u"Ref", u"", TzvFieldType::zvtRefNr, 0, 0, false);
  table.RecordDescriptor()->SetID(12);
  TzvFreeGuard<TzvBaseRecordEngine> engine(TzvBaseRecordEngine::CreateEngine(&table, files, nullptr));
  EXPECT_EQ(engine->ID(), 12);
  EXPECT_EQ(engine->TableVersion(), 47500);
  EXPECT_EQ(engine->DataFile(), &mainAccess);
  EXPECT_EQ(engine->RecordLength(), table.FieldsDescriptor()->RecordLength());
  EXPECT_EQ(engine->RefNrField(), 1);
  EXPECT_FALSE(engine->CanAddField(nullptr));
  EXPECT_EQ(engine->breGetRecordCount(nullptr), 7u);
  // The cast is valid because the registered class is the fake, and it is needed because the
  // fake's using declaration makes the buffer accessible. The buffer must exist as soon as the
  // engine is constructed.
  ASSERT_NE(static_cast<TzvFakeRecordEngine*>(engine.Get())->TempRecBuf, nullptr);

  std::vector<uint8_t> record(static_cast<size_t>(engine->RecordLength()) + 4);
  table.FieldsDescriptor()->InitRecord(record.data());
  // The value needs 37 bits. A write of only 32 bits would read back as 0x22334455 and fail the
  // comparison.
  engine->SetRefNrField(record.data(), 0x1122334455);
  EXPECT_EQ(table.FieldsDescriptor()->fsdGetFieldByIndexAsVariant(record.data(), 1).AsInt64(), 0x1122334455);
  engine->SetRefNrField(nullptr, 1); // nothing to write into
}

TEST_F(SubEngineTest, RecordEngineWithoutARefNrFieldWritesNothing) {
  TzvFreeGuard<TzvBaseRecordEngine> plain(TzvBaseRecordEngine::CreateEngine(&table, files, nullptr));
  EXPECT_EQ(plain->RefNrField(), -1);
  // The record is filled with a pattern and has 4 spare bytes behind it, so comparing the whole
  // vector finds a stray write inside the record as well as one just past its end.
  std::vector<uint8_t> record(static_cast<size_t>(plain->RecordLength()) + 4, 0xAB);
  plain->SetRefNrField(record.data(), 99);
  EXPECT_EQ(record, std::vector<uint8_t>(record.size(), 0xAB));
}

TEST_F(SubEngineTest, AClientCacheTableNeverGetsItsRefNrFieldWritten) {
  // The using declaration lifts SetCachingState into public access, so the test can put the table
  // into the cache state directly.
  class TzvCacheDictionary : public TzvDataDictionary {
  public:
    using TzvBaseTableDescriptor::SetCachingState;
  };
  TzvCacheDictionary cache;
  // This dictionary has no "Id" field, so the reference field is at index 0 and would be found
  // there. The -1 expected below is therefore due to the caching state and not to a missing field.
  cache.FieldsDescriptor()->AddField(u"Ref", u"", TzvFieldType::zvtRefNr, 0, 0, false);
  cache.SetCachingState(TzvTableCachingState::tcsIsCache);
  TzvFreeGuard<TzvBaseRecordEngine> engine(TzvBaseRecordEngine::CreateEngine(&cache, files, nullptr));
  EXPECT_EQ(engine->RefNrField(), -1);
  std::vector<uint8_t> record(static_cast<size_t>(engine->RecordLength()) + 4, 0xAB);
  engine->SetRefNrField(record.data(), 99);
  EXPECT_EQ(record, std::vector<uint8_t>(record.size(), 0xAB));
}

TEST_F(SubEngineTest, RecordsOf65536BytesAreARangeError) {
  // The dictionary allows a record of 65,536 bytes (aligned field data and the NULL bitmap, here 31 fields: 4 bytes);
  // the record engine's length is 16 bits.
  for (int i = 0; i < 29; ++i)
    table.FieldsDescriptor()->AddField(u"S" + zvIntToDecStr(i), u"", TzvFieldType::zvtByteArray, 2, 0, false);
  table.FieldsDescriptor()->AddField(u"Big", u"", TzvFieldType::zvtByteArray, 65470, 0, false);
  // Checks the sum first: 4 bytes for Id, 29 * 2 = 58 for the S fields and 65,470 for Big make
  // 65,532, and the bitmap's 4 bytes bring it to 65,536. That is one more than 16 bits can hold,
  // and cut to 16 bits it would become 0.
  ASSERT_EQ(table.FieldsDescriptor()->RecordLength(), 65536);
  EXPECT_THROW(TzvBaseRecordEngine::CreateEngine(&table, files, nullptr), ERangeError);
  EXPECT_EQ(gConstructed, 0);
}

TEST(RecordCompression, TheNullEngineNeverCompresses) {
  TzvNullRecordCompressionEngine engine(nullptr, 47500);
  uint8_t source[8] = {1, 2, 3}, target[8] = {};
  // A result of 0 tells the caller that nothing was compressed. The target must stay untouched
  // too: a plain copy would have put source[0], which is 1, into target[0].
  EXPECT_EQ(engine.CompressRecord(source, target), 0);
  EXPECT_EQ(target[0], 0);
  // Caught by hand because the code and the text are checked as well. FAIL covers the case that
  // the call returns, and the text has to name both the method and the class.
  try {
    engine.DecompressRecord(source, 3, target);
    FAIL() << "decompressed";
  } catch (const EzvNullRecordCompressionEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcCapabilityNotSupported);
    EXPECT_EQ(e.ErrorString(), u"DecompressRecord is not supported by TzvNullRecordCompressionEngine");
  }
}

// ---- class-name rule
// ------------------------------------------------------------------------------------------------------

TEST(ClassNameRule, EveryOccurrenceIgnoringCase) {
  struct Case {
    const char16_t* name;
    const char16_t* from;
    const char16_t* to;
    const char16_t* expected;
  };
  // The first two cases chain: the table engine name made from a descriptor name is the input for
  // the cursor engine name. In "TzvDESCRIPTORxdescriptor" both spellings are replaced, and the
  // replacement goes in exactly as given, without taking over the capitals. A name without the
  // part, or an empty one, comes back unchanged.
  for (const Case& c :
       {Case{u"TzvFulltextDescriptor", u"Descriptor", u"TableEngine", u"TzvFulltextTableEngine"},
        Case{u"TzvFulltextTableEngine", u"TableEngine", u"CursorEngine", u"TzvFulltextCursorEngine"},
        Case{u"TzvRefIntegrityDescriptor", u"Descriptor", u"Engine", u"TzvRefIntegrityEngine"},
        Case{u"TzvDESCRIPTORxdescriptor", u"Descriptor", u"Engine", u"TzvEnginexEngine"},
        Case{u"TzvPlain", u"Descriptor", u"Engine", u"TzvPlain"}, Case{u"", u"Descriptor", u"Engine", u""}})
    EXPECT_EQ(zvReplaceClassNamePart(c.name, c.from, c.to), c.expected) << zvStringToUtf8(c.name);
}

} // namespace
