#!/usr/bin/env bash
# Proves the README's two commands on a clean Debian 12 root made with mmdebstrap (variant
# minbase), into which this tree is copied; prints how long each step took.
#   scripts/fresh-root-test.sh [WORK_DIR]           the build set (as root; needs mmdebstrap)
#   scripts/fresh-root-test.sh --tests [WORK_DIR]   that, then the whole test command
# The build set: in a chroot, scripts/install-deps.sh, then the demo (scripts/demo.sh) in a
# network namespace of its own until both instances answer over HTTP and HTTPS, checking that
# nothing of the test set came in; then cpack -G DEB, which must stop and name what to
# install, then scripts/install-deps.sh --package and cpack -G DEB again, whose package must
# carry Depends: and the manual page and pass lintian (installed for the check) without a tag.
# With --tests it then runs scripts/test.sh (which installs the test set) in the root, every
# phase of it (the README gives the figures of a run).
# The root trusts the certificate authorities the host trusts (the host's /etc/ssl/certs and
# /usr/local/share/ca-certificates are copied in, NODE_EXTRA_CA_CERTS names the bundle), and
# the proxy variables set here (http_proxy, https_proxy, no_proxy, in either case) are passed
# on, so that apt and npm reach their registries as the host does.
# Not part of scripts/test.sh: the first run downloads about a GB from Debian's mirror.
# The host's apt package cache (/var/cache/apt/archives) is shared with the root through an
# overlay, so that a second run downloads little and nothing inside can delete from it: what
# the root downloads is copied into it at the end. The root is made in WORK_DIR (default: a
# new folder under /tmp) and removed afterwards unless KEEP_ROOT=1. The steps inside run on
# the processors FRESH_ROOT_CPUS (default 0-3).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
with_tests=false
if [[ ${1:-} == --tests ]]; then
  with_tests=true
  shift
