/*
 * Runs the virtual work of an object on its own platform thread and brings that thread to an end
 * before the object is destroyed. AfterConstruction starts it, and control then passes through
 * ThreadProc and Execute to DoExecute, where init threads add the start-up, InnerExecute and
 * DoAfterExecute steps. Stopping is cooperative: loops test the terminated flag, so each
 * BeforeDestruction first wakes whatever its own class may sleep on and then calls the inherited
 * one, which waits. Exceptions move outward through the same layers, from the loops to Execute and
 * finally ThreadProc.
 */
#include "zvllThread.h"

#include <cstdlib>
#include <typeinfo>

#include "zvllOSError.h"
#include "platform/zvplFaultHandler.h"
#include "platform/zvplThrowHook.h"

// ---- priorities ----

namespace {
struct TPriorityName {
  TzvThreadPriority value;
  const char16_t* name;
};
// Serves both lookups below, so a new entry works in both directions at once; values and names
// must each stay unique because the first match wins.
constexpr TPriorityName cPriorityNames[] = {{zvtpIdle, u"IDLE"},
                                            {zvtpLowest, u"LOWEST"},
                                            {zvtpBelowNormal, u"BELOW_NORMAL"},
                                            {zvtpNormal, u"NORMAL"},
                                            {zvtpAboveNormal, u"ABOVE_NORMAL"},
                                            {zvtpHighest, u"HIGHEST"},
                                            {zvtpTimeCritical, u"TIME_CRITICAL"}};

std::atomic<TzvThreadExceptionHook> gThreadExceptionHook{nullptr};

// The hook is loaded once, so the pointer tested is the pointer called even if another thread
// replaces it meanwhile.
void NotifyHook(TzvThread* aThread, const std::exception_ptr& aException, bool aHandled) noexcept {
  if (TzvThreadExceptionHook hook = gThreadExceptionHook.load(std::memory_order_acquire)) {
    try {
      hook(aThread, aException, aHandled);
    } catch (...) {
      // The hook reports; it must not change what happens to the exception.
    }
  }
}

TzvString DemangledClassName(const std::type_info& aType) {
  return zvUtf8ToString(zvplDemangle(aType.name()));
}
} // namespace

// On false aIdent keeps its old content: 1 gives ABOVE_NORMAL, while 3 has no entry and leaves it
// untouched.
bool ThreadPriorityToIdent(TzvThreadPriority aPriority, TzvString& aIdent) {
  for (const TPriorityName& p : cPriorityNames)
    if (p.value == aPriority) {
      aIdent = p.name;
      return true;
    }
  return false;
}

bool IdentToThreadPriority(const TzvString& aIdent, TzvThreadPriority& aPriority) {
  for (const TPriorityName& p : cPriorityNames)
    if (aIdent == p.name) {
      aPriority = p.value;
      return true;
    }
  return false;
}

// A null hook turns reporting off. A thread that has already loaded the previous hook may still
// call it after this returns, so that function must remain callable.
void zvSetThreadExceptionHook(TzvThreadExceptionHook aHook) noexcept {
  gThreadExceptionHook.store(aHook, std::memory_order_release);
}

void zvThreadSetName(const TzvString& aName) {
  (void)aName;
}

// ---- TzvThread ----

TzvThread::TzvThread(bool aCreateSuspended, TzvThreadPriority aThreadPriority)
    : fPlatform([this] { ThreadProc(); }), fPriority(aThreadPriority), fCreateSuspended(aCreateSuspended) {}

TzvThread::~TzvThread() {
  // Normally stopped by BeforeDestruction already; this covers an object ended without it.
  fPlatform.Join();
}

// Inside a constructor typeid would name the base class under construction, so the name is taken
// here. It is set before Start so that the new thread finds it in place.
void TzvThread::AfterConstruction() {
  if (zvtName.empty()) zvtName = DemangledClassName(typeid(*this));
  if (!fCreateSuspended) Start();
}

void TzvThread::BeforeDestruction() {
  if (!fPlatform.Started()) return;
  Terminate();
  // A thread that frees its own object skips the wait, since it would be waiting for its own end.
  if (fPlatform.ThreadId() != zvplCurrentThreadId()) {
    WaitFor();
    fPlatform.Join();
  }
}

void TzvThread::Start() {
  if (!fPlatform.Start(fPriority)) zvRaiseLastOSError(u"TzvThread.Start", 0);
}

