#!/usr/bin/env bash
# Fails when the shared object calls one of its own exported functions
# through the dynamic linker (a PLT or GOT relocation naming it): a host
# program defining a function of that name would receive the call.
#
# usage: own_calls.sh LIBRARY
set -euo pipefail

lib=$1
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" { print $3 }')
[[ -n $exported ]] || { echo "no exported function found in $lib"; exit 1; }
relocated=$(readelf -rW "$lib" | awk '$3 ~ /JUMP_SLOT|GLOB_DAT|64$/ { sub(/@.*/, "", $5); print $5 }' | sort -u)
status=0
for f in $exported; do
    if grep -qx -- "$f" <<<"$relocated"; then
        echo "the library reaches its exported function $f through a relocation"
        status=1
    fi
done
[[ $status -ne 0 ]] || echo "no call of the library goes through an exported name"
exit $status
