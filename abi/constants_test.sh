#!/usr/bin/env bash
# The constants guard (constants.sh) passes on the headers as they are and
# fails on each changed value below, in every section it holds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
guard=$here/constants.sh
work=$(mktemp -d /tmp/kestav-constants-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bash "$guard" || fail "the headers as they are"

# header | sed expression: each change must fail the guard.
changes=(
  "kestav.h|s/KESTAV_LEVEL_ERROR 3u/KESTAV_LEVEL_ERROR 5u/"
  "kestav.h|s/KESTAV_MAX_MODULES 20/KESTAV_MAX_MODULES 21/"
  "kestav.h|s/kestav_log(KESTAV_LEVEL_DEBUG,/kestav_log(KESTAV_LEVEL_INFO,/"
  "kestav.h|s/#define KESTAV_LINE 0/#define KESTAV_LINE 1/"
  "kestav.h|s|^extern \"C\" {|&\n#define KESTAV_CXX_ONLY 1|"
  "kestav.h|s|^/\* Fixed limits|enum kestav_added { KESTAV_ADDED = 1 };\n&|"
  "kestav_version.h.in|s/@PROJECT_VERSION_PATCH@/0/"
)
for change in "${changes[@]}"; do
  header=${change%%|*} expression=${change#*|}
  rm -rf "$work/include" && cp -r "$here/../include" "$work/include"
  sed -i "$expression" "$work/include/$header"
  ! cmp -s "$here/../include/$header" "$work/include/$header" || fail "'$expression' changed nothing"
  if bash "$guard" --headers "$work/include" >"$work/out" 2>&1; then
    fail "'$expression' on $header passed the guard"
  fi
  grep -q "constants differ" "$work/out" || fail "'$expression' on $header: $(cat "$work/out")"
done

# An enumerator's value: a list that holds one, then the value changed.
rm -rf "$work/include" && cp -r "$here/../include" "$work/include"
sed -i 's|^/\* Fixed limits|typedef enum { KESTAV_ENUM_A = 1, KESTAV_ENUM_B = -2 } kestav_enum;\n&|' \
  "$work/include/kestav.h"
bash "$guard" --refresh --headers "$work/include" --list "$work/list" >/dev/null
grep -qx 'enum (anonymous) KESTAV_ENUM_B = -2' "$work/list" || fail "enumerator not listed: $(cat "$work/list")"
sed -i 's/KESTAV_ENUM_B = -2/KESTAV_ENUM_B = 2/' "$work/include/kestav.h"
if bash "$guard" --headers "$work/include" --list "$work/list" >"$work/out" 2>&1; then
  fail "a changed enumerator passed the guard"
fi
grep -q "constants differ" "$work/out" || fail "changed enumerator: $(cat "$work/out")"
echo "constants guard: every change caught"
