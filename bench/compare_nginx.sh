#!/usr/bin/env bash
# Every launch route of `agngener serve --threads N` side by side with nginx (N workers)
# serving the very bytes agngener answered, as static files (the legacy redirect against
# nginx's `return 302` with the same Location), in one run. A benchmark that cannot flatter:
#
# - each cell (route, N, connections) runs as interleaved rounds: agngener, nginx with
#   sendfile on, nginx with sendfile off, one after the other, the order turned each round;
#   each server's figure is the median of its rounds;
# - wrk runs with 4 threads and with max(2, N) threads (the same at N = 4);
# - so every cell has four variants (wrk threads x sendfile), and the script prints, per
#   cell, the lowest ratio and its variant, then names the variant lowest over the run
#   (geometric mean of its ratios) and prints its table, the one to report;
# - the servers run on the first N cores this process may use, wrk on the last ones, chosen
#   from the affinity list (no fixed core numbers).
#
#   bench/compare_nginx.sh                      # uses build/agngener and build/make_demo_site
#   QUICK=1 bench/compare_nginx.sh              # a sanity run: N=2, 32 connections, 1 round of 1s
#   THREAD_COUNTS="2" CONNECTIONS="32" DURATION=5s ROUNDS=5 ROUTES="erp_xbap error" bench/compare_nginx.sh
#
# Settings (environment):
#   BUILD          folder holding agngener and make_demo_site (default build)
#   THREAD_COUNTS  serving threads / nginx workers to try (default "1 2 4")
#   CONNECTIONS    wrk -c values (default "32 256")
#   DURATION       wrk -d of each round (default 2s)
#   ROUNDS         interleaved rounds per cell (default 3)
#   ROUTES         subset of: erp_xbap erp_activex hr_xbap hr_activex legacy error
#   NGINX          the nginx program (default nginx from PATH, or /usr/sbin/nginx)
#   QUICK=1        THREAD_COUNTS=2 CONNECTIONS=32 DURATION=1s ROUNDS=1 unless set
# Prints one row per cell and variant, then the lowest. Each round's figures go to
# $OUT/rounds.tsv and wrk's full reports to $OUT/wrk.log (OUT defaults to a fresh folder
# under /tmp, kept for inspection).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build}
program=$build/agngener
make_site=$build/make_demo_site
if [[ ${QUICK:-0} == 1 ]]; then
  : "${THREAD_COUNTS:=2}" "${CONNECTIONS:=32}" "${DURATION:=1s}" "${ROUNDS:=1}"
fi
thread_counts=${THREAD_COUNTS:-1 2 4}
connection_counts=${CONNECTIONS:-32 256}
duration=${DURATION:-2s}
rounds=${ROUNDS:-3}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
out=${OUT:-$(mktemp -d /tmp/agn_compare_XXXXXX)}
mount=/ardenocgi/AGnGener.dll

# free_port, cores, cpus_for, wrk_cpus_for, run_wrk, rss_kib, cpu_ticks, start_serve,
# capture_pages, start_plain_nginx, check_same_bytes, the routes
source "$repo/bench/lib.sh"
bench_prepare compare_nginx wrk curl taskset python3 "$nginx"
select_routes "${ROUTES:-erp_xbap erp_activex hr_xbap hr_activex legacy error}"

