/*
 * Turns numeric result codes into readable messages and keeps a version number for each thread. A
 * code is looked up by binary search in a constant table whose order is checked while compiling;
 * codes missing from it either get a message composed from two table entries or fall back to a
 * fixed unknown-error text. The version half shares one thread-local integer: the setter writes
 * it, the getter replaces zero with the built-in version, and the minimum getter builds on that
 * result. A version set on one thread is therefore not seen by another, so it has to be set on the
 * thread that later reads it.
 */
#include "zvllConst.h"

#include <algorithm>
#include <iterator>

namespace {

// Pairs a result code with its message. The table holds these as constants, so looking up a
// message allocates nothing.
struct TzvErrorText {
  TzvResult Code;
  // Points to a string literal, which lives as long as the program, so the pointer can be handed
  // out without copying or freeing.
  const char16_t* Text;
};

// Sorted by code: looked up by binary search.
constexpr TzvErrorText cErrorTexts[] = {
    {zvrcSuccess, u"Success"},
    {zvrcKeyFiltered, u"Key has been filtered"},
    {zvrcCacheValid, u"Cache is valid"},
    {zvrcCacheInvalid, u"Cache is invalid"},
    {zvrcSystemReentered, u"System has been illegally re-entered."},
    {zvrcBeginningOfTable, u"At beginning of table."},
    {zvrcEndOfTable, u"At end of table."},
    {zvrcRecordDeleted, u"Record/Key deleted."},
    {zvrcNoCurrentRecord, u"No current record."},
    {zvrcRecordNotFound, u"Could not find record."},
    {zvrcEndOfBlob, u"End of BLOB."},
    {zvrcObjectNotFound, u"Could not find object."},
    {zvrcCorruptHeader, u"Corrupt table/index header."},
    {zvrcCorruptFile, u"Corrupt file - other than header."},
    {zvrcCorruptIndex, u"Corrupt index."},
    {zvrcReadFailure, u"Read failure."},
    {zvrcWriteFailure, u"Write failure."},
    {zvrcCannotAccessDirectory, u"Cannot access directory."},
    {zvrcCannotAccessFile, u"Cannot access file. File may be in use by another process."},
    {zvrcInsufficientMemory, u"Insufficient memory for this operation."},
    {zvrcTableFull, u"Table is full."},
    {zvrcTooManyClients, u"Too many clients."},
    {zvrcTooManyIndexes, u"Too many indexes on table."},
    {zvrcTooManyFields, u"Too many fields."},
    {zvrcKeyViolation, u"Key violation."},
    {zvrcMinValidity, u"Minimum validity check failed."},
    {zvrcMaxValidity, u"Maximum validity check failed."},
    {zvrcFieldRequired, u"Field value required."},
    {zvrcMasterMissing, u"Master record missing."},
    {zvrcMasterHasDetails, u"Master has detail records. Cannot delete or modify."},
    {zvrcFieldBlank, u"Field is blank."},
    {zvrcExpressionValidity, u"Expression validity check failed."},
    {zvrcOutOfRange, u"Number is out of range."},
    {zvrcInvalidParameter, u"Invalid parameter."},
    {zvrcInvalidHandle, u"Invalid handle to the function."},
    {zvrcCannotOpenFile, u"Cannot open file."},
    {zvrcInvalidModifyRequest, u"Invalid modify request."},
    {zvrcIndexNotFound, u"Index does not exist."},
    {zvrcInvalidBlobOffset, u"Invalid offset into the BLOB."},
    {zvrcInvalidDescriptorNumber, u"Invalid descriptor number."},
    {zvrcInvalidFieldType, u"Invalid field type."},
    {zvrcInvalidFieldDescriptor, u"Invalid field descriptor."},
    {zvrcInvalidFieldTransformation, u"Invalid field transformation."},
    {zvrcInvalidRecordStructure, u"Invalid record structure."},
    {zvrcInvalidDescriptor, u"Invalid descriptor."},
    {zvrcInvalidIndexDescriptorArray, u"Invalid array of index descriptors."},
    {zvrcNameNotUnique, u"Name not unique in this context."},
    {zvrcUnknownDatabase, u"Unknown database."},
    {zvrcInvalidPassword, u"Invalid password given."},
    {zvrcAliasDirectoryNotFound, u"The alias references a directory that does not exist."},
    {zvrcTranslateOutOfBounds, u"Translate Error. Value out of bounds."},
    {zvrcDifferentTableCursor, u"Cannot set cursor of one table to another."},
    {zvrcBookmarksMismatch, u"Bookmarks do not match table."},
    {zvrcInvalidIndexName, u"Invalid index name."},
    {zvrcInvalidIndexDescriptor, u"Invalid index descriptor."},
    {zvrcTableNotFound, u"Table does not exist."},
    {zvrcIndexExists, u"Index already exists."},
    {zvrcInvalidBlobLength, u"Invalid BLOB length."},
    {zvrcInvalidBlobHandle, u"Invalid BLOB handle in record buffer."},
    {zvrcTableOpen, u"Table is open."},
    {zvrcUnknownUserOrPassword, u"Unknown user name or password."},
    {zvrcInvalidFieldName, u"Invalid field name."},
    {zvrcInvalidTableName, u"Invalid table name."},
    {zvrcInvalidFileExtension, u"Invalid file extension."},
    {zvrcInvalidLanguageDriver, u"Invalid language Driver."},
    {zvrcInvalidFilterHandle, u"Filter handle is invalid"},
    {zvrcInvalidFilter, u"Invalid Filter"},
    {zvrcInvalidAliasName, u"Invalid alias name."},
    {zvrcInvalidName, u"Invalid name."},
    {zvrcRecordLocked, u"Record locked by another user."},
    {zvrcFileLocked, u"File is locked."},
    {zvrcLockTimeout, u"Lock time out."},
    {zvrcNoExclusiveAccess, u"Object cannot be opened for exclusive use."},
    {zvrcConflictingLock, u"Conflicting lock in this session."},
    {zvrcDeadlock, u"A deadlock was detected. You need to rollback this transaction."},
    {zvrcTransactionInProgress, u"A user transaction is already in progress."},
    {zvrcNoTransactionInProgress, u"No user transaction is currently in progress."},
    {zvrcRecordLockFailed, u"Record lock failed."},
    {zvrcRecordChanged, u"Couldn't perform the edit because another user changed the record."},
    {zvrcRecordDeletedOrMoved, u"Couldn't perform the edit because another user deleted or moved the record."},
    {zvrcInsufficientTableRights, u"Insufficient table rights for operation."},
    {zvrcDatabaseReadOnly, u"Database is read only."},
    {zvrcFieldReadOnly, u"Trying to modify read-only field."},
    {zvrcEncryptedNotSupported, u"Encrypted tables not supported."},
    {zvrcNotBlobField, u"Field is not a BLOB."},
    {zvrcNotApplicable, u"Operation not applicable."},
    {zvrcTableNotIndexed, u"Table is not indexed."},
    {zvrcDifferentSessions, u"Objects are not owned by the same session."},
    {zvrcTableReadOnly, u"Table is read only."},
    {zvrcNoAssociatedIndex, u"No associated index."},
    {zvrcOSError, u"Unknown internal operating system error."},
    {zvrcNoServerEngine, u"No ServerEngine is connected to the CommandHandler."},
    {zvrcLostCommunication, u"Lost communication with network server."},
    {zvrcCannotConnect, u"Cannot locate or connect to network server."},
    {zvrcBlobError, u"General BLOB error."},
    {zvrcIncompatibleServerVersion, u"Server is incompatible version."},
    {zvrcHigherTableLevel, u"Higher table level required"},
    {zvrcCapabilityNotSupported, u"Capability not supported."},
    {zvrcBlobModified, u"BLOB has been modified."},
    {zvrcTableExists, u"Table already exists."},
    {zvrcUpdateAborted, u"Update aborted."},
    {zvrcInvalidBaseFileData, u"TzvBaseFile contains invalid data"},
    {zvrcFileNotClosed, u"File could not be closed"},
    {zvrcFileCopyError, u"Error when copying a file"},
    {zvrcFileDeleteError, u"Error when deleting a file"},
    {zvrcFileRenameError, u"Error when renaming a file"},
    {zvrcInvalidBlockNumber, u"Block number is either < 0, or >= number of blocks in file"},
    {zvrcInvalidRecordReference, u"Record reference number is invalid"},
    {zvrcNotDataBlock, u"Block read from file is not a data block"},
    {zvrcNoHeaderAccessFactories, u"A TzvServerEngine without file header access factories has been detected. "
                                  u"Please add \"zvseAllEngines\" to your program's USES clause, and recompile."},
    {zvrcNewerTableVersion, u"The table cannot be opened because it was created with a newer version of Zorvane."},
    {zvrcNotHeapBlock, u"Block read from file is not a heap block"},
    {zvrcNotStreamBlock, u"Block read from file is not a stream block"},
    {zvrcNotIndexBlock, u"Block read from file is not an index block"},
    {zvrcIndexNumberOutOfRange, u"Index number passed to routine is out of range"},
    {zvrcFileBlobOpen, u"An error occurred when opening the external file for a file BLOB"},
    {zvrcFileBlobRead, u"An error occurred when reading the external file for a file BLOB"},
    {zvrcFileBlobClose, u"An error occurred when closing the external file for a file BLOB"},
    {zvrcTransactionCorrupt, u"The transaction was corrupt due to an earlier failure. No commit took place. You "
                             u"need to rollback this transaction."},
    {zvrcFilterTimeout, u"The filter timed out."},
    {zvrcCommitNotDurable, u"The transaction was committed and is visible, but its changes are not yet durable."},
    {zvrcResultRolledBack, u"The result's rows were written in a transaction that was rolled back. Run the query "
                           u"again."},
    {zvrcTimeout, u"The operation could not be completed in the allotted time."},
    {zvrcSessionNotConnected, u"The session is not connected to a server engine."},
    {zvrcIncompatibleCursorDictionaries, u"The cursor dictionaries are incompatible. Verify the correct field "
                                         u"types, lengths, units, and decimal places have been specified."},
    {zvrcSameTable, u"The cursors may not reference the same table for this operation."},
    {zvrcBlobTooLarge, u"BLOB size exceeds maximum size."},
    {zvrcIncompatibleSubEngine, u"Sub-Engine is incompatible with the selected file header structure."},
    {zvrcInvalidSegmentNumber, u"Invalid segment number"},
    {zvrcSegmentDeleted, u"Segment has been deleted"},
    {zvrcMaxKeySizeExceeded, u"Maximum key size has been exceeded"},
    {zvrcMaxRecordSizeExceeded, u"Maximum record size has been exceeded"},
    {zvrcTempStorageInvalidBlock, u"Temporary Storage: Invalid block number"},
    {zvrcTempStorageFull, u"Temporary Storage: Full"},
    {zvrcIncompatibleStream, u"Incompatible stream"},
    {zvrcUnsupportedDictionaryDescriptor, u"Unsupported dictionary descriptor"},
    {zvrcDictionaryReadOnly, u"The data dictionary is read only"},
    {zvrcDuplicateAutoIncField, u"Duplicated autoinc field"},
    {zvrcObjectInUse, u"Object is currently in use"},
    {zvrcSubEngineNotSupported, u"Specified sub-engine is not supported"},
    {zvrcHeaderAccessNotSupported, u"Specified file header access is not supported"},
    {zvrcServerNameNotSet, u"Servername of the transport is not set"},
    {zvrcDuplicateRecRevField, u"Duplicated RecRev field"},
    {zvrcSignalRaised, u"A SIGNAL has been raised"},
    {zvrcSameFolder, u"The databases may not reference the same folder for this operation."},
    {zvrcRecoveryFailed, u"Recovery failed."},
    {zvrcIndexNotEmpty, u"Index is not empty."},
    {zvrcDuplicateRefNrField, u"Duplicated RefNr field"},
    {zvrcDuplicateLSNField, u"Duplicated LSN field"},
    {zvrcUnexpectedException, u"Unknown (unexpected exception object raised)"},
    {zvrcMessageUnrecognized, u"Message is unrecognized."},
    {zvrcNoMessageQueued, u"No message is queued"},
};

// Runs at compile time through the static_assert below. It compares each entry with the one before
// it, which is enough to prove the order of the whole table.
constexpr bool IsSortedByCode() {
  // Starts at 1 because each step looks back at entry i - 1. Using >= rather than > also rejects
  // two equal neighbours, so a code listed twice fails just like one that is out of order.
  for (size_t i = 1; i < std::size(cErrorTexts); ++i)
    if (cErrorTexts[i - 1].Code >= cErrorTexts[i].Code) return false;
  return true;
}
// A new message has to be inserted at the place its numeric value demands, not simply appended or
// grouped by topic. Otherwise the build stops here, instead of the binary search silently missing
// entries at run time.
static_assert(IsSortedByCode(), "the message table must be sorted by code without duplicates");

// Shared fallback for a code that has no entry, used both as a whole message and as the second
// half of a composed one.
constexpr const char16_t* cUnknownErrorText = u"Unknown (server exception object has unknown error code)";

// Returns the message for an exact code, or nullptr if the table has none. The null result lets
// zvGetErrorString choose between a composed message and the fallback, so callers must test it
// unless they know the code is listed.
const char16_t* FindErrorText(TzvResult aErrorCode) {
  const auto* end = std::end(cErrorTexts);
  // Finds the first entry whose code is not less than the requested one. With about 150 entries
  // this takes around eight comparisons. The lambda takes an entry on the left and a bare code on
  // the right, so no dummy entry has to be built for the search.
  const auto* it = std::lower_bound(std::begin(cErrorTexts), end, aErrorCode,
                                    [](const TzvErrorText& e, TzvResult c) { return e.Code < c; });
  // An unlisted code makes the search stop at the next higher entry, or at the end if it is above
  // all of them. Both tests are therefore needed, and the end test must come first because the end
  // position may not be dereferenced.
  return (it != end && it->Code == aErrorCode) ? it->Text : nullptr;
}

// Zero means that no version has been set. Every thread starts with its own zero, whatever other
// threads have stored.
thread_local int32_t tvThreadZvVersion = 0;

} // namespace

