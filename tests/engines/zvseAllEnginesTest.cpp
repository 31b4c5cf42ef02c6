// The start and end call of the table storage engines: the rows each registry holds, the counted start, the undo of a
// failed start and the default-class rule.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvseAllEngines.h"
#include "zvseAutoIncEngineSimple.h"
#include "zvseBlobEngineSegmented.h"
#include "zvseBlobEngineSimple.h"
#include "zvseBlockHeapEngineNonfragmenting.h"
#include "zvseEncryptionEngineBlowfishRC4.h"
#include "zvseFileHeader.h"
#include "zvseHeapEngineCached.h"
#include "zvseIndicesEngineSimple.h"
#include "zvseIndexEngineKeylessBstarTree.h"
#include "zvseStaticKeyBstarTree.h"
#include "zvseStaticRecordEngine.h"
#include "zvseRecordCompression.h"
#include "zvseVariableRecordEngine.h"
#include "zvseStreamEngineSimple.h"
#include "zvseTemporaryStorageChunked.h"
#include "zvsrHeapEngine.h"
#include "zvsrRecordEngine.h"

namespace {

// Compares the program-wide engine registries with expected name and class pairs before, between
// and after the start and end calls. FormatRegistered and Rows turn registry state into plain
// values that the tests can compare. Because the registries are shared, each test has to balance
// its start calls with end calls and remove whatever it registered itself, or the next test begins
// from a wrong state. The last test stands apart: it tries the default-class rule on local slots
// and touches no registry.
bool FormatRegistered(const TzvBlockSignature& aSignature) {
  try {
    // The returned size is ignored; only whether the lookup raises matters. An exception outside
    // the EzvBaseException family would leave this function and fail the test.
    TzvBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(aSignature);
    return true;
  } catch (const EzvBaseException&) {
    return false;
  }
}

// The names a kind's registry holds, each with its class (upper-cased names would find the same entries).
std::set<std::pair<std::u16string, TzvClassRef>> Rows(TzvClassRef aKind) {
  // A set drops the registry's order, so the tests do not depend on the order of registration. A
  // kind without a registry gives an empty set. Each class is looked up by its name, which checks
  // the lookup along with the list.
  std::set<std::pair<std::u16string, TzvClassRef>> rows;
  if (TzvClassRegistry* r = TzvBaseSubEngine::GetList(aKind))
    for (int32_t i = 0; i < r->Count(); ++i)
      rows.insert({std::u16string(r->Names(i)), r->Find(r->Names(i))});
  return rows;
}

// The kinds whose registries must be gone after the last end call. Encryption engines, header
// formats and temporary storage are not reached through GetList here and are checked separately. A
// new engine kind belongs both in this list and in the cases below.
const TzvClassRef kKinds[] = {&TzvBaseAutoIncEngine::zvClassInfo, &TzvBaseBlobEngine::zvClassInfo,
                              &TzvBaseStreamEngine::zvClassInfo,  &TzvBaseRecordEngine::zvClassInfo,
                              &TzvBaseIndicesEngine::zvClassInfo, &TzvBaseBlockHeapEngine::zvClassInfo,
                              &TzvBaseHeapEngine::zvClassInfo,    &TzvBaseRecordCompressionEngine::zvClassInfo,
                              &TzvBaseIndexEngine::zvClassInfo};

// Goes through a whole cycle: start, compare all rows, remove one class by hand, end, then start
// again. The rows are compared as complete sets, so an unexpected extra entry fails just as a
// missing one does.
TEST(AllEnginesTest, EachRegistryHoldsExactlyTheRowsOfTheUnitsBuilt) {
  using Rowset = std::set<std::pair<std::u16string, TzvClassRef>>;
  // Several kinds use this same name for different classes. That works because each kind has its
  // own registry.
  const std::u16string simple = zvcSimpleEngineName;
  struct Case {
    TzvClassRef kind;
    Rowset rows;
  };
  // The table is used after both starts. One class may stand under two names, as the static record
  // engine does, and each name counts as a row of its own.
  const Case cases[] = {
      {&TzvBaseStreamEngine::zvClassInfo, {{simple, &TzvSimpleStreamEngine::zvClassInfo}}},
      {&TzvBaseAutoIncEngine::zvClassInfo, {{simple, &TzvSimpleAutoIncEngine::zvClassInfo}}},
      {&TzvBaseIndicesEngine::zvClassInfo, {{simple, &TzvSimpleIndicesEngine::zvClassInfo}}},
      {&TzvBaseIndexEngine::zvClassInfo,
       {{simple, &TzvStaticKeyBstarTreeIndexEngine::zvClassInfo},
        {u"KeylessBStarTree", &TzvKeylessBstarTreeIndexEngine::zvClassInfo},
        {u"CacheKeylessBstarTree", &TzvCacheKeylessBstarTreeIndexEngine::zvClassInfo}}},
      {&TzvBaseRecordEngine::zvClassInfo,
       {{u"Static", &TzvStaticRecordEngine::zvClassInfo},
        {simple, &TzvStaticRecordEngine::zvClassInfo},
        {u"Variable", &TzvVariableRecordEngine::zvClassInfo},
        {u"VariableVersioned", &TzvVariableVersionedRecordEngine::zvClassInfo}}},
      // The base's null compression, registered by the storage start.
      {&TzvBaseRecordCompressionEngine::zvClassInfo,
       {{u"Null", &TzvNullRecordCompressionEngine::zvClassInfo},
        {u"Smart", &TzvSmartRecordCompressionEngine::zvClassInfo},
        {u"Compressor", &TzvCompressorRecordCompressionEngine::zvClassInfo}}},
      {&TzvBaseBlobEngine::zvClassInfo,
       {{simple, &TzvSegmentedBlobEngine::zvClassInfo}, {u"zv1xSimple", &TzvSimpleBlobEngine::zvClassInfo}}},
      {&TzvBaseBlockHeapEngine::zvClassInfo, {{simple, &TzvNonfragmentingBlockHeapEngine::zvClassInfo}}},
      {&TzvBaseHeapEngine::zvClassInfo, {{simple, &TzvCachedHeapEngine::zvClassInfo}}},
  };
  // Makes sure that no earlier test left a start open; otherwise the start below would only raise
  // the count and prove nothing.
  ASSERT_FALSE(FormatRegistered(zvcHeaderSignatureV2));
  zvseRegisterAllEngines();
  for (const Case& c : cases)
    EXPECT_EQ(Rows(c.kind), c.rows) << std::string(zvStringToUtf8(TzvString(c.kind->ClassName())));
  EXPECT_TRUE(FormatRegistered(zvcHeaderSignatureV1));
  EXPECT_TRUE(FormatRegistered(zvcHeaderSignatureV2));
  // The block encryption variants, one per registry, and the default temporary storage.
  for (const bool server : {false, true})
    EXPECT_TRUE(TzvBaseEncryptionEngine::HasEngine(u"SW5ZCBQKLXO", server));
  EXPECT_EQ(zvTempStorageClass(), &TzvChunkedTempStorage::Class());
  // Names are found without regard to letter case.
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"STATIC"),
            &TzvStaticRecordEngine::zvClassInfo);

  // Both names of the static record engine go with its class.
  TzvBaseSubEngine::UnregisterEngineClass(&TzvStaticRecordEngine::zvClassInfo);
  // Removal goes by class and not by name, so one call takes two of the four rows and leaves the
  // two variable engines.
  EXPECT_EQ(Rows(&TzvBaseRecordEngine::zvClassInfo),
            (Rowset{{u"Variable", &TzvVariableRecordEngine::zvClassInfo},
                    {u"VariableVersioned", &TzvVariableVersionedRecordEngine::zvClassInfo}}));
  // The static record class is already gone at this point, so the end call has to cope with an
  // entry that was removed before it.
  zvseUnregisterAllEngines();

  // After the end every registry of the engines is empty and freed; only the storage layer's own entry stays.
  for (TzvClassRef kind : kKinds) {
    if (kind == &TzvBaseRecordCompressionEngine::zvClassInfo) continue;
    // The registry itself must be gone: GetList returns null, not an empty list.
    EXPECT_EQ(TzvBaseSubEngine::GetList(kind), nullptr) << std::string(zvStringToUtf8(TzvString(kind->ClassName())));
  }
  EXPECT_FALSE(FormatRegistered(zvcHeaderSignatureV1));
  EXPECT_FALSE(FormatRegistered(zvcHeaderSignatureV2));
  for (const bool server : {false, true})
    EXPECT_FALSE(TzvBaseEncryptionEngine::HasEngine(zvcBlowfishRC4EngineName, server));
  EXPECT_EQ(zvTempStorageClass(), nullptr);

  // A second start works and registers everything again.
  zvseRegisterAllEngines();
  // The static record rows that were removed by hand must be back too, so the second start may not
  // rely on anything left from the first.
  for (const Case& c : cases)
    EXPECT_EQ(Rows(c.kind), c.rows);
  zvseUnregisterAllEngines();
}

