// Lock waits of a cursor end by the time-out of its database: a cursor opened with a long time-out of its own on a
// database opened with a short one gives up a record lock or table lock held by another session after the database's
// time-out, as a content-lock wait of a database call does, and a database time-out set later counts as well.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "zvBankTransfers.h"
#include "zvTestTempFolder.h"
#include "zvllConst.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrServerSession.h"
#include "zvsrServerTableCursor.h"

namespace {

constexpr uint32_t cLockWaitLong = 20000;

// A session with a database opened with aDatabaseTimeout and a cursor on "Accounts" opened with cLockWaitLong.
struct TzvLockWaiter {
  TzvServerSession* Session = nullptr;
  TzvAbstractDatabase* Database = nullptr;
  TzvAbstractCursor* Cursor = nullptr;

  TzvLockWaiter(TzvBankTransfers& aBank, const std::string& aFolder, uint32_t aDatabaseTimeout) {
    Session = zvCreateServerObject<TzvServerSession>(aBank.Road().Engine(), cLockWaitLong, TzvString(u"waiter"), TzvString(),
                                                     TzvString(u"localhost"), 47500);
    EXPECT_EQ(0, Session->DatabaseOpen(Database, u"Path", zvUtf8ToString(aFolder), nullptr,
                                       TzvOpenMode::omReadWrite, TzvShareMode::smShared, aDatabaseTimeout));
    EXPECT_EQ(0, Database->CursorOpen(Cursor, u"Accounts", TzvString(), TzvOpenMode::omReadWrite,
                                      TzvShareMode::smShared, cLockWaitLong, u"ByID", -1, false, {}, 0, nullptr));
  }
  ~TzvLockWaiter() {
    if (Cursor != nullptr) Cursor->Free();
    Session->Free();
  }
};

// Runs aCall and answers its result and how long it took.
template <class F> std::pair<TzvResult, int64_t> LockWaitTimed(F&& aCall) {
  const auto start = std::chrono::steady_clock::now();
  const TzvResult r = aCall();
  const auto took = std::chrono::steady_clock::now() - start;
  return {r, std::chrono::duration_cast<std::chrono::milliseconds>(took).count()};
}

TEST(LockWaitTimeoutTest, RecordAndTableLockWaitsEndByTheDatabasesTimeout) {
  TzvTestTempFolder folder("zvsrLockWait");
  TzvBankTransfers bank(folder.Path(), 4);
  TzvStorageRoad& road = bank.Road();
  std::unique_ptr<uint8_t[]> key(new uint8_t[4096]), row(new uint8_t[4096]);
  road.RowToRecord({1, u"", 0}, key.get());

  // The holder keeps the record lock of account 1 (a locked read outside transactions keeps it).
  TzvLockWaiter holder(bank, folder.Path(), cLockWaitLong);
  ASSERT_EQ(0, holder.Cursor->RecordGetForKey(0, 0, false, key.get(), row.get(), true, true));
  ASSERT_EQ(0, holder.Cursor->RecordGet(TzvLockType::zvltWriteLock, row.get()));

  TzvLockWaiter waiter(bank, folder.Path(), 300);
  ASSERT_EQ(0, waiter.Cursor->RecordGetForKey(0, 0, false, key.get(), row.get(), true, true));
  auto [code, took] = LockWaitTimed([&] { return waiter.Cursor->RecordGet(TzvLockType::zvltWriteLock, row.get()); });
  EXPECT_EQ(code, zvrcRecordLocked);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000) << "the wait followed the cursor's own time-out";

  // A time-out set on the database later bounds the next wait.
  waiter.Database->SetTimeout(600);
  std::tie(code, took) = LockWaitTimed([&] { return waiter.Cursor->RecordGet(TzvLockType::zvltWriteLock, row.get()); });
  EXPECT_EQ(code, zvrcRecordLocked);
  EXPECT_GE(took, 550);
  EXPECT_LT(took, 5000);

  // A table lock waits the same way.
  ASSERT_EQ(0, holder.Cursor->RecordLockRelease(true, false));
  ASSERT_EQ(0, holder.Cursor->TableLockAcquire(TzvLockType::zvltWriteLock));
  waiter.Database->SetTimeout(300);
  std::tie(code, took) = LockWaitTimed([&] { return waiter.Cursor->TableLockAcquire(TzvLockType::zvltWriteLock); });
  EXPECT_EQ(code, zvrcFileLocked);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
}

