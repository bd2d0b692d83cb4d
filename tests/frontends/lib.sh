# Helpers of the front-server tests: a work folder, free ports, the deploy configs filled in,
# processes started and always stopped, and answers compared with what render gives.
# Sourced by run.sh and scripts/balance-test.sh; expects $build and $source set.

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

# Waits until something listens on 127.0.0.1:PORT (at most 10 s).
wait_port() {
  local i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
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

# start_fcgi NAME ARGS...: agngener fcgi on a free port of its own; sets fcgi_port.
start_fcgi() {
  local name=$1
  shift
  local out=$work/$name.out
  "$build/agngener" fcgi --listen 127.0.0.1:0 "$@" >"$out" 2>"$work/$name.err" &
  pids+=($!)
  local i
  for ((i = 0; i < 200; i++)); do
    fcgi_port=$(sed -n 's/^agngener: fastcgi on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    [ -n "$fcgi_port" ] && return 0
    sleep 0.05
  done
  fail "agngener fcgi did not start: $(cat "$work/$name.err")"
}

# start_nginx NAME CONFIG: nginx in the foreground from CONFIG, prefix $work/NAME.
start_nginx() {
  local prefix=$work/$1
  nginx -p "$prefix" -c "$2" -g "daemon off;" 2>>"$prefix/stderr.log" &
  pids+=($!)
}

# start_apache NAME CONFIG
start_apache() {
  local prefix=$work/$1
  apache2 -f "$2" -DFOREGROUND 2>>"$prefix/stderr.log" &
  pids+=($!)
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
