// Result codes with their message table, and the protocol version of the request the calling thread serves.
#pragma once

#include <cstdint>

#include "zvllSysUtils.h"

// A result code: a 32-bit integer; every defined code lies in 0..65535. The high byte of the 16-bit value is the
// category, the low byte the entry within it. 0 is success.
using TzvResult = int32_t;

// ---- Codes that have a message of their own (the numbers are part of the wire protocol) ----

constexpr TzvResult zvrcSuccess = 0;
constexpr TzvResult zvrcKeyFiltered = 1;
constexpr TzvResult zvrcCacheValid = 2;
constexpr TzvResult zvrcCacheInvalid = 3;
constexpr TzvResult zvrcSystemReentered = 8455;
constexpr TzvResult zvrcBeginningOfTable = 8705;
constexpr TzvResult zvrcEndOfTable = 8706;
constexpr TzvResult zvrcRecordDeleted = 8708;
constexpr TzvResult zvrcNoCurrentRecord = 8709;
constexpr TzvResult zvrcRecordNotFound = 8710;
constexpr TzvResult zvrcEndOfBlob = 8711;
constexpr TzvResult zvrcObjectNotFound = 8712;
constexpr TzvResult zvrcCorruptHeader = 8961;
constexpr TzvResult zvrcCorruptFile = 8962;
constexpr TzvResult zvrcCorruptIndex = 8965;
constexpr TzvResult zvrcReadFailure = 9217;
constexpr TzvResult zvrcWriteFailure = 9218;
constexpr TzvResult zvrcCannotAccessDirectory = 9219;
constexpr TzvResult zvrcCannotAccessFile = 9221;
constexpr TzvResult zvrcInsufficientMemory = 9473;
constexpr TzvResult zvrcTableFull = 9479;
constexpr TzvResult zvrcTooManyClients = 9486;
constexpr TzvResult zvrcTooManyIndexes = 9487;
constexpr TzvResult zvrcTooManyFields = 9492;
constexpr TzvResult zvrcKeyViolation = 9729;
constexpr TzvResult zvrcMinValidity = 9730;
constexpr TzvResult zvrcMaxValidity = 9731;
constexpr TzvResult zvrcFieldRequired = 9732;
constexpr TzvResult zvrcMasterMissing = 9733;
constexpr TzvResult zvrcMasterHasDetails = 9734;
constexpr TzvResult zvrcFieldBlank = 9740;
constexpr TzvResult zvrcExpressionValidity = 9751;
constexpr TzvResult zvrcOutOfRange = 9985;
constexpr TzvResult zvrcInvalidParameter = 9986;
constexpr TzvResult zvrcInvalidHandle = 9990;
constexpr TzvResult zvrcCannotOpenFile = 9992;
constexpr TzvResult zvrcInvalidModifyRequest = 9996;
constexpr TzvResult zvrcIndexNotFound = 9997;
constexpr TzvResult zvrcInvalidBlobOffset = 9998;
constexpr TzvResult zvrcInvalidDescriptorNumber = 9999;
constexpr TzvResult zvrcInvalidFieldType = 10000;
constexpr TzvResult zvrcInvalidFieldDescriptor = 10001;
constexpr TzvResult zvrcInvalidFieldTransformation = 10002;
constexpr TzvResult zvrcInvalidRecordStructure = 10003;
constexpr TzvResult zvrcInvalidDescriptor = 10004;
constexpr TzvResult zvrcInvalidIndexDescriptorArray = 10005;
constexpr TzvResult zvrcNameNotUnique = 10009;
constexpr TzvResult zvrcUnknownDatabase = 10014;
constexpr TzvResult zvrcInvalidPassword = 10015;
constexpr TzvResult zvrcAliasDirectoryNotFound = 10018;
constexpr TzvResult zvrcTranslateOutOfBounds = 10019;
constexpr TzvResult zvrcDifferentTableCursor = 10020;
constexpr TzvResult zvrcBookmarksMismatch = 10021;
constexpr TzvResult zvrcInvalidIndexName = 10022;
constexpr TzvResult zvrcInvalidIndexDescriptor = 10023;
constexpr TzvResult zvrcTableNotFound = 10024;
constexpr TzvResult zvrcIndexExists = 10027;
constexpr TzvResult zvrcInvalidBlobLength = 10029;
constexpr TzvResult zvrcInvalidBlobHandle = 10030;
constexpr TzvResult zvrcTableOpen = 10031;
constexpr TzvResult zvrcUnknownUserOrPassword = 10036;
constexpr TzvResult zvrcInvalidFieldName = 10038;
constexpr TzvResult zvrcInvalidTableName = 10039;
constexpr TzvResult zvrcInvalidFileExtension = 10042;
constexpr TzvResult zvrcInvalidLanguageDriver = 10043;
constexpr TzvResult zvrcInvalidFilterHandle = 10050;
constexpr TzvResult zvrcInvalidFilter = 10051;
constexpr TzvResult zvrcInvalidAliasName = 10067;
constexpr TzvResult zvrcInvalidName = 10068;
constexpr TzvResult zvrcRecordLocked = 10241;
constexpr TzvResult zvrcFileLocked = 10245;
constexpr TzvResult zvrcLockTimeout = 10249;
constexpr TzvResult zvrcNoExclusiveAccess = 10253;
constexpr TzvResult zvrcConflictingLock = 10254;
constexpr TzvResult zvrcDeadlock = 10255;
constexpr TzvResult zvrcTransactionInProgress = 10256;
constexpr TzvResult zvrcNoTransactionInProgress = 10257;
constexpr TzvResult zvrcRecordLockFailed = 10258;
constexpr TzvResult zvrcRecordChanged = 10259;
constexpr TzvResult zvrcRecordDeletedOrMoved = 10260;
constexpr TzvResult zvrcInsufficientTableRights = 10498;
constexpr TzvResult zvrcDatabaseReadOnly = 10501;
constexpr TzvResult zvrcFieldReadOnly = 10502;
constexpr TzvResult zvrcEncryptedNotSupported = 10503;
constexpr TzvResult zvrcNotBlobField = 10753;
constexpr TzvResult zvrcNotApplicable = 10756;
constexpr TzvResult zvrcTableNotIndexed = 10757;
constexpr TzvResult zvrcDifferentSessions = 10760;
constexpr TzvResult zvrcTableReadOnly = 10763;
constexpr TzvResult zvrcNoAssociatedIndex = 10764;
constexpr TzvResult zvrcOSError = 11047;
constexpr TzvResult zvrcNoServerEngine = 11114;
constexpr TzvResult zvrcLostCommunication = 11276;
constexpr TzvResult zvrcCannotConnect = 11278;
constexpr TzvResult zvrcBlobError = 11896;
constexpr TzvResult zvrcIncompatibleServerVersion = 12039;
constexpr TzvResult zvrcHigherTableLevel = 12040;
constexpr TzvResult zvrcCapabilityNotSupported = 12289;
constexpr TzvResult zvrcBlobModified = 13058;
constexpr TzvResult zvrcTableExists = 13060;
constexpr TzvResult zvrcUpdateAborted = 13062;
constexpr TzvResult zvrcInvalidBaseFileData = 15360;
constexpr TzvResult zvrcFileNotClosed = 15363;
constexpr TzvResult zvrcFileCopyError = 15392;
constexpr TzvResult zvrcFileDeleteError = 15393;
constexpr TzvResult zvrcFileRenameError = 15394;
constexpr TzvResult zvrcInvalidBlockNumber = 15409;
constexpr TzvResult zvrcInvalidRecordReference = 15412;
constexpr TzvResult zvrcNotDataBlock = 15413;
constexpr TzvResult zvrcNoHeaderAccessFactories = 15414;
constexpr TzvResult zvrcNewerTableVersion = 15415;
constexpr TzvResult zvrcNotHeapBlock = 15416;
constexpr TzvResult zvrcNotStreamBlock = 15421;
constexpr TzvResult zvrcNotIndexBlock = 15424;
constexpr TzvResult zvrcIndexNumberOutOfRange = 15425;
constexpr TzvResult zvrcFileBlobOpen = 15440;
constexpr TzvResult zvrcFileBlobRead = 15441;
constexpr TzvResult zvrcFileBlobClose = 15442;
constexpr TzvResult zvrcTransactionCorrupt = 15443;
constexpr TzvResult zvrcFilterTimeout = 15444;
// A commit is visible to others but not yet durable: writing its blocks back failed.
constexpr TzvResult zvrcCommitNotDurable = 15445;
// A query's result cursor whose rows were written in a transaction level that has been rolled back since: the rows
// are gone with the level, so every request on the cursor answers this instead of reading an empty result.
constexpr TzvResult zvrcResultRolledBack = 15446;
constexpr TzvResult zvrcTimeout = 15461;
constexpr TzvResult zvrcSessionNotConnected = 15465;
constexpr TzvResult zvrcIncompatibleCursorDictionaries = 15488;
constexpr TzvResult zvrcSameTable = 15489;
constexpr TzvResult zvrcBlobTooLarge = 15490;
constexpr TzvResult zvrcIncompatibleSubEngine = 15491;
constexpr TzvResult zvrcInvalidSegmentNumber = 15492;
constexpr TzvResult zvrcSegmentDeleted = 15493;
constexpr TzvResult zvrcMaxKeySizeExceeded = 15494;
constexpr TzvResult zvrcMaxRecordSizeExceeded = 15495;
constexpr TzvResult zvrcTempStorageInvalidBlock = 15496;
constexpr TzvResult zvrcTempStorageFull = 15497;
constexpr TzvResult zvrcIncompatibleStream = 15498;
constexpr TzvResult zvrcUnsupportedDictionaryDescriptor = 15499;
constexpr TzvResult zvrcDictionaryReadOnly = 15500;
constexpr TzvResult zvrcDuplicateAutoIncField = 15501;
constexpr TzvResult zvrcObjectInUse = 15502;
constexpr TzvResult zvrcSubEngineNotSupported = 15503;
constexpr TzvResult zvrcHeaderAccessNotSupported = 15504;
constexpr TzvResult zvrcServerNameNotSet = 15505;
constexpr TzvResult zvrcDuplicateRecRevField = 15506;
constexpr TzvResult zvrcSignalRaised = 15507;
constexpr TzvResult zvrcSameFolder = 15508;
constexpr TzvResult zvrcRecoveryFailed = 15509;
constexpr TzvResult zvrcIndexNotEmpty = 15511;
constexpr TzvResult zvrcDuplicateRefNrField = 15512;
constexpr TzvResult zvrcDuplicateLSNField = 15513;
constexpr TzvResult zvrcUnexpectedException = 15521;
constexpr TzvResult zvrcMessageUnrecognized = 15522;
constexpr TzvResult zvrcNoMessageQueued = 15536;

