// The log-in throttle's counting: the limit per user and per address, the doubling delay measured from the last
// refusal, the window, the reset on success and the bound on its entries.
#include <gtest/gtest.h>

#include "zvllSysUtils.h"
#include "zvptLoginThrottle.h"

TEST(LoginThrottle, DelaysDoubleFromTheLimitPerUserAndPerAddress) {
  TzvLoginThrottle t;
  t.SetSettings({5, 60000, 500, 5000});
  uint64_t now = 1000000;
  for (int i = 0; i < 4; ++i) {
    t.Failed(u"Alice", u"10.0.0.1", now);
    EXPECT_EQ(0u, t.DelayFor(u"alice", u"10.0.0.1", now)) << i;
  }
  // The fifth refusal starts the delays; each further one doubles them up to the cap.
  const uint32_t expected[] = {500, 1000, 2000, 4000, 5000, 5000};
  for (uint32_t wait : expected) {
    t.Failed(u"ALICE", u"10.0.0.1", now);
    EXPECT_EQ(wait, t.DelayFor(u"alice", u"10.0.0.9", now)) << "the user's entry";
    EXPECT_EQ(wait, t.DelayFor(u"bob", u"10.0.0.1", now)) << "the address's entry";
    EXPECT_EQ(0u, t.DelayFor(u"bob", u"10.0.0.9", now));
    EXPECT_EQ(wait - 100, t.DelayFor(u"alice", u"10.0.0.1", now + 100)) << "counted from the last refusal";
    EXPECT_EQ(0u, t.DelayFor(u"alice", u"10.0.0.1", now + wait));
    now += wait;
  }
  // A success clears both entries.
  t.Succeeded(u"alice", u"10.0.0.1");
  EXPECT_EQ(0u, t.DelayFor(u"alice", u"10.0.0.1", now));
  EXPECT_EQ(0u, t.EntryCount());
}

TEST(LoginThrottle, RefusalsLeaveTheWindowAndExpiredEntriesArePruned) {
  TzvLoginThrottle t;
  t.SetSettings({3, 1000, 100, 400});
  for (int i = 0; i < 3; ++i)
    t.Failed(u"u", u"a", 10000 + i);
  EXPECT_EQ(100u - 0u, t.DelayFor(u"u", u"a", 10002));
  // A window later the refusals have left it: no delay, and the next refusal counts from one again.
  EXPECT_EQ(0u, t.DelayFor(u"u", u"a", 11002));
  t.Failed(u"u", u"a", 11002);
  EXPECT_EQ(0u, t.DelayFor(u"u", u"a", 11002));
  // Thousands of names tried once each: expired entries go when the maps grow, so the count stays bounded.
  for (int i = 0; i < 20000; ++i)
    t.Failed(u"name" + zvIntToDecStr(i), u"a" + zvIntToDecStr(i), 20000 + uint64_t(i) * 10);
  EXPECT_LT(t.EntryCount(), 2 * 4096u + 400);
  // A limit of 0 switches the throttle off.
  t.SetSettings({0, 1000, 100, 400});
  for (int i = 0; i < 10; ++i)
    t.Failed(u"x", u"y", 500000);
  EXPECT_EQ(0u, t.DelayFor(u"x", u"y", 500000));
}

TEST(LoginThrottle, TheHostOfARemoteAddressLeavesThePortOut) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"127.0.0.1:40123", u"127.0.0.1"}, {u"[::1]:443", u"::1"}, {u"::1", u"::1"}, {u"", u""}, {u"pipe", u"pipe"}};
  for (const auto& [in, host] : cases)
    EXPECT_EQ(TzvString(host), zvHostOfRemoteAddress(in)) << zvStringToUtf8(in);
}
