/*
 * Packs table records before they are stored and unpacks them again, in two ways. The smart way
 * writes the NULL bitmap and then the values of the fields that are not NULL, cutting strings at
 * their end; the other hands the whole record to a general compressor chosen by the descriptor's
 * type number. Both take their layout from the field descriptors of the table that owns the
 * compression descriptor, read once in the constructor. Neither packed form says how it was made,
 * so unpacking needs an engine built on the same layout. The registration functions at the end
 * make both classes known by name and must run before a compressor is looked up.
 */
#include "zvseRecordCompression.h"

#include <cstring>

#include "zvllBaseCompressor.h"
#include "zvllConst.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdStorageEngineDescriptors.h"
#include "zvsdTableDescriptor.h"

namespace {

// Walks up from the compression descriptor to its table. Both constructors call it while
// initializing their members, so a descriptor without a parent table or without fields raises
// before an engine exists. The result is the table's own object, not a copy.
TzvFieldsDescriptor* RecordCompressionFields(TzvBaseRecordCompressionDescriptor* aDescriptor) {
  TzvPersistent* parent = nullptr;
  if (aDescriptor == nullptr || !aDescriptor->FindParentOfType(&TzvBaseTableDescriptor::zvClassInfo, parent))
    throw EAssertionFailed(u"A record compression engine needs the fields of its table");
  auto* table = dynamic_cast<TzvBaseTableDescriptor*>(parent);
  if (table == nullptr || table->FieldsDescriptor() == nullptr)
    throw EAssertionFailed(u"A record compression engine needs the fields of its table");
  return table->FieldsDescriptor();
}

// Copies n bytes with the common fixed sizes as single moves.
inline void SmartCopy(uint8_t* aTarget, const uint8_t* aSource, uint32_t aLength) noexcept {
  switch (aLength) {
  case 1:
    *aTarget = *aSource;
    break;
  case 2:
    std::memcpy(aTarget, aSource, 2);
    break;
  case 4:
    std::memcpy(aTarget, aSource, 4);
    break;
  case 8:
    std::memcpy(aTarget, aSource, 8);
    break;
  default:
    std::memcpy(aTarget, aSource, aLength);
  }
}

// The length of an 8-bit string with its terminator inside aRoom bytes, 0 when there is none.
inline uint32_t SmartNullStringLength(const uint8_t* aText, uint32_t aRoom) noexcept {
  // The terminator is counted, so an empty string gives 1 and "abc" gives 4; that leaves 0 free to
  // mean that no terminator was found.
  const void* end = std::memchr(aText, 0, aRoom);
  return end == nullptr ? 0 : uint32_t(static_cast<const uint8_t*>(end) - aText) + 1;
}

// The length of a UTF-16 string with its 2-byte terminator inside aRoom bytes, 0 when there is none.
inline uint32_t SmartWideStringLength(const uint8_t* aText, uint32_t aRoom) noexcept {
  // Steps by whole 2-byte units, so a zero high byte followed by a zero low byte of the next
  // character is not taken for the end. With an odd room of 5 only the units at 0 and 2 are
  // examined. An empty string gives 2.
  for (uint32_t i = 0; i + 1 < aRoom; i += 2)
    if (aText[i] == 0 && aText[i + 1] == 0) return i + 2;
  return 0;
}

} // namespace

ZV_DEFINE_CLASSINFO(TzvSmartRecordCompressionEngine, TzvBaseRecordCompressionEngine::TClassInfo,
                    (u"TzvSmartRecordCompressionEngine", &TzvBaseRecordCompressionEngine::zvClassInfo,
                     &TzvSmartRecordCompressionEngine::Make));
ZV_DEFINE_CLASSINFO(TzvCompressorRecordCompressionEngine, TzvBaseRecordCompressionEngine::TClassInfo,
                    (u"TzvCompressorRecordCompressionEngine", &TzvBaseRecordCompressionEngine::zvClassInfo,
                     &TzvCompressorRecordCompressionEngine::Make));

// ---- Smart ---------------------------------------------------------------------------------------------------------

TzvSmartRecordCompressionEngine::TzvSmartRecordCompressionEngine(TzvBaseRecordCompressionDescriptor* aDescriptor,
                                                                 int32_t aTableVersion)
    : TzvBaseRecordCompressionEngine(aDescriptor, aTableVersion),
      srceFieldsDescriptor(RecordCompressionFields(aDescriptor)) {
  const int32_t count = srceFieldsDescriptor->FieldCount();
  fFields.reserve(size_t(count));
  // Entries are added in descriptor order without gaps, because the index in fFields is also the
  // field's bit number in the NULL bitmap and its place in the packed record.
  for (int32_t i = 0; i < count; ++i) {
    TzvFieldDescriptor* field = srceFieldsDescriptor->FieldDescriptor(i);
    TKind kind = TKind::Fixed;
    switch (field->FieldType()) {
    case TzvFieldType::zvtShortString:
      kind = TKind::ShortString;
      break;
    case TzvFieldType::zvtNullString:
      kind = TKind::NullString;
      break;
    case TzvFieldType::zvtWideString:
      kind = TKind::WideString;
      break;
    // Every other field type is copied at its full length, whatever it holds.
    default:
      break;
    }
    fFields.push_back({kind, uint32_t(field->Offset()), uint32_t(field->Length())});
  }
  fBitmapOffset = uint32_t(srceFieldsDescriptor->LogicalRecordLength());
  // One bit per field, rounded up to whole bytes: 8 fields take 1 byte, 9 take 2.
  fBitmapBytes = uint32_t(count + 7) / 8;
}