wrk_variants() {  # serving threads -> the wrk thread counts to run: 4 and max(2, N)
  local n=$(($1 > 2 ? $1 : 2))
  if ((n == 4)); then echo 4; else echo "4 $n"; fi
}
for threads in $thread_counts; do
  for w in $(wrk_variants "$threads"); do
    if ((threads + w > ${#cores[@]})); then
      echo "compare_nginx: $threads serving threads and $w wrk threads need $((threads + w)) cores;" \
        "this process may use ${#cores[@]}" >&2
      exit 1
    fi
  done
done

start_agngener() {  # threads -> sets agn_base, agn_pid
  start_serve compare_nginx "$1" http --listen 127.0.0.1:0
}

start_nginx() {  # workers sendfile(on|off) -> sets nginx_base, nginx_pid
  start_plain_nginx compare_nginx "$1" "$2"
}

# One line per round: route threads connections wrk_threads server round rps p99_ms errors rss_kib
# cpu_us (the server's CPU time, its processes and threads, per request answered)
results=$out/rounds.tsv
: >"$results"
servers=(agngener sendfile_on sendfile_off)
echo "compare_nginx: servers on the first N of these cores, wrk on the last: $(core_list 0 ${#cores[@]});" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg); $rounds round(s) of $duration"
for threads in $thread_counts; do
  pids=()
  start_agngener "$threads"
  capture_pages compare_nginx '[23]0[02]'
  declare -A base=([agngener]=$agn_base) pid_of=([agngener]=$agn_pid)
  for sf in on off; do
    start_nginx "$threads" "$sf"
    check_same_bytes compare_nginx
    base[sendfile_$sf]=$nginx_base
    pid_of[sendfile_$sf]=$nginx_pid
  done
  for r in "${routes[@]}"; do
    name=${r%%|*}
    url_path=$mount${r#*|}
    for c in $connection_counts; do
      for w in $(wrk_variants "$threads"); do
        for ((round = 0; round < rounds; ++round)); do
          # The three servers in turn, starting one further each round.
          for ((k = 0; k < 3; ++k)); do
            server=${servers[(round + k) % 3]}
            rss=-
            if [[ $server == agngener ]]; then
              # Resident memory sampled halfway through the run, while c connections are open.
              (sleep "$(awk -v d="${duration%s}" 'BEGIN { print d / 2 }')"
               rss_kib "$agn_pid" >"$out/rss") &
              sampler=$!
            fi
            before=$(cpu_ticks "${pid_of[$server]}")
            figures=$(run_wrk "${base[$server]}$url_path" "$c" "$w")
            rps=$(field rps "$figures") p99=$(field p99_ms "$figures") errors=$(field errors "$figures")
            cpu_us=$(awk -v t="$(($(cpu_ticks "${pid_of[$server]}") - before))" \
              -v hz="$ticks_per_second" -v rps="$rps" -v d="${duration%s}" \
              'BEGIN { printf "%.2f", (rps > 0 ? t / hz * 1e6 / (rps * d) : 0) }')
            if [[ $server == agngener ]]; then
              wait "$sampler"
              rss=$(cat "$out/rss")
            fi
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$threads" "$c" "$w" \
              "$server" "$round" "$rps" "$p99" "$errors" "$rss" "$cpu_us" >>"$results"
          done
        done
      done
    done
  done
  stop_started
  unset base pid_of
done

# Medians per server, ratios per variant, the lowest per cell and over the run.
python3 - "$results" <<'PY'
import math, statistics, sys
from collections import defaultdict

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
runs = defaultdict(list)  # (route, N, c, w, server) -> [(rps, p99, errors, rss, cpu_us)]
for route, n, c, w, server, _, rps, p99, errors, rss, cpu in rows:
    runs[(route, int(n), int(c), int(w), server)].append(
        (float(rps), float(p99), int(errors), None if rss == "-" else int(rss), float(cpu)))

def median(key, i):
    return statistics.median(v[i] for v in runs[key])

cells = sorted({(r, n, c) for r, n, c, _, _ in runs}, key=lambda k: (k[1], k[2]))
order = []  # routes in the order run
for r, *_ in runs:
    if r not in order: order.append(r)
cells.sort(key=lambda k: (order.index(k[0]), k[1], k[2]))
variants = ["wrk4/sendfile_on", "wrk4/sendfile_off", "wrkN/sendfile_on", "wrkN/sendfile_off"]

def wrk_threads(variant, n):
    return 4 if variant.startswith("wrk4") else max(2, n)

ratio = {}  # (cell, variant) -> (ratio, agn_rps, ngx_rps, agn_p99, ngx_p99, errors, rss)
for cell in cells:
    route, n, c = cell
    for v in variants:
        w = wrk_threads(v, n)
        a, x = (route, n, c, w, "agngener"), (route, n, c, w, v.split("/")[1])
        if a not in runs or x not in runs: continue
        rss = [s[3] for s in runs[a] if s[3] is not None]
        ratio[(cell, v)] = (median(a, 0) / median(x, 0), median(a, 0), median(x, 0),
                            median(a, 1), median(x, 1),
                            sum(s[2] for s in runs[a]), sum(s[2] for s in runs[x]),
                            max(rss) if rss else 0)

print(f"{'route':<12} {'thr':>3} {'conns':>5} {'wrk':>3} {'nginx':<12} {'agn_rps':>9} "
      f"{'nginx_rps':>9} {'ratio':>5} {'agn_p99ms':>9} {'ngx_p99ms':>9} {'errors':>9} {'rss_kib':>8}")
for cell in cells:
    shown = set()  # at N = 4 both wrk variants are the same runs: each shown once
    for v in variants:
        if (cell, v) not in ratio: continue
        if (wrk_threads(v, cell[1]), v.split("/")[1]) in shown: continue
        shown.add((wrk_threads(v, cell[1]), v.split("/")[1]))
        q, a, x, ap, xp, ae, xe, rss = ratio[(cell, v)]
        print(f"{cell[0]:<12} {cell[1]:>3} {cell[2]:>5} {wrk_threads(v, cell[1]):>3} "
              f"{v.split('/')[1]:<12} {a:>9.0f} {x:>9.0f} {q:>5.2f} {ap:>9.3f} {xp:>9.3f} "
              f"{ae:>4}/{xe:<4} {rss:>8}")

print("\nLowest ratio per cell (agngener's median over nginx's, of the variants):")
for cell in cells:
    got = [(ratio[(cell, v)][0], v) for v in variants if (cell, v) in ratio]
    q, v = min(got)
    print(f"  {cell[0]:<12} N={cell[1]} c={cell[2]:<4} {q:.2f}  ({v})")

print("\nEach variant over the run (geometric mean of its ratios):")
means = {}
for v in variants:
    qs = [ratio[(cell, v)][0] for cell in cells if (cell, v) in ratio]
    means[v] = math.exp(sum(map(math.log, qs)) / len(qs))
    print(f"  {v:<18} {means[v]:.3f} over {len(qs)} cells")
lowest = min(means, key=means.get)
print(f"The lowest variant: {lowest}. Its ratios:")
cols = sorted({(n, c) for _, n, c in cells})
print("| route | " + " | ".join(f"{n} thr c{c}" for n, c in cols) + " |")
print("|---|" + "---|" * len(cols))
for route in order:
    row = []
    for n, c in cols:
        got = ratio.get(((route, n, c), lowest))
        row.append(f"{got[0]:.2f}" if got else "-")
    print(f"| {route} | " + " | ".join(row) + " |")

# CPU time per request, which the machine's other loads move far less than the rates: a server
# that loses its core for a while answers fewer requests, but each costs it what it costs.
print(f"\nCPU time per request in the lowest variant, nginx's over agngener's "
      f"(agngener's and nginx's microseconds, medians of the rounds):")
print("| route | " + " | ".join(f"{n} thr c{c}" for n, c in cols) + " |")
print("|---|" + "---|" * len(cols))
cpu_ratios = []
for route in order:
    row = []
    for n, c in cols:
        w = wrk_threads(lowest, n)
        a, x = (route, n, c, w, "agngener"), (route, n, c, w, lowest.split("/")[1])
        if a not in runs or x not in runs or median(a, 4) <= 0:
            row.append("-")
            continue
        q = median(x, 4) / median(a, 4)
        cpu_ratios.append(q)
        row.append(f"{q:.2f} ({median(a, 4):.1f} / {median(x, 4):.1f})")
    print(f"| {route} | " + " | ".join(row) + " |")
if cpu_ratios:
    print(f"Geometric mean of the CPU ratios: "
          f"{math.exp(sum(map(math.log, cpu_ratios)) / len(cpu_ratios)):.3f}")
PY
echo "compare_nginx: rounds in $results, wrk reports in $out/wrk.log; RSS is VmRSS at mid-run;" \
  "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
