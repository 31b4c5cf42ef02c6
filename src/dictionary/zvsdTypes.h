// Shared server types: handles, log sequence numbers, record identity, field types, the enumerations of the engine
// interface, record-cache and BLOB-batch records with their stream readers and writers, the transaction status
// writer and the record diff compressor.
//
// Every enumeration here is stored or sent by its ordinal, so each is an enum class with explicit values; the sets
// keep one bit per ordinal (bit n = ordinal n) and expose their raw bits for streams.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "zvllEnumSet.h"
#include "zvllStreams.h"
#include "zvllSysUtils.h"

// ---- Identifiers and scalars ---------------------------------------------------------------------------------------

using TzvCursorID = uint32_t;
using TzvDatabaseID = uint32_t;
using TzvTransContextID = uint32_t;
using TzvFilterID = uint32_t;
using TzvKeyFilterID = uint32_t;
using TzvBaseID = uint32_t;
using TzvTaskID = uint32_t;
using TzvStatementID = uint32_t;
using TzvTransID = uint32_t;
using TzvCursorIDs = std::vector<TzvCursorID>;

using TzvLSN = int64_t;
using TzvRefNr = int64_t;
using TzvBlobNr = int64_t;
using TzvBlobNrs = std::vector<TzvBlobNr>;

// Initial and growth sizes of table files: 1 .. 2147483647.
using TzvGrowSize = int32_t;
inline constexpr TzvGrowSize zvMinGrowSize = 1;

using TzvBlockSignature = std::array<uint8_t, 4>;

// Block size code of a table file (one byte): 4, 8, 16, 32 or 64 KB.
enum class TzvBlockSize : uint8_t { zvbs4k = 0, zvbs8k = 1, zvbs16k = 2, zvbs32k = 3, zvbs64k = 4 };
// All block sizes, adding the 4 MB blocks used outside table files.
enum class TzvBlockSizeAll : uint8_t { zvbs4k = 0, zvbs8k = 1, zvbs16k = 2, zvbs32k = 3, zvbs64k = 4, zvbs4M = 5 };
// Byte size of each code of TzvBlockSizeAll.
inline constexpr int32_t zvBlockSizeBytes[6] = {4096, 8192, 16384, 32768, 65536, 4194304};
inline constexpr int32_t zvBlockSizeToBytes(TzvBlockSize aSize) noexcept {
  return zvBlockSizeBytes[static_cast<uint8_t>(aSize)];
}

// Records, keys and bookmarks never exceed this many bytes.
inline constexpr int32_t zvMaxBufferSize = 65536;
using TzvKeyBuffer = uint8_t[zvMaxBufferSize];
using TzvRecordBuffer = uint8_t[zvMaxBufferSize];
using PzvKeyBuffer = uint8_t*;
using PzvRecordBuffer = uint8_t*;
using PzvFieldBuffer = void*;
using PzvBookmarkBuffer = void*;
using PzvKeyOrRecordBuffer = void*;

// ---- Field types ---------------------------------------------------------------------------------------------------

enum class TzvFieldType : uint8_t {
  zvtBoolean = 0,
  zvtChar = 1,
  zvtWideChar = 2,
  zvtByte = 3,
  zvtWord16 = 4,
  zvtWord32 = 5,
  zvtInt8 = 6,
  zvtInt16 = 7,
  zvtInt32 = 8,
  zvtInt64 = 9,
  zvtAutoInc = 10,
  zvtSingle = 11,
  zvtDouble = 12,
  zvtExtended = 13,
  zvtCurrency = 14,
  zvtDate = 15,
  zvtTime = 16,
  zvtDateTime = 17,
  zvtInterval = 18,
  zvtBlob = 19,
  zvtBlobMemo = 20,
  zvtBlobGraphic = 21,
  zvtByteArray = 22,
  zvtShortString = 23,
  zvtNullString = 24,
  zvtWideString = 25,
  zvtRecRev = 26,
  zvtGuid = 27,
  zvtBCD = 28,
  zvtBlobWideMemo = 29,
  zvtFmtBCD = 30,
  zvtRefNr = 31,
};
inline constexpr int32_t zvFieldTypeCount = 32;
using TzvFieldTypes = TzvEnumSet<TzvFieldType, uint32_t>;

