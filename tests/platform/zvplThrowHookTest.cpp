/*
 * Exercises the tools that describe a throw or a fault: copying from memory that may be
 * unreadable, walking and scanning the stack, turning code addresses and mangled names into text,
 * reporting throws to a notifier, and alternate signal stacks. The ThrowHook tests share one
 * preparation of the stack tracer, made before the first of them. The dispatch test calls the hook
 * directly instead of throwing and records into the global gNotified, which it clears first.
 */
#include "zvplThrowHook.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

#include "zvplFaultHandler.h"

namespace {

class ThrowHook : public ::testing::Test {
protected:
  static void SetUpTestSuite() { zvplPrepareStackTracer(); }
};

TEST_F(ThrowHook, SafeCopyStopsAtUnreadableMemory) {
  size_t page = static_cast<size_t>(getpagesize());
  // One mapping of two pages, the second closed below, so the point where a copy must stop is
  // known to the byte.
  char* mem = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  std::memset(mem, 'a', page);
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  std::string out(64, '\0');
  // Fully readable, crossing into the protected page, and wholly unreadable.
  EXPECT_EQ(zvplSafeCopy(out.data(), mem, 64), 64u);
  EXPECT_EQ(out, std::string(64, 'a'));
  // Only 16 bytes lie before the protected page, so 16 of the 64 asked for are copied.
  EXPECT_EQ(zvplSafeCopy(out.data(), mem + page - 16, 64), 16u);
  EXPECT_EQ(zvplSafeCopy(out.data(), mem + page, 64), 0u);
  EXPECT_EQ(zvplSafeCopy(out.data(), reinterpret_cast<const void*>(0x10), 8), 0u);
  munmap(mem, 2 * page);
}

// Must not be inlined: the test needs a frame for this function, so that a[0] lies in it and b,
// with one frame skipped, begins at its caller.
__attribute__((noinline)) void CaptureTwice(uintptr_t* a, int& na, uintptr_t* b, int& nb) {
  na = zvplCaptureBacktrace(a, 16, 0);
  nb = zvplCaptureBacktrace(b, 16, 1);
}

TEST_F(ThrowHook, BacktraceStartsAtTheCallerAndSkipsFrames) {
  uintptr_t a[16], b[16];
  int na = 0, nb = 0;
  CaptureTwice(a, na, b, nb);
  ASSERT_GE(na, 3);
  ASSERT_GE(nb, 2);
  // Skipping one frame drops CaptureTwice itself; the rest is the same stack.
  EXPECT_EQ(b[0], a[1]);
  EXPECT_EQ(b[1], a[2]);
  EXPECT_TRUE(zvplIsCodeAddress(a[0]));
  EXPECT_NE(a[0], a[1]);
}

TEST_F(ThrowHook, FormatsAddressesWithModuleAndOffset) {
  char16_t buf[160];
  uintptr_t code = reinterpret_cast<uintptr_t>(&CaptureTwice);
  std::u16string line(buf, zvplFormatCodeAddressSignalSafe(code, buf, 160));
  // The '$', 16 hex digits and a space make 18 characters, so a longer line has module text after
  // them.
  ASSERT_EQ(line.size() > 18, true);
  EXPECT_EQ(line[0], u'$');
  // readlink writes no terminator; the zeroed buffer with its last byte held back supplies one.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  std::string module = std::strrchr(exe, '/') + 1;
  EXPECT_NE(line.find(u" " + std::u16string(module.begin(), module.end()) + u"+0x"), std::u16string::npos);
  EXPECT_EQ(std::u16string(buf, zvplFormatCodeAddressSignalSafe(0x10, buf, 160)), u"$0000000000000010");
  // The capacity is never exceeded.
  EXPECT_EQ(zvplFormatCodeAddressSignalSafe(code, buf, 5), 5u);
  EXPECT_FALSE(zvplIsCodeAddress(0x10));

  std::string described = zvplDescribeCodeAddress(code);
  EXPECT_EQ(described.rfind("$", 0), 0u);
  EXPECT_NE(described.find(" " + module), std::string::npos);
  // Names are kept per address: asked again, and again after the module table was taken anew, the same text.
  EXPECT_EQ(zvplDescribeCodeAddress(code), described);
  zvplPrepareStackTracer();
  EXPECT_EQ(zvplDescribeCodeAddress(code), described);
  // One byte further is a different address with its own text, so a kept name must not serve a
  // whole function.
  EXPECT_NE(zvplDescribeCodeAddress(code + 1), described);
}

TEST_F(ThrowHook, RawStackScanKeepsCodeAddressesOnly) {
  uintptr_t code = reinterpret_cast<uintptr_t>(&CaptureTwice);
  // Only the entries code and code + 4 point into code. volatile makes the compiler really store
  // the array, which the scan reads through a plain integer address.
  volatile uintptr_t stack[8] = {0, 0x1234, code, 0xFFFFFFFFFFFFFFFFull, code + 4, 7, 0, 0};
  uintptr_t out[8];
  uintptr_t sp = reinterpret_cast<uintptr_t>(&stack[0]);
  int n = zvplScanRawStack(sp, sp + sizeof(stack), out, 8);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(out[0], code);
  EXPECT_EQ(out[1], code + 4);
  // An end below the start counts as an empty range.
  EXPECT_EQ(zvplScanRawStack(0x10, 0, out, 8), 0);
}

struct NotifierLog {
  int calls = 0;
  void* object = nullptr;
  const std::type_info* type = nullptr;
  int frames = 0;
};
NotifierLog gNotified;

void RecordingNotifier(void* aObject, const std::type_info& aType, uintptr_t, const uintptr_t*, int aFrameCount) {
  ++gNotified.calls;
  gNotified.object = aObject;
  gNotified.type = &aType;
  gNotified.frames = aFrameCount;
  // A throw inside the notifier on this thread is not reported again.
  int inner = 1;
  // Reporting this inner dispatch too would call the notifier again from within itself; the test's
  // count of 1 shows that it is held back.
  zvplThrowHookDispatch(&inner, const_cast<std::type_info*>(&typeid(int)), 0);
}

TEST_F(ThrowHook, DispatchCallsTheNotifierOncePerThrow) {
  gNotified = {};
  zvplSetThrowNotifier(RecordingNotifier);
  double thrown = 1.5;
  TzvplCxaThrow next = zvplThrowHookDispatch(&thrown, const_cast<std::type_info*>(&typeid(double)), 0);
  zvplSetThrowNotifier(nullptr);
  EXPECT_NE(next, nullptr); // the runtime's own __cxa_throw
  EXPECT_EQ(gNotified.calls, 1);
  EXPECT_EQ(gNotified.object, &thrown);
  EXPECT_EQ(*gNotified.type, typeid(double));
  EXPECT_GT(gNotified.frames, 0);

  // Without a notifier nothing is called.
  zvplThrowHookDispatch(&thrown, const_cast<std::type_info*>(&typeid(double)), 0);
  EXPECT_EQ(gNotified.calls, 1);
}

TEST(FaultHandler, EveryThreadGetsItsOwnAlternateStack) {
  stack_t first{}, second{};
  auto query = [](stack_t& out) {
    EXPECT_TRUE(zvplEnsureAltStack());
    EXPECT_TRUE(zvplEnsureAltStack()); // once per thread
    // sigaltstack answers for the calling thread, so the query has to run inside each thread.
    sigaltstack(nullptr, &out);
  };
  std::thread(query, std::ref(first)).join();
  std::thread t([&] { query(second); });
  t.join();
  EXPECT_FALSE(first.ss_flags & SS_DISABLE);
  EXPECT_GE(first.ss_size, 64u * 1024);
  EXPECT_GE(second.ss_size, 64u * 1024);
}

} // namespace

namespace {
struct TzvDemangleProbe {};
} // namespace

TEST(Demangle, TypeNamesSymbolsAndPlainText) {
  // A typeid name lacks the _Z prefix that a symbol such as _Z3fooi carries; both forms are
  // decoded, and other text comes back unchanged.
  EXPECT_EQ(zvplDemangle(typeid(TzvDemangleProbe).name()), "(anonymous namespace)::TzvDemangleProbe");
  EXPECT_EQ(zvplDemangle("_Z3fooi"), "foo(int)");
  EXPECT_EQ(zvplDemangle("not a mangled name"), "not a mangled name");
  EXPECT_EQ(zvplDemangle(nullptr), "");
}
