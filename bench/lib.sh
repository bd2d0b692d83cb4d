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
