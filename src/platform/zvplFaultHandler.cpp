#include "zvplFaultHandler.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "zvplThrowHook.h"

namespace {

constexpr int cSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int cSignalCount = sizeof(cSignals) / sizeof(cSignals[0]);
// Big enough for the unwinder and the callback's formatting, sanitizer-instrumented code included.
constexpr size_t cAltStackSize = 256 * 1024;

std::atomic<TzvplFaultCallback> gCallback{nullptr};
std::atomic<bool> gInstalled{false};
struct sigaction gPrevious[cSignalCount];
// The thread that is reporting a fault; a second faulting thread waits for the first to end the process.
std::atomic<long> gReportingThread{0};

// The bounds of the calling thread's stack, read by the fault handler. Kept apart from TAltStack: a thread_local
// with a destructor is registered for clean-up on its first use in a thread, which may allocate, and the handler
// may run on a thread that never set up an alternate stack.
struct TStackBounds {
  uintptr_t Low = 0;
  uintptr_t High = 0;
};
thread_local TStackBounds tStackBounds;

// The calling thread's alternate stack, released when the thread ends.
struct TAltStack {
  void* Memory = nullptr;
  size_t Size = 0;
  ~TAltStack() {
    if (!Memory) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    stack_t current{};
    // Only release the memory when it is still this thread's alternate stack and not in use.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(Memory) + getpagesize() &&
        !(current.ss_flags & SS_ONSTACK)) {
      sigaltstack(&disable, nullptr);
      munmap(Memory, Size);
    }
  }
};
thread_local TAltStack tAltStack;

uint32_t MapCode(int aSignal, const siginfo_t* aInfo, bool aStackOverflow) noexcept {
  switch (aSignal) {
  case SIGSEGV:
    return aStackOverflow ? zvplExceptionStackOverflow : zvplExceptionAccessViolation;
  case SIGBUS:
    return zvplExceptionInPageError;
  case SIGILL:
    return zvplExceptionIllegalInstruction;
  case SIGFPE:
    switch (aInfo ? aInfo->si_code : 0) {
    case FPE_INTOVF:
      return zvplExceptionIntOverflow;
    case FPE_FLTDIV:
      return zvplExceptionFltDivideByZero;
    case FPE_FLTOVF:
      return zvplExceptionFltOverflow;
    case FPE_FLTUND:
      return zvplExceptionFltUnderflow;
    case FPE_FLTRES:
      return zvplExceptionFltInexactResult;
    case FPE_FLTINV:
      return zvplExceptionFltInvalidOperation;
    case FPE_FLTSUB:
      return zvplExceptionArrayBoundsExceeded;
    default:
      return zvplExceptionIntDivideByZero;
    }
  default:
    return 0;
  }
}

// A fault at the end of the thread's stack, or just below the stack pointer, is the stack running out.
bool IsStackOverflow(uintptr_t aAddress, uintptr_t aSp) noexcept {
  constexpr uintptr_t cGuardSpan = 1024 * 1024;
  constexpr uintptr_t cBelowSp = 64 * 1024;
  uintptr_t low = tStackBounds.Low;
  if (low != 0 && aAddress < low + 4096 && aAddress + cGuardSpan >= low) return true;
  return aSp != 0 && aAddress <= aSp && aSp - aAddress < cBelowSp;
}

void EndProcessBySignal(int aSignal) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(aSignal, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, aSignal);
  syscall(SYS_tgkill, static_cast<long>(getpid()), syscall(SYS_gettid), static_cast<long>(aSignal));
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + aSignal);
}

