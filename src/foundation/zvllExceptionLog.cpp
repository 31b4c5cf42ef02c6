/*
 * Turns thrown C++ exceptions and process faults into text entries appended to a rotating UTF-16
 * log. Throws arrive at OnThrow and go through the active hook to WriteEntryNormal, which may
 * allocate and holds the hook's gate; faults arrive at OnFault and go to LogFaultSignalSafe, which
 * runs in a signal handler on memory the constructor prepared. Both fill a TEntryInput and then
 * share BuildEntry, BuildPaths and WriteToLog, differing in the sink behind them. The active hook,
 * the fatal flag and the UTC offset are process-wide atomics, while the request context is per
 * thread. zvStartExceptionHook publishes the hook and zvStopExceptionHook frees it.
 */
#include "zvllExceptionLog.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "zvplFaultHandler.h"
#include "zvplHomeFolder.h"
#include "zvplThrowHook.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllHomeFolder.h"
#include "zvllMemoryManager.h"
#include "zvllTickCount.h"

// Set by the entry that first reports a fatal class or a fault. The code here never clears it, so
// later entries carry "Server suspended: true" and cannot set it a second time.
std::atomic<bool> zvFatalExceptionFlag{false};
// Borrowed pointer to the context record of the request this thread is serving, nil when there is
// none. Constant initialisation matters because the fault path reads it inside a signal handler,
// where no lazy set-up may run.
thread_local constinit TzvExceptionHookInfo* zvtExceptionHookInfo = nullptr;

