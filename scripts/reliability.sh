#!/usr/bin/env bash
# The reliability suite: the embedded HTTP server under load, over time, with slow and idle
# clients, at its connection limit, with hostile and smuggled requests, traversal attempts
# traced by strace, file faults, a stop under load and a shortage of descriptors. Each
# scenario prints its figures and PASS or FAIL; the exit status is 1 if any failed.
#
#   scripts/reliability.sh                 every scenario, full length (about 8 minutes)
#   scripts/reliability.sh --smoke         all but soak and slow, briefly (under 30 s)
#   scripts/reliability.sh load stop       only these scenarios
#
# Needs build/agngener, build/make_demo_site and build/reliability_probe (BUILD_DIR to use
# another build), wrk and strace (and slowhttptest for slowclients). Every server listens on
# 127.0.0.1 with a port the system picks. LOAD_SECONDS, SOAK_SECONDS and CONNECTIONS change
# the lengths and the load; SLOW_CONNECTIONS and SLOW_SECONDS those of slowclients, and
# SLOW_SERVE_ARGS adds serve options for it, SLOW_P99_MS changes its bound (10).
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# run_wrk, field and rss_kib.
source "$repo/bench/lib.sh"
build=${BUILD_DIR:-$repo/build}
agngener=$build/agngener
probe=$build/reliability_probe
smoke=0
scenarios=()
for arg in "$@"; do
  case $arg in
    --smoke) smoke=1 ;;
    *) scenarios+=("$arg") ;;
  esac
