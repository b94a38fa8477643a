#!/usr/bin/env bash
# Builds the Debian package into a temporary directory and checks what it
# holds and declares.
#
# usage: package_test.sh BUILD_DIR
set -euo pipefail

build=$1
work=$(mktemp -d /tmp/kestav-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail cpack; }
debs=("$work"/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/contents"
for f in usr/include/kestav.h usr/include/kestav_version.h usr/bin/kestav-check usr/share/man/man3/kestav.3 \
         usr/share/man/man5/kestav.conf.5 usr/share/man/man1/kestav-check.1; do
  grep -qx "$f" "$work/contents" || fail "not in the package: $f"
done
for pattern in '/libkestav\.so\.1$' '/libkestav\.so$' '/pkgconfig/kestav\.pc$' \
               '/cmake/kestav/kestavConfig\.cmake$' '/cmake/kestav/kestavTargets\.cmake$'; do
  grep -Eq "^usr/lib.*$pattern" "$work/contents" || fail "not in the package: $pattern"
done

[[ $(dpkg-deb -f "$deb" Package) == libkestav-dev ]] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on libc6"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q shlibs || fail "no shlibs file"
echo "package test passed: $(basename "$deb")"
