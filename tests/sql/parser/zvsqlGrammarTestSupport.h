// Shared pieces of the grammar tests: a parser that exposes single rules (data_type, default_literal), a statement
// stand-in "SELECT" value { "," value } (dispatch slot 8) for texts of several statements, a statement that owns
// the conditions compiled under it, and walkers from a condition down to its value expression.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <memory>
#include <vector>

#include "zvsqlCPComp.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlExceptions.h"
#include "zvsqlFactors.h"
#include "zvsqlFactorsNested.h"
#include "zvsqlFieldRef.h"
#include "zvsqlSQLParser.h"
#include "zvsqlSimpleExpr.h"

// A statement under a script block: conditions compiled under it count their parameters in the block.
class TzvsqlGrammarStatement : public TzvSqlRootNode {
public:
  ZV_SQL_NODE(TzvsqlGrammarStatement)
  explicit TzvsqlGrammarStatement(TzvSqlNode* aParent) : TzvSqlRootNode(aParent) {}
  ~TzvsqlGrammarStatement() override {
    for (TzvSqlNode*& n : Values)
      FreeChild(n);
  }
  std::vector<TzvSqlNode*> Values;
};

// A query of the stand-in query slots: "SELECT" name.
class TzvsqlGrammarQuery : public TzvSqlNode {
public:
  ZV_SQL_NODE(TzvsqlGrammarQuery)
  explicit TzvsqlGrammarQuery(TzvSqlNode* aParent) : TzvSqlNode(aParent) {}
  PTokenRecord Column = nullptr;
  bool Expression = false; // built by the query_expression slot
};

class TzvsqlGrammarParser : public TzvSQLParser {
public:
  enum : int32_t { rSelect = zvrFirstGrammarRule, rProbe, rQuery };
  using TzvSQLParser::TzvSQLParser;

  // A single rule followed by the end of the text (pass 1), and its build (pass 2).
  bool ParseDataType() { return ParseProbe([this] { return DataType(); }); }
  void CompileDataType(TzvSqlNode* aParent, TzvSqlDataTypeDesc& aDesc) {
    CompileProbe([&] { BuildDataType(aParent, aDesc); });
  }
  bool ParseDefaultLiteral() { return ParseProbe([this] { return DefaultLiteral(); }); }
  TzvSqlLiteral* CompileDefaultLiteral(TzvSqlNode* aParent) {
    TzvSqlLiteral* result = nullptr;
    CompileProbe([&] { result = BuildDefaultLiteral(aParent); });
    return result;
  }

protected:
  bool StatementForm(int32_t aSlot) override {
    if (aSlot != zvcSqlQueryStatementForm) return TzvSQLParser::StatementForm(aSlot);
    TRuleScope scope(*this, rSelect);
    return Seq(Tok(zvtk_SELECT), [this] { return List([this] { return Condition(); }, zvtkComma); });
  }
  TzvSqlRootNode* BuildStatementForm(int32_t aSlot, TzvSqlNode* aParent) override {
    if (aSlot != zvcSqlQueryStatementForm) return TzvSQLParser::BuildStatementForm(aSlot, aParent);
    TRuleScope scope(*this, rSelect);
    TzvSqlNodeHolder<TzvsqlGrammarStatement> statement(new TzvsqlGrammarStatement(aParent));
    Skip(1);
    ReadListStart();
    do
      statement->Values.push_back(BuildCondition(statement.get()));
    while (ReadListNext());
    return statement.release();
  }

  // The query slots: a stand-in "SELECT" name, when switched on.
  bool QuerySelect() override { return WithQueries && StandInQuery(); }
  bool QueryExpression() override { return WithQueries && StandInQuery(); }
  TzvSqlNode* BuildQuerySelect(TzvSqlNode* aParent) override { return BuildStandInQuery(aParent, false); }
  TzvSqlNode* BuildQueryExpression(TzvSqlNode* aParent) override { return BuildStandInQuery(aParent, true); }

public:
  inline static bool WithQueries = false;

private:
  bool StandInQuery() {
    TRuleScope scope(*this, rQuery);
    return Seq(Tok(zvtk_SELECT), [this] { return Name(); });
  }
  TzvSqlNode* BuildStandInQuery(TzvSqlNode* aParent, bool aExpression) {
    TRuleScope scope(*this, rQuery);
    auto* query = new TzvsqlGrammarQuery(aParent);
    query->Expression = aExpression;
    Skip(1);
    query->Column = BuildName();
    return query;
  }
  template <class F> bool ParseProbe(F aRule) {
    return RunPass1([&] {
      TRuleScope scope(*this, rProbe);
      return Seq(aRule, Tok(zvtkEof));
    });
  }
  template <class F> void CompileProbe(F aBuild) {
    BeginPass2();
    {
      TRuleScope scope(*this, rProbe);
      aBuild();
      Skip(1);
    }
    EndPass2();
  }
};

// A script block with one statement that conditions are compiled under.
struct TzvsqlGrammarOwner {
  TzvsqlGrammarOwner() : Statement(new TzvsqlGrammarStatement(&Block)) { Block.AddStatement(Statement); }
  TzvSqlBlock Block;
  TzvsqlGrammarStatement* Statement;
};

// The message of what aAction raises (EzvBaseException's ErrorString, else what()); "(none)" when nothing is raised.
inline std::string zvsqlRaised(const std::function<void()>& aAction) {
  try {
    aAction();
  } catch (const EzvBaseException& e) {
    return "EzvBaseException: " + zvStringToUtf8(e.ErrorString());
  } catch (const Exception& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("std::exception: ") + e.what();
  }
  return "(none)";
}

