#!/usr/bin/env bash
# Throughput of the ERP XBAP launch (/Opcion3 with a companion) through nginx + agngener
# fcgi, nginx -> agngener serve (plain HTTP, keep-alive upstream), Apache mod_proxy_fcgi ->
# agngener fcgi (enablereuse=on, as deploy/ has it) and agngener serve alone, one wrk run each
# on loopback, with the ratios to serve alone and what each way costs per request in CPU time
# (the agngener process and the front server's processes apart, from /proc).
# Usage: bench/frontends.sh [BUILD_DIR] (DURATION=10 CONNECTIONS=32 THREADS=2
#        HOST_THREADS=2 for serve's threads and nginx's workers, FCGI_THREADS=HOST_THREADS:
#        fcgi's threads serve whichever connection has a request, as serve's do; TARGET=PATH
#        for another request than the launch, e.g. the error route /ardenocgi/AGnGener.dll/Otra)
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$source/build}" && pwd)
# bench/lib.sh for the CPU ticks; tests/frontends/lib.sh (after it: its free_port and
# start_serve are the ones used here) for the deploy files filled in and the servers started.
. "$source/bench/lib.sh"
. "$source/tests/frontends/lib.sh"
duration=${DURATION:-10}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
host_threads=${HOST_THREADS:-2}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for tool in nginx apache2 wrk openssl; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done

"$build/make_demo_site" "$work/site" >/dev/null
config=$work/agngener.conf
printf 'drive = C=%s\ndrive = D=%s\n' "$work/site/c" "$work/site/d" >"$config"
target=${TARGET:-"/ardenocgi/AGnGener.dll/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01"}
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

front_workers() { pgrep -P "$1" | tr '\n' ' '; }

fcgi_threads=${FCGI_THREADS:-$host_threads}
start_fcgi fcgi --config "$config" --threads "$fcgi_threads"
fcgi_pid=${pids[-1]}
start_serve serve --config "$config" --threads "$host_threads" --max-connections-per-address 0
serve_pid=${pids[-1]}

user=$(worker_user)
mkdir -p "$work/nginx-fcgi" "$work/nginx-proxy"
fcgi_front=$(free_port)
fill_config "$source/deploy/nginx/fastcgi.conf" "$work/nginx-fcgi/nginx.conf" \
  PREFIX="$work/nginx-fcgi" USER="$user" LISTEN="127.0.0.1:$fcgi_front" FCGI="127.0.0.1:$fcgi_port"
proxy_front=$(free_port)
fill_config "$source/deploy/nginx/tls-proxy.conf" "$work/nginx-proxy/nginx.conf" \
  PREFIX="$work/nginx-proxy" USER="$user" LISTEN="127.0.0.1:$proxy_front" \
  TLS_LISTEN="127.0.0.1:$(free_port)" CERT="$work/cert.pem" KEY="$work/key.pem" \
  SERVE="127.0.0.1:$serve_port" SOURCE=127.0.0.1
for conf in nginx-fcgi nginx-proxy; do
  sed -i "s/^worker_processes .*/worker_processes $host_threads;/; s|^  access_log .*|  access_log off;|" \
    "$work/$conf/nginx.conf"
  start_nginx "$conf" "$work/$conf/nginx.conf"
done
nginx_fcgi_pid=${pids[-2]}
nginx_proxy_pid=${pids[-1]}
wait_port "$fcgi_front" && wait_port "$proxy_front" || fail "nginx did not start"
# Apache as deploy/ has it, less the access log (nginx's is off too).
sed '/^CustomLog /d' "$source/deploy/apache/proxy-fcgi.conf" >"$work/apache-fcgi.conf"
start_front apache apache-fcgi "$work/apache-fcgi.conf" LISTEN USER="$user" \
  FCGI="127.0.0.1:$fcgi_port"
apache_front=${front_ports[0]}
apache_pid=${pids[-1]}
sleep 0.3

# run NAME PORT AGNGENER_PID [FRONT_PID]: one wrk run; keeps requests/s and the CPU
# microseconds per request of agngener and of the front server's workers (those there after
# the run: Apache may start a child during it, whose time is all the run's).
declare -A rate cost front_cost
run() {
  local name=$1 port=$2 host=$3 front=${4:-}
  curl -sS -o /dev/null "http://127.0.0.1:$port$target"
  local before after front_before=0 front_after=0 requests workers=()
  [ -z "$front" ] || read -ra workers <<<"$(front_workers "$front")"
  before=$(total_ticks "$host")
  [ -z "$front" ] || front_before=$(total_ticks "${workers[@]}")
  wrk -t"$threads" -c"$connections" -d"${duration}s" "http://127.0.0.1:$port$target" >"$work/$name.wrk"
  after=$(total_ticks "$host")
  # A worker started during the run counts from nothing; one ended during it is lost.
  [ -z "$front" ] || front_after=$(total_ticks $(front_workers "$front"))
  grep -qE 'Socket errors|Non-2xx' "$work/$name.wrk" && fail "$name: $(grep -E 'Socket errors|Non-2xx' "$work/$name.wrk")"
  requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/$name.wrk")
  rate[$name]=$(sed -n 's/^Requests\/sec: *//p' "$work/$name.wrk")
  cost[$name]=$(awk -v t=$((after - before)) -v hz="$ticks_per_second" -v n="$requests" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
  front_cost[$name]=$(awk -v t=$((front_after - front_before)) -v hz="$ticks_per_second" \
    -v n="$requests" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
}
run serve "$serve_port" "$serve_pid"
run nginx-serve "$proxy_front" "$serve_pid" "$nginx_proxy_pid"
run nginx-fcgi "$fcgi_front" "$fcgi_pid" "$nginx_fcgi_pid"
run apache-fcgi "$apache_front" "$fcgi_pid" "$apache_pid"

echo "${TARGET:-ERP XBAP launch}, wrk -t$threads -c$connections -d${duration}s, serve $host_threads threads," \
  "fcgi $fcgi_threads threads, $host_threads nginx workers, Apache's default event MPM" \
  "(load average before: $load_before):"
for name in serve nginx-serve nginx-fcgi apache-fcgi; do
  awk -v n="$name" -v r="${rate[$name]}" -v base="${rate[serve]}" -v c="${cost[$name]}" \
    -v f="${front_cost[$name]}" -v sc="${cost[serve]}" 'BEGIN { printf "  %-12s %8.0f requests/s" \
      "  ratio %.3f  CPU per request: agngener %6.1f us (serve alone / this %.3f)," \
      " front server %6.1f us\n", n, r, r / base, c, sc / c, f }'
done
