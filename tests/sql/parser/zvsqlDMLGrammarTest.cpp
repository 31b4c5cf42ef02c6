// The data-manipulation and transaction grammar: INSERT forms, the merge of consecutive INSERT ... VALUES
// statements, UPDATE, DELETE, START TRANSACTION, COMMIT and ROLLBACK, the transaction nodes' copy, compare, print
// and stream, and hostile sizes under the statement memory cap.
#include <algorithm>

#include "zvsqlMemoryBudget.h"
#include "zvsqlQueryGrammarSupport.h"
#include "zvsqlStream.h"
#include "zvsrRequestDeadline.h"

TzvBytes zvSqlWriteBytes(const TzvSqlNode& aNode);
TzvSqlNode* zvSqlReadBytes(const TzvBytes& aBytes);

namespace {

class SqlDMLGrammar : public ::testing::Test {
protected:
  void SetUp() override { zvSetTimeout(0, true); }

  TzvSqlBlock& Script(const TzvString& aText) {
    Scripts.push_back(zvSqlCompileScript(aText));
    return *Scripts.back().Root;
  }
  template <class T> T* Only(const TzvString& aText) {
    TzvSqlBlock& block = Script(aText);
    EXPECT_EQ(block.Count(), 1) << zvStringToUtf8(aText);
    auto* node = block.Count() == 1 ? dynamic_cast<T*>(block.Statement(0)) : nullptr;
    EXPECT_NE(node, nullptr) << zvStringToUtf8(aText);
    return node;
  }
  static TzvSqlValueList* Row(TzvSqlINSERT* aInsert, int32_t aIndex) {
    return static_cast<TzvSqlValueList*>(aInsert->FValueListList->GetItem(aIndex));
  }
  static TzvSqlValueItem* Value(TzvSqlINSERT* aInsert, int32_t aRow, int32_t aIndex) {
    return static_cast<TzvSqlValueItem*>(Row(aInsert, aRow)->GetItem(aIndex));
  }

  std::vector<TzvSqlCompiledScript> Scripts;
};

} // namespace

TEST_F(SqlDMLGrammar, InsertWithColumnsAndValueRows) {
  auto* ins = Only<TzvSqlINSERT>(u"INSERT INTO t (a, b) VALUES (1, DEFAULT), (NULL, 2)");
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(ins->TableNameStr(), u"t");
  EXPECT_EQ(ins->FDatabaseName.Token, nullptr);
  EXPECT_FALSE(ins->FDefaultValues);
  EXPECT_EQ(ins->FTableExp, nullptr);
  ASSERT_NE(ins->FInsertColumnList, nullptr);
  ASSERT_EQ(ins->FInsertColumnList->Count(), 2);
  EXPECT_EQ(static_cast<TzvSqlInsertItem*>(ins->FInsertColumnList->GetItem(1))->ColumnNameStr(), u"b");
  ASSERT_NE(ins->FValueListList, nullptr);
  EXPECT_EQ(ins->FValueListList->Parent(), ins);
  ASSERT_EQ(ins->FValueListList->Count(), 2);
  ASSERT_EQ(Row(ins, 0)->Count(), 2);
  ASSERT_EQ(Row(ins, 1)->Count(), 2);
  EXPECT_NE(Value(ins, 0, 0)->Simplex(), nullptr);
  EXPECT_FALSE(Value(ins, 0, 0)->Default());
  EXPECT_TRUE(Value(ins, 0, 1)->Default());
  EXPECT_EQ(Value(ins, 0, 1)->Simplex(), nullptr);
  EXPECT_TRUE(Value(ins, 1, 0)->IsNull());
  EXPECT_FALSE(Value(ins, 1, 0)->Default());
  // Rows under the VALUES list, and so are the items.
  EXPECT_EQ(Row(ins, 1)->Parent(), ins->FValueListList);
  EXPECT_EQ(Value(ins, 1, 1)->Parent(), ins->FValueListList);
  EXPECT_EQ(Value(ins, 1, 1)->Owner(), ins);
}

