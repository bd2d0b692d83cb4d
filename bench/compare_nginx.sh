#!/usr/bin/env bash
# Every launch route of `agngener serve --threads N` side by side with nginx (N workers)
# serving the very bytes agngener answered, as static files (the legacy redirect against
# nginx's `return 302` with the same Location), in one run: requests/s, ratio, p99 and errors
# from wrk --latency, and agngener's resident memory while 256 connections are open.
#
#   bench/compare_nginx.sh                      # uses build/agngener and build/make_demo_site
#   THREAD_COUNTS="2" CONNECTIONS="32" DURATION=5s ROUTES="erp_xbap error" bench/compare_nginx.sh
#
# Settings (environment):
#   BUILD          folder holding agngener and make_demo_site (default build)
#   THREAD_COUNTS  serving threads / nginx workers to try (default "1 2 4")
#   CONNECTIONS    wrk -c values (default "32 256")
#   DURATION       wrk -d of each run (default 3s)
#   ROUTES         subset of: erp_xbap erp_activex hr_xbap hr_activex legacy error
#   SERVER_CPUS    first core the servers are pinned to, N cores from there (default 0)
#   WRK_CPUS       cores wrk is pinned to (default 8-11), WRK_THREADS its threads (default 4)
#   NGINX          the nginx program (default nginx from PATH, or /usr/sbin/nginx)
# Prints one row per route, thread count and connection count; wrk's full reports go to
# $OUT/wrk.log (OUT defaults to a fresh folder under /tmp, kept for inspection).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build}
program=$build/agngener
make_site=$build/make_demo_site
thread_counts=${THREAD_COUNTS:-1 2 4}
connection_counts=${CONNECTIONS:-32 256}
duration=${DURATION:-3s}
server_cpu0=${SERVER_CPUS:-0}
wrk_cpus=${WRK_CPUS:-8-11}
wrk_threads=${WRK_THREADS:-4}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
out=${OUT:-$(mktemp -d /tmp/agn_compare_XXXXXX)}
mount=/ardenocgi/AGnGener.dll

for tool in "$program" "$make_site"; do
  [[ -x $tool ]] || { echo "compare_nginx: no $tool (build it, or set BUILD)" >&2; exit 1; }
done
for tool in wrk curl taskset "$nginx"; do
  command -v "$tool" >/dev/null || { echo "compare_nginx: $tool is not installed" >&2; exit 1; }
done

# name|path and query (the demo site's samples)
all_routes=(
  "erp_xbap|/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01&A%D1O=2026&S=abc"
  "erp_activex|/Opcion1?Contabilidad&0B6E2C51-7A3D-4F89-B1C2-3D4E5F607182&/ardeno/bin/Contab.ocx&Contabilidad+General&EMP=01"
  "hr_xbap|/Opcion4?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina+Mensual&EMP=01&P=abc"
  "hr_activex|/Opcion2?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina+Mensual&EMP=01&P=abc"
  "legacy|/Opcion?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina+Mensual.&EMP%3D01"
  "error|/Otra?x=1"
)
wanted=${ROUTES:-erp_xbap erp_activex hr_xbap hr_activex legacy error}
routes=()
for r in "${all_routes[@]}"; do
  [[ " $wanted " == *" ${r%%|*} "* ]] && routes+=("$r")
done

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# nginx's workers drop to an unprivileged user: they must be able to read the pages.
mkdir -p "$out"
chmod 755 "$out"
"$make_site" "$out/site" >/dev/null
# Files just written are read afresh until they have settled (2 s); measure a settled site.
sleep 3
: >"$out/wrk.log"

# A free loopback port, asked of the system at run time.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

cpus_for() { echo "$server_cpu0-$((server_cpu0 + $1 - 1))"; }

start_agngener() {  # threads -> sets agn_base, agn_pid
  local log=$out/agngener.$1.out
  taskset -c "$(cpus_for "$1")" "$program" serve --listen 127.0.0.1:0 --threads "$1" \
    --max-connections 4096 --drive C="$out/site/c" --drive D="$out/site/d" >"$log" 2>&1 &
  agn_pid=$!
  pids+=("$agn_pid")
  agn_base=
  for _ in $(seq 100); do
    agn_base=$(sed -n 's/^agngener: serving \(http:[^ ]*\) .*/\1/p' "$log")
    [[ -n $agn_base ]] && return 0
    kill -0 "$agn_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "compare_nginx: agngener did not start:" >&2
  cat "$log" >&2
  exit 1
}

