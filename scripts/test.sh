#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: the normal build (unit,
# integration, front servers, the Windows builds under Wine, the package, the browser suite)
# with a short run of the reliability suite, then one clang build with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage hooks, which runs the same tests (less
# the browser and Wine ones, and the multi-host test, whose subject is the balancers' configs
# and which takes as long in either tree) and a short run of each fuzzer. Each phase prints its duration.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
phase_start=$SECONDS
phase() {
  echo "test.sh: $1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

scripts/install-deps.sh --tests
phase "installing the packages"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
phase "the normal build"
(cd build && ctest --output-on-failure -j"$jobs")
phase "the normal build's tests"
scripts/reliability.sh --smoke
phase "the reliability smoke run"

# One sanitizer tree for the tests and the fuzzers: the code is compiled once.
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DAGN_SANITIZE=ON \
  -DAGN_FUZZ=ON -DAGN_BENCHMARKS=OFF
cmake --build build-asan -j"$jobs"
phase "the sanitizer build"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -LE 'browser|wine|multihost')
phase "the sanitizer build's tests"

FUZZ_BUILD_DIR=build-asan FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} \
  tests/fuzz/run_fuzzers.sh "${FUZZ_SECONDS:-8}" "$jobs"
phase "the fuzzers"
