#!/usr/bin/env bash
# The C library calls that `agngener serve --threads 1` and nginx (one worker, `sendfile
# off`, the very bytes agngener answered as static files, `return 302` for the redirect) make
# per request, under wrk with 4 threads. A preload library (bench/call_counter.c, built here
# with cc) counts the socket calls, epoll_wait and epoll_ctl, open, pread and close, and how
# many of them found nothing to do (EAGAIN, or an epoll_wait without an event). The servers
# run one after the other on the first core this process may use, wrk on the last four.
# Unlike requests/s, these counts hardly move with the machine's other loads.
#
#   bench/calls_per_request.sh                  # uses build/agngener and build/make_demo_site
#   CONNECTIONS=256 ROUTES="legacy error" bench/calls_per_request.sh
#
# Settings (environment):
#   BUILD        folder holding agngener and make_demo_site (default build)
#   CONNECTIONS  wrk -c values (default "32 256")
#   DURATION     wrk -d of each run (default 3s)
#   ROUTES       subset of: erp_xbap erp_activex hr_xbap hr_activex legacy error
#   NGINX        the nginx program (default nginx from PATH, or /usr/sbin/nginx)
#   CC           the C compiler for the preload library (default cc)
# Prints, per route, connection count and server, each call's count per request and, after
# a slash, how many of those found nothing. The counts of every run stay in $OUT (default a
# fresh folder under /tmp).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build}
program=$build/agngener
make_site=$build/make_demo_site
connection_counts=${CONNECTIONS:-32 256}
duration=${DURATION:-3s}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
out=${OUT:-$(mktemp -d /tmp/agn_calls_XXXXXX)}
mount=/ardenocgi/AGnGener.dll

source "$repo/bench/lib.sh"
bench_prepare calls_per_request wrk curl taskset "${CC:-cc}" "$nginx"
select_routes "${ROUTES:-erp_xbap erp_activex hr_xbap hr_activex legacy error}"
if ((${#cores[@]} < 5)); then
  echo "calls_per_request: one core for the servers and four for wrk are needed;" \
    "this process may use ${#cores[@]}" >&2
  exit 1
fi

counter=$out/libcall_counter.so
"${CC:-cc}" -O2 -Wall -Wextra -shared -fPIC -o "$counter" "$repo/bench/call_counter.c" -ldl
# nginx's worker writes its counts as the unprivileged user it runs as.
mkdir -p "$out/counts"
chmod 1777 "$out/counts"
export CALL_COUNTER_DIR=$out/counts

# One run: SERVER URL CONNECTIONS -> the counts per request of the process that served it.
# The server is started for the run alone, so that its counts are of this run's requests.
count_run() {
  local server=$1 url=$2 c=$3 requests serving
  rm -f "$out"/counts/calls.*
  pids=()
  if [[ $server == agngener ]]; then
    server_preload=$counter start_serve calls_per_request 1 http --listen 127.0.0.1:0
    base=$agn_base
  else
    server_preload=$counter start_plain_nginx calls_per_request 1 off
    base=$nginx_base
  fi
  requests=$(taskset -c "$(wrk_cpus_for 4)" wrk -t4 -c"$c" -d"$duration" "$base$url" |
    awk '/requests in/ { print $1 }')
  stop_started
  # nginx's master counts too: the serving process is the one with the most calls.
  serving=$(for f in "$out"/counts/calls.*; do
    awk '{ n += $2 } END { print n + 0, FILENAME }' "$f"
  done | sort -n | tail -1 | cut -d' ' -f2)
  # Calls of start-up and stop alone (fewer than one in two hundred requests) are left out.
  awk -v n="$requests" '$2 / n >= 0.005 { printf " %s %.2f/%.2f", $1, $2 / n, $3 / n }' "$serving"
}

# The pages to serve as nginx's static files, from a serve started for that alone, and a
# check that nginx gives the same bytes.
pids=()
start_serve calls_per_request 1 http --listen 127.0.0.1:0
capture_pages calls_per_request '[23]0[02]'
start_plain_nginx calls_per_request 1 off
check_same_bytes calls_per_request
stop_started

echo "calls_per_request: per request, calls/of them found nothing; wrk -t4 -d$duration;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for r in "${routes[@]}"; do
  name=${r%%|*}
  path=${r#*|}
  for c in $connection_counts; do
    for server in agngener nginx; do
      printf '%-12s c%-4s %-8s%s\n' "$name" "$c" "$server" "$(count_run "$server" "$mount$path" "$c")"
    done
  done
done
