// Test program for the exception log: it links the throw interposer as the server does and writes its log into the
// folder given on the command line, as executable "zvServer" on computer HOST for user PROBE.
//
//   zvExceptionLogProbe throw <folder>   throws and catches language exceptions, then ends normally
//   zvExceptionLogProbe <fault> <folder> ends by a hardware fault: segv, bus, ill, fpe, or stack (overflow in a
//                                        worker thread)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvplThrowHook.h"

ZV_DEFINE_THROW_INTERPOSER()

namespace {

const TzvString gSuffix = u"Service";
const TzvString* Suffix() {
  return &gSuffix;
}

__attribute__((noinline)) void RaiseWriteFailure() {
  throw EzvBaseException(zvrcWriteFailure, u"disk gone");
}

__attribute__((noinline)) int Recurse(volatile int* aDepth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(*aDepth);
  *aDepth = *aDepth + 1;
  if (*aDepth == -1) // never true: keeps the recursion unbounded without the compiler seeing it
    return 0;
  return Recurse(aDepth) + pad[0];
}

void Fault(const std::string& aKind) {
  if (aKind == "segv") {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::printf("%p\n", page); // the test looks for this address in the entry
    std::fflush(stdout);
    *static_cast<volatile int*>(page) = 1;
  } else if (aKind == "bus") {
    // Reading a mapped page past the end of a file.
    char path[] = "/tmp/zvProbeBusXXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    (void)*static_cast<volatile int*>(page);
  } else if (aKind == "ill") {
    asm volatile("ud2");
  } else if (aKind == "fpe") {
    asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx", "cc");
  } else if (aKind == "stack") {
    std::thread worker([] {
      TzvExceptionHookInfo info;
      info.ehiUserName = u"bob";
      zvSetExceptionHookInfo(&info); // gives the thread its alternate stack
      volatile int depth = 0;
      Recurse(&depth);
    });
    worker.join();
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  TzvExceptionHookOptions options;
  options.UseSystemNames = false;
  options.InstallFaultHandlers = mode != "throw";
  options.Names.Folder = zvUtf8ToString(std::string(argv[2]) + "/");
  options.Names.ExeName = u"zvServer";
  options.Names.Computer = u"HOST";
  options.Names.User = u"PROBE";
  zvSetExceptionLogSuffixSource(Suffix);
  zvStartExceptionHook(options);

  TzvExceptionHookInfo info;
  info.ehiUserName = u"alice";
  info.ehiQuery = u"SELECT 1";
  info.ehiSessionID = 42;
  zvSetExceptionHookInfo(&info);

  if (mode == "throw") {
    try {
      RaiseWriteFailure();
    } catch (const EzvBaseException&) {
    }
    // A failed write leaves the process trusted; a failed assertion does not.
    try {
      throw EAssertionFailed(u"invariant broken");
    } catch (const Exception&) {
    }
    try {
      throw EAbort(u"Operation aborted");
    } catch (const EAbort&) {
    }
    try {
      throw std::runtime_error("plain runtime error");
    } catch (const std::exception&) {
    }
    zvSetExceptionHookInfo(nullptr);
    zvStopExceptionHook();
    return 0;
  }
  Fault(mode);
  return 3; // not reached when the fault ends the process
}
