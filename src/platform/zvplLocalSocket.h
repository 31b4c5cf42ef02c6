// Local sockets: the platform layer under the local-socket transport and its discovery.
//
// Message pipes are AF_UNIX SOCK_SEQPACKET sockets (they keep message boundaries), discovery slots AF_UNIX datagram
// sockets. Both live in a socket folder: created with mode 0770 and an optional group, refused when it is owned by
// another user or writable by others. A listening server holds "<socket>.lock" with flock; a socket whose lock is
// free belongs to a server that is gone and is replaced.
//
// The computer name is injectable (tests never use the real host name): zvplSetComputerName overrides it for the
// process, an empty value goes back to the host name.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <vector>

// The computer name: the injected one, else the host name (gethostname).
std::string zvplComputerName();
void zvplSetComputerName(const std::string& aName);
// The fully qualified name: the injected one, else the canonical name of a lookup of the host name, else the host
// name; empty when there is none.
std::string zvplQualifiedComputerName();

// The default socket folder: "$XDG_RUNTIME_DIR/zorvane" when that variable is set, else "/run/zorvane".
std::string zvplDefaultSocketFolder();
// Both default candidates a client tries without a configured folder, in order (XDG first when set).
std::vector<std::string> zvplSocketFolderCandidates();

// Creates aPath and its missing parents (mode 0770) and checks it: a directory owned by the effective user, not
// writable by others; sets mode 0770 and, when aGroup is not empty, that group (by name). Answers 0 or an errno
// (EPERM: owned by another user or writable by others; ENOTDIR; EINVAL: unknown group).
int zvplPrepareSocketFolder(const std::string& aPath, const std::string& aGroup);

// Fills aAddress with aPath; ENAMETOOLONG when the path (with its NUL) does not fit sun_path, else 0.
int zvplLocalAddress(const std::string& aPath, sockaddr_un& aAddress, socklen_t& aLength);

// Takes the lock file "<aSocketPath>.lock" (created 0660, flock exclusive, non-blocking). Answers the descriptor,
// or -1 with errno (EWOULDBLOCK: another live server holds it).
int zvplLockSocket(const std::string& aSocketPath);
// Releases a lock of zvplLockSocket and removes the socket and lock file.
void zvplUnlockSocket(const std::string& aSocketPath, int aLock);

// Creates, binds (replacing a stale socket file: the caller holds its lock) and, for aType SOCK_SEQPACKET, listens
// on aPath; the socket gets mode 0660; non-blocking and close-on-exec. Answers the descriptor or -1 with errno.
int zvplBindLocalSocket(const std::string& aPath, int aType);
