#!/usr/bin/env bash
# The CPU time that `agngener serve --threads 1` and nginx (one worker, `sendfile off`, the
# very bytes agngener answered as static files, `return 302` for the redirect) spend per
# request, in user space and in the kernel apart. Both servers run on the first core this
# process may use, one loaded at a time, wrk with 4 threads on the last four; the runs of the
# two servers alternate, the order turned each round, and each figure is the median of its
# rounds. A server's time is read from /proc (all its threads; nginx's worker) around each run.
#
# What a ratio of requests/s cannot say, this does: how much of a request is the kernel's
# (the same two socket calls for both servers, plus one for a route that looks at files) and
# how much is each server's own work. CPU time per request moves much less with the machine's
# other loads than requests/s do.
#
#   bench/cost_per_request.sh                        # uses build/agngener, build/make_demo_site
#   ROUNDS=5 ROUTES="legacy error" bench/cost_per_request.sh
#
# Settings (environment):
#   BUILD        folder holding agngener and make_demo_site (default build)
#   CONNECTIONS  wrk -c (default 32)
#   DURATION     wrk -d of each run (default 3s)
#   ROUNDS       runs of each server per route (default 3)
#   ROUTES       subset of: erp_xbap erp_activex hr_xbap hr_activex legacy error
#   NGINX        the nginx program (default nginx from PATH, or /usr/sbin/nginx)
# Prints, per route and server, the median user, system and total µs per request and, per
# route, nginx's total over agngener's (above 1.0: agngener spends less). Every run's
# figures stay in $OUT/runs.tsv (default a fresh folder under /tmp).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build}
program=$build/agngener
make_site=$build/make_demo_site
connections=${CONNECTIONS:-32}
duration=${DURATION:-3s}
rounds=${ROUNDS:-3}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
out=${OUT:-$(mktemp -d /tmp/agn_cost_XXXXXX)}
mount=/ardenocgi/AGnGener.dll

# user_system_ticks, start_serve, capture_pages, start_plain_nginx, check_same_bytes, the routes
source "$repo/bench/lib.sh"
bench_prepare cost_per_request wrk curl taskset "$nginx"
select_routes "${ROUTES:-erp_xbap erp_activex hr_xbap hr_activex legacy error}"
if ((${#cores[@]} < 5)); then
  echo "cost_per_request: one core for the servers and four for wrk are needed;" \
    "this process may use ${#cores[@]}" >&2
  exit 1
fi

pids=()
start_serve cost_per_request 1 http --listen 127.0.0.1:0
capture_pages cost_per_request '[23]0[02]'
start_plain_nginx cost_per_request 1 off
check_same_bytes cost_per_request
declare -A base=([agngener]=$agn_base [nginx]=$nginx_base)
declare -A pid=([agngener]=$agn_pid [nginx]=$nginx_pid)

# One run: SERVER URL -> "user_us system_us" per request.
cost_run() {
  local server=$1 url=$2 before after requests
  before=$(user_system_ticks "${pid[$server]}")
  requests=$(taskset -c "$(wrk_cpus_for 4)" wrk -t4 -c"$connections" -d"$duration" "$url" |
    awk '/requests in/ { print $1 }')
  after=$(user_system_ticks "${pid[$server]}")
  awk -v b="$before" -v a="$after" -v n="$requests" -v hz="$ticks_per_second" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%.3f %.3f\n", (y[1] - x[1]) / hz / n * 1e6, (y[2] - x[2]) / hz / n * 1e6 }'
}

echo "cost_per_request: wrk -t4 -c$connections -d$duration, $rounds rounds, one core;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'route\tserver\tround\tuser_us\tsystem_us\n' >"$out/runs.tsv"
servers=(agngener nginx)
for r in "${routes[@]}"; do
  name=${r%%|*}
  url_path=$mount${r#*|}
  for ((round = 0; round < rounds; ++round)); do
    for ((k = 0; k < 2; ++k)); do
      server=${servers[(k + round) % 2]}
      printf '%s\t%s\t%d\t%s\n' "$name" "$server" "$round" \
        "$(cost_run "$server" "${base[$server]}$url_path" | tr ' ' '\t')" >>"$out/runs.tsv"
    done
  done
done

echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg); every run in $out/runs.tsv"
python3 - "$out/runs.tsv" <<'EOF'
import csv, statistics, sys
runs = {}
order = []
for row in csv.DictReader(open(sys.argv[1]), delimiter="\t"):
    key = (row["route"], row["server"])
    if row["route"] not in order:
        order.append(row["route"])
    runs.setdefault(key, []).append((float(row["user_us"]), float(row["system_us"])))
print(f"{'route':<12} {'server':<9} {'user µs':>8} {'system µs':>10} {'total µs':>9}")
for route in order:
    total = {}
    for server in ("agngener", "nginx"):
        r = runs[(route, server)]
        user = statistics.median(u for u, _ in r)
        system = statistics.median(s for _, s in r)
        total[server] = statistics.median(u + s for u, s in r)
        print(f"{route:<12} {server:<9} {user:8.2f} {system:10.2f} {total[server]:9.2f}")
    print(f"{route:<12} nginx's total over agngener's: {total['nginx'] / total['agngener']:.2f}")
EOF
