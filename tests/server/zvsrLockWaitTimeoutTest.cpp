// Lock waits of a cursor end by the time-out of its database: a cursor opened with a long time-out of its own on a
// database opened with a short one gives up a record lock or table lock held by another session after the database's
// time-out, as a content-lock wait of a database call does, and a database time-out set later counts as well.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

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

} // namespace
