// The SQL layer's value comparison, each beside the comparison written with std or the ICU layer directly:
//   - zvVarCmp and SimpleCompare (operator <) over 10^6 pairs of Int32 values against < on the native values;
//   - the same over 10^6 pairs of Doubles;
//   - over 10^6 pairs of wide strings without a locale (LCID 0) against std::u16string::compare;
//   - over 10^6 pairs of wide strings under LCID 1033 against zvplIcuCompare with the same collator.
// The pairs are built before the loop; one iteration compares every pair once.
// "expr": the value expression a * 2 + b - c / 3 evaluated over 10^6 rows of Int32 and of Double values (columns read
// from arrays by a factor of the benchmark) against native C++ over the same arrays and against SQLite stepping
// SELECT a*2+b-c/3 FROM t on an in-memory table of the same rows; VariantHash and TzvSqlUniqueVariantList.AddValue
// over 10^6 distinct values against std::hash and std::unordered_set.
// "statement": a statement allocated, prepared with a one-statement script, executed and freed, and a prepared
// statement executed again, on a database of a started engine, against SQLite's prepare, step and finalize of
// SELECT 1 and re-stepping a prepared SELECT 1 (no figures recorded yet).
// Figures (release build, shared 8-core machine under load), ours / peer: expr Int32 1.04 x SQLite, 105 x native;
// expr Double 1.40 x SQLite, 272 x native; VariantHash 13.5 x std::hash; AddValue 7.8 x std::unordered_set (the
// list keeps a copy of every value as a variant).
// "leaves": the COUNT, SUM, AVG, MIN and MAX accumulators fed 10^6 Int32 values against a native loop and SQLite
// stepping SELECT SUM(a), AVG(a), MIN(a), MAX(a) FROM t; x IN (20 integer literals) over 10^6 values against a
// native loop and SQLite stepping SELECT COUNT(*) FROM t WHERE a IN (...). Figures (release build, loaded shared
// machine, 2026-12-14), ours / peer: accumulators 55 x native, 0.27 x SQLite; IN (20 literals) 23 x native, 2.2 x
// SQLite (the constant list's values are taken once and compared in order; SQLite probes an ephemeral index).
// "conditions": hand-built condition trees evaluated on every row of a real table of 10^6 rows (k Int32, name
// ShortString(20) of letters and digits) through the column factors over its field proxies, counting the TRUE rows:
// a 5-predicate WHERE (k >= 1000 AND k < 900000 AND k <> 4242 AND name LIKE 'a%' AND k IN (10 values)), name LIKE
// 'ab%', name LIKE '%abc%' and k IN (10 values), each against SQLite stepping SELECT COUNT(*) FROM t WHERE ... on a
// table of the same rows (case-sensitive LIKE, no index); name SIMILAR TO 'a[0-9]+b' against std::regex and a plain
// PCRE2 loop (JIT) over the same names in memory. Figures (release build, loaded shared machine, 2026-12-14), ours /
// peer: five predicates 3.9 to 5.6 x SQLite; LIKE 'ab%' 2.9 to 3.2 x; LIKE '%abc%' 2.2 to 2.6 x; IN (10) 2.4 to 2.7 x;
// SIMILAR TO 1.2 to 1.5 x std::regex, 5.2 to 6.5 x the PCRE2 loop. Most of a row is not the predicate: reading the
// ShortString column converts it to a wide-string variant (code page decoding, allocation), and each level of the tree
// checks its value cache; the LIKE predicate itself is a few percent of the profile.
// "parse-expr": 10^4 WHERE conditions of 5 to 20 predicates (comparisons, arithmetic, BETWEEN, IN, IS, LIKE, NOT,
// parentheses, joined by AND and OR; fixed seed) tokenized, parsed and built by the condition entry point and freed,
// against SQLite's sqlite3_prepare_v2 and sqlite3_finalize of SELECT 1 FROM t WHERE <condition> on an in-memory
// table with the same columns. Figures (release build, loaded shared machine, 2026-12-14), ours / peer: 2.1 to 2.2 x
// SQLite (690 ms against 328 ms for the 10^4 conditions).
// "ddl": CreateTable with a primary key, a unique key and a foreign key (its master gains a reference each time)
// against SQLite's CREATE TABLE of the same shape; AddField on a table of 10^6 rows (a full restructure) against
// SQLite's ALTER TABLE ADD COLUMN (a schema change only: reported as it is); loading a stored 200-node module through
// the stored-module dictionary and the node reader against SQLite preparing a SELECT of 200 terms (no figures yet);
// CREATE TABLE o2 AS (SELECT * FROM orders WHERE status = 1) WITH DATA over 10^5 rows (a quarter match) from SQL
// text through the statement object, a new target table each round, against SQLite's CREATE TABLE ... AS SELECT of
// the same rows on an in-memory database (no figures yet); CREATE INDEX and ALTER TABLE ADD COLUMN from SQL text on a
// table of 10^6 rows (two Int32 columns) against SQLite's same statements on the same rows, on the wall clock (the
// work runs on the engine's task thread). Figures (release build, loaded shared machine at load 12 to 17,
// 2026-12-14), two runs: CREATE INDEX 1.34 and 1.50 s against SQLite's 0.61 and 0.54 s (2.2 to 2.8 x); ADD COLUMN
// 0.55 and 1.18 s, a full restructure of the 10^6 rows, against SQLite's 0.4 and 2.3 ms, a schema change only.
// "refset": TzvSqlRefNrSet Add, Exists and Intersect over 10^6 record numbers against std::unordered_set<int64_t>
// (intersection by a probe per number), and TzvSqlPoolManager.Alloc of 10^6 64-byte items against malloc (the items
// are freed after the timed loop). Figures (release build, loaded shared machine, 2026-12-14), ours / peer: the set
// 2.2 x std::unordered_set (16381 fixed buckets hold about 61 numbers each at 10^6: the set is sized for the term
// sets of one full-text search); the pool manager 11 x malloc (each run reserves and commits 64 MB of fresh pages,
// one commit per 4 KB page, where malloc reuses the blocks the previous run freed).
// "prepare": 10^4 distinct statements (point select, range with TOP, joins of two and of three tables, GROUP BY,
// INSERT of one row, UPDATE, DELETE) tokenized, parsed and built by the statement compiler and freed, against
// SQLite's sqlite3_prepare_v2 and sqlite3_finalize of the same texts (LIMIT in place of TOP) on in-memory tables of
// the same schema; derived tables nested 5, 10, 15 and 20 deep the same way; a script of 10^5 single-row INSERTs
// (merged into one statement by our compiler) against SQLite preparing and finalizing each line. Figures (release
// build, one pinned core of the loaded shared machine, 2026-12-14), ours / SQLite: statements 2.8 x (132 ms against
// 47 ms); nests of 5, 10, 15 levels 3.0, 3.7, 4.2 x, 20 levels 1.9 ms where SQLite's parser stack overflows; the
// 10^5-line script 9.0 x (2.35 s against 0.26 s).
// "special": the special-syntax functions parsed from SQL text and evaluated on every row of the "conditions" table
// (10^6 rows, k Int32, name ShortString(20)) through its field proxies: SUM(CASE WHEN k > 50 THEN k * 2 ELSE k END)
// (the CASE per row, summed by the loop), COALESCE(CAST(NULL AS INT), k) (the table has no nullable column: the first
// argument is always Null, so both are evaluated on every row), CAST(k AS VARCHAR(20)) and POSITION('x' IN name),
// each against SQLite stepping the same prepared SELECT over its table (CAST(k AS TEXT), instr(name, 'x')). Figures
// (release build, `taskset -c 6`, load average 15 on the shared machine, 2026-12-14), ours / SQLite: CASE 3.1 x,
// COALESCE 0.92 x, CAST to text 1.0 x, POSITION 1.7 x (the column's decoding from 8-bit text dominates). The CASE
// row is mostly the general expression path (the comparison, k * 2, variant copies and the value-cache checks of
// every level); the CASE node itself is 2% of it.
// "calendar-string": the calendar and string functions over the same 10^6 rows: EXTRACT(YEAR FROM CAST(k AS DATE))
// against strftime('%Y', 2415018.5 + k) (the same day numbers), DATE(2000 + k - k / 100 * 100, k - k / 12 * 12 + 1,
// k - k / 28 * 28 + 1) against date(printf('%04d-%02d-%02d', ...)), SUBSTRING(name FROM 2 FOR 3) against substr,
// TRIM('a' FROM name) against trim(name, 'a'), and SUBSTRING(name SIMILAR TO '[0-9]+') against a JIT-compiled PCRE2
// search over the names already decoded in memory (no table, no rows). Figures (release build, `taskset -c 6`, load
// average 13 on the shared machine, 2026-12-14), ours / peer: EXTRACT 0.61 x, DATE 1.13 x, SUBSTRING 0.85 to 1.06 x,
// TRIM 0.79 x, SIMILAR 5.4 x the plain loop (the row path, reading and decoding the column, is about 85% of it; the
// pattern is compiled once).
// "dml": data changes through SQL text on a table of 10^5 rows (k Int32 with a unique index, v Int32): one
// INSERT of 10^5 VALUES rows in its implicit transaction, UPDATE of a 1% key range, UPDATE and DELETE by key (10^4
// statements each, prepared with the key in the text and executed, keys spread over the table, the deleted rows put
// back outside the timing), against SQLite running the same statements prepared once with bound keys inside one
// transaction. Single-row INSERTs are measured as the run of 10^5 lines the parser merges into one statement.
// "select": SELECTs prepared once and executed on a table of 10^6 rows with the result read through its cursor:
// point select by key, a 1% key range, a full scan with a filter, ORDER BY without an index, TOP 10 through an index,
// DISTINCT and LIKE with a prefix, against SQLite stepping the same prepared SELECTs over the same rows and indices.
// Figures (release build, `taskset -c 5`, shared 8-core machine under load, 2026-12-14, with the join planner),
// ours / SQLite: point select 128 x (133 us against 1.0 us: each execution makes, fills and hands over a temporary
// result table), 1% range 9.0 x, scan with a filter 4.4 x, ORDER BY without an index 3.8 x, TOP 10 through an index
// 83 x (142 us), DISTINCT 27 x (the duplicate-free copy sorts the 10^6-row result), LIKE with a prefix 4.4 x.
// "triggers" (views): a view over a 1% key range of the select section's table (10^4 of its 10^6 rows), read 100
// times through one prepared SELECT and its cursor, against SQLite stepping the same SELECT over the same view; each
// of our reads reads the stored view tree back and runs its query into a result of its own. Figures (release build,
// `taskset -c 6`, shared 8-core machine under load, 2026-12-14): ours 4.7 ms, SQLite 0.96 ms, 4.9 x. And one INSERT
// of 10^5 VALUES rows into a table (k primary key, v) with an AFTER INSERT trigger that writes an audit row per row
// (each row change in a nested transaction of its own, the trigger's two pseudo-tables made per row), against SQLite
// inserting the same rows through a prepared INSERT in one transaction into the dml peer's table with the same
// trigger (no figures recorded yet).
// "net functions" (builds with the Mono runtime): SELECT MyAdd(k, v) FROM sel WHERE k < 100000 over 10^5 rows of
// the select section's table, MyAdd served by the test assembly loaded with CREATE NET ASSEMBLY, against the same
// SELECT with the built-in k + v and against SQLite stepping the same SELECT with myadd an application-defined C
// function (sqlite3_create_function). Figures (release build, shared 8-core machine at load 11 to 12, 2026-12-15, two
// runs): MyAdd 179 to 182 ms (1.8 us a row, a third of it the host's call), the built-in + 61 to 66 ms (2.9 x),
// SQLite with its C function 6.6 to 7.3 ms (24 to 29 x). And 10^6 calls of the test assembly's MyAdd(i, 1) through
// the Mono host (arguments boxed into an object[], the managed call, the result unboxed) against the same calls to a
// C++ function object behind the same interface, taking and giving the same values (the host's whole cost, the
// managed addition being nothing). Figures (release build, shared 8-core machine at load 11 to 13, 2026-12-15, three runs):
// 0.62 to 0.69 us of CPU a call through Mono against 3.4 ns, 177 to 199 x; the runtime's general invoke cost
// 1.06 us a call before GetValue went through a direct managed entry. The rest is spread over the runtime's calls
// (boxing, the object array, the domain switch, the thread-state transitions), none above 5%.
// "subquery": IN flattened, by key range and by the subquery's result, correlated EXISTS and scalar MAX, NOT IN,
// UNION, UNION ALL, EXCEPT and INTERSECT over the outer-join tables at 10^4 and 10^3 outer rows, against SQLite (rows
// checked first).
// "outer-join": a LEFT JOIN with grouping, a NATURAL JOIN, a JOIN ... USING and a FULL JOIN over 10^5 customers and
// 10^4 orders (half of them without a customer), prepared once, against SQLite over the same rows and indices; each
// query's rows are compared with SQLite's (count and sum of values) before timing (no figures recorded yet).
// Sizes: ZV_BENCH_ROAD_ROWS=n (the road benchmark's setting, at least 1,000) runs the program small, for smoke runs and
// instruction counts: it scales every size above (tables, value lists, statement counts) by n / 10^6, at least one
// each, and with them the keys and bounds the statements name over those tables; n at or above 10^6 changes nothing.
// These stay: the 10^3-row plain join, the 200-row planner tables, the 1,000 catalogue tables, and value domains such
// as v's 1,000 values and w's range of 10^6. Unset: the sizes named above.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "zvBenchFolder.h"
#include "zvBenchPeers.h"
#include "zvBenchSqlWorld.h"
#include "zvplIcu.h"
#include "zvSqlTriggerExtender.h"
#include "zvsqlTableExpPools.h"
#include "zvsqlCPContains.h"
#include "../tests/support/sql/zvsqlFulltextDocs.h"
#include "../tests/support/sql/zvsqlTestTableStatement.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlAggregate.h"
#include "zvsqlCPComp.h"
#include "zvsqlCPLike.h"
#include "zvsqlCPPredicates.h"
#include "zvsqlCondTree.h"
#include "zvsqlDatabaseProxy.h"
#include "zvsqlFieldRef.h"
#include "zvsqlTableProxy.h"
#include "zvsrServerDataDict.h"
#include "zvsdIndexDescriptor.h"
#include "zvsdIndicesDescriptor.h"
#include "zvsqlCondExp.h"
#include "zvsqlBlock.h"
#include "zvsqlEngine.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlFilter.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"
#include "zvsqlFactors.h"
#include "zvsqlIn.h"
#include "zvsqlLiteral.h"
#include "zvsqlHash.h"
#include "zvsqlKeyRelation.h"
#include "zvsqlContext.h"
#include "zvsqlTableExp.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlCoalesce.h"
#include "zvsqlSQLParser.h"
#include "zvsqlStartup.h"
#include "zvsqlVarCmp.h"
#include "zvsqlBuiltinFunctions.h"
#include "zvsqlResolverHubs.h"
#include "zvllStreams.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvseAllEngines.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDatabase.h"
#include "zvsdKeyDescriptor.h"
#include "zvsdFieldsDescriptor.h"
#include "zvsdCursor.h"
#include "zvsrServerEngine.h"
#include "zvsrFieldMapper.h"
#include "zvsrServerLayer.h"
#include "zvsrServerSession.h"
#include "zvsrRequestDeadline.h"

namespace {

// The run's size: ZV_BENCH_ROAD_ROWS when set to 1,000 .. 999,999, else 10^6 (the sizes as written).
int64_t zvBenchSqlRows() {
  static const int64_t rows = [] {
    const char* text = std::getenv("ZV_BENCH_ROAD_ROWS");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value >= 1000 && value < 1000000 ? static_cast<int64_t>(value) : int64_t{1000000};
  }();
  return rows;
}

// aFull, a size or a key at the full size, at the run's size (at least 1).
int32_t zvBenchSized(int64_t aFull) {
  return static_cast<int32_t>(std::max<int64_t>(1, aFull * zvBenchSqlRows() / 1000000));
}

// aText with each {n} in it replaced by zvBenchSized(n): the texts name their keys and bounds at the full size.
template <class C> std::basic_string<C> zvBenchSizedText(const C* aText) {
  std::basic_string<C> out;
  for (const C* p = aText; *p != 0; ++p) {
    if (*p != C('{')) {
      out += *p;
      continue;
    }
    int64_t full = 0;
    for (++p; *p != C('}'); ++p) full = full * 10 + (*p - C('0'));
    for (const char digit : std::to_string(zvBenchSized(full))) out += static_cast<C>(digit);
  }
  return out;
}

const size_t cPairs = static_cast<size_t>(zvBenchSized(1000000));

struct TzvBenchSqlPairs {
  TzvBenchSqlPairs() {
    zvsqlInitialize();
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int32_t> intValues(-1000000, 1000000);
    std::uniform_real_distribution<double> doubleValues(-1e6, 1e6);
    std::uniform_int_distribution<int> letters(0, 25), lengths(4, 16);
    for (size_t i = 0; i < 2 * cPairs; ++i) {
      nativeInts.push_back(intValues(random));
      nativeDoubles.push_back(doubleValues(random));
      std::u16string s(static_cast<size_t>(lengths(random)), u'a');
      for (size_t c = 0; c < s.size(); ++c)
        s[c] = static_cast<char16_t>((letters(random) < 3 ? u'A' : u'a') + letters(random));
      // Every other pair shares a long prefix, as keys of one table do.
      if (i % 4 == 1) s = texts.back().substr(0, texts.back().size() / 2) + s;
      texts.push_back(s);
    }
    for (size_t i = 0; i < 2 * cPairs; ++i) {
      ints.push_back(TzvVariant(nativeInts[i]));
      dbls.push_back(TzvVariant(nativeDoubles[i]));
      wides.push_back(TzvVariant(texts[i]));
    }
    us.SetLocale(1033);
    collator = zvplIcuCollator(1033, 0);
  }
  std::vector<int32_t> nativeInts;
  std::vector<double> nativeDoubles;
  std::vector<std::u16string> texts;
  std::vector<TzvVariant> ints, dbls, wides;
  TzvLocaleDescriptor us{nullptr};
  const TzvplIcuCollator* collator = nullptr;
};

TzvBenchSqlPairs& Pairs() {
  static TzvBenchSqlPairs pairs;
  return pairs;
}

template <class F> void zvBenchPairs(benchmark::State& state, F&& aCompare) {
  for (auto _ : state) {
    int64_t sum = 0;
    for (size_t i = 0; i < 2 * cPairs; i += 2)
      sum += aCompare(i);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cPairs));
}

// ---- Int32 ----

void BM_VarCmpInt32(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.ints[i], p.ints[i + 1], 0, 0); });
}
void BM_SimpleCompareInt32(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.ints[i], p.ints[i + 1], nullptr, nullptr, false, false, true) ? 1 : 0;
  });
}
void BM_NativeInt32Less(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return p.nativeInts[i] < p.nativeInts[i + 1] ? 1 : 0; });
}

// ---- Double ----

void BM_VarCmpDouble(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.dbls[i], p.dbls[i + 1], 0, 0); });
}
void BM_SimpleCompareDouble(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.dbls[i], p.dbls[i + 1], nullptr, nullptr, false, false, true) ? 1 : 0;
  });
}
void BM_NativeDoubleLess(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return p.nativeDoubles[i] < p.nativeDoubles[i + 1] ? 1 : 0; });
}

// ---- wide strings, LCID 0 ----

void BM_VarCmpWide0(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.wides[i], p.wides[i + 1], 0, 0); });
}
void BM_SimpleCompareWide0(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.wides[i], p.wides[i + 1], nullptr, nullptr, false, false, true) ? 1 : 0;
  });
}
void BM_U16StringCompare(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return p.texts[i].compare(p.texts[i + 1]) < 0 ? 1 : 0; });
}

// ---- wide strings, LCID 1033 ----

void BM_VarCmpWide1033(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvVarCmp(p.wides[i], p.wides[i + 1], 1033, 0); });
}
void BM_SimpleCompareWide1033(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) {
    return SimpleCompare(TzvSqlRelOp::roL, p.wides[i], p.wides[i + 1], &p.us, &p.us, false, false, false) ? 1 : 0;
  });
}
void BM_IcuCompare1033(benchmark::State& state) {
  auto& p = Pairs();
  zvBenchPairs(state, [&](size_t i) { return zvplIcuCompare(p.collator, p.texts[i], p.texts[i + 1]) < 0 ? 1 : 0; });
}

// ---- expr: a * 2 + b - c / 3 ----

const size_t cRows = static_cast<size_t>(zvBenchSized(1000000));

// A column of the benchmark: the value of its array at the current row.
template <class T> class TzvBenchFacArray : public TzvSqlFac {
public:
  TzvBenchFacArray(TzvSqlNode* aParent, const std::vector<T>& aData, const size_t& aRow, TzvFieldType aType)
      : TzvSqlFac(aParent), fData(aData), fRow(aRow) {
    FType = aType;
    TypeKnown = true;
  }
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvNo; }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = TzvVariant(fData[fRow]); }

private:
  const std::vector<T>& fData;
  const size_t& fRow;
};

// A literal of the benchmark.
class TzvBenchFacConst : public TzvSqlFac {
public:
  TzvBenchFacConst(TzvSqlNode* aParent, int32_t aValue) : TzvSqlFac(aParent), fValue(aValue) {
    FType = TzvFieldType::zvtInt32;
    TypeKnown = true;
  }
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvYes; }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = fValue; }

private:
  TzvVariant fValue;
};

struct TzvBenchExprRows {
  TzvBenchExprRows() {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int32_t> ints(-100000, 100000);
    for (size_t i = 0; i < cRows; ++i) {
      for (auto* v : {&ia, &ib, &ic})
        v->push_back(ints(random));
      da.push_back(ia.back() * 0.5);
      db.push_back(ib.back() * 0.25);
      dc.push_back(ic.back() * 1.5);
    }
  }
  std::vector<int32_t> ia, ib, ic;
  std::vector<double> da, db, dc;
};

TzvBenchExprRows& ExprRows() {
  static TzvBenchExprRows rows;
  return rows;
}

// a * 2 + b - c / 3 over the three arrays.
template <class T>
TzvSqlSimpleExpression* zvBenchBuildExpr(TzvSqlNode* aRoot, const std::vector<T>& aA, const std::vector<T>& aB,
                                         const std::vector<T>& aC, const size_t& aRow, TzvFieldType aType) {
  auto* e = new TzvSqlSimpleExpression(aRoot);
  auto term = [&](TzvSqlAddOp aOp) {
    auto* t = new TzvSqlTerm(e);
    t->FAddOp = aOp;
    e->AddTerm(t);
    return t;
  };
  TzvSqlTerm* t1 = term(TzvSqlAddOp::aoPlus);
  t1->AddFactor(new TzvBenchFacArray<T>(t1, aA, aRow, aType));
  t1->AddFactor(new TzvBenchFacConst(t1, 2));
  TzvSqlTerm* t2 = term(TzvSqlAddOp::aoPlus);
  t2->AddFactor(new TzvBenchFacArray<T>(t2, aB, aRow, aType));
  TzvSqlTerm* t3 = term(TzvSqlAddOp::aoMinus);
  t3->AddFactor(new TzvBenchFacArray<T>(t3, aC, aRow, aType));
  auto* three = new TzvBenchFacConst(t3, 3);
  three->FMulOp = TzvSqlMulOp::moDiv;
  t3->AddFactor(three);
  return e;
}

