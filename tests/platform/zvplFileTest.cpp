// The POSIX file layer: injected faults, sizes without sparse regions, share modes between processes and long names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "zvplFile.h"

namespace {

// Gives a test a folder of its own below /tmp, so that fixed names such as f.dat cannot collide
// between tests or runs. The fault settings reached through zvplFileFaults() outlive a single
// test, so they are cleared on both sides of it; a countdown left armed would otherwise fail an
// unrelated call in the next test.
class PlatformFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zvplFileXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The trailing slash belongs to fFolder: tests append bare names to it without adding a
    // separator.
    fFolder = std::string(pattern) + "/";
    zvplFileFaults().Clear();
  }
  void TearDown() override {
    // Runs even when a fatal assertion has ended the test body early, so the faults are disarmed
    // on that path too.
    zvplFileFaults().Clear();
    const std::string command = "rm -rf '" + fFolder + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // Opens with read and write access and creates the file, or truncates an existing one. The
  // caller owns the returned descriptor and closes it. A failed open is a non-fatal failure here,
  // so the negative value still reaches the caller.
  int Create(const std::string& aName, TzvplShare aShare = TzvplShare::sReadWrite) {
    int error = 0;
    const int fd = zvplFileOpen(fFolder + aName, TzvplAccess::aReadWrite, aShare, false, true, error);
    EXPECT_GE(fd, 0) << zvplErrorText(error);
    return fd;
  }
  std::string fFolder;
};

TEST_F(PlatformFileTest, InjectedFaultHitsOnlyTheNthCall) {
  const int fd = Create("f.dat");
  char data[64] = {1};
  int error = 0;
  // The setting is a countdown over write calls: 2 lets the first write through, fails the second
  // with EIO and is then used up, so repeating the same write at offset 64 succeeds.
  zvplFileFaults().FailWrite = 2;
  EXPECT_EQ(zvplFileWriteAt(fd, 0, data, 64, error), 64);
  EXPECT_EQ(zvplFileWriteAt(fd, 64, data, 64, error), -1);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(zvplFileWriteAt(fd, 64, data, 64, error), 64);
  zvplFileFaults().FailSync = 1;
  EXPECT_FALSE(zvplFileSync(fd, error));
  EXPECT_TRUE(zvplFileSync(fd, error));
  zvplFileFaults().FailGrow = 1;
  EXPECT_FALSE(zvplFileSetSize(fd, 1 << 20, error));
  EXPECT_EQ(error, ENOSPC);
  // The refused growth to 1 MiB must leave the file as it was: two successful writes of 64 bytes
  // make 128.
  EXPECT_EQ(zvplFileSize(fd, error), 128);
  EXPECT_TRUE(zvplFileClose(fd, error));
}

TEST_F(PlatformFileTest, PartsGoOutBackToBackAndAFaultStopsAtItsPart) {
  constexpr uint32_t kPart = 4096;
  // More parts than one gathered transfer takes, each with its own fill.
  std::vector<std::vector<char>> parts(300);
  std::vector<const void*> pointers;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The multiplier 7 is odd, so the fills of parts 0 to 255 all differ; part 256 starts over
    // with the fill of part 0. Neighbours still differ there: part 255 holds byte value 250 and
    // part 256 holds 1.
    parts[i].assign(kPart, static_cast<char>(i * 7 + 1));
    pointers.push_back(parts[i].data());
  }
  const int fd = Create("f.dat");
  int error = 0;
  // Writing starts one part into the file, so part i lands at (i + 1) * 4096 and the file ends at
  // 301 * 4096 = 1232896 bytes. The result counts whole parts, not bytes.
  ASSERT_EQ(zvplFileWritePartsAt(fd, kPart, pointers.data(), uint32_t(parts.size()), kPart, error), parts.size());
  EXPECT_EQ(zvplFileSize(fd, error), int64_t(parts.size() + 1) * kPart);
  std::vector<char> back(kPart);
  // Besides the first and last part, this reads the two on either side of index 256, where a part
  // lost or doubled at the join of two transfers would show up as a wrong fill.
  for (std::size_t i : {std::size_t(0), std::size_t(255), std::size_t(256), parts.size() - 1}) {
    ASSERT_EQ(zvplFileReadAt(fd, int64_t(i + 1) * kPart, back.data(), kPart, error), kPart);
    EXPECT_EQ(back, parts[i]) << i;
  }
  // The third part's write fails: the two before it are written, nothing after it.
  const int other = Create("g.dat");
  // The countdown counts parts and not calls: although one call hands over five parts, 3 fails the
  // third of them. The call then returns 2, the file ends at 8192 bytes and the countdown stands
  // at 0.
  zvplFileFaults().FailWrite = 3;
  error = 0;
  EXPECT_EQ(zvplFileWritePartsAt(other, 0, pointers.data(), 5, kPart, error), 2u);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(zvplFileSize(other, error), 2 * kPart);
  EXPECT_EQ(zvplFileFaults().FailWrite.load(), 0);
  EXPECT_TRUE(zvplFileClose(fd, error));
  EXPECT_TRUE(zvplFileClose(other, error));
}

