#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration and every benchmark there (run only through
# scripts/bench.sh), runs every test, and builds the pooled-memory configuration beside those tests to run the
# foundation and storage tests, the storage smoke and the multi-session test once more with the pooled memory manager
# bound. Prints the time of each phase and a count of the tests at the end (docs/build.md keeps the budget these
# figures are checked against).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
phases=()
phase_start=0
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds() { local ms=$1; printf '%d.%d s' $((ms / 1000)) $((ms % 1000 / 100)); }
build_ms=0
test_ms=0
start_phase() { phase_start=$(now_ms); }
# end_phase <name> [build|test]: records the phase's time and adds it to the build or test share of the budget.
end_phase() {
  local ms=$(($(now_ms) - phase_start))
  phases+=("$(printf '%-28s %12s' "$1" "$(seconds $ms)")")
  case "${2:-}" in
    build) build_ms=$((build_ms + ms)) ;;
    test) test_ms=$((test_ms + ms)) ;;
  esac
}
# The budget: the whole command within 30 minutes on 2 idle cores from an empty compiler cache (docs/build.md).
budget_ms=1800000
share() { printf '%s (%d%% of 30 min)' "$(seconds "$1")" $(($1 * 100 / budget_ms)); }
report() {
  local rc=$?
  if [ -n "${pooled_pid:-}" ]; then kill -- "-$pooled_pid" 2>/dev/null || true; fi
  echo
  echo "Phase times (${jobs} cores):"
  for p in "${phases[@]}"; do echo "  $p"; done
  local total_ms=$(($(now_ms) - total_start))
  printf '  %-28s %12s\n' "total" "$(seconds $total_ms)"
  echo "Budget: builds $(share $build_ms), tests $(share $test_ms), total $(share $total_ms)"
  if [ "$jobs" != 2 ]; then
    echo "  (measured on $jobs cores; the budget holds for 2: CCACHE_DISABLE=1 taskset -c 0,1 bash scripts/test.sh)"
  elif [ $total_ms -gt $budget_ms ]; then
    echo "  OVER BUDGET: see docs/build.md for what keeps the test command within 30 minutes"
  fi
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
# The sanitizer tree's compiler: the default one (g++), or ZV_SANITIZE_CXX (clang++-14 needs the packages clang-14 and
# libclang-rt-14-dev): clang took two fifths less CPU time for the objects measured and runs the tests at about the
# same cost, but is not the default until the whole command has run under it on two idle cores (docs/build.md,
# "The sanitizer tree with clang").
# A tree configured with another compiler is configured again from an empty cache (CMake does that itself).
sanitize_cxx=()
if [ -n "${ZV_SANITIZE_CXX:-}" ]; then sanitize_cxx=(-DCMAKE_CXX_COMPILER="$ZV_SANITIZE_CXX"); fi
# Both builds carry line tables only (-g1): enough for the sanitizers' reports and backtraces, a third cheaper to
# compile and much cheaper to link than full debug information.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug "${sanitize_cxx[@]}" -DZV_SANITIZE=ON \
  -DZV_BUILD_TESTS=ON -DZV_DEBUG_INFO=-g1 -DZV_BUILD_BENCH=ON >/dev/null
# The benchmarks on the sanitizer build's libraries, at the test code's optimisation level: built to show that they
# build, never run here (ctest has no entry for them; a plain build of this tree leaves them out). They build in the
# same ninja run as the tree: their units wait for nothing but their sources, so ninja takes them when the tree's
# steps leave a core free (the tree's last links and its longest batches), where a phase of their own started only
# after the tree's last step and ended on its own longest unit, one core idle each time.
cmake --build "$build" --target all zv_benchmarks
end_phase "build (sanitizers, benchmarks)" build

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# ctest starts the longest entries first only when it knows their times (Testing/Temporary/CTestCostData.txt, written
# after every run); without them it starts the entries without a COST in the order they were registered, so a fresh
# clone ran the server-starting entries of the last programs at the end, the last of them alone on one core. A build
# without times of its own starts from those of a two-core run kept in tests/ctest-times.txt (the names and average
# seconds of the file ctest writes, without its list of failed entries). Entries with a COST keep it: ctest lets a
# test's COST win over the times.
times="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$times" ] && [ -f tests/ctest-times.txt ]; then
  mkdir -p "$(dirname "$times")"
  cp tests/ctest-times.txt "$times"
