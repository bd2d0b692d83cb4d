#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need (as root), and only
# those missing: a machine that has them all asks apt nothing.
set -euo pipefail

packages=(cmake make g++ clang libclang-rt-14-dev libboost1.81-dev libcli11-dev libgtest-dev libgmock-dev
          libbenchmark-dev gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64 chromium wrk ca-certificates
          libfcgi-dev nginx apache2 curl openssl strace
          g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386
          prometheus lintian help2man dpkg-dev systemd testssl.sh slowhttptest)
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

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
