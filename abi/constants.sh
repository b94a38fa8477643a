#!/usr/bin/env bash
# The values of every macro and enumerator that the public headers define,
# against the list kept beside this script: a level number, a limit or a
# macro's body that changes fails, as abidiff fails a changed type (abi.sh).
#
#     constants.sh                  compare (exit 0: the same values)
#     constants.sh --refresh        make the headers' values the new list
#     constants.sh --headers DIR    read the headers from DIR instead of include/
#     constants.sh --list FILE      compare with (or refresh) FILE instead
#
# kestav_version.h is read from its template: the version macros are held to
# their form, and their values stay those of project(VERSION).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
headers=$(dirname "$here")/include
list=$here/constants
refresh=0
while (($#)); do
  case $1 in
  --refresh) refresh=1 ;;
  --headers) headers=$2; shift ;;
  --list) list=$2; shift ;;
  *) echo "usage: constants.sh [--refresh] [--headers DIR] [--list FILE]" >&2; exit 2 ;;
  esac
  shift
done

work=$(mktemp -d /tmp/kestav-constants-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/include"
cp "$headers"/*.h "$work/include/"
cp "$headers/kestav_version.h.in" "$work/include/kestav_version.h"
# What the public headers take from the system, subtracted below.
grep -h '^#include <' "$work"/include/*.h | sort -u >"$work/system.h"
echo '#include <kestav.h>' >"$work/public.h"

# Every name the preprocessor knows after the header, less those it knew
# without it; then the enumerators that the debug information lists.
definitions() {  # unit compiler flags...: the sorted definitions of $work/unit.h
  local unit=$1
  shift
  "$@" -E -dM -I"$work/include" - <"$work/$unit.h"
  "$@" -g -fno-eliminate-unused-debug-types -c -I"$work/include" - -o "$work/$unit.o" <"$work/$unit.h"
  readelf --debug-dump=info "$work/$unit.o" | awk '
    / Abbrev Number: / {
      emit()
      tag = /DW_TAG_enumerator/ ? "enumerator" : /DW_TAG_enumeration_type/ ? "type" : ""
      if (tag == "type") type = "(anonymous)"
    }
    tag != "" && /DW_AT_name/ { if (tag == "type") type = $NF; else name = $NF }
    tag == "enumerator" && /DW_AT_const_value/ { value = $NF }
    function emit() { if (tag == "enumerator") print "enum " type " " name " = " value }
    END { emit() }'
}
# One section per way a program compiles the headers.
configurations=(
  "C99|gcc -x c -std=c99"
  "C99 with KESTAV_NO_LOCATION|gcc -x c -std=c99 -DKESTAV_NO_LOCATION"
  "C++20|g++ -x c++ -std=c++20"
)
dump() {
  local entry compiler
  for entry in "${configurations[@]}"; do
    read -ra compiler <<<"${entry#*|}"
    echo "# ${entry%%|*}"
    definitions public "${compiler[@]}" | sort >"$work/public"
    definitions system "${compiler[@]}" | sort >"$work/system"
    comm -23 "$work/public" "$work/system"
  done
}

if ((refresh)); then
  dump >"$list"
  echo "constants written: $list"
  exit 0
fi
dump >"$work/current"
if ! diff -u "$list" "$work/current"; then
  echo "FAIL: the public headers' constants differ from $list." >&2
  echo "If the change is deliberate: cmake --build --preset default --target abi-baseline" >&2
  exit 1
fi
echo "constants unchanged: $(basename "$list")"
