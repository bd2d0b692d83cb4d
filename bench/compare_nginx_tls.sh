#!/usr/bin/env bash
# HTTPS: `agngener serve --threads N --tls-listen` side by side with nginx (N workers) serving
# the very bytes agngener answered as static files over TLS, with one certificate for both,
# in one run. Two modes per cell (route, N, connections):
#
# - keepalive: TLS 1.3, keep-alive, many requests per connection (the record path);
# - handshake: every request on a new connection (wrk with a Lua script that sends
#   "Connection: close"; wrk keeps no session, so each connection is a full handshake).
#
# Each cell runs as interleaved rounds, agngener and nginx in turn, the order turned each
# round; each server's figure is the median of its rounds. Both servers take the same
# policy: TLS 1.2 and 1.3, the server's cipher order with the same TLS 1.2 list, no session
# tickets, a session cache of 20,000, the library's default groups (X25519 first). The
# servers run on the first N cores this process may use, wrk on the last ones. Besides the
# requests/s the script shows how busy each server's cores were (CPU time over wall time over
# N): a server at well under 100% was held back by the client, not by its own work.
#
#   bench/compare_nginx_tls.sh                  # uses build/agngener and build/make_demo_site
#   QUICK=1 bench/compare_nginx_tls.sh          # a sanity run: N=2, 32 connections, 1 round of 1s
#   THREAD_COUNTS="2" MODES=handshake KEY=rsa bench/compare_nginx_tls.sh
#
# Settings (environment):
#   BUILD          folder holding agngener and make_demo_site (default build)
#   THREAD_COUNTS  serving threads / nginx workers to try (default "1 2 4")
#   CONNECTIONS    wrk -c values (default "32 256")
#   DURATION       wrk -d of each round (default 2s)
#   ROUNDS         interleaved rounds per cell (default 3)
#   ROUTES         subset of: erp_xbap error (default both)
#   MODES          subset of: keepalive handshake (default both)
#   KEY            the certificate's key: ec (P-256, default) or rsa (RSA 2048)
#   WRK_THREADS    wrk -t for keep-alive (default 4)
#   HS_WRK_THREADS wrk -t for handshakes (default: 3N, at least 4, as many cores as are left):
#                  a client's handshake costs about what a server's does
#   NGINX          the nginx program (default nginx from PATH, or /usr/sbin/nginx)
#   QUICK=1        THREAD_COUNTS=2 CONNECTIONS=32 DURATION=1s ROUNDS=1 unless set
# Each round's figures go to $OUT/rounds.tsv and wrk's reports to $OUT/wrk.log (OUT defaults
# to a fresh folder under /tmp, kept for inspection).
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
modes=${MODES:-keepalive handshake}
key_kind=${KEY:-ec}
wrk_threads=${WRK_THREADS:-4}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
out=${OUT:-$(mktemp -d /tmp/agn_compare_tls_XXXXXX)}
mount=/ardenocgi/AGnGener.dll

# free_port, cores, cpus_for, wrk_cpus_for, run_wrk, rss_kib, cpu_ticks, start_serve,
# capture_pages, nginx_conf_head, nginx_locations, check_same_bytes, the routes
source "$repo/bench/lib.sh"
bench_prepare compare_nginx_tls wrk curl openssl taskset python3 "$nginx"
select_routes "${ROUTES:-erp_xbap error}"

# One certificate and key for both servers.
case $key_kind in
  ec) key_options=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
  rsa) key_options=(-newkey rsa:2048) ;;
  *) echo "compare_nginx_tls: KEY is ec or rsa" >&2; exit 1 ;;
esac
openssl req -x509 "${key_options[@]}" -nodes -days 2 -subj /CN=localhost \
  -keyout "$out/tls.key" -out "$out/tls.crt" 2>/dev/null

# Every request on a new connection: the answer closes it, wrk opens the next.
cat >"$out/close.lua" <<'EOF'
wrk.headers["Connection"] = "close"
EOF