template <class T>
void zvBenchExpr(benchmark::State& state, const std::vector<T>& aA, const std::vector<T>& aB, const std::vector<T>& aC,
                 TzvFieldType aType) {
  size_t row = 0;
  auto* root = new TzvSqlRootNode(nullptr);
  TzvSqlSimpleExpression* e = zvBenchBuildExpr(root, aA, aB, aC, row, aType);
  e->GetType(nullptr);
  TzvVariant v;
  for (auto _ : state) {
    double sum = 0;
    for (row = 0; row < cRows; ++row) {
      e->GetValue(nullptr, v);
      sum += v.VarType() == zvVarDouble ? v.AsDouble() : double(v.AsInt64());
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
  e->Free();
  root->Free();
}

void BM_ExprInt32(benchmark::State& state) {
  auto& r = ExprRows();
  zvBenchExpr(state, r.ia, r.ib, r.ic, TzvFieldType::zvtInt32);
}
void BM_ExprDouble(benchmark::State& state) {
  auto& r = ExprRows();
  zvBenchExpr(state, r.da, r.db, r.dc, TzvFieldType::zvtDouble);
}
void BM_NativeExprInt32(benchmark::State& state) {
  auto& r = ExprRows();
  for (auto _ : state) {
    int64_t sum = 0;
    for (size_t i = 0; i < cRows; ++i)
      sum += int64_t(r.ia[i]) * 2 + r.ib[i] - r.ic[i] / 3;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}
void BM_NativeExprDouble(benchmark::State& state) {
  auto& r = ExprRows();
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < cRows; ++i)
      sum += r.da[i] * 2 + r.db[i] - r.dc[i] / 3;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}

// Commits the rows inserted into db, then steps aQuery once per iteration (its first column summed) and closes db.
void zvBenchSqliteRun(benchmark::State& state, sqlite3* db, const char* aQuery) {
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, aQuery, -1, &select, nullptr);
  for (auto _ : state) {
    double sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW)
      sum += sqlite3_column_double(select, 0);
    sqlite3_reset(select);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
  sqlite3_finalize(select);
  sqlite3_close(db);
}

// SQLite stepping the same expression over an in-memory table of the same rows.
template <class T> void zvBenchSqliteExpr(benchmark::State& state, const std::vector<T>& aA, const std::vector<T>& aB,
                                          const std::vector<T>& aC) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(a, b, c); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (size_t i = 0; i < cRows; ++i) {
    if constexpr (std::is_same_v<T, double>) {
      sqlite3_bind_double(insert, 1, aA[i]);
      sqlite3_bind_double(insert, 2, aB[i]);
      sqlite3_bind_double(insert, 3, aC[i]);
    } else {
      sqlite3_bind_int(insert, 1, aA[i]);
      sqlite3_bind_int(insert, 2, aB[i]);
      sqlite3_bind_int(insert, 3, aC[i]);
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  zvBenchSqliteRun(state, db, "SELECT a*2+b-c/3 FROM t");
}

void BM_SqliteExprInt32(benchmark::State& state) {
  auto& r = ExprRows();
  zvBenchSqliteExpr(state, r.ia, r.ib, r.ic);
}
void BM_SqliteExprDouble(benchmark::State& state) {
  auto& r = ExprRows();
  zvBenchSqliteExpr(state, r.da, r.db, r.dc);
}

// ---- hashing and distinct values ----

void BM_VariantHashInt64(benchmark::State& state) {
  std::vector<TzvVariant> values;
  for (size_t i = 0; i < cRows; ++i)
    values.emplace_back(int64_t(i) * 7919);
  for (auto _ : state) {
    uint32_t h = 0;
    for (const TzvVariant& v : values)
      h ^= VariantHash(v, nullptr);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}
void BM_StdHashInt64(benchmark::State& state) {
  std::vector<int64_t> values;
  for (size_t i = 0; i < cRows; ++i)
    values.push_back(int64_t(i) * 7919);
  for (auto _ : state) {
    size_t h = 0;
    for (int64_t v : values)
      h ^= std::hash<int64_t>{}(v);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}
void BM_UniqueListAddValue(benchmark::State& state) {
  std::vector<TzvVariant> values;
  for (size_t i = 0; i < cRows; ++i)
    values.emplace_back(int64_t(i) * 7919);
  for (auto _ : state) {
    TzvSqlUniqueVariantList list(nullptr);
    int64_t added = 0;
    for (const TzvVariant& v : values)
      added += list.AddValue(v) ? 1 : 0;
    benchmark::DoNotOptimize(added);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}
void BM_UnorderedSetInsert(benchmark::State& state) {
  std::vector<int64_t> values;
  for (size_t i = 0; i < cRows; ++i)
    values.push_back(int64_t(i) * 7919);
  for (auto _ : state) {
    std::unordered_set<int64_t> set;
    int64_t added = 0;
    for (int64_t v : values)
      added += set.insert(v).second ? 1 : 0;
    benchmark::DoNotOptimize(added);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}

// ---- leaves: accumulators and IN value lists ----

// The variants of column a, built once.
const std::vector<TzvVariant>& LeafValues() {
  static const std::vector<TzvVariant> values = [] {
    std::vector<TzvVariant> v;
    for (int32_t a : ExprRows().ia) v.emplace_back(a);
    return v;
  }();
  return values;
}

void BM_Accumulators(benchmark::State& state) {
  const auto& values = LeafValues();
  TAggCounterCount count;
  TAggCounterSum sum;
  TAggCounterAvg avg;
  TAggCounterMin min;
  TAggCounterMax max;
  for (auto _ : state) {
    for (TAggCounter* c : std::initializer_list<TAggCounter*>{&count, &sum, &avg, &min, &max}) c->Reset();
    for (const TzvVariant& v : values) {
      count.Increment();
      sum.Add(v);
      avg.Add(v);
      min.Add(v);
      max.Add(v);
    }
    benchmark::DoNotOptimize(sum.GetSum());
    benchmark::DoNotOptimize(avg.GetAvg());
    benchmark::DoNotOptimize(min.GetMin());
    benchmark::DoNotOptimize(max.GetMax());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}
void BM_NativeAccumulators(benchmark::State& state) {
  const auto& a = ExprRows().ia;
  for (auto _ : state) {
    int64_t count = 0, sum = 0;
    int32_t min = a[0], max = a[0];
    for (int32_t v : a) {
      ++count;
      sum += v;
      if (v < min) min = v;
      if (v > max) max = v;
    }
    benchmark::DoNotOptimize(double(sum) / double(count));
    benchmark::DoNotOptimize(min);
    benchmark::DoNotOptimize(max);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}

// SQLite over an in-memory table of column a: aQuery's first column summed over its rows.
void zvBenchSqliteLeaf(benchmark::State& state, const char* aQuery) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t(a); BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?)", -1, &insert, nullptr);
  for (int32_t v : ExprRows().ia) {
    sqlite3_bind_int(insert, 1, v);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  zvBenchSqliteRun(state, db, aQuery);
}
void BM_SqliteAggregates(benchmark::State& state) {
  zvBenchSqliteLeaf(state, "SELECT SUM(a), AVG(a), MIN(a), MAX(a) FROM t");
}

// x IN (20 literals): the literals are multiples of 10000 in the range of the values.
constexpr int32_t cInStep = 10000;
void BM_InList20(benchmark::State& state) {
  const auto& values = LeafValues();
  auto* root = new TzvSqlRootNode(nullptr);
  auto* in = new TzvSqlInSimple(root);
  auto* list = new TzvSqlSimpleExpressionList(in);
  for (int32_t i = 0; i < 20; ++i) {
    auto* expr = new TzvSqlSimpleExpression(list);
    auto* term = new TzvSqlTerm(expr);
    expr->AddTerm(term);
    auto* fac = new TzvSqlFacLit(term);
    auto* lit = new TzvSqlIntegerLiteral(fac);
    lit->FValue = (i - 10) * cInStep;
    fac->SetLiteral(lit);
    term->AddFactor(fac);
    list->Add(expr);
  }
  in->SetSimpleExpList(list);
  for (auto _ : state) {
    int64_t hits = 0;
    for (const TzvVariant& v : values) hits += in->AsBoolean(nullptr, v, false);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
  in->Free();
  root->Free();
}
void BM_NativeInList20(benchmark::State& state) {
  const auto& a = ExprRows().ia;
  int32_t literals[20];
  for (int32_t i = 0; i < 20; ++i) literals[i] = (i - 10) * cInStep;
  for (auto _ : state) {
    int64_t hits = 0;
    for (int32_t v : a)
      for (int32_t l : literals)
        if (v == l) {
          ++hits;
          break;
        }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cRows));
}
void BM_SqliteInList20(benchmark::State& state) {
  std::string query = "SELECT COUNT(*) FROM t WHERE a IN (";
  for (int32_t i = 0; i < 20; ++i) query += (i > 0 ? ", " : "") + std::to_string((i - 10) * cInStep);
  zvBenchSqliteLeaf(state, (query + ")").c_str());
}

} // namespace

BENCHMARK(BM_ExprInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeExprInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteExprInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExprDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeExprDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteExprDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariantHashInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdHashInt64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniqueListAddValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedSetInsert)->Unit(benchmark::kMillisecond);

ZV_BENCH_PEER(BM_ExprInt32, BM_NativeExprInt32);
ZV_BENCH_PEER(BM_ExprInt32, BM_SqliteExprInt32);
ZV_BENCH_PEER(BM_ExprDouble, BM_NativeExprDouble);
ZV_BENCH_PEER(BM_ExprDouble, BM_SqliteExprDouble);
ZV_BENCH_PEER(BM_VariantHashInt64, BM_StdHashInt64);
ZV_BENCH_PEER(BM_UniqueListAddValue, BM_UnorderedSetInsert);

BENCHMARK(BM_Accumulators)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeAccumulators)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteAggregates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InList20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeInList20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInList20)->Unit(benchmark::kMillisecond);

ZV_BENCH_PEER(BM_Accumulators, BM_NativeAccumulators);
ZV_BENCH_PEER(BM_Accumulators, BM_SqliteAggregates);
ZV_BENCH_PEER(BM_InList20, BM_NativeInList20);
ZV_BENCH_PEER(BM_InList20, BM_SqliteInList20);

BENCHMARK(BM_VarCmpInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareInt32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeInt32Less)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarCmpDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeDoubleLess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarCmpWide0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareWide0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_U16StringCompare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VarCmpWide1033)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleCompareWide1033)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IcuCompare1033)->Unit(benchmark::kMillisecond);

ZV_BENCH_PEER(BM_VarCmpInt32, BM_NativeInt32Less);
ZV_BENCH_PEER(BM_SimpleCompareInt32, BM_NativeInt32Less);
ZV_BENCH_PEER(BM_VarCmpDouble, BM_NativeDoubleLess);
ZV_BENCH_PEER(BM_SimpleCompareDouble, BM_NativeDoubleLess);
ZV_BENCH_PEER(BM_VarCmpWide0, BM_U16StringCompare);
ZV_BENCH_PEER(BM_SimpleCompareWide0, BM_U16StringCompare);
ZV_BENCH_PEER(BM_VarCmpWide1033, BM_IcuCompare1033);
ZV_BENCH_PEER(BM_SimpleCompareWide1033, BM_IcuCompare1033);

// ---- statement ----------------------------------------------------------------------------------------------------

namespace {

// A started engine with an SQL engine, one session and one database in a temporary folder (made once).
struct TzvBenchSqlServer {
  TzvBenchSqlServer() {
    zvStorageStart();
    zvsdRegisterDictionaryClasses();
    zvseRegisterAllEngines();
    zvsqlInitialize();
    std::string pattern = (std::filesystem::temp_directory_path() / "zv_bench_sql.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    Root = pattern;
    std::filesystem::create_directories(Root + "/data/db");
    Engine = new TzvServerEngine(nullptr);
    Engine->SetMaxRAM(64);
    Engine->SetTempStoreSize(0);
    Engine->SetTempStorePath(zvUtf8ToString(Root));
    Engine->SetDataFolders(zvUtf8ToString(Root + "/data"));
    Engine->SetSqlEngine(new TzvSqlEngine(nullptr));
    Engine->ChangeState(TzvState::zvsStarted);
    Session = zvCreateServerObject<TzvServerSession>(Engine, 10000u, TzvString(u"bench"), TzvString(),
                                                     TzvString(u"bench"), 47500);
    Session->DatabaseOpen(Database, u"Path", zvUtf8ToString(Root + "/data/db"), nullptr, TzvOpenMode::omReadWrite,
                          TzvShareMode::smShared, 10000);
  }
  ~TzvBenchSqlServer() {
    std::error_code ignored;
    std::filesystem::remove_all(Root, ignored);
  }
  std::string Root;
  TzvServerEngine* Engine = nullptr;
  TzvServerSession* Session = nullptr;
  TzvAbstractDatabase* Database = nullptr;
};

TzvBenchSqlServer& BenchSqlServer() {
  static TzvBenchSqlServer server;
  return server;
}

// The script every round prepares: one statement (the prologue's time-out and an empty statement until the grammar
// units bring a SELECT).
constexpr const char16_t* cBenchScript = u"#T 60000;";

void BM_StatementPrepareExecFree(benchmark::State& state) {
  TzvAbstractDatabase* database = BenchSqlServer().Database;
  for (auto _ : state) {
    TzvAbstractStatement* statement = nullptr;
    database->StatementAlloc(statement, 10000);
    TzvMemoryStream prepared;
    statement->Prepare(TzvStatementType::stQuery, cBenchScript, &prepared);
    TzvMemoryStream executed;
    TzvAbstractCursor* cursor = nullptr;
    benchmark::DoNotOptimize(statement->Exec(cursor, TzvOpenMode::omNone, &executed));
    statement->Close();
  }
}
void BM_StatementReexec(benchmark::State& state) {
  TzvAbstractDatabase* database = BenchSqlServer().Database;
  TzvAbstractStatement* statement = nullptr;
  database->StatementAlloc(statement, 10000);
  TzvMemoryStream prepared;
  statement->Prepare(TzvStatementType::stQuery, cBenchScript, &prepared);
  for (auto _ : state) {
    TzvMemoryStream executed;
    TzvAbstractCursor* cursor = nullptr;
    benchmark::DoNotOptimize(statement->Exec(cursor, TzvOpenMode::omNone, &executed));
  }
  statement->Close();
}
void BM_SqlitePrepareStepFinalize(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1", -1, &statement, nullptr);
    benchmark::DoNotOptimize(sqlite3_step(statement));
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}
void BM_SqliteRestep(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1", -1, &statement, nullptr);
  for (auto _ : state) {
    sqlite3_reset(statement);
    benchmark::DoNotOptimize(sqlite3_step(statement));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// ---- parse-expr ----

const int cParseConditions = zvBenchSized(10000);

// The conditions, the same texts for both sides (UTF-16 for ours, UTF-8 for the peer).
const std::vector<std::u16string>& ParseConditions() {
  static const std::vector<std::u16string> texts = [] {
    std::mt19937 random(20261214);
    const char* const predicates[] = {
        "a = 1",         "b < 2.5",           "c <> 'x'",         "d BETWEEN 1 AND 10", "e IN (1, 2, 3, 4)",
        "a + b * 2 > c", "d IS NOT NULL",     "NOT (a >= 3)",     "c LIKE 'ab%'",       "(a - 1) / 2 <= e",
        "b IS NULL",     "e NOT IN (5, 6)",   "c >= 'k' || 'z'",  "a * -3 < b + d",     "(a = 1 OR b = 2)"};
    std::vector<std::u16string> result;
    for (int i = 0; i < cParseConditions; ++i) {
      const int count = 5 + static_cast<int>(random() % 16);
      std::string text;
      for (int k = 0; k < count; ++k) {
        if (k > 0) text += random() % 3 == 0 ? " OR " : " AND ";
        text += predicates[random() % std::size(predicates)];
      }
      result.emplace_back(text.begin(), text.end());
    }
    return result;
  }();
  return texts;
}

void BM_ParseWhere(benchmark::State& state) {
  const std::vector<std::u16string>& texts = ParseConditions();
  TzvSqlBlock block(nullptr);
  auto* statement = new TzvSqlStatementBlock(&block);
  block.AddStatement(statement);
  for (auto _ : state)
    for (const std::u16string& text : texts) {
      TzvSqlCompiledCondition compiled = zvSqlCompileCondition(text, statement);
      benchmark::DoNotOptimize(compiled.Condition.get());
    }
  state.SetItemsProcessed(state.iterations() * cParseConditions);
}
void BM_SqlitePrepareWhere(benchmark::State& state) {
  std::vector<std::string> statements;
  for (const std::u16string& text : ParseConditions())
    statements.push_back("SELECT 1 FROM t WHERE " + std::string(text.begin(), text.end()));
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b REAL, c TEXT, d INTEGER, e INTEGER)", nullptr, nullptr, nullptr);
  for (auto _ : state)
    for (const std::string& text : statements) {
      sqlite3_stmt* prepared = nullptr;
      sqlite3_prepare_v2(db, text.c_str(), -1, &prepared, nullptr);
      benchmark::DoNotOptimize(prepared);
      sqlite3_finalize(prepared);
    }
  state.SetItemsProcessed(state.iterations() * cParseConditions);
  sqlite3_close(db);
}

} // namespace

BENCHMARK(BM_ParseWhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePrepareWhere)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_ParseWhere, BM_SqlitePrepareWhere);
BENCHMARK(BM_StatementPrepareExecFree);
BENCHMARK(BM_SqlitePrepareStepFinalize);
BENCHMARK(BM_StatementReexec);
BENCHMARK(BM_SqliteRestep);
ZV_BENCH_PEER(BM_StatementPrepareExecFree, BM_SqlitePrepareStepFinalize);
ZV_BENCH_PEER(BM_StatementReexec, BM_SqliteRestep);

// ---- conditions ---------------------------------------------------------------------------------------------------

namespace {

const int32_t cCondRows = zvBenchSized(1000000);

// The name of row i: 4 to 16 units of "abcde" and digits, the same in both tables.
std::string zvBenchCondName(std::mt19937& aRandom) {
  static const char cUnits[] = "abcde0123456789";
  std::uniform_int_distribution<int> length(4, 16), unit(0, 14);
  std::string name(static_cast<size_t>(length(aRandom)), 'a');
  for (char& c : name) c = cUnits[unit(aRandom)];
  return name;
}

// A text constant of the benchmark.
class TzvBenchFacText : public TzvSqlFac {
public:
  TzvBenchFacText(TzvSqlNode* aParent, const char16_t* aText) : TzvSqlFac(aParent), fValue(TzvString(aText)) {
    FType = TzvFieldType::zvtWideString;
    TypeKnown = true;
  }
  void CheckIfStatic(TzvSqlContext*) override { senHasStaticValue = TzvSqlHasStaticValue::hsvYes; }
  void GetValue(TzvSqlContext*, TzvVariant& aValue) override { aValue = fValue; }
  TzvLocaleDescriptor* GetLocaleDesc(TzvSqlContext*) override { return nullptr; }
  bool IsDeterministic(TzvSqlContext*, bool) override { return true; }
  void MatchType(TzvSqlContext*, TzvFieldType) override {}

private:
  TzvVariant fValue;
};

struct TzvBenchCondWorld {
  TzvBenchCondWorld() : folder("zvBenchSqlCond") {
    TzvServerDatabase* db = zvBenchOpenDatabase(folder.Path());
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"k", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    if (db->TableBuild(false, u"t", u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    proxy = DatabaseProxyFromDatabase(db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
    table = proxy->TableByName(nullptr, u"", u"t", u"", TzvSqlOpenmode::somWriteShared, true, u"");

    sqlite3_open((folder.Path() + "peer.db").c_str(), &peer);
    sqlite3_exec(peer, "PRAGMA case_sensitive_like = ON; CREATE TABLE t(k INTEGER, name TEXT); BEGIN", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);

    std::mt19937 random(1214);
    proxy->StartTransaction({table}, false, false, false, true, false);
    table->BeginBatchPostMode();
    for (int32_t k = 0; k < cCondRows; ++k) {
      const std::string name = zvBenchCondName(random);
      names.emplace_back(name.begin(), name.end());
      narrowNames.push_back(name);
      table->Insert();
      table->FieldsDescriptor()->SetRecordField(0, table->RecordBuffer(), &k);
      uint8_t shortString[21] = {};
      shortString[0] = static_cast<uint8_t>(name.size());
      std::memcpy(shortString + 1, name.data(), name.size());
      table->FieldsDescriptor()->SetRecordField(1, table->RecordBuffer(), shortString);
      table->Post(false);
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    table->EndBatchPostMode(false);
    proxy->Commit();
    sqlite3_finalize(insert);
    sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
    table->SetIndex(u"");
    statement = new TzvBenchColumnStatement(table);
  }
  TzvBenchFolder folder;
  TzvSqlDatabaseProxy* proxy = nullptr;
  TzvSqlTableProxy* table = nullptr;
  TzvBenchColumnStatement* statement = nullptr;
  sqlite3* peer = nullptr;
  std::vector<std::u16string> names;
  std::vector<std::string> narrowNames;
};

// Built once and left to the process end (the engine's threads end with it).
TzvBenchCondWorld& CondWorld() {
  static TzvBenchCondWorld* world = new TzvBenchCondWorld();
  return *world;
}

// Expressions of one factor: a column of the table, an integer or a text constant.
TzvSqlSimpleExpression* zvBenchCondExpr(TzvSqlNode* aParent, const std::function<TzvSqlFac*(TzvSqlTerm*)>& aMake) {
  auto* expr = new TzvSqlSimpleExpression(aParent);
  auto* term = new TzvSqlTerm(expr);
  expr->AddTerm(term);
  term->AddFactor(aMake(term));
  return expr;
}
TzvSqlSimpleExpression* zvBenchCondColumn(TzvSqlNode* aParent, const char16_t* aName) {
  return zvBenchCondExpr(aParent, [&](TzvSqlTerm* t) {
    auto* fac = new TzvSqlFacColumn(t);
    auto* ref = new TzvSqlFieldRef(fac);
    ref->SetFieldNameStr(aName);
    fac->SetFieldRef(ref);
    return fac;
  });
}
TzvSqlSimpleExpression* zvBenchCondInt(TzvSqlNode* aParent, int32_t aValue) {
  return zvBenchCondExpr(aParent, [&](TzvSqlTerm* t) {
    auto* fac = new TzvSqlFacLit(t);
    auto* lit = new TzvSqlIntegerLiteral(fac);
    lit->FValue = aValue;
    fac->SetLiteral(lit);
    return fac;
  });
}
TzvSqlSimpleExpression* zvBenchCondText(TzvSqlNode* aParent, const char16_t* aText) {
  return zvBenchCondExpr(aParent, [&](TzvSqlTerm* t) { return new TzvBenchFacText(t, aText); });
}

using TzvBenchPredicateMaker = std::function<TzvSqlCP*(TzvSqlNode* aParent)>;

TzvBenchPredicateMaker zvBenchCompare(TzvSqlRelOp aOp, int32_t aValue) {
  return [=](TzvSqlNode* aParent) {
    auto* cp = new TzvSqlCPSimple(aParent);
    cp->SetSimpleExp1(zvBenchCondColumn(cp, u"k"));
    cp->SetRelOp(aOp);
    cp->SetSimpleExp2(zvBenchCondInt(cp, aValue));
    return cp;
  };
}
TzvBenchPredicateMaker zvBenchLike(const char16_t* aPattern) {
  return [=](TzvSqlNode* aParent) {
    auto* cp = new TzvSqlCPLike(aParent);
    cp->SetSimpleExp(zvBenchCondColumn(cp, u"name"));
    cp->SetPatternExp(zvBenchCondText(cp, aPattern));
    return cp;
  };
}
TzvBenchPredicateMaker zvBenchSimilar(const char16_t* aPattern) {
  return [=](TzvSqlNode* aParent) {
    auto* cp = new TzvSqlCPSimilar(aParent);
    cp->SetSimpleExp(zvBenchCondColumn(cp, u"name"));
    cp->SetPatternExp(zvBenchCondText(cp, aPattern));
    return cp;
  };
}
// k IN (10 values spread over the keys).
const int32_t cCondInStep = zvBenchSized(99991);
TzvBenchPredicateMaker zvBenchIn10() {
  return [](TzvSqlNode* aParent) {
    auto* cp = new TzvSqlCPIn(aParent);
    cp->SetSimpleExp(zvBenchCondColumn(cp, u"k"));
    auto* in = new TzvSqlInSimple(cp);
    auto* list = new TzvSqlSimpleExpressionList(in);
    for (int32_t i = 0; i < 10; ++i) list->Add(zvBenchCondInt(list, i * cCondInStep));
    in->SetSimpleExpList(list);
    cp->SetInClause(in);
    return cp;
  };
}
std::string zvBenchSqliteIn10() {
  std::string list;
  for (int32_t i = 0; i < 10; ++i) list += (i > 0 ? ", " : "") + std::to_string(i * cCondInStep);
  return "k IN (" + list + ")";
}

// One AND list of the predicates, evaluated on every row; the TRUE rows counted.
void zvBenchCondition(benchmark::State& state, const std::vector<TzvBenchPredicateMaker>& aPredicates) {
  TzvBenchCondWorld& world = CondWorld();
  auto* condition = new TzvSqlCondExp(world.statement);
  auto* term = condition->AddCondTerm(new TzvSqlCondTerm(condition));
  for (const TzvBenchPredicateMaker& make : aPredicates) {
    auto* factor = term->AddCondFactor(new TzvSqlCondFactor(term));
    factor->SetCondPrimary(make(factor));
  }
  condition->Validate(nullptr);
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    world.table->Iterate(
        [&](void*) {
          count += condition->AsBoolean(nullptr) == TzvSqlTriStateBool::tsbTrue ? 1 : 0;
          return true;
        },
        nullptr, false, false);
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * cCondRows);
  condition->Free();
}

void zvBenchSqliteCount(benchmark::State& state, const std::string& aWhere) {
  sqlite3* db = CondWorld().peer;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM t WHERE " + aWhere).c_str(), -1, &select, nullptr);
  int64_t count = 0;
  for (auto _ : state) {
    if (sqlite3_step(select) == SQLITE_ROW) count = sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * cCondRows);
  sqlite3_finalize(select);
}

void BM_CondFivePredicates(benchmark::State& state) {
  zvBenchCondition(state, {zvBenchCompare(TzvSqlRelOp::roGE, zvBenchSized(1000)),
                           zvBenchCompare(TzvSqlRelOp::roL, zvBenchSized(900000)),
                           zvBenchCompare(TzvSqlRelOp::roNE, zvBenchSized(4242)), zvBenchLike(u"a%"), zvBenchIn10()});
}
void BM_SqliteCondFivePredicates(benchmark::State& state) {
  zvBenchSqliteCount(state, zvBenchSizedText("k >= {1000} AND k < {900000} AND k <> {4242} AND name LIKE 'a%' AND ") +
                                zvBenchSqliteIn10());
}
void BM_CondLikePrefix(benchmark::State& state) { zvBenchCondition(state, {zvBenchLike(u"ab%")}); }
void BM_SqliteCondLikePrefix(benchmark::State& state) { zvBenchSqliteCount(state, "name LIKE 'ab%'"); }
void BM_CondLikeInfix(benchmark::State& state) { zvBenchCondition(state, {zvBenchLike(u"%abc%")}); }
void BM_SqliteCondLikeInfix(benchmark::State& state) { zvBenchSqliteCount(state, "name LIKE '%abc%'"); }
void BM_CondIn10(benchmark::State& state) { zvBenchCondition(state, {zvBenchIn10()}); }
void BM_SqliteCondIn10(benchmark::State& state) { zvBenchSqliteCount(state, zvBenchSqliteIn10()); }
void BM_CondSimilar(benchmark::State& state) { zvBenchCondition(state, {zvBenchSimilar(u"a[0-9]+b")}); }
void BM_StdRegexSimilar(benchmark::State& state) {
  const std::vector<std::string>& names = CondWorld().narrowNames;
  const std::regex pattern("a[0-9]+b");
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (const std::string& name : names) count += std::regex_search(name, pattern) ? 1 : 0;
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * cCondRows);
}
void BM_Pcre2Similar(benchmark::State& state) {
  const std::vector<std::u16string>& names = CondWorld().names;
  const std::u16string text = u"a[0-9]+b";
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF, &error,
                                   &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* match = pcre2_match_data_create(1, nullptr);
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    for (const std::u16string& name : names)
      count += pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match, nullptr) >= 0;
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * cCondRows);
  pcre2_match_data_free(match);
  pcre2_code_free(code);
}

} // namespace

// ---- ddl ----

namespace {

// An in-memory SQLite database with table aCreate filled by aInsert with aRows rows of integers (aRow gives row i).
sqlite3* zvBenchSqliteRows(const char* aCreate, const char* aInsert, int32_t aRows,
                           const std::function<std::vector<int32_t>(int32_t)>& aRow) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, aCreate, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, aInsert, -1, &insert, nullptr);
  for (int32_t i = 0; i < aRows; ++i) {
    const std::vector<int32_t> values = aRow(i);
    for (size_t c = 0; c < values.size(); ++c) sqlite3_bind_int(insert, static_cast<int>(c) + 1, values[c]);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

// A database proxy on the bench server's database (restructures run as the server's tasks).
TzvSqlDatabaseProxy* BenchDdlProxy() {
  static TzvSqlDatabaseProxy* proxy = [] {
    zvsrServerLayerStart();
    zvsdRegisterFieldMappers();
    zvsrRegisterFieldMappers();
    return DatabaseProxyFromDatabase(static_cast<TzvSqlAbstractDatabase*>(BenchSqlServer().Database), 1033,
                                     TzvSqlPSMDictionaryMode::dmPersistant);
  }();
  return proxy;
}

void BenchDdlColumns(TzvSqlFieldDefList& aFields) {
  for (const char16_t* name : {u"ID", u"CODE", u"OID"})
    aFields.AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(),
                     false, nullptr, nullptr, nullptr);
}

void BenchDdlCreate(TzvSqlDatabaseProxy* aProxy, const TzvString& aName, const std::vector<int32_t>* aKeys,
                    const std::vector<TzvSqlForeignKeyConstraint*>* aForeignKeys) {
  TzvSqlFieldDefList fields;
  BenchDdlColumns(fields);
  aProxy->CreateTable(aProxy, aName, fields, aKeys, TzvBlockSize::zvbs4k, 4, 1, u"", u"", u"", u"", aForeignKeys, 0, 0,
                      u"", nullptr, nullptr, TzvTableScope::tsPersistent, false, false, false, false, false);
}

// CREATE TABLE with a primary key, a unique key and a foreign key to a master table.
void BM_DdlCreateTable(benchmark::State& state) {
  TzvSqlDatabaseProxy* proxy = BenchDdlProxy();
  static int32_t round = 0;
  const TzvString master = u"M" + zvIntToStr(int64_t{++round});
  const std::vector<int32_t> keys = {2, 1, 0, 0, 0, -1, 2, 0, 0, 1, 0, -1};
  BenchDdlCreate(proxy, master, &keys, nullptr);
  int32_t n = 0;
  for (auto _ : state) {
    TzvSqlForeignKeyConstraint key;
    key.FTableName = master;
    key.FIndexName = u"$SQL$PRIMARYKEY$INDEX#0";
    key.AddColumn(2, TzvFieldType::zvtInt32);
    const std::vector<TzvSqlForeignKeyConstraint*> foreignKeys = {&key};
    BenchDdlCreate(proxy, master + u"D" + zvIntToStr(int64_t{++n}), &keys, &foreignKeys);
  }
}
void BM_SqliteCreateTable(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE m (id INTEGER PRIMARY KEY, code INTEGER UNIQUE, oid INTEGER)", nullptr, nullptr,
               nullptr);
  int n = 0;
  for (auto _ : state) {
    const std::string sql = "CREATE TABLE d" + std::to_string(++n) +
                            " (id INTEGER PRIMARY KEY, code INTEGER UNIQUE, oid INTEGER REFERENCES m(id))";
    benchmark::DoNotOptimize(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  sqlite3_close(db);
}

const int32_t cDdlRows = zvBenchSized(1000000);

// ALTER TABLE ADD COLUMN on 10^6 rows: every iteration restructures the table (SQLite only changes its schema).
void BM_DdlAddField(benchmark::State& state) {
  TzvSqlDatabaseProxy* proxy = BenchDdlProxy();
  static int32_t round = 0;
  const TzvString name = u"WIDE" + zvIntToStr(int64_t{++round});
  BenchDdlCreate(proxy, name, nullptr, nullptr);
  {
    TzvSqlTableProxy* table = proxy->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somWriteShared, true, u"");
    proxy->StartTransaction(false, false, false, false);
    table->BeginBatchPostMode();
    for (int32_t i = 0; i < cDdlRows; ++i) {
      table->Insert();
      table->FieldNC(0)->SetValue(TzvVariant(i));
      table->Post(false);
    }
    table->EndBatchPostMode(false);
    proxy->Commit();
    table->Free();
  }
  int32_t n = 0;
  for (auto _ : state) {
    TzvSqlTableProxy* table = proxy->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somWriteShared, true, u"");
    benchmark::DoNotOptimize(table->AddField(u"X" + zvIntToStr(int64_t{++n}), TzvFieldType::zvtInt32, 0, 0, 1, 1, u"", 0, 0,
                                             TzvSqlDefaultType::dtNull, TzvVariant(), false, false, false, false,
                                             false, false));
    table->Free();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDdlRows);
}
void BM_SqliteAddColumn(benchmark::State& state) {
  sqlite3* db = zvBenchSqliteRows("CREATE TABLE t (id INTEGER, code INTEGER, oid INTEGER)",
                                  "INSERT INTO t (id) VALUES (?)", cDdlRows, [](int32_t aRow) {
                                    return std::vector<int32_t>{aRow};
                                  });
  int n = 0;
  for (auto _ : state) {
    const std::string sql = "ALTER TABLE t ADD COLUMN x" + std::to_string(++n) + " INTEGER";
    benchmark::DoNotOptimize(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDdlRows);
  sqlite3_close(db);
}

// Loading a stored 200-node module (a statement block of 199 blocks) through the dictionary and the node reader,
// against SQLite preparing a SELECT of 200 terms.
void BM_DdlModuleLoad(benchmark::State& state) {
  TzvSqlPSMDictionary* dict = BenchDdlProxy()->PsmDictionary();
  static int32_t round = 0;
  const TzvString name = u"P" + zvIntToStr(int64_t{++round});
  {
    // Nodes live on the heap and end with Free.
    auto* root = new TzvSqlStatementBlock(nullptr);
    for (int32_t i = 0; i < 199; ++i) root->AddStatement(new TzvSqlStatementBlock(root));
    dict->Lock();
    TzvMemoryStream* stream = dict->ProcedureAddBegin(name, false);
    TzvSqlPSMWriter writer(*stream);
    writer.WriteNode(*root);
    root->Free();
    dict->ProcedureAddEnd(name, u"", u"", stream, false);
    dict->Unlock();
  }
  for (auto _ : state) {
    dict->Lock();
    TzvMemoryStream* stream = dict->ProcedureLoadBegin(name);
    TzvSqlPSMReader reader(*stream);
    TzvSqlNode* node = reader.ReadNode(nullptr);
    node->Free();
    dict->ProcedureLoadEnd(stream);
    dict->Unlock();
  }
}
void BM_SqlitePrepare200(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  std::string sql = "SELECT 1";
  for (int i = 1; i < 200; ++i) sql += "+1";
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    benchmark::DoNotOptimize(statement);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
}

// CREATE TABLE ... AS a query: "orders" (id Int32, status Int32 = id mod 4, amount Int32) of 10^5 rows, built once.
const int32_t cDdlOrderRows = zvBenchSized(100000);

TzvAbstractDatabase* zvBenchDdlOrders() {
  static TzvAbstractDatabase* database = [] {
    TzvAbstractDatabase* db = BenchSqlServer().Database;
    TzvServerDataDict dict;
    TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
    for (const char16_t* name : {u"id", u"status", u"amount"})
      fields->AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, false);
    TzvAbstractCursor* cursor = nullptr;
    if (db->TableBuild(false, u"orders", u"", &dict, TzvTableScope::tsPersistent, false) != 0 ||
        db->CursorOpen(cursor, u"orders", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, 10000,
                       u"", -1, false, {}, 500, nullptr) != 0)
      std::abort();
    std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 8u);
    for (int32_t i = 0; i < cDdlOrderRows; ++i) {
      fields->InitRecord(record.data());
      fields->fsdSetFieldByIndexAsVariant(record.data(), 0, TzvVariant(i));
      fields->fsdSetFieldByIndexAsVariant(record.data(), 1, TzvVariant(i % 4));
      fields->fsdSetFieldByIndexAsVariant(record.data(), 2, TzvVariant(i * 3));
      cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
    }
    cursor->Close();
    return db;
  }();
  return database;
}

