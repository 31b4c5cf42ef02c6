// Key relations, row ranges and the nested-loop join over real tables of the embedded engine. Relations are built
// by hand from the answers of IsRelationTo, as planning builds them; the oracle is a scan of the table that tests
// every record against the same condition.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "../proxies/zvsqlProxyFixture.h"
#include "../proxies/zvsqlRangeProbeTable.h"
#include "zvsqlCPComp.h"
#include "zvsqlCondTree.h"
#include "zvsqlContext.h"
#include "zvsqlFieldProxy.h"
#include "zvsqlKeyRelation.h"
#include "zvsqlParmDef.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlTestTableStatement.h"
#include "zvsrRequestDeadline.h"

namespace {

using FT = TzvFieldType;
using Op = TzvSqlRelOp;

using TzvKeyProbeTable = TzvSqlRangeProbeTable;

using TzvKeyStatement = TzvSqlTestTableStatement;

using KeyProbeFree = TzvSqlRangeProbeFree;

std::string zvKeyCell(const TzvVariant& aValue) {
  return aValue.IsNull() ? "~" : zvStringToUtf8(aValue.ToString());
}

// Table K: A Int32 (two NULLs), B Int32, C ShortString(10), D Byte, E Int32 (no index); indices ByA, ByADesc,
// ByAB, ByBAC, ByD and ByC.
class KeyRelationTest : public SqlProxyFixture {
protected:
  void SetUp() override {
    SqlProxyFixture::SetUp();
    // No request deadline on the test thread: the database calls would set theirs, and the long reads of the tests
    // would outlive it.
    zvSetTimeout(0, true);
    zvLockTimeout();
    TzvServerDataDict dict;
    AddColumns(dict, {{u"A", FT::zvtInt32, 0},
                      {u"B", FT::zvtInt32, 0},
                      {u"C", FT::zvtShortString, 10},
                      {u"D", FT::zvtByte, 0},
                      {u"E", FT::zvtInt32, 0}});
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    const auto index = [&](const char16_t* aName, std::initializer_list<std::pair<int32_t, bool>> aFields) {
      auto* key = static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(aName, 0, true)->KeyDescriptor());
      for (const auto& [field, ascending] : aFields) key->Add(field)->SetAscend(ascending);
    };
    index(u"ByA", {{0, true}});
    index(u"ByADesc", {{0, false}});
    index(u"ByAB", {{0, true}, {1, true}});
    index(u"ByBAC", {{1, true}, {0, true}, {2, true}});
    index(u"ByD", {{3, true}});
    index(u"ByC", {{2, true}});
    ASSERT_EQ(Db->TableBuild(false, u"K", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Proxy = NewProxy();
    K = Open(u"K");
    static const char16_t* const cTexts[] = {u"ab", u"abc", u"abd", u"b", u"ba", u"x"};
    for (int32_t k = 0; k < 60; ++k) {
      K->Insert();
      SetField(K.get(), u"A", k == 7 || k == 23 ? TzvVariant::Null() : TzvVariant(int32_t(k % 10)));
      SetField(K.get(), u"B", TzvVariant(int32_t(k % 6)));
      SetField(K.get(), u"C", TzvVariant(TzvString(cTexts[k % 6])));
      SetField(K.get(), u"D", TzvVariant(int32_t((k * 5) % 250)));
      SetField(K.get(), u"E", TzvVariant(int32_t(k % 3)));
      ASSERT_EQ(K->Post(false), 0);
    }
    Statement = std::make_unique<TzvKeyStatement>(nullptr);
    Statement->Tables.push_back(K.get());
    Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr);
    SavedDeadlineCheck = zvSqlJoinDeadlineCheck();
    SavedOps = zvSqlRowRangeQueryOps();
  }
  void TearDown() override {
    zvUnlockTimeout();
    zvSqlRowRangeQueryOps() = SavedOps;
    zvSqlJoinDeadlineCheck() = SavedDeadlineCheck;
    Conditions.clear();
    Context.reset();
    Statement.reset();
    Tables.clear();
    K.reset();
    SqlProxyFixture::TearDown();
  }

