#!/usr/bin/env bash
# The connection table and the memory bound against clients that mean harm, in a network
# namespace of this script's own (made and removed here), so that many client addresses,
# IPv4 and one IPv6 /64, reach one server:
#   address-v6  slow clients from 200 addresses of one IPv6 /64 beside a normal client from
#               another network, --max-connections 256: every normal fetch answered
#   address-v4  the same from 100 IPv4 addresses
#   memory      100,000 launches of distinct missing components, at the default threads and
#               at --threads 64: RSS under 30 MB after them, and 5 s later
# Each case prints its figures and PASS or FAIL; the exit status is 1 if any failed, 77 when
# the machine cannot make a namespace (not root, no ip).
#
#   tests/hardening/hardening.sh            full length (about 90 s)
#   tests/hardening/hardening.sh --short    fewer clients and requests (about 30 s)
#
# Needs BUILD_DIR/agngener and BUILD_DIR/make_demo_site (BUILD_DIR: build), python3 and ip.
# Names made start with HARDENING_PREFIX (wt32-). HARDENING_RSS_MB changes the RSS bound (30;
# 0: shown, not judged, as for a sanitizer build).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$repo/build}
agngener=${AGNGENER:-$build/agngener}
short=0
[[ ${1:-} == --short ]] && short=1
slow=$((short ? 600 : 2000))
seconds=$((short ? 8 : 20))
missing=$((short ? 30000 : 100000))
rss_bound=${HARDENING_RSS_MB:-30}

[[ $(id -u) == 0 ]] && command -v ip >/dev/null || { echo "hardening: needs root and ip"; exit 77; }
for tool in "$agngener" "$build/make_demo_site"; do
  [[ -x $tool ]] || { echo "hardening: $tool is missing (build it first)" >&2; exit 2; }
done

ns=${HARDENING_PREFIX:-wt32-}hardening-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/${HARDENING_PREFIX:-wt32-}hardening-XXXXXX")
chmod 755 "$work"
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns" || { echo "hardening: cannot make a network namespace"; exit 77; }
# nsenter, not ip netns exec, which also remounts / and fails where / is no mount point (a chroot).
in_ns() { nsenter --net="/run/netns/$ns" "$@"; }
in_ns ip link set lo up
in_ns ip -6 addr add 2001:db8:ffff::1/128 dev lo nodad  # the server
in_ns ip -6 addr add 2001:db8:ffff::2/128 dev lo nodad  # the normal client
# Every address of the slow clients' /64 is this host's, and may be bound to.
in_ns ip -6 route add local 2001:db8:1:2::/64 dev lo
in_ns sysctl -qw net.ipv6.ip_nonlocal_bind=1
ulimit -n 16384

"$build/make_demo_site" "$work/site" "http://127.0.0.1:1" >/dev/null
failures=0
result() {  # NAME PASS|FAIL FIGURES...
  local name=$1 verdict=$2
  shift 2
  printf '%-11s %s  %s\n' "$name" "$verdict" "$*"
  [[ $verdict == PASS ]] || failures=$((failures + 1))
}

# start_server LISTEN OPTIONS...: serve in the namespace; sets server_pid and port.
start_server() {
  local listen=$1 log=$work/serve.$RANDOM.log
  shift
  nsenter --net="/run/netns/$ns" "$agngener" serve --listen "$listen" --drive "C=$work/site/c" \
    --drive "D=$work/site/d" "$@" >"$log" 2>&1 &
  server_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(grep -o 'http://[^ ]*:[0-9]*' "$log" | head -1 | sed 's/.*://')
    [[ -n $port ]] && return 0
    sleep 0.05
  done
  cat "$log" >&2
  return 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
}
rss_mb() { awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status"; }

# address CASE SERVER NORMAL SOURCES...: slow clients from SOURCES, the normal client from
# NORMAL, none of its fetches may fail.
address_case() {
  local name=$1 server=$2 normal=$3 listen figures
  shift 3
  if [[ $server == *:* ]]; then listen="[$server]:0"; else listen="$server:0"; fi
  start_server "$listen" --max-connections 256 --threads 2 || { result "$name" FAIL "no server"; return; }
  figures=$(in_ns python3 "$here/slow_clients.py" "$server" "$port" "$seconds" "$slow" "$normal" "$@")
  local failed
  failed=$(sed -n 's/.*failed=\([0-9]*\).*/\1/p' <<<"$figures")
  kill -0 "$server_pid" 2>/dev/null || failed=dead
  result "$name" "$([[ $failed == 0 ]] && echo PASS || echo FAIL)" \
    "$slow slow connections from $# addresses, --max-connections 256, ${seconds} s: $figures"
  stop_server
}

v6_sources=()
for i in $(seq 1 200); do v6_sources+=("2001:db8:1:2::1:$(printf '%x' "$i")"); done
address_case address-v6 2001:db8:ffff::1 2001:db8:ffff::2 "${v6_sources[@]}"
v4_sources=()
for i in $(seq 1 100); do v4_sources+=("127.0.1.$i"); done
address_case address-v4 127.0.0.1 127.0.0.2 "${v4_sources[@]}"

for threads in default 64; do
  args=()
  [[ $threads != default ]] && args=(--threads "$threads")
  start_server 127.0.0.1:0 "${args[@]}" || { result memory FAIL "no server"; continue; }
  start=$(rss_mb)
  answered=$(in_ns python3 "$here/missing_components.py" 127.0.0.1 "$port" "$missing" 16)
  after=$(rss_mb)
  sleep 5
  idle=$(rss_mb)
  verdict=$(awk -v a="$after" -v i="$idle" -v b="$rss_bound" \
    'BEGIN { print (b == 0 || (a < b && i < b)) ? "PASS" : "FAIL" }')
  [[ $answered == "answered=$missing "* ]] || verdict=FAIL
  result memory "$verdict" "threads $threads: RSS $start MB, $after MB after $missing distinct missing components ($answered), $idle MB 5 s later"
  stop_server
done

exit $((failures > 0))
