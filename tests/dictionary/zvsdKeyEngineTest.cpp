/*
 * Checks how key engines are found for key descriptors, how they build, compare and present keys,
 * and how bookmark handlers built on them guard and order bookmarks. A test typically makes a
 * table, a descriptor on it and an engine from the descriptor, then feeds the engine raw byte
 * images made by the small helpers below. Declaration order matters: locals are destroyed in
 * reverse, so an engine goes before its descriptor and the descriptor before the table. Bookmark
 * tests share a fixture that keeps the same order by hand. One global flag steers the key filter
 * and has to be switched back after use.
 */
#include "zvsdKeyEngine.h"
#include "zvsdKeyInlineCompare.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "zvllConst.h"
#include "zvllExceptionData.h"
#include "zvsdKeyTestTable.h"
#include "zvsdTestRoot.h"

// A key descriptor class for which no engine is registered.
class TzvOrphanKeyDescriptor : public TzvRefKeyDescriptor {
public:
  ZV_CLASSINFO(TzvRegisterableClassInfo)
  using TzvRefKeyDescriptor::TzvRefKeyDescriptor;
};
// The lookup derives the engine name from the descriptor class: TzvOrphanKeyDescriptor turns up as
// TzvOrphanKeyEngine in the error texts checked below.
ZV_DEFINE_CLASSINFO(TzvOrphanKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvOrphanKeyDescriptor", &TzvRefKeyDescriptor::zvClassInfo));

namespace {

// Frees what the test made.
template <class T> struct TzvHeld {
  // The holder is the sole owner of the pointer. Copying a holder would free the same object
  // twice, so it is only constructed in place and lends the pointer through get().
  T* p;
  explicit TzvHeld(T* aValue) : p(aValue) {}
  ~TzvHeld() { zvFreeAndNil(p); }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

// Packs the four fields without padding at offsets 0, 8, 12 and 20, which gives 8 + 4 + 8 + 8 = 28
// bytes. A struct could be padded after the 4-byte field, hence the separate copies. Tests below
// rely on these offsets.
TzvBytes BlobCacheKey(int64_t aBlobNr, int32_t aFieldNo, int64_t aRefNr, int64_t aInsertLSN) {
  TzvBytes k(28);
  std::memcpy(k.data(), &aBlobNr, 8);
  std::memcpy(k.data() + 8, &aFieldNo, 4);
  std::memcpy(k.data() + 12, &aRefNr, 8);
  std::memcpy(k.data() + 20, &aInsertLSN, 8);
  return k;
}
// The bytes are in the machine's own order, so the image serves equally as a reference key, an
// Int64 key or a record holding that key.
TzvBytes Int64Bytes(int64_t aValue) {
  TzvBytes b(8);
  std::memcpy(b.data(), &aValue, 8);
  return b;
}

// TryCreateFor returns only a code; the text of the exception it caught is fetched here. Call it
// right after the failing call, before another converted exception can replace the text.
TzvString SlotMessage() {
  TzvResult code = 0;
  TzvString text;
  GetLastConvertedException(code, text);
  return text;
}

TEST(KeyEngineLookup, ADescriptorWithoutEngine) {
  TzvKeyTestTable table;
  TzvHeld<TzvOrphanKeyDescriptor> key(new TzvOrphanKeyDescriptor(&table));
  ZV_EXPECT_RAISES(TzvBaseKeyEngine::CreateFor(key.get()), zvrcSubEngineNotSupported,
                   u"Unknown Key engine: \"TzvOrphanKeyEngine\"");
  ZV_EXPECT_RAISES(TzvBaseKeyEngine::CheckValidBaseFromDescriptor(key.get()), zvrcSubEngineNotSupported,
                   u"TzvOrphanKeyEngine");
  // A non-null start value that is never dereferenced. It proves that a failed TryCreateFor sets
  // the pointer to null itself, instead of leaving it as it was.
  TzvBaseKeyEngine* engine = reinterpret_cast<TzvBaseKeyEngine*>(1);
  EXPECT_EQ(TzvBaseKeyEngine::TryCreateFor(key.get(), engine), zvrcSubEngineNotSupported);
  EXPECT_EQ(engine, nullptr);
  EXPECT_NE(SlotMessage().find(u"Unknown Key engine: \"TzvOrphanKeyEngine\""), TzvString::npos);
}

TEST(KeyEngineLookup, FixedKeysFindTheirEngines) {
  TzvKeyTestTable table;
  TzvHeld<TzvRefKeyDescriptor> ref(new TzvRefKeyDescriptor(&table));
  TzvHeld<TzvInt64KeyDescriptor> int64(new TzvInt64KeyDescriptor(&table));
  TzvHeld<TzvBlobCacheKeyDescriptor> cache(new TzvBlobCacheKeyDescriptor(&table));
  struct Case {
    TzvBaseKeyDescriptor* descriptor;
    const char16_t* engine;
    uint16_t length;
  };
  // The cases only borrow the descriptors; the holders above own them and outlive the loop.
  for (const Case& c : {Case{ref.get(), u"TzvRefKeyEngine", 8}, Case{int64.get(), u"TzvInt64KeyEngine", 8},
                        Case{cache.get(), u"TzvBlobCacheKeyEngine", 28}}) {
    TzvBaseKeyEngine* engine = nullptr;
    ASSERT_EQ(TzvBaseKeyEngine::TryCreateFor(c.descriptor, engine), 0);
    // Taken over only after the assertion, so from here on the engine is freed at the end of each
    // round, also when a later check fails.
    TzvHeld<TzvBaseKeyEngine> held(engine);
    EXPECT_EQ(engine->ClassName(), c.engine);
    EXPECT_EQ(engine->KeyLength(), c.length);
    // Fixed keys have no null fields, so the answer comes without a look at the key and a null
    // pointer is accepted.
    EXPECT_FALSE(engine->KeyContainsNulls(nullptr));
    EXPECT_FALSE(engine->BlobsSupported());
    EXPECT_EQ(engine->KeyToRecord(nullptr, nullptr), zvrcCapabilityNotSupported);
    TzvBaseKeyEngine::CheckValidBaseFromDescriptor(c.descriptor);
    // A pool key starts cleared.
    PzvKeyBuffer k = engine->AllocKey();
    EXPECT_EQ(TzvBytes(k, k + c.length), TzvBytes(c.length, 0));
    engine->FreeKey(k);
    // FreeKey takes the variable by reference and clears it, so the caller keeps no dangling
    // pointer.
    EXPECT_EQ(k, nullptr);
  }
  // The class-level check refuses a descriptor of another class.
  const TzvKeyEngineClassInfo& refClass = TzvRefKeyEngine::zvClassInfo;
  // The check is reached through the class info, without an engine object. An Int64 key is 8 bytes
  // long just like a reference key, so it is the descriptor's class that decides, not the length.
  EXPECT_THROW(refClass.keciCheckValidDescriptor(int64.get()), EInvalidCast);
}

// ---- orders --------------------------------------------------------------------------------------------------------

bool gRejectAll = false;
// Returning true accepts a record. Both arguments are ignored, which lets the test pass null
// records and steer the filter by the flag alone.
bool RejectingCallback(void*, const void*) {
  return !gRejectAll;
}

TEST(FixedKeys, ReferenceKeys) {
  TzvKeyTestTable table;
  TzvHeld<TzvRefKeyDescriptor> d(new TzvRefKeyDescriptor(&table));
  d->SetFilter(new TzvCallbackFilterDescriptor(nullptr, &RejectingCallback));
  TzvHeld<TzvBaseKeyEngine> e(TzvBaseKeyEngine::CreateFor(d.get()));
  ASSERT_NE(e->Filter(), nullptr);
  EXPECT_TRUE(e->Filter()->Active());
  const TzvBytes minus = Int64Bytes(-1), zero = Int64Bytes(0);
  // Read as unsigned, -1 would be the largest value and the result would be 1.
  EXPECT_EQ(e->CompareKey(minus.data(), zero.data()), -1) << "signed order";
  // The two extra arguments exceed the single field of this key and do not change the answer.
  EXPECT_EQ(e->CompareKey(zero.data(), minus.data(), 5, 5), 1);
  // The records are null because a reference key consists of the reference number alone: 3 against
  // 2 gives 1.
  EXPECT_EQ(e->CompareRecord(nullptr, 3, nullptr, 2), 1);

  uint8_t key[8];
  gRejectAll = true;
  // The last argument tells whether to ignore the filter. With false the rejecting callback yields
  // zvrcKeyFiltered; with true the same call succeeds and writes 42, which the following lines
  // read back.
  EXPECT_EQ(e->BuildKey(nullptr, key, 42, false), zvrcKeyFiltered);
  EXPECT_EQ(e->BuildKey(nullptr, key, 42, true), 0);
  EXPECT_EQ(e->KeyAsVariant(key, -1), (TzvKeyValues{TzvVariant(int64_t(42))}));
  // The key filter is ignored when a key is compared with a record.
  EXPECT_EQ(e->CompareKeyToRecord(key, nullptr, 42), 0);
  // The sign is seen from the key: 42 is below the record's 43, so -1. The flag still rejects
  // everything here, so it may be reset only after this line.
  EXPECT_EQ(e->CompareKeyToRecord(key, nullptr, 43, 0, 0), -1);
  gRejectAll = false;
  // Field numbers start at 0 and -1 asks for all fields, so 1 is already out of range for a key
  // with one field.
  EXPECT_EQ(zvRaisedBy([&] { e->KeyAsVariant(key, 1); }).Code, zvrcInvalidDescriptorNumber);
}

// The B*-tree engines compare reference keys inline: the inline form answers exactly as CompareKey.
TEST(FixedKeys, ReferenceKeysCompareInlineAsCompareKey) {
  TzvKeyTestTable table;
  TzvHeld<TzvRefKeyDescriptor> d(new TzvRefKeyDescriptor(&table));
  TzvHeld<TzvBaseKeyEngine> e(TzvBaseKeyEngine::CreateFor(d.get()));
  // Without this form the inline call below could fall back to the generic source, and CompareKey
  // would merely be compared with itself.
  ASSERT_EQ(e->CompareShape().Form, TzvKeyCompareForm::kcfInt64);
  // The values cover both ends, the sign change and a number using both 32-bit halves. INT64_MIN
  // and 0 have equal lower halves, so a comparison of those alone would wrongly report 0 for this
  // pair.
  const std::vector<TzvBytes> keys = {Int64Bytes(INT64_MIN), Int64Bytes(-1), Int64Bytes(0), Int64Bytes(1),
                                      Int64Bytes((int64_t(7) << 32) | 3), Int64Bytes(INT64_MAX)};
  // Fallback source for key shapes without an inline form. It offers Compare and ImageHasNull, and
  // the lambda below takes its source as auto, so it works with whichever source type it is
  // handed.
  struct TGeneric {
    TzvBaseKeyEngine* Engine;
    const void* Key;
    int32_t Compare(const uint8_t* aImage) const { return Engine->CompareKey(Key, aImage); }
    bool ImageHasNull(const uint8_t* aImage) const { return Engine->KeyContainsNulls(aImage); }
  };
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = 0; j < keys.size(); ++j) {
      const TGeneric generic{e.get(), keys[i].data()};
      const int32_t inlineAnswer = zvWithInlineKey(e->CompareShape(), keys[i].data(), generic,
                                                   [&](const auto& aSource) { return aSource.Compare(keys[j].data()); });
      EXPECT_EQ(inlineAnswer, e->CompareKey(keys[i].data(), keys[j].data())) << i << " against " << j;
      EXPECT_FALSE(e->KeyContainsNulls(keys[j].data()));
    }
}

TEST(FixedKeys, Int64AndBlobCacheKeys) {
  TzvKeyTestTable table;
  TzvHeld<TzvInt64KeyDescriptor> d64(new TzvInt64KeyDescriptor(&table));
  TzvHeld<TzvBaseKeyEngine> e64(TzvBaseKeyEngine::CreateFor(d64.get()));
  const TzvBytes r1 = Int64Bytes(-5), r2 = Int64Bytes(7);
  uint8_t key[8];
  // Here the key comes from the record, not from the reference number: the 0 passed is ignored and
  // the key holds 7.
  ASSERT_EQ(e64->BuildKey(r2.data(), key, 0, false), 0);
  EXPECT_EQ(e64->CompareKeyToRecord(key, r2.data(), 99), 0);
  EXPECT_EQ(e64->CompareKeyToRecord(key, r1.data(), 0, 1, 0), 1);
  EXPECT_EQ(e64->CompareRecord(r1.data(), r2.data()), -1);
  // The reference numbers 9 and 1 would give 1 if they counted; the record values -5 and 7 give
  // -1.
  EXPECT_EQ(e64->CompareRecord(r1.data(), 9, r2.data(), 1, 0, 0), -1) << "reference numbers are ignored";

  TzvHeld<TzvBlobCacheKeyDescriptor> dc(new TzvBlobCacheKeyDescriptor(&table));
  TzvHeld<TzvBaseKeyEngine> ec(TzvBaseKeyEngine::CreateFor(dc.get()));
  // a and b differ only in the third field, 7 against 8. c is lower in the first field and higher
  // in the second and third, which shows that the first difference decides.
  const TzvBytes a = BlobCacheKey(5, 2, 7, 9), b = BlobCacheKey(5, 2, 8, 9), c = BlobCacheKey(4, 9, 9, 9);
  struct Case {
    const TzvBytes* left;
    const TzvBytes* right;
    int32_t fields;
    int32_t expected;
  };
  // The number of fields limits the comparison, and 0 means all of them. a against b is equal over
  // 2 fields, but -1 over 3 or 0, because 7 is below 8. a against c over 1 field gives 1, as 5 is
  // above 4.
  for (const Case& t : {Case{&a, &b, 2, 0}, Case{&a, &b, 0, -1}, Case{&a, &b, 3, -1}, Case{&a, &c, 1, 1},
                        Case{&b, &a, 4, 1}, Case{&a, &a, 0, 0}}) {
    EXPECT_EQ(ec->CompareKey(t.left->data(), t.right->data(), t.fields, 0), t.expected) << t.fields;
    EXPECT_EQ(ec->CompareRecord(t.left->data(), 0, t.right->data(), 0, t.fields, 0), t.expected);
  }
  EXPECT_EQ(ec->CompareKey(a.data(), b.data()), -1);
  uint8_t cacheKey[28];
  ASSERT_EQ(ec->BuildKey(a.data(), cacheKey, 0, false), 0);
  EXPECT_EQ(TzvBytes(cacheKey, cacheKey + 28), a);
  EXPECT_EQ(ec->KeyAsVariant(a.data(), 3), (TzvKeyValues{TzvVariant(int64_t(9))}));
  // The variant keeps the type of the field: number 1 is the 4-byte field and comes back as int32,
  // while its neighbours are int64.
  EXPECT_EQ(ec->KeyAsVariant(a.data(), 1), (TzvKeyValues{TzvVariant(int32_t(2))}));
  EXPECT_EQ(ec->KeyAsVariant(a.data(), -1).size(), 4u);
  // A null key is no error here; the field is presented as null.
  EXPECT_TRUE(ec->KeyAsVariant(nullptr, 0).front().IsNull());
  EXPECT_EQ(zvRaisedBy([&] { ec->KeyAsVariant(a.data(), 4); }).Code, zvrcInvalidDescriptorNumber);
  EXPECT_EQ(ec->KeyAsString(a.data()), u"5, 2, 7, 9");
}

TEST(FixedKeys, FieldsSourceOfTheKeys) {
  TzvKeyTestTable table;
  TzvHeld<TzvRefKeyDescriptor> dr(new TzvRefKeyDescriptor(&table));
  TzvHeld<TzvBlobCacheKeyDescriptor> dc(new TzvBlobCacheKeyDescriptor(&table));
  TzvHeld<TzvBaseKeyEngine> ref(TzvBaseKeyEngine::CreateFor(dr.get()));
  TzvHeld<TzvBaseKeyEngine> cache(TzvBaseKeyEngine::CreateFor(dc.get()));
  const TzvBytes key = BlobCacheKey(5, 2, 7, 9);
  TzvFieldType type;
  // The start values differ from what the first call must deliver, so the checks after it prove
  // that size, null flag, value and code page were really written.
  int32_t size = -1;
  bool isNull = true;
  const void* value = nullptr;
  uint16_t codePage = 9;
  // A name decides instead of the number.
  ASSERT_TRUE(cache->GetFieldForFilter(0, u"refnr", key.data(), type, size, isNull, value, codePage));
  // The value points into the key itself, at the offset of the third field. It is valid only as
  // long as the key buffer lives.
  EXPECT_EQ(value, key.data() + 12);
  EXPECT_EQ(type, TzvFieldType::zvtInt64);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(codePage, 0);
  EXPECT_FALSE(isNull);
  // Names are matched without regard to case, and the number 3, beyond the single field of this
  // engine, does no harm because the name is found.
  ASSERT_TRUE(ref->GetFieldForFilter(3, u"REFNR", key.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(value, key.data());
  // The field is called InserLSN, so this spelling finds nothing. The valid number 0 is not used
  // as a substitute, and the value pointer is reset to null.
  EXPECT_FALSE(cache->GetFieldForFilter(0, u"InsertLSN", key.data(), type, size, isNull, value, codePage));
  EXPECT_EQ(value, nullptr);
  ASSERT_TRUE(cache->GetFieldForFilter(1, u"", nullptr, type, size, isNull, value, codePage));
  // With a null key the call still succeeds and reports the field's type; only the null flag tells
  // that there is no value.
  EXPECT_TRUE(isNull);
  EXPECT_EQ(type, TzvFieldType::zvtInt32);
  EXPECT_EQ(cache->GetFieldFromName(u"inserlsn"), 3);
  EXPECT_EQ(cache->GetFieldDescriptor(3)->GetFieldName(), u"InserLSN");
  EXPECT_EQ(cache->GetFieldDescriptor(4), nullptr);
  EXPECT_EQ(ref->GetFieldDescriptor(7)->GetFieldName(), u"RefNr") << "the single field whatever the number";
  EXPECT_EQ(ref->GetFieldCount(), 1);
  EXPECT_EQ(cache->GetFieldCount(), 4);
  EXPECT_EQ(cache->GetFieldAsVariant(key.data(), 2), TzvVariant(int64_t(7)));
}

// ---- presentation --------------------------------------------------------------------------------------------------

// A key engine whose values and field count the test sets.
class TzvValuesKeyEngine : public TzvRefKeyEngine {
public:
  using TzvRefKeyEngine::TzvRefKeyEngine;
  // The inherited KeyAsString and KeyAsExceptionData get their values from this override, so the
  // tests can feed them values a real reference key could not hold, or make them meet an
  // exception.
  TzvKeyValues KeyAsVariant(const void*, int32_t) override {
    if (Raise) throw EzvBaseException(zvrcInvalidParameter);
    return Values;
  }
  int32_t GetFieldCount() override { return Fields; }
  TzvKeyValues Values;
  int32_t Fields = 1;
  bool Raise = false;
  // Sets the inherited flag directly, which stands for changed sort tables without the need to
  // change any.
  void SetNLSChanged() { bkeNLSVersionChanged = true; }
};

TEST(KeyPresentation, TextsAndExceptionData) {
  TzvKeyTestTable table;
  TzvHeld<TzvRefKeyDescriptor> d(new TzvRefKeyDescriptor(&table));
  TzvHeld<TzvValuesKeyEngine> e(new TzvValuesKeyEngine(d.get()));
  struct Case {
    TzvKeyValues values;
    const char16_t* text;
  };
  const std::vector<Case> cases = {
      {{TzvVariant::Null(), TzvVariant(TzvString(u"O'Neil"))}, u"NULL, 'O''Neil'"},
      {{TzvVariant()}, u"EMPTY"},
      {{TzvVariant(int32_t(-3)), TzvVariant(true)}, u"-3, True"},
      {{TzvVariant(TzvBytes{1})}, u"[Error: "},
  };
  for (const Case& c : cases) {
    e->Values = c.values;
    // Only the start of the text is compared, since the error text for a byte value continues
    // after "[Error: ". Quotes inside a string are doubled, as 'O''Neil' shows.
    EXPECT_EQ(e->KeyAsString(nullptr).substr(0, TzvString(c.text).size()), c.text);
  }
  e->Raise = true;
  // The exception is swallowed and an empty text returned, so presenting a key cannot itself
  // raise.
  EXPECT_EQ(e->KeyAsString(nullptr), u"");

  // Exception data: a single value of an engine without key fields is "Field0"; nothing raises.
  e->Raise = false;
  e->Fields = 0;
  e->Values = {TzvVariant(int64_t(5))};
  auto data = zvNew<TzvExceptionDataContainer>(TzvString(u"Key"));
  e->KeyAsExceptionData(nullptr, data.Get());
  ASSERT_EQ(data->ValueCount(), 1);
  EXPECT_EQ(data->Values(0)->Name(), u"Field0");
  // Three values meet two fields. The first gets its name from the descriptor; the third has index
  // 2, beyond the field count, and is named Field2 after its index.
  e->Fields = 2;
  e->Values = {TzvVariant(int64_t(5)), TzvVariant(int64_t(6)), TzvVariant(int64_t(7))};
  auto three = zvNew<TzvExceptionDataContainer>(TzvString(u"Key"));
  e->KeyAsExceptionData(nullptr, three.Get());
  ASSERT_EQ(three->ValueCount(), 3);
  EXPECT_EQ(three->Values(0)->Name(), u"RefNr");
  EXPECT_EQ(three->Values(2)->Name(), u"Field2");
  e->Raise = true;
  e->KeyAsExceptionData(nullptr, data.Get());
  // The container still holds the one value added earlier: the raising call neither added to it
  // nor cleared it.
  EXPECT_EQ(data->ValueCount(), 1);
}

// ---- bookmarks -----------------------------------------------------------------------------------------------------

class Bookmarks : public ::testing::Test {
protected:
  void SetUp() override {
    descriptor = new TzvBlobCacheKeyDescriptor(&table);
    engine = TzvBaseKeyEngine::CreateFor(descriptor);
  }
  // The engine was created from the descriptor, so it is freed first.
  void TearDown() override {
    zvFreeAndNil(engine);
    zvFreeAndNil(descriptor);
  }
  // The handler determines the buffer size. A null aKey makes a bookmark without a key, as used
  // for the two ends and for the refusal tests.
  TzvBytes Make(const TzvBookmarkHandler& aHandler, TzvIndexPathPosition aPosition, TzvRefNr aRefNr,
                const TzvBytes* aKey) {
    TzvBytes b(aHandler.BookmarkSize());
    aHandler.MakeBookmark(b.data(), aPosition, aRefNr, aKey != nullptr ? aKey->data() : nullptr);
    return b;
  }
  TzvKeyTestTable table;
  TzvBlobCacheKeyDescriptor* descriptor = nullptr;
  TzvBaseKeyEngine* engine = nullptr;
};

TEST_F(Bookmarks, EveryChangedByteAndForeignBookmarkIsRefused) {
  TzvBookmarkHandler handler(3, engine);
  // 24 bytes of header, the size of a bookmark without key, plus the 28 bytes of the key.
  EXPECT_EQ(handler.BookmarkSize(), 52u);
  const TzvBytes key = BlobCacheKey(1, 2, 3, 4);
  const TzvBytes good = Make(handler, TzvIndexPathPosition::ippOnKey, 77, &key);
  EXPECT_EQ(handler.CheckBookmark(good.data(), 52), 0);
  // Flipping one bit always changes the byte, for example 3 to 19 at offset 4. The first four
  // bytes are not tried.
  for (size_t i = 4; i < good.size(); ++i) {
    TzvBytes bad = good;
    bad[i] ^= 0x10;
    EXPECT_EQ(handler.CheckBookmark(bad.data(), 52), zvrcBookmarksMismatch) << i;
  }
  EXPECT_EQ(handler.CheckBookmark(good.data(), 51), zvrcBookmarksMismatch);
  EXPECT_EQ(handler.CheckBookmark(nullptr, 52), zvrcBookmarksMismatch);
  TzvBookmarkHandler other(4, engine);
  EXPECT_EQ(other.CheckBookmark(good.data(), 52), zvrcBookmarksMismatch);
  // A wrong stored key length, even with a recomputed hash.
  TzvBytes length = good;
  // Offset 20 holds the stored key length, here 28. With the hash recomputed, the refusal can come
  // only from the length no longer matching the engine.
  length[20] = 27;
  TzvBookmarkHandler::UpdateHash(length.data());
  EXPECT_EQ(handler.CheckBookmark(length.data(), 52), zvrcBookmarksMismatch);
  // A changed index ID with the hash recomputed belongs to that index.
  TzvBytes moved = good;
  // Offset 4 holds the index ID. After changing 3 to 4 and recomputing the hash, the handler for
  // index 4 accepts what it refused above.
  moved[4] = 4;
  TzvBookmarkHandler::UpdateHash(moved.data());
  EXPECT_EQ(other.CheckBookmark(moved.data(), 52), 0);

  // Sequential bookmarks: only for a handler without key engine.
  ASSERT_NE(zvDefaultBookmarkHandler, nullptr);
  EXPECT_EQ(zvDefaultBookmarkHandler->BookmarkSize(), 24u);
  const TzvBytes sequential = Make(*zvDefaultBookmarkHandler, TzvIndexPathPosition::ippOnKey, 5, nullptr);
  EXPECT_EQ(zvDefaultBookmarkHandler->CheckBookmark(sequential.data(), 24), 0);
  EXPECT_EQ(zvDefaultBookmarkHandler->CheckBookmark(sequential.data(), 23), zvrcBookmarksMismatch);
  TzvBytes padded = sequential;
  // Padded to 52 bytes so that the size passed is the right one for the keyed handler; the refusal
  // must then come from the content.
  padded.resize(52);
  EXPECT_EQ(handler.CheckBookmark(padded.data(), 52), zvrcBookmarksMismatch);
  EXPECT_EQ(zvDefaultBookmarkHandler->CheckBookmark(good.data(), 52), zvrcBookmarksMismatch);
}

// Positions order first by the ends, then by key, then by reference number or the place before, on
// or after the key. CompareBookmarks returns an error code and delivers the order through its
// third argument.
TEST_F(Bookmarks, Ordering) {
  using P = TzvIndexPathPosition;
  TzvBookmarkHandler handler(3, engine);
  const TzvBytes k1 = BlobCacheKey(1, 0, 0, 0), k2 = BlobCacheKey(2, 0, 0, 0);
  const TzvBytes bof = Make(handler, P::ippBof, 0, nullptr), eof = Make(handler, P::ippEof, 0, nullptr);
  const TzvBytes onKey = Make(handler, P::ippOnKey, 5, &k1), after = Make(handler, P::ippOnCrackAfter, 5, &k1);
  // next has the lower reference number, 1 against 5, but the higher key, 2 against 1. It must
  // still sort after onKey, so the key outranks the reference number.
  const TzvBytes before = Make(handler, P::ippOnCrackBefore, 5, &k1), next = Make(handler, P::ippOnKey, 1, &k2);
  const TzvBytes sameKeyHigherRef = Make(handler, P::ippOnKey, 6, &k1), unknown = Make(handler, P::ippUnknown, 0, &k1);
  struct Case {
    const TzvBytes* a;
    const TzvBytes* b;
    int32_t expected;
  };
  for (const Case& c : {Case{&bof, &bof, 0}, Case{&bof, &onKey, -1}, Case{&bof, &eof, -1}, Case{&eof, &eof, 0},
                        Case{&eof, &onKey, 1}, Case{&onKey, &bof, 1}, Case{&onKey, &eof, -1},
                        Case{&onKey, &after, -1}, Case{&after, &onKey, 1}, Case{&before, &onKey, -1},
                        Case{&onKey, &before, 1}, Case{&after, &after, 0}, Case{&onKey, &next, -1},
                        Case{&onKey, &sameKeyHigherRef, -1}}) {
    // 9 is no possible order, so a call that reports success without writing a result is noticed.
    int32_t result = 9;
    EXPECT_EQ(handler.CompareBookmarks(c.a->data(), c.b->data(), result, 52), 0);
    EXPECT_EQ(result, c.expected) << (c.a - &bof) << " " << (c.b - &bof);
  }
  int32_t result = 0;
  EXPECT_EQ(handler.CompareBookmarks(unknown.data(), onKey.data(), result, 52), zvrcBookmarksMismatch);
  EXPECT_EQ(handler.CompareBookmarks(onKey.data(), unknown.data(), result, 52), zvrcBookmarksMismatch);
  // A position without a valid key cannot be compared by key.
  const TzvBytes noKey = Make(handler, P::ippOnKey, 5, nullptr);
  EXPECT_EQ(handler.CompareBookmarks(noKey.data(), onKey.data(), result, 52), zvrcBookmarksMismatch);

  TzvKeyValues values;
  EXPECT_EQ(handler.BookmarkAsVariant(bof.data(), 52, values), 0);
  // The beginning has no key, which is valid for this position and yields a null value, whereas
  // noKey below claims to be on a key and is refused.
  EXPECT_TRUE(values.front().IsNull());
  EXPECT_EQ(handler.BookmarkAsVariant(onKey.data(), 52, values), 0);
  EXPECT_EQ(values.size(), 4u);
  EXPECT_EQ(handler.BookmarkAsVariant(unknown.data(), 52, values), zvrcBookmarksMismatch);
  EXPECT_EQ(handler.BookmarkAsVariant(noKey.data(), 52, values), zvrcBookmarksMismatch);
  const TzvBytes sequential = Make(*zvDefaultBookmarkHandler, P::ippOnKey, 5, nullptr);
  EXPECT_EQ(zvDefaultBookmarkHandler->BookmarkAsVariant(sequential.data(), 24, values), 0);
  // A sequential bookmark has no key fields; its value is the reference number 5 itself.
  EXPECT_EQ(values, (TzvKeyValues{TzvVariant(int64_t(5))}));
}

TEST_F(Bookmarks, ChangedSortTablesRefuseTheComparison) {
  TzvHeld<TzvRefKeyDescriptor> d(new TzvRefKeyDescriptor(&table));
  TzvHeld<TzvValuesKeyEngine> changed(new TzvValuesKeyEngine(d.get()));
  changed->SetNLSChanged();
  TzvBookmarkHandler handler(1, changed.get());
  const TzvBytes k = Int64Bytes(1);
  TzvBytes a(handler.BookmarkSize()), b(handler.BookmarkSize());
  // Both bookmarks are well formed and share the key 1, so only the changed sort tables can cause
  // the refusal. Its code differs from zvrcBookmarksMismatch, which lets a caller tell the two
  // cases apart.
  handler.MakeBookmark(a.data(), TzvIndexPathPosition::ippOnKey, 1, k.data());
  handler.MakeBookmark(b.data(), TzvIndexPathPosition::ippOnKey, 2, k.data());
  int32_t result = 0;
  EXPECT_EQ(handler.CompareBookmarks(a.data(), b.data(), result, handler.BookmarkSize()), zvrcCapabilityNotSupported);
}

} // namespace
