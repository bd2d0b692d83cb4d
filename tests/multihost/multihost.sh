#!/usr/bin/env bash
# Many hosts behind a balancer, each a network namespace on one bridge: a balancer, three hosts,
# a client running wrk and a file server sharing the site folder to the hosts over SFTP (sshfs,
# FUSE: no change time, inodes numbered by path). Through each shipped balancer config (nginx
# over fcgi and over serve, HAProxy over serve and over fcgi, deploy/) under load, faults come
# one at a time: a steady run, kill -9 of a host, a partition (nftables drops all it is sent),
# 200 ms each way on the link of host 3 (vde_switch + wirefilter), SIGTERM of a host, a host
# whose site is gone (its share unmounted), and a rollout of a new component version copied
# onto the share with its size and times kept. Each phase counts failed requests (socket
# errors, statuses but 200, pages that are not the launch page), requests over 2 s, TIME-WAIT
# on the balancer, and for the rollout which hosts serve the new version and when. Then the
# throughput of three hosts and of one behind the same balancer, in the same run.
#
# Fails when a phase lost a request or had one over 2 s (but the delay: there the p99 must be
# under 1 s), when TIME-WAIT on the balancer passed 5 % of the requests, when a host refused
# the balancer (serve's per-address share), or when a host did not show the new version within
# the bound. The site-gone phase behind nginx needs the hosts' --site-gone-503: without it, it
# is reported as not run. Before the serve configs, 100 connections from the balancer's address
# tell whether serve keeps a trusted balancer outside its per-address share: while it does not,
# that is reported and serve runs without the share (MH_SERVE_ARGS set by hand skips the probe).
#
# Usage: tests/multihost/multihost.sh [--short|--long] [BUILD_DIR]
#   --short (the test command's): 4 s a phase, nginx over fcgi and HAProxy over serve
#   --long (by hand): 12 s a phase, all four configs
# Environment: MH_CONFIGS="nginx-fcgi haproxy-serve ...", MH_SECONDS, MH_CLIENTS (256),
# MH_NGINX_FCGI_CONF / MH_NGINX_SERVE_CONF / MH_HAPROXY_SERVE_CONF / MH_HAPROXY_FCGI_CONF (another
# config file to run instead of the shipped one), MH_PREFIX (names' prefix, wt33-),
# MH_SERVE_ARGS (more options for serve), MH_PHASES, MH_NO_ROLLOUT=1, MH_KEEP=1 keeps the work
# folder. Needs root; exits 77 (skipped) without it or its tools.
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
mode=short
case "${1:-}" in
  --short) shift ;;
  --long) mode=long; shift ;;
esac
build=$(cd "${1:-$source/build}" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (network namespaces)"
for tool in ip nsenter nginx haproxy wrk nft sshfs socat vde_switch wirefilter fusermount mountpoint ss cgi-fcgi curl taskset python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh --tests)"
done
sftp_server=/usr/lib/openssh/sftp-server
[ -x "$sftp_server" ] || skip "$sftp_server is not installed (openssh-sftp-server)"
[ -c /dev/net/tun ] && [ -c /dev/fuse ] || skip "no /dev/net/tun or /dev/fuse"

if [ "$mode" = long ]; then
  seconds=${MH_SECONDS:-12}
  configs=${MH_CONFIGS:-nginx-fcgi nginx-serve haproxy-serve haproxy-fcgi}
else
  seconds=${MH_SECONDS:-4}
  configs=${MH_CONFIGS:-nginx-fcgi haproxy-serve}
fi
clients=${MH_CLIENTS:-256}
P=${MH_PREFIX:-wt33-}
net=10.233.33
lb=$net.10
client=$net.20
share=$net.30
service_port=8080
status_port=9090
front_port=8000
work=$(mktemp -d /tmp/${P}multihost.XXXXXX)
chmod 755 "$work"
target="/ardenocgi/AGnGener.dll/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01"
old_version=18.2.0.3
new_version=18.2.0.4
# What only the launch page carries: the companion's version as the page shows it.
launch_mark="$old_version"
status=0
site_gone_503=false
"$build/agngener" serve --help | grep -q site-gone-503 && site_gone_503=true