inline constexpr TzvFieldTypes zvBlobFieldTypes{TzvFieldType::zvtBlob, TzvFieldType::zvtBlobMemo,
                                                TzvFieldType::zvtBlobGraphic, TzvFieldType::zvtBlobWideMemo};
inline constexpr TzvFieldTypes zvStringFieldTypes{TzvFieldType::zvtShortString, TzvFieldType::zvtNullString,
                                                  TzvFieldType::zvtWideString};

// The enumeration identifier of a field type ("zvtBoolean" ...), the form the dictionary stream stores.
const TzvString& zvFieldTypeName(TzvFieldType aType);
// The field type of an identifier (exact, as stored); false when there is none.
bool zvFieldTypeFromName(const TzvString& aName, TzvFieldType& aType);

// ---- Enumerations of the engine interface --------------------------------------------------------------------------

enum class TzvTransactionLevelState : uint8_t { tlsCorrupted = 0, tlsDeadlocked = 1, tlsNoMoreNested = 2 };
using TzvTransactionLevelStates = TzvEnumSet<TzvTransactionLevelState, uint8_t>;

enum class TzvTransactionState : uint8_t { tsFailsafe = 0, tsSnapshot = 1, tsForBlobRead = 2, tsFailed = 3 };
using TzvTransactionStates = TzvEnumSet<TzvTransactionState, uint8_t>;

enum class TzvRecordGetBatchExOption : uint8_t {
  gboBlobs = 0,
  gboBookmarks = 1,
  gboBackwards = 2,
  gboAllowClientFilter = 3,
  gboSetToBeginOrEnd = 4,
  gboBlobNrs = 5,
  gboBlobsOnlyMarked = 6,
};
using TzvRecordGetBatchExOptions = TzvEnumSet<TzvRecordGetBatchExOption, uint8_t>;

// Options of opening a cursor (one byte on the wire).
enum class TzvCursorOpenOption : uint8_t {
  cooRequestMultipartRecordGet = 0,
  cooRecordGetFollowedByGetBookmark = 1,
  cooFlipOrder = 2,
};
using TzvCursorOpenOptions = TzvEnumSet<TzvCursorOpenOption, uint8_t>;

enum class TzvOpenMode : uint8_t { omReadOnly = 0, omWriteOnly = 1, omReadWrite = 2, omNone = 3 };
enum class TzvShareMode : uint8_t { smExclusive = 0, smShared = 1, smShareRead = 2 };
enum class TzvLockType : uint8_t { zvltNoLock = 0, zvltReadLock = 1, zvltWriteLock = 2 };
enum class TzvLockPresent : uint8_t { lpNotAtAll = 0, lpYesByUs = 1, lpYesByAnother = 2 };

enum class TzvSearchKeyAction : uint8_t {
  skaEqualFirst = 0,
  skaGreaterEqual = 1,
  skaGreater = 2,
  skaEqualLast = 3,
  skaSmallerEqual = 4,
  skaSmaller = 5,
  skaAnyEqual = 6,
  skaAnyGreaterEqual = 7,
  skaAnyGreater = 8,
  skaAnySmallerEqual = 9,
  skaAnySmaller = 10,
};

enum class TzvBlobCopyMode : uint8_t { zvbcmNoCopy = 0, zvbcmCopyFull = 1, zvbcmCreateLink = 2 };

enum class TzvParamType : uint8_t {
  zvptUnknown = 0,
  zvptInput = 1,
  zvptOutput = 2,
  zvptInputOutput = 3,
  zvptResult = 4
};

enum class TzvStatementType : uint8_t { stQuery = 0, stStoredProcedure = 1 };

enum class TzvRecordCountOption : uint8_t {
  rcoTotalRecordCount = 0,
  rcoTotalKeyCount = 1,
  rcoRangedKeyCount = 2,
  rcoServerFilteredKeyCount = 3,
  rcoClientFilteredKeyCount = 4,
};

enum class TzvIndexPathPosition : uint8_t {
  ippUnknown = 0,
  ippBof = 1,
  ippOnCrackBefore = 2,
  ippOnCrackAfter = 3,
  ippOnKey = 4,
  ippEof = 5,
};

enum class TzvClassListType : uint8_t {
  setAutoIncEngines = 0,
  setBlobEngines = 1,
  setIndexEngines = 2,
  setEncryptionEngines = 3,
  setDefaultDescriptors = 4,
  setValidationDescriptors = 5,
  setRecordDescriptors = 6,
  setRIActionDescriptors = 7,
};

