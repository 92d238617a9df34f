#!/usr/bin/env bash
# Builds and runs every test: the normal build (warnings as errors) with the unit, keyring and
# window tests, the sanitizer build with the tests that need no window, the fuzz targets for a
# bounded time each, and a short smoke pass of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== normal build"
# Optimised like a release, without debug info: it halves the compile time of the WebSocket code.
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DPELLIX_WERROR=ON >/dev/null
cmake --build build/ci -j "$jobs"
echo "== tests"
bash scripts/with-keyring.sh ctest --test-dir build/ci --output-on-failure -j "$jobs"

# The build above has built the interface into ui/build; its browser tests run against that.
echo "== interface tests"
(cd ui && npm run check && npx vitest run && node --test --test-concurrency=1 tests/browser/)

echo "== sanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIX_WERROR=ON -DPELLIX_SANITIZE=ON \
  -DPELLIX_GUI=OFF -DPELLIX_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
bash scripts/with-keyring.sh ctest --test-dir build/asan --output-on-failure -j "$jobs"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

if compgen -G "fuzz/*_fuzz.cpp" >/dev/null; then
  echo "== fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIX_FUZZ=ON \
    -DPELLIX_GUI=OFF -DPELLIX_BENCH=OFF >/dev/null
  targets=$(for f in fuzz/*_fuzz.cpp; do basename "$f" .cpp; done)
  # shellcheck disable=SC2086
  cmake --build build/fuzz -j "$jobs" --target $targets
  for t in $targets; do
    corpus="fuzz/corpus/${t%_fuzz}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "-- $t"
    build/fuzz/"$t" -max_total_time="${PELLIX_FUZZ_SECONDS:-20}" -print_final_stats=0 "$work" 2>&1 | tail -n 2
    rm -rf "$work"
  done
fi

if compgen -G "bench/*_bench.cpp" >/dev/null; then
  echo "== benchmark smoke pass"
  for b in bench/*_bench.cpp; do
    name=$(basename "$b" .cpp)
    build/ci/"$name" --benchmark_min_time=0.01 >/dev/null
    echo "-- $name ran"
  done
  # The real program under load, for a moment: it runs, its figures are not checked.
  PELLIX_PROGRAM="$root/build/ci/norvu-pellix" bash scripts/with-keyring.sh node bench/real_program.mjs --smoke >/dev/null
  echo "-- real_program ran"
  # A storm of layout states, for a moment: it runs to its last state, its figures are not checked.
  PELLIX_PROGRAM="$root/build/ci/norvu-pellix" bash scripts/with-keyring.sh node bench/layout_storm.mjs --smoke >/dev/null
  echo "-- layout_storm ran"
  # A page that stalls under a flow of actions and datagrams, for a moment: it catches up.
  PELLIX_PROGRAM="$root/build/ci/norvu-pellix" bash scripts/with-keyring.sh node bench/page_stall.mjs --smoke >/dev/null
  echo "-- page_stall ran"
  # A show's traffic with the map, the console and the game, for a few seconds: it runs.
  PELLIX_PROGRAM="$root/build/ci/norvu-pellix" bash scripts/with-keyring.sh node bench/long_show.mjs --smoke >/dev/null
  echo "-- long_show ran"
fi
echo "-- the interface's console under load (smoke pass)"
PELLIX_PROGRAM="$root/build/ci/norvu-pellix" bash scripts/with-keyring.sh node bench/ui_console_bench.mjs --smoke >/dev/null
echo "== all tests passed"
