#!/usr/bin/env bash
# docs/DEPLOY.md shows every file under deploy/ exactly as the tests run it.
# Usage: docs_quote_configs.sh [SOURCE_DIR]
set -euo pipefail
source=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
doc=$(<"$source/docs/DEPLOY.md")
status=0
count=0
while IFS= read -r file; do
  count=$((count + 1))
  content=$(<"$file")
  if [[ "$doc" != *"$content"* ]]; then
    echo "FAIL: docs/DEPLOY.md does not quote ${file#"$source/"} as it is"
    status=1
  fi
done < <(find "$source/deploy" -type f | sort)
[ "$count" -gt 0 ] || { echo "FAIL: no files under deploy/"; exit 1; }
[ "$status" -ne 0 ] || echo "ok: docs/DEPLOY.md quotes all $count files under deploy/"
exit "$status"
