/*
 * These tests exercise indexed lists of typed values and the SQL execution context against fixed
 * expectations. The list tests tell an index out of range from an entry never set, and check which
 * parts of an entry each setter replaces. The context tests drive a stack of execution scopes
 * through nested loops, then define locals from declarations and read them back by name. A fixed
 * start time feeds the date and time defaults, so their values can be worked out in advance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "zvsdLocaleDescriptor.h"
#include "zvsqlContext.h"
#include "zvsqlParmDef.h"
#include "zvsqlTestNodes.h"
#include "zvsqlVariantList.h"

namespace {

using SqlFT = TzvFieldType;

// ---- value lists ----

TEST(SqlValueList, EntriesAndTheirParts) {
  // Two separate descriptors are needed because the locale checks below compare addresses, not
  // contents.
  TzvLocaleDescriptor us(nullptr), de(nullptr);
  us.SetLocale(1033);
  de.SetLocale(1031);

  TzvRef<IzvTypedVariantList> empty = CreateTypedVariantList(0);
  EXPECT_EQ(empty->GetCount(), 0);
  // Starting from 5 makes the clearing visible: a failed GetValue must leave v empty, not holding
  // the old number.
  TzvVariant v(int32_t(5));
  TzvLocaleDescriptor* locale = &us;
  EXPECT_EQ(empty->GetValue(0, v), zvSqlListError);
  EXPECT_TRUE(v.IsEmpty()) << "cleared first";
  EXPECT_EQ(empty->GetValue(0, locale, v), zvSqlListError);
  EXPECT_EQ(empty->GetValuePtr(0), nullptr);
  // Both GetValue forms and GetValuePtr report a bad index through their result, while these calls
  // raise ERangeError instead.
  for (auto call : std::vector<std::function<void()>>{
           [&] { empty->SetValue(0, TzvVariant(1.0)); }, [&] { empty->GetLocale(0); }, [&] { empty->GetType(0); },
           [&] { empty->SetValueOnly(0, TzvVariant(1.0)); }, [&] { empty->GetValueFast(0); },
           [&] { empty->SetValue(0, TzvVariant(1.0), nullptr, SqlFT::zvtDouble, 8); }})
    EXPECT_NE(zvSqlRaised(call).find(u"ERangeError"), TzvString::npos);

  TzvRef<IzvTypedVariantList> list = CreateTypedVariantList(3);
  EXPECT_EQ(list->GetCount(), 3);
  // Index 1 is in range but was never set. The short overload calls that an error, whereas the one
  // with a locale succeeds and yields Null with no locale.
  EXPECT_EQ(list->GetValue(1, v), zvSqlListError) << "unset";
  EXPECT_EQ(list->GetValue(1, locale, v), zvSqlListOk);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(locale, nullptr);
  EXPECT_EQ(list->GetValuePtr(1), nullptr);
  EXPECT_EQ(list->GetValue(3, locale, v), zvSqlListError);
  EXPECT_EQ(list->GetValue(-1, v), zvSqlListError);
  EXPECT_EQ(list->GetValuePtr(-1), nullptr);
  // An unset entry in range gives an assertion failure, not the range error seen on the empty
  // list.
  EXPECT_NE(zvSqlRaised([&] { list->GetLocale(1); }).find(u"EAssertionFailed"), TzvString::npos);
  EXPECT_NE(zvSqlRaised([&] { list->SetValueOnly(1, TzvVariant(1.0)); }).find(u"EAssertionFailed"), TzvString::npos);

  list->SetValue(0, TzvVariant(u"w"), &us);
  list->SetValue(0, TzvVariant(u"v"));
  EXPECT_EQ(list->GetLocale(0), &us) << "SetValue(i, v) keeps the locale";
  EXPECT_EQ(list->GetValue(0, v), zvSqlListOk);
  EXPECT_EQ(v, TzvVariant(u"v"));

  list->SetValue(2, TzvVariant(int64_t(4)), &de, SqlFT::zvtInt64, 8);
  // Only the 4 becomes 9; the type, the locale and the size of 8 given by the full SetValue must
  // survive.
  list->SetValueOnly(2, TzvVariant(int64_t(9)));
  EXPECT_EQ(list->GetType(2), SqlFT::zvtInt64);
  EXPECT_EQ(list->GetLocale(2), &de);
  EXPECT_EQ(list->GetValuePtr(2)->ValueSize, 8);
  EXPECT_EQ(list->GetValueFast(2), TzvVariant(int64_t(9)));
  EXPECT_EQ(list->GetValue(2, locale, v), zvSqlListOk);
  EXPECT_EQ(locale, &de);
  // Entry 0 was only ever set without a type, so it still shows the type a new entry starts with.
  EXPECT_EQ(list->GetValuePtr(0)->ValueType, SqlFT::zvtBoolean) << "a fresh entry";

  TzvRef<IzvVariantList> plain = CreateVariantList(1);
  plain->SetValue(0, TzvVariant(1.5), &us);
  // The second reference must keep the list alive after the first is dropped.
  TzvRef<IzvVariantList> second = plain;
  plain.Reset();
  EXPECT_EQ(second->GetValueFast(0), TzvVariant(1.5)) << "alive while referenced";
}

// ---- context ----

TEST(SqlContext, CountersAreUniqueAcrossThreads) {
  std::vector<int32_t> ids, generations;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // Each thread gathers its numbers privately and takes the mutex once at the end, so the
      // mutex does not serialise the counter calls under test.
      std::vector<int32_t> myIds, myGens;
      for (int i = 0; i < 200; ++i) {
        TzvSqlContext c(nullptr, 0, nullptr);
        myIds.push_back(c.ContextID());
        c.IncGeneration();
        myGens.push_back(c.Generation());
        c.IncGeneration();
        myGens.push_back(c.Generation());
      }
      std::lock_guard<std::mutex> g(m);
      ids.insert(ids.end(), myIds.begin(), myIds.end());
      generations.insert(generations.end(), myGens.begin(), myGens.end());
    });
  for (std::thread& t : threads)
    t.join();
  // A set drops duplicates, so equal sizes prove uniqueness: 8 threads with 200 contexts give 1600
  // ids, and two steps per context give 3200 generations.
  EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::set<int32_t>(generations.begin(), generations.end()).size(), generations.size());
}

TEST(SqlContext, BreakContinueReturn) {
  TzvSqlContext c(nullptr, 0, nullptr);
  // With no scope on the stack there is no position to read and nothing to pop; both are assertion
  // failures.
  EXPECT_NE(zvSqlRaised([&] { c.PC(); }).find(u"EAssertionFailed"), TzvString::npos);
  EXPECT_NE(zvSqlRaised([&] { c.PopExecScope(); }).find(u"EAssertionFailed"), TzvString::npos);

  TzvSqlExecScope main(TzvSqlExecScopeType::estMainBlock), loop(TzvSqlExecScopeType::estLoop),
      block(TzvSqlExecScopeType::estBlock);
  // A new scope stands before its first step, so the first Next() moves it from -1 to 0.
  EXPECT_EQ(main.FPC, -1);
  c.PushExecScope(main);
  c.SetEndPC(3);
  EXPECT_TRUE(c.Next());
  EXPECT_EQ(c.PC(), 0);
  // Only the main block is on the stack here, so the search for a loop finds none.
  EXPECT_EQ(zvSqlRaised([&] { c.Break(); }), u"EzvInternalSQLException: BREAK may not appear outside loops");
  EXPECT_EQ(zvSqlRaised([&] { c.Continue(); }), u"EzvInternalSQLException: CONTINUE may not appear outside loops");
  EXPECT_EQ(zvSqlRaised([&] { block.Continue(); }), u"EzvInternalSQLException: Continue is not allowed here");

  auto enterLoop = [&] {
    // The scope objects are reused, so flags left by the previous round must be cleared first.
    // Afterwards the stack is main, loop, block, with loop and block at step 0 and ends of 2 and
    // 4; a later Done() therefore comes from the call under test, not from running out of steps.
    loop.Reset();
    block.Reset();
    c.PushExecScope(loop);
    c.SetEndPC(2);
    c.Next();
    c.PushExecScope(block);
    c.SetEndPC(4);
    c.Next();
  };
  // BREAK ends the block and the loop.
  enterLoop();
  c.Break();
  EXPECT_TRUE(block.FBreakCalled && block.Done());
  EXPECT_TRUE(loop.FBreakCalled && loop.Done());
  EXPECT_FALSE(main.FBreakCalled);
  // BreakCalled() answers for the innermost scope left, so each pop moves the question one level
  // out.
  c.PopExecScope();
  EXPECT_TRUE(c.BreakCalled()) << "the loop";
  c.PopExecScope();
  EXPECT_FALSE(c.BreakCalled()) << "the main block goes on";

  // CONTINUE ends the inner block; the loop runs its next pass.
  enterLoop();
  c.Continue();
  EXPECT_TRUE(block.FBreakCalled);
  EXPECT_FALSE(loop.FBreakCalled);
  // Done without the break flag is what separates CONTINUE from BREAK: this pass is over, but the
  // loop may start another.
  EXPECT_TRUE(loop.Done()) << "the pass ends";
  c.PopExecScope();
  c.PopExecScope();

  // RETURN ends every scope up to and including the main block.
  enterLoop();
  c.Return();
  // Unlike loop and block, main is not reset by enterLoop, so this round has to come last.
  EXPECT_TRUE(block.FBreakCalled && loop.FBreakCalled && main.FBreakCalled);
  c.PopExecScope();
  c.PopExecScope();
  EXPECT_TRUE(c.BreakCalled());
  const int32_t g = c.Generation();
  c.PopExecScope();
  EXPECT_NE(c.Generation(), g) << "a pop starts a generation";
  EXPECT_EQ(c.ExecScopesTail(), nullptr);
  EXPECT_EQ(zvSqlRaised([&] { c.Return(); }), u"EzvInternalSQLException: RETURN may not appear outside loops");
}

// A declaration whose default literal is the given value.
class TzvSqlTestParmDef : public TzvSqlParmDef {
public:
  // Only the dtLiteral declaration below passes a default. The others keep Null here, so a date or
  // GUID read back must come from the default type.
  TzvSqlTestParmDef(const TzvString& aName, TzvSqlDefaultType aType, TzvVariant aDefault = TzvVariant::Null())
      : TzvSqlParmDef(aName, nullptr, aType, TzvSqlParmMode::pmInOut, nullptr, {}, 0, {}, 0, 0, TzvFieldType::zvtInt32),
        fDefault(std::move(aDefault)) {}
  TzvVariant EvaluateDefault(TzvSqlContext*) override { return fDefault; }

private:
  TzvVariant fDefault;
};

TEST(SqlContext, Locals) {
  // The start has both a date and a time part, so the date, time and date-time defaults each give
  // a different value.
  const double start = zvEncodeDate(2024, 5, 6) + zvEncodeTime(13, 14, 15, 500);
  TzvSqlContext c(nullptr, start, nullptr);
  EXPECT_EQ(c.LookUpLocalIndex(u"x"), -1) << "no locals yet";
  EXPECT_TRUE(c.TryGetValue(u"x").IsNull());

  TzvSqlTestParmDef one(u"zeta", TzvSqlDefaultType::dtLiteral, TzvVariant(int32_t(1)));
  TzvSqlTestParmDef today(u"Alpha", TzvSqlDefaultType::dtDate);
  TzvSqlTestParmDef now(u"beta", TzvSqlDefaultType::dtDateTime);
  TzvSqlTestParmDef time(u"gamma", TzvSqlDefaultType::dtTime);
  TzvSqlTestParmDef guid(u"Id", TzvSqlDefaultType::dtNewGuid);
  TzvSqlTestParmDef user(u"who", TzvSqlDefaultType::dtCurrentUser);
  c.DefineLocals({{u"zeta", &one},
                  {u"Alpha", &today},
                  {u"beta", &now},
                  {u"gamma", &time},
                  {u"Id", &guid},
                  {u"who", &user},
                  {u"plain", nullptr}});
  // The two implicit names join the seven defined ones. Since $ sorts before letters they take
  // slots 0 and 1, which puts Alpha in slot 2.
  EXPECT_EQ(c.LocalNames(), (std::vector<TzvString>{u"$SQL$NO_HASH_JOIN", u"$SQL$NO_MERGE_JOIN", u"Alpha", u"beta",
                                                    u"gamma", u"Id", u"plain", u"who", u"zeta"}))
      << "sorted without regard to case; slots follow";
  EXPECT_EQ(c.LookUpLocalIndex(u"ALPHA"), 2);
  EXPECT_TRUE(c.GetValue(u"$sql$no_hash_join").IsNull()) << "implicit locals read Null";
  EXPECT_TRUE(c.GetValue(u"$SQL$NO_MERGE_JOIN").IsNull());
  EXPECT_EQ(c.GetValue(u"zeta"), TzvVariant(int32_t(1)));
  EXPECT_EQ(c.GetValue(u"alpha"), TzvVariant::Date(zvEncodeDate(2024, 5, 6))) << "the start time's date";
  EXPECT_EQ(c.GetValue(u"beta"), TzvVariant::Date(start));
  // Adding the date to the time in one double rounds off low bits of the time, so the part taken
  // back is compared with a tolerance.
  EXPECT_NEAR(c.GetValue(u"gamma").AsDouble(), zvEncodeTime(13, 14, 15, 500), 1e-9);
  // A GUID in braces has 32 hex digits, 4 hyphens and 2 braces, 38 characters in all.
  EXPECT_EQ(c.GetValue(u"id").AsOleStr().size(), 38u);
  EXPECT_TRUE(c.GetValue(u"who").IsNull());
  EXPECT_TRUE(c.GetValue(u"plain").IsNull());

  // The default applies the start time, not the moment it runs.
  c.SetValue(u"alpha", TzvVariant(int32_t(3)), nullptr);
  c.SetToDefault(u"Alpha");
  EXPECT_EQ(c.GetValue(u"alpha"), TzvVariant::Date(zvEncodeDate(2024, 5, 6)));

  TzvLocaleDescriptor us(nullptr);
  us.SetLocale(1033);
  c.SetValue(u"ZETA", TzvVariant(u"x"), &us);
  EXPECT_EQ(c.LookUpLocalLocaleDesc(u"zeta"), &us);
  TzvSqlParmDef* def = nullptr;
  ASSERT_NE(c.LookUpLocal(u"zeta", def), nullptr);
  EXPECT_EQ(def, &one);
  // An unknown name reads as Null through TryGetValue but raises through GetValue, so only the
  // latter tells a missing local from one holding Null.
  EXPECT_TRUE(c.TryGetValue(u"nope").IsNull());
  EXPECT_EQ(zvSqlRaised([&] { c.GetValue(u"nope"); }),
            u"EzvInternalSQLException: Error in TzvSqlContext.GetValue - local variable nope not found");
  EXPECT_EQ(zvSqlRaised([&] { c.SetValue(u"nope", TzvVariant(1.0), nullptr); }),
            u"EzvInternalSQLException: Error in TzvSqlContext.SetValue - local variable nope not found");
  EXPECT_EQ(zvSqlRaised([&] { c.SetToDefault(u"nope"); }),
            u"EzvInternalSQLException: Error in TzvSqlContext.SetValue - local variable nope not found");

  // Defaults of a construction and UpdateTime.
  EXPECT_EQ(c.FetchStatus, -1);
  EXPECT_TRUE(c.PadValues);
  EXPECT_FALSE(c.AllowNull);
  c.UpdateTime();
  // The clock is past the fixed 2024 start, so a greater value shows that UpdateTime replaced it.
  EXPECT_GT(c.StartDateTime(), start);
}

} // namespace
