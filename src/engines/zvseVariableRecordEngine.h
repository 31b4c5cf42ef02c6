// The variable record engine ("Variable"): each record is one segment of a heap over the table's data file,
// optionally compressed by the table's record compression engine. A record's reference number is the heap reference
// of the segment it was first stored in (block << 32 | segment). When an update makes a record too large for its
// block, the record moves to a segment elsewhere (flagged as moved) and its home segment becomes a 9-byte forwarder,
// so the reference number stays valid; a record that shrinks again comes home.
//
// Segment: a flags byte, then the payload of at least 9 bytes: compressed (flags 0), compressed and padded to 9 with
// the padding count in its last byte (8), the raw record image (2), raw and padded to 9 (10), a forwarder holding the
// 8-byte heap reference of the moved record (4 alone); a moved record adds 1 to its form.
//
// Forwarding is exactly one hop deep: a forwarder whose target is a forwarder, is not flagged as moved, or whose
// length is not 9 is refused as a damaged heap block (15416), never followed further. Only home segments are
// reference numbers: reading, updating or deleting through a moved segment's own reference is refused with 15412.
//
// Header section (24 bytes): record count, first and last heap data block of the chain, first heap management block
// (kept for the heap engine), 8 bytes not used. Heap data blocks carry the chain links after the common header:
// next block at 16, previous block at 20.
//
// The versioned engine ("VariableVersioned") is the same with a 16-bit flags word whose high byte is the record's
// field layout version: fields appended to the table (not required, no default, no validations) need no rewrite;
// records of an older layout are upgraded in the reader's buffer. Its minimum payload is 10 bytes and a forwarder is
// 10 bytes (the word 4 and the reference).
#pragma once

#include <memory>
#include <vector>

#include "zvsrHeapEngine.h"
#include "zvsrRecordEngine.h"

ZV_DECLARE_EXCEPTION(EzvVariableRecordEngineException, EzvBaseRecordEngineException);
ZV_DECLARE_EXCEPTION(EzvVariableVersionedRecordEngineException, EzvBaseRecordEngineException);

// Keeps the heap's block chain in the record engine's header section.
class TzvVariableRecordHeapHeaderHandler : public TzvHeapHeaderHandler {
public:
  explicit TzvVariableRecordHeapHeaderHandler(uint16_t aHeaderSection) : rhhhHeaderSection(aHeaderSection) {}

  // Appends aBlock at the end of the chain.
  void LinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) override;
  // Takes aBlock out of the chain; links that do not point back at it are refused (15416).
  void UnlinkHeapBlock(TzvBaseTransaction* aTrans, TzvBaseFileHeaderAccess* aHeader, PzvBlock aBlock) override;
  // 24: the common header and the two chain links.
  uint16_t GetBlockHeaderSize() override;
  TzvBlockNumber GetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader) override;
  void SetFirstManagementBlock(TzvBaseFileHeaderAccess* aHeader, TzvBlockNumber aBlockNumber) override;

  uint16_t rhhhHeaderSection;
};

class TzvVariableVersionedRecordHeapHeaderHandler : public TzvVariableRecordHeapHeaderHandler {
public:
  using TzvVariableRecordHeapHeaderHandler::TzvVariableRecordHeapHeaderHandler;
};

// What the versioned engine knows of one layout version (computed, never stored).
struct TzvVariableVersionedRecordEngineFieldInfo {
  uint32_t fiFieldsLength = 0;
  uint32_t fiNullBitsOffset = 0;
  uint32_t fiNullBitsSize = 0;
  uint32_t fiClearBytesCount = 0;
};

// The layout versions of a fields descriptor whose last fields were appended after its files were created:
// version v is the layout of the first OriginalFieldCount + v fields.
class TzvVariableVersionedLayout {
public:
  // ERangeError for more than 255 appended fields or an original field count outside 1 .. field count.
  explicit TzvVariableVersionedLayout(TzvFieldsDescriptor* aFields);

  uint8_t CurrentVersion() const noexcept { return reCurrentVersion; }
  uint16_t CurrentVersionFlags() const noexcept { return uint16_t(reCurrentVersion) << 8; }
  const TzvVariableVersionedRecordEngineFieldInfo& Info(uint8_t aVersion) const { return reFieldInfos.at(aVersion); }
  // The record image length of a version: its NULL bitmap's end.
  uint32_t RecordLengthOf(uint8_t aVersion) const;
  // Turns a record image of aVersion (at most the current one) in aRecord into the current layout: the bitmap moves
  // to its current place, the appended fields are cleared and marked NULL.
  void Upgrade(uint8_t* aRecord, uint8_t aVersion) const;

private:
  int32_t reOriginalFieldCount = 0;
  int32_t reFieldCount = 0;
  uint8_t reCurrentVersion = 0;
  uint32_t reCurrentNullBitsOffset = 0;
  std::vector<TzvVariableVersionedRecordEngineFieldInfo> reFieldInfos;
};

