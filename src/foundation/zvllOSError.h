// Operating-system errors raised as EzvBaseException, safe closing of handles, file identity, the memory status and
// the process-wide hooks the service application and the remote-invocation registries fill. The last
// operating-system error of a thread is its errno.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

#include "zvllException.h"
#include "zvplEvent.h"

// ---- Raising operating-system errors ----

// Raises the exception of zvCreateOSError for the current errno, the action ("[unknown]" when empty) and the code
// (11047 when 0).
[[noreturn]] void zvRaiseLastOSError(std::u16string_view action, TzvResult errorCode);
[[noreturn]] void zvRaiseLastOSError(const char16_t* action, TzvResult errorCode);
[[noreturn]] void zvRaiseLastOSError(const TzvString& action, TzvResult errorCode);
[[noreturn]] void zvRaiseLastOSError();
// With `silent` set: raises EAbort when an operating-system error is pending (errno not 0), else returns 0. Without
// it: raises as above.
TzvResult zvRaiseLastOSError(bool silent, std::u16string_view action, TzvResult errorCode);
TzvResult zvRaiseLastOSError(bool silent, TzvResult errorCode);

// Raises as zvRaiseLastOSError with the action when `result` is false; returns `result`.
bool zvOSCheck(bool result, std::u16string_view action);
// For a negative COM result: stores it as the thread's last error and raises with the action; returns `result`.
int32_t zvHRCheck(int32_t result, std::u16string_view action);

// COM results.
inline constexpr int32_t zvS_OK = 0;
inline constexpr int32_t zvE_NOTIMPL = static_cast<int32_t>(0x80004001u);

// ---- Handles ----

// Closes a file descriptor; a failure raises the operating-system error with the action. EINTR counts as closed.
void zvCloseFileHandle(intptr_t handle, std::u16string_view action);

// Atomically swaps 0 into the variable and closes the old descriptor unless it was 0 or -1.
template <class T>
requires std::is_integral_v<T>
void zvCloseHandleAndNull(T& handle) {
  const T old = std::atomic_ref<T>(handle).exchange(0);
  if (old != 0 && old != static_cast<T>(-1)) zvCloseFileHandle(static_cast<intptr_t>(old), u"zvCloseHandleAndNull");
}

// The same, swapping -1 in.
template <class T>
requires std::is_integral_v<T>
void zvCloseHandleAndInvalidate(T& handle) {
  const T old = std::atomic_ref<T>(handle).exchange(static_cast<T>(-1));
  if (old != 0 && old != static_cast<T>(-1))
    zvCloseFileHandle(static_cast<intptr_t>(old), u"zvCloseHandleAndInvalidate");
}

// Swaps nil in; sets the old event (releasing its waiters) and closes it.
void zvCloseEventAndSetAndNull(TzvplEventHandle& event);

// Swaps nil in and unmaps the old view of `length` bytes; a failing unmap raises the operating-system error.
void zvUnmapViewOfFileAndNil(void*& view, size_t length);

// ---- Process and system ----

// Kernel object name prefixes for shared-memory objects: empty on this platform.
inline constexpr std::u16string_view zvGlobalObjectPrefix{};
inline constexpr std::u16string_view zvLocalObjectPrefix{};

// Privileges are not adjustable on this platform: answers false with errno ENOTSUP.
bool zvSetPrivilege(std::u16string_view privilegeName, bool enable);

// This platform offers everything the newer code paths need.
inline bool zvOSIsWindowsVistaOrBetter() {
  return true;
}

// 32-byte identity of an open file: bytes 0..7 the creation time (100 ns since 1601, 0 when unknown), bytes 8..15
// the device number, bytes 16..31 the 128-bit file id (the inode, zero-extended), all little-endian. False when the
// file cannot be queried.
bool zvGetFileUniqueId(int fd, uint8_t (&id)[32]);

// File-system object ids do not exist here: the buffer is zeroed and the result is false.
bool zvFSGetOrCreateObjectID(int fd, uint8_t (&id)[64]);

// The extended memory-status record.
struct TzvMemoryStatusEx {
  uint32_t dwLength = sizeof(TzvMemoryStatusEx);
  uint32_t dwMemoryLoad = 0;
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;
  uint64_t ullAvailVirtual = 0;
  uint64_t ullAvailExtendedVirtual = 0;
};
using TzvMemoryStatusSource = std::function<bool(TzvMemoryStatusEx&)>;
// Fills the record from the installed source (the system by default). False when the source fails.
bool zvGlobalMemoryStatusEx(TzvMemoryStatusEx& status);
// Replaces the source (tests show a 2 GB or 4 GB address space this way); an empty function restores the system.
void zvSetMemoryStatusSource(TzvMemoryStatusSource source);

// ---- Hooks filled by other subsystems ----

// Set by the service object while the process runs as a service, cleared when it goes away. Called with that
// object, it reports progress to the service control manager. Setting or clearing waits for calls in progress, so
// neither hook may set or clear itself from inside its own call.
using TzvServiceStillBusyCallback = std::function<void(void* service)>;
void zvSetServiceStillBusyCallback(TzvServiceStillBusyCallback callback, void* service);
void zvClearServiceStillBusyCallback();
// Calls the service-still-busy callback when one is set; long state changes call this.
void ServiceStillBusy();

// Set by the remote-invocation registries: disconnects an exported object from its remote clients.
using TzvDisconnectObjectCallback = std::function<int32_t(void* object)>;
void zvSetDisconnectObjectCallback(TzvDisconnectObjectCallback callback);
// The callback's COM result; zvE_NOTIMPL without a callback.
int32_t zvDisconnectObject(void* object);
