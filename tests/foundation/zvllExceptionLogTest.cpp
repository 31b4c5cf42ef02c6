/*
 * Checks the text log that the exception hook writes for thrown exceptions and hardware faults.
 * The fixture starts a hook with fixed names in a fresh temporary folder, the tests feed it
 * exception objects or bare facts, and the log is read back from disk as UTF-8 and searched for
 * expected lines. The fatal flag, the suffix source and the request context live outside the
 * fixture, so it puts them back after a test. Real throws and real faults are tested by spawning a
 * separate probe program and reading the log and output it leaves.
 */
#include "zvllExceptionLog.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zvllConst.h"
#include "zvllException.h"
#include "zvllFormatSettingsGuard.h"
#include "zvTestTempFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Classes of the skip list, as the layers above define them.
ZV_DECLARE_EXCEPTION(EzvSharedMemoryDisconnected, Exception);
ZV_DECLARE_EXCEPTION(EzvSqlSignalException, EzvBaseException);

// TestSuffix hands out the address of this string, so a test changes the file name suffix by
// assigning to it.
TzvString gSuffix;
const TzvString* TestSuffix() {
  return &gSuffix;
}

// A file that can't be opened yields an empty string rather than an error, so a missing log shows
// up as a failed content check.
std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log as UTF-8 text without the byte order mark.
std::string ReadLog(const fs::path& p) {
  std::string bytes = ReadBytes(p);
  if (bytes.size() < 2) return {};
  TzvString text;
  // Pairs start behind the mark, low byte first, so 41 00 becomes U+0041. The casts to unsigned
  // char keep a byte such as E9 from being sign-extended and filling the high half with ones. A
  // single byte left over at the end is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2)
    text.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return zvStringToUtf8(text);
}

// The search moves on by one character, not by the length of the match, so overlapping matches
// count. A separator line that is one character too long therefore counts as two.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

const std::string cStarBlock = " *****************************************\r\n"
                               " *** Fatal Exception Flag has been set ***\r\n"
                               " *****************************************\r\n\r\n";

// The shared temporary folder, seen as a path without the trailing '/'.
class TempFolder {
public:
  TzvTestTempFolder folder{"zvExceptionLog"};
  fs::path path = fs::path(folder.Path()).parent_path();
};

// A hook writing into a temporary folder as zvServer on HOST for SVC with suffix "Service"; no fault handlers.
class ExceptionLog : public ::testing::Test {
protected:
  void SetUp() override {
    zvFatalExceptionFlag = false;
    gSuffix = u"Service";
    previousSuffixSource = zvGetExceptionLogSuffixSource();
    zvSetExceptionLogSuffixSource(TestSuffix);
    Start(u"HOST", u"SVC");
  }
  void TearDown() override {
    // A test that stops at a failed assertion may leave a pointer to a local context behind, so it
    // is dropped before anything else.
    zvSetExceptionHookInfo(nullptr);
    zvStopExceptionHook();
    zvSetExceptionLogSuffixSource(previousSuffixSource);
    zvFatalExceptionFlag = false;
  }
  void Start(const TzvString& computer, const TzvString& user) {
    // SetUp has already started a hook when a test calls Start again with other names, so the
    // running one is stopped first.
    zvStopExceptionHook();
    TzvExceptionHookOptions o;
    o.InstallFaultHandlers = false;
    o.UseSystemNames = false;
    // With the system names off these are used as given: folder with trailing slash, program,
    // computer, user. They yield zvServerException_HOST_SVC, to which the suffix is added.
    o.Names = {zvUtf8ToString(folder.path.string() + "/"), u"zvServer", computer, user};
    hook = zvStartExceptionHook(o);
    // Called from SetUp, a failure here makes googletest skip the test body; called from a test
    // body, it leaves only Start.
    ASSERT_NE(hook, nullptr);
  }
  fs::path LogPath() const { return folder.path / "zvServerException_HOST_SVC_Service.log"; }
  std::string Log() const { return ReadLog(LogPath()); }
  // Nothing is thrown: the object goes straight to the hook, without frames. For a polymorphic
  // class typeid(e) gives the dynamic type, so an exception caught by base reference is passed on
  // under its real class.
  template <class E> void Log(E&& e) { hook->LogLanguageException(&e, typeid(e), nullptr, 0); }
  // A missing file counts as 0, so the first entry also shows as growth and the size can be read
  // before anything was logged.
  size_t LogSize() const {
    std::error_code ec;
    auto n = fs::file_size(LogPath(), ec);
    return ec ? 0 : n;
  }