done
all=(load soak slow slowclients limit hostile smuggling traversal faults stop descriptors)
quick=(load limit hostile smuggling traversal faults stop descriptors)
if ((${#scenarios[@]} == 0)); then
  if ((smoke)); then scenarios=("${quick[@]}"); else scenarios=("${all[@]}"); fi
fi
load_seconds=${LOAD_SECONDS:-$((smoke ? 4 : 30))}
soak_seconds=${SOAK_SECONDS:-120}
connections=${CONNECTIONS:-256}

for tool in "$agngener" "$probe" "$build/make_demo_site"; do
  [[ -x $tool ]] || { echo "reliability: $tool is missing (build it first)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "reliability: wrk is not installed" >&2; exit 2; }
# Room for the held connections of the slow-client scenario.
ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/agn-reliability-XXXXXX")
chmod 755 "$work"
server_pid=
cleanup() {
  [[ -n $server_pid ]] && stop_server
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

result() {  # NAME PASS|FAIL FIGURES...
  local name=$1 verdict=$2
  shift 2
  printf '%-12s %s  %s\n' "$name" "$verdict" "$*"
  [[ $verdict == PASS ]] || failures=$((failures + 1))
}

# ---- The site ------------------------------------------------------------------------------

site=$work/site
"$build/make_demo_site" "$site" "http://127.0.0.1:1" >/dev/null
site_args=(--drive "C=$site/c" --drive "D=$site/d")
# Every launch of the demo's index page, as request targets.
mapfile -t targets < <(grep -o 'href="/ardenocgi[^"]*"' "$site/index.html" |
  sed -e 's/^href="//' -e 's/"$//' -e 's/&amp;/\&/g' | sort -u)

# Starts agngener serve with the given options; a command to run it under may come first,
# ended by "--". Sets server_pid and port.
start_server() {
  local prefix=()
  if [[ " $* " == *" -- "* ]]; then
    while [[ $1 != -- ]]; do prefix+=("$1"); shift; done
    shift
  fi
  local startup=$work/startup.$RANDOM
  # Emptied before the start, so that a name used before cannot show an old start-up line.
  : >"$startup"
  "${prefix[@]}" "$agngener" serve --listen 127.0.0.1:0 "${site_args[@]}" "$@" >>"$startup" 2>&1 &
  server_pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^agngener: serving http:\/\/127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$startup")
    [[ -n $port ]] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "reliability: the server did not start:" >&2
  cat "$startup" >&2
  return 1
}

stop_server() {
  [[ -n $server_pid ]] || return 0
  # Under strace the server is strace's child, which a signal to strace would leave running.
  local child
  for child in $(pgrep -P "$server_pid" 2>/dev/null); do kill -TERM "$child" 2>/dev/null; done
  kill -TERM "$server_pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=
}

alive() { kill -0 "$server_pid" 2>/dev/null; }

# The body that render gives for a target with the Host header that wrk sends.
render_body() {
  "$agngener" render "${site_args[@]}" "http://127.0.0.1:$port$1" | sed '1,/^\r$/d'
}

# A wrk script that cycles through the targets and counts every answer whose body is not one
# of the rendered ones (a torn or mixed page), plus a wrk report's figures.
write_wrk_script() {  # FILE TARGET...
  local file=$1
  shift
  local dir=$work/bodies.$RANDOM i=0
  mkdir -p "$dir"
  {
    echo "local targets = {}"
    echo "local expected = {}"
    for t in "$@"; do
      render_body "$t" >"$dir/$i"
      printf 'targets[%d] = [==[%s]==]\n' $((i + 1)) "$t"
      printf 'do local f = io.open([==[%s]==], "rb"); expected[f:read("*a")] = true; f:close() end\n' "$dir/$i"
      i=$((i + 1))
    done
    cat <<'LUA'
local threads = {}
local id = 0
function setup(thread)
  id = id + 1
  thread:set("id", id)
  table.insert(threads, thread)
end
local next_target = 0
bad, seen = 0, 0
function init(args)
  next_target = id
end
function request()
  next_target = next_target % #targets + 1
  return wrk.format("GET", targets[next_target])
end
function response(status, headers, body)
  seen = seen + 1
  if not expected[body] then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total_bad, total_seen = 0, 0
  for _, t in ipairs(threads) do
    total_bad = total_bad + t:get("bad")
    total_seen = total_seen + t:get("seen")
  end
  io.write(string.format("checked %d bad %d p99_ms %.2f\n", total_seen, total_bad,
                         latency:percentile(99) / 1000))
end
LUA
  } >"$file"
}

# wrk (run_wrk, its report in $work/wrk.log) for SECONDS on CONNECTIONS with a Lua script of
# write_wrk_script's kind: "requests N rps R p99_ms P errors E non2xx X checked C bad B p99_ms P".
checked_wrk() {  # SECONDS CONNECTIONS SCRIPT
  local duration=$1s out=$work
  run_wrk "http://127.0.0.1:$port" "$2" 2 --timeout 10s -s "$3"
}

# ---- Scenarios -----------------------------------------------------------------------------

# The load and the soak come from one address: the per-address share, which exists to stop
# exactly that, is lifted for them.
scenario_load() {
  start_server --max-connections-per-address 0 || { result load FAIL "no server"; return; }
  write_wrk_script "$work/load.lua" "${targets[@]}"
  local figures
  figures=$(checked_wrk "$load_seconds" "$connections" "$work/load.lua")
  local verdict=PASS
  [[ $(field requests "$figures") -gt 0 && $(field errors "$figures") == 0 &&
    $(field non2xx "$figures") == 0 && $(field bad "$figures") == 0 ]] || verdict=FAIL
  alive || verdict=FAIL
  result load "$verdict" "${#targets[@]} targets, $connections connections, ${load_seconds} s: $figures"
  stop_server
}

scenario_soak() {
  start_server --max-connections-per-address 0 || { result soak FAIL "no server"; return; }
  write_wrk_script "$work/soak.lua" "${targets[@]}"
  local rounds=$((soak_seconds / 10)) samples=() first= max=0 bad=0 errors=0
  for ((r = 0; r < rounds; ++r)); do
    local figures
    figures=$(checked_wrk 10 64 "$work/soak.lua")
    bad=$((bad + $(field bad "$figures") + $(field non2xx "$figures")))
    errors=$((errors + $(field errors "$figures")))
    local rss
    rss=$(rss_kib "$server_pid")
    samples+=("$rss")
    [[ -z $first ]] && first=$rss
    ((rss > max)) && max=$rss
  done
  # Flat: after the first round (pools and caches filled), at most 10 % or 2 MiB more.
  local verdict=PASS
  ((max <= first + first / 10 || max <= first + 2048)) || verdict=FAIL
  ((bad == 0 && errors == 0)) || verdict=FAIL
  result soak "$verdict" "${soak_seconds} s at 64 connections: RSS KiB ${samples[*]}; bad $bad errors $errors"
  stop_server
}

# The held clients and wrk share one address, so the per-address share is lifted here too:
# with it, the held connections would take that address's share and wrk would get none. What
# is measured is the header deadline and the table, beside a well-behaved client.
scenario_slow() {
  start_server --threads 2 --max-connections-per-address 0 || { result slow FAIL "no server"; return; }
  write_wrk_script "$work/slow.lua" "${targets[@]:0:4}"
  local before after held
  before=$(checked_wrk 5 32 "$work/slow.lua")
  "$probe" hold "$port" 900 50 14 >"$work/hold.out" &
  local holder=$!
  sleep 3
  after=$(checked_wrk 5 32 "$work/slow.lua")
  wait "$holder"
  held=$(cat "$work/hold.out")
  local p99_before p99_after verdict=PASS
  p99_before=$(field p99_ms "$before")
  p99_after=$(field p99_ms "$after")
  # Others' p99 unaffected: within twice the undisturbed figure, or 5 ms of it.
  awk -v a="$p99_after" -v b="$p99_before" 'BEGIN { exit !(a <= 2 * b || a <= b + 5) }' || verdict=FAIL
  [[ $(field errors "$after") == 0 && $(field bad "$after") == 0 ]] || verdict=FAIL
  alive || verdict=FAIL
  result slow "$verdict" "p99 ${p99_before} ms alone, ${p99_after} ms beside 900 idle + 50 slowloris clients ($held)"
  stop_server
}

# slowhttptest's four modes (slowloris, slow body, range, slow read), one after the other,
# each at SLOW_CONNECTIONS connections from 127.0.0.1 for SLOW_SECONDS, while a normal client
# on 127.0.0.2 asks for a launch page every 20 ms on a connection of its own: every one of
# its requests answered, with a p99 under 10 ms (SLOW_P99_MS).
scenario_slowclients() {
  command -v slowhttptest >/dev/null || {
    result slowclients FAIL "slowhttptest is not installed"
    return
  }
  local n=${SLOW_CONNECTIONS:-2000} seconds=${SLOW_SECONDS:-20}
  local target=${targets[0]} mode figures verdict=PASS summary=() args attacker p99 failed extra
  # SLOW_SERVE_ARGS: further serve options (say, to see the table without its limits).
  read -r -a extra <<<"${SLOW_SERVE_ARGS:-}"
  start_server --threads 2 "${extra[@]}" || { result slowclients FAIL "no server"; return; }
  local url="http://127.0.0.1:$port$target"
  for mode in H B R X; do
    case $mode in
      H) args=(-H -i 5 -x 24) ;;
      B) args=(-B -i 5 -x 10 -s 8192 -t POST) ;;
      R) args=(-R -a 10 -b 3000) ;;
      X) args=(-X -w 512 -y 1024 -n 5 -z 32 -k 3) ;;
    esac
    timeout $((seconds + 30)) slowhttptest "${args[@]}" -c "$n" -r 1000 -l "$seconds" -p 3 \
      -u "$url" >"$work/slow-$mode.out" 2>&1 &
    attacker=$!
    sleep 2 # the attack's connections open
    figures=$("$probe" pace "$port" 127.0.0.2 $((seconds > 6 ? seconds - 4 : 2)) "$target")
    wait "$attacker"
    p99=$(field p99_ms "$figures")
    failed=$(field failed "$figures")
    if ! awk -v p="$p99" -v b="${SLOW_P99_MS:-10}" 'BEGIN { exit !(p < b) }' ||
      [[ $failed != 0 ]]; then verdict=FAIL; fi
    summary+=("-$mode: $figures;")
  done
  alive || verdict=FAIL
  result slowclients "$verdict" "$n connections from 127.0.0.1, ${seconds} s per mode; 127.0.0.2 every 20 ms: ${summary[*]}"
  stop_server
}

scenario_limit() {
  start_server --max-connections 64 || { result limit FAIL "no server"; return; }
  local held status verdict=PASS
  held=$("$probe" hold "$port" 80 0 2)
  # The 16 beyond the limit are closed at once; once the held ones are gone, service goes on.
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port${targets[0]}")
  [[ $(field idle_closed "$held") -ge 16 && $status == 200 ]] || verdict=FAIL
  alive || verdict=FAIL
  result limit "$verdict" "--max-connections 64 with 80 opened: $held; next request $status"
  stop_server
}

scenario_hostile() {
  start_server || { result hostile FAIL "no server"; return; }
  # "@@" is each byte as it stands, "##" its two hexadecimal digits after a "%".
  local requests=(
    "raw in the path|GET /ardenocgi/AGnGener.dll/Opcion1@@?x HTTP/1.1"
    "raw in the query|GET /ardenocgi/AGnGener.dll/Opcion1?P&C&/a@@.ocx&N&M HTTP/1.1"
    "escaped in the path|GET /ardenocgi/AGnGener.dll/Opcion2%## HTTP/1.1"
    "escaped in the query|GET /ardenocgi/AGnGener.dll/Opcion2?P&/a%##&N&M HTTP/1.1"
    "raw in the Host|GET /ardenocgi/AGnGener.dll/Opcion2?P&/nomina/bin/Nomina&N&M HTTP/1.1"
  )
  local entry name line out lines=() unanswered=0 errors500=0
  for entry in "${requests[@]}"; do
    name=${entry%%|*}
    line=${entry#*|}
    local host=h
    [[ $name == "raw in the Host" ]] && host="h@@x"
    out=$(printf '%s\r\nHost: %s\r\nConnection: close\r\n\r\n' "$line" "$host" |
      "$probe" sweep "$port")
    lines+=("$name: $out")
    unanswered=$((unanswered + $(field unanswered "$out")))
    errors500=$((errors500 + $(field status_500 "$out" | grep . || echo 0)))
  done
  local verdict=PASS
  ((unanswered == 0 && errors500 == 0)) || verdict=FAIL
  alive || verdict=FAIL
  result hostile "$verdict" "every byte 0x00-0xFF in 5 places, 1280 requests: $unanswered unanswered, $errors500 status 500"
  printf '             %s\n' "${lines[@]}"
  stop_server
}

scenario_smuggling() {
  start_server || { result smuggling FAIL "no server"; return; }
  local smuggled='GET /ardenocgi/AGnGener.dll/CerrarSesion HTTP/1.1\r\nHost: h\r\n\r\n'
  local head='POST /ardenocgi/AGnGener.dll/Otra HTTP/1.1\r\nHost: h\r\n'
  local forms=(
    "TE identity|${head}Transfer-Encoding: identity\\r\\n\\r\\n${smuggled}"
    "TE gzip|${head}Transfer-Encoding: gzip\\r\\n\\r\\n${smuggled}"
    "TE xchunked|${head}Transfer-Encoding: xchunked\\r\\n\\r\\n${smuggled}"
    "TE chunked, identity|${head}Transfer-Encoding: chunked, identity\\r\\n\\r\\n${smuggled}"
    "TE empty|${head}Transfer-Encoding: \\r\\n\\r\\n${smuggled}"
    "TE and CL|${head}Transfer-Encoding: chunked\\r\\nContent-Length: 5\\r\\n\\r\\n0\\r\\n\\r\\n${smuggled}"
    "chunk size ZZ|${head}Transfer-Encoding: chunked\\r\\n\\r\\nZZ\\r\\nabc\\r\\n0\\r\\n\\r\\n${smuggled}"
    "chunk size -1|${head}Transfer-Encoding: chunked\\r\\n\\r\\n-1\\r\\nabc\\r\\n0\\r\\n\\r\\n${smuggled}"
    "chunk size 0x5|${head}Transfer-Encoding: chunked\\r\\n\\r\\n0x5\\r\\nabcde\\r\\n0\\r\\n\\r\\n${smuggled}"
    "chunk size 2^80|${head}Transfer-Encoding: chunked\\r\\n\\r\\n100000000000000000000\\r\\nabc\\r\\n0\\r\\n\\r\\n${smuggled}"
    "chunk over its size|${head}Transfer-Encoding: chunked\\r\\n\\r\\n3\\r\\nabcdef\\r\\n0\\r\\n\\r\\n${smuggled}"
  )
  local form name request out passed=0 lines=()
  for form in "${forms[@]}"; do
    name=${form%%|*}
    request=${form#*|}
    out=$(printf '%b' "$request" | "$probe" raw "$port" 1)
    lines+=("$name: $out")
    [[ $out == "400 closed" ]] && passed=$((passed + 1))
  done
  # One header field of 24 KiB: 431, then the close.
  local big
  big=$(head -c 24576 /dev/zero | tr '\0' a)
  out=$(printf "GET /ardenocgi/AGnGener.dll/Otra HTTP/1.1\r\nHost: h\r\nX-Big: %s\r\n\r\n" "$big" |
    "$probe" raw "$port" 1)
  lines+=("24 KiB field: $out")
  [[ $out == 431* ]] && passed=$((passed + 1))
  # A well-formed chunked body, for comparison: answered, and the next request too.
  out=$(printf '%b' "${head}Transfer-Encoding: chunked\\r\\n\\r\\n3\\r\\nabc\\r\\n0\\r\\n\\r\\n${smuggled}" |
    "$probe" raw "$port" 1)
  lines+=("valid chunked: $out")
  local verdict=PASS
  ((passed == ${#forms[@]} + 1)) || verdict=FAIL
  [[ $out == "200 200 open" ]] || verdict=FAIL
  alive || verdict=FAIL
  result smuggling "$verdict" "$passed of $((${#forms[@]} + 1)) forms refused as required"
  printf '             %s\n' "${lines[@]}"
  stop_server
}

scenario_traversal() {
  command -v strace >/dev/null || { result traversal FAIL "strace is not installed"; return; }
  # Versioned files beside and above both roots, where each form would reach.
  local secret=$site/d/Sitios/Erp/ardeno/bin/Nomina.ocx p
  for p in d/Sitios/Erp_old/Secret.ocx d/Sitios/Erp_old/Secret.xqal d/Sitios/Erp.ocx \
    d/Sitios/Erp.xqal d/secret.ocx d/secret.xqal d/Sitios/Rh_old/Secret.xqpl \
    d/Sitios/Rh_old/Secret.xqpe d/Sitios/Rh.xqpl d/Sitios/Rh.xqpe d/secret.xqpl c/secret.ocx; do
    mkdir -p "$(dirname "$site/$p")"
    cp "$secret" "$site/$p"
  done
  start_server strace -f -qq -e trace=%file -o "$work/strace.log" -- ||
    { result traversal FAIL "no server"; return; }
  local forms=("/../../secret" "..%5C..%5Csecret" "/a/../../../secret" "%2E%2E/%2E%2E/secret"
    "/..%5C..%5Csecret" "/%20.%20.%20/secret" "/.../secret" "C:/secret" "C:secret"
    "//srv/share/x" "%5C%5Csrv%5Cx" "/x%3Astream" "/a%09b" "/a%00b"
    "_old/Secret" "_old%5CSecret" "_old/./Secret" "" "%20/x" "/../Sitios/Erp_old/Secret")
  local requests=0 leaked=0 route form url
  for form in "${forms[@]}"; do
    for route in Opcion1 Opcion3 Opcion5 Opcion; do
      url="http://127.0.0.1:$port/ardenocgi/AGnGener.dll/$route?P&C&$form.ocx&N&M"
      curl -s "$url" | grep -q '6\.6\.6\.6' && leaked=$((leaked + 1))
      requests=$((requests + 1))
    done
    for route in Opcion2 Opcion4 Opcion6; do
      url="http://127.0.0.1:$port/ardenocgi/AGnGener.dll/$route?P&$form&N&M"
      curl -s "$url" | grep -q '6\.6\.6\.6' && leaked=$((leaked + 1))
      requests=$((requests + 1))
    done
  done
  stop_server
  # Every path the server opened or looked at under the site folder lies in a root or is an
  # INI file; and no planted name appears anywhere.
  local calls outside
  calls=$(grep -c '"' "$work/strace.log")
  outside=$(grep -o '"[^"]*"' "$work/strace.log" | tr -d '"' | sort -u |
    awk -v site="$site" '
      /[Ss]ecret|_old|Erp\.|Rh\./ { print; next }
      index($0, site "/") == 1 {
        rest = substr($0, length(site) + 2)
        if (rest ~ /^d\/Sitios\/(Erp|Rh)(\/|$)/ || rest ~ /^c\/(ardeno|pelvor)\.ini$/) next
        if (rest == "c" || rest == "d" || rest == "d/Sitios") next
        print
      }')
  local verdict=PASS
  [[ -z $outside && $leaked == 0 && $calls -gt 0 ]] || verdict=FAIL
  result traversal "$verdict" "$requests requests on 7 routes, $calls file calls traced, $(grep -c . <<<"$outside") outside the roots, $leaked pages with a planted version"
  [[ -n $outside ]] && printf '             %s\n' $outside
}

scenario_faults() {
  # The server runs as nobody, so that a file without read permission is unreadable to it.
  local prefix=()
  if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
    chmod -R a+rX "$work"
    prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  start_server "${prefix[@]}" -- || { result faults FAIL "no server"; return; }
  local ini=$site/c/ardeno.ini target lines=() verdict=PASS
  target=$(printf '%s\n' "${targets[@]}" | grep -m1 'Opcion1.*Nomina.ocx')
  cp "$ini" "$work/ardeno.ini.saved"
  check_fault() {  # NAME
    local out start elapsed
    start=$(date +%s%N)
    out=$(curl -s -m 5 "http://127.0.0.1:$port$target")
    elapsed=$((($(date +%s%N) - start) / 1000000))
    if grep -q 'Error TAGnGenerDmw.GetPathWeb' <<<"$out"; then
      lines+=("$1: error page in $elapsed ms")
    else
      lines+=("$1: no error page ($elapsed ms)")
      verdict=FAIL
    fi
  }
  if ((${#prefix[@]})); then
    chmod 000 "$ini"
    check_fault "INI unreadable"
    chmod 644 "$ini"
  else
    lines+=("INI unreadable: skipped (not root)")
  fi
  rm -f "$ini" && mkdir "$ini"
  check_fault "INI a folder"
  rmdir "$ini" && mkfifo "$ini"
  check_fault "INI a FIFO"
  rm -f "$ini" && cp "$work/ardeno.ini.saved" "$ini"

  # The component truncated and rewritten while it is served.
  local component=$site/d/Sitios/Erp/ardeno/bin/Nomina.ocx
  local xqal=$site/d/Sitios/Erp/ardeno/bin/Nomina.xqal
  cp "$component" "$work/component.saved"
  rm -f "$xqal"  # the component's own version is read at each request
  render_body "$target" >"$work/page_ok"
  cat >"$work/faults.lua" <<LUA
local f = io.open("$work/page_ok", "rb"); local ok_page = f:read("*a"); f:close()
local threads = {}
function setup(thread) table.insert(threads, thread) end
bad, seen = 0, 0
function request() return wrk.format("GET", [==[$target]==]) end
function response(status, headers, body)
  seen = seen + 1
  if not (body == ok_page or body:find("Error TAGnGenerDmw.GetAppVersion", 1, true)) then
    bad = bad + 1
  end
end
function done(summary, latency, requests)
  local b, s = 0, 0
  for _, t in ipairs(threads) do b = b + t:get("bad"); s = s + t:get("seen") end
  io.write(string.format("checked %d bad %d p99_ms %.2f\n", s, b, latency:percentile(99) / 1000))
end
LUA
  local seconds=$((smoke ? 3 : 20))
  (
    end=$(($(date +%s) + seconds))
    n=0
    while (($(date +%s) < end)); do
      : >"$component"
      head -c 300 "$work/component.saved" >"$component"
      cat "$work/component.saved" >"$component"
      n=$((n + 1))
    done
    echo "$n" >"$work/rewrites"
  ) &
  local writer=$!
  local figures
  figures=$(checked_wrk "$seconds" 32 "$work/faults.lua")
  wait "$writer"
  cp "$work/component.saved" "$component"
  lines+=("component rewritten $(cat "$work/rewrites") times under load: $figures")
  [[ $(field errors "$figures") == 0 && $(field non2xx "$figures") == 0 &&
    $(field bad "$figures") == 0 ]] || verdict=FAIL
  alive || verdict=FAIL
  result faults "$verdict" "${#lines[@]} faults, the server alive after each"
  printf '             %s\n' "${lines[@]}"
  stop_server
}

scenario_stop() {
  local rounds=$((smoke ? 1 : 5)) r answered=0 unanswered=0 exits=()
  for ((r = 0; r < rounds; ++r)); do
    start_server || { result stop FAIL "no server"; return; }
    local out start
    start=$(date +%s%N)
    out=$("$probe" stop "$port" "$server_pid" 64 "${targets[0]}")
    answered=$((answered + $(field answered "$out")))
    unanswered=$((unanswered + $(field unanswered "$out")))
    for _ in $(seq 200); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.05; done
    alive && exits+=("still running") || exits+=("$((($(date +%s%N) - start) / 1000000)) ms")
    stop_server
  done
  local verdict=PASS
  ((unanswered == 0 && answered == 64 * rounds)) || verdict=FAIL
  result stop "$verdict" "SIGTERM with 64 requests in flight, $rounds rounds: $answered answered, $unanswered unanswered; exited after ${exits[*]}"
}

scenario_descriptors() {
  # Two serving threads leave room under the limit for some connections and site files. The
  # table's default size follows the descriptor limit, which would keep the server from ever
  # running out; this scenario is about running out, so the table is set larger.
  start_server prlimit --nofile=64:64 -- --threads 2 --max-connections 1024 ||
    { result descriptors FAIL "no server"; return; }
  local target out
  target=$(printf '%s\n' "${targets[@]}" | grep -m1 'Opcion1.*Nomina.ocx')
  out=$("$probe" burst "$port" 200 "$target" "no encontrado")
  local ok=$(field status_200 "$out") busy=$(field status_503 "$out")
  local none=$(field status_0 "$out") retry=$(field retry_after "$out") wrong=$(field needle "$out")
  local others
  others=$(tr ' ' '\n' <<<"$out" | paste - - | awk '$1 ~ /^status_/ && $1 !~ /^status_(200|503|0)$/ { n += $2 } END { print n + 0 }')
  local verdict=PASS
  ((${wrong:-0} == 0 && ${others:-0} == 0 && ${none:-0} == 0 && ${ok:-0} > 0)) || verdict=FAIL
  ((${retry:-0} == ${busy:-0})) || verdict=FAIL
  alive || verdict=FAIL
  result descriptors "$verdict" "nofile 64, 2 threads, 200 clients at once: $out"
  stop_server
}

echo "reliability: $agngener on 127.0.0.1, site $site"
for s in "${scenarios[@]}"; do
  if ! declare -F "scenario_$s" >/dev/null; then
    echo "reliability: no scenario $s (${all[*]})" >&2
    exit 2
  fi
  "scenario_$s"
done
echo "reliability: ${#scenarios[@]} scenarios, $((${#scenarios[@]} - failures)) passed, $failures failed"
((failures == 0))
