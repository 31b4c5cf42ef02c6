// A process killed between transactions loses none that it committed: the child (zv_storage_smoke --commit-loop)
// commits transactions of zvcRoadKillBatch records, reports each on a pipe and starts the next one; the parent
// kills it with SIGKILL at a chosen report, reopens the files and finds exactly the reported transactions, and a new
// change gets an LSN above every stored one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zvStorageRoad.h"
#include "zvStorageRoadModel.h"
#include "zvTestTempFolder.h"
#include "zvsdFmtBcd.h"

namespace {

// The child with its standard input and output on pipes.
class TChild {
public:
  explicit TChild(const std::string& aFolder) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    fPid = ::fork();
    if (fPid < 0) throw std::runtime_error("fork failed");
    if (fPid == 0) {
      ::dup2(toChild[0], STDIN_FILENO);
      ::dup2(fromChild[1], STDOUT_FILENO);
      for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
      ::execl(ZV_STORAGE_SMOKE, ZV_STORAGE_SMOKE, "--commit-loop", aFolder.c_str(), static_cast<char*>(nullptr));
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

} // namespace