  // The version line is formatted with the process default settings, which come from the machine's locale.
  const TzvDefaultFormatSettingsGuard invariantSettings;
  TempFolder folder;
  TzvExceptionHook* hook = nullptr;
  TzvExceptionLogSuffixSource previousSuffixSource = nullptr;
};

TEST_F(ExceptionLog, VersionUsesProcessFormatSettings) {
  TzvFormatSettings german = zvInvariantFormatSettings();
  german.DecimalSeparator = u',';
  // Nested inside the fixture's guard. The hook is started again under these settings, so the
  // check holds whether the version text is built at the start or with the entry.
  const TzvDefaultFormatSettingsGuard guard(german);
  Start(u"HOST", u"SVC");
  Log(EConvertError(u"x"));
  EXPECT_NE(Log().find("Version: 4,7500\r\n"), std::string::npos);
}

TEST_F(ExceptionLog, FirstEntryMarksServerStartAndFileIsUtf16WithCrLf) {
  Log(EConvertError(u"first"));
  Log(EConvertError(u"second"));
  std::string bytes = ReadBytes(LogPath());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
  std::string text = Log();
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind(" *** Server started *** \r\nTime: [", 0), 0u) << text;
  EXPECT_EQ(Count(text, "Server started"), 1u);
  EXPECT_EQ(Count(text, "Exception: EConvertError\r\n"), 2u);
  EXPECT_LT(text.find("Message: first\r\n"), text.find("Message: second\r\n"));
  for (const char* line : {"ExceptionInfo: nil\r\n", "Version: 4.7500\r\n", "AWE Enabled: False\r\n",
                           "Computer: HOST\r\n", "User: SVC\r\n", "ThreadID: ", "ProcessID: ", "Filesize: "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("\r\n==============================================================\r\n\r\n"), std::string::npos);
  // Searching for expected lines would not notice a line feed written without its carriage return,
  // so the whole text is walked through.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    }
  }
  EXPECT_FALSE(zvFatalExceptionFlag);
  EXPECT_TRUE(hook->ExceptionLogged());
  struct stat st;
  ASSERT_EQ(::stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExceptionLog, SkipRulesByClassAndMessage) {
  // EAbort is skipped only together with its standard message, both compared without regard to
  // case, while a name such as EDelayedCall is skipped even with the message "x". Names have to
  // match whole: EDelayedCallX is logged.
  struct Case {
    TzvString className;
    TzvString message;
    bool logged;
  } cases[] = {
      {u"EAbort", u"Operation aborted", false},
      {u"EABORT", u"operation ABORTED", false},
      {u"EAbort", u"Query cancelled", true},
      {u"EConvertError", u"Operation aborted", true},
      {u"Exception", u"External exception 406d1388", false},
      {u"EzvSharedMemoryDisconnected", u"gone", false},
      {u"ewbskipload", u"x", false},
      {u"EzvSqlSignalException", u"x", false},
      {u"EDelayedCall", u"x", false},
      {u"EDelayedCallX", u"x", true},
  };
  for (const Case& c : cases) {
    size_t before = LogSize();
    TzvExceptionObjectFacts f;
    f.ClassName = c.className;
    f.HasMessage = true;
    f.Message = c.message;
    hook->LogFacts(&f, nullptr, 0);
    EXPECT_EQ(LogSize() > before, c.logged) << zvStringToUtf8(c.className) << " " << zvStringToUtf8(c.message);
  }
  // The same rules through real thrown objects.
  size_t before = LogSize();
  Log(EAbort(u"Operation aborted"));
  // This class and the next sit in an unnamed namespace, yet the rules must see the bare class
  // name.
  Log(EzvSharedMemoryDisconnected(u"peer gone"));
  Log(EzvSqlSignalException(u"signalled"));
  EXPECT_EQ(LogSize(), before);
}