// Tries three sources in order: an exact table entry, a message composed for the cache-invalid
// range, then the unknown-error text. Every path gives a string, so an unlisted code still
// produces a message.
TzvString zvGetErrorString(TzvResult aErrorCode) {
  // The exact match goes first, so an entry in the table takes precedence over the composed form
  // even if its code lies in the composite range.
  if (const char16_t* text = FindErrorText(aErrorCode)) return text;
  // Clearing the low four bits maps 16 consecutive codes to one base value, so this accepts the
  // base plus 0 to 15. The low digit that is ignored here selects the position text below.
  if ((aErrorCode & ~0xF) == zvrcCacheInvalidBase) {
    // The position code lies in 0x2200..0x220F, so this second lookup never lands in the composite range again.
    const char16_t* position = FindErrorText(aErrorCode & 0xFF0F);
    // The result is used without a null check, which relies on zvrcCacheInvalid staying in the
    // table. Removing that entry would break this path.
    TzvString result = FindErrorText(zvrcCacheInvalid);
    result += u": ";
    // The mask 0xFF0F clears bits 4 to 7 and keeps the low digit, so a composite code ending in 5
    // is looked up as 0x2205. Not all 16 positions need an entry: one without a text gives "Cache
    // is invalid: " followed by the unknown-error text.
    result += position ? position : cUnknownErrorText;
    return result;
  }
  return cUnknownErrorText;
}

// Gives the version in force for the calling thread, which is zvcZorvaneVersion until the thread
// sets another value.
int32_t zvGetCurrentThreadZvVersion() noexcept {
  // Reads the thread-local once, so the test and the returned value use the same copy.
  const int32_t v = tvThreadZvVersion;
  return v == 0 ? zvcZorvaneVersion : v;
}

// Gives the lower of the thread's version and the built-in one, so the result never exceeds
// zvcZorvaneVersion. If the built-in version were 100, a thread set to 90 would get 90, one set to
// 120 would get 100, and one with nothing set would also get 100.
int32_t zvGetCurrentThreadZvMinVersion() noexcept {
  // Goes through the getter rather than the raw variable, because an unset zero would otherwise
  // win the comparison and be returned as the minimum.
  const int32_t v = zvGetCurrentThreadZvVersion();
  return v < zvcZorvaneVersion ? v : zvcZorvaneVersion;
}

// Affects only the calling thread and lasts until the next call on it. Passing 0 restores the
// default, so zero itself cannot be stored as a real version. Other values are kept unchecked, and
// a caller needing a temporary version has to put the earlier one back itself.
void zvSetCurrentThreadZvVersion(int32_t aVersion) noexcept {
  tvThreadZvVersion = aVersion;
}
