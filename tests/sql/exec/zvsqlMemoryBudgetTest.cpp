// The statement memory budget on its own: the limit and its error, chunked accounts, the thread's current budget and
// accounts that outlive the budget they charged.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "zvllConst.h"
#include "zvsqlExceptions.h"
#include "zvsqlMemoryBudget.h"

namespace {

constexpr uint64_t cMB = 1024 * 1024;
constexpr uint64_t cChunk = TzvSqlMemoryAccount::cChunk;

// The code and text of what aCall raised (0 and "" when it returned).
template <class F> std::pair<TzvResult, TzvString> zvmbRaised(F&& aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return {e.ErrorCode(), e.ErrorString()};
  }
  return {0, {}};
}

} // namespace

TEST(SqlMemoryBudget, LimitRaisesTheOutOfMemoryErrorAndCountsNothingOfTheRefusedCharge) {
  const struct {
    uint64_t limit;
    const char16_t* named;
  } cases[] = {{cMB, u"limit of 1 MB"}, {1024 * cMB, u"limit of 1024 MB"}, {1000, u"limit of 1000 bytes"}};
  for (const auto& c : cases) {
    TzvSqlMemoryBudget budget(c.limit);
    budget.Charge(c.limit - 10);
    const auto [code, text] = zvmbRaised([&] { budget.Charge(11); });
    EXPECT_EQ(code, zvrcInsufficientMemory);
    EXPECT_NE(text.find(c.named), TzvString::npos) << zvStringToUtf8(text);
    EXPECT_NE(text.find(u"StatementMemoryLimit"), TzvString::npos);
    EXPECT_EQ(budget.Used(), c.limit - 10) << "the refused charge is not counted";
    budget.Charge(10);
    EXPECT_EQ(budget.Used(), c.limit);
    budget.Release(c.limit + 5);
    EXPECT_EQ(budget.Used(), 0u) << "never below 0";
    EXPECT_EQ(budget.Peak(), c.limit);
  }
  // A limit of 0 is no cap, and a negative setting counts as 0.
  TzvSqlMemoryBudget none(0);
  none.Charge(uint64_t(1) << 50);
  none.Charge(uint64_t(1) << 50);
  EXPECT_EQ(none.Used(), uint64_t(1) << 51);
  none.SetLimitMB(-5);
  EXPECT_EQ(none.Limit(), 0u);
  none.SetLimitMB(3);
  EXPECT_EQ(none.Limit(), 3 * cMB);
  // An overflowing sum is refused, not wrapped.
  TzvSqlMemoryBudget capped(cMB);
  capped.Charge(10);
  EXPECT_EQ(zvmbRaised([&] { capped.Charge(UINT64_MAX - 5); }).first, zvrcInsufficientMemory);
  EXPECT_EQ(capped.Used(), 10u);
}

TEST(SqlMemoryBudget, AccountsChargeTheCurrentBudgetInChunks) {
  TzvSqlMemoryBudget budget(cMB);
  EXPECT_EQ(TzvSqlMemoryBudget::Current(), nullptr);
  {
    TzvSqlMemoryBudgetScope scope(budget);
    EXPECT_TRUE(scope.Installed());
    EXPECT_EQ(TzvSqlMemoryBudget::Current(), &budget);
    TzvSqlMemoryAccount a, b;
    a.Charge(1);
    EXPECT_EQ(budget.Used(), cChunk);
    a.Charge(cChunk - 1);
    EXPECT_EQ(budget.Used(), cChunk) << "within the chunk the budget is not touched";
    a.Charge(1);
    EXPECT_EQ(budget.Used(), 2 * cChunk);
    b.Charge(10 * cChunk);
    EXPECT_EQ(budget.Used(), 12 * cChunk);
    // Over the limit: the account keeps what it held, the budget what it had.
    const uint64_t before = budget.Used();
    EXPECT_EQ(zvmbRaised([&] { b.Charge(cMB); }).first, zvrcInsufficientMemory);
    EXPECT_EQ(b.Held(), 10 * cChunk);
    EXPECT_EQ(budget.Used(), before);
    // Small releases keep the chunks; a large one gives the surplus back; ReleaseAll everything.
    b.Release(cChunk);
    EXPECT_EQ(budget.Used(), before);
    b.Release(8 * cChunk);
    EXPECT_EQ(budget.Used(), 2 * cChunk + cChunk);
    b.ReleaseAll();
    a.Release(cChunk + 1);
    EXPECT_EQ(a.Held(), 0u);
    a.ReleaseAll();
    EXPECT_EQ(budget.Used(), 0u);
    // An account gives back what it holds when it goes.
    {
      TzvSqlMemoryAccount c;
      c.Charge(300000);
    }
    EXPECT_EQ(budget.Used(), 0u);
    // A second scope on the same thread keeps the first budget.
    TzvSqlMemoryBudget inner(1);
    TzvSqlMemoryBudgetScope nested(inner);
    EXPECT_FALSE(nested.Installed());
    EXPECT_EQ(TzvSqlMemoryBudget::Current(), &budget);
  }
  EXPECT_EQ(TzvSqlMemoryBudget::Current(), nullptr);
  EXPECT_EQ(budget.Peak(), 12 * cChunk);
}

TEST(SqlMemoryBudget, AnAccountOutlivingItsBudgetChargesTheNextOneWithWhatItHolds) {
  TzvSqlMemoryAccount account;
  // Without a budget the bytes are only counted.
  account.Charge(5000);
  EXPECT_EQ(account.Held(), 5000u);
  auto first = std::make_unique<TzvSqlMemoryBudget>(cMB);
  {
    TzvSqlMemoryBudgetScope scope(*first);
    account.Charge(cChunk);
    EXPECT_EQ(first->Used(), 2 * cChunk) << "the held bytes join once a chunk boundary is passed";
  }
  first.reset(); // the account must never reach the freed budget
  account.Release(100);
  TzvSqlMemoryBudget second(cMB);
  {
    TzvSqlMemoryBudgetScope scope(second);
    account.Charge(2 * cChunk);
    EXPECT_EQ(second.Used(), 4 * cChunk) << "everything held counts against the new budget";
    // Another thread's budget is its own: its accounts never touch this one.
    std::thread other([] {
      EXPECT_EQ(TzvSqlMemoryBudget::Current(), nullptr);
      TzvSqlMemoryBudget own(cMB);
      TzvSqlMemoryBudgetScope otherScope(own);
      TzvSqlMemoryAccount a;
      a.Charge(cMB - cChunk);
      EXPECT_EQ(own.Used(), cMB - cChunk);
    });
    other.join();
    EXPECT_EQ(second.Used(), 4 * cChunk);
    account.ReleaseAll();
    EXPECT_EQ(second.Used(), 0u);
  }
}