# The bytes agngener answers for each route become nginx's static files (or its redirect).
capture_pages() {
  mkdir -p "$out/static"
  local r name path
  for r in "${routes[@]}"; do
    name=${r%%|*}
    path=${r#*|}
    curl -s -D "$out/static/$name.head" -o "$out/static/$name.html" "$agn_base$mount$path"
    if ! grep -q '^HTTP/1.1 [23]0[02]' "$out/static/$name.head"; then
      echo "compare_nginx: $name answered $(head -1 "$out/static/$name.head")" >&2
      exit 1
    fi
  done
}

nginx_locations() {
  local r name path route location
  for r in "${routes[@]}"; do
    name=${r%%|*}
    path=${r#*|}
    route=$mount${path%%\?*}
    location=$(sed -n 's/^Location: \(.*\)\r$/\1/p' "$out/static/$name.head")
    if [[ -n $location ]]; then
      printf '    location = %s { return 302 "%s"; }\n' "$route" "$location"
    else
      printf '    location = %s { alias %s/static/%s.html; }\n' "$route" "$out" "$name"
    fi
  done
}

start_nginx() {  # workers -> sets nginx_base
  local port prefix=$out/nginx.$1
  port=$(free_port)
  mkdir -p "$prefix/logs"
  cat >"$prefix/nginx.conf" <<EOF
worker_processes $1;
daemon off;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  types { }
  default_type "text/html; charset=windows-1252";
  sendfile on;
  absolute_redirect off;
  keepalive_requests 1000000;
  client_body_temp_path $prefix/tmp;
  proxy_temp_path $prefix/tmp;
  fastcgi_temp_path $prefix/tmp;
  uwsgi_temp_path $prefix/tmp;
  scgi_temp_path $prefix/tmp;
  server {
    listen 127.0.0.1:$port reuseport;
$(nginx_locations)
  }
}
EOF
  taskset -c "$(cpus_for "$1")" "$nginx" -p "$prefix" -c "$prefix/nginx.conf" \
    2>"$prefix/logs/stderr" &
  pids+=("$!")
  nginx_base=http://127.0.0.1:$port
  for _ in $(seq 100); do
    curl -s -o /dev/null "$nginx_base/" && return 0
    sleep 0.05
  done
  echo "compare_nginx: nginx did not start:" >&2
  cat "$prefix/logs/stderr" "$prefix/logs/error.log" >&2
  exit 1
}

# Both servers give the same body for every route (the redirect: the same Location).
check_same_bytes() {
  local r name path
  for r in "${routes[@]}"; do
    name=${r%%|*}
    path=${r#*|}
    curl -s -D "$out/check.head" -o "$out/check.html" "$nginx_base$mount$path"
    if grep -qi '^Location:' "$out/static/$name.head"; then
      diff <(grep -i '^Location:' "$out/static/$name.head") \
        <(grep -i '^Location:' "$out/check.head") >/dev/null ||
        { echo "compare_nginx: $name: nginx redirects elsewhere" >&2; exit 1; }
    else
      cmp -s "$out/check.html" "$out/static/$name.html" ||
        { echo "compare_nginx: $name: nginx serves other bytes" >&2; exit 1; }
    fi
  done
}

# wrk's figures: requests/s, p99 in ms, errors (socket errors plus non-2xx/3xx answers).
run_wrk() {  # url connections -> "rps p99_ms errors"
  local report
  report=$(taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$2" -d"$duration" --latency "$1")
  printf '## %s -c%s\n%s\n\n' "$1" "$2" "$report" >>"$out/wrk.log"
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

printf '%-12s %3s %5s %10s %10s %6s %9s %9s %7s %8s\n' route thr conns agn_rps nginx_rps ratio \
  agn_p99ms ngx_p99ms errors rss_kib
for threads in $thread_counts; do
  pids=()
  start_agngener "$threads"
  capture_pages
  start_nginx "$threads"
  check_same_bytes
  for r in "${routes[@]}"; do
    name=${r%%|*}
    url_path=$mount${r#*|}
    for c in $connection_counts; do
      # Resident memory sampled halfway through agngener's run, while c connections are open.
      rss_file=$out/rss
      (sleep "$(awk -v d="${duration%s}" 'BEGIN { print d / 2 }')"; rss_kib "$agn_pid" >"$rss_file") &
      sampler=$!
      read -r a_rps a_p99 a_err <<<"$(run_wrk "$agn_base$url_path" "$c")"
      wait "$sampler"
      rss=$(cat "$rss_file")
      read -r n_rps n_p99 n_err <<<"$(run_wrk "$nginx_base$url_path" "$c")"
      printf '%-12s %3s %5s %10.0f %10.0f %6.2f %9.3f %9.3f %3d/%-3d %8s\n' "$name" "$threads" "$c" \
        "$a_rps" "$n_rps" "$(awk -v a="$a_rps" -v n="$n_rps" 'BEGIN { print a / n }')" \
        "$a_p99" "$n_p99" "$a_err" "$n_err" "$rss"
    done
  done
  cleanup
done
echo "compare_nginx: wrk reports in $out/wrk.log; peak RSS figures are VmRSS at mid-run"