enum class TzvLockResult : uint8_t {
  lrGrantedNew = 0,
  lrGrantedExisting = 1,
  lrConflictUnknown = 2,
  lrConflictCursorWriteLock = 3,
  lrConflictCursorReadLockSingle = 4,
  lrConflictCursorReadLockMultiple = 5,
  lrConflictCursorRecordLockSingle = 6,
  lrConflictCursorRecordLockMultiple = 7,
  lrConflictTransaction = 8,
};

enum class TzvLockRequestType : uint8_t { lrtRecordLock = 0, lrtReadLock = 1, lrtWriteLock = 2 };
enum class TzvLockConflictType : uint8_t {
  lctUnknown = 0,
  lctRecordLock = 1,
  lctReadLock = 2,
  lctWriteLock = 3,
  lctTransaction = 4,
};

enum class TzvInsertOption : uint8_t { ioSetDefault = 0, ioSetAutoInc = 1, ioValidate = 2, ioModifyIfFound = 3 };
using TzvInsertOptions = TzvEnumSet<TzvInsertOption, uint8_t>;

enum class TzvRecordIteratorResult : uint8_t { rirContinue = 0, rirStop = 1 };
enum class TzvKeyIteratorResult : uint8_t { kirContinue = 0, kirSkipKey = 1, kirStop = 2 };

enum class TzvSecurityToken : uint8_t { stAdmin = 0, stRead = 1, stWrite = 2 };
using TzvSecurityTokens = TzvEnumSet<TzvSecurityToken, uint8_t>;

enum class TzvBlobReadSnapshotState : uint8_t {
  brssNone = 0,
  brssRequestStart = 1,
  brssUnneccesary = 2,
  brssFailedToStart = 3,
  brssStarted = 4,
  brssRequestClose = 5,
  brssFailedToClose = 6,
  brssClosed = 7,
};

enum class TzvSpecialFieldType : uint8_t {
  sftAutoInc = 0,
  sftAutoGuid = 1,
  sftRecRev = 2,
  sftRefNr = 3,
  sftModifyLSN = 4,
  sftInsertLSN = 5,
};
inline constexpr int32_t zvSpecialFieldTypeCount = 6;

enum class TzvTableCachingState : uint8_t { tcsNone = 0, tcsCacheable = 1, tcsIsCache = 2 };

enum class TzvCachedBlobStateInfo : uint8_t {
  cbsiCreated = 0,
  cbsiCreatedFile = 1,
  cbsiDeleted = 2,
  cbsiModified = 3,
};

// Record and key iteration callbacks (bound methods: the object travels inside the function).
using TzvRecordIterator =
    std::function<TzvRecordIteratorResult(void* aCookie, TzvRefNr aRefNr, PzvRecordBuffer aRecord)>;
using TzvKeyIterator = std::function<TzvKeyIteratorResult(void* aCookie, TzvRefNr aRefNr, PzvKeyBuffer aKey)>;
// A record handed to a plain function with the object it works on (aTarget): the form of a visit of one record,
// which makes and calls no function object.
using TzvRecordVisit = TzvRecordIteratorResult (*)(void* aTarget, TzvRefNr aRefNr, PzvRecordBuffer aRecord);

// ---- Records -------------------------------------------------------------------------------------------------------

struct TzvRecID {
  TzvRefNr ridRefNr = 0;
  TzvLSN ridInsertLSN = 0;
};
inline constexpr TzvRecID zvEmptyRecID{0, 0};
inline constexpr TzvRecID zvInsertRecID{-1, -1};

inline bool ridIsValid(const TzvRecID& aRid) noexcept {
  return aRid.ridRefNr != 0 && aRid.ridInsertLSN != 0;
}
inline bool ridIsInsert(const TzvRecID& aRid) noexcept {
  return aRid.ridRefNr == -1 && aRid.ridInsertLSN == -1;
}

struct TzvNewBlobNr {
  TzvBlobNr nbnBlobNr = 0;
  bool nbnSet = false;
};

