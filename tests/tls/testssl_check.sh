#!/usr/bin/env bash
# testssl.sh (Debian's package) against serve's TLS listener on loopback, once with an RSA
# and once with an EC certificate. Fails on any CRITICAL, HIGH or MEDIUM finding in the
# protocol, cipher category, server preference and per-protocol cipher sections, and when
# the scan did not see TLS 1.2 offered with the server's cipher order. About 20 s per
# certificate. testssl rates CBC and static-RSA suites LOW only, so with the default policy
# every TLS 1.2 suite it finds must also be ECDHE with AES-GCM or ChaCha20-Poly1305. No DNS
# lookups; nothing leaves 127.0.0.1.
#
# Usage: testssl_check.sh BUILD_DIR   (exit 77: testssl is not installed)
#   SERVE_ARGS="--tls-ciphers LIST"   further serve options (to judge an admin's own policy)
#   KINDS="rsa"                       only these certificates (default "rsa ec")
#   JUDGE_SUITES=1                    judge the suites by the default policy with SERVE_ARGS too
set -uo pipefail
build=${1:?usage: testssl_check.sh BUILD_DIR}
command -v testssl >/dev/null || { echo "SKIP: testssl is not installed"; exit 77; }
command -v openssl >/dev/null || { echo "SKIP: openssl is not installed"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/agn-testssl.XXXXXX")
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failed=0
read -r -a serve_args <<<"${SERVE_ARGS:-}"
for kind in ${KINDS:-rsa ec}; do
  case $kind in
    rsa) key_options=(-newkey rsa:2048) ;;
    ec) key_options=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1) ;;
  esac
  openssl req -x509 "${key_options[@]}" -nodes -days 1 -subj /CN=localhost \
    -keyout "$work/$kind.key" -out "$work/$kind.crt" 2>/dev/null || {
    echo "FAIL: openssl cannot make an $kind certificate"
    exit 1
  }
  "$build/agngener" serve --tls-listen 127.0.0.1:0 --tls-cert "$work/$kind.crt" \
    --tls-key "$work/$kind.key" "${serve_args[@]}" >"$work/$kind.serve" 2>&1 &
  pid=$!
  port=
  for _ in $(seq 50); do
    port=$(sed -n 's|.*serving https://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$work/$kind.serve")
    [[ -n $port ]] && break
    sleep 0.1
  done
  [[ -n $port ]] || { echo "FAIL: serve did not start"; cat "$work/$kind.serve"; exit 1; }
  started=$SECONDS
  timeout 300 testssl --quiet --color 0 --nodns none --ip 127.0.0.1 --warnings off \
    -p -s -P -E --jsonfile "$work/$kind.json" "127.0.0.1:$port" >"$work/$kind.out" 2>&1
  kill "$pid"
  wait "$pid" 2>/dev/null
  pid=
  findings=$(grep -E '"severity" *: *"(CRITICAL|HIGH|MEDIUM)"' -B4 "$work/$kind.json" |
    grep -E '"(id|severity)"' | paste - - | tr -s ' ')
  scanned=$(grep -A4 -E '"id" *: *"(TLS1_2|cipher_order)"' "$work/$kind.json" |
    grep -cE '"severity" *: *"OK"')
  echo "$kind certificate: $((SECONDS - started)) s; findings CRITICAL/HIGH/MEDIUM: ${findings:-none}"
  sed -n '/Cipher order/,/Testing ciphers/p' "$work/$kind.out" | grep -v Testing
  tls12=$(sed -n 's/.*"finding" *: *"TLS 1\.2 *x[0-9a-f]* *\([A-Z0-9-]*\) .*/\1/p' "$work/$kind.json")
  outside=
  if [[ -z ${SERVE_ARGS:-} || -n ${JUDGE_SUITES:-} ]]; then
    outside=$(grep -vE '^ECDHE-(RSA|ECDSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$' \
      <<<"$tls12")
  fi
  echo "TLS 1.2 suites: $(echo $tls12)"
  if [[ -n $outside ]]; then
    echo "FAIL: TLS 1.2 suites outside the policy with the $kind certificate: $(echo $outside)"
    failed=1
  elif [[ -n $findings ]]; then
    echo "FAIL: testssl finds the above with the $kind certificate"
    failed=1
  elif [[ $scanned -lt 2 ]]; then
    echo "FAIL: testssl did not see TLS 1.2 with the server's cipher order ($kind)"
    cat "$work/$kind.out"
    failed=1
  fi
done
((failed)) && exit 1
echo PASS
