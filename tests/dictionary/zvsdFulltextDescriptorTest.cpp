/*
 * Checks the full-text part of the data dictionary from the bottom up: token filters, token
 * extractors, full-text indexes, the descriptor holding them, and token indexes. The fixtures hang
 * their descriptors below a TzvKeyTestTable and free them in reverse order in TearDown, before the
 * table goes. FulltextDescriptorTest and TokenIndexTest build on FulltextIndex and share its table
 * and item list. Round trips save one descriptor, load the bytes into a second one and compare
 * with IsEqual; several then change one setting to show that the comparison notices. Broken
 * streams are made from saved bytes with a part replaced.
 */
#include "zvsdFulltextDescriptor.h"

#include <gtest/gtest.h>

#include <functional>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvsdDataDictionary.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdTableDescriptor.h"
#include "zvsdTokenKeyDescriptor.h"
#include "zvsdKeyTestTable.h"
#include "zvsdTestRoot.h"

namespace {

using C = TzvCharacterCategory;

// A hub below a stand-alone parent item; freed with the fixture.
class TokenFilterHub : public ::testing::Test {
protected:
  // The fixture keeps the hub and frees it, so a test must not free it itself, even after a failed
  // load.
  TzvTokenFilterHubDescriptor* NewHub() {
    hubs.push_back(new TzvTokenFilterHubDescriptor(&table));
    return hubs.back();
  }
  void TearDown() override {
    // TearDown runs before the members of the fixture are destroyed, so the hubs still have their
    // parent table while they are freed.
    for (auto it = hubs.rbegin(); it != hubs.rend(); ++it)
      (*it)->Free();
  }
  std::vector<TzvTokenFilterHubDescriptor*> hubs;
  TzvKeyTestTable table;
};

// Besides collecting the names in order, this checks that each filter's number equals its position
// and that its own name matches the hub's entry. Each comparison with Names therefore covers the
// renumbering too.
std::vector<TzvString> Names(TzvTokenFilterHubDescriptor* aHub) {
  std::vector<TzvString> r;
  for (int32_t i = 0; i < aHub->TokenFilterCount(); ++i) {
    EXPECT_EQ(aHub->TokenFilter(i)->Number(), i);
    EXPECT_EQ(aHub->TokenFilter(i)->Name(), aHub->TokenFilterName(i));
    r.push_back(aHub->TokenFilterName(i));
  }
  return r;
}

TEST_F(TokenFilterHub, FilterWithoutNameOrClassIsASpaceSeparatorNamedDefault) {
  TzvTokenFilterHubDescriptor* hub = NewHub();
  auto* filter = dynamic_cast<TzvWideCharSeparatorTokenFilterDescriptor*>(hub->AddTokenFilter());
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->Name(), u"Default");
  EXPECT_EQ(filter->Number(), 0);
  EXPECT_EQ(filter->SeparatorChar(), u' ');
  EXPECT_EQ(filter->SeparatorDistance(), 1);
  // Position -1 is a special case that answers the hub itself. Position 0 of an empty hub, in
  // contrast, raises ERangeError.
  EXPECT_EQ(hub->TokenFilter(-1), hub);
}

TEST_F(TokenFilterHub, NamesAreIdentifiersUniqueIgnoringCase) {
  TzvTokenFilterHubDescriptor* hub = NewHub();
  hub->AddTokenFilter(u"Words");
  struct Case {
    const char16_t* name;
    TzvResult code;
  } cases[] = {{u"words", zvrcNameNotUnique}, {u"WORDS", zvrcNameNotUnique}, {u"Trailing ", zvrcInvalidName},
               {u" Lead", zvrcInvalidName},   {u"$Reserved", zvrcInvalidName}};
  // Both ways of writing the existing name clash with it, while a blank at either end or a leading
  // dollar sign makes the name itself invalid. The count afterwards shows that no refused call
  // left an entry.
  for (const Case& c : cases)
    EXPECT_EQ(zvRaisedBy([&] { hub->AddTokenFilter(c.name); }).Code, c.code) << zvStringToUtf8(c.name);
  EXPECT_EQ(hub->TokenFilterCount(), 1);
  // A class outside the filter family is refused.
  EXPECT_EQ(zvRaisedBy([&] { hub->AddTokenFilter(u"Other", &TzvLocaleDescriptor::zvClassInfo); }).Code,
            zvrcUnsupportedDictionaryDescriptor);
  // The name was fine and just the class was refused, so this catches an entry made before the
  // class is checked.
  EXPECT_EQ(hub->TokenFilterCount(), 1);
}

TEST_F(TokenFilterHub, RemovalsRenumberTheItemsBehind) {
  TzvTokenFilterHubDescriptor* hub = NewHub();
  for (const char16_t* n : {u"A", u"B", u"C", u"D"})
    hub->AddTokenFilter(n);
  // Taken while D is at position 3. When it is removed by pointer, A and B are gone and D sits at
  // position 1, so the hub must search for the object and not rely on an old number.
  TzvBaseTokenFilterDescriptor* d = hub->TokenFilter(3);
  hub->RemoveTokenFilter(u"b");
  EXPECT_EQ(Names(hub), (std::vector<TzvString>{u"A", u"C", u"D"}));
  hub->RemoveTokenFilter(0);
  EXPECT_EQ(Names(hub), (std::vector<TzvString>{u"C", u"D"}));
  hub->RemoveTokenFilter(d);
  EXPECT_EQ(Names(hub), (std::vector<TzvString>{u"C"}));
  // Nothing matches: nothing changes.
  hub->RemoveTokenFilter(u"Z");
  hub->RemoveTokenFilter(5);
  hub->RemoveTokenFilter(-1);
  EXPECT_EQ(Names(hub), (std::vector<TzvString>{u"C"}));
  hub->ClearTokenFilter();
  EXPECT_EQ(hub->TokenFilterCount(), 0);
  EXPECT_THROW(hub->TokenFilter(0), ERangeError);
}

TEST(TokenFilterSettings, DefaultSeparatorCategories) {
  // Dash and connector punctuation are left out on purpose, as the checks below confirm: with them
  // in the set, foo-bar and foo_bar would fall into two tokens.
  const TzvCharacterCategories expected{C::ccSeparatorSpace,          C::ccSeparatorLine,
                                        C::ccSeparatorParagraph,      C::ccPunctuationOpen,
                                        C::ccPunctuationClose,        C::ccPunctuationInitialQuote,
                                        C::ccPunctuationFinalQuote,   C::ccPunctuationOther,
                                        C::ccSegmentSeparator,        C::ccWhiteSpace,
                                        C::ccSpaceOther};
  // No parent is needed for reading and changing settings, so these tests do without a hub.
  TzvCategorySeparatorTokenFilterDescriptor filter(nullptr);
  EXPECT_EQ(filter.SeparatorCategories(), expected);
  EXPECT_FALSE(filter.SeparatorCategories().Contains(C::ccPunctuationDash));
  EXPECT_FALSE(filter.SeparatorCategories().Contains(C::ccPunctuationConnector));
  // foo bar(baz) splits at the blank and the brackets; a hyphen or an underscore joins.
  for (char16_t c : {u' ', u'(', u')'})
    EXPECT_TRUE(zvCategoryLookup(c, filter.SeparatorCategories())) << int(c);
  for (char16_t c : {u'-', u'_', u'a', u'0'})
    EXPECT_FALSE(zvCategoryLookup(c, filter.SeparatorCategories())) << int(c);
}