// Reads the record forms of a segment (flags piece, payload, padding; never a forwarder) into a record buffer: the
// variable engine's with 1-byte flags and 9-byte payloads, the versioned engine's (given its layout) with 2-byte
// flags, 10-byte payloads and the upgrade of older versions.
class TzvVariableSegmentCodec {
public:
  enum class TResult : uint8_t { Decoded, Damaged, VersionAbove };

  TzvVariableSegmentCodec(uint16_t aRecordLength, TzvBaseRecordCompressionEngine* aCompression,
                          const TzvVariableVersionedLayout* aLayout) noexcept;

  // Damaged: too short for the flags and the smallest payload, forwarder flags, a raw payload shorter than its
  // version's image, or a padding count outside 1 .. smallest payload. Damaged compressed data raises 15498.
  TResult Decode(const uint8_t* aSegment, uint16_t aSize, uint8_t* aTarget) const;
  uint16_t FlagsOf(const uint8_t* aSegment) const noexcept;

  uint32_t FlagsSize() const noexcept { return fFlagsSize; }
  uint32_t MinPayload() const noexcept { return fMinPayload; }

private:
  uint16_t fRecordLength;
  uint32_t fFlagsSize;
  uint32_t fMinPayload;
  TzvBaseRecordCompressionEngine* fCompression;
  const TzvVariableVersionedLayout* fLayout;
};

class TzvVariableRecordEngine : public TzvBaseRecordEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordEngine::TClassInfo)
  // With aTrans creates (and zero-fills) the header section, without looks it up. 10004 "TzvHeapRecordDescriptor is
  // required" for another record descriptor, ERangeError for records above 65,531 bytes.
  TzvVariableRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                          TzvBaseTransaction* aTrans);
  ~TzvVariableRecordEngine() override;
  static TzvBaseRecordEngine* Make(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                   TzvBaseTransaction* aTrans);
  // The table-level check: a heap record descriptor with a heap descriptor (10004), the heap checked, and the record
  // file's block size raised to the first code whose usable bytes hold the record and 25 bytes (15495 when none).
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  void AddRecord(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, const void* aRecData) override;
  void DeleteRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr) override;
  void ReadNextRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData) override;
  void ReadPrevRecord(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData) override;
  void ReadRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, void* aRecData) override;
  void UpdateRecord(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, const void* aNewRecord,
                    const void* aOldRecord) override;
  void GetRecordCount(TzvBaseTransaction* aTrans, uint32_t& aCount) override;
  void Iterate(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData, const TzvRecordIterator& aIterator,
               void* aCookie, TzvBaseFilterEngine* aFilter, bool aKeepPosition, bool aSkipFirst) override;
  void IterateBackward(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData,
                       const TzvRecordIterator& aIterator, void* aCookie, TzvBaseFilterEngine* aFilter,
                       bool aKeepPosition, bool aSkipFirst) override;
  TzvResult RecNoGet(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter, uint32_t& aRecNo,
                     bool aFlipOrder) override;
  TzvResult RecNoSet(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvRefNr& aRefNr, TzvBaseFilterEngine* aFilter,
                     bool aFlipOrder) override;
  TzvResult RecNoGetBackward(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, TzvBaseFilterEngine* aFilter,
                             uint32_t& aRecNo) {
    return RecNoGet(aTrans, aRefNr, aFilter, aRecNo, true);
  }
  TzvResult RecNoSetBackward(TzvBaseTransaction* aTrans, uint32_t aRecNo, TzvRefNr& aRefNr,
                             TzvBaseFilterEngine* aFilter) {
    return RecNoSet(aTrans, aRecNo, aRefNr, aFilter, true);
  }
  int32_t GetRecoverID() override;
  TzvRecordIteratorResult RecoverIterate(PzvBlock aBlock, TzvBlockNumber aBlockNumber, PzvRecordBuffer* aData,
                                         const TzvRecordIterator& aIterator, void* aCookie) override;
  TzvRecordIteratorResult ReadRecordForIterate(TzvBaseTransaction* aTrans, TzvRefNr aRefNr, PzvRecordBuffer* aData,
                                               const TzvRecordIterator& aIterator, void* aCookie,
                                               TzvBaseFilterEngine* aFilter) override;
  // 12289 "ReplaceAllRecords is not supported by <class>".
  void ReplaceAllRecords(TzvBaseTransaction* aTrans, const TzvGetRecordCallback& aCallback) override;
  // Lets the heap drop what it caches about blocks.
  void Rollback(TzvBaseTransaction* aTrans) override;

  uint16_t HeaderSection() const noexcept { return reHeaderSection; }
  TzvBaseHeapEngine* HeapEngine() const noexcept { return reHeapEngine; }
  TzvBaseRecordCompressionEngine* CompressionEngine() const noexcept { return reCompressionEngine; }
  // Bytes of the flags piece (1, versioned 2) and the smallest payload (9, versioned 10).
  uint32_t FlagsSize() const noexcept { return reFlagsSize; }
  uint32_t MinPayload() const noexcept { return reMinPayload; }