// Throws inside an expected-refusal scope (a peer's malformed message) are our own refusals and get no entry; a fatal
// class, an exception from outside our family and the same throws outside the scope keep theirs.
TEST_F(ExceptionLog, ExpectedRefusalScopeSilencesOnlyOwnNonFatalThrows) {
  EzvBaseException refusal(zvrcIncompatibleStream, u"Damaged compressed data");
  EConvertError convert(u"bad number");
  EOutOfMemory memory(u"memory gone");
  std::bad_alloc alloc;
  struct Case {
    const char* name;
    bool inScope;
    std::function<void()> log;
    bool logged;
  } cases[] = {
      {"coded refusal", true, [&] { Log(refusal); }, false},
      {"uncoded own class", true, [&] { Log(convert); }, false},
      {"fatal class", true, [&] { Log(memory); }, true},
      {"foreign exception", true, [&] { Log(alloc); }, true},
      {"coded refusal outside", false, [&] { Log(refusal); }, true},
  };
  for (const Case& c : cases) {
    zvFatalExceptionFlag = false;
    const size_t before = LogSize();
    {
      // optional lets the scopes be opened conditionally and still live until the end of the
      // block, beyond the log call.
      std::optional<TzvExpectedRefusalScope> outer, inner;
      if (c.inScope) {
        outer.emplace();
        inner.emplace(); // scopes nest; the inner one ending leaves the outer in force
        inner.reset();
      }
      c.log();
    }
    EXPECT_EQ(LogSize() > before, c.logged) << c.name;
  }
  zvFatalExceptionFlag = false;
}

TEST_F(ExceptionLog, FatalClassSetsFatalFlagOnceAndSuspends) {
  TzvExceptionObjectFacts fatal;
  fatal.ClassName = u"EOutOfMemory";
  fatal.HasMessage = true;
  fatal.Message = u"memory gone";
  hook->LogFacts(&fatal, nullptr, 0);
  ASSERT_TRUE(zvFatalExceptionFlag);
  std::string text = Log();
  ASSERT_GE(text.size(), cStarBlock.size());
  EXPECT_EQ(text.substr(text.size() - cStarBlock.size()), cStarBlock);
  // The entry that raises the flag doesn't carry the suspension line; entries written while it is
  // already set do.
  EXPECT_EQ(text.find("Server suspended"), std::string::npos);

  Log(EConvertError(u"later"));
  text = Log();
  EXPECT_EQ(Count(text, "Fatal Exception Flag has been set"), 1u);
  size_t later = text.find("Message: later");
  ASSERT_NE(later, std::string::npos);
  EXPECT_NE(text.find("Exception: EConvertError\r\nServer suspended: true\r\nMessage: later"), std::string::npos);

  // The refusals that the fatal flag causes are not logged again.
  size_t size = LogSize();
  // With the flag set, this check throws code 15443. Logging that exception must leave the size
  // unchanged, or a suspended server would fill its log with its own refusals.
  try {
    zvCheckFatalExceptionFlag();
    ADD_FAILURE() << "no exception";
  } catch (EzvBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15443);
    Log(e);
  }
  EXPECT_EQ(LogSize(), size);
}