TEST(TokenFilterSettings, FlagsOfTheMappingAndFoldingFilters) {
  EXPECT_EQ(TzvLowercaseLocaleMappingTokenFilterDescriptor(nullptr).Flags(), 0x100u);
  EXPECT_EQ(TzvUppercaseLocaleMappingTokenFilterDescriptor(nullptr).Flags(), 0x200u);
  EXPECT_EQ(TzvPreComposeFoldStringTokenFilterDescriptor(nullptr).Flags(), 0x20u);
  EXPECT_EQ(TzvDecomposeFoldStringTokenFilterDescriptor(nullptr).Flags(), 0x40u);
  TzvCustomFoldStringTokenFilterDescriptor custom(nullptr);
  // 0x60 is 0x20 and 0x40 together, the values of the pre-compose and the decompose filter above.
  // The custom filter returns the combination unchanged.
  custom.SetFlags(0x60);
  EXPECT_EQ(custom.Flags(), 0x60u);
}

TEST(TokenFilterSettings, StringReplaceItems) {
  TzvStringReplaceTokenFilterDescriptor filter(nullptr);
  // AddItem returns the position of the new item, so the three calls give 0, 1 and 2.
  EXPECT_EQ(filter.AddItem(u"A", u"a", TzvStringReplaceKind::srkWhole, false), 0);
  EXPECT_EQ(filter.AddItem(u"B", u"b", TzvStringReplaceKind::srkOne, true), 1);
  EXPECT_EQ(filter.AddItem(u"C", u"c", TzvStringReplaceKind::srkAll, false), 2);
  // The two items change places and the one between stays: A B C becomes C B A. Shifting, as
  // MoveField does with fields, would give B C A.
  filter.MoveItem(0, 2);
  EXPECT_EQ(filter.Item(0).srtfiOldPattern, u"C");
  EXPECT_EQ(filter.Item(1).srtfiOldPattern, u"B");
  EXPECT_EQ(filter.Item(2).srtfiOldPattern, u"A");
  EXPECT_EQ(filter.Item(2).srtfiReplaceKind, TzvStringReplaceKind::srkWhole);
  filter.SetNewPattern(1, u"bee");
  EXPECT_EQ(filter.Item(1).srtfiNewPattern, u"bee");
  filter.RemoveItem(0);
  EXPECT_EQ(filter.Item(0).srtfiOldPattern, u"B");

  // Two items are left, B and A, so 2 is the first position past the end and -1 the first before
  // the start.
  for (int32_t bad : {-1, 2}) {
    const TzvRaisedInfo r = zvRaisedBy([&] { filter.SetIgnoreCase(bad, true); });
    // This exception has no result code. Code 0 would also fit a call that raised nothing, so the
    // message check below is what proves the failure.
    EXPECT_EQ(r.Code, 0) << bad;
    EXPECT_NE(r.Message.find(u"Index out of bounds: " + zvIntToDecStr(bad)), TzvString::npos) << bad;
  }
  EXPECT_THROW(filter.MoveItem(0, 5), EzvStringReplaceTokenFilterDescriptorException);
  EXPECT_EQ(filter.ItemCount(), 2);
}

// ---- streams -------------------------------------------------------------------------------------------------------

TEST_F(TokenFilterHub, StreamsRoundTripEveryFilterKind) {
  TzvTokenFilterHubDescriptor* hub = NewHub();
  // Three differs from the default distance of 1, so a value lost on the way would make the copy
  // unequal.
  static_cast<TzvBaseSeparatorTokenFilterDescriptor*>(hub->AddTokenFilter(u"Blank"))->SetSeparatorDistance(3);
  auto* cats = static_cast<TzvCategorySeparatorTokenFilterDescriptor*>(
      hub->AddTokenFilter(u"Cats", &TzvCategorySeparatorTokenFilterDescriptor::zvClassInfo));
  cats->SetSeparatorCategories({C::ccPunctuationDash, C::ccSpaceOther});
  hub->AddTokenFilter(u"Lower", &TzvLowercaseLocaleMappingTokenFilterDescriptor::zvClassInfo);
  // 0x300 joins 0x100 and 0x200, the values of the lowercase and the uppercase filter.
  static_cast<TzvCustomLocaleMappingTokenFilterDescriptor*>(
      hub->AddTokenFilter(u"Mapped", &TzvCustomLocaleMappingTokenFilterDescriptor::zvClassInfo))
      ->SetFlags(0x300);
  hub->AddTokenFilter(u"Decompose", &TzvDecomposeFoldStringTokenFilterDescriptor::zvClassInfo);
  auto* replace = static_cast<TzvStringReplaceTokenFilterDescriptor*>(
      hub->AddTokenFilter(u"Replace", &TzvStringReplaceTokenFilterDescriptor::zvClassInfo));
  replace->AddItem(u"colour", u"color", TzvStringReplaceKind::srkAll, true);
  // A hub is a token filter itself and can stand inside another hub. Its entries then travel
  // within the outer stream, which the Comma filter is there to check.
  auto* nested = static_cast<TzvTokenFilterHubDescriptor*>(
      hub->AddTokenFilter(u"Nested", &TzvTokenFilterHubDescriptor::zvClassInfo));
  static_cast<TzvWideCharSeparatorTokenFilterDescriptor*>(nested->AddTokenFilter(u"Comma"))->SetSeparatorChar(u',');

  TzvTokenFilterHubDescriptor* copy = NewHub();
  zvLoadAll(copy, zvSavedBytes(hub, zvcZorvaneVersion));
  EXPECT_EQ(Names(copy), Names(hub));
  // Asked from both sides, so that a comparison that holds in one direction alone is caught.
  EXPECT_TRUE(copy->IsEqual(hub));
  EXPECT_TRUE(hub->IsEqual(copy));
  auto* copiedCats = dynamic_cast<TzvCategorySeparatorTokenFilterDescriptor*>(copy->TokenFilter(1));
  ASSERT_NE(copiedCats, nullptr);
  EXPECT_EQ(copiedCats->SeparatorCategories(), cats->SeparatorCategories());
  // Counting from Blank at 0, the nested hub was added seventh and sits at position 6; the replace
  // filter is at 5.
  auto* copiedNested = dynamic_cast<TzvTokenFilterHubDescriptor*>(copy->TokenFilter(6));
  ASSERT_NE(copiedNested, nullptr);
  EXPECT_EQ(static_cast<TzvWideCharSeparatorTokenFilterDescriptor*>(copiedNested->TokenFilter(0))->SeparatorChar(),
            u',');

  // The item was added with true, so this one flag, inside one item of one filter, has to make the
  // hubs differ.
  static_cast<TzvStringReplaceTokenFilterDescriptor*>(copy->TokenFilter(5))->SetIgnoreCase(0, false);
  EXPECT_FALSE(copy->IsEqual(hub));
}

