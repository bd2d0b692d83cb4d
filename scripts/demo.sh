#!/usr/bin/env bash
# Builds the program, lays out the demo site and serves it on localhost:
#   http://127.0.0.1:8080/          the index page of sample launches (HR viewer type activex)
#   http://127.0.0.1:8081/          the same site with the HR viewer type wpf
#   https://127.0.0.1:8443/, https://127.0.0.1:8444/   the same two over HTTPS, for the https
#                                   samples, with a certificate made here at start-up (openssl)
# Each instance also serves the site's images, a viewer stand-in and the page that shows an
# ActiveX launch with a note and its source, from demo/www/.
# Stop with Ctrl-C. PORT, WPF_PORT, TLS_PORT and WPF_TLS_PORT change the ports; BUILD_DIR the
# build folder (build); DEMO_DIR where the site is laid out ($BUILD_DIR/demo); NO_BUILD=1
# serves what BUILD_DIR holds without installing or building.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${PORT:-8080}
wpf_port=${WPF_PORT:-8081}
tls_port=${TLS_PORT:-8443}
wpf_tls_port=${WPF_TLS_PORT:-8444}
build=${BUILD_DIR:-build}

# Something that accepts on the port: that address is taken.
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$port" "$wpf_port" "$tls_port" "$wpf_tls_port"; do
  if taken "$p"; then
    echo "demo: port $p on 127.0.0.1 is taken; free it or choose others with PORT, WPF_PORT," \
      "TLS_PORT and WPF_TLS_PORT" >&2
    exit 1
  fi
done
if [[ $(printf '%s\n' "$port" "$wpf_port" "$tls_port" "$wpf_tls_port" | sort -u | wc -l) != 4 ]]; then
  echo "demo: PORT, WPF_PORT, TLS_PORT and WPF_TLS_PORT must differ" >&2
  exit 1
fi

if [[ ${NO_BUILD:-0} != 1 ]]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target agngener make_demo_site
fi
if ! command -v openssl >/dev/null; then
  echo "demo: the openssl command, which makes the demo's certificate, is missing:" \
    "run scripts/install-deps.sh as root" >&2
  exit 1
fi
site=${DEMO_DIR:-$build/demo}
rm -rf "$site"
"$build/make_demo_site" "$site" "http://127.0.0.1:$wpf_port" "http://127.0.0.1:$port" \
  "https://127.0.0.1:$wpf_tls_port" "https://127.0.0.1:$tls_port"

# A certificate for 127.0.0.1, signed by itself, valid for a month: made afresh at each start.
mkdir -p "$site/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=AGnGener demo" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$site/tls/key.pem" -out "$site/tls/cert.pem" 2>/dev/null
tls=(--tls-cert "$site/tls/cert.pem" --tls-key "$site/tls/key.pem")

# The files the pages name beside the extension: the title bar's background and the back
# button (ERP pages under /ardeno/img, HR pages under /img) and the viewer application.
# The demo's own page round an ActiveX launch is demo/www/activex.html.
statics=(--static /img=demo/www/img --static /ardeno/img=demo/www/img
         --static /ardenocgi/SolvaneViewer.xbap=demo/www/viewer.html
         --static /cgi/SolvaneViewer.xbap=demo/www/viewer.html
         --static /demo/activex.html=demo/www/activex.html)

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# Waits until the instance just started accepts on its ports; stops the script if it ends.
wait_serving() {
  local pid=$1 p
  shift
  for p; do
    for _ in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        echo "demo: the instance for port $p did not start" >&2
        exit 1
      fi
      taken "$p" && kill -0 "$pid" 2>/dev/null && continue 2
      sleep 0.1
    done
    echo "demo: the instance for port $p did not answer within 10 s" >&2
    exit 1
  done
}

"$build/agngener" serve --listen "127.0.0.1:$wpf_port" --tls-listen "127.0.0.1:$wpf_tls_port" \
  "${tls[@]}" --drive C="$site/c-wpf" --drive D="$site/d" --demo-index "$site/index-wpf.html" \
  "${statics[@]}" >/dev/null &
pids+=($!)
wait_serving "$!" "$wpf_port" "$wpf_tls_port"
"$build/agngener" serve --listen "127.0.0.1:$port" --tls-listen "127.0.0.1:$tls_port" "${tls[@]}" \
  --drive C="$site/c" --drive D="$site/d" --demo-index "$site/index.html" "${statics[@]}" \
  --access-log - &
pids+=($!)
wait_serving "$!" "$port" "$tls_port"
echo "demo: open http://127.0.0.1:$port/ for the index of sample launches" \
  "(HR viewer type wpf at http://127.0.0.1:$wpf_port/; the https samples on" \
  "https://127.0.0.1:$tls_port/ and https://127.0.0.1:$wpf_tls_port/, whose certificate" \
  "the demo made and signed itself)"
wait -n
