#!/usr/bin/env bash
# The module behind the front servers admins run, each real and on loopback: nginx with
# fastcgi_pass to agngener fcgi, Apache with mod_proxy_fcgi, Apache running agngener cgi,
# and nginx as HTTPS (and HTTP) reverse proxy in front of agngener serve --trusted-proxy.
# Each is started from the very configuration file under deploy/ that docs/DEPLOY.md shows.
# Through each, every launch of the demo site (every page kind of every route, the redirect
# included) must come out as render gives it for the same host and port: the same status,
# Content-Type, Content-Length and Location, and the same body bytes. A forged
# X-Forwarded-Host or Forwarded header never reaches a page.
# Usage: run.sh BUILD_DIR (exit 77 when a front server is not installed).
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
. "$source/tests/frontends/lib.sh"

for tool in nginx apache2 curl openssl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

"$build/make_demo_site" "$work/site" >/dev/null
config=$work/agngener.conf
printf 'drive = C=%s\ndrive = D=%s\n' "$work/site/c" "$work/site/d" >"$config"
mount=/ardenocgi/AGnGener.dll

# Every sample launch of the demo's index page, plus the address spelled in other cases.
mapfile -t targets < <(sed -n 's|.*<code>\(/[^<]*\)</code>.*|\1|p' "$work/site/index.html" |
  sed -e 's/&quot;/"/g' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g')
[ "${#targets[@]}" -ge 20 ] || fail "the demo index gave ${#targets[@]} launches"
paths=()
for t in "${targets[@]}"; do paths+=("$mount$t"); done
paths+=("/ARDENOCGI/agngener.DLL/cerrarsesion" "$mount" "$mount/")
xbap="$mount/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01"

# check_front NAME BASE: every path through BASE against render of the same URL.
# Generous: Apache starts a (maybe sanitized) agngener per CGI request on a loaded machine.
curl_args=(-sS -i --max-time 60)
check_front() {
  local name=$1 base=$2 i=0 path
  for path in "${paths[@]}"; do
    i=$((i + 1))
    curl "${curl_args[@]}" "$base$path" >"$work/$name.$i.got" ||
      fail "$name: no answer for $path"
    "$build/agngener" render --config "$config" "$base$path" >"$work/$name.$i.want"
    same_answer "$work/$name.$i.want" "$work/$name.$i.got" "$name $path"
  done
  # A client cannot choose the address the pages carry.
  curl "${curl_args[@]}" -H "X-Forwarded-Host: forged.example:444" \
    -H "X-Forwarded-Port: 444" -H "Forwarded: host=forged.example" "$base$xbap" \
    >"$work/$name.forged.got"
  grep -q forged "$work/$name.forged.got" && fail "$name: a forged host reached the page"
  "$build/agngener" render --config "$config" "$base$xbap" >"$work/$name.forged.want"
  same_answer "$work/$name.forged.want" "$work/$name.forged.got" "$name forged host"
  echo "ok: $name, ${#paths[@]} launches and a forged host"
}

user=$(worker_user)

# nginx -> agngener fcgi over TCP.
start_fcgi fcgi-tcp --config "$config" --threads 4
start_front nginx nginx-fcgi "$source/deploy/nginx/fastcgi.conf" LISTEN \
  USER="$user" FCGI="127.0.0.1:$fcgi_port"
check_front nginx-fcgi "http://127.0.0.1:${front_ports[0]}"

# Apache mod_proxy_fcgi -> the same agngener fcgi.
start_front apache apache-fcgi "$source/deploy/apache/proxy-fcgi.conf" LISTEN \
  USER="$user" FCGI="127.0.0.1:$fcgi_port"
check_front apache-proxy-fcgi "http://127.0.0.1:${front_ports[0]}"

# Apache mod_cgid running agngener cgi through the wrapper.
# Apache runs the program as its own user, which may not reach into the build folder (a
# checkout under a private folder): a copy beside the wrapper is what it runs.
mkdir -p "$work/apache-cgi/bin"
cp "$build/agngener" "$work/apache-cgi/bin/agngener"
fill_config "$source/deploy/apache/agngener-cgi" "$work/apache-cgi/bin/agngener-cgi" \
  AGNGENER="$work/apache-cgi/bin/agngener" CONFIG="$config"
chmod 755 "$work/apache-cgi/bin/agngener" "$work/apache-cgi/bin/agngener-cgi"
start_front apache apache-cgi "$source/deploy/apache/cgi.conf" LISTEN \
  USER="$user" CGI_DIR="$work/apache-cgi/bin"
check_front apache-cgi "http://127.0.0.1:${front_ports[0]}"

# nginx holding the certificate in front of agngener serve, which trusts the forwarding
# fields from nginx's source address only (127.0.0.2, by proxy_bind). A throwaway pair.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"
start_serve serve --config "$config" --threads 2 --trusted-proxy 127.0.0.2
start_front nginx nginx-proxy "$source/deploy/nginx/tls-proxy.conf" "LISTEN TLS_LISTEN" \
  USER="$user" CERT="$work/cert.pem" KEY="$work/key.pem" SERVE="127.0.0.1:$serve_port" \
  SOURCE=127.0.0.2
port=${front_ports[0]}
tls_port=${front_ports[1]}
# The direct client (127.0.0.1) is not trusted: its forged fields are ignored.
check_front serve-untrusted-client "http://127.0.0.1:$serve_port"
check_front nginx-proxy-http "http://127.0.0.1:$port"
curl_args+=(--cacert "$work/cert.pem")
check_front nginx-proxy-https "https://127.0.0.1:$tls_port"
