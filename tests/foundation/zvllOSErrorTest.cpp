/*
 * Exercises the helpers that turn the thread's errno into exceptions, close handles and views, and
 * answer system queries. The raising forms read errno at the moment of the call, so each case sets
 * it directly beforehand. The handle helpers overwrite the caller's variable with an empty marker,
 * which is why the tests copy descriptors they still want to probe. Memory status and the service
 * hooks go through replaceable callbacks, and the tests put the default state back after use
 * because later calls would still reach a callback holding references to locals.
 */
#include "zvllOSError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Asking for the descriptor flags changes nothing and fails for a number that is not open, which
// makes it a harmless probe.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(OSErrorRaise, LastOSErrorForms) {
  // One row per call form: what to run, and the OS error, code and action text expected in the
  // exception. Where a form gets no text or code 0, the defaults "[unknown]" and 11047 are
  // expected.
  struct Case {
    std::function<void()> raise;
    int osError;
    TzvResult code;
    TzvString action;
  } cases[] = {
      {[] {
         errno = ENOENT;
         zvRaiseLastOSError();
       },
       ENOENT, 11047, u"[unknown]"},
      {[] {
         errno = EACCES;
         zvRaiseLastOSError(u"Opening table", 9221);
       },
       EACCES, 9221, u"Opening table"},
      {[] {
         errno = EACCES;
         zvRaiseLastOSError(TzvString(), 0);
       },
       EACCES, 11047, u"[unknown]"},
      {[] {
         errno = EIO;
         zvRaiseLastOSError(false, u"Writing", 9218);
       },
       EIO, 9218, u"Writing"},
      {[] {
         errno = EIO;
         zvRaiseLastOSError(false, 0);
       },
       EIO, 11047, u"[unknown]"},
      {[] {
         // This form takes no code, so 11047 is expected although the action text is given.
         errno = EBADF;
         zvOSCheck(false, u"Reading");
       },
       EBADF, 11047, u"Reading"},
  };
  for (const auto& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << "no exception";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.OSError(), c.osError);
      // ASSERT leaves the test here on null, since the next line dereferences the pointer.
      ASSERT_NE(e.CustomInfosIfAny(), nullptr);
      EXPECT_EQ(e.CustomInfosIfAny()->Values(u"Action"), c.action);
      EXPECT_NE(e.Message().find(c.action), TzvString::npos) << zvStringToUtf8(e.Message());
    }
  }
}

TEST(OSErrorRaise, SilentFormAbortsOnlyWithPendingError) {
  // With errno 0 the silent form returns 0 even when text and code are given; the same call with a
  // pending error raises EAbort, whose message names no action.
  errno = 0;
  EXPECT_EQ(zvRaiseLastOSError(true, u"x", 9218), 0);
  EXPECT_EQ(zvRaiseLastOSError(true, 0), 0);
  errno = EIO;
  try {
    zvRaiseLastOSError(true, 0);
    FAIL() << "no exception";
  } catch (const EAbort& e) {
    EXPECT_EQ(e.Message(), u"Operation aborted");
  }
}

TEST(OSErrorRaise, ChecksPassGoodResults) {
  // An error is left pending on purpose: the checks must go by the result they are given, not by
  // errno.
  errno = EIO;
  EXPECT_TRUE(zvOSCheck(true, u"x"));
  EXPECT_EQ(zvHRCheck(0, u"x"), 0);
  // A positive result counts as success and comes back unchanged, whereas zvE_NOTIMPL below
  // raises.
  EXPECT_EQ(zvHRCheck(1, u"x"), 1);
  try {
    zvHRCheck(zvE_NOTIMPL, u"Calling");
    FAIL() << "no exception";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 11047);
    EXPECT_EQ(e.OSError(), zvE_NOTIMPL);
    EXPECT_EQ(errno, zvE_NOTIMPL); // stored as the thread's last error
  }
}

TEST(OSErrorHandles, CloseHandleAndNull) {
  int minusOne = -1;
  zvCloseHandleAndNull(minusOne); // closing -1 would raise EBADF
  EXPECT_EQ(minusOne, 0);
  intptr_t zero = 0;
  zvCloseHandleAndInvalidate(zero);
  EXPECT_EQ(zero, -1);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The calls below overwrite the array, so the numbers are kept to ask afterwards whether the
  // descriptors were really closed.
  const int r = fds[0], w = fds[1];
  zvCloseHandleAndNull(fds[0]);
  EXPECT_EQ(fds[0], 0);
  EXPECT_FALSE(isOpen(r));
  zvCloseHandleAndInvalidate(fds[1]);
  EXPECT_EQ(fds[1], -1);
  EXPECT_FALSE(isOpen(w));
}

TEST(OSErrorHandles, FailingCloseRaises) {
  int stale = 1 << 20; // far above any open descriptor
  try {
    zvCloseHandleAndNull(stale);
    FAIL() << "no exception";
  } catch (const EzvBaseException& e) {
    EXPECT_EQ(e.OSError(), EBADF);
  }
  EXPECT_EQ(stale, 0); // swapped out even though the close failed
}

