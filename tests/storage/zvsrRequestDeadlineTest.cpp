#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zvllConst.h"
#include "zvllSync.h"
#include "zvllTickCount.h"
#include "zvsdEngineHooks.h"
#include "zvsdTestRoot.h"
#include "zvsrFileHandling.h"
#include "zvsrRequestDeadline.h"
#include "zvsrTestDoubles.h"

namespace {

const TzvString cTimeoutText = u"The operation could not be completed in the allotted time.";

class RequestDeadlineTest : public ::testing::Test {
protected:
  void SetUp() override {
    zvRequestDeadline() = TzvRequestDeadline{};
    fPrevLayer = zvSetThreadPriorityLayer(&fLayer);
  }
  void TearDown() override {
    zvSetThreadPriorityLayer(fPrevLayer);
    zvRequestDeadline() = TzvRequestDeadline{};
  }

  static TzvRaisedInfo Check() {
    return zvRaisedBy([] { zvCheckRemainingTime(); });
  }

  TzvFakeTickCount fClock{5000000};
  TzvFakePriorityLayer fLayer;
  IzvThreadPriorityLayer* fPrevLayer = nullptr;
};

TEST_F(RequestDeadlineTest, ZeroAndAllBitsMeanNoLimit) {
  for (uint32_t timeout : {0u, 0xFFFFFFFFu}) {
    zvSetTimeout(50, false);
    zvSetTimeout(timeout, false);
    EXPECT_EQ(zvGetTimeout(), zvcNoDeadline) << timeout;
    fClock.Advance(100000000);
    EXPECT_EQ(Check().Code, 0) << timeout;
    EXPECT_EQ(zvGetRemainingTime(), 0) << timeout;
  }
}

TEST_F(RequestDeadlineTest, FewerThanTenMillisecondsLeftIsATimeout) {
  const struct {
    uint64_t Elapsed;
    TzvResult Code;
  } cases[] = {{0, 0}, {90, 0}, {91, zvrcTimeout}, {100, zvrcTimeout}, {5000, zvrcTimeout}};
  for (const auto& c : cases) {
    zvSetTimeout(100, false);
    fClock.Advance(c.Elapsed);
    const TzvRaisedInfo raised = Check();
    EXPECT_EQ(raised.Code, c.Code) << c.Elapsed;
    if (c.Code != 0) {
      EXPECT_NE(raised.Message.find(cTimeoutText), TzvString::npos);
    }
  }
}

TEST_F(RequestDeadlineTest, CancelledRequestRaisesEvenWithoutLimit) {
  zvSetTimeout(0, false);
  bool* failed = zvGetFailedFlag();
  // The session lock of another thread writes the byte this way.
  std::thread([failed] { std::atomic_ref<bool>(*failed).store(true); }).join();
  const TzvRaisedInfo raised = Check();
  EXPECT_EQ(raised.Code, zvrcTimeout);
  EXPECT_NE(raised.Message.find(u"Processing cancelled"), TzvString::npos);
  EXPECT_EQ(raised.Message.find(cTimeoutText), TzvString::npos);
  EXPECT_EQ(zvGetRemainingTime(), 1);
  *failed = false;
  EXPECT_EQ(Check().Code, 0);
}

TEST_F(RequestDeadlineTest, ThreadWithoutDeadlineTimesOutAtItsFirstCheck) {
  TzvRaisedInfo raised;
  int32_t remaining = -1;
  std::thread([&] {
    remaining = zvGetRemainingTime();
    raised = Check();
  }).join();
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(raised.Code, zvrcTimeout);
  EXPECT_NE(raised.Message.find(cTimeoutText), TzvString::npos);
}

TEST_F(RequestDeadlineTest, LockedDeadlineChangesOnlyWhenForced) {
  zvSetTimeout(1000, false);
  const int64_t first = zvGetTimeout();
  zvLockTimeout();
  zvLockTimeout();
  zvSetTimeout(5, false);
  EXPECT_EQ(zvGetTimeout(), first);
  zvUnlockTimeout();
  zvSetTimeout(0, false);
  EXPECT_EQ(zvGetTimeout(), first);
  zvSetTimeout(0, true);
  EXPECT_EQ(zvGetTimeout(), zvcNoDeadline);
  zvUnlockTimeout();
  zvSetTimeout(200, false);
  EXPECT_EQ(zvGetTimeout(), static_cast<int64_t>(5000000 + 200));
  EXPECT_THROW(zvUnlockTimeout(), EAssertionFailed);
  EXPECT_EQ(zvRequestDeadline().LockCount, 0);
}

TEST_F(RequestDeadlineTest, RemainingTimeIsClampedAtBothEnds) {
  const struct {
    uint32_t Timeout;
    uint64_t Elapsed;
    int32_t Remaining;
  } cases[] = {
      {1000, 0, 1000}, {1000, 998, 2}, {1000, 999, 0}, {1000, 1000, 0}, {1000, 4000, 0},
      {0xFFFFFFFEu, 0, 2147483647}, {0xFFFFFFFEu, 0xFFFFFFFEu - 2147483647u, 2147483647},
  };
  for (const auto& c : cases) {
    zvSetTimeout(c.Timeout, false);
    fClock.Advance(c.Elapsed);
    EXPECT_EQ(zvGetRemainingTime(), c.Remaining) << c.Timeout << " " << c.Elapsed;
  }
}

TEST_F(RequestDeadlineTest, BreathesAtMostOncePerSecond) {
  int32_t breaths = 0;
  zvBeginBreathCallback([&] { ++breaths; });
  zvSetTimeout(0, false);
  Check(); // the record starts with LastBreath 0, long ago
  EXPECT_EQ(breaths, 1);
  fClock.Advance(10);
  Check();
  EXPECT_EQ(breaths, 1);
  fClock.Advance(990); // exactly 1000 ms after the hand-over
  Check();
  EXPECT_EQ(breaths, 1);
  fClock.Advance(1);
  Check();
  EXPECT_EQ(breaths, 2);

  // A hand-over stamped in the future is pulled back, so the next one comes at most 1000 ms later.
  zvRequestDeadline().LastBreath = 5000000 + 1000000;
  Check();
  EXPECT_EQ(zvRequestDeadline().LastBreath, static_cast<int64_t>(5000000 + 1001));
  fClock.Advance(1001);
  Check();
  EXPECT_EQ(breaths, 3);
  zvEndBreathCallback();
}

TEST_F(RequestDeadlineTest, OutermostReductionAppliesAfterTheDelayAndRestores) {
  zvSetTimeout(0, false);
  fLayer.Current = 1;
  zvBeginPriorityReduction(100, -2);
  zvBeginPriorityReduction(10, -15); // nested: schedules nothing
  fClock.Advance(100);
  Check();
  EXPECT_TRUE(fLayer.Sets.empty()); // not due before the delay has passed
  fClock.Advance(1);
  Check();
  EXPECT_EQ(fLayer.Sets, (std::vector<int32_t>{-2}));
  Check();
  EXPECT_EQ(fLayer.Sets.size(), 1u);
  zvEndPriorityReduction();
  EXPECT_EQ(fLayer.Sets.size(), 1u); // only the outermost end restores
  zvEndPriorityReduction();
  EXPECT_EQ(fLayer.Sets, (std::vector<int32_t>{-2, 1}));
  EXPECT_EQ(zvRequestDeadline().ReductionNesting, 0);
}

TEST_F(RequestDeadlineTest, ReductionThatNeverAppliedRestoresNothing) {
  const struct {
    uint32_t Delay;
    bool EndBeforeDue;
  } cases[] = {{100, true}, {0, false}, {0xFFFFFFFFu, false}};
  for (const auto& c : cases) {
    fLayer.Sets.clear();
    zvSetTimeout(0, false);
    zvBeginPriorityReduction(c.Delay, -2);
    if (!c.EndBeforeDue) fClock.Advance(1000000);
    Check();
    zvEndPriorityReduction();
    EXPECT_TRUE(fLayer.Sets.empty()) << c.Delay;
  }
  // An end without a begin restores nothing either.
  zvEndPriorityReduction();
  EXPECT_TRUE(fLayer.Sets.empty());
}

TEST_F(RequestDeadlineTest, RemainingTimeAppliesADueReductionAndRefusedRestoreIsCounted) {
  zvSetTimeout(60000, false);
  zvBeginPriorityReduction(50, -2);
  fClock.Advance(51);
  EXPECT_EQ(zvGetRemainingTime(), 60000 - 51);
  EXPECT_EQ(fLayer.Sets, (std::vector<int32_t>{-2}));
  fLayer.Refuse = true;
  const int64_t failures = zvPriorityRestoreFailures();
  zvEndPriorityReduction();
  EXPECT_EQ(zvPriorityRestoreFailures(), failures + 1);
  EXPECT_EQ(zvRequestDeadline().SavedPriority, zvcNoSavedPriority);
}

TEST_F(RequestDeadlineTest, StorageStartFillsTheEngineHooksAndStopRestoresThem) {
  // The test environment has started the storage layer.
  EXPECT_EQ(zvSetTimeoutHook, &zvSetTimeout);
  EXPECT_EQ(zvLockTimeoutHook, &zvLockTimeout);
  EXPECT_EQ(zvUnlockTimeoutHook, &zvUnlockTimeout);
  EXPECT_EQ(zvGetFailedFlagHook(), zvGetFailedFlag());
  zvSetTimeoutHook(300, false);
  EXPECT_EQ(zvGetTimeout(), static_cast<int64_t>(5000000 + 300));

  zvStorageStop();
  EXPECT_EQ(zvSetTimeoutHook, &zvDefaultSetTimeout);
  EXPECT_EQ(zvLockTimeoutHook, &zvDefaultLockTimeout);
  EXPECT_EQ(zvUnlockTimeoutHook, &zvDefaultUnlockTimeout);
  EXPECT_EQ(zvGetFailedFlagHook, &zvDefaultGetFailedFlag);
  zvStorageStart();
  EXPECT_EQ(zvSetTimeoutHook, &zvSetTimeout);
}

// On the process's own clock (no fake source): a deadline is armed from a reading taken inside the call, so it lies
// between the readings just before and just after the call plus the time-out. A deadline armed from the coarse clock
// (which trails by a tick or more most of the time) or from a reading kept from an earlier call falls below the first.
// Each arm is checked at once: a fresh deadline of a second or more is never a time-out.
TEST(RequestDeadlineClockTest, ADeadlineIsArmedFromAFineReadingTakenInTheCall) {
  zvRequestDeadline() = TzvRequestDeadline{};
  int32_t early = 0, late = 0, timedOut = 0;
  for (int32_t i = 0; i < 3000; ++i) {
    const uint32_t timeout = i % 2 == 0 ? 1000u : 3600000u;
    const int64_t before = static_cast<int64_t>(zvGetTickCount64());
    zvSetTimeout(timeout, false);
    const int64_t after = static_cast<int64_t>(zvGetTickCount64());
    const int64_t deadline = zvGetTimeout();
    if (deadline < before + timeout) ++early;
    if (deadline > after + timeout) ++late;
    if (zvRaisedBy([] { zvCheckRemainingTime(); }).Code != 0) ++timedOut;
  }
  zvRequestDeadline() = TzvRequestDeadline{};
  EXPECT_EQ(early, 0);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(timedOut, 0);
}

// On the process's own clock: checks read a cheaper clock than the arm, which may trail it but is never ahead, so a
// check never finds a deadline passed while the fine clock still reads before it (less the margin). Each deadline
// is checked until it fires (bounded by the test's own deadline): the fine reading taken after the firing check lies
// at or past it.
TEST(RequestDeadlineClockTest, ACheckFindsADeadlinePassedOnlyOnceItHas) {
  zvRequestDeadline() = TzvRequestDeadline{};
  int32_t early = 0, fired = 0;
  for (int32_t i = 0; i < 40; ++i) {
    const uint32_t timeout = 11 + static_cast<uint32_t>(i % 7);
    zvSetTimeout(timeout, false);
    const int64_t deadline = zvGetTimeout();
    const int64_t giveUp = static_cast<int64_t>(zvGetTickCount64()) + 5000;
    while (static_cast<int64_t>(zvGetTickCount64()) < giveUp) {
      if (zvRaisedBy([] { zvCheckRemainingTime(); }).Code == 0) continue;
      const int64_t after = static_cast<int64_t>(zvGetTickCount64());
      if (after < deadline - zvcDeadlineMargin) ++early;
      ++fired;
      break;
    }
  }
  zvRequestDeadline() = TzvRequestDeadline{};
  EXPECT_EQ(early, 0);
  EXPECT_EQ(fired, 40);
}

} // namespace
