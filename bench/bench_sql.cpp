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
// "ddl": CreateTable with a primary key, a unique key and a foreign key (its master gains a reference each time)
// against SQLite's CREATE TABLE of the same shape; AddField on a table of 10^6 rows (a full restructure) against
// SQLite's ALTER TABLE ADD COLUMN (a schema change only: reported as it is); loading a stored 200-node module through
// the stored-module dictionary and the node reader against SQLite preparing a SELECT of 200 terms (no figures yet).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "zvBenchPeers.h"
#include "zvplIcu.h"
#include "zvsdLocaleDescriptor.h"
#include "zvsqlAggregate.h"
#include "zvsqlCondExp.h"
#include "zvsqlBlock.h"
#include "zvsqlEngine.h"
#include "zvsqlFieldDefs.h"
#include "zvsqlPSMDictionary.h"
#include "zvsqlStream.h"
#include "zvsqlTableProxy.h"
#include "zvsqlFactors.h"
#include "zvsqlIn.h"
#include "zvsqlLiteral.h"
#include "zvsqlHash.h"
#include "zvsqlSimpleExpr.h"
#include "zvsqlStartup.h"
#include "zvsqlVarCmp.h"
#include "zvllStreams.h"
#include "zvsdDictionaryRegistration.h"
#include "zvsdFieldMapperBase.h"
#include "zvseAllEngines.h"
#include "zvsrBufferManager.h"
#include "zvsrServerDatabase.h"
#include "zvsrServerEngine.h"
#include "zvsrFieldMapper.h"
#include "zvsrServerLayer.h"
#include "zvsrServerSession.h"

namespace {

constexpr size_t cPairs = 1000000;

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

constexpr size_t cRows = 1000000;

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

} // namespace

BENCHMARK(BM_StatementPrepareExecFree);
BENCHMARK(BM_SqlitePrepareStepFinalize);
BENCHMARK(BM_StatementReexec);
BENCHMARK(BM_SqliteRestep);
ZV_BENCH_PEER(BM_StatementPrepareExecFree, BM_SqlitePrepareStepFinalize);
ZV_BENCH_PEER(BM_StatementReexec, BM_SqliteRestep);

// ---- ddl ----

namespace {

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

constexpr int32_t cDdlRows = 1000000;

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
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER, code INTEGER, oid INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t (id) VALUES (?)", -1, &insert, nullptr);
  for (int32_t i = 0; i < cDdlRows; ++i) {
    sqlite3_bind_int(insert, 1, i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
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

} // namespace

BENCHMARK(BM_DdlCreateTable)->Iterations(50);
BENCHMARK(BM_SqliteCreateTable)->Iterations(50);
BENCHMARK(BM_DdlAddField)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteAddColumn)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DdlModuleLoad);
BENCHMARK(BM_SqlitePrepare200);
ZV_BENCH_PEER(BM_DdlCreateTable, BM_SqliteCreateTable);
ZV_BENCH_PEER(BM_DdlAddField, BM_SqliteAddColumn);
ZV_BENCH_PEER(BM_DdlModuleLoad, BM_SqlitePrepare200);