// Runs one statement of SQL text on aDatabase through a statement object; false when it fails.
bool zvBenchDdlExec(TzvAbstractDatabase* aDatabase, const TzvString& aSql) {
  TzvAbstractStatement* statement = nullptr;
  aDatabase->StatementAlloc(statement, 600000);
  TzvMemoryStream reply;
  TzvAbstractCursor* cursor = nullptr;
  TzvResult code = statement->Prepare(TzvStatementType::stQuery, aSql, &reply);
  if (code == 0) code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &reply);
  if (cursor != nullptr) cursor->Close();
  statement->Close();
  // The reply of a failure starts with the length of its text.
  if (code != 0 && reply.Size() >= 4) {
    const auto* data = static_cast<const char*>(reply.Memory());
    int32_t length = 0;
    std::memcpy(&length, data, 4);
    if (length > 0 && length + 4 <= reply.Size())
      std::fprintf(stderr, "%s: %d %.*s\n", zvStringToUtf8(aSql).c_str(), code, length, data + 4);
  }
  return code == 0;
}

void BM_DdlCreateTableAs(benchmark::State& state) {
  TzvAbstractDatabase* database = zvBenchDdlOrders();
  int32_t round = 0;
  for (auto _ : state) {
    const TzvString sql =
        u"CREATE TABLE o2_" + zvIntToDecStr(round++) + u" AS (SELECT * FROM orders WHERE status = 1) WITH DATA";
    if (!zvBenchDdlExec(database, sql)) state.SkipWithError("CREATE TABLE AS failed");
  }
}

void BM_SqliteCreateTableAs(benchmark::State& state) {
  sqlite3* db = zvBenchSqliteRows("CREATE TABLE orders (id INTEGER, status INTEGER, amount INTEGER)",
                                  "INSERT INTO orders VALUES (?, ?, ?)", cDdlOrderRows, [](int32_t aRow) {
                                    return std::vector<int32_t>{aRow, aRow % 4, aRow * 3};
                                  });
  int32_t round = 0;
  for (auto _ : state) {
    const std::string sql =
        "CREATE TABLE o2_" + std::to_string(round++) + " AS SELECT * FROM orders WHERE status = 1";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}


// CREATE INDEX and ALTER TABLE ADD COLUMN from SQL text on a table of 10^6 rows (id, k: a permutation of the ids),
// one table per statement kind so that the added indices do not weigh on the restructures.
TzvString zvBenchDdlKeyTable(const TzvString& aName) {
  // The restructures need the mapper engines, which the proxy's start registers (also when these run alone).
  BenchDdlProxy();
  TzvAbstractDatabase* db = BenchSqlServer().Database;
  TzvServerDataDict dict;
  TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
  for (const char16_t* name : {u"id", u"k"}) fields->AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, false);
  TzvAbstractCursor* cursor = nullptr;
  if (db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false) != 0 ||
      db->CursorOpen(cursor, aName, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, 10000, u"", -1,
                     false, {}, 500, nullptr) != 0)
    std::abort();
  std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 8u);
  for (int32_t i = 0; i < cDdlRows; ++i) {
    fields->InitRecord(record.data());
    fields->fsdSetFieldByIndexAsVariant(record.data(), 0, TzvVariant(i));
    fields->fsdSetFieldByIndexAsVariant(record.data(), 1, TzvVariant(static_cast<int32_t>((int64_t{i} * 7919) % cDdlRows)));
    cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
  }
  cursor->Close();
  return aName;
}
sqlite3* zvBenchSqliteKeyTable() {
  return zvBenchSqliteRows("CREATE TABLE t (id INTEGER, k INTEGER)", "INSERT INTO t VALUES (?, ?)", cDdlRows,
                           [](int32_t aRow) {
                             return std::vector<int32_t>{aRow, static_cast<int32_t>((int64_t{aRow} * 7919) % cDdlRows)};
                           });
}

// One statement per round on aTable (aStatement gives round n's text), then on SQLite's copy of the rows.
void zvBenchDdlRounds(benchmark::State& aState, const TzvString& aTable,
                      const std::function<TzvString(const TzvString&, int32_t)>& aStatement) {
  int32_t round = 0;
  for (auto _ : aState)
    if (!zvBenchDdlExec(BenchSqlServer().Database, aStatement(aTable, ++round))) aState.SkipWithError("DDL failed");
  aState.SetItemsProcessed(static_cast<int64_t>(aState.iterations()) * cDdlRows);
}
void zvBenchSqliteDdlRounds(benchmark::State& aState, const std::function<std::string(int32_t)>& aStatement) {
  sqlite3* db = zvBenchSqliteKeyTable();
  int32_t round = 0;
  for (auto _ : aState)
    benchmark::DoNotOptimize(sqlite3_exec(db, aStatement(++round).c_str(), nullptr, nullptr, nullptr));
  aState.SetItemsProcessed(static_cast<int64_t>(aState.iterations()) * cDdlRows);
  sqlite3_close(db);
}

void BM_DdlSqlCreateIndex(benchmark::State& state) {
  static const TzvString table = zvBenchDdlKeyTable(u"ddl_index_rows");
  zvBenchDdlRounds(state, table, [](const TzvString& aTable, int32_t aRound) {
    return u"CREATE INDEX k" + zvIntToDecStr(aRound) + u" ON " + aTable + u" (k)";
  });
}
void BM_SqliteCreateIndex(benchmark::State& state) {
  zvBenchSqliteDdlRounds(state, [](int32_t aRound) { return "CREATE INDEX k" + std::to_string(aRound) + " ON t(k)"; });
}
// Separate rounds from CREATE INDEX: every index added would be rebuilt by each restructure.
void BM_DdlSqlAddColumn(benchmark::State& state) {
  static const TzvString table = zvBenchDdlKeyTable(u"ddl_column_rows");
  zvBenchDdlRounds(state, table, [](const TzvString& aTable, int32_t aRound) {
    return u"ALTER TABLE " + aTable + u" ADD x" + zvIntToDecStr(aRound) + u" INT";
  });
}
void BM_SqliteSqlAddColumn(benchmark::State& state) {
  zvBenchSqliteDdlRounds(state, [](int32_t aRound) {
    return "ALTER TABLE t ADD COLUMN x" + std::to_string(aRound) + " INTEGER";
  });
}

} // namespace

BENCHMARK(BM_CondFivePredicates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCondFivePredicates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondLikePrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCondLikePrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondLikeInfix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCondLikeInfix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondIn10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCondIn10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CondSimilar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdRegexSimilar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcre2Similar)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_CondFivePredicates, BM_SqliteCondFivePredicates);
ZV_BENCH_PEER(BM_CondLikePrefix, BM_SqliteCondLikePrefix);
ZV_BENCH_PEER(BM_CondLikeInfix, BM_SqliteCondLikeInfix);
ZV_BENCH_PEER(BM_CondIn10, BM_SqliteCondIn10);
ZV_BENCH_PEER(BM_CondSimilar, BM_StdRegexSimilar);
ZV_BENCH_PEER(BM_CondSimilar, BM_Pcre2Similar);
BENCHMARK(BM_DdlCreateTable)->Iterations(50);
BENCHMARK(BM_SqliteCreateTable)->Iterations(50);
BENCHMARK(BM_DdlAddField)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteAddColumn)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdlModuleLoad);
BENCHMARK(BM_SqlitePrepare200);
ZV_BENCH_PEER(BM_DdlCreateTable, BM_SqliteCreateTable);
ZV_BENCH_PEER(BM_DdlAddField, BM_SqliteAddColumn);
ZV_BENCH_PEER(BM_DdlModuleLoad, BM_SqlitePrepare200);
BENCHMARK(BM_DdlCreateTableAs)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCreateTableAs)->Iterations(5)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_DdlCreateTableAs, BM_SqliteCreateTableAs);
// On the wall clock: the restructures and index builds run on the engine's task thread, not the benchmark's.
BENCHMARK(BM_DdlSqlCreateIndex)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCreateIndex)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdlSqlAddColumn)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSqlAddColumn)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_DdlSqlCreateIndex, BM_SqliteCreateIndex);
ZV_BENCH_PEER(BM_DdlSqlAddColumn, BM_SqliteSqlAddColumn);

// ---- refset: record-number sets and the pool manager ----

namespace {

const int64_t cRefNumbers = zvBenchSized(1000000);

// 10^6 distinct record numbers in a scattered order (a multiplicative walk), and a second, half-overlapping range.
const std::vector<TzvRefNr>& RefNumbers(int aWhich) {
  static const std::vector<TzvRefNr> numbers[2] = {[] {
    std::vector<TzvRefNr> v;
    for (int64_t i = 0; i < cRefNumbers; ++i) v.push_back((i * 7919) % 4000037);
    return v;
  }(), [] {
    std::vector<TzvRefNr> v;
    for (int64_t i = 0; i < cRefNumbers; ++i) v.push_back(((i + cRefNumbers / 2) * 7919) % 4000037);
    return v;
  }()};
  return numbers[aWhich];
}

void BM_RefSetAddExistsIntersect(benchmark::State& state) {
  const std::vector<TzvRefNr>& a = RefNumbers(0);
  const std::vector<TzvRefNr>& b = RefNumbers(1);
  for (auto _ : state) {
    TzvSqlRefNrSet sa, sb;
    for (TzvRefNr n : a) sa.Add(n);
    for (TzvRefNr n : b) sb.Add(n);
    int64_t found = 0;
    for (TzvRefNr n : b) found += sa.Exists(n) ? 1 : 0;
    sa.Intersect(sb, false);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cRefNumbers);
}
void BM_UnorderedSetAddExistsIntersect(benchmark::State& state) {
  const std::vector<TzvRefNr>& a = RefNumbers(0);
  const std::vector<TzvRefNr>& b = RefNumbers(1);
  for (auto _ : state) {
    std::unordered_set<int64_t> sa, sb;
    for (TzvRefNr n : a) sa.insert(n);
    for (TzvRefNr n : b) sb.insert(n);
    int64_t found = 0;
    for (TzvRefNr n : b) found += sa.count(n);
    for (auto it = sa.begin(); it != sa.end();) it = sb.count(*it) ? std::next(it) : sa.erase(it);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cRefNumbers);
}

void BM_PoolManagerAlloc(benchmark::State& state) {
  for (auto _ : state) {
    TzvSqlPoolManager pool(64, static_cast<uint32_t>(cRefNumbers));
    for (int64_t i = 0; i < cRefNumbers; ++i) {
      void* item = pool.Alloc();
      benchmark::DoNotOptimize(item);
      static_cast<uint8_t*>(item)[0] = 1;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cRefNumbers);
}
void BM_MallocAlloc(benchmark::State& state) {
  std::vector<void*> items(static_cast<size_t>(cRefNumbers));
  for (auto _ : state) {
    for (int64_t i = 0; i < cRefNumbers; ++i) {
      void* item = std::malloc(64);
      benchmark::DoNotOptimize(item);
      static_cast<uint8_t*>(item)[0] = 1;
      items[static_cast<size_t>(i)] = item;
    }
    state.PauseTiming();
    for (void* item : items) std::free(item);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cRefNumbers);
}

} // namespace

BENCHMARK(BM_RefSetAddExistsIntersect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedSetAddExistsIntersect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolManagerAlloc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocAlloc)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_RefSetAddExistsIntersect, BM_UnorderedSetAddExistsIntersect);
ZV_BENCH_PEER(BM_PoolManagerAlloc, BM_MallocAlloc);

// ---- prepare ----

namespace {

const int cPrepareStatements = zvBenchSized(10000);
const int cPrepareInsertLines = zvBenchSized(100000);

// The statements of "prepare" in our dialect and in SQLite's (TOP n becomes LIMIT n), cycling through the forms.
struct TzvBenchPrepareTexts {
  std::vector<std::u16string> Ours;
  std::vector<std::string> Peer;
};

const TzvBenchPrepareTexts& PrepareStatements() {
  static const TzvBenchPrepareTexts texts = [] {
    TzvBenchPrepareTexts r;
    for (int i = 0; i < cPrepareStatements; ++i) {
      const std::string n = std::to_string(i);
      std::string ours, peer;
      switch (i % 8) {
      case 0:
        ours = peer = "SELECT a, b FROM t1 WHERE k = " + n;
        break;
      case 1:
        ours = "SELECT TOP 10 a FROM t1 WHERE k BETWEEN " + n + " AND " + n + " + 100 ORDER BY a DESC";
        peer = "SELECT a FROM t1 WHERE k BETWEEN " + n + " AND " + n + " + 100 ORDER BY a DESC LIMIT 10";
        break;
      case 2:
        ours = peer = "SELECT t1.a, t2.b FROM t1 JOIN t2 ON t1.k = t2.k WHERE t1.a > " + n;
        break;
      case 3:
        ours = peer = "SELECT t1.a, t3.c FROM t1 JOIN t2 ON t1.k = t2.k JOIN t3 ON t2.k = t3.k WHERE t3.c < " + n;
        break;
      case 4:
        ours = peer = "SELECT a, COUNT(*) FROM t1 WHERE k > " + n + " GROUP BY a HAVING COUNT(*) > 1";
        break;
      case 5:
        ours = peer = "INSERT INTO t1 (k, a, b) VALUES (" + n + ", " + n + ", 'x" + n + "')";
        break;
      case 6:
        ours = peer = "UPDATE t1 SET a = a + " + n + ", b = 'y' WHERE k = " + n;
        break;
      default:
        ours = peer = "DELETE FROM t1 WHERE k = " + n + " AND a < 10";
        break;
      }
      r.Ours.emplace_back(ours.begin(), ours.end());
      r.Peer.push_back(peer);
    }
    return r;
  }();
  return texts;
}

std::string PrepareNest(int aDepth) {
  std::string text;
  for (int i = 0; i < aDepth; ++i)
    text += "SELECT * FROM (";
  text += "SELECT a FROM t1";
  for (int i = aDepth; i > 0; --i)
    text += ") x" + std::to_string(i);
  return text;
}

std::string PrepareInsertScript() {
  std::string script;
  for (int i = 0; i < cPrepareInsertLines; ++i)
    script += "INSERT INTO t1 VALUES (" + std::to_string(i) + ", " + std::to_string(i % 97) + ", 'v');\n";
  return script;
}

sqlite3* PrepareSqliteDb() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t1 (k INTEGER, a INTEGER, b TEXT); CREATE TABLE t2 (k INTEGER, b TEXT); "
                   "CREATE TABLE t3 (k INTEGER, c INTEGER)", nullptr, nullptr, nullptr);
  return db;
}

// Prepares and finalizes every statement of aText, one after the other; false when SQLite refuses one.
bool PrepareSqliteAll(sqlite3* aDb, const std::string& aText) {
  const char* tail = aText.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(aDb, tail, -1, &prepared, &tail) != SQLITE_OK) return false;
    benchmark::DoNotOptimize(prepared);
    sqlite3_finalize(prepared);
  }
  return true;
}

// Our side runs without a request deadline (the prepare of a long script outlasts the default one).
void PrepareOurs() {
  zvsqlInitialize();
  zvSetTimeout(0, true);
}

void BM_PrepareStatements(benchmark::State& state) {
  PrepareOurs();
  const std::vector<std::u16string>& texts = PrepareStatements().Ours;
  for (auto _ : state)
    for (const std::u16string& text : texts) {
      TzvSqlCompiledScript compiled = zvSqlCompileScript(text);
      benchmark::DoNotOptimize(compiled.Root.get());
    }
  state.SetItemsProcessed(state.iterations() * cPrepareStatements);
}
void BM_SqlitePrepareStatements(benchmark::State& state) {
  sqlite3* db = PrepareSqliteDb();
  const std::vector<std::string>& texts = PrepareStatements().Peer;
  for (auto _ : state)
    for (const std::string& text : texts)
      if (!PrepareSqliteAll(db, text)) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
  state.SetItemsProcessed(state.iterations() * cPrepareStatements);
  sqlite3_close(db);
}

void BM_PrepareNested(benchmark::State& state) {
  PrepareOurs();
  const std::string nest = PrepareNest(static_cast<int>(state.range(0)));
  const std::u16string text(nest.begin(), nest.end());
  for (auto _ : state) {
    TzvSqlCompiledScript compiled = zvSqlCompileScript(text);
    benchmark::DoNotOptimize(compiled.Root.get());
  }
}
void BM_SqlitePrepareNested(benchmark::State& state) {
  sqlite3* db = PrepareSqliteDb();
  const std::string text = PrepareNest(static_cast<int>(state.range(0)));
  // SQLite's parser stack ends at about 15 nested derived tables ("parser stack overflow"): reported as an error.
  for (auto _ : state)
    if (!PrepareSqliteAll(db, text)) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  sqlite3_close(db);
}

void BM_PrepareInsertScript(benchmark::State& state) {
  PrepareOurs();
  const std::string script = PrepareInsertScript();
  const std::u16string text(script.begin(), script.end());
  for (auto _ : state) {
    TzvSqlCompiledScript compiled = zvSqlCompileScript(text);
    benchmark::DoNotOptimize(compiled.Root.get());
  }
  state.SetItemsProcessed(state.iterations() * cPrepareInsertLines);
}
void BM_SqlitePrepareInsertScript(benchmark::State& state) {
  sqlite3* db = PrepareSqliteDb();
  const std::string script = PrepareInsertScript();
  for (auto _ : state)
    if (!PrepareSqliteAll(db, script)) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  state.SetItemsProcessed(state.iterations() * cPrepareInsertLines);
  sqlite3_close(db);
}

} // namespace

BENCHMARK(BM_PrepareStatements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePrepareStatements)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareNested)->Arg(5)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlitePrepareNested)->Arg(5)->Arg(10)->Arg(15)->Arg(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepareInsertScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePrepareInsertScript)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_PrepareStatements, BM_SqlitePrepareStatements);
ZV_BENCH_PEER(BM_PrepareNested, BM_SqlitePrepareNested);
ZV_BENCH_PEER(BM_PrepareInsertScript, BM_SqlitePrepareInsertScript);

// ---- range ----
// "range": a table of 10^6 rows (k Int32 with index ByK, s a 40-character ShortString with index ByS) on the bench
// server's database. TzvSqlRowRangeList.Join over one row range with a hand-built key relation, counting the rows the
// range yields: a point key (k = 500000), a 1% range (k >= 300000 AND k < 310000) and an IN list of 100 values;
// TzvSqlRowBuilder.WriteResultRow copying the 10^6 rows into an empty table. Peers: SQLite with an index on k,
// prepared SELECT COUNT(*) FROM t WHERE k = ?, ... BETWEEN ? AND ?, ... IN (100 values) and INSERT INTO r SELECT k, s
// FROM t (the target emptied outside the timing). Prints SQLite time / our time. Figures (release build, one pinned
// core of the loaded shared machine, 2026-12-14), SQLite time / ours: point key 7.7 (2.3 us against 18 us), 1% range
// 0.11 (3.9 ms against 0.44 ms for 10^4 rows: each row goes through the proxy's record read and the AND-term), IN
// list 0.29, WriteResultRow 0.14 (1.5 s against 0.22 s CPU for 10^6 rows, a post per row through the proxy).

