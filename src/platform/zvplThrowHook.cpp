#include "zvplThrowHook.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

namespace {

// ---- Described addresses ----
// Naming an address asks the dynamic linker, which walks the symbol table of the module (milliseconds for the server
// executable, under the loader's lock), and every thrown exception names each frame of its trace. The names are
// kept per address, so that a throw site met again costs a lookup; the table is emptied whenever the module table
// is taken again (a library loaded or unloaded in between may have moved code), and it stops growing at its limit.

constexpr size_t cDescribedLimit = 1u << 16;
std::mutex gDescribedMutex;
std::unordered_map<uintptr_t, std::string>& Described() {
  static auto* described = new std::unordered_map<uintptr_t, std::string>(); // outlives every throwing thread
  return *described;
}

// ---- Module table: filled in normal context, read by signal handlers without a lock ----

constexpr int cMaxModules = 256;
constexpr int cMaxRanges = 4;
constexpr size_t cModuleNameSize = 64;

struct TModule {
  uintptr_t Base;
  int RangeCount;
  uintptr_t RangeLow[cMaxRanges];
  uintptr_t RangeHigh[cMaxRanges];
  char Name[cModuleNameSize];
};

TModule gModules[cMaxModules];
std::atomic<int> gModuleCount{0};
std::mutex gModuleMutex;

const char* BaseName(const char* aPath) {
  const char* slash = std::strrchr(aPath, '/');
  return slash ? slash + 1 : aPath;
}

int CollectModule(dl_phdr_info* aInfo, size_t, void* aData) {
  int& count = *static_cast<int*>(aData);
  if (count >= cMaxModules) return 1;
  TModule& m = gModules[count];
  m.Base = aInfo->dlpi_addr;
  m.RangeCount = 0;
  for (int i = 0; i < aInfo->dlpi_phnum && m.RangeCount < cMaxRanges; ++i) {
    const ElfW(Phdr)& ph = aInfo->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      m.RangeLow[m.RangeCount] = aInfo->dlpi_addr + ph.p_vaddr;
      m.RangeHigh[m.RangeCount] = aInfo->dlpi_addr + ph.p_vaddr + ph.p_memsz;
      ++m.RangeCount;
    }
  }
  if (m.RangeCount == 0) return 0;
  const char* name = aInfo->dlpi_name;
  std::string exe;
  if (!name || !*name) {
    // The main program reports no name.
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = '\0';
    exe = buf;
    name = exe.c_str();
  }
  std::snprintf(m.Name, sizeof(m.Name), "%s", BaseName(name));
  ++count;
  return 0;
}

const TModule* FindModule(uintptr_t aAddress) noexcept {
  int count = gModuleCount.load(std::memory_order_acquire);
  for (int i = 0; i < count; ++i) {
    const TModule& m = gModules[i];
    for (int r = 0; r < m.RangeCount; ++r)
      if (aAddress >= m.RangeLow[r] && aAddress < m.RangeHigh[r]) return &m;
  }
  return nullptr;
}

size_t PutAscii(char16_t* aOut, size_t aPos, size_t aCapacity, const char* aText) noexcept {
  while (*aText && aPos < aCapacity)
    aOut[aPos++] = static_cast<unsigned char>(*aText++);
  return aPos;
}

size_t PutHex(char16_t* aOut, size_t aPos, size_t aCapacity, uint64_t aValue, int aMinDigits) noexcept {
  char16_t digits[16];
  int n = 0;
  do {
    digits[n++] = u"0123456789ABCDEF"[aValue & 15];
    aValue >>= 4;
  } while (aValue != 0 && n < 16);
  while (n < aMinDigits && n < 16)
    digits[n++] = u'0';
  while (n > 0 && aPos < aCapacity)
    aOut[aPos++] = digits[--n];
  return aPos;
}

// ---- Stack walk through the unwinder (not through backtrace(), which sanitizers wrap with frames of their own) ----

struct TWalk {
  uintptr_t* Frames;
  int Max;
  int Skip;
  int Count;
};

