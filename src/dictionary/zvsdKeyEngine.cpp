/*
 * Turns records into index keys, orders those keys and packs a key with a position into a hashed
 * bookmark. KeyEngineClass picks an engine class by the descriptor's class name; the engine then
 * takes its key length and optional filter from that descriptor. BuildKey fills a buffer from
 * AllocKey, CompareKey orders two such buffers, and the base record comparisons build scratch keys
 * and end in CompareKey. Fixed keys skip the scratch keys, as their values can be compared where
 * they lie. Bookmarks store key bytes behind a header, and their hash must be renewed after the
 * last change to either.
 */
#include "zvsdKeyEngine.h"

#include <cstring>

#include "zvllConst.h"
#include "zvllExceptionData.h"
#include "zvllUtils.h"

TzvClassRegistry* gKeyEngineRegistry = nullptr;
TzvBookmarkHandler* zvDefaultBookmarkHandler = nullptr;

namespace {

// One instance per concrete engine; its address in the class record serves as the virtual
// constructor that CreateFor calls.
template <class E> TzvBaseKeyEngine* CreateEngine(TzvBaseKeyDescriptor* aDescriptor) {
  return new E(aDescriptor);
}

// The fixed engines accept only their own descriptor class.
template <class D> void CheckOwnDescriptor(TzvBaseKeyDescriptor* aDescriptor) {
  // A descriptor derived from D passes too. A nil descriptor fails, since dynamic_cast of nil
  // gives nil.
  if (dynamic_cast<D*>(aDescriptor) == nullptr) throw EInvalidCast(u"Invalid class typecast");
}

// Copied with memcpy because the values need not be aligned: the BLOB cache key has 64-bit values
// at offsets 12 and 20.
inline int64_t KeyRd64(const void* p, size_t aAt = 0) noexcept {
  int64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + aAt, 8);
  return v;
}
inline int32_t KeyRd32(const void* p, size_t aAt) noexcept {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + aAt, 4);
  return v;
}
// Compares instead of subtracting: the difference of two distant 64-bit values, such as INT64_MIN
// and 1, would overflow and give the wrong sign.
template <class V> inline int32_t Sign(V a, V b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Equal ignoring the case of ASCII letters only.
bool SameTextAscii(std::u16string_view a, std::u16string_view b) noexcept {
  // Equal lengths also let the loop index both texts with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    // Adding 32 maps 'A' (65) to 'a' (97). Other characters must match exactly.
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

[[noreturn]] void RaiseInvalidField() {
  throw EzvBaseException(zvrcInvalidDescriptorNumber);
}

// Finds the engine class for a descriptor without creating an engine; shared by CreateFor,
// TryCreateFor and CheckValidBaseFromDescriptor. A nil descriptor raises zvrcInvalidParameter.
const TzvKeyEngineClassInfo* KeyEngineClass(TzvBaseKeyDescriptor* aDescriptor) {
  if (aDescriptor == nullptr) throw EzvBaseKeyEngineException(zvrcInvalidParameter);
  TzvClassRef cls = TzvBaseRegisterableEngine::FindEngineClassForDescriptor<EzvBaseKeyEngineException>(
      &TzvBaseKeyEngine::zvClassInfo, aDescriptor->ClassName(), u"Key");
  const auto* info = static_cast<const TzvKeyEngineClassInfo*>(cls);
  // The order of the two tests matters: keciCreate may be read only once the class is known to
  // belong to the key engine family. A class without a create function is abstract and refused
  // like a foreign one.
  if (!cls->InheritsFrom(&TzvBaseKeyEngine::zvClassInfo) || info->keciCreate == nullptr)
    throw EzvBaseKeyEngineException(zvrcSubEngineNotSupported, u"Unknown %s engine: \"%s\"",
                                    {std::u16string_view(u"Key"), cls->ClassName()});
  return info;
}

// The text of one key value.
TzvString ValueText(const TzvVariant& aValue) {
  // NULL and EMPTY stay unquoted, so they differ from the texts 'NULL' and 'EMPTY'.
  if (aValue.IsNull()) return u"NULL";
  if (aValue.IsEmpty()) return u"EMPTY";
  try {
    if (aValue.IsText()) {
      const TzvString text = aValue.ToString();
      // Quotes inside the text are doubled, so O'Neil becomes 'O''Neil' and the end of the value
      // stays recognizable in a list of values.
      TzvString quoted = u"'";
      for (char16_t c : text) {
        quoted += c;
        if (c == u'\'') quoted += c;
      }
      return quoted + u"'";
    }
    return aValue.ToString();
  } catch (const Exception& e) {
    // The error takes the place of the value, so one unreadable value does not cost KeyAsString
    // the other fields.
    return u"[Error: " + e.Message() + u"]";
  } catch (const std::exception& e) {
    return u"[Error: " + zvUtf8ToString(e.what()) + u"]";
  }
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBaseKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvBaseKeyEngine", &TzvBaseRegisterableEngine::zvClassInfo, nullptr, nullptr,
                     &gKeyEngineRegistry));
// Without a create function this class cannot be chosen as an engine; it only serves as a parent.
// The same holds for TzvRecordPrefixKeyEngine below.
ZV_DEFINE_CLASSINFO(TzvFixedKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvFixedKeyEngine", &TzvBaseKeyEngine::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvRefKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvRefKeyEngine", &TzvFixedKeyEngine::zvClassInfo, &CreateEngine<TzvRefKeyEngine>,
                     &CheckOwnDescriptor<TzvRefKeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvRecordPrefixKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvRecordPrefixKeyEngine", &TzvFixedKeyEngine::zvClassInfo, nullptr, nullptr));
ZV_DEFINE_CLASSINFO(TzvInt64KeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvInt64KeyEngine", &TzvRecordPrefixKeyEngine::zvClassInfo, &CreateEngine<TzvInt64KeyEngine>,
                     &CheckOwnDescriptor<TzvInt64KeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvBlobCacheKeyEngine, TzvKeyEngineClassInfo,
                    (u"TzvBlobCacheKeyEngine", &TzvRecordPrefixKeyEngine::zvClassInfo, &CreateEngine<TzvBlobCacheKeyEngine>,
                     &CheckOwnDescriptor<TzvBlobCacheKeyDescriptor>));

// ---- TzvBaseKeyEngine ----------------------------------------------------------------------------------------------

TzvBaseKeyEngine::TzvBaseKeyEngine(TzvBaseKeyDescriptor* aDescriptor) : bkeKeyDescriptor(aDescriptor) {
  const uint32_t length = aDescriptor != nullptr ? aDescriptor->KeyLen() : 0;
  // bkeKeyLength has 16 bits; a longer key would be cut silently by the cast that follows.
  if (length > 65535) throw ERangeError(u"Range check error");
  bkeKeyLength = static_cast<uint16_t>(length);
  // Asks for at least 1 byte, as the length is 0 without a descriptor.
  bkeMemoryPool = zvGetPool(bkeKeyLength > 0 ? bkeKeyLength : 1);
  if (aDescriptor != nullptr && aDescriptor->Filter() != nullptr) {
    TzvDictionaryItem* fields = nullptr;
    IzvFieldsSource* source = nullptr;
    // The filter reads record fields through the fields descriptor related to the key. When none
    // is found, source stays nil and is passed on as such.
    if (aDescriptor->FindRelatedDescriptorOfType(&TzvFieldsDescriptor::zvClassInfo, fields))
      source = dynamic_cast<TzvFieldsDescriptor*>(fields);
    // The filter engine belongs to this key engine, which frees it in its destructor. It is
    // switched on here so that FilterRejects can use it from the first BuildKey.
    bkeFilter = TzvBaseFilterEngine::CreateFor(aDescriptor->Filter(), source);
    bkeFilter->SetActive(true);
  }
}

TzvBaseKeyEngine::~TzvBaseKeyEngine() {
  zvFreeAndNil(bkeFilter);
}

TzvBaseKeyEngine* TzvBaseKeyEngine::CreateFor(TzvBaseKeyDescriptor* aDescriptor) {
  return KeyEngineClass(aDescriptor)->keciCreate(aDescriptor);
}

// Only a failed class lookup becomes a result code, with its message set. Exceptions from the
// engine's constructor still pass through, for example the ERangeError of a key longer than 65535
// bytes. aKeyEngine is nil unless creation succeeds.
TzvResult TzvBaseKeyEngine::TryCreateFor(TzvBaseKeyDescriptor* aDescriptor, TzvBaseKeyEngine*& aKeyEngine) {
  aKeyEngine = nullptr;
  const TzvKeyEngineClassInfo* cls = nullptr;
  try {
    cls = KeyEngineClass(aDescriptor);
  } catch (const EzvBaseException& e) {
    return zvSetMessage(e.ErrorCode(), e.Message());
  }
  aKeyEngine = cls->keciCreate(aDescriptor);
  return 0;
}

void TzvBaseKeyEngine::CheckValidBaseFromDescriptor(TzvBaseKeyDescriptor* aDescriptor) {
  const TzvKeyEngineClassInfo* cls = KeyEngineClass(aDescriptor);
  // The check is optional. The concrete fixed engines use it to insist on their own descriptor
  // class, and no engine has to be created for it.
  if (cls->keciCheckValidDescriptor != nullptr) cls->keciCheckValidDescriptor(aDescriptor);
}

void TzvBaseKeyEngine::WriteInfo(IzvExceptionDataContainer* aContainer) {
  TzvBaseRegisterableEngine::WriteInfo(aContainer);
  if (aContainer == nullptr) return;
  aContainer->AddIntegerValue(u"KeyLength", bkeKeyLength);
  TzvString fields;
  const int32_t count = GetFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    IzvFieldDescriptor* f = GetFieldDescriptor(i);
    // Fields without a descriptor are left out. The separator therefore depends on the text so far
    // and not on i, or a skipped first field would leave a leading comma.
    if (f == nullptr) continue;
    if (!fields.empty()) fields += u", ";
    fields += f->GetFieldName() + u"=" + zvFieldTypeName(f->GetFieldType());
  }
  aContainer->AddStringValue(u"Fields", fields);
  if (bkeFilter != nullptr) aContainer->AddObjectValue(u"Filter", bkeFilter);
}

// Gives the first value only: with aField -1, which asks KeyAsVariant for the whole key, that is
// the key's first field. An empty result becomes an empty variant.
TzvVariant TzvBaseKeyEngine::GetFieldAsVariant(const void* aBuffer, int32_t aField) {
  TzvKeyValues values = KeyAsVariant(aBuffer, aField);
  return values.empty() ? TzvVariant() : values.front();
}

PzvKeyBuffer TzvBaseKeyEngine::AllocKey() {
  auto* key = static_cast<PzvKeyBuffer>(bkeMemoryPool.Alloc());
  // Clears the block so that a new key does not start with bytes left by an earlier user of the
  // pool.
  ClearKey(key);
  return key;
}

void TzvBaseKeyEngine::FreeKey(PzvKeyBuffer& aKey) {
  PzvKeyBuffer key = aKey;
  // The caller's pointer is nil before the block returns to the pool, so it cannot be used for a
  // block that is handed out again.
  aKey = nullptr;
  bkeMemoryPool.DisposeDirect(key);
}

// Copies bkeKeyLength bytes whatever they hold; the two buffers must not overlap.
void TzvBaseKeyEngine::CopyKey(const void* aFrom, void* aTo) {
  std::memcpy(aTo, aFrom, bkeKeyLength);
}

TzvResult TzvBaseKeyEngine::KeyToRecord(const void*, void*) {
  return NotSupported(u"KeyToRecord");
}

bool TzvBaseKeyEngine::FilterRejects(const void* aRecord) {
  return bkeFilter != nullptr && !bkeFilter->MatchesBuffer(aRecord);
}

// Builds a temporary key for a record and passes it to aCompare. The int32_t result carries the
// comparison, so a failed BuildKey has to be raised as an exception.
template <class F> int32_t TzvBaseKeyEngine::WithScratchKey(const void* aRecord, TzvRefNr aRefNr, F&& aCompare) {
  PzvKeyBuffer scratch = AllocKey();
  // Returns the scratch key on each way out, also when BuildKey fails or aCompare throws.
  struct TzvGiveBack {
    TzvBaseKeyEngine* engine;
    PzvKeyBuffer& key;
    ~TzvGiveBack() { engine->FreeKey(key); }
  } giveBack{this, scratch};
  // The filter is ignored (last argument true): a record that the index leaves out must still be
  // comparable, and zvrcKeyFiltered would otherwise end in an exception.
  const TzvResult r = BuildKey(aRecord, scratch, aRefNr, true);
  if (r != 0) throw EzvBaseKeyEngineException(r);
  return aCompare(scratch);
}

int32_t TzvBaseKeyEngine::CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr,
                                             int32_t aFieldCount, int32_t aPartialLen) {
  return WithScratchKey(aRecord, aRefNr,
                        [&](PzvKeyBuffer aScratch) { return CompareKey(aKey, aScratch, aFieldCount, aPartialLen); });
}