struct TzvTransactionLevelInfo {
  double tliStartTime = 0;
  TzvLSN tliStartLSN = 0;
  TzvLSN tliLSN = 0;
  int32_t tliLevel = 0;
  int32_t tliBlockCount = 0;
  int32_t tliNestingCount = 0;
  TzvTransactionLevelStates tliState;
};
using TzvTransactionLevelInfos = std::vector<TzvTransactionLevelInfo>;

struct TzvTransactionInfo {
  TzvTransactionLevelInfos tiLevels;
  double tiStartTime = 0;
  TzvLSN tiStartLSN = 0;
  TzvLSN tiLSN = 0;
  int32_t tiLevel = 0;
  uint32_t tiBlockCount = 0;
  TzvTransactionStates tiState;
};

struct TzvTaskStatus {
  uint32_t tsStartTime = 0;
  uint32_t tsSnapshotTime = 0;
  uint32_t tsTotalRecs = 0;
  uint32_t tsRecsRead = 0;
  uint32_t tsRecsWritten = 0;
  uint32_t tsErrorCode = 0;
  uint8_t tsPercentDone = 0;
  bool tsFinished = false;
  TzvString tsErrorMessage;
};

struct TzvSqlParamDesc {
  TzvString piParamName;
  TzvParamType piParamType = TzvParamType::zvptUnknown;
  TzvFieldType piDataType = TzvFieldType::zvtBoolean;
  TzvBytes piData;
};
using TzvSqlParamList = std::vector<TzvSqlParamDesc>;

struct TzvStoredProcParamDesc {
  TzvString piParamName;
  TzvParamType piParamType = TzvParamType::zvptUnknown;
  TzvFieldType piDataType = TzvFieldType::zvtBoolean;
  int32_t piSize = 0;
};
using TzvStoredProcParamList = std::vector<TzvStoredProcParamDesc>;

struct TzvRecordCacheInfo {
  TzvRefNr rciRefNr = 0;
  TzvLSN rciModifyLSN = 0;
};
using TzvRecordCacheInfos = std::vector<TzvRecordCacheInfo>;

struct TzvIndexedRecordCacheInfo {
  TzvRefNr irciRefNr = 0;
  TzvLSN irciModifyLSN = 0;
  int32_t irciIndex = 0;
};

// A record cache info's BLOB numbers, kept as bytes: a 16-bit count, then that many 8-byte BLOB numbers.
using PzvRecordCacheInfoBlobInfo = const uint8_t*;

struct TzvIndexedRecordCacheInfoAndBlobInfo {
  TzvIndexedRecordCacheInfo irciabiIndexedRecordCacheInfo;
  PzvRecordCacheInfoBlobInfo irciabiBlobInfo = nullptr;
};
using TzvIndexedRecordCacheInfoAndBlobInfos = std::vector<TzvIndexedRecordCacheInfoAndBlobInfo>;

using TzvSpecialFields = std::array<int32_t, zvSpecialFieldTypeCount>;
using TzvSpecialFieldOffsets = std::array<int32_t, zvSpecialFieldTypeCount>;

// Reference counted: take references with sfiAssign, drop them with sfiFree.
struct TzvSpecialFieldsInfo {
  std::vector<int32_t> sfiBlobFields;
  std::vector<int32_t> sfiFieldsToBlobFields;
  TzvSpecialFields sfiFields{};
  TzvSpecialFieldOffsets sfiOffsets{};
  int32_t sfiRefCount = 0;
};
using PzvSpecialFieldsInfo = TzvSpecialFieldsInfo*;

// Reference counted: ciNew / ciFree / ciAssign.
struct TzvCacheableInfo {
  PzvSpecialFieldsInfo ciSFI = nullptr;
  int32_t ciRefCount = 0;
  int32_t ciModifyLSNIndex = 0;
  int32_t ciGraveyardLSNIndex = 0;
  int32_t ciGraveyardRefNrIndex = 0;
  int32_t ciCachedBlobsIndex = 0;
  int32_t ciBlobNrCounterIndex = 0;
};
using PzvCacheableInfo = TzvCacheableInfo*;

// Record diff compressor info: this 12-byte header, followed in the same block by dciBitsLengthWord32s 32-bit words
// of required bits (RequiredBits()).
struct TzvDiffCompressorInfo {
  int32_t dciRefCount;
  uint16_t dciSourceWord32Count;
  uint16_t dciBitsLengthByte8s;
  uint16_t dciBitsLengthWord32s;
  uint16_t dciTargetWord32Count;

