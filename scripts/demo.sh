#!/usr/bin/env bash
# Builds the program, lays out the demo site and serves it on localhost:
#   http://127.0.0.1:8080/          the index page of sample launches (HR viewer type activex)
#   http://127.0.0.1:8081/          the same site with the HR viewer type wpf
# Stop with Ctrl-C. PORT and WPF_PORT change the ports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
port=${PORT:-8080}
wpf_port=${WPF_PORT:-8081}

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target agngener make_demo_site
rm -rf build/demo
build/make_demo_site build/demo "http://127.0.0.1:$wpf_port"

build/agngener serve --listen "127.0.0.1:$wpf_port" --drive C=build/demo/c-wpf \
  --drive D=build/demo/d --demo-index build/demo/index.html &
wpf_pid=$!
trap 'kill "$wpf_pid" 2>/dev/null || true' EXIT
echo "demo: open http://127.0.0.1:$port/ for the index of sample launches"
build/agngener serve --listen "127.0.0.1:$port" --drive C=build/demo/c --drive D=build/demo/d \
  --demo-index build/demo/index.html --access-log -
