// A process killed between transactions loses none that it committed: the child (zv_storage_smoke --commit-loop)
// commits transactions of zvcRoadKillBatch records, reports each on a pipe and starts the next one; the parent
// kills it with SIGKILL at a chosen report, reopens the files and finds exactly the reported transactions (their
// records and their notes: transaction n inserts note n and grows note n - 1 past its block), and a new change gets
// an LSN above every stored one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zvStorageNotes.h"
#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsdFmtBcd.h"

namespace {

// The child with its standard input and output on pipes.
class TChild {
public:
  explicit TChild(const std::string& aFolder, const char* aMode = "--commit-loop") {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    fPid = ::fork();
    if (fPid < 0) throw std::runtime_error("fork failed");
    if (fPid == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
      ::execl(ZV_STORAGE_SMOKE, ZV_STORAGE_SMOKE, aMode, aFolder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    fIn = toChild[1];
    fOut = ::fdopen(fromChild[0], "r");
  }
  ~TChild() {
    Kill();
    if (fOut != nullptr) std::fclose(fOut);
    if (fIn >= 0) ::close(fIn);
  }

  // The next report: false when the child ended or wrote something else. aNumber and aLSN from "committed n lsn".
  bool ReadReport(int& aNumber, long long& aLSN) {
    char line[128];
    if (std::fgets(line, sizeof line, fOut) == nullptr) return false;
    return std::sscanf(line, "committed %d %lld", &aNumber, &aLSN) == 2;
  }
  void Continue() { ASSERT_EQ(::write(fIn, "\n", 1), 1); }
  // SIGKILL and reap; true when the child died by the signal.
  bool Kill() {
    if (fPid <= 0) return false;
    ::kill(fPid, SIGKILL);
    int status = 0;
    ::waitpid(fPid, &status, 0);
    fPid = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

private:
  pid_t fPid = -1;
  int fIn = -1;
  FILE* fOut = nullptr;
};

TEST(StorageKillTest, EveryReportedTransactionSurvivesAKillAndNewLSNsClimbAboveTheStoredOnes) {
  zvsdFmtBcdInitialize();
  for (int reports : {1, 4, 12}) {
    SCOPED_TRACE("killed after report " + std::to_string(reports));
    TzvTestTempFolder folder("zvsrKill");
    std::vector<long long> lsns;
    {
      TChild child(folder.Path());
      for (int n = 1; n <= reports; ++n) {
        int number = 0;
        long long lsn = 0;
        ASSERT_TRUE(child.ReadReport(number, lsn));
        ASSERT_EQ(number, n);
        lsns.push_back(lsn);
        if (n < reports) child.Continue();
      }
      ASSERT_TRUE(child.Kill());
    }
    for (size_t i = 1; i < lsns.size(); ++i) EXPECT_GT(lsns[i], lsns[i - 1]);

    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    // Every committed transaction is there; the one under way when the child died is not.
    const auto committed = static_cast<uint32_t>(reports * zvcRoadKillBatch);
    EXPECT_EQ(road.RecordCount(), committed);
    EXPECT_EQ(road.KeyCount(TzvRoadIndex::riById), committed);
    EXPECT_EQ(road.KeyCount(TzvRoadIndex::riByName), committed);
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    for (int n = 1; n <= reports + 1; ++n)
      for (int k = 0; k < zvcRoadKillBatch; ++k) {
        const int32_t id = zvRoadKillId(n, k);
        const bool found = road.FindById(id, row, refNr);
        ASSERT_EQ(found, n <= reports) << "ID " << id;
        if (found) {
          EXPECT_EQ(row, zvRoadInsertedRow(id));
        }
      }
    {
      // The notes of the committed transactions, each grown by the transaction after it, and nothing of the one under
      // way (which grew the last note and was rolled back).
      TzvStorageNotes notes(road);
      notes.OpenTable();
      EXPECT_EQ(notes.RecordCount(), static_cast<uint32_t>(reports));
      EXPECT_EQ(notes.KeyCount(TzvNotesIndex::niByTitle), static_cast<uint32_t>(reports));
      TzvNoteRow note;
      for (int n = 1; n <= reports + 1; ++n) {
        const bool found = notes.FindById(n, note, refNr);
        ASSERT_EQ(found, n <= reports) << "note " << n;
        if (found) {
          EXPECT_EQ(note, zvNoteKillRow(n, reports)) << "note " << n;
        }
      }
    }
    const TzvLSN stored = road.StoredLSN();
    EXPECT_GE(stored, lsns.back());
    // A new change after the restart.
    road.Begin();
    const TzvLSN next = road.TransactionLSN();
    EXPECT_GT(next, stored);
    road.Insert(zvRoadInsertedRow(zvRoadKillId(reports + 1, 0)));
    road.Commit();
    road.CloseTable();
    road.OpenTable();
    EXPECT_EQ(road.RecordCount(), committed + 1);
    EXPECT_GE(road.StoredLSN(), next);
  }
}

// Fail-safe commits survive a kill anywhere, also in the middle of a commit: the child commits fail-safe
// transactions without waiting; the parent kills it after a random number of reports plus a random delay (seeded;
// the seed is printed and ZV_KILL_SEED repeats a run). Every reported transaction is whole, the one that was under
// way is whole or absent (its note with it), none after it exists, the indices agree with the records and no journal
// is left.
TEST(StorageKillTest, AFailSafeCommitKilledAnywhereIsWholeOrAbsent) {
  zvsdFmtBcdInitialize();
  const char* given = std::getenv("ZV_KILL_SEED");
  const unsigned seed = given != nullptr ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::cout << "fail-safe kill test seed " << seed << " (ZV_KILL_SEED repeats it)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TzvTestTempFolder folder("zvsrFailSafeKill");
    int reported = 0;
    {
      TChild child(folder.Path(), "--failsafe-loop");
      const int wanted = 1 + int(random() % 6);
      for (int n = 1; n <= wanted; ++n) {
        int number = 0;
        long long lsn = 0;
        ASSERT_TRUE(child.ReadReport(number, lsn));
        ASSERT_EQ(number, n);
        reported = n;
      }
      // Somewhere inside the following commits.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
      ASSERT_TRUE(child.Kill());
      // Reports the child wrote before it died still count as returned commits.
      int number = 0;
      long long lsn = 0;
      while (child.ReadReport(number, lsn)) {
        ASSERT_EQ(number, reported + 1);
        reported = number;
      }
    }
    TzvStorageRoad road(folder.Path());
    road.OpenTable();
    TzvRoadRow row;
    TzvRefNr refNr = 0;
    // The transaction under way: all of its records or none.
    int underWay = 0;
    for (int k = 0; k < zvcRoadKillBatch; ++k)
      if (road.FindById(zvRoadKillId(reported + 1, k), row, refNr)) ++underWay;
    EXPECT_TRUE(underWay == 0 || underWay == zvcRoadKillBatch) << underWay << " records of the torn transaction";
    const int whole = reported + (underWay == zvcRoadKillBatch ? 1 : 0);
    for (int n = 1; n <= reported + 2; ++n)
      for (int k = 0; k < zvcRoadKillBatch; ++k) {
        const int32_t id = zvRoadKillId(n, k);
        const bool found = road.FindById(id, row, refNr);
        ASSERT_EQ(found, n <= whole) << "ID " << id;
        if (found) {
          EXPECT_EQ(row, zvRoadInsertedRow(id));
        }
      }
    {
      // Each transaction's note goes with its records, and so does the growth of the note before it.
      TzvStorageNotes notes(road);
      notes.OpenTable();
      EXPECT_EQ(notes.RecordCount(), static_cast<uint32_t>(whole));
      EXPECT_EQ(notes.KeyCount(TzvNotesIndex::niById), static_cast<uint32_t>(whole));
      TzvNoteRow note;
      for (int n = 1; n <= reported + 2; ++n) {
        const bool found = notes.FindById(n, note, refNr);
        ASSERT_EQ(found, n <= whole) << "note " << n;
        if (found) {
          EXPECT_EQ(note, zvNoteKillRow(n, whole)) << "note " << n;
        }
      }
    }
    const auto count = static_cast<uint32_t>(whole * zvcRoadKillBatch);
    EXPECT_EQ(road.RecordCount(), count);
    EXPECT_EQ(road.KeyCount(TzvRoadIndex::riById), count);
    EXPECT_EQ(road.KeyCount(TzvRoadIndex::riByName), count);
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
      EXPECT_NE(entry.path().extension(), ".n$2") << "a journal was left: " << entry.path();
  }
}

} // namespace
