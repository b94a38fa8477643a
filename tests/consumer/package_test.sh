#!/usr/bin/env bash
# Builds the Debian packages into a temporary directory and checks what each
# holds and declares; with --lintian, lintian judges them instead (no error,
# no warning; exit 77, a skip, when lintian is not installed).
#
# usage: package_test.sh [--hardened] [--lintian] BUILD_DIR
set -euo pipefail

hardened=0 lintian=0
while [[ $1 == --* ]]; do
  case $1 in
  --hardened) hardened=1 ;;
  --lintian) lintian=1 ;;
  esac
  shift
done
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

if ((lintian)) && ! command -v lintian >/dev/null; then
  echo "lintian is not installed: skipped"
  exit 77
fi

work=$(mktemp -d /tmp/kestav-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail cpack; }

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
runtime=libkestav1 dev=libkestav-dev tools=kestav-tools
deb() { echo "$work/$1_${version}_$(dpkg --print-architecture).deb"; }
for p in $runtime $dev $tools; do [[ -f $(deb $p) ]] || fail "no package $p: $(ls "$work")"; done

if ((lintian)); then
  # Info tags are listed for the reader; errors and warnings fail.
  status=0
  lintian --display-info --fail-on error,warning "$work"/*.deb >"$work/lintian.log" 2>&1 || status=$?
  grep -v '^running with root' "$work/lintian.log" || true
  ((status == 0)) || fail "lintian exit status $status"
  echo "lintian passed"
  exit 0
fi

multiarch=usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
contents() {  # the build type's name in the CMake targets file becomes CONFIG
  dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ {print $6}' |
    sed -e 's|^\./||' -e 's|kestavTargets-[a-z]*\.cmake$|kestavTargets-CONFIG.cmake|' | sort
}
expect_files() {  # package file... : exactly these files, nothing else
  local p=$1; shift
  diff <(printf '%s\n' "$@" usr/share/doc/"$p"/copyright usr/share/doc/"$p"/changelog.gz | sort) \
       <(contents "$p") || fail "files of $p"
}
expect_files $runtime "$multiarch/libkestav.so.1" "$multiarch/libkestav.so.$version"
expect_files $dev usr/include/kestav.h "$multiarch/libkestav.so" "$multiarch/pkgconfig/kestav.pc" \
  "$multiarch"/cmake/kestav/{kestavConfig,kestavConfigVersion,kestavTargets,kestavTargets-CONFIG}.cmake \
  usr/share/man/man3/kestav.3.gz
expect_files $tools usr/bin/kestav-check usr/share/man/man1/kestav-check.1.gz \
  usr/share/man/man5/kestav.conf.5.gz

# Relations: the -dev package needs exactly its runtime; the runtime declares
# its shlibs and leaves ldconfig to dpkg's trigger, with no maintainer script.
[[ $(dpkg-deb -f "$(deb $dev)" Depends) == "$runtime (= $version)" ]] || fail "Depends of $dev"
dpkg-deb -f "$(deb $runtime)" Depends | grep -Eq '(^|, )libc6 \(>= ' || fail "Depends of $runtime"
grep -q 'libc6' <<<"$(dpkg-deb -f "$(deb $tools)" Depends)" || fail "Depends of $tools"
dpkg-deb -e "$(deb $runtime)" "$work/control"
[[ $(cat "$work/control/shlibs") == "libkestav 1 $runtime (>= $version)" ]] || fail shlibs
[[ $(cat "$work/control/triggers") == "activate-noawait ldconfig" ]] || fail triggers
for script in preinst postinst prerm postrm; do
  [[ ! -e $work/control/$script ]] || fail "$runtime has a $script script"
done

# Unpacked, the files are what a program and its builder use.
root=$work/root
for p in $runtime $dev $tools; do dpkg-deb -x "$(deb $p)" "$root"; done
gzip -t "$root"/usr/share/man/man*/*.gz "$root"/usr/share/doc/*/changelog.gz || fail "gzip"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/$runtime/copyright" || fail "copyright format"
grep -q '^License: Expat$' "$root/usr/share/doc/$runtime/copyright" || fail "copyright licence"
# At /usr both directories are the compiler's own: nothing but -lkestav.
flags=$(PKG_CONFIG_PATH=$root/$multiarch/pkgconfig pkg-config --cflags --libs kestav | xargs)
[[ $flags == "-lkestav" ]] || fail "pkg-config --cflags --libs says '$flags'"
[[ $(objdump -p "$root/$multiarch/libkestav.so.1" | awk '$1 == "SONAME" {print $2}') == libkestav.so.1 ]] ||
  fail SONAME

if ((hardened)); then
  for f in "$root/$multiarch/libkestav.so.$version" "$root/usr/bin/kestav-check"; do
    # Read whole first: grep -q stops early, and pipefail would count the
    # writer's SIGPIPE as a failure.
    dynamic=$(readelf -d "$f") headers=$(readelf -lW "$f") symbols=$(nm -D "$f")
    grep -q 'FLAGS_1.*NOW' <<<"$dynamic" || fail "$f: not bound now"
    grep -q GNU_RELRO <<<"$headers" || fail "$f: no RELRO"
    grep -q ' U __stack_chk_fail' <<<"$symbols" || fail "$f: no stack protector"
    grep -q ' U __.*printf_chk' <<<"$symbols" || fail "$f: not fortified"
  done
fi
echo "package test passed: $(cd "$work" && ls ./*.deb | tr '\n' ' ')"
