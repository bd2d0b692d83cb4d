#!/usr/bin/env bash
# Builds the Debian package from a build folder and checks it: its contents and control
# fields (Depends: among them), the systemd units (systemd-analyze verify), lintian without a
# tag, and the program
# unpacked into a throwaway root running against a test site. Exit 77 (skipped) when a tool
# is missing.
# Usage: check_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze help2man; do
  command -v "$tool" >/dev/null || { echo "check_package: $tool missing, skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

# Targets that the package takes its files from (the manual page is built with the program).
cmake --build "$build" --target agngener agngener_manpage agngener_changelog make_demo_site >/dev/null
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/out/agngener_*.deb)

# What must be inside, with the conffiles and the version the program prints.
dpkg-deb -c "$deb" >"$work/contents"
for path in ./usr/bin/agngener ./etc/agngener/agngener.conf ./etc/logrotate.d/agngener \
            ./lib/systemd/system/agngener.service ./lib/systemd/system/agngener.socket \
            ./usr/share/man/man1/agngener.1.gz ./usr/share/doc/agngener/copyright \
            ./usr/share/doc/agngener/changelog.gz; do
  grep -q " $path\$" "$work/contents" || fail "the package lacks $path"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/agngener/agngener.conf "$work/control/conffiles" || fail "agngener.conf is no conffile"
program_version=$("$build/agngener" --version)
package_version=$(dpkg-deb -f "$deb" Version)
[[ "$program_version" == "agngener $package_version" ]] ||
  fail "the program says '$program_version', the package '$package_version'"
# The shared libraries the program links, as dpkg-shlibdeps names their packages.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libstdc++6; do
  [[ ",$depends," == *", $lib ("* || ",$depends," == *",$lib ("* ]] || fail "Depends: '$depends' lacks $lib"
done

# The units as installed, with ExecStart pointing at the unpacked program.
dpkg -x "$deb" "$work/root"

# The manual page is the program's help: every subcommand's options are in it.
zcat "$work/root/usr/share/man/man1/agngener.1.gz" >"$work/agngener.1"
for word in '^\.SS serve' '^\.SS render' '^\.SS version' '^\.SS check' 'listen HOST:PORT'; do
  grep -q -- "$word" "$work/agngener.1" || fail "the manual page lacks $word"
done

mkdir "$work/units"
sed "s|/usr/bin/agngener|$work/root/usr/bin/agngener|" \
  "$work/root/lib/systemd/system/agngener.service" >"$work/units/agngener.service"
cp "$work/root/lib/systemd/system/agngener.socket" "$work/units/"
for word in DynamicUser=yes ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes PrivateTmp=yes \
            'CapabilityBoundingSet=' 'ExecStart=/usr/bin/agngener serve --config /etc/agngener/agngener.conf'; do
  grep -qx "$word" "$work/root/lib/systemd/system/agngener.service" || fail "the service lacks $word"
done
(cd "$work/units" && systemd-analyze verify --man=no agngener.service agngener.socket) \
  >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify refused the units"; }

# lintian: no error, warning or information tag.
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
if grep -E "^[EWI]: " "$work/lintian.log"; then fail "lintian reports the tags above"; fi

# The unpacked program against a test site.
"$build/make_demo_site" "$work/site" >/dev/null
site=(--drive "C=$work/site/c" --drive "D=$work/site/d")
"$work/root/usr/bin/agngener" check "${site[@]}" >"$work/check" || { cat "$work/check"; fail "check found problems in the test site"; }
grep -q '^Problems: 0$' "$work/check" || fail "check printed no problem count"
"$work/root/usr/bin/agngener" render "${site[@]}" \
  "http://srv/ardenocgi/AGnGener.dll/Opcion3?N&C&/ardeno/bin/Nomina.ocx&N&EMP=01" >"$work/page"
head -1 "$work/page" | grep -q '^HTTP/1.1 200 OK' || fail "render did not answer 200"
grep -q 'SolvaneViewer.xbap' "$work/page" || fail "render did not give the XBAP page"
echo "check_package: $(basename "$deb") passes"