int32_t TzvBaseKeyEngine::CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr aRefNr) {
  return WithScratchKey(aRecord, aRefNr, [&](PzvKeyBuffer aScratch) { return CompareKey(aKey, aScratch); });
}

int32_t TzvBaseKeyEngine::CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2,
                                        TzvRefNr aRefNr2, int32_t aFieldCount, int32_t aPartialLen) {
  // The calls are nested because both keys must exist at once; each holds its own pool block until
  // the comparison is done.
  return WithScratchKey(aRecord1, aRefNr1, [&](PzvKeyBuffer aKey1) {
    return WithScratchKey(aRecord2, aRefNr2,
                          [&](PzvKeyBuffer aKey2) { return CompareKey(aKey1, aKey2, aFieldCount, aPartialLen); });
  });
}

int32_t TzvBaseKeyEngine::CompareRecord(const void* aRecord1, TzvRefNr aRefNr1, const void* aRecord2,
                                        TzvRefNr aRefNr2) {
  // Zero for both limits asks for the whole key; TzvBlobCacheKeyEngine::CompareKey, for one, reads
  // 0 fields as all four.
  return CompareRecord(aRecord1, aRefNr1, aRecord2, aRefNr2, 0, 0);
}

int32_t TzvBaseKeyEngine::CompareRecord(const void* aRecord1, const void* aRecord2) {
  // Both records get reference number 0, so a reference number cannot tell them apart here.
  return CompareRecord(aRecord1, 0, aRecord2, 0);
}