namespace {

const int32_t cRangeRows = zvBenchSized(1000000);
const int32_t cRangeInStep = zvBenchSized(9973);

struct TzvBenchRangeWorld {
  TzvBenchRangeWorld() : folder("zvBenchSqlRange") {
    auto* db = static_cast<TzvServerDatabase*>(BenchSqlServer().Database);
    // Loading 10^6 rows outlasts the database's request deadline: none while the world is built.
    zvSetTimeout(0, true);
    zvLockTimeout();
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"k", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"s", u"", TzvFieldType::zvtShortString, 40, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByK", 0, true)->KeyDescriptor())
        ->Add(0);
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByS", 0, true)->KeyDescriptor())
        ->Add(1);
    if (db->TableBuild(false, u"range_t", u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    proxy = DatabaseProxyFromDatabase(db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
    table = proxy->TableByName(nullptr, u"", u"range_t", u"", TzvSqlOpenmode::somWriteShared, true, u"");
    sqlite3_open((folder.Path() + "peer.db").c_str(), &peer);
    sqlite3_exec(peer, "CREATE TABLE t(k INTEGER, s TEXT); CREATE TABLE r(k INTEGER, s TEXT); BEGIN", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
    std::mt19937 random(1214);
    std::uniform_int_distribution<int> letter(0, 25);
    proxy->StartTransaction({table}, false, false, false, true, false);
    table->BeginBatchPostMode();
    for (int32_t k = 0; k < cRangeRows; ++k) {
      std::string s(40, 'a');
      for (char& c : s) c = static_cast<char>('a' + letter(random));
      table->Insert();
      table->FieldsDescriptor()->SetRecordField(0, table->RecordBuffer(), &k);
      uint8_t shortString[41] = {};
      shortString[0] = 40;
      std::memcpy(shortString + 1, s.data(), s.size());
      table->FieldsDescriptor()->SetRecordField(1, table->RecordBuffer(), shortString);
      table->Post(false);
      sqlite3_bind_int(insert, 1, k);
      sqlite3_bind_text(insert, 2, s.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    table->EndBatchPostMode(false);
    proxy->Commit();
    sqlite3_finalize(insert);
    sqlite3_exec(peer, "COMMIT; CREATE INDEX tk ON t(k); CREATE INDEX ts ON t(s)", nullptr, nullptr, nullptr);
    zvUnlockTimeout();
    statement = new TzvBenchColumnStatement(table);
    context = new TzvSqlContext(proxy, 0, nullptr);
  }
  TzvBenchFolder folder;
  TzvSqlDatabaseProxy* proxy = nullptr;
  TzvSqlTableProxy* table = nullptr;
  TzvBenchColumnStatement* statement = nullptr;
  TzvSqlContext* context = nullptr;
  sqlite3* peer = nullptr;
};

// Built once and left to the process end.
TzvBenchRangeWorld& RangeWorld() {
  static TzvBenchRangeWorld* world = new TzvBenchRangeWorld();
  return *world;
}

TzvBenchPredicateMaker zvBenchRangeIn(int32_t aCount) {
  return [=](TzvSqlNode* aParent) {
    auto* cp = new TzvSqlCPIn(aParent);
    cp->SetSimpleExp(zvBenchCondColumn(cp, u"k"));
    auto* in = new TzvSqlInSimple(cp);
    auto* list = new TzvSqlSimpleExpressionList(in);
    for (int32_t i = 0; i < aCount; ++i) list->Add(zvBenchCondInt(list, i * cRangeInStep));
    in->SetSimpleExpList(list);
    cp->SetInClause(in);
    return cp;
  };
}

// The AND list of the predicates; the first gives the key relation over ByK, the second (when there is one) its
// second bound. Each round joins the one range and counts the rows.
void zvBenchRangeJoin(benchmark::State& state, const std::vector<TzvBenchPredicateMaker>& aPredicates) {
  TzvBenchRangeWorld& world = RangeWorld();
  auto* condition = new TzvSqlCondExp(world.statement);
  auto* term = condition->AddCondTerm(new TzvSqlCondTerm(condition));
  for (const TzvBenchPredicateMaker& make : aPredicates) {
    auto* factor = term->AddCondFactor(new TzvSqlCondFactor(term));
    factor->SetCondPrimary(make(factor));
  }
  condition->Validate(world.context);
  condition->CheckIfStatic(world.context);
  auto* relation = new TzvSqlKeyRelation();
  relation->FIndexName = u"ByK";
  relation->FCondF = term->CondFactor(0);
  TzvSqlKeyRelationSegmentData* segment = relation->AddSegment();
  segment->RelationKeyIndexAsc = true;
  bool isNull = false;
  if (!term->CondFactor(0)->IsRelationTo(world.context, world.table, segment->RelationField, segment->RelationOperator,
                                         segment->ArgExpression, segment->SameCase, isNull, true))
    std::abort();
  if (term->CondFactorCount() > 1) {
    TzvSqlFieldProxy* field = nullptr;
    bool sameCase = false;
    segment->RelationB = term->CondFactor(1);
    if (!segment->RelationB->IsRelationTo(world.context, world.table, field, segment->RelationOperatorB,
                                          segment->ArgExpressionB, sameCase, isNull, true))
      std::abort();
  }
  TzvSqlRowRangeList list(nullptr);
  list.Add(new TzvSqlRowRange(world.table))->SetKeyRelation(relation);
  int64_t count = 0;
  for (auto _ : state) {
    count = 0;
    list.Join(world.context, term, [&](void*) {
      ++count;
      return true;
    }, nullptr, false);
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
  list.Clear();
  condition->Free();
}

void zvBenchRangeSqlite(benchmark::State& state, const char* aSql, const std::vector<int32_t>& aParameters) {
  sqlite3* db = RangeWorld().peer;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, aSql, -1, &select, nullptr);
  for (size_t i = 0; i < aParameters.size(); ++i) sqlite3_bind_int(select, static_cast<int>(i + 1), aParameters[i]);
  int64_t count = 0;
  for (auto _ : state) {
    if (sqlite3_step(select) == SQLITE_ROW) count = sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
  sqlite3_finalize(select);
}

void BM_RangePoint(benchmark::State& state) {
  zvBenchRangeJoin(state, {zvBenchCompare(TzvSqlRelOp::roEQ, zvBenchSized(500000))});
}
void BM_SqliteRangePoint(benchmark::State& state) {
  zvBenchRangeSqlite(state, "SELECT COUNT(*) FROM t WHERE k = ?", {zvBenchSized(500000)});
}
void BM_RangePercent(benchmark::State& state) {
  zvBenchRangeJoin(state, {zvBenchCompare(TzvSqlRelOp::roGE, zvBenchSized(300000)),
                           zvBenchCompare(TzvSqlRelOp::roL, zvBenchSized(310000))});
}
void BM_SqliteRangePercent(benchmark::State& state) {
  zvBenchRangeSqlite(state, "SELECT COUNT(*) FROM t WHERE k BETWEEN ? AND ?", {zvBenchSized(300000), zvBenchSized(310000) - 1});
}
void BM_RangeIn100(benchmark::State& state) {
  zvBenchRangeJoin(state, {zvBenchRangeIn(100)});
}
void BM_SqliteRangeIn100(benchmark::State& state) {
  std::string sql = "SELECT COUNT(*) FROM t WHERE k IN (";
  for (int32_t i = 0; i < 100; ++i) sql += (i > 0 ? ", " : "") + std::to_string(i * cRangeInStep);
  zvBenchRangeSqlite(state, (sql + ")").c_str(), {});
}

// WriteResultRow over every row of the table into an empty copy of it (the copy rebuilt outside the timing).
void BM_RangeWriteResultRow(benchmark::State& state) {
  TzvBenchRangeWorld& world = RangeWorld();
  auto* db = static_cast<TzvServerDatabase*>(BenchSqlServer().Database);
  static int32_t round = 0;
  // One read of 10^6 rows may outlast the database's request deadline: none for this benchmark.
  zvSetTimeout(0, true);
  zvLockTimeout();
  for (auto _ : state) {
    state.PauseTiming();
    const TzvString name = u"range_w" + zvIntToStr(int64_t{++round});
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"k", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"s", u"", TzvFieldType::zvtShortString, 40, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    if (db->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    TzvSqlTableProxy* target =
        world.proxy->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somWriteShared, true, u"");
    TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr, nullptr, false, false);
    builder.AddColumnField(world.table->FieldNC(0), target->FieldNC(0));
    builder.AddColumnField(world.table->FieldNC(1), target->FieldNC(1));
    builder.FTargetTable = target;
    world.table->SetIndex(u"");
    state.ResumeTiming();
    world.proxy->StartTransaction({target}, false, false, false, true, false);
    target->BeginBatchPostMode();
    world.table->Iterate([&](void*) { return builder.WriteResultRow(nullptr); }, nullptr, false, false);
    target->EndBatchPostMode(false);
    world.proxy->Commit();
    benchmark::DoNotOptimize(builder.RecordsWritten);
    state.PauseTiming();
    target->Free();
    state.ResumeTiming();
  }
  zvUnlockTimeout();
  state.SetItemsProcessed(state.iterations() * cRangeRows);
}
void BM_SqliteInsertSelect(benchmark::State& state) {
  sqlite3* db = RangeWorld().peer;
  sqlite3_stmt* copy = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO r SELECT k, s FROM t", -1, &copy, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM r", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_step(copy);
    sqlite3_reset(copy);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * cRangeRows);
  sqlite3_finalize(copy);
}

} // namespace

BENCHMARK(BM_RangePoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRangePoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangePercent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRangePercent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeIn100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteRangeIn100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeWriteResultRow)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInsertSelect)->Iterations(2)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_RangePoint, BM_SqliteRangePoint);
ZV_BENCH_PEER(BM_RangePercent, BM_SqliteRangePercent);
ZV_BENCH_PEER(BM_RangeIn100, BM_SqliteRangeIn100);
ZV_BENCH_PEER(BM_RangeWriteResultRow, BM_SqliteInsertSelect);


// ---- special ------------------------------------------------------------------------------------------------------

namespace {

// The value expression of aText compiled under the "conditions" table's statement and bound to its columns.
struct TzvBenchSpecialExpr {
  explicit TzvBenchSpecialExpr(const char16_t* aText)
      : compiled(zvSqlCompileCondition<TzvSQLParser>(aText, CondWorld().statement)) {
    auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
    condition->Validate(nullptr);
    expr = static_cast<TzvSqlCPSimple*>(condition->CondTerm(0)->CondFactor(0)->FCondPrimary)->FSimpleExp1;
  }
  TzvSqlCompiledCondition compiled;
  TzvSqlSimpleExpression* expr = nullptr;
};

// Evaluates the expression on every row; aUse sees each value.
template <class F> void zvBenchSpecial(benchmark::State& state, const char16_t* aText, F&& aUse) {
  TzvBenchCondWorld& world = CondWorld();
  TzvBenchSpecialExpr special(aText);
  TzvVariant value;
  for (auto _ : state) {
    world.table->Iterate(
        [&](void*) {
          special.expr->GetValue(nullptr, value);
          aUse(value);
          return true;
        },
        nullptr, false, false);
  }
  state.SetItemsProcessed(state.iterations() * cCondRows);
}

// Steps the prepared SELECT over every row; aUse reads the row's column 0.
template <class F> void zvBenchSqliteSpecial(benchmark::State& state, const char* aSql, F&& aUse) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(CondWorld().peer, aSql, -1, &select, nullptr);
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) aUse(select);
    sqlite3_reset(select);
  }
  state.SetItemsProcessed(state.iterations() * cCondRows);
  sqlite3_finalize(select);
}
// A text-valued expression: ours sums the UTF-16 lengths, SQLite's the bytes of its first column.
void zvBenchSpecialText(benchmark::State& state, const char16_t* aText) {
  size_t units = 0;
  zvBenchSpecial(state, aText, [&](const TzvVariant& aValue) { units += aValue.AsOleStr().size(); });
  benchmark::DoNotOptimize(units);
}
void zvBenchSqliteSpecialText(benchmark::State& state, const char* aSql) {
  size_t bytes = 0;
  zvBenchSqliteSpecial(state, aSql, [&](sqlite3_stmt* aRow) {
    sqlite3_column_text(aRow, 0);
    bytes += static_cast<size_t>(sqlite3_column_bytes(aRow, 0));
  });
  benchmark::DoNotOptimize(bytes);
}
// The integer-valued pairs: the values summed, on each side.
void zvBenchSpecialInt(benchmark::State& state, const char16_t* aText) {
  int64_t sum = 0;
  zvBenchSpecial(state, aText, [&](const TzvVariant& aValue) { sum += aValue.AsInt64(); });
  benchmark::DoNotOptimize(sum);
}
void zvBenchSqliteSpecialInt(benchmark::State& state, const char* aSql) {
  int64_t sum = 0;
  zvBenchSqliteSpecial(state, aSql, [&](sqlite3_stmt* aRow) { sum += sqlite3_column_int64(aRow, 0); });
  benchmark::DoNotOptimize(sum);
}

void BM_SpecialSumCase(benchmark::State& state) {
  int64_t sum = 0;
  zvBenchSpecial(state, u"CASE WHEN k > 50 THEN k * 2 ELSE k END",
                 [&](const TzvVariant& aValue) { sum += aValue.AsInt64(); });
  benchmark::DoNotOptimize(sum);
}
void BM_SqliteSumCase(benchmark::State& state) {
  zvBenchSqliteSpecialInt(state, "SELECT SUM(CASE WHEN k > 50 THEN k * 2 ELSE k END) FROM t");
}
void BM_SpecialCoalesce(benchmark::State& state) {
  zvBenchSpecialInt(state, u"COALESCE(CAST(NULL AS INT), k)");
}
void BM_SqliteCoalesce(benchmark::State& state) {
  zvBenchSqliteSpecialInt(state, "SELECT COALESCE(CAST(NULL AS INTEGER), k) FROM t");
}
void BM_SpecialCastText(benchmark::State& state) { zvBenchSpecialText(state, u"CAST(k AS VARCHAR(20))"); }
void BM_SqliteCastText(benchmark::State& state) { zvBenchSqliteSpecialText(state, "SELECT CAST(k AS TEXT) FROM t"); }
void BM_SpecialPosition(benchmark::State& state) {
  zvBenchSpecialInt(state, u"POSITION('x' IN name)");
}
void BM_SqliteInstr(benchmark::State& state) {
  zvBenchSqliteSpecialInt(state, "SELECT instr(name, 'x') FROM t");
}

} // namespace

BENCHMARK(BM_SpecialSumCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSumCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecialCoalesce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCoalesce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecialCastText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCastText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpecialPosition)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteInstr)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_SpecialSumCase, BM_SqliteSumCase);
ZV_BENCH_PEER(BM_SpecialCoalesce, BM_SqliteCoalesce);
ZV_BENCH_PEER(BM_SpecialCastText, BM_SqliteCastText);
ZV_BENCH_PEER(BM_SpecialPosition, BM_SqliteInstr);


// ---- nested-loop ----------------------------------------------------------------------------------------------------
// "nested-loop": TzvSqlRowBuilder.Execute over real tables of the bench server's database, each row handed to a
// counting LoopProc. A two-table join of o (10^5 rows, k Int32) and c (10^4 rows, id Int32 with index ById) on
// o.k = c.id through the index (the optimized path: the plan's inner range c carries the key relation, made by hand as
// planning makes it); a join of two 10^3-row tables without index on a.x = b.x (the plain nested loop, 10^6
// combinations); TOP 10 of o in the order of its index ByK (the limit applied while the rows are produced). Peers:
// SQLite prepared SELECT COUNT(*) over the same schema and indices (the join through its index on c.id, the plain
// join with automatic indices off, SELECT ... ORDER BY k LIMIT 10 through its index on k). CONTAINS over 10^5
// documents of five words from 1000 (a title column with a main-index token index): one word, a word AND NOT a word,
// a prefix; against SQLite FTS5 MATCH over the same titles. Prints SQLite time / our time. Figures (release build,
// one pinned core of the loaded shared machine, 2026-12-14), SQLite time / ours: index join 0.09 (260 ms against
// 24 ms CPU for 10^5 rows: every outer row sets the inner table's index range through the proxy), plain join 0.40
// (114 ms against 46 ms for 10^6 combinations), TOP 10 20.8 (1.1 us against 23 us), CONTAINS one word 0.004
// (15.5 ms against 0.06 ms for 500 matches), a word AND NOT a word 0.003, a prefix (5,366 matches) 0.03.

