// Exceptions of the server side, the lock-failure reason list and the routines that delete, rename and compose
// file names.
#pragma once

#include "zvllException.h"
#include "zvllStringList.h"

// The server-side exceptions. They add nothing to the base; the class tells where a failure arose.
ZV_DECLARE_EXCEPTION(EzvServerException, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvServerOSException, EzvServerException);
ZV_DECLARE_EXCEPTION(EzvBaseFileException, EzvServerOSException);
ZV_DECLARE_EXCEPTION(EzvFileManagementException, EzvServerOSException);
ZV_DECLARE_EXCEPTION(EzvFileHeaderAccessException, EzvServerException);
ZV_DECLARE_EXCEPTION(EzvBaseJournalEngineException, EzvServerException);
ZV_DECLARE_EXCEPTION(EzvBaseTempStorageException, EzvServerException);
ZV_DECLARE_EXCEPTION(EzvBaseEncryptionEngineException, EzvBaseException);
// Raised by a flush that failed after the in-memory commit: the transaction's changes are committed and visible,
// but not (all) written; its code (zvrcCommitNotDurable) is not one of the "not committed" codes.
ZV_DECLARE_EXCEPTION(EzvCommitNotDurableException, EzvServerException);

// Why a lock request failed: one line per conflict found; SameSession is set when a conflicting lock belongs to
// the requesting cursor's own session.
class TzvLockFailureReason : public TzvStringList {
public:
  bool SameSession = false;
  // Empties the lines and resets SameSession.
  void Clear() override;
};

// Deletes a file; EzvFileManagementException 15393 with the action "DeleteFile ("<name>")" on failure.
void zvDeleteFile(const TzvString& aFileName);
// Renames or moves a file, never replacing an existing target; EzvFileManagementException 15394 with the action
// "RenameFile (from "<old>" to "<new>")" on failure (the target existing included). Both files are then kept.
void zvRenameFile(const TzvString& aOldName, const TzvString& aNewName);
// aPath, a '/' unless aPath is empty or already ends in one, then aName.
TzvString zvMakeFullFileName(const TzvString& aPath, const TzvString& aName);
// aName, a full stop, aExt.
TzvString zvMakeFileNameExt(const TzvString& aName, const TzvString& aExt);