// Joins the values in key order, for example 42, 'abc', NULL. A key that cannot be read gives an
// empty text instead of an exception.
TzvString TzvBaseKeyEngine::KeyAsString(const void* aKey) {
  try {
    const TzvKeyValues values = KeyAsVariant(aKey, -1);
    TzvString out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += u", ";
      out += ValueText(values[i]);
    }
    return out;
  } catch (...) {
    return TzvString();
  }
}

void TzvBaseKeyEngine::KeyAsExceptionData(const void* aKey, IzvExceptionDataContainer* aContainer) {
  if (aContainer == nullptr) return;
  try {
    const TzvKeyValues values = KeyAsVariant(aKey, -1);
    const int32_t fieldCount = MaxFieldCount();
    for (size_t i = 0; i < values.size(); ++i) {
      const auto index = static_cast<int32_t>(i);
      // Values beyond MaxFieldCount, or without a descriptor, are named by their index: the value
      // at index 4 becomes Field4.
      IzvFieldDescriptor* f = index < fieldCount ? GetFieldDescriptor(index) : nullptr;
      const TzvString name = f != nullptr ? f->GetFieldName() : u"Field" + zvIntToStr(int64_t(index));
      aContainer->AddVariantValue(name, values[i]);
    }
  } catch (...) {
    // A violation is reported with whatever data was added.
  }
}

