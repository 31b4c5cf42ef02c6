// The BLOB and memo converters of the conversion table, and the server's part of the restructure machinery.
//
// A BLOB field holds only the BLOB's number; its content is reached through the table's cursor. These converters are
// the only ones that use the two cursors handed to TzvBaseFieldMapper::CreateMapper: they read the source BLOB
// through the source cursor and make a new BLOB through the target cursor. Both cursors must be server table
// cursors (they call the cursors' BLOB workers with an empty record identity, which the table cursor allows only to
// internal callers); otherwise the pair gets no routine. They serve every pair among Blob, BlobMemo, BlobGraphic and
// BlobWideMemo, and between these and ShortString, NullString and WideString (40 cells).
//
// Text is re-encoded between the storage code pages of the two fields where they differ. A memo of any size never
// has to fit in memory: BLOB-to-BLOB work goes in chunks (re-encoded with converters that keep their state between
// chunks), and a string target reads only as much of the BLOB as it can hold plus what shows an overflow.
//
// Routines answer 0, bmNullError for an empty value (10002, or 1 under dlaBestFit: the target then gets its default
// or NULL), 10002 for a text too long for a string target, or the code of a failed cursor operation. A failed write
// deletes the new BLOB first.
#pragma once

#include <cstdint>
#include <memory>

#include "zvsdFieldMapper.h"

class TzvServerTableCursor;

class TzvBlobMapper : public TzvBaseFieldMapper {
public:
  ZV_FIELD_MAPPER_CLASS()

  // Stores cursors and fields, sets bmNullError and binds the BLOB copy.
  TzvBlobMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);

  // BLOB to BLOB: a new BLOB of the target table with the source's bytes.
  uint32_t CopyBlob(const void* aSource, void* aTarget) const;

protected:
  // A routine's source BLOB number (0: none).
  static TzvBlobNr BlobNrAt(const void* aValue) noexcept;
  static void SetBlobNrAt(void* aValue, TzvBlobNr aBlobNr) noexcept;
  // The length of source BLOB aBlobNr (0 or the failed query's code).
  uint32_t SourceLength(TzvBlobNr aBlobNr, uint32_t& aLength) const;
  // aLength bytes of source BLOB aBlobNr from aOffset appended to aBytes.
  uint32_t ReadSource(TzvBlobNr aBlobNr, uint32_t aOffset, uint32_t aLength, std::string& aBytes) const;
  // Reads the source BLOB chunk by chunk (aUnit: chunks are whole multiples of it) and hands every chunk to aSink
  // (the last with aLast); 0, bmNullError for an empty BLOB, or the first failure.
  template <class F> uint32_t ForEachChunk(const void* aSource, uint32_t aUnit, F&& aSink) const;

  TzvServerTableCursor* bmSourceCursor;
  TzvServerTableCursor* bmTargetCursor;
  TzvFieldDescriptor* bmSourceField;
  TzvFieldDescriptor* bmTargetField;
  uint32_t bmNullError;
  friend class TzvBlobTargetWriter;
};

// Memo to memo: re-encoded when both code pages are set and differ, else copied.
class TzvBlobMemoToBlobMemoMapper : public TzvBlobMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  TzvBlobMemoToBlobMemoMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                              TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                              TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);
  uint32_t Recode(const void* aSource, void* aTarget) const;

protected:
  uint16_t mtmSourceCodepage;
  uint16_t mtmTargetCodepage;
};

class TzvBlobMemoToBlobWideMemoMapper : public TzvBlobMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  TzvBlobMemoToBlobWideMemoMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                                  TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                                  TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);
  uint32_t ToWide(const void* aSource, void* aTarget) const;

protected:
  uint16_t mtwSourceCodepage;
};

class TzvBlobWideMemoToBlobMemoMapper : public TzvBlobMapper {
public:
  ZV_FIELD_MAPPER_CLASS()
  TzvBlobWideMemoToBlobMemoMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                                  TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                                  TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);
  uint32_t FromWide(const void* aSource, void* aTarget) const;

protected:
  uint16_t wtmTargetCodepage;
};

// ShortString, NullString or WideString into a new BLOB (one class per source type).
class TzvStringToBlobMapper : public TzvBlobMapper {
public:
  TzvStringToBlobMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                        TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                        TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);
  uint32_t StringToBlob(const void* aSource, void* aTarget) const;

protected:
  uint16_t sbSourceCodepage;
  uint16_t sbTargetCodepage;
};

#define ZV_STRING_TO_BLOB_CLASS(Name)                                                                                  \
  class Name : public TzvStringToBlobMapper {                                                                          \
  public:                                                                                                              \
    ZV_FIELD_MAPPER_CLASS()                                                                                            \
    using TzvStringToBlobMapper::TzvStringToBlobMapper;                                                                \
  }
ZV_STRING_TO_BLOB_CLASS(TzvNullStringToBlobMapper);
ZV_STRING_TO_BLOB_CLASS(TzvShortStringToBlobMapper);
ZV_STRING_TO_BLOB_CLASS(TzvWideStringToBlobMapper);
#undef ZV_STRING_TO_BLOB_CLASS

// A BLOB read as text into a string field through an inner string converter (owned).
class TzvBlobToStringMapper : public TzvBlobMapper {
public:
  TzvBlobToStringMapper(TzvFieldDescriptor* aSourceField, TzvServerTableCursor* aSourceCursor,
                        TzvFieldDescriptor* aTargetField, TzvServerTableCursor* aTargetCursor,
                        TzvFieldMapperDescriptor* aMapperDesc, TzvMappingMethod& aMapper);
  uint32_t BlobToString(const void* aSource, void* aTarget) const;

protected:
  std::unique_ptr<TzvBaseFieldMapper> bsInner;
  TzvMappingMethod bsInnerMethod;
  bool bsWideSource = false;   // the BLOB holds UTF-16 (a wide memo)
  bool bsShortSource = false;  // read as a short string (at most 255 bytes)
  bool bsBestFit = false;
  bool bsConverts = false;     // the inner routine re-encodes (and tests lengths itself)
  size_t bsCapacity = 0;       // characters the target holds
};

#define ZV_BLOB_TO_STRING_CLASS(Name)                                                                                  \
  class Name : public TzvBlobToStringMapper {                                                                          \
  public:                                                                                                              \
    ZV_FIELD_MAPPER_CLASS()                                                                                            \
    using TzvBlobToStringMapper::TzvBlobToStringMapper;                                                                \
  }
ZV_BLOB_TO_STRING_CLASS(TzvBlobToNullStringMapper);
ZV_BLOB_TO_STRING_CLASS(TzvBlobToShortStringMapper);
ZV_BLOB_TO_STRING_CLASS(TzvBlobToWideStringMapper);
ZV_BLOB_TO_STRING_CLASS(TzvBlobWideMemoToAnsiStringMapper);
ZV_BLOB_TO_STRING_CLASS(TzvBlobWideMemoToWideStringMapper);
#undef ZV_BLOB_TO_STRING_CLASS

// The server's start-up step after zvsdRegisterFieldMappers (counted): the 40 BLOB cells of the conversion table,
// the auto-increment engine in the special mapper table and the protected-table test of the error messages.
void zvsrRegisterFieldMappers();
void zvsrUnregisterFieldMappers();
