// Anonymous temporary files for the cache's temporary storage, and the two range operations it needs beyond the
// block-file layer: declaring a range as holes (its disk space goes back) and reserving a range again.
//
// A temporary file never has a name another process could open or replace: it is made with O_TMPFILE (mode 0600)
// in the given folder; where the file system has no O_TMPFILE it is created under the caller's name with
// O_EXCL|O_NOFOLLOW (never replacing or following anything in a shared folder) and unlinked at once. It goes away
// with its descriptor. Every call answers false (or -1) with the errno value in aError on failure; nothing raises.
#pragma once

#include <cstdint>
#include <string>

// aFolder ends in '/'; aName is the fallback file name inside it.
int zvplTempFileCreate(const std::string& aFolder, const std::string& aName, int& aError);
// Punches a hole over [aOffset, aOffset + aLength) keeping the size; EOPNOTSUPP where the file system has none.
bool zvplFilePunchHole(int aFd, int64_t aOffset, int64_t aLength, int& aError);
// Reserves the disk space of [aOffset, aOffset + aLength) inside the file (after a hole was punched there); true
// where the file system cannot reserve (the space is then taken at the write).
bool zvplFileReserveRange(int aFd, int64_t aOffset, int64_t aLength, int& aError);