// ---- fixed keys ----------------------------------------------------------------------------------------------------

TzvFixedKeyEngine::TzvFixedKeyEngine(TzvBaseKeyDescriptor* aDescriptor, TzvFixedKeyField* aFields,
                                     int32_t aFieldCount, bool aAnyNumberGivesField0)
    : TzvBaseKeyEngine(aDescriptor), fkeFields(aFields), fkeFieldCount(aFieldCount),
      fkeAnyNumberGivesField0(aAnyNumberGivesField0) {}

// Ignores the case of ASCII letters and returns -1 for an unknown name, which GetFieldForFilter
// then refuses through its range check.
int32_t TzvFixedKeyEngine::GetFieldFromName(const TzvString& aFieldName) {
  for (int32_t i = 0; i < fkeFieldCount; ++i)
    if (SameTextAscii(aFieldName, fkeFields[i].fkfName)) return i;
  return -1;
}

bool TzvFixedKeyEngine::GetFieldForFilter(int32_t aField, const TzvString& aName, const void* aData,
                                          TzvFieldType& aType, int32_t& aSize, bool& aIsNull, const void*& aValue,
                                          uint16_t& aCodePage) {
  // A name takes precedence over the number. On false only aValue has been set (to nil); the other
  // results keep what the caller had in them.
  const int32_t field = aName.empty() ? aField : GetFieldFromName(aName);
  aValue = nullptr;
  if (field < 0 || field >= fkeFieldCount) return false;
  aType = fkeFields[field].fkfType;
  aSize = 0;
  aCodePage = 0;
  // Without data the call still succeeds and tells the type, with the value reported as NULL. With
  // data, aValue points into the caller's buffer, so it lasts no longer than that buffer.
  aIsNull = aData == nullptr;
  aValue = aData != nullptr ? static_cast<const uint8_t*>(aData) + fkeFields[field].fkfOffset : nullptr;
  return true;
}

