#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration and runs every test, then runs the foundation and
# storage tests, the storage smoke and the multi-session test once more with the pooled memory manager bound. Prints
# the time of each phase and a count of the tests at the end (docs/build.md keeps the budget these figures are
# checked against).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
phases=()
phase_start=0
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { local ms=$1; printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100)); }
start_phase() { phase_start=$(now_ms); }
end_phase() { phases+=("$(printf '%-28s %12s' "$1" "$(seconds $(($(now_ms) - phase_start)))")"); }
report() {
  local rc=$?
  echo
  echo "Phase times (${jobs} cores):"
  for p in "${phases[@]}"; do echo "  $p"; done
  printf '  %-28s %12s\n' "total" "$(seconds $(($(now_ms) - total_start)))"
  # One closing line over both ctest runs, for readers of the log's last line.
  local passed=0 failed=0 line t f
  for log in "$ctest_logs"/*.log; do
    [ -f "$log" ] || continue
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
    [ -n "$line" ] || continue
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
    passed=$((passed + t - f))
    failed=$((failed + f))
  done
  rm -rf "$ctest_logs"
  echo "tests: $passed passed, $failed failed"
  return $rc
}
total_start=$(now_ms)
ctest_logs=$(mktemp -d)

start_phase
bash scripts/setup.sh
end_phase "set-up"
trap report EXIT

# ccache: precompiled headers need these sloppiness settings, or every unit that uses one misses the cache.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

build=build/asan
start_phase
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
end_phase "build (sanitizers)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
start_phase
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$jobs") | tee "$ctest_logs/sanitizers.log"
end_phase "tests (sanitizers)"

# The sanitizer build binds the malloc backend; the foundation and storage tests, the storage smoke and the
# multi-session test run once more without sanitizers, with the pooled memory manager bound (the other layers' tests,
# and the fuzz replay, are not built there).
pooled=build/pooled
start_phase
cmake -S . -B "$pooled" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=ON >/dev/null
cmake --build "$pooled" --target zv_foundation_tests zv_storage_tests zv_storage_smoke zv_server_sessions_tests
end_phase "build (pooled memory)"
start_phase
(cd "$pooled" && ctest --output-on-failure --timeout 600 -j "$jobs" -E '_NOT_BUILT$|^zv_fuzz_regressions$|^zv_fuzz_seeds$') |
  tee "$ctest_logs/pooled.log"
end_phase "tests (pooled memory)"