TEST(OSErrorHandles, EventAndView) {
  TzvplEventHandle ev = zvplCreateEvent(true, false);
  zvCloseEventAndSetAndNull(ev);
  EXPECT_EQ(ev, nullptr);
  zvCloseEventAndSetAndNull(ev); // nil stays nil

  const size_t len = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* view = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null, so a null check would miss it.
  ASSERT_NE(view, MAP_FAILED);
  zvUnmapViewOfFileAndNil(view, len);
  EXPECT_EQ(view, nullptr);
  // The view is null by now, and a second call has to accept that.
  zvUnmapViewOfFileAndNil(view, len);
}

TEST(OSErrorSystem, FileUniqueId) {
  char path[] = "/tmp/zvFileIdXXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // A second descriptor for the same file: equal ids for both show that the id follows the file
  // and not the descriptor number.
  const int again = ::open(path, O_RDONLY);
  char other[] = "/tmp/zvFileIdXXXXXX";
  const int fd2 = ::mkstemp(other);
  ASSERT_GE(fd2, 0);
  uint8_t a[32], b[32], c[32];
  EXPECT_TRUE(zvGetFileUniqueId(fd, a));
  EXPECT_TRUE(zvGetFileUniqueId(again, b));
  EXPECT_TRUE(zvGetFileUniqueId(fd2, c));
  EXPECT_EQ(0, std::memcmp(a, b, 32));
  EXPECT_NE(0, std::memcmp(a, c, 32));
  // Of the 32 bytes, the last eight are expected to be zero.
  for (int i = 24; i < 32; ++i)
    EXPECT_EQ(a[i], 0);
  EXPECT_FALSE(zvGetFileUniqueId(-1, a));
  ::close(fd);
  ::close(again);
  ::close(fd2);
  ::unlink(path);
  ::unlink(other);
}

TEST(OSErrorSystem, UnsupportedFeaturesAnswerFalse) {
  uint8_t id[64];
  // The non-zero fill proves that the function itself clears all 64 bytes even though it answers
  // false.
  std::memset(id, 0xAB, sizeof id);
  EXPECT_FALSE(zvFSGetOrCreateObjectID(0, id));
  for (uint8_t b : id)
    EXPECT_EQ(b, 0);
  errno = 0;
  EXPECT_FALSE(zvSetPrivilege(u"SeBackupPrivilege", true));
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_TRUE(zvGlobalObjectPrefix.empty());
  EXPECT_TRUE(zvLocalObjectPrefix.empty());
}

TEST(OSErrorSystem, MemoryStatusSourceIsInjectable) {
  TzvMemoryStatusEx ms;
  ASSERT_TRUE(zvGlobalMemoryStatusEx(ms));
  EXPECT_GT(ms.ullTotalPhys, 0u);
  EXPECT_LE(ms.ullAvailPhys, ms.ullTotalPhys);
  EXPECT_LE(ms.ullAvailVirtual, ms.ullTotalVirtual);

  // The injected source reports 2 GiB of virtual space with 1 GiB free, figures that the checks
  // can tell from the real ones.
  zvSetMemoryStatusSource([](TzvMemoryStatusEx& s) {
    s = TzvMemoryStatusEx();
    s.ullTotalVirtual = 2ull << 30;
    s.ullAvailVirtual = 1ull << 30;
    return true;
  });
  ASSERT_TRUE(zvGlobalMemoryStatusEx(ms));
  EXPECT_EQ(ms.ullTotalVirtual, 2ull << 30);
  zvSetMemoryStatusSource(nullptr);
  ASSERT_TRUE(zvGlobalMemoryStatusEx(ms));
  // More than 4 GiB cannot come from the injected source, which said 2 GiB, so the default source
  // is back. This counts on a 64-bit address space.
  EXPECT_GT(ms.ullTotalVirtual, 4ull << 30);
}

TEST(OSErrorHooks, ServiceStillBusyAndDisconnect) {
  ServiceStillBusy(); // no callback: nothing happens
  int service = 0;
  void* seen = nullptr;
  zvSetServiceStillBusyCallback([&](void* s) { seen = s; }, &service);
  ServiceStillBusy();
  EXPECT_EQ(seen, &service);
  zvClearServiceStillBusyCallback();
  // Resetting the variable makes a call that still reached the cleared callback visible.
  seen = nullptr;
  ServiceStillBusy();
  EXPECT_EQ(seen, nullptr);

  // With no callback set the answer is 0x80004001 as a signed 32-bit number; the last line expects
  // the same state to give zvE_NOTIMPL.
  EXPECT_EQ(zvDisconnectObject(&service), static_cast<int32_t>(0x80004001u));
  zvSetDisconnectObjectCallback([&](void* o) { return o == &service ? zvS_OK : -1; });
  EXPECT_EQ(zvDisconnectObject(&service), zvS_OK);
  zvSetDisconnectObjectCallback(nullptr);
  EXPECT_EQ(zvDisconnectObject(&service), zvE_NOTIMPL);
}

} // namespace