protected:
  // The versioned engine's constructor: aLayout (taken over) switches to the 16-bit flags word.
  TzvVariableRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                          TzvBaseTransaction* aTrans, std::unique_ptr<TzvVariableVersionedLayout> aLayout);
  const TzvVariableVersionedLayout* VersionLayout() const noexcept { return reLayout.get(); }
  [[noreturn]] void Raise(TzvResult aCode, std::u16string_view aText, std::initializer_list<TzvFormatArg> aArgs) const;
  // Both checks, the versioned one with its own texts and the compression rule.
  static void CheckDescriptor(TzvObject* aDescriptor, bool aVersioned);

private:
  struct TEncoded {
    uint16_t Flags = 0;
    const uint8_t* Payload = nullptr;
    uint32_t PayloadSize = 0; // bytes taken from Payload
    uint32_t PaddingSize = 0; // raw records: padding bytes after the image
  };
  struct TWalk;

  void Init(TzvBaseRecordDescriptor* aDescriptor, TzvBaseTransaction* aTrans);
  void Release() noexcept;
  uint16_t FlagsOf(const uint8_t* aSegment) const noexcept;
  // The segment number of a heap reference inside its block (without the block heap's counter bits).
  TzvSegmentRef SegmentNumber(TzvHeapRef aRef) const noexcept;
  void PutFlags(uint8_t* aSegment, uint16_t aFlags) const noexcept;
  void Encode(const void* aRecord, TEncoded& aOut);
  // Decodes a record segment (never a forwarder) into aTarget; damaged forms are refused.
  void Decode(const uint8_t* aSegment, uint16_t aSize, uint8_t* aTarget, TzvHeapRef aRef) const;
  // The forwarder's target after its checks (15416).
  TzvHeapRef ForwardTarget(const uint8_t* aSegment, uint16_t aSize, TzvHeapRef aRef) const;
  // Decodes the record at home reference aRef (following its forwarder) into aTarget; moved segments are refused.
  void ReadInto(TzvBaseTransaction* aTrans, TzvRefNr aRef, uint8_t* aTarget);
  // Frees the moved segment a forwarder points to.
  void FreeMoved(TzvBaseTransaction* aTrans, TzvHeapRef aTarget);
  [[noreturn]] void RaiseDamaged(TzvHeapRef aRef) const;
  [[noreturn]] void RaiseMovedRef() const;
  TzvBlockNumber ChainEnd(TzvBaseTransaction* aTrans, bool aLast) const;
  void AddToCount(TzvBaseTransaction* aTrans, int32_t aDelta);
  // The walks of Iterate and IterateBackward, the neighbour reads and the record number walks.
  void Walk(TzvBaseTransaction* aTrans, TzvRefNr& aRefNr, PzvRecordBuffer* aData, const TzvRecordIterator& aIterator,
            void* aCookie, TzvBaseFilterEngine* aFilter, bool aKeepPosition, bool aBackward);
  void ReadNeighbour(TzvBaseTransaction* aTrans, TzvRefNr aFromRefNr, TzvRefNr& aRefNr, void* aRecData,
                     bool aBackward);

  uint16_t reHeaderSection = 0;
  uint32_t reFlagsSize = 1;
  uint32_t reMinPayload = 9;
  std::vector<uint8_t> reRecordBuffer;
  std::vector<uint8_t> reRawPadding;
  uint32_t reRawPaddingSize = 0;
  TzvBaseHeapEngine* reHeapEngine = nullptr;
  TzvBaseRecordCompressionEngine* reCompressionEngine = nullptr;
  std::unique_ptr<TzvVariableVersionedLayout> reLayout;
};

class TzvVariableVersionedRecordEngine : public TzvVariableRecordEngine {
public:
  ZV_CLASSINFO(TzvBaseRecordEngine::TClassInfo)
  TzvVariableVersionedRecordEngine(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                   TzvBaseTransaction* aTrans);
  static TzvBaseRecordEngine* Make(TzvBaseRecordDescriptor* aDescriptor, const TzvBlockAccessList& aFiles,
                                   TzvBaseTransaction* aTrans);
  // As the variable engine's, with a record compression descriptor naming "Compressor" (letter case ignored).
  static void CheckValidDescriptor(TzvObject* aDescriptor);

  // True for a given field that is not required and has neither a default value nor validations.
  bool CanAddField(TzvFieldDescriptor* aFieldDesc) override;
  const TzvVariableVersionedLayout& Layout() const noexcept { return *fLayout; }

private:
  const TzvVariableVersionedLayout* fLayout;
};

// The unit's rows of the engine registrations: "Variable" and "VariableVersioned" among the record engines.
void zvseRegisterVariableRecordEngines();
void zvseUnregisterVariableRecordEngines();