TEST_F(ExceptionLog, FatalClasses) {
  // The class name decides, without regard to case, as "eprivilege" shows. The two coded
  // EzvBaseException cases stay non-fatal, so these codes don't raise the flag by themselves.
  struct Case {
    TzvString className;
    bool hasCode;
    int32_t code;
    bool fatal;
  } cases[] = {
      {u"EOutOfMemory", false, 0, true},       {u"EInvalidPointer", false, 0, true},
      {u"EAccessViolation", false, 0, true},   {u"eprivilege", false, 0, true},
      {u"EStackOverflow", false, 0, true},     {u"EAssertionFailed", false, 0, true},
      {u"EAbstractError", false, 0, true},     {u"EListError", false, 0, false},
      {u"EzvBaseException", true, 9218, false}, {u"EzvBaseException", true, 9217, false},
  };
  for (const Case& c : cases) {
    // A non-fatal entry does not clear the flag, so without this reset the EListError case would
    // inherit it from the fatal ones before.
    zvFatalExceptionFlag = false;
    TzvExceptionObjectFacts f;
    f.ClassName = c.className;
    f.HasErrorCode = c.hasCode;
    f.ErrorCode = c.code;
    hook->LogFacts(&f, nullptr, 0);
    EXPECT_EQ(zvFatalExceptionFlag.load(), c.fatal) << zvStringToUtf8(c.className) << " " << c.code;
  }
}

TEST_F(ExceptionLog, RequestContextLines) {
  // The hook keeps this pointer, as the check below shows, so the object has to live until the
  // context is cleared or replaced.
  TzvExceptionHookInfo info;
  info.ehiClient = u"isql";
  info.ehiSessionID = -7;
  info.ehiUserName = u"alice";
  info.ehiConnectedFrom = u"127.0.0.1";
  info.ehiQuery = u"SELECT * FROM t";
  zvSetExceptionHookInfo(&info);
  EXPECT_EQ(zvGetExceptionHookInfo(), &info);
  Log(EConvertError(u"one"));
  std::string text = Log();
  EXPECT_NE(text.find("Client: isql\r\nSessionID: -7\r\nUserName: alice\r\nConnected From: 127.0.0.1\r\n"
                      "Query: SELECT * FROM t\r\n--------"),
            std::string::npos)
      << text;

  // Empty values and session 0 leave their lines out; without a context there are none.
  TzvExceptionHookInfo sparse;
  sparse.ehiUserName = u"bob";
  zvSetExceptionHookInfo(&sparse);
  Log(EConvertError(u"two"));
  zvSetExceptionHookInfo(nullptr);
  Log(EConvertError(u"three"));
  text = Log();
  // User names come from "one" and "two", the other lines from "one" alone, and "three" adds none.
  EXPECT_EQ(Count(text, "UserName: "), 2u);
  EXPECT_EQ(Count(text, "Client: "), 1u);
  EXPECT_EQ(Count(text, "SessionID: "), 1u);
  EXPECT_EQ(Count(text, "Query: "), 1u);
  EXPECT_NE(text.find("UserName: bob\r\n--------"), std::string::npos);

  // Without an active hook a context is not taken; clearing always is.
  zvStopExceptionHook();
  zvSetExceptionHookInfo(&info);
  EXPECT_EQ(zvGetExceptionHookInfo(), nullptr);
}

