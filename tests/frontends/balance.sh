#!/usr/bin/env bash
# Three agngener fcgi instances behind nginx (deploy/nginx/balanced.conf) under wrk: one is
# killed (SIGKILL) a third of the way through and started again on its port at two thirds.
# Passes when wrk saw no failed request (no socket error, no answer but 2xx/3xx), nginx
# logged no status but 200, and the restarted instance answered requests again (counted in
# nginx's access log by the instance that answered). Prints the figures.
# Usage: tests/frontends/balance.sh [BUILD_DIR] (SECONDS=12 CONNECTIONS=32 THREADS=2)
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$source/build}" && pwd)
. "$source/tests/frontends/lib.sh"
seconds=${SECONDS_TOTAL:-${SECONDS_RUN:-12}}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
for tool in nginx wrk; do command -v "$tool" >/dev/null || fail "$tool is not installed"; done

"$build/make_demo_site" "$work/site" >/dev/null
config=$work/agngener.conf
printf 'drive = C=%s\ndrive = D=%s\n' "$work/site/c" "$work/site/d" >"$config"
target="/ardenocgi/AGnGener.dll/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01"

instance_port=()
instance_pid=()
start_instance() {  # start_instance INDEX PORT
  "$build/agngener" fcgi --listen "127.0.0.1:$2" --config "$config" --threads 32 \
    >>"$work/fcgi$1.out" 2>>"$work/fcgi$1.err" &
  instance_pid[$1]=$!
  pids+=($!)
  wait_port "$2" || fail "instance $1 did not start: $(cat "$work/fcgi$1.err")"
}
for i in 1 2 3; do
  instance_port[$i]=$(free_port)
  start_instance "$i" "${instance_port[$i]}"
done

mkdir -p "$work/nginx"
port=$(free_port)
fill_config "$source/deploy/nginx/balanced.conf" "$work/nginx/nginx.conf" \
  PREFIX="$work/nginx" USER="$(worker_user)" LISTEN="127.0.0.1:$port" \
  FCGI1="127.0.0.1:${instance_port[1]}" FCGI2="127.0.0.1:${instance_port[2]}" \
  FCGI3="127.0.0.1:${instance_port[3]}"
start_nginx nginx "$work/nginx/nginx.conf"
wait_port "$port" || fail "nginx did not start: $(cat "$work/nginx/"*.log)"
curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$target" | grep -q 200 ||
  fail "the launch does not answer 200 through nginx"

wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "http://127.0.0.1:$port$target" \
  >"$work/wrk.txt" 2>&1 &
wrk_pid=$!
sleep "$((seconds / 3))"
kill -KILL "${instance_pid[1]}"
wait "${instance_pid[1]}" 2>/dev/null || true
killed_at=$(date +%s.%N)
sleep "$((seconds / 3))"
start_instance 1 "${instance_port[1]}"
restarted_at=$(date +%s.%N)
wait "$wrk_pid"
sleep 0.5

cat "$work/wrk.txt"
log=$work/nginx/access.log
total=$(wc -l <"$log")
# 499: wrk closing its connections at the end with requests in flight (a client that gave up
# earlier shows as a wrk timeout).
not_200=$(awk '$7 != 200 && $7 != 499' "$log" | wc -l)
gave_up=$(awk '$7 == 499' "$log" | wc -l)
first=127.0.0.1:${instance_port[1]}
after_restart=$(awk -v t="$restarted_at" -v a="upstream=$first" '$8 > t && $9 == a' "$log" | wc -l)
between=$(awk -v k="$killed_at" -v t="$restarted_at" -v a="upstream=$first" \
  '$8 > k && $8 < t && $9 == a' "$log" | wc -l)
retried=$(grep -c 'upstream=[^ ]*, ' "$log" || true)
errors=$(sed -n 's/.*Socket errors: //p' "$work/wrk.txt")
non2xx=$(sed -n 's/.*Non-2xx or 3xx responses: *//p' "$work/wrk.txt")
echo "balance: $total requests logged, $not_200 not 200 ($gave_up closed by wrk at its end)," \
  "$retried passed on to another instance;" \
  "the killed instance answered $between while down and $after_restart after its restart"
[ -z "$errors" ] || fail "wrk saw socket errors: $errors"
[ -z "$non2xx" ] || fail "wrk saw $non2xx answers that were not 2xx or 3xx"
[ "$not_200" -eq 0 ] || fail "nginx logged $not_200 answers that were not 200"
[ "$between" -eq 0 ] || fail "the killed instance seems to have answered while down"
[ "$after_restart" -gt 0 ] || fail "the restarted instance took no request"
echo "ok: no request failed and the restarted instance takes requests again"