// Each row is made with room for as many items as the row before: rows that grow, shrink and repeat keep exactly
// their own items, in order, and a mistake after wide rows ends in the syntax error with the tree freed.
TEST_F(SqlDMLGrammar, ValueRowsOfChangingWidthKeepTheirOwnItems) {
  const std::vector<int32_t> widths = {1, 5, 5, 2, 9, 1, 1, 4, 12, 3};
  TzvString text = u"INSERT INTO t VALUES ";
  int32_t next = 0;
  for (size_t r = 0; r < widths.size(); ++r) {
    text += r == 0 ? u"(" : u", (";
    for (int32_t i = 0; i < widths[r]; ++i)
      text += (i == 0 ? u"" : u", ") + zvIntToDecStr(next++);
    text += u")";
  }
  auto* ins = Only<TzvSqlINSERT>(text);
  ASSERT_NE(ins, nullptr);
  ASSERT_EQ(ins->FValueListList->Count(), static_cast<int32_t>(widths.size()));
  EXPECT_TRUE(ins->FValueListList->IsDeterministic());
  next = 0;
  for (size_t r = 0; r < widths.size(); ++r) {
    const int32_t row = static_cast<int32_t>(r);
    ASSERT_EQ(Row(ins, row)->Count(), widths[r]) << "row " << r;
    EXPECT_TRUE(Row(ins, row)->IsDeterministic());
    for (int32_t i = 0; i < widths[r]; ++i) {
      TzvString shown = Value(ins, row, i)->ToString();
      shown.erase(std::remove(shown.begin(), shown.end(), u' '), shown.end());
      EXPECT_EQ(shown, zvIntToDecStr(next++)) << "row " << r << " item " << i;
    }
  }
  for (const TzvString& bad : {text + u", (1, 2, )", text + u", (1 2)", text + u", ()"})
    EXPECT_NE(zvsqlScriptRaised(bad).find("Syntax error"), std::string::npos) << zvStringToUtf8(bad);
}

// Wide rows followed by narrow ones under a small cap: the room made ahead is charged like the lists' growth, the
// statement ends with its memory error, and the budget is whole again afterwards.
TEST(SqlDMLValueRows, RoomMadeAheadIsChargedToTheStatement) {
  zvSetTimeout(0, true);
  TzvString values = u"INSERT INTO t VALUES (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)";
  for (int32_t i = 1; i < 100000; ++i)
    values += i % 2 == 0 ? u", (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)" : u", (" + zvIntToDecStr(i) + u")";
  TzvSqlMemoryBudget budget(16ull << 20);
  TzvSqlMemoryBudgetScope scope(budget);
  const std::string raised = zvsqlScriptRaised(values);
  EXPECT_NE(raised.find("more memory than its limit"), std::string::npos) << raised;
  EXPECT_EQ(budget.Used(), 0u);
}

TEST_F(SqlDMLGrammar, InsertFromAQueryAndDefaultValues) {
  auto* q = Only<TzvSqlINSERT>(u"INSERT INTO d.t SELECT * FROM u");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->DatabaseNameStr(), u"d");
  EXPECT_EQ(q->TableNameStr(), u"t");
  EXPECT_EQ(q->FInsertColumnList, nullptr);
  EXPECT_EQ(q->FValueListList, nullptr);
  ASSERT_NE(q->FTableExp, nullptr);
  EXPECT_EQ(q->FTableExp->Parent(), q);
  EXPECT_NE(zvsqlSelectOf(q->FTableExp), nullptr);
  // "(" SELECT is no column list: the source is a parenthesised query.
  auto* p = Only<TzvSqlINSERT>(u"INSERT INTO t (SELECT a FROM u)");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->FInsertColumnList, nullptr);
  ASSERT_NE(p->FTableExp, nullptr);
  ASSERT_NE(p->FTableExp->FNonJoinTableExp, nullptr);
  EXPECT_NE(p->FTableExp->FNonJoinTableExp->FNonJoinTableTerm->FNonJoinTablePrimary->FNonJoinTableExp, nullptr);
  auto* withColumns = Only<TzvSqlINSERT>(u"INSERT INTO t (a) (SELECT a FROM u)");
  ASSERT_NE(withColumns, nullptr);
  EXPECT_EQ(withColumns->FInsertColumnList->Count(), 1);
  EXPECT_NE(withColumns->FTableExp, nullptr);
  auto* d = Only<TzvSqlINSERT>(u"INSERT INTO t DEFAULT VALUES");
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->FDefaultValues);
  EXPECT_EQ(d->FInsertColumnList, nullptr);
  EXPECT_EQ(d->FValueListList, nullptr);
  EXPECT_EQ(d->FTableExp, nullptr);
  EXPECT_NE(zvsqlScriptRaised(u"INSERT INTO t VALUES ()"), "(none)");
}