// Every call that can wait arms its deadline from its cursor's time-out and the clock at its own start. A waiter that
// paused after an earlier call (which armed a deadline of its own) still waits its cursor's whole time-out for a
// record lock (read in place, or stepped onto after placing the cursor, which arms nothing) and a table lock another
// session holds (its database's time-out is the long one here): never less than the time-out less the shortest wait
// (5 ms) and the tick's truncation, and not without end.
TEST(LockWaitTimeoutTest, EachCallWaitsItsWholeTimeoutCountedFromItsOwnStart) {
  TzvTestTempFolder folder("zvsrLockWaitStart");
  TzvBankTransfers bank(folder.Path(), 4);
  std::unique_ptr<uint8_t[]> key(new uint8_t[4096]), row(new uint8_t[4096]);
  bank.Road().RowToRecord({1, u"", 0}, key.get());

  TzvLockWaiter holder(bank, folder.Path(), cLockWaitLong);
  ASSERT_EQ(0, holder.Cursor->RecordGetForKey(0, 0, false, key.get(), row.get(), true, true));
  ASSERT_EQ(0, holder.Cursor->RecordGet(TzvLockType::zvltWriteLock, row.get()));
  TzvLockWaiter waiter(bank, folder.Path(), cLockWaitLong);
  ASSERT_EQ(0, waiter.Cursor->RecordGetForKey(0, 0, false, key.get(), row.get(), true, true));

  const struct {
    uint32_t Timeout;
    int32_t PauseMs; // between the waiter's previous call and the waiting one
  } cases[] = {{200, 0}, {200, 350}, {450, 120}};
  auto checkWaits = [&](const char* aWhat, TzvResult aCode, auto&& aWait) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(aWhat) + " " + std::to_string(c.Timeout) + " ms after " + std::to_string(c.PauseMs));
      waiter.Cursor->SetTimeout(c.Timeout);
      // A call of its own, whose deadline the waiting call must not take over.
      uint32_t count = 0;
      ASSERT_EQ(0, waiter.Cursor->GetRecordCount(count, true));
      std::this_thread::sleep_for(std::chrono::milliseconds(c.PauseMs));
      auto [code, took] = LockWaitTimed(aWait);
      EXPECT_EQ(code, aCode);
      EXPECT_GE(took, static_cast<int64_t>(c.Timeout) - 7);
      EXPECT_LT(took, static_cast<int64_t>(c.Timeout) + 5000);
    }
  };
  checkWaits("record lock", zvrcRecordLocked,
             [&] { return waiter.Cursor->RecordGet(TzvLockType::zvltWriteLock, row.get()); });
  // A step onto the locked record after placing the cursor (a call that arms no deadline of its own).
  checkWaits("record lock of a step", zvrcRecordLocked, [&] {
    const TzvResult placed = waiter.Cursor->SetToBegin();
    return placed != 0 ? placed : waiter.Cursor->RecordGetNext(TzvLockType::zvltWriteLock, row.get());
  });

  ASSERT_EQ(0, holder.Cursor->RecordLockRelease(true, false));
  ASSERT_EQ(0, holder.Cursor->TableLockAcquire(TzvLockType::zvltWriteLock));
  checkWaits("table lock", zvrcFileLocked, [&] { return waiter.Cursor->TableLockAcquire(TzvLockType::zvltWriteLock); });
}

// A session failed from another thread (a cancellation, a permanent failure as at a log-out or the server's stop)
// while its call waits for a record lock, a table lock or its transaction's hold on a table, all held by another
// session: the wait ends at once with the session's answer (15461 "Processing cancelled") instead of waiting out the
// cursor's 20 s time-out.
TEST(LockWaitTimeoutTest, AWaitEndsWhenItsSessionFails) {
  TzvTestTempFolder folder("zvsrLockWaitFailed");
  TzvBankTransfers bank(folder.Path(), 4);
  std::unique_ptr<uint8_t[]> key(new uint8_t[4096]), row(new uint8_t[4096]);
  bank.Road().RowToRecord({1, u"", 0}, key.get());

  enum class TWait { RecordLock, TableLock, TransactionTable };
  const struct {
    const char* Name;
    TWait Wait;
  } waits[] = {{"record lock", TWait::RecordLock},
               {"table lock", TWait::TableLock},
               {"transaction's table", TWait::TransactionTable}};
  for (const auto& w : waits) {
    for (const bool permanent : {false, true}) {
      SCOPED_TRACE(std::string(w.Name) + (permanent ? ", permanent failure" : ", cancellation"));
      TzvLockWaiter holder(bank, folder.Path(), cLockWaitLong);
      TzvLockWaiter waiter(bank, folder.Path(), cLockWaitLong);
      std::function<TzvResult()> wait;
      switch (w.Wait) {
        case TWait::RecordLock:
          ASSERT_EQ(0, holder.Cursor->RecordGetForKey(0, 0, false, key.get(), row.get(), true, true));
          ASSERT_EQ(0, holder.Cursor->RecordGet(TzvLockType::zvltWriteLock, row.get()));
          ASSERT_EQ(0, waiter.Cursor->RecordGetForKey(0, 0, false, key.get(), row.get(), true, true));
          wait = [&] { return waiter.Cursor->RecordGet(TzvLockType::zvltWriteLock, row.get()); };
          break;
        case TWait::TableLock:
          ASSERT_EQ(0, holder.Cursor->TableLockAcquire(TzvLockType::zvltWriteLock));
          wait = [&] { return waiter.Cursor->TableLockAcquire(TzvLockType::zvltWriteLock); };
          break;
        case TWait::TransactionTable:
          ASSERT_EQ(0, holder.Database->TransactionStartWith(false, false, {holder.Cursor}));
          wait = [&] { return waiter.Database->TransactionStartWith(false, false, {waiter.Cursor}); };
          break;
      }
      std::future<std::pair<TzvResult, int64_t>> waiting =
          std::async(std::launch::async, [&] { return LockWaitTimed(wait); });
      // Long enough for the call to reach its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(0))) << "the call did not wait";
      waiter.Session->Failed(permanent);
      const bool ended = waiting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      const auto [code, took] = waiting.get();
      EXPECT_TRUE(ended) << "the wait went on for " << took << " ms";
      EXPECT_EQ(zvrcTimeout, code);
      // A permanent failure's cleanup has freed the waiter's database and cursor.
      if (permanent) waiter.Cursor = nullptr;
    }
  }
}

} // namespace