// No exception may leave this function, as that would end the process. OnTerminate runs after a
// failure too and can read FatalException; an exception of its own is kept only when the work left
// none, and is not reported to the hook.
void TzvThread::ThreadProc() {
  // An alternate signal stack of its own lets the fault handler report this thread's stack overflow.
  zvplEnsureAltStack();
  try {
    Execute();
  } catch (...) {
    fFatalException = std::current_exception();
    NotifyHook(this, fFatalException, false);
  }
  if (OnTerminate) {
    try {
      OnTerminate(this);
    } catch (...) {
      if (!fFatalException) fFatalException = std::current_exception();
    }
  }
}

// An exception thrown by HandleException is not caught here. It reaches ThreadProc, so the hook
// then runs twice: first with true for the original, then with false for the new one.
void TzvThread::Execute() {
  // The slot is cleared on every way out, also when an exception outside the family leaves the work.
  struct TClearSlot {
    ~TClearSlot() { SetLastConvertedException(0, TzvString()); }
  } clearSlot;
  // The slot object lives outside this try, so HandleException runs before the slot is cleared.
  try {
    DoExecute();
  } catch (Exception& e) {
    NotifyHook(this, std::current_exception(), true);
    HandleException(e);
  }
}

bool TzvThread::WaitForEx(int32_t aTimeout) {
  // Must precede the cast below: -1 would turn into a limit of 4294967295 ms.
  if (aTimeout < 0) throw ERangeError(TzvString(u"Range check error"));
  if (!fPlatform.Started()) return true;
  TzvplLatch& finished = fPlatform.Finished();
  const uint32_t limit = static_cast<uint32_t>(aTimeout);
  if (zvGetIsUIThread()) return finished.WaitServing(limit, true) == zvplWaitSignalled;
  return finished.Wait(limit) == zvplWaitSignalled;
}

void TzvThread::WaitFor() {
  // Nothing would end an unlimited wait for a thread that never ran.
  if (!fPlatform.Started()) return;
  TzvplLatch& finished = fPlatform.Finished();
  if (zvGetIsUIThread())
    finished.WaitServing(zvplNoLimit);
  else
    finished.Wait(zvplNoLimit);
}

void TzvThread::SetPriority(TzvThreadPriority aPriority) noexcept {
  // Stored first because Start passes this value on. The system is asked only while the thread
  // runs: before the start there is no id, and after the end the kernel may give the id to another
  // thread.
  fPriority = aPriority;
  if (const uint32_t tid = fPlatform.ThreadId(); tid != 0 && !Finished()) zvplSetThreadPriority(tid, aPriority);
}

// The virtual ThreadExceptionClass picks the type, so the same call raises EzvMessageThread in a
// message thread. RaiseCode is a plain function pointer without a no-return promise, hence the
// marker after it; a record whose function returned would be undefined behaviour.
void TzvThread::RaiseError(TzvResult aErrorCode) {
  ThreadExceptionClass()->RaiseCode(aErrorCode);
  __builtin_unreachable();
}

void TzvThread::CheckError(TzvResult aErrorCode) {
  if (aErrorCode != 0) RaiseError(aErrorCode);
}

void TzvThread::RaiseError(const TzvString& aMsg) {
  ThreadExceptionClass()->RaiseMessage(aMsg);
  __builtin_unreachable();
}

TzvThreadExceptionClass TzvThread::ThreadExceptionClass() const {
  // The record is a static per exception class, built on the first call, so every caller for one
  // class must pass the same name.
  return zvThreadExceptionClassOf<EzvThread>(u"EzvThread");
}

// ---- TzvInternalInitThread ----

TzvInternalInitThread::TzvInternalInitThread(TzvThreadPriority aThreadPriority)
    : TzvThread(false, aThreadPriority), itInitSemaphore(std::make_shared<TzvplSemaphore>(0, 1)) {}

// The semaphore also orders access to itInitException: the new thread writes it before Release,
// and the creator reads it only after its wait.
void TzvInternalInitThread::AfterConstruction() {
  TzvThread::AfterConstruction();
  if (zvGetIsUIThread())
    itInitSemaphore->WaitServing(zvplNoLimit);
  else
    itInitSemaphore->Wait(zvplNoLimit);
  itInitSemaphore.reset();
  if (itInitException) {
    std::exception_ptr e = std::move(itInitException);
    itInitException = nullptr;
    std::rethrow_exception(e);
  }
}