// The predicate of the only factor of the only term.
inline TzvSqlCP* zvsqlOnlyPredicate(const TzvSqlNode* aCondition) {
  const auto* c = dynamic_cast<const TzvSqlCondExp*>(aCondition);
  if (c == nullptr || c->CondTermCount() != 1 || c->CondTerm(0)->CondFactorCount() != 1) return nullptr;
  return c->CondTerm(0)->CondFactor(0)->FCondPrimary;
}

// The value expression of a bare-value condition.
inline TzvSqlSimpleExpression* zvsqlOnlyValue(const TzvSqlNode* aCondition) {
  auto* p = dynamic_cast<TzvSqlCPSimple*>(zvsqlOnlyPredicate(aCondition));
  return p != nullptr && p->FRelOp == TzvSqlRelOp::roNone ? p->FSimpleExp1 : nullptr;
}

// The single factor of a bare-value condition.
inline TzvSqlFac* zvsqlOnlyFactor(const TzvSqlNode* aCondition) {
  TzvSqlSimpleExpression* e = zvsqlOnlyValue(aCondition);
  return e != nullptr ? e->SingleFactor() : nullptr;
}

// The case texts of the grammar tests, as conditions (the memo differential, the round trip and the fuzz seeds use
// them; some are refused on purpose).
inline const std::vector<TzvString>& zvsqlGrammarCaseTexts() {
  static const std::vector<TzvString> texts = {
      u"2147483647", u"2147483648", u"9223372036854775807", u"9223372036854775808", u"-2147483648", u"1.5",
      u"1.5E3", u"1.5e3", u"123456789012345678.9", u"? + ? * ?", u"INTERVAL ? DAY", u"INTERVAL :p DAY", u":p",
      u"COUNT(*)", u"COUNT(DISTINCT a)", u"COUNT(SUM(a))", u"SUM(MAX(a))", u"MIN(ALL a) + LIST(b)",
      u"N'a' 'b'", u"X'0A' 'FF'", u"[0AFF]", u"U&'x' UESCAPE '!'", u"DATETIME '2020-01-02 03:04:05'",
      u"TIMESTAMP '2020-01-02'", u"TIME '10:00'", u"GUID '{00000000-0000-0000-0000-000000000000}'",
      u"INTERVAL - '1-2' YEAR TO MONTH", u"TRUE OR FALSE OR UNKNOWN", u"(a + b) * c", u"t.*", u"a.b.c",
      u"a.f(x)", u"f()", u"a - b * c / -d || e", u"CASE WHEN c THEN NULL END", u"CASE WHEN c THEN 1 ELSE NULL END",
      u"CASE a WHEN 1 THEN 'x' WHEN 2 THEN NULL ELSE 'z' END", u"TRIM(x)", u"TRIM(FROM x)",
      u"TRIM(LEADING 'a' FROM x)", u"SUBSTRING(s FROM RIGHT 2 FOR 3)", u"SUBSTRING(s FROM 2 TO LEFT 5)",
      u"SUBSTRING(s SIMILAR TO p IGNORE CASE GROUP 2)", u"OVERLAY(d PLACING 5 IN DAY)",
      u"OVERLAY(s PLACING 'x' FROM 2 FOR 1 USING OCTETS)", u"EXTRACT(ISODAYOFYEAR FROM d)", u"DATE(2020)",
      u"DATE(DEFAULT LAST, 2020, 2, 29 CASCADE)",
      u"DATE(DEFAULT FIRST RESTRICT OVERFLOW, NEXT YEAR, MAR MONTH SIGNAL, LAST DAY)",
      u"DATE(EXTRACT FROM d, 2, FIRST SU ISODAYOFWEEK RESTRICT)", u"ISODATE(2020 ISOYEAR, 10 ISOWEEK, WE)",
      u"ISODATE(2020, FEB, 2 ISOWEEKOFMONTH, TH)", u"ISODATE(2020, 3 ISOMONTH, 5 ISODAYOFMONTH CASCADE)",
      u"DATE '2020-01-01'", u"ISODATE '2020-001'", u"CASE WHEN c THEN NULL + 1 END", u"CAST(NULL AS INT)",
      u"CAST(a AS NCHAR VARYING(20) COLLATE 'x' IGNORE WIDTH)", u"CAST(a AS NUMERIC(15,4))",
      u"CAST(a AS VARCHAR(5) CHARACTER SET 'win1252' LOCALE 1033 USE STRING SORT)", u"COALESCE(a, b, 3)",
      u"NULLIF(a, 0)", u"POSITION('a' IN s USING OCTETS)", u"CHAR_LENGTH(s)", u"OCTET_LENGTH(s)", u"SYSTEM_ROW#",
      u"a = NULL", u"a <> NULL", u"a % NULL", u"NULL = a", u"NOT a BETWEEN 1 AND 2", u"a NOT BETWEEN 1 AND 2",
      u"a AND b BETWEEN c AND d AND e", u"a IN (1, 2, 3)", u"a NOT IN (1)", u"a % 'AB'", u"a %% 'AB'", u"active",
      u"a IS NULL", u"a IS NOT NULL", u"a IS NOT FALSE", u"a = 1 OR NOT b AND c < 2 OR d", u"a = 1",
      u"1=1; DELETE FROM t", u"1=1 ORDER BY a", u"1=1 --\nDELETE FROM t", u"a = ",
      u"(((a)))", u"-(a + 1) * (b - (c / 2))", u"a = (b = 1)", u"a LIKE 'x%' ESCAPE '\\' IGNORE CASE",
      u"a NOT LIKE 'x'", u"a SIMILAR 'x'", u"a NOT SIMILAR TO 'x' IGNORE CASE",
      u"CONTAINS(ix, 'a' AND NOT STARTS WITH 'b' OR 'c')", u"CONTAINS(ix, )",
  };
  return texts;
}