  // The table through a probe proxy (the probe takes over the opened proxy's cursor).
  std::unique_ptr<TzvKeyProbeTable, KeyProbeFree> Open(const TzvString& aName) {
    SqlTableRef opened(Proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u""));
    EXPECT_NE(opened, nullptr);
    auto* probe = new TzvKeyProbeTable(nullptr, Proxy, opened->Cursor(), aName, u"", TzvSqlOpenmode::somWriteShared,
                                       false);
    opened->ReleaseCursor();
    return std::unique_ptr<TzvKeyProbeTable, KeyProbeFree>(probe);
  }
  // A one-column table aName(aColumn Int32) holding aValues (NULL for an empty optional) in that order.
  TzvKeyProbeTable* Small(const TzvString& aName, const TzvString& aColumn, const std::vector<TzvVariant>& aValues) {
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(aColumn, u"", FT::zvtInt32, 0, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    EXPECT_EQ(Db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Tables.push_back(Open(aName));
    TzvKeyProbeTable* t = Tables.back().get();
    TzvSqlBatchPostScope batch(t);
    for (const TzvVariant& v : aValues) {
      t->Insert();
      SetField(t, aColumn, v);
      EXPECT_EQ(t->Post(false), 0);
    }
    batch.Finish();
    Statement->Tables.push_back(t);
    return t;
  }
  static void SetField(TzvSqlTableProxy* aTable, const TzvString& aName, const TzvVariant& aValue) {
    if (aValue.IsNull())
      aTable->FieldByName(aName)->SetFieldToNull();
    else
      aTable->FieldByName(aName)->SetValue(aValue);
  }

  // The condition compiled under the statement (kept for the test) and checked for static values, as before
  // planning (the check may replace predicates, and with them the arguments a relation points at); its first term.
  TzvSqlCondTerm* Term(const TzvString& aText) {
    Conditions.push_back(zvSqlCompileCondition(aText, Statement.get()));
    auto* condition = static_cast<TzvSqlCondExp*>(Conditions.back().Condition.get());
    condition->CheckIfStatic(Context.get());
    return condition->CondTerm(0);
  }
  // A relation over aIndex from factors of aTerm: each listed factor gives one segment (in order); aSecond, when
  // not negative, is the second bound of the last segment.
  TzvSqlKeyRelation* Relation(TzvSqlCondTerm* aTerm, const TzvString& aIndex, std::vector<int32_t> aFactors,
                              bool aAscending = true, int32_t aSecond = -1, TzvSqlTableProxy* aTable = nullptr) {
    TzvSqlTableProxy* table = aTable != nullptr ? aTable : K.get();
    auto* relation = new TzvSqlKeyRelation();
    relation->FIndexName = aIndex;
    relation->FCondF = aTerm->CondFactor(aFactors.front());
    for (int32_t f : aFactors) {
      TzvSqlKeyRelationSegmentData* s = relation->AddSegment();
      bool isNull = false;
      EXPECT_TRUE(aTerm->CondFactor(f)->IsRelationTo(Context.get(), table, s->RelationField, s->RelationOperator,
                                                     s->ArgExpression, s->SameCase, isNull, true))
          << f;
      s->IsNullTest = isNull;
      s->RelationKeyIndexAsc = aAscending;
      s->RelationKeyFieldIsAlpha = s->RelationField != nullptr && IsCharType(s->RelationField->GetType());
    }
    if (aSecond >= 0) {
      TzvSqlKeyRelationSegmentData* s = relation->BottomSegment;
      TzvSqlFieldProxy* field = nullptr;
      bool sameCase = false, isNull = false;
      s->RelationB = aTerm->CondFactor(aSecond);
      EXPECT_TRUE(s->RelationB->IsRelationTo(Context.get(), table, field, s->RelationOperatorB, s->ArgExpressionB,
                                             sameCase, isNull, true));
    }
    return relation;
  }

  std::string Row(TzvSqlTableProxy* aTable) {
    std::string row;
    for (int32_t i = 0; i < aTable->FieldCount(); ++i) row += zvKeyCell(aTable->FieldNC(i)->GetValue()) + "|";
    return row;
  }
  // Every record of K the term accepts (a scan in natural order), sorted.
  std::vector<std::string> Model(TzvSqlCondTerm* aTerm) {
    std::vector<std::string> rows;
    K->SetIndex(u"");
    for (bool ok = K->First(); ok; ok = K->Next())
      if (aTerm->AsBoolean(Context.get()) == TzvSqlTriStateBool::tsbTrue) rows.push_back(Row(K.get()));
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Table S(W, X), wide text of 20, holding one row.
  TzvKeyProbeTable* Texts(const TzvString& aW, const TzvString& aX) {
    TzvServerDataDict dict;
    AddColumns(dict, {{u"W", FT::zvtWideString, 20}, {u"X", FT::zvtWideString, 20}});
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    EXPECT_EQ(Db->TableBuild(false, u"S", u"", &dict, TzvTableScope::tsPersistent, false), 0);
    Tables.push_back(Open(u"S"));
    TzvKeyProbeTable* t = Tables.back().get();
    t->Insert();
    SetField(t, u"W", TzvVariant(aW));
    SetField(t, u"X", TzvVariant(aX));
    EXPECT_EQ(t->Post(false), 0);
    t->First();
    Statement->Tables.push_back(t);
    return t;
  }
  // Joins K (inner, over aRelation) with aOuter (outer) and answers K's rows produced, sorted.
  std::vector<std::string> JoinKWith(TzvSqlTableProxy* aOuter, TzvSqlCondTerm* aTerm, TzvSqlKeyRelation* aRelation) {
    TzvSqlRowRangeList list(nullptr);
    list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(aRelation);
    list.Add(new TzvSqlRowRange(aOuter));
    std::vector<std::string> rows;
    list.Join(Context.get(), aTerm, [&](void*) {
      rows.push_back(Row(K.get()));
      return true;
    }, nullptr, false);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // Joins K alone over aRelation (owned by the range) and answers the rows produced, sorted.
  std::vector<std::string> JoinK(TzvSqlCondTerm* aTerm, TzvSqlKeyRelation* aRelation, bool aReversed = false) {
    TzvSqlRowRangeList list(nullptr);
    list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(aRelation);
    std::vector<std::string> rows;
    list.Join(Context.get(), aTerm, [&](void*) {
      rows.push_back(Row(K.get()));
      return true;
    }, nullptr, aReversed);
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  TzvSqlDatabaseProxy* Proxy = nullptr;
  TzvSqlDeadlineCheck SavedDeadlineCheck = nullptr;
  TzvSqlRowRangeQueryOps SavedOps;
  std::unique_ptr<TzvKeyProbeTable, KeyProbeFree> K;
  std::vector<std::unique_ptr<TzvKeyProbeTable, KeyProbeFree>> Tables;
  std::unique_ptr<TzvKeyStatement> Statement;
  std::unique_ptr<TzvSqlContext> Context;
  std::vector<TzvSqlCompiledCondition> Conditions;
};

// ---- range bounds ----

TEST_F(KeyRelationTest, RangeBoundsAgreeWithTheModelBothDirections) {
  struct Case {
    const char16_t* Text;
    const char16_t* Index;
    std::vector<int32_t> Factors;
    int32_t Second;
    // The expected SetRange on the ascending index (swapped on the descending one); -1: not checked.
    int32_t LowCount, HighCount;
    bool IncludeLow, IncludeHigh;
  };
  const std::vector<Case> cases = {
      {u"A = 3", u"ByA", {0}, -1, 1, 1, true, true},
      {u"A > 3", u"ByA", {0}, -1, 1, 0, false, true},
      {u"A >= 3", u"ByA", {0}, -1, 1, 0, true, true},
      {u"A < 3", u"ByA", {0}, -1, 0, 1, true, false},
      {u"A <= 3", u"ByA", {0}, -1, 0, 1, true, true},
      {u"A > 2 AND A <= 6", u"ByA", {0}, 1, 1, 1, false, true},
      {u"A <= 6 AND A > 2", u"ByA", {0}, 1, 1, 1, false, true},
      {u"A = 4 AND B >= 2", u"ByAB", {0, 1}, -1, 2, 1, true, true},
      {u"A = 4 AND B > 1 AND B < 4", u"ByAB", {0, 1}, 2, 2, 2, false, false},
  };
  for (const Case& c : cases)
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(zvStringToUtf8(c.Text) + (ascending ? " ascending" : " descending"));
      if (!ascending && c.Factors.size() > 1) continue;
      TzvSqlCondTerm* term = Term(c.Text);
      const std::vector<std::string> model = Model(term);
      K->Calls.clear();
      for (bool reversed : {false, true})
        EXPECT_EQ(JoinK(term, Relation(term, ascending ? c.Index : u"ByADesc", c.Factors, ascending, c.Second),
                        reversed),
                  model);
      ASSERT_EQ(K->Calls.size(), 2u);
      const TzvKeyProbeTable::TCall& call = K->Calls[0];
      EXPECT_EQ(ascending ? call.LowCount : call.HighCount, c.LowCount);
      EXPECT_EQ(ascending ? call.HighCount : call.LowCount, c.HighCount);
      EXPECT_EQ(ascending ? call.IncludeLow : call.IncludeHigh, c.IncludeLow);
      EXPECT_EQ(ascending ? call.IncludeHigh : call.IncludeLow, c.IncludeHigh);
    }
}

TEST_F(KeyRelationTest, BeginsWithAsThirdSegment) {
  TzvKeyProbeTable* texts = Texts(u"ab", u"");
  TzvSqlCondTerm* term = Term(u"B = 1 AND A = 1 AND C = S.W");
  TzvSqlKeyRelation* relation = Relation(term, u"ByBAC", {0, 1, 2});
  relation->Segment(2)->RelationOperator = Op::roBeginsWith;
  // The range answers for the prefix; the term of the join is the rest.
  TzvSqlCondTerm* rest = Term(u"B = 1 AND A = 1");
  std::vector<std::string> model;
  for (const std::string& row : Model(rest))
    if (row.find("|ab") != std::string::npos) model.push_back(row);
  EXPECT_EQ(JoinKWith(texts, rest, relation), model);
  EXPECT_FALSE(model.empty());
  ASSERT_EQ(K->Calls.size(), 1u);
  EXPECT_EQ(K->Calls[0].LowCount, 2);
  EXPECT_EQ(K->Calls[0].HighCount, 2);
  EXPECT_EQ(K->Calls[0].PartialLength, 2);
}

TEST_F(KeyRelationTest, ByteKeyOutOfRangeValues) {
  struct Case {
    const char16_t* Text;
    bool Scans;
    int32_t LowCount, HighCount;
  };
  for (const Case& c : std::vector<Case>{{u"D = 300", false, 0, 0},
                                         {u"D > 300", false, 0, 0},
                                         {u"D >= -5", true, 0, 0},
                                         {u"D < 1000", true, 0, 0},
                                         {u"D >= 100 AND D < 1000", true, 1, 0}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlCondTerm* term = Term(c.Text);
    K->Calls.clear();
    const auto second = term->CondFactorCount() > 1 ? 1 : -1;
    EXPECT_EQ(JoinK(term, Relation(term, u"ByD", {0}, true, second)), Model(term));
    ASSERT_EQ(K->Calls.size(), c.Scans ? 1u : 0u);
    if (c.Scans) {
      EXPECT_EQ(K->Calls[0].LowCount, c.LowCount);
      EXPECT_EQ(K->Calls[0].HighCount, c.HighCount);
      EXPECT_TRUE(K->Calls[0].IncludeLow);
      EXPECT_TRUE(K->Calls[0].IncludeHigh);
    }
  }
}

TEST(KeyValueRange, IntegerTypesBelowAndAbove) {
  struct Case {
    FT Type;
    int64_t Low, High;
  };
  for (const Case& c : std::vector<Case>{{FT::zvtByte, 0, 255},
                                         {FT::zvtWord16, 0, 65535},
                                         {FT::zvtWord32, 0, 4294967295LL},
                                         {FT::zvtInt8, -128, 127},
                                         {FT::zvtInt16, -32768, 32767},
                                         {FT::zvtInt32, -2147483648LL, 2147483647LL}}) {
    SCOPED_TRACE(int(c.Type));
    EXPECT_TRUE(IsValueBelowRange(TzvVariant(c.Low - 1), c.Type));
    EXPECT_FALSE(IsValueBelowRange(TzvVariant(c.Low), c.Type));
    EXPECT_TRUE(IsValueAboveRange(TzvVariant(c.High + 1), c.Type));
    EXPECT_FALSE(IsValueAboveRange(TzvVariant(c.High), c.Type));
    EXPECT_TRUE(IsValueAboveRange(TzvVariant(double(c.High) + 0.5), c.Type));
    EXPECT_FALSE(IsValueBelowRange(TzvVariant::Null(), c.Type));
  }
  EXPECT_FALSE(IsValueBelowRange(TzvVariant(int64_t(-1)), FT::zvtInt64));
  EXPECT_FALSE(IsValueAboveRange(TzvVariant(1e300), FT::zvtDouble));
}

TEST_F(KeyRelationTest, CharacterKeysLengthAndTrailingBlanks) {
  // C is the third field of ByBAC, with B and A pinned; its value comes from S.W. A value longer than the column
  // cannot match: no scan. C is of varying length, so its trailing blanks count, as in the comparison: the key keeps
  // them and the index and the scan agree.
  TzvKeyProbeTable* texts = Texts(u"abcdefghijklm", u"");
  TzvSqlCondTerm* term = Term(u"B = 0 AND A = 0 AND C = S.W");
  K->Calls.clear();
  EXPECT_TRUE(JoinKWith(texts, term, Relation(term, u"ByBAC", {0, 1, 2})).empty());
  EXPECT_TRUE(K->Calls.empty());
  struct Case {
    const char16_t* Value;
    const char16_t* Key;
    bool Rows;
  };
  for (const Case& c : std::vector<Case>{{u"ab          ", nullptr, false}, {u"ab", u"ab", true}, {u"abc ", u"abc ", false}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Value));
    texts->First();
    texts->FieldByName(u"W")->SetValue(TzvVariant(TzvString(c.Value)));
    ASSERT_EQ(texts->Update(), 0);
    K->Calls.clear();
    TzvSqlRowRangeList list(nullptr);
    list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(Relation(term, u"ByBAC", {0, 1, 2}));
    list.Add(new TzvSqlRowRange(texts));
    std::vector<std::string> rows;
    list.Join(Context.get(), term, [&](void*) {
      // A character key never marks its factor: the comparison decides.
      EXPECT_EQ(term->CondFactor(0)->cfKnownValue, TzvSqlKnownValue::kvUnknown);
      rows.push_back(Row(K.get()));
      return true;
    }, nullptr, false);
    std::sort(rows.begin(), rows.end());
    texts->First();
    EXPECT_EQ(rows, Model(term));
    EXPECT_EQ(!rows.empty(), c.Rows);
    if (c.Key == nullptr) {
      EXPECT_TRUE(K->Calls.empty());
      continue;
    }
    ASSERT_EQ(K->Calls.size(), 1u);
    EXPECT_EQ(K->Calls[0].Start[2].ToString(), c.Key);
  }
}

// ---- NULL ----

TEST_F(KeyRelationTest, NullKeysAndIsNull) {
  // An equality whose value is NULL yields nothing (no IS NULL test).
  TzvSqlCondTerm* term = Term(u"A = 1");
  TzvSqlKeyRelation* relation = Relation(term, u"ByA", {0});
  relation->Segment(0)->ArgExpression = zvSqlNewBooleanExpr(Statement.get(), TzvVariant::Null());
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> nullArg(relation->Segment(0)->ArgExpression,
                                                             [](TzvSqlNode* n) { n->Free(); });
  EXPECT_TRUE(JoinK(term, relation).empty());
  EXPECT_TRUE(K->Calls.empty());
  // IS NULL finds the NULL rows.
  TzvSqlCondTerm* isNull = Term(u"A IS NULL");
  const std::vector<std::string> rows = JoinK(isNull, Relation(isNull, u"ByA", {0}));
  EXPECT_EQ(rows, Model(isNull));
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(KeyRelationTest, OuterJoinWritesOneNullExtendedRow) {
  TzvKeyProbeTable* t = Small(u"T", u"X", {TzvVariant(int32_t(3)), TzvVariant::Null(), TzvVariant(int32_t(42))});
  TzvSqlCondTerm* term = Term(u"K.A = T.X");
  TzvSqlRowRangeList list(nullptr);
  list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(Relation(term, u"ByA", {0}));
  list.Add(new TzvSqlRowRange(t));
  list.FOuterJoin = true;
  std::map<std::string, int> perOuter;
  int nullRows = 0;
  list.Join(Context.get(), term, [&](void*) {
    const std::string x = zvKeyCell(t->FieldNC(0)->GetValue());
    ++perOuter[x];
    if (K->FieldNC(0)->GetValue().IsNull()) ++nullRows;
    return true;
  }, nullptr, false);
  EXPECT_EQ(perOuter["3"], 5); // A = 3 on five rows
  EXPECT_EQ(perOuter["~"], 1);
  EXPECT_EQ(perOuter["42"], 1);
  EXPECT_EQ(nullRows, 2);
}

// ---- IN ranges ----

TEST_F(KeyRelationTest, InListScansEachDistinctValueOnce) {
  TzvSqlCondTerm* term = Term(u"A IN (1, 2, 2, NULL, 3)");
  EXPECT_EQ(JoinK(term, Relation(term, u"ByA", {0})), Model(term));
  std::vector<std::string> scanned;
  for (const auto& call : K->Calls) scanned.push_back(zvKeyCell(call.Start[0]));
  EXPECT_EQ(scanned, (std::vector<std::string>{"1", "2", "3"}));
  // The range is cleared afterwards, also after an error of the row handler.
  K->SetIndex(u"ByA");
  EXPECT_EQ(Ids(K.get()).size(), 60u);
  TzvSqlRowRangeList list(nullptr);
  list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(Relation(term, u"ByA", {0}));
  EXPECT_THROW(list.Join(Context.get(), term, [](void*) -> bool { throw ERangeError(u"stop"); }, nullptr, false),
               ERangeError);
  K->SetIndex(u"ByA");
  EXPECT_EQ(Ids(K.get()).size(), 60u);
}

// C is of varying length: an IN value keeps its trailing blanks (a padded column's values drop them, tested with SQL
// text in tests/sql/text_key_blanks.test); a repeated value is scanned once.
TEST_F(KeyRelationTest, InListOfTextKeepsTrailingBlanksOfAVaryingColumn) {
  TzvKeyProbeTable* texts = Texts(u"ab  ", u"x");
  TzvSqlCondTerm* term = Term(u"C IN (S.W, S.X, S.W)");
  texts->First();
  const std::vector<std::string> model = Model(term);
  EXPECT_EQ(JoinKWith(texts, term, Relation(term, u"ByC", {0})), model);
  EXPECT_EQ(model.size(), 10u);
  ASSERT_EQ(K->Calls.size(), 2u);
  EXPECT_EQ(K->Calls[0].Start[0].ToString(), u"ab  ");
  EXPECT_EQ(K->Calls[1].Start[0].ToString(), u"x");
}

// The result of the subquery is in no particular order: a value met again later is not read again.
TEST_F(KeyRelationTest, InSubqueryScansEachValueOnce) {
  TzvKeyProbeTable* r = Small(u"R", u"V",
                              {TzvVariant(int32_t(1)), TzvVariant(int32_t(1)), TzvVariant(int32_t(2)),
                               TzvVariant::Null(), TzvVariant(int32_t(2)), TzvVariant(int32_t(1))});
  bool alwaysTrue = false;
  int marks = 0;
  TzvSqlRowRangeQueryOps& ops = zvSqlRowRangeQueryOps();
  ops.GetResultTable = [&](TzvSqlNode*, TzvSqlContext*) -> TzvSqlTableProxy* { return r; };
  ops.SetInAlwaysTrue = [&](TzvSqlNode*, bool aValue) {
    alwaysTrue = aValue;
    ++marks;
  };
  TzvSqlCondTerm* term = Term(u"A = 1");
  const auto run = [&](const TzvSqlRowBuilderCallback& aCallback) {
    TzvSqlKeyRelation* relation = Relation(term, u"ByA", {0});
    relation->Segment(0)->RelationOperator = Op::roInList;
    relation->Segment(0)->ArgExpression = Statement.get(); // stands for the subquery node
    TzvSqlRowRangeList list(nullptr);
    list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(relation);
    // The IN predicate is what the range answers for: every record reached satisfies it.
    TzvSqlCondTerm* all = Term(u"1 = 1");
    list.Join(Context.get(), all, aCallback, nullptr, false);
  };
  int rows = 0;
  run([&](void*) {
    EXPECT_TRUE(alwaysTrue);
    ++rows;
    return true;
  });
  std::vector<std::string> scanned;
  for (const auto& call : K->Calls) scanned.push_back(zvKeyCell(call.Start[0]));
  EXPECT_EQ(scanned, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rows, 6 + 6);
  EXPECT_FALSE(alwaysTrue);
  EXPECT_EQ(marks, 2);
  EXPECT_THROW(run([](void*) -> bool { throw ERangeError(u"stop"); }), ERangeError);
  EXPECT_FALSE(alwaysTrue);
  K->SetIndex(u"ByA");
  EXPECT_EQ(Ids(K.get()).size(), 60u);
}

// ---- exact marking and lossy keys ----

TEST_F(KeyRelationTest, ExactMarkingWhileTheRangeIsRead) {
  struct Case {
    const char16_t* Text;
    std::vector<int32_t> Factors;
    const char16_t* Index;
    TzvSqlKnownValue During;
  };
  for (const Case& c : std::vector<Case>{{u"A = 3", {0}, u"ByA", TzvSqlKnownValue::kvTrue},
                                         {u"A = 4 AND B = 2", {0, 1}, u"ByAB", TzvSqlKnownValue::kvTrue},
                                         {u"A IS NULL", {0}, u"ByA", TzvSqlKnownValue::kvUnknown},
                                         {u"A >= 8", {0}, u"ByA", TzvSqlKnownValue::kvUnknown}}) {
    SCOPED_TRACE(zvStringToUtf8(c.Text));
    TzvSqlCondTerm* term = Term(c.Text);
    TzvSqlCondFactor* factor = term->CondFactor(0);
    TzvSqlRowRangeList list(nullptr);
    list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(Relation(term, c.Index, c.Factors));
    int rows = 0;
    list.Join(Context.get(), term, [&](void*) {
      EXPECT_EQ(factor->cfKnownValue, c.During);
      ++rows;
      return true;
    }, nullptr, false);
    EXPECT_GT(rows, 0);
    EXPECT_EQ(factor->cfKnownValue, TzvSqlKnownValue::kvUnknown);
    // Gone after a failure too; the table is back to no index.
    EXPECT_THROW(list.Join(Context.get(), term, [](void*) -> bool { throw ERangeError(u"stop"); }, nullptr, false),
                 ERangeError);
    EXPECT_EQ(factor->cfKnownValue, TzvSqlKnownValue::kvUnknown);
    EXPECT_EQ(K->IndexName(), u"");
  }
}

TEST_F(KeyRelationTest, NullEqualityKeyMarksItsFactorFalse) {
  // The relation keys A on a NULL value that is a valid key value, and is built from B >= 0, which holds on every
  // row: the two rows with a NULL A are read, and the mark keeps the factor from passing them.
  TzvSqlCondTerm* keyed = Term(u"A = 1");
  TzvSqlCondTerm* marked = Term(u"B >= 0");
  TzvSqlKeyRelation* relation = Relation(keyed, u"ByA", {0});
  relation->FCondF = marked->CondFactor(0);
  TzvSqlKeyRelationSegmentData* s = relation->Segment(0);
  s->IsNullTest = true;
  std::unique_ptr<TzvSqlNode, void (*)(TzvSqlNode*)> nullArg(
      zvSqlNewBooleanExpr(Statement.get(), TzvVariant::Null()), [](TzvSqlNode* n) { n->Free(); });
  s->ArgExpression = nullArg.get();
  TzvSqlRowRangeList list(nullptr);
  list.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(relation);
  int rows = 0;
  list.Join(Context.get(), marked, [&](void*) {
    ++rows;
    return true;
  }, nullptr, false);
  EXPECT_EQ(list.FRecordsRead, 2);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(marked->CondFactor(0)->cfKnownValue, TzvSqlKnownValue::kvUnknown);
  EXPECT_EQ(marked->ctKnownValue, TzvSqlKnownValue::kvUnknown);
}

TEST_F(KeyRelationTest, LossyKeysLeaveTheDecisionToTheCondition) {
  for (const char16_t* text : {u"A = 2.5", u"A > 2.5", u"A < -2.5", u"A >= 2.5", u"A < 2.5", u"A IN (2.5, 3)"}) {
    SCOPED_TRACE(zvStringToUtf8(text));
    TzvSqlCondTerm* term = Term(text);
    const std::vector<std::string> model = Model(term);
    EXPECT_EQ(JoinK(term, Relation(term, u"ByA", {0})), model);
    EXPECT_EQ(JoinK(term, Relation(term, u"ByADesc", {0}, false)), model);
  }
  EXPECT_TRUE(Model(Term(u"A = 2.5")).empty());
}

// ---- filter ranges and global filters ----

TEST_F(KeyRelationTest, FilterRangeChoosesTheDeepestIndex) {
  TzvSqlCondTerm* term = Term(u"A = 1 AND B > 2");
  std::vector<TzvObject*> filters = {term->CondFactor(0), term->CondFactor(1)};
  TzvSqlRowRange range(K.get());
  K->Calls.clear();
  ASSERT_TRUE(range.ApplyFilterRange(Context.get(), K.get(), filters));
  EXPECT_EQ(K->IndexName(), u"ByAB");
  ASSERT_EQ(K->Calls.size(), 1u);
  const auto& call = K->Calls[0];
  EXPECT_EQ(call.LowCount, 2);
  EXPECT_EQ(call.HighCount, 1);
  EXPECT_FALSE(call.IncludeLow);
  EXPECT_EQ(zvKeyCell(call.Start[0]) + "," + zvKeyCell(call.Start[1]), "1,2");
  EXPECT_EQ(zvKeyCell(call.End[0]), "1");
  std::vector<std::string> rows;
  for (bool ok = K->First(); ok; ok = K->Next()) rows.push_back(Row(K.get()));
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, Model(term));

  // A factor whose relation test raises is dropped (and freed: the list owns its factors) and the choice goes
  // on; no usable index answers false and leaves the table alone.
  TzvSqlCondTerm* other = Term(u"Q = 1 AND A = 2 AND E = 1");
  const auto clone = [&](int32_t aFactor) -> TzvObject* { return other->CondFactor(aFactor)->Clone(Statement.get()); };
  std::vector<TzvObject*> withBad = {clone(0), clone(1)};
  K->Calls.clear();
  EXPECT_TRUE(range.ApplyFilterRange(Context.get(), K.get(), withBad));
  ASSERT_EQ(withBad.size(), 1u);
  EXPECT_EQ(K->IndexName(), u"ByA");
  withBad[0]->Free();
  std::vector<TzvObject*> unusable = {clone(2)};
  K->SetIndex(u"ByD");
  K->Calls.clear();
  EXPECT_FALSE(range.ApplyFilterRange(Context.get(), K.get(), unusable));
  EXPECT_EQ(K->IndexName(), u"ByD");
  EXPECT_TRUE(K->Calls.empty());
  unusable[0]->Free();
}

TEST_F(KeyRelationTest, GlobalFiltersWithoutAnIndexAreTestedPerRecord) {
  TzvSqlCondTerm* term = Term(u"E = 1 AND B >= 0");
  bool byName = false;
  zvSqlRowRangeQueryOps().JoinMatchesByName = [&](TzvObject*) { return byName; };
  for (bool usingJoin : {false, true}) {
    SCOPED_TRACE(usingJoin);
    byName = usingJoin;
    TzvSqlRowRangeList list(nullptr);
    TzvSqlRowRange* range = list.Add(new TzvSqlRowRange(K.get()));
    range->SetGlobalFilters(new std::vector<TzvObject*>{term->CondFactor(0)->Clone(Statement.get())});
    int rows = 0;
    TzvSqlCondTerm* all = Term(u"B >= 0");
    list.Join(Context.get(), all, [&](void*) {
      EXPECT_EQ(Context->GlobalFilters != nullptr, !usingJoin);
      ++rows;
      return true;
    }, nullptr, false);
    EXPECT_TRUE(range->EvalGlobalFilter);
    EXPECT_EQ(K->IndexName(), u"");
    // Under USING or NATURAL the filters are not applied per record.
    EXPECT_EQ(rows, usingJoin ? 60 : 20);
    EXPECT_EQ(list.FRecordsRead, rows);
    EXPECT_EQ(Context->GlobalFilters, nullptr);
    // Detached after an exception as well.
    EXPECT_THROW(list.Join(Context.get(), all, [](void*) -> bool { throw ERangeError(u"stop"); }, nullptr, false),
                 ERangeError);
    EXPECT_EQ(Context->GlobalFilters, nullptr);
  }
  // A filter an index serves sets a filter range instead.
  TzvSqlCondTerm* onA = Term(u"A = 5");
  TzvSqlRowRangeList list(nullptr);
  TzvSqlRowRange* range = list.Add(new TzvSqlRowRange(K.get()));
  range->SetGlobalFilters(new std::vector<TzvObject*>{onA->CondFactor(0)->Clone(Statement.get())});
  int rows = 0;
  list.Join(Context.get(), Term(u"B >= 0"), [&](void*) {
    ++rows;
    return true;
  }, nullptr, false);
  EXPECT_FALSE(range->EvalGlobalFilter);
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(list.FRecordsRead, 6);
}

TEST_F(KeyRelationTest, GlobalFilterCandidatesFromAOneTermWhere) {
  TzvSqlNode* select = Statement.get();
  TzvSqlCondExp* where = nullptr;
  zvSqlRowRangeQueryOps().OwnerSelectWhere = [&](TzvObject*, TzvSqlNode*& aSelect) {
    aSelect = select;
    return where;
  };
  // V is a local variable of the context: a factor that refers to it is left out.
  TzvSqlParmDef local(u"V", nullptr, TzvSqlDefaultType::dtNull, TzvSqlParmMode::pmIn, nullptr, u"", 0, u"", 0, 0,
                      FT::zvtInt32);
  Context->DefineLocals({{u"V", &local}});
  Context->SetValue(u"V", TzvVariant(int32_t(3)), nullptr);
  TzvSqlRowRange range(K.get());
  Term(u"E = 1 AND K.A > K.B AND 2 = D AND A = V");
  where = static_cast<TzvSqlCondExp*>(Conditions.back().Condition.get());
  EXPECT_TRUE(where->CondTerm(0)->CondFactor(3)->RefersToContextVars(Context.get()));
  TzvString column;
  EXPECT_TRUE(where->CondTerm(0)->CondFactor(3)->IsConstantFilterOn(Context.get(), K.get(), column)); // but skipped
  std::vector<TzvObject*> filters;
  range.GetGlobalFilter(Context.get(), K.get(), filters);
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(static_cast<TzvSqlNode*>(filters[0])->ToString(), where->CondTerm(0)->CondFactor(0)->ToString());
  EXPECT_NE(filters[0], where->CondTerm(0)->CondFactor(0));
  range.SetGlobalFilters(new std::vector<TzvObject*>(filters));
  // Two terms: no candidates.
  Term(u"E = 1 OR A = 2");
  where = static_cast<TzvSqlCondExp*>(Conditions.back().Condition.get());
  filters.clear();
  range.GetGlobalFilter(Context.get(), K.get(), filters);
  EXPECT_TRUE(filters.empty());
  Conditions.clear();
  Context = std::make_unique<TzvSqlContext>(Proxy, 0, nullptr); // the local dies with the test body
}

// ---- the join ----

TEST_F(KeyRelationTest, ThreeTableJoinAgainstNestedLoops) {
  std::vector<TzvVariant> xs, ys, zs;
  for (int32_t i = 0; i < 4; ++i) xs.emplace_back(int32_t(i));
  for (int32_t i = 0; i < 5; ++i) ys.emplace_back(int32_t(i % 4 + 1));
  for (int32_t i = 0; i < 6; ++i) zs.emplace_back(int32_t(i % 3 + 1));
  TzvKeyProbeTable* p1 = Small(u"P1", u"X", xs);
  TzvKeyProbeTable* p2 = Small(u"P2", u"Y", ys);
  TzvKeyProbeTable* p3 = Small(u"P3", u"Z", zs);
  TzvSqlCondTerm* term = Term(u"P1.X < P2.Y AND P2.Y = P3.Z");
  std::vector<std::string> model;
  int qualifyingPairs = 0, pairsWithMatch = 0;
  for (const TzvVariant& x : xs)
    for (const TzvVariant& y : ys) {
      if (!(x.AsInt64() < y.AsInt64())) continue;
      ++qualifyingPairs;
      bool any = false;
      for (const TzvVariant& z : zs)
        if (y.AsInt64() == z.AsInt64()) {
          model.push_back(zvKeyCell(x) + zvKeyCell(y) + zvKeyCell(z));
          any = true;
        }
      pairsWithMatch += any;
    }
  std::sort(model.begin(), model.end());
  TzvSqlRowRangeList list(nullptr);
  list.Add(new TzvSqlRowRange(p3));
  list.Add(new TzvSqlRowRange(p2));
  list.Add(new TzvSqlRowRange(p1));
  const auto cell = [](TzvSqlTableProxy* t) { return zvKeyCell(t->FieldNC(0)->GetValue()); };
  std::vector<std::string> rows;
  list.Join(Context.get(), term, [&](void*) {
    rows.push_back(cell(p1) + cell(p2) + cell(p3));
    return true;
  }, nullptr, false);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, model);
  // The outer factor prunes: the innermost level is entered only for qualifying pairs.
  EXPECT_EQ(list.GetItem(0)->IterateCalled, qualifyingPairs);
  EXPECT_EQ(list.GetItem(1)->IterateCalled, 4);
  const int64_t read = list.FRecordsRead;
  EXPECT_EQ(read, 4 + 4 * 5 + qualifyingPairs * 6);
  // A handler answering false stops only the innermost level.
  int produced = 0;
  list.Join(Context.get(), term, [&](void*) {
    ++produced;
    return false;
  }, nullptr, false);
  EXPECT_EQ(produced, pairsWithMatch);
  EXPECT_GT(list.FRecordsRead, read);
  EXPECT_EQ(list.CurrentLevel(), 2);
}

int gKeyDeadlineChecks = 0;
bool gKeyDeadlineCancel = false;
void zvKeyCountingDeadline() {
  ++gKeyDeadlineChecks;
  if (gKeyDeadlineCancel) throw EzvInternalSQLException(u"Processing cancelled");
}

TEST_F(KeyRelationTest, DeadlineEvery1024RecordsAndCancellation) {
  std::vector<TzvVariant> values;
  for (int32_t i = 0; i < 2100; ++i) values.emplace_back(int32_t(i % 7));
  TzvKeyProbeTable* big = Small(u"BIG", u"N", values);
  zvSqlJoinDeadlineCheck() = &zvKeyCountingDeadline;
  gKeyDeadlineChecks = 0;
  gKeyDeadlineCancel = false;
  TzvSqlCondTerm* all = Term(u"BIG.N >= 0");
  TzvSqlRowRangeList list(nullptr);
  TzvSqlRowRange* range = list.Add(new TzvSqlRowRange(big));
  list.Join(Context.get(), all, [](void*) { return true; }, nullptr, false);
  EXPECT_EQ(gKeyDeadlineChecks, 2);
  // Records that global filters reject count toward the cadence on their own counter.
  gKeyDeadlineChecks = 0;
  range->SetGlobalFilters(new std::vector<TzvObject*>{Term(u"BIG.N > 100")->CondFactor(0)->Clone(Statement.get())});
  list.Join(Context.get(), all, [](void*) { return true; }, nullptr, false);
  EXPECT_EQ(gKeyDeadlineChecks, 2);
  EXPECT_EQ(list.FRecordsRead, 2100);
  // A cancelled request ends the join: filters detached.
  gKeyDeadlineCancel = true;
  EXPECT_THROW(list.Join(Context.get(), all, [](void*) { return true; }, nullptr, false), EzvInternalSQLException);
  EXPECT_EQ(Context->GlobalFilters, nullptr);
  // And a key range: range cleared, table back to no index.
  TzvSqlCondTerm* term = Term(u"A >= 0");
  gKeyDeadlineChecks = 0;
  const auto run = [&] {
    TzvSqlRowRangeList keyed(nullptr);
    keyed.FRecordsRead = 1023;
    keyed.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(Relation(term, u"ByA", {0}));
    keyed.Join(Context.get(), term, [](void*) { return true; }, nullptr, false);
  };
  try {
    run();
    ADD_FAILURE() << "not cancelled";
  } catch (const EzvInternalSQLException& e) {
    EXPECT_EQ(e.ErrorString(), u"Processing cancelled");
  }
  EXPECT_EQ(K->IndexName(), u"");
  EXPECT_EQ(Ids(K.get()).size(), 60u);
}

// ---- relation queries ----

TEST_F(KeyRelationTest, RelationQueriesOnHandBuiltRelations) {
  TzvSqlKeyRelation empty;
  EXPECT_EQ(empty.RelationFieldCount(), 0);
  EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] { empty.Segment(0); }), "Index out of range");
  TzvKeyProbeTable* other = Small(u"O", u"X", {});
  TzvSqlCondTerm* term = Term(u"A = 1 AND B > 2 AND B <= 4 AND B IN (1, 2) AND A = O.X");
  struct Case {
    std::vector<Op> Ops;
    Op Second;
    bool Closed, Unique;
    int32_t Depth;
  };
  for (const Case& c : std::vector<Case>{{{Op::roEQ}, Op::roNone, true, true, 1},
                                         {{Op::roEQ, Op::roG}, Op::roNone, false, false, 1},
                                         {{Op::roEQ, Op::roG}, Op::roLE, true, false, 1},
                                         {{Op::roEQ, Op::roInList}, Op::roNone, true, true, 2},
                                         {{Op::roBeginsWith}, Op::roNone, false, false, 0}}) {
    TzvSqlKeyRelation r;
    for (Op op : c.Ops) r.AddSegment()->RelationOperator = op;
    r.BottomSegment->RelationOperatorB = c.Second;
    EXPECT_EQ(r.ClosedSegment(), c.Closed);
    EXPECT_EQ(r.UniqueValue(), c.Unique);
    EXPECT_EQ(r.EqualKeyDepth(), c.Depth);
    EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] { r.Segment(-1); }), "Index out of range");
    EXPECT_EQ(SqlRaised<EzvInternalSQLException>([&] { r.Segment(r.RelationFieldCount()); }), "Index out of range");
  }
  // A zero-filled segment.
  TzvSqlKeyRelation r;
  const TzvSqlKeyRelationSegmentData* s = r.AddSegment();
  EXPECT_EQ(s->RelationOperator, Op::roNone);
  EXPECT_FALSE(s->RelationKeyIndexAsc);
  EXPECT_EQ(s->ArgExpression, nullptr);
  // Literals, dependencies, relations used, equal segments.
  std::unique_ptr<TzvSqlKeyRelation> literal(Relation(term, u"ByA", {0}));
  std::unique_ptr<TzvSqlKeyRelation> list(Relation(term, u"ByA", {3}));
  std::unique_ptr<TzvSqlKeyRelation> column(Relation(term, u"ByA", {4}));
  EXPECT_TRUE(literal->StartsWithLiterals(Context.get()));
  EXPECT_TRUE(list->StartsWithLiterals(Context.get()));
  EXPECT_FALSE(column->StartsWithLiterals(Context.get()));
  EXPECT_TRUE(TzvSqlKeyRelation::IsEqual(literal->Segment(0), literal->Segment(0)));
  EXPECT_FALSE(TzvSqlKeyRelation::IsEqual(literal->Segment(0), list->Segment(0)));
  TzvSqlRowRangeList ranges(nullptr);
  ranges.Add(new TzvSqlRowRange(K.get()));
  ranges.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(literal.release());
  ranges.Add(new TzvSqlRowRange(K.get()))->SetKeyRelation(column.release());
  EXPECT_TRUE(ranges.RelationUsed(term->CondFactor(0)));
  EXPECT_FALSE(ranges.RelationUsed(term->CondFactor(1)));
  EXPECT_EQ(ranges.DependencyExists(Context.get(), other), 2);
  EXPECT_EQ(ranges.DependencyExists(Context.get(), K.get()), -1);
  // Assign shares nothing but the tables and flags of ranges without a relation.
  TzvSqlRowRangeList copy(nullptr);
  ranges.FOuterJoin = true;
  TzvSqlRowRangeList plain(nullptr);
  plain.Add(new TzvSqlRowRange(K.get()))->FOuter = true;
  plain.FOuterJoin = true;
  copy.Assign(plain);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.GetItem(0)->FTable, K.get());
  EXPECT_TRUE(copy.GetItem(0)->FOuter);
  EXPECT_TRUE(copy.FOuterJoin);
  EXPECT_THROW(TzvSqlRowRange(nullptr), EAssertionFailed);
}

} // namespace