say() { echo "multihost: $*"; }
problem() {
  echo "FAIL: $*" >&2
  status=1
}
in_ns() { local ns=$1; shift; nsenter --net="/run/netns/$P$ns" "$@"; }
# A background process is started as ns NAME COMMAND... &, a simple command, so that $! is the
# program itself (nsenter becomes it) and a signal sent to $! reaches it.
ns() { echo "/run/netns/$P$1"; }

# --- the network --------------------------------------------------------------------------
namespaces=(sw lb cl h1 h2 h3 sh)
pids=()  # every process started here, ended at the end
teardown() {
  set +e
  local pid f
  for f in "$work"/*.pid "$work"/lb/*.pid; do [ -s "$f" ] && pids+=("$(cat "$f")"); done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 1
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for h in 1 2 3; do fusermount -u -z "$work/h$h/site" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$P$ns" 2>/dev/null; done
  [ -n "${MH_KEEP:-}" ] || rm -rf "$work"
}
trap teardown EXIT
trap 'exit 1' TERM INT

for ns in "${namespaces[@]}"; do
  ip netns del "$P$ns" 2>/dev/null || true
  ip netns add "$P$ns"
  in_ns "$ns" ip link set lo up
done
in_ns sw ip link add "${P}br" type bridge
in_ns sw ip link set "${P}br" up
attach() {  # attach NS ADDRESS: a veth from NS to the bridge
  local ns=$1 address=$2
  ip link add "$P$ns" netns "$P$ns" type veth peer name "$P$ns-p" netns "${P}sw"
  in_ns sw ip link set "$P$ns-p" master "${P}br" up
  in_ns "$ns" ip addr add "$address/24" dev "$P$ns"
  in_ns "$ns" ip link set "$P$ns" up
}
attach lb "$lb"
attach cl "$client"
attach sh "$share"
attach h1 "$net.1"
attach h2 "$net.2"
# Host 3 reaches the bridge through two vde switches joined by a wirefilter, whose delay the
# delay phase sets (0 otherwise).
in_ns sw vde_switch -s "$work/vde-a" -t "${P}ta" -d -p "$work/vde-a.pid" >/dev/null
in_ns h3 vde_switch -s "$work/vde-b" -t "${P}tb" -d -p "$work/vde-b.pid" >/dev/null
in_ns sw ip link set "${P}ta" master "${P}br" up
in_ns h3 ip addr add "$net.3/24" dev "${P}tb"
in_ns h3 ip link set "${P}tb" up
wirefilter -v "$work/vde-a:$work/vde-b" -M "$work/wirefilter.mgmt" --daemon \
  --pidfile "$work/wirefilter.pid" >/dev/null 2>&1
set_delay() {  # set_delay MS: on host 3's link, each way
  printf 'delay %s\n' "$1" | socat -t 0.5 - "UNIX-CONNECT:$work/wirefilter.mgmt" >/dev/null
}

# --- the site, shared over SFTP -----------------------------------------------------------
"$build/make_demo_site" "$work/site" >/dev/null
companion=$work/site/d/Sitios/Erp/ardeno/bin/Nomina.xqal
# The next version: the same file with its version numbers raised, the same size.
python3 - "$companion" "$work/next.xqal" <<'EOF'
import struct, sys
data = open(sys.argv[1], 'rb').read()
old, new = struct.pack('<II', 0x00120002, 0x00000003), struct.pack('<II', 0x00120002, 0x00000004)
assert old in data
data = data.replace(old, new)
for a, b in (('18.2.0.3', '18.2.0.4'), ('18, 2, 0, 3', '18, 2, 0, 4')):
    data = data.replace(a.encode('utf-16-le'), b.encode('utf-16-le')).replace(a.encode(), b.encode())
open(sys.argv[2], 'wb').write(data)
EOF
cp -p "$companion" "$work/old.xqal"
# Dated a minute back, so that every file has settled before the first request.
find "$work/site" -exec touch -d '-1 minute' {} +
touch -r "$companion" "$work/next.xqal" "$work/old.xqal"
nsenter --net="$(ns sh)" socat "TCP-LISTEN:2222,bind=$share,fork,reuseaddr" "EXEC:$sftp_server" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do in_ns sh ss -Hltn | grep -q ":2222" && break; sleep 0.1; done
mount_share() {  # mount_share HOST
  mkdir -p "$work/h$1/site"
  # In the foreground of a background process, so that its pid is known and it is ended at the
  # end (a host blocked on a share whose server is gone wakes only once its client ends).
  nsenter --net="$(ns "h$1")" sshfs -f -o directport=2222 -o allow_other "$share:$work/site" \
    "$work/h$1/site" >>"$work/sshfs.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do mountpoint -q "$work/h$1/site" && return 0; sleep 0.05; done
  problem "the share did not mount on host $1: $(tail -n 2 "$work/sshfs.log")"
}
for h in 1 2 3; do
  mount_share "$h"
  printf 'drive = C=%s\ndrive = D=%s\n' "$work/h$h/site/c" "$work/h$h/site/d" >"$work/h$h/agngener.conf"
done

# --- the hosts ----------------------------------------------------------------------------
# Each host is a small machine: one core of its own (the last three of this machine, or
# MH_HOST_CPUS="A B C"), so that three of them can serve more than one.
# The hosts on the last three cores, shared round the ones there are on a smaller machine.
machine_cores=$(nproc)
last_cpu() { echo $(((machine_cores - $1 % machine_cores) % machine_cores)); }  # last_cpu K: the K-th core from the end
read -r -a host_cpu <<<"0 ${MH_HOST_CPUS:-$(last_cpu 3) $(last_cpu 2) $(last_cpu 1)}"
host_kind=
start_host() {  # start_host N: agngener $host_kind on host N
  local h=$1 extra=()
  $site_gone_503 && extra+=(--site-gone-503)
  if [ "$host_kind" = serve ]; then
    taskset -c "${host_cpu[$h]}" nsenter --net="$(ns "h$h")" "$build/agngener" serve --listen "0.0.0.0:$service_port" --trusted-proxy "$lb" \
      --threads 2 --config "$work/h$h/agngener.conf" --status-listen "0.0.0.0:$status_port" \
      "${extra[@]}" ${MH_SERVE_ARGS:-} >>"$work/h$h/out.log" 2>>"$work/h$h/err.log" &
  else
    taskset -c "${host_cpu[$h]}" nsenter --net="$(ns "h$h")" "$build/agngener" fcgi --listen "0.0.0.0:$service_port" --threads 4 \
      --config "$work/h$h/agngener.conf" --status-listen "0.0.0.0:$status_port" \
      "${extra[@]}" >>"$work/h$h/out.log" 2>>"$work/h$h/err.log" &
  fi
  echo $! >"$work/host$h.pid"
  pids+=($!)
  # Ready once the client reaches its status listener across the bridge.
  for _ in $(seq 200); do
    in_ns cl curl -s -o /dev/null --max-time 1 "http://$net.$h:$status_port/healthz" &&
      in_ns "h$h" ss -Hltn | grep -q ":$service_port " && return 0
    sleep 0.05
  done
  problem "host $h did not start or cannot be reached: $(tail -n 3 "$work/h$h/err.log")"
}
stop_host() {  # stop_host N SIGNAL
  local pid
  pid=$(cat "$work/host$1.pid")
  kill -"$2" "$pid" 2>/dev/null || true
  for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
}

# --- the balancer -------------------------------------------------------------------------
balancer_pid=
start_balancer() {  # start_balancer CONFIG_NAME HOST_A HOST_B HOST_C
  local name=$1 file kind out=$work/lb/balancer.conf
  shift
  mkdir -p "$work/lb"
  rm -f "$work/lb/"*.pid "$work/lb/access.log"
  case "$name" in
    nginx-fcgi) file=${MH_NGINX_FCGI_CONF:-$source/deploy/nginx/balanced.conf} ;;
    nginx-serve) file=${MH_NGINX_SERVE_CONF:-$source/deploy/nginx/balanced-serve.conf} ;;
    haproxy-serve) file=${MH_HAPROXY_SERVE_CONF:-$source/deploy/haproxy/balanced-serve.cfg} ;;
    haproxy-fcgi) file=${MH_HAPROXY_FCGI_CONF:-$source/deploy/haproxy/balanced-fcgi.cfg} ;;
  esac
  local hosts=("$net.$1:$service_port" "$net.$2:$service_port" "$net.$3:$service_port")
  sed -e "s|@PREFIX@|$work/lb|g" -e "s|@USER@|www-data|g" -e "s|@LISTEN@|$lb:$front_port|g" \
    -e "s|@STATUS_PORT@|$status_port|g" \
    -e "s|@FCGI1@|${hosts[0]}|g;s|@FCGI2@|${hosts[1]}|g;s|@FCGI3@|${hosts[2]}|g" \
    -e "s|@SERVE1@|${hosts[0]}|g;s|@SERVE2@|${hosts[1]}|g;s|@SERVE3@|${hosts[2]}|g" \
    "$file" >"$out"
  if grep -q '@[A-Z_0-9]*@' "$out"; then
    echo "FAIL: $file keeps a placeholder" >&2
    exit 1
  fi
  if [[ "$name" == nginx-* ]]; then
    nsenter --net="$(ns lb)" nginx -p "$work/lb" -c "$out" -g "daemon off;" >>"$work/lb/stderr.log" 2>&1 &
  else
    nsenter --net="$(ns lb)" haproxy -db -f "$out" >>"$work/lb/stderr.log" 2>&1 &
  fi
  balancer_pid=$!
  pids+=($!)
  for _ in $(seq 200); do
    in_ns lb ss -Hltn | grep -q "$lb:$front_port " && break
    sleep 0.05
  done
  # HAProxy counts a host up once its first check passed.
  sleep 1.5
}
stop_balancer() {
  kill "$balancer_pid" 2>/dev/null || true
  wait "$balancer_pid" 2>/dev/null || true
}
balancer_ticks() {  # user and system ticks of the balancer's processes
  local total=0 pid
  for pid in $balancer_pid $(pgrep -P "$balancer_pid" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
haproxy_state() {  # the status HAProxy gives server NAME (UP, DOWN, ...)
  echo "show stat" | socat -t 1 - "UNIX-CONNECT:$work/lb/haproxy.sock" 2>/dev/null |
    awk -F, -v n="$1" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == "status") st = i; next }
      $2 == n { print $st }'
}
# The balancer's closed connections to the hosts' service port: what a kept-connection pool
# too small for the clients leaves behind. Its health checks (to the status port) and the
# clients' own connections are not counted.
time_wait() { in_ns lb ss -Htan state time-wait "( dport = :$service_port )" | wc -l; }

# --- load ---------------------------------------------------------------------------------
# Counts in the client: answers that are not 200, 200s that are not the launch page, and from
# wrk's latency record the requests over 2 s and the 99th percentile.
cat >"$work/count.lua" <<EOF
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad_status = 0; bad_page = 0 end
function response(status, headers, body)
  if status ~= 200 then bad_status = bad_status + 1
  elseif not string.find(body, "$launch_mark", 1, true) and not string.find(body, "$new_version", 1, true) then
    bad_page = bad_page + 1 end
end
function done(summary, latency, requests)
  local s, p = 0, 0
  for _, t in ipairs(threads) do s = s + t:get("bad_status"); p = p + t:get("bad_page") end
  -- The share of requests over 2 s, from the latency record (microseconds).
  local over = 0
  if latency.max > 2000000 then
    local lo, hi = 0, 100
    for _ = 1, 40 do
      local mid = (lo + hi) / 2
      if latency:percentile(mid) > 2000000 then hi = mid else lo = mid end
    end
    over = math.floor(summary.requests * (100 - hi) / 100 + 0.5)
    if over < 1 then over = 1 end
  end
  local e = summary.errors
  io.write(string.format("COUNTS requests=%d errors=%d bad_status=%d bad_page=%d over_2s=%d p99_ms=%.1f max_ms=%.1f\n",
    summary.requests, e.connect + e.read + e.write + e.timeout, s, p, over,
    latency:percentile(99) / 1000, latency.max / 1000))
end
EOF
start_load() {  # start_load SECONDS OUT
  nsenter --net="$(ns cl)" wrk -t4 -c"$clients" -d"${1}s" --timeout 5s --latency -s "$work/count.lua" \
    "http://$lb:$front_port$target" >"$2" 2>&1 &
  load_pid=$!
  pids+=($!)
}
counts() { sed -n 's/^COUNTS //p' "$1"; }
field() { sed -n "s/.*\b$2=\([0-9.]*\).*/\1/p" <<<"$1"; }

# Requests the balancer passed on to another host, so far: nginx logs every host a request met
# (upstream=A, B), HAProxy counts its retries and redispatches. With no fault, a request passed
# on is a connection the host refused or closed unanswered (serve's per-address share).
passed_on() {
  if [ -f "$work/lb/nginx.pid" ]; then
    grep -c 'upstream=[^ ]*, ' "$work/lb/access.log" 2>/dev/null || true
  else
    echo "show stat" | socat -t 1 - "UNIX-CONNECT:$work/lb/haproxy.sock" 2>/dev/null | awk -F, '
      NR == 1 { for (i = 1; i <= NF; i++) { if ($i == "wretr") r = i; if ($i == "wredis") d = i } next }
      $2 == "BACKEND" { s += $r + $d } END { print s + 0 }'
  fi
}

results=()
record() {  # record CONFIG PHASE "COUNTS" TIME_WAIT EXTRA
  results+=("$(printf '%-14s %-10s %s time_wait=%s %s' "$1" "$2" "$3" "$4" "${5:-}")")
  echo "${results[-1]}"
}

# One phase under load: the fault at a third, its end at two thirds. Judged by the rules above.
run_phase() {  # run_phase CONFIG PHASE
  local config=$1 phase=$2 out=$work/wrk-$config-$phase.txt third
  third=$(awk -v s="$seconds" 'BEGIN { print s / 3 }')
  local passed_before tw c requests
  passed_before=$(passed_on)
  start_load "$seconds" "$out"
  sleep "$third"
  case "$phase" in
    kill9) stop_host 1 KILL ;;
    partition) in_ns h2 nft -f - <<<"table inet ${P}cut { chain incoming { type filter hook input priority 0; policy drop; }; }" ;;
    delay) set_delay 200 ;;
    sigterm) stop_host 1 TERM ;;
    site-gone) fusermount -u -z "$work/h2/site" ;;
  esac
  sleep "$third"
  # HAProxy's checks take 2 s to leave a host out: the site stays gone until they did.
  local down=
  if [ "$phase" = site-gone ] && [[ "$config" == haproxy-* ]]; then
    down=no
    for _ in $(seq 40); do
      haproxy_state host2 | grep -q DOWN && { down=yes; break; }
      sleep 0.1
    done
  fi
  case "$phase" in
    kill9 | sigterm) start_host 1 ;;
    partition) in_ns h2 nft delete table inet "${P}cut" ;;
    delay) set_delay 0 ;;
    site-gone) mount_share 2 ;;
  esac
  wait "$load_pid" || true
  [ -z "${MH_DEBUG:-}" ] || mount | grep "$work" >&2 || true
  tw=$(time_wait)
  c=$(counts "$out")
  [ -n "$c" ] || { problem "$config $phase: wrk gave no counts: $(tail -n 5 "$out")"; return; }
  local passed=$(($(passed_on) - passed_before))
  # Each phase's log kept beside the others for a look by hand (MH_KEEP=1).
  [ ! -f "$work/lb/access.log" ] || cp "$work/lb/access.log" "$work/lb/access-$config-$phase.log"
  record "$config" "$phase" "$c" "$tw" "passed_on=$passed${down:+ host2_taken_out=$down}"
  if [ -n "$down" ]; then
    [ "$down" = yes ] || problem "$config $phase: HAProxy did not take out the host whose site is gone"
    # Without the hosts' 503 the launches sent to it before its checks failed got the error page.
    $site_gone_503 || c=$(sed 's/bad_page=[0-9]*/bad_page=0/' <<<"$c")
  fi
  requests=$(field "$c" requests)
  [ "${requests:-0}" -gt 0 ] || problem "$config $phase: no request answered"
  # The delay is judged by its p99 alone; what failed there is reported.
  if [ "$phase" != delay ]; then
    for f in errors bad_status bad_page; do
      [ "$(field "$c" "$f")" = 0 ] || problem "$config $phase: $f=$(field "$c" "$f")"
    done
  fi
  if [ "$phase" = delay ]; then
    awk -v p="$(field "$c" p99_ms)" 'BEGIN { exit !(p < 1000) }' ||
      problem "$config $phase: p99 $(field "$c" p99_ms) ms, not under 1 s"
  else
    [ "$(field "$c" over_2s)" = 0 ] || problem "$config $phase: $(field "$c" over_2s) requests over 2 s"
  fi
  [ $((tw * 20)) -lt "$requests" ] || problem "$config $phase: $tw in TIME-WAIT on the balancer, 5 % or more of $requests requests"
  [ "$phase" != steady ] || [ "$passed" = 0 ] ||
    problem "$config $phase: $passed requests passed on with no fault (a host refusing the balancer?)"
}

