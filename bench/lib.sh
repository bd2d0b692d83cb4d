# Helpers shared by the benchmark scripts that set servers against nginx. Sourced, not run.
# The sourcing script sets `out` (its output folder) and `duration` (wrk -d) before it calls
# run_wrk.

# A free loopback port, asked of the system at run time.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The cores this process may run on, from its affinity list ("0-3,8,10-14"), in order.
cores=()
while IFS= read -r core; do cores+=("$core"); done < <(
  awk '/^Cpus_allowed_list:/ { n = split($2, r, ",")
         for (i = 1; i <= n; ++i) { m = split(r[i], b, "-"); for (c = b[1]; c <= b[m]; ++c) print c } }' \
    /proc/self/status)
core_list() {  # first count -> "a,b,c" of the cores from that index
  local from=$1 count=$2 list=() i
  for ((i = from; i < from + count; ++i)); do list+=("${cores[i]}"); done
  (IFS=,; echo "${list[*]}")
}
# Servers on the first N cores, wrk on the last W: apart as long as N + W fits.
cpus_for() { core_list 0 "$1"; }
wrk_cpus_for() { core_list $((${#cores[@]} - $1)) "$1"; }

# wrk's figures: requests/s, p99 in ms, errors (socket errors plus non-2xx/3xx answers).
# Further arguments go to wrk before the URL (a Lua script: -s FILE).
run_wrk() {  # url connections wrk_threads [wrk options...] -> "rps p99_ms errors"
  local report
  report=$(taskset -c "$(wrk_cpus_for "$3")" wrk -t"$3" -c"$2" -d"$duration" --latency "${@:4}" "$1")
  printf '## %s -c%s -t%s\n%s\n\n' "$1" "$2" "$3" "$report" >>"$out/wrk.log"
  awk '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; ms = v + 0
                  if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms *= 1; else if (v ~ /s$/) ms *= 1000
                  p99 = ms }
    /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { errors += $5 }
    END { printf "%s %.3f %d\n", rps, p99, errors + 0 }' <<<"$report"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Starts agngener serve on the first N cores with the demo site and the per-address share
# lifted (wrk opens every connection from one address), waits for its start-up line and sets
# agn_base (its SCHEME:// address) and agn_pid.
#   start_serve SCRIPT_NAME THREADS SCHEME [serve options...]
# Uses $program, $out and the pids array of the calling script.
start_serve() {
  local name=$1 threads=$2 scheme=$3
  shift 3
  local log=$out/agngener.$threads.out
  : >"$log"  # emptied here: the last round's start-up line must not be read for this one
  taskset -c "$(cpus_for "$threads")" "$program" serve --threads "$threads" \
    --max-connections 4096 --max-connections-per-address 0 \
    --drive C="$out/site/c" --drive D="$out/site/d" "$@" >>"$log" 2>&1 &
  agn_pid=$!
  pids+=("$agn_pid")
  agn_base=
  for _ in $(seq 100); do
    agn_base=$(sed -n "s/^agngener: serving \($scheme:[^ ]*\) .*/\1/p" "$log")
    [[ -n $agn_base ]] && return 0
    kill -0 "$agn_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$name: agngener did not start:" >&2
  cat "$log" >&2
  exit 1
}