// Two starts bring the count to 2. The first end call lowers it to 1 and must leave all entries in
// place; the second reaches 0 and removes them.
TEST(AllEnginesTest, OnlyTheLastEndCallUnregisters) {
  // Looks the class up anew on each call, so the same question can be asked after every step.
  const auto findAutoInc = [] {
    return TzvBaseSubEngine::FindEngineClass(&TzvBaseAutoIncEngine::zvClassInfo, u"SW5ZCBQKLXO");
  };
  ASSERT_EQ(findAutoInc(), nullptr);
  ASSERT_FALSE(FormatRegistered(zvcHeaderSignatureV2));
  zvseRegisterAllEngines();
  zvseRegisterAllEngines();
  EXPECT_EQ(findAutoInc(), &TzvSimpleAutoIncEngine::zvClassInfo);
  EXPECT_TRUE(FormatRegistered(zvcHeaderSignatureV2));
  // The same name as in findAutoInc, written in other letter case, and asked of two more
  // registries to show that the start reached them too.
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseIndicesEngine::zvClassInfo, u"sw5zCbqklxo"),
            &TzvSimpleIndicesEngine::zvClassInfo);
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseIndexEngine::zvClassInfo, u"sw5zCbqklxo"),
            &TzvStaticKeyBstarTreeIndexEngine::zvClassInfo);
  zvseUnregisterAllEngines();
  // One start is still open here, so the entry must survive the first end call.
  EXPECT_EQ(findAutoInc(), &TzvSimpleAutoIncEngine::zvClassInfo);
  zvseUnregisterAllEngines();
  EXPECT_EQ(findAutoInc(), nullptr);
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseIndicesEngine::zvClassInfo, u"sw5zCbqklxo"), nullptr);
  EXPECT_FALSE(FormatRegistered(zvcHeaderSignatureV2));
  // An end call without a start changes nothing.
  zvseUnregisterAllEngines();
  // Shows that the surplus end call left the count at 0. Had it dropped below, this start would
  // not count as the first one.
  zvseRegisterAllEngines();
  EXPECT_TRUE(FormatRegistered(zvcHeaderSignatureV2));
  zvseUnregisterAllEngines();
}

