// SQL tokenizing against SQLite's own tokenizer pass, in the same process: a script of about 1 MB of mixed
// statements (queries with joins and conditions, inserts with string and number literals, updates, comments,
// quoted names) through TzvSQLTokenizer.Tokenize (both flags false, as every caller passes them) and through
// sqlite3_complete16 on the same UTF-16 text (which runs SQLite's tokenizer over the whole text to find the end of
// the last statement). Figures are bytes of text per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>

#include "zvBenchPeers.h"
#include "zvsqlSQLTokenizer.h"

namespace {

const TzvString& zvsqlBenchScript() {
  static const TzvString script = [] {
    const char16_t* const statements[] = {
        u"SELECT c.Name, o.Total, o.\"Order Date\" FROM Customers c INNER JOIN Orders o ON o.CustID = c.ID "
        u"WHERE o.Total >= 1000.50 AND c.Region <> 'North' ORDER BY o.Total DESC;\n",
        u"INSERT INTO Orders (ID, CustID, Total, Note) VALUES (123456, 42, 99.95, 'it''s a gift');\n",
        u"UPDATE Customers SET Balance = Balance - 12.5e2, Flag = TRUE WHERE ID IN (1, 2, 3, 5, 8, 13);\n",
        u"-- monthly totals\r\nSELECT EXTRACT(MONTH FROM o.Created) AS m, SUM(o.Total) FROM Orders o GROUP BY 1;\n",
        u"/* cleanup */ DELETE FROM \"<tmp>\" WHERE Stamp < CURRENT_TIMESTAMP - INTERVAL '7' DAY;\n",
        u"SELECT SUBSTRING(Name FROM 1 FOR 3) || '...' , COALESCE(Phone, '?') FROM Customers WHERE Name LIKE 'A%';\n",
    };
    TzvString s;
    for (size_t i = 0; s.size() * sizeof(char16_t) < (1u << 20); ++i)
      s += statements[i % std::size(statements)];
    return s;
  }();
  return script;
}

void BM_ZvSqlTokenize(benchmark::State& aState) {
  const TzvString& script = zvsqlBenchScript();
  for (auto _ : aState) {
    std::unique_ptr<TTokenList> tokens;
    TzvSQLTokenizer tokenizer;
    if (!tokenizer.Tokenize(script.data(), script.size(), false, false, tokens))
      throw std::runtime_error("the benchmark script does not scan");
    benchmark::DoNotOptimize(tokens->Count());
  }
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(script.size() * 2));
}
BENCHMARK(BM_ZvSqlTokenize)->Unit(benchmark::kMillisecond);

void BM_SqliteComplete16(benchmark::State& aState) {
  const TzvString& script = zvsqlBenchScript();
  sqlite3_initialize();
  for (auto _ : aState)
    benchmark::DoNotOptimize(sqlite3_complete16(script.c_str()));
  aState.SetBytesProcessed(static_cast<int64_t>(aState.iterations()) * static_cast<int64_t>(script.size() * 2));
}
BENCHMARK(BM_SqliteComplete16)->Unit(benchmark::kMillisecond);

ZV_BENCH_PEER(BM_ZvSqlTokenize, BM_SqliteComplete16);

} // namespace
