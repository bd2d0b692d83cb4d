#!/usr/bin/env bash
# Throughput of the embedded HTTP server: the module's error route, against a reference
# served by the same server without the module (its own 404 page), measured in one run.
#
#   bench/http_bench.sh                       # uses build/agngener
#   AGNGENER=build-rel/agngener DURATION=20s CONNECTIONS=64 bench/http_bench.sh
#
# Settings (environment): AGNGENER (the program), DURATION (wrk -d, default 10s), THREADS
# (wrk -t, default 2), CONNECTIONS (wrk -c, default 32), SERVE_THREADS (serve --threads,
# default one per core).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
program=${AGNGENER:-$repo/build/agngener}
duration=${DURATION:-10s}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}

if [[ ! -x $program ]]; then
  echo "http_bench: no program at $program (build the agngener target or set AGNGENER)" >&2
  exit 1
fi
if ! command -v wrk >/dev/null; then
  echo "http_bench: wrk is not installed" >&2
  exit 1
fi

startup=$(mktemp)
# wrk opens every connection from one address: the per-address share is lifted.
serve_args=(serve --listen 127.0.0.1:0 --max-connections-per-address 0)
if [[ -n ${SERVE_THREADS:-} ]]; then serve_args+=(--threads "$SERVE_THREADS"); fi
"$program" "${serve_args[@]}" >"$startup" 2>&1 &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$startup"' EXIT

# Port 0: the start-up line names the port the system picked.
base=
for _ in $(seq 100); do
  base=$(sed -n 's/^agngener: serving \(http:[^ ]*\) .*/\1/p' "$startup")
  [[ -n $base ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
if [[ -z $base ]]; then
  echo "http_bench: the server did not start:" >&2
  cat "$startup" >&2
  exit 1
fi

# Prints wrk's report on stderr and the requests per second on stdout.
measure() {
  local report
  report=$(wrk -t"$threads" -c"$connections" -d"$duration" "$1")
  printf '%s\n\n' "$report" >&2
  awk '/^Requests\/sec:/ { print $2 }' <<<"$report"
}

echo "http_bench: $program at $base, wrk -t$threads -c$connections -d$duration" >&2
module=$(measure "$base/ardenocgi/AGnGener.dll/Otra?x=1")
reference=$(measure "$base/bench-reference")

echo "module error route  (/ardenocgi/AGnGener.dll/Otra?x=1): $module requests/s"
echo "reference, no module (404 of the same server):         $reference requests/s"
awk -v m="$module" -v r="$reference" 'BEGIN { printf "module / reference: %.3f\n", m / r }'
