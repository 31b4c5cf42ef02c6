// The record compression engines: "Smart" stores the NULL bitmap and then only the non-NULL fields, strings cut to
// their used length; "Compressor" passes the whole record image through one of the registered compressors (zlib,
// LZ4, run-length), chosen by the descriptor's CompressType.
//
// Both decoders are bounded by the stored size they are given: a stored form that runs short, leaves bytes over,
// carries a string longer than its field or without its terminator inside the field, or expands to anything but the
// record length, is refused with 15498 "Damaged compressed data: ..." and never read past. Smart compression refuses
// (9986) a record whose string field has no terminator inside the field instead of reading past it.
#pragma once

#include <vector>

#include "zvsrRecordEngine.h"

class TzvCompressorClassInfo;

ZV_DECLARE_EXCEPTION(EzvSmartRecordCompressionEngineException, EzvBaseRecordCompressionEngineException);
ZV_DECLARE_EXCEPTION(EzvCompressorRecordCompressionEngineException, EzvBaseRecordCompressionEngineException);

class TzvSmartRecordCompressionEngine : public TzvBaseRecordCompressionEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordCompressionEngine::TClassInfo)
  // EAssertionFailed when the descriptor belongs to no table with fields.
  TzvSmartRecordCompressionEngine(TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);
  static TzvBaseRecordCompressionEngine* Make(TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);

  // Never 0: the length of the stored form.
  uint16_t CompressRecord(const void* aSource, void* aTarget) override;
  void DecompressRecord(const void* aSource, uint16_t aSize, void* aTarget) override;

  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return srceFieldsDescriptor; }

private:
  enum class TKind : uint8_t { Fixed, ShortString, NullString, WideString };
  struct TField {
    TKind Kind;
    uint32_t Offset;
    uint32_t Length;
  };
  TzvFieldsDescriptor* srceFieldsDescriptor = nullptr;
  std::vector<TField> fFields;
  uint32_t fBitmapOffset = 0;
  uint32_t fBitmapBytes = 0;
};

class TzvCompressorRecordCompressionEngine : public TzvBaseRecordCompressionEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordCompressionEngine::TClassInfo)
  // "Unknown CompressType "%d"" for type 0 or a type no compressor is registered under.
  TzvCompressorRecordCompressionEngine(TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);
  static TzvBaseRecordCompressionEngine* Make(TzvBaseRecordCompressionDescriptor* aDescriptor, int32_t aTableVersion);

  // 0 when the compressed form is not shorter than the record (the record is stored raw).
  uint16_t CompressRecord(const void* aSource, void* aTarget) override;
  void DecompressRecord(const void* aSource, uint16_t aSize, void* aTarget) override;
  // The same for a record image of aLength bytes (at most the record length): a record stored before fields were
  // appended to the table.
  void DecompressRecordAs(const void* aSource, uint16_t aSize, void* aTarget, uint32_t aLength);

  TzvFieldsDescriptor* FieldsDescriptor() const noexcept { return srceFieldsDescriptor; }
  uint32_t RecordLength() const noexcept { return srceRecordLength; }

private:
  TzvFieldsDescriptor* srceFieldsDescriptor = nullptr;
  uint32_t srceRecordLength = 0;
  const TzvCompressorClassInfo* srceCompressor = nullptr;
};

// The unit's rows of the engine registrations: "Smart" and "Compressor" among the record compression engines.
void zvseRegisterRecordCompression();
void zvseUnregisterRecordCompression();
