#!/usr/bin/env bash
# Installs what the tests need, then builds and runs every test: the normal build (unit,
# integration, the mingw-built DLL, the browser suite) with a short run of the reliability
# suite, the AddressSanitizer and UndefinedBehaviorSanitizer build, and a short run of each
# fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")
scripts/reliability.sh --smoke

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DAGN_SANITIZE=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j"$jobs" -LE 'browser|wine')

FUZZ_PARALLEL=${FUZZ_PARALLEL:-2} tests/fuzz/run_fuzzers.sh "${FUZZ_SECONDS:-8}"
