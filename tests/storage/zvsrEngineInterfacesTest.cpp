// Sort engine base and the engines found by derived class names (full-text, referential integrity).
#include <gtest/gtest.h>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsdKeyDescriptor.h"
#include "zvsrEngineInterfaces.h"
#include "zvTestFreeGuard.h"

namespace {

// ---- sort ----------------------------------------------------------------------------------------------------------

class TzvTestSortEngine : public TzvBaseSortEngine {
public:
  using TzvBaseSortEngine::TzvBaseSortEngine;
  // The four overrides are stubs, since the tests look at what the base constructor sets up and
  // never sort a record.
  TzvResult Get(PzvRecordBuffer) override { return 0; }
  TzvResult Put(PzvRecordBuffer) override { return 0; }
  bool Iterate(PzvRecordBuffer*, bool*, const TzvRecordIterator&, void*) override { return false; }
  bool IterateSameKey(PzvRecordBuffer*, const TzvRecordIterator&, void*) override { return false; }
};

class SortEngineTest : public ::testing::Test {
protected:
  // Registration is paired with removal around each test, so no test relies on classes another one
  // left behind.
  void SetUp() override { zvsdRegisterDictionaryClasses(); }
  void TearDown() override { zvsdUnregisterDictionaryClasses(); }
};

TEST_F(SortEngineTest, CopiesTheDictionaryWithOnlyTheSortIndex) {
  struct Case {
    int32_t bytes; // one byte-array field plus a 4-byte NULL bitmap
    uint32_t recLen;
    uint32_t recLenBuf;
  };
  // The buffer length is the record length rounded up to a multiple of 16: 96 + 4 = 100 becomes
  // 112, while 92 + 4 = 96 already fits and stays.
  for (const Case& c : {Case{96, 100, 112}, Case{92, 96, 96}}) {
    TzvDataDictionary dict;
    dict.FieldsDescriptor()->AddField(u"Data", u"", TzvFieldType::zvtByteArray, c.bytes, 0, false);
    // A new dictionary already holds one index, so this makes two. That lets the test see that the
    // engine's copy keeps the sort index and drops the other.
    TzvIndexDescriptor* sortIndex = dict.IndicesDescriptor()->AddIndex(u"Second", 0, true);
    static_cast<TzvCompKeyDescriptor*>(sortIndex->KeyDescriptor())->Add(u"Data");
    // The engine is built from the caller's dictionary but works on copies, which the index count
    // at the end of the loop confirms.
    TzvTestSortEngine engine(nullptr, &dict, sortIndex);
    EXPECT_EQ(engine.bsRecLen, c.recLen);
    EXPECT_EQ(engine.bsRecLenBuf, c.recLenBuf);
    ASSERT_NE(engine.bsDict->IndicesDescriptor(), nullptr);
    // This has to stop the test on failure, because the next line reads index 0.
    ASSERT_EQ(engine.bsDict->IndicesDescriptor()->IndexCount(), 1);
    EXPECT_EQ(engine.bsDict->IndicesDescriptor()->IndexDescriptor(0)->Name(), u"Second");
    // The second copy has no indices descriptor at all, not an empty one.
    EXPECT_EQ(engine.bsDictNoIdx->IndicesDescriptor(), nullptr);
    EXPECT_NE(engine.bsKeyEngine, nullptr);
    // The input keeps its indices.
    EXPECT_EQ(dict.IndicesDescriptor()->IndexCount(), 2);
  }
}

TEST_F(SortEngineTest, AMissingSortIndexIsARangeError) {
  TzvDataDictionary dict;
  // The dictionary is valid, so the null index alone causes the error.
  EXPECT_THROW(TzvTestSortEngine(nullptr, &dict, nullptr), ERangeError);
}

// ---- engines named after another class
// -------------------------------------------------------------------------------

class TzvFulltextDescriptor : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
};
// Engines are looked up by the name given here, not by the C++ type. The ending "Descriptor" is
// replaced, so this one leads to "TzvFulltextTableEngine".
ZV_DEFINE_CLASSINFO(TzvFulltextDescriptor, TzvClassInfo, (u"TzvFulltextDescriptor", &TzvPersistent::zvClassInfo));
class TzvRefIntegrityDescriptor : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
};
// For referential integrity the ending becomes plain "Engine", giving "TzvRefIntegrityEngine".
ZV_DEFINE_CLASSINFO(TzvRefIntegrityDescriptor, TzvClassInfo,
                    (u"TzvRefIntegrityDescriptor", &TzvPersistent::zvClassInfo));
