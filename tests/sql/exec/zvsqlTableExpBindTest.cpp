// Binding of parsed SELECT statements over real tables: the table registry and opened tables, TOP, the binding
// errors, wildcard expansion (and binding twice), the rebinding check, close requests from another thread and the
// per-thread join lookup depth.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../proxies/zvsqlProxyFixture.h"
#include "zvsqlBlock.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlLogList.h"
#include "zvsqlMemoryBudget.h"
#include "zvsqlSQLParser.h"
#include "zvsqlTableExp.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;

// The message of the exception aCall raises (empty when it raises none).
template <class F> std::string zvBindRaised(F aCall) {
  try {
    aCall();
  } catch (const EzvBaseException& e) {
    return zvStringToUtf8(e.ErrorString());
  }
  return {};
}

// Every SELECT of a tree, outermost first.
std::vector<TzvSqlSELECT*> zvBindSelects(TzvSqlNode* aRoot) {
  std::vector<TzvSqlSELECT*> selects;
  aRoot->Traverse(
      [&](TzvSqlNode* aNode, void*) {
        if (auto* select = dynamic_cast<TzvSqlSELECT*>(aNode)) selects.push_back(select);
      },
      nullptr, true);
  return selects;
}

// Holds a statement's use lock on a thread of its own for the scope's lifetime (another session running it).
class TzvStatementInUse {
public:
  explicit TzvStatementInUse(TzvSqlSELECT& aSelect) : fThread([this, &aSelect] { Run(aSelect); }) {
    std::unique_lock<std::mutex> guard(fLock);
    if (!fChanged.wait_for(guard, std::chrono::seconds(30), [this] { return fInUse; }))
      ADD_FAILURE() << "the statement was not taken in time";
  }
  ~TzvStatementInUse() {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fRelease = true;
    }
    fChanged.notify_all();
    fThread.join();
  }

private:
  void Run(TzvSqlSELECT& aSelect) {
    aSelect.snBeginUse();
    {
      std::unique_lock<std::mutex> guard(fLock);
      fInUse = true;
      fChanged.notify_all();
      fChanged.wait_for(guard, std::chrono::seconds(30), [this] { return fRelease; });
    }
    aSelect.snEndUse();
  }

  std::mutex fLock;
  std::condition_variable fChanged;
  bool fInUse = false, fRelease = false;
  std::thread fThread; // last: it starts once the rest is built
};

// Tables t (a, b, name, blobcol), u (k, a, c) and w (k, d).
class SqlBindTest : public SqlProxyFixture {
protected:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    zvSetTimeout(0, true);
    zvLockTimeout();
    BuildTable(u"t", {{u"a", FT::zvtInt32, 0}, {u"b", FT::zvtInt32, 0}, {u"name", FT::zvtShortString, 20},
                      {u"blobcol", FT::zvtBlob, 0}});
    BuildTable(u"u", {{u"k", FT::zvtInt32, 0}, {u"a", FT::zvtInt32, 0}, {u"c", FT::zvtShortString, 10}});
    BuildTable(u"w", {{u"k", FT::zvtInt32, 0}, {u"d", FT::zvtInt32, 0}});
    Proxy = NewProxy();
    Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
  }
  void TearDown() override {
    Scripts.clear();
    Context.reset();
    zvUnlockTimeout();
    SqlProxyFixture::TearDown();
  }
  void BuildTable(const TzvString& aName, std::initializer_list<Column> aColumns) {
    TzvServerDataDict dict;
    AddColumns(dict, aColumns);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    ASSERT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
  }

  // Parses aText (one query) on the fixture's database; its outermost SELECT.
  TzvSqlSELECT* Parse(const TzvString& aText) {
    Scripts.push_back(std::make_unique<TzvSqlCompiledScript>(zvSqlCompileScript(aText)));
    TzvSqlBlock* block = Scripts.back()->Root.get();
    block->SetDatabase(Proxy);
    Block = block;
    return zvBindSelects(block).at(0);
  }
  TzvSqlSELECT* Bound(const TzvString& aText) {
    TzvSqlSELECT* select = Parse(aText);
    select->Bind(false, Context.get());
    return select;
  }
  // The bind error of aText, empty when it binds.
  std::string BindError(const TzvString& aText) {
    return zvBindRaised([&] { Bound(aText); });
  }
  static std::vector<std::string> ColumnNames(TzvSqlSELECT* aSelect) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < aSelect->Columns()->Count(); ++i)
      names.push_back(zvStringToUtf8(aSelect->Columns()->GetColumn(i)->Name()));
    return names;
  }
  // The field the first column reference of result column aIndex binds to (the parser may wrap a plain column).
  TzvSqlFieldProxy* ColumnField(TzvSqlSELECT* aSelect, int32_t aIndex) {
    TzvSqlFieldRef* ref = nullptr;
    dynamic_cast<TzvSqlNode*>(aSelect->Columns()->GetColumn(aIndex)->FInfo)
        ->Traverse(
            [&](TzvSqlNode* aNode, void*) {
              if (ref == nullptr) ref = dynamic_cast<TzvSqlFieldRef*>(aNode);
            },
            nullptr, false);
    return ref != nullptr ? ref->GetField(Context.get(), true) : nullptr;
  }
  static std::string FieldOf(const TzvSqlFieldProxy* aField) {
    if (aField == nullptr) return "nil";
    const TzvSqlTableProxy* table = aField->OwnerTable();
    const TzvString label = table->Alias().empty() ? table->Name() : table->Alias();
    return zvStringToUtf8(label + u"." + aField->FieldName());
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  std::unique_ptr<TzvSqlContext> Context;
  std::vector<std::unique_ptr<TzvSqlCompiledScript>> Scripts;
  TzvSqlBlock* Block = nullptr;
};

