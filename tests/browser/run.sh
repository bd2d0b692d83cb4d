#!/usr/bin/env bash
# Runs the browser suite against the agngener and make_demo_site of a build folder:
#   tests/browser/run.sh BUILD_DIR
# Installs the locked npm packages on first use; Chromium comes from the system
# (/usr/bin/chromium, the Debian package "chromium", or $CHROMIUM), never from a download.
# Node is the one on PATH (Debian 12's package nodejs, 18, which scripts/install-deps.sh
# --tests installs when there is none, or newer), or $NODE. Each test sets its own time limit
# in its options, as Node 18's test runner knows no command-line one.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
for exe in agngener make_demo_site; do
  if [[ ! -x "$build_dir/$exe" ]]; then
    echo "$0: $build_dir/$exe is missing; build the targets agngener and make_demo_site" >&2
    exit 1
  fi
done
cd "$(dirname "$0")"
node=${NODE:-node}
node_major=$("$node" -p 'process.versions.node.split(".")[0]' 2>/dev/null) || node_major=0
if ((node_major < 18)); then
  echo "$0: needs Node 18 or newer as $node (apt-get install nodejs npm; or set NODE)" >&2
  exit 1
fi
if [[ ! -d node_modules/playwright-core ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
export AGN_BUILD_DIR="$build_dir"
exec "$node" --test ./*.test.mjs