TEST_F(TokenFilterHub, CategorySetTravelsAsSevenRawBytes) {
  TzvCategorySeparatorTokenFilterDescriptor filter(nullptr);
  filter.SetSeparatorCategories(TzvCharacterCategories::FromBits(0x0040'3020'1008'0401ull));
  const TzvBytes bytes = zvSavedBytes(&filter, zvcZorvaneVersion);
  // The low seven bytes of the 64-bit value, lowest first: 0x0040302010080401 gives 01 04 08 10 20
  // 30 40. The eighth byte, zero here, is not written.
  const uint8_t raw[7] = {0x01, 0x04, 0x08, 0x10, 0x20, 0x30, 0x40};
  // Guards the step back by seven below. The set is the last thing the filter writes, so the end
  // of the stream is compared.
  ASSERT_GE(bytes.size(), 7u);
  EXPECT_TRUE(std::equal(std::begin(raw), std::end(raw), bytes.end() - 7));
}

TEST_F(TokenFilterHub, MalformedHubStreamsAreRefused) {
  // A hub stream assembled from an empty hub's part and hand-written entries.
  TzvTokenFilterHubDescriptor* empty = NewHub();
  const TzvBytes emptyBytes = zvSavedBytes(empty, zvcZorvaneVersion);
  const TzvBytes listEnd = zvTestWrite([](TzvWriter& w) { w.WriteListEnd(); });
  // Cutting the end mark off the empty hub leaves its list open, so that entries can be appended.
  const TzvBytes prefix(emptyBytes.begin(), emptyBytes.end() - static_cast<std::ptrdiff_t>(listEnd.size()));
  // The second entry of another hub carries number 1.
  TzvTokenFilterHubDescriptor* source = NewHub();
  source->AddTokenFilter(u"X");
  TzvBaseTokenFilterDescriptor* second = source->AddTokenFilter(u"Y");
  const TzvBytes secondBytes = zvSavedBytes(second, zvcZorvaneVersion);
  const TzvBytes firstBytes = zvSavedBytes(source->TokenFilter(0), zvcZorvaneVersion);
  // Puts one entry into the open list and closes it again. Name and class stand before the item's
  // own bytes, because the hub needs the class to create the object that then loads them.
  auto hubWith = [&](const TzvString& aName, const TzvString& aClass, const TzvBytes& aItem) {
    TzvBytes b = prefix;
    const TzvBytes head = zvTestWrite([&](TzvWriter& w) {
      w.WriteString(aName);
      w.WriteString(aClass);
    });
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), aItem.begin(), aItem.end());
    b.insert(b.end(), listEnd.begin(), listEnd.end());
    return b;
  };
  // Each attempt loads into a new hub, so that what a failed load leaves behind cannot affect the
  // next one. Code 0 means that nothing was raised.
  auto load = [&](const TzvBytes& aBytes) {
    TzvTokenFilterHubDescriptor* target = NewHub();
    return zvRaisedBy([&] { zvLoadAll(target, aBytes); });
  };
  const TzvString sep = u"TzvWideCharSeparatorTokenFilterDescriptor";
  // The hand-made stream has to load as it stands; otherwise the refusals below could come from
  // its construction. The entry is called First although the item was saved as X, and that is
  // accepted.
  EXPECT_EQ(load(hubWith(u"First", sep, firstBytes)).Code, 0);
  // The entry is the first in its list and belongs at position 0, but the item inside it says 1.
  EXPECT_EQ(load(hubWith(u"First", sep, secondBytes)).Code, zvrcIncompatibleStream);
  const TzvRaisedInfo unknown = load(hubWith(u"First", u"TzvNoSuchFilter", firstBytes));
  EXPECT_EQ(unknown.Code, zvrcUnsupportedDictionaryDescriptor);
  EXPECT_NE(unknown.Message.find(u"TokenFilterDescriptor class is not supported: First"), TzvString::npos);
  // Names from a stream must meet the same rules as names given to AddTokenFilter, where a leading
  // blank is refused too.
  EXPECT_EQ(load(hubWith(u" bad", sep, firstBytes)).Code, zvrcInvalidName);

  // A hub of another version.
  TzvBytes wrongVersion = emptyBytes;
  const TzvBytes ownPart = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteListBegin();
    w.WriteListEnd();
  });
  const TzvBytes ownPart2 = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(2);
    w.WriteListBegin();
    w.WriteListEnd();
  });
  // First makes sure that the stream really ends in version 1 and an empty list. The same piece
  // with version 2 is then laid over it, counted back from the end, so that nothing else in the
  // stream changes.
  ASSERT_TRUE(std::equal(ownPart.begin(), ownPart.end(), wrongVersion.end() - static_cast<std::ptrdiff_t>(ownPart.size())));
  std::copy(ownPart2.begin(), ownPart2.end(), wrongVersion.end() - static_cast<std::ptrdiff_t>(ownPart2.size()));
  EXPECT_EQ(load(wrongVersion).Code, zvrcIncompatibleStream);
}

