#!/bin/sh
# Builds every tests/fuzz/*_fuzzer.cpp with clang, libFuzzer and the sanitizers in
# build-fuzz, then runs each for SECONDS from its seed corpus tests/fuzz/corpus/NAME/ (NAME is
# the file name without "_fuzzer"). New inputs go to build-fuzz/corpus/NAME, crashes to
# build-fuzz/artifacts/NAME. Prints each fuzzer's executions; exits non-zero if any crashed.
# Usage: run_fuzzers.sh SECONDS [JOBS]
set -u
seconds=${1:?usage: run_fuzzers.sh SECONDS [JOBS]}
jobs=${2:-8}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$source_dir/build-fuzz

mkdir -p "$build_dir"
CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGN_FUZZ=ON -DAGN_SANITIZE=ON >"$build_dir/configure.log" 2>&1 || {
  cat "$build_dir/configure.log"
  echo "FAIL: configure"
  exit 2
}

names=""
for src in "$source_dir"/tests/fuzz/*_fuzzer.cpp; do
  [ -e "$src" ] || continue
  names="$names $(basename "$src" .cpp)"
done
[ -n "$names" ] || { echo "no fuzzers under tests/fuzz"; exit 2; }

for name in $names; do
  cmake --build "$build_dir" -j"$jobs" --target "$name" >"$build_dir/$name.build.log" 2>&1 || {
    tail -n 40 "$build_dir/$name.build.log"
    echo "FAIL: building $name"
    exit 2
  }
done

status=0
for name in $names; do
  seeds=$source_dir/tests/fuzz/corpus/${name%_fuzzer}
  corpus=$build_dir/corpus/${name%_fuzzer}
  artifacts=$build_dir/artifacts/${name%_fuzzer}/
  log=$build_dir/$name.log
  mkdir -p "$corpus" "$artifacts"
  [ -d "$seeds" ] || seeds=""
  # The first folder receives new inputs; the seed folder is only read.
  "$build_dir/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" $seeds >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  if [ "$rc" -eq 0 ]; then
    echo "$name: ${execs:-?} executions, ${cov:-cov: ?}, no crash"
  else
    status=1
    echo "$name: CRASH (exit $rc) after ${execs:-?} executions; log $log, inputs in $artifacts"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -n 10
  fi
done
exit $status