TEST_F(PlatformFileTest, GrowthReservesSpaceAndShrinkingTruncates) {
  const int fd = Create("f.dat");
  int error = 0;
  ASSERT_TRUE(zvplFileSetSize(fd, 1 << 20, error)) << zvplErrorText(error);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  // st_blocks counts units of 512 bytes here, so a fully reserved 1 MiB needs at least 2048 of
  // them. Growth that merely moved the end of the file would leave a hole and report fewer.
  EXPECT_GE(int64_t(st.st_blocks) * 512, int64_t(1) << 20); // no sparse region
  ASSERT_TRUE(zvplFileSetSize(fd, 4096, error));
  EXPECT_EQ(zvplFileSize(fd, error), 4096);
  // Twice the size of the shrunken file, so the read runs past the end; that has to give the 4096
  // bytes there are and not an error.
  char buffer[8192];
  EXPECT_EQ(zvplFileReadAt(fd, 0, buffer, sizeof buffer, error), 4096); // short only at the end
  EXPECT_TRUE(zvplFileClose(fd, error));
}

TEST_F(PlatformFileTest, ShareModesHoldAgainstAnotherProcess) {
  // The holder has read and write access in each row, as Create opens it that way; what varies is
  // the share it grants. With sRead held, for example, a second reader gets in and a second writer
  // does not.
  const struct {
    TzvplShare held;
    TzvplAccess wanted;
    bool opens;
  } cases[] = {{TzvplShare::sNone, TzvplAccess::aRead, false},
               {TzvplShare::sRead, TzvplAccess::aRead, true},
               {TzvplShare::sRead, TzvplAccess::aReadWrite, false},
               {TzvplShare::sReadWrite, TzvplAccess::aReadWrite, true}};
  for (const auto& c : cases) {
    const int fd = Create("s.dat", c.held);
    // The child inherits the parent's descriptor but opens the file by name again, so the conflict
    // tested is between two separate opens in two processes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int error = 0;
      // The child answers through its exit code: 0 for opened, 1 for refused with EBUSY, 2 for
      // another error, which matches neither expectation. It leaves through _exit so that it
      // doesn't return into the test framework and run TearDown, which would delete the folder
      // under the parent.
      const int other = zvplFileOpen(fFolder + "s.dat", c.wanted, TzvplShare::sReadWrite, false, false, error);
      ::_exit(other >= 0 ? 0 : error == EBUSY ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child ended by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.opens ? 0 : 1);
    int error = 0;
    // The next row creates the same name again, which this row's share mode could refuse while the
    // descriptor is open.
    EXPECT_TRUE(zvplFileClose(fd, error));
  }
}

