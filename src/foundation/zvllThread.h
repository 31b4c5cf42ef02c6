// The thread classes every long-lived worker of the server derives from: a base thread with its own exception class,
// an init thread whose creator waits until the new thread finished its start-up step (and receives its start-up
// exception), a variant that waits for its owner before it ends, a thread with a message window and message loop,
// and timer threads. Thread priorities are registered by name for settings.
//
// Creation: a thread object runs virtual operations of its most derived class on the new thread, so the thread
// starts after every constructor has run. Create threads with zvCreateThread<T>(args...): it constructs the object,
// then starts it (AfterConstruction), and for init threads returns only after the start-up step; a start-up
// exception is raised from zvCreateThread after the object was destroyed. End threads with Free() (or
// zvFreeAndNil), never with delete: BeforeDestruction stops and waits for the thread before any destructor runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "zvllException.h"
#include "zvllPlatformInterface.h"
#include "zvllSync.h"
#include "zvllTypes.h"
#include "zvplThread.h"

ZV_DECLARE_EXCEPTION(EzvThread, EzvBaseException);
ZV_DECLARE_EXCEPTION(EzvInternalInitThread, EzvThread);
ZV_DECLARE_EXCEPTION(EzvInternalWaitThread, EzvInternalInitThread);
ZV_DECLARE_EXCEPTION(EzvInitThread, EzvInternalWaitThread);
ZV_DECLARE_EXCEPTION(EzvMessageThread, EzvInitThread);

// ---- priorities ----

// The system's thread priority values, -15 .. 15.
inline constexpr TzvThreadPriority zvtpIdle = -15;
inline constexpr TzvThreadPriority zvtpLowest = -2;
inline constexpr TzvThreadPriority zvtpBelowNormal = -1;
inline constexpr TzvThreadPriority zvtpNormal = 0;
inline constexpr TzvThreadPriority zvtpAboveNormal = 1;
inline constexpr TzvThreadPriority zvtpHighest = 2;
inline constexpr TzvThreadPriority zvtpTimeCritical = 15;

// "IDLE", "LOWEST", "BELOW_NORMAL", "NORMAL", "ABOVE_NORMAL", "HIGHEST", "TIME_CRITICAL". False for a value without
// a name.
bool ThreadPriorityToIdent(TzvThreadPriority aPriority, TzvString& aIdent);
// The value for one of those names (exact case). False for another text.
bool IdentToThreadPriority(const TzvString& aIdent, TzvThreadPriority& aPriority);

// ---- exception classes ----

// What ThreadExceptionClass answers: the class name and how to raise it.
struct TzvThreadExceptionClassInfo {
  const char16_t* Name;
  // Both raise; they never return.
  void (*RaiseCode)(TzvResult aErrorCode);
  void (*RaiseMessage)(const TzvString& aMsg);
};
using TzvThreadExceptionClass = const TzvThreadExceptionClassInfo*;

// The record for exception class E, named aName (the class's ClassName).
template <class E> TzvThreadExceptionClass zvThreadExceptionClassOf(const char16_t* aName) {
  static const TzvThreadExceptionClassInfo info{aName, [](TzvResult aErrorCode) { throw E(aErrorCode); },
                                                [](const TzvString& aMsg) { throw E(aMsg); }};
  return &info;
}

// ---- base thread ----

class TzvThread;
// Notified on the failing thread of every exception that escapes a thread's work: aHandled is true for the
// exceptions of the family (they go on to HandleException), false for any other kind (kept as the thread's
// FatalException). For the exception log; none is set by default.
using TzvThreadExceptionHook = void (*)(TzvThread* aThread, const std::exception_ptr& aException, bool aHandled);
void zvSetThreadExceptionHook(TzvThreadExceptionHook aHook) noexcept;

using TzvThreadNotifyEvent = std::function<void(TzvThread* aThread)>;

class TzvThread : public TzvObject {
public:
  // aCreateSuspended: the thread is started later with Start().
  explicit TzvThread(bool aCreateSuspended, TzvThreadPriority aThreadPriority = zvtpNormal);
  ~TzvThread() override;

  // Sets zvtName to the class name when empty and starts the thread unless created suspended.
  virtual void AfterConstruction();
  // Marks the thread terminated and waits for its end (before any destructor runs).
  void BeforeDestruction() override;

