// Bank transfers from many sessions at once (zvBankTransfers.h): each client reads two accounts outside a
// transaction, then reads them again with a write lock, moves an amount, adds an audit row and commits, started
// plainly or with its cursors named. Readers walk the accounts beside them in committed transactions and snapshots.
// Checked: every transfer commits within its retries, deadlocks stay below 1% of the attempts for both patterns,
// every read sees the invariant sum, and the tables end with the invariant sum and one audit row per commit.
//
// The second part fills the disk under the same load: the journal's writes fail with ENOSPC (the file layer's fault
// hook) while the clients commit. Each commit that meets it answers 9218 with the OS text and is rolled back; reads,
// snapshots and log-ins go on; the process-wide fatal flag stays clear; once the space is back new commits succeed
// without a restart, and the folder reopened holds exactly the committed transfers.
//
// The seed is printed; ZV_TEST_SEED=<n> repeats a run's choices of accounts and amounts (the interleaving is the
// machine's). Every run has a deadline after which the process aborts with the seed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zvBankTransfers.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvllException.h"
#include "zvllExceptionLog.h"
#include "zvplFile.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"

namespace {

constexpr int32_t cBankAccounts = 16;
constexpr int64_t cBankInvariant = cBankAccounts * TzvBankTransfers::cFirstAmount;
// A lock wait longer than this is a time-out, counted and retried.
constexpr uint32_t cBankCallTimeout = 5000;
constexpr int cBankRetries = 50;
constexpr auto cBankRunDeadline = std::chrono::seconds(120);

uint64_t BankRunSeed(const char* aTest) {
  uint64_t seed = (static_cast<uint64_t>(std::random_device()()) << 32) ^ std::random_device()();
  if (const char* text = std::getenv("ZV_TEST_SEED"); text != nullptr && *text != '\0')
    seed = std::strtoull(text, nullptr, 0);
  std::printf("[   SEED   ] %s: ZV_TEST_SEED=%llu\n", aTest, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  return seed;
}

// Runs aWork on aCount threads (the thread's number as its argument) and aborts the process with aSeed when they
// have not ended by the deadline.
void BankRunThreads(int aCount, uint64_t aSeed, const std::function<void(int)>& aWork) {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (changed.wait_for(lock, cBankRunDeadline, [&] { return done; })) return;
    std::fprintf(stderr, "The bank transfer run did not end in time: seed %llu\n",
                 static_cast<unsigned long long>(aSeed));
    std::abort();
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < aCount; ++i)
    threads.emplace_back(aWork, i);
  for (std::thread& t : threads)
    t.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
}

std::string BankLastMessage() {
  TzvResult code = 0;
  TzvString message;
  GetLastConvertedException(code, message);
  return zvStringToUtf8(message);
}

// The tallies of a run, over all its threads.
struct TBankTally {
  std::atomic<int> Attempts{0}, Commits{0}, Deadlocks{0}, TimeOuts{0}, Reads{0};
  std::mutex FailuresMutex;
  std::vector<std::string> Failures;
  void Fail(const std::string& aText) {
    std::lock_guard<std::mutex> lock(FailuresMutex);
    Failures.push_back(aText);
  }
};

// One transfer between two different accounts of aRandom's choice, retried after deadlocks and lock time-outs;
// anything else is a failure. Answers whether it committed.
bool BankTransferWithRetries(TzvBankClient& aClient, std::mt19937_64& aRandom, std::atomic<int32_t>& aAuditIds,
                         TzvBankPattern aPattern, TBankTally& aTally) {
  const auto from = static_cast<int32_t>(1 + aRandom() % cBankAccounts);
  const auto to = static_cast<int32_t>(1 + (from + aRandom() % (cBankAccounts - 1)) % cBankAccounts);
  const auto amount = static_cast<int64_t>(1 + aRandom() % 50);
  for (int attempt = 0; attempt < cBankRetries; ++attempt) {
    ++aTally.Attempts;
    const TzvResult r = aClient.Transfer(from, to, amount, aAuditIds.fetch_add(1), aPattern);
    if (r == 0) {
      ++aTally.Commits;
      return true;
    }
    if (r == zvrcDeadlock) {
      ++aTally.Deadlocks;
    } else if (r == zvrcLockTimeout) {
      ++aTally.TimeOuts;
    } else {
      aTally.Fail("a transfer answered " + std::to_string(r) + " at \"" + aClient.LastCall() + "\": " +
                  BankLastMessage());
      return false;
    }
  }
  aTally.Fail("a transfer did not commit within " + std::to_string(cBankRetries) + " attempts");
  return false;
}

// A committed read or a snapshot of all accounts; the sum must be the invariant.
void BankCheckedRead(TzvBankClient& aClient, bool aSnapshot, TBankTally& aTally) {
  int64_t sum = 0;
  const TzvResult r = aClient.ReadSum(aSnapshot, sum);
  if (r == zvrcLockTimeout) return;
  if (r != 0) {
    aTally.Fail(std::string(aSnapshot ? "a snapshot" : "a committed read") + " answered " + std::to_string(r) +
                " at \"" + aClient.LastCall() + "\": " + BankLastMessage());
    return;
  }
  ++aTally.Reads;
  if (sum != cBankInvariant)
    aTally.Fail(std::string(aSnapshot ? "a snapshot" : "a committed read") + " saw the sum " + std::to_string(sum));
}

void BankExpectNoFailures(TBankTally& aTally, uint64_t aSeed) {
  for (const std::string& failure : aTally.Failures)
    ADD_FAILURE() << "seed " << aSeed << ": " << failure;
}

// ---- both patterns under load --------------------------------------------------------------------------------------

struct TBankLoad {
  const char* Name;
  TzvBankPattern Pattern;
  int Clients;
  int Transfers; // per client
};

void PrintTo(const TBankLoad& aLoad, std::ostream* aOut) {
  *aOut << aLoad.Name;
}

class BankTransferTest : public ::testing::TestWithParam<TBankLoad> {};

TEST_P(BankTransferTest, ReadThenWriteTransfersCommitWithoutDeadlocksAndReadersSeeTheSum) {
  const TBankLoad load = GetParam();
  const uint64_t seed = BankRunSeed(load.Name);
  TzvTestTempFolder folder("zvsrBank");
  TzvBankTransfers bank(folder.Path(), cBankAccounts);
  // The clients, then two readers: one in committed transactions, one in snapshots.
  std::vector<std::unique_ptr<TzvBankClient>> clients;
  for (int i = 0; i < load.Clients + 2; ++i)
    clients.push_back(bank.NewClient(cBankCallTimeout));
  std::atomic<int32_t> auditIds{1};
  std::atomic<int> writersLeft{load.Clients};
  TBankTally tally;
  BankRunThreads(load.Clients + 2, seed, [&](int aIndex) {
    TzvBankClient& client = *clients[static_cast<size_t>(aIndex)];
    if (aIndex >= load.Clients) {
      // Readers run until the last writer is done (and at least once).
      do
        BankCheckedRead(client, aIndex == load.Clients + 1, tally);
      while (writersLeft.load() > 0);
      return;
    }
    std::mt19937_64 random(seed + static_cast<uint64_t>(aIndex) * 0x9E3779B97F4A7C15ull);
    for (int step = 0; step < load.Transfers; ++step)
      if (!BankTransferWithRetries(client, random, auditIds, load.Pattern, tally)) break;
    --writersLeft;
  });
  std::printf("[   BANK   ] %s: %d commits, %d attempts, %d deadlocks, %d time-outs, %d reads\n", load.Name,
              tally.Commits.load(), tally.Attempts.load(), tally.Deadlocks.load(), tally.TimeOuts.load(),
              tally.Reads.load());
  BankExpectNoFailures(tally, seed);
  EXPECT_EQ(tally.Commits.load(), load.Clients * load.Transfers);
  EXPECT_LT(tally.Deadlocks.load() * 100, tally.Attempts.load()) << "deadlocks in 1% of the attempts or more";
  clients.clear();
  EXPECT_EQ(bank.CommittedSum(), cBankInvariant);
  EXPECT_EQ(bank.AuditRows(), static_cast<uint32_t>(tally.Commits.load()));
}

const TBankLoad cBankLoads[] = {
    {"PlainStart", TzvBankPattern::bpPlain, 8, 25},
    {"StartWithCursors", TzvBankPattern::bpStartWith, 8, 25},
};

INSTANTIATE_TEST_SUITE_P(Patterns, BankTransferTest, ::testing::ValuesIn(cBankLoads),
                         [](const ::testing::TestParamInfo<TBankLoad>& aInfo) { return std::string(aInfo.param.Name); });

// ---- a full disk ---------------------------------------------------------------------------------------------------

// The exception hook of a server process, writing into the test's folder, and the file faults cleared on every path.
class TzvBankHookAndFaults {
public:
  explicit TzvBankHookAndFaults(const std::string& aFolder) {
    zvFatalExceptionFlag = false;
    fWasActive = zvExceptionHook() != nullptr;
    TzvExceptionHookOptions options;
    options.InstallFaultHandlers = false;
    options.UseSystemNames = false;
    options.Names = {zvUtf8ToString(aFolder), u"zvServer", u"", u""};
    zvStartExceptionHook(options);
  }
  ~TzvBankHookAndFaults() {
    zvplFileFaults().Clear();
    if (!fWasActive) zvStopExceptionHook();
    zvFatalExceptionFlag = false;
  }

private:
  bool fWasActive = false;
};

TEST(BankTransferDiskFullTest, FailedJournalWritesFailOnlyTheirCommitsAndCommitsResumeOnceSpaceIsBack) {
  const uint64_t seed = BankRunSeed("DiskFull");
  TzvTestTempFolder folder("zvsrBankFull");
  TzvTestTempFolder logFolder("zvsrBankFullLog");
  TzvBankHookAndFaults hook(logFolder.Path());
  constexpr int cClients = 4;
  std::atomic<int32_t> auditIds{1};
  int committed = 0;
  {
    TzvBankTransfers bank(folder.Path(), cBankAccounts, true);
    std::vector<std::unique_ptr<TzvBankClient>> clients;
    for (int i = 0; i < cClients + 1; ++i)
      clients.push_back(bank.NewClient(cBankCallTimeout));
    std::vector<std::mt19937_64> randoms;
    for (int i = 0; i < cClients; ++i)
      randoms.emplace_back(seed + static_cast<uint64_t>(i));

    // Commits before the disk fills.
    TBankTally before;
    BankRunThreads(cClients, seed, [&](int aIndex) {
      for (int step = 0; step < 5; ++step)
        BankTransferWithRetries(*clients[aIndex], randoms[aIndex], auditIds, TzvBankPattern::bpPlain, before);
    });
    BankExpectNoFailures(before, seed);
    ASSERT_EQ(before.Commits.load(), cClients * 5);

    // The disk is full for the journal: every commit meets it; reads, snapshots and log-ins go on beside them.
    zvplFileFaults().WriteError = ENOSPC;
    zvplFileFaults().FailWritesTo = ".n$2";
    std::atomic<int> refused{0};
    TBankTally full;
    BankRunThreads(cClients + 1, seed, [&](int aIndex) {
      TzvBankClient& client = *clients[aIndex];
      if (aIndex == cClients) {
        for (int step = 0; step < 6; ++step) {
          BankCheckedRead(client, step % 2 == 1, full);
          // The session open of a log-in (the step that refuses every log-in while the fatal flag is set).
          TzvAbstractSession* session = nullptr;
          const TzvResult r =
              bank.Road().Engine()->seSessionOpenPrim(session, u"bank", u"", u"localhost", cBankCallTimeout, 47500);
          if (r != 0 || session == nullptr) full.Fail("a log-in answered " + std::to_string(r));
          if (session != nullptr) session->Free();
        }
        return;
      }
      for (int step = 0; step < 3; ++step) {
        const auto from = static_cast<int32_t>(1 + aIndex);
        const TzvResult r = client.Transfer(from, from + cClients, 5, auditIds.fetch_add(1), TzvBankPattern::bpPlain);
        const std::string message = BankLastMessage();
        if (r == zvrcDeadlock || r == zvrcLockTimeout) continue;
        if (r != zvrcWriteFailure || client.LastCall() != "commit") {
          full.Fail("a commit on a full disk answered " + std::to_string(r) + " at \"" + client.LastCall() + "\": " +
                    message);
          continue;
        }
        ++refused;
        if (message.find("No space left on device") == std::string::npos)
          full.Fail("the refused commit does not say why: " + message);
        // The server's throw interposer hands every thrown exception to the hook; this test program has none, so
        // the refused commit's exception is handed over here as the interposer would.
        TzvExceptionObjectFacts facts;
        facts.ClassName = u"Ezv1xJournalEngineException";
        facts.HasMessage = true;
        facts.Message = zvUtf8ToString(message);
        facts.HasErrorCode = true;
        facts.ErrorCode = r;
        if (TzvExceptionHook* active = zvExceptionHook()) active->LogFacts(&facts, nullptr, 0);
      }
    });
    BankExpectNoFailures(full, seed);
    EXPECT_GT(refused.load(), 0);
    EXPECT_FALSE(zvFatalExceptionFlag.load()) << "a full disk is not a fatal state of the process";
    {
      // Still on the full disk: a log-in, a committed read and a snapshot are served.
      TzvAbstractSession* session = nullptr;
      EXPECT_EQ(
          bank.Road().Engine()->seSessionOpenPrim(session, u"bank", u"", u"localhost", cBankCallTimeout, 47500), 0);
      if (session != nullptr) session->Free();
      TBankTally reads;
      BankCheckedRead(*clients[cClients], false, reads);
      BankCheckedRead(*clients[cClients], true, reads);
      BankExpectNoFailures(reads, seed);
      EXPECT_EQ(reads.Reads.load(), 2);
    }
    {
      int64_t sum = 0;
      int32_t auditRows = 0;
      EXPECT_EQ(clients[cClients]->ReadSum(false, sum, &auditRows), 0);
      EXPECT_EQ(sum, cBankInvariant);
      EXPECT_EQ(auditRows, before.Commits.load()) << "the refused commits left nothing";
    }

    // Space is back: commits succeed again without a restart.
    zvplFileFaults().Clear();
    TBankTally after;
    BankRunThreads(cClients, seed, [&](int aIndex) {
      for (int step = 0; step < 5; ++step)
        BankTransferWithRetries(*clients[aIndex], randoms[aIndex], auditIds, TzvBankPattern::bpPlain, after);
    });
    BankExpectNoFailures(after, seed);
    EXPECT_EQ(after.Commits.load(), cClients * 5);
    committed = before.Commits.load() + after.Commits.load();
    clients.clear();
    EXPECT_EQ(bank.CommittedSum(), cBankInvariant);
    EXPECT_EQ(bank.AuditRows(), static_cast<uint32_t>(committed));
  }
  // The folder opened again holds exactly the committed transfers.
  TzvStorageRoad road(folder.Path());
  road.OpenTable(u"Audit");
  EXPECT_EQ(road.RecordCount(), static_cast<uint32_t>(committed));
  road.CloseTable();
  road.OpenTable(u"Accounts");
  int64_t sum = 0;
  road.Scan(TzvRoadIndex::riById, true, [&](const TzvRoadRow& aRow, TzvRefNr) {
    sum += aRow.Amount;
    return true;
  });
  EXPECT_EQ(sum, cBankInvariant);
}

} // namespace