class TzvOrphanDescriptor : public TzvPersistent {
public:
  ZV_CLASSINFO(TzvClassInfo)
};
// The upper-case ending checks that the suffix is recognised in any case. No engine is registered
// under the names derived from it.
ZV_DEFINE_CLASSINFO(TzvOrphanDescriptor, TzvClassInfo, (u"TzvOrphanDESCRIPTOR", &TzvPersistent::zvClassInfo));

// Both factories that take a descriptor write here, so a test must check it before it creates the
// next engine.
TzvPersistent* gSeenDescriptor = nullptr;
// A made-up non-null address. The factories here store or ignore it, and it must never be
// dereferenced.
TzvAbstractCursor* const kCursor = reinterpret_cast<TzvAbstractCursor*>(0x40);

class TzvFulltextTableEngine : public TzvBaseFulltextTableEngine {
public:
  ZV_CLASSINFO(TzvBaseFulltextTableEngine::TClassInfo)
  static TzvBaseFulltextTableEngine* Make(TzvPersistent* aDescriptor, const TzvBlockAccessList&, TzvBaseIndicesEngine*,
                                          TzvBaseTransaction*) {
    gSeenDescriptor = aDescriptor;
    return new TzvFulltextTableEngine();
  }
};
// The last argument is the factory, through which CreateFor gets from the class found by name to a
// new object.
ZV_DEFINE_CLASSINFO(TzvFulltextTableEngine, TzvBaseFulltextTableEngine::TClassInfo,
                    (u"TzvFulltextTableEngine", &TzvBaseFulltextTableEngine::zvClassInfo,
                     &TzvFulltextTableEngine::Make));

class TzvFulltextCursorEngine : public TzvBaseFulltextCursorEngine {
public:
  ZV_CLASSINFO(TzvBaseFulltextCursorEngine::TClassInfo)
  static TzvBaseFulltextCursorEngine* Make(TzvBaseFulltextTableEngine* aTable, TzvAbstractCursor* aCursor) {
    auto* e = new TzvFulltextCursorEngine();
    // The arguments are kept so that the test can see that CreateFor passed them on unchanged.
    e->Table = aTable;
    e->Cursor = aCursor;
    return e;
  }
  TzvResult UpdateIndex(TzvBaseTransaction*, PzvRecordBuffer, TzvRefNr, PzvRecordBuffer, TzvRefNr) override {
    return 0;
  }
  // Neither pointer is owned; the engine does not free the table or the cursor.
  TzvBaseFulltextTableEngine* Table = nullptr;
  TzvAbstractCursor* Cursor = nullptr;
};
ZV_DEFINE_CLASSINFO(TzvFulltextCursorEngine, TzvBaseFulltextCursorEngine::TClassInfo,
                    (u"TzvFulltextCursorEngine", &TzvBaseFulltextCursorEngine::zvClassInfo,
                     &TzvFulltextCursorEngine::Make));

class TzvRefIntegrityEngine : public TzvBaseRefIntegrityEngine {
public:
  ZV_CLASSINFO(TzvBaseRefIntegrityEngine::TClassInfo)
  static TzvBaseRefIntegrityEngine* Make(TzvPersistent* aDescriptor, TzvAbstractCursor*) {
    gSeenDescriptor = aDescriptor;
    return new TzvRefIntegrityEngine();
  }
  TzvResult Notify(TzvEngineAction, bool, TzvEngineArgs) override { return 0; }
};
ZV_DEFINE_CLASSINFO(TzvRefIntegrityEngine, TzvBaseRefIntegrityEngine::TClassInfo,
                    (u"TzvRefIntegrityEngine", &TzvBaseRefIntegrityEngine::zvClassInfo, &TzvRefIntegrityEngine::Make));

class NamedEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    TzvBaseRegisterableEngine::RegisterEngine<TzvFulltextTableEngine>();
    TzvBaseRegisterableEngine::RegisterEngine<TzvFulltextCursorEngine>();
    TzvBaseRegisterableEngine::RegisterEngine<TzvRefIntegrityEngine>();
  }
  void TearDown() override {
    TzvBaseRegisterableEngine::UnregisterEngine<TzvFulltextTableEngine>();
    // One test has already removed this class by itself, so a second removal must do no harm.
    TzvBaseRegisterableEngine::UnregisterEngine<TzvFulltextCursorEngine>();
    TzvBaseRegisterableEngine::UnregisterEngine<TzvRefIntegrityEngine>();
    // A registry is expected to be gone, not merely empty, once its last class is unregistered.
    EXPECT_EQ(gFulltextTableEngineRegistry, nullptr);
    EXPECT_EQ(gRefIntegrityEngineRegistry, nullptr);
  }
};

