/*
 * Exercises an event log from the moment an entry is written to its formatted text in memory or in
 * a file. One log subclass collects the texts in a vector and the other keeps the real file
 * output; with caching on, an entry waits in a queue until a dispatch cycle writes it, and with
 * caching off the calling thread writes it at once. The fixtures swap the process-wide tick and
 * time zone sources for fixed ones, so they must restore them after each test. The file tests add
 * a temporary folder per test, and the last group covers configuration values, the settings stream
 * and class registration without a fixture.
 */
#include "zvllEventLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zvllHomeFolder.h"
#include "zvllPlatformInterface.h"
#include "zvllSessionNotifications.h"
#include "zvllSettings.h"

namespace {

namespace fs = std::filesystem;

// Keeps the formatted texts; caching is on, and the dispatch thread runs a cycle only when the test asks.
class TCaptureLog : public TzvCachedEventLog {
public:
  // An interval of 0 leaves the cycles to explicit DispatchCycle calls, which keeps the queue
  // tests deterministic. A non-zero interval, as in TheDispatchThreadWritesWhenItTicks, lets the
  // dispatch thread write by itself.
  explicit TCaptureLog(uint32_t aDispatchInterval = 0) {
    celDispatchInterval = aDispatchInterval;
    SetName(u"Capture");
  }
  // Runs on whichever thread does the writing: the caller without caching, otherwise the one
  // running the cycle. The text is stored before the hook is called, so a hook that logs a further
  // entry finds the current one already in Lines. Nothing locks Lines, so read it only while no
  // cycle can be running.
  void WriteText(const TzvString& aText) override {
    Lines.push_back(aText);
    if (OnText) OnText(aText);
  }
  // Gives null when the current handler is not the caching one. The pointer is good only until
  // SetCacheEnabled(false), which frees the handler.
  TzvCachedLogDataHandler* Cached() { return dynamic_cast<TzvCachedLogDataHandler*>(LogDataHandler()); }

  std::vector<TzvString> Lines;
  // Called once per written text. Destroying a caching log writes what is still queued, so a hook
  // that captures locals declared after the log must be reset before they go out of scope if
  // entries may be left.
  std::function<void(const TzvString&)> OnText;
};

// Leaves the text output of the base class in place, so entries reach a real file.
class TTestEventLog : public TzvEventLog {
public:
  TTestEventLog() { celDispatchInterval = 0; }
};

// Releases the log through Free instead of delete. DestroyingACachingLogWritesQueuedEntries
// depends on what Free does first: the queued entries have to reach the WriteText override, which
// a base class destructor could no longer call.
template <class T> struct TFreeLog {
  void operator()(T* p) const { p->Free(); }
};
template <class T> using TOwnedLog = std::unique_ptr<T, TFreeLog<T>>;

// Atomic because entries can be created on several threads, as the writer thread in
// WritersDoNotWaitWhileACycleIsWriting does.
std::atomic<uint64_t> gTicks{123456};
uint64_t FixedTicks() noexcept {
  return gTicks.load();
}

// A fixed zone and tick count for the duration of a test.
class TzvEventLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    fOldTicks = zvSetTickCountSource(&FixedTicks);
    // The bias is the number of minutes to add to local time to get UTC. With 300, local 13:14 is
    // 18:14 UTC, and the log prints the zone as +05:00. Returning true reports that the query
    // succeeded.
    fOldBias = zvSetTimeZoneBiasSource([](int32_t& b) {
      b = 300;
      return true;
    });
  }
  // Puts back the sources found in SetUp, which also undoes a source that a test installed for
  // itself, such as the failing one in BiasTextAndZoneQueries.
  void TearDown() override {
    zvSetTickCountSource(fOldTicks);
    zvSetTimeZoneBiasSource(fOldBias);
  }
  TzvTickCountSource fOldTicks = nullptr;
  TzvTimeZoneBiasSource fOldBias;
};

// A TDateTime counts days, with the time of day as the fraction, so date and time can simply be
// added. The 16 milliseconds show up as .016, which checks the zero padding.
TDateTime SampleTime() {
  return zvEncodeDate(2026, 12, 12) + zvEncodeTime(13, 14, 15, 16);
}

