// The exception hook and the exception log: every exception of the process (language exceptions through the throw
// hook, hardware faults through the fault handlers) is written with its context and call stack to a rotating
// UTF-16LE file in the home folder. Exceptions that mean the process can no longer be trusted set the fatal flag,
// after which later work is refused with 15443: the hardware faults the fault handlers catch and the classes that
// mean broken memory (out of memory, invalid pointer, access violation, privilege, stack overflow, failed assertion,
// abstract call). Failed writes (9218) do not: they fail only the operation that met them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <typeinfo>

#include "zvllSysUtils.h"

struct TzvplFaultInfo;

// ---- Process-wide state ----

// Set at most once, after a fatal exception; never cleared while the process runs.
extern std::atomic<bool> zvFatalExceptionFlag;

// The text raised with code 15443 by every part that finds the fatal flag set.
inline constexpr char16_t zvFatalErrorMessage[] =
    u"A fatal error has occurred. Server operations are suspended until the server is restarted. Check exception log "
    u"at server for further information";

// Raises EzvBaseException 15443 with zvFatalErrorMessage.
[[noreturn]] void zvRaiseFatalException();
// Raises EzvBaseException 15443 with zvFatalErrorMessage when the fatal flag is set. Inline: every public call of
// the engine asks.
inline void zvCheckFatalExceptionFlag() {
  if (zvFatalExceptionFlag.load()) [[unlikely]]
    zvRaiseFatalException();
}

// The log file's suffix source: the platform interface owns the suffix ("Service", "RunAsAdmin", "Interactive",
// "Tray"); this answers a pointer to it (nullptr or an empty string: no suffix). The string is read from fault
// handlers as well, so the source must answer a string that lives as long as the process and changes only at start.
using TzvExceptionLogSuffixSource = const TzvString* (*)();
void zvSetExceptionLogSuffixSource(TzvExceptionLogSuffixSource aSource) noexcept;
TzvExceptionLogSuffixSource zvGetExceptionLogSuffixSource() noexcept;

// ---- Per-thread request context ----

struct TzvExceptionHookInfo {
  TzvString ehiUserName;
  TzvString ehiConnectedFrom;
  TzvString ehiQuery;
  int64_t ehiSessionID = 0;
  TzvString ehiClient;
};

// Sets the calling thread's request context while the hook is active (a non-nil record is ignored otherwise; nil is
// always stored). The caller keeps the record alive while it is set.
// The calling thread's request context (written only by zvSetExceptionHookInfo).
extern thread_local constinit TzvExceptionHookInfo* zvtExceptionHookInfo;
// zvSetExceptionHookInfo for a record other than the thread's current one.
void zvAttachExceptionHookInfo(TzvExceptionHookInfo* aInfo) noexcept;
// Inline: the session lock sets and clears the context on every call.
inline void zvSetExceptionHookInfo(TzvExceptionHookInfo* aInfo) noexcept {
  if (aInfo == nullptr) {
    zvtExceptionHookInfo = nullptr;
  } else if (aInfo != zvtExceptionHookInfo) {
    zvAttachExceptionHookInfo(aInfo);
  }
}
inline TzvExceptionHookInfo* zvGetExceptionHookInfo() noexcept {
  return zvtExceptionHookInfo;
}

// ---- The hook ----

// The names the log file is built from. Folder ends with "/".
struct TzvExceptionLogNames {
  TzvString Folder;   // the home folder
  TzvString ExeName;  // the executable's file name without extension
  TzvString Computer; // empty: left out of the name
  TzvString User;     // empty: left out of the name
};

// The system's names: zvAppHomeDirectory("Zorvane4\zvServer"), the executable, the host and the effective user.
TzvExceptionLogNames zvSystemExceptionLogNames();

// What the writer knows about a language exception object.
struct TzvExceptionObjectFacts {
  TzvString ClassName;
  bool HasMessage = false; // an object of the root exception class (or a std::exception)
  TzvString Message;
  bool HasErrorCode = false; // implements IzvBaseException
  int32_t ErrorCode = 0;
  bool OwnFamily = false; // an object of the root exception class
};

// While one lives on a thread, that thread's throws are expected refusals of outside input (a malformed message from
// a peer that has not logged in): objects of the root exception class get no entry unless they set the fatal flag.
// Everything else (std::bad_alloc, foreign types) keeps its entry with its stack trace. Scopes nest.
class TzvExpectedRefusalScope {
public:
  TzvExpectedRefusalScope() noexcept;
  ~TzvExpectedRefusalScope();
  TzvExpectedRefusalScope(const TzvExpectedRefusalScope&) = delete;
  TzvExpectedRefusalScope& operator=(const TzvExpectedRefusalScope&) = delete;
};

// Reads class name, message and code of a thrown object the way a catch clause of the root class would.
TzvExceptionObjectFacts zvExceptionObjectFacts(void* aObject, const std::type_info& aType);

class TzvBaseExceptionHook {
public:
  virtual ~TzvBaseExceptionHook() = default;
};

class TzvExceptionHook : public TzvBaseExceptionHook {
public:
  // The log size above which the file is rotated.
  static constexpr int64_t cRotateSize = 52428800;

  explicit TzvExceptionHook(const TzvExceptionLogNames& aNames);
  ~TzvExceptionHook() override;
  TzvExceptionHook(const TzvExceptionHook&) = delete;
  TzvExceptionHook& operator=(const TzvExceptionHook&) = delete;

  // The current log and its two older generations, without suffix and ".log".
  const TzvString& FileNames(int aIndex) const { return ehFileNames[aIndex]; }
  // The file an entry is written to now: FileNames(0) + "_" + suffix + ".log", or + ".log" without a suffix.
  TzvString CurrentFileName() const;
  bool ExceptionLogged() const noexcept { return ehExceptionLogged.load(); }

  // The language exception path: one entry for a thrown object with the frames recorded for its throw. Runs under
  // the gate. Never raises.
  void LogLanguageException(void* aObject, const std::type_info& aType, const uintptr_t* aFrames,
                            int aFrameCount) noexcept;
  // The same for facts gathered already (tests, callers that hold no thrown object).
  void LogFacts(const TzvExceptionObjectFacts* aFacts, const uintptr_t* aFrames, int aFrameCount) noexcept;

  // The fault path: builds the entry in preallocated memory and writes it with write(2) only. Async-signal-safe.
  void LogFaultSignalSafe(const TzvplFaultInfo& aFault) noexcept;

private:
  struct TPrepared;
  void WriteEntryNormal(const TzvExceptionObjectFacts* aFacts, const uintptr_t* aFrames, int aFrameCount);

  std::mutex ehGate;
  TzvString ehFileNames[3];
  std::atomic<bool> ehExceptionLogged{false};
  TPrepared* fPrepared;
};

// Starts the hook: builds the file names, registers the throw notifier and, unless told otherwise, installs the
// fault handlers. A hook that is active already stays. Returns the active hook.
struct TzvExceptionHookOptions {
  bool InstallFaultHandlers = true;
  bool UseSystemNames = true;
  TzvExceptionLogNames Names; // used when UseSystemNames is false
};
TzvExceptionHook* zvStartExceptionHook(const TzvExceptionHookOptions& aOptions = {});
// Stops the hook: marks it inactive, removes the notifier and the fault handlers, and frees it.
void zvStopExceptionHook();
// The active hook, nullptr when there is none.
TzvExceptionHook* zvExceptionHook() noexcept;