TEST_F(TokenFilterHub, MalformedReplaceItemsAreRefused) {
  TzvStringReplaceTokenFilterDescriptor filter(nullptr);
  const TzvBytes empty = zvSavedBytes(&filter, zvcZorvaneVersion);
  const TzvBytes ownPart = zvTestWrite([](TzvWriter& w) {
    w.WriteInteger(1);
    w.WriteInteger(0);
    w.WriteListBegin();
    w.WriteListEnd();
  });
  // Without this check the cut below could take away bytes of another part, and the cases would
  // then fail for the wrong reason.
  ASSERT_TRUE(std::equal(ownPart.begin(), ownPart.end(), empty.end() - static_cast<std::ptrdiff_t>(ownPart.size())));
  const TzvBytes prefix(empty.begin(), empty.end() - static_cast<std::ptrdiff_t>(ownPart.size()));
  struct Case {
    const char* what;
    int32_t count;
    int32_t kind;
    TzvResult code;
  } cases[] = {{"valid", 1, 2, 0},
               {"count above the items", 5, 0, zvrcIncompatibleStream},
               {"negative count", -1, 0, zvrcIncompatibleStream},
               {"unknown kind", 1, 3, zvrcIncompatibleStream}};
  // The valid case comes first and proves the layout. Each other case changes just the count or
  // the kind; kind 2 is accepted, so 3 is the first value above it.
  for (const Case& c : cases) {
    TzvBytes bytes = prefix;
    const TzvBytes tail = zvTestWrite([&](TzvWriter& w) {
      w.WriteInteger(1);
      // The list below holds exactly one item whatever this count says. A count of 5 thus promises
      // four more items than there are, and -1 cannot be a count at all.
      w.WriteInteger(c.count);
      w.WriteListBegin();
      w.WriteString(u"old");
      w.WriteString(u"new");
      w.WriteInteger(c.kind);
      w.WriteBoolean(true);
      w.WriteListEnd();
    });
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    TzvStringReplaceTokenFilterDescriptor target(nullptr);
    EXPECT_EQ(zvRaisedBy([&] { zvLoadAll(&target, bytes); }).Code, c.code) << c.what;
  }
}

} // namespace

namespace {

// Extractor hubs below a table with fields A .. F.
class TokenExtractorHub : public ::testing::Test {
protected:
  // The fields get the numbers 0 to 5 in this order, so A is 0 and F is 5. The tests rely on it.
  void SetUp() override {
    for (const char16_t* n : {u"A", u"B", u"C", u"D", u"E", u"F"})
      table.Field(n, TzvFieldType::zvtWideString, 10);
  }
  TzvTokenExtractorHubDescriptor* NewHub() {
    hubs.push_back(new TzvTokenExtractorHubDescriptor(&table));
    return hubs.back();
  }
  void TearDown() override {
    for (auto it = hubs.rbegin(); it != hubs.rend(); ++it)
      (*it)->Free();
  }
  // The cast is not checked, so aIndex must be the position of a field extractor and not that of a
  // nested hub.
  static int32_t FieldOf(TzvTokenExtractorHubDescriptor* aHub, int32_t aIndex) {
    return static_cast<TzvFieldTokenExtractorDescriptor*>(aHub->TokenExtractor(aIndex))->FieldNumber();
  }
  std::vector<TzvTokenExtractorHubDescriptor*> hubs;
  TzvKeyTestTable table;
};

TEST_F(TokenExtractorHub, FieldExtractorsTakeTheFieldsNameAndCheckTheNumber) {
  TzvTokenExtractorHubDescriptor* hub = NewHub();
  // A name of blanks alone counts as none, and the extractor takes the name of field 2, which is
  // C.
  TzvBaseTokenExtractorDescriptor* c = hub->AddFieldTokenExtractor(2, u"  ");
  EXPECT_EQ(c->Name(), u"C");
  EXPECT_EQ(FieldOf(hub, 0), 2);
  // Blanks around the name are cut off here, whereas a token filter name with a blank at either
  // end is refused.
  hub->AddFieldTokenExtractor(3, u" Named ");
  EXPECT_EQ(hub->TokenExtractorName(1), u"Named");
  EXPECT_EQ(static_cast<TzvFieldTokenExtractorDescriptor*>(hub->TokenExtractor(1))->Field()->Name(), u"D");

  // Without a name the field is needed first to supply one, so an unknown number fails before an
  // extractor exists.
  ZV_EXPECT_RAISES(hub->AddFieldTokenExtractor(6), zvrcInvalidDescriptorNumber, u"Invalid field number: 6");
  // With a name the extractor is added first and removed again when its number fails.
  ZV_EXPECT_RAISES(hub->AddFieldTokenExtractor(9, u"Later"), zvrcInvalidDescriptorNumber, u"Invalid field number: 9");
  // C and Named are still the sole entries, so the second failure has taken its half-made
  // extractor back.
  EXPECT_EQ(hub->TokenExtractorCount(), 2);
  // An extractor needs a name.
  EXPECT_EQ(zvRaisedBy([&] { hub->AddTokenExtractor(u""); }).Code, zvrcInvalidName);
  EXPECT_EQ(zvRaisedBy([&] { hub->AddTokenExtractor(u"named"); }).Code, zvrcNameNotUnique);
  // Each extractor has its own filter hub.
  ASSERT_NE(c->TokenFilterHub(), nullptr);
  c->TokenFilterHub()->AddTokenFilter();
  EXPECT_EQ(c->TokenFilterHub()->TokenFilterCount(), 1);
}

TEST_F(TokenExtractorHub, FieldNumbersFollowFieldMovesAndRefuseRemoval) {
  TzvTokenExtractorHubDescriptor* hub = NewHub();
  hub->AddFieldTokenExtractor(2);  // C
  hub->AddFieldTokenExtractor(4);  // E
  // C goes from 2 to 5 and the fields in between move down by one, which takes E from 4 to 3. The
  // extractors have to follow the fields, or they would silently read other ones.
  table.Fields->MoveField(2, 5);   // A B D E F C
  EXPECT_EQ(FieldOf(hub, 0), 5);
  EXPECT_EQ(FieldOf(hub, 1), 3);
  // A field inserted at the front pushes the others up by one: C to 6 and E to 4.
  table.Fields->InsertFieldAt(0, u"New", u"", TzvFieldType::zvtInt32, 0, 0, false);
  EXPECT_EQ(FieldOf(hub, 0), 6);
  EXPECT_EQ(FieldOf(hub, 1), 4);
  // Field 6 is C, which the first extractor uses. The refusal must leave the table whole, so the
  // six fields and New are still there afterwards.
  ZV_EXPECT_RAISES(table.Fields->RemoveField(6), zvrcObjectInUse,
                   u"Cannot remove field C because it is still referenced by an index");
  EXPECT_EQ(table.Fields->FieldCount(), 7);
  // No extractor uses New, so it may go, and both numbers fall by one.
  table.Fields->RemoveField(0);
  EXPECT_EQ(FieldOf(hub, 0), 5);
  EXPECT_EQ(FieldOf(hub, 1), 3);
}

TEST_F(TokenExtractorHub, NestedHubsRoundTripThroughTheStream) {
  TzvTokenExtractorHubDescriptor* hub = NewHub();
  hub->AddFieldTokenExtractor(0)->TokenFilterHub()->AddTokenFilter(u"Lower",
                                                                    &TzvLowercaseLocaleMappingTokenFilterDescriptor::zvClassInfo);
  // The nested hub comes second, at position 1, and has one extractor for field 5 of its own.
  auto* nested = static_cast<TzvTokenExtractorHubDescriptor*>(hub->AddTokenExtractorHub(u"More"));
  nested->AddFieldTokenExtractor(5);
  TzvTokenExtractorHubDescriptor* copy = NewHub();
  zvLoadAll(copy, zvSavedBytes(hub, zvcZorvaneVersion));
  ASSERT_EQ(copy->TokenExtractorCount(), 2);
  EXPECT_TRUE(copy->IsEqual(hub));
  auto* copiedNested = dynamic_cast<TzvTokenExtractorHubDescriptor*>(copy->TokenExtractor(1));
  ASSERT_NE(copiedNested, nullptr);
  EXPECT_EQ(FieldOf(copiedNested, 0), 5);
  EXPECT_EQ(copy->TokenExtractor(0)->TokenFilterHub()->TokenFilterName(0), u"Lower");
  // The change lies one level down, so the outer hubs differ only if the comparison goes into the
  // nested one.
  static_cast<TzvFieldTokenExtractorDescriptor*>(copiedNested->TokenExtractor(0))->SetFieldNumber(4);
  EXPECT_FALSE(copy->IsEqual(hub));
}

} // namespace

