# Helpers of the front-server tests: a work folder, free ports, the deploy configs filled in,
# processes started and always stopped, and answers compared with what render gives.
# Sourced by run.sh, balance.sh and bench/frontends.sh; expects $build
# and $source set.

work=$(mktemp -d /tmp/agn-frontends.XXXXXX)
# Front servers' workers run as www-data when the tests run as root: they must read it.
chmod 755 "$work"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${keep_work:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

worker_user() {
  if [ "$(id -u)" = 0 ]; then echo www-data; else id -un; fi
}

# A port nobody listens on now (random, checked, bounded tries), below the range the system
# hands out to outgoing connections, which a listener could not bind while one is open.
free_port() {
  local port i low=32768 high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] || low=32768
  for ((i = 0; i < 50; i++)); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  fail "no free port found"
}

# How long a program started here may take to get ready, in seconds: generous, since a loaded
# two-core machine running the sanitizer build starts things slowly.
ready_timeout=${AGN_READY_TIMEOUT:-90}

# Waits until something listens on 127.0.0.1:PORT (at most $ready_timeout s).
wait_port() {
  local deadline=$((SECONDS + ready_timeout))
  until (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# wait_line PID FILE SED_SCRIPT: prints what SED_SCRIPT (run with -n) prints from FILE as soon
# as it prints something; fails once process PID has ended without it or after $ready_timeout s.
wait_line() {
  local pid=$1 file=$2 script=$3 found deadline=$((SECONDS + ready_timeout))
  while :; do
    found=$(sed -n "$script" "$file")
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# fill_config TEMPLATE OUT NAME=VALUE...: the deploy file with its @NAME@ words replaced.
fill_config() {
  local template=$1 out=$2
  shift 2
  local args=() pair
  for pair in "$@"; do
    args+=(-e "s|@${pair%%=*}@|${pair#*=}|g")
  done
  sed "${args[@]}" "$template" >"$out"
  if grep -q '@[A-Z_]*@' "$out"; then fail "$out keeps a placeholder: $(grep -o '@[A-Z_]*@' "$out" | head -n 1)"; fi
}

# start_agngener NAME SED_SCRIPT COMMAND ARGS...: agngener COMMAND on a free port of its own,
# in the background; sets started_port to what SED_SCRIPT takes from its start-up line.
start_agngener() {
  local name=$1 script=$2 command=$3
  shift 3
  "$build/agngener" "$command" --listen 127.0.0.1:0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  started_port=$(wait_line "$!" "$work/$name.out" "$script") ||
    fail "agngener $command did not start: $(cat "$work/$name.err")"
}

# start_fcgi NAME ARGS...: agngener fcgi on a free port of its own; sets fcgi_port.
start_fcgi() {
  start_agngener "$1" 's/^agngener: fastcgi on 127\.0\.0\.1:\([0-9]*\)$/\1/p' fcgi "${@:2}"
  fcgi_port=$started_port
}

# start_serve NAME ARGS...: agngener serve on a free port of its own; sets serve_port.
start_serve() {
  start_agngener "$1" 's|^agngener: serving http://127\.0\.0\.1:\([0-9]*\) .*|\1|p' serve "${@:2}"
  serve_port=$started_port
}

# start_nginx NAME CONFIG: nginx in the foreground from CONFIG, prefix $work/NAME, not waited
# for (the benchmarks, on an idle machine; tests use start_front).
start_nginx() {
  local prefix=$work/$1
  nginx -p "$prefix" -c "$2" -g "daemon off;" 2>>"$prefix/stderr.log" &
  pids+=($!)
}

# start_front KIND NAME TEMPLATE "KEY..." NAME=VALUE...: nginx or Apache (KIND) in the
# foreground, prefix $work/NAME, from the deploy file TEMPLATE filled in with PREFIX, the pairs
# and each KEY as 127.0.0.1 on a free port; sets front_ports, one port a KEY in their order.
# A port found free can be taken by someone else before the server binds it: when the server
# ends saying an address is in use, it is started again on other ports (bounded tries). Ready
# means the server wrote its pid file, which both do only once every listener is bound; a
# port that answers proves nothing, as it may be someone else's.
start_front() {
  local kind=$1 name=$2 template=$3 keys=$4
  shift 4
  local prefix=$work/$name attempt pid key port pairs config=$work/$name/$kind.conf
  mkdir -p "$prefix"
  for ((attempt = 1; attempt <= 8; attempt++)); do
    front_ports=()
    pairs=()
    for key in $keys; do
      front_ports+=("$(free_port)")
      pairs+=("$key=127.0.0.1:${front_ports[-1]}")
    done
    fill_config "$template" "$config" PREFIX="$prefix" "${pairs[@]}" "$@"
    rm -f "$prefix/$kind.pid" "$prefix/error.log" "$prefix/stderr.log"
    if [ "$kind" = nginx ]; then
      nginx -p "$prefix" -c "$config" -g "daemon off;" 2>"$prefix/stderr.log" &
    else
      apache2 -f "$config" -DFOREGROUND 2>"$prefix/stderr.log" &
    fi
    pid=$!
    pids+=("$pid")
    if wait_pid_file "$pid" "$prefix/$kind.pid"; then
      for port in "${front_ports[@]}"; do
        wait_port "$port" || fail "$name: port $port does not answer: $(front_log "$prefix")"
      done
      return 0
    fi
    kill -0 "$pid" 2>/dev/null && fail "$name did not start in ${ready_timeout} s: $(front_log "$prefix")"
    wait "$pid" 2>/dev/null || true
    unset 'pids[-1]'
    grep -qs 'Address already in use' "$prefix/error.log" "$prefix/stderr.log" ||
      fail "$name did not start: $(front_log "$prefix")"
    echo "note: $name found a port taken (${front_ports[*]}), trying others" >&2
  done
  fail "$name found its ports taken $((attempt - 1)) times"
}

# wait_pid_file PID FILE: true once FILE holds PID, false once process PID has ended or after
# $ready_timeout s.
wait_pid_file() {
  local deadline=$((SECONDS + ready_timeout)) written
  while :; do
    written=
    [ -s "$2" ] && read -r written <"$2"
    [ "$written" = "$1" ] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# front_log PREFIX: what a front server said, for a failure message.
front_log() {
  cat "$1/error.log" "$1/stderr.log" 2>/dev/null
}

# split_answer FILE: FILE.head (status line and the headers pages are compared on:
# Content-Type and Location, names in lower case; the length is the body's, compared byte for
# byte, since Apache sends a proxied answer chunked) and FILE.body (the exact bytes after the empty line).
split_answer() {
  local file=$1 head_len
  head_len=$(LC_ALL=C awk 'BEGIN { RS = "\r\n\r\n" } { print length($0) + 4; exit }' "$file")
  tail -c +"$((head_len + 1))" "$file" >"$file.body"
  head -c "$head_len" "$file" | tr -d '\r' | LC_ALL=C awk '
    NR == 1 { sub(/^HTTP\/[0-9.]+ /, ""); print "status: " $0; next }
    { i = index($0, ":"); name = tolower(substr($0, 1, i - 1)); value = substr($0, i + 1)
      sub(/^[ \t]+/, "", value)
      if (name == "content-type" || name == "location")
        lines[name] = name ": " value }
    END { if ("content-type" in lines) print lines["content-type"]
          if ("location" in lines) print lines["location"] }' \
    >"$file.head"
}

# same_answer EXPECTED GOT WHAT: both answers split and compared; a difference fails.
same_answer() {
  split_answer "$1"
  split_answer "$2"
  if ! cmp -s "$1.head" "$2.head"; then
    diff "$1.head" "$2.head" >&2
    fail "$3: status or headers differ from render"
  fi
  cmp -s "$1.body" "$2.body" || fail "$3: body differs from render ($(cmp "$1.body" "$2.body" 2>&1))"
}
