#!/usr/bin/env bash
# Every example in README.md and docs/*.md is one a test runs. Each fenced block carries, on
# the line just before its fence, a mark that says how:
#   <!-- example: run here -->          this script runs it (below)
#   <!-- example: run by PATH -->       the test or script PATH runs it (PATH must exist)
#   <!-- example: not run: REASON -->   cannot run on a test machine (said, with why)
# A block quoted whole from a file under deploy/ needs no mark: deploy_docs_quote_configs
# checks it and the front-server tests run it. Nor does a block of "bash scripts/NAME.sh"
# lines, the project's own commands (the README's first lines).
#
# "Run here" blocks are run as written, with the machine's fixed places moved into a
# temporary folder: /etc/agngener, /var/log/agngener, /run/agngener and /srv/sitios, the
# program's path, and the example ports (which become port 0, on loopback only):
#   sh    each command: agngener serve and fcgi must print their start-up line (then they
#         get SIGTERM); other agngener commands, mkdir and install must succeed (check may
#         also answer 1: problems found); any other command is refused.
#   ini   a systemd drop-in ([Service]): its ExecStart runs as a command; otherwise an
#         agngener config file, which render must accept.
#   yaml  a Prometheus configuration, which promtool must accept.
# Usage: doc_examples.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
program="$build/agngener"
work=$(mktemp -d /tmp/agn-doc-examples.XXXXXX)
trap 'rm -rf "$work"' EXIT
status=0
blocks=0
fail() {
  echo "FAIL: $where: $*"
  status=1
}

# The fixed places of the examples, in the temporary folder; a site whose INI files are there.
root="$work/root"
mkdir -p "$root/etc/agngener" "$root/srv/sitios/Erp" "$root/srv/sitios/Rh" \
  "$root/srv/sitios/img" "$root/srv/sitios/viewer"
# The site's own static files that DEPLOY.md's --static example serves.
: >"$root/srv/sitios/viewer/SolvaneViewer.xbap"
printf '[WebSite]\r\nPath=D:\\Erp\r\n' >"$root/etc/agngener/ardeno.ini"
printf '[WebSite]\r\nPath=D:\\Rh\r\n[Viewer]\r\nType=wpf\r\n' >"$root/etc/agngener/pelvor.ini"
printf 'drive = C=%s\ndrive = D=%s\n' "$root/etc/agngener" "$root/srv/sitios" \
  >"$root/etc/agngener/agngener.conf"
localize() {
  sed -e "s#/usr/bin/agngener#$program#g" \
    -e "s#^agngener #$program #" -e "s#\([;&|(] *\)agngener #\1$program #g" \
    -e "s#/etc/agngener#$root/etc/agngener#g" -e "s#/var/log/agngener#$root/var/log/agngener#g" \
    -e "s#/run/agngener#$root/run/agngener#g" -e "s#/srv/sitios#$root/srv/sitios#g" \
    -e 's#0\.0\.0\.0:80\b#127.0.0.1:0#g' -e 's#127\.0\.0\.1:\(8080\|9000\|9180\)\b#127.0.0.1:0#g'
}

# A server command: its start-up line within 20 s, then a clean stop.
run_server() {
  local out="$work/server.out" err="$work/server.err"
  # Emptied here, not by the child's redirection, which may come after the first look below:
  # the previous block's start-up line must not be taken for this one's.
  : >"$out"
  : >"$err"
  bash -c "exec $1" >>"$out" 2>>"$err" &
  local pid=$! waited=0
  until grep -q '^agngener: \(serving\|fastcgi on\)' "$out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$waited" -ge 200 ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      fail "did not start: $2"
      sed 's/^/    /' "$err"
      return
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq 0 ] || fail "exit status $rc after SIGTERM: $2"
  if grep -q 'warning' "$err"; then
    fail "warned at start-up: $2"
    sed 's/^/    /' "$err"
  fi
}

run_command() {
  local written=$1 command
  command=$(localize <<<"$written")
  case "$written" in
    agngener\ serve* | agngener\ fcgi* | /usr/bin/agngener\ serve* | /usr/bin/agngener\ fcgi*)
      run_server "$command" "$written" ;;
    agngener\ check* | /usr/bin/agngener\ check*)
      local rc=0
      bash -c "$command" >"$work/cmd.out" 2>&1 || rc=$?
      [ "$rc" -le 1 ] || { fail "exit status $rc: $written"; sed 's/^/    /' "$work/cmd.out"; } ;;
    agngener\ * | /usr/bin/agngener\ * | mkdir\ * | install\ *)
      bash -c "$command" >"$work/cmd.out" 2>&1 ||
        { fail "failed: $written"; sed 's/^/    /' "$work/cmd.out"; } ;;
    *) fail "this script cannot run \"$written\": mark the block with the test that runs it" ;;
  esac
}