namespace {

// A table with fields I32 (0, 32-bit signed), Id (1, auto-increment) and W (2, 32-bit unsigned) and full-text
// indexes below it.
class FulltextIndex : public ::testing::Test {
protected:
  void SetUp() override {
    table.Field(u"I32", TzvFieldType::zvtInt32);
    table.Field(u"Id", TzvFieldType::zvtAutoInc);
    table.Field(u"W", TzvFieldType::zvtWord32);
  }
  void TearDown() override {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      (*it)->Free();
  }
  // Makes an index over one single field and appends it, so that tests can count index numbers in
  // the order of their calls. Without a key class the index gets a TzvCompKeyDescriptor, which the
  // cast relies on.
  void AddIndex(const TzvString& aName, int32_t aField, TzvIndexDups aDups) {
    TzvIndexDescriptor* index = table.Indices->AddIndex(aName, 0, aDups);
    static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(aField);
  }
  // Init checks the name and the location index and may raise. The object is then freed here and
  // not put into items, so TearDown does not meet it. A location of -1 leaves the choice of the
  // index to Init.
  TzvFulltextIndexDescriptor* NewIndex(const TzvString& aName = u"Default", int32_t aLocation = -1) {
    auto* f = new TzvFulltextIndexDescriptor(&table);
    try {
      f->Init(aName, aLocation);
    } catch (...) {
      f->Free();
      throw;
    }
    items.push_back(f);
    return f;
  }
  std::vector<TzvDictionaryItem*> items;
  TzvKeyTestTable table;
};

TEST_F(FulltextIndex, LocationIndexMustBeAUniqueIndexOverOneUnsigned32BitField) {
  // The index is unique, but its field is signed. As no other index exists, the automatic choice
  // fails and reports the -1 it was given.
  AddIndex(u"ByI32", 0, TzvIndexDups::idNone);
  ZV_EXPECT_RAISES(NewIndex(), zvrcInvalidDescriptor, u"Invalid location index (-1)");
  // Here the field would do, but the index allows duplicates, so it cannot lead to one single
  // record.
  AddIndex(u"ByIdDups", 1, TzvIndexDups::idAll);
  ZV_EXPECT_RAISES(NewIndex(u"Default", 1), zvrcInvalidDescriptor, u"Invalid location index (1)");
  ZV_EXPECT_RAISES(NewIndex(u"Default", 7), zvrcInvalidDescriptor, u"Invalid location index (7)");
  // These two become indexes 2 and 3. Both are accepted, so idNull is as good as idNone for this
  // purpose.
  AddIndex(u"ByW", 2, TzvIndexDups::idNone);
  AddIndex(u"ById", 1, TzvIndexDups::idNull);
  // The first valid index when the default index is not one.
  EXPECT_EQ(NewIndex(u"First")->LocationIndexNumber(), 2);
  // Index 2 would still be the first valid one, but a valid default index goes before it, so the
  // next full-text index takes 3.
  table.Indices->SetDefaultIndex(3);
  TzvFulltextIndexDescriptor* f = NewIndex(u"Second");
  EXPECT_EQ(f->LocationIndexNumber(), 3);
  EXPECT_EQ(f->LocationIndex()->Name(), u"ById");
  // The setter applies the same check as Init, and a refused number leaves the old one in place.
  ZV_EXPECT_RAISES(f->SetLocationIndexNumber(0), zvrcInvalidDescriptor, u"Invalid location index (0)");
  EXPECT_EQ(f->LocationIndexNumber(), 3);
  EXPECT_EQ(zvRaisedBy([&] { NewIndex(u"no good"); }).Code, 0); // spaces inside a name are valid
  EXPECT_EQ(zvRaisedBy([&] { NewIndex(u"$System"); }).Code, zvrcInvalidName);
}

TEST_F(FulltextIndex, LocationIndexFollowsIndexChangesAndCannotBeRemoved) {
  // Five indexes at 0 to 4, none of them fit as a location index, put Location at number 5.
  for (int i = 0; i < 5; ++i)
    AddIndex(u"Other" + zvIntToDecStr(i), 0, TzvIndexDups::idAll);
  AddIndex(u"Location", 2, TzvIndexDups::idNone);
  TzvFulltextIndexDescriptor* f = NewIndex(u"Default", 5);
  // An index in front of Location goes away, so its number falls from 5 to 4.
  table.Indices->RemoveIndex(2);
  EXPECT_EQ(f->LocationIndexNumber(), 4);
  // Now Location itself is moved, from 4 to 0.
  table.Indices->MoveIndex(4, 0);
  EXPECT_EQ(f->LocationIndexNumber(), 0);
  // Another index is moved in front of it, which pushes Location from 0 to 1. The number thus
  // follows its own moves and those of its neighbours.
  table.Indices->MoveIndex(1, 0);
  EXPECT_EQ(f->LocationIndexNumber(), 1);
  ZV_EXPECT_RAISES(table.Indices->RemoveIndex(1), zvrcObjectInUse,
                   u"Cannot remove index Location because it is still referenced by a fulltext index");
  // Six indexes were added and one was removed earlier; the refused call took none.
  EXPECT_EQ(table.Indices->IndexCount(), 5);
  EXPECT_EQ(f->LocationIndex()->Name(), u"Location");
}

TEST_F(FulltextIndex, StreamCarriesTheThreeHubs) {
  AddIndex(u"ByW", 2, TzvIndexDups::idNone);
  TzvFulltextIndexDescriptor* f = NewIndex();
  f->TokenExtractorHub()->AddFieldTokenExtractor(2);
  f->TokenFilterHub()->AddTokenFilter();
  f->TokenFilterHub()->AddTokenFilter(u"Lower", &TzvLowercaseLocaleMappingTokenFilterDescriptor::zvClassInfo);
  // The target needs a valid location index of its own before it can be loaded, which is why ByW
  // is added first. Loading then has to bring in all three hubs.
  TzvFulltextIndexDescriptor* copy = NewIndex(u"Copy");
  zvLoadAll(copy, zvSavedBytes(f, zvcZorvaneVersion));
  EXPECT_TRUE(copy->IsEqual(f));
  EXPECT_EQ(copy->TokenFilterHub()->TokenFilterCount(), 2);
  EXPECT_EQ(copy->TokenExtractorHub()->TokenExtractorName(0), u"W");
  // The name is matched without regard to case. The copy is left with one filter against two, so
  // the comparison must fail.
  copy->TokenFilterHub()->RemoveTokenFilter(u"lower");
  EXPECT_FALSE(copy->IsEqual(f));
  // Token indexes of a class this build does not know are refused by name.
  EXPECT_EQ(zvRaisedBy([&] { f->TokenIndexHub()->AddTokenIndex(u"Words", &TzvLocaleDescriptor::zvClassInfo); }).Code,
            zvrcUnsupportedDictionaryDescriptor);
}

} // namespace