_Unwind_Reason_Code WalkStep(_Unwind_Context* aContext, void* aArg) {
  TWalk& w = *static_cast<TWalk*>(aArg);
  int beforeInsn = 0;
  uintptr_t ip = _Unwind_GetIPInfo(aContext, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (w.Skip > 0) {
    --w.Skip;
    return _URC_NO_REASON;
  }
  if (w.Count >= w.Max) return _URC_END_OF_STACK;
  w.Frames[w.Count++] = ip;
  return _URC_NO_REASON;
}

__attribute__((noinline)) int Walk(uintptr_t* aFrames, int aMax, int aSkip) noexcept {
  TWalk w{aFrames, aMax, aSkip, 0};
  _Unwind_Backtrace(WalkStep, &w);
  return w.Count;
}

// ---- Throw hook state ----

std::atomic<TzvplThrowNotifier> gNotifier{nullptr};
std::atomic<TzvplCxaThrow> gNextThrow{nullptr};
std::atomic<bool> gInterposerSeen{false};
thread_local bool tInNotifier = false;

} // namespace

void zvplPrepareStackTracer() {
  // The first walk initialises the unwinder; do it here rather than inside a signal handler.
  uintptr_t warm[4];
  (void)Walk(warm, 4, 0);
  {
    std::lock_guard<std::mutex> described(gDescribedMutex);
    Described().clear();
  }
  std::lock_guard<std::mutex> lock(gModuleMutex);
  // Readers see either the old count or the new one; entries below the old count are rewritten with the same
  // modules in the same order unless libraries were unloaded in between.
  int count = 0;
  dl_iterate_phdr(CollectModule, &count);
  gModuleCount.store(count, std::memory_order_release);
}

bool zvplIsCodeAddress(uintptr_t aAddress) noexcept {
  return FindModule(aAddress) != nullptr;
}

size_t zvplFormatCodeAddressSignalSafe(uintptr_t aAddress, char16_t* aOut, size_t aCapacity) noexcept {
  size_t pos = PutAscii(aOut, 0, aCapacity, "$");
  pos = PutHex(aOut, pos, aCapacity, aAddress, 16);
  if (const TModule* m = FindModule(aAddress)) {
    pos = PutAscii(aOut, pos, aCapacity, " ");
    pos = PutAscii(aOut, pos, aCapacity, m->Name);
    pos = PutAscii(aOut, pos, aCapacity, "+0x");
    pos = PutHex(aOut, pos, aCapacity, aAddress - m->Base, 1);
  }
  return pos;
}