TEST_F(SqlDMLGrammar, ConsecutiveInsertsIntoOneTableMergeIntoTheEarlierStatement) {
  TzvSqlBlock& block = Script(u"INSERT INTO t VALUES (1); #I - INSERT INTO t VALUES (2), (3); INSERT INTO t VALUES (4)");
  ASSERT_EQ(block.Count(), 1);
  auto* ins = dynamic_cast<TzvSqlINSERT*>(block.Statement(0));
  ASSERT_NE(ins, nullptr);
  ASSERT_EQ(ins->FValueListList->Count(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Value(ins, i, 0)->Simplex()->ToString(), u" " + zvIntToDecStr(i + 1));
    // The moved rows belong to the earlier statement.
    EXPECT_EQ(Row(ins, i)->Parent(), ins->FValueListList);
    EXPECT_EQ(Row(ins, i)->Owner(), ins);
    EXPECT_EQ(Value(ins, i, 0)->Parent(), ins->FValueListList);
    EXPECT_EQ(Value(ins, i, 0)->Owner(), ins);
    EXPECT_EQ(Value(ins, i, 0)->Simplex()->Owner(), ins);
  }
  // The prefixes of a merged statement are dropped; the earlier statement keeps its own.
  EXPECT_TRUE(ins->UseIndexes());
  EXPECT_TRUE(ins->FValueListList->IsDeterministic());
  // Equal column lists (names compared without case) merge as well.
  EXPECT_EQ(Script(u"INSERT INTO t (a, b) VALUES (1, 2); INSERT INTO t (A, B) VALUES (3, 4)").Count(), 1);
  // After another statement a new run starts.
  EXPECT_EQ(Script(u"INSERT INTO t VALUES (1); DELETE FROM t; INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)")
                .Count(),
            3);
}

TEST_F(SqlDMLGrammar, InsertsThatMustNotMergeStaySeparate) {
  const TzvString cases[] = {
      u"INSERT INTO t VALUES (1); INSERT INTO T VALUES (2)",
      u"INSERT INTO t VALUES (1); INSERT INTO \"t\" VALUES (2)",
      u"INSERT INTO t VALUES (1); INSERT INTO d.t VALUES (2)",
      u"INSERT INTO d.t VALUES (1); INSERT INTO e.t VALUES (2)",
      u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (?)",
      u"INSERT INTO t VALUES (?); INSERT INTO t VALUES (2)",
      u"INSERT INTO t (a) VALUES (1); INSERT INTO t (b) VALUES (2)",
      u"INSERT INTO t (a) VALUES (1); INSERT INTO t VALUES (2)",
      u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (RAND())",
      u"INSERT INTO t DEFAULT VALUES; INSERT INTO t VALUES (1)",
      u"INSERT INTO t SELECT a FROM u; INSERT INTO t VALUES (1)",
      u"INSERT INTO t VALUES (1); INSERT INTO t SELECT a FROM u",
  };
  for (const TzvString& text : cases)
    EXPECT_EQ(Script(text).Count(), 2) << zvStringToUtf8(text);
  // Inside a compound statement nothing merges.
  TzvSqlBlock& block = Script(u"BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END");
  ASSERT_EQ(block.Count(), 1);
  auto* inner = dynamic_cast<TzvSqlStatementBlock*>(block.Statement(0));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Count(), 2);
}