TEST_F(NamedEngineTest, DescriptorToTableEngineToCursorEngine) {
  TzvFulltextDescriptor descriptor;
  // Declared before the cursor guard and so destroyed after it, which keeps the table alive as
  // long as the cursor engine that points to it.
  TzvFreeGuard<TzvBaseFulltextTableEngine> table(
      TzvBaseFulltextTableEngine::CreateFor(&descriptor, {}, nullptr, nullptr));
  ASSERT_NE(table.Get(), nullptr);
  // Comparing the addresses of the class infos proves the exact class, where a cast to the base
  // would accept any engine.
  EXPECT_EQ(&table->ClassType(), &TzvFulltextTableEngine::zvClassInfo);
  // This must come before the referential integrity engine is created, whose factory overwrites
  // the variable.
  EXPECT_EQ(gSeenDescriptor, &descriptor);
  // The cursor engine is found from the table engine's own class name: "TzvFulltextTableEngine"
  // leads to "TzvFulltextCursorEngine".
  TzvFreeGuard<TzvBaseFulltextCursorEngine> cursor(TzvBaseFulltextCursorEngine::CreateFor(table.Get(), kCursor));
  ASSERT_NE(cursor.Get(), nullptr);
  EXPECT_EQ(static_cast<TzvFulltextCursorEngine*>(cursor.Get())->Table, table.Get());
  EXPECT_EQ(static_cast<TzvFulltextCursorEngine*>(cursor.Get())->Cursor, kCursor);

  TzvRefIntegrityDescriptor ri;
  TzvFreeGuard<TzvBaseRefIntegrityEngine> refs(TzvBaseRefIntegrityEngine::CreateFor(&ri, kCursor));
  EXPECT_EQ(&refs->ClassType(), &TzvRefIntegrityEngine::zvClassInfo);

  // Nil inputs give nil.
  EXPECT_EQ(TzvBaseFulltextTableEngine::CreateFor(nullptr, {}, nullptr, nullptr), nullptr);
  // A missing table gives nil even though the cursor is set, and no exception is raised.
  EXPECT_EQ(TzvBaseFulltextCursorEngine::CreateFor(nullptr, kCursor), nullptr);
  EXPECT_EQ(TzvBaseRefIntegrityEngine::CreateFor(nullptr, kCursor), nullptr);
}

TEST_F(NamedEngineTest, MissingClassesNameTheDerivedClass) {
  TzvOrphanDescriptor orphan;
  try {
    TzvBaseFulltextTableEngine::CreateFor(&orphan, {}, nullptr, nullptr);
    // FAIL leaves the test at once, so an engine created by mistake is not followed by misleading
    // checks.
    FAIL() << "created";
  } catch (const EzvBaseFulltextTableEngineException& e) {
    EXPECT_EQ(e.ErrorCode(), zvrcSubEngineNotSupported);
    // The message names the class that was looked for, "TzvOrphan" plus "TableEngine", rather than
    // the descriptor it was derived from.
    EXPECT_EQ(e.ErrorString(), u"Unknown Fulltext engine: \"TzvOrphanTableEngine\"");
  }
  try {
    TzvBaseRefIntegrityEngine::CreateFor(&orphan, kCursor);
    FAIL() << "created";
  } catch (const EzvBaseRefIntegrityEngineException& e) {
    EXPECT_EQ(e.ErrorString(), u"Unknown RefIntegrity engine: \"TzvOrphanEngine\"");
  }
  // Just the cursor engine is removed. The table engine stays registered, so the table below can
  // be created and the failure falls on the cursor step.
  TzvBaseRegisterableEngine::UnregisterEngine<TzvFulltextCursorEngine>();
  TzvFulltextDescriptor descriptor;
  TzvFreeGuard<TzvBaseFulltextTableEngine> table(
      TzvBaseFulltextTableEngine::CreateFor(&descriptor, {}, nullptr, nullptr));
  try {
    TzvBaseFulltextCursorEngine::CreateFor(table.Get(), kCursor);
    FAIL() << "created";
  } catch (const EzvBaseFulltextCursorEngineException& e) {
    // The text has the same "Fulltext" wording as for a missing table engine, so the quoted class
    // name and the exception type tell the two apart.
    EXPECT_EQ(e.ErrorString(), u"Unknown Fulltext engine: \"TzvFulltextCursorEngine\"");
  }
}

} // namespace
