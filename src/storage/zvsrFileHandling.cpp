#include "zvsrFileHandling.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zvllConst.h"
#include "zvplFile.h"
#include "zvsrBufferManager.h"

void TzvLockFailureReason::Clear() {
  TzvStringList::Clear();
  SameSession = false;
}

void zvDeleteFile(const TzvString& aFileName) {
  const std::string path = zvStringToUtf8(aFileName);
  // A journal whose retirement is not durable yet must never replay into another file put under this name.
  TzvBaseJournalEngine::SyncPendingRetirements(aFileName);
  int osError = 0;
  if (!zvplFileUnlink(path, false, osError)) {
    throw zvCreateOSErrorFor<EzvFileManagementException>(osError, zvrcFileDeleteError, std::u16string_view(),
                                                         zvFormat(u"DeleteFile (\"%s\")", {aFileName}));
  }
}

void zvRenameFile(const TzvString& aOldName, const TzvString& aNewName) {
  int err = 0;
  TzvBaseJournalEngine::SyncPendingRetirements(aOldName);
  TzvBaseJournalEngine::SyncPendingRetirements(aNewName);
  // Through the file layer, so that tests that record file operations see the rename.
  if (!zvplFileRename(zvStringToUtf8(aOldName), zvStringToUtf8(aNewName), false, err))
    throw zvCreateOSErrorFor<EzvFileManagementException>(
        err, zvrcFileRenameError, std::u16string_view(),
        zvFormat(u"RenameFile (from \"%s\" to \"%s\")", {aOldName, aNewName}));
}

TzvString zvMakeFullFileName(const TzvString& aPath, const TzvString& aName) {
  if (aPath.empty() || aPath.back() == u'/') return aPath + aName;
  return aPath + u'/' + aName;
}

TzvString zvMakeFileNameExt(const TzvString& aName, const TzvString& aExt) {
  return aName + u'.' + aExt;
}