namespace {

// Adds the descriptor that holds full-text indexes to the fixture below it. What NewDescriptor
// makes goes into the inherited items list, so the inherited TearDown frees it as well.
class FulltextDescriptorTest : public FulltextIndex {
protected:
  TzvFulltextDescriptor* NewDescriptor() {
    auto* d = new TzvFulltextDescriptor(&table, u"Fulltext");
    items.push_back(d);
    return d;
  }
};

TEST_F(FulltextDescriptorTest, IndexesAreNamedUniquelyAndRemovedByIdentityPositionOrName) {
  // Has to exist before a full-text index is added, because AddFulltextIndex looks for a valid
  // location index; this one gets number 0.
  AddIndex(u"ByW", 2, TzvIndexDups::idNone);
  TzvFulltextDescriptor* d = NewDescriptor();
  TzvFulltextIndexDescriptor* first = d->AddFulltextIndex(u"");
  EXPECT_EQ(first->Name(), u"Default");
  EXPECT_EQ(first->LocationIndexNumber(), 0);
  EXPECT_EQ(zvRaisedBy([&] { d->AddFulltextIndex(u"DEFAULT"); }).Code, zvrcNameNotUnique);
  d->AddFulltextIndex(u"Second");
  d->AddFulltextIndex(u"Third");
  d->RemoveFulltextIndex(u"second");
  EXPECT_EQ(d->FulltextIndex(1)->Name(), u"Third");
  // Removal by object takes Default away. The next two calls match nothing and are ignored without
  // an exception, so Third alone remains.
  d->RemoveFulltextIndex(first);
  d->RemoveFulltextIndex(7);
  d->RemoveFulltextIndex(u"Nothing");
  ASSERT_EQ(d->FulltextIndexCount(), 1);
  EXPECT_EQ(d->FulltextIndex(0)->Name(), u"Third");
}

TEST_F(FulltextDescriptorTest, StorageDescriptorsAreNamedAndFoundAsRelated) {
  TzvFulltextDescriptor* d = NewDescriptor();
  // A value that is not null, to show that the search itself clears the variable.
  TzvDictionaryItem* found = reinterpret_cast<TzvDictionaryItem*>(1);
  // True with a null result: this descriptor is responsible for the type, so the search ends here
  // although nothing has been created yet.
  EXPECT_TRUE(d->FindRelatedDescriptorOfType(&TzvTokenIndicesDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, nullptr);
  // Creates the descriptor on the first call and hands out the same one on the next, so callers
  // need not ask whether it exists.
  TzvBaseIndicesDescriptor* indices = d->ForceIndicesDescriptor();
  EXPECT_EQ(d->ForceIndicesDescriptor(), indices);
  EXPECT_TRUE(d->FindRelatedDescriptorOfType(&TzvTokenIndicesDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, indices);
  TzvBaseBlobDescriptor* blob = d->AddBlobDescriptor();
  EXPECT_EQ(blob->ClassName(), u"TzvHeapBlobDescriptor");
  // The section is named after the full-text descriptor, with $Blob added, so another descriptor
  // name leads to another section.
  EXPECT_EQ(blob->HeaderSection(), TzvAnsiString("Fulltext$Blob"));
  EXPECT_TRUE(d->FindRelatedDescriptorOfType(&TzvHeapBlobDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, blob);
  // Other types are searched above as usual.
  EXPECT_TRUE(d->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, found));
  EXPECT_EQ(found, table.Fields);
  EXPECT_EQ(zvRaisedBy([&] { d->AddIndicesDescriptor(&TzvMainIndicesDescriptor::zvClassInfo); }).Code,
            zvrcUnsupportedDictionaryDescriptor);
}

TEST_F(FulltextDescriptorTest, StreamRoundTripAndUnknownClasses) {
  AddIndex(u"ByW", 2, TzvIndexDups::idNone);
  TzvFulltextDescriptor* d = NewDescriptor();
  d->AddFulltextIndex(u"Words")->TokenExtractorHub()->AddFieldTokenExtractor(2);
  d->AddBlobDescriptor();
  d->ForceIndicesDescriptor();
  const TzvBytes bytes = zvSavedBytes(d, zvcZorvaneVersion);
  TzvFulltextDescriptor* copy = NewDescriptor();
  zvLoadAll(copy, bytes);
  EXPECT_TRUE(copy->IsEqual(d));
  ASSERT_EQ(copy->FulltextIndexCount(), 1);
  EXPECT_EQ(copy->FulltextIndex(0)->TokenExtractorHub()->TokenExtractorName(0), u"W");
  ASSERT_NE(copy->BlobDescriptor(), nullptr);
  ASSERT_NE(copy->IndicesDescriptor(), nullptr);

  // Class names replaced in the stream (same length, so the rest of the stream stays in place).
  struct Case {
    std::u16string from, to, family;
  } cases[] = {{u"TzvFulltextIndexDescriptor", u"TzvFulltextIndexDescriptoX", u"FulltextIndexDescriptor"},
               {u"TzvHeapBlobDescriptor", u"TzvHeapBlobDescriptoX", u"BlobDescriptor"},
               {u"TzvTokenIndicesDescriptor", u"TzvTokenIndicesDescriptoX", u"IndicesDescriptor"}};
  // Each round changes one class name, in a fresh copy of the stream and with a new target, so the
  // three refusals do not depend on one another.
  for (const Case& c : cases) {
    TzvBytes changed = bytes;
    const std::string from = zvStringToUtf8(c.from);
    auto at = std::search(changed.begin(), changed.end(), from.begin(), from.end());
    // Has to be kept now, since the second search below gives the iterator a new value.
    const bool ascii = at != changed.end();
    if (!ascii) {
      // Text stored as UTF-16.
      std::vector<uint8_t> wide;
      // Each character becomes two bytes, the lower one first.
      for (char16_t ch : c.from) {
        wide.push_back(static_cast<uint8_t>(ch));
        wide.push_back(static_cast<uint8_t>(ch >> 8));
      }
      at = std::search(changed.begin(), changed.end(), wide.begin(), wide.end());
      // Stops the test here if the name is in neither form, before the end iterator is written
      // through. In UTF-16 the last letter begins two bytes before the end: TzvHeapBlobDescriptor
      // has 21 letters, so at offset 40, against 20 in single bytes. The upper byte stays zero.
      ASSERT_NE(at, changed.end()) << zvStringToUtf8(c.from);
      *(at + static_cast<std::ptrdiff_t>(2 * c.from.size() - 2)) = 'X';
    } else {
      *(at + static_cast<std::ptrdiff_t>(c.from.size() - 1)) = 'X';
    }
    TzvFulltextDescriptor* target = NewDescriptor();
    const TzvRaisedInfo r = zvRaisedBy([&] { zvLoadAll(target, changed); });
    EXPECT_EQ(r.Code, zvrcUnsupportedDictionaryDescriptor) << zvStringToUtf8(c.from);
    EXPECT_NE(r.Message.find(c.family + u" class is not supported: " + c.to), TzvString::npos)
        << zvStringToUtf8(r.Message);
  }
}

TEST(FulltextDescriptorLookup, FoundAmongTheTablesCustomDescriptorsByNameAndClass) {
  TzvDataDictionary dictionary;
  // With no such descriptor in the dictionary the answer is null and not an exception.
  EXPECT_EQ(GetFulltextDescriptor(&dictionary), nullptr);
  dictionary.CustomDescsDescriptor()->AddCustom(u"Fulltext", &TzvFulltextDescriptor::zvClassInfo);
  TzvFulltextDescriptor* found = GetFulltextDescriptor(&dictionary);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Name(), u"Fulltext");
  dictionary.CustomDescsDescriptor()->RemoveCustom(u"Fulltext");
  // The name is the same as before, but no class is given, so an object of another class is
  // stored. The name alone is not enough for the lookup.
  dictionary.CustomDescsDescriptor()->AddCustom(u"Fulltext");
  EXPECT_EQ(GetFulltextDescriptor(&dictionary), nullptr);
}

} // namespace

namespace {

class TokenIndexTest : public FulltextDescriptorTest {
protected:
  // The order counts: the inherited SetUp creates field W, the index over it needs that field, and
  // the full-text index needs that index as its location index.
  void SetUp() override {
    FulltextDescriptorTest::SetUp();
    AddIndex(u"ByW", 2, TzvIndexDups::idNone);
    fulltext = NewDescriptor();
    index = fulltext->AddFulltextIndex(u"Default");
  }
  // Without a class name AddTokenIndex creates the bit array kind, so the cast holds.
  TzvBitArrayTokenIndexDescriptor* Words() {
    return static_cast<TzvBitArrayTokenIndexDescriptor*>(index->AddTokenIndex(u"Words"));
  }
  // Both pointers are for convenience: the descriptor is freed through items, and the index
  // belongs to the descriptor.
  TzvFulltextDescriptor* fulltext = nullptr;
  TzvFulltextIndexDescriptor* index = nullptr;
};

TEST_F(TokenIndexTest, BitArraySettingsAndClamping) {
  TzvBaseTokenIndexDescriptor* plain = index->TokenIndexHub()->AddTokenIndex();
  auto* t = dynamic_cast<TzvBitArrayTokenIndexDescriptor*>(plain);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), u"Default");
  EXPECT_EQ(t->MaxTokenSize(), 20);
  EXPECT_TRUE(t->PerLocationIndex());
  // The setter does not refuse a size but brings it into the range 1 to 1024: 5000 becomes 1024, 0
  // and -7 become 1, and 33 stays.
  const std::pair<int32_t, int32_t> cases[] = {{5000, 1024}, {0, 1}, {-7, 1}, {33, 33}};
  for (auto [set, stored] : cases) {
    t->SetMaxTokenSize(set);
    EXPECT_EQ(t->MaxTokenSize(), stored) << set;
  }
}

