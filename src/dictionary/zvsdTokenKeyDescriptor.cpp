/*
 * Describes the two kinds of full-text token key: each descriptor derives a key length from its
 * token size and one option, compares itself with another, and streams its settings behind those
 * of the base class. Setters go through the read-only check before they change a field, while
 * LoadFromReader assigns the fields directly. Both paths hold the token size to 0 ..
 * zvcMaxTokenKeyUnits, which GetKeyLen relies on. The streams carry values without names, so
 * SaveToWriter and LoadFromReader must keep the same order.
 */
#include "zvsdTokenKeyDescriptor.h"

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"

namespace {

// An owner that is null or no TzvPersistent becomes a null parent, because dynamic_cast on a
// pointer yields null instead of throwing.
template <class T> TzvObject* CreateTokenKeyOf(TzvObject* aOwner) {
  return new T(dynamic_cast<TzvPersistent*>(aOwner));
}

// Zero passes. The upper bound is (65535 - 6) / 2 = 32764, so the longest key takes 2 x 32764 + 6
// = 65534 bytes.
void CheckTokenSize(int32_t aValue) {
  if (aValue < 0 || aValue > zvcMaxTokenKeyUnits)
    throw ERangeError(zvFormat(u"Invalid maximum token size: %d", {aValue}));
}

// A token size read from a stream sizes every key of the index: outside the range the stream is refused.
template <class E> int32_t ReadTokenSize(TzvReader& aReader) {
  // E lets each descriptor class raise its own exception type for the same refusal.
  const int32_t v = aReader.ReadInteger();
  if (v < 0 || v > zvcMaxTokenKeyUnits) throw E(zvrcIncompatibleStream);
  return v;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvBitArrayTokenKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvBitArrayTokenKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo,
                     &CreateTokenKeyOf<TzvBitArrayTokenKeyDescriptor>));
ZV_DEFINE_CLASSINFO(TzvMainIndexTokenKeyDescriptor, TzvRegisterableClassInfo,
                    (u"TzvMainIndexTokenKeyDescriptor", &TzvBaseKeyDescriptor::zvClassInfo,
                     &CreateTokenKeyOf<TzvMainIndexTokenKeyDescriptor>));

// ---- TzvBitArrayTokenKeyDescriptor ---------------------------------------------------------------------------------

uint32_t TzvBitArrayTokenKeyDescriptor::GetKeyLen() {
  // With the default size of 20 this gives 40 + 4 = 44 bytes, or 46 with the field number. The
  // engine writes at fixed offsets that follow from this sum, so both must change together.
  return 2 * static_cast<uint32_t>(batkdMaxTokenSize) + 4 + (batkdPerFieldIndex ? 2 : 0);
}

bool TzvBitArrayTokenKeyDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  // The cast below checks nothing itself: it relies on the base comparison to return false for an
  // item of another class.
  if (!TzvBaseKeyDescriptor::IsEqual(aItem)) return false;
  const auto* o = static_cast<const TzvBitArrayTokenKeyDescriptor*>(aItem);
  // Reverse, locale and flags leave the key length alone but change the stored units or their
  // order, so they count as differences too.
  return batkdMaxTokenSize == o->batkdMaxTokenSize && batkdPerFieldIndex == o->batkdPerFieldIndex &&
         batkdReverse == o->batkdReverse && batkdLocale == o->batkdLocale && batkdFlags == o->batkdFlags;
}

void TzvBitArrayTokenKeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  TzvBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  aWriter.WriteInteger(1);
  aWriter.WriteInteger(batkdMaxTokenSize);
  aWriter.WriteBoolean(batkdPerFieldIndex);
  aWriter.WriteBoolean(batkdReverse);
  aWriter.WriteInteger(static_cast<int32_t>(batkdLocale));
  aWriter.WriteInteger(static_cast<int32_t>(batkdFlags));
}

void TzvBitArrayTokenKeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseKeyDescriptor::LoadFromReader(aReader);
  // Another layout is refused before its fields are read, since their order would be unknown.
  if (aReader.ReadInteger() != 1) throw EzvBitArrayTokenKeyDescriptorException(zvrcIncompatibleStream);
  batkdMaxTokenSize = ReadTokenSize<EzvBitArrayTokenKeyDescriptorException>(aReader);
  batkdPerFieldIndex = aReader.ReadBoolean();
  batkdReverse = aReader.ReadBoolean();
  batkdLocale = static_cast<uint32_t>(aReader.ReadInteger());
  batkdFlags = static_cast<uint32_t>(aReader.ReadInteger());
}

void TzvBitArrayTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue) {
  // Both checks come before the assignment, so a refused size leaves the old one in place.
  CheckReadOnly();
  CheckTokenSize(aValue);
  batkdMaxTokenSize = aValue;
}

void TzvBitArrayTokenKeyDescriptor::SetPerFieldIndex(bool aValue) {
  CheckReadOnly();
  batkdPerFieldIndex = aValue;
}

void TzvBitArrayTokenKeyDescriptor::SetReverse(bool aValue) {
  CheckReadOnly();
  batkdReverse = aValue;
}

void TzvBitArrayTokenKeyDescriptor::SetLocale(uint32_t aValue) {
  CheckReadOnly();
  batkdLocale = aValue;
}

void TzvBitArrayTokenKeyDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  batkdFlags = aValue;
}

// ---- TzvMainIndexTokenKeyDescriptor --------------------------------------------------------------------------------

uint32_t TzvMainIndexTokenKeyDescriptor::GetKeyLen() {
  // A size of 20 gives 42 bytes, or 46 with the location, which takes the last four.
  return 2 * static_cast<uint32_t>(mitkdMaxTokenSize) + 2 + (mitkdIncludeLocation ? 4 : 0);
}

bool TzvMainIndexTokenKeyDescriptor::IsEqual(const TzvDictionaryItem* aItem) const {
  if (!TzvBaseKeyDescriptor::IsEqual(aItem)) return false;
  const auto* o = static_cast<const TzvMainIndexTokenKeyDescriptor*>(aItem);
  return mitkdMaxTokenSize == o->mitkdMaxTokenSize && mitkdIncludeLocation == o->mitkdIncludeLocation &&
         mitkdLocale == o->mitkdLocale && mitkdFlags == o->mitkdFlags;
}

void TzvMainIndexTokenKeyDescriptor::SaveToWriter(TzvWriter& aWriter, int32_t aClientVersion) {
  // Checked before the base class writes anything, so a refused client does not leave half a
  // descriptor in the stream.
  if (mitkdIncludeLocation && aClientVersion < zvcTokenKeyLocationClientVersion)
    throw EzvFilesDescriptorException(zvrcIncompatibleServerVersion);
  TzvBaseKeyDescriptor::SaveToWriter(aWriter, aClientVersion);
  // Layout 2 is layout 1 with one Boolean at the end. Keys without a location stay on layout 1,
  // which older clients can read.
  aWriter.WriteInteger(mitkdIncludeLocation ? 2 : 1);
  aWriter.WriteInteger(mitkdMaxTokenSize);
  aWriter.WriteInteger(static_cast<int32_t>(mitkdLocale));
  aWriter.WriteInteger(static_cast<int32_t>(mitkdFlags));
  if (mitkdIncludeLocation) aWriter.WriteBoolean(true);
}

void TzvMainIndexTokenKeyDescriptor::LoadFromReader(TzvReader& aReader) {
  TzvBaseKeyDescriptor::LoadFromReader(aReader);
  const int32_t version = aReader.ReadInteger();
  if (version != 1 && version != 2) throw EzvMainIndexTokenKeyDescriptorException(zvrcIncompatibleStream);
  mitkdMaxTokenSize = ReadTokenSize<EzvMainIndexTokenKeyDescriptorException>(aReader);
  mitkdLocale = static_cast<uint32_t>(aReader.ReadInteger());
  mitkdFlags = static_cast<uint32_t>(aReader.ReadInteger());
  // Layout 1 ends before this Boolean; reading one anyway would eat into whatever follows. The
  // explicit false also resets a descriptor that had the location switched on before loading.
  mitkdIncludeLocation = version == 2 ? aReader.ReadBoolean() : false;
}

void TzvMainIndexTokenKeyDescriptor::SetMaxTokenSize(int32_t aValue) {
  CheckReadOnly();
  CheckTokenSize(aValue);
  mitkdMaxTokenSize = aValue;
}

void TzvMainIndexTokenKeyDescriptor::SetIncludeLocation(bool aValue) {
  CheckReadOnly();
  mitkdIncludeLocation = aValue;
}

void TzvMainIndexTokenKeyDescriptor::SetLocale(uint32_t aValue) {
  CheckReadOnly();
  mitkdLocale = aValue;
}

void TzvMainIndexTokenKeyDescriptor::SetFlags(uint32_t aValue) {
  CheckReadOnly();
  mitkdFlags = aValue;
}
