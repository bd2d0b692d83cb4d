#!/usr/bin/env bash
# Installs the Debian packages this project needs, and only those missing: a machine that has
# them all asks apt nothing (and then any user may run it; installing needs root).
#   scripts/install-deps.sh             what building and the demo need
#   scripts/install-deps.sh --package   that, and what cpack -G DEB needs for the Debian package
#                                       (file, dpkg-dev for its Depends:, help2man for its
#                                       manual page)
#   scripts/install-deps.sh --tests     all that, and what the tests add (Wine with the i386
#                                       architecture, mingw-w64, Chromium, nginx, Apache,
#                                       Node 18 or newer, HAProxy, vde2,
#                                       nftables, sshfs for tests/multihost, ...)
# scripts/fresh-root-test.sh proves the first two lists on a clean Debian 12 root, and with
# --tests the whole test command.
set -euo pipefail

with_tests=false
with_package=false
case "${1:-}" in
  '') ;;
  --package) with_package=true ;;
  --tests) with_tests=true with_package=true ;;
  *)
    echo "usage: $0 [--package | --tests]" >&2
    exit 2
    ;;
esac

# Building agngener, make_demo_site and the unit tests (CMake finds GoogleTest and OpenSSL
# whatever is built).
# openssl makes the demo's certificate.
packages=(cmake make g++ libboost1.81-dev libcli11-dev libgtest-dev libgmock-dev libssl-dev openssl)
if $with_package; then
  packages+=(file dpkg-dev help2man)
fi
if $with_tests; then
  packages+=(clang libclang-rt-14-dev libbenchmark-dev gcc-mingw-w64-x86-64
             binutils-mingw-w64-x86-64 chromium wrk ca-certificates nginx apache2 curl
             strace g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386
             prometheus lintian systemd testssl.sh slowhttptest
             haproxy vde2 nftables sshfs openssh-sftp-server socat libfcgi-bin iproute2 util-linux)
  # The browser suite runs on Debian 12's nodejs (18) or a newer node already on PATH.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $EUID -ne 0 ]]; then
    echo "install-deps: ${missing[*]} missing; installing them needs root: run" \
      "sudo $0${1:+ $1} (or as root), then this command again" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The 32-bit Wine that runs the x86 DLL comes from the i386 architecture.
  if [[ " ${missing[*]} " == *" wine32:i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