  uint32_t* RequiredBits() noexcept {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(this) + sizeof(TzvDiffCompressorInfo));
  }
  const uint32_t* RequiredBits() const noexcept {
    return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(this) + sizeof(TzvDiffCompressorInfo));
  }
};
static_assert(sizeof(TzvDiffCompressorInfo) == 12, "the bitmap follows a 12-byte header");
using PzvDiffCompressorInfo = TzvDiffCompressorInfo*;

struct TzvBlobCacheInfo {
  int32_t bciFieldNo = 0;
  TzvBlobNr bciBlobNr = 0;
  TzvCachedBlobStateInfo bciState = TzvCachedBlobStateInfo::cbsiCreated;
  TzvBlobNr bciCacheBlobNr = 0;
  TzvString bciCacheFileName;
  uint32_t bciLength = 0;
  uint8_t bciFlushed = 0;
  uint8_t bciEverFlushed = 0;
  bool bciBlobNrInternal = false;
};
using TzvBlobCacheInfos = std::vector<TzvBlobCacheInfo>;

struct TzvBlobBatchRequestEntry {
  TzvBlobNr bbrqeBlobNr = 0;
  TzvBlobNr bbrqeBlobNrLocal = 0;
  TzvCachedBlobStateInfo bbrqeStateInfo = TzvCachedBlobStateInfo::cbsiCreated;
  TzvString bbrqeFileName;
  TzvBytes bbrqeData;
  uint16_t bbrqeFieldNo = 0;
};

struct TzvBlobBatchRequest {
  TzvRecID bbrqRecID;
  std::vector<TzvBlobBatchRequestEntry> bbrqEntries;
};

// A BLOB batch reply is variable length: a 16-bit count, then that many 8-byte BLOB numbers.
struct TzvBlobBatchReplyEntry {
  TzvBlobNr bbrpeBlobNr;
};
inline constexpr int32_t zvBlobBatchReplyMaxEntries = 65536;

using TzvMarkedBlobsByBlobIdx = std::vector<uint32_t>;

// ---- Stream readers and writers ------------------------------------------------------------------------------------

// A count, then (when positive) one vaBinary of exactly count x 8 bytes. The binary's stored length is compared with
// the count before the list is sized; a mismatch raises EReadError "Invalid property value".
void bnsRead(TzvBlobNrs& aList, TzvReader& aReader);
// The same with 4-byte entries.
void mbbbiRead(TzvMarkedBlobsByBlobIdx& aList, TzvReader& aReader);

// vaNil clears the info; otherwise reference number and modify LSN as 64-bit integers.
void rciRead(TzvRecordCacheInfo& aInfo, TzvReader& aReader);

inline void rciClear(TzvRecordCacheInfo& aInfo) noexcept {
  aInfo = TzvRecordCacheInfo{};
}
inline bool rciIsEmpty(const TzvRecordCacheInfo& aInfo) noexcept {
  return aInfo.rciRefNr == 0 || aInfo.rciModifyLSN == 0;
}
inline bool rciIsValid(const TzvRecordCacheInfo& aInfo) noexcept {
  return !rciIsEmpty(aInfo);
}
inline bool rciIsSame(const TzvRecordCacheInfo& a, const TzvRecordCacheInfo& b) noexcept {
  return rciIsValid(a) && a.rciRefNr == b.rciRefNr && a.rciModifyLSN == b.rciModifyLSN;
}
inline bool rciIsSame(const TzvRecordCacheInfo& a, const TzvRecordCacheInfo* b) noexcept {
  return b != nullptr && rciIsSame(a, *b);
}
inline bool rciIsSame(const TzvRecordCacheInfo& a, const TzvIndexedRecordCacheInfo& b) noexcept {
  return rciIsValid(a) && a.rciRefNr == b.irciRefNr && a.rciModifyLSN == b.irciModifyLSN;
}

// The BLOB count of a record cache info's BLOB part.
inline uint16_t rcibiCount(PzvRecordCacheInfoBlobInfo aInfo) noexcept {
  return static_cast<uint16_t>(aInfo[0] | (aInfo[1] << 8));
}
// BLOB number aIndex (0-based) of the part.
TzvBlobNr rcibiBlobNr(PzvRecordCacheInfoBlobInfo aInfo, int32_t aIndex) noexcept;
// Steps aInfo over one part (2 + count x 8 bytes). A nil pointer stays nil. A part that would reach past aEnd (the
// end of the buffer that holds the parts) raises EzvBaseException 9986 and leaves aInfo unchanged.
void rcibiNext(PzvRecordCacheInfoBlobInfo& aInfo, PzvRecordCacheInfoBlobInfo aEnd);

