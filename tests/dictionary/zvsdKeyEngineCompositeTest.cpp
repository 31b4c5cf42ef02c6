/*
 * Drives composite key engines over a table that each test fills with its own fields, checking how
 * keys are built from records, ordered, cut, filtered and mapped back. A test adds fields,
 * describes a key over them, has an engine created for it, writes raw bytes into record buffers
 * and then compares the images built from them. Fields must be added before a record buffer is
 * made, because the buffer is sized from the table's record length at that moment. The fixture
 * keeps the descriptors and engines made through its helpers and frees them after the test. Where
 * one answer can be reached by several routes, the tests demand the same answer from each, so a
 * shortcut in an engine has to match the general path.
 */
#include "zvsdKeyEngineComposite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zvllConst.h"
#include "zvsdDataDictionary.h"
#include "zvsdFmtBcd.h"
#include "zvsdKeyInlineCompare.h"
#include "zvsdKeyTestTable.h"
#include "zvsdTestRoot.h"

namespace {

using T = TzvFieldType;

// Gives the first aSize bytes of a value's memory as the bytes a field stores. The default takes
// the whole type; the Extended case passes 10 because an 80-bit value fills only ten bytes of a
// long double, and the rest is padding with no defined content. aSize must not exceed sizeof(V).
template <class V> TzvBytes Raw(V aValue, size_t aSize = sizeof(V)) {
  TzvBytes b(aSize);
  std::memcpy(b.data(), &aValue, aSize);
  return b;
}
// Lays out a short string as a length byte, the text, and zeros up to aUnits. Short("abc", 10)
// gives 11 bytes: 3, 'a', 'b', 'c' and seven zeros. The text must not be longer than aUnits, since
// the copy is bounded by the text and not by the buffer.
TzvBytes Short(const std::string& aText, size_t aUnits) {
  TzvBytes b(aUnits + 1, 0);
  b[0] = static_cast<uint8_t>(aText.size());
  std::memcpy(b.data() + 1, aText.data(), aText.size());
  return b;
}

// Owns what a test creates, so a test body can leave at a failed ASSERT without freeing anything
// it made through Key() or Engine().
class CompKeys : public ::testing::Test {
protected:
  // Engines go before the descriptors they were created for. The table is a member and is
  // destroyed after this has run, so it outlives both.
  void TearDown() override {
    for (TzvBaseKeyEngine*& e : engines)
      zvFreeAndNil(e);
    for (TzvBaseKeyDescriptor*& k : keys)
      zvFreeAndNil(k);
  }
  // Returns the field's number rather than its descriptor, since keys and record access both name
  // a field by number. Types of fixed size leave aUnits at 0.
  int32_t Field(const TzvString& aName, TzvFieldType aType, int32_t aUnits = 0) {
    return table.Field(aName, aType, aUnits)->Number();
  }
  // The caller gets a borrowed pointer; the fixture frees it. With aNoNull the key carries no NULL
  // flag bytes in front, so its first field starts at offset 0 and a NULL cannot be told from the
  // field's stored bytes.
  TzvCompKeyDescriptor* Key(bool aNoNull = false) {
    TzvCompKeyDescriptor* key;
    if (aNoNull)
      key = new TzvNoNullCompKeyDescriptor(&table);
    else
      key = new TzvCompKeyDescriptor(&table);
    keys.push_back(key);
    return static_cast<TzvCompKeyDescriptor*>(keys.back());
  }
  // If CreateFor raises, nothing is added to the list. Tests that expect creation to fail call
  // CreateFor directly.
  TzvBaseKeyEngine* Engine(TzvBaseKeyDescriptor* aKey) {
    engines.push_back(TzvBaseKeyEngine::CreateFor(aKey));
    return engines.back();
  }
  // Every field starts as NULL after InitRecord; a field gets a value only through Set(). The
  // buffer has four bytes to spare after the record.
  TzvBytes Record() {
    TzvBytes r(static_cast<size_t>(table.Fields->RecordLength()) + 4);
    table.Fields->InitRecord(r.data());
    return r;
  }
  // SetRecordField is given a bare pointer and no length, so the value is first brought to the
  // field's full length. Zeros fill what a test leaves out: {'a', 0, 'b', 0} in a wide field
  // becomes "ab" followed by zero units.
  void Set(TzvBytes& aRecord, int32_t aField, const TzvBytes& aValue) {
    TzvBytes padded = aValue;
    padded.resize(static_cast<size_t>(table.Fields->FieldDescriptor(aField)->Length()), 0);
    table.Fields->SetRecordField(aField, aRecord.data(), padded.data());
  }
  // Ignores the key's filter unless told otherwise, so a key can be had even for a record the
  // filter refuses. Tests of the filter itself call BuildKey and look at its result code. A
  // failure here is reported but does not stop the test.
  TzvBytes Build(TzvBaseKeyEngine* aEngine, const TzvBytes& aRecord, bool aIgnoreFilter = true) {
    TzvBytes k(aEngine->KeyLength());
    EXPECT_EQ(aEngine->BuildKey(aRecord.data(), k.data(), 0, aIgnoreFilter), 0);
    return k;
  }
  // The three orders of two records of one field: key/key, key/record and record/record must agree.
  int32_t Order(TzvBaseKeyEngine* aEngine, int32_t aField, const TzvBytes& a, const TzvBytes& b) {
    TzvBytes r1 = Record(), r2 = Record();
    Set(r1, aField, a);
    Set(r2, aField, b);
    const TzvBytes k1 = Build(aEngine, r1), k2 = Build(aEngine, r2);
    // The key/key answer is the reference for the other two routes and the one returned. Callers
    // test for exactly -1, 0 or 1, so an engine that returned some other negative or positive
    // number would fail.
    const int32_t c = aEngine->CompareKey(k1.data(), k2.data());
    EXPECT_EQ(aEngine->CompareKeyToRecord(k1.data(), r2.data(), 0), c);
    EXPECT_EQ(aEngine->CompareRecord(r1.data(), r2.data()), c);
    return c;
  }