IzvFieldDescriptor* TzvFixedKeyEngine::GetFieldDescriptor(int32_t aIndex) {
  // The engines with one field pass true here and answer any index, even -1, with field 0. Loops
  // must therefore stop at the field count and not wait for nil.
  if (fkeAnyNumberGivesField0) return &fkeFields[0];
  return aIndex >= 0 && aIndex < fkeFieldCount ? &fkeFields[aIndex] : nullptr;
}

void TzvFixedKeyEngine::ClearKey(PzvKeyBuffer aKey) {
  std::memset(aKey, 0, bkeKeyLength);
}

// -- reference numbers --

TzvRefKeyEngine::TzvRefKeyEngine(TzvBaseKeyDescriptor* aDescriptor)
    : TzvFixedKeyEngine(aDescriptor, &rkeField, 1, true) {
  bkeKeyLength = 8;
  // CompareKey is the signed order of the 8-byte value at the key's start: the B*-tree engines compare it inline.
  bkeCompareShape.Form = TzvKeyCompareForm::kcfInt64;
}

TzvResult TzvRefKeyEngine::BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr aRefNr, bool aIgnoreFilter) {
  // A filtered record leaves aKey untouched. The record serves the filter alone: with
  // aIgnoreFilter set it is not read, since the key is just the reference number.
  if (!aIgnoreFilter && FilterRejects(aRecord)) return zvrcKeyFiltered;
  std::memcpy(aKey, &aRefNr, 8);
  return 0;
}

int32_t TzvRefKeyEngine::CompareKey(const void* aKey1, const void* aKey2, int32_t, int32_t) {
  // The key is a single value, so a field count or partial length has nothing to shorten.
  return Sign(KeyRd64(aKey1), KeyRd64(aKey2));
}

int32_t TzvRefKeyEngine::CompareKey(const void* aKey1, const void* aKey2) {
  return Sign(KeyRd64(aKey1), KeyRd64(aKey2));
}

int32_t TzvRefKeyEngine::CompareRecord(const void*, TzvRefNr aRefNr1, const void*, TzvRefNr aRefNr2, int32_t,
                                       int32_t) {
  // The reference numbers are the keys themselves, so neither the records nor scratch keys are
  // needed.
  return Sign(aRefNr1, aRefNr2);
}

int32_t TzvRefKeyEngine::CompareRecord(const void*, TzvRefNr aRefNr1, const void*, TzvRefNr aRefNr2) {
  return Sign(aRefNr1, aRefNr2);
}

TzvKeyValues TzvRefKeyEngine::KeyAsVariant(const void* aKey, int32_t aField) {
  // Field 0 and -1 (all fields) mean the same for a key with one field. A nil key gives one NULL
  // value.
  if (aField < -1 || aField > 0) RaiseInvalidField();
  if (aKey == nullptr) return {TzvVariant::Null()};
  return {TzvVariant(KeyRd64(aKey))};
}

// -- keys that are the record's first bytes --

