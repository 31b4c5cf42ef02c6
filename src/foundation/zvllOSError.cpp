/*
 * Turns operating-system failures into exceptions, releases handles and mappings, and holds
 * replaceable process-wide callbacks. The raising functions hand an error number to raiseOSError,
 * which throws. The memory status source is copied under a plain mutex and called after it is
 * released, whereas the other two callbacks run with their shared lock held, so replacing one of
 * those waits for its running calls.
 */
#include "zvllOSError.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <sys/mman.h>
#include <unistd.h>

#include "zvplOSInfo.h"

namespace {

constexpr char16_t kUnknownAction[] = u"[unknown]";

[[noreturn]] void raiseOSError(int osError, std::u16string_view action, TzvResult errorCode) {
  if (action.empty()) action = kUnknownAction;
  throw zvCreateOSErrorFor<EzvBaseException>(osError, errorCode, std::u16string_view(), action);
}

// Shifting instead of copying memory gives the same bytes on any host: 0x0102 is stored as 02 01
// and six zero bytes.
void putLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::mutex gHooksMutex;
// Callers of the two hooks hold these shared while the callback runs, so that clearing a hook waits until no call
// of it is still using the object behind it.
std::shared_mutex gServiceMutex;
std::shared_mutex gDisconnectMutex;
TzvServiceStillBusyCallback gServiceStillBusy;
void* gService = nullptr;
TzvDisconnectObjectCallback gDisconnect;
TzvMemoryStatusSource gMemoryStatusSource;

} // namespace

// ---- Raising ----

void zvRaiseLastOSError(std::u16string_view action, TzvResult errorCode) {
  raiseOSError(errno, action, errorCode);
}
void zvRaiseLastOSError(const char16_t* action, TzvResult errorCode) {
  const int osError = errno;
  // A string view must not be built from a null pointer, so null becomes an empty view, which
  // raiseOSError reports as "[unknown]".
  raiseOSError(osError, action != nullptr ? std::u16string_view(action) : std::u16string_view(), errorCode);
}
void zvRaiseLastOSError(const TzvString& action, TzvResult errorCode) {
  raiseOSError(errno, action, errorCode);
}
void zvRaiseLastOSError() {
  raiseOSError(errno, std::u16string_view(), 0);
}

TzvResult zvRaiseLastOSError(bool silent, std::u16string_view action, TzvResult errorCode) {
  const int osError = errno;
  // raiseOSError does not return, so the lines below run only when silent is set. Without silent
  // it raises even if errno is 0.
  if (!silent) raiseOSError(osError, action, errorCode);
  if (osError != 0) throw EAbort(u"Operation aborted");
  return 0;
}

TzvResult zvRaiseLastOSError(bool silent, TzvResult errorCode) {
  return zvRaiseLastOSError(silent, std::u16string_view(), errorCode);
}

bool zvOSCheck(bool result, std::u16string_view action) {
  if (!result) raiseOSError(errno, action, 0);
  return result;
}

int32_t zvHRCheck(int32_t result, std::u16string_view action) {
  // Failure is the sign bit: zvE_NOTIMPL (0x80004001) is negative and raises, while 0 and positive
  // results are returned unchanged.
  if (result < 0) {
    errno = result;
    raiseOSError(result, action, 0);
  }
  return result;
}

// ---- Handles ----

void zvCloseFileHandle(intptr_t handle, std::u16string_view action) {
  // On Linux the descriptor is released even when close reports EINTR; retrying could close a reused descriptor.
  if (::close(static_cast<int>(handle)) != 0 && errno != EINTR) raiseOSError(errno, action, 0);
}

void zvCloseEventAndSetAndNull(TzvplEventHandle& event) {
  // The exchange gives the old handle to one caller only; a second caller racing on the same
  // variable gets nil and does nothing.
  TzvplEventHandle old = std::atomic_ref<TzvplEventHandle>(event).exchange(nullptr);
  if (old != nullptr) {
    zvplSetEvent(old);
    zvplCloseEvent(old);
  }
}