TEST_F(TzvEventLogTest, DefaultLineLayout) {
  TOwnedLog<TCaptureLog> log(new TCaptureLog);
  log->SetCacheEnabled(false);
  // The unknown bias makes the entry ask the zone source, hence +05:00 in the expected line. The
  // code 15500 is printed in hexadecimal and decimal, $3C8C being 3*4096 + 12*256 + 8*16 + 12, and
  // INFO is padded to five characters.
  log->WriteString(u"x", 15500, TzvLogPriority::lpInfo, u"default", SampleTime(), zvLogWhenBiasUnknown);
  ASSERT_EQ(log->Lines.size(), 1u);
  const TzvString expected = u"2026-12-12 13:14:15.016+05:00       123456 " +
                             zvFormat(u"%8d", {zvplCurrentThreadId()}) + u" [$3C8C/15500] INFO  default x\r\n";
  EXPECT_EQ(log->Lines[0], expected);
}

TEST_F(TzvEventLogTest, PatternTranslation) {
  struct TCase {
    const char16_t* Pattern;
    const char16_t* Line; // without the CR LF
  };
  // The table fixes these rules: the letters for date, priority and message work in either case,
  // %% gives one percent sign, and an unknown letter or a lone percent sign at the end is copied
  // as it stands. In the second row the UTC time is 13:14 plus 300 minutes, and the code 10
  // becomes [$A/10].
  const TCase cases[] = {
      {u"%D %P %M", u"2026-12-12 13:14:15.016+05:00 WARN  msg"},
      {u"%d|%u|%t|%n|%p|%c|%m", u"2026-12-12 13:14:15.016+05:00|2026-12-12 18:14:15.016|      77|[$A/10]|WARN |cat|msg"},
      {u"100%% %M", u"100% msg"},
      {u"%x %Q %M %", u"%x %Q msg %"},
      {u"%s%d%", u"%s2026-12-12 13:14:15.016+05:00%"},
  };
  for (const TCase& tc : cases) {
    // The constructor arguments are the text before and after each entry, here nothing and a CR
    // LF. The empty date pattern passed to FormatDataChanged selects the default date layout.
    TzvPatternedLogDataFormatter f(TzvString(), u"\r\n");
    f.FormatDataChanged(tc.Pattern, TzvString());
    TzvRef<IzvLogData> d = zvNew<TzvLogData>(10u, TzvString(u"msg"), TzvString(u"cat"), TzvLogPriority::lpWarn,
                                             SampleTime(), zvLogWhenBiasUnknown, 77u);
    EXPECT_EQ(f.FormatLogData(d.Get()), TzvString(tc.Line) + u"\r\n") << zvStringToUtf8(tc.Pattern);
  }
  EXPECT_EQ(TzvPatternedLogDataFormatter::TranslatePattern(u""), zvDefaultLogPattern);
  // A date pattern of one's own.
  TzvPatternedLogDataFormatter f(u"<", u">");
  // The custom date pattern replaces the date and time only. The zone text still follows it, and a
  // bias of 0 gives +00:00, so the result is 13:14+00:00 between the two brackets.
  f.FormatDataChanged(u"%D", u"hh:nn");
  TzvRef<IzvLogData> d = zvNew<TzvLogData>(0u, TzvString(), TzvString(), TzvLogPriority::lpInfo, SampleTime(), 0, 1u);
  EXPECT_EQ(f.FormatLogData(d.Get()), u"<13:14+00:00>");
}

