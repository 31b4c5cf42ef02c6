// A session failed from another thread (the connection's failure, a log-out on another connection) while one of its
// requests is served and stands between two engine calls, so that the session lock is free at that moment. The
// failure's cleanup frees the session's databases and cursors; the request still holds the cursor it looked up, so
// the cleanup must wait for the request's end. The failure is made to land at the request's next entry of the
// session lock, through the request-failed byte's hook that each first entry asks before taking the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "zvchProtocolFixture.h"
#include "zvsdDatabase.h"
#include "zvsdEngineHooks.h"

namespace {

// The action run once, on the thread of the next first entry of any session lock after it is armed.
std::atomic<bool> gArmed{false};
std::function<void()> gAtEntry;
TzvGetFailedFlagProc gSavedHook = nullptr;

bool* zvTestFailedFlagHook() {
  if (gArmed.exchange(false)) gAtEntry();
  return gSavedHook();
}

// Runs aWork on another thread and waits for it at most aDeadline; false when it did not end by then (the thread is
// then waited for without a deadline, for the process must not end under it).
bool RunElsewhere(const std::function<void()>& aWork, std::chrono::milliseconds aDeadline) {
  std::packaged_task<void()> task(aWork);
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  const bool inTime = done.wait_for(aDeadline) == std::future_status::ready;
  worker.join();
  return inTime;
}

} // namespace

class zvchSessionFailureTest : public TzvProtocolFixture {
protected:
  void SetUp() override {
    TzvProtocolFixture::SetUp();
    Db = OpenDatabase();
    ASSERT_NE(0u, Db);
    TzvAbstractCursor* cursor = OpenCursor(Db, u"Orders", 0, true);
    ASSERT_NE(nullptr, cursor);
    CursorID = cursor->RemoteID();
    RecordLength = cursor->RecordLength();
    for (int32_t id : {1, 2, 3}) {
      std::vector<uint8_t> r(RecordLength + 4, 0);
      cursor->RecordBufferClear(r.data());
      cursor->SetFieldAsVariantSelf(r.data(), 0, TzvVariant(id));
      ASSERT_EQ(0, cursor->RecordInsert(TzvLockType::zvltNoLock, r.data(), nullptr));
    }
    ASSERT_EQ(0, cursor->SetToBegin());
    gSavedHook = zvGetFailedFlagHook;
    zvGetFailedFlagHook = &zvTestFailedFlagHook;
  }

  void TearDown() override {
    gArmed = false;
    if (gSavedHook != nullptr) zvGetFailedFlagHook = gSavedHook;
    gSavedHook = nullptr;
    gAtEntry = nullptr;
    TzvProtocolFixture::TearDown();
  }

  // 802: the next record with its whole length.
  TzvProtocolReply ReadNext() {
    std::vector<uint8_t> b(9, 0);
    zvWriteUInt32LE(b.data(), CursorID);
    zvWriteUInt16LE(b.data() + 5, static_cast<uint16_t>(RecordLength));
    return Send(zvnmCursorRecordGetNext, b);
  }

  // Whether the session's database is still there (the failure's cleanup frees it).
  bool DatabaseLives() {
    TzvAbstractDatabase* db = nullptr;
    return TzvAbstractServerObject::LookupByID(SessionID, Db, db) == 0;
  }

  TzvBaseID Db = 0;
  TzvBaseID CursorID = 0;
  uint32_t RecordLength = 0;
};

// The connection of the session fails (the transport reports it) while a read has looked up its cursor and is about
// to take the session lock. The read is refused, the cursor it holds stays alive until its end, and the session's
// objects are freed once it has ended.
TEST_F(zvchSessionFailureTest, AFailureBetweenARequestsEngineCallsWaitsForTheRequestsEnd) {
  ASSERT_EQ(0u, ReadNext().Code);
  bool failedInTime = false;
  bool databaseAfterFailure = false;
  gAtEntry = [&] {
    failedInTime = RunElsewhere([&] { Handler->bchSessionFailed(nullptr, SessionID); }, std::chrono::seconds(20));
    databaseAfterFailure = DatabaseLives();
  };
  gArmed = true;
  const TzvProtocolReply r = ReadNext();
  EXPECT_FALSE(gArmed.load()) << "the read took no session lock";
  EXPECT_TRUE(failedInTime);
  EXPECT_TRUE(databaseAfterFailure) << "the failure freed the request's objects under it";
  EXPECT_EQ(1, r.Calls);
  EXPECT_NE(0u, r.Code);
  // The request has ended: the cleanup has run.
  EXPECT_FALSE(DatabaseLives());
  EXPECT_NE(0u, ReadNext().Code);
}

// The client logs out on another connection at that moment. The log-out waits for the request's end (it frees the
// session, which needs its objects cleaned up first) and then goes through.
TEST_F(zvchSessionFailureTest, ALogOutBetweenARequestsEngineCallsGoesThroughAfterTheRequest) {
  std::future<TzvResult> logOut;
  gAtEntry = [&] {
    logOut = std::async(std::launch::async, [&] { return Client->TerminateConnection(0, SessionID, 0); });
    // Long enough for the log-out to fail the session and reach its wait for the cleanup.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  gArmed = true;
  const TzvProtocolReply r = ReadNext();
  EXPECT_FALSE(gArmed.load()) << "the read took no session lock";
  EXPECT_EQ(1, r.Calls);
  ASSERT_TRUE(logOut.valid());
  ASSERT_EQ(std::future_status::ready, logOut.wait_for(std::chrono::seconds(20))) << "the log-out hangs";
  EXPECT_EQ(0, logOut.get());
  TzvAbstractSession* session = nullptr;
  EXPECT_NE(0, TzvAbstractSession::LookupByID(SessionID, session));
}

// Without a request in flight the failing thread cleans up at once, and a request that comes later is refused.
TEST_F(zvchSessionFailureTest, AFailureWithoutARequestInFlightCleansUpAtOnce) {
  ASSERT_EQ(0u, ReadNext().Code);
  Handler->bchSessionFailed(nullptr, SessionID);
  EXPECT_FALSE(DatabaseLives());
  const TzvProtocolReply r = ReadNext();
  EXPECT_EQ(1, r.Calls);
  EXPECT_NE(0u, r.Code);
}

// The server stops while a read has looked up its cursor and is about to take the session lock. The stop frees the
// session, whose cleanup waits for the read's end; the read is refused and ends, the cleanup runs on its thread, and
// the stop goes on at once rather than after the cleanup's 60 s bound, nothing of the session used after it went.
TEST_F(zvchSessionFailureTest, AStopBetweenARequestsEngineCallsEndsWithTheRequest) {
  ASSERT_EQ(0u, ReadNext().Code);
  std::future<void> stop;
  gAtEntry = [&] {
    stop = std::async(std::launch::async, [&] { Engine->SetActive(false); });
    // Long enough for the stop to fail the session and reach its wait for the cleanup.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  gArmed = true;
  const auto started = std::chrono::steady_clock::now();
  (void)ReadNext(); // its reply may not come back: the stop ends the handler too
  EXPECT_FALSE(gArmed.load()) << "the read took no session lock";
  ASSERT_TRUE(stop.valid());
  const bool inTime = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "the stop waits for the session's cleanup";
  if (!inTime) stop.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(DatabaseLives());
}
