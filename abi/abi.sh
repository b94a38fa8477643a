#!/usr/bin/env bash
# The exported interface of libkestav.so.1 against the baseline kept beside
# this script: any difference that abidiff reports fails, compatible or not.
#
#     abi.sh LIBRARY             compare (exit 0: the same interface)
#     abi.sh --refresh LIBRARY   make LIBRARY's interface the new baseline
#
# LIBRARY must carry debug information (the default preset's build does).
# Only what the public header declares counts; the library's internal types
# and source layout do not.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
baseline=$here/libkestav.so.1.abi

refresh=0
if [[ ${1:-} == --refresh ]]; then refresh=1; shift; fi
library=${1:?usage: abi.sh [--refresh] LIBRARY}

for tool in abidw abidiff; do
  command -v $tool >/dev/null || { echo "$tool (abigail-tools) is not installed: skipped"; exit 77; }
done
# Read whole first: grep -q stops early, and pipefail would count readelf's
# SIGPIPE as a failure.
sections=$(readelf -S "$library")
grep -q '\.debug_info' <<<"$sections" ||
  { echo "$library has no debug information: build it with -g (the default preset)" >&2; exit 1; }

# The source files' paths name the tree the build came from: keep them
# relative, so that every clone writes the same baseline.
dump() {
  abidw --headers-dir "$source_dir/include" --drop-private-types --exported-interfaces-only \
        --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed "$library" |
    sed "s|path='$source_dir/|path='|"
}

if ((refresh)); then
  dump >"$baseline"
  echo "baseline written: $baseline"
  exit 0
fi

current=$(mktemp /tmp/kestav-abi-XXXXXX)
trap 'rm -f "$current"' EXIT
dump >"$current"
status=0
abidiff "$baseline" "$current" || status=$?
if ((status)); then
  echo "FAIL: the interface differs from abi/$(basename "$baseline") (abidiff exit status $status)." >&2
  echo "If the change is deliberate: cmake --build --preset default --target abi-baseline" >&2
  exit 1
fi
echo "ABI unchanged: $(basename "$baseline")"