TEST_F(SqlDMLGrammar, UpdateItemsDropTheQualifier) {
  auto* up = Only<TzvSqlUPDATE>(u"UPDATE t x SET x.a = 1, b = DEFAULT, c = NULL WHERE d = 2");
  ASSERT_NE(up, nullptr);
  ASSERT_NE(up->TableRef(), nullptr);
  EXPECT_EQ(up->TableRef()->TablenameStr(), u"t");
  EXPECT_EQ(up->TableRef()->AliasStr(), u"x");
  EXPECT_EQ(up->TableRef()->Parent(), up);
  ASSERT_NE(up->FUpdateList, nullptr);
  ASSERT_EQ(up->FUpdateList->Count(), 3);
  const char16_t* names[] = {u"a", u"b", u"c"};
  for (int32_t i = 0; i < 3; ++i) {
    TzvSqlUpdateItem* item = up->FUpdateList->Item(i);
    EXPECT_EQ(item->ColumnNameStr(), names[i]);
    EXPECT_EQ(item->Parent(), up);
  }
  EXPECT_NE(up->FUpdateList->Item(0)->FSimplex, nullptr);
  EXPECT_FALSE(up->FUpdateList->Item(0)->FDefault);
  EXPECT_TRUE(up->FUpdateList->Item(1)->FDefault);
  EXPECT_EQ(up->FUpdateList->Item(1)->FSimplex, nullptr);
  EXPECT_TRUE(up->FUpdateList->Item(2)->IsNull());
  ASSERT_NE(up->FCondExpWhere, nullptr);
  EXPECT_EQ(up->FCondExpWhere->Parent(), up);
  // A table function is a target too; WHERE is optional.
  auto* f = Only<TzvSqlUPDATE>(u"UPDATE TABLE(f()) r SET a = a + 1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->TableRef()->FuncNameStr(), u"f");
  EXPECT_EQ(f->FCondExpWhere, nullptr);
  EXPECT_NE(zvsqlScriptRaised(u"UPDATE t SET"), "(none)");
}

TEST_F(SqlDMLGrammar, DeleteWithAndWithoutWhere) {
  auto* all = Only<TzvSqlDELETE>(u"DELETE FROM t");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->TableRef()->TablenameStr(), u"t");
  EXPECT_EQ(all->FCondExpWhere, nullptr);
  auto* some = Only<TzvSqlDELETE>(u"DELETE FROM d.t x WHERE a = 1 AND b IN (SELECT c FROM u)");
  ASSERT_NE(some, nullptr);
  EXPECT_EQ(some->TableRef()->DatabaseNameStr(), u"d");
  EXPECT_EQ(some->TableRef()->AliasStr(), u"x");
  ASSERT_NE(some->FCondExpWhere, nullptr);
  EXPECT_EQ(some->FCondExpWhere->Parent(), some);
}