void FaultHandler(int aSignal, siginfo_t* aInfo, void* aContext) {
  long self = syscall(SYS_gettid);
  long expected = 0;
  if (!gReportingThread.compare_exchange_strong(expected, self)) {
    // Another thread reports its fault and ends the process; give it time, then end the process anyway.
    if (expected != self) {
      timespec pause{0, 10 * 1000 * 1000};
      for (int i = 0; i < 500; ++i)
        nanosleep(&pause, nullptr);
    }
    EndProcessBySignal(aSignal);
  }

  TzvplFaultInfo info;
  info.Signal = aSignal;
  info.SignalCode = aInfo ? aInfo->si_code : 0;
  info.SignalInfo = aInfo;
  uintptr_t faultAddress = aInfo ? reinterpret_cast<uintptr_t>(aInfo->si_addr) : 0;
  if (aContext) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(aContext);
    const greg_t* g = uc->uc_mcontext.gregs;
    info.HasContext = true;
    info.Context = aContext;
    info.Rax = g[REG_RAX];
    info.Rbx = g[REG_RBX];
    info.Rcx = g[REG_RCX];
    info.Rdx = g[REG_RDX];
    info.Rsi = g[REG_RSI];
    info.Rdi = g[REG_RDI];
    info.Rbp = g[REG_RBP];
    info.Rsp = g[REG_RSP];
    info.R8 = g[REG_R8];
    info.R9 = g[REG_R9];
    info.R10 = g[REG_R10];
    info.R11 = g[REG_R11];
    info.R12 = g[REG_R12];
    info.R13 = g[REG_R13];
    info.R14 = g[REG_R14];
    info.R15 = g[REG_R15];
    info.Rip = g[REG_RIP];
    info.EFlags = static_cast<uint32_t>(g[REG_EFL]);
    uint64_t segs = static_cast<uint64_t>(g[REG_CSGSFS]);
    info.SegCs = static_cast<uint16_t>(segs);
    info.SegGs = static_cast<uint16_t>(segs >> 16);
    info.SegFs = static_cast<uint16_t>(segs >> 32);
    info.SegSs = static_cast<uint16_t>(segs >> 48);
  }
  info.ExceptionAddress = info.HasContext ? info.Rip : faultAddress;
  bool overflow = aSignal == SIGSEGV && IsStackOverflow(faultAddress, info.Rsp);
  info.ExceptionCode = MapCode(aSignal, aInfo, overflow);
  if (aSignal == SIGSEGV || aSignal == SIGBUS) {
    uint64_t kind = 0;
    if (info.HasContext) {
      // Page-fault error code: bit 1 write, bit 4 instruction fetch.
      uint64_t err = static_cast<uint64_t>(static_cast<const ucontext_t*>(aContext)->uc_mcontext.gregs[REG_ERR]);
      kind = (err & 2) ? 1 : ((err & 16) ? 8 : 0);
    }
    info.ParameterCount = 2;
    info.Parameters[0] = kind;
    info.Parameters[1] = faultAddress;
  }
  info.StackTop = tStackBounds.High;

  int savedErrno = errno;
  if (TzvplFaultCallback callback = gCallback.load()) callback(info);
  errno = savedErrno;
  EndProcessBySignal(aSignal);
}

} // namespace

bool zvplEnsureAltStack() {
  if (tAltStack.Memory) return true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      tStackBounds.Low = reinterpret_cast<uintptr_t>(addr);
      tStackBounds.High = tStackBounds.Low + size;
    }
    pthread_attr_destroy(&attr);
  }
  size_t page = static_cast<size_t>(getpagesize());
  size_t total = cAltStackSize + page; // one guard page below the stack
  void* mem = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return false;
  mprotect(mem, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = cAltStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, total);
    return false;
  }
  tAltStack.Memory = mem;
  tAltStack.Size = total;
  return true;
}

bool zvplInstallFaultHandlers(TzvplFaultCallback aCallback) {
  zvplPrepareStackTracer();
  zvplEnsureAltStack();
  gCallback.store(aCallback);
  if (gInstalled.load()) return true;
  struct sigaction action {};
  action.sa_sigaction = FaultHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : cSignals)
    sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < cSignalCount; ++i) {
    if (sigaction(cSignals[i], &action, &gPrevious[i]) != 0) {
      for (int j = 0; j < i; ++j)
        sigaction(cSignals[j], &gPrevious[j], nullptr);
      return false;
    }
  }
  gInstalled.store(true);
  return true;
}

void zvplRemoveFaultHandlers() {
  if (!gInstalled.exchange(false)) return;
  for (int i = 0; i < cSignalCount; ++i)
    sigaction(cSignals[i], &gPrevious[i], nullptr);
  gCallback.store(nullptr);
}

bool zvplFaultHandlersInstalled() noexcept {
  return gInstalled.load();
}
