// Per-thread message queues and hidden message windows for Linux.
//
// Every thread that uses a message function gets a queue of its own on first use; it goes away when the thread
// ends. A queue holds posted messages (taken by peek and get, in order) and sent items: calls that another thread
// wants run on this thread and waits for. Sent items are served whenever the owner peeks, waits for a message, or
// waits on a semaphore or latch through WaitServing, which is what keeps two threads that send to each other (or a
// worker that synchronises with a main thread waiting for it) from deadlocking.
//
// A message window is a handle whose procedure runs on the thread that created it. Posting to it queues a message
// for that thread; sending to it runs the procedure at once on the owner thread, or as a sent item of the owner's
// queue when sent from another thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// A window handle; 0 is no window. Handles are never reused within a process.
using TzvplHWnd = uintptr_t;

// A queued message.
struct TzvplMsg {
  TzvplHWnd hwnd = 0;
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// Message numbers with a fixed meaning.
inline constexpr uint32_t zvplWM_NULL = 0x0000;
inline constexpr uint32_t zvplWM_QUIT = 0x0012;
inline constexpr uint32_t zvplWM_TIMER = 0x0113;
inline constexpr uint32_t zvplWM_USER = 0x0400;

// A window procedure: window, message, wParam, lParam -> result.
using TzvplWndProc = std::function<intptr_t(TzvplHWnd, uint32_t, uintptr_t, intptr_t)>;

// Wait results of the serving waits (the values of zvplEvent.h).
inline constexpr uint32_t zvplWaitSignalled = 0;
inline constexpr uint32_t zvplWaitTimedOut = 258;
inline constexpr uint32_t zvplNoLimit = 0xFFFFFFFFu;

// ---- Windows ----

// Creates a window owned by the calling thread (creating the thread's queue when needed). Never 0.
TzvplHWnd zvplCreateMessageWindow(TzvplWndProc aProc);
// Removes the window; later posts and sends to it fail or answer 0. False for an unknown handle.
bool zvplDestroyMessageWindow(TzvplHWnd aWnd) noexcept;
// True while the window exists.
bool zvplIsWindow(TzvplHWnd aWnd) noexcept;
// The kernel thread id of the window's owner; 0 for an unknown handle.
uint32_t zvplWindowThreadId(TzvplHWnd aWnd) noexcept;

// Queues a message for the window's owner. False when the window or its thread's queue is gone.
bool zvplPostMessage(TzvplHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam);
// The same, but nothing is queued when an equal message (window, number, wParam) is already waiting; the answer is
// then true as well. Used for timer messages, which a slow receiver must not pile up.
bool zvplPostMessageCoalesced(TzvplHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam);
// Runs the window's procedure on its owner thread and answers its result; 0 for an unknown window or when the
// owner ended before serving the call. An exception of the procedure reaches the sender. While waiting the sender
// serves the sent items of its own queue.
intptr_t zvplSendMessage(TzvplHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam);
// Calls the window's procedure on the calling thread (the dispatch step of a message loop); 0 without a window.
intptr_t zvplDispatchMessage(const TzvplMsg& aMsg);
// The default procedure: answers 0 for every message.
intptr_t zvplDefWindowProc(TzvplHWnd aWnd, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam) noexcept;

// ---- Thread queues ----

// Queues a message without window for a thread. False when the thread has no queue (it never used one or ended).
bool zvplPostThreadMessage(uint32_t aThreadId, uint32_t aMsg, uintptr_t aWParam, intptr_t aLParam);
// Queues the quit message (wParam = exit code) for the calling thread.
void zvplPostQuitMessage(int32_t aExitCode);
// Serves sent items, then answers the first posted message without waiting; aRemove takes it off the queue.
bool zvplPeekMessage(TzvplMsg& aMsg, bool aRemove);
// Serves sent items and blocks until a posted message is waiting.
void zvplWaitMessage();
// Blocks until a message is taken; false when it is the quit message.
bool zvplGetMessage(TzvplMsg& aMsg);
// Runs the sent items waiting for the calling thread; answers how many ran.
int32_t zvplServeSentMessages();
// Waits up to aTimeOutMs (zvplNoLimit: no limit) for a sent item to arrive and serves what is there. Answers the
// number served.
int32_t zvplServeSentMessagesFor(uint32_t aTimeOutMs);
// Runs aCall on the thread with the given id as a sent item and waits for it, serving the caller's own sent items
// meanwhile; on the calling thread itself it runs at once. An exception of the call is raised again in the caller.
// False (without running the call) when the thread has no queue or its queue closed before the call ran.
bool zvplSendCall(uint32_t aThreadId, const std::function<void()>& aCall);
// Makes sure the calling thread has a queue (so that others can post or send to it at once).
void zvplEnsureMessageQueue();
// Makes the queue of another thread before that thread uses one (it takes it over on first use), so that calls can
// be sent to it at once. Only for a thread that is known to be alive for as long as the queue is used (the main
// thread); a queue made for an id whose thread never uses it is never closed.
void zvplEnsureMessageQueueFor(uint32_t aThreadId);
// True when the thread with this id has a live queue.
bool zvplHasMessageQueue(uint32_t aThreadId) noexcept;

// ---- Waits that serve the waiting thread's sent items ----

class TzvplQueue;

// Shared wait state of TzvplSemaphore and TzvplLatch: a count under a mutex, and the queues of the threads that wait
// while serving, which are woken on every release.
class TzvplWaitable {
public:
  TzvplWaitable(const TzvplWaitable&) = delete;
  TzvplWaitable& operator=(const TzvplWaitable&) = delete;

  // Waits up to aTimeOutMs (zvplNoLimit: no limit); zvplWaitSignalled or zvplWaitTimedOut.
  uint32_t Wait(uint32_t aTimeOutMs) noexcept;
  // The same wait, serving the calling thread's sent items as they arrive. With aRestartAfterServing each served
  // batch starts the full limit again.
  uint32_t WaitServing(uint32_t aTimeOutMs, bool aRestartAfterServing = false);

protected:
  TzvplWaitable(int32_t aInitial, int32_t aMaximum, bool aConsume) noexcept
      : fCount(aInitial), fMaximum(aMaximum), fConsume(aConsume) {}
  ~TzvplWaitable() = default;
  bool DoRelease(int32_t aCount) noexcept;

private:
  bool TryTakeLocked() noexcept;

  std::mutex fMutex;
  std::condition_variable fCond;
  int32_t fCount;
  const int32_t fMaximum;
  const bool fConsume;
  std::vector<std::shared_ptr<TzvplQueue>> fServingWaiters;
};

// A counting semaphore (a wait takes one unit).
class TzvplSemaphore final : public TzvplWaitable {
public:
  TzvplSemaphore(int32_t aInitial, int32_t aMaximum) noexcept : TzvplWaitable(aInitial, aMaximum, true) {}
  // Adds aCount units; false (nothing added) when the count would pass the maximum.
  bool Release(int32_t aCount = 1) noexcept { return DoRelease(aCount); }
};

// Set once, then every wait passes.
class TzvplLatch final : public TzvplWaitable {
public:
  TzvplLatch() noexcept : TzvplWaitable(0, 1, false) {}
  void Set() noexcept { DoRelease(1); }
  bool IsSet() noexcept { return Wait(0) == zvplWaitSignalled; }
};