namespace {

const int32_t cNestOuter = zvBenchSized(100000);
const int32_t cNestInner = zvBenchSized(10000);
constexpr int32_t cNestPlain = 1000;
const int32_t cNestDocs = zvBenchSized(100000);

struct TzvBenchNestWorld {
  TzvBenchNestWorld() : folder("zvBenchSqlNest") {
    db = static_cast<TzvServerDatabase*>(BenchSqlServer().Database);
    zvSetTimeout(0, true);
    zvLockTimeout();
    proxy = DatabaseProxyFromDatabase(db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
    sqlite3_open((folder.Path() + "peer.db").c_str(), &peer);
    sqlite3_exec(peer, "PRAGMA automatic_index = OFF; BEGIN", nullptr, nullptr, nullptr);
    std::mt19937 random(1214);
    o = Build(u"nest_o", u"k", u"ByK", cNestOuter, [&](int32_t) { return int32_t(random() % cNestInner); });
    c = Build(u"nest_c", u"id", u"ById", cNestInner, [](int32_t i) { return i; });
    a = Build(u"nest_a", u"x", u"", cNestPlain, [&](int32_t) { return int32_t(random() % cNestPlain); });
    b = Build(u"nest_b", u"x", u"", cNestPlain, [&](int32_t) { return int32_t(random() % cNestPlain); });
    docs = BuildDocs(random);
    sqlite3_exec(peer, "COMMIT; CREATE INDEX c_id ON nest_c(id); CREATE INDEX o_k ON nest_o(k)", nullptr, nullptr,
                 nullptr);
    zvUnlockTimeout();
    statement.Tables = {o, c, a, b, docs};
    context = new TzvSqlContext(proxy, 0, nullptr);
    // These builders measure the nested loop: the set-based joins stay off.
    context->DefineLocals({});
    context->SetValue(zvSqlNoHashJoinLocal, TzvVariant(true), nullptr);
    context->SetValue(zvSqlNoMergeJoinLocal, TzvVariant(true), nullptr);
  }

  // Table aName(aColumn Int32, v Int32) of aRows rows, aColumn from aValue; an index aIndex on it unless empty. The
  // same rows go into SQLite.
  template <class F>
  TzvSqlTableProxy* Build(const TzvString& aName, const TzvString& aColumn, const TzvString& aIndex, int32_t aRows,
                          F&& aValue) {
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(aColumn, u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"v", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    if (!aIndex.empty())
      static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(aIndex, 0, true)->KeyDescriptor())
          ->Add(0);
    if (db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    TzvSqlTableProxy* table = proxy->TableByName(nullptr, u"", aName, u"", TzvSqlOpenmode::somWriteShared, true, u"");
    const std::string name = zvStringToUtf8(aName);
    sqlite3_exec(peer, ("CREATE TABLE " + name + "(" + zvStringToUtf8(aColumn) + " INTEGER, v INTEGER)").c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, ("INSERT INTO " + name + " VALUES(?, ?)").c_str(), -1, &insert, nullptr);
    proxy->StartTransaction({table}, false, false, false, true, false);
    table->BeginBatchPostMode();
    for (int32_t i = 0; i < aRows; ++i) {
      const int32_t value = aValue(i);
      table->Insert();
      table->FieldsDescriptor()->SetRecordField(0, table->RecordBuffer(), &value);
      table->FieldsDescriptor()->SetRecordField(1, table->RecordBuffer(), &i);
      table->Post(false);
      sqlite3_bind_int(insert, 1, value);
      sqlite3_bind_int(insert, 2, i);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    table->EndBatchPostMode(false);
    proxy->Commit();
    sqlite3_finalize(insert);
    return table;
  }

  // nest_docs(id Word32, title WideString(80)): index ById (the words' location) and index Tokens, one key per word
  // and record; titles of five words from w0 .. w999. SQLite: an FTS5 table of the same titles.
  TzvSqlTableProxy* BuildDocs(std::mt19937& aRandom) {
    TzvServerDataDict dict;
    zvSqlFulltextDocsDict(dict, u"id", u"title");
    if (db->TableBuild(false, u"nest_docs", u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    TzvSqlTableProxy* table =
        proxy->TableByName(nullptr, u"", u"nest_docs", u"", TzvSqlOpenmode::somWriteShared, true, u"");
    sqlite3_exec(peer, "CREATE VIRTUAL TABLE nest_docs USING fts5(title)", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "INSERT INTO nest_docs(rowid, title) VALUES(?, ?)", -1, &insert, nullptr);
    proxy->StartTransaction({table}, false, false, false, true, false);
    for (int32_t i = 1; i <= cNestDocs; ++i) {
      std::string title;
      for (int w = 0; w < 5; ++w) title += (w > 0 ? " w" : "w") + std::to_string(aRandom() % 1000);
      const uint32_t id = static_cast<uint32_t>(i);
      table->Insert();
      table->FieldsDescriptor()->SetRecordField(0, table->RecordBuffer(), &id);
      table->FieldByName(u"title")->SetValue(TzvVariant(zvUtf8ToString(title)));
      table->Post(false);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_text(insert, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    proxy->Commit();
    sqlite3_finalize(insert);
    return table;
  }

  TzvBenchFolder folder;
  TzvServerDatabase* db = nullptr;
  TzvSqlDatabaseProxy* proxy = nullptr;
  TzvSqlTableProxy *o = nullptr, *c = nullptr, *a = nullptr, *b = nullptr, *docs = nullptr;
  TzvSqlTestTableStatement statement{nullptr};
  TzvSqlContext* context = nullptr;
  sqlite3* peer = nullptr;
};

TzvBenchNestWorld& NestWorld() {
  static TzvBenchNestWorld* world = new TzvBenchNestWorld();
  return *world;
}

// SQLite stepping a prepared query to its end once per iteration.
void zvBenchNestSqlite(benchmark::State& state, const char* aQuery) {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(NestWorld().peer, aQuery, -1, &select, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(NestWorld().peer));
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    while (sqlite3_step(select) == SQLITE_ROW) rows += sqlite3_column_int64(select, 0) + 1;
    sqlite3_reset(select);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_finalize(select);
}

// Runs aBuilder once in aContext; the rows its counting LoopProc saw.
int64_t zvBenchLoopRunOnce(TzvSqlRowBuilder& aBuilder, TzvSqlContext* aContext) {
  int64_t rows = 0;
  int32_t read = 0;
  aBuilder.Execute(aContext, true,
                   [&](void*) {
                     ++rows;
                     ++aBuilder.RecordsWritten;
                     return true;
                   },
                   TzvSqlOuterJoinMode::jmNone, nullptr, read);
  return rows;
}

// Runs aBuilder once per iteration (in aContext, else the world's), counting the rows of the LoopProc.
void zvBenchNestRun(benchmark::State& state, TzvSqlRowBuilder& aBuilder, TzvSqlContext* aContext = nullptr) {
  TzvBenchNestWorld& world = NestWorld();
  int64_t rows = 0;
  for (auto _ : state) {
    rows = zvBenchLoopRunOnce(aBuilder, aContext != nullptr ? aContext : world.context);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_NestIndexJoin(benchmark::State& state) {
  TzvBenchNestWorld& world = NestWorld();
  TzvSqlCompiledCondition compiled = zvSqlCompileCondition(u"nest_o.k = nest_c.id", &world.statement);
  auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
  condition->CheckIfStatic(world.context);
  TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr, condition, false, false);
  builder.Sources()->Add(new TzvSqlRowRange(world.o));
  builder.Sources()->Add(new TzvSqlRowRange(world.c));
  // The plan: c inner through ById on c.id = o.k, o outer.
  TzvSqlCondTerm* term = condition->CondTerm(0);
  auto* relation = new TzvSqlKeyRelation();
  relation->FIndexName = u"ById";
  relation->FCondF = term->CondFactor(0);
  TzvSqlKeyRelationSegmentData* segment = relation->AddSegment();
  segment->RelationKeyIndexAsc = true;
  bool isNull = false;
  if (!term->CondFactor(0)->IsRelationTo(world.context, world.c, segment->RelationField, segment->RelationOperator,
                                         segment->ArgExpression, segment->SameCase, isNull, true))
    std::abort();
  auto* plan = new TzvSqlRowRangeList(&builder);
  plan->Add(new TzvSqlRowRange(world.c))->SetKeyRelation(relation);
  plan->Add(new TzvSqlRowRange(world.o));
  term->OrderedSources = plan;
  builder.OptimizeCalled = true;
  builder.WasOptimized = true;
  zvBenchNestRun(state, builder);
}
void BM_SqliteIndexJoin(benchmark::State& state) {
  zvBenchNestSqlite(state, "SELECT COUNT(*) FROM nest_o, nest_c WHERE nest_o.k = nest_c.id");
}

void BM_NestPlainJoin(benchmark::State& state) {
  TzvBenchNestWorld& world = NestWorld();
  TzvSqlCompiledCondition compiled = zvSqlCompileCondition(u"nest_a.x = nest_b.x", &world.statement);
  auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
  condition->CheckIfStatic(world.context);
  TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr, condition, false, false);
  builder.Sources()->Add(new TzvSqlRowRange(world.a));
  builder.Sources()->Add(new TzvSqlRowRange(world.b));
  builder.OptimizeCalled = true; // no index to plan with: the plain loop
  zvBenchNestRun(state, builder);
}
void BM_SqlitePlainJoin(benchmark::State& state) {
  zvBenchNestSqlite(state, "SELECT COUNT(*) FROM nest_a, nest_b WHERE nest_a.x = nest_b.x");
}

void BM_NestTop10(benchmark::State& state) {
  TzvBenchNestWorld& world = NestWorld();
  TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr, nullptr, false, false);
  builder.Sources()->Add(new TzvSqlRowRange(world.o));
  builder.OptimizeCalled = true;
  world.o->SetIndex(u"ByK");
  builder.Limit = 10;
  zvBenchNestRun(state, builder);
  world.o->SetIndex(u"");
}
void BM_SqliteTop10(benchmark::State& state) {
  zvBenchNestSqlite(state, "SELECT k, v FROM nest_o ORDER BY k LIMIT 10");
}

void zvBenchNestContains(benchmark::State& state, const TzvString& aSearch) {
  TzvBenchNestWorld& world = NestWorld();
  TzvSqlCompiledCondition compiled = zvSqlCompileCondition(u"CONTAINS(Tokens, " + aSearch + u")", &world.statement);
  auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
  condition->CheckIfStatic(world.context);
  TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr, condition, false, false);
  builder.Sources()->Add(new TzvSqlRowRange(world.docs));
  builder.ContainsSearch = condition->GetContainsPrimary();
  zvBenchNestRun(state, builder);
}
void BM_NestContainsWord(benchmark::State& state) {
  zvBenchNestContains(state, u"'w7'");
}
void BM_SqliteMatchWord(benchmark::State& state) {
  zvBenchNestSqlite(state, "SELECT COUNT(*) FROM nest_docs WHERE nest_docs MATCH 'w7'");
}
void BM_NestContainsAndNot(benchmark::State& state) {
  zvBenchNestContains(state, u"'w7' AND NOT 'w8'");
}
void BM_SqliteMatchAndNot(benchmark::State& state) {
  zvBenchNestSqlite(state, "SELECT COUNT(*) FROM nest_docs WHERE nest_docs MATCH 'w7 NOT w8'");
}
void BM_NestContainsPrefix(benchmark::State& state) {
  zvBenchNestContains(state, u"STARTS WITH 'w12'");
}
void BM_SqliteMatchPrefix(benchmark::State& state) {
  zvBenchNestSqlite(state, "SELECT COUNT(*) FROM nest_docs WHERE nest_docs MATCH 'w12*'");
}

} // namespace

BENCHMARK(BM_NestIndexJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteIndexJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestPlainJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePlainJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestTop10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteTop10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NestContainsWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteMatchWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestContainsAndNot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteMatchAndNot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestContainsPrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteMatchPrefix)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_NestIndexJoin, BM_SqliteIndexJoin);
ZV_BENCH_PEER(BM_NestPlainJoin, BM_SqlitePlainJoin);
ZV_BENCH_PEER(BM_NestTop10, BM_SqliteTop10);
ZV_BENCH_PEER(BM_NestContainsWord, BM_SqliteMatchWord);
ZV_BENCH_PEER(BM_NestContainsAndNot, BM_SqliteMatchAndNot);
ZV_BENCH_PEER(BM_NestContainsPrefix, BM_SqliteMatchPrefix);

// ---- hash-join and merge-join ----------------------------------------------------------------------------------------
// "hash-join" / "merge-join": the set-based joins over the tables of "nested-loop", o (10^5 rows) and c (10^4 rows,
// index ById) on o.k = c.id. The hash join owned by a SELECT, each row handed to a counting LoopProc; the merge join
// owned by an inner joined table expression, each row written into a fresh temporary table (a merge join takes no
// LoopProc), o copied and sorted, c read through ById. The nested loop of the same join is BM_NestIndexJoin. Peer:
// SQLite's prepared SELECT COUNT(*) FROM nest_o JOIN nest_c ON nest_o.k = nest_c.id through its index on c.id.
// Prints SQLite time / our time. The joins at the hash join's size limits are the "join" section below.

namespace {

// A context of its own whose locals choose the set-based join.
TzvSqlContext* zvBenchSetJoinContext(bool aHash) {
  static TzvSqlContext* contexts[2] = {nullptr, nullptr};
  TzvSqlContext*& context = contexts[aHash ? 1 : 0];
  if (context == nullptr) {
    context = new TzvSqlContext(NestWorld().proxy, 0, nullptr);
    context->DefineLocals({});
    context->SetValue(zvSqlNoHashJoinLocal, TzvVariant(!aHash), nullptr);
    context->SetValue(zvSqlNoMergeJoinLocal, TzvVariant(aHash), nullptr);
  }
  return context;
}

TzvSqlCondExp* zvBenchSetJoinCondition(TzvSqlCompiledCondition& aCompiled, TzvSqlContext* aContext) {
  aCompiled = zvSqlCompileCondition(u"nest_o.k = nest_c.id", &NestWorld().statement);
  auto* condition = static_cast<TzvSqlCondExp*>(aCompiled.Condition.get());
  condition->CheckIfStatic(aContext);
  return condition;
}

void BM_HashJoin(benchmark::State& state) {
  TzvBenchNestWorld& world = NestWorld();
  TzvSqlContext* context = zvBenchSetJoinContext(true);
  TzvSqlCompiledCondition compiled;
  TzvSqlCondExp* condition = zvBenchSetJoinCondition(compiled, context);
  TzvSqlSELECT select(&world.statement);
  TzvSqlRowBuilder builder(context, &select, nullptr, world.proxy, nullptr, condition, false, false);
  builder.Sources()->Add(new TzvSqlRowRange(world.o));
  builder.Sources()->Add(new TzvSqlRowRange(world.c));
  zvBenchNestRun(state, builder, context);
}

// Runs aBuilder once in aContext writing aField of each row into a fresh temporary table (a merge join takes no
// LoopProc); the rows written.
int64_t zvBenchTableRunOnce(TzvSqlRowBuilder& aBuilder, TzvSqlContext* aContext, TzvSqlFieldProxy* aField) {
  TzvSqlFieldDefList defs;
  defs.AddField(u"k", TzvString(), TzvFieldType::zvtInt32, 0, 0, 1, 1, false, TzvSqlDefaultType::dtNull, TzvVariant(),
                false, nullptr, nullptr, nullptr);
  TzvSqlTableProxy* target = NestWorld().proxy->CreateTemporaryTableWithoutIndex(nullptr, defs);
  aBuilder.ClearColumnList();
  aBuilder.AddColumnField(aField, target->FieldNC(0));
  aBuilder.FTargetTable = target;
  int32_t read = 0;
  aBuilder.Execute(aContext, true, TzvSqlRowBuilderCallback(), TzvSqlOuterJoinMode::jmNone, nullptr, read);
  const int64_t rows = aBuilder.RecordsWritten;
  aBuilder.FTargetTable = nullptr;
  target->SetOwner(nullptr);
  target->Free();
  return rows;
}

void BM_MergeJoin(benchmark::State& state) {
  TzvBenchNestWorld& world = NestWorld();
  TzvSqlContext* context = zvBenchSetJoinContext(false);
  TzvSqlCompiledCondition compiled;
  TzvSqlCondExp* condition = zvBenchSetJoinCondition(compiled, context);
  TzvSqlSELECT select(&world.statement);
  TzvSqlJoinTableExp join(&world.statement);
  join.SetJoinType(TzvSqlJoinType::jtInner);
  TzvSqlRowBuilder builder(context, &select, &join, world.proxy, nullptr, condition, false, false);
  builder.Sources()->Add(new TzvSqlRowRange(world.o));
  builder.Sources()->Add(new TzvSqlRowRange(world.c));
  int64_t rows = 0;
  for (auto _ : state) {
    rows = zvBenchTableRunOnce(builder, context, world.o->FieldByName(u"k"));
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SqliteJoinOn(benchmark::State& state) {
  zvBenchNestSqlite(state, "SELECT COUNT(*) FROM nest_o JOIN nest_c ON nest_o.k = nest_c.id");
}

} // namespace

BENCHMARK(BM_HashJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoinOn)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_HashJoin, BM_SqliteJoinOn);
ZV_BENCH_PEER(BM_MergeJoin, BM_SqliteJoinOn);

// ---- join: the hash join's size limits --------------------------------------------------------------------------------
// "join": the cliff at the hash join's size limits (a driving table of at most 1,000,001 rows, a second one of at most
// 2,000,001). Two pairs of tables in the bench server's database, j (k Int32, a random value below the second table's
// size) and i (id Int32 = row number, index ById): 1.0M x 2.0M within the limits and 1.1M x 2.1M past them, joined on
// j.k = i.id. A SELECT's join (the default strategy order: the hash join within the limits; past them the hash join
// steps aside and the nested loop runs through ById), each pair counted by a LoopProc; the same join with both
// set-based joins off (the nested loop within the limits); the merge join of a joined table expression, each row
// written into a temporary table (as in "merge-join"). The label names the hash join's
// size answer. Peer: SQLite's prepared SELECT COUNT(*) FROM j JOIN i ON j.k = i.id through its index on i.id. Before
// timing, each run's row count is compared with SQLite's (a difference skips with an error). One iteration each.
// Prints SQLite time / our time.

namespace {

struct TzvBenchCliffPair {
  TzvSqlTableProxy* Driving = nullptr;
  TzvSqlTableProxy* Second = nullptr;
  TzvString Condition;
  std::string PeerQuery;
  int64_t PeerRows = 0;
  TzvSqlTestTableStatement Statement{nullptr};
};

TzvBenchCliffPair& zvBenchCliffPair(bool aPast) {
  static TzvBenchCliffPair* pairs[2] = {nullptr, nullptr};
  TzvBenchCliffPair*& pair = pairs[aPast ? 1 : 0];
  if (pair != nullptr) return *pair;
  TzvBenchNestWorld& world = NestWorld();
  pair = new TzvBenchCliffPair();
  const int32_t driving = zvBenchSized(aPast ? 1100000 : 1000000), second = zvBenchSized(aPast ? 2100000 : 2000000);
  const std::string j = aPast ? "cliff_j_past" : "cliff_j_within", i = aPast ? "cliff_i_past" : "cliff_i_within";
  std::mt19937 random(aPast ? 2101 : 2001);
  zvLockTimeout();
  sqlite3_exec(world.peer, "BEGIN", nullptr, nullptr, nullptr);
  pair->Driving = world.Build(zvUtf8ToString(j), u"k", u"", driving, [&](int32_t) { return int32_t(random() % second); });
  pair->Second = world.Build(zvUtf8ToString(i), u"id", u"ById", second, [](int32_t aRow) { return aRow; });
  sqlite3_exec(world.peer, ("COMMIT; CREATE INDEX " + i + "_id ON " + i + "(id)").c_str(), nullptr, nullptr, nullptr);
  zvUnlockTimeout();
  pair->Statement.Tables = {pair->Driving, pair->Second};
  pair->Condition = zvUtf8ToString(j + ".k = " + i + ".id");
  pair->PeerQuery = "SELECT COUNT(*) FROM " + j + " JOIN " + i + " ON " + j + ".k = " + i + ".id";
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(world.peer, pair->PeerQuery.c_str(), -1, &count, nullptr);
  if (sqlite3_step(count) == SQLITE_ROW) pair->PeerRows = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  return *pair;
}

enum class TzvBenchCliffMethod { Default, Merge, Nested };

void zvBenchCliff(benchmark::State& state, bool aPast, TzvBenchCliffMethod aMethod) {
  TzvBenchNestWorld& world = NestWorld();
  TzvBenchCliffPair& pair = zvBenchCliffPair(aPast);
  const bool merge = aMethod == TzvBenchCliffMethod::Merge;
  // The nested-loop world's context turns both set-based joins off.
  TzvSqlContext* context = aMethod == TzvBenchCliffMethod::Nested ? world.context : zvBenchSetJoinContext(!merge);
  TzvSqlCompiledCondition compiled = zvSqlCompileCondition(pair.Condition, &pair.Statement);
  auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
  condition->CheckIfStatic(context);
  TzvSqlSELECT select(&pair.Statement);
  TzvSqlJoinTableExp join(&pair.Statement);
  join.SetJoinType(TzvSqlJoinType::jtInner);
  TzvSqlRowBuilder builder(context, &select, merge ? &join : nullptr, world.proxy, nullptr, condition, false, false);
  builder.Sources()->Add(new TzvSqlRowRange(pair.Driving));
  builder.Sources()->Add(new TzvSqlRowRange(pair.Second));
  const auto once = [&] {
    return merge ? zvBenchTableRunOnce(builder, context, pair.Driving->FieldByName(u"k"))
                 : zvBenchLoopRunOnce(builder, context);
  };
  const int64_t checked = once();
  if (checked != pair.PeerRows) {
    state.SkipWithError(("rows differ from SQLite's: " + std::to_string(checked) + " against " +
                         std::to_string(pair.PeerRows))
                            .c_str());
    return;
  }
  const char16_t* refusal = TzvSqlRowBuilder::HashJoinSizeRefusal(pair.Driving->GetRecordCount(),
                                                                  pair.Second->GetRecordCount());
  state.SetLabel(aMethod == TzvBenchCliffMethod::Nested ? "set-based joins off"
                 : refusal != nullptr                    ? zvStringToUtf8(refusal)
                                                         : "within the hash join's limits");
  int64_t rows = 0;
  for (auto _ : state) {
    rows = once();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_JoinCliffWithin(benchmark::State& state) {
  zvBenchCliff(state, false, TzvBenchCliffMethod::Default);
}
void BM_JoinCliffWithinMerge(benchmark::State& state) {
  zvBenchCliff(state, false, TzvBenchCliffMethod::Merge);
}
void BM_JoinCliffWithinNested(benchmark::State& state) {
  zvBenchCliff(state, false, TzvBenchCliffMethod::Nested);
}
void BM_SqliteJoinCliffWithin(benchmark::State& state) {
  zvBenchNestSqlite(state, zvBenchCliffPair(false).PeerQuery.c_str());
}
void BM_JoinCliffPast(benchmark::State& state) {
  zvBenchCliff(state, true, TzvBenchCliffMethod::Default);
}
void BM_JoinCliffPastMerge(benchmark::State& state) {
  zvBenchCliff(state, true, TzvBenchCliffMethod::Merge);
}
void BM_SqliteJoinCliffPast(benchmark::State& state) {
  zvBenchNestSqlite(state, zvBenchCliffPair(true).PeerQuery.c_str());
}

} // namespace

BENCHMARK(BM_JoinCliffWithin)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinCliffWithinMerge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinCliffWithinNested)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoinCliffWithin)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinCliffPast)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinCliffPastMerge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoinCliffPast)->Iterations(1)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_JoinCliffWithin, BM_SqliteJoinCliffWithin);
ZV_BENCH_PEER(BM_JoinCliffWithinMerge, BM_SqliteJoinCliffWithin);
ZV_BENCH_PEER(BM_JoinCliffWithinNested, BM_SqliteJoinCliffWithin);
ZV_BENCH_PEER(BM_JoinCliffPast, BM_SqliteJoinCliffPast);
ZV_BENCH_PEER(BM_JoinCliffPastMerge, BM_SqliteJoinCliffPast);

// ---- plan ----
// "plan": the join planner over tables of the bench server's database. Planning (the condition compiled from text,
// a row builder over the sources, Optimize) of chain joins of 2, 4 and 8 tables of 200 rows with 3 indices each
// (id, a, b), against SQLite's sqlite3_prepare_v2 and sqlite3_finalize of SELECT COUNT(*) over the same join (its
// planning included) on tables of the same shape and indices. And a two-table join of 10^5 x 10^4 rows on unindexed
// tables joined on two columns (big.x = small.y AND big.x2 = small.y2; a one-column key gets no automatic index):
// our side adds its automatic join indices once (outside the timing), then plans and runs
// the planned nested loop (TzvSqlRowRangeList.Join of the term's plan) counting the rows; SQLite steps its prepared
// SELECT COUNT(*), building its automatic index in each run. Prints SQLite time / our time. Figures (release build,
// loaded shared machine, 2026-12-14), SQLite time / ours: planning 2, 4, 8 tables 0.67, 0.41, 0.31 (16, 49, 165 us
// against 10, 20, 51 us; most of ours is compiling the condition and the per-factor relation analysis); the
// automatic-index join 0.71 (50 ms against 36 ms for 10^5 rows: 10^4 probes of the external index and 10^5 record
// reads through the proxy).

namespace {

// A statement whose columns bind to the listed tables by table name.
class TzvBenchJoinStatement : public TzvSqlRootNode {
public:
  TzvBenchJoinStatement() : TzvSqlRootNode(nullptr) {}
  TzvSqlFieldProxy* BindColumn(TzvSqlContext*, bool, const TzvString&, const TzvString& aTableName,
                               const TzvString& aColumnName, const TzvString&, TzvSqlNode*&, TzvSqlBindingStyle&,
                               bool& aIsOuterReference, bool) override {
    aIsOuterReference = false;
    for (TzvSqlTableProxy* table : Tables)
      if (aTableName.empty() || zvSameTextAscii(aTableName, table->Name()))
        if (TzvSqlFieldProxy* field = table->FieldByName(aColumnName)) return field;
    return nullptr;
  }
  std::vector<TzvSqlTableProxy*> Tables;
};

constexpr int32_t cPlanRows = 200;
const int32_t cPlanBigRows = zvBenchSized(100000);
const int32_t cPlanSmallRows = zvBenchSized(10000);

struct TzvBenchPlanWorld {
  TzvBenchPlanWorld() {
    auto* db = static_cast<TzvServerDatabase*>(BenchSqlServer().Database);
    zvSetTimeout(0, true);
    zvLockTimeout();
    proxy = DatabaseProxyFromDatabase(db, 1033, TzvSqlPSMDictionaryMode::dmDisabled);
    sqlite3_open(":memory:", &peer);
    sqlite3_exec(peer, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t t = 0; t < 8; ++t) {
      const std::string name = "plan_p" + std::to_string(t);
      tables.push_back(Build(db, name, {u"id", u"a", u"b"}, true, cPlanRows, [](int32_t i, int32_t c) {
        return c == 0 ? i : (c == 1 ? i % 50 : i % 7);
      }));
      sqlite3_exec(peer,
                   ("CREATE TABLE " + name + "(id INTEGER, a INTEGER, b INTEGER); CREATE INDEX " + name + "_id ON " +
                    name + "(id); CREATE INDEX " + name + "_a ON " + name + "(a); CREATE INDEX " + name + "_b ON " +
                    name + "(b)")
                       .c_str(),
                   nullptr, nullptr, nullptr);
      Fill(name, 3, cPlanRows, [](int32_t i, int32_t c) { return c == 0 ? i : (c == 1 ? i % 50 : i % 7); });
    }
    const auto bigValue = [](int32_t i, int32_t c) { return c == 0 ? i % cPlanSmallRows : i % cPlanSmallRows % 7; };
    const auto smallValue = [](int32_t i, int32_t c) { return c == 0 ? i : i % 7; };
    big = Build(db, "plan_big", {u"x", u"x2"}, false, cPlanBigRows, bigValue);
    small = Build(db, "plan_small", {u"y", u"y2"}, false, cPlanSmallRows, smallValue);
    sqlite3_exec(peer, "CREATE TABLE plan_big(x INTEGER, x2 INTEGER); CREATE TABLE plan_small(y INTEGER, y2 INTEGER)",
                 nullptr, nullptr, nullptr);
    Fill("plan_big", 2, cPlanBigRows, bigValue);
    Fill("plan_small", 2, cPlanSmallRows, smallValue);
    sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
    zvUnlockTimeout();
    statement = new TzvBenchJoinStatement();
    statement->Tables = tables;
    statement->Tables.push_back(big);
    statement->Tables.push_back(small);
    context = new TzvSqlContext(proxy, 0, nullptr);
  }
  TzvSqlTableProxy* Build(TzvServerDatabase* aDb, const std::string& aName, std::vector<TzvString> aColumns,
                          bool aIndices, int32_t aRows, const std::function<int32_t(int32_t, int32_t)>& aValue) {
    TzvServerDataDict dict;
    for (const TzvString& c : aColumns) dict.FieldsDescriptor()->AddField(c, u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    for (int32_t c = 0; aIndices && c < static_cast<int32_t>(aColumns.size()); ++c)
      static_cast<TzvCompKeyDescriptor*>(
          dict.EnsureIndicesDescriptor()->AddIndex(u"By" + aColumns[static_cast<size_t>(c)], 0, true)->KeyDescriptor())
          ->Add(c);
    const TzvString name = zvUtf8ToString(aName);
    if (aDb->TableBuild(false, name, u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    TzvSqlTableProxy* table = proxy->TableByName(nullptr, u"", name, u"", TzvSqlOpenmode::somWriteShared, true, u"");
    proxy->StartTransaction({table}, false, false, false, true, false);
    table->BeginBatchPostMode();
    for (int32_t i = 0; i < aRows; ++i) {
      table->Insert();
      for (int32_t c = 0; c < static_cast<int32_t>(aColumns.size()); ++c) {
        const int32_t v = aValue(i, c);
        table->FieldsDescriptor()->SetRecordField(c, table->RecordBuffer(), &v);
      }
      table->Post(false);
    }
    table->EndBatchPostMode(false);
    proxy->Commit();
    return table;
  }
  void Fill(const std::string& aName, int32_t aColumns, int32_t aRows,
            const std::function<int32_t(int32_t, int32_t)>& aValue) {
    std::string text = "INSERT INTO " + aName + " VALUES(?";
    for (int32_t c = 1; c < aColumns; ++c) text += ", ?";
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, (text + ")").c_str(), -1, &insert, nullptr);
    for (int32_t i = 0; i < aRows; ++i) {
      for (int32_t c = 0; c < aColumns; ++c) sqlite3_bind_int(insert, c + 1, aValue(i, c));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  TzvSqlDatabaseProxy* proxy = nullptr;
  std::vector<TzvSqlTableProxy*> tables;
  TzvSqlTableProxy* big = nullptr;
  TzvSqlTableProxy* small = nullptr;
  TzvBenchJoinStatement* statement = nullptr;
  TzvSqlContext* context = nullptr;
  sqlite3* peer = nullptr;
};

// Built once and left to the process end.
TzvBenchPlanWorld& PlanWorld() {
  static TzvBenchPlanWorld* world = new TzvBenchPlanWorld();
  return *world;
}

// The chain join of n tables: p0.id = p1.a AND p1.id = p2.a ... AND p0.b = 3.
std::string zvBenchPlanChain(int32_t aTables) {
  std::string text;
  for (int32_t t = 0; t + 1 < aTables; ++t)
    text += "plan_p" + std::to_string(t) + ".id = plan_p" + std::to_string(t + 1) + ".a AND ";
  return text + "plan_p0.b = 3";
}

void BM_PlanJoin(benchmark::State& state) {
  TzvBenchPlanWorld& world = PlanWorld();
  const int32_t n = static_cast<int32_t>(state.range(0));
  const TzvString text = zvUtf8ToString(zvBenchPlanChain(n));
  for (auto _ : state) {
    TzvSqlCompiledCondition compiled = zvSqlCompileCondition(text, world.statement);
    auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
    TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr, condition, false, false);
    for (int32_t t = 0; t < n; ++t) builder.Sources()->Add(new TzvSqlRowRange(world.tables[static_cast<size_t>(t)]));
    builder.Optimize(true, world.context);
    benchmark::DoNotOptimize(builder.WasOptimized);
  }
}
void BM_SqlitePlanJoin(benchmark::State& state) {
  TzvBenchPlanWorld& world = PlanWorld();
  const int32_t n = static_cast<int32_t>(state.range(0));
  std::string text = "SELECT COUNT(*) FROM plan_p0";
  for (int32_t t = 1; t < n; ++t) text += ", plan_p" + std::to_string(t);
  text += " WHERE " + zvBenchPlanChain(n);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(world.peer, text.c_str(), -1, &statement, nullptr);
    benchmark::DoNotOptimize(statement);
    sqlite3_finalize(statement);
  }
}

void BM_PlanAutoIndexJoin(benchmark::State& state) {
  TzvBenchPlanWorld& world = PlanWorld();
  // Two joined columns: a one-column key gets no automatic index.
  const TzvString text = u"plan_big.x = plan_small.y AND plan_big.x2 = plan_small.y2";
  {
    // The automatic indices, built once.
    TzvSqlCompiledCondition compiled = zvSqlCompileCondition(text, world.statement);
    TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr,
                             static_cast<TzvSqlCondExp*>(compiled.Condition.get()), false, false);
    builder.Sources()->Add(new TzvSqlRowRange(world.big));
    builder.Sources()->Add(new TzvSqlRowRange(world.small));
    if (!world.small->IndexExists(u"$AUTO_JOIN_INDEX#1")) builder.AddAutoJoinIndices();
  }
  int64_t count = 0;
  for (auto _ : state) {
    TzvSqlCompiledCondition compiled = zvSqlCompileCondition(text, world.statement);
    auto* condition = static_cast<TzvSqlCondExp*>(compiled.Condition.get());
    TzvSqlRowBuilder builder(world.context, nullptr, nullptr, world.proxy, nullptr, condition, false, false);
    builder.Sources()->Add(new TzvSqlRowRange(world.big));
    builder.Sources()->Add(new TzvSqlRowRange(world.small));
    builder.Optimize(true, world.context);
    count = 0;
    static_cast<TzvSqlRowRangeList*>(condition->CondTerm(0)->OrderedSources)
        ->Join(world.context, condition->CondTerm(0), [&](void*) {
          ++count;
          return true;
        }, nullptr, false);
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
}
void BM_SqlitePlanAutoIndexJoin(benchmark::State& state) {
  TzvBenchPlanWorld& world = PlanWorld();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(world.peer,
                     "SELECT COUNT(*) FROM plan_big, plan_small WHERE plan_big.x = plan_small.y AND "
                     "plan_big.x2 = plan_small.y2",
                     -1, &statement, nullptr);
  int64_t count = 0;
  for (auto _ : state) {
    sqlite3_reset(statement);
    if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
    benchmark::DoNotOptimize(count);
  }
  state.counters["rows"] = static_cast<double>(count);
  sqlite3_finalize(statement);
}

} // namespace

BENCHMARK(BM_PlanJoin)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlitePlanJoin)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanAutoIndexJoin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlitePlanAutoIndexJoin)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_PlanJoin, BM_SqlitePlanJoin);
ZV_BENCH_PEER(BM_PlanAutoIndexJoin, BM_SqlitePlanAutoIndexJoin);

// ---- select ---------------------------------------------------------------------------------------------------------
// SELECT texts prepared once and executed per round on a table of 10^6 rows (k Int32 with a unique index, v Int32 with
// an index allowing duplicates, 1,000 distinct values, w Int32 without one, name ShortString(20) of letters) in the
// statement benchmark's database, every result row read through the result cursor; against SQLite stepping the same
// prepared SELECT (LIMIT in place of TOP) on an in-memory table of the same rows and indices.

namespace {

const int32_t cSelectRows = zvBenchSized(1000000);

// Row i: k = i, v = i * 7919 mod 1000, w = i * 104729 mod 10^6, name 6 letters from i.
std::string zvBenchSelectName(int32_t aRow) {
  std::string name;
  for (int32_t n = aRow, i = 0; i < 6; ++i, n /= 26) name += static_cast<char>('a' + n % 26);
  return name;
}

// Builds table "sel" once in the statement benchmark's database.
TzvAbstractDatabase* zvBenchSelectDatabase() {
  static TzvAbstractDatabase* database = [] {
    TzvAbstractDatabase* db = BenchSqlServer().Database;
    TzvServerDataDict dict;
    TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
    fields->AddField(u"k", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fields->AddField(u"v", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fields->AddField(u"w", u"", TzvFieldType::zvtInt32, 0, 0, false);
    fields->AddField(u"name", u"", TzvFieldType::zvtShortString, 20, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByK", 0, false)->KeyDescriptor())
        ->Add(0);
    static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ByV", 0, true)->KeyDescriptor())
        ->Add(1);
    TzvAbstractCursor* cursor = nullptr;
    if (db->TableBuild(false, u"sel", u"", &dict, TzvTableScope::tsPersistent, false) != 0 ||
        db->CursorOpen(cursor, u"sel", TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, 10000, u"",
                       -1, false, {}, 500, nullptr) != 0)
      std::abort();
    std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 8u);
    for (int32_t i = 0; i < cSelectRows; ++i) {
      fields->InitRecord(record.data());
      fields->fsdSetFieldByIndexAsVariant(record.data(), 0, TzvVariant(i));
      fields->fsdSetFieldByIndexAsVariant(record.data(), 1, TzvVariant(static_cast<int32_t>(int64_t(i) * 7919 % 1000)));
      fields->fsdSetFieldByIndexAsVariant(record.data(), 2,
                                          TzvVariant(static_cast<int32_t>(int64_t(i) * 104729 % 1000000)));
      fields->fsdSetFieldByIndexAsVariant(record.data(), 3, TzvVariant(zvUtf8ToString(zvBenchSelectName(i))));
      cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
    }
    cursor->Close();
    return db;
  }();
  return database;
}

sqlite3* zvBenchSelectPeer() {
  static sqlite3* db = [] {
    sqlite3* peer = nullptr;
    sqlite3_open(":memory:", &peer);
    sqlite3_exec(peer, "CREATE TABLE sel (k INTEGER PRIMARY KEY, v INTEGER, w INTEGER, name TEXT);"
                       "CREATE INDEX ByV ON sel (v);", nullptr, nullptr, nullptr);
    sqlite3_exec(peer, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(peer, "INSERT INTO sel VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < cSelectRows; ++i) {
      const std::string name = zvBenchSelectName(i);
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, static_cast<int>(int64_t(i) * 7919 % 1000));
      sqlite3_bind_int(insert, 3, static_cast<int>(int64_t(i) * 104729 % 1000000));
      sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
    return peer;
  }();
  return db;
}

// Executes the prepared aSql per round and reads every row of its result; the rows are counted.
void zvBenchSelect(benchmark::State& state, const char16_t* aSql, TzvAbstractDatabase* aDatabase = nullptr,
                   TzvOpenMode aOpenMode = TzvOpenMode::omReadOnly) {
  TzvAbstractDatabase* database = aDatabase != nullptr ? aDatabase : zvBenchSelectDatabase();
  TzvAbstractStatement* statement = nullptr;
  database->StatementAlloc(statement, 60000);
  TzvMemoryStream prepared;
  if (statement->Prepare(TzvStatementType::stQuery, aSql, &prepared) != 0) {
    state.SkipWithError("prepare failed");
    statement->Close();
    return;
  }
  int64_t rows = 0;
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    TzvMemoryStream executed;
    TzvAbstractCursor* cursor = nullptr;
    if (statement->Exec(cursor, aOpenMode, &executed) != 0 || cursor == nullptr) {
      state.SkipWithError("execute failed");
      break;
    }
    buffer.resize(static_cast<size_t>(cursor->RecordLength()) + 16u);
    cursor->SetToBegin();
    while (cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()) == 0) ++rows;
    cursor->Close();
  }
  statement->Close();
  benchmark::DoNotOptimize(rows);
}

void zvBenchSqliteSelect(benchmark::State& state, const char* aSql, sqlite3* aPeer = nullptr) {
  sqlite3* db = aPeer != nullptr ? aPeer : zvBenchSelectPeer();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, aSql, -1, &select, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) ++rows;
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(rows);
}

#define ZV_BENCH_SELECT(aName, aOurs, aPeer)                                                                            \
  void BM_Select##aName(benchmark::State& state) { zvBenchSelect(state, zvBenchSizedText(aOurs).c_str()); }           \
  void BM_SqliteSelect##aName(benchmark::State& state) { zvBenchSqliteSelect(state, zvBenchSizedText(aPeer).c_str()); }

ZV_BENCH_SELECT(Point, u"SELECT k, name FROM sel WHERE k = {500000}", "SELECT k, name FROM sel WHERE k = {500000}")
ZV_BENCH_SELECT(Range1Percent, u"SELECT k, v FROM sel WHERE k >= {400000} AND k < {410000}",
                "SELECT k, v FROM sel WHERE k >= {400000} AND k < {410000}")
ZV_BENCH_SELECT(ScanFilter, u"SELECT k FROM sel WHERE w < 10000", "SELECT k FROM sel WHERE w < 10000")
ZV_BENCH_SELECT(OrderByNoIndex, u"SELECT k, w FROM sel WHERE k < {10000} ORDER BY w",
                "SELECT k, w FROM sel WHERE k < {10000} ORDER BY w")
ZV_BENCH_SELECT(Top10Index, u"SELECT TOP 10 k, v FROM sel ORDER BY v", "SELECT k, v FROM sel ORDER BY v LIMIT 10")
ZV_BENCH_SELECT(Distinct, u"SELECT DISTINCT v FROM sel", "SELECT DISTINCT v FROM sel")
ZV_BENCH_SELECT(LikePrefix, u"SELECT k FROM sel WHERE name LIKE 'ab%'", "SELECT k FROM sel WHERE name LIKE 'ab%'")

} // namespace

BENCHMARK(BM_SelectPoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteSelectPoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectRange1Percent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectRange1Percent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectScanFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectScanFilter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectOrderByNoIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectOrderByNoIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectTop10Index)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectTop10Index)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectDistinct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectLikePrefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectLikePrefix)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_SelectPoint, BM_SqliteSelectPoint);
ZV_BENCH_PEER(BM_SelectRange1Percent, BM_SqliteSelectRange1Percent);
ZV_BENCH_PEER(BM_SelectScanFilter, BM_SqliteSelectScanFilter);
ZV_BENCH_PEER(BM_SelectOrderByNoIndex, BM_SqliteSelectOrderByNoIndex);
ZV_BENCH_PEER(BM_SelectTop10Index, BM_SqliteSelectTop10Index);
ZV_BENCH_PEER(BM_SelectDistinct, BM_SqliteSelectDistinct);
ZV_BENCH_PEER(BM_SelectLikePrefix, BM_SqliteSelectLikePrefix);

