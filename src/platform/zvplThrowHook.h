// The stack tracer of the exception log: backtraces per thrown language exception (through a __cxa_throw
// interposer that the server executable defines), stack walks from a fault context (by frames and raw), a module
// table for formatting code addresses without allocation, symbol resolution for the normal path, and a copy of
// memory that cannot fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

// ---- Module table and address formatting ----

// Captures the loaded modules (name, base, executable ranges) and warms up the unwinder, so that the signal-safe
// functions below need no allocation and no lock later. Call once at start (again after loading libraries).
void zvplPrepareStackTracer();

// Writes "$" + the address in 16 hexadecimal digits, then " " + module + "+0x" + offset when the address lies in a
// module of the table. Async-signal-safe. Returns the number of code units written (never more than aCapacity).
size_t zvplFormatCodeAddressSignalSafe(uintptr_t aAddress, char16_t* aOut, size_t aCapacity) noexcept;

// The same, with the procedure name (demangled) where the dynamic symbol table has one:
// "$0000555555556789 zvServer!main+0x1D". Allocates; not for signal handlers.
std::string zvplDescribeCodeAddress(uintptr_t aAddress);

// The readable form of a mangled C++ name (a type_info name or a symbol); the name itself when it does not demangle,
// empty for nil. Allocates: not for the fault path.
std::string zvplDemangle(const char* aMangled);

// True when the address lies in an executable segment of a module of the table. Async-signal-safe.
bool zvplIsCodeAddress(uintptr_t aAddress) noexcept;

// ---- Stack walks ----

// Return addresses of the calling thread, innermost first, leaving out `aSkip` frames of the caller's own.
// Async-signal-safe once zvplPrepareStackTracer has run.
int zvplCaptureBacktrace(uintptr_t* aFrames, int aMax, int aSkip) noexcept;

// The frames of a thread interrupted by a signal, starting at the interrupted instruction `aPc` (the frames of the
// handler itself are dropped). Call from the handler. Async-signal-safe.
int zvplCaptureBacktraceFromSignal(uintptr_t aPc, uintptr_t* aFrames, int aMax) noexcept;

// Raw trace: the words of the stack from `aSp` upwards (up to `aStackTop` when known, else 16 KB) that point into
// code, at most aMax of them. Reads through zvplSafeCopy, so a bad stack pointer gives an empty trace.
int zvplScanRawStack(uintptr_t aSp, uintptr_t aStackTop, uintptr_t* aFrames, int aMax) noexcept;

// Copies up to aSize bytes from aSource of this process without faulting on unmapped memory (process_vm_readv).
// Returns the number of bytes copied (0 when the source is not readable). Async-signal-safe.
size_t zvplSafeCopy(void* aDest, const void* aSource, size_t aSize) noexcept;

// ---- Throw hook ----

// Called for every language exception thrown in the process while set: the thrown object, its type, the throw
// site and the frames recorded for this throw (innermost first). A throw inside the notifier on the same thread is
// not reported again.
using TzvplThrowNotifier = void (*)(void* aObject, const std::type_info& aType, uintptr_t aThrowSite,
                                    const uintptr_t* aFrames, int aFrameCount);
void zvplSetThrowNotifier(TzvplThrowNotifier aNotifier) noexcept;
TzvplThrowNotifier zvplGetThrowNotifier() noexcept;

// Whether a throw interposer (ZV_DEFINE_THROW_INTERPOSER) has handled a throw in this process.
bool zvplThrowInterposerSeen() noexcept;

// The work of the interposer: records the frames and calls the notifier. Returns the next __cxa_throw in the
// lookup order (the C++ runtime's, or a sanitizer's in front of it).
using TzvplCxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
TzvplCxaThrow zvplThrowHookDispatch(void* aObject, std::type_info* aType, uintptr_t aThrowSite) noexcept;

// Defines the interposer. Write it once at file scope in the source of an executable (the server, a test
// program); a library must not define it, or every program linked with the library would be hooked. The type is
// taken as void*, the form the compiler declares implicitly for throw expressions; that source file must not
// include <cxxabi.h>.
#define ZV_DEFINE_THROW_INTERPOSER()                                                                                   \
  extern "C" __attribute__((noreturn, visibility("default"))) void __cxa_throw(void* aObject, void* aType,             \
                                                                               void (*aDestructor)(void*)) {           \
    std::type_info* type = static_cast<std::type_info*>(aType);                                                        \
    TzvplCxaThrow next =                                                                                               \
        zvplThrowHookDispatch(aObject, type, reinterpret_cast<uintptr_t>(__builtin_return_address(0)));                \
    next(aObject, type, aDestructor);                                                                                  \
    __builtin_unreachable();                                                                                           \
  }