namespace {

using std::u16string_view;

std::atomic<TzvExceptionLogSuffixSource> gSuffixSource{nullptr};
// Nil means that logging is off. The pointer is published only after the hook is fully
// constructed, so whoever loads it non-nil can use it at once.
std::atomic<TzvExceptionHook*> gHook{nullptr};
// Serialises start and stop against each other only; the notifiers never take it, so a throw
// during start cannot block on it.
std::mutex gStartMutex;
thread_local int tExpectedRefusals = 0; // open TzvExpectedRefusalScope objects of this thread
// The local time's offset from UTC in seconds, refreshed by every entry of the normal path; the fault path cannot
// ask the time-zone database.
std::atomic<long> gUtcOffset{0};

constexpr size_t cPathSize = PATH_MAX;
constexpr int cMaxFrames = 64;
constexpr size_t cFrameLineSize = 160;
// Sized so that the variable parts fit together: four context texts of 8192 units make 32768, two
// lists of 64 frames with 160 units each make 20480, in sum 53248 of the 131072 units. Raise this
// when one of the other limits grows.
constexpr size_t cSignalBufferUnits = 128 * 1024;
constexpr size_t cContextUnits = 8192;

// Exception classes whose entries are never written (compared without regard to case).
constexpr u16string_view cSkippedClasses[] = {u"EzvSharedMemoryDisconnected", u"EwbSkipLoad", u"EzvSqlSignalException",
                                              u"EDelayedCall"};
// Classes whose first entry sets the fatal flag: faults after which memory or the process's own state can no longer
// be trusted. A failed write (9218: a full disk, EIO, a quota) is not among them: it fails the operation that met it,
// which rolls back or reports its commit not durable, and the next operation tries the disk again.
constexpr u16string_view cFatalClasses[] = {u"EOutOfMemory",   u"EInvalidPointer",  u"EAccessViolation", u"EPrivilege",
                                            u"EStackOverflow", u"EAssertionFailed", u"EAbstractError"};

struct TCodeText {
  uint32_t Code;
  const char16_t* Text;
};
// Searched from end to end by BuildEntry, which does not stop at the first match, so each code may
// appear only once or its line would show two texts.
constexpr TCodeText cCodeTexts[] = {
    {0x80000002, u"EXCEPTION_DATATYPE_MISALIGNMENT - The thread tried to read or write data that is misaligned on "
                 u"hardware that does not provide alignment. For example, 16-bit values must be aligned on 2-byte "
                 u"boundaries; 32-bit values on 4-byte boundaries, and so on."},
    {0x80000003, u"EXCEPTION_BREAKPOINT - A breakpoint was encountered."},
    {0x80000004, u"EXCEPTION_SINGLE_STEP - A trace trap or other single-instruction mechanism signaled that one "
                 u"instruction has been executed."},
    {0xC0000005, u"EXCEPTION_ACCESS_VIOLATION - The thread tried to read from or write to a virtual address for which "
                 u"it does not have the appropriate access."},
    {0xC0000006, u"EXCEPTION_IN_PAGE_ERROR - The thread tried to access a page that was not present, and the system "
                 u"was unable to load the page. For example, this exception might occur if a network connection is "
                 u"lost while running a program over the network."},
    {0xC000001D, u"EXCEPTION_ILLEGAL_INSTRUCTION - The thread tried to execute an invalid instruction."},
    {0xC0000025, u"EXCEPTION_NONCONTINUABLE_EXCEPTION - The thread tried to continue execution after a noncontinuable "
                 u"exception occurred."},
    {0xC0000026, u"EXCEPTION_INVALID_DISPOSITION - An exception handler returned an invalid disposition to the "
                 u"exception dispatcher. Programmers using a high-level language such as C should never encounter "
                 u"this exception."},
    {0xC000008C, u"EXCEPTION_ARRAY_BOUNDS_EXCEEDED - The thread tried to access an array element that is out of "
                 u"bounds and the underlying hardware supports bounds checking."},
    {0xC000008D, u"EXCEPTION_FLT_DENORMAL_OPERAND - One of the operands in a floating-point operation is denormal. A "
                 u"denormal value is one that is too small to represent as a standard floating-point value."},
    {0xC000008E, u"EXCEPTION_FLT_DIVIDE_BY_ZERO - The thread tried to divide a floating-point value by a "
                 u"floating-point divisor of zero."},
    {0xC000008F, u"EXCEPTION_FLT_INEXACT_RESULT - The result of a floating-point operation cannot be represented "
                 u"exactly as a decimal fraction."},
    {0xC0000090, u"EXCEPTION_FLT_INVALID_OPERATION - This exception represents any floating-point exception not "
                 u"included in this list."},
    {0xC0000091, u"EXCEPTION_FLT_OVERFLOW - The exponent of a floating-point operation is greater than the magnitude "
                 u"allowed by the corresponding type."},
    {0xC0000092, u"EXCEPTION_FLT_STACK_CHECK - The stack overflowed or underflowed as the result of a floating-point "
                 u"operation."},
    {0xC0000093, u"EXCEPTION_FLT_UNDERFLOW - The exponent of a floating-point operation is less than the magnitude "
                 u"allowed by the corresponding type."},
    {0xC0000094, u"EXCEPTION_INT_DIVIDE_BY_ZERO - The thread tried to divide an integer value by an integer divisor "
                 u"of zero."},
    {0xC0000095, u"EXCEPTION_INT_OVERFLOW - The result of an integer operation caused a carry out of the most "
                 u"significant bit of the result."},
    {0xC0000096, u"EXCEPTION_PRIV_INSTRUCTION - The thread tried to execute an instruction whose operation is not "
                 u"allowed in the current machine mode."},
    {0xC00000FD, u"EXCEPTION_STACK_OVERFLOW - The thread used up its stack."},
};

// ---- Text without allocation ----

// A copy of the shared ASCII comparison (zvSameTextAscii) on purpose: the fault path runs these inside a signal
// handler, so they must stay free of allocation, locks and locale whatever becomes of the shared helper.
char16_t AsciiUpper(char16_t c) noexcept {
  // Upper and lower case lie 32 apart in ASCII (0x61 becomes 0x41). Characters outside a..z come
  // back unchanged, so accented letters match only themselves.
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}

bool SameText(u16string_view a, u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// Appends to a caller-provided buffer; text beyond the capacity is dropped. Usable in signal handlers (it neither
// allocates nor raises); the string form below may raise when memory runs out.
class TTextSink {
public:
  // The buffer is borrowed and must outlive the sink. No terminator is written; the text is what
  // Length counts.
  TTextSink(char16_t* aBuffer, size_t aCapacity) : fBuffer(aBuffer), fCapacity(aCapacity) {}
  virtual ~TTextSink() = default;
  virtual void Add(u16string_view s) {
    // The subtraction cannot wrap because fLength never passes fCapacity. With a capacity of 10
    // and 8 units used, a text of 5 units adds 2, and later calls add none.
    size_t n = s.size() < fCapacity - fLength ? s.size() : fCapacity - fLength;
    std::memcpy(fBuffer + fLength, s.data(), n * sizeof(char16_t));
    fLength += n;
  }
  // Widens the text in pieces of 64 units on the stack, so its length is not limited. The cast
  // through unsigned char prevents sign extension, but each byte becomes one unit, so UTF-8 text
  // beyond ASCII would come out wrong.
  void Ascii(const char* s) {
    char16_t tmp[64];
    while (*s) {
      size_t n = 0;
      while (*s && n < 64)
        tmp[n++] = static_cast<unsigned char>(*s++);
      Add(u16string_view(tmp, n));
    }
  }
  // Fills tmp from its end, lowest digit first, then pads with zeros. The count is a minimum:
  // Hex(0x2B, 4) gives "002B", while Hex(0x12345, 4) still gives all five digits. The do loop
  // makes a value of 0 print at least one digit.
  void Hex(uint64_t v, int digits) {
    char16_t tmp[16];
    int n = 0;
    do {
      tmp[15 - n++] = u"0123456789ABCDEF"[v & 15];
      v >>= 4;
    } while (v != 0 && n < 16);
    while (n < digits && n < 16)
      tmp[15 - n++] = u'0';
    Add(u16string_view(tmp + 16 - n, n));
  }
  // Works like Hex, in base 10: Dec(7, 3) gives "007". Twenty places hold the largest 64-bit
  // value, 18446744073709551615.
  void Dec(uint64_t v, int minDigits = 1) {
    char16_t tmp[20];
    int n = 0;
    do {
      tmp[19 - n++] = static_cast<char16_t>(u'0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 20);
    while (n < minDigits && n < 20)
      tmp[19 - n++] = u'0';
    Add(u16string_view(tmp + 20 - n, n));
  }
  void SignedDec(int64_t v) {
    if (v < 0) {
      Add(u"-");
      // Negating in unsigned arithmetic keeps the smallest int64_t defined: its magnitude, 2 to
      // the 63rd, does not fit the signed type. For -5 the subtraction wraps round to 5.
      Dec(static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
    } else {
      Dec(static_cast<uint64_t>(v));
    }
  }
  void EndLine() { Add(u"\r\n"); }
  void Line(u16string_view s) {
    Add(s);
    EndLine();
  }
  void HexLine(const char* label, uint64_t v, int digits) {
    Ascii(label);
    Hex(v, digits);
    EndLine();
  }
  // Units stored in the fixed buffer. A TStringSink leaves this at 0, so on the normal path the
  // size is taken from the string itself.
  size_t Length() const { return fLength; }

protected:
  char16_t* fBuffer;
  size_t fCapacity;
  size_t fLength = 0;
};

// The same face over a growing string (normal path).
class TStringSink : public TTextSink {
public:
  // The base gets no buffer at all. That works because every helper of TTextSink writes through
  // the virtual Add, which is replaced here; a new helper must not touch fBuffer directly.
  explicit TStringSink(TzvString& aOut) : TTextSink(nullptr, 0), fOut(aOut) {}
  void Add(u16string_view s) override { fOut.append(s); }

private:
  TzvString& fOut;
};

struct TCivilTime {
  int Year, Month, Day, Hour, Minute, Second, Millisecond;
};

// Local time from the realtime clock and a UTC offset, by arithmetic only.
TCivilTime CivilFromEpoch(int64_t aSeconds, int aMillis) noexcept {
  // Division truncates towards zero, so times before 1970 need the correction below. For -1 second
  // it first yields day 0 and -1 seconds, then day -1 and 86399 seconds, which is 23:59:59 of the
  // day before.
  int64_t days = aSeconds / 86400;
  int64_t secs = aSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  // Years are counted from 1 March, which puts the leap day at the end, in eras of 400 years or
  // 146097 days. Subtracting 146096 from a negative z makes the division round down. Day 0 gives z
  // = 719468, era 4, doe 135080, yoe 369 and doy 306.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March: 0 is March, 10 is January, 11 is February. With doy 306 it is 1532 /
  // 153 = 10, so d = 306 - 306 + 1 = 1 and m = 1. January and February belong to the next calendar
  // year, hence y = 369 + 1600 + 1 = 1970.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return {static_cast<int>(y),
          static_cast<int>(m),
          static_cast<int>(d),
          static_cast<int>(secs / 3600),
          static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60),
          aMillis};
}

// Every field is zero-padded to a fixed width, so entries line up and sort as text: month 3
// becomes "03", millisecond 42 becomes "042". No line end is added.
void AddDateTime(TTextSink& s, const TCivilTime& t, bool withMillis) {
  s.Dec(static_cast<uint64_t>(t.Year), 4);
  s.Add(u"-");
  s.Dec(static_cast<uint64_t>(t.Month), 2);
  s.Add(u"-");
  s.Dec(static_cast<uint64_t>(t.Day), 2);
  s.Add(u" ");
  s.Dec(static_cast<uint64_t>(t.Hour), 2);
  s.Add(u":");
  s.Dec(static_cast<uint64_t>(t.Minute), 2);
  s.Add(u":");
  s.Dec(static_cast<uint64_t>(t.Second), 2);
  if (withMillis) {
    s.Add(u".");
    s.Dec(static_cast<uint64_t>(t.Millisecond), 3);
  }
}

// ---- One entry ----

struct TContextView {
  bool Present = false;
  u16string_view Client, UserName, ConnectedFrom, Query;
  int64_t SessionID = 0;
};

struct TEntryInput {
  // The throw path sets Facts and leaves Fault nil, the fault path does the reverse, and LogFacts
  // may leave both nil. All texts are views, so their owners must stay alive and unchanged until
  // BuildEntry has returned.
  const TzvExceptionObjectFacts* Facts = nullptr; // nil: "Exception: nil!"
  const TzvplFaultInfo* Fault = nullptr;          // nil: "ExceptionInfo: nil"
  const u16string_view* FrameLines = nullptr;
  int FrameCount = 0;
  const u16string_view* RawLines = nullptr;
  int RawCount = 0;
  bool FirstEntry = false;
  uint64_t Ticks = 0;
  TCivilTime Time{};
  uint64_t ThreadId = 0, ProcessId = 0;
  u16string_view EnvLines;     // Filesize .. User, each with CR LF
  u16string_view VersionLines; // Version and AWE, each with CR LF
  TContextView Context;
};

// Compares the whole class name, not the inheritance: a class derived from a listed one is logged
// unless its own name is listed too. The same holds for SetsFatalFlag.
bool IsSkippedClass(u16string_view aClassName) noexcept {
  for (u16string_view c : cSkippedClasses)
    if (SameText(aClassName, c)) return true;
  return false;
}

bool SetsFatalFlag(const TzvExceptionObjectFacts& f) noexcept {
  for (u16string_view c : cFatalClasses)
    if (SameText(f.ClassName, c)) return true;
  return false;
}

// Builds the entry; answers false when it is to be skipped. `aSetsFatal` tells whether this entry sets the flag.
bool BuildEntry(const TEntryInput& in, TTextSink& s, bool& aSetsFatal) {
  // All decisions to skip are taken before the first Add, so an answer of false leaves the sink
  // untouched. aSetsFatal means something only when the answer is true; it is the caller who then
  // stores the flag.
  const TzvExceptionObjectFacts* f = in.Facts;
  if (f && IsSkippedClass(f->ClassName)) return false;
  // Read once, so that the whole entry rests on a single state although another thread may set the
  // flag meanwhile. Only an entry that finds the flag clear can set it.
  bool flagBefore = zvFatalExceptionFlag.load();
  aSetsFatal = false;
  if (!flagBefore) {
    if (f)
      aSetsFatal = SetsFatalFlag(*f);
    else if (in.Fault)
      aSetsFatal = true; // a fault handled here always ends the process
  }
  // Filters by message. An "Operation aborted" is dropped only for EAbort itself. The fatal error
  // text is dropped only once the flag is set; otherwise every refusal by zvRaiseFatalException
  // would add an entry after the one that tells the real cause.
  if (f && f->HasMessage) {
    u16string_view msg = f->Message;
    if (SameText(msg, u"External exception 406D1388") ||
        (SameText(msg, u"Operation aborted") && SameText(f->ClassName, u"EAbort")) ||
        (flagBefore && msg.find(zvFatalErrorMessage) != u16string_view::npos))
      return false;
  }

  // FirstEntry stays true until an entry has been built, so a skipped exception does not use up
  // the start marker.
  if (in.FirstEntry) s.Line(u" *** Server started *** ");
  s.Add(u"Time: [");
  s.Dec(in.Ticks);
  s.Add(u"] ");
  AddDateTime(s, in.Time, true);
  s.EndLine();

  // A fault is printed in the layout of a Windows exception record and context, although the
  // values come from a signal. The record and the context can be absent independently, and each
  // then shows as nil.
  if (const TzvplFaultInfo* x = in.Fault) {
    s.HexLine("ExceptionInfo: $", reinterpret_cast<uintptr_t>(x), 16);
    if (x->SignalInfo) {
      s.HexLine("  ExceptionRecord: $", reinterpret_cast<uintptr_t>(x->SignalInfo), 16);
      s.Ascii("    ExceptionCode: $");
      s.Hex(x->ExceptionCode, 8);
      // A code without a row in the table leaves just the hexadecimal number on the line.
      for (const TCodeText& ct : cCodeTexts)
        if (ct.Code == x->ExceptionCode) {
          s.Add(u" = ");
          s.Add(ct.Text);
        }
      s.EndLine();
      s.HexLine("    ExceptionFlags: $", 1, 8); // not continuable
      s.HexLine("    ExceptionRecord: $", 0, 16);
      s.HexLine("    ExceptionAddress: $", x->ExceptionAddress, 16);
      // At most two parameters are printed, whatever ParameterCount says.
      for (uint32_t i = 0; i < x->ParameterCount && i < 2; ++i) {
        s.Ascii("    ExceptionInformation[");
        s.Dec(i);
        s.Ascii("]: $");
        s.Hex(x->Parameters[i], 16);
        s.EndLine();
      }
    } else {
      s.Line(u"  ExceptionRecord: nil");
    }
    if (x->HasContext) {
      s.HexLine("  ContextRecord: $", reinterpret_cast<uintptr_t>(x->Context), 16);
      // Control, integer and segment registers of the x86-64 context.
      s.HexLine("    ContextFlags: $", 0x00100007, 8);
      s.HexLine("    SegGs: $", x->SegGs, 4);
      s.HexLine("    SegFs: $", x->SegFs, 4);
      s.HexLine("    Rdi: $", x->Rdi, 16);
      s.HexLine("    Rsi: $", x->Rsi, 16);
      s.HexLine("    Rbx: $", x->Rbx, 16);
      s.HexLine("    Rdx: $", x->Rdx, 16);
      s.HexLine("    Rcx: $", x->Rcx, 16);
      s.HexLine("    Rax: $", x->Rax, 16);
      s.HexLine("    R8: $", x->R8, 16);
      s.HexLine("    R9: $", x->R9, 16);
      s.HexLine("    R10: $", x->R10, 16);
      s.HexLine("    R11: $", x->R11, 16);
      s.HexLine("    R12: $", x->R12, 16);
      s.HexLine("    R13: $", x->R13, 16);
      s.HexLine("    R14: $", x->R14, 16);
      s.HexLine("    R15: $", x->R15, 16);
      s.HexLine("    Rbp: $", x->Rbp, 16);
      s.HexLine("    Rip: $", x->Rip, 16);
      s.HexLine("    SegCs: $", x->SegCs, 4);
      s.HexLine("    EFlags: $", x->EFlags, 8);
      s.HexLine("    Rsp: $", x->Rsp, 16);
      s.HexLine("    SegSs: $", x->SegSs, 4);
    } else {
      s.Line(u"  ContextRecord: nil");
    }
  } else {
    s.Line(u"ExceptionInfo: nil");
  }

  if (f) {
    s.Add(u"Exception: ");
    s.Line(f->ClassName);
  } else {
    s.Line(u"Exception: nil!");
  }
  // Tests the state before this entry: the entry that sets the flag ends with the star block
  // instead, and the ones after it carry this line.
  if (flagBefore) s.Line(u"Server suspended: true");
  if (f && f->HasMessage) {
    s.Add(u"Message: ");
    s.Line(f->Message);
  }

  // The prepared texts already end each line with CR LF, so they go through Add; Line would insert
  // a blank line.
  s.Add(in.EnvLines);
  s.Add(u"ThreadID: ");
  s.Dec(in.ThreadId);
  s.EndLine();
  s.Add(u"ProcessID: ");
  s.Dec(in.ProcessId);
  s.EndLine();
  s.Add(in.VersionLines);

  // Empty texts and a session id of 0 count as unknown and get no line.
  if (in.Context.Present) {
    const TContextView& c = in.Context;
    if (!c.Client.empty()) {
      s.Add(u"Client: ");
      s.Line(c.Client);
    }
    if (c.SessionID != 0) {
      s.Add(u"SessionID: ");
      s.SignedDec(c.SessionID);
      s.EndLine();
    }
    if (!c.UserName.empty()) {
      s.Add(u"UserName: ");
      s.Line(c.UserName);
    }
    if (!c.ConnectedFrom.empty()) {
      s.Add(u"Connected From: ");
      s.Line(c.ConnectedFrom);
    }
    if (!c.Query.empty()) {
      s.Add(u"Query: ");
      s.Line(c.Query);
    }
  }

  const u16string_view dashes = u"--------------------------------------------------------------";
  const u16string_view equals = u"==============================================================";
  s.Line(dashes);
  if (in.FrameCount > 0) {
    s.Line(u"Callstack (Frames):");
    for (int i = 0; i < in.FrameCount; ++i)
      s.Line(in.FrameLines[i]);
  }
  // The second rule separates the two lists, so it appears only when both have entries. The normal
  // path supplies no raw list.
  if (in.FrameCount > 0 && in.RawCount > 0) s.Line(dashes);
  if (in.RawCount > 0) {
    s.Line(u"Callstack (Raw):");
    for (int i = 0; i < in.RawCount; ++i)
      s.Line(in.RawLines[i]);
  }
  s.Line(equals);
  s.EndLine();

  if (aSetsFatal) {
    const u16string_view stars = u" *****************************************";
    s.Line(stars);
    s.Line(u" *** Fatal Exception Flag has been set ***");
    s.Line(stars);
    s.EndLine();
  }
  return true;
}

// ---- Files ----

// UTF-16 to UTF-8 into a fixed buffer; answers the new length, or SIZE_MAX when it does not fit.
size_t PutUtf8(char* aOut, size_t aPos, size_t aCapacity, u16string_view s) noexcept {
  for (size_t i = 0; i < s.size(); ++i) {
    // A valid surrogate pair is joined and the index moves over its second half: D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600, stored as F0 9F 98 80. A surrogate without its partner
    // becomes U+FFFD, so the output stays valid UTF-8.
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    char tmp[4];
    size_t n;
    if (c < 0x80) {
      tmp[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      tmp[0] = static_cast<char>(0xC0 | (c >> 6));
      tmp[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      tmp[0] = static_cast<char>(0xE0 | (c >> 12));
      tmp[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      tmp[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      tmp[0] = static_cast<char>(0xF0 | (c >> 18));
      tmp[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      tmp[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      tmp[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    // The comparison includes equality to keep one byte free for the terminator written after the
    // loop.
    if (aPos + n >= aCapacity) return SIZE_MAX;
    std::memcpy(aOut + aPos, tmp, n);
    aPos += n;
  }
  aOut[aPos] = '\0';
  return aPos;
}

// The suffix as the source answers it, copied without trusting the string's memory (the fault path reads it too).
size_t ReadSuffix(char16_t* aOut, size_t aCapacity) noexcept {
  // The source is called anew for every entry, also inside the signal handler, so it must neither
  // lock nor allocate. Without a source, or when it answers nil, the file names carry no suffix.
  TzvExceptionLogSuffixSource source = gSuffixSource.load();
  const TzvString* suffix = source ? source() : nullptr;
  if (!suffix) return 0;
  // A suffix longer than the buffer is cut, at 64 units for both callers. The byte count of the
  // copy is turned back into units, so a copy that stops early yields a shorter suffix.
  size_t n = suffix->size() < aCapacity ? suffix->size() : aCapacity;
  return zvplSafeCopy(aOut, suffix->data(), n * sizeof(char16_t)) / sizeof(char16_t);
}

// The three paths with the current suffix. Async-signal-safe.
bool BuildPaths(const char (*aBases)[cPathSize], char (*aPaths)[cPathSize]) noexcept {
  // Each name is the base, then "_" and the suffix if there is one, then ".log". The first must
  // agree with CurrentFileName, which builds the same name as a string. One path that does not fit
  // fails all three, because rotation needs the full set.
  char16_t suffix[64];
  size_t suffixLength = ReadSuffix(suffix, 64);
  for (int i = 0; i < 3; ++i) {
    size_t pos = std::strlen(aBases[i]);
    std::memcpy(aPaths[i], aBases[i], pos + 1);
    if (suffixLength > 0) {
      pos = PutUtf8(aPaths[i], pos, cPathSize, u"_");
      if (pos != SIZE_MAX) pos = PutUtf8(aPaths[i], pos, cPathSize, u16string_view(suffix, suffixLength));
    }
    if (pos != SIZE_MAX) pos = PutUtf8(aPaths[i], pos, cPathSize, u".log");
    if (pos == SIZE_MAX) return false;
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // An interrupted call is repeated and a short write continues with the rest. A result of 0
    // counts as failure, since looping on it might never end.
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Rotates and appends. `aData` starts with one slot for the byte order mark, written only into an empty file. Uses
// async-signal-safe calls only; `aMayWait` allows the retries to sleep (normal path).
bool WriteToLog(char (*aPaths)[cPathSize], const char16_t* aData, size_t aUnits, bool aMayWait) noexcept {
  struct stat st;
  if (stat(aPaths[0], &st) == 0 && st.st_size > TzvExceptionHook::cRotateSize) {
    bool lastRenamed = false;
    // Works from the oldest file down: the second generation is deleted and replaced by the first,
    // then the first by the current file. The reverse order would overwrite a generation before it
    // had moved on. The first rotation finds no middle file; the failed rename of that round does
    // not stop the next one.
    for (int g = 2; g >= 1; --g) {
      unlink(aPaths[g]);
      // Renames only when the target is proven to be gone. lastRenamed ends up with the result of
      // the final round, which moves the current file; if that fails, the current file stays and
      // simply goes on growing.
      lastRenamed = access(aPaths[g], F_OK) != 0 && errno == ENOENT && rename(aPaths[g - 1], aPaths[g]) == 0;
    }
    if (lastRenamed) {
      int fd = open(aPaths[0], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
  }
  // Mixes buffer address and process id so that processes competing for the same file draw
  // different pauses.
  unsigned seed = static_cast<unsigned>(reinterpret_cast<uintptr_t>(aData) ^ static_cast<uintptr_t>(getpid()));
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The fault path gets a single attempt. The normal path gets ten, with pauses of 0 to 99 ms
    // between them, so it asks for at most 9 * 99 = 891 ms of sleep, during which WriteEntryNormal
    // still holds the gate.
    if (attempt > 0) {
      if (!aMayWait) break;
      timespec pause{0, static_cast<long>(rand_r(&seed) % 100) * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    // The log holds user names and statement texts: only the owner may read it.
    int fd = open(aPaths[0], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    struct stat now;
    // If the size cannot be read, the file counts as not empty and the mark is left out. An aData
    // of 500 units thus writes 1000 bytes into an empty file and 998 into any other. aUnits must
    // be at least 1.
    bool empty = fstat(fd, &now) == 0 && now.st_size == 0;
    const char16_t* from = empty ? aData : aData + 1;
    size_t units = empty ? aUnits : aUnits - 1;
    // One write per entry: appends of several writers never interleave inside an entry.
    bool ok = WriteAll(fd, from, units * sizeof(char16_t));
    close(fd);
    if (ok) return true;
  }
  return false;
}

TCivilTime LocalNow(bool aRefreshOffset) noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // With false, the last stored offset is used, so after a change to or from daylight saving time
  // a fault may show the old hour until a normal entry has refreshed it. If localtime_r fails, the
  // previous offset stays.
  if (aRefreshOffset) {
    struct tm tmv;
    time_t t = ts.tv_sec;
    if (localtime_r(&t, &tmv)) gUtcOffset.store(tmv.tm_gmtoff);
  }
  return CivilFromEpoch(static_cast<int64_t>(ts.tv_sec) + gUtcOffset.load(), static_cast<int>(ts.tv_nsec / 1000000));
}

TzvString Demangle(const char* aName) {
  return zvUtf8ToString(zvplDemangle(aName));
}

// Text of nothing but blanks gives an empty string, which the constructor treats as an unknown
// name. The end position is inclusive, hence the + 1: in " ab " b is 1 and e is 2, which makes two
// characters.
TzvString TrimmedUtf8(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return zvUtf8ToString(s.substr(b, e - b + 1));
}

// Notifier calls under way; the hook is freed only when none is left.
std::atomic<int> gNotifiersRunning{0};

void OnThrow(void* aObject, const std::type_info& aType, uintptr_t, const uintptr_t* aFrames, int aCount) {
  // The count must rise before gHook is read. In the reverse order zvStopExceptionHook could see 0
  // and free the hook while this thread already holds the pointer. LogLanguageException is
  // noexcept, so the decrement is always reached.
  gNotifiersRunning.fetch_add(1);
  if (TzvExceptionHook* hook = gHook.load()) hook->LogLanguageException(aObject, aType, aFrames, aCount);
  gNotifiersRunning.fetch_sub(1);
}

void OnFault(const TzvplFaultInfo& aInfo) noexcept {
  if (TzvExceptionHook* hook = gHook.load()) hook->LogFaultSignalSafe(aInfo);
}

} // namespace

// Everything the fault path needs, prepared while the process is healthy.
struct TzvExceptionHook::TPrepared {
  // Paths without suffix and extension, as UTF-8; the suffix is added for each entry because it
  // may change while the process runs.
  char Bases[3][cPathSize] = {};
  TzvString EnvLines;
  TzvString VersionLines;
  // Fault path buffers (one fault is reported per process).
  char16_t Entry[cSignalBufferUnits];
  // First index 0 holds the walked frames, 1 the addresses found by scanning the raw stack.
  // FrameViews points into this array, so both must live equally long.
  char16_t FrameText[2][cMaxFrames][cFrameLineSize];
  u16string_view FrameViews[2][cMaxFrames];
  uintptr_t Frames[2][cMaxFrames];
  char16_t ContextText[4][cContextUnits];
  char Paths[3][cPathSize];
};

// Raises the message that BuildEntry recognises and stops logging once the fatal flag is set.
// Changing the text here without zvFatalErrorMessage would break that filter.
void zvRaiseFatalException() {
  throw EzvBaseException(zvrcTransactionCorrupt, TzvString(zvFatalErrorMessage));
}

void zvSetExceptionLogSuffixSource(TzvExceptionLogSuffixSource aSource) noexcept {
  // Takes effect with the next entry; the hook need not be restarted, and nil switches the suffix
  // off.
  gSuffixSource.store(aSource);
}

TzvExceptionLogSuffixSource zvGetExceptionLogSuffixSource() noexcept {
  return gSuffixSource.load();
}

// The record stays owned by the caller, and the thread only points to it. A thread that attaches
// before the hook is started gets no context until it attaches again.
void zvAttachExceptionHookInfo(TzvExceptionHookInfo* aInfo) noexcept {
  // Clearing (inline) is always stored, so that no record outlives its owner as a dangling context.
  if (!gHook.load()) return;
  zvplEnsureAltStack(); // request threads report their own stack overflows
  zvtExceptionHookInfo = aInfo;
}


TzvExceptionLogNames zvSystemExceptionLogNames() {
  TzvExceptionLogNames names;
  names.Folder = zvAppHomeDirectory(u"Zorvane4\\zvServer");
  std::string exe = zvplExecutablePath();
  size_t slash = exe.rfind('/');
  std::string file = slash == std::string::npos ? exe : exe.substr(slash + 1);
  // Cuts the extension: "server.bin" becomes "server". A name that starts with its only dot, such
  // as ".server", is kept whole.
  size_t dot = file.rfind('.');
  if (dot != std::string::npos && dot > 0) file.resize(dot);
  names.ExeName = zvUtf8ToString(file);
  char host[256] = {};
  // Passing one byte less than the zero-filled buffer guarantees a terminator even if a long name
  // is cut.
  if (gethostname(host, sizeof(host) - 1) == 0) names.Computer = TrimmedUtf8(host);
  passwd pw{};
  passwd* found = nullptr;
  // The strings that pw points to live in this buffer, so it must outlast the use of found.
  // getpwuid_r also answers 0 when the user has no entry, leaving found nil; User then stays
  // empty.
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    names.User = TrimmedUtf8(found->pw_name);
  return names;
}

TzvExpectedRefusalScope::TzvExpectedRefusalScope() noexcept {
  // A counter instead of a flag lets scopes nest: the outermost one ends the state. It belongs to
  // the thread, so a scope must be destroyed on the thread that created it.
  ++tExpectedRefusals;
}

TzvExpectedRefusalScope::~TzvExpectedRefusalScope() {
  --tExpectedRefusals;
}

TzvExceptionObjectFacts zvExceptionObjectFacts(void* aObject, const std::type_info& aType) {
  TzvExceptionObjectFacts f;
  // Adjust the object pointer as a catch clause of the root class would; a pointer type or an unrelated class
  // does not match.
  void* asRoot = aObject;
  // Each test gets its own copy of the pointer, because a successful match moves it to the base
  // class part. Without that shift, a base that does not sit at the start of the object would be
  // read at the wrong address.
  void* asStd = aObject;
  if (aObject && typeid(Exception).__do_catch(&aType, &asRoot, 1)) {
    const Exception* e = static_cast<const Exception*>(asRoot);
    f.ClassName = e->ClassName();
    f.HasMessage = true;
    f.OwnFamily = true;
    f.Message = e->Message();
    // Starts again from the original object, since aType describes the whole object and not its
    // Exception part.
    void* asBase = aObject;
    if (typeid(IzvBaseException).__do_catch(&aType, &asBase, 1)) {
      f.HasErrorCode = true;
      f.ErrorCode = static_cast<const IzvBaseException*>(asBase)->ErrorCode();
    }
  } else if (aObject && typeid(std::exception).__do_catch(&aType, &asStd, 1)) {
    f.ClassName = Demangle(aType.name());
    f.HasMessage = true;
    f.Message = zvUtf8ToString(static_cast<const std::exception*>(asStd)->what());
  } else {
    // For anything else thrown, such as a number, only the type name is known. HasMessage stays
    // false, so the entry has no message line and the message filters do not apply.
    f.ClassName = Demangle(aType.name());
  }
  return f;
}

TzvExceptionHook::TzvExceptionHook(const TzvExceptionLogNames& aNames) : fPrepared(new TPrepared) {
  // No separator is inserted, so Folder must already end with one.
  TzvString base = aNames.Folder + aNames.ExeName;
  // Each known part brings its own underscore. ExeName "Server", Computer "HOST" and User "svc"
  // give "ServerException_HOST_svc"; without a user it ends after "HOST".
  TzvString identity;
  if (!aNames.Computer.empty()) identity += u"_" + aNames.Computer;
  if (!aNames.User.empty()) identity += u"_" + aNames.User;
  ehFileNames[0] = base + u"Exception" + identity;
  ehFileNames[1] = base + u"Exception1" + identity;
  ehFileNames[2] = base + u"Exception2" + identity;
  for (int i = 0; i < 3; ++i)
    if (PutUtf8(fPrepared->Bases[i], 0, cPathSize - 16, ehFileNames[i]) == SIZE_MAX) fPrepared->Bases[i][0] = '\0';

  // Environment lines: each only when its value is known.
  TzvString& env = fPrepared->EnvLines;
  struct stat st;
  std::string exe = zvplExecutablePath();
  if (!exe.empty() && stat(exe.c_str(), &st) == 0) {
    env += u"Filesize: " + zvIntToDecStr(static_cast<long long>(st.st_size)) + u"\r\n";
    // Uses the offset in force when the file was modified, not the present one, so the shown date
    // does not shift with daylight saving time.
    struct tm tmv;
    time_t t = st.st_mtime;
    if (localtime_r(&t, &tmv)) {
      TzvString date;
      TStringSink s(date);
      AddDateTime(s, CivilFromEpoch(static_cast<int64_t>(t) + tmv.tm_gmtoff, 0), false);
      env += u"Filedate: " + date + u"\r\n";
    }
  }
  if (!aNames.Computer.empty()) env += u"Computer: " + aNames.Computer + u"\r\n";
  if (!aNames.User.empty()) env += u"User: " + aNames.User + u"\r\n";
  fPrepared->VersionLines = u"Version: " +
                            zvFloatToStrF(4.75L, TzvFloatFormat::ffFixed, 15, 4, zvDefaultFormatSettings()) + u"\r\n" +
                            u"AWE Enabled: " + (zvIsAWEAvailable() ? u"True" : u"False") + u"\r\n";
  // Stores the UTC offset now, so that a fault before the first normal entry already has one.
  LocalNow(true);
}

TzvExceptionHook::~TzvExceptionHook() {
  // Waits for an entry still being written under the gate, which reads the prepared texts.
  std::lock_guard<std::mutex> lock(ehGate);
  delete fPrepared;
}

TzvString TzvExceptionHook::CurrentFileName() const {
  char16_t suffix[64];
  size_t n = ReadSuffix(suffix, 64);
  if (n == 0) return ehFileNames[0] + u".log";
  return ehFileNames[0] + u"_" + TzvString(suffix, n) + u".log";
}

void TzvExceptionHook::LogLanguageException(void* aObject, const std::type_info& aType, const uintptr_t* aFrames,
                                            int aFrameCount) noexcept {
  // The notifier runs in the middle of a throw, so nothing may escape from here, not even a failed
  // allocation while collecting the facts.
  try {
    TzvExceptionObjectFacts facts = zvExceptionObjectFacts(aObject, aType);
    WriteEntryNormal(&facts, aFrames, aFrameCount);
  } catch (...) {
    // The log must never turn one failure into another.
  }
}

// For callers that already hold the facts. aFacts may be nil, which writes an entry with
// "Exception: nil!" that does not set the fatal flag.
void TzvExceptionHook::LogFacts(const TzvExceptionObjectFacts* aFacts, const uintptr_t* aFrames,
                                int aFrameCount) noexcept {
  try {
    WriteEntryNormal(aFacts, aFrames, aFrameCount);
  } catch (...) {
  }
}

void TzvExceptionHook::WriteEntryNormal(const TzvExceptionObjectFacts* aFacts, const uintptr_t* aFrames,
                                        int aFrameCount) {
  if (aFacts && IsSkippedClass(aFacts->ClassName)) return;
  // Inside a TzvExpectedRefusalScope, exceptions of the own family go unlogged. Standard
  // exceptions and the fatal classes are still written, since no caller expects those as a
  // refusal.
  if (aFacts && tExpectedRefusals > 0 && aFacts->OwnFamily && !SetsFatalFlag(*aFacts)) return;
  std::vector<TzvString> frameText;
  std::vector<u16string_view> frameViews;
  frameText.reserve(static_cast<size_t>(aFrameCount > 0 ? aFrameCount : 0));
  // Addresses are resolved to text before the gate is taken, so that this work does not hold up
  // other threads' entries. The views are made only once frameText is complete, because a growing
  // vector could move its strings and leave views dangling.
  for (int i = 0; i < aFrameCount; ++i)
    frameText.push_back(zvUtf8ToString(zvplDescribeCodeAddress(aFrames[i])));
  for (const TzvString& t : frameText)
    frameViews.emplace_back(t);

  // Reading the first-entry state, building and writing happen under one lock, so only one normal
  // entry gets the start marker and entries reach the file in the order in which they took the
  // gate.
  std::lock_guard<std::mutex> lock(ehGate);
  TEntryInput in;
  in.Facts = aFacts;
  in.FrameLines = frameViews.data();
  in.FrameCount = static_cast<int>(frameViews.size());
  in.FirstEntry = !ehExceptionLogged.load();
  in.Ticks = zvGetTickCount64();
  in.Time = LocalNow(true);
  in.ThreadId = static_cast<uint64_t>(syscall(SYS_gettid));
  in.ProcessId = static_cast<uint64_t>(getpid());
  in.EnvLines = fPrepared->EnvLines;
  in.VersionLines = fPrepared->VersionLines;
  // The texts can be borrowed without a copy because the record belongs to this very thread, which
  // is busy here until the entry is written.
  if (const TzvExceptionHookInfo* c = zvtExceptionHookInfo) {
    in.Context.Present = true;
    in.Context.Client = c->ehiClient;
    in.Context.UserName = c->ehiUserName;
    in.Context.ConnectedFrom = c->ehiConnectedFrom;
    in.Context.Query = c->ehiQuery;
    in.Context.SessionID = c->ehiSessionID;
  }
  // The leading unit is the slot that WriteToLog expects for the byte order mark; the sink appends
  // behind it.
  TzvString entry(1, u'\xFEFF');
  TStringSink sink(entry);
  bool setsFatal = false;
  if (!BuildEntry(in, sink, setsFatal)) return;
  // Set before the write, so that the other threads learn of the fatal state even if the disk
  // refuses the entry.
  if (setsFatal) zvFatalExceptionFlag.store(true);
  ehExceptionLogged.store(true);
  char paths[3][cPathSize];
  paths[0][0] = '\0';
  if (!BuildPaths(fPrepared->Bases, paths) || !WriteToLog(paths, entry.data(), entry.size(), true)) {
    // Nothing else can take the entry; say where it went missing.
    std::fprintf(stderr, "Exception log could not be written: %s\n", paths[0]);
  }
}

void TzvExceptionHook::LogFaultSignalSafe(const TzvplFaultInfo& aFault) noexcept {
  // No lock and no allocation: the gate may be held by the faulting thread itself. Entries of the normal path are
  // single appends as well, so the two never interleave in the file.
  TPrepared& p = *fPrepared;
  // Facts stays nil, so the entry reads "Exception: nil!" and describes the failure through the
  // fault record alone. It sets the fatal flag unless that is set already.
  TEntryInput in;
  in.Fault = &aFault;
  in.FirstEntry = !ehExceptionLogged.load();
  in.Ticks = zvGetTickCount64();
  in.Time = LocalNow(false);
  in.ThreadId = static_cast<uint64_t>(syscall(SYS_gettid));
  in.ProcessId = static_cast<uint64_t>(getpid());
  in.EnvLines = p.EnvLines;
  in.VersionLines = p.VersionLines;

  int frames = zvplCaptureBacktraceFromSignal(aFault.ExceptionAddress, p.Frames[0], cMaxFrames);
  // The raw scan runs from the interrupted stack pointer up to the top of the stack. Without a
  // saved context that pointer is unknown, and the list stays empty.
  int raw = aFault.HasContext ? zvplScanRawStack(aFault.Rsp, aFault.StackTop, p.Frames[1], cMaxFrames) : 0;
  int counts[2] = {frames, raw};
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < counts[t]; ++i) {
      size_t n = zvplFormatCodeAddressSignalSafe(p.Frames[t][i], p.FrameText[t][i], cFrameLineSize);
      p.FrameViews[t][i] = u16string_view(p.FrameText[t][i], n);
    }
  in.FrameLines = p.FrameViews[0];
  in.FrameCount = frames;
  in.RawLines = p.FrameViews[1];
  in.RawCount = raw;

  if (const TzvExceptionHookInfo* c = zvtExceptionHookInfo) {
    // The record belongs to the interrupted code; copy its texts without trusting them.
    auto copy = [&](int slot, const TzvString& s) {
      // A longer text, typically a statement, is cut to its first 8192 units so that it cannot
      // crowd the call stack out of the entry. The view covers only what was really copied.
      size_t n = s.size() < cContextUnits ? s.size() : cContextUnits;
      size_t got = zvplSafeCopy(p.ContextText[slot], s.data(), n * sizeof(char16_t)) / sizeof(char16_t);
      return u16string_view(p.ContextText[slot], got);
    };
    in.Context.Present = true;
    in.Context.Client = copy(0, c->ehiClient);
    in.Context.UserName = copy(1, c->ehiUserName);
    in.Context.ConnectedFrom = copy(2, c->ehiConnectedFrom);
    in.Context.Query = copy(3, c->ehiQuery);
    in.Context.SessionID = c->ehiSessionID;
  }

  p.Entry[0] = u'\xFEFF';
  // The sink starts behind the mark, so its capacity is one unit less, and the length passed to
  // WriteToLog is one more than it counts.
  TTextSink sink(p.Entry + 1, cSignalBufferUnits - 1);
  bool setsFatal = false;
  if (!BuildEntry(in, sink, setsFatal)) return;
  if (setsFatal) zvFatalExceptionFlag.store(true);
  ehExceptionLogged.store(true);
  if (BuildPaths(p.Bases, p.Paths)) WriteToLog(p.Paths, p.Entry, sink.Length() + 1, false);
}

TzvExceptionHook* zvStartExceptionHook(const TzvExceptionHookOptions& aOptions) {
  std::lock_guard<std::mutex> lock(gStartMutex);
  // A second start returns the running hook and ignores its options; to change the names, stop
  // first.
  if (TzvExceptionHook* active = gHook.load()) return active;
  zvplPrepareStackTracer();
  auto* hook = new TzvExceptionHook(aOptions.UseSystemNames ? zvSystemExceptionLogNames() : aOptions.Names);
  // Published before the notifiers are installed, so the first throw or fault reported already
  // finds it. The hook stays owned here: callers must not delete the returned pointer.
  gHook.store(hook);
  zvplSetThrowNotifier(OnThrow);
  if (aOptions.InstallFaultHandlers) zvplInstallFaultHandlers(OnFault);
  return hook;
}

void zvStopExceptionHook() {
  std::lock_guard<std::mutex> lock(gStartMutex);
  // Clearing the pointer first keeps new throws from reaching the hook. Only then does the wait
  // for running notifiers have an end after which deletion is possible. A stop without a start
  // does nothing.
  TzvExceptionHook* hook = gHook.exchange(nullptr);
  if (!hook) return;
  zvplSetThrowNotifier(nullptr);
  zvplRemoveFaultHandlers();
  // A thread may have taken the hook just before it was cleared; let it finish its entry.
  while (gNotifiersRunning.load() != 0)
    std::this_thread::yield();
  delete hook;
}

// Nil while no hook runs. The pointer is valid only until zvStopExceptionHook, so fetch it for
// each use and do not store it.
TzvExceptionHook* zvExceptionHook() noexcept {
  return gHook.load();
}