TzvResult TzvRecordPrefixKeyEngine::BuildKey(const void* aRecord, PzvKeyBuffer aKey, TzvRefNr, bool) {
  // The record must have at least bkeKeyLength readable bytes: 8 for the 64-bit key, 28 for the
  // BLOB cache key.
  std::memcpy(aKey, aRecord, bkeKeyLength);
  return 0;
}
int32_t TzvRecordPrefixKeyEngine::CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr,
                                                     int32_t aFieldCount, int32_t aPartialLen) {
  // The record starts with its own key, so its pointer can be passed as a key directly. The other
  // comparisons of this class rely on the same layout and avoid the base class's scratch keys.
  return CompareKey(aKey, aRecord, aFieldCount, aPartialLen);
}
int32_t TzvRecordPrefixKeyEngine::CompareKeyToRecord(const void* aKey, const void* aRecord, TzvRefNr) {
  return CompareKey(aKey, aRecord, 0, 0);
}
int32_t TzvRecordPrefixKeyEngine::CompareRecord(const void* aRecord1, TzvRefNr, const void* aRecord2, TzvRefNr,
                                                int32_t aFieldCount, int32_t aPartialLen) {
  return CompareKey(aRecord1, aRecord2, aFieldCount, aPartialLen);
}
int32_t TzvRecordPrefixKeyEngine::CompareRecord(const void* aRecord1, TzvRefNr, const void* aRecord2, TzvRefNr) {
  return CompareKey(aRecord1, aRecord2, 0, 0);
}
int32_t TzvRecordPrefixKeyEngine::CompareRecord(const void* aRecord1, const void* aRecord2) {
  return CompareKey(aRecord1, aRecord2, 0, 0);
}

// -- 64-bit values --

TzvInt64KeyEngine::TzvInt64KeyEngine(TzvBaseKeyDescriptor* aDescriptor)
    : TzvRecordPrefixKeyEngine(aDescriptor, &ikeField, 1, true) {
  bkeKeyLength = 8;
}

int32_t TzvInt64KeyEngine::CompareKey(const void* aKey1, const void* aKey2, int32_t, int32_t) {
  // The order is signed: -1 sorts before 0, though its bytes are all 0xFF.
  return Sign(KeyRd64(aKey1), KeyRd64(aKey2));
}

TzvKeyValues TzvInt64KeyEngine::KeyAsVariant(const void* aKey, int32_t aField) {
  if (aField < -1 || aField > 0) RaiseInvalidField();
  if (aKey == nullptr) return {TzvVariant::Null()};
  return {TzvVariant(KeyRd64(aKey))};
}

// -- BLOB cache --

TzvBlobCacheKeyEngine::TzvBlobCacheKeyEngine(TzvBaseKeyDescriptor* aDescriptor)
    : TzvRecordPrefixKeyEngine(aDescriptor, bckeFields, 4, false) {
  // 8 + 4 + 8 + 8 bytes for the four fields, which start at offsets 0, 8, 12 and 20 without
  // padding. CompareKey and KeyAsVariant use the same offsets, so a layout change must reach all
  // of them.
  bkeKeyLength = 28;
}

int32_t TzvBlobCacheKeyEngine::CompareKey(const void* aKey1, const void* aKey2, int32_t aFieldCount, int32_t) {
  // Fields are compared in key order until one differs or the requested number is reached. With
  // aFieldCount 2 only the first 12 bytes count, so keys that differ from offset 12 on are equal;
  // 0 means all four.
  const int32_t fields = aFieldCount == 0 ? 4 : aFieldCount;
  int32_t c = Sign(KeyRd64(aKey1, 0), KeyRd64(aKey2, 0));
  if (c != 0 || fields < 2) return c;
  c = Sign(KeyRd32(aKey1, 8), KeyRd32(aKey2, 8));
  if (c != 0 || fields < 3) return c;
  c = Sign(KeyRd64(aKey1, 12), KeyRd64(aKey2, 12));
  if (c != 0 || fields < 4) return c;
  return Sign(KeyRd64(aKey1, 20), KeyRd64(aKey2, 20));
}

TzvKeyValues TzvBlobCacheKeyEngine::KeyAsVariant(const void* aKey, int32_t aField) {
  if (aField < -1 || aField > 3) RaiseInvalidField();
  // A nil key gives a single NULL, even when all four fields were asked for.
  if (aKey == nullptr) return {TzvVariant::Null()};
  auto field = [aKey](int32_t aIndex) {
    // Field 1 is the one 32-bit value; the others are 64 bits wide. Index 2, for example, reads 8
    // bytes at offset 12.
    return aIndex == 1 ? TzvVariant(KeyRd32(aKey, 8)) : TzvVariant(KeyRd64(aKey, aIndex == 0 ? 0 : (aIndex == 2 ? 12 : 20)));
  };
  TzvKeyValues values;
  if (aField >= 0) {
    values.push_back(field(aField));
    return values;
  }
  values.reserve(4);
  for (int32_t i = 0; i < 4; ++i)
    values.push_back(field(i));
  return values;
}

// ---- bookmarks -----------------------------------------------------------------------------------------------------

