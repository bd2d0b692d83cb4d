#!/usr/bin/env bash
# Builds the program, lays out the demo site and serves it on localhost:
#   http://127.0.0.1:8080/          the index page of sample launches (HR viewer type activex)
#   http://127.0.0.1:8081/          the same site with the HR viewer type wpf
# Each instance also serves the site's images and a viewer stand-in from demo/www/.
# Stop with Ctrl-C. PORT and WPF_PORT change the ports; BUILD_DIR the build folder (build);
# DEMO_DIR where the site is laid out ($BUILD_DIR/demo); NO_BUILD=1 serves what BUILD_DIR
# holds without installing or building.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${PORT:-8080}
wpf_port=${WPF_PORT:-8081}
build=${BUILD_DIR:-build}

# Something that accepts on the port: that address is taken.
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$port" "$wpf_port"; do
  if taken "$p"; then
    echo "demo: port $p on 127.0.0.1 is taken; free it or choose others with PORT and WPF_PORT" >&2
    exit 1
  fi
done
if [[ $port == "$wpf_port" ]]; then
  echo "demo: PORT and WPF_PORT must differ" >&2
  exit 1
fi

if [[ ${NO_BUILD:-0} != 1 ]]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target agngener make_demo_site
fi
site=${DEMO_DIR:-$build/demo}
rm -rf "$site"
"$build/make_demo_site" "$site" "http://127.0.0.1:$wpf_port" "http://127.0.0.1:$port"

# The files the pages name beside the extension: the title bar's background and the back
# button (ERP pages under /ardeno/img, HR pages under /img) and the viewer application.
statics=(--static /img=demo/www/img --static /ardeno/img=demo/www/img
         --static /ardenocgi/SolvaneViewer.xbap=demo/www/viewer.html
         --static /cgi/SolvaneViewer.xbap=demo/www/viewer.html)

pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# Waits until the instance just started accepts on its port; stops the script if it ends.
wait_serving() {
  for _ in $(seq 1 100); do
    if ! kill -0 "$1" 2>/dev/null; then
      echo "demo: the instance for port $2 did not start" >&2
      exit 1
    fi
    taken "$2" && kill -0 "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: the instance for port $2 did not answer within 10 s" >&2
  exit 1
}

"$build/agngener" serve --listen "127.0.0.1:$wpf_port" --drive C="$site/c-wpf" \
  --drive D="$site/d" --demo-index "$site/index-wpf.html" "${statics[@]}" >/dev/null &
pids+=($!)
wait_serving "$!" "$wpf_port"
"$build/agngener" serve --listen "127.0.0.1:$port" --drive C="$site/c" --drive D="$site/d" \
  --demo-index "$site/index.html" "${statics[@]}" --access-log - &
pids+=($!)
wait_serving "$!" "$port"
echo "demo: open http://127.0.0.1:$port/ for the index of sample launches" \
  "(HR viewer type wpf at http://127.0.0.1:$wpf_port/)"
wait -n
