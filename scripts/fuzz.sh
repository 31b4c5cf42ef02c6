#!/usr/bin/env bash
# Builds the fuzz targets with clang (address, undefined-behaviour and fuzzer sanitizers) in build/fuzz and runs each
# for SECONDS (default 60), one after the other.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 300 DictionaryStream FieldStream
# Corpora grow under build/fuzz/corpus/<target>/ (seeded from fuzz/seeds/<target>/, valid inputs, and from
# fuzz/regressions/<target>/); a failing input is
# written to build/fuzz/artifacts/<target>/ and belongs, once mended, in fuzz/regressions/<target>/, which the
# ordinary test build replays (CTest test zv_fuzz_regressions; the seeds too, zv_fuzz_seeds).
# Environment: FUZZ_JOBS (build parallelism, default 4), FUZZ_RSS_MB (memory limit per input, default 2048),
# FUZZ_TIMEOUT (seconds per input, default 10).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds=60
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
build="$root/build/fuzz"
cxx="$(command -v clang++-14 || command -v clang++)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DZV_BUILD_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}"

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in "$root"/fuzz/zvFuzz*.cpp; do
    name="$(basename "$src" .cpp)"
    name="${name#zvFuzz}"
    [[ "$name" == Support || "$name" == Replay ]] && continue
    targets+=("$name")
  done
fi

status=0
for target in "${targets[@]}"; do
  program="$build/fuzz/zv_fuzz_$target"
  if [[ ! -x "$program" ]]; then
    echo "unknown fuzz target: $target" >&2
    status=1
    continue
  fi
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  seeds=()
  for dir in "$root/fuzz/seeds/$target" "$root/fuzz/regressions/$target"; do
    [[ -d "$dir" ]] && seeds+=("$dir")
  done
  echo "== $target: $seconds s"
  if ! "$program" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" \
    -rss_limit_mb="${FUZZ_RSS_MB:-2048}" -malloc_limit_mb="${FUZZ_RSS_MB:-2048}" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 2>"$build/$target.log"; then
    echo "   FAILED: see $build/$target.log and $artifacts/" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$build/$target.log" | sed 's/^/   /' || true
done
exit $status
