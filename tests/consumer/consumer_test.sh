#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds two programs against
# the installed files only (clients.sh): a C program with gcc and pkg-config,
# and a C++ program with find_package(kestav). Both then log through a
# configuration.
#
# usage: consumer_test.sh BUILD_DIR LIBDIR VERSION [SANITIZE]
# Run it under `flock /tmp/kestav.conf.test-lock`: it replaces /tmp/kestav.conf.
set -euo pipefail

build=$1
libdir=$2
version=$3
sanitize=${4:-}
source "$(dirname "$0")/../support/kestav_conf.sh"
source "$(dirname "$0")/clients.sh"
conf=$kestav_conf

work=$(mktemp -d /tmp/kestav-consumer-XXXXXX)
take_kestav_conf "$work"
trap 'give_back_kestav_conf; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Consumers of a sanitized library must load the sanitizer runtime first.
flags=()
if [[ -n $sanitize ]]; then flags=(-fsanitize="$sanitize"); fi

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }

# What a developer expects to find after the install.
tools=()
if [[ -e $build/tools/kestav-check ]]; then tools=(bin/kestav-check share/man/man1/kestav-check.1.gz share/man/man5/kestav.conf.5.gz); fi
for f in "$libdir/libkestav.so.1" "$libdir/libkestav.so" include/kestav.h include/kestav_version.h \
         "$libdir/pkgconfig/kestav.pc" "$libdir/cmake/kestav/kestavConfig.cmake" \
         "$libdir/cmake/kestav/kestavConfigVersion.cmake" \
         share/man/man3/kestav.3.gz "${tools[@]}"; do
  [[ -e $prefix/$f ]] || fail "not installed: $f"
done
[[ $(readlink "$prefix/$libdir/libkestav.so") == libkestav.so.1 ]] || fail "libkestav.so link"
soname=$(objdump -p "$prefix/$libdir/libkestav.so.1" | awk '$1 == "SONAME" {print $2}')
[[ $soname == libkestav.so.1 ]] || fail "SONAME is '$soname'"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion kestav) == "$version" ]] || fail "pkg-config --modversion"
CMAKE_PREFIX_PATH=$prefix build_clients "$work" "${version%%.*}" "${flags[@]}"
LD_LIBRARY_PATH=$prefix/$libdir run_clients "$work" "$conf" "$version"

# The installed checker reads the same file.
if ((${#tools[@]})); then
  grep -q '^WRITTEN: written to stdout$' <<<"$("$prefix/bin/kestav-check" --test app io main.c INFO)" ||
    fail "installed kestav-check"
fi
echo "consumer test passed"