TEST_F(TokenIndexTest, IndexesAreNamedAfterBothIndexesAndFollowTheSettings) {
  TzvBitArrayTokenIndexDescriptor* words = Words();
  // Set before the index is created, so that the new key takes it over at once.
  words->SetPerFieldIndex(true);
  // The name is put together from the full-text index, the token index and the direction: Default,
  // Words and Reverse with dollar signs between them.
  TzvIndexDescriptor* reverse = words->AddReverseIndex(0);
  EXPECT_EQ(reverse->Name(), u"Default$Words$Reverse");
  auto* key = dynamic_cast<TzvBitArrayTokenKeyDescriptor*>(reverse->KeyDescriptor());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(key->Reverse());
  EXPECT_TRUE(key->PerFieldIndex());
  EXPECT_EQ(key->KeyLen(), 46u);
  TzvIndexDescriptor* forward = words->AddIndex(0);
  EXPECT_EQ(forward->Name(), u"Default$Words");
  // The reverse index was added first, so this answer cannot come from taking the first index in
  // the list.
  EXPECT_EQ(words->IndexDescriptor(), forward);
  // Both indexes live in the indices descriptor of the full-text descriptor, not among the table's
  // own.
  EXPECT_EQ(fulltext->IndicesDescriptor()->IndexCount(), 2);

  // The next check brings the keys in line and adds the storage handler, which adds the BLOB descriptor.
  words->SetMaxTokenSize(30);
  // The setter has changed just the token index itself; nothing has been created for it so far.
  EXPECT_EQ(fulltext->BlobDescriptor(), nullptr);
  words->CheckValid(false);
  EXPECT_EQ(static_cast<TzvBitArrayTokenKeyDescriptor*>(forward->KeyDescriptor())->MaxTokenSize(), 30);
  EXPECT_FALSE(static_cast<TzvBitArrayTokenKeyDescriptor*>(forward->KeyDescriptor())->Reverse());
  ASSERT_NE(words->BitArrayStorageHandler(), nullptr);
  ASSERT_NE(fulltext->BlobDescriptor(), nullptr);
  EXPECT_EQ(fulltext->BlobDescriptor()->HeaderSection(), TzvAnsiString("Fulltext$Blob"));

  // Removing the token index removes its indexes.
  index->TokenIndexHub()->RemoveTokenIndex(u"words");
  EXPECT_EQ(fulltext->IndicesDescriptor()->IndexCount(), 0);
}