// ---- live (evaluators) ---------------------------------------------------------------------------------------------
// Live results on the select section's table of 10^6 rows, every row read through the cursor the client is handed:
// a mapped scan (a base column and the calculated column w + 1) against the table's own cursor (SELECT * live, no
// mapping), and against SQLite stepping SELECT k, w + 1; the mapped scan materialised for comparison. A 1% key range
// read live (the range on the key index, WHERE as the cursor's SQL filter) against the same query materialised and
// SQLite's prepared SELECT on its primary key.

namespace {

void BM_LiveMappedScan(benchmark::State& state) {
  zvBenchSelect(state, u"SELECT k, w + 1 AS x FROM sel", nullptr, TzvOpenMode::omReadWrite);
}
void BM_LivePlainCursor(benchmark::State& state) {
  zvBenchSelect(state, u"SELECT * FROM sel", nullptr, TzvOpenMode::omReadWrite);
}
void BM_LiveMappedScanMaterialised(benchmark::State& state) { zvBenchSelect(state, u"SELECT k, w + 1 AS x FROM sel"); }
void BM_SqliteLiveMappedScan(benchmark::State& state) { zvBenchSqliteSelect(state, "SELECT k, w + 1 FROM sel"); }
void BM_LiveRange1Percent(benchmark::State& state) {
  zvBenchSelect(state, zvBenchSizedText(u"SELECT k, v FROM sel WHERE k >= {400000} AND k < {410000}").c_str(), nullptr,
                TzvOpenMode::omReadWrite);
}

} // namespace

BENCHMARK(BM_LiveMappedScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LivePlainCursor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveMappedScanMaterialised)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteLiveMappedScan)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_LiveMappedScan, BM_SqliteLiveMappedScan);
ZV_BENCH_PEER(BM_LiveMappedScan, BM_LivePlainCursor);
ZV_BENCH_PEER(BM_LiveMappedScan, BM_LiveMappedScanMaterialised);
BENCHMARK(BM_LiveRange1Percent)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_LiveRange1Percent, BM_SqliteSelectRange1Percent);
ZV_BENCH_PEER(BM_LiveRange1Percent, BM_SelectRange1Percent);

// ---- group ----------------------------------------------------------------------------------------------------------
// Grouped and aggregate SELECTs on the select section's table of 10^6 rows (v: 1,000 values with an index, w: 10^6
// values without one), prepared once and executed per round, every result row read; against SQLite stepping the same
// prepared SELECT on its copy of the table with the same indices. SUM needs the records (sort-based grouping); a
// COUNT grouped on the indexed v comes from the index keys; MIN(v) reads one row through the index.

namespace {

ZV_BENCH_SELECT(GroupSumFewGroups, u"SELECT v, COUNT(*), SUM(w) FROM sel GROUP BY v",
                "SELECT v, COUNT(*), SUM(w) FROM sel GROUP BY v")
ZV_BENCH_SELECT(GroupSumManyGroups, u"SELECT w, COUNT(*), SUM(k) FROM sel WHERE w < 100000 GROUP BY w",
                "SELECT w, COUNT(*), SUM(k) FROM sel WHERE w < 100000 GROUP BY w")
ZV_BENCH_SELECT(GroupCountKeys, u"SELECT v, COUNT(*) FROM sel GROUP BY v", "SELECT v, COUNT(*) FROM sel GROUP BY v")
ZV_BENCH_SELECT(CountTable, u"SELECT COUNT(*) FROM sel", "SELECT COUNT(*) FROM sel")
ZV_BENCH_SELECT(MinIndexed, u"SELECT MIN(v) FROM sel", "SELECT MIN(v) FROM sel")
ZV_BENCH_SELECT(AggregateScan, u"SELECT SUM(w), MAX(w), COUNT(*) FROM sel WHERE v < 500",
                "SELECT SUM(w), MAX(w), COUNT(*) FROM sel WHERE v < 500")

} // namespace

BENCHMARK(BM_SelectGroupSumFewGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectGroupSumFewGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectGroupSumManyGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectGroupSumManyGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectGroupCountKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectGroupCountKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectCountTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteSelectCountTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectMinIndexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteSelectMinIndexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectAggregateScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSelectAggregateScan)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_SelectGroupSumFewGroups, BM_SqliteSelectGroupSumFewGroups);
ZV_BENCH_PEER(BM_SelectGroupSumManyGroups, BM_SqliteSelectGroupSumManyGroups);
ZV_BENCH_PEER(BM_SelectGroupCountKeys, BM_SqliteSelectGroupCountKeys);
ZV_BENCH_PEER(BM_SelectCountTable, BM_SqliteSelectCountTable);
ZV_BENCH_PEER(BM_SelectMinIndexed, BM_SqliteSelectMinIndexed);
ZV_BENCH_PEER(BM_SelectAggregateScan, BM_SqliteSelectAggregateScan);

// 10^6 distinct groups (w takes every value once): the process's peak resident memory while one grouped SELECT runs,
// above what it held before (the kernel's peak is reset first), with the engine's statement memory cap, against
// SQLite running the same SELECT on its copy. Counters: peak_rss_MB, cap_MB, groups.
// The deadline and a cancel at 10^6 rows: a grouping scan, an aggregate scan and a key iteration over the table,
// each prepared with a 20 ms deadline, or without one and cancelled 20 ms after its start from another thread (the
// session marked failed, as when a client ends it from another connection). Counters: code (15461 expected),
// stop_ms (from the start to the answer).

namespace {

// The kernel's peak resident set of this process (VmHWM) or, with aReset, the current one after resetting the peak.
double zvBenchGroupRssMB(bool aReset) {
  if (aReset) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = aReset ? "VmRSS:" : "VmHWM:";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

constexpr const char* cBenchManyGroups = "SELECT w, COUNT(*), SUM(k) FROM sel GROUP BY w";

void BM_GroupMillionGroupsMemory(benchmark::State& state) {
  TzvAbstractDatabase* database = zvBenchSelectDatabase();
  const auto* engine = dynamic_cast<TzvSqlEngine*>(BenchSqlServer().Engine->SqlEngine());
  double peak = 0;
  int64_t groups = 0;
  for (auto _ : state) {
    const double before = zvBenchGroupRssMB(true);
    TzvAbstractStatement* statement = nullptr;
    database->StatementAlloc(statement, 600000);
    TzvMemoryStream prepared, executed;
    TzvAbstractCursor* cursor = nullptr;
    if (statement->Prepare(TzvStatementType::stQuery, zvUtf8ToString(cBenchManyGroups), &prepared) != 0 ||
        statement->Exec(cursor, TzvOpenMode::omReadOnly, &executed) != 0 || cursor == nullptr) {
      state.SkipWithError("the grouped SELECT failed");
      statement->Close();
      break;
    }
    std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 16u);
    cursor->SetToBegin();
    for (groups = 0; cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()) == 0;) ++groups;
    cursor->Close();
    statement->Close();
    peak = std::max(peak, zvBenchGroupRssMB(false) - before);
  }
  state.counters["peak_rss_MB"] = peak;
  state.counters["cap_MB"] = engine != nullptr ? engine->StatementMemoryLimit() : -1;
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_SqliteGroupMillionGroupsMemory(benchmark::State& state) {
  sqlite3* db = zvBenchSelectPeer();
  double peak = 0;
  int64_t groups = 0;
  for (auto _ : state) {
    const double before = zvBenchGroupRssMB(true);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, cBenchManyGroups, -1, &select, nullptr);
    for (groups = 0; sqlite3_step(select) == SQLITE_ROW;) ++groups;
    sqlite3_finalize(select);
    peak = std::max(peak, zvBenchGroupRssMB(false) - before);
  }
  state.counters["peak_rss_MB"] = peak;
  state.counters["groups"] = static_cast<double>(groups);
}

// Runs aSql over the 10^6-row table with a 20 ms deadline (aCancel false) or cancelled after 20 ms.
void zvBenchGroupStop(benchmark::State& state, const char16_t* aSql, bool aCancel) {
  TzvAbstractDatabase* database = zvBenchSelectDatabase();
  TzvResult code = 0;
  double stopMs = 0;
  for (auto _ : state) {
    TzvAbstractStatement* statement = nullptr;
    database->StatementAlloc(statement, aCancel ? 600000 : 20);
    TzvMemoryStream prepared, executed;
    if (statement->Prepare(TzvStatementType::stQuery, aSql, &prepared) != 0) {
      state.SkipWithError("prepare failed");
      statement->Close();
      break;
    }
    std::thread canceller;
    if (aCancel)
      canceller = std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        BenchSqlServer().Session->Failed(false);
      });
    const auto started = std::chrono::steady_clock::now();
    TzvAbstractCursor* cursor = nullptr;
    code = statement->Exec(cursor, TzvOpenMode::omReadOnly, &executed);
    stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (canceller.joinable()) canceller.join();
    if (cursor != nullptr) cursor->Close();
    // A cancel that came after the end waits for the session's next call: one that does nothing takes it.
    if (aCancel && code != zvrcTimeout) {
      TzvAbstractStatement* spare = nullptr;
      if (database->StatementAlloc(spare, 1000) == 0) spare->Close();
    }
    statement->Close();
  }
  state.counters["code"] = code;
  state.counters["stop_ms"] = stopMs;
}

void BM_GroupStopGroupingScanDeadline(benchmark::State& state) {
  zvBenchGroupStop(state, u"SELECT v, COUNT(*), SUM(w) FROM sel GROUP BY v", false);
}
void BM_GroupStopGroupingScanCancel(benchmark::State& state) {
  zvBenchGroupStop(state, u"SELECT v, COUNT(*), SUM(w) FROM sel GROUP BY v", true);
}
void BM_GroupStopAggregateScanDeadline(benchmark::State& state) {
  zvBenchGroupStop(state, u"SELECT SUM(w), MAX(w), COUNT(k) FROM sel", false);
}
void BM_GroupStopAggregateScanCancel(benchmark::State& state) {
  zvBenchGroupStop(state, u"SELECT SUM(w), MAX(w), COUNT(k) FROM sel", true);
}
void BM_GroupStopKeyIterationDeadline(benchmark::State& state) {
  zvBenchGroupStop(state, u"SELECT DISTINCT k FROM sel", false);
}
void BM_GroupStopKeyIterationCancel(benchmark::State& state) {
  zvBenchGroupStop(state, u"SELECT DISTINCT k FROM sel", true);
}

} // namespace

BENCHMARK(BM_GroupMillionGroupsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteGroupMillionGroupsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
ZV_BENCH_PEER(BM_GroupMillionGroupsMemory, BM_SqliteGroupMillionGroupsMemory);
BENCHMARK(BM_GroupStopGroupingScanDeadline)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GroupStopGroupingScanCancel)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GroupStopAggregateScanDeadline)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GroupStopAggregateScanCancel)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GroupStopKeyIterationDeadline)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GroupStopKeyIterationCancel)->Unit(benchmark::kMillisecond)->Iterations(1);
// ---- outer-join -------------------------------------------------------------------------------------------------
// Joins that run through the join node, prepared once and executed per round with every result row read: c (10^5
// rows: id Int32 unique, region Int32) and o (10^4 rows: oid Int32 unique, id Int32 indexed with duplicates, amount
// Int32; every other order names a customer that does not exist, so both sides have unmatched rows), against SQLite
// stepping the same prepared SELECTs over in-memory tables of the same rows and indices. No NULL is stored, so the
// two dialects' NULL rules never meet. Before timing, the row count and the sum of every value (NULL as 0) of each
// query are compared with SQLite's; a difference skips the benchmark with an error.

namespace {

const int32_t cJoinCustomers = zvBenchSized(100000);
const int32_t cJoinOrders = zvBenchSized(10000);

// Customer i: id = i, region = i mod 10.
int32_t zvBenchJoinCustomerValue(int32_t aRow, int32_t aField) {
  return aField == 0 ? aRow : aRow % 10;
}

// Order i: oid = i, id = i * 20 when i is even (a customer), else cJoinCustomers + i (none), amount = i mod 97.
int32_t zvBenchJoinOrderValue(int32_t aRow, int32_t aField) {
  if (aField == 0) return aRow;
  if (aField == 1) return aRow % 2 == 0 ? aRow * 20 % cJoinCustomers : cJoinCustomers + aRow;
  return aRow % 97;
}

TzvAbstractDatabase* zvBenchJoinDatabase() {
  static TzvAbstractDatabase* database = [] {
    TzvAbstractDatabase* db = BenchSqlServer().Database;
    const auto build = [db](const char16_t* aName, std::initializer_list<const char16_t*> aFields,
                            std::initializer_list<std::pair<const char16_t*, int32_t>> aIndices, int32_t aRows,
                            int32_t (*aValue)(int32_t aRow, int32_t aField)) {
      TzvServerDataDict dict;
      TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
      for (const char16_t* name : aFields) fields->AddField(name, u"", TzvFieldType::zvtInt32, 0, 0, false);
      dict.RecordDescriptor()->SetRecordEngine(u"Static");
      bool unique = true;
      for (const auto& index : aIndices) {
        static_cast<TzvCompKeyDescriptor*>(
            dict.EnsureIndicesDescriptor()->AddIndex(index.first, 0, !unique)->KeyDescriptor())
            ->Add(index.second);
        unique = false;
      }
      TzvAbstractCursor* cursor = nullptr;
      if (db->TableBuild(false, aName, u"", &dict, TzvTableScope::tsPersistent, false) != 0 ||
          db->CursorOpen(cursor, aName, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smExclusive, 10000, u"",
                         -1, false, {}, 500, nullptr) != 0)
        std::abort();
      std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 8u);
      for (int32_t i = 0; i < aRows; ++i) {
        fields->InitRecord(record.data());
        for (int32_t f = 0; f < static_cast<int32_t>(aFields.size()); ++f)
          fields->fsdSetFieldByIndexAsVariant(record.data(), f, TzvVariant(aValue(i, f)));
        cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr);
      }
      cursor->Close();
    };
    build(u"c", {u"id", u"region"}, {{u"ById", 0}}, cJoinCustomers, zvBenchJoinCustomerValue);
    build(u"o", {u"oid", u"id", u"amount"}, {{u"ByOid", 0}, {u"ByCustomer", 1}}, cJoinOrders, zvBenchJoinOrderValue);
    return db;
  }();
  return database;
}

sqlite3* zvBenchJoinPeer() {
  static sqlite3* db = [] {
    sqlite3* peer = nullptr;
    sqlite3_open(":memory:", &peer);
    sqlite3_exec(peer, "CREATE TABLE c (id INTEGER PRIMARY KEY, region INTEGER);"
                       "CREATE TABLE o (oid INTEGER PRIMARY KEY, id INTEGER, amount INTEGER);"
                       "CREATE INDEX ByCustomer ON o (id);", nullptr, nullptr, nullptr);
    const auto fill = [peer](const char* aInsert, int32_t aRows, int32_t aFields,
                             int32_t (*aValue)(int32_t aRow, int32_t aField)) {
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(peer, aInsert, -1, &insert, nullptr);
      for (int32_t i = 0; i < aRows; ++i) {
        for (int32_t f = 0; f < aFields; ++f) sqlite3_bind_int(insert, f + 1, aValue(i, f));
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
    };
    sqlite3_exec(peer, "BEGIN", nullptr, nullptr, nullptr);
    fill("INSERT INTO c VALUES (?, ?)", cJoinCustomers, 2, zvBenchJoinCustomerValue);
    fill("INSERT INTO o VALUES (?, ?, ?)", cJoinOrders, 3, zvBenchJoinOrderValue);
    sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
    return peer;
  }();
  return db;
}

// The row count and the sum of every value (NULL as 0) of one run.
struct TzvBenchJoinDigest {
  int64_t Rows = 0;
  int64_t Sum = 0;
  bool operator==(const TzvBenchJoinDigest&) const = default;
};

// One execution of a prepared statement, its rows read; false when it fails.
bool zvBenchJoinRun(TzvAbstractStatement* aStatement, TzvBenchJoinDigest* aDigest) {
  TzvMemoryStream executed;
  TzvAbstractCursor* cursor = nullptr;
  if (aStatement->Exec(cursor, TzvOpenMode::omReadOnly, &executed) != 0 || cursor == nullptr) return false;
  std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 16u);
  cursor->SetToBegin();
  const int32_t fields = cursor->FieldsDescriptor()->FieldCount();
  while (cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()) == 0) {
    if (aDigest == nullptr) continue;
    ++aDigest->Rows;
    for (int32_t f = 0; f < fields; ++f) {
      if (cursor->FieldsDescriptor()->FieldDescriptor(f)->NoClientAccess()) continue;
      const TzvVariant value = cursor->GetFieldAsVariant(buffer.data(), f);
      if (!value.IsNull()) aDigest->Sum += value.AsInt64();
    }
  }
  cursor->Close();
  return true;
}

TzvBenchJoinDigest zvBenchJoinPeerDigest(sqlite3_stmt* aSelect) {
  TzvBenchJoinDigest digest;
  while (sqlite3_step(aSelect) == SQLITE_ROW) {
    ++digest.Rows;
    for (int c = 0; c < sqlite3_column_count(aSelect); ++c) digest.Sum += sqlite3_column_int64(aSelect, c);
  }
  sqlite3_reset(aSelect);
  return digest;
}

void zvBenchJoin(benchmark::State& state, const char16_t* aSql, const char* aPeerSql) {
  TzvAbstractDatabase* database = zvBenchJoinDatabase();
  TzvAbstractStatement* statement = nullptr;
  database->StatementAlloc(statement, 600000);
  TzvMemoryStream prepared;
  if (statement->Prepare(TzvStatementType::stQuery, aSql, &prepared) != 0) {
    state.SkipWithError("prepare failed");
    statement->Close();
    return;
  }
  TzvBenchJoinDigest ours;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(zvBenchJoinPeer(), aPeerSql, -1, &select, nullptr);
  const TzvBenchJoinDigest peer = zvBenchJoinPeerDigest(select);
  sqlite3_finalize(select);
  if (!zvBenchJoinRun(statement, &ours)) {
    state.SkipWithError("execute failed");
  } else if (!(ours == peer)) {
    state.SkipWithError("rows differ from SQLite's");
  } else {
    for (auto _ : state)
      if (!zvBenchJoinRun(statement, nullptr)) {
        state.SkipWithError("execute failed");
        break;
      }
  }
  statement->Close();
}

void zvBenchSqliteJoin(benchmark::State& state, const char* aSql) {
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(zvBenchJoinPeer(), aSql, -1, &select, nullptr);
  int64_t rows = 0;
  for (auto _ : state) rows += zvBenchJoinPeerDigest(select).Rows;
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(rows);
}

#define ZV_BENCH_JOIN(aName, aOurs, aPeer)                                                                              \
  void BM_Join##aName(benchmark::State& state) { zvBenchJoin(state, aOurs, aPeer); }                                  \
  void BM_SqliteJoin##aName(benchmark::State& state) { zvBenchSqliteJoin(state, aPeer); }

ZV_BENCH_JOIN(LeftGrouped, u"SELECT c.id, COUNT(o.oid) FROM c LEFT JOIN o ON c.id = o.id GROUP BY c.id",
              "SELECT c.id, COUNT(o.oid) FROM c LEFT JOIN o ON c.id = o.id GROUP BY c.id")
ZV_BENCH_JOIN(Natural, u"SELECT id, region, amount FROM c NATURAL JOIN o",
              "SELECT id, region, amount FROM c NATURAL JOIN o")
ZV_BENCH_JOIN(Using, u"SELECT id, region, oid FROM c JOIN o USING (id)", "SELECT id, region, oid FROM c JOIN o USING (id)")
ZV_BENCH_JOIN(Full, u"SELECT c.id, o.oid FROM c FULL JOIN o ON c.id = o.id",
              "SELECT c.id, o.oid FROM c FULL JOIN o ON c.id = o.id")

} // namespace

BENCHMARK(BM_JoinLeftGrouped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoinLeftGrouped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinNatural)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoinNatural)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinUsing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoinUsing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteJoinFull)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_JoinLeftGrouped, BM_SqliteJoinLeftGrouped);
ZV_BENCH_PEER(BM_JoinNatural, BM_SqliteJoinNatural);
ZV_BENCH_PEER(BM_JoinUsing, BM_SqliteJoinUsing);
ZV_BENCH_PEER(BM_JoinFull, BM_SqliteJoinFull);

// ---- subquery ---------------------------------------------------------------------------------------------------
// Subqueries and set operations over the outer-join section's tables, prepared once and executed per round with every
// row read, against SQLite stepping the same prepared SELECTs: the orders o (10^4 rows, or the first 10^3 of them)
// against the customers c (10^5 rows, unique id). IN flattened into a join (an aliased outer query, qualified names,
// a subquery without WHERE); IN over an indexed outer column read by key range, one range per value of the result
// (InKeyLookup: the orders by the 10^5 customer ids; InKeyRange: the customers by the ids of 10^4 or 10^3 orders);
// their twins InByResult and InKeyRangeByResult test "id + 0", which no index serves, so the outer table is scanned
// and each value looked up in the subquery's result (the plan of both forms before key ranges were built); a
// correlated EXISTS, a correlated scalar MAX (NULL for the orders without a customer, on both sides), NOT IN over a
// subquery without NULLs, and UNION, UNION ALL, EXCEPT and INTERSECT of order and customer ids. Rows and value sums are compared with
// SQLite's before timing, as in the outer-join section. This dialect's EXCEPT without ALL keeps the first operand's
// duplicates that have no equal row in the second (the order ids repeat), so SQLite's peer of it is NOT IN.