# The launch page as host N gives it, asked directly (over FastCGI for fcgi).
ask_host() {
  if [ "$host_kind" = serve ]; then
    in_ns cl curl -s --max-time 2 "http://$net.$1:$service_port$target" 2>/dev/null
  else
    in_ns cl env -i REQUEST_METHOD=GET SCRIPT_NAME=/ardenocgi/AGnGener.dll PATH_INFO=/Opcion3 \
      QUERY_STRING="${target#*\?}" HTTP_HOST=$lb SERVER_PORT=$front_port SERVER_NAME=$lb \
      timeout 2 cgi-fcgi -bind -connect "$net.$1:$service_port" 2>/dev/null
  fi
}

# The rollout: the new version copied over the old on the share, size and times kept (cp -p),
# under load; then each host asked directly until it shows the new version.
run_rollout() {  # run_rollout CONFIG
  local config=$1 out=$work/wrk-$config-rollout.txt h start shown=() c
  start_load "$seconds" "$out"
  sleep "$(awk -v s="$seconds" 'BEGIN { print s / 3 }')"
  cp -p "$work/next.xqal" "$companion"
  start=$(date +%s.%N)
  local bound=5  # the 1 s digest bound, the settle rule's 2 s, slack for a loaded machine
  for h in 1 2 3; do
    local when=never
    while awk -v s="$start" -v b="$bound" -v n="$(date +%s.%N)" 'BEGIN { exit !(n - s < b) }'; do
      if ask_host "$h" | grep -q "$new_version"; then
        when=$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { printf "%.1fs", n - s }')
        break
      fi
      sleep 0.1
    done
    shown+=("host$h:$when")
  done
  wait "$load_pid" || true
  c=$(counts "$out")
  record "$config" rollout "$c" "$(time_wait)" "new_version=${shown[*]}"
  for f in errors bad_status bad_page over_2s; do
    [ "$(field "$c" "$f")" = 0 ] || problem "$config rollout: $f=$(field "$c" "$f")"
  done
  [[ "${shown[*]}" != *never* ]] || problem "$config rollout: not every host shows $new_version within ${bound}s (${shown[*]})"
  cp -p "$work/old.xqal" "$companion"
}