TEST_F(ExceptionLog, FrameLinesFollowTheFramesHeader) {
  // The first address lies in this program; 0x10 lies in no module, so its line ends right after
  // the sixteen digits.
  uintptr_t frames[2] = {reinterpret_cast<uintptr_t>(&ReadBytes), 0x10};
  EConvertError e(u"with frames");
  hook->LogLanguageException(&e, typeid(e), frames, 2);
  std::string text = Log();
  EXPECT_NE(text.find("--------\r\nCallstack (Frames):\r\n$"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n$0000000000000010\r\n======"), std::string::npos) << text;
  EXPECT_EQ(text.find("Callstack (Raw)"), std::string::npos);
}

TEST_F(ExceptionLog, FileNamesAndRotation) {
  TzvString folderText = zvUtf8ToString(folder.path.string() + "/");
  EXPECT_EQ(hook->FileNames(0), folderText + u"zvServerException_HOST_SVC");
  EXPECT_EQ(hook->FileNames(1), folderText + u"zvServerException1_HOST_SVC");
  EXPECT_EQ(hook->FileNames(2), folderText + u"zvServerException2_HOST_SVC");
  EXPECT_EQ(hook->CurrentFileName(), folderText + u"zvServerException_HOST_SVC_Service.log");

  fs::path gen1 = folder.path / "zvServerException1_HOST_SVC_Service.log";
  fs::path gen2 = folder.path / "zvServerException2_HOST_SVC_Service.log";
  // Exactly at the limit nothing moves.
  { std::ofstream(LogPath(), std::ios::binary) << "\xFF\xFE"; }
  fs::resize_file(LogPath(), TzvExceptionHook::cRotateSize);
  { std::ofstream(gen1, std::ios::binary) << "old generation"; }
  // The size is checked before writing and only a larger file is moved. This entry is therefore
  // appended at the limit and carries the file past it, which prepares the rotation below.
  Log(EConvertError(u"at limit"));
  EXPECT_GT(fs::file_size(LogPath()), static_cast<uintmax_t>(TzvExceptionHook::cRotateSize));
  EXPECT_FALSE(fs::exists(gen2));

  // Above it the generations move down and a new file starts.
  Log(EConvertError(u"rotated"));
  // The old generation 1 is now 2 and the oversized file is 1, so the moves have to start with the
  // higher number or one would overwrite the other.
  EXPECT_EQ(ReadBytes(gen2), "old generation");
  EXPECT_GT(fs::file_size(gen1), static_cast<uintmax_t>(TzvExceptionHook::cRotateSize));
  std::string bytes = ReadBytes(LogPath());
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
  std::string text = Log();
  EXPECT_EQ(Count(text, "Time: ["), 1u);
  EXPECT_NE(text.find("Message: rotated"), std::string::npos);
}

TEST_F(ExceptionLog, NameWithoutSuffixOrIdentity) {
  gSuffix.clear();
  Start(u"", u"");
  TzvString folderText = zvUtf8ToString(folder.path.string() + "/");
  EXPECT_EQ(hook->CurrentFileName(), folderText + u"zvServerException.log");
  Log(EConvertError(u"plain"));
  EXPECT_TRUE(fs::exists(folder.path / "zvServerException.log"));
  std::string text = ReadLog(folder.path / "zvServerException.log");
  EXPECT_EQ(text.find("Computer: "), std::string::npos);
  EXPECT_EQ(text.find("User: "), std::string::npos);
}

TEST_F(ExceptionLog, EntriesOfConcurrentThreadsNeverInterleave) {
  constexpr int cThreads = 4, cEntries = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t)
    threads.emplace_back([this, t] {
      // The context belongs to the calling thread, so each thread registers its own. It lies on
      // the thread's stack and has to be cleared before the lambda returns.
      TzvExceptionHookInfo info;
      info.ehiUserName = zvUtf8ToString("user" + std::to_string(t));
      zvSetExceptionHookInfo(&info);
      for (int i = 0; i < cEntries; ++i)
        Log(EConvertError(zvUtf8ToString("thread " + std::to_string(t))));
      zvSetExceptionHookInfo(nullptr);
    });
  for (std::thread& th : threads)
    th.join();
  std::string text = Log();
  EXPECT_EQ(Count(text, "Server started"), 1u);
  EXPECT_EQ(Count(text, "Time: ["), static_cast<size_t>(cThreads * cEntries));
  // Every entry carries its own thread's message and context, in one piece.
  for (size_t at = text.find("Time: ["); at != std::string::npos;) {
    size_t next = text.find("Time: [", at + 1);
    std::string entry = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    size_t m = entry.find("Message: thread ");
    ASSERT_NE(m, std::string::npos) << entry;
    // "Message: thread " is 16 characters long, so this is the thread's digit. One character is
    // enough for up to ten threads.
    char t = entry[m + 16];
    std::string user = "UserName: user";
    user.push_back(t);
    user.append("\r\n");
    EXPECT_NE(entry.find(user), std::string::npos) << entry;
    EXPECT_EQ(Count(entry, "=============================================================="), 1u);
    at = next;
  }
}

TEST(ExceptionLogFacts, ReadsThrownObjectsLikeACatchClause) {
  EzvBaseException base(zvrcWriteFailure, u"disk");
  TzvExceptionObjectFacts f = zvExceptionObjectFacts(&base, typeid(base));
  EXPECT_EQ(f.ClassName, u"EzvBaseException");
  EXPECT_TRUE(f.HasMessage);
  // The facts carry the finished message with prefix and code, not the raw "disk".
  EXPECT_EQ(f.Message, base.Message());
  EXPECT_TRUE(f.HasErrorCode);
  EXPECT_EQ(f.ErrorCode, zvrcWriteFailure);

  EzvSqlSignalException derived(u"sig");
  f = zvExceptionObjectFacts(&derived, typeid(derived));
  EXPECT_EQ(f.ClassName, u"EzvSqlSignalException");
  EXPECT_TRUE(f.HasErrorCode);

  EAbort abort(u"stop");
  f = zvExceptionObjectFacts(&abort, typeid(abort));
  EXPECT_EQ(f.ClassName, u"EAbort");
  EXPECT_EQ(f.Message, u"stop");
  EXPECT_FALSE(f.HasErrorCode);

  std::runtime_error plain("plain");
  f = zvExceptionObjectFacts(&plain, typeid(plain));
  EXPECT_EQ(f.ClassName, u"std::runtime_error");
  EXPECT_EQ(f.Message, u"plain");

  int number = 5;
  f = zvExceptionObjectFacts(&number, typeid(number));
  EXPECT_EQ(f.ClassName, u"int");
  EXPECT_FALSE(f.HasMessage);

  // A thrown pointer is not an object of the root class.
  EAbort* pointer = &abort;
  f = zvExceptionObjectFacts(&pointer, typeid(pointer));
  EXPECT_FALSE(f.HasMessage);
}

// ---- The test program: throw interposer and fault handlers in a separate process ----

struct ProbeResult {
  // -1 stays when the spawn fails; with glibc's macros it counts neither as exited nor as
  // signalled, so the tests stop at their first assertion.
  int status = -1;
  std::string log;
  std::string out;
};

// Runs the probe program in the given mode and waits for it, since a fault would end the test
// program itself. The log and standard output are read only after the child has ended, when both
// files are complete.
ProbeResult RunProbe(const std::string& mode, const fs::path& folder) {
  ProbeResult r;
  std::string probe = ZV_EXCEPTION_LOG_PROBE;
  fs::path outPath = folder / "stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The sanitizer must leave the fault signals to the program's own handlers, and the expected "Version: 4.7500"
  // must not depend on the locale the tests run under.
  std::vector<std::string> env;
  // Inherited settings of the two variables are left out before new ones are added, because with
  // duplicates it is uncertain which one the child would see. 13 and 7 are the lengths of the two
  // prefixes.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0) env.emplace_back(*e);
  env.emplace_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0");
  env.emplace_back("LC_ALL=C");
  // Holds pointers into the strings of env, so env must not change from here until the spawn. The
  // array has to end with a null pointer.
  std::vector<char*> envp;
  for (std::string& s : env)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string folderArg = folder.string();
  char* argv[] = {probe.data(), const_cast<char*>(mode.c_str()), folderArg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  waitpid(pid, &r.status, 0);
  r.log = ReadLog(folder / "zvServerException_HOST_PROBE_Service.log");
  r.out = ReadBytes(outPath);
  return r;
}

TEST(ThrowHookProgram, LogsThrownExceptionsWithCallStack) {
  TempFolder folder;
  ProbeResult r = RunProbe("throw", folder.path);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  const std::string& log = r.log;
  EXPECT_EQ(log.rfind(" *** Server started *** \r\n", 0), 0u) << log;
  size_t first = log.find("Exception: EzvBaseException\r\nMessage: ");
  ASSERT_NE(first, std::string::npos) << log;
  // The recorded stack of the throw starts in the raising code of the program, not in the interposer.
  size_t frames = log.find("Callstack (Frames):\r\n$", first);
  ASSERT_NE(frames, std::string::npos);
  size_t lineStart = frames + std::strlen("Callstack (Frames):\r\n");
  // Cuts out the first frame's line without its line end, so that the next two checks can't be met
  // by a deeper frame.
  std::string firstFrame = log.substr(lineStart, log.find("\r\n", lineStart) - lineStart);
  EXPECT_NE(firstFrame.find(" zvExceptionLogProbe"), std::string::npos) << firstFrame;
  EXPECT_EQ(firstFrame.find("__cxa_throw"), std::string::npos) << firstFrame;
  EXPECT_NE(log.find("libc.so.6", lineStart), std::string::npos);
  EXPECT_NE(log.find("UserName: alice\r\n"), std::string::npos);
  EXPECT_NE(log.find("SessionID: 42\r\n"), std::string::npos);
  // The write failure does not suspend the server; the failed assertion after it does.
  const size_t star = log.find(cStarBlock);
  ASSERT_NE(star, std::string::npos);
  // star is the position of the first star block. As it stands behind the assertion's entry, the
  // earlier write failure did not raise the flag.
  EXPECT_LT(log.find("Exception: EAssertionFailed\r\nMessage: invariant broken"), star);
  EXPECT_GT(log.find("Exception: EAssertionFailed"), first);
  // EAbort "Operation aborted" wrote nothing; the later runtime_error carries the suspension.
  EXPECT_EQ(log.find("EAbort"), std::string::npos);
  EXPECT_NE(log.find("Exception: std::runtime_error\r\nServer suspended: true\r\nMessage: plain runtime error"),
            std::string::npos);
}

TEST(FaultHandlerDeath, FaultsAreLoggedAndEndTheProcess) {
  // segv and stack end with the same signal; the code in the log tells them apart.
  struct Case {
    const char* mode;
    int signal;
    const char* code;
  } cases[] = {
      {"segv", SIGSEGV, "ExceptionCode: $C0000005 = EXCEPTION_ACCESS_VIOLATION - "},
      {"bus", SIGBUS, "ExceptionCode: $C0000006 = EXCEPTION_IN_PAGE_ERROR - "},
      {"ill", SIGILL, "ExceptionCode: $C000001D = EXCEPTION_ILLEGAL_INSTRUCTION - "},
      {"fpe", SIGFPE, "ExceptionCode: $C0000094 = EXCEPTION_INT_DIVIDE_BY_ZERO - "},
      {"stack", SIGSEGV, "ExceptionCode: $C00000FD = EXCEPTION_STACK_OVERFLOW - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempFolder folder;
    ProbeResult r = RunProbe(c.mode, folder.path);
    // The process has to die from the signal itself; a handler that logged and then called exit
    // would fail here.
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), c.signal);
    const std::string& log = r.log;
    EXPECT_EQ(log.rfind(" *** Server started *** \r\nTime: [", 0), 0u) << log;
    EXPECT_NE(log.find(c.code), std::string::npos) << log;
    for (const char* line : {"ExceptionInfo: $", "  ContextRecord: $", "    Rip: $", "    R15: $", "    EFlags: $",
                             "Exception: nil!\r\n", "Version: 4.7500\r\n", "Callstack (Frames):\r\n$"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // min keeps the subtraction from wrapping round when the log is shorter than the block; the
    // comparison then fails normally.
    EXPECT_EQ(log.substr(log.size() - std::min(log.size(), cStarBlock.size())), cStarBlock);
  }
}

TEST(FaultHandlerDeath, AccessViolationRecordsAddressAndThreadContext) {
  TempFolder folder;
  ProbeResult r = RunProbe("segv", folder.path);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  // The program printed the address of the page it wrote to.
  unsigned long long address = std::strtoull(r.out.c_str(), nullptr, 16);
  ASSERT_NE(address, 0u) << r.out;
  char expected[64];
  std::snprintf(expected, sizeof(expected), "ExceptionInformation[1]: $%016llX\r\n", address);
  // As in a Windows access violation record, element 0 is 1 for a write and element 1 holds the
  // address.
  EXPECT_NE(r.log.find("ExceptionInformation[0]: $0000000000000001\r\n"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(expected), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("UserName: alice\r\nQuery: SELECT 1\r\n"), std::string::npos);
  EXPECT_NE(r.log.find("Callstack (Raw):\r\n$"), std::string::npos);
}

} // namespace
