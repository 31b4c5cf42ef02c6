#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/asan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BUILD_TESTS=ON >/dev/null
cmake --build "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)")

# The sanitizer build binds the malloc backend; the foundation and storage tests and the storage smoke run once more
# without sanitizers, with the pooled memory manager bound (the other layers' tests, and the fuzz replay, are not
# built there).
pooled=build/pooled
cmake -S . -B "$pooled" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=ON >/dev/null
cmake --build "$pooled" --target zv_foundation_tests zv_storage_tests zv_storage_smoke
cd "$pooled"
ctest --output-on-failure --timeout 600 -j "$(nproc)" -E '_NOT_BUILT$|^zv_fuzz_regressions$'