// The start registers its units one after another, so a failure in the middle leaves earlier units
// to be undone. The test provokes this with a name conflict, checks that the earlier entries are
// gone, then clears the conflict and starts again.
TEST(AllEnginesTest, AFailedStartUndoesTheUnitsBeforeItAndCanBeRetried) {
  // Another class holds "Static": the static record unit cannot register its second name.
  TzvBaseSubEngine::RegisterEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"Static");
  EXPECT_ANY_THROW(zvseRegisterAllEngines());
  EXPECT_FALSE(FormatRegistered(zvcHeaderSignatureV1));
  // After a successful start each of these kinds has rows, so a null registry here means that
  // their units were undone.
  for (TzvClassRef kind : {&TzvBaseStreamEngine::zvClassInfo, &TzvBaseAutoIncEngine::zvClassInfo,
                           &TzvBaseIndicesEngine::zvClassInfo, &TzvBaseIndexEngine::zvClassInfo})
    EXPECT_EQ(TzvBaseSubEngine::GetList(kind), nullptr);
  // The failing unit had already registered this name before it met the conflict on "Static", so
  // it must take back its own first half too. The record registry still exists, because it holds
  // the foreign entry.
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, zvcSimpleEngineName), nullptr);
  // The failed start was not counted: an end call does not take the foreign entry away, a new start works.
  zvseUnregisterAllEngines();
  EXPECT_EQ(TzvBaseSubEngine::FindEngineClass(&TzvBaseRecordEngine::zvClassInfo, u"Static"),
            &TzvBaseRecordEngine::zvClassInfo);
  // The test put this entry there and has to remove it itself. Without this the retry would meet
  // the same conflict.
  TzvBaseSubEngine::UnregisterEngineClass(&TzvBaseRecordEngine::zvClassInfo);
  zvseRegisterAllEngines();
  EXPECT_TRUE(FormatRegistered(zvcHeaderSignatureV1));
  // One end call is enough for both attempts, since only the successful start was counted.
  zvseUnregisterAllEngines();
}

// A default slot belongs to the unit that filled it: setting works only on an empty slot, and
// clearing works only when the slot holds the caller's own class. This keeps one unit from
// replacing or removing another's default.
TEST(AllEnginesTest, DefaultClassesAreSetWhenEmptyAndClearedOnlyByTheirOwner) {
  // Stands in for an engine class; only the addresses of the two objects are compared, and id is
  // never read.
  struct TClass {
    int id;
  };
  TClass mine{1}, other{2};
  struct Case {
    const char* what;
    TClass* before;
    bool set; // true: the unit sets its default; false: it clears it
    bool changed;
    TClass* after;
  };
  // The return value tells whether the slot changed, not whether it now holds the wanted class:
  // setting &mine over &mine returns false although &mine is in the slot.
  const Case cases[] = {
      {"set on an empty default", nullptr, true, true, &mine},
      {"set keeps another unit's class", &other, true, false, &other},
      {"set keeps its own class", &mine, true, false, &mine},
      {"clear removes its own class", &mine, false, true, nullptr},
      {"clear leaves another unit's class", &other, false, false, &other},
      {"clear of an empty default", nullptr, false, false, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh slot, so no result depends on the case before it.
    std::atomic<TClass*> slot{c.before};
    const bool changed = c.set ? zvseSetDefaultClass(slot, &mine) : zvseClearDefaultClass(slot, &mine);
    EXPECT_EQ(changed, c.changed) << c.what;
    // Checked besides the return value, because a call could report "unchanged" and still have
    // overwritten the slot.
    EXPECT_EQ(slot.load(), c.after) << c.what;
  }
}

} // namespace
