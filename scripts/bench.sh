#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them; they print figures and never fail on a time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_TESTS=OFF -DZV_BUILD_BENCH=ON >/dev/null
cmake --build "$build"
for b in "$build"/bench/zv_bench_*; do [ -x "$b" ] && "$b"; done