std::string zvplDemangle(const char* aMangled) {
  if (aMangled == nullptr) return std::string();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(aMangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name != nullptr ? std::string(name.get()) : std::string(aMangled);
}

namespace {

std::string DescribeCodeAddressUncached(uintptr_t aAddress) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "$%016llX", static_cast<unsigned long long>(aAddress));
  std::string line = buf;
  Dl_info info{};
  // A return address may point just past the end of its function (a call that does not return).
  uintptr_t probe = aAddress > 0 ? aAddress - 1 : aAddress;
  if (dladdr(reinterpret_cast<void*>(probe), &info) == 0 || !info.dli_fname) return line;
  line += ' ';
  line += BaseName(info.dli_fname);
  if (info.dli_sname) {
    line += '!';
    line += zvplDemangle(info.dli_sname);
    std::snprintf(buf, sizeof(buf), "+0x%llX",
                  static_cast<unsigned long long>(aAddress - reinterpret_cast<uintptr_t>(info.dli_saddr)));
  } else {
    std::snprintf(buf, sizeof(buf), "+0x%llX",
                  static_cast<unsigned long long>(aAddress - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  }
  line += buf;
  return line;
}

} // namespace

std::string zvplDescribeCodeAddress(uintptr_t aAddress) {
  {
    std::lock_guard<std::mutex> lock(gDescribedMutex);
    const auto found = Described().find(aAddress);
    if (found != Described().end()) return found->second;
  }
  std::string line = DescribeCodeAddressUncached(aAddress);
  std::lock_guard<std::mutex> lock(gDescribedMutex);
  if (Described().size() < cDescribedLimit) Described().emplace(aAddress, line);
  return line;
}

__attribute__((noinline)) int zvplCaptureBacktrace(uintptr_t* aFrames, int aMax, int aSkip) noexcept {
  // The walk's first two frames are Walk and this function. The barrier keeps the call from becoming a tail call,
  // which would take this function's frame off the stack.
  int count = Walk(aFrames, aMax, aSkip + 2);
  asm volatile("" ::: "memory");
  return count;
}

int zvplCaptureBacktraceFromSignal(uintptr_t aPc, uintptr_t* aFrames, int aMax) noexcept {
  constexpr int cLimit = 160;
  uintptr_t all[cLimit];
  int n = Walk(all, cLimit, 0);
  int first = -1;
  for (int i = 0; i < n; ++i)
    if (all[i] == aPc || all[i] == aPc + 1) {
      first = i;
      break;
    }
  int count = 0;
  if (first < 0) {
    // The unwinder did not cross the signal frame: report the interrupted instruction alone.
    if (aMax > 0) aFrames[count++] = aPc;
    return count;
  }
  for (int i = first; i < n && count < aMax; ++i)
    aFrames[count++] = all[i];
  return count;
}

size_t zvplSafeCopy(void* aDest, const void* aSource, size_t aSize) noexcept {
  if (aSize == 0) return 0;
  iovec local{aDest, aSize};
  iovec remote{const_cast<void*>(aSource), aSize};
  long n = syscall(SYS_process_vm_readv, static_cast<long>(getpid()), &local, 1UL, &remote, 1UL, 0UL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

int zvplScanRawStack(uintptr_t aSp, uintptr_t aStackTop, uintptr_t* aFrames, int aMax) noexcept {
  constexpr uintptr_t cDefaultSpan = 16 * 1024;
  uintptr_t end = aSp + cDefaultSpan;
  if (aStackTop > aSp && aStackTop - aSp < 1024 * 1024) end = aStackTop;
  aSp &= ~static_cast<uintptr_t>(7);
  int count = 0;
  uintptr_t chunk[64];
  for (uintptr_t at = aSp; at < end && count < aMax; at += sizeof(chunk)) {
    size_t want = end - at < sizeof(chunk) ? end - at : sizeof(chunk);
    size_t got = zvplSafeCopy(chunk, reinterpret_cast<const void*>(at), want);
    for (size_t i = 0; i < got / sizeof(uintptr_t) && count < aMax; ++i)
      if (zvplIsCodeAddress(chunk[i])) aFrames[count++] = chunk[i];
    if (got < want) break;
  }
  return count;
}

void zvplSetThrowNotifier(TzvplThrowNotifier aNotifier) noexcept {
  gNotifier.store(aNotifier);
}

TzvplThrowNotifier zvplGetThrowNotifier() noexcept {
  return gNotifier.load();
}

bool zvplThrowInterposerSeen() noexcept {
  return gInterposerSeen.load(std::memory_order_relaxed);
}

TzvplCxaThrow zvplThrowHookDispatch(void* aObject, std::type_info* aType, uintptr_t aThrowSite) noexcept {
  gInterposerSeen.store(true, std::memory_order_relaxed);
  TzvplCxaThrow next = gNextThrow.load(std::memory_order_acquire);
  if (!next) {
    next = reinterpret_cast<TzvplCxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!next) std::abort(); // no runtime to raise through: nothing sensible is left
    gNextThrow.store(next, std::memory_order_release);
  }
  TzvplThrowNotifier notifier = gNotifier.load();
  if (notifier && aType && !tInNotifier) {
    // Exceptions thrown (and caught) while the notifier runs on this thread are not reported again.
    tInNotifier = true;
    uintptr_t frames[64];
    int count = zvplCaptureBacktrace(frames, 64, 2); // without this function and the interposer
    notifier(aObject, *aType, aThrowSite, frames, count);
    tInNotifier = false;
  }
  return next;
}
