#include "zvsqlBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "zvsqlBlock.h"
#include "zvsqlTestNodes.h"
#include "zvTestOtherThread.h"

namespace {

using SqlFT = TzvFieldType;

// ---- ownership and statements ----

TEST(SqlNode, OwnerIsTheNearestStatement) {
  TzvSqlBlock script;
  auto* outer = new TzvSqlTestStatement(&script);
  script.AddStatement(outer);
  auto* expr = new TzvSqlTestExpr(outer);
  outer->Child = expr;
  auto* inner = new TzvSqlTestExpr(expr);
  expr->Child = inner;
  EXPECT_EQ(outer->Owner(), &script) << "a statement's parent statement";
  EXPECT_EQ(expr->Owner(), outer) << "the parent is a statement";
  EXPECT_EQ(inner->Owner(), outer) << "under an expression: the expression's owner";
  EXPECT_EQ(script.Owner(), nullptr);
  EXPECT_TRUE(script.IsParentTo(inner));
  EXPECT_FALSE(inner->IsParentTo(&script));
  EXPECT_FALSE(expr->IsParentTo(expr));

  // A parent without a statement above it cannot take children.
  TzvSqlTestExpr loose(nullptr);
  EXPECT_NE(zvSqlRaised([&] { TzvSqlTestExpr child(&loose); }).find(u"EAssertionFailed"), TzvString::npos);

  EXPECT_TRUE(TzvSqlNode::NodesIdentical(nullptr, nullptr));
  EXPECT_FALSE(TzvSqlNode::NodesIdentical(nullptr, inner));
  EXPECT_FALSE(TzvSqlNode::NodesIdentical(inner, nullptr));
  TzvSqlTestExpr same(outer);
  same.Text = inner->Text;
  EXPECT_TRUE(TzvSqlNode::NodesIdentical(inner, &same));
}

// A node list's item memory comes from the node arena while a scope is open, as the nodes' does, and lives as long as
// the list needs it: a list made before the scope that grows inside it, a list made inside it that grows after it,
// lists freed on another thread, before or after their items, in any order, and a list copied and cleared after the
// scope ended (the address sanitizer sees any read of memory given back).
TEST(SqlNode, NodeListsTakeTheirItemMemoryWhereTheNodesTakeTheirs) {
  auto* statement = new TzvSqlTestStatement(nullptr);
  auto* before = new TzvSqlNodeList(statement); // made outside the arena
  TzvSqlNodeList* inside = nullptr;
  TzvSqlNodeList* unowned = nullptr;
  {
    TzvSqlNodeArenaScope scope;
    inside = new TzvSqlNodeList(statement);
    unowned = new TzvSqlNodeList(statement);
    unowned->SetOwnsItems(false);
    for (int32_t i = 0; i < 300; ++i) {
      auto* item = new TzvSqlTestExpr(before);
      item->Text = zvIntToDecStr(i);
      before->Add(item);
      inside->Add(new TzvSqlTestExpr(inside));
      unowned->Add(item);
    }
  }
  for (int32_t i = 0; i < 40; ++i) inside->Add(new TzvSqlTestExpr(inside)); // grows from the memory manager
  auto* copy = static_cast<TzvSqlNodeList*>(before->Clone(statement));
  EXPECT_TRUE(copy->Equals(before));
  EXPECT_EQ(before->Count(), 300);
  EXPECT_EQ(inside->Count(), 340);
  EXPECT_EQ(static_cast<TzvSqlTestExpr*>(unowned->GetItem(299))->Text, u"299");
  EXPECT_EQ(zvCodeOnOtherThread([&] {
              before->Free(); // its items (arena nodes) before its memory
              inside->Free();
            }),
            0);
  EXPECT_EQ(static_cast<TzvSqlTestExpr*>(copy->GetItem(7))->Text, u"7");
  unowned->Free(); // its items were freed already; only its memory goes
  copy->Clear();
  EXPECT_EQ(copy->Count(), 0);
  copy->Free();
  statement->Free();
}

TEST(SqlNode, StatementSettingsReachEveryRegisteredStatement) {
  TzvSqlBlock script;
  auto* s1 = new TzvSqlTestStatement(&script);
  script.AddStatement(s1);
  auto* nested = new TzvSqlTestStatement(s1);
  s1->Child = nested;
  auto* deeper = new TzvSqlTestStatement(nested);
  nested->Child = deeper;
  EXPECT_TRUE(s1->UseIndexes());
  EXPECT_TRUE(s1->AllowSimplification());
  EXPECT_FALSE(s1->CopyBlobs());
  ASSERT_EQ(s1->Roots().size(), 1u);
  EXPECT_EQ(s1->Roots()[0], nested);

  s1->SetUseIndexes(false);
  s1->SetCopyBlobs(true);
  EXPECT_FALSE(nested->UseIndexes());
  EXPECT_FALSE(deeper->UseIndexes()) << "recursively";
  EXPECT_TRUE(deeper->CopyBlobs());
  EXPECT_TRUE(script.UseIndexes()) << "not upwards";

  // Logging questions and indentation travel up to the script root.
  nested->Indent();
  deeper->Indent();
  EXPECT_EQ(script.Indentation(), 2);
  for (int i = 0; i < 3; ++i)
    s1->Outdent();
  EXPECT_EQ(script.Indentation(), 0) << "not below 0";
  EXPECT_FALSE(deeper->Logging());
  EXPECT_FALSE(deeper->VerboseLogging());
  script.SetVerboseLogging(true);
  EXPECT_TRUE(deeper->Logging() && deeper->VerboseLogging());
  script.SetLogging(false);
  EXPECT_FALSE(deeper->Logging() || deeper->VerboseLogging());

  // Freeing a statement removes it from its owner's list.
  zvFreeAndNil(nested->Child);
  EXPECT_TRUE(nested->Roots().empty());
  EXPECT_EQ(s1->GetParameters(), 0);
  s1->IncParmCount();
  s1->IncParmCount();
  EXPECT_EQ(nested->GetParameters(), 2) << "the script's parameter count";
  EXPECT_EQ(nested->GetParmPtr(0), nullptr) << "no list before the first parameter is set";
  script.SetParameter(1, TzvVariant(int32_t(7)), nullptr, SqlFT::zvtInt32);
  ASSERT_NE(nested->GetParmPtr(1), nullptr);
  EXPECT_EQ(*nested->GetParmPtr(1), TzvVariant(int32_t(7)));
  EXPECT_EQ(nested->GetParameterFieldType(1), SqlFT::zvtInt32);
  EXPECT_EQ(nested->GetParmPtr(0), nullptr);

  TzvSqlBlock empty;
  EXPECT_NE(zvSqlRaised([&] {
              empty.SetParameter(0, TzvVariant(1.0), nullptr, SqlFT::zvtDouble);
            }).find(u"Attempt to set parameter on non-parameterized query"),
            TzvString::npos);
  EXPECT_EQ(s1->EvaluateWhere(nullptr), TzvSqlTriStateBool::tsbFalse);
  EXPECT_TRUE(s1->EvaluateFirst(nullptr).IsNull());
}

TEST(SqlNode, BlocksPrintTraverseAndCompare) {
  TzvSqlBlock script;
  auto* inner = new TzvSqlStatementBlock(&script);
  script.AddStatement(inner);
  script.AddStatement(nullptr);
  auto* a = new TzvSqlTestStatement(inner);
  a->Text = u"a";
  inner->AddStatement(a);
  auto* b = new TzvSqlTestStatement(inner);
  b->Text = u"b";
  inner->AddStatement(b);
  EXPECT_EQ(script.Count(), 1) << "nil is ignored";
  EXPECT_EQ(script.LastStatement(), inner);
  EXPECT_EQ(inner->ToString(), u" STMT a;  STMT b; ");
  EXPECT_EQ(script.ToString(), u" STMT a;  STMT b; ;");
  std::vector<TzvSqlNode*> seen;
  script.Traverse([&](TzvSqlNode* aNode, void*) { seen.push_back(aNode); }, nullptr, true);
  EXPECT_EQ(seen, (std::vector<TzvSqlNode*>{&script, inner, a, b})) << "the block first, then its statements";

  TzvSqlStatementBlock copy(&script);
  copy.Assign(*inner);
  EXPECT_TRUE(copy.Equals(inner));
  EXPECT_EQ(copy.Statement(0)->Parent(), &copy);
  b->Text = u"c";
  EXPECT_FALSE(copy.Equals(inner));
  EXPECT_FALSE(copy.Equals(&script)) << "another class";
  EXPECT_NE(zvSqlRaised([&] { copy.Assign(script); }).find(u"TzvSqlBlock not compatible with TzvSqlStatementBlock"),
            TzvString::npos);
  EXPECT_NE(zvSqlRaised([&] {
              bool live = false;
              TzvSqlTableProxy* cursor = nullptr;
              int32_t read = 0, affected = 0;
              script.Execute(nullptr, live, cursor, read, affected);
            }).find(u"Script executed without a context"),
            TzvString::npos);
}

TEST(SqlNode, TriStateConversions) {
  EXPECT_EQ(VariantToTriStateBool(TzvVariant::Null()), TzvSqlTriStateBool::tsbUnknown);
  EXPECT_EQ(VariantToTriStateBool(TzvVariant(true)), TzvSqlTriStateBool::tsbTrue);
  EXPECT_EQ(VariantToTriStateBool(TzvVariant(false)), TzvSqlTriStateBool::tsbFalse);
  EXPECT_EQ(VariantToTriStateBool(TzvVariant(int32_t(1))), TzvSqlTriStateBool::tsbFalse);
  EXPECT_EQ(TriStateBoolToVariant(TzvSqlTriStateBool::tsbTrue), TzvVariant(true));
  EXPECT_EQ(TriStateBoolToVariant(TzvSqlTriStateBool::tsbFalse), TzvVariant(false));
  EXPECT_TRUE(TriStateBoolToVariant(TzvSqlTriStateBool::tsbUnknown).IsNull());
}

// ---- errors ----

TEST(SqlNode, ErrorTexts) {
  TzvSqlBlock script;
  auto* s = new TzvSqlTestStatement(&script);
  script.AddStatement(s);
  s->Text = u"X";
  struct Case {
    std::function<void()> Call;
    const char16_t* Text;
  };
  const std::vector<Case> cases = {
      {[] { TzvSqlNode::RaiseStatementError(u"boom"); }, u"EzvInternalSQLException: Error in statement: boom"},
      {[] { TzvSqlNode::RaiseUnknownColumn(u"C"); }, u"Error in statement: Unknown column: C"},
      {[] { TzvSqlNode::RaiseUnknownQualifiedColumn(u"T", u"C"); }, u"Error in statement: Unknown column: T.C"},
      {[] { TzvSqlNode::RaiseUnknownColumnToken(u"C", u" at line 2, pos 7"); },
       u"Error in statement: Unknown column: C at line 2, pos 7"},
      {[] { TzvSqlNode::RaiseUnresolvedIdentifier(u"\"T\"", u"'C'", u" at line 1, pos 1"); },
       u"Error in statement: Unable to resolve the identifier \"T\".\"C\" at line 1, pos 1"},
      {[] { TzvSqlNode::RaiseUnresolvedIdentifier(u"", u"C", u""); },
       u"Error in statement: Unable to resolve the identifier \"C\""},
      {[] { TzvSqlNode::RaiseTableNotOpened(u"T", u"(locked)"); },
       u"Error in statement: Unable to open table: \"T\" (locked)"},
      {[] { TzvSqlNode::RaiseTableNotOpenedAt(u"T", u""); }, u"Error in statement: Unable to open table: \"T\""},
      {[] { TzvSqlNode::RaiseTableNotOpenedAt(u"T", u"at line 1, pos 15"); },
       u"Error in statement: Unable to open table: \"T\" at line 1, pos 15"},
      {[] { TzvSqlNode::RaiseInvalidColumnRef(u""); }, u"Error in statement: Invalid column reference"},
      {[] { TzvSqlNode::RaiseInvalidColumnRef(u"x"); }, u"Error in statement: Invalid column reference:x"},
      {[&] { s->RaiseTypeMismatch(u" in SET"); }, u"Error in statement: Type mismatch in SET [ STMT X]"},
      {[] { TzvSqlNode::RaiseNotImplemented(u"Foo"); }, u"Error in statement: Method not implemented:Foo"},
      {[&] { s->Assign(script); }, u"EzvInternalSQLException: TzvSqlBlock not compatible with TzvSqlTestStatement"},
      {[] { CheckGlobalTempName(u"\"##t\""); }, u"The name of a global temporary table must start with a ### prefix"},
      {[] { CheckLocalTempName(u"t"); },
       u"The name of a local temporary table must start with either a # or a ## prefix"},
  };
  for (const Case& c : cases) {
    const TzvString raised = zvSqlRaised(c.Call);
    EXPECT_NE(raised.find(c.Text), TzvString::npos) << zvStringToUtf8(raised);
  }
  EXPECT_TRUE(zvSqlRaised([] { CheckGlobalTempName(u"'###t'"); }).empty());
  EXPECT_TRUE(zvSqlRaised([] { CheckLocalTempName(u"\"#t\""); }).empty());
  // The not-compatible error is the only unwrapped one.
  EXPECT_EQ(zvSqlRaised([&] { s->Assign(script); }).find(u"Error in statement"), TzvString::npos);
}

TEST(SqlNode, BindColumnAtTheTopOfTheChain) {
  TzvSqlBlock script;
  auto* s = new TzvSqlTestStatement(&script);
  script.AddStatement(s);
  TzvSqlTestExpr e(s);
  TzvSqlNode* binding = nullptr;
  TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
  bool outer = false;
  auto bind = [&](const TzvString& aTable, bool aMust) {
    return e.BindColumn(nullptr, false, u"", aTable, u"C", u" at line 1, pos 8", binding, style, outer, aMust);
  };
  EXPECT_EQ(bind(u"T", false), nullptr);
  EXPECT_EQ(zvSqlRaised([&] { bind(u"T", true); }),
            u"EzvInternalSQLException: No node could resolve the column T.C  at line 1, pos 8");
  EXPECT_EQ(zvSqlRaised([&] { bind(u"", true); }), u"EzvInternalSQLException: Unknown column C at line 1, pos 8");
}

// ---- text operations ----

TEST(SqlNode, TextOperations) {
  struct TypeCase {
    SqlFT Type;
    int32_t Decimals, Size;
    const char16_t* Text;
  };
  for (const TypeCase& c :
       {TypeCase{SqlFT::zvtFmtBCD, 2, 10, u" FMTBCD(10, 2)"}, TypeCase{SqlFT::zvtBCD, 2, 10, u" DECIMAL(10, 2)"},
        TypeCase{SqlFT::zvtWideString, 0, 40, u" NVARCHAR(40)"},
        TypeCase{SqlFT::zvtNullString, 3, 8, u" NULLSTRING(8)"}, TypeCase{SqlFT::zvtSingle, 0, 4, u" FLOAT"},
        TypeCase{SqlFT::zvtDouble, 3, 0, u" REAL(3)"}, TypeCase{SqlFT::zvtCurrency, 4, 0, u" MONEY(4)"},
        TypeCase{SqlFT::zvtInt32, 2, 4, u" INT"}, TypeCase{SqlFT::zvtBoolean, 0, 0, u" BOOL"},
        TypeCase{SqlFT::zvtRefNr, 0, 0, u" REFNR"}, TypeCase{SqlFT::zvtBlobWideMemo, 0, 0, u" NTEXT"}})
    EXPECT_EQ(DataTypeToStr(c.Type, c.Decimals, c.Size), c.Text);

  EXPECT_EQ(ValidColumnName(u"a b!#$%&()+-.[]^_{}~@09AZaz"), u"a b!#$%&()+-.[]^_{}~@09AZaz");
  EXPECT_EQ(ValidColumnName(u"a*b,c\u00e9\u0416\"'"), u"a_b_c____");

  struct QuoteCase {
    const char16_t* In;
    const char16_t* Out;
  };
  for (const QuoteCase& c : {QuoteCase{u"\"abc\"", u"abc"}, QuoteCase{u"'abc'", u"abc"}, QuoteCase{u"\"abc", u"\"abc"},
                             QuoteCase{u"abc'", u"abc'"}, QuoteCase{u"\"abc'", u"\"abc'"}, QuoteCase{u"\"", u"\""},
                             QuoteCase{u"\"\"", u""}, QuoteCase{u"", u""}})
    EXPECT_EQ(StripQuotes(c.In), c.Out) << zvStringToUtf8(c.In);

  struct IdentCase {
    const char16_t* Text;
    bool Invalid;
  };
  for (const IdentCase& c : {IdentCase{u"", false}, IdentCase{u"abc", false}, IdentCase{u"_a1", false},
                             IdentCase{u"@x9", false}, IdentCase{u"1a", true}, IdentCase{u"a b", true},
                             IdentCase{u"a-b", true}, IdentCase{u"\u00e9", true}, IdentCase{u"A_Z@0", false}})
    EXPECT_EQ(ContainsInvalidIdentChars(c.Text), c.Invalid) << zvStringToUtf8(c.Text);

  EXPECT_EQ(PosCh(u'.', u"a.b.c"), 2);
  EXPECT_EQ(PosCh(u'x', u"abc"), 0);
  TzvString after, before;
  SplitString(u'.', u"db.table.col", after, before);
  EXPECT_EQ(before, u"db");
  EXPECT_EQ(after, u"table.col");
  SplitString(u'.', u"plain", after, before);
  EXPECT_EQ(before, u"");
  EXPECT_EQ(after, u"plain");
}

// ---- lock containers ----

// The two ways into a container: the interface's calls and the inline ones the lock nodes take.
struct TzvSqlLockWay {
  const char* Name;
  void (*Begin)(TzvSqlLockContainer&);
  void (*End)(TzvSqlLockContainer&);
};
const TzvSqlLockWay cSqlLockWays[] = {
    {"interface", [](TzvSqlLockContainer& c) { c.slcBeginUse(); }, [](TzvSqlLockContainer& c) { c.slcEndUse(); }},
    {"inline", [](TzvSqlLockContainer& c) { c.BeginUse(); }, [](TzvSqlLockContainer& c) { c.EndUse(); }},
};

TEST(SqlLockContainer, OneThreadNestsAnotherIsRefused) {
  for (const TzvSqlLockWay& way : cSqlLockWays) {
    SCOPED_TRACE(way.Name);
    auto container = zvNew<TzvSqlLockContainer>();
    EXPECT_TRUE(container->CanOwnerBeFreed()) << "no padlock yet";
    way.Begin(*container);
    way.Begin(*container);
    EXPECT_EQ(container->UseCount(), 2);

    TzvString refused, foreignEnd;
    bool canFree = true;
    std::thread other([&] {
      refused = zvSqlRaised([&] { way.Begin(*container); });
      foreignEnd = zvSqlRaised([&] { way.End(*container); });
      canFree = container->CanOwnerBeFreed();
    });
    other.join();
    EXPECT_EQ(refused,
              u"EAssertionFailed: slcBeginUse called by a different thread on an already in use lock container");
    EXPECT_EQ(foreignEnd, u"EAssertionFailed: slcEndUse called by a different thread");
    EXPECT_FALSE(canFree);
    EXPECT_EQ(container->UseCount(), 2) << "the refused calls changed nothing";
    EXPECT_TRUE(container->CanOwnerBeFreed()) << "the holder may";

    way.End(*container);
    way.End(*container);
    EXPECT_EQ(container->UseCount(), 0);
    EXPECT_EQ(container->InUseBy(), 0u) << "no holder at 0";
    EXPECT_NE(zvSqlRaised([&] { way.End(*container); }).find(u"slcEndUse called by a different thread"),
              TzvString::npos);

    // Free again: another thread takes it.
    std::thread next([&] {
      way.Begin(*container);
      way.End(*container);
    });
    next.join();
    EXPECT_EQ(container->UseCount(), 0);
  }
}

// Threads contend for one container while each holder nests its uses (the holder's nested uses go without the
// padlock): never two holders at once, a refused attempt never shows in the holder's count, every take of a free
// container succeeds for exactly one thread, and the container ends free.
TEST(SqlLockContainer, ContendingThreadsNeverShareItAndRefusalsLeaveTheHoldersCount) {
  auto container = zvNew<TzvSqlLockContainer>();
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false}, countSeenWrong{false}, nestedRefused{false};
  std::atomic<int> takes{0}, refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 3000; ++n) {
        if (!zvSqlRaised([&] { cSqlLockWays[(n + t) % 2].Begin(*container); }).empty()) {
          refusals.fetch_add(1);
          continue;
        }
        takes.fetch_add(1);
        if (inside.fetch_add(1) != 0) overlap = true;
        const int depth = 1 + (n + t) % 3;
        for (int d = 1; d <= depth; ++d) {
          // The nested uses alternate between the two ways in (the lock nodes' inline one and the interface's).
          const TzvSqlLockWay& way = cSqlLockWays[(n + d) % 2];
          if (!zvSqlRaised([&] { way.Begin(*container); }).empty()) nestedRefused = true;
          if (container->UseCount() != d + 1) countSeenWrong = true;
        }
        for (int d = depth; d >= 1; --d) {
          cSqlLockWays[(n + d + 1) % 2].End(*container);
          if (container->UseCount() != d) countSeenWrong = true;
        }
        inside.fetch_sub(1);
        container->slcEndUse();
      }
    });
  for (std::thread& t : threads)
    t.join();
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(nestedRefused) << "the holder's own nested use was refused";
  EXPECT_FALSE(countSeenWrong) << "another thread's attempt changed the holder's count";
  EXPECT_GT(takes.load(), 0);
  EXPECT_EQ(takes.load() + refusals.load(), 9000);
  EXPECT_EQ(container->UseCount(), 0);
  EXPECT_EQ(container->InUseBy(), 0u);
  container->slcBeginUse();
  EXPECT_EQ(container->UseCount(), 1);
  container->slcEndUse();
}

