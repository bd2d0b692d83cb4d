# Helpers shared by the benchmark scripts (and scripts/reliability.sh): wrk's figures, CPU time
# and memory from /proc, cores kept apart, servers started against nginx. Sourced, not run.
# The sourcing script sets `out` (its output folder) and `duration` (wrk -d) before it calls
# run_wrk.

# A free loopback port, asked of the system at run time.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The cores this process may run on, from its affinity list ("0-3,8,10-14"), in order.
cores=()
while IFS= read -r core; do cores+=("$core"); done < <(
  awk '/^Cpus_allowed_list:/ { n = split($2, r, ",")
         for (i = 1; i <= n; ++i) { m = split(r[i], b, "-"); for (c = b[1]; c <= b[m]; ++c) print c } }' \
    /proc/self/status)
core_list() {  # first count -> "a,b,c" of the cores from that index
  local from=$1 count=$2 list=() i
  for ((i = from; i < from + count; ++i)); do list+=("${cores[i]}"); done
  (IFS=,; echo "${list[*]}")
}
# Servers on the first N cores, wrk on the last W: apart as long as N + W fits.
cpus_for() { core_list 0 "$1"; }
wrk_cpus_for() { core_list $((${#cores[@]} - $1)) "$1"; }

# One wrk run, wrk on the last W cores, its report added to $out/wrk.log. Prints its figures
# as named fields, "requests N rps R p99_ms P errors E non2xx X" (errors: socket errors and
# answers but 2xx/3xx; non2xx: those answers alone), then on the same line what a Lua script
# writes at its end (its done()). Further arguments go to wrk before the URL (-s FILE).
run_wrk() {  # url connections wrk_threads [wrk options...]
  local report
  report=$(taskset -c "$(wrk_cpus_for "$3")" wrk -t"$3" -c"$2" -d"$duration" --latency "${@:4}" "$1")
  printf '## %s -c%s -t%s\n%s\n\n' "$1" "$2" "$3" "$report" >>"$out/wrk.log"
  awk '
    script { extra = extra " " $0; next }
    / requests in / { requests = $1 }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { v = $2; ms = v + 0
                  if (v ~ /us$/) ms /= 1000; else if (v ~ /ms$/) ms *= 1; else if (v ~ /s$/) ms *= 1000
                  p99 = ms }
    /Socket errors:/ { gsub(",", ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { non2xx = $5 }
    /^Transfer\/sec:/ { script = 1 }
    END { printf "requests %d rps %s p99_ms %.3f errors %d non2xx %d%s\n",
                 requests, (rps == "" ? 0 : rps), p99, errors + non2xx, non2xx, extra }' <<<"$report"
}

# The value after NAME in a line of "name value" pairs (run_wrk's, the probes').
field() { awk -v k="$1" '{ for (i = 1; i < NF; ++i) if ($i == k) { print $(i + 1); exit } }' <<<"$2"; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null; }

# CPU time (clock ticks) of the processes named, all their threads: "user system" (a process
# already gone counts nothing).
ticks_of() {
  local p user=0 system=0 u s
  for p in "$@"; do
    read -r u s < <(awk '{ print $14, $15 }' "/proc/$p/stat" 2>/dev/null || echo 0 0)
    user=$((user + u))
    system=$((system + s))
  done
  echo "$user $system"
}
# Their sum: user + system.
total_ticks() {
  local user system
  read -r user system <<<"$(ticks_of "$@")"
  echo $((user + system))
}
# A process and its children (nginx's workers): "user system", and their sum.
children_of() { cat /proc/"$1"/task/*/children 2>/dev/null; }
# shellcheck disable=SC2046 # one pid a word
user_system_ticks() { ticks_of "$1" $(children_of "$1"); }
# shellcheck disable=SC2046
cpu_ticks() { total_ticks "$1" $(children_of "$1"); }
ticks_per_second=$(getconf CLK_TCK)

# Starts agngener serve on the first N cores with the demo site and the per-address share
# lifted (wrk opens every connection from one address), waits for its start-up line and sets
# agn_base (its SCHEME:// address) and agn_pid.
#   start_serve SCRIPT_NAME THREADS SCHEME [serve options...]
# Uses $program, $out and the pids array of the calling script; with server_preload set, the
# server runs with that library in LD_PRELOAD (so does nginx, in launch_nginx).
start_serve() {
  local name=$1 threads=$2 scheme=$3
  shift 3
  local log=$out/agngener.$threads.out
  : >"$log"  # emptied here: the last round's start-up line must not be read for this one
  local with=()
  [[ -n ${server_preload:-} ]] && with=(env "LD_PRELOAD=$server_preload")
  taskset -c "$(cpus_for "$threads")" "${with[@]}" "$program" serve --threads "$threads" \
    --max-connections 4096 --max-connections-per-address 0 \
    --drive C="$out/site/c" --drive D="$out/site/d" "$@" >>"$log" 2>&1 &
  agn_pid=$!
  pids+=("$agn_pid")
  agn_base=
  for _ in $(seq 100); do
    agn_base=$(sed -n "s/^agngener: serving \($scheme:[^ ]*\) .*/\1/p" "$log")
    [[ -n $agn_base ]] && return 0
    kill -0 "$agn_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$name: agngener did not start:" >&2
  cat "$log" >&2
  exit 1
}

# The bytes agngener answers for each route, as nginx's static files (or its redirect), with
# their heads: capture_pages SCRIPT_NAME STATUS_PATTERN [curl options...]. An answer whose
# status the pattern does not match ends the script.
capture_pages() {
  local script=$1 statuses=$2 r name path
  shift 2
  mkdir -p "$out/static"
  for r in "${routes[@]}"; do
    name=${r%%|*}
    path=${r#*|}
    curl -s "$@" -D "$out/static/$name.head" -o "$out/static/$name.html" "$agn_base$mount$path"
    if ! grep -q "^HTTP/1.1 $statuses" "$out/static/$name.head"; then
      echo "$script: $name answered $(head -1 "$out/static/$name.head")" >&2
      exit 1
    fi
  done
}

# name|path and query (the demo site's samples)
all_routes=(
  "erp_xbap|/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01&A%D1O=2026&S=abc"
  "erp_activex|/Opcion1?Contabilidad&0B6E2C51-7A3D-4F89-B1C2-3D4E5F607182&/ardeno/bin/Contab.ocx&Contabilidad+General&EMP=01"
  "hr_xbap|/Opcion4?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina+Mensual&EMP=01&P=abc"
  "hr_activex|/Opcion2?N%F3mina+RH&/nomina/bin/Nomina&N%F3mina+Mensual&EMP=01&P=abc"
  "legacy|/Opcion?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina+Mensual.&EMP%3D01"
  "error|/Otra?x=1"
)

select_routes() {  # "name name ..." -> routes, those of all_routes in their order
  routes=()
  local r
  for r in "${all_routes[@]}"; do
    if [[ " $1 " == *" ${r%%|*} "* ]]; then routes+=("$r"); fi
  done
  if ((${#routes[@]} == 0)); then
    echo "no route of \"$1\": the routes are ${all_routes[*]%%|*}" >&2
    exit 2
  fi
}

# Checks $program, $make_site and the tools named, stops every server started (pids) when the
# script ends, and lays out the demo site in $out, settled.
#   bench_prepare SCRIPT_NAME TOOL...
bench_prepare() {
  local name=$1 tool
  shift
  for tool in "$program" "$make_site"; do
    [[ -x $tool ]] || { echo "$name: no $tool (build it, or set BUILD)" >&2; exit 1; }
  done
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 1; }
  done
  pids=()
  trap stop_started EXIT
  # nginx's workers drop to an unprivileged user: they must be able to read the pages.
  mkdir -p "$out"
  chmod 755 "$out"
  "$make_site" "$out/site" >/dev/null
  # Files just written are read afresh until they have settled (2 s); measure a settled site.
  sleep 3
  : >"$out/wrk.log"
}

stop_started() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}

# Runs $nginx from PREFIX/nginx.conf on the first N cores and waits until BASE answers; sets
# nginx_pid and nginx_base.
#   launch_nginx SCRIPT_NAME PREFIX THREADS BASE
launch_nginx() {
  local name=$1 prefix=$2 threads=$3
  nginx_base=$4
  local with=()
  [[ -n ${server_preload:-} ]] && with=(env "LD_PRELOAD=$server_preload")
  taskset -c "$(cpus_for "$threads")" "${with[@]}" "$nginx" -p "$prefix" -c "$prefix/nginx.conf" \
    2>>"$prefix/logs/stderr" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 100); do
    curl -sk -o /dev/null "$nginx_base/" && return 0
    sleep 0.05
  done
  echo "$name: nginx did not start:" >&2
  cat "$prefix/logs/stderr" "$prefix/logs/error.log" >&2
  exit 1
}

# nginx's locations for the routes: each page as a static file, the redirect as
# `return 302` with the same Location (from capture_pages). Uses $out, $mount and routes.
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

# The lines every nginx of these benchmarks begins with: N workers in the foreground, its files
# under PREFIX, no access log, the pages' Content-Type, keep-alive without end. The http block
# is left open for the caller's lines and its server.
#   nginx_conf_head PREFIX WORKERS
nginx_conf_head() {
  cat <<EOF
worker_processes $2;
daemon off;
pid $1/nginx.pid;
error_log $1/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  types { }
  default_type "text/html; charset=windows-1252";
  keepalive_requests 1000000;
  client_body_temp_path $1/tmp;
  proxy_temp_path $1/tmp;
  fastcgi_temp_path $1/tmp;
  uwsgi_temp_path $1/tmp;
  scgi_temp_path $1/tmp;
EOF
}

# nginx over plain HTTP with N workers serving nginx_locations, sendfile on or off, on a free
# port; sets nginx_base and nginx_pid.
#   start_plain_nginx SCRIPT_NAME WORKERS on|off
start_plain_nginx() {
  local name=$1 port prefix=$out/nginx.$2.sendfile_$3
  port=$(free_port)
  mkdir -p "$prefix/logs"
  cat >"$prefix/nginx.conf" <<EOF
$(nginx_conf_head "$prefix" "$2")
  sendfile $3;
  absolute_redirect off;
  server {
    listen 127.0.0.1:$port reuseport;
$(nginx_locations)
  }
}
EOF
  launch_nginx "$name" "$prefix" "$2" "http://127.0.0.1:$port"
}

# Both servers give the same body for every route (the redirect: the same Location); curl
# options (-k for HTTPS) after the script's name.
#   check_same_bytes SCRIPT_NAME [curl options...]
check_same_bytes() {
  local script=$1 r name path
  shift
  for r in "${routes[@]}"; do
    name=${r%%|*}
    path=${r#*|}
    curl -s "$@" -D "$out/check.head" -o "$out/check.html" "$nginx_base$mount$path"
    if grep -qi '^Location:' "$out/static/$name.head"; then
      diff <(grep -i '^Location:' "$out/static/$name.head") \
        <(grep -i '^Location:' "$out/check.head") >/dev/null ||
        { echo "$script: $name: nginx redirects elsewhere" >&2; exit 1; }
    else
      cmp -s "$out/check.html" "$out/static/$name.html" ||
        { echo "$script: $name: nginx serves other bytes" >&2; exit 1; }
    fi
  done
}