void TzvInternalInitThread::DoExecute() {
  // Kept here: the creator drops its reference as soon as its wait ends.
  const std::shared_ptr<TzvplSemaphore> initSemaphore = itInitSemaphore;
  bool started = true;
  try {
    DoBeforeExecute();
  } catch (...) {
    // Set before the release, so the creator already sees the thread as terminated when its wait
    // ends.
    Terminate();
    itInitException = std::current_exception();
    started = false;
  }
  // Reached on success and failure alike; without it the creator would wait forever. After a
  // failed start-up neither the body nor DoAfterExecute runs, and the exception goes to the
  // creator instead of HandleException.
  initSemaphore->Release();
  if (!started) return;
  // DoAfterExecute also runs when InnerExecute raised. An exception of DoAfterExecute during that unwinding
  // would end the process, so then it is dropped in favour of the body's.
  bool bodyRaised = false;
  try {
    InnerExecute();
  } catch (...) {
    // DoAfterExecute runs before the rethrow, so in a wait thread the body's exception reaches the
    // hook and HandleException only after the owner's release.
    bodyRaised = true;
    try {
      DoAfterExecute();
    } catch (...) {
    }
    throw;
  }
  if (!bodyRaised) DoAfterExecute();
}

TzvThreadExceptionClass TzvInternalInitThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInternalInitThread>(u"EzvInternalInitThread");
}

// ---- TzvInternalWaitThread ----

TzvInternalWaitThread::TzvInternalWaitThread(TzvThreadPriority aThreadPriority)
    : TzvInternalInitThread(aThreadPriority), wtWaitSemaphore(std::make_shared<TzvplSemaphore>(0, 1)) {}

void TzvInternalWaitThread::BeforeDestruction() {
  // Has to come first, because the inherited call waits for a thread that may be held in
  // DoAfterExecute. A release given before the thread gets there is kept by the semaphore, and the
  // later wait passes at once.
  ReleaseWait();
  TzvInternalInitThread::BeforeDestruction();
}

void TzvInternalWaitThread::DoAfterExecute() {
  wtWaiting.store(true, std::memory_order_release);
  // The thread's own sent calls are served while it waits for its owner.
  wtWaitSemaphore->WaitServing(zvplNoLimit);
}

TzvThreadExceptionClass TzvInternalWaitThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInternalWaitThread>(u"EzvInternalWaitThread");
}

// ---- TzvInitThread ----

void TzvInitThread::AfterConstruction() {
  TzvInternalWaitThread::AfterConstruction();
  // Gives the release in advance, so DoAfterExecute does not hold the thread. It is skipped when
  // the start-up exception is raised above, where DoAfterExecute does not run either.
  ReleaseWait();
}

TzvThreadExceptionClass TzvInitThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

// ---- TzvMessageThread ----

void TzvMessageThread::BeforeDestruction() {
  // The inherited call only sets the flag and waits, which does not wake a loop asleep in
  // zvplWaitMessage, so the quit message has to go out before it.
  WaitForQuit();
  // A thread marked terminated without the quit message may sleep in its loop for good; the message wakes it.
  if (!Suspended() && !Finished()) PostQuitMessage();
  TzvInitThread::BeforeDestruction();
}

TzvThreadExceptionClass TzvMessageThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvMessageThread>(u"EzvMessageThread");
}

bool TzvMessageThread::PerformPost(uint32_t Msg, uintptr_t wParam, intptr_t lParam) {
  // One load serves both the test and the call, since the thread sets the handle to 0 when it
  // ends.
  const TzvHWnd wnd = mtHandle.load(std::memory_order_acquire);
  return wnd != 0 && zvplPostMessage(wnd, Msg, wParam, lParam);
}

intptr_t TzvMessageThread::PerformSend(uint32_t Msg, uintptr_t wParam, intptr_t lParam) {
  const TzvHWnd wnd = mtHandle.load(std::memory_order_acquire);
  return wnd == 0 ? 0 : zvplSendMessage(wnd, Msg, wParam, lParam);
}

bool TzvMessageThread::PostThreadMessage(uint32_t Msg, uintptr_t wParam, intptr_t lParam) {
  return zvplPostThreadMessage(ThreadID(), Msg, wParam, lParam);
}

bool TzvMessageThread::PostQuitMessage() {
  return PostThreadMessage(WM_QUIT, 0, 0);
}

void TzvMessageThread::WaitForQuit() {
  if (Terminated() || Suspended()) return;
  // The message wakes a sleeping loop, while the flag stops a busy one at its next test, leaving
  // messages still queued undelivered.
  PostQuitMessage();
  Terminate();
  WaitFor();
}