// Lock is what a request to close a statement's tables takes before it unbinds the tree of a statement nobody uses
// (RequestCloseHandler): no first use may start while a locker holds it, and a locker must see every use that began
// before it. Three threads begin and end uses (some refused by each other) while a fourth takes Lock again and again
// and, whenever it finds the container unused, marks the tree as being unbound for a while; a use must never find
// the mark. Then a first use waits for a locker that holds the container and goes on once it lets go.
TEST(SqlLockContainer, FirstUsesWaitForALockerAndLockersSeeEveryUse) {
  auto container = zvNew<TzvSqlLockContainer>();
  std::atomic<bool> unbinding{false}, usedWhileUnbinding{false}, stop{false};
  std::atomic<int> uses{0}, judged{0}, rounds{0};
  std::thread locker([&] {
    while (!stop.load()) {
      container->Lock();
      if (container->UseCount() == 0) {
        unbinding = true;
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        unbinding = false;
        judged.fetch_add(1);
      }
      container->UnLock();
      // A close request takes Lock once, on an event of its own. Taken again at once, the padlock (a plain mutex,
      // which gives no turns) goes back to this thread before a woken use runs, round after round, and the users'
      // runs crawl until the time cap ends them.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t)
    users.emplace_back([&] {
      for (int n = 0; n < 4000 && std::chrono::steady_clock::now() < until; ++n) {
        rounds.fetch_add(1);
        if (!zvSqlRaised([&] { container->slcBeginUse(); }).empty()) continue;
        uses.fetch_add(1);
        for (int i = 0; i < 3; ++i) {
          if (unbinding.load()) usedWhileUnbinding = true;
          std::this_thread::yield();
        }
        container->slcEndUse();
      }
    });
  for (std::thread& t : users)
    t.join();
  stop = true;
  locker.join();
  EXPECT_FALSE(usedWhileUnbinding) << "a use began while a locker unbound the tree";
  EXPECT_GT(uses.load(), 0);
  EXPECT_GT(judged.load(), 0);
  EXPECT_EQ(rounds.load(), 3 * 4000) << "the users' runs met the time cap";
  EXPECT_EQ(container->UseCount(), 0);

  // A first use meeting a locker waits for it (bounded), then takes the container.
  container->Lock();
  std::atomic<bool> began{false};
  std::thread user([&] {
    container->slcBeginUse();
    began = true;
    container->slcEndUse();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(began.load()) << "a first use went on while another thread held Lock";
  EXPECT_EQ(container->UseCount(), 0) << "the waiting use gave its count back";
  container->UnLock();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!began.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(began.load());
  user.join();
  EXPECT_EQ(container->UseCount(), 0);
  EXPECT_TRUE(container->CanOwnerBeFreed());
}

TEST(SqlLockContainer, RacingThreadsInstallOnePadlock) {
  // Threads that race to create the padlock all end up serialised by one: a count kept only under Lock stays
  // exact, and the padlocks of the losers are freed (the leak check sees them otherwise).
  for (int round = 0; round < 10; ++round) {
    auto container = zvNew<TzvSqlLockContainer>();
    std::atomic<int> ready{0};
    int counted = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 4)
          std::this_thread::yield();
        for (int n = 0; n < 100; ++n) {
          container->Lock();
          const int seen = std::atomic_ref<int>(counted).load(std::memory_order_relaxed);
          std::atomic_ref<int>(counted).store(seen + 1, std::memory_order_relaxed);
          container->UnLock();
        }
      });
    for (std::thread& t : threads)
      t.join();
    EXPECT_EQ(counted, 400);
  }
}

// The distinct containers of the lock nodes of a tree.
std::set<IzvSqlLockContainer*> zvSqlContainersOf(TzvSqlNode* aRoot) {
  std::set<IzvSqlLockContainer*> containers;
  aRoot->Traverse(
      [&](TzvSqlNode* aNode, void*) {
        if (auto* lockNode = dynamic_cast<TzvSqlLockNode*>(aNode)) containers.insert(lockNode->LockContainer());
      },
      nullptr, true);
  return containers;
}

TEST(SqlLockContainer, ContainerChoiceAndClones) {
  TzvSqlBlock script;
  // A SELECT statement, a statement nested in its expression and a union below it.
  auto* select = new TzvSqlTestSelect(&script);
  script.AddStatement(select);
  auto* expr = new TzvSqlTestExpr(select);
  select->Child = expr;
  auto* sub = new TzvSqlTestStatement(expr);
  expr->Child = sub;
  EXPECT_EQ(sub->OwnerSelect(), select);
  EXPECT_EQ(sub->LockContainer(), select->LockContainer()) << "below a SELECT: its container";
  auto* unionExp = new TzvSqlTestTableExp(sub);
  sub->Child = unionExp;
  auto* branch = new TzvSqlTestStatement(unionExp);
  unionExp->Child = branch;
  EXPECT_EQ(branch->LockContainer(), select->LockContainer());

  // A plain statement in a script gets its own; a statement under a table expression shares it.
  auto* plain = new TzvSqlTestStatement(&script);
  script.AddStatement(plain);
  EXPECT_NE(plain->LockContainer(), script.LockContainer());
  auto* tableExp = new TzvSqlTestTableExp(&script);
  script.AddStatement(tableExp);
  auto* member = new TzvSqlTestStatement(tableExp);
  tableExp->Child = member;
  EXPECT_EQ(member->LockContainer(), tableExp->LockContainer());

  // A clone keeps one container per compiled statement and shares none with the original.
  const std::set<IzvSqlLockContainer*> original = zvSqlContainersOf(select);
  EXPECT_EQ(original.size(), 1u);
  TzvSqlNode* copy = select->Clone(&script);
  script.AddStatement(static_cast<TzvSqlRootNode*>(copy));
  const std::set<IzvSqlLockContainer*> copied = zvSqlContainersOf(copy);
  EXPECT_EQ(copied.size(), 1u);
  EXPECT_EQ(original.count(*copied.begin()), 0u);
  EXPECT_TRUE(copy->Equals(select));

  // A node whose container another thread holds is not freed.
  TzvHeldOnOtherThread held([&] { plain->snBeginUse(); }, [&] { plain->snEndUse(); });
  EXPECT_NE(zvSqlRaised([&] { plain->BeforeDestruction(); }).find(u"EAssertionFailed"), TzvString::npos);
}

} // namespace
