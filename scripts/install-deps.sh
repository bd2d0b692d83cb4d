#!/usr/bin/env bash
# Installs the Debian packages this project needs (as root), and only those missing: a machine
# that has them all asks apt nothing.
#   scripts/install-deps.sh            what building and the demo need
#   scripts/install-deps.sh --tests    that, and what the tests add (Wine with the i386
#                                      architecture, mingw-w64, Chromium, nginx, Apache,
#                                      HAProxy, vde2, nftables, sshfs for tests/multihost, ...)
# scripts/fresh-root-test.sh proves the first list on a clean Debian 12 root.
set -euo pipefail

with_tests=false
case "${1:-}" in
  '') ;;
  --tests) with_tests=true ;;
  *)
    echo "usage: $0 [--tests]" >&2
    exit 2
    ;;
esac

# Building agngener, make_demo_site and the unit tests (CMake finds GoogleTest and OpenSSL
# whatever is built).
packages=(cmake make g++ libboost1.81-dev libcli11-dev libgtest-dev libgmock-dev libssl-dev)
if $with_tests; then
  packages+=(clang libclang-rt-14-dev libbenchmark-dev gcc-mingw-w64-x86-64
             binutils-mingw-w64-x86-64 chromium wrk ca-certificates nginx apache2 curl openssl
             strace g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386
             prometheus lintian help2man dpkg-dev systemd testssl.sh slowhttptest
             haproxy vde2 nftables sshfs openssh-sftp-server socat libfcgi-bin iproute2 util-linux)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The 32-bit Wine that runs the x86 DLL comes from the i386 architecture.
  if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