namespace {

#define ZV_BENCH_SUBQUERY(aName, aOurs, aPeer)                                                                         \
  void BM_Subquery##aName(benchmark::State& state) {                                                                   \
    zvBenchJoin(state, zvBenchSizedText(aOurs).c_str(), zvBenchSizedText(aPeer).c_str());                              \
  }                                                                                                                    \
  void BM_SqliteSubquery##aName(benchmark::State& state) {                                                             \
    zvBenchSqliteJoin(state, zvBenchSizedText(aPeer).c_str());                                                         \
  }                                                                                                                    \
  BENCHMARK(BM_Subquery##aName)->Unit(benchmark::kMillisecond);                                                        \
  BENCHMARK(BM_SqliteSubquery##aName)->Unit(benchmark::kMillisecond);                                                  \
  ZV_BENCH_PEER(BM_Subquery##aName, BM_SqliteSubquery##aName);

ZV_BENCH_SUBQUERY(InFlattened10k, u"SELECT x.oid FROM o x WHERE x.id IN (SELECT c.id FROM c)",
                  "SELECT x.oid FROM o x WHERE x.id IN (SELECT c.id FROM c)")
ZV_BENCH_SUBQUERY(InFlattened1k, u"SELECT x.oid FROM o x WHERE x.oid < {1000} AND x.id IN (SELECT c.id FROM c)",
                  "SELECT x.oid FROM o x WHERE x.oid < {1000} AND x.id IN (SELECT c.id FROM c)")
ZV_BENCH_SUBQUERY(InKeyLookup10k, u"SELECT oid FROM o WHERE id IN (SELECT id FROM c)",
                  "SELECT oid FROM o WHERE id IN (SELECT id FROM c)")
ZV_BENCH_SUBQUERY(InKeyLookup1k, u"SELECT oid FROM o WHERE oid < {1000} AND id IN (SELECT id FROM c)",
                  "SELECT oid FROM o WHERE oid < {1000} AND id IN (SELECT id FROM c)")
ZV_BENCH_SUBQUERY(InByResult10k, u"SELECT oid FROM o WHERE id + 0 IN (SELECT id FROM c)",
                  "SELECT oid FROM o WHERE id + 0 IN (SELECT id FROM c)")
ZV_BENCH_SUBQUERY(InKeyRange10k, u"SELECT id, region FROM c WHERE id IN (SELECT id FROM o)",
                  "SELECT id, region FROM c WHERE id IN (SELECT id FROM o)")
ZV_BENCH_SUBQUERY(InKeyRange1k, u"SELECT id, region FROM c WHERE id IN (SELECT id FROM o WHERE oid < {1000})",
                  "SELECT id, region FROM c WHERE id IN (SELECT id FROM o WHERE oid < {1000})")
ZV_BENCH_SUBQUERY(InKeyRangeByResult10k, u"SELECT id, region FROM c WHERE id + 0 IN (SELECT id FROM o)",
                  "SELECT id, region FROM c WHERE id + 0 IN (SELECT id FROM o)")
ZV_BENCH_SUBQUERY(CorrelatedExists10k, u"SELECT oid FROM o WHERE EXISTS (SELECT id FROM c WHERE c.id = o.id)",
                  "SELECT oid FROM o WHERE EXISTS (SELECT id FROM c WHERE c.id = o.id)")
ZV_BENCH_SUBQUERY(CorrelatedExists1k,
                  u"SELECT oid FROM o WHERE oid < {1000} AND EXISTS (SELECT id FROM c WHERE c.id = o.id)",
                  "SELECT oid FROM o WHERE oid < {1000} AND EXISTS (SELECT id FROM c WHERE c.id = o.id)")
ZV_BENCH_SUBQUERY(CorrelatedMax10k, u"SELECT oid, (SELECT MAX(region) FROM c WHERE c.id = o.id) FROM o",
                  "SELECT oid, (SELECT MAX(region) FROM c WHERE c.id = o.id) FROM o")
ZV_BENCH_SUBQUERY(CorrelatedMax1k, u"SELECT oid, (SELECT MAX(region) FROM c WHERE c.id = o.id) FROM o WHERE oid < {1000}",
                  "SELECT oid, (SELECT MAX(region) FROM c WHERE c.id = o.id) FROM o WHERE oid < {1000}")
ZV_BENCH_SUBQUERY(NotIn10k, u"SELECT oid FROM o WHERE id NOT IN (SELECT id FROM c)",
                  "SELECT oid FROM o WHERE id NOT IN (SELECT id FROM c)")
ZV_BENCH_SUBQUERY(NotIn1k, u"SELECT oid FROM o WHERE oid < {1000} AND id NOT IN (SELECT id FROM c)",
                  "SELECT oid FROM o WHERE oid < {1000} AND id NOT IN (SELECT id FROM c)")
ZV_BENCH_SUBQUERY(Union10k, u"SELECT id FROM o UNION SELECT id FROM c WHERE id < {10000}",
                  "SELECT id FROM o UNION SELECT id FROM c WHERE id < {10000}")
ZV_BENCH_SUBQUERY(Union1k, u"SELECT id FROM o WHERE oid < {1000} UNION SELECT id FROM c WHERE id < {1000}",
                  "SELECT id FROM o WHERE oid < {1000} UNION SELECT id FROM c WHERE id < {1000}")
ZV_BENCH_SUBQUERY(UnionAll10k, u"SELECT id FROM o UNION ALL SELECT id FROM c WHERE id < {10000}",
                  "SELECT id FROM o UNION ALL SELECT id FROM c WHERE id < {10000}")
ZV_BENCH_SUBQUERY(UnionAll1k, u"SELECT id FROM o WHERE oid < {1000} UNION ALL SELECT id FROM c WHERE id < {1000}",
                  "SELECT id FROM o WHERE oid < {1000} UNION ALL SELECT id FROM c WHERE id < {1000}")
ZV_BENCH_SUBQUERY(Except10k, u"SELECT id FROM o EXCEPT SELECT id FROM c WHERE id < {10000}",
                  "SELECT id FROM o WHERE id NOT IN (SELECT id FROM c WHERE id < {10000})")
ZV_BENCH_SUBQUERY(Except1k, u"SELECT id FROM o WHERE oid < {1000} EXCEPT SELECT id FROM c WHERE id < {1000}",
                  "SELECT id FROM o WHERE oid < {1000} AND id NOT IN (SELECT id FROM c WHERE id < {1000})")
ZV_BENCH_SUBQUERY(Intersect10k, u"SELECT id FROM o INTERSECT SELECT id FROM c WHERE id < {10000}",
                  "SELECT id FROM o INTERSECT SELECT id FROM c WHERE id < {10000}")
ZV_BENCH_SUBQUERY(Intersect1k, u"SELECT id FROM o WHERE oid < {1000} INTERSECT SELECT id FROM c WHERE id < {1000}",
                  "SELECT id FROM o WHERE oid < {1000} INTERSECT SELECT id FROM c WHERE id < {1000}")

#undef ZV_BENCH_SUBQUERY

// 200 seeded queries of the shapes above (IN, EXISTS, scalar MAX, NOT IN, ANY, ALL, UNION, UNION ALL, INTERSECT) with
// random constants over the first 10^3 orders: each one's rows and value sums against SQLite's, before anything is
// timed; the first difference stops the run with the query's text (about two minutes, most of it NOT IN and the
// correlated shapes).
// One seeded query: our text and SQLite's (which has no ANY or ALL over a subquery: IN and NOT EXISTS say the same
// without NULLs).
std::pair<std::string, std::string> zvBenchSeededSubquery(std::mt19937& aRandom) {
  std::uniform_int_distribution<int32_t> shape(0, 8), region(0, 9), amount(0, 96), key(0, 99000);
  const std::string r = std::to_string(region(aRandom)), a = std::to_string(amount(aRandom)),
                    k = std::to_string(key(aRandom));
  const auto same = [](const std::string& aSql) { return std::make_pair(aSql, aSql); };
  switch (shape(aRandom)) {
  case 0:
    return same("SELECT oid FROM o WHERE oid < 1000 AND id IN (SELECT id FROM c WHERE region = " + r + ")");
  case 1:
    return same("SELECT oid FROM o WHERE oid < 1000 AND EXISTS (SELECT id FROM c WHERE c.id = o.id AND c.region < " +
                r + ")");
  case 2:
    return same("SELECT oid, (SELECT MAX(region) FROM c WHERE c.id = o.id) FROM o WHERE oid < 1000 AND amount > " + a);
  case 3:
    return same("SELECT oid FROM o WHERE oid < 1000 AND id NOT IN (SELECT id FROM c WHERE region <> " + r + ")");
  case 4:
    return {"SELECT oid FROM o WHERE oid < 1000 AND amount = ANY (SELECT region FROM c WHERE id < " + k + ")",
            "SELECT oid FROM o WHERE oid < 1000 AND amount IN (SELECT region FROM c WHERE id < " + k + ")"};
  case 5:
    return {"SELECT oid FROM o WHERE oid < 1000 AND amount > ALL (SELECT region FROM c WHERE id < " + k + ")",
            "SELECT oid FROM o WHERE oid < 1000 AND NOT EXISTS (SELECT region FROM c WHERE id < " + k +
                " AND region >= o.amount)"};
  case 6:
    return same("SELECT id FROM o WHERE oid < 1000 AND amount < " + a + " UNION SELECT id FROM c WHERE id < " + k);
  case 7:
    return same("SELECT id FROM o WHERE oid < 1000 UNION ALL SELECT id FROM c WHERE id BETWEEN " + k + " AND " + k +
                " + 100");
  default:
    return same("SELECT id FROM o WHERE oid < 1000 INTERSECT SELECT id FROM c WHERE region = " + r);
  }
}

// Our digest of one statement text, prepared and run once; false when it fails.
bool zvBenchSeededOurs(const std::string& aSql, TzvBenchJoinDigest& aDigest) {
  TzvAbstractStatement* statement = nullptr;
  zvBenchJoinDatabase()->StatementAlloc(statement, 600000);
  TzvMemoryStream prepared;
  const bool ok = statement->Prepare(TzvStatementType::stQuery, zvUtf8ToString(aSql), &prepared) == 0 &&
                  zvBenchJoinRun(statement, &aDigest);
  statement->Close();
  return ok;
}

// SQLite's digest of one text; false when SQLite refuses it.
bool zvBenchSeededPeer(const std::string& aSql, TzvBenchJoinDigest& aDigest) {
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(zvBenchJoinPeer(), aSql.c_str(), -1, &select, nullptr) != SQLITE_OK || select == nullptr)
    return false;
  aDigest = zvBenchJoinPeerDigest(select);
  sqlite3_finalize(select);
  return true;
}

void BM_SubquerySeededAgainstSqlite(benchmark::State& state) {
  std::mt19937 random(20261214);
  std::vector<std::string> queries;
  for (int32_t i = 0; i < 200; ++i) {
    const auto [sql, peerSql] = zvBenchSeededSubquery(random);
    queries.push_back(sql);
    TzvBenchJoinDigest ours, peer;
    if (!zvBenchSeededOurs(sql, ours) || !zvBenchSeededPeer(peerSql, peer)) {
      state.SkipWithError(("failed: " + sql).c_str());
      return;
    }
    if (!(ours == peer)) {
      state.SkipWithError(("rows differ from SQLite's (" + std::to_string(ours.Rows) + "/" + std::to_string(ours.Sum) +
                           " against " + std::to_string(peer.Rows) + "/" + std::to_string(peer.Sum) + "): " + sql)
                              .c_str());
      return;
    }
  }
  // The comparison is the result; the timed part only reports how many queries agreed.
  for (auto _ : state) benchmark::DoNotOptimize(queries.size());
  state.counters["queries agreeing"] = static_cast<double>(queries.size());
}
BENCHMARK(BM_SubquerySeededAgainstSqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

// ---- calendar-string ----------------------------------------------------------------------------------------------

namespace {

void BM_CalExtractYear(benchmark::State& state) {
  int64_t sum = 0;
  zvBenchSpecial(state, u"EXTRACT(YEAR FROM CAST(k AS DATE))",
                 [&](const TzvVariant& aValue) { sum += aValue.AsInt64(); });
  benchmark::DoNotOptimize(sum);
}
void BM_SqliteStrftimeYear(benchmark::State& state) {
  zvBenchSqliteSpecialInt(state, "SELECT CAST(strftime('%Y', 2415018.5 + k) AS INTEGER) FROM t");
}
void BM_CalDate(benchmark::State& state) {
  double sum = 0;
  zvBenchSpecial(state, u"DATE(2000 + k - k / 100 * 100, k - k / 12 * 12 + 1, k - k / 28 * 28 + 1)",
                 [&](const TzvVariant& aValue) { sum += aValue.AsDouble(); });
  benchmark::DoNotOptimize(sum);
}
void BM_SqliteDatePrintf(benchmark::State& state) {
  zvBenchSqliteSpecialText(state,
                           "SELECT date(printf('%04d-%02d-%02d', 2000 + k % 100, k % 12 + 1, k % 28 + 1)) FROM t");
}
void BM_CalSubstring(benchmark::State& state) { zvBenchSpecialText(state, u"SUBSTRING(name FROM 2 FOR 3)"); }
void BM_SqliteSubstr(benchmark::State& state) { zvBenchSqliteSpecialText(state, "SELECT substr(name, 2, 3) FROM t"); }
void BM_CalTrim(benchmark::State& state) { zvBenchSpecialText(state, u"TRIM('a' FROM name)"); }
void BM_SqliteTrim(benchmark::State& state) { zvBenchSqliteSpecialText(state, "SELECT trim(name, 'a') FROM t"); }
void BM_CalSubstringSimilar(benchmark::State& state) {
  zvBenchSpecialText(state, u"SUBSTRING(name SIMILAR TO '[0-9]+')");
}
// The peer of SUBSTRING SIMILAR: a JIT-compiled PCRE2 search over the same names, cutting the match out.
void BM_Pcre2Substring(benchmark::State& state) {
  const std::vector<std::u16string>& names = CondWorld().names;
  const std::u16string text = u"[0-9]+";
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF, &error,
                                   &offset, nullptr);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  size_t units = 0;
  for (auto _ : state) {
    for (const std::u16string& name : names) {
      if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match, nullptr) < 0) {
        units += name.size();
        continue;
      }
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
      units += std::u16string(name, ovector[0], ovector[1] - ovector[0]).size();
    }
    benchmark::DoNotOptimize(units);
  }
  state.SetItemsProcessed(state.iterations() * cCondRows);
  pcre2_match_data_free(match);
  pcre2_code_free(code);
}

} // namespace

BENCHMARK(BM_CalExtractYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteStrftimeYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalDate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteDatePrintf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalSubstring)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSubstr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalTrim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteTrim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalSubstringSimilar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcre2Substring)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_CalExtractYear, BM_SqliteStrftimeYear);
ZV_BENCH_PEER(BM_CalDate, BM_SqliteDatePrintf);
ZV_BENCH_PEER(BM_CalSubstring, BM_SqliteSubstr);
ZV_BENCH_PEER(BM_CalTrim, BM_SqliteTrim);
ZV_BENCH_PEER(BM_CalSubstringSimilar, BM_Pcre2Substring);

// ---- functions ----
// "functions": built-in functions called by name, parsed from SQL text and evaluated on every row of the
// "conditions" table through its field proxies: ABS(k), ROUND(k), UPPER(name), TOSTRING(k) and MOD(k, 7), each
// against SQLite stepping the same SELECT (abs, round, upper, CAST AS TEXT, %); and 10^6 name lookups through the
// server-wide hub (binary search of the sorted list, the entry's reference taken and given back) against
// std::map::find over the same 51 upper-case names. Figures (release build, loaded shared machine, load average 14,
// 2026-12-14), ours / peer: ABS 1.07 x SQLite, ROUND 1.02 x, UPPER 1.27 x, TOSTRING 0.52 x (CAST AS TEXT), MOD 1.47 x;
// the name lookup 4.3 x std::map (17 x before ASCII names skipped the locale's case mapping; the hub's lock, the
// list's reader lock and the entry's reference count are the rest).
namespace {

void BM_FunctionAbs(benchmark::State& state) {
  zvBenchSpecialInt(state, u"ABS(k)");
}
void BM_SqliteAbs(benchmark::State& state) {
  zvBenchSqliteSpecialInt(state, "SELECT abs(k) FROM t");
}
void BM_FunctionRound(benchmark::State& state) {
  double sum = 0;
  zvBenchSpecial(state, u"ROUND(k)", [&](const TzvVariant& aValue) { sum += aValue.AsDouble(); });
  benchmark::DoNotOptimize(sum);
}
void BM_SqliteRound(benchmark::State& state) {
  double sum = 0;
  zvBenchSqliteSpecial(state, "SELECT round(k) FROM t",
                       [&](sqlite3_stmt* aRow) { sum += sqlite3_column_double(aRow, 0); });
  benchmark::DoNotOptimize(sum);
}
void BM_FunctionUpper(benchmark::State& state) { zvBenchSpecialText(state, u"UPPER(name)"); }
void BM_SqliteUpper(benchmark::State& state) { zvBenchSqliteSpecialText(state, "SELECT upper(name) FROM t"); }
void BM_FunctionToString(benchmark::State& state) { zvBenchSpecialText(state, u"TOSTRING(k)"); }
void BM_SqliteToText(benchmark::State& state) { zvBenchSqliteSpecialText(state, "SELECT CAST(k AS TEXT) FROM t"); }
void BM_FunctionMod(benchmark::State& state) {
  zvBenchSpecialInt(state, u"MOD(k, 7)");
}
void BM_SqliteMod(benchmark::State& state) {
  zvBenchSqliteSpecialInt(state, "SELECT k % 7 FROM t");
}

const size_t cLookups = static_cast<size_t>(zvBenchSized(1000000));

void BM_FunctionLookup(benchmark::State& state) {
  zvsqlInitialize();
  const std::vector<TzvString>& names = zvSqlStandardFunctionNames();
  TzvServerWideResolverHub* hub = sServerFunctionsHub();
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < cLookups; ++i) {
      TzvBaseSqlFunctionResolver* storage = nullptr;
      TzvSqlAbstractFunc* func = hub->LookupFunction(names[i % names.size()], nullptr, storage);
      found += func != nullptr;
      TzvSqlAbstractFunc::Release(func);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cLookups));
}
void BM_StdMapLookup(benchmark::State& state) {
  const std::vector<TzvString>& names = zvSqlStandardFunctionNames();
  std::map<TzvString, int> map;
  for (size_t i = 0; i < names.size(); ++i)
    map.emplace(names[i], static_cast<int>(i));
  for (auto _ : state) {
    size_t found = 0;
    for (size_t i = 0; i < cLookups; ++i)
      found += map.find(names[i % names.size()]) != map.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * cLookups));
}

} // namespace

BENCHMARK(BM_FunctionAbs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteAbs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunctionRound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunctionUpper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteUpper)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunctionToString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunctionMod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteMod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FunctionLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapLookup)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_FunctionAbs, BM_SqliteAbs);
ZV_BENCH_PEER(BM_FunctionRound, BM_SqliteRound);
ZV_BENCH_PEER(BM_FunctionUpper, BM_SqliteUpper);
ZV_BENCH_PEER(BM_FunctionToString, BM_SqliteToText);
ZV_BENCH_PEER(BM_FunctionMod, BM_SqliteMod);
ZV_BENCH_PEER(BM_FunctionLookup, BM_StdMapLookup);

// ---- catalogue ------------------------------------------------------------------------------------------------------
// The system tables over a database of 1,000 tables (t0000 .. t0999, five columns, a unique index on the first):
// "#TABLES" and "#FIELDS" whole (#TABLES opens each table for its statistics and exact count) and with a TABLE_NAME
// filter that walks one table; against SQLite's sqlite_schema and pragma_table_info over the same 1,000 tables.
// Figures (release, load 9-14, 2026-12-14), ours / SQLite by CPU: #TABLES 15,700 (1.2 s in its one, cold round
// against 76 us), one table 2.3 (189 us against 82 us); #FIELDS 5.6 (29 ms against 5.2 ms), one table 31 (221 us
// against 7 us: the walk lists the folder's 1,000 tables on every run before it narrows).

namespace {

constexpr int32_t cCatalogueTables = 1000;

std::string zvBenchCatalogueName(int32_t aTable) {
  char name[8];
  std::snprintf(name, sizeof name, "t%04d", aTable);
  return name;
}

TzvAbstractDatabase* zvBenchCatalogueDatabase() {
  static TzvAbstractDatabase* database = [] {
    TzvBenchSqlServer& server = BenchSqlServer();
    std::filesystem::create_directories(server.Root + "/data/catalogue");
    TzvAbstractDatabase* db = nullptr;
    if (server.Session->DatabaseOpen(db, u"Path", zvUtf8ToString(server.Root + "/data/catalogue"), nullptr,
                                     TzvOpenMode::omReadWrite, TzvShareMode::smShared, 10000) != 0)
      std::abort();
    for (int32_t t = 0; t < cCatalogueTables; ++t) {
      TzvServerDataDict dict;
      TzvFieldsDescriptor* fields = dict.FieldsDescriptor();
      fields->AddField(u"id", u"", TzvFieldType::zvtInt32, 0, 0, false);
      fields->AddField(u"name", u"", TzvFieldType::zvtWideString, 40, 0, false);
      fields->AddField(u"amount", u"", TzvFieldType::zvtDouble, 0, 0, false);
      fields->AddField(u"created", u"", TzvFieldType::zvtDateTime, 0, 0, false);
      fields->AddField(u"flag", u"", TzvFieldType::zvtBoolean, 0, 0, false);
      dict.RecordDescriptor()->SetRecordEngine(u"Static");
      static_cast<TzvCompKeyDescriptor*>(dict.EnsureIndicesDescriptor()->AddIndex(u"ById", 0, false)->KeyDescriptor())
          ->Add(0);
      if (db->TableBuild(false, zvUtf8ToString(zvBenchCatalogueName(t)), u"", &dict, TzvTableScope::tsPersistent,
                         false) != 0)
        std::abort();
    }
    return db;
  }();
  return database;
}

sqlite3* zvBenchCataloguePeer() {
  static sqlite3* db = [] {
    sqlite3* peer = nullptr;
    sqlite3_open(":memory:", &peer);
    sqlite3_exec(peer, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t t = 0; t < cCatalogueTables; ++t) {
      const std::string sql = "CREATE TABLE " + zvBenchCatalogueName(t) +
                              " (id INTEGER PRIMARY KEY, name TEXT, amount REAL, created TEXT, flag INTEGER)";
      sqlite3_exec(peer, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(peer, "COMMIT", nullptr, nullptr, nullptr);
    return peer;
  }();
  return db;
}

#define ZV_BENCH_CATALOGUE(aName, aOurs, aPeer)                                                                         \
  void BM_Catalogue##aName(benchmark::State& state) { zvBenchSelect(state, aOurs, zvBenchCatalogueDatabase()); }      \
  void BM_SqliteCatalogue##aName(benchmark::State& state) {                                                           \
    zvBenchSqliteSelect(state, aPeer, zvBenchCataloguePeer());                                                        \
  }

ZV_BENCH_CATALOGUE(Tables, u"SELECT TABLE_NAME, COLUMNS, RECORD_COUNT FROM \"#TABLES\"",
                   "SELECT name, sql FROM sqlite_schema WHERE type = 'table'")
ZV_BENCH_CATALOGUE(Fields, u"SELECT TABLE_NAME, FIELD_NAME, FIELD_TYPE_SQL FROM \"#FIELDS\"",
                   "SELECT m.name, p.name, p.type FROM sqlite_schema m, pragma_table_info(m.name) p "
                   "WHERE m.type = 'table'")
ZV_BENCH_CATALOGUE(FieldsOneTable,
                   u"SELECT TABLE_NAME, FIELD_NAME, FIELD_TYPE_SQL FROM \"#FIELDS\" WHERE TABLE_NAME = 't0500'",
                   "SELECT 't0500', name, type FROM pragma_table_info('t0500')")
ZV_BENCH_CATALOGUE(TablesOneTable,
                   u"SELECT TABLE_NAME, COLUMNS, RECORD_COUNT FROM \"#TABLES\" WHERE TABLE_NAME = 't0500'",
                   "SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND name = 't0500'")

} // namespace

BENCHMARK(BM_CatalogueTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCatalogueTables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteCatalogueFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueFieldsOneTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteCatalogueFieldsOneTable)->Unit(benchmark::kMicrosecond);
ZV_BENCH_PEER(BM_CatalogueTables, BM_SqliteCatalogueTables);
ZV_BENCH_PEER(BM_CatalogueFields, BM_SqliteCatalogueFields);
ZV_BENCH_PEER(BM_CatalogueFieldsOneTable, BM_SqliteCatalogueFieldsOneTable);
BENCHMARK(BM_CatalogueTablesOneTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteCatalogueTablesOneTable)->Unit(benchmark::kMicrosecond);
ZV_BENCH_PEER(BM_CatalogueTablesOneTable, BM_SqliteCatalogueTablesOneTable);
// ---- dml ----------------------------------------------------------------------------------------------------------

namespace {

const int32_t cDmlRows = zvBenchSized(100000);
const int32_t cDmlKeyed = zvBenchSized(10000);

// Runs aSql on a statement of the bench database; aborts on an error (the figures would mean nothing).
void zvBenchDmlRun(TzvAbstractStatement* aStatement, const TzvString& aSql, bool aPrepare = true) {
  TzvMemoryStream stream;
  if (aPrepare && aStatement->Prepare(TzvStatementType::stQuery, aSql, &stream) != 0) std::abort();
  stream.SetSize(0);
  TzvAbstractCursor* cursor = nullptr;
  if (aStatement->Exec(cursor, TzvOpenMode::omNone, &stream) != 0) std::abort();
  if (cursor != nullptr) cursor->Close();
}

// The table "dml" (k unique, v), emptied; the statement that works on it.
TzvAbstractStatement* zvBenchDmlTable() {
  static TzvAbstractStatement* statement = [] {
    TzvAbstractDatabase* database = BenchSqlServer().Database;
    TzvServerDataDict dict;
    dict.FieldsDescriptor()->AddField(u"k", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.FieldsDescriptor()->AddField(u"v", u"", TzvFieldType::zvtInt32, 0, 0, false);
    dict.RecordDescriptor()->SetRecordEngine(u"Static");
    TzvIndexDescriptor* index = dict.EnsureIndicesDescriptor()->AddIndex(u"ByK", 0, false);
    static_cast<TzvCompKeyDescriptor*>(index->KeyDescriptor())->Add(0);
    if (database->TableBuild(false, u"dml", u"", &dict, TzvTableScope::tsPersistent, false) != 0) std::abort();
    TzvAbstractStatement* s = nullptr;
    if (database->StatementAlloc(s, 60000) != 0) std::abort();
    return s;
  }();
  return statement;
}

TzvString zvBenchDmlValues(int32_t aFirst, int32_t aCount) {
  TzvString sql = u"INSERT INTO dml VALUES ";
  for (int32_t i = aFirst; i < aFirst + aCount; ++i)
    sql += (i > aFirst ? u", (" : u"(") + zvIntToDecStr(i) + u", " + zvIntToDecStr(i % 1000) + u")";
  return sql;
}

void zvBenchDmlFill() {
  TzvAbstractStatement* statement = zvBenchDmlTable();
  zvBenchDmlRun(statement, u"DELETE FROM dml");
  zvBenchDmlRun(statement, zvBenchDmlValues(0, cDmlRows));
}

void BM_DmlInsertValues(benchmark::State& state) {
  TzvAbstractStatement* statement = zvBenchDmlTable();
  const TzvString sql = zvBenchDmlValues(0, cDmlRows);
  for (auto _ : state) {
    state.PauseTiming();
    zvBenchDmlRun(statement, u"DELETE FROM dml");
    state.ResumeTiming();
    zvBenchDmlRun(statement, sql);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlRows);
}

void BM_DmlInsertLines(benchmark::State& state) {
  TzvAbstractStatement* statement = zvBenchDmlTable();
  TzvString sql;
  for (int32_t i = 0; i < cDmlRows; ++i)
    sql += u"INSERT INTO dml VALUES (" + zvIntToDecStr(i) + u", " + zvIntToDecStr(i % 1000) + u");\n";
  for (auto _ : state) {
    state.PauseTiming();
    zvBenchDmlRun(statement, u"DELETE FROM dml");
    state.ResumeTiming();
    zvBenchDmlRun(statement, sql);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlRows);
}

void BM_DmlUpdateRange(benchmark::State& state) {
  zvBenchDmlFill();
  TzvAbstractStatement* statement = zvBenchDmlTable();
  zvBenchDmlRun(statement, zvBenchSizedText(u"UPDATE dml SET v = v + 1 WHERE k >= {5000} AND k < {6000}"));
  for (auto _ : state) zvBenchDmlRun(statement, TzvString(), false);
}

// 10^4 statements by key, each prepared with its key in the text and executed.
void zvBenchDmlKeyed(benchmark::State& state, const char16_t* aPrefix, bool aRefill) {
  zvBenchDmlFill();
  TzvAbstractStatement* statement = zvBenchDmlTable();
  for (auto _ : state) {
    for (int32_t i = 0; i < cDmlKeyed; ++i)
      zvBenchDmlRun(statement, aPrefix + zvIntToDecStr((i * 7919) % cDmlRows));
    if (aRefill) {
      state.PauseTiming();
      zvBenchDmlFill();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlKeyed);
}
void BM_DmlUpdateByKey(benchmark::State& state) {
  zvBenchDmlKeyed(state, u"UPDATE dml SET v = v + 1 WHERE k = ", false);
}
void BM_DmlDeleteByKey(benchmark::State& state) {
  zvBenchDmlKeyed(state, u"DELETE FROM dml WHERE k = ", true);
}

// The SQLite peer: the same table and index in memory, statements prepared once with bound values, in a transaction.
struct TzvBenchDmlSqlite {
  TzvBenchDmlSqlite() {
    sqlite3_open(":memory:", &Db);
    sqlite3_exec(Db, "CREATE TABLE dml (k INTEGER, v INTEGER); CREATE UNIQUE INDEX byk ON dml(k)", nullptr, nullptr,
                 nullptr);
  }
  ~TzvBenchDmlSqlite() { sqlite3_close(Db); }
  void Fill() {
    sqlite3_exec(Db, "DELETE FROM dml; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO dml VALUES (?, ?)", -1, &insert, nullptr);
    for (int32_t i = 0; i < cDmlRows; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, i % 1000);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // 10^4 executions of aSql with the key bound, in one transaction.
  void Keyed(const char* aSql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(Db, aSql, -1, &statement, nullptr);
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    for (int32_t i = 0; i < cDmlKeyed; ++i) {
      sqlite3_bind_int(statement, 1, (i * 7919) % cDmlRows);
      sqlite3_step(statement);
      sqlite3_reset(statement);
    }
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(statement);
  }
  sqlite3* Db = nullptr;
};

void BM_SqliteDmlInsert(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  for (auto _ : state) peer.Fill();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlRows);
}
void BM_SqliteDmlUpdateRange(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  peer.Fill();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        sqlite3_exec(peer.Db, zvBenchSizedText("UPDATE dml SET v = v + 1 WHERE k >= {5000} AND k < {6000}").c_str(),
                     nullptr, nullptr, nullptr));
}
void BM_SqliteDmlUpdateByKey(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  peer.Fill();
  for (auto _ : state) peer.Keyed("UPDATE dml SET v = v + 1 WHERE k = ?");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlKeyed);
}
void BM_SqliteDmlDeleteByKey(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  peer.Fill();
  for (auto _ : state) {
    peer.Keyed("DELETE FROM dml WHERE k = ?");
    state.PauseTiming();
    peer.Fill();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlKeyed);
}

} // namespace

BENCHMARK(BM_DmlInsertValues)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DmlInsertLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteDmlInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DmlUpdateRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteDmlUpdateRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DmlUpdateByKey)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteDmlUpdateByKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DmlDeleteByKey)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteDmlDeleteByKey)->Unit(benchmark::kMillisecond)->Iterations(3);
ZV_BENCH_PEER(BM_DmlInsertValues, BM_SqliteDmlInsert);
ZV_BENCH_PEER(BM_DmlInsertLines, BM_SqliteDmlInsert);
ZV_BENCH_PEER(BM_DmlUpdateRange, BM_SqliteDmlUpdateRange);
ZV_BENCH_PEER(BM_DmlUpdateByKey, BM_SqliteDmlUpdateByKey);
ZV_BENCH_PEER(BM_DmlDeleteByKey, BM_SqliteDmlDeleteByKey);

