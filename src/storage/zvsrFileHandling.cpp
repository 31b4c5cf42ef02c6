#include "zvsrFileHandling.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zvllConst.h"

void TzvLockFailureReason::Clear() {
  TzvStringList::Clear();
  SameSession = false;
}

void zvDeleteFile(const TzvString& aFileName) {
  const std::string path = zvStringToUtf8(aFileName);
  if (::unlink(path.c_str()) != 0) {
    const int osError = errno;
    throw zvCreateOSErrorFor<EzvFileManagementException>(osError, zvrcFileDeleteError, std::u16string_view(),
                                                         zvFormat(u"DeleteFile (\"%s\")", {aFileName}));
  }
}

namespace {

// Renames without replacing: renameat2 with RENAME_NOREPLACE, or, where the file system refuses that flag, a hard
// link under the new name followed by removing the old one (the link fails on an existing target). Answers 0 or
// the errno value.
int RenameNoReplace(const std::string& aOld, const std::string& aNew) {
#ifdef SYS_renameat2
  constexpr unsigned kRenameNoReplace = 1;
  if (::syscall(SYS_renameat2, AT_FDCWD, aOld.c_str(), AT_FDCWD, aNew.c_str(), kRenameNoReplace) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
#endif
  if (::link(aOld.c_str(), aNew.c_str()) != 0) return errno;
  if (::unlink(aOld.c_str()) != 0) {
    const int err = errno;
    ::unlink(aNew.c_str());
    return err;
  }
  return 0;
}

} // namespace

void zvRenameFile(const TzvString& aOldName, const TzvString& aNewName) {
  const int err = RenameNoReplace(zvStringToUtf8(aOldName), zvStringToUtf8(aNewName));
  if (err != 0)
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