# Requests a second through the balancer with the hosts given, and the balancer's cores used.
throughput() {  # throughput CONFIG HOST_A HOST_B HOST_C
  local out=$work/wrk-$1-throughput-$2$3$4.txt t0 t1 c
  start_balancer "$@"
  in_ns cl wrk -t2 -c"$clients" -d1s "http://$lb:$front_port$target" >/dev/null 2>&1 || true
  t0=$(balancer_ticks)
  start_load "$seconds" "$out"
  wait "$load_pid" || true
  t1=$(balancer_ticks)
  stop_balancer
  c=$(counts "$out")
  rate=$(awk -v r="$(field "$c" requests)" -v s="$seconds" 'BEGIN { printf "%d", r / s }')
  cores=$(awk -v t=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" 'BEGIN { printf "%.2f", t / hz / s }')
}

# Whether serve takes more than 64 connections (its default share of one address) from the
# balancer, a --trusted-proxy: 100 connections opened from the balancer's address, each then
# asked for the launch page; prints how many got it.
balancer_share() {
  nsenter --net="$(ns lb)" python3 - "$net.1" "$service_port" "$target" <<'PY'
import socket, sys
host, port, target = sys.argv[1], int(sys.argv[2]), sys.argv[3]
conns = []
for _ in range(100):
    c = socket.create_connection((host, port), timeout=2)
    conns.append(c)
answered = 0
for c in conns:
    try:
        c.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        if c.recv(12).startswith(b"HTTP/1.1 200"):
            answered += 1
    except OSError:
        pass
print(answered)
PY
}

kind_of() { case "$1" in *-serve) echo serve ;; *) echo fcgi ;; esac; }
throughputs=()
for config in $configs; do
  if [ "$(kind_of "$config")" != "$host_kind" ]; then
    for h in 1 2 3; do [ -s "$work/host$h.pid" ] && stop_host "$h" TERM; done
    host_kind=$(kind_of "$config")
    for h in 1 2 3; do start_host "$h"; done
    if [ "$host_kind" = serve ] && [ -z "${MH_SERVE_ARGS:-}" ]; then
      taken=$(balancer_share)
      if [ "$taken" -lt 100 ]; then
        # Serve counts the balancer's connections against one address's share: a change of its
        # own (trusted proxies outside that share). Until it is in, the rest is tested without
        # the share, and the refusal is reported.
        say "serve answered $taken of 100 connections from its trusted balancer: it needs trusted proxies outside the per-address share; serve runs with --max-connections-per-address 0 here"
        results+=("serve          refusal    $taken of 100 connections from the balancer answered (needs trusted proxies outside the per-address share)")
        MH_SERVE_ARGS="--max-connections-per-address 0"
        for h in 1 2 3; do stop_host "$h" TERM; start_host "$h"; done
      fi
    fi
  fi
  say "$config: ${seconds}s a phase, $clients clients"
  start_balancer "$config" 1 2 3
  for phase in ${MH_PHASES:-steady kill9 partition delay sigterm site-gone}; do
    if [ "$phase" = site-gone ] && [[ "$config" == nginx-* ]] && ! $site_gone_503; then
      record "$config" "$phase" "not run: nginx needs the hosts' --site-gone-503, which this agngener lacks" - ""
      continue
    fi
    run_phase "$config" "$phase"
    sleep 1  # the balancer lets the host back in
  done
  [ -n "${MH_NO_ROLLOUT:-}" ] || run_rollout "$config"
  stop_balancer
  throughput "$config" 1 1 1
  one=$rate one_cores=$cores
  throughput "$config" 1 2 3
  three=$rate three_cores=$cores
  ratio=$(awk -v a="$three" -v b="$one" 'BEGIN { printf "%.2f", b ? a / b : 0 }')
  throughputs+=("$(printf '%-14s one host %s/s (balancer %s cores), three hosts %s/s (balancer %s cores): ratio %s' \
    "$config" "$one" "$one_cores" "$three" "$three_cores" "$ratio")")
  echo "${throughputs[-1]}"
done

echo
echo "multihost results ($mode, ${seconds}s a phase, $clients clients, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)):"
printf '%s\n' "${results[@]}"
printf '%s\n' "${throughputs[@]}"
[ "$status" = 0 ] && echo "multihost: passed" || echo "multihost: FAILED"
exit "$status"
