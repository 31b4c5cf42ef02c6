/*
 * Accepts local-socket clients on a thread and manages the lock and the listening socket that
 * thread depends on. The thread does not keep the socket: it asks its owner for the descriptor
 * before each wait, so the owner ends the loop by terminating the thread or by answering below 0.
 * A path's lock is taken before the bind and given up after the socket is closed. The
 * configuration helpers translate between UTF-8 strings and the configuration's own text.
 */
#include "zvtlLocalSocketListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "zvllOSError.h"
#include "zvllSysUtils.h"
#include "platform/zvplLocalSocket.h"

namespace {
// How long one wait for a client lasts before the thread looks at its termination again.
constexpr int zvtlAcceptPollSliceMs = 250;
} // namespace

TzvLocalSocketAcceptThread::TzvLocalSocketAcceptThread(TzvComponent* aTransport, const char16_t* aThreadClass,
                                                       TListenSocket aListenSocket, TAccept aAccept,
                                                       TLogError aLogError)
    : lsatListenSocket(std::move(aListenSocket)), lsatAccept(std::move(aAccept)), lsatLogError(std::move(aLogError)) {
  zvtName = u"[" + aTransport->Name() + u": " + aTransport->ClassName() + u"] " + aThreadClass;
}

TzvThreadExceptionClass TzvLocalSocketAcceptThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

void TzvLocalSocketAcceptThread::InnerExecute() {
  while (!Terminated()) {
    const int fd = lsatListenSocket();
    if (fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    // A time-out, a failed poll and a termination seen after the wait all go back to the loop's
    // condition. The slice bounds how long a termination can stay unnoticed here: about 250 ms.
    if (poll(&p, 1, zvtlAcceptPollSliceMs) <= 0 || Terminated()) continue;
    const int accepted = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // A client can vanish between the poll and the accept, so a failed accept just leads to the
    // next wait.
    if (accepted < 0) continue;
    try {
      lsatAccept(accepted);
    } catch (Exception& e) {
      lsatLogError(zvtName, e.Message());
    } catch (const std::exception&) {
    }
  }
}

void zvtlEndAcceptThread(TzvLocalSocketAcceptThread*& aThread) noexcept {
  if (aThread == nullptr) return;
  TzvLocalSocketAcceptThread* t = aThread;
  // The caller's pointer is cleared before the thread is ended, so a repeated call finds nothing
  // to do.
  aThread = nullptr;
  t->Terminate();
  try {
    t->Free();
  } catch (...) {
  }
}

std::pair<int, int> zvtlLockAndBindListenSocket(const std::string& aPath, const char16_t* aRaiser) {
  const int lock = zvplLockSocket(aPath);
  if (lock < 0) zvRaiseLastOSError(aRaiser, 0);
  const int fd = zvplBindLocalSocket(aPath, SOCK_SEQPACKET);
  if (fd < 0) {
    // Closing the lock may change errno, so the bind's error is saved and put back for the raise
    // below.
    const int error = errno;
    ::close(lock);
    errno = error;
    zvRaiseLastOSError(aRaiser, 0);
  }
  return {lock, fd};
}

void zvtlReleaseListenSocket(int aSocket, const std::string& aPath, int aLock) {
  // The socket is closed while the lock is still held, so the next holder of the lock does not
  // meet this listener.
  if (aSocket >= 0) ::close(aSocket);
  zvplUnlockSocket(aPath, aLock);
}

std::string zvtlConfigText(TzvBaseComponentConfiguration& aConfig, const char16_t* aName, const std::string& aCurrent) {
  try {
    return zvStringToUtf8(aConfig.GetValue(aName, TzvVariant(zvUtf8ToString(aCurrent))).ToString());
  } catch (const std::exception&) {
    return aCurrent;
  }
}

void zvtlSaveSocketConfig(TzvBaseComponentConfiguration& aConfig, const std::string& aFolder,
                          const std::string& aGroup) {
  aConfig.SetValue(u"SocketFolder", TzvVariant(zvUtf8ToString(aFolder)));
  aConfig.SetValue(u"SocketGroup", TzvVariant(zvUtf8ToString(aGroup)));
}