TEST_F(SqlBindTest, SingleTableBindsSelectListAndWhere) {
  TzvSqlSELECT* select = Bound(u"SELECT a, b FROM t WHERE b > 1");
  EXPECT_EQ(select->Bound, Context->ContextID());
  EXPECT_EQ(select->BoundGen, Context->Generation());
  ASSERT_EQ(select->TablesReferencedByOrder->Count(), 1);
  TzvInternalTableRef* entry = select->TablesReferencedByOrder->GetItem(0);
  ASSERT_NE(entry->Table(), nullptr);
  EXPECT_EQ(ColumnNames(select), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(FieldOf(ColumnField(select, 0)), "t.a");
  EXPECT_EQ(FieldOf(ColumnField(select, 1)), "t.b");
  EXPECT_EQ(ColumnField(select, 0)->OwnerTable(), entry->Table());
  EXPECT_FALSE(select->HaveAggregates());
  EXPECT_FALSE(select->IsDependent());
  // The WHERE column resolves to the same open table.
  EXPECT_EQ(select->FindField(Context.get(), u"b", u"")->OwnerTable(), entry->Table());
  // Unbinding releases the table; binding again opens it afresh.
  select->Unbind();
  EXPECT_EQ(select->Bound, -1);
  EXPECT_EQ(select->TablesReferencedByOrder->Count(), 0);
  select->Bind(false, Context.get());
  EXPECT_EQ(FieldOf(ColumnField(select, 1)), "t.b");

  // Qualified names: by table name, by alias, by database.table.column; an aggregate is flagged.
  select = Bound(u"SELECT x.a, t.a, COUNT(*) FROM t AS x, t");
  EXPECT_EQ(FieldOf(ColumnField(select, 0)), "x.a");
  EXPECT_EQ(FieldOf(ColumnField(select, 1)), "t.a");
  EXPECT_NE(ColumnField(select, 0), ColumnField(select, 1));
  EXPECT_TRUE(select->HaveAggregates());
  EXPECT_EQ(FieldOf(select->FindField(Context.get(), u"x.b", u"")), "x.b");
  const TzvString database = select->TablesReferencedByOrder->GetItem(1)->DatabaseName;
  EXPECT_EQ(FieldOf(select->FindField(Context.get(), database + u".t.b", u"")), "t.b");
  EXPECT_EQ(FieldOf(select->FindTable(Context.get(), select, u"x", u"")->FieldByName(u"a")), "x.a");
}

TEST_F(SqlBindTest, TopValuesAndTheirErrors) {
  struct Case {
    const char16_t* Text;
    int32_t Count, Start;
    std::string Error;
  };
  for (const Case& c : std::vector<Case>{
           {u"SELECT a FROM t", -1, -1, ""},
           {u"SELECT TOP 3 a FROM t", 3, -1, ""},
           {u"SELECT TOP 0 a FROM t", 0, -1, ""},
           {u"SELECT TOP 5, 24 a FROM t", 5, 24, ""},
           {u"SELECT TOP 2 + 3 PERCENT a FROM t", 5, -1, ""},
           {u"SELECT TOP 5, 0 a FROM t", 0, 0, "The optional start value on TOP must be 1 or greater"},
           {u"SELECT TOP (0 - 1) a FROM t", 0, 0, "TOP must specify a value >= 0"},
       }) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlSELECT* select = Parse(c.Text);
    const std::string error = zvBindRaised([&] { select->Bind(false, Context.get()); });
    EXPECT_EQ(error, c.Error);
    if (!c.Error.empty()) continue;
    EXPECT_EQ(select->LimitInt(), c.Count);
    EXPECT_EQ(select->LimitStart(), c.Start);
  }
}