TEST_F(TzvEventLogTest, BiasTextAndZoneQueries) {
  // A positive bias is printed with a plus sign, and -330 splits into 5 hours and 30 minutes. The
  // -30 case matters because its hour part is zero: the minus sign has to come from the whole
  // bias, not from the hours.
  const std::pair<int32_t, const char16_t*> cases[] = {{300, u"+05:00"}, {-120, u"-02:00"}, {0, u"+00:00"},
                                                       {-330, u"-05:30"}, {30, u"+00:30"},   {-30, u"-00:30"}};
  for (const auto& [bias, text] : cases) EXPECT_EQ(TzvPatternedLogDataFormatter::BiasText(bias), text) << bias;

  TzvRef<IzvLogData> d = zvNew<TzvLogData>(0u, TzvString(), TzvString(), TzvLogPriority::lpInfo, SampleTime(),
                                           zvLogWhenBiasUnknown, 0u);
  EXPECT_EQ(d->GetWhenBias(), 300);
  // The bias is in minutes and TDateTime in days, so 300 minutes are 300/1440 of a day.
  EXPECT_DOUBLE_EQ(d->GetUTCWhen(), SampleTime() + 300 / 1440.0);
  EXPECT_EQ(d->GetThreadID(), zvplCurrentThreadId());

  // With a failing source, creating the entry still succeeds. The exception comes from
  // GetWhenBias, and its message has to name the system call.
  zvSetTimeZoneBiasSource([](int32_t&) { return false; });
  TzvRef<IzvLogData> failing = zvNew<TzvLogData>(0u, TzvString(), TzvString(), TzvLogPriority::lpInfo, 0.0,
                                                 zvLogWhenBiasUnknown, 0u);
  try {
    failing->GetWhenBias();
    ADD_FAILURE() << "no exception";
  } catch (const EzvBaseException& e) {
    EXPECT_NE(e.Message().find(u"GetTimeZoneInformation"), TzvString::npos);
  }
  // Day 40000 counted from 30 December 1899 lies in 2009, so the bound tells a real clock reading
  // from the 0 passed in without tying the test to a date.
  EXPECT_GT(failing->GetWhen(), 40000.0); // 0 became the current time
}

TEST_F(TzvEventLogTest, FilteringByPriorityHookAndEnabled) {
  TOwnedLog<TCaptureLog> log(new TCaptureLog);
  log->SetCacheEnabled(false);
  log->SetFormatString(u"%M");
  log->SetPrioritiesToLog(zvAllLogPriorities & ~zvLogPriorityBit(TzvLogPriority::lpDebug));
  auto write = [&](const char16_t* m, TzvLogPriority p) { log->WriteString(m, 0, p, u"c", 0, 0); };
  write(u"debug", TzvLogPriority::lpDebug);
  write(u"info", TzvLogPriority::lpInfo);
  // The hook receives the verdict of the priority mask in filtered and may turn it round either
  // way. "veto" passes the mask as an error and is dropped here, while "rescue" is a debug entry
  // that the mask rejects and the hook lets through.
  log->OnLogDataFilter() = [](IzvLogData* d, bool& filtered) {
    if (d->GetMsg() == u"veto") filtered = true;
    if (d->GetMsg() == u"rescue") filtered = false;
  };
  write(u"veto", TzvLogPriority::lpError);
  write(u"rescue", TzvLogPriority::lpDebug);
  // Switching the log off outranks the mask and the hook: neither the fatal text nor the block
  // below appears.
  log->WriteEnabled(false);
  write(u"off", TzvLogPriority::lpFatal);
  log->WriteBlock(u"block", "ab", 2, 0, TzvLogPriority::lpFatal, u"c", 0, 0);
  EXPECT_EQ(log->Lines, (std::vector<TzvString>{u"info\r\n", u"rescue\r\n"}));
}