TEST_F(TokenIndexTest, AnIndexWithAnotherKeyClassIsInvalid) {
  TzvBitArrayTokenIndexDescriptor* words = Words();
  // The token index finds its index by name. This one has the right name but an ordinary key, and
  // it has to be refused, not used or replaced.
  fulltext->ForceIndicesDescriptor()->AddIndex(u"Default$Words", 0, TzvIndexDups::idAll);
  ZV_EXPECT_RAISES(words->CheckValid(false), zvrcInvalidDescriptor, u"Invalid descriptor.");
}

TEST_F(TokenIndexTest, MainIndexTokenIndexChecksItsIndexAndFeedsTheKeyItsLocale) {
  // ByW from SetUp is index 0, so this one is 1 and Tokens is 2.
  AddIndex(u"Plain", 2, TzvIndexDups::idAll);
  TzvIndexDescriptor* tokens =
      table.Indices->AddIndex(u"Tokens", 0, TzvIndexDups::idAll, TzvString(), &TzvMainIndexTokenKeyDescriptor::zvClassInfo);
  auto* t = static_cast<TzvMainIndexTokenIndexDescriptor*>(
      index->TokenIndexHub()->AddTokenIndex(u"Main", &TzvMainIndexTokenIndexDescriptor::zvClassInfo));
  ZV_EXPECT_RAISES(t->SetMainIndexNumber(9), zvrcIndexNotFound, u"Index does not exist.");
  ZV_EXPECT_RAISES(t->SetMainIndexNumber(1), zvrcInvalidDescriptor,
                   u"Index must use a TzvMainIndexTokenIndexKeyDescriptor");
  // Both setters failed and left no number behind, so the check finds no index.
  EXPECT_EQ(zvRaisedBy([&] { t->CheckValid(false); }).Code, zvrcIndexNotFound);
  t->SetMainIndexNumber(2);
  EXPECT_EQ(t->MainIndex(), tokens);

  auto* key = static_cast<TzvMainIndexTokenKeyDescriptor*>(tokens->KeyDescriptor());
  // The check also hands the locale settings on to the key. A change at the token index therefore
  // reaches the key no earlier than the next check.
  t->CheckValid(false);
  EXPECT_EQ(key->Locale(), 0u);
  EXPECT_EQ(key->Flags(), 1u); // case ignored by default
  t->AddLocaleDescriptor()->SetLocale(1031);
  t->SetIgnoreCase(false);
  t->CheckValid(false);
  EXPECT_EQ(key->Locale(), 1031u);
  // Once there is a locale descriptor the key takes its flags from there, and not the 1 from
  // before.
  EXPECT_EQ(key->Flags(), t->LocaleDescriptor()->Flags());

  // The token index counts as a user of the main index, just as a full-text index does for its
  // location index.
  ZV_EXPECT_RAISES(table.Indices->RemoveIndex(2), zvrcObjectInUse,
                   u"Cannot remove index Tokens because it is still referenced by a fulltext index");
  // Plain has no user and may go, and the number of Tokens falls from 2 to 1.
  table.Indices->RemoveIndex(1);
  EXPECT_EQ(t->MainIndexNumber(), 1);
}

TEST_F(TokenIndexTest, TokenIndexesRoundTripThroughTheFulltextStream) {
  TzvBitArrayTokenIndexDescriptor* words = Words();
  // Not the default of 20, so a size lost in the stream would be noticed.
  words->SetMaxTokenSize(40);
  words->SetSegmentIndex(true);
  words->AddTokenFilter();
  // The new descriptor is empty, so loading has to build the full-text index, the token index and
  // its filter from the stream.
  TzvFulltextDescriptor* copy = NewDescriptor();
  zvLoadAll(copy, zvSavedBytes(fulltext, zvcZorvaneVersion));
  EXPECT_TRUE(copy->IsEqual(fulltext));
  auto* read = dynamic_cast<TzvBitArrayTokenIndexDescriptor*>(copy->FulltextIndex(0)->TokenIndexHub()->TokenIndex(0));
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->MaxTokenSize(), 40);
  EXPECT_TRUE(read->SegmentIndex());
  EXPECT_EQ(read->TokenFilterHub()->TokenFilterCount(), 1);
  // The default is true, so this single setting makes the two descriptors differ.
  read->SetPerLocationIndex(false);
  EXPECT_FALSE(copy->IsEqual(fulltext));
}

} // namespace

namespace {

TEST_F(TokenIndexTest, ReadOnlyDictionaryRefusesAllButTheListsBuiltWhileReading) {
  // What the calls below work on has to be made before the table becomes read-only, as some of it
  // could not be added or set afterwards.
  TzvBitArrayTokenIndexDescriptor* words = Words();
  auto* replace = static_cast<TzvStringReplaceTokenFilterDescriptor*>(
      index->TokenFilterHub()->AddTokenFilter(u"Replace", &TzvStringReplaceTokenFilterDescriptor::zvClassInfo));
  auto* blank = static_cast<TzvWideCharSeparatorTokenFilterDescriptor*>(index->TokenFilterHub()->AddTokenFilter());
  table.ReadOnly = true;
  // These change without the check.
  EXPECT_NO_THROW(index->TokenFilterHub()->AddTokenFilter(u"More"));
  EXPECT_NO_THROW(index->TokenIndexHub()->AddTokenIndex(u"Second"));
  EXPECT_NO_THROW(replace->AddItem(u"a", u"b", TzvStringReplaceKind::srkAll, false));
  EXPECT_NO_THROW(fulltext->AddFulltextIndex(u"Other"));
  // These are refused.
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"extractor hub", [&] { index->TokenExtractorHub()->AddTokenExtractor(u"X"); }},
      {"full-text index forwarder", [&] { index->AddTokenFilter(u"Y"); }},
      {"location index", [&] { index->SetLocationIndexNumber(0); }},
      {"separator setting", [&] { blank->SetSeparatorChar(u','); }},
      {"token index setting", [&] { words->SetMaxTokenSize(30); }},
      {"token index filters", [&] { words->AddTokenFilter(); }},
      {"storage descriptors", [&] { fulltext->AddBlobDescriptor(); }},
  };
  // The calls run here, while the table is still read-only. Adding a filter through the full-text
  // index is refused, although the same addition through its TokenFilterHub has just passed: the
  // check sits in the forwarding method. Location index 0 is a valid choice, so its refusal can
  // come from nothing but the read-only state.
  for (const auto& [what, call] : refused)
    EXPECT_EQ(zvRaisedBy(call).Code, zvrcDictionaryReadOnly) << what;
  // Back to writable before TearDown starts to free the descriptors.
  table.ReadOnly = false;
}

} // namespace