hs_threads_for() {  # serving threads -> wrk threads for handshakes
  local n=$((3 * $1 > 4 ? 3 * $1 : 4)) left=$((${#cores[@]} - $1))
  echo "${HS_WRK_THREADS:-$((n < left ? n : left))}"
}
threads_for() {  # mode serving_threads -> wrk threads
  if [[ $1 == handshake ]]; then hs_threads_for "$2"; else echo "$wrk_threads"; fi
}
for threads in $thread_counts; do
  for mode in $modes; do
    w=$(threads_for "$mode" "$threads")
    if ((threads + w > ${#cores[@]})); then
      echo "compare_nginx_tls: $threads serving threads and $w wrk threads need" \
        "$((threads + w)) cores; this process may use ${#cores[@]}" >&2
      exit 1
    fi
  done
done

start_agngener() {  # threads -> sets agn_base, agn_pid
  start_serve compare_nginx_tls "$1" https --tls-listen 127.0.0.1:0 \
    --tls-cert "$out/tls.crt" --tls-key "$out/tls.key"
}

start_nginx() {  # workers -> sets nginx_base, nginx_pid
  local port prefix=$out/nginx.$1
  port=$(free_port)
  mkdir -p "$prefix/logs"
  : >"$prefix/logs/stderr"
  cat >"$prefix/nginx.conf" <<EOF
$(nginx_conf_head "$prefix" "$1")
  ssl_certificate $out/tls.crt;
  ssl_certificate_key $out/tls.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;
  ssl_session_tickets off;
  ssl_session_cache builtin:20000;
  server {
    listen 127.0.0.1:$port ssl reuseport;
$(nginx_locations)
  }
}
EOF
  launch_nginx compare_nginx_tls "$prefix" "$1" "https://127.0.0.1:$port"
}

# Both servers give the same bytes, over TLS 1.3.
check_same_tls_bytes() {
  check_same_bytes compare_nginx_tls -k --tlsv1.3
  for base in "$agn_base" "$nginx_base"; do
    openssl s_client -connect "${base#https://}" -brief </dev/null 2>&1 |
      grep -q 'Protocol version: TLSv1.3' ||
      { echo "compare_nginx_tls: $base does not speak TLS 1.3" >&2; exit 1; }
  done
}


# One line per round: route mode threads connections wrk_threads server round rps p99_ms
# errors core_use_percent
results=$out/rounds.tsv
: >"$results"
servers=(agngener nginx)
echo "compare_nginx_tls: servers on the first N of these cores, wrk on the last:" \
  "$(core_list 0 ${#cores[@]}); key $key_kind; load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "$rounds round(s) of $duration"
for threads in $thread_counts; do
  pids=()
  start_agngener "$threads"
  capture_pages compare_nginx_tls 200 -k
  start_nginx "$threads"
  check_same_tls_bytes
  declare -A base=([agngener]=$agn_base [nginx]=$nginx_base)
  declare -A pid_of=([agngener]=$agn_pid [nginx]=$nginx_pid)
  for mode in $modes; do
    w=$(threads_for "$mode" "$threads")
    script=()
    [[ $mode == handshake ]] && script=(-s "$out/close.lua")
    for r in "${routes[@]}"; do
      name=${r%%|*}
      url_path=$mount${r#*|}
      for c in $connection_counts; do
        for ((round = 0; round < rounds; ++round)); do
          for ((k = 0; k < 2; ++k)); do
            server=${servers[(round + k) % 2]}
            before=$(cpu_ticks "${pid_of[$server]}")
            start_ns=$(date +%s%N)
            figures=$(run_wrk "${base[$server]}$url_path" "$c" "$w" "${script[@]}")
            rps=$(field rps "$figures") p99=$(field p99_ms "$figures") errors=$(field errors "$figures")
            use=$(awk -v t="$(($(cpu_ticks "${pid_of[$server]}") - before))" -v hz="$ticks_per_second" \
              -v ns="$(($(date +%s%N) - start_ns))" -v n="$threads" \
              'BEGIN { printf "%.0f", 100 * t / hz / (ns / 1e9) / n }')
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$mode" "$threads" "$c" \
              "$w" "$server" "$round" "$rps" "$p99" "$errors" "$use" >>"$results"
          done
        done
      done
    done
  done
  stop_started
  unset base pid_of
done

python3 - "$results" <<'PY'
import math, statistics, sys
from collections import defaultdict

rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
runs = defaultdict(list)  # (mode, route, N, c, server) -> [(rps, p99, errors, use)]
order, wrk = [], {}
for route, mode, n, c, w, server, _, rps, p99, errors, use in rows:
    cell = (mode, route, int(n), int(c))
    if cell not in order: order.append(cell)
    wrk[cell] = w
    runs[cell + (server,)].append((float(rps), float(p99), int(errors), int(use)))

def med(key, i):
    return statistics.median(v[i] for v in runs[key])

print(f"{'mode':<9} {'route':<9} {'thr':>3} {'conns':>5} {'wrk':>3} {'agn_rps':>9} "
      f"{'nginx_rps':>9} {'ratio':>5} {'agn_p99ms':>9} {'ngx_p99ms':>9} {'errors':>9} "
      f"{'agn_cpu%':>8} {'ngx_cpu%':>8}")
ratios = defaultdict(list)
for cell in order:
    a, x = cell + ("agngener",), cell + ("nginx",)
    if a not in runs or x not in runs: continue
    q = med(a, 0) / med(x, 0)
    ratios[cell[0]].append((q, cell))
    errs = f"{sum(v[2] for v in runs[a]):>4}/{sum(v[2] for v in runs[x]):<4}"
    print(f"{cell[0]:<9} {cell[1]:<9} {cell[2]:>3} {cell[3]:>5} {wrk[cell]:>3} {med(a, 0):>9.0f} "
          f"{med(x, 0):>9.0f} {q:>5.2f} {med(a, 1):>9.3f} {med(x, 1):>9.3f} {errs} "
          f"{med(a, 3):>8.0f} {med(x, 3):>8.0f}")
print()
for mode, got in ratios.items():
    gm = math.exp(sum(math.log(q) for q, _ in got) / len(got))
    q, cell = min(got)
    print(f"{mode}: geometric mean of the ratios {gm:.3f} over {len(got)} cells; lowest {q:.2f}"
          f" ({cell[1]} N={cell[2]} c={cell[3]})")
PY
echo "compare_nginx_tls: rounds in $results, wrk reports in $out/wrk.log; cpu% is the server's" \
  "CPU time over the round's wall time over N; load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