# The command lines of a shell block: comments and blank lines left out, a trailing comment
# (two blanks, then "#") cut off, lines ending in "\" joined to the next.
command_lines() {
  sed -e 's/^[[:space:]]*//' -e '/^#/d' -e '/^$/d' -e 's/[[:space:]]\{2,\}#.*$//' |
    sed -e ':a' -e '/\\$/N; s/\\\n[[:space:]]*//; ta'
}

run_block() {
  local language=$1 file=$2
  # Each block from the same start: what an earlier one made is gone.
  rm -rf "$root/var" "$root/run"
  case "$language" in
    sh | bash)
      while IFS= read -r line; do run_command "$line"; done < <(command_lines <"$file") ;;
    ini)
      if grep -q '^\[Service\]' "$file"; then
        # A drop-in of the package's service, which makes its logs folder before starting.
        local logs
        logs=$(sed -n 's/^LogsDirectory=//p' "$source/packaging/agngener.service")
        [ -z "$logs" ] || mkdir -p "$root/var/log/$logs"
        while IFS= read -r line; do
          run_command "${line#ExecStart=}"
        done < <(command_lines <"$file" | grep '^ExecStart=.')
      else
        localize <"$file" >"$work/example.conf"
        "$program" render --config "$work/example.conf" \
          http://srv/ardenocgi/AGnGener.dll/CerrarSesion >/dev/null 2>"$work/cmd.err" ||
          { fail "render refused the config file"; sed 's/^/    /' "$work/cmd.err"; }
      fi ;;
    yaml)
      if command -v promtool >/dev/null; then
        cp "$file" "$work/example.yml"
        promtool check config "$work/example.yml" >"$work/cmd.out" 2>&1 ||
          { fail "promtool refused it"; sed 's/^/    /' "$work/cmd.out"; }
      else
        echo "skip: $where: no promtool"
      fi ;;
    *) fail "this script cannot run a \"$language\" block" ;;
  esac
}

quoted_from_deploy() {
  local content
  content=$(<"$1")
  while IFS= read -r quoted; do
    [[ "$content" == "$(<"$quoted")" ]] && return 0
  done < <(find "$source/deploy" -type f)
  return 1
}

for doc in "$source/README.md" "$source"/docs/*.md; do
  name=${doc#"$source/"}
  number=0
  mark=""
  inside=""
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    trimmed="${line#"${line%%[![:space:]]*}"}"
    if [ -z "$inside" ]; then
      if [[ "$trimmed" == '```'* ]]; then
        inside=1
        start=$number
        indent="${line%%[![:space:]]*}"
        language=${trimmed#'```'}
        block_mark=$mark
        : >"$work/block"
      elif [ -n "$trimmed" ]; then
        mark=$trimmed
      fi
      continue
    fi
    if [[ "$trimmed" == '```' ]]; then
      inside=""
      mark=""
      blocks=$((blocks + 1))
      where="$name:$start"
      case "$block_mark" in
        '<!-- example: run here -->') run_block "$language" "$work/block" ;;
        '<!-- example: run by '*' -->')
          path=${block_mark#'<!-- example: run by '}
          path=${path%%' '*}
          path=${path%' -->'}
          [ -e "$source/$path" ] || fail "names $path, which is not there" ;;
        '<!-- example: not run: '*' -->') echo "not run: $where: ${block_mark:23:-4}" ;;
        *)
          if quoted_from_deploy "$work/block"; then
            continue
          fi
          # The project's own commands (the demo, the test command) need no mark: CI runs
          # the test command (.ci/run), and each script exists.
          scripts=$(command_lines <"$work/block" | grep -v '^bash scripts/[a-z-]*\.sh$' || true)
          if [ -z "$scripts" ]; then
            while read -r _ script; do
              [ -f "$source/$script" ] || fail "names $script, which is not there"
            done < <(command_lines <"$work/block")
            echo "the project's scripts: $where"
          else
            fail "no mark says which test runs this block (see tests/docs/doc_examples.sh)"
          fi ;;
      esac
      continue
    fi
    # The block's lines without the indentation of its fence (a block inside a list).
    printf '%s\n' "${line#"$indent"}" >>"$work/block"
  done <"$doc"
  [ -z "$inside" ] || { where="$name:$start"; fail "a block without its closing fence"; }
done

[ "$blocks" -gt 0 ] || { echo "FAIL: no examples found"; exit 1; }
[ "$status" -ne 0 ] || echo "ok: all $blocks examples in README.md and docs/ are run or marked"
exit "$status"