namespace {

// Header offsets.
constexpr size_t cBmHash = 0, cBmIndexID = 4, cBmPosition = 8, cBmKeyValid = 9, cBmDeleted = 10, cBmRefNr = 12,
                 cBmKeyLength = 20;

uint32_t BookmarkHash(const uint8_t* aBookmark, int32_t aKeyLength) noexcept {
  // Starts behind the hash itself, which cannot cover its own bytes, and ends with the key. For an
  // 8-byte key that is 28 bytes, offsets 4 to 31.
  return zvCalcELFHash(aBookmark + 4, static_cast<size_t>(aKeyLength) + 20);
}

} // namespace

uint32_t TzvBookmarkHandler::BookmarkSize() const noexcept {
  // Without a key engine a bookmark is the header alone.
  return zvcBookmarkHeaderSize + (bmhKeyEngine != nullptr ? bmhKeyEngine->KeyLength() : 0);
}

TzvResult TzvBookmarkHandler::CheckBookmark(const void* aBookmark, uint32_t aSize) const {
  // The size is tested first, because the reads below go as far as the end of the key.
  if (aBookmark == nullptr || aSize < BookmarkSize()) return zvrcBookmarksMismatch;
  const auto* b = static_cast<const uint8_t*>(aBookmark);
  const int32_t indexID = KeyRd32(b, cBmIndexID);
  const int32_t keyLength = bmhKeyEngine != nullptr ? bmhKeyEngine->KeyLength() : 0;
  // A bookmark made without a key engine carries index ID -1, so it does not match an index, nor
  // an index bookmark a handler without one.
  if (indexID != (bmhKeyEngine != nullptr ? bmhIndexID : -1)) return zvrcBookmarksMismatch;
  // Must come before the hash: the stored length has to equal the engine's, which the size test
  // has covered.
  if (KeyRd32(b, cBmKeyLength) != keyLength) return zvrcBookmarksMismatch;
  uint32_t hash;
  std::memcpy(&hash, b + cBmHash, 4);
  if (hash != BookmarkHash(b, keyLength)) return zvrcBookmarksMismatch;
  return 0;
}

TzvResult TzvBookmarkHandler::CompareBookmarks(const void* aBookmark1, const void* aBookmark2, int32_t& aCompResult,
                                               uint32_t aSize) const {
  using P = TzvIndexPathPosition;
  aCompResult = 0;
  // aCompResult stays 0 on failure, which looks like equality; callers must test the returned code
  // first.
  if (TzvResult r = CheckBookmark(aBookmark1, aSize); r != 0) return r;
  if (TzvResult r = CheckBookmark(aBookmark2, aSize); r != 0) return r;
  const auto* b1 = static_cast<const uint8_t*>(aBookmark1);
  const auto* b2 = static_cast<const uint8_t*>(aBookmark2);
  const auto p1 = static_cast<P>(b1[cBmPosition]);
  const auto p2 = static_cast<P>(b2[cBmPosition]);
  switch (p1) {
  case P::ippUnknown:
    return zvrcBookmarksMismatch;
  case P::ippBof:
    // The beginning lies before all other positions and the end behind them; two beginnings, or
    // two ends, are equal. Neither needs a key.
    aCompResult = p2 == P::ippBof ? 0 : -1;
    return 0;
  case P::ippEof:
    aCompResult = p2 == P::ippEof ? 0 : 1;
    return 0;
  default:
    break;
  }
  switch (p2) {
  case P::ippUnknown:
    return zvrcBookmarksMismatch;
  case P::ippBof:
    // The first bookmark is known to stand at a record or beside one here, so it comes after the
    // beginning and before the end.
    aCompResult = 1;
    return 0;
  case P::ippEof:
    aCompResult = -1;
    return 0;
  default:
    break;
  }
  int32_t c = 0;
  if (bmhKeyEngine != nullptr) {
    if (b1[cBmKeyValid] == 0 || b2[cBmKeyValid] == 0) return zvrcBookmarksMismatch;
    // Asked before CompareKey runs: after such a change the stored keys are not compared at all.
    if (bmhKeyEngine->NLSVersionChanged()) return zvrcCapabilityNotSupported;
    c = bmhKeyEngine->CompareKey(b1 + zvcBookmarkHeaderSize, b2 + zvcBookmarkHeaderSize);
  }
  // Equal keys are ordered by reference number. Without a key engine c is still 0, so the
  // reference number alone decides.
  if (c == 0) c = Sign(KeyRd64(b1, cBmRefNr), KeyRd64(b2, cBmRefNr));
  if (c == 0) {
    // At the same record, the crack before it sorts first, then the record itself, then the crack
    // after it. The crack before against the record gives -1, the crack after against the record
    // gives 1.
    if (p1 == P::ippOnCrackBefore)
      c = p2 == P::ippOnCrackBefore ? 0 : -1;
    else if (p1 == P::ippOnCrackAfter)
      c = p2 == P::ippOnCrackAfter ? 0 : 1;
    else
      c = p2 == P::ippOnCrackBefore ? 1 : (p2 == P::ippOnCrackAfter ? -1 : 0);
  }
  aCompResult = c;
  return 0;
}

