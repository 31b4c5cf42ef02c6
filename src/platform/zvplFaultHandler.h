// Handlers for hardware faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) on per-thread alternate stacks. A fault is
// described in the terms of the exception log (exception code, record parameters, x86-64 registers), handed to one
// callback that must be async-signal-safe, and then the process ends by the same signal: after such a fault the
// process cannot continue safely.
#pragma once

#include <cstdint>

// The exception codes the faults map to.
inline constexpr uint32_t zvplExceptionAccessViolation = 0xC0000005;
inline constexpr uint32_t zvplExceptionInPageError = 0xC0000006;
inline constexpr uint32_t zvplExceptionIllegalInstruction = 0xC000001D;
inline constexpr uint32_t zvplExceptionArrayBoundsExceeded = 0xC000008C;
inline constexpr uint32_t zvplExceptionFltDivideByZero = 0xC000008E;
inline constexpr uint32_t zvplExceptionFltInexactResult = 0xC000008F;
inline constexpr uint32_t zvplExceptionFltInvalidOperation = 0xC0000090;
inline constexpr uint32_t zvplExceptionFltOverflow = 0xC0000091;
inline constexpr uint32_t zvplExceptionFltUnderflow = 0xC0000093;
inline constexpr uint32_t zvplExceptionIntDivideByZero = 0xC0000094;
inline constexpr uint32_t zvplExceptionIntOverflow = 0xC0000095;
inline constexpr uint32_t zvplExceptionStackOverflow = 0xC00000FD;

struct TzvplFaultInfo {
  int Signal = 0;
  int SignalCode = 0;
  uint32_t ExceptionCode = 0;
  const void* SignalInfo = nullptr; // the siginfo_t of the fault
  uintptr_t ExceptionAddress = 0;   // the faulting instruction
  // Parameters as an exception record carries them; access violations and in-page errors give the kind of access
  // (0 read, 1 write, 8 execute) and the address.
  uint32_t ParameterCount = 0;
  uint64_t Parameters[2] = {0, 0};
  // Registers of the interrupted thread; HasContext is false when the kernel gave none.
  bool HasContext = false;
  const void* Context = nullptr; // the ucontext_t
  uint64_t Rax = 0, Rbx = 0, Rcx = 0, Rdx = 0, Rsi = 0, Rdi = 0, Rbp = 0, Rsp = 0;
  uint64_t R8 = 0, R9 = 0, R10 = 0, R11 = 0, R12 = 0, R13 = 0, R14 = 0, R15 = 0;
  uint64_t Rip = 0;
  uint32_t EFlags = 0;
  uint16_t SegCs = 0, SegGs = 0, SegFs = 0, SegSs = 0;
  // The interrupted thread's stack top when known (0 otherwise), for the raw stack scan.
  uintptr_t StackTop = 0;
};

// Called on the alternate stack of the faulting thread. It may take no lock and allocate nothing.
using TzvplFaultCallback = void (*)(const TzvplFaultInfo& aInfo) noexcept;

// Installs the four handlers (replacing whatever was installed, a sanitizer's included) and gives the calling thread
// its alternate stack. The previous actions are kept for zvplRemoveFaultHandlers. False when sigaction fails.
bool zvplInstallFaultHandlers(TzvplFaultCallback aCallback);
// Puts the previous actions back.
void zvplRemoveFaultHandlers();
bool zvplFaultHandlersInstalled() noexcept;

// Gives the calling thread an alternate signal stack of its own (once; freed when the thread ends) and records its
// stack bounds. Every thread that should report its faults, stack overflow in particular, calls this at start.
bool zvplEnsureAltStack();