void TzvMessageThread::HandleMessage(TzvMessage& aMessage) {
  DefaultHandler(aMessage);
}

void TzvMessageThread::DefaultHandler(TzvMessage& aMessage) {
  const TzvPlatformDefWindowProcProc proc = zvPlatformDefWindowProc;
  aMessage.Result = proc != nullptr
                        ? proc(mtHandle.load(std::memory_order_acquire), aMessage.Msg, aMessage.WParam, aMessage.LParam)
                        : 0;
}

// Runs on the new thread as the start-up step, so the error raised here surfaces in the creator as
// EzvMessageThread.
void TzvMessageThread::DoBeforeExecute() {
  const TzvPlatformAllocateHWndProc allocate = zvPlatformAllocateHWnd;
  if (allocate == nullptr)
    RaiseError(TzvString(u"No user-interface platform implementation is installed: the unit that implements the "
                         u"platform interface must be added to the program to use message threads"));
  // The queue exists before the creator goes on, so that PostThreadMessage works at once.
  zvplEnsureMessageQueue();
  // The handle is stored only once allocate returns; a message arriving during that call is
  // handled while mtHandle is still 0.
  mtHandle.store(allocate([this](TzvMessage& aMessage) { HandleMessage(aMessage); }), std::memory_order_release);
}

void TzvMessageThread::DoExecute() {
  struct TFreeWindow {
    TzvMessageThread* self;
    ~TFreeWindow() {
      // Cleared before the window is freed, so later PerformPost and PerformSend calls find 0. The
      // guard also covers a start-up step that fails after the window was made.
      const TzvHWnd wnd = self->mtHandle.exchange(0, std::memory_order_acq_rel);
      const TzvPlatformDeallocateHWndProc deallocate = zvPlatformDeallocateHWnd;
      if (wnd != 0 && deallocate != nullptr) deallocate(wnd);
    }
  } freeWindow{this};
  TzvInitThread::DoExecute();
}

// An Exception from one message or idle call goes to HandleException and the loop continues; any
// other type leaves the loop and becomes the fatal exception.
void TzvMessageThread::InnerExecute() {
  while (!Terminated()) {
    TzvplMsg msg;
    if (zvplPeekMessage(msg, true)) {
      if (msg.message == WM_QUIT) {
        Terminate();
        continue;
      }
      try {
        bool handled = false;
        BeforeDispatchMessage(msg, handled);
        // A message marked as handled skips AfterDispatchMessage as well as the dispatch.
        if (!handled) {
          // Translating key messages has no meaning here; dispatch directly.
          const intptr_t result = zvplDispatchMessage(msg);
          AfterDispatchMessage(msg, result);
        }
      } catch (Exception& e) {
        HandleException(e);
      }
    } else {
      // Sleeping is the default; a DoIdle that sets this to false is called again at once while
      // the queue stays empty.
      bool done = true;
      try {
        DoIdle(done);
      } catch (Exception& e) {
        HandleException(e);
      }
      if (done) zvplWaitMessage();
    }
  }
}

// ---- timer threads ----

TzvTimerThread::TzvTimerThread(uint32_t aInterval, TzvThreadPriority aThreadPriority)
    : TzvInitThread(aThreadPriority), ttTimerEvent(new TzvEvent), ttTimerInterval(aInterval) {}

TzvTimerThread::~TzvTimerThread() {
  // InnerExecute waits on this event, so the thread must have ended before it is freed.
  zvFreeAndNil(ttTimerEvent);
}

void TzvTimerThread::BeforeDestruction() {
  // The flag goes first: a thread woken without it would tick and wait again, with interval 0
  // until another signal.
  Terminate();
  ttTimerEvent->SignalEvent();
  TzvInitThread::BeforeDestruction();
}

TzvThreadExceptionClass TzvTimerThread::ThreadExceptionClass() const {
  return zvThreadExceptionClassOf<EzvInitThread>(u"EzvInitThread");
}

// The wait comes before the tick, so the first tick follows one interval after the start. Tick
// time adds to the period: with interval 1000 and a tick of 200 ms, unsignalled ticks begin about
// 1200 ms apart.
void TzvTimerThread::InnerExecute() {
  while (!Terminated()) {
    ttTimerEvent->WaitForQuietly(Interval());
    // Keeps the wake-up from BeforeDestruction from causing one last tick.
    if (Terminated()) break;
    try {
      Tick();
    } catch (Exception& e) {
      HandleException(e);
    }
  }
}
