// Shared memory between processes of one machine: the kernel objects under the shared-memory transport.
//
// A channel buffer is an anonymous memory file (memfd) of exactly 65,536 bytes, sealed against shrinking and growing,
// so that a peer can neither cut it under a mapping (which would fault the reader) nor make it larger than it is
// mapped. Signals between the two processes are eventfds. Buffers and eventfds are never named: they travel as
// descriptors (SCM_RIGHTS) over an AF_UNIX socket, and every descriptor received from a peer is checked for its kind
// before anything is mapped.
//
// Shared files (the server directory): a file of a fixed size in a socket folder, made complete under a temporary
// name and linked into place, so that a second process never maps a half-made file; an existing file wins. The
// mutex file holds one process-shared, robust, recursive mutex: a holder that dies leaves it to the next locker.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The size of a channel buffer.
inline constexpr size_t zvplSharedBufferSize = 65536;

// A new sealed buffer (close-on-exec), or -1 with errno.
int zvplCreateSharedBuffer();
// 0 when aFd is a memory file of exactly zvplSharedBufferSize bytes sealed against shrinking and growing; else
// EINVAL (another kind, size or sealing) or the errno of the check.
int zvplCheckSharedBuffer(int aFd);
// Maps a checked buffer read/write, shared; nullptr with errno on failure.
uint8_t* zvplMapSharedBuffer(int aFd);
void zvplUnmapSharedBuffer(uint8_t* aView);

// A new eventfd (non-blocking, close-on-exec, counting), or -1 with errno.
int zvplCreateEventFd();
// 0 when aFd is an eventfd, else EINVAL or the errno of the check.
int zvplCheckEventFd(int aFd);
// Adds one to the counter (the descriptor becomes readable).
void zvplSignalEventFd(int aFd) noexcept;
// Reads the counter back to 0; true when it was set.
bool zvplConsumeEventFd(int aFd) noexcept;

// Sends one message of aLen bytes (a SOCK_SEQPACKET or stream socket) with aCount descriptors. 0 or an errno.
int zvplSendDescriptors(int aSocket, const void* aData, size_t aLen, const int* aFds, size_t aCount);
// Receives one message into aData (room aRoom), waiting up to aTimeoutMs (negative: no limit) on the socket. The
// descriptors that came with it land in aFds (close-on-exec). Answers 0, ETIMEDOUT, ECONNRESET (the peer closed),
// EBADMSG (the data or the descriptors were cut: every received descriptor is closed), or the errno of the receive.
int zvplReceiveDescriptors(int aSocket, void* aData, size_t aRoom, size_t& aLen, std::vector<int>& aFds,
                           int aTimeoutMs);
// Closes every descriptor of aFds and empties it.
void zvplCloseDescriptors(std::vector<int>& aFds) noexcept;

// Opens aPath, a shared file of exactly aSize bytes, and maps it shared. A missing file is made: written by aInit
// under a temporary name in the same folder (mode 0660), then linked into place; when another process linked its
// file first, that one is used. A file of another size is refused (EINVAL) rather than mapped. Answers the mapping,
// or nullptr with errno.
void* zvplOpenSharedFile(const std::string& aPath, size_t aSize, const std::function<void(void* aData)>& aInit);
void zvplCloseSharedFile(void* aData, size_t aSize) noexcept;

// The size of a mutex file.
inline constexpr size_t zvplRobustMutexFileSize = 64 > sizeof(pthread_mutex_t) ? 64 : sizeof(pthread_mutex_t);
// Initialises a process-shared, robust, recursive mutex in place. 0 or the error.
int zvplInitRobustMutex(pthread_mutex_t* aMutex) noexcept;
// Locks, waiting up to aTimeoutMs on the monotonic clock. A holder that died leaves the mutex to this caller (made
// consistent again). Answers 0, ETIMEDOUT or the error of the lock.
int zvplLockRobustMutex(pthread_mutex_t* aMutex, uint32_t aTimeoutMs) noexcept;
int zvplUnlockRobustMutex(pthread_mutex_t* aMutex) noexcept;