TEST_F(SqlBindTest, BindingErrors) {
  EXPECT_EQ(BindError(u"SELECT a FROM t, t"), "Ambiguous table reference: t");
  EXPECT_EQ(BindError(u"SELECT x.a FROM t, t AS x"), "");
  EXPECT_EQ(BindError(u"SELECT a FROM t AS x, u AS x"), "Error in statement: Ambiguous table reference:x at line 1, pos 28");
  EXPECT_EQ(BindError(u"SELECT a FROM nosuch"), "Error in statement: Unable to open table: \"nosuch\" at line 1, pos 15");
  EXPECT_EQ(BindError(u"SELECT x.* FROM t"), "Unable to resolve table or alias x.");
  EXPECT_EQ(BindError(u"SELECT DISTINCT blobcol FROM t"),
            "Error in statement: The column blobcol at line 1, pos 17 has a data type (BINARY LARGE OBJECT), which is "
            "not supported in DISTINCT operations");
  EXPECT_EQ(BindError(u"SELECT DISTINCT a, name FROM t"), "");
  EXPECT_THAT(BindError(u"SELECT a FROM t WHERE a + 1"), ::testing::HasSubstr("Type mismatch"));
  // A failed binding leaves the node unbound and usable: the next binding of a sound query works.
  TzvSqlSELECT* select = Parse(u"SELECT a FROM t, t");
  EXPECT_FALSE(zvBindRaised([&] { select->Bind(false, Context.get()); }).empty());
  EXPECT_FALSE(select->Binding);
  EXPECT_EQ(select->LockContainer()->UseCount(), 0);
}

