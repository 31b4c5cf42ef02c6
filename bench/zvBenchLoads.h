// Shared run of the table benchmarks against SQLite: a fresh table per iteration, made and torn down outside the
// timing, loaded with every id of aIds in one transaction (TTable: default-constructible, Load(aIds)).
#pragma once

#include <benchmark/benchmark.h>

#include <memory>

template <class TTable, class TIds> void zvBenchFreshLoads(benchmark::State& aState, const TIds& aIds) {
  for (auto _ : aState) {
    aState.PauseTiming();
    auto table = std::make_unique<TTable>();
    aState.ResumeTiming();
    table->Load(aIds);
    aState.PauseTiming();
    table.reset();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(aState.iterations() * static_cast<int64_t>(aIds.size()));
}
