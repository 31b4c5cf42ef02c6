#pragma once
// The listening side that the local-socket transports (shared memory, named pipes) have in common: the thread that
// accepts clients on the rendezvous socket, the locked bind of that socket, its release, and the socket folder's
// configuration keys. What a transport does with an accepted socket stays with the transport.

#include <functional>
#include <string>
#include <utility>

#include "zvllComponent.h"
#include "zvllThread.h"

// Accepts clients on a transport's listening socket one after the other until terminated or until the socket is gone
// (the listen-socket query answers below 0). Each accepted socket (non-blocking, close-on-exec) goes to aAccept; what
// aAccept raises is logged through aLogError under the thread's name and the thread accepts on.
class TzvLocalSocketAcceptThread : public TzvInitThread {
public:
  using TListenSocket = std::function<int()>;
  using TAccept = std::function<void(int aSocket)>;
  using TLogError = std::function<void(const TzvString& aThreadName, const TzvString& aMessage)>;

  // The thread is named "[<transport name>: <transport class>] <aThreadClass>".
  TzvLocalSocketAcceptThread(TzvComponent* aTransport, const char16_t* aThreadClass, TListenSocket aListenSocket,
                             TAccept aAccept, TLogError aLogError);
  TzvThreadExceptionClass ThreadExceptionClass() const override;

protected:
  void InnerExecute() override;

private:
  TListenSocket lsatListenSocket;
  TAccept lsatAccept;
  TLogError lsatLogError;
};

// Terminates and frees aThread (none: nothing) and clears it.
void zvtlEndAcceptThread(TzvLocalSocketAcceptThread*& aThread) noexcept;

// Takes aPath's socket lock (a second server on the same name and port finds it taken) and binds the listening
// socket there. Answers {lock, socket}; on failure nothing stays open and the OS error is raised for aRaiser.
std::pair<int, int> zvtlLockAndBindListenSocket(const std::string& aPath, const char16_t* aRaiser);
// Closes the listening socket (below 0: none) and gives up aPath's lock.
void zvtlReleaseListenSocket(int aSocket, const std::string& aPath, int aLock);

// The configuration key aName as text; a missing or unreadable key answers aCurrent.
std::string zvtlConfigText(TzvBaseComponentConfiguration& aConfig, const char16_t* aName, const std::string& aCurrent);
// Stores the keys "SocketFolder" and "SocketGroup".
void zvtlSaveSocketConfig(TzvBaseComponentConfiguration& aConfig, const std::string& aFolder,
                          const std::string& aGroup);