TEST_F(SqlBindTest, ColumnResolutionErrors) {
  // The select list's references raise when their type is asked for; the location is the name's.
  TzvSqlSELECT* select = Bound(u"SELECT a FROM t, u");
  EXPECT_EQ(zvBindRaised([&] { ColumnField(select, 0); }),
            "Ambiguous column reference:\"a\" - member of u and t at line 1, pos 8");
  EXPECT_EQ(zvBindRaised([&] { select->FindField(Context.get(), u"x", u" at line 1, pos 8"); }),
            "Error in statement: Unknown column: x at line 1, pos 8");
  EXPECT_EQ(zvBindRaised([&] { select->FindField(Context.get(), u"t.x", u" at line 1, pos 8"); }),
            "Error in statement: Unknown column: t.x at line 1, pos 8");
  EXPECT_EQ(zvBindRaised([&] { select->FindField(Context.get(), u"nosuch.a", u" at line 1, pos 8"); }),
            "Error in statement: Invalid column reference:nosuch.a at line 1, pos 8");
  // Qualified names decide the ambiguity; a column of one table only needs none.
  EXPECT_EQ(FieldOf(select->FindField(Context.get(), u"u.a", u"")), "u.a");
  EXPECT_EQ(FieldOf(select->FindField(Context.get(), u"c", u"")), "u.c");
  // An aliased table is no longer reached by its bare name.
  select = Bound(u"SELECT t.a FROM t AS x");
  EXPECT_EQ(zvBindRaised([&] { select->FindField(Context.get(), u"t.a", u""); }),
            "Error in statement: Invalid column reference:t.a");
  // A qualified name written inside another FROM item does not see the table.
  select = Bound(u"SELECT w.d FROM t, u, w");
  TzvSqlNode* insideU = select->TableRefList()->GetItem(1);
  TzvSqlNode* bindingNode = insideU;
  TzvSqlBindingStyle style = TzvSqlBindingStyle::bsNormal;
  bool outer = false;
  EXPECT_EQ(select->TableRefIxBoundFrom(insideU), 1);
  EXPECT_EQ(select->TableRefIxBoundFrom(nullptr), -1);
  EXPECT_EQ(zvBindRaised([&] {
              select->BindColumn(Context.get(), false, u"", u"t", u"a", u" at line 1, pos 30", bindingNode, style, outer,
                                 true);
            }),
            "Error in statement: Unknown column: t.a at line 1, pos 30");
  EXPECT_EQ(select->BindColumn(Context.get(), false, u"", u"t", u"a", u"", bindingNode, style, outer, false), nullptr);
  EXPECT_EQ(FieldOf(select->BindColumn(Context.get(), false, u"", u"u", u"k", u"", bindingNode, style, outer, true)),
            "u.k");
}