void tliWrite(const TzvTransactionLevelInfo& aLevel, TzvWriter& aWriter);
void tiWrite(const TzvTransactionInfo& aInfo, TzvWriter& aWriter);

// Member names in ordinal order joined by ", "; the empty set gives "".
TzvString zvTransactionLevelStatesToStr(TzvTransactionLevelStates aSet);
TzvString zvTransactionStatesToStr(TzvTransactionStates aSet);

// ---- Special-fields and cacheable infos ----------------------------------------------------------------------------

// A cleared info with reference count 1.
PzvSpecialFieldsInfo sfiNew();
// Every field number and offset -1, both arrays empty.
void sfiClear(PzvSpecialFieldsInfo aInfo);
// Takes a reference (nil stays nil) and returns aInfo.
PzvSpecialFieldsInfo sfiAssign(PzvSpecialFieldsInfo aInfo) noexcept;
// Takes the pointer out of aInfo atomically and drops its reference; the last reference frees it.
void sfiFree(PzvSpecialFieldsInfo& aInfo) noexcept;

PzvCacheableInfo ciNew();
// Releases ciSFI and sets the five index numbers to -1.
void ciClear(PzvCacheableInfo aInfo) noexcept;
PzvCacheableInfo ciAssign(PzvCacheableInfo aInfo) noexcept;
void ciFree(PzvCacheableInfo& aInfo) noexcept;

// ---- Record diff compressor ----------------------------------------------------------------------------------------

// An info for records of aRecordLength bytes (must be non-zero: EAssertionFailed otherwise), reference count 1.
PzvDiffCompressorInfo dciNew(int32_t aRecordLength);
PzvDiffCompressorInfo dciAssign(PzvDiffCompressorInfo aInfo) noexcept;
void dciFree(PzvDiffCompressorInfo& aInfo) noexcept;
// Marks every 32-bit word in which the images a and b differ as always sent.
void dciSetRequiredBits(PzvDiffCompressorInfo aInfo, const void* a, const void* b) noexcept;
// Writes the diff of aNew against aOld into aOut (room for the bitmap plus dciTargetWord32Count words is enough).
// Answers the diff's size in bytes, 0 when nothing needs to travel, -1 when the diff would not be smaller.
int32_t dciCompress(const TzvDiffCompressorInfo* aInfo, const void* aOld, const void* aNew, void* aOut) noexcept;
// Rebuilds the new image (dciSourceWord32Count words) from aOld and a diff of aDiffSize bytes made by dciCompress. A
// diff of 0 bytes (nothing changed) gives the old image. The diff comes from a client: its size must be exactly the
// bitmap plus one word per bit set in it, else EzvBaseException 15498 "Incompatible stream" before anything is read.
void dciDecompress(const TzvDiffCompressorInfo* aInfo, const void* aOld, const void* aDiff, int32_t aDiffSize,
                   void* aOut);

// ---- BLOB batches --------------------------------------------------------------------------------------------------

void bbrqeRead(TzvBlobBatchRequestEntry& aEntry, TzvReader& aReader);
void bbrqClear(TzvBlobBatchRequest& aRequest) noexcept;
bool bbrqIsValid(const TzvBlobBatchRequest& aRequest) noexcept;
// The entry count, then (when positive) the record identity, vaList, the entries and vaNull. A negative count
// raises ERangeError; entries are added as they are read, so a stream that ends early costs no allocation of the
// whole count.
void bbrqRead(TzvBlobBatchRequest& aRequest, TzvReader& aReader);

inline int64_t bbrpMaxSizeFor(int32_t aCount) noexcept {
  return aCount <= 0 ? 0 : int64_t(aCount) * 8 + 2;
}
// The size of a reply given as bytes (16-bit count first).
inline int32_t bbrpSizeFor(const uint8_t* aReply) noexcept {
  return static_cast<int32_t>(aReply[0] | (aReply[1] << 8)) * 8 + 2;
}
