// Shared pieces of the query and data-manipulation grammar tests: compiling scripts with the real parser, walking a
// query expression down to its SELECT, and the case texts (the memo differential, the round trip and the fuzz seeds
// use them; some are refused on purpose).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zvsqlDML.h"
#include "zvsqlGrammarTestSupport.h"
#include "zvsqlSQLParser.h"
#include "zvsqlTableExp.h"

// The SELECT of a query expression that is one SELECT query.
inline TzvSqlSELECT* zvsqlSelectOf(const TzvSqlNode* aQuery) {
  // Follows the links from query expression to non-join expression, term and primary. A null
  // argument or another node class ends in nullptr, because dynamic_cast gives null for both. So
  // does a join such as a CROSS JOIN b, which has no non-join part. Set operations are not looked
  // at: for SELECT a FROM t UNION SELECT b FROM u the result is the first SELECT, and the caller
  // has to check SetTermCount() if that matters.
  const auto* exp = dynamic_cast<const TzvSqlTableExp*>(aQuery);
  if (exp == nullptr || exp->FNonJoinTableExp == nullptr) return nullptr;
  const TzvSqlNonJoinTableTerm* term = exp->FNonJoinTableExp->FNonJoinTableTerm;
  if (term == nullptr || term->FNonJoinTablePrimary == nullptr) return nullptr;
  // This can be null too: for (SELECT a FROM t) the primary holds another non-join expression
  // instead of a SELECT, and the walk does not go down into it. Callers test the result.
  return term->FNonJoinTablePrimary->FSelectSt;
}

// The message a script compile raises, "(none)" when it compiles.
template <class P = TzvSQLParser> std::string zvsqlScriptRaised(const TzvString& aText) {
  // The compiled script is dropped at once, since just the message counts. P selects the parser
  // class, so a test can send the text through a parser derived from TzvSQLParser.
  return zvsqlRaised([&] { zvSqlCompileScript<P>(aText); });
}

// A new text may be refused by the grammar, but it must get through the tokenizer, because the
// memo comparison asserts that. Accepted and refused neighbours stand side by side: TABLE(f(1,
// 'x')) with and without its correlation name, or a CROSS JOIN b x with and without a second name.
inline const std::vector<TzvString>& zvsqlQueryCaseTexts() {
  // Built on the first call and shared from then on, also between source files, since the function
  // is inline. Callers get a const reference; one that wants further texts copies the list, as the
  // round trip does.
  static const std::vector<TzvString> texts = {
      u"SELECT * FROM t", u"SELECT TOP 10 PERCENT, 5 a FROM t", u"SELECT TOP ? a FROM t", u"SELECT TOP :n, ? a FROM t",
      u"SELECT a x, b AS y FROM t", u"SELECT a = b FROM t", u"SELECT a INTO d.n FROM t", u"SELECT DISTINCT t.* FROM t",
      u"SELECT ALL a FROM d.t AS x WHERE a > 1 GROUP BY a HAVING COUNT(*) > 1 ORDER BY a",
      u"SELECT * FROM a JOIN b ON p JOIN c USING (k)", u"SELECT * FROM a NATURAL LEFT OUTER JOIN b",
      u"SELECT * FROM a CROSS JOIN b", u"SELECT * FROM a RIGHT JOIN b ON a.x = b.x FULL OUTER JOIN c ON 1 = 1",
      u"SELECT * FROM TABLE(f(1, 'x')) r", u"SELECT * FROM TABLE(f(1, 'x'))", u"SELECT * FROM TABLE(d.f()) AS r",
      u"SELECT * FROM (SELECT a FROM t) AS s (c)", u"SELECT * FROM (SELECT a FROM t) s, u, (v CROSS JOIN w) x (p, q)",
      u"SELECT a FROM t UNION ALL SELECT a FROM u EXCEPT SELECT a FROM v",
      u"SELECT a FROM t UNION DISTINCT SELECT a FROM u INTERSECT ALL SELECT a FROM v INTERSECT SELECT a FROM w",
      u"(SELECT a FROM t)", u"(a JOIN b ON a.x = b.x)", u"a CROSS JOIN b", u"a CROSS JOIN b x",
      u"a CROSS JOIN b x y", u"SELECT * FROM a CROSS JOIN b x y", u"(SELECT a FROM t) UNION (SELECT b FROM u)",
      u"SELECT a FROM t ORDER BY 2 DESC NULLS LAST", u"SELECT a FROM t ORDER BY a NO NULLS",
      u"SELECT a FROM t ORDER BY a NULLS ONLY, b ASC NULLS FIRST",
      u"SELECT a FROM t ORDER BY a IGNORE CASE IGNORE CASE",
      u"SELECT a FROM t ORDER BY t.a COLLATE 'x' IGNORE KANA TYPE IGNORE SYMBOLS USE STRING SORT IGNORE CASE DESC",
      u"SELECT a FROM t GROUP BY t.a COLLATE 'x' IGNORE WIDTH", u"SELECT a FROM t GROUP BY a LOCALE 1033, b",
      u"SELECT top FROM t", u"SELECT top, percent, nulls FROM top", u"SELECT a FROM t WHERE b = 1",
      u"SELECT a FROM t WHERE", u"SELECT a FROM t x y", u"SELECT * FROM ORDER", u"SELECT * FROM \"ORDER\"",
      u"SELECT a FROM t WHERE a IN (SELECT b FROM u)", u"SELECT a FROM t WHERE a NOT IN (SELECT b FROM u)",
      u"SELECT a FROM t WHERE a = ANY (SELECT b FROM u)", u"SELECT a FROM t WHERE a >= ALL (SELECT b FROM u)",
      u"SELECT a FROM t WHERE EXISTS (SELECT b FROM u)", u"SELECT a FROM t WHERE UNIQUE (SELECT b FROM u)",
      u"SELECT a FROM t WHERE a MATCH UNIQUE FULL (SELECT b FROM u)", u"SELECT (SELECT MAX(b) FROM u) m FROM t",
      u"SELECT a FROM t WHERE a = (SELECT b FROM u WHERE u.c = t.c)", u"SELECT a FROM t JOIN",
      u"SELECT a FROM (t)", u"SELECT a FROM t UNION a CROSS JOIN b", u"SELECT a FROM t UNION (a CROSS JOIN b)",
      u"INSERT INTO t (a, b) VALUES (1, DEFAULT), (NULL, 2)", u"INSERT INTO d.t SELECT * FROM u",
      u"INSERT INTO t (SELECT a FROM u)", u"INSERT INTO t DEFAULT VALUES", u"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3)",
      u"INSERT INTO t VALUES (?)", u"INSERT INTO t VALUES ()", u"INSERT INTO t (a) VALUES (1), (2, 3)",
      u"UPDATE t x SET x.a = 1, b = DEFAULT, c = NULL WHERE d = 2", u"UPDATE TABLE(f()) r SET a = a + 1",
      u"UPDATE t SET", u"DELETE FROM t", u"DELETE FROM t WHERE a = 1 AND b IN (SELECT c FROM u)",
      u"START TRANSACTION", u"START TRANSACTION SERIALIZABLE", u"START TRANSACTION SNAPSHOT", u"COMMIT",
      u"COMMIT WORK", u"ROLLBACK", u"ROLLBACK WORK", u"START TRANSACTION; INSERT INTO t VALUES (1); COMMIT",
      u"BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END",
  };
  return texts;
}