TEST_F(SqlBindTest, JoinsAndDerivedTablesInFrom) {
  // A join's ON sees only the join's inputs, also when the join is flattened into separate items.
  EXPECT_EQ(BindError(u"SELECT c FROM t, u JOIN w ON t.a = w.k"),
            "Error in statement: Unknown column: t.a at line 1, pos 32");
  TzvSqlSELECT* select = Bound(u"SELECT t.a, w.d FROM t, u JOIN w ON u.k = w.k");
  EXPECT_EQ(select->TablesReferencedByOrder->Count(), 3);
  EXPECT_EQ(FieldOf(ColumnField(select, 1)), "w.d");
  EXPECT_EQ(zvStringToUtf8(select->CondExpWhere()->ToString()), " u.k = w.k");
  select = Bound(u"SELECT * FROM u CROSS JOIN w");
  EXPECT_EQ(ColumnNames(select), (std::vector<std::string>{"k", "a", "c", "k_2", "d"}));

  // Derived tables: by alias, through a wildcard, and unaliased in a stand-alone query.
  select = Bound(u"SELECT d.b, * FROM (SELECT a, b FROM t WHERE a > 1) AS d");
  EXPECT_EQ(ColumnNames(select), (std::vector<std::string>{"b", "a", "b_2"}));
  EXPECT_EQ(FieldOf(ColumnField(select, 0)), "d.b");
  EXPECT_TRUE(select->TablesReferencedByOrder->GetItem(0)->UnNamed);
  select = Bound(u"SELECT d.*, e.* FROM (SELECT a, b FROM t) AS d, (SELECT c FROM u) AS e");
  EXPECT_EQ(ColumnNames(select), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(FieldOf(ColumnField(select, 2)), "e.c");
  EXPECT_EQ(BindError(u"SELECT a FROM (SELECT a FROM t)"), "");
  // Nested, a derived table needs its correlation name.
  Bound(u"SELECT a FROM t WHERE EXISTS (SELECT a FROM (SELECT a FROM u))");
  TzvSqlSELECT* inner = zvBindSelects(Block).at(1);
  EXPECT_EQ(zvBindRaised([&] { inner->Bind(false, Context.get()); }),
            "Correlation name for subquery expected:\rSELECT a FROM u");
  Bound(u"SELECT a FROM t WHERE EXISTS (SELECT a FROM (SELECT a FROM u) AS x)");
  inner = zvBindSelects(Block).at(1);
  EXPECT_EQ(zvBindRaised([&] { inner->Bind(false, Context.get()); }), "");
}

TEST_F(SqlBindTest, WildcardExpansionCountsAgainstTheMemoryCap) {
  TzvServerDataDict dict;
  for (int32_t i = 0; i < 400; ++i)
    dict.FieldsDescriptor()->AddField(u"col" + zvIntToDecStr(i), u"", FT::zvtInt32, 0, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(Db->TableBuild(false, u"wide", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  {
    // Parsed outside the small budget (the text's token page alone fills it); the expansion is what must not fit.
    TzvSqlSELECT* select = Parse(u"SELECT * FROM wide");
    TzvSqlMemoryBudget budget(TzvSqlMemoryAccount::cChunk);
    TzvSqlMemoryBudgetScope scope(budget);
    EXPECT_THAT(zvBindRaised([&] { select->Bind(false, Context.get()); }), ::testing::HasSubstr("memory"));
    EXPECT_FALSE(select->Binding);
  }
  // With room, the same query binds, and a second binding does not count the first expansion twice.
  TzvSqlMemoryBudget budget(4 * 1024 * 1024);
  TzvSqlMemoryBudgetScope scope(budget);
  TzvSqlSELECT* select = Bound(u"SELECT * FROM wide");
  EXPECT_EQ(select->Columns()->Count(), 400);
  const uint64_t used = budget.Used();
  EXPECT_GT(used, 0u);
  select->Bind(false, Context.get());
  EXPECT_EQ(budget.Used(), used);
}

TEST_F(SqlBindTest, HostileSelectListsBindUnderTheDefaultCap) {
  // 10^4 select items of one column (their result names numbered in one lookup each) and a wildcard over a table of
  // 4,000 columns bind under the default statement memory cap (about 5 s under the sanitizers).
  TzvSqlMemoryBudget budget(1024ull * 1024 * 1024);
  TzvSqlMemoryBudgetScope scope(budget);
  TzvString items = u"SELECT a";
  for (int32_t i = 1; i < 10000; ++i)
    items += u", a";
  TzvSqlSELECT* many = Bound(items + u" FROM t");
  ASSERT_EQ(many->Columns()->Count(), 10000);
  EXPECT_EQ(many->Columns()->GetColumn(9999)->Name(), u"a_10000");
  TzvServerDataDict dict;
  for (int32_t i = 0; i < 4000; ++i)
    dict.FieldsDescriptor()->AddField(u"c" + zvIntToDecStr(i), u"", FT::zvtInt32, 0, 0, false);
  dict.RecordDescriptor()->SetRecordEngine(u"Static");
  ASSERT_EQ(Db->TableBuild(false, u"widest", u"", &dict, TzvTableScope::tsPersistent, false), 0);
  TzvSqlSELECT* wide = Bound(u"SELECT * FROM widest");
  EXPECT_EQ(wide->Columns()->Count(), 4000);
  EXPECT_LE(budget.Peak(), budget.Limit());
}

TEST_F(SqlBindTest, CorrelatedReferences) {
  TzvSqlSELECT* outer = Bound(u"SELECT a FROM t WHERE EXISTS (SELECT k FROM u WHERE k = 1)");
  TzvSqlSELECT* inner = zvBindSelects(Block).at(1);
  inner->Bind(false, Context.get());
  // Its own columns leave it uncorrelated; the outer table by name makes it correlated.
  EXPECT_EQ(FieldOf(inner->FindField(Context.get(), u"k", u"")), "u.k");
  EXPECT_EQ(FieldOf(inner->FindField(Context.get(), u"u.a", u"")), "u.a");
  EXPECT_FALSE(inner->IsDependent());
  const TzvSqlFieldProxy* outerField = inner->FindField(Context.get(), u"t.b", u"");
  EXPECT_EQ(outerField, outer->FindField(Context.get(), u"t.b", u""));
  EXPECT_TRUE(inner->IsDependent());
  // A later local reference does not clear the mark.
  inner->FindField(Context.get(), u"c", u"");
  EXPECT_TRUE(inner->IsDependent());
  // A name known nowhere raises at the level that asked.
  EXPECT_EQ(zvBindRaised([&] { inner->FindField(Context.get(), u"zz", u""); }), "Error in statement: Unknown column: zz");
  EXPECT_EQ(zvBindRaised([&] { inner->FindField(Context.get(), u"q.zz", u""); }),
            "Error in statement: Invalid column reference:q.zz");

  // The subquery's WHERE resolves when it binds: an unqualified name found only in the enclosing query.
  Bound(u"SELECT a FROM t WHERE EXISTS (SELECT k FROM u WHERE k = b)");
  inner = zvBindSelects(Block).at(1);
  EXPECT_FALSE(inner->IsDependent());
  inner->Bind(false, Context.get());
  EXPECT_TRUE(inner->IsDependent());
  EXPECT_TRUE(inner->IsCorrelatedSubquery(Context.get()));

  // A grouped query lends a nested query only its grouping columns.
  Bound(u"SELECT a FROM t GROUP BY a HAVING EXISTS (SELECT k FROM u WHERE k = t.b)");
  inner = zvBindSelects(Block).at(1);
  EXPECT_EQ(zvBindRaised([&] { inner->Bind(false, Context.get()); }),
            "Correlated column referenced must appear in the grouping list:t.b at line 1, pos 71");
  Bound(u"SELECT a FROM t GROUP BY a HAVING EXISTS (SELECT k FROM u WHERE k = t.a)");
  inner = zvBindSelects(Block).at(1);
  inner->Bind(false, Context.get());
  EXPECT_TRUE(inner->IsDependent());
}

TEST_F(SqlBindTest, WildcardExpansion) {
  struct Case {
    const char16_t* Text;
    std::vector<std::string> Columns;
    bool StarFromSingleTable;
  };
  for (const Case& c : std::vector<Case>{
           {u"SELECT * FROM t", {"a", "b", "name", "blobcol"}, true},
           {u"SELECT t.* FROM t", {"a", "b", "name", "blobcol"}, true},
           {u"SELECT x.* FROM t AS x", {"a", "b", "name", "blobcol"}, true},
           {u"SELECT * FROM u, w", {"k", "a", "c", "k_2", "d"}, true},
           {u"SELECT w.* FROM u, w", {"k", "d"}, false},
           {u"SELECT c, t.*, w.d FROM t, u, w", {"c", "a", "b", "name", "blobcol", "d"}, false},
           {u"SELECT *, a FROM t", {"a", "b", "name", "blobcol", "a_2"}, false},
           {u"SELECT a FROM t", {"a"}, false},
       }) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlSELECT* select = Bound(c.Text);
    EXPECT_EQ(ColumnNames(select), c.Columns);
    EXPECT_EQ(select->FSelectStarFromSingleTable, c.StarFromSingleTable);
    // Binding twice starts from the list as written and gives the same list.
    const TzvString expanded = select->SelectionList()->ToString();
    select->Unbind();
    select->Bind(false, Context.get());
    EXPECT_EQ(zvStringToUtf8(select->SelectionList()->ToString()), zvStringToUtf8(expanded));
    EXPECT_EQ(ColumnNames(select), c.Columns);
    select->Bind(false, Context.get());
    EXPECT_EQ(ColumnNames(select), c.Columns);
  }
  // The expanded items are column references of the named tables, and resolve there.
  TzvSqlSELECT* select = Bound(u"SELECT x.*, w.* FROM t AS x, w");
  EXPECT_EQ(zvStringToUtf8(select->SelectionList()->ToString()), " x.a,  x.b,  x.name,  x.blobcol,  w.k,  w.*");
  EXPECT_EQ(FieldOf(ColumnField(select, 3)), "x.blobcol");
  EXPECT_EQ(FieldOf(ColumnField(select, 5)), "w.d");
  // The text as written stays what the node prints before binding.
  EXPECT_EQ(zvStringToUtf8(select->fOrigSelectionList->ToString()), " x.*,  w.*");
}

TEST_F(SqlBindTest, WildcardExpansionIsLoggedWhenVerbose) {
  TzvSqlSELECT* select = Parse(u"SELECT * FROM w");
  Block->SetVerboseLogging(true);
  select->Bind(false, Context.get());
  std::vector<std::string> lines;
  for (int32_t i = 0; i < Block->LogList()->Count(); ++i) {
    const TzvString line = Block->LogList()->Strings(i);
    lines.push_back(zvStringToUtf8(line.substr(line.find(u"] ") + 2)));
  }
  EXPECT_THAT(lines, ::testing::Contains("* ExpandWildcards"));
  EXPECT_THAT(lines, ::testing::Contains("Expanded to :\rSELECT w.k,  w.d FROM w"));
}

TEST_F(SqlBindTest, RebindOnlyWhereTheContextChangedAndItMatters) {
  TzvSqlSELECT* select = Bound(u"SELECT a FROM t");
  TzvSqlContext other(Proxy, 0, nullptr);
  ASSERT_NE(other.ContextID(), Context->ContextID());
  // Plain tables keep the binding in another context.
  select->CheckRebind(&other);
  EXPECT_EQ(select->Bound, Context->ContextID());
  // Proxy-side indices tie the binding to its context: another context unbinds, the same one does not.
  TzvSqlTableProxy* table = select->TablesReferencedByOrder->GetItem(0)->Table();
  ASSERT_TRUE(table->AddExternalIndex(u"ByA", {u"a"}));
  select->CheckRebind(Context.get());
  EXPECT_EQ(select->Bound, Context->ContextID());
  {
    // Not while a join resolves a name on this thread.
    TzvSqlSELECT::TJoinLookupGuard guard;
    TzvSqlSELECT::TJoinLookupGuard nested;
    EXPECT_EQ(TzvSqlSELECT::JoinLookupDepth(), 2);
    int32_t seenElsewhere = -1;
    std::thread([&] { seenElsewhere = TzvSqlSELECT::JoinLookupDepth(); }).join();
    EXPECT_EQ(seenElsewhere, 0);
    select->CheckRebind(&other);
    EXPECT_EQ(select->Bound, Context->ContextID());
  }
  EXPECT_EQ(TzvSqlSELECT::JoinLookupDepth(), 0);
  select->CheckRebind(&other);
  EXPECT_EQ(select->Bound, -1);
  EXPECT_EQ(select->TablesReferencedByOrder->Count(), 0);
}

TEST_F(SqlBindTest, CloseRequestUnbindsOnlyAnIdleStatement) {
  TzvSqlSELECT* select = Bound(u"SELECT a FROM t");
  ASSERT_TRUE(select->ssRequestClose);
  // Another thread runs the statement: the request leaves the tables open.
  {
    TzvStatementInUse running(*select);
    select->ssRequestClose->RequestClose(nullptr);
    EXPECT_EQ(select->Bound, Context->ContextID());
    EXPECT_EQ(select->TablesReferencedByOrder->Count(), 1);
  }
  // Idle: the request unbinds and the table goes.
  select->ssRequestClose->RequestClose(nullptr);
  EXPECT_EQ(select->Bound, -1);
  EXPECT_EQ(select->TablesReferencedByOrder->Count(), 0);
}

} // namespace

namespace {

// A second session asks for t exclusively: the engine asks the idle cursors to close, and an idle query gives its
// tables up; a query another thread is running keeps them, and the exclusive open is refused.
TEST_F(SqlBindTest, AnotherSessionsExclusiveOpenClosesTheTablesOfAnIdleQuery) {
  TzvSqlSELECT* select = Bound(u"SELECT a FROM t");
  TzvSqlDatabaseProxy* other = NewProxy(OpenDb(NewSession()));
  const auto openExclusive = [&] {
    return SqlTableRef(other->TableByName(nullptr, u"", u"t", u"", TzvSqlOpenmode::somWriteExclusive, false, u""));
  };
  {
    TzvStatementInUse running(*select);
    EXPECT_EQ(openExclusive(), nullptr);
    EXPECT_EQ(select->Bound, Context->ContextID());
  }
  SqlTableRef exclusive = openExclusive();
  EXPECT_NE(exclusive, nullptr);
  EXPECT_EQ(select->Bound, -1);
  EXPECT_EQ(select->TablesReferencedByOrder->Count(), 0);
}

} // namespace