TEST_F(SqlDMLGrammar, TransactionStatements) {
  const struct {
    TzvString Text;
    const char16_t* Class;
    bool Snapshot;
    TzvString Printed;
  } cases[] = {
      {u"START TRANSACTION", u"TzvSqlBeginTransaction", false, u" BEGIN TRANSACTION"},
      {u"START TRANSACTION SERIALIZABLE", u"TzvSqlBeginTransaction", false, u" BEGIN TRANSACTION"},
      {u"START TRANSACTION SNAPSHOT", u"TzvSqlBeginTransaction", true, u" BEGIN TRANSACTION"},
      {u"COMMIT", u"TzvSqlCommitTransaction", false, u" COMMIT WORK"},
      {u"COMMIT WORK", u"TzvSqlCommitTransaction", false, u" COMMIT WORK"},
      {u"ROLLBACK", u"TzvSqlRollbackTransaction", false, u" ROLLBACK WORK"},
      {u"ROLLBACK WORK", u"TzvSqlRollbackTransaction", false, u" ROLLBACK WORK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    auto* node = Only<TzvSqlRootNode>(c.Text);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(TzvString(node->ClassName()), c.Class);
    if (auto* begin = dynamic_cast<TzvSqlBeginTransaction*>(node)) {
      EXPECT_EQ(begin->fSnapshot, c.Snapshot);
    }
    EXPECT_EQ(node->ToString(), c.Printed);
  }
  // COMMIT WORK and COMMIT are the same node; a snapshot start differs from a plain one.
  TzvSqlBlock& block = Script(u"COMMIT; COMMIT WORK; ROLLBACK; START TRANSACTION SNAPSHOT; START TRANSACTION");
  ASSERT_EQ(block.Count(), 5);
  EXPECT_TRUE(block.Statement(0)->Equals(block.Statement(1)));
  EXPECT_FALSE(block.Statement(0)->Equals(block.Statement(2)));
  EXPECT_FALSE(block.Statement(3)->Equals(block.Statement(4)));
  // Copies keep the flag; another class is refused.
  TzvSqlNodeHolder<TzvSqlNode> copy(block.Statement(3)->Clone(&block));
  EXPECT_TRUE(copy->Equals(block.Statement(3)));
  EXPECT_NE(zvsqlRaised([&] { copy->Assign(*block.Statement(0)); }), "(none)");
  // The node stream keeps the snapshot flag of version 2.
  TzvSqlNodeHolder<TzvSqlNode> read(zvSqlReadBytes(zvSqlWriteBytes(*block.Statement(3))));
  ASSERT_NE(dynamic_cast<TzvSqlBeginTransaction*>(read.get()), nullptr);
  EXPECT_TRUE(static_cast<TzvSqlBeginTransaction*>(read.get())->fSnapshot);
  TzvSqlNodeHolder<TzvSqlNode> rollback(zvSqlReadBytes(zvSqlWriteBytes(*block.Statement(2))));
  EXPECT_TRUE(rollback->Equals(block.Statement(2)));
}

// A script compiled as the statement compiler does, without the drift guard (the hostile sizes only measure size).
TzvSqlCompiledScript zvsqlCompileUnguarded(const TzvString& aText) {
  TzvSqlCompiledScript r;
  r.Text = std::make_unique<TzvString>(aText);
  r.Tokens = zvsql_detail::TokenizeOrRaise(*r.Text, 0);
  TzvSQLParser parser(r.Tokens.get());
  parser.SetDriftGuard(false);
  if (!parser.Parse()) zvsql_detail::RaiseSyntaxError(parser, true, 0);
  parser.Compile();
  r.Root = parser.TakeRootNode();
  return r;
}

// Deliberately long (about 20 s under the sanitizers, most of it allocation): the sizes are those hostile text
// reaches, a script of 10^5 single-row INSERTs and a VALUES list of 10^6 rows.
TEST(SqlDMLHostileSizes, EndInATreeOrTheMemoryCap) {
  zvSetTimeout(0, true);
  {
    // 10^5 single-row INSERTs become one statement with 10^5 rows.
    TzvString script;
    for (int32_t i = 0; i < 100000; ++i)
      script += u"INSERT INTO t VALUES (" + zvIntToDecStr(i) + u", 'x');\n";
    const TzvSqlCompiledScript c = zvsqlCompileUnguarded(script);
    ASSERT_EQ(c.Root->Count(), 1);
    EXPECT_EQ(static_cast<TzvSqlINSERT*>(c.Root->Statement(0))->FValueListList->Count(), 100000);
  }
  // 10^6 rows in one VALUES list under a 64 MB cap end with the statement's memory error, not with the process's.
  TzvString values = u"INSERT INTO t VALUES (0)";
  for (int32_t i = 1; i < 1000000; ++i)
    values += u", (" + zvIntToDecStr(i % 1000) + u")";
  TzvSqlMemoryBudget budget(64ull << 20);
  TzvSqlMemoryBudgetScope scope(budget);
  const std::string raised = zvsqlRaised([&] { zvsqlCompileUnguarded(values); });
  EXPECT_NE(raised.find("more memory than its limit"), std::string::npos) << raised;
  EXPECT_EQ(budget.Used(), 0u);
}