  // GoogleTest makes a new fixture object for each test, so field names can be used again with
  // another type: B is a byte array in one test and an Int32 in another.
  TzvKeyTestTable table;
  std::vector<TzvBaseKeyDescriptor*> keys;
  std::vector<TzvBaseKeyEngine*> engines;
};

// ---- registry ------------------------------------------------------------------------------------------------------

TEST_F(CompKeys, KeyFieldEngineRegistry) {
  // The leading comma means that the first entry has no name: it is the engine a key field uses
  // when none is set. The whole list is compared as one string, so registering another engine
  // means changing this text too.
  EXPECT_EQ(TzvCompositeKeyFieldEngine::RegisteredEngines(),
            u",DateOnly,DateOnlyMonth,DateOnlyWeek,DateOnlyYear,NumbersOnly");
  struct Case {
    const char16_t* name;
    TzvFieldType type;
    bool supported;
  };
  // Names match without regard to case ("numbersonly"), and support depends on the type as well:
  // DateOnlyWeek takes a DateTime while DateOnly refuses a Date. An unknown name is answered with
  // false here, whereas creating an engine with one raises.
  for (const Case& c : {Case{u"", T::zvtRefNr, true}, Case{u"", T::zvtFmtBCD, true}, Case{u"", T::zvtBlob, false},
                        Case{u"numbersonly", T::zvtWideString, true}, Case{u"NumbersOnly", T::zvtInt32, false},
                        Case{u"DateOnlyWeek", T::zvtDateTime, true}, Case{u"DateOnly", T::zvtDate, false},
                        Case{u"Nope", T::zvtInt32, false}})
    EXPECT_EQ(TzvCompositeKeyFieldEngine::CheckSupportsFieldType(c.name, c.type), c.supported)
        << zvStringToUtf8(c.name);

  const int32_t f = Field(u"A", T::zvtInt32);
  TzvCompKeyDescriptor* key = Key();
  // The descriptor accepts any name. The mistake comes to light when an engine is created or the
  // descriptor is validated.
  key->Add(f)->SetKeyFieldEngine(u"NoSuchEngine");
  ZV_EXPECT_RAISES(TzvBaseKeyEngine::CreateFor(key), zvrcSubEngineNotSupported,
                   u"CompositeKeyFieldEngine \"NoSuchEngine\" is not registered");
  // Index validation asks the same.
  ZV_EXPECT_RAISES(TzvBaseKeyEngine::CheckValidBaseFromDescriptor(key), zvrcSubEngineNotSupported, u"NoSuchEngine");

  // Here the engine exists but cannot take the type, which gives a capability error instead of the
  // sub-engine error above.
  const int32_t memo = Field(u"M", T::zvtBlobMemo);
  TzvCompKeyDescriptor* blob = Key();
  blob->Add(memo);
  ZV_EXPECT_RAISES(TzvBaseKeyEngine::CreateFor(blob), zvrcCapabilityNotSupported,
                   u"FieldType \"BLOB Memo\" not supported by TzvCompositeKeyFieldEngine");
}

// ---- orders --------------------------------------------------------------------------------------------------------

TEST_F(CompKeys, FixedSizeOrdersBothDirections) {
  zvsdFmtBcdInitialize();
  TBcd small, large;
  // 1.5 against 12 makes the decimal scale count: comparing the digits 15 and 12 alone would put
  // the larger number first.
  _StrToBcd2("1.5", '.', small);
  _StrToBcd2("12", '.', large);
  struct Case {
    const char* name;
    TzvFieldType type;
    int32_t units;
    // Field bytes as stored; low must come before high in an ascending key.
    TzvBytes low, high;
  };
  // The pairs are chosen so that reading the bytes as the wrong type turns the order round or
  // loses it. The Int8 byte 0xFF is -1 and lies below 1, but as unsigned it would lie above.
  // Word32 0xFFFFFFFF lies above 1, but as signed it would be -1. The Extended pair differs by
  // 1e-18, which is lost when converted to double, where the step after 1.0 is about 2.2e-16.
  const std::vector<Case> cases = {
      {"Boolean", T::zvtBoolean, 0, {0}, {1}},
      {"Byte", T::zvtByte, 0, {1}, {200}},
      {"Int8", T::zvtInt8, 0, {0xFF}, {1}},
      {"Word16", T::zvtWord16, 0, Raw<uint16_t>(1), Raw<uint16_t>(0xFFFF)},
      {"Int16", T::zvtInt16, 0, Raw<int16_t>(-2), Raw<int16_t>(1)},
      {"Word32 unsigned", T::zvtWord32, 0, Raw<uint32_t>(1), Raw<uint32_t>(0xFFFFFFFF)},
      {"AutoInc unsigned", T::zvtAutoInc, 0, Raw<uint32_t>(1), Raw<uint32_t>(0x80000000)},
      {"Int32", T::zvtInt32, 0, Raw<int32_t>(3), Raw<int32_t>(5)},
      {"Date", T::zvtDate, 0, Raw<int32_t>(-3), Raw<int32_t>(5)},
      {"Int64", T::zvtInt64, 0, Raw<int64_t>(-1), Raw<int64_t>(0)},
      {"Currency signed", T::zvtCurrency, 0, Raw<int64_t>(-50000), Raw<int64_t>(30000)},
      {"BCD signed", T::zvtBCD, 0, Raw<int64_t>(-1), Raw<int64_t>(1)},
      {"Single", T::zvtSingle, 0, Raw<float>(-1.5f), Raw<float>(2.0f)},
      {"Double", T::zvtDouble, 0, Raw<double>(-1e300), Raw<double>(2.0)},
      {"DateTime", T::zvtDateTime, 0, Raw<double>(1000.0), Raw<double>(2000.0)},
      {"Extended 80-bit", T::zvtExtended, 0, Raw<long double>(1.0L, 10), Raw<long double>(1.0L + 1e-18L, 10)},
      {"FmtBCD through the hook", T::zvtFmtBCD, 10,
       TzvBytes(reinterpret_cast<uint8_t*>(&small), reinterpret_cast<uint8_t*>(&small) + 34),
       TzvBytes(reinterpret_cast<uint8_t*>(&large), reinterpret_cast<uint8_t*>(&large) + 34)},
      {"byte array over the key length", T::zvtByteArray, 4, {1, 2, 3, 4}, {1, 2, 3, 5}},
  };
  for (const Case& c : cases) {
    const int32_t f = Field(zvUtf8ToString(c.name), c.type, c.units);
    // Direction belongs to the key field and not to the table field, so one field serves two keys
    // and each gets its own descriptor and engine.
    for (bool ascending : {true, false}) {
      TzvCompKeyDescriptor* key = Key();
      key->Add(f)->SetAscend(ascending);
      TzvBaseKeyEngine* e = Engine(key);
      // A descending field turns the sign round: low against high gives 1 instead of -1. Equal
      // values must stay 0 in both directions.
      EXPECT_EQ(Order(e, f, c.low, c.high), ascending ? -1 : 1) << c.name;
      EXPECT_EQ(Order(e, f, c.high, c.low), ascending ? 1 : -1) << c.name;
      EXPECT_EQ(Order(e, f, c.low, c.low), 0) << c.name;
    }
  }
  // Two different true bytes are equal.
  const int32_t flag = Field(u"Flag", T::zvtBoolean);
  TzvCompKeyDescriptor* key = Key();
  key->Add(flag);
  EXPECT_EQ(Order(Engine(key), flag, {1}, {2}), 0);
}

// One short string field with two keys: one compares code values as they are, the other folds case
// first. Neither has a locale, so both stay in byte order, and the same pairs of texts show what
// folding alone changes.
TEST_F(CompKeys, TextInByteOrder) {
  const int32_t s = Field(u"S", T::zvtShortString, 10);
  TzvCompKeyDescriptor* plain = Key();
  plain->Add(s);
  TzvCompKeyDescriptor* folded = Key();
  // Add() is told which descriptor class to create, and that is what makes the downcast valid.
  // Case folding is a setting of the text descriptor, so a key field added without the class would
  // not offer it.
  static_cast<TzvTextKeyFieldDescriptor*>(folded->Add(s, &TzvTextKeyFieldDescriptor::zvClassInfo))->SetIgnoreCase(true);
  TzvBaseKeyEngine* p = Engine(plain);
  TzvBaseKeyEngine* f = Engine(folded);
  EXPECT_EQ(Order(p, s, Short("abc", 10), Short("ABD", 10)), 1) << "code values: 'a' after 'A'";
  // The third character decides once case is folded: C comes before D. In the plain key above, the
  // first character had already decided, 0x61 against 0x41.
  EXPECT_EQ(Order(f, s, Short("abc", 10), Short("ABD", 10)), -1);
  EXPECT_EQ(Order(f, s, Short("abc", 10), Short("ABC", 10)), 0);
  // Only a..z fold: e-acute and E-acute (Windows-1252) stay different.
  EXPECT_NE(Order(f, s, Short("\xE9", 10), Short("\xC9", 10)), 0);
  EXPECT_EQ(Order(p, s, Short("ab", 10), Short("abc", 10)), -1) << "the shorter run first";

  // Partial lengths standing for the first and the second value.
  TzvBytes r1 = Record(), r2 = Record();
  Set(r1, s, Short("abc", 10));
  Set(r2, s, Short("abcdef", 10));
  const TzvBytes k1 = Build(p, r1), k2 = Build(p, r2);
  // With 2147483646 the comparison runs over the length of the first value, 3, so "abc" meets the
  // "abc" of "abcdef" and they are equal. With 2147483645 it runs over the second value's length,
  // 6, and the shorter text comes first. A plain 3 cuts both sides after three characters.
  EXPECT_EQ(p->CompareKey(k1.data(), k2.data(), 0, 2147483646), 0);
  EXPECT_EQ(p->CompareKey(k1.data(), k2.data(), 0, 2147483645), -1);
  EXPECT_EQ(p->CompareKey(k1.data(), k2.data(), 0, 3), 0);
  EXPECT_EQ(p->CompareKeyToRecord(k1.data(), r2.data(), 0, 0, 2147483646), 0);

  // Wide and null-terminated strings.
  const int32_t w = Field(u"W", T::zvtWideString, 5);
  const int32_t n = Field(u"N", T::zvtNullString, 5);
  TzvCompKeyDescriptor* wide = Key();
  wide->Add(w);
  TzvCompKeyDescriptor* null = Key();
  null->Add(n);
  // Wide text is written out as bytes with the low byte of each unit first, so these are "ab" and
  // "ac". Set() adds the zero units that end them.
  EXPECT_EQ(Order(Engine(wide), w, {'a', 0, 'b', 0}, {'a', 0, 'c', 0}), -1);
  EXPECT_EQ(Order(Engine(null), n, {'b', 'z', 0, 'a'}, {'b', 'z', 0, 'b'}), 0) << "nothing after the terminator";
}

// A locale descriptor on the key field moves the text from byte order to the collation of that
// locale. The pair "abc" and "ABD" gave 1 in plain byte order and gives -1 here, although case is
// not being ignored yet.
TEST_F(CompKeys, TextInLocaleOrder) {
  const int32_t s = Field(u"S", T::zvtShortString, 10);
  TzvCompKeyDescriptor* key = Key();
  auto* kf = static_cast<TzvTextKeyFieldDescriptor*>(key->Add(s, &TzvTextKeyFieldDescriptor::zvClassInfo));
  // 1033 is the Windows locale identifier for English (United States).
  kf->AddLocaleDescriptor()->SetLocale(1033);
  TzvBaseKeyEngine* e = Engine(key);
  const auto* fe = static_cast<TzvCompKeyEngine*>(e)->KeyFieldEngine(0);
  EXPECT_FALSE(fe->UseByteOrder());
  EXPECT_EQ(fe->CompareFlags(), 0u);
  EXPECT_EQ(Order(e, s, Short("abc", 10), Short("ABD", 10)), -1) << "collation, not code values";
  EXPECT_EQ(Order(e, s, Short("b", 10), Short("B", 10)), -1) << "lower case first, but not equal";
  // These settings are changed only after the last comparison with the first engine, and a second
  // engine is created to see them. Ignoring case and ignoring accents are held in different
  // places, the key field and its locale descriptor, but both end up in the flags checked below.
  kf->SetIgnoreCase(true);
  kf->UsedLocaleDescriptor()->SetIgnoreNonSpace(true);
  TzvBaseKeyEngine* folded = Engine(key);
  EXPECT_EQ(static_cast<TzvCompKeyEngine*>(folded)->KeyFieldEngine(0)->CompareFlags(),
            0x00001u | 0x00002u) << "NORM_IGNORECASE | NORM_IGNORENONSPACE";
  EXPECT_EQ(Order(folded, s, Short("b", 10), Short("B", 10)), 0);
  // 0xE9 is e-acute in Windows-1252; without its accent it equals a plain e.
  EXPECT_EQ(Order(folded, s, Short("\xE9", 10), Short("e", 10)), 0);
}

// Follows where the choice between byte order and locale order for wide text comes from when the
// key field names no locale: a default outside a dictionary, a scope that brings back the older
// behaviour, and the dictionary's own setting inside one.
TEST_F(CompKeys, WideTextOrderFollowsTheDictionaryOutsideALocale) {
  const int32_t w = Field(u"W", T::zvtWideString, 5);
  TzvCompKeyDescriptor* key = Key();
  key->Add(w);
  // Outside a data dictionary: byte order unless the old locale behaviour is asked for.
  EXPECT_TRUE(static_cast<TzvCompKeyEngine*>(Engine(key))->KeyFieldEngine(0)->UseByteOrder());
  {
    // The engine has to be created while this object lives, because the switch holds for the scope
    // only. The inner braces end it before the dictionary part begins, so that part is judged by
    // the dictionary's setting alone.
    TzvDisable30900LocaleFixesScope old(true);
    EXPECT_FALSE(static_cast<TzvCompKeyEngine*>(Engine(key))->KeyFieldEngine(0)->UseByteOrder());
  }
  TzvDataDictionary dd;
  dd.FieldsDescriptor()->AddField(u"W", u"", T::zvtWideString, 5, 0, false);
  // Not handed to the fixture. The dictionary is local and is gone when the test body ends, which
  // is before TearDown runs, so a descriptor kept in the fixture's list would be freed after the
  // dictionary it refers to.
  auto* inDictionary = new TzvCompKeyDescriptor(&dd);
  inDictionary->Add(0);
  // Set after the key field was added but before the engine is created; the new engine must still
  // follow it.
  dd.SetUseByteOrderForWideString(false);
  TzvBaseKeyEngine* e = TzvBaseKeyEngine::CreateFor(inDictionary);
  EXPECT_FALSE(static_cast<TzvCompKeyEngine*>(e)->KeyFieldEngine(0)->UseByteOrder());
  // Both go before the dictionary they belong to.
  zvFreeAndNil(e);
  zvFreeAndNil(inDictionary);
}

// A GUID field can be ordered in two ways, picked by the class of key field descriptor: the text
// class compares the printed form, the default one the stored bytes.
TEST_F(CompKeys, GuidOrderByTextOrByBytes) {
  const int32_t g = Field(u"G", T::zvtGuid);
  TzvGuid a, b;
  // 0x100 against 1 is a pair on which the two orders disagree. Printed, the highest digits come
  // first and 0x100 is larger. Stored, the lowest byte comes first, so 0x100 begins with 00 and 1
  // begins with 01. The remaining parts are left as constructed and play no role.
  a.D1 = 0x00000100;
  b.D1 = 0x00000001;
  TzvCompKeyDescriptor* text = Key();
  text->Add(g, &TzvTextKeyFieldDescriptor::zvClassInfo);
  TzvCompKeyDescriptor* plain = Key();
  plain->Add(g);
  EXPECT_EQ(Order(Engine(text), g, Raw(a), Raw(b)), 1) << "{00000100-...} after {00000001-...}";
  EXPECT_EQ(Order(Engine(plain), g, Raw(a), Raw(b)), -1) << "stored bytes 00 01 .. before 01 00 ..";
}

// ---- named engines and truncation ----------------------------------------------------------------------------------

TEST_F(CompKeys, NamedEngines) {
  // Engines chosen by name put something other than the field's bytes into the key: only the
  // digits of a text, or the first day of a period. The original value cannot be had back from
  // such an image.
  const int32_t s = Field(u"Code", T::zvtShortString, 10);
  const int32_t d = Field(u"Created", T::zvtDateTime);
  TzvCompKeyDescriptor* numbers = Key();
  numbers->Add(s)->SetKeyFieldEngine(u"NumbersOnly");
  TzvBaseKeyEngine* e = Engine(numbers);
  TzvBytes r = Record();
  Set(r, s, Short("A1-2B3", 10));
  const TzvBytes k = Build(e, r);
  // "A1-2B3" keeps the digits 1, 2 and 3. Byte 0 of the key is the NULL flag byte, so the image
  // starts at byte 1 with its own length byte, which counts the digits kept and not the six
  // characters of the source.
  EXPECT_EQ(TzvBytes(k.begin() + 1, k.begin() + 5), (TzvBytes{3, '1', '2', '3'}));
  TzvBytes back = Record();
  EXPECT_EQ(e->KeyToRecord(k.data(), back.data()), zvrcCapabilityNotSupported);

  // Milliseconds in a day. The date values here count milliseconds from the start of day 1, so day
  // n starts at (n - 1) * cDay.
  constexpr double cDay = 86400000.0;
  struct Case {
    const char16_t* engine;
    int64_t day;     // day number, 1 = 0001-01-01
    int64_t expected; // the image's day number
  };
  // Weeks start on Monday, and 0001-01-01 was one: day 7 still belongs to the week of day 1, while
  // 8 and 10 belong to the week of day 8. Day 45 is 14 February, so its month starts at day 32.
  // Year 1 has 365 days, so day 400 goes back to 366, and day 731 is itself the first day of year
  // 3.
  for (const Case& c : {Case{u"DateOnly", 7, 7}, Case{u"DateOnlyWeek", 7, 1}, Case{u"DateOnlyWeek", 8, 8},
                        Case{u"DateOnlyWeek", 10, 8}, Case{u"DateOnlyMonth", 31, 1}, Case{u"DateOnlyMonth", 45, 32},
                        Case{u"DateOnlyYear", 365, 1}, Case{u"DateOnlyYear", 400, 366},
                        Case{u"DateOnlyYear", 731, 731}}) {
    TzvCompKeyDescriptor* key = Key();
    key->Add(d)->SetKeyFieldEngine(c.engine);
    TzvBaseKeyEngine* de = Engine(key);
    TzvBytes rec = Record();
    // Adds 05:30 to the day, which the image must drop. For day 10 by week, 797400000 is stored
    // and 604800000, the start of day 8, is expected.
    Set(rec, d, Raw<double>((c.day - 1) * cDay + 3600000.0 * 5.5));
    const TzvBytes image = Build(de, rec);
    double built = 0;
    std::memcpy(&built, image.data() + 1, 8);
    // Comparing doubles for exact equality works here because the values are whole milliseconds,
    // far below the size at which a double loses integers.
    EXPECT_EQ(built, (c.expected - 1) * cDay) << zvStringToUtf8(c.engine) << " " << c.day;
    EXPECT_EQ(de->KeyToRecord(image.data(), rec.data()), zvrcCapabilityNotSupported);
    // A key field with a named engine is found under the field's name, an underscore and the
    // engine's name, again without regard to case. That keeps it apart from a key field holding
    // the plain value.
    EXPECT_EQ(de->GetFieldFromName(u"created_" + TzvString(c.engine)), 0);
  }
  // A date-only engine on another type fails creation.
  const int32_t day = Field(u"Day", T::zvtDate);
  TzvCompKeyDescriptor* wrong = Key();
  wrong->Add(day)->SetKeyFieldEngine(u"DateOnly");
  // The registry knows this engine, so the failure is an assertion and not the error for an
  // unregistered name.
  EXPECT_THROW(TzvBaseKeyEngine::CreateFor(wrong), EAssertionFailed);
}

// Contrasts a key that lost part of its value with one holding its fields whole. The first must
// refuse to write a record; the second gives back its own fields and leaves the others alone.
TEST_F(CompKeys, TruncatedKeysCannotMapBack) {
  const int32_t s = Field(u"S", T::zvtShortString, 10);
  const int32_t i = Field(u"I", T::zvtInt32);
  const int32_t other = Field(u"X", T::zvtInt32);
  TzvCompKeyDescriptor* cut = Key();
  cut->Add(s)->SetOverrideLengthChars(3);
  TzvBaseKeyEngine* e = Engine(cut);
  // One NULL flag byte, then the image: a length byte and three characters.
  EXPECT_EQ(e->KeyLength(), 1 + 4);
  TzvBytes r = Record();
  Set(r, s, Short("abcdef", 10));
  const TzvBytes k = Build(e, r);
  // The length byte is rewritten to 3, the characters kept, and no longer says 6 as in the record.
  EXPECT_EQ(TzvBytes(k.begin() + 1, k.end()), (TzvBytes{3, 'a', 'b', 'c'}));
  TzvBytes back = Record();
  // Mapping back would put "abc" in a record that held "abcdef", so the engine refuses instead of
  // returning a shortened value.
  EXPECT_EQ(e->KeyToRecord(k.data(), back.data()), zvrcCapabilityNotSupported);

  // A key that equals the record bytes maps back by copying.
  TzvCompKeyDescriptor* whole = Key();
  whole->Add(i);
  whole->Add(s);
  TzvBaseKeyEngine* w = Engine(whole);
  // The record still holds "abcdef" from above, so both fields of the second key now have values.
  Set(r, i, Raw<int32_t>(-7));
  const TzvBytes wk = Build(w, r);
  // Asserted because the checks after it read the buffer this call fills.
  ASSERT_EQ(w->KeyToRecord(wk.data(), back.data()), 0);
  EXPECT_EQ(w->CompareRecord(r.data(), back.data()), 0);
  EXPECT_FALSE(table.Fields->IsRecordFieldNull(i, back.data()));
  EXPECT_TRUE(table.Fields->IsRecordFieldNull(other, back.data())) << "fields outside the key stay NULL";
}

// Cutting a text to a number of bytes must not leave half a character at its end. Text in a code
// page with two-byte characters is cut at several lengths, and the last whole character that fits
// decides where the image ends.
TEST_F(CompKeys, TruncationNeverCutsAMultiByteCharacter) {
  TzvFieldDescriptor* field = table.Field(u"J", T::zvtShortString, 10);
  // Japanese: the locale's own ANSI code page is 932, so nothing is converted, only truncated.
  field->AddLocaleDescriptor()->SetLocale(1041);
  const std::string text = "\x93\xFA\x96\x7B\x8C\xEA"; // three double-byte characters in code page 932
  struct Case {
    int32_t chars, bytes;
    TzvBytes image;
  };
  // Two bytes of text hold exactly the first character. An image of 5 bytes is the length byte and
  // four text bytes, which hold two characters, so the byte limit decides over the limit of 2
  // characters given beside it. One byte of text cannot hold half of 0x93 0xFA, so the image has
  // length 0 and its one text byte is zero.
  for (const Case& c : {Case{2, 0, {2, 0x93, 0xFA}}, Case{2, 5, {4, 0x93, 0xFA, 0x96, 0x7B}},
                        Case{1, 0, {0, 0}}}) {
    SCOPED_TRACE(c.chars);
    TzvCompKeyDescriptor* key = Key();
    TzvKeyFieldDescriptor* kf = key->Add(field->Number());
    kf->SetOverrideLengthChars(c.chars);
    kf->SetOverrideLengthBytes(c.bytes);
    TzvBaseKeyEngine* e = Engine(key);
    TzvBytes r = Record();
    Set(r, field->Number(), Short(text, 10));
    const TzvBytes k = Build(e, r);
    EXPECT_EQ(TzvBytes(k.begin() + 1, k.end()), c.image) << c.chars << "/" << c.bytes;
  }
  // Converted into another compare code page: the storage bytes are read as 932, not copied.
  TzvFieldDescriptor* other = table.Field(u"K", T::zvtShortString, 10);
  // The storage code page is set on the field and the compare locale on the key field, so the
  // engine has two code pages to take into account.
  other->AddLocaleDescriptor()->SetOverrideStorageCodepage(932);
  TzvCompKeyDescriptor* key = Key();
  static_cast<TzvTextKeyFieldDescriptor*>(key->Add(other->Number(), &TzvTextKeyFieldDescriptor::zvClassInfo))
      ->AddLocaleDescriptor()
      ->SetLocale(1041);
  TzvBaseKeyEngine* e = Engine(key);
  TzvBytes r = Record();
  Set(r, other->Number(), Short(text, 10));
  const TzvBytes k = Build(e, r);
  // Both sides come to code page 932, so a correct conversion gives back the same six bytes;
  // reading the stored bytes in another code page would change them. Only the length byte and the
  // text are checked, not what follows them in the image.
  EXPECT_EQ(TzvBytes(k.begin() + 1, k.begin() + 8), (TzvBytes{6, 0x93, 0xFA, 0x96, 0x7B, 0x8C, 0xEA}));
}

// An engine may compare records straight from their field bytes only if the key image is those
// same bytes. The test pins which keys qualify, then checks that the answer does not depend on the
// route taken.
TEST_F(CompKeys, RecordsAreComparedInPlaceOnlyWhenTheImageIsTheRecord) {
  const int32_t i = Field(u"I", T::zvtInt32);
  const int32_t s = Field(u"S", T::zvtShortString, 10);
  const int32_t w = Field(u"W", T::zvtWideString, 10);
  const int32_t b = Field(u"B", T::zvtByteArray, 8);
  struct Case {
    const char* name;
    int32_t field;
    int32_t chars, bytes;
    const char16_t* engine;
    bool sameAsRecord;
  };
  // A number, a whole short string and a whole byte array go into the key unchanged. A length
  // limit or an engine that filters characters makes the image differ from the field, even when
  // the field type is otherwise the same.
  for (const Case& c : {Case{"integer", i, 0, 0, u"", true}, Case{"whole short string", s, 0, 0, u"", true},
                        Case{"truncated short string", s, 4, 0, u"", false},
                        Case{"truncated wide string", w, 4, 0, u"", false},
                        Case{"digits only", s, 0, 0, u"NumbersOnly", false},
                        Case{"whole byte array", b, 0, 0, u"", true}}) {
    TzvCompKeyDescriptor* key = Key();
    TzvKeyFieldDescriptor* kf = key->Add(c.field);
    kf->SetOverrideLengthChars(c.chars);
    kf->SetOverrideLengthBytes(c.bytes);
    kf->SetKeyFieldEngine(c.engine);
    TzvBaseKeyEngine* e = Engine(key);
    EXPECT_EQ(static_cast<TzvCompKeyEngine*>(e)->KeyFieldEngine(0)->KeySameAsRecordFormat(), c.sameAsRecord) << c.name;
    // Whatever the route, a record and its own key compare equal.
    TzvBytes r = Record();
    Set(r, i, Raw<int32_t>(1));
    // This text serves two rows: cut to four characters it is "x1y2", digits only it is "1234".
    // Neither equals the stored bytes, so comparing such a key with the raw field would report a
    // difference.
    Set(r, s, Short("x1y2z3w4", 10));
    Set(r, w, {'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0});
    Set(r, b, {9, 8, 7, 6, 5, 4, 3, 2});
    const TzvBytes k = Build(e, r);
    EXPECT_EQ(e->CompareKeyToRecord(k.data(), r.data(), 0), 0) << c.name;
    EXPECT_EQ(e->CompareRecord(r.data(), r.data()), 0) << c.name;
  }
}

// ---- layout, NULLs, leading parts ----------------------------------------------------------------------------------

TEST_F(CompKeys, LayoutOfNineFields) {
  // Nine fields are the fewest that need a second NULL flag byte, since each field takes one bit.
  std::vector<int32_t> fields;
  for (int i = 0; i < 9; ++i)
    fields.push_back(Field(u"F" + zvIntToStr(int64_t(i)), T::zvtInt32));
  TzvCompKeyDescriptor* key = Key();
  for (int32_t f : fields)
    key->Add(f);
  TzvBaseKeyEngine* e = Engine(key);
  // Two flag bytes and nine images of four bytes, 38 in all. Field 8, the last, therefore starts
  // at 34.
  EXPECT_EQ(e->KeyLength(), 2 + 9 * 4);
  EXPECT_EQ(e->GetFieldsOffset(), 2);
  EXPECT_EQ(e->GetKeyFieldOffset(8), 2 + 8 * 4);
  EXPECT_THROW(e->GetKeyFieldOffset(9), ERangeError);
  // A newly allocated key has its NULL bits set, so it reads as a key of NULLs before anything is
  // built into it. It is released with FreeKey of the same engine.
  PzvKeyBuffer k = e->AllocKey();
  EXPECT_EQ(k[0], 0xFF);
  EXPECT_EQ(k[1], 0xFF);
  EXPECT_TRUE(e->KeyContainsNulls(k));
  TzvBytes r = Record();
  for (int32_t f : fields)
    Set(r, f, Raw<int32_t>(f));
  ASSERT_EQ(e->BuildKey(r.data(), k, 0, false), 0);
  EXPECT_EQ(k[0], 0x00);
  // Field 8 owns bit 0 of the second byte, which is cleared: 0xFF becomes 0xFE. The seven bits
  // left over belong to no field, and KeyContainsNulls must pass over them or a key full of values
  // would seem to hold NULLs.
  EXPECT_EQ(k[1], 0xFE) << "the bits past the last field stay set";
  EXPECT_FALSE(e->KeyContainsNulls(k));
  e->FreeKey(k);

  // Without NULLs: field 0 at offset 0, and a NULL field's bytes are taken as they are.
  TzvCompKeyDescriptor* noNull = Key(true);
  noNull->Add(fields[0]);
  TzvBaseKeyEngine* n = Engine(noNull);
  EXPECT_EQ(n->KeyLength(), 4);
  EXPECT_EQ(n->GetFieldsOffset(), 0);
  TzvBytes nullRecord = Record();
  const TzvBytes nk = Build(n, nullRecord);
  // The field's stored bytes are zero after InitRecord and go into the key as they are, so in such
  // a key NULL and the number 0 look the same.
  EXPECT_EQ(nk, TzvBytes(4, 0));
  EXPECT_FALSE(n->KeyContainsNulls(nk.data()));
}

// Covers where NULL stands among values, what a NULL field's leftover bytes may do to a
// comparison, and how NULLs can keep a record out of the key.
TEST_F(CompKeys, NullOrder) {
  const int32_t a = Field(u"A", T::zvtInt32);
  const int32_t b = Field(u"B", T::zvtInt32);
  struct Case {
    TzvNullBehaviour behaviour;
    bool ascending;
    int32_t nullAgainstValue;
  };
  // nbTop puts NULL first whatever the direction, and nbBottom puts it last. nbAsAscend treats
  // NULL as lower than any value and then applies the direction, so it comes first ascending and
  // last descending.
  for (const Case& c : {Case{TzvNullBehaviour::nbTop, true, -1}, Case{TzvNullBehaviour::nbTop, false, -1},
                        Case{TzvNullBehaviour::nbBottom, true, 1}, Case{TzvNullBehaviour::nbAsAscend, true, -1},
                        Case{TzvNullBehaviour::nbAsAscend, false, 1}}) {
    TzvCompKeyDescriptor* key = Key();
    TzvKeyFieldDescriptor* kf = key->Add(a);
    kf->SetAscend(c.ascending);
    kf->SetNullBehaviour(c.behaviour);
    TzvBaseKeyEngine* e = Engine(key);
    TzvBytes nullRecord = Record(), value = Record();
    // A negative value, because the bytes under a NULL are zero. An ascending comparison that
    // overlooked the flag would see 0 against -100 and put the NULL last.
    Set(value, a, Raw<int32_t>(-100));
    EXPECT_EQ(e->CompareRecord(nullRecord.data(), value.data()), c.nullAgainstValue);
    EXPECT_EQ(e->CompareRecord(value.data(), nullRecord.data()), -c.nullAgainstValue);
  }
  // Keys differing only in a field that is NULL in both are equal.
  TzvCompKeyDescriptor* two = Key();
  two->Add(a);
  two->Add(b);
  TzvBaseKeyEngine* e = Engine(two);
  TzvBytes r = Record();
  Set(r, b, Raw<int32_t>(4));
  TzvBytes k1 = Build(e, r), k2 = k1;
  // Offset 1 skips the flag byte, and one more lands inside the four bytes of field A, which is
  // NULL in both keys. The flags alone must settle that field.
  k2[1 + 1] = 0x55; // garbage in the NULL field's image
  EXPECT_EQ(e->CompareKey(k1.data(), k2.data()), 0);

  // Filtered NULLs.
  TzvCompKeyDescriptor* filtered = Key();
  filtered->Add(a)->SetNullBehaviour(TzvNullBehaviour::nbFilterNull);
  TzvBaseKeyEngine* f = Engine(filtered);
  TzvBytes key(f->KeyLength());
  // Field A was never set in this record, so the field's own NULL rule refuses it. With the filter
  // ignored, the same record gives a key with its NULL flag set.
  EXPECT_EQ(f->BuildKey(r.data(), key.data(), 0, false), zvrcKeyFiltered);
  EXPECT_EQ(f->BuildKey(r.data(), key.data(), 0, true), 0);
  EXPECT_TRUE(f->KeyContainsNulls(key.data()));
  // A missing record is answered with an error code, even when the filter is ignored.
  EXPECT_EQ(f->BuildKey(nullptr, key.data(), 0, true), zvrcInvalidParameter);
}

// A key of one field whose image is the field's bytes is written whole: the NULL flag byte and the image, whatever
// the buffer held before, exactly as a key cleared first; filters refuse as for longer keys.
TEST_F(CompKeys, OneFieldKeysAreWrittenWholeOverWhateverTheBufferHeld) {
  struct Case {
    const char* name;
    TzvFieldType type;
    TzvBytes value;
    const char16_t* fieldEngine;
  };
  // Covers images of two, four and eight bytes, plus one named engine. The DateTime by day holds
  // 45000.75 milliseconds, some 45 seconds into day 1, so its image is 0 and not a copy of the
  // field.
  const std::vector<Case> cases = {
      {"Int32", T::zvtInt32, Raw<int32_t>(-7), u""},
      {"AutoInc", T::zvtAutoInc, Raw<uint32_t>(0x80000001), u""},
      {"Date", T::zvtDate, Raw<int32_t>(730000), u""},
      {"Int64", T::zvtInt64, Raw<int64_t>(-5000000000), u""},
      {"Double", T::zvtDouble, Raw<double>(12.25), u""},
      {"DateTime", T::zvtDateTime, Raw<double>(45000.5), u""},
      {"Int16 (two bytes)", T::zvtInt16, Raw<int16_t>(-3), u""},
      {"DateTime by day", T::zvtDateTime, Raw<double>(45000.75), u"DateOnly"},
  };
  for (const Case& c : cases) {
    const int32_t f = Field(zvUtf8ToString(c.name), c.type);
    for (const bool noNull : {false, true})
      for (const bool ascending : {true, false})
        for (const TzvNullBehaviour nulls :
             {TzvNullBehaviour::nbTop, TzvNullBehaviour::nbFilterNull, TzvNullBehaviour::nbFilterNonNull}) {
          // Keys without NULL flags are tried with one NULL rule only.
          if (noNull && nulls != TzvNullBehaviour::nbTop) continue;
          TzvCompKeyDescriptor* key = Key(noNull);
          TzvKeyFieldDescriptor* kf = key->Add(f);
          kf->SetAscend(ascending);
          kf->SetNullBehaviour(nulls);
          if (*c.fieldEngine != 0) kf->SetKeyFieldEngine(c.fieldEngine);
          TzvBaseKeyEngine* e = Engine(key);
          const std::string what = std::string(c.name) + (noNull ? " no NULLs" : "") +
                                   (ascending ? " ascending" : " descending") + " nulls " +
                                   std::to_string(static_cast<int>(nulls));
          TzvBytes valued = Record();
          Set(valued, f, c.value);
          const TzvBytes nullRecord = Record();
          // The cast gives both list entries the same pointer type; without it the element type of
          // the list could not be deduced.
          for (const TzvBytes* record : {static_cast<const TzvBytes*>(&valued), &nullRecord}) {
            // A key without NULL flags cannot hold a NULL, so there the empty record counts as one
            // with a value, the zero bytes.
            const bool isNull = record == &nullRecord && !noNull;
            TzvBytes cleared(e->KeyLength());
            e->ClearKey(cleared.data());
            // A byte that BuildKey fails to write keeps the value 0xAB and shows up when the two
            // keys are compared.
            TzvBytes garbage(e->KeyLength(), 0xAB);
            const TzvResult fromCleared = e->BuildKey(record->data(), cleared.data(), 0, true);
            const TzvResult fromGarbage = e->BuildKey(record->data(), garbage.data(), 0, true);
            ASSERT_EQ(fromCleared, 0) << what;
            ASSERT_EQ(fromGarbage, 0) << what;
            EXPECT_EQ(garbage, cleared) << what << (isNull ? " NULL" : "");
            EXPECT_EQ(e->KeyContainsNulls(garbage.data()), isNull) << what;
            // The exact bytes can be spelled out only if the image is a plain copy of the field
            // and fills the key: for an Int32, four bytes and one flag byte make five. The other
            // keys are still checked against the one built over a cleared buffer.
            if (*c.fieldEngine == 0 && c.value.size() + (noNull ? 0 : 1) == garbage.size()) {
              TzvBytes expected;
              // One field uses bit 0 of the flag byte. It is clear for a value, giving 0xFE, and
              // set for NULL, giving 0xFF; the unused bits are set in both.
              if (!noNull) expected.push_back(isNull ? 0xFF : 0xFE);
              const TzvBytes image = record == &valued ? c.value : TzvBytes(c.value.size(), 0);
              expected.insert(expected.end(), image.begin(), image.end());
              EXPECT_EQ(garbage, expected) << what;
            }
            // The key filter's NULL rules, asked only when the filter is not ignored.
            TzvBytes filtered(e->KeyLength(), 0xAB);
            // One rule refuses NULLs and the other refuses values. A key without NULL flags
            // refuses neither record.
            const bool refused = (nulls == TzvNullBehaviour::nbFilterNull && isNull) ||
                                 (nulls == TzvNullBehaviour::nbFilterNonNull && !isNull && !noNull);
            EXPECT_EQ(e->BuildKey(record->data(), filtered.data(), 0, false), refused ? zvrcKeyFiltered : 0) << what;
            if (!refused) {
              EXPECT_EQ(filtered, cleared) << what;
            }
          }
          // Equal values make equal keys, and the order of a value against NULL is the record order.
          TzvBytes k1(e->KeyLength(), 0x11), k2(e->KeyLength(), 0x77);
          // The two buffers start with different bytes, so equal keys cannot come from equal
          // leftovers.
          ASSERT_EQ(e->BuildKey(valued.data(), k1.data(), 0, true), 0);
          ASSERT_EQ(e->BuildKey(valued.data(), k2.data(), 0, true), 0);
          EXPECT_EQ(e->CompareKey(k1.data(), k2.data()), 0) << what;
          TzvBytes kn(e->KeyLength(), 0x5A);
          ASSERT_EQ(e->BuildKey(nullRecord.data(), kn.data(), 0, true), 0);
          // The expected sign is not written out, because it changes with the direction and the
          // NULL rule; the record comparison supplies it.
          EXPECT_EQ(e->CompareKey(k1.data(), kn.data()), e->CompareRecord(valued.data(), nullRecord.data())) << what;
        }
  }
}

// CompareKey can be limited to the first fields of a key and to part of one more. A count with no
// partial length compares that many whole fields; with a partial length, the field after them is
// compared over that many characters, and later fields are left out.
TEST_F(CompKeys, LeadingParts) {
  const int32_t f0 = Field(u"F0", T::zvtShortString, 10);
  const int32_t f1 = Field(u"F1", T::zvtShortString, 10);
  const int32_t f2 = Field(u"F2", T::zvtShortString, 10);
  TzvCompKeyDescriptor* key = Key();
  key->Add(f0);
  key->Add(f1);
  key->Add(f2);
  TzvBaseKeyEngine* e = Engine(key);
  // Each pair differs in one place: field 0 after 3 characters, field 1 after 3, field 2 after 3.
  auto keyOf = [&](const char* a, const char* b, const char* c) {
    TzvBytes r = Record();
    Set(r, f0, Short(a, 10));
    Set(r, f1, Short(b, 10));
    Set(r, f2, Short(c, 10));
    return Build(e, r);
  };
  const TzvBytes base = keyOf("abcX", "defX", "ghiX");
  struct Case {
    const char* name;
    TzvBytes other;
    int32_t fieldCount, partialLen, expected;
  };
  // In the (1,3) row field 0 is compared whole and field 1 over "def", so Y and "zzz" are not
  // reached; a length of 4 reaches X against Y and gives -1. A count past the end means all
  // fields, or, with a partial length, that the last field is the cut one. So (5,2) compares "gh"
  // with "gh", and (5,3) compares 'i' with 'Y', where the lower case code is the larger.
  const std::vector<Case> cases = {
      {"(0,0) whole key", keyOf("abcX", "defX", "ghiY"), 0, 0, -1},
      {"(2,0) two fields", keyOf("abcX", "defX", "ghiY"), 2, 0, 0},
      {"(2,0) two fields differ", keyOf("abcX", "defY", "ghiX"), 2, 0, -1},
      {"(1,3) field 1 partly", keyOf("abcX", "defY", "zzz"), 1, 3, 0},
      {"(1,4) field 1 partly", keyOf("abcX", "defY", "zzz"), 1, 4, -1},
      {"(0,3) field 0 partly", keyOf("abcY", "zzz", "zzz"), 0, 3, 0},
      {"(5,0) all three", keyOf("abcX", "defX", "ghiY"), 5, 0, -1},
      {"(5,2) two whole, field 2 partly", keyOf("abcX", "defX", "ghY"), 5, 2, 0},
      {"(5,3) two whole, field 2 partly", keyOf("abcX", "defX", "ghY"), 5, 3, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(e->CompareKey(base.data(), c.other.data(), c.fieldCount, c.partialLen), c.expected) << c.name;
}

// A bound on the first characters of a collated text field does not follow the key order (its keys lie scattered);
// every other bound does: whole fields, byte-order text (case folded or not), parts of fields after whole ones only
// where the cut field is collated, and nil or unset bounds.
TEST_F(CompKeys, OnlyPartsOfCollatedTextBoundsLeaveTheKeyOrder) {
  const int32_t n = Field(u"N", T::zvtInt32);
  const int32_t s = Field(u"S", T::zvtShortString, 10);
  // Three keys over the same two fields: collated text after a number, the same text in folded
  // byte order, and collated text before the number. Between them the cut can fall on a collated
  // or an uncollated field, first or second.
  TzvCompKeyDescriptor* collated = Key();
  collated->Add(n);
  auto* text = static_cast<TzvTextKeyFieldDescriptor*>(collated->Add(s, &TzvTextKeyFieldDescriptor::zvClassInfo));
  text->AddLocaleDescriptor()->SetLocale(1033);
  text->SetIgnoreCase(true);
  TzvCompKeyDescriptor* folded = Key();
  folded->Add(n);
  static_cast<TzvTextKeyFieldDescriptor*>(folded->Add(s, &TzvTextKeyFieldDescriptor::zvClassInfo))->SetIgnoreCase(true);
  TzvCompKeyDescriptor* textFirst = Key();
  auto* first = static_cast<TzvTextKeyFieldDescriptor*>(textFirst->Add(s, &TzvTextKeyFieldDescriptor::zvClassInfo));
  first->AddLocaleDescriptor()->SetLocale(1033);
  textFirst->Add(n);
  TzvBaseKeyEngine* c = Engine(collated);
  TzvBaseKeyEngine* f = Engine(folded);
  TzvBaseKeyEngine* t = Engine(textFirst);
  TzvBytes key(c->KeyLength());
  struct Case {
    const char* name;
    TzvBaseKeyEngine* engine;
    int32_t fieldCount, partialLen;
    bool follows;
  };
  // What matters is the field in which the cut falls, not whether the key holds collated text
  // somewhere. With the text first, a count of 1 and a part puts the cut in the number, and the
  // order holds. A count of 5 in a key of two fields cuts the last field, so it fails just like a
  // count of 1.
  const Case cases[] = {
      {"collated: whole key", c, 0, 0, true},
      {"collated: the number whole", c, 1, 0, true},
      {"collated: the number, then part of the text", c, 1, 2, false},
      {"collated: a field count past the key, then a part", c, 5, 2, false},
      {"byte order, case folded: the number, then part of the text", f, 1, 2, true},
      {"collated text first: part of it", t, 0, 2, false},
      {"collated text first: the text whole", t, 1, 0, true},
      {"collated text first: the text whole, part of the number", t, 1, 2, true},
  };
  for (const Case& k : cases) {
    const TzvRangeInfo bound{key.data(), k.fieldCount, k.partialLen, false, true};
    EXPECT_EQ(zvBoundFollowsKeyOrder(k.engine, &bound), k.follows) << k.name;
    // The same bound with its last member false is not set, and so cannot leave the order even in
    // the rows where the set bound does.
    const TzvRangeInfo unset{key.data(), k.fieldCount, k.partialLen, false, false};
    EXPECT_TRUE(zvBoundFollowsKeyOrder(k.engine, &unset)) << k.name;
  }
  EXPECT_TRUE(zvBoundFollowsKeyOrder(c, nullptr));
  // What an index asks once: whether any bound on its keys can leave the order.
  EXPECT_TRUE(zvKeyOrderMayScatterParts(c));
  // The whole-engine answer is false for folded byte order: no choice of count and length there
  // cuts a collated field. The other two keys have at least one such bound.
  EXPECT_FALSE(zvKeyOrderMayScatterParts(f));
  EXPECT_TRUE(zvKeyOrderMayScatterParts(t));
}

// The inline forms the B*-tree engines compare single-field keys with answer what CompareKey answers, for every pair
// of keys (NULL included) and in both directions; what has no inline form stays generic.
TEST_F(CompKeys, InlineComparisonsAnswerAsCompareKey) {
  using F = TzvKeyCompareForm;
  // Stores the units followed by a zero unit, so an empty text still gives two bytes and stays
  // distinct from the empty vector that stands for NULL.
  auto wide = [](const std::u16string& aText) {
    TzvBytes b(aText.size() * 2 + 2, 0);
    std::memcpy(b.data(), aText.data(), aText.size() * 2);
    return b;
  };
  auto bytes = [](const std::string& aText) {
    TzvBytes b(aText.begin(), aText.end());
    b.push_back(0);
    return b;
  };
  const TzvBytes null; // a NULL field
  struct Case {
    const char* name;
    TzvFieldType type;
    int32_t units;
    F form;
    std::vector<TzvBytes> values;
  };
  // Values sit where a shortcut would go wrong. INT32_MIN against INT32_MAX overflows if compared
  // by subtraction. 1LL << 40 has 32 zero low bits, so cut to 32 bits it would equal 0. Among the
  // wide texts, 0xFF21 is a higher unit than 0xD83D although the surrogate pair starting with
  // 0xD83D is the higher code point, so ordering by unit and by code point differ.
  const std::vector<Case> cases = {
      {"Int32", T::zvtInt32, 0, F::kcfInt32,
       {null, Raw<int32_t>(INT32_MIN), Raw<int32_t>(-1), Raw<int32_t>(0), Raw<int32_t>(7), Raw<int32_t>(INT32_MAX)}},
      {"Date", T::zvtDate, 0, F::kcfInt32, {null, Raw<int32_t>(-3), Raw<int32_t>(5)}},
      {"Word32", T::zvtWord32, 0, F::kcfUInt32,
       {null, Raw<uint32_t>(0), Raw<uint32_t>(1), Raw<uint32_t>(0x80000000u), Raw<uint32_t>(0xFFFFFFFFu)}},
      {"Int64", T::zvtInt64, 0, F::kcfInt64,
       {null, Raw<int64_t>(INT64_MIN), Raw<int64_t>(-5), Raw<int64_t>(0), Raw<int64_t>(1LL << 40)}},
      {"Currency", T::zvtCurrency, 0, F::kcfInt64, {null, Raw<int64_t>(-50000), Raw<int64_t>(30000)}},
      {"WideString", T::zvtWideString, 6, F::kcfWideUnits,
       {null, wide(u""), wide(u"a"), wide(u"ab"), wide(u"abc"), wide(u"abd"), wide(u"B"), wide(u"abcdef"),
        wide(u"abcdeg"), wide(u"\xFF21"), wide(u"\xD83D\xDE00")}},
      // Texts longer than a word of four units: shared starts, ends inside and after a word, a difference in a
      // later word, units above 0x7FFF in every lane.
      {"WideString long", T::zvtWideString, 20, F::kcfWideUnits,
       {null, wide(u""), wide(u"Name"), wide(u"Name1"), wide(u"Name12"), wide(u"Name123"), wide(u"Name124"),
        wide(u"Name2"), wide(u"NameNameNameNameName"), wide(u"NameNameNameNameNamf"), wide(u"NameNameNa"),
        wide(u"\xFF21\xFF21\xFF21\xFF21\xFF21"), wide(u"\xFF21\xFF21\xFF21\xFF21\x0041"), wide(u"\x8000\x0001")}},
      // 8-bit texts: bytes above 0x7F (unsigned), shared starts ending inside and after a word of eight, a text
      // filling the field (no terminator in the key), differences in a later word.
      {"NullString", T::zvtNullString, 6, F::kcfNullBytes,
       {null, bytes(""), bytes("a"), bytes("ab"), bytes("abc"), bytes("abd"), bytes("B"), bytes("abcdef"),
        bytes("abcdeg"), bytes("\xE9"), bytes("\x7F\x80")}},
      {"NullString long", T::zvtNullString, 20, F::kcfNullBytes,
       {null, bytes(""), bytes("Name"), bytes("Name1"), bytes("Name12"), bytes("Name1234"), bytes("Name1235"),
        bytes("Name12345"), bytes("Name2"), bytes("NameNameNameNameName"), bytes("NameNameNameNameNamf"),
        bytes("NameNameNa"), bytes("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), bytes("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"),
        bytes("\x80\x01")}},
      {"Double (no inline form)", T::zvtDouble, 0, F::kcfGeneric, {null, Raw<double>(-1.0), Raw<double>(2.0)}},
  };
  // Partial lengths (characters): the text forms cut both sides there; the codes for "the length of one side"
  // stay with CompareKey.
  const int32_t partials[] = {1, 2, 3, 4, 5, 8, 9, 19, 20, 21, 2147483645, 2147483646};
  struct Variant {
    bool noNull, ascending;
    TzvNullBehaviour nulls;
  };
  // Both directions with and without NULL flags, and NULL placed first and last.
  const Variant variants[] = {{false, true, TzvNullBehaviour::nbTop},
                              {false, false, TzvNullBehaviour::nbTop},
                              {false, true, TzvNullBehaviour::nbBottom},
                              {false, false, TzvNullBehaviour::nbAsAscend},
                              {true, true, TzvNullBehaviour::nbTop},
                              {true, false, TzvNullBehaviour::nbTop}};
  for (const Case& c : cases) {
    const int32_t f = Field(zvUtf8ToString(c.name), c.type, c.units);
    for (const Variant& v : variants) {
      TzvCompKeyDescriptor* key = Key(v.noNull);
      TzvKeyFieldDescriptor* kf = key->Add(f);
      kf->SetAscend(v.ascending);
      kf->SetNullBehaviour(v.nulls);
      TzvBaseKeyEngine* e = Engine(key);
      const TzvKeyCompareShape& shape = e->CompareShape();
      const std::string what = std::string(c.name) + (v.noNull ? " no NULLs" : "") +
                               (v.ascending ? " ascending" : " descending") + " null behaviour " +
                               std::to_string(static_cast<int>(v.nulls));
      // Asserted first: with an unexpected form the comparisons below would exercise something
      // other than what the row is about.
      ASSERT_EQ(shape.Form, c.form) << what;
      if (c.form != F::kcfGeneric) {
        EXPECT_EQ(shape.Descending, !v.ascending) << what;
      }
      std::vector<TzvBytes> images;
      for (const TzvBytes& value : c.values) {
        // A NULL has no image of its own in a key without NULL flags, so that value is left out
        // there. Elsewhere the field is simply not set and stays NULL.
        if (value.empty() && v.noNull) continue;
        TzvBytes r = Record();
        if (!value.empty()) Set(r, f, value);
        images.push_back(Build(e, r));
      }
      EXPECT_EQ(shape.PartialCuts, c.form == F::kcfWideUnits || c.form == F::kcfNullBytes) << what;
      // The fallback used when a shape has no inline form. It offers the same two calls as an
      // inline source, Compare and ImageHasNull, and passes them to the engine, so code written
      // against a source works with either kind.
      struct TGeneric {
        TzvBaseKeyEngine* Engine;
        const void* Key;
        int32_t FieldCount = 0;
        int32_t PartialLen = 0;
        int32_t Compare(const uint8_t* aImage) const {
          return Engine->CompareKey(Key, aImage, FieldCount, PartialLen);
        }
        bool ImageHasNull(const uint8_t* aImage) const { return Engine->KeyContainsNulls(aImage); }
      };
      for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = 0; j < images.size(); ++j) {
          const TzvBytes& a = images[i];
          const TzvBytes& b = images[j];
          const TGeneric generic{e, a.data()};
          // The lambda takes its source as auto because the helper chooses the type from the
          // shape: an inline comparer holding the key, or the fallback passed in.
          const auto answers = zvWithInlineKey(shape, a.data(), generic, [&](const auto& aSource) {
            return std::pair<int32_t, bool>(aSource.Compare(b.data()), aSource.ImageHasNull(b.data()));
          });
          EXPECT_EQ(answers.first, e->CompareKey(a.data(), b.data())) << what << ": values " << i << " and " << j;
          EXPECT_EQ(answers.second, e->KeyContainsNulls(b.data())) << what << ": value " << j;
          for (const int32_t partial : partials)
            for (const int32_t fieldCount : {0, 1}) {
              // The key has a single field, so a count of 0 cuts that field and a count of 1
              // already points past it. The inline source is not told the count, so its one answer
              // has to fit both.
              const TGeneric cut{e, a.data(), fieldCount, partial};
              const int32_t answer = zvWithInlineKey(shape, a.data(), partial, cut, [&](const auto& aSource) {
                return aSource.Compare(b.data());
              });
              EXPECT_EQ(answer, e->CompareKey(a.data(), b.data(), fieldCount, partial))
                  << what << ": values " << i << " and " << j << ", " << partial << " characters of " << fieldCount
                  << " fields";
            }
        }
    }
  }
  // Two fields: generic.
  const int32_t a = Field(u"TwoA", T::zvtInt32);
  const int32_t b = Field(u"TwoB", T::zvtInt32);
  TzvCompKeyDescriptor* two = Key();
  two->Add(a);
  two->Add(b);
  EXPECT_EQ(Engine(two)->CompareShape().Form, F::kcfGeneric);
  // 8-bit text folded to upper case: generic.
  const int32_t folded = Field(u"FoldedText", T::zvtNullString, 5);
  TzvCompKeyDescriptor* foldedKey = Key();
  static_cast<TzvTextKeyFieldDescriptor*>(foldedKey->Add(folded, &TzvTextKeyFieldDescriptor::zvClassInfo))
      ->SetIgnoreCase(true);
  EXPECT_EQ(Engine(foldedKey)->CompareShape().Form, F::kcfGeneric);
  // Text in a locale's order: generic.
  const int32_t w = Field(u"LocaleText", T::zvtWideString, 5);
  TzvCompKeyDescriptor* localeKey = Key();
  localeKey->Add(w);
  // The switch must be on while the engine is created. It puts wide text in locale order without a
  // locale descriptor, and that order has no inline form.
  TzvDisable30900LocaleFixesScope old(true);
  EXPECT_EQ(Engine(localeKey)->CompareShape().Form, F::kcfGeneric);
}

// ---- values and the fields source ----------------------------------------------------------------------------------

TEST_F(CompKeys, ValuesNamesAndFilterView) {
  const int32_t n = Field(u"Num", T::zvtInt32);
  const int32_t s = Field(u"Name", T::zvtShortString, 10);
  TzvCompKeyDescriptor* one = Key();
  one->Add(n);
  TzvBaseKeyEngine* e1 = Engine(one);
  TzvBytes r = Record();
  // Num is left unset, so the keys below hold one NULL and one text with a quote in it.
  Set(r, s, Short("O'Neil", 10));
  const TzvBytes k1 = Build(e1, r);
  // -1 asks for the whole key rather than one of its fields.
  EXPECT_EQ(e1->KeyAsVariant(k1.data(), -1).size(), 1u) << "a plain value";
  EXPECT_TRUE(e1->KeyAsVariant(k1.data(), -1).front().IsNull());

  TzvCompKeyDescriptor* two = Key();
  two->Add(n);
  two->Add(s);
  TzvBaseKeyEngine* e2 = Engine(two);
  const TzvBytes k2 = Build(e2, r);
  // NULL is written as a bare word, and a quote inside a text is doubled, as in an SQL literal.
  EXPECT_EQ(e2->KeyAsString(k2.data()), u"NULL, 'O''Neil'");
  // Key fields are numbered from 0, so 2 is one past the end of this key and raises.
  EXPECT_EQ(zvRaisedBy([&] { e2->KeyAsVariant(k2.data(), 2); }).Code, zvrcInvalidDescriptorNumber);
  EXPECT_EQ(e2->GetFieldFromName(u"name"), 1);

  TzvFieldType type;
  int32_t size = 0;
  bool isNull = false;
  const void* value = nullptr;
  uint16_t codePage = 0;
  // The index says 0 but the name says Name, which is key field 1; the name wins. The value handed
  // out starts at the first character, after the length byte, and the length comes back in size.
  ASSERT_TRUE(e2->GetFieldForFilter(0, u"Name", k2.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(type, T::zvtShortString);
  EXPECT_EQ(size, 6) << "the length byte";
  EXPECT_EQ(std::memcmp(value, "O'Neil", 6), 0);
  // Without a name the index counts, and field 0 is the NULL number.
  ASSERT_TRUE(e2->GetFieldForFilter(0, u"", k2.data(), type, size, isNull, value, codePage));
  EXPECT_TRUE(isNull);
  // An index past the key gives false here, where KeyAsVariant raises for the same number.
  EXPECT_FALSE(e2->GetFieldForFilter(2, u"", k2.data(), type, size, isNull, value, codePage));
}

bool gRejectNames = true;
// Looks at neither of its arguments. The flag keeps its initial true in these tests, so the
// callback answers false and the filter refuses whatever it is asked about.
bool RejectAll(void*, const void*) {
  return !gRejectNames;
}

// A filter decides whether a record gets a key, not how it compares. A comparison that asked the
// filter would have no image for a refused record, so the record has to compare equal to its own
// key and to itself.
TEST_F(CompKeys, RecordComparisonsIgnoreTheKeyFilter) {
  const int32_t n = Field(u"Num", T::zvtInt32);
  TzvCompKeyDescriptor* key = Key();
  key->Add(n);
  key->SetFilter(new TzvCallbackFilterDescriptor(nullptr, &RejectAll));
  TzvBaseKeyEngine* e = Engine(key);
  TzvBytes r = Record();
  Set(r, n, Raw<int32_t>(9));
  TzvBytes k(e->KeyLength());
  EXPECT_EQ(e->BuildKey(r.data(), k.data(), 0, false), zvrcKeyFiltered);
  ASSERT_EQ(e->BuildKey(r.data(), k.data(), 0, true), 0);
  EXPECT_EQ(e->CompareKeyToRecord(k.data(), r.data(), 0), 0);
  EXPECT_EQ(e->CompareRecord(r.data(), r.data()), 0);
}

// A search key built from the bytes of its first key fields is the key BuildKey builds from a record holding those
// bytes with every other field NULL: byte for byte where every field is given, equal over the given fields where
// fewer are. Fields that are not the key's (another number, type or length), no field and too many are refused.
TEST_F(CompKeys, SearchKeysFromFieldBytesAreTheKeysOfTheirRecords) {
  const int32_t i32 = Field(u"I", T::zvtInt32);
  const int32_t i64 = Field(u"L", T::zvtInt64);
  const int32_t dbl = Field(u"D", T::zvtDouble);
  const int32_t txt = Field(u"S", T::zvtShortString, 10);
  const int32_t day = Field(u"T", T::zvtDateTime);
  struct Segment {
    int32_t Field;
    bool Ascending;
    const char16_t* FieldEngine;
    TzvBytes Value;
  };
  struct Case {
    const char* Name;
    bool NoNull;
    std::vector<Segment> Segments;
  };
  // The values make a mere copy or a narrowed number visible. -0.0 equals 0.0 as a number but
  // differs in its sign bit, which the comparison byte for byte notices. 4294967299 is 2^32 + 3,
  // so its lower half alone would read as 3. The DATETIME by day has 0 as its image, so its given
  // bytes cannot be copied.
  const std::vector<Case> cases = {
      {"INTEGER", false, {{i32, true, u"", Raw<int32_t>(-7)}}},
      {"INTEGER descending", false, {{i32, false, u"", Raw<int32_t>(-7)}}},
      {"INTEGER without NULLs", true, {{i32, true, u"", Raw<int32_t>(123456)}}},
      {"BIGINT descending without NULLs", true, {{i64, false, u"", Raw<int64_t>(-5000000000)}}},
      {"DOUBLE", false, {{dbl, true, u"", Raw<double>(-0.0)}}},
      {"DOUBLE descending", false, {{dbl, false, u"", Raw<double>(12.25)}}},
      {"DATETIME by day", false, {{day, true, u"DateOnly", Raw<double>(45000.75)}}},
      {"text", false, {{txt, true, u"", Short("abc", 10)}}},
      {"three fields",
       false,
       {{i64, true, u"", Raw<int64_t>(4294967299)},
        {dbl, false, u"", Raw<double>(-3.5)},
        {i32, true, u"", Raw<int32_t>(3)}}},
      {"three fields without NULLs",
       true,
       {{i32, false, u"", Raw<int32_t>(-1)}, {txt, true, u"", Short("xy", 10)}, {i64, false, u"", Raw<int64_t>(9)}}},
  };
  for (const Case& c : cases) {
    TzvCompKeyDescriptor* key = Key(c.NoNull);
    for (const Segment& s : c.Segments) {
      TzvKeyFieldDescriptor* kf = key->Add(s.Field);
      kf->SetAscend(s.Ascending);
      if (*s.FieldEngine != 0) kf->SetKeyFieldEngine(s.FieldEngine);
    }
    auto* e = static_cast<TzvCompKeyEngine*>(Engine(key));
    const auto n = static_cast<int32_t>(c.Segments.size());
    std::vector<TzvBytes> bytes;
    std::vector<TzvKeyFieldImage> images;
    for (const Segment& s : c.Segments) {
      bytes.push_back(s.Value);
      // The image states the field's full length, so the bytes behind it are filled up with zeros
      // to that length, as Set() does for records.
      bytes.back().resize(static_cast<size_t>(table.Fields->FieldDescriptor(s.Field)->Length()), 0);
    }
    for (size_t i = 0; i < c.Segments.size(); ++i) {
      const TzvFieldDescriptor* field = table.Fields->FieldDescriptor(c.Segments[i].Field);
      // An image holds a bare pointer into bytes, which therefore has to stay alive and unchanged
      // while the images are in use.
      images.push_back({c.Segments[i].Field, field->FieldType(), field->Length(), bytes[i].data()});
    }
    // Tries each leading part of the key, from the first field alone up to all of them. The record
    // used for comparison gets the same fields and keeps the others NULL.
    for (int32_t count = 1; count <= n; ++count) {
      const std::string what = std::string(c.Name) + ", " + std::to_string(count) + " of " + std::to_string(n);
      TzvBytes record = Record();
      for (int32_t i = 0; i < count; ++i)
        Set(record, c.Segments[static_cast<size_t>(i)].Field, bytes[static_cast<size_t>(i)]);
      const TzvBytes expected = Build(e, record);
      TzvBytes built(e->KeyLength(), 0xAB);
      ASSERT_TRUE(e->BuildSearchKey(images.data(), count, built.data())) << what;
      // Limited to the fields given, since nothing is promised about the bytes of the rest. Once
      // the key is complete, the check after this one demands identical bytes, with 0xAB in the
      // buffer to reveal what was not written.
      EXPECT_EQ(e->CompareKey(built.data(), expected.data(), count, 0), 0) << what;
      if (count == n) {
        EXPECT_EQ(built, expected) << what;
      }
    }
    // Refusals: what the key does not hold at that place.
    TzvBytes built(e->KeyLength());
    // A refusal is a plain false and not an error, for no fields at all as for one more than the
    // key has.
    EXPECT_FALSE(e->BuildSearchKey(images.data(), 0, built.data())) << c.Name;
    std::vector<TzvKeyFieldImage> more = images;
    more.push_back(images.front());
    EXPECT_FALSE(e->BuildSearchKey(more.data(), n + 1, built.data())) << c.Name;
    // Spoils one property of the last image at a time, leaving the others right, so each check is
    // needed by itself.
    for (int32_t wrong = 0; wrong < 3; ++wrong) {
      std::vector<TzvKeyFieldImage> changed = images;
      TzvKeyFieldImage& last = changed.back();
      if (wrong == 0) last.FieldNumber = last.FieldNumber == i32 ? i64 : i32;
      // An Int32 image is turned into an AutoInc one, which has the same four bytes, so comparing
      // lengths would not be enough to notice the change.
      if (wrong == 1) last.Type = last.Type == T::zvtInt32 ? T::zvtAutoInc : T::zvtInt32;
      if (wrong == 2) last.Length += 1;
      EXPECT_FALSE(e->BuildSearchKey(changed.data(), n, built.data())) << c.Name << " wrong " << wrong;
    }
  }
}

} // namespace