// ---- evaluators ----------------------------------------------------------------------------------------------------
// "evaluators": a navigational cursor on the select section's table (10^6 rows) scanned with the SQL filter
// v > 5 AND name LIKE 'x%' (the condition evaluated on every record, the matching ones read) against SQLite stepping
// the prepared SELECT k FROM sel WHERE v > 5 AND name LIKE 'x%'; 10^4 records inserted through a cursor into a table
// whose CHECK (v >= 0 AND v < k + 1000) the validation runs on each one, against SQLite's prepared INSERT into a table
// with the same CHECK, and against the same inserts into a table without the CHECK. Each insert commits alone, on
// both sides (ours to a database on disk, SQLite's in memory). Figures (release build, loaded shared machine,
// 2026-12-14, two runs), peer / ours: the filtered scan 3.0 and 3.3 x SQLite (SQLite's LIKE folds case per row);
// the CHECK inserts 0.07 and 0.05 x SQLite, 1.16 and 0.96 x the same inserts without the CHECK (the CHECK's cost is
// within the noise of the per-record commit).

namespace {

const int32_t cEvalInserts = zvBenchSized(10000);

void BM_EvalSqlFilterScan(benchmark::State& state) {
  TzvAbstractDatabase* database = zvBenchSelectDatabase();
  TzvAbstractCursor* cursor = nullptr;
  if (database->CursorOpen(cursor, u"sel", TzvString(), TzvOpenMode::omReadOnly, TzvShareMode::smShared, 60000, u"",
                           -1, false, {}, 0, nullptr) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  TzvSqlFilterDescriptor filter(u"v > 5 AND name LIKE 'x%'");
  TzvFilterID id = 0;
  if (cursor->FilterAddCustom(&filter, id, true) != 0) {
    state.SkipWithError("filter refused");
    cursor->Close();
    return;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(cursor->RecordLength()) + 16u);
  int64_t rows = 0;
  for (auto _ : state) {
    cursor->SetToBegin();
    while (cursor->RecordGetNext(TzvLockType::zvltNoLock, buffer.data()) == 0) ++rows;
  }
  cursor->Close();
  benchmark::DoNotOptimize(rows);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cSelectRows);
}

void BM_SqliteEvalFilterScan(benchmark::State& state) {
  zvBenchSqliteSelect(state, "SELECT k FROM sel WHERE v > 5 AND name LIKE 'x%'");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cSelectRows);
}

// Inserts cEvalInserts records per round through a cursor on aTable (k, v; made by aCreate), emptied before each round.
void zvBenchEvalInsert(benchmark::State& state, const char16_t* aTable, const TzvString& aCreate) {
  TzvAbstractDatabase* database = BenchSqlServer().Database;
  TzvAbstractStatement* statement = nullptr;
  if (database->StatementAlloc(statement, 60000) != 0) std::abort();
  zvBenchDmlRun(statement, aCreate);
  TzvAbstractCursor* cursor = nullptr;
  if (database->CursorOpen(cursor, aTable, TzvString(), TzvOpenMode::omReadWrite, TzvShareMode::smShared, 60000, u"",
                           -1, false, {}, 0, nullptr) != 0)
    std::abort();
  TzvFieldsDescriptor* fields = cursor->FieldsDescriptor();
  const int32_t k = fields->GetFieldFromName(u"k"), v = fields->GetFieldFromName(u"v");
  std::vector<uint8_t> record(static_cast<size_t>(fields->RecordLength()) + 16u);
  for (auto _ : state) {
    state.PauseTiming();
    zvBenchDmlRun(statement, u"DELETE FROM " + TzvString(aTable));
    state.ResumeTiming();
    for (int32_t i = 0; i < cEvalInserts; ++i) {
      fields->InitRecord(record.data());
      fields->fsdSetFieldByIndexAsVariant(record.data(), k, TzvVariant(i));
      fields->fsdSetFieldByIndexAsVariant(record.data(), v, TzvVariant(i % 1000));
      if (cursor->RecordInsert(TzvLockType::zvltNoLock, record.data(), nullptr) != 0) {
        state.SkipWithError("insert refused");
        break;
      }
    }
  }
  cursor->Close();
  zvBenchDmlRun(statement, u"DROP TABLE " + TzvString(aTable));
  statement->Close();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cEvalInserts);
}

void BM_EvalCheckInsert(benchmark::State& state) {
  zvBenchEvalInsert(state, u"evalchk",
                    u"CREATE TABLE evalchk (k INTEGER, v INTEGER, CONSTRAINT band CHECK (v >= 0 AND v < k + 1000))");
}
void BM_EvalPlainInsert(benchmark::State& state) {
  zvBenchEvalInsert(state, u"evalplain", u"CREATE TABLE evalplain (k INTEGER, v INTEGER)");
}

void BM_SqliteEvalCheckInsert(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE evalchk (k INTEGER, v INTEGER, CONSTRAINT band CHECK (v >= 0 AND v < k + 1000))",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO evalchk VALUES (?, ?)", -1, &insert, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM evalchk", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    for (int32_t i = 0; i < cEvalInserts; ++i) {
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_int(insert, 2, i % 1000);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert refused");
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cEvalInserts);
}

} // namespace

BENCHMARK(BM_EvalSqlFilterScan)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteEvalFilterScan)->Iterations(3)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_EvalSqlFilterScan, BM_SqliteEvalFilterScan);
BENCHMARK(BM_EvalCheckInsert)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvalPlainInsert)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteEvalCheckInsert)->Iterations(5)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_EvalCheckInsert, BM_SqliteEvalCheckInsert);
ZV_BENCH_PEER(BM_EvalCheckInsert, BM_EvalPlainInsert);

// ---- routines -------------------------------------------------------------------------------------------------------
// "routines": a stored scalar SQL function (plus1(k) = k + 1) called on every one of the 10^5 rows of "dml" in
// SELECT COUNT(*) ... WHERE plus1(k) > 0, against SQLite's same query with an application-defined function; and a
// small stored procedure (one keyed SELECT) called 10^4 times through one prepared CALL, against SQLite stepping the
// same keyed SELECT prepared once. Each of our CALLs reads the procedure's tree from the stored-module dictionary.
// Figures (release build, loaded shared machine, load average 13, 2026-12-14), ours / peer: the function per row
// 27 x SQLite (each evaluation makes a context of its own and defines its locals anew), a CALL 129 x the keyed
// SELECT (the dictionary read and the tree's construction per call dominate).
namespace {

const int32_t cRoutineCalls = zvBenchSized(10000);

TzvAbstractStatement* zvBenchRoutines() {
  static TzvAbstractStatement* statement = [] {
    zvBenchDmlFill();
    TzvAbstractStatement* s = zvBenchDmlTable();
    zvBenchDmlRun(s, u"CREATE OR ALTER FUNCTION plus1(x INTEGER) RETURNS INTEGER RETURN x + 1");
    zvBenchDmlRun(s, u"CREATE OR ALTER PROCEDURE onekey(IN x INTEGER) READS SQL DATA BEGIN SELECT v FROM dml WHERE "
                     u"k = x; END");
    return s;
  }();
  return statement;
}

void BM_RoutineFunctionPerRow(benchmark::State& state) {
  TzvAbstractStatement* statement = zvBenchRoutines();
  zvBenchDmlRun(statement, u"SELECT COUNT(*) FROM dml WHERE plus1(k) > 0");
  for (auto _ : state) zvBenchDmlRun(statement, TzvString(), false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlRows);
}

void zvBenchSqlitePlus1(sqlite3_context* aContext, int, sqlite3_value** aArgs) {
  sqlite3_result_int64(aContext, sqlite3_value_int64(aArgs[0]) + 1);
}

void BM_SqliteFunctionPerRow(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  peer.Fill();
  sqlite3_create_function(peer.Db, "plus1", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, zvBenchSqlitePlus1,
                          nullptr, nullptr);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(peer.Db, "SELECT COUNT(*) FROM dml WHERE plus1(k) > 0", -1, &query, nullptr);
  for (auto _ : state) {
    sqlite3_step(query);
    benchmark::DoNotOptimize(sqlite3_column_int64(query, 0));
    sqlite3_reset(query);
  }
  sqlite3_finalize(query);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlRows);
}

void BM_RoutineCall(benchmark::State& state) {
  zvBenchRoutines();
  TzvAbstractStatement* call = nullptr;
  if (BenchSqlServer().Database->StatementAlloc(call, 60000) != 0) std::abort();
  zvBenchDmlRun(call, zvBenchSizedText(u"CALL onekey({4321})"));
  for (auto _ : state)
    for (int32_t i = 0; i < cRoutineCalls; ++i) zvBenchDmlRun(call, TzvString(), false);
  call->Close();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cRoutineCalls);
}

void BM_SqliteKeyedSelect(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  peer.Fill();
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(peer.Db, "SELECT v FROM dml WHERE k = ?", -1, &query, nullptr);
  for (auto _ : state)
    for (int32_t i = 0; i < cRoutineCalls; ++i) {
      sqlite3_bind_int(query, 1, zvBenchSized(4321));
      sqlite3_step(query);
      benchmark::DoNotOptimize(sqlite3_column_int(query, 0));
      sqlite3_reset(query);
    }
  sqlite3_finalize(query);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cRoutineCalls);
}

} // namespace

BENCHMARK(BM_RoutineFunctionPerRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteFunctionPerRow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoutineCall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteKeyedSelect)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_RoutineFunctionPerRow, BM_SqliteFunctionPerRow);
ZV_BENCH_PEER(BM_RoutineCall, BM_SqliteKeyedSelect);

// ---- dynamic -------------------------------------------------------------------------------------------------------
// "dynamic": EXECUTE IMMEDIATE of a one-row INSERT 10^4 times in a WHILE loop of one script (every run tokenises,
// parses, binds and runs its text anew, in a context of its own), against SQLite preparing, stepping and finalizing
// the same INSERT text per iteration. The table "dyn" is emptied outside the timing before each round. Figures
// (release build, `taskset -c 7`, shared 8-core machine, load average 21, 2026-12-14): ours 609 ms per 10^4 runs
// (61 us each: tokenise, parse, bind, context and locals anew, one implicit transaction per INSERT), SQLite 33 ms;
// the printed ratio 12.9 x (CPU time).
namespace {

const int32_t cDynamicRuns = zvBenchSized(10000);

void BM_DynamicInsert(benchmark::State& state) {
  static TzvAbstractStatement* statement = [] {
    TzvAbstractStatement* s = nullptr;
    if (BenchSqlServer().Database->StatementAlloc(s, 600000) != 0) std::abort();
    zvBenchDmlRun(s, u"CREATE TABLE dyn (k INTEGER, v INTEGER)");
    return s;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    zvBenchDmlRun(statement, u"DELETE FROM dyn");
    state.ResumeTiming();
    zvBenchDmlRun(statement, u"DECLARE i INTEGER DEFAULT 0; WHILE i < " + zvIntToDecStr(cDynamicRuns) +
                                 u" DO SET i = i + 1; EXECUTE IMMEDIATE "
                             u"'INSERT INTO dyn VALUES (' || CAST(i AS VARCHAR(9)) || ', 1)'; END WHILE");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDynamicRuns);
}

void BM_SqliteDynamicInsert(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE dyn (k INTEGER, v INTEGER)", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM dyn", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    for (int32_t i = 1; i <= cDynamicRuns; ++i) {
      const std::string text = "INSERT INTO dyn VALUES (" + std::to_string(i) + ", 1)";
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db, text.c_str(), -1, &insert, nullptr);
      sqlite3_step(insert);
      sqlite3_finalize(insert);
    }
  }
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDynamicRuns);
}

} // namespace

BENCHMARK(BM_DynamicInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteDynamicInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
ZV_BENCH_PEER(BM_DynamicInsert, BM_SqliteDynamicInsert);

// ---- dynamic: a cursor loop -----------------------------------------------------------------------------------
// "dynamic", the FETCH loop: a script opens a cursor over the 10^5 rows of "dml" and fetches every row into two
// variables in a WHILE @@FETCH_STATUS = 0 loop, against stepping a prepared SQLite SELECT and reading both columns.
// Figures (release build, shared machine under load average 24, 2026-12-14): the loop 75 ms CPU per 10^5 rows
// (about 0.75 us per FETCH with its loop round), SQLite 13 ms; peer / ours 0.18. The query's result is materialised
// at OPEN; each round evaluates the WHILE condition, checks the deadline and copies two values into the locals.
namespace {

void BM_CursorFetchLoop(benchmark::State& state) {
  zvBenchDmlFill();
  TzvAbstractStatement* statement = zvBenchDmlTable();
  zvBenchDmlRun(statement, u"DECLARE a INTEGER; DECLARE b INTEGER; DECLARE c CURSOR FOR SELECT k, v FROM dml; OPEN c; "
                           u"FETCH NEXT FROM c INTO a, b; WHILE @@FETCH_STATUS = 0 DO FETCH NEXT FROM c INTO a, b; "
                           u"END WHILE; CLOSE c");
  for (auto _ : state) zvBenchDmlRun(statement, TzvString(), false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlRows);
}

void BM_SqliteStepColumns(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  peer.Fill();
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(peer.Db, "SELECT k, v FROM dml", -1, &query, nullptr);
  int64_t sum = 0; // both columns of every row read, as the FETCH loop reads them into its variables
  for (auto _ : state)
    for (sqlite3_reset(query); sqlite3_step(query) == SQLITE_ROW;)
      sum += sqlite3_column_int(query, 0) + sqlite3_column_int(query, 1);
  sqlite3_finalize(query);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cDmlRows);
}

} // namespace

BENCHMARK(BM_CursorFetchLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteStepColumns)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_CursorFetchLoop, BM_SqliteStepColumns);

// ---- triggers: views ------------------------------------------------------------------------------------------

namespace {

constexpr const char* cBenchViewDefinition =
    "CREATE VIEW selrange AS SELECT k, v FROM sel WHERE k >= {400000} AND k < {410000}";

void BM_ViewRead(benchmark::State& state) {
  static TzvAbstractDatabase* database = [] {
    TzvAbstractDatabase* db = zvBenchSelectDatabase();
    TzvAbstractStatement* statement = nullptr;
    if (db->StatementAlloc(statement, 60000) != 0) std::abort();
    zvBenchDmlRun(statement, zvUtf8ToString(zvBenchSizedText(cBenchViewDefinition)));
    statement->Close();
    return db;
  }();
  zvBenchSelect(state, u"SELECT k, v FROM selrange", database);
}
void BM_SqliteViewRead(benchmark::State& state) {
  static sqlite3* peer = [] {
    sqlite3* db = zvBenchSelectPeer();
    sqlite3_exec(db, zvBenchSizedText(cBenchViewDefinition).c_str(), nullptr, nullptr, nullptr);
    return db;
  }();
  zvBenchSqliteSelect(state, "SELECT k, v FROM selrange", peer);
}

} // namespace

BENCHMARK(BM_ViewRead)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_SqliteViewRead)->Unit(benchmark::kMillisecond)->Iterations(100);
ZV_BENCH_PEER(BM_ViewRead, BM_SqliteViewRead);

// ---- triggers: an AFTER INSERT trigger writing an audit row --------------------------------------------------------

namespace {

const int32_t cTriggerRows = cDmlRows; // the dml peer fills as many

// The tables "trg" (k, v) and "trgaudit" (k) with the trigger, made once on the bench database; the monitor that
// fires it, started on the bench engine.
TzvAbstractStatement* zvBenchTriggerTables() {
  static TzvAbstractStatement* statement = [] {
    auto* monitor = new TzvSqlTriggerMonitor(nullptr);
    monitor->SetSqlEngine(dynamic_cast<TzvSqlEngine*>(BenchSqlServer().Engine->SqlEngine()));
    monitor->SetServerEngine(BenchSqlServer().Engine);
    monitor->SetActive(true);
    TzvAbstractStatement* s = nullptr;
    if (BenchSqlServer().Database->StatementAlloc(s, 60000) != 0) std::abort();
    zvBenchDmlRun(s, u"CREATE TABLE trg (k INTEGER PRIMARY KEY, v INTEGER)");
    zvBenchDmlRun(s, u"CREATE TABLE trgaudit (k INTEGER)");
    zvBenchDmlRun(s, u"CREATE TRIGGER trg_audit AFTER INSERT ON trg BEGIN INSERT INTO trgaudit VALUES (NEW.k); END");
    return s;
  }();
  return statement;
}

void BM_TriggerInsert(benchmark::State& state) {
  TzvAbstractStatement* statement = zvBenchTriggerTables();
  TzvString sql = u"INSERT INTO trg VALUES ";
  for (int32_t i = 0; i < cTriggerRows; ++i)
    sql += (i > 0 ? u", (" : u"(") + zvIntToDecStr(i) + u", " + zvIntToDecStr(i % 1000) + u")";
  for (auto _ : state) {
    state.PauseTiming();
    zvBenchDmlRun(statement, u"DELETE FROM trg");
    zvBenchDmlRun(statement, u"DELETE FROM trgaudit");
    state.ResumeTiming();
    zvBenchDmlRun(statement, sql);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cTriggerRows);
}

// The dml peer's table (k with a unique index, v) with the same trigger, filled as the dml benchmarks fill it.
void BM_SqliteTriggerInsert(benchmark::State& state) {
  TzvBenchDmlSqlite peer;
  sqlite3_exec(peer.Db,
               "CREATE TABLE trgaudit (k INTEGER); CREATE TRIGGER trg_audit AFTER INSERT ON dml BEGIN INSERT INTO "
               "trgaudit VALUES (NEW.k); END",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(peer.Db, "DELETE FROM dml; DELETE FROM trgaudit", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    peer.Fill();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cTriggerRows);
}

} // namespace

BENCHMARK(BM_TriggerInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SqliteTriggerInsert)->Unit(benchmark::kMillisecond)->Iterations(1);
ZV_BENCH_PEER(BM_TriggerInsert, BM_SqliteTriggerInsert);

#if ZV_BENCH_MONO
#include "zvplMonoClrHost.h"
#include "zvsqlFunctionsNET.h"

namespace {

const int32_t cNetCalls = zvBenchSized(1000000);

// MyAdd from the test assembly, created once through the Mono host (the runtime starts with it).
std::shared_ptr<IzvplClrFunction> zvBenchNetMyAdd() {
  static std::shared_ptr<IzvplClrFunction> sFunction = [] {
    std::shared_ptr<IzvClrHost> host = zvplCreateMonoClrHost(ZV_BENCH_MONO_LIBRARY, ZV_BENCH_MONO_INTEROP);
    zvplSetClrHost(host);
    std::shared_ptr<IzvplClrFunction> function;
    if (!host->ZvDomain()) return function;
    std::shared_ptr<IzvplClrDomain> domain = host->CreateDomain("Bench_Assembly", ZV_BENCH_MONO_FOLDER, ZV_BENCH_MONO_FOLDER);
    std::shared_ptr<IzvplClrAssembly> assembly =
        domain ? host->LoadAssembly(domain.get(), "ZvMonoTestFunctions.dll", ZV_BENCH_MONO_FOLDER) : nullptr;
    std::shared_ptr<IzvplClrObject> object;
    if (assembly && host->CreateInterface(assembly.get(), u"ZvMonoTest.MyAdd", zvplIID_IzvUdfFunction, object) == zvplClrOk)
      function = std::dynamic_pointer_cast<IzvplClrFunction>(object);
    return function;
  }();
  return sFunction;
}

// The same contract served by C++: the peer pays the interface call and the value copies, nothing else.
class TzvBenchNativeAdd final : public IzvplClrFunction {
public:
  TzvplClrStatus GetReturnTypeType(int32_t& aValue) override { return aValue = 0, zvplClrOk; }
  TzvplClrStatus Description(std::u16string&) override { return zvplClrOk; }
  TzvplClrStatus Example(std::u16string&) override { return zvplClrOk; }
  TzvplClrStatus SourceText(std::u16string&) override { return zvplClrOk; }
  TzvplClrStatus ImplementationDetail(std::u16string&) override { return zvplClrOk; }
  TzvplClrStatus FunctionName(std::u16string&) override { return zvplClrOk; }
  TzvplClrStatus Syntax(std::u16string&) override { return zvplClrOk; }
  TzvplClrStatus GetFunctionType(int32_t& aValue) override { return aValue = 0, zvplClrOk; }
  TzvplClrStatus GetArgCount(int32_t& aValue) override { return aValue = 2, zvplClrOk; }
  TzvplClrStatus GetValue(const std::vector<TzvplClrValue>& aArgs, TzvplClrValue& aResult) override {
    aResult = TzvplClrValue();
    aResult.Kind = TzvplClrValue::TKind::Integer;
    aResult.Int = static_cast<int32_t>(aArgs[0].Int + aArgs[1].Int);
    return zvplClrOk;
  }
};

void zvBenchNetCalls(benchmark::State& state, IzvplClrFunction* aFunction) {
  if (!aFunction) {
    state.SkipWithError("the Mono host could not load the test assembly");
    return;
  }
  std::vector<TzvplClrValue> args(2);
  args[0].Kind = args[1].Kind = TzvplClrValue::TKind::Integer;
  args[1].Int = 1;
  for (auto _ : state) {
    int64_t sum = 0;
    TzvplClrValue result;
    for (int32_t i = 0; i < cNetCalls; ++i) {
      args[0].Int = i;
      if (aFunction->GetValue(args, result) != zvplClrOk || result.Int != i + 1) {
        state.SkipWithError("wrong answer");
        return;
      }
      sum += result.Int;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * cNetCalls);
}

void BM_NetFunctionMonoCall(benchmark::State& state) { zvBenchNetCalls(state, zvBenchNetMyAdd().get()); }
void BM_NetFunctionNativeCall(benchmark::State& state) {
  TzvBenchNativeAdd native;
  IzvplClrFunction* volatile function = &native; // no devirtualisation: a call through the interface
  zvBenchNetCalls(state, function);
}

} // namespace

namespace {

// MyAdd loaded once into the bench server by CREATE NET ASSEMBLY from the test assembly's folder; false when it failed.
bool zvBenchNetAssemblyCreated() {
  static const bool sCreated = [] {
    if (!zvBenchNetMyAdd()) return false; // installs the Mono host as the process's host
    zvSetNetAssemblyFolder(zvUtf8ToString(ZV_BENCH_MONO_FOLDER));
    TzvAbstractStatement* statement = nullptr;
    if (zvBenchSelectDatabase()->StatementAlloc(statement, 60000) != 0) return false;
    TzvMemoryStream stream;
    TzvAbstractCursor* cursor = nullptr;
    const bool ok = statement->Prepare(TzvStatementType::stQuery, u"CREATE NET ASSEMBLY benchnet FROM 'ZvMonoTestFunctions.dll'",
                                       &stream) == 0 &&
                    statement->Exec(cursor, TzvOpenMode::omNone, &stream) == 0;
    if (cursor != nullptr) cursor->Close();
    statement->Close();
    return ok;
  }();
  return sCreated;
}

void BM_NetFunctionSelect(benchmark::State& state) {
  if (!zvBenchNetAssemblyCreated()) {
    state.SkipWithError("CREATE NET ASSEMBLY failed");
    return;
  }
  zvBenchSelect(state, zvBenchSizedText(u"SELECT MyAdd(k, v) FROM sel WHERE k < {100000}").c_str());
}
void BM_NetFunctionSelectBuiltin(benchmark::State& state) {
  zvBenchSelect(state, zvBenchSizedText(u"SELECT k + v FROM sel WHERE k < {100000}").c_str());
}
void zvBenchSqliteMyAdd(sqlite3_context* aContext, int, sqlite3_value** aArgs) {
  sqlite3_result_int64(aContext, sqlite3_value_int64(aArgs[0]) + sqlite3_value_int64(aArgs[1]));
}
void BM_SqliteNetFunctionSelect(benchmark::State& state) {
  static const bool sDefined = sqlite3_create_function(zvBenchSelectPeer(), "myadd", 2,
                                                       SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                                       zvBenchSqliteMyAdd, nullptr, nullptr) == SQLITE_OK;
  if (!sDefined) {
    state.SkipWithError("sqlite3_create_function failed");
    return;
  }
  zvBenchSqliteSelect(state, zvBenchSizedText("SELECT myadd(k, v) FROM sel WHERE k < {100000}").c_str());
}

} // namespace

BENCHMARK(BM_NetFunctionSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetFunctionSelectBuiltin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteNetFunctionSelect)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_NetFunctionSelect, BM_NetFunctionSelectBuiltin);
ZV_BENCH_PEER(BM_NetFunctionSelect, BM_SqliteNetFunctionSelect);
BENCHMARK(BM_NetFunctionMonoCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetFunctionNativeCall)->Unit(benchmark::kMillisecond);
ZV_BENCH_PEER(BM_NetFunctionMonoCall, BM_NetFunctionNativeCall);
#endif
