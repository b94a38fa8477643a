#!/usr/bin/env bash
# The demo on a fresh Debian machine with only cmake, make and a compiler: a
# clean copy of the source tree is configured with a root for every CMake
# search that holds nothing but the programs of Debian's essential packages
# and of cmake and make (no packages, libraries or headers; the compiler is
# given by path), so nothing else the machine has installed can be found.
# examples/demo.sh must then build and run, each skipped part must say so in
# one line naming its Debian package, and the install into a throwaway prefix
# must hold the library and its headers.
#
# usage: bare_machine_test.sh SOURCE_DIR LOCK_COMMAND...
# The demo replaces /tmp/kestav.conf: it runs under LOCK_COMMAND (the tests'
# flock on the configuration path); the build before it does not.
set -euo pipefail

src=$1
shift
lock=("$@")
work=$(mktemp -d /tmp/kestav-bare-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$(dirname "$0")/copy_tree.sh"
copy=$work/src
copy_tree "$src" "$copy"

root=$work/root
mkdir "$root"
{ dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" {print $1}'; echo cmake; echo make; } |
  xargs dpkg -L 2>/dev/null | grep -E '^(/usr)?/s?bin/[^/]+$' | sort -u |
  while read -r program; do
    if [[ -f $program && -x $program ]]; then
      mkdir -p "$root${program%/*}"
      ln -sf "$program" "$root$program"
    fi
  done
search=()
for what in PACKAGE LIBRARY INCLUDE PROGRAM; do search+=(-DCMAKE_FIND_ROOT_PATH_MODE_$what=ONLY); done
# The first configure fixes the searches in the cache; demo.sh's own configure keeps them.
(cd "$copy" && cmake --preset default -DCMAKE_FIND_ROOT_PATH="$root" "${search[@]}" \
   -DCMAKE_C_COMPILER="$(command -v gcc)" -DCMAKE_CXX_COMPILER="$(command -v g++)" \
   -DCMAKE_MAKE_PROGRAM="$(command -v make)") >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configure with nothing to find"; }
grep -q 'CMake Warning' "$work/configure.log" && { cat "$work/configure.log"; fail "configure warned"; }

for part in kestav-check tests; do
  grep -Eq "^-- kestav: $part not built: .* \(Debian package [a-z0-9.+-]+\)$" "$work/configure.log" ||
    { cat "$work/configure.log"; fail "no line saying why $part is skipped"; }
done

# Everything the configuration kept, as a user builds before installing.
cmake --build "$copy/build/default" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
"${lock[@]}" bash "$copy/examples/demo.sh" >"$work/demo.out" 2>"$work/demo.err" ||
  { cat "$work/demo.out" "$work/demo.err"; fail "examples/demo.sh"; }
# The demo shows the skipped parts, both destinations of standard streams
# before and after the reload, and its log file.
for want in '^-- kestav: tests not built: ' '^stdout \| .* db\.query: 3 rows from demo\.c$' \
            '^stdout \| .* net\.udp: datagram of 512 bytes$' '^== /tmp/kestav-demo\.log' \
            'INFO:\(demo\.c,[0-9]+\) net\.tcp\.rx: user ann logged in from 42$'; do
  grep -Eq "$want" "$work/demo.out" || { cat "$work/demo.out"; fail "demo output lacks: $want"; }
done
grep -Eq '^stderr \| .* CRIT:\(demo\.c,[0-9]+\) disk\.sda: 97% full$' "$work/demo.err" ||
  { cat "$work/demo.err"; fail "demo's standard error"; }

prefix=$work/prefix
cmake --install "$copy/build/default" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
for f in include/kestav.h include/kestav_version.h; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
[[ -n $(find "$prefix" -name libkestav.so.1) ]] || fail "not installed: libkestav.so.1"
[[ ! -e $prefix/bin/kestav-check ]] || fail "kestav-check installed without its JSON library"
echo "bare machine test passed"