TzvBaseRecordCompressionEngine* TzvSmartRecordCompressionEngine::Make(TzvBaseRecordCompressionDescriptor* aDescriptor,
                                                                      int32_t aTableVersion) {
  return new TzvSmartRecordCompressionEngine(aDescriptor, aTableVersion);
}

// Returns the packed size. With a 4-byte fixed field, a short string field of 21 bytes holding
// "abc" and a third field that is NULL, the result is 1 bitmap byte, 4 bytes and 1 + 3 bytes, 9 in
// all.
uint16_t TzvSmartRecordCompressionEngine::CompressRecord(const void* aSource, void* aTarget) {
  const auto* source = static_cast<const uint8_t*>(aSource);
  auto* target = static_cast<uint8_t*>(aTarget);
  const uint8_t* bitmap = source + fBitmapOffset;
  std::memcpy(target, bitmap, fBitmapBytes);
  uint32_t out = fBitmapBytes;
  for (size_t i = 0; i < fFields.size(); ++i) {
    // A set bit means NULL, and such a field adds no bytes. Field 10 is bit 2 of byte 1.
    if ((bitmap[i >> 3] >> (i & 7)) & 1u) continue;
    const TField& f = fFields[i];
    const uint8_t* value = source + f.Offset;
    uint32_t length = f.Length;
    switch (f.Kind) {
    case TKind::Fixed:
      break;
    case TKind::ShortString:
      // The first byte holds the character count, so a string of 5 takes 6 bytes. A count that
      // does not fit the field is refused before the copy would read into the next field.
      length = uint32_t(value[0]) + 1;
      if (length > f.Length)
        throw EzvSmartRecordCompressionEngineException(
            zvrcInvalidParameter, u"Field %d holds a string of %d characters in %d bytes",
            {int64_t(i), int64_t(value[0]), int64_t(f.Length)});
      break;
    case TKind::NullString:
    case TKind::WideString:
      length = f.Kind == TKind::NullString ? SmartNullStringLength(value, f.Length)
                                           : SmartWideStringLength(value, f.Length);
      if (length == 0)
        throw EzvSmartRecordCompressionEngineException(zvrcInvalidParameter,
                                                       u"Field %d holds a string without its end in %d bytes",
                                                       {int64_t(i), int64_t(f.Length)});
      break;
    }
    SmartCopy(target + out, value, length);
    out += length;
  }
  // The size travels as 16 bits; without this test 65,536 would be returned as 0.
  if (out > 65535) throw EIntOverflow(u"Compressed record of more than 65,535 bytes");
  return static_cast<uint16_t>(out);
}

// Reverses CompressRecord by walking the fields in the same order. Lengths come from the stored
// bytes, so each is checked against both the field and the bytes left before it is copied.
void TzvSmartRecordCompressionEngine::DecompressRecord(const void* aSource, uint16_t aSize, void* aTarget) {
  const auto* source = static_cast<const uint8_t*>(aSource);
  auto* target = static_cast<uint8_t*>(aTarget);
  // Must come before the copying: NULL fields and the bytes behind a string's end are not written
  // below and keep what this call leaves there.
  srceFieldsDescriptor->InitRecord(target);
  if (aSize < fBitmapBytes) zvRaiseDamagedCompressedData(u"record is shorter than its NULL bitmap");
  uint8_t* bitmap = target + fBitmapOffset;
  // The bitmap goes into the record first, and the loop then reads it from there to learn which
  // fields have stored bytes.
  std::memcpy(bitmap, source, fBitmapBytes);
  uint32_t in = fBitmapBytes;
  for (size_t i = 0; i < fFields.size(); ++i) {
    if ((bitmap[i >> 3] >> (i & 7)) & 1u) continue;
    const TField& f = fFields[i];
    // Cannot wrap below zero, since no field is accepted with a length greater than what was left.
    const uint32_t left = aSize - in;
    const uint8_t* value = source + in;
    uint32_t length = f.Length;
    switch (f.Kind) {
    case TKind::Fixed:
      if (length > left) zvRaiseDamagedCompressedData(u"record ends inside a field");
      break;
    case TKind::ShortString:
      // The length byte itself must exist before it is read.
      if (left == 0) zvRaiseDamagedCompressedData(u"record ends inside a field");
      length = uint32_t(value[0]) + 1;
      if (length > f.Length) zvRaiseDamagedCompressedData(u"string is longer than its field");
      if (length > left) zvRaiseDamagedCompressedData(u"record ends inside a field");
      break;
    case TKind::NullString:
    case TKind::WideString: {
      // The search for the terminator stops at the nearer of the field's end and the record's end:
      // with 4 bytes left for a 20-byte field, only 4 are searched. With none left the length is 0
      // and the record is refused.
      const uint32_t room = left < f.Length ? left : f.Length;
      length = f.Kind == TKind::NullString ? SmartNullStringLength(value, room) : SmartWideStringLength(value, room);
      if (length == 0) zvRaiseDamagedCompressedData(u"string has no end inside its field");
      break;
    }
    }
    SmartCopy(target + f.Offset, value, length);
    in += length;
  }
  // The fields must use up the input exactly; a surplus means the bytes do not match this table's
  // layout.
  if (in != aSize) zvRaiseDamagedCompressedData(u"bytes are left over after the last field");
}