// Produced by the boundary conversion for a server exception that carries no code; it has no text of its own.
constexpr TzvResult zvrcExceptionWithoutCode = 15520;
// First code of the composite "cache invalid" range 0x22F0..0x22FF: a cursor position result (0x2200..0x220F with
// bits 4..7 set) that also invalidated the client's record cache.
constexpr TzvResult zvrcCacheInvalidBase = 0x22F0;

// The message text of a code. Never fails: codes without a text of their own give the fallback text.
TzvString zvGetErrorString(TzvResult aErrorCode);

// ---- Per-thread protocol version ----

// The protocol version of this build; also the version of copies made in memory.
constexpr int32_t zvcZorvaneVersion = 47500;
// From this version on, exception texts use the newer custom-info markers.
constexpr int32_t zvcNewMarkersVersion = 41200;

// The calling thread's protocol version; zvcZorvaneVersion when it was never set (or set to 0).
int32_t zvGetCurrentThreadZvVersion() noexcept;
// The smaller of the thread's version and zvcZorvaneVersion: the format both sides understand.
int32_t zvGetCurrentThreadZvMinVersion() noexcept;
// Stores the calling thread's version; any value is accepted, 0 restores the default.
void zvSetCurrentThreadZvVersion(int32_t aVersion) noexcept;