// Two opens in one process see each other's share choices as two processes would, whatever the access of either:
// write-only opens take and honour the locks like the others.
TEST_F(PlatformFileTest, ShareModesHoldForEveryAccessIncludingWriteOnly) {
  ::close(Create("w.dat"));
  using A = TzvplAccess;
  using S = TzvplShare;
  // An open has to pass in both directions: the held share must admit the wanted access, and the
  // wanted share must admit the access already held. In the third row the holder admits readers
  // and the newcomer admits writers, so it opens; in the fifth the holder admits everyone, but the
  // newcomer's sRead rules out the writer already there.
  const struct {
    A heldAccess;
    S held;
    A wanted;
    S wantedShare;
    bool opens;
  } cases[] = {
      {A::aWrite, S::sNone, A::aRead, S::sReadWrite, false},
      {A::aWrite, S::sNone, A::aWrite, S::sReadWrite, false},
      {A::aWrite, S::sRead, A::aRead, S::sReadWrite, true},
      {A::aWrite, S::sRead, A::aWrite, S::sReadWrite, false},
      {A::aWrite, S::sReadWrite, A::aReadWrite, S::sRead, false}, // denies a writer that is there
      {A::aWrite, S::sReadWrite, A::aRead, S::sReadWrite, true},
      {A::aWrite, S::sReadWrite, A::aWrite, S::sReadWrite, true},
      {A::aRead, S::sRead, A::aWrite, S::sReadWrite, false},
      {A::aRead, S::sReadWrite, A::aWrite, S::sNone, false}, // denies a reader that is there
      {A::aReadWrite, S::sReadWrite, A::aWrite, S::sRead, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << int(c.heldAccess) << "/" << int(c.held) << ", wanted "
                                    << int(c.wanted) << "/" << int(c.wantedShare));
    int error = 0;
    const int fd = zvplFileOpen(fFolder + "w.dat", c.heldAccess, c.held, false, false, error);
    ASSERT_GE(fd, 0) << zvplErrorText(error);
    // Both descriptors belong to this process, so locks owned by the process as a whole would not
    // conflict here; the refusals require locks that belong to the single open.
    const int other = zvplFileOpen(fFolder + "w.dat", c.wanted, c.wantedShare, false, false, error);
    EXPECT_EQ(other >= 0, c.opens);
    if (other < 0) {
      EXPECT_EQ(error, EBUSY);
    } else {
      EXPECT_TRUE(zvplFileClose(other, error));
    }
    EXPECT_TRUE(zvplFileClose(fd, error));
  }
  // Many write-only opens at once each find a lock byte of their own, and all of them keep a reader out.
  int error = 0;
  std::vector<int> writers;
  for (int i = 0; i < 20; ++i) {
    writers.push_back(zvplFileOpen(fFolder + "w.dat", A::aWrite, S::sReadWrite, false, false, error));
    ASSERT_GE(writers.back(), 0) << zvplErrorText(error);
  }
  // The reader is tried before each close, so it meets 20 writers at first and a single one in the
  // last pass. One remaining writer must be enough to refuse it, and closing one must not release
  // the locks of the rest.
  for (std::size_t i = 0; i < writers.size(); ++i) {
    EXPECT_LT(zvplFileOpen(fFolder + "w.dat", A::aRead, S::sRead, false, false, error), 0);
    EXPECT_TRUE(zvplFileClose(writers[i], error));
  }
  const int last = zvplFileOpen(fFolder + "w.dat", A::aRead, S::sRead, false, false, error);
  EXPECT_GE(last, 0);
  EXPECT_TRUE(zvplFileClose(last, error));
}

// Creating a file that another open holds is refused before anything is truncated.
TEST_F(PlatformFileTest, ARefusedCreateLeavesTheHeldFileItsBytes) {
  const int held = Create("c.dat", TzvplShare::sNone);
  char data[4096] = {7};
  int error = 0;
  ASSERT_EQ(zvplFileWriteAt(held, 0, data, sizeof data, error), 4096);
  // Truncating as part of the open itself would empty the file before the share check could
  // refuse, so the held size is checked again after each refusal.
  for (const TzvplAccess access : {TzvplAccess::aReadWrite, TzvplAccess::aWrite}) {
    EXPECT_LT(zvplFileOpen(fFolder + "c.dat", access, TzvplShare::sReadWrite, false, true, error), 0);
    EXPECT_EQ(error, EBUSY);
    EXPECT_EQ(zvplFileSize(held, error), 4096);
  }
  EXPECT_TRUE(zvplFileClose(held, error));
  // Once the file is free, a create truncates it as before.
  const int again = Create("c.dat");
  EXPECT_EQ(zvplFileSize(again, error), 0);
  EXPECT_TRUE(zvplFileClose(again, error));
}