// ---- Compressor ----------------------------------------------------------------------------------------------------

TzvCompressorRecordCompressionEngine::TzvCompressorRecordCompressionEngine(
    TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion)
    : TzvBaseRecordCompressionEngine(aDescriptor, aTableVersion),
      srceFieldsDescriptor(RecordCompressionFields(aDescriptor)) {
  srceRecordLength = uint32_t(srceFieldsDescriptor->RecordLength());
  const uint8_t type = aDescriptor->CompressType();
  // Type 0 is refused even if the table has an entry for it, and an empty slot is caught here
  // rather than at the first record.
  if (type == 0 || CompressorClasses[type] == nullptr)
    throw EzvCompressorRecordCompressionEngineException(u"Unknown CompressType \"%d\"", {int64_t(type)});
  srceCompressor = CompressorClasses[type];
}

TzvBaseRecordCompressionEngine*
TzvCompressorRecordCompressionEngine::Make(TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion) {
  return new TzvCompressorRecordCompressionEngine(aDescriptor, aTableVersion);
}

uint16_t TzvCompressorRecordCompressionEngine::CompressRecord(const void* aSource, void* aTarget) {
  const uint32_t n = srceCompressor->Compress(aSource, aTarget, srceRecordLength, srceRecordLength);
  // Not shorter than the record: the record engine stores it raw.
  if (n >= srceRecordLength) return 0;
  // Reached only with a result shorter than the record, so it can raise only for records longer
  // than 65,536 bytes.
  if (n > 65535) throw ERangeError(u"Compressed record of more than 65,535 bytes");
  return static_cast<uint16_t>(n);
}

void TzvCompressorRecordCompressionEngine::DecompressRecord(const void* aSource, uint16_t aSize, void* aTarget) {
  DecompressRecordAs(aSource, aSize, aTarget, srceRecordLength);
}

// Lets the caller state the unpacked length, which may be shorter than the full record;
// DecompressRecord passes the full length.
void TzvCompressorRecordCompressionEngine::DecompressRecordAs(const void* aSource, uint16_t aSize, void* aTarget,
                                                              uint32_t aLength) {
  // Checked before unpacking, so that no more than one record's length is asked for in the target.
  if (aLength > srceRecordLength) throw EAssertionFailed(u"A stored record longer than the record");
  // The compressors refuse input that expands to anything but the stated record length; zlib's own failures come
  // from outside the server's family and are turned into the same refusal.
  try {
    srceCompressor->Uncompress(aSource, aTarget, aSize, aLength);
  } catch (const EzLibError& e) {
    zvRaiseDamagedCompressedData(e.Message());
  }
}

// ---- registration --------------------------------------------------------------------------------------------------

// The Compressor engine looks its compressor up by type when a table opens: the unit starts the compressor
// registry (counted) with its own rows and stops it with them.
void zvseRegisterRecordCompression() {
  // Started first, so every later failure has to stop it again. If the second class fails to
  // register, the inner handler removes the first and rethrows, and the outer one then stops the
  // compressors; if the first fails, only the outer one runs.
  zvllRegisterCompressors();
  try {
    TzvBaseSubEngine::RegisterEngineClass(&TzvSmartRecordCompressionEngine::zvClassInfo, u"Smart");
    try {
      TzvBaseSubEngine::RegisterEngineClass(&TzvCompressorRecordCompressionEngine::zvClassInfo, u"Compressor");
    } catch (...) {
      TzvBaseSubEngine::UnregisterEngineClass(&TzvSmartRecordCompressionEngine::zvClassInfo);
      throw;
    }
  } catch (...) {
    zvllUnregisterCompressors();
    throw;
  }
}

// Undoes the registration in reverse order, the compressors last. As their registry is counted,
// call this once for each registration that succeeded.
void zvseUnregisterRecordCompression() {
  TzvBaseSubEngine::UnregisterEngineClass(&TzvCompressorRecordCompressionEngine::zvClassInfo);
  TzvBaseSubEngine::UnregisterEngineClass(&TzvSmartRecordCompressionEngine::zvClassInfo);
  zvllUnregisterCompressors();
}
