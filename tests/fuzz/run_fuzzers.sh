#!/usr/bin/env bash
# Builds every tests/fuzz/*_fuzzer.cpp with clang, libFuzzer and the sanitizers in build-fuzz
# (or in FUZZ_BUILD_DIR, a tree already configured with clang and -DAGN_FUZZ=ON), then runs each for SECONDS from a copy of its seed corpus tests/fuzz/corpus/NAME/ (NAME is
# the file name without "_fuzzer") in a temporary folder, so that a run never grows the
# repository's corpus. Crashes go to build-fuzz/artifacts/NAME/. Prints each fuzzer's
# executions, coverage and corpus size; exits non-zero if any crashed or failed to build.
#
# Usage: run_fuzzers.sh SECONDS [BUILD_JOBS]
#   FUZZ_PARALLEL=N   run N fuzzers at once (default 1)
#   FUZZ_TARGETS="a b" only these fuzzers (names with or without "_fuzzer")
#   FUZZ_KEEP=1       keep the temporary corpora and print where they are
#   FUZZ_BUILD_DIR=D  build the fuzzers in D, configured already (the test command passes its
#                     sanitizer tree, so the code is compiled once for the tests and the fuzzers)
set -uo pipefail
seconds=${1:?usage: run_fuzzers.sh SECONDS [BUILD_JOBS]}
build_jobs=${2:-6}
parallel=${FUZZ_PARALLEL:-1}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${FUZZ_BUILD_DIR:-$source_dir/build-fuzz}

if [ -n "${FUZZ_BUILD_DIR:-}" ]; then
  grep -q '^AGN_FUZZ:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null || {
    echo "FAIL: $build_dir is not a tree configured with -DAGN_FUZZ=ON"
    exit 2
  }
else
  mkdir -p "$build_dir"
  CC=clang CXX=clang++ cmake -S "$source_dir" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAGN_FUZZ=ON -DAGN_SANITIZE=ON >"$build_dir/configure.log" 2>&1 || {
    cat "$build_dir/configure.log"
    echo "FAIL: configure"
    exit 2
  }
fi

names=()
for src in "$source_dir"/tests/fuzz/*_fuzzer.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  if [ -n "${FUZZ_TARGETS:-}" ]; then
    case " $FUZZ_TARGETS " in
      *" $name "* | *" ${name%_fuzzer} "*) ;;
      *) continue ;;
    esac
  fi
  names+=("$name")
done
[ "${#names[@]}" -gt 0 ] || { echo "no fuzzers under tests/fuzz"; exit 2; }

cmake --build "$build_dir" -j"$build_jobs" --target "${names[@]}" >"$build_dir/build.log" 2>&1 || {
  tail -n 40 "$build_dir/build.log"
  echo "FAIL: building the fuzzers"
  exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/agn-fuzz-XXXXXX")
if [ "${FUZZ_KEEP:-0}" = 1 ]; then
  echo "corpora kept in $work"
else
  trap 'rm -rf "$work"' EXIT
fi

# One fuzzer: its own corpus copy, a log, a one-line summary in $work/NAME.result.
run_one() {
  local name=$1 short=${1%_fuzzer}
  local corpus=$work/corpus/$short artifacts=$build_dir/artifacts/$short/ log=$build_dir/$name.log
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$source_dir/tests/fuzz/corpus/$short" ]; then
    cp -R "$source_dir/tests/fuzz/corpus/$short/." "$corpus/"
  fi
  local seeds
  seeds=$(find "$corpus" -type f | wc -l)
  "$build_dir/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1
  local rc=$?
  local execs cov ft size
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1)
  size=$(find "$corpus" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    echo "$name: ${execs:-?} executions in ${seconds} s, ${cov:-cov: ?}, ${ft:-ft: ?}," \
      "corpus $seeds -> $size, no crash" >"$work/$name.result"
  else
    {
      echo "$name: CRASH (exit $rc) after ${execs:-?} executions; log $log, inputs in $artifacts"
      grep -E '^(==[0-9]+==ERROR|SUMMARY|[a-z_]+_fuzzer: |Test unit written)' "$log" | head -n 10
    } >"$work/$name.result"
  fi
  return "$rc"
}

status=0
running=0
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

for name in "${names[@]}"; do
  cat "$work/$name.result" 2>/dev/null || { echo "$name: no result"; status=1; }
done
exit $status