  // Starts a thread created suspended; raises the operating-system error when the system refuses the thread.
  void Start();
  void Terminate() noexcept { fTerminated.store(true, std::memory_order_release); }
  bool Terminated() const noexcept { return fTerminated.load(std::memory_order_acquire); }
  bool Suspended() const noexcept { return !fPlatform.Started(); }
  bool Finished() noexcept { return fPlatform.Finished().IsSet(); }
  // The kernel thread id; 0 before the start.
  uint32_t ThreadID() const noexcept { return fPlatform.ThreadId(); }

  // Waits for the end at most aTimeout ms (0 or more; a negative value raises ERangeError); true when the thread
  // ended (also when it never started). On the main thread the wait serves calls sent to it, starting the full
  // time-out again after each.
  bool WaitForEx(int32_t aTimeout);
  // Waits for the end without limit (serving like WaitForEx on the main thread).
  void WaitFor();

  TzvThreadPriority Priority() const noexcept { return fPriority; }
  // Best effort: without the right to raise priority the value is kept but the system's stays.
  void SetPriority(TzvThreadPriority aPriority) noexcept;

  // Called on the ending thread itself (not synchronised with the main thread), after the work.
  TzvThreadNotifyEvent OnTerminate;
  // An exception outside the family that escaped the work; nil otherwise.
  std::exception_ptr FatalException() const noexcept { return fFatalException; }

  // Error routines: raise the thread's exception class with a code (the checking form only for a code other
  // than 0) or with a text.
  [[noreturn]] void RaiseError(TzvResult aErrorCode);
  void CheckError(TzvResult aErrorCode);
  [[noreturn]] void RaiseError(const TzvString& aMsg);

  TzvString zvtName;

  virtual TzvThreadExceptionClass ThreadExceptionClass() const;

protected:
  // The work; empty.
  virtual void DoExecute() {}
  // Receives an exception of the family that escaped the work; empty.
  virtual void HandleException(Exception& aException) { (void)aException; }
  // The thread's body: DoExecute, family exceptions to HandleException, then the thread's last converted exception
  // message is cleared.
  virtual void Execute();

private:
  void ThreadProc();

  TzvplThread fPlatform;
  std::atomic<bool> fTerminated{false};
  TzvThreadPriority fPriority;
  bool fCreateSuspended;
  std::exception_ptr fFatalException;
};

// Constructs a thread object and starts it; see the unit's comment.
template <class T, class... A> T* zvCreateThread(A&&... aArgs) {
  T* thread = new T(std::forward<A>(aArgs)...);
  try {
    thread->AfterConstruction();
  } catch (...) {
    thread->Destroy();
    throw;
  }
  return thread;
}

// ---- init and wait threads ----

class TzvInternalInitThread : public TzvThread {
public:
  explicit TzvInternalInitThread(TzvThreadPriority aThreadPriority = zvtpNormal);
  // Starts the thread (never suspended) and waits for its start-up step without limit (on the main thread serving
  // calls sent to it); raises the start-up exception.
  void AfterConstruction() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;

protected:
  // Start-up step; empty. An exception here ends the thread and is raised in the creator.
  virtual void DoBeforeExecute() {}
  // After the main body (also when it raised); empty.
  virtual void DoAfterExecute() {}
  // The main body; empty.
  virtual void InnerExecute() {}
  void DoExecute() override;

private:
  std::shared_ptr<TzvplSemaphore> itInitSemaphore;
  std::exception_ptr itInitException;
};

// Ends only when its owner destroys it: after the body it waits for the owner's release.
class TzvInternalWaitThread : public TzvInternalInitThread {
public:
  explicit TzvInternalWaitThread(TzvThreadPriority aThreadPriority = zvtpNormal);
  // Releases the end wait, then waits for the thread.
  void BeforeDestruction() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;
  // True once the body is done and the thread waits for its owner.
  bool Waiting() const noexcept { return wtWaiting.load(std::memory_order_acquire); }

protected:
  void DoAfterExecute() override;
  // Lets the thread end (the release the destruction would give).
  void ReleaseWait() noexcept { wtWaitSemaphore->Release(); }

private:
  std::atomic<bool> wtWaiting{false};
  std::shared_ptr<TzvplSemaphore> wtWaitSemaphore;
};