TEST_F(PlatformFileTest, LongNamesResolveTheFolderAndKeepTheLastName) {
  ::close(Create("f.dat"));
  ASSERT_EQ(::mkdir((fFolder + "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((fFolder + "f.dat").c_str(), (fFolder + "sub/link").c_str()), 0);
  char real[4096];
  // The temporary folder may itself lie behind a link, so the expected names are built from its
  // resolved path and not from fFolder.
  ASSERT_NE(::realpath(fFolder.c_str(), real), nullptr);
  const std::string base = std::string(real) + "/";
  EXPECT_EQ(zvplLongPathName(fFolder + "sub/../f.dat"), base + "f.dat");
  // Links are resolved in the folder part only. The last name stays "link" and does not turn into
  // f.dat, so the result still denotes the link itself.
  EXPECT_EQ(zvplLongPathName(fFolder + "sub/link"), base + "sub/link");
  EXPECT_TRUE(zvplFileIsLink(fFolder + "sub/link"));
  // Folders that do not exist cannot be resolved; the existing front part is, and the rest is
  // appended as given.
  EXPECT_EQ(zvplLongPathName(fFolder + "none/x/f.dat"), base + "none/x/f.dat");
}

// What a recording layer hears, in order, one line per call.
class TLogRecorder : public TzvplFileRecorder {
public:
  // The log keeps base names only, because the folder differs from run to run and would make fixed
  // expectations impossible.
  void Opened(const std::string& aPath, int, bool aCreated) override {
    Log.push_back((aCreated ? "create " : "open ") + Base(aPath));
  }
  void Closed(int) override { Log.push_back("close"); }
  void Written(int, int64_t aOffset, const void*, uint32_t aCount) override {
    Log.push_back("write @" + std::to_string(aOffset) + " +" + std::to_string(aCount));
  }
  void Synced(int) override { Log.push_back("sync"); }
  void Resized(int, int64_t aSize) override { Log.push_back("resize " + std::to_string(aSize)); }
  void Unlinked(const std::string& aPath) override { Log.push_back("unlink " + Base(aPath)); }
  void FolderSynced(const std::string&) override { Log.push_back("folder sync"); }
  void Renamed(const std::string& aOld, const std::string& aNew) override {
    Log.push_back("rename " + Base(aOld) + " " + Base(aNew));
  }
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so a bare name comes back whole.
  static std::string Base(const std::string& aPath) { return aPath.substr(aPath.rfind('/') + 1); }
  std::vector<std::string> Log;
};

TEST_F(PlatformFileTest, NewFilesAreExclusiveAndEveryChangeReachesTheRecorder) {
  TLogRecorder recorder;
  // This is the address of a local object, so it has to be taken out again before the recorder
  // goes out of scope.
  zvplFileFaults().Recorder = &recorder;
  int error = 0;
  const int fd = zvplFileCreateNew(fFolder + "j.n$2", error);
  ASSERT_GE(fd, 0) << zvplErrorText(error);
  EXPECT_LT(zvplFileCreateNew(fFolder + "j.n$2", error), 0);
  EXPECT_EQ(error, EEXIST) << "never replaces a file";
  // The link's target does not exist. A create that followed the link would bring it into being,
  // which the ifstream check below would notice.
  ASSERT_EQ(::symlink((fFolder + "target").c_str(), (fFolder + "link").c_str()), 0);
  EXPECT_LT(zvplFileCreateNew(fFolder + "link", error), 0) << "never follows a link";
  EXPECT_FALSE(std::ifstream(fFolder + "target").good());
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(zvplFileWriteAt(fd, 4, data, 8, error), 8);
  EXPECT_TRUE(zvplFileSync(fd, error));
  EXPECT_TRUE(zvplFileSetSize(fd, 4096, error));
  EXPECT_TRUE(zvplFileClose(fd, error));
  EXPECT_TRUE(zvplFolderSync(fFolder, error));
  // The true argument asks for a sync of the folder after the removal, which is why the log ends
  // with "unlink j.n$2" followed by "folder sync".
  EXPECT_TRUE(zvplFileUnlink(fFolder + "j.n$2", true, error));
  EXPECT_FALSE(zvplFileUnlink(fFolder + "j.n$2", true, error));
  EXPECT_EQ(error, ENOENT);
  zvplFileFaults().Recorder = nullptr;
  // The two refused creates and the second unlink changed nothing and so leave no line.
  const std::vector<std::string> expected = {"create j.n$2", "write @4 +8", "sync",         "resize 4096",
                                             "close",        "folder sync", "unlink j.n$2", "folder sync"};
  EXPECT_EQ(recorder.Log, expected);
}

// A descriptor opened for a later sync reaches the file the first descriptor is open on, whatever the name holds by
// then, takes no share lock (an exclusive open succeeds once the first descriptor is closed) and reaches the
// recorder under the name it was given.
TEST_F(PlatformFileTest, ASyncDescriptorReachesTheOpenFileAndHoldsNoShareLock) {
  const int fd = Create("t.zv1", TzvplShare::sNone);
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  int error = 0;
  TLogRecorder recorder;
  zvplFileFaults().Recorder = &recorder;
  const int sync = zvplFileOpenForSync(fd, fFolder + "t.zv1", error);
  ASSERT_GE(sync, 0) << zvplErrorText(error);
  // Another file takes the name; the write through the first descriptor and the sync go to the file opened.
  ASSERT_EQ(::rename((fFolder + "t.zv1").c_str(), (fFolder + "old.zv1").c_str()), 0);
  // Opened while the recorder is attached, and between the sync open and the write, so the checks
  // below look at the log from its two ends and not as a whole.
  const int other = Create("t.zv1");
  EXPECT_EQ(zvplFileWriteAt(fd, 0, data, 8, error), 8);
  EXPECT_TRUE(zvplFileSync(sync, error)) << zvplErrorText(error);
  struct stat a, b;
  ASSERT_EQ(::fstat(fd, &a), 0);
  ASSERT_EQ(::fstat(sync, &b), 0);
  // Equal inode numbers show that both descriptors are on one file, now called old.zv1; the empty
  // size of the new t.zv1 shows that the write did not follow the name.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(zvplFileSize(other, error), 0);
  EXPECT_TRUE(zvplFileClose(fd, error));
  zvplFileFaults().Recorder = nullptr;
  // sNone tolerates no other holder, and sync is still open at this point, so success shows that
  // it counts as none.
  const int again = zvplFileOpen(fFolder + "old.zv1", TzvplAccess::aReadWrite, TzvplShare::sNone, false, false, error);
  EXPECT_GE(again, 0) << "the sync descriptor holds no lock: " << zvplErrorText(error);
  EXPECT_TRUE(zvplFileClose(sync, error));
  if (again >= 0) {
    EXPECT_TRUE(zvplFileClose(again, error));
  }
  EXPECT_TRUE(zvplFileClose(other, error));
  ASSERT_GE(recorder.Log.size(), 3u);
  EXPECT_EQ(recorder.Log[0], "open t.zv1");
  // The last entry is the close of fd, with the sync just before it; the recorder was detached
  // before any later call.
  EXPECT_EQ(recorder.Log[recorder.Log.size() - 2], "sync");
  zvplFileFaults().Clear();
}

// A rename without replace refuses a taken name and leaves both files; with replace it takes the name; only renames
// that happened reach the recorder.
TEST_F(PlatformFileTest, RenamesReplaceOnlyWhenAskedAndReachTheRecorder) {
  // The temporary stream closes at the end of the statement, so the byte is in the file before the
  // renames start.
  std::ofstream(fFolder + "a") << "A";
  std::ofstream(fFolder + "b") << "B";
  TLogRecorder recorder;
  zvplFileFaults().Recorder = &recorder;
  int error = 0;
  EXPECT_FALSE(zvplFileRename(fFolder + "a", fFolder + "b", false, error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_TRUE(zvplFileRename(fFolder + "a", fFolder + "c", false, error)) << zvplErrorText(error);
  // The content "A" travels from a over c to b, so reading it from b at the end shows that the old
  // "B" was replaced.
  EXPECT_TRUE(zvplFileRename(fFolder + "c", fFolder + "b", true, error)) << zvplErrorText(error);
  EXPECT_FALSE(zvplFileRename(fFolder + "missing", fFolder + "d", false, error));
  EXPECT_EQ(error, ENOENT);
  zvplFileFaults().Recorder = nullptr;
  std::string text;
  std::ifstream(fFolder + "b") >> text;
  EXPECT_EQ(text, "A");
  EXPECT_FALSE(std::ifstream(fFolder + "a").good());
  EXPECT_FALSE(std::ifstream(fFolder + "c").good());
  EXPECT_EQ(recorder.Log, (std::vector<std::string>{"rename a c", "rename c b"}));
}

TEST_F(PlatformFileTest, WritesFailForTheNamedFileOnly) {
  const int a = Create("table.zv1");
  const int b = Create("other.dat");
  // Part of the name is enough to match: table.zv1 is hit and other.dat is not. Both files were
  // opened before this was set, so it also applies to descriptors already open.
  zvplFileFaults().FailWritesTo = ".zv1";
  const char data[4] = {1, 2, 3, 4};
  int error = 0;
  EXPECT_EQ(zvplFileWriteAt(a, 0, data, 4, error), -1);
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(zvplFileWriteAt(b, 0, data, 4, error), 4);
  zvplFileFaults().FailWritesTo = nullptr;
  EXPECT_EQ(zvplFileWriteAt(a, 0, data, 4, error), 4);
  zvplFileClose(a, error);
  zvplFileClose(b, error);
}

} // namespace
