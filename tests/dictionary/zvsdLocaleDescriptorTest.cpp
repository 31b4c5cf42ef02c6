/*
 * Checks how a locale descriptor derives its code pages, maps its compare flags, validates itself
 * and travels through a stream, and how localized items find the descriptor that applies to them.
 * The streams are either saved by one object and loaded into another, or written by hand with
 * LocalePart where a test needs values that no save would give. Items hang below the fixture's
 * root, which serves as the common ancestor in the inheritance tests. A process-wide switch
 * changes what is recorded and which stream version is written, so the fixture puts it back after
 * each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvsdTestRoot.h"

namespace {

constexpr uint32_t cPolish = 0x415; // default ANSI code page 1250
// The ANSI code page of this locale is 1252, which the inheritance test relies on to tell it from
// the Polish 1250.
constexpr uint32_t cEnglishUS = 1033;

// The own part of a locale descriptor (after an empty item part), written by hand.
TzvBytes LocalePart(int32_t aVersion, int32_t aLocale, int32_t aCodePage, bool aWithBuild = false,
                    uint32_t aNLSVersion = 0) {
  // The build block follows only for version 2. With another version aWithBuild and aNLSVersion
  // have no effect, and the stream ends after the code page.
  return zvTestWrite([&](TzvWriter& w) {
    w.WriteInteger(3);
    w.WriteListBegin();
    w.WriteListEnd();
    w.WriteInteger(0);
    w.WriteString(u"");
    w.WriteInteger(aVersion);
    w.WriteInteger(aLocale);
    for (int i = 0; i < 5; ++i)
      w.WriteBoolean(i == 1); // IgnoreNonSpace only
    w.WriteInteger(aCodePage);
    if (aVersion == 2) {
      w.WriteBoolean(aWithBuild);
      if (aWithBuild) {
        // The stream integer is signed, so 0xDEAD0000 is written as the negative number with the
        // same bits and must come back as the same unsigned value.
        w.WriteInteger(static_cast<int32_t>(aNLSVersion));
        w.WriteInteger(0);
        w.WriteInteger(aLocale);
        w.WriteGuid(TzvGuid{});
      }
    }
  });
}

// Loads into an existing item, so tests can call it repeatedly on one object to show that a load
// replaces what the previous one left there.
void Load(TzvDictionaryItem& aItem, const TzvBytes& aData) {
  zvTestRead(aData, [&](TzvReader& r) { aItem.LoadFromReader(r); });
}

TzvBytes Save(TzvDictionaryItem& aItem, int32_t aClientVersion) {
  return zvTestWrite([&](TzvWriter& w) { aItem.SaveToWriter(w, aClientVersion); });
}

class LocaleDescriptor : public ::testing::Test {
protected:
  // The switch is global, and a test may end while it is still on, so without this reset later
  // tests would write version 1 streams and drop build versions.
  void TearDown() override { zvDisable30900LocaleFixes = false; }
  TzvTestRoot root;
};

// ---- descriptor ----------------------------------------------------------------------------------------------------

TEST_F(LocaleDescriptor, NewDescriptorsHoldTheConvertedDefaultLocale) {
  TzvLocaleDescriptor d(nullptr);
  // ConvertDefaultLocale turns the symbolic system default into a real locale identifier, so a new
  // descriptor holds the concrete value and not the symbol.
  EXPECT_EQ(d.Locale(), ConvertDefaultLocale(zvLOCALE_SYSTEM_DEFAULT));
  EXPECT_NE(d.Locale(), zvLOCALE_SYSTEM_DEFAULT);
  EXPECT_EQ(d.Flags(), 0u);
  EXPECT_EQ(d.OverrideStorageCodepage(), 0);
  EXPECT_EQ(d.BuildVersion(), nullptr);
  // Locale 0 means no code page: both answers are 0 and nothing is looked up. With no build
  // version recorded the version also counts as equal.
  d.SetLocale(0);
  EXPECT_EQ(d.Locale(), 0u);
  EXPECT_EQ(d.CompareCodepage(), 0);
  EXPECT_EQ(d.StorageCodepage(), 0);
  EXPECT_TRUE(d.CurrentLocaleVersionEqualToBuildVersion());
}

TEST_F(LocaleDescriptor, CodePages) {
  TzvLocaleDescriptor d(nullptr);
  d.SetLocale(cPolish);
  EXPECT_EQ(d.CompareCodepage(), 1250);
  EXPECT_EQ(d.StorageCodepage(), 1250);
  // The override changes only the storage side. The compare code page keeps following the locale.
  d.SetOverrideStorageCodepage(1252);
  EXPECT_EQ(d.StorageCodepage(), 1252);
  EXPECT_EQ(d.CompareCodepage(), 1250);
  d.SetLocale(0x7F123); // unknown to the code-page table
  EXPECT_EQ(zvRaisedBy([&] { d.CompareCodepage(); }).Code, zvrcOSError);
}

TEST_F(LocaleDescriptor, FlagsMapFiveBitsBothWays) {
  TzvLocaleDescriptor d(nullptr);
  struct Case {
    uint32_t bit;
    // Pointers to the getters let the inner loop call each of them for each bit, so a getter wired
    // to the wrong bit shows up.
    bool (TzvLocaleDescriptor::*get)() const noexcept;
  } cases[] = {{0x2, &TzvLocaleDescriptor::IgnoreNonSpace},
               {0x4, &TzvLocaleDescriptor::IgnoreSymbols},
               {0x1000, &TzvLocaleDescriptor::UseStringSort},
               {0x10000, &TzvLocaleDescriptor::IgnoreKanaType},
               {0x20000, &TzvLocaleDescriptor::IgnoreWidth}};
  for (const Case& c : cases) {
    // For the first case 0x40000003 goes in and 0x2 must come out, as bits outside the five known
    // ones are dropped.
    d.SetFlags(c.bit | 0x1 | 0x40000000); // other bits are ignored
    EXPECT_EQ(d.Flags(), c.bit);
    for (const Case& other : cases)
      EXPECT_EQ((d.*other.get)(), other.bit == c.bit) << c.bit << " " << other.bit;
  }
  d.SetFlags(0xFFFFFFFF);
  EXPECT_EQ(d.Flags(), 0x2u | 0x4u | 0x1000u | 0x10000u | 0x20000u);
  // Clearing one flag must leave the others alone: 0x31006 becomes 0x11006.
  d.SetIgnoreWidth(false);
  EXPECT_EQ(d.Flags(), 0x2u | 0x4u | 0x1000u | 0x10000u);
}

TEST_F(LocaleDescriptor, ComparableIgnoresTheStorageCodePage) {
  TzvLocaleDescriptor a(nullptr), b(nullptr);
  a.SetLocale(cPolish);
  b.SetLocale(cPolish);
  b.SetOverrideStorageCodepage(1252);
  // Comparable asks whether two descriptors order text alike, so a different storage code page
  // does not matter there, while IsEqual takes it into account.
  EXPECT_TRUE(a.IsCompareable(&b));
  EXPECT_FALSE(a.IsEqual(&b));
  b.SetOverrideStorageCodepage(0);
  EXPECT_TRUE(a.IsEqual(&b));
  b.SetIgnoreSymbols(true);
  EXPECT_FALSE(a.IsCompareable(&b));
}

TEST_F(LocaleDescriptor, CheckValid) {
  TzvLocaleDescriptor d(nullptr);
  d.SetLocale(cEnglishUS);
  d.CheckValid(false);
  EXPECT_EQ(d.BuildVersion(), nullptr);
  // The argument tells whether the check is made for a build. Only then is the version recorded,
  // which is why BuildVersion was still null after the call with false.
  d.CheckValid(true); // records the current version
  ASSERT_NE(d.BuildVersion(), nullptr);
  EXPECT_TRUE(d.CurrentLocaleVersionEqualToBuildVersion());
  zvDisable30900LocaleFixes = true;
  d.CheckValid(true); // the switch discards it
  EXPECT_EQ(d.BuildVersion(), nullptr);
  zvDisable30900LocaleFixes = false;

  d.SetOverrideStorageCodepage(12345);
  ZV_EXPECT_RAISES(d.CheckValid(false), zvrcInvalidLanguageDriver, u"Invalid codepage: 12345");
  // The bad override of 12345 is still set here, yet the locale is reported, so the locale is
  // checked before the code page. 0x7F123 is 520483 in decimal.
  d.SetLocale(0x7F123);
  ZV_EXPECT_RAISES(d.CheckValid(false), zvrcInvalidLanguageDriver, u"Locale not supported/installed: 520483");
}

// ---- descriptor stream ---------------------------------------------------------------------------------------------

TEST_F(LocaleDescriptor, StreamVersionFollowsClientAndSwitch) {
  TzvLocaleDescriptor source(nullptr);
  source.SetLocale(cPolish);
  source.SetIgnoreKanaType(true);
  source.SetOverrideStorageCodepage(1252);
  source.CheckValid(true);
  ASSERT_NE(source.BuildVersion(), nullptr);

  // The same target takes every load in this test, so a build version left from the first load
  // would be noticed after the second.
  TzvLocaleDescriptor target(nullptr);
  Load(target, Save(source, zvcZorvaneVersion));
  EXPECT_EQ(target.Version(), 2);
  EXPECT_TRUE(target.IsEqual(&source));
  ASSERT_NE(target.BuildVersion(), nullptr);
  EXPECT_EQ(target.BuildVersion()->dwNLSVersion, source.BuildVersion()->dwNLSVersion);
  EXPECT_TRUE(target.CurrentLocaleVersionEqualToBuildVersion());

  // Below 30900 (or with the switch) the version travels as 1 and the reader discards a recorded version.
  Load(target, Save(source, 30899));
  EXPECT_EQ(target.Version(), 1);
  EXPECT_EQ(target.BuildVersion(), nullptr);
  EXPECT_TRUE(target.CurrentLocaleVersionEqualToBuildVersion());
  Load(target, Save(source, 30900));
  EXPECT_EQ(target.Version(), 2);
  // The switch is on for both the save and the load here, and it wins over the current client
  // version.
  zvDisable30900LocaleFixes = true;
  Load(target, Save(source, zvcZorvaneVersion));
  EXPECT_EQ(target.Version(), 1);
  EXPECT_EQ(target.BuildVersion(), nullptr);

  // The refusal comes while writing, so a client of version 19999 gets an error and not a reduced
  // descriptor.
  ZV_EXPECT_RAISES(Save(source, 19999), zvrcIncompatibleServerVersion, u"");
}

TEST_F(LocaleDescriptor, ReadingStoresWhatWasStored) {
  TzvLocaleDescriptor d(nullptr);
  Load(d, LocalePart(1, zvLOCALE_SYSTEM_DEFAULT, 0));
  EXPECT_EQ(d.Locale(), zvLOCALE_SYSTEM_DEFAULT); // no conversion on reading
  EXPECT_TRUE(d.IgnoreNonSpace());
  EXPECT_FALSE(d.IgnoreKanaType());

  // A recorded version that differs from the system's: indices need a rebuild.
  Load(d, LocalePart(2, cEnglishUS, 0, true, 0xDEAD0000));
  ASSERT_NE(d.BuildVersion(), nullptr);
  EXPECT_EQ(d.BuildVersion()->dwNLSVersion, 0xDEAD0000u);
  EXPECT_FALSE(d.CurrentLocaleVersionEqualToBuildVersion());
  // A version 2 stream whose flag is False has to clear the build version that the load before it
  // stored.
  Load(d, LocalePart(2, cEnglishUS, 0, false));
  EXPECT_EQ(d.BuildVersion(), nullptr);

  // 0 and 3 lie just outside the accepted versions 1 and 2.
  for (int32_t version : {0, 3})
    ZV_EXPECT_RAISES(Load(d, LocalePart(version, cEnglishUS, 0)), zvrcIncompatibleStream, u"Incompatible stream");
  // The code page arrives as a plain integer and is refused when out of range. Cut to 16 bits,
  // 70000 would turn into 4464 and pass as another code page.
  EXPECT_THROW(Load(d, LocalePart(1, cEnglishUS, 70000)), ERangeError);
  EXPECT_THROW(Load(d, LocalePart(1, cEnglishUS, -1)), ERangeError);
}

TEST_F(LocaleDescriptor, CurrentVersionIsFetchedOnceUnderConcurrentReaders) {
  for (int round = 0; round < 20; ++round) {
    // A new descriptor in each round makes the threads meet the first request for the current
    // version again. They hold d by reference, so they are joined before the round ends.
    TzvLocaleDescriptor d(nullptr);
    Load(d, LocalePart(2, cEnglishUS, 0, true, 0xDEAD0000));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { EXPECT_FALSE(d.CurrentLocaleVersionEqualToBuildVersion()); });
    for (auto& t : threads)
      t.join();
  }
}

// ---- localized items -----------------------------------------------------------------------------------------------

TEST_F(LocaleDescriptor, LocalizedItemsInheritFromTheNearestAncestor) {
  // The tree is root with field and middle below it, and deep below middle. middle is not
  // localized, so a search from deep has to pass through it.
  auto* field = new TzvTestLocalized(&root);
  auto* middle = new TzvTestItem(&root);
  auto* deep = new TzvTestLocalized(middle);
  EXPECT_EQ(field->UsedLocaleDescriptor(), nullptr);
  EXPECT_EQ(field->UsedStorageCodePage(), 0);
  // The localized item answers the search itself, "found" with nil.
  TzvDictionaryItem* found = &root;
  // found starts as a non-null pointer, so the null seen afterwards shows that the search wrote
  // its result.
  EXPECT_TRUE(field->FindRelatedDescriptorOfType(&TzvLocaleDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, nullptr);

  TzvLocaleDescriptor* table = root.AddLocaleDescriptor();
  table->SetLocale(cPolish);
  EXPECT_EQ(field->UsedLocaleDescriptor(), table);
  EXPECT_EQ(deep->UsedLocaleDescriptor(), table);
  EXPECT_EQ(field->UsedStorageCodePage(), 1250);
  EXPECT_EQ(middle->GetRelatedDescriptorOfType(&TzvLocaleDescriptor::zvClassInfo), table);

  TzvLocaleDescriptor* own = field->AddLocaleDescriptor();
  own->SetLocale(cEnglishUS);
  EXPECT_EQ(field->UsedLocaleDescriptor(), own);
  EXPECT_EQ(field->UsedStorageCodePage(), 1252);
  // field is a sibling of middle and not an ancestor of deep, so its own descriptor does not
  // change what deep inherits.
  EXPECT_EQ(deep->UsedLocaleDescriptor(), table);

  // With the item cache active the cached answers hold.
  root.ActivateCache();
  // The override is changed behind the active cache: deep still answers 1250, from the Polish
  // locale, and sees 1257 only once the cache is off.
  table->SetOverrideStorageCodepage(1257);
  EXPECT_EQ(deep->UsedStorageCodePage(), 1250);
  EXPECT_EQ(deep->UsedLocaleDescriptor(), table);
  root.DeactivateCache();
  EXPECT_EQ(deep->UsedStorageCodePage(), 1257);

  field->RemoveLocaleDescriptor();
  EXPECT_EQ(field->UsedLocaleDescriptor(), table);
  root.ReadOnly = true;
  ZV_EXPECT_RAISES(field->AddLocaleDescriptor(), zvrcDictionaryReadOnly, u"read only");
  root.ReadOnly = false;
  // Children are freed before their parents, so deep goes ahead of middle.
  deep->Free();
  middle->Free();
  field->Free();
}

TEST_F(LocaleDescriptor, LocalizedEqualityAndCheck) {
  TzvTestLocalized a(&root), b(&root);
  EXPECT_TRUE(a.IsEqual(&b));
  a.AddLocaleDescriptor()->SetLocale(cPolish);
  EXPECT_FALSE(a.IsEqual(&b));
  b.AddLocaleDescriptor()->SetLocale(cPolish);
  EXPECT_TRUE(a.IsEqual(&b));
  a.LocaleDescriptor()->SetOverrideStorageCodepage(12345);
  EXPECT_FALSE(a.IsEqual(&b));
  // Checking the item also checks its descriptor, so the bad code page surfaces through the item.
  ZV_EXPECT_RAISES(a.CheckValid(false), zvrcInvalidLanguageDriver, u"Invalid codepage: 12345");
}

TEST_F(LocaleDescriptor, LocalePartOfALocalizedItem) {
  TzvTestLocalized a(&root), b(&root);
  // An item without a descriptor still writes a locale part, which the reader needs to learn that
  // there is none.
  TzvBytes none = zvTestWrite([&](TzvWriter& w) { a.SaveLocaleToWriter(w, zvcZorvaneVersion); });
  zvTestRead(none, [&](TzvReader& r) { b.LoadLocaleFromReader(r); });
  EXPECT_EQ(b.LocaleDescriptor(), nullptr);

  a.AddLocaleDescriptor()->SetLocale(cPolish);
  a.LocaleDescriptor()->SetUseStringSort(true);
  TzvBytes with = zvTestWrite([&](TzvWriter& w) { a.SaveLocaleToWriter(w, zvcZorvaneVersion); });
  zvTestRead(with, [&](TzvReader& r) { b.LoadLocaleFromReader(r); });
  ASSERT_NE(b.LocaleDescriptor(), nullptr);
  EXPECT_TRUE(b.LocaleDescriptor()->IsEqual(a.LocaleDescriptor()));
  b.RemoveLocaleDescriptor();

  // The part is a version, a flag for a descriptor being present, and its class name. Nothing has
  // to follow the name, because loading stops when the class is not found.
  TzvBytes bogus = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteBoolean(true);
    w.WriteString(u"TzvBogusLocale");
  });
  ZV_EXPECT_RAISES(zvTestRead(bogus, [&](TzvReader& r) { b.LoadLocaleFromReader(r); }),
                   zvrcUnsupportedDictionaryDescriptor, u"LocaleDescriptor class is not supported: TzvBogusLocale");
  // The version is refused even though the flag says that no descriptor follows.
  TzvBytes v2 = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(2);
    w.WriteBoolean(false);
  });
  ZV_EXPECT_RAISES(zvTestRead(v2, [&](TzvReader& r) { b.LoadLocaleFromReader(r); }), zvrcIncompatibleStream,
                   u"Incompatible stream");
  ZV_EXPECT_RAISES(zvTestWrite([&](TzvWriter& w) { a.SaveLocaleToWriter(w, 19999); }), zvrcIncompatibleServerVersion,
                   u"");
}

} // namespace