TEST_F(TzvEventLogTest, WriteBlockDumpLayout) {
  TOwnedLog<TCaptureLog> log(new TCaptureLog);
  log->SetCacheEnabled(false);
  log->SetFormatString(u"%M");
  std::vector<uint8_t> data(3000);
  // The bytes count from 0 to 255 and start again, so each dumped row can be predicted from its
  // offset.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);

  // Without SetWriteBlockData(true) a block leaves a single line with its text and size, and the
  // bytes stay out of the log.
  log->WriteBlock(u"Sent", data.data(), 3000, 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  ASSERT_EQ(log->Lines.size(), 1u);
  EXPECT_EQ(log->Lines[0], u"Sent  (Size: 3000)\r\n");

  log->Lines.clear();
  log->SetWriteBlockData(true);
  log->WriteBlock(u"Sent", data.data(), 3000, 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  // One heading, one notice about the 1K limit and 1024/16 = 64 rows make 66 lines. The heading
  // still reports the full 3000 bytes.
  ASSERT_EQ(log->Lines.size(), 66u);
  const TzvString indent(13, u' ');
  EXPECT_EQ(log->Lines[1], indent + u"(writing first 1K of buffer only)\r\n");
  EXPECT_EQ(log->Lines[2],
            indent + u"00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  [................]\r\n");
  // Lines[4] is the third row, at offset 32, where the printable characters begin. The bytes below
  // 32 in the earlier rows appear as dots.
  EXPECT_EQ(log->Lines[4],
            indent + u"20 21 22 23  24 25 26 27  28 29 2a 2b  2c 2d 2e 2f  [ !\"#$%&'()*+,-./]\r\n");
  // The last row starts at offset 63*16 = 1008, which is $3F0, so its first byte is f0.
  EXPECT_EQ(log->Lines[65],
            indent + u"f0 f1 f2 f3  f4 f5 f6 f7  f8 f9 fa fb  fc fd fe ff  [................]\r\n");

  log->Lines.clear();
  // A short row is filled with blanks in both columns, so the brackets line up with those of full
  // rows. With 5 bytes there is no notice about the limit.
  log->WriteBlock(u"Short", "ABCDE", 5, 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  ASSERT_EQ(log->Lines.size(), 2u);
  EXPECT_EQ(log->Lines[1],
            indent + u"41 42 43 44  45                                     [ABCDE           ]\r\n");

  log->Lines.clear();
  // A null buffer with a size of 10 must not be read. The heading keeps the claimed size and a
  // note stands in for the rows.
  log->WriteBlock(u"None", nullptr, 10, 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  EXPECT_EQ(log->Lines, (std::vector<TzvString>{u"None  (Size: 10)\r\n", indent + u"buffer is nil\r\n"}));
}

TEST_F(TzvEventLogTest, CachedWritersOnlyQueueAndCyclesWriteOneQueueAtATime) {
  TOwnedLog<TCaptureLog> log(new TCaptureLog);
  log->SetFormatString(u"%M");
  log->WriteString(u"a", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  log->WriteString(u"b", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  TzvCachedLogDataHandler* h = log->Cached();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(log->Lines.empty());
  EXPECT_EQ(h->QueuedCount(), 2);

  // An entry written while a cycle drains goes to the other queue and waits for the next cycle.
  bool once = true;
  // The hook logs from inside a running cycle, on the thread that runs it. std::exchange returns
  // the old flag and clears it, so just one extra entry is made; without that, each written text
  // would queue another.
  log->OnText = [&](const TzvString&) {
    if (std::exchange(once, false)) log->WriteString(u"during", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  };
  h->DispatchCycle();
  EXPECT_EQ(log->Lines, (std::vector<TzvString>{u"a\r\n", u"b\r\n"}));
  h->DispatchCycle();
  EXPECT_EQ(log->Lines.back(), u"during\r\n");

  // After Flush one cycle writes both queues.
  log->Lines.clear();
  // Arms the hook again, so that "during" is queued while "c" is being written. Flush is what lets
  // the single cycle below go on to the second queue.
  once = true;
  log->WriteString(u"c", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  log->Flush();
  h->DispatchCycle();
  EXPECT_EQ(log->Lines, (std::vector<TzvString>{u"c\r\n", u"during\r\n"}));
  EXPECT_EQ(h->QueuedCount(), 0);

  // Freeing the handler (switching caching off) writes what is queued.
  log->OnText = nullptr;
  log->Lines.clear();
  log->WriteString(u"last", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  log->SetCacheEnabled(false);
  EXPECT_EQ(log->Lines, (std::vector<TzvString>{u"last\r\n"}));
}

TEST_F(TzvEventLogTest, WritersDoNotWaitWhileACycleIsWriting) {
  TOwnedLog<TCaptureLog> log(new TCaptureLog);
  log->SetFormatString(u"%M");
  log->WriteString(u"first", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  TzvCachedLogDataHandler* h = log->Cached();
  // The two flags bring the threads into a known order: inWrite says that the cycle is inside
  // WriteText, and release lets it leave.
  std::atomic<bool> inWrite{false}, release{false};
  log->OnText = [&](const TzvString&) {
    inWrite = true;
    // Keeps the cycle busy until release is set. The round limit ends the wait even when the test
    // fails, so the run cannot hang here.
    for (int i = 0; i < 10000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread cycle([&] { h->DispatchCycle(); });
  while (!inWrite.load()) std::this_thread::yield();
  // The cycle holds the file side; a writer only queues and returns.
  std::atomic<bool> written{false};
  // The write happens on a thread of its own, so a writer that had to wait would fail the
  // expectation instead of blocking the test.
  std::thread writer([&] {
    log->WriteString(u"second", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
    written = true;
  });
  // Waits for at most 5000 rounds against 10000 in the hook, so the flag is judged while the cycle
  // is still held in its write.
  for (int i = 0; i < 5000 && !written.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(written.load());
  // Must come before the joins, since the cycle thread sits in the hook until it sees this flag.
  release = true;
  cycle.join();
  writer.join();
  log->OnText = nullptr;
  h->DispatchCycle();
  EXPECT_EQ(log->Lines, (std::vector<TzvString>{u"first\r\n", u"second\r\n"}));
}

TEST_F(TzvEventLogTest, DestroyingACachingLogWritesQueuedEntries) {
  // Declared outside the inner scope because the log writes into it while being destroyed at the
  // end of that scope.
  std::vector<TzvString> written;
  {
    TOwnedLog<TCaptureLog> log(new TCaptureLog);
    log->SetFormatString(u"%M");
    log->OnText = [&](const TzvString& t) { written.push_back(t); };
    for (const char16_t* m : {u"1", u"2", u"3"}) log->WriteString(m, 0, TzvLogPriority::lpInfo, u"c", 0, 0);
    EXPECT_TRUE(written.empty());
  }
  EXPECT_EQ(written, (std::vector<TzvString>{u"1\r\n", u"2\r\n", u"3\r\n"}));
}

TEST_F(TzvEventLogTest, TheDispatchThreadWritesWhenItTicks) {
  TOwnedLog<TCaptureLog> log(new TCaptureLog(5));
  log->SetFormatString(u"%M");
  std::atomic<int> count{0};
  // Counts in an atomic instead of reading Lines, because the dispatch thread is appending to
  // Lines while the test polls.
  log->OnText = [&](const TzvString&) { ++count; };
  for (int i = 0; i < 50; ++i) log->WriteString(u"m", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  for (int i = 0; i < 5000 && count.load() < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(count.load(), 50);
}

// ---- file ----------------------------------------------------------------------------------------------------------

class TzvEventLogFileTest : public TzvEventLogTest {
protected:
  void SetUp() override {
    TzvEventLogTest::SetUp();
    // The process id and the test name keep test runs in parallel processes out of each other's
    // folder. An earlier process may have had the same id, so leftovers are removed before the
    // folder is created.
    fDir = fs::temp_directory_path() / ("zvEventLog_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(fDir);
    fs::create_directories(fDir);
  }
  void TearDown() override {
    fs::remove_all(fDir);
    TzvEventLogTest::TearDown();
  }
  TzvString Path(const std::string& aName) const { return zvUtf8ToString((fDir / aName).string()); }
  // Opens the file in binary mode so that the CR LF and zero bytes arrive unchanged. A file that
  // cannot be opened reads as an empty string.
  std::string Read(const std::string& aName) const {
    std::ifstream in(fDir / aName, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a log opens it.
  void Write(const std::string& aName, const std::string& aBytes) const {
    std::ofstream(fDir / aName, std::ios::binary) << aBytes;
  }
  // Caching is off, so writing and opening the file take place in the caller's WriteString. The
  // name goes through Path and is absolute, which keeps the log out of the home folder.
  TOwnedLog<TTestEventLog> NewLog(const std::string& aName, int32_t aRotations) {
    TOwnedLog<TTestEventLog> log(new TTestEventLog);
    log->SetCacheEnabled(false);
    log->SetFormatString(u"%M");
    log->SetNumRotations(aRotations);
    log->SetFileName(Path(aName));
    return log;
  }
  fs::path fDir;
};

TEST_F(TzvEventLogFileTest, EntriesAreUtf16LittleEndianWithoutByteOrderMark) {
  auto log = NewLog("server.log", 0);
  log->WriteString(u"A\u00e9", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  log->WriteString(u"B", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  log->Flush();
  EXPECT_EQ(Read("server.log"), std::string("A\0\xE9\0\r\0\n\0B\0\r\0\n\0", 14));
  // A reopened file is appended to.
  log->WriteString(u"C", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  // Freeing the log ends its use of the file before it is read. The third entry adds 6 bytes, so
  // 14 become 20.
  log.reset();
  EXPECT_EQ(Read("server.log").size(), 20u);
}

// The log names users and addresses: a new file is never readable by others whatever the umask, and a file an older
// build left readable by others is narrowed when it is opened.
TEST_F(TzvEventLogFileTest, FilesAreNotReadableByOthers) {
  // A umask of 002 takes away only the write permission of others, so a file created with the
  // usual 0666 would be readable by them. The struct below restores the mask on leaving the test,
  // as it applies to the whole process.
  const mode_t oldMask = ::umask(002);
  struct TMask {
    mode_t Mask;
    ~TMask() { ::umask(Mask); }
  } restore{oldMask};
  Write("old.log", "x");
  fs::permissions(fDir / "old.log", fs::perms(0644));
  for (const char* name : {"new.log", "old.log"}) {
    auto log = NewLog(name, 0);
    log->WriteString(u"entry", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
    log->Flush();
    // Checks that others have no permission bits and that the owner can still write; the group
    // bits are not compared.
    const auto perms = fs::status(fDir / name).permissions();
    EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none) << name;
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none) << name;
  }
}

TEST_F(TzvEventLogFileTest, RotationFileNames) {
  struct TCase {
    const char* Name;
    int32_t Rotations;
    const char* Expected;
  };
  // With rotations switched on, the number goes in front of the extension, or at the end when
  // there is none. A count of 0 uses the name unchanged.
  const TCase cases[] = {{"server.log", 0, "server.log"}, {"server.log", 3, "server_01.log"}, {"server", 2, "server_01"}};
  for (const TCase& tc : cases) {
    auto log = NewLog(tc.Name, tc.Rotations);
    EXPECT_EQ(log->RotationFileName(), Path(tc.Expected)) << tc.Name;
  }
  // NewLog has turned the empty name into the path of the folder, so the name is cleared again
  // here. A log without a file name gives no stream and raises nothing.
  auto unnamed = NewLog("", 0);
  unnamed->SetFileName(u"");
  EXPECT_EQ(unnamed->GetStream(), nullptr);
}

TEST_F(TzvEventLogFileTest, ARelativeNameGoesToTheHomeFolderOnceTheApplicationIsNamed) {
  TOwnedLog<TTestEventLog> log(new TTestEventLog);
  log->SetFileName(u"server.log");
  // AppName is global, so it is saved and put back. The same log answers differently before and
  // after it is set, so the path has to be worked out on each call instead of once in SetFileName.
  const TzvString saved = AppName;
  AppName.clear();
  EXPECT_EQ(log->RotationFileName(), u"server.log");
  AppName = u"zvEventLogTest";
  const TzvString home = zvAppHomeDirectory(AppName);
  EXPECT_EQ(log->RotationFileName(), home + u"server.log");
  AppName = saved;
  fs::path made = fs::path(zvStringToUtf8(home)).parent_path();
  while (made.has_parent_path() && made.filename() != "zvEventLogTest") made = made.parent_path();
  // The removal is recursive, so it is tied to the folder that bears the test's own application
  // name.
  if (made.filename() == "zvEventLogTest") fs::remove_all(made);
}

TEST_F(TzvEventLogFileTest, RotationShiftsOlderFilesAndStartsANewOne) {
  // One byte more than 1024*1024, which is just over a rotation size of 1.
  const std::string big(1048577, 'x');
  Write("server_01.log", big);
  Write("server_02.log", "two");
  Write("server_03.log", "three");
  auto log = NewLog("server.log", 3);
  // Set before the first write, because the default of 32 would accept the existing file.
  log->SetRotationSize(1);
  log->WriteString(u"n", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  log->Flush();
  // The old 01 has moved to 02 and the old 02 to 03, while the text "three" is gone. The new 01
  // holds just the new entry: one character, CR and LF at two bytes each.
  EXPECT_EQ(Read("server_01.log"), std::string("n\0\r\0\n\0", 6));
  EXPECT_EQ(Read("server_02.log").size(), big.size());
  EXPECT_EQ(Read("server_03.log"), "two");

  log->Clear();
  for (const char* n : {"server_01.log", "server_02.log", "server_03.log"}) EXPECT_FALSE(fs::exists(fDir / n)) << n;
}

TEST_F(TzvEventLogFileTest, OneRotationRestartsTheOversizeFile) {
  Write("server_01.log", std::string(1048577, 'x'));
  // With a single rotation there is no second name to move the full file to, so its content is
  // dropped and the file starts again.
  auto log = NewLog("server.log", 1);
  log->SetRotationSize(1);
  log->WriteString(u"n", 0, TzvLogPriority::lpInfo, u"c", 0, 0);
  log->Flush();
  EXPECT_EQ(Read("server_01.log"), std::string("n\0\r\0\n\0", 6));
  EXPECT_FALSE(fs::exists(fDir / "server_02.log"));
}

TEST_F(TzvEventLogFileTest, AFileThatCannotBeOpenedRaisesToTheWriter) {
  // The folders in this name do not exist and the log does not create them. As caching is off, the
  // error leaves WriteString itself and reaches the caller.
  auto log = NewLog("missing/dir/server.log", 0);
  EXPECT_THROW(log->WriteString(u"n", 0, TzvLogPriority::lpInfo, u"c", 0, 0), EzvBaseException);
}

// ---- settings ------------------------------------------------------------------------------------------------------

TEST(TzvEventLogSettingsTest, DescriptionsAndConfigurationValues) {
  TOwnedLog<TTestEventLog> log(new TTestEventLog);
  TzvSettings settings;
  log->GetConfigSettings(settings);
  // These pointers refer to entries of settings and are looked up by name, so the order in which
  // the log describes its settings does not matter.
  const TzvBaseSetting* size = nullptr;
  const TzvBaseSetting* rotations = nullptr;
  bool fileName = false;
  for (int32_t i = 0; i < settings.Count(); ++i) {
    const TzvBaseSetting* s = settings.Setting(i);
    if (s->Name() == u"RotationSize") size = s;
    if (s->Name() == u"NumRotations") rotations = s;
    fileName |= s->Name() == u"FileName" && s->SettingType() == TzvSettingType::zvstString;
  }
  EXPECT_TRUE(fileName);
  ASSERT_NE(size, nullptr);
  ASSERT_NE(rotations, nullptr);
  EXPECT_EQ(size->DefaultValue(), TzvVariant(int32_t(32)));
  EXPECT_EQ(size->Min(), TzvVariant(int32_t(1)));
  EXPECT_EQ(size->Max(), TzvVariant(int32_t(1000)));
  EXPECT_EQ(rotations->DefaultValue(), TzvVariant(int32_t(0)));
  EXPECT_EQ(rotations->Max(), TzvVariant(int32_t(100)));
  // A new log must start with the same values that its setting descriptions give as defaults.
  EXPECT_EQ(log->RotationSize(), 32);
  EXPECT_EQ(log->NumRotations(), 0);
}

// Keeps configuration values in memory. SetValue appends without looking for the name, and
// GetValue returns the first match, so a name stored twice would read back its older value.
class TMapConfig : public TzvBaseComponentConfiguration {
public:
  TMapConfig() : TzvBaseComponentConfiguration(nullptr) {}
  std::vector<std::pair<TzvString, TzvVariant>> Values;
  void SetValue(const TzvString& aName, const TzvVariant& aValue) override { Values.emplace_back(aName, aValue); }
  TzvVariant GetValue(const TzvString& aName, const TzvVariant& aDefault) override {
    for (auto& [n, v] : Values)
      if (n == aName) return v;
    return aDefault;
  }
};

TEST(TzvEventLogSettingsTest, LoadAndSaveConfigKeepOutOfRangeValuesOut) {
  TOwnedLog<TTestEventLog> log(new TTestEventLog);
  TMapConfig config;
  // The values arrive as text, so LoadConfig has to convert them. The 5000 exceeds the maximum of
  // 1000 in the setting description and is ignored, whereas "7" becomes the number 7 and is saved
  // as an integer below.
  config.Values = {{u"FileName", TzvVariant(u"/tmp/x.log")},
                   {u"RotationSize", TzvVariant(u"5000")},
                   {u"NumRotations", TzvVariant(u"7")}};
  log->LoadConfig(config);
  EXPECT_EQ(log->FileName(), u"/tmp/x.log");
  EXPECT_EQ(log->RotationSize(), 32); // out of range: kept
  EXPECT_EQ(log->NumRotations(), 7);
  TMapConfig saved;
  log->SaveConfig(saved);
  EXPECT_EQ(saved.GetValue(u"NumRotations", TzvVariant()), TzvVariant(int32_t(7)));
  EXPECT_EQ(saved.GetValue(u"RotationSize", TzvVariant()), TzvVariant(int32_t(32)));
}

// Builds the bytes of a settings stream by hand: the part common to components, then what aOwnPart
// writes. The writer's scope ends before the bytes are taken, so nothing it may still hold is
// missed.
TzvBytes SettingsBlock(const std::function<void(TzvWriter&)>& aOwnPart) {
  TzvBytesStream stream;
  {
    TzvWriter w(stream);
    w.WriteInteger(int32_t(1)); // the component's part: version and name
    w.WriteString(u"Log");
    aOwnPart(w);
  }
  return stream.Bytes();
}

TEST(TzvEventLogSettingsTest, SettingsStreamVersions) {
  TOwnedLog<TTestEventLog> source(new TTestEventLog);
  source->SetName(u"Log");
  source->SetNumRotations(4);
  source->SetRotationSize(9);
  source->SetFileName(u"/tmp/a.log");
  TzvBytesStream stream;
  {
    TzvWriter w(stream);
    source->SaveSettingsToStream(w);
  }
  // Version 3 stores the version, the number of rotations, the rotation size and the file name in
  // this order. Changing the order would make stored settings unreadable.
  EXPECT_EQ(stream.Bytes(), SettingsBlock([](TzvWriter& w) {
              w.WriteInteger(int32_t(3));
              w.WriteInteger(int32_t(4));
              w.WriteInteger(int32_t(9));
              w.WriteString(u"/tmp/a.log");
            }));

  auto load = [](const TzvBytes& aBytes, TTestEventLog& aLog) {
    TzvBytesStream in(aBytes.data(), static_cast<int32_t>(aBytes.size()));
    TzvReader r(in);
    aLog.LoadSettingsFromStream(r);
  };
  TOwnedLog<TTestEventLog> target(new TTestEventLog);
  target->SetName(u"Log");
  load(stream.Bytes(), *target);
  EXPECT_EQ(target->NumRotations(), 4);
  EXPECT_EQ(target->RotationSize(), 9);
  EXPECT_EQ(target->FileName(), u"/tmp/a.log");

  // Version 1 has one number in front of the name, which must be read past to reach the name. The
  // target keeps its 4 rotations from the previous load.
  load(SettingsBlock([](TzvWriter& w) {
         w.WriteInteger(int32_t(1));
         w.WriteInteger(int32_t(123456)); // the old size limit
         w.WriteString(u"/tmp/old.log");
       }),
       *target);
  EXPECT_EQ(target->FileName(), u"/tmp/old.log");
  EXPECT_EQ(target->NumRotations(), 4); // only version 3 carries the rotation values

  // Refused are a version above 3 and a version 3 block with a negative number of rotations.
  const TzvBytes refused[] = {
      SettingsBlock([](TzvWriter& w) {
        w.WriteInteger(int32_t(4));
        w.WriteString(u"x");
      }),
      SettingsBlock([](TzvWriter& w) {
        w.WriteInteger(int32_t(3));
        w.WriteInteger(int32_t(-1));
        w.WriteInteger(int32_t(9));
        w.WriteString(u"x");
      }),
  };
  for (const TzvBytes& b : refused) {
    try {
      load(b, *target);
      ADD_FAILURE() << "accepted";
    } catch (const EzvBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), zvrcIncompatibleStream);
    }
  }
  // In the second refused block the name follows the bad number, and neither load may leave the
  // log with the name "x". The name from the version 1 block is still in place.
  EXPECT_EQ(target->FileName(), u"/tmp/old.log");
}

TEST(TzvEventLogSettingsTest, TheEventLogIsARegisteredComponentClass) {
  EXPECT_EQ(TzvRegisterableComponent::FindRegisteredClass(u"TzvEventLog"), &TzvEventLog::zvClassInfo);
  // The factory is given no owner, so the test has to free the component itself.
  TzvComponent* made = static_cast<TzvComponent*>(TzvEventLog::zvClassInfo.Factory()(nullptr));
  EXPECT_EQ(made->ClassName(), u"TzvEventLog");
  made->Free();
}

} // namespace