TzvResult TzvBookmarkHandler::BookmarkAsVariant(const void* aBookmark, uint32_t aSize, TzvKeyValues& aValues) const {
  using P = TzvIndexPathPosition;
  aValues.clear();
  if (TzvResult r = CheckBookmark(aBookmark, aSize); r != 0) return r;
  const auto* b = static_cast<const uint8_t*>(aBookmark);
  const auto position = static_cast<P>(b[cBmPosition]);
  if (position == P::ippUnknown) return zvrcBookmarksMismatch;
  if (position == P::ippBof || position == P::ippEof) {
    // Beginning and end have no key, so one NULL stands for them.
    aValues.push_back(TzvVariant::Null());
    return 0;
  }
  if (bmhKeyEngine == nullptr) {
    // Without a key engine the reference number is what identifies the place.
    aValues.push_back(TzvVariant(KeyRd64(b, cBmRefNr)));
    return 0;
  }
  if (b[cBmKeyValid] == 0) return zvrcBookmarksMismatch;
  aValues = bmhKeyEngine->KeyAsVariant(b + zvcBookmarkHeaderSize, -1);
  return 0;
}

void TzvBookmarkHandler::MakeBookmark(void* aBookmark, TzvIndexPathPosition aPosition, TzvRefNr aRefNr,
                                      const void* aKey, bool aDeleted) const {
  auto* b = static_cast<uint8_t*>(aBookmark);
  // aBookmark must have room for BookmarkSize() bytes. Clearing the header gives the unused byte
  // at offset 11 a fixed value; it is part of the hash.
  std::memset(b, 0, zvcBookmarkHeaderSize);
  const int32_t indexID = bmhKeyEngine != nullptr ? bmhIndexID : -1;
  const int32_t keyLength = bmhKeyEngine != nullptr ? bmhKeyEngine->KeyLength() : 0;
  std::memcpy(b + cBmIndexID, &indexID, 4);
  b[cBmPosition] = static_cast<uint8_t>(aPosition);
  // The key counts as valid only if there is both a key and an engine to read it. Comparing and
  // BookmarkAsVariant refuse index bookmarks without this mark, except at the beginning and end.
  b[cBmKeyValid] = aKey != nullptr && bmhKeyEngine != nullptr ? 1 : 0;
  b[cBmDeleted] = aDeleted ? 1 : 0;
  std::memcpy(b + cBmRefNr, &aRefNr, 8);
  std::memcpy(b + cBmKeyLength, &keyLength, 4);
  if (bmhKeyEngine != nullptr) {
    // The key area is filled even without a key, since the hash runs over it and would otherwise
    // depend on leftover bytes.
    if (aKey != nullptr)
      bmhKeyEngine->CopyKey(aKey, b + zvcBookmarkHeaderSize);
    else
      bmhKeyEngine->ClearKey(b + zvcBookmarkHeaderSize);
  }
  // Has to be last, as the hash covers what was written above.
  UpdateHash(b);
}

// Call this after changing any part of a bookmark, or CheckBookmark will refuse it. The key length
// comes from the bookmark itself, not from the key engine.
void TzvBookmarkHandler::UpdateHash(void* aBookmark) noexcept {
  auto* b = static_cast<uint8_t*>(aBookmark);
  int32_t keyLength = KeyRd32(b, cBmKeyLength);
  // A negative length would turn into a huge size_t in the hash call. Taken as 0, it leaves only
  // offsets 4 to 23 to be hashed.
  if (keyLength < 0) keyLength = 0;
  const uint32_t hash = BookmarkHash(b, keyLength);
  std::memcpy(b + cBmHash, &hash, 4);
}