fi
if [[ ${1:-} == -* || $# -gt 1 ]]; then
  echo "usage: $0 [--tests] [WORK_DIR]" >&2
  exit 2
fi
if [[ $EUID -ne 0 ]]; then
  echo "$0: run as root (mmdebstrap, chroot and mount need it)" >&2
  exit 2
fi
if ! command -v mmdebstrap >/dev/null; then
  echo "$0: needs mmdebstrap (apt-get install mmdebstrap)" >&2
  exit 2
fi
work=${1:-$(mktemp -d /tmp/agn-fresh-root.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root
cache=/var/cache/apt/archives
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# The builds inside see four processors (nproc), as a small machine would.
cpus=${FRESH_ROOT_CPUS:-0-3}

mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  # What the tests inside mounted themselves (ip netns add binds /run/netns), innermost first.
  awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null || true; done
  # The packages the root downloaded, into the host's cache for the next run.
  find "$work/cache-new" -maxdepth 1 -type f -name '*.deb' -exec cp -n -t "$cache" {} + 2>/dev/null || true
  rm -rf "$work/cache-new" "$work/cache-work" "$work/cache"
  # Never remove through a mount that is still there (the host's /dev, its package cache).
  if [[ ${KEEP_ROOT:-0} != 1 ]]; then
    if awk -v r="$root/" 'index($2, r) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
      echo "$0: $root still has mounts; left in place" >&2
    else
      rm -rf --one-file-system "$root"
    fi
  fi
}
trap cleanup EXIT

step_start=$SECONDS
step() {
  echo "fresh-root: $1 took $((SECONDS - step_start)) s"
  step_start=$SECONDS
}

rm -rf "$root" "$work/cache-new" "$work/cache-work"
mkdir -p "$work/cache" "$work/cache-new" "$work/cache-work"
mount -t overlay overlay -o "lowerdir=$cache,upperdir=$work/cache-new,workdir=$work/cache-work" \
  "$work/cache" && mounted+=("$work/cache")
mmdebstrap --variant=minbase --quiet --skip=download/empty --skip=essential/unlink \
  --setup-hook="mkdir -p \"\$1\"$cache && mount --bind $work/cache \"\$1\"$cache" \
  --customize-hook="umount \"\$1\"$cache" bookworm "$root" "$mirror"
step "making the Debian 12 root"

# The root's own size in MB, without the shared package cache.
size_mb() { du -smx --exclude="$root$cache" "$root" | cut -f1; }
echo "fresh-root: the root holds $(size_mb) MB"

for dir in proc sys dev "${cache#/}"; do
  mkdir -p "$root/$dir"
done
# Each mount is recorded before anything else is done with it, so that cleanup undoes it.
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --rbind /sys "$root/sys" && mounted+=("$root/sys") && mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev" && mounted+=("$root/dev") && mount --make-rslave "$root/dev"
mount --bind "$work/cache" "$root$cache" && mounted+=("$root$cache")
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The host's certificate authorities; the root's ca-certificates package, when it comes in,
# adds the local ones to the bundle it writes.
mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
cp -rL /etc/ssl/certs/. "$root/etc/ssl/certs/"
if [[ -d /usr/local/share/ca-certificates ]]; then
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
fi

# The tree as a clone would have it: the files git knows of, without build folders.
mkdir -p "$root/src/agngener"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -C "$root/src/agngener" -xf -
step "copying the tree"

# The environment inside: a login's, with the bundle of authorities for Node and the proxy.
root_env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
          NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [[ -n ${!v:-} ]]; then root_env+=("$v=${!v}"); fi
done
in_root() { taskset -c "$cpus" chroot "$root" /usr/bin/env -i "${root_env[@]}" "$@"; }

in_root bash -c 'cd /src/agngener && scripts/install-deps.sh'
step "scripts/install-deps.sh"
echo "fresh-root: the root holds $(size_mb) MB with the build set"

# Nothing of the test set came in.
test_only=(clang chromium wine wine64 gcc-mingw-w64-x86-64 nginx apache2 prometheus lintian wrk
           strace nodejs libbenchmark-dev)
pulled=()
for p in "${test_only[@]}"; do
  if in_root dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    pulled+=("$p")
  fi
done
if ((${#pulled[@]})); then
  echo "fresh-root: FAIL: the build set pulled in ${pulled[*]}" >&2
  exit 1
fi
if in_root dpkg --print-foreign-architectures | grep -q .; then
  echo "fresh-root: FAIL: a foreign architecture was added" >&2
  exit 1
fi

# The demo, on its own ports in a network namespace made for it, until both instances answer.
cat >"$root/tmp/demo-check.sh" <<'EOF'
set -u
cd /src/agngener
setsid bash scripts/demo.sh >/tmp/demo.out 2>&1 &
demo=$!
fetch() {  # HTTP/1.0 GET of path on port, the whole answer on standard output
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$2" "$1" >&3
  cat <&3
  exec 3<&-
}
status=1
for _ in $(seq 1 1800); do
  if grep -q 'demo: open http://' /tmp/demo.out; then status=0; break; fi
  kill -0 "$demo" 2>/dev/null || break
  sleep 1
done
if ((status == 0)); then
  echo "fresh-root: demo up after ${SECONDS} s"
  fetch 8080 / | grep -q 'HR viewer type is <code>activex</code>' || status=1
  fetch 8081 / | grep -q 'HR viewer type is <code>wpf</code>' || status=1
  fetch 8080 /img/BarraSuperior.png | grep -qa 'Content-Type: image/png' || status=1
  fetch 8080 '/ardenocgi/AGnGener.dll/Opcion3?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01' |
    grep -q 'SolvaneViewer.xbap' || status=1
  fetch 8080 '/demo/activex.html' | grep -q 'cannot run' || status=1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1:8443\r\n\r\n' \
    '/ardenocgi/AGnGener.dll/Opcion5?N%F3mina&5A1B2C3D-4E5F-4061-9273-8495A6B7C8D9&/ardeno/bin/Nomina.ocx&N%F3mina&EMP=01' |
    openssl s_client -quiet -connect 127.0.0.1:8443 2>/dev/null |
    grep -q "src=\"https://127.0.0.1:8443/ardenocgi/SolvaneViewer.xbap" || status=1
  ((status == 0)) || echo "fresh-root: FAIL: the demo's answers are not the expected ones" >&2
else
  echo "fresh-root: FAIL: the demo did not come up" >&2
fi
kill -- -"$demo" 2>/dev/null || true
wait "$demo" 2>/dev/null
tail -n 5 /tmp/demo.out
exit "$status"
EOF
timeout 1900 taskset -c "$cpus" unshare --net sh -c 'ip link set lo up && exec chroot "$0" \
  /usr/bin/env -i "$@" bash /tmp/demo-check.sh' "$root" "${root_env[@]}"
step "scripts/demo.sh (build and serve)"

# The Debian package from the demo's build folder: refused with the build set alone, whole
# with the package set.
cat >"$root/tmp/package-check.sh" <<'EOF'
set -u
cd /src/agngener
if (cd build && cpack -G DEB) >/tmp/cpack-refused.out 2>&1; then
  echo "fresh-root: FAIL: cpack made a package without the package set" >&2
  exit 1
fi
if ! grep -q 'install-deps.sh --package' /tmp/cpack-refused.out; then
  cat /tmp/cpack-refused.out
  echo "fresh-root: FAIL: cpack stopped without naming what to install" >&2
  exit 1
fi
echo "fresh-root: cpack without the package set stopped:"
grep -A4 'the Debian package is not made' /tmp/cpack-refused.out
set -e
scripts/install-deps.sh --package
# cpack builds what the package takes first, one job at a time: built here with all processors.
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
(cd build && cpack -G DEB) >/tmp/cpack.out 2>&1 || { cat /tmp/cpack.out; exit 1; }
deb=$(ls build/agngener_*.deb)
echo "fresh-root: made $deb"
depends=$(dpkg-deb -f "$deb" Depends)
echo "fresh-root: Depends: $depends"
if [[ $depends != *libc6* || $depends != *libssl3* ]]; then
  echo "fresh-root: FAIL: the package's Depends: lacks libc6 or libssl3" >&2
  exit 1
fi
if ! dpkg-deb -c "$deb" | grep -q ' ./usr/share/man/man1/agngener.1.gz$'; then
  echo "fresh-root: FAIL: the package lacks its manual page" >&2
  exit 1
fi
# lintian is the check's own tool, not one of the package set.
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lintian >/dev/null
lintian --tag-display-limit 0 "$deb" >/tmp/lintian.out 2>&1 || true
if grep -E '^[EWIXOP]: ' /tmp/lintian.out; then
  echo "fresh-root: FAIL: lintian reports the tags above" >&2
  exit 1
fi
echo "fresh-root: lintian reports no tag"
EOF
in_root bash /tmp/package-check.sh
step "the package (cpack refused, install-deps.sh --package, cpack, lintian)"

if $with_tests; then
  in_root bash -c 'cd /src/agngener && scripts/test.sh'
  step "scripts/test.sh"
  echo "fresh-root: the root holds $(size_mb) MB with the test set"
fi
echo "fresh-root: passed"