void zvUnmapViewOfFileAndNil(void*& view, size_t length) {
  void* old = std::atomic_ref<void*>(view).exchange(nullptr);
  if (old != nullptr && ::munmap(old, length) != 0) raiseOSError(errno, u"zvUnmapViewOfFileAndNil", 0);
}

// ---- Process and system ----

bool zvSetPrivilege(std::u16string_view, bool) {
  errno = ENOTSUP;
  return false;
}

bool zvGetFileUniqueId(int fd, uint8_t (&id)[32]) {
  // Clearing first leaves bytes 24 to 31 zero, since the inode fills only 16 to 23, and gives an
  // all-zero id when the query fails.
  std::memset(id, 0, sizeof id);
  TzvplFileIdentity fi;
  if (!zvplGetFileIdentity(fd, fi)) return false;
  putLE64(id, fi.CreationTime);
  putLE64(id + 8, fi.Device);
  putLE64(id + 16, fi.Inode);
  return true;
}

bool zvFSGetOrCreateObjectID(int, uint8_t (&id)[64]) {
  std::memset(id, 0, sizeof id);
  errno = ENOTSUP;
  return false;
}

bool zvGlobalMemoryStatusEx(TzvMemoryStatusEx& status) {
  TzvMemoryStatusSource source;
  {
    std::lock_guard<std::mutex> lock(gHooksMutex);
    // The copy keeps the callable alive if another thread replaces it meanwhile, and calling it
    // unlocked lets a source call zvSetMemoryStatusSource without deadlock.
    source = gMemoryStatusSource;
  }
  if (source) return source(status);
  TzvplMemoryStatus ms;
  if (!zvplQueryMemoryStatus(ms)) return false;
  // Reached only after a successful query, so a failed one leaves the caller's record untouched.
  status = TzvMemoryStatusEx();
  status.dwMemoryLoad = ms.MemoryLoad;
  status.ullTotalPhys = ms.TotalPhys;
  status.ullAvailPhys = ms.AvailPhys;
  status.ullTotalPageFile = ms.TotalPageFile;
  status.ullAvailPageFile = ms.AvailPageFile;
  status.ullTotalVirtual = ms.TotalVirtual;
  status.ullAvailVirtual = ms.AvailVirtual;
  status.ullAvailExtendedVirtual = ms.AvailExtendedVirtual;
  return true;
}

void zvSetMemoryStatusSource(TzvMemoryStatusSource source) {
  std::lock_guard<std::mutex> lock(gHooksMutex);
  gMemoryStatusSource = std::move(source);
}

// ---- Hooks ----

void zvSetServiceStillBusyCallback(TzvServiceStillBusyCallback callback, void* service) {
  // Callback and service change under one exclusive lock, so a caller cannot see a new callback
  // paired with an old service.
  std::unique_lock<std::shared_mutex> lock(gServiceMutex);
  gServiceStillBusy = std::move(callback);
  gService = service;
}

void zvClearServiceStillBusyCallback() {
  zvSetServiceStillBusyCallback(nullptr, nullptr);
}

void ServiceStillBusy() {
  // The lock is shared, so several threads may be inside the callback at once and it has to
  // tolerate that.
  std::shared_lock<std::shared_mutex> lock(gServiceMutex);
  if (gServiceStillBusy) gServiceStillBusy(gService);
}

void zvSetDisconnectObjectCallback(TzvDisconnectObjectCallback callback) {
  std::unique_lock<std::shared_mutex> lock(gDisconnectMutex);
  gDisconnect = std::move(callback);
}

int32_t zvDisconnectObject(void* object) {
  std::shared_lock<std::shared_mutex> lock(gDisconnectMutex);
  // The lock is held until the callback has returned, so the callback tested is the one called.
  return gDisconnect ? gDisconnect(object) : zvE_NOTIMPL;
}