// An init thread that ends as soon as its body is done.
class TzvInitThread : public TzvInternalWaitThread {
public:
  explicit TzvInitThread(TzvThreadPriority aThreadPriority = zvtpNormal) : TzvInternalWaitThread(aThreadPriority) {}
  void AfterConstruction() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;
};

// ---- message thread ----

class TzvMessageThread : public TzvInitThread {
public:
  explicit TzvMessageThread(TzvThreadPriority aThreadPriority = zvtpNormal) : TzvInitThread(aThreadPriority) {}
  // Posts the quit message and waits for the thread first.
  void BeforeDestruction() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;

  // Posts to the thread's window when there is one; false otherwise.
  bool PerformPost(uint32_t Msg, uintptr_t wParam, intptr_t lParam);
  // Sends to the window and answers the result; 0 without a window.
  intptr_t PerformSend(uint32_t Msg, uintptr_t wParam, intptr_t lParam);
  // Posts to the thread's own queue.
  bool PostThreadMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam);
  bool PostQuitMessage();
  // When neither terminated nor suspended: posts the quit message, marks the thread terminated and waits for it.
  void WaitForQuit();
  TzvHWnd Handle() const noexcept { return mtHandle; }

protected:
  // Dispatches a window message to the object's handlers: descendants handle their messages and pass the rest on
  // to this, which gives them to DefaultHandler.
  virtual void HandleMessage(TzvMessage& aMessage);
  virtual void AfterDispatchMessage(const TzvplMsg& aMsg, intptr_t aResult) { (void)aMsg, (void)aResult; }
  virtual void BeforeDispatchMessage(const TzvplMsg& aMsg, bool& aHandled) { (void)aMsg, (void)aHandled; }
  virtual void DoIdle(bool& aDone) { (void)aDone; }
  // Unhandled messages: the default window procedure for the thread's window; its answer goes into the message.
  virtual void DefaultHandler(TzvMessage& aMessage);

  void DoBeforeExecute() override;
  void DoExecute() override;
  void InnerExecute() override;

private:
  std::atomic<TzvHWnd> mtHandle{0};
};

// ---- timer threads ----

class TzvTimerThread : public TzvInitThread {
public:
  // aInterval in ms; 0 ticks only when the timer event is signalled.
  explicit TzvTimerThread(uint32_t aInterval, TzvThreadPriority aThreadPriority = zvtpNormal);
  ~TzvTimerThread() override;
  // Marks the thread terminated and signals the event, so the wait ends at once.
  void BeforeDestruction() override;
  TzvThreadExceptionClass ThreadExceptionClass() const override;

  // Makes the thread tick now (or, with interval 0, at all).
  void Signal() noexcept { ttTimerEvent->SignalEvent(); }
  uint32_t Interval() const noexcept { return ttTimerInterval.load(std::memory_order_relaxed); }
  // Takes effect with the next wait.
  void SetInterval(uint32_t aInterval) noexcept { ttTimerInterval.store(aInterval, std::memory_order_relaxed); }

protected:
  virtual void Tick() = 0;
  void InnerExecute() override;

private:
  TzvEvent* ttTimerEvent;
  std::atomic<uint32_t> ttTimerInterval;
};

class TzvSimpleTimerThread : public TzvTimerThread {
public:
  TzvSimpleTimerThread(uint32_t aInterval, TzvThreadNotifyEvent aCallback,
                       TzvThreadPriority aThreadPriority = zvtpNormal)
      : TzvTimerThread(aInterval, aThreadPriority), sttCallback(std::move(aCallback)) {}

protected:
  void Tick() override {
    if (sttCallback) sttCallback(this);
  }

private:
  TzvThreadNotifyEvent sttCallback;
};

// ---- helpers ----

// Optional system routines the transports look up at start; this platform offers none of them, so they stay nil
// and the transports take their own paths.
inline constexpr void* zvBindIoCompletionCallback = nullptr;
inline constexpr void* zvQueueUserWorkItem = nullptr;
inline constexpr void* zvCreateTimerQueueTimer = nullptr;
inline constexpr void* zvDeleteTimerQueueTimer = nullptr;

// Accepts a thread name for debuggers; nothing is recorded.
void zvThreadSetName(const TzvString& aName);