fi
# The sanitizer build binds the malloc backend; the foundation and storage tests, the storage smoke and the
# multi-session test run once more without sanitizers, with the pooled memory manager bound (the other layers' tests,
# the fuzz replay and the SQL behaviour files, are not built there); the .NET host's tests run here only.
pooled=build/pooled
build_pooled() {
  # Its libraries compile at -O1: optimising further costs more compile time than the short run saves. Its test
  # bodies compile at -O0, as in the sanitizer build: at -O1 they took twice the compile time (the foundation tests:
  # 171 CPU-s against 90) for one CPU-second less of their run; the run's time is spent in the libraries.
  cmake -S . -B "$pooled" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=ON -DZV_DEBUG_INFO=-g1 \
    -DZV_OPTIMIZE=-O1 -DZV_TEST_OPTIMIZE=-O0 >/dev/null
  # The .NET host's tests (the Mono runtime, which does not run under the sanitizers) are built here when the build
  # has the runtime.
  local targets=(zv_foundation_tests zv_storage_tests zv_storage_smoke zv_server_sessions_tests)
  if grep -q '^ZV_WITH_MONO:BOOL=ON' "$pooled/CMakeCache.txt"; then
    targets+=(zv_platform_mono_tests)
    # The .NET functions' end-to-end test needs zvServer and the SQL layers built here too (several minutes more).
    if [ "${ZV_TEST_NET_SERVER:-0}" = 1 ]; then targets+=(zv_app_mono_tests); fi
  fi
  cmake --build "$pooled" --target "${targets[@]}"
}

# The pooled build runs beside the sanitizer tests, at the lowest priority: those tests leave the cores idle for
# much of their time (process starts, synced writes, server starts and stops, deadlines they wait out), and the
# build fills the gaps without taking the cores from them. Its output is shown once the tests are done; the phase
# "build (pooled memory)" is what is left of it after them. ZV_TEST_POOLED_APART=1 builds it after the tests instead,
# as before.
pooled_log="$ctest_logs/pooled-build.txt"
pooled_pid=""
if [ "${ZV_TEST_POOLED_APART:-0}" != 1 ]; then
  # A process group of its own (job control on for the start only), so that a failing test run stops the whole build.
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    t0=$(now_ms)
    build_pooled
    echo $(($(now_ms) - t0)) >"$pooled_log.ms"
  ) >"$pooled_log" 2>&1 </dev/null &
  pooled_pid=$!
  set +m
fi
start_phase
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$jobs") | tee "$ctest_logs/sanitizers.log"
end_phase "tests (sanitizers)" test

start_phase
if [ -n "$pooled_pid" ]; then
  pooled_rc=0
  wait "$pooled_pid" || pooled_rc=$?
  pooled_pid=""
  cat "$pooled_log"
  [ "$pooled_rc" = 0 ] || exit "$pooled_rc"
  pooled_all_ms=$(cat "$pooled_log.ms")
else
  build_pooled
fi
end_phase "build (pooled memory)" build
if [ -n "${pooled_all_ms:-}" ]; then
  phases+=("$(printf '%-28s %12s' "  (all of it, from its start" "$(seconds "$pooled_all_ms"))")")
fi
start_phase
(cd "$pooled" && ctest --output-on-failure --timeout 600 -j "$jobs" -E '_NOT_BUILT$|^zv_fuzz_regressions$|^zv_fuzz_seeds$|^zv_sql_logic:|^zv_sql_logic_wire:') |
  tee "$ctest_logs/pooled.log"
end_phase "tests (pooled memory)" test
