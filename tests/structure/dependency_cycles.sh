#!/usr/bin/env bash
# Fails when the library's parts depend on each other in a circle: in the
# link graph (an object file using a symbol another one defines, read with
# nm, so that calls the includes do not show count too) or in the include
# graph of src/ (its parts as folders, headers named from src/).
#
# usage: dependency_cycles.sh SOURCE_DIR OBJECT_FILE...
set -euo pipefail

src=$1/src
shift
status=0

# The edges, one "FROM TO" a line, go to tsort, which names the files of
# every loop it finds on standard error.
check() {
    local what=$1 edges=$2 loops
    loops=$(printf '%s\n' "$edges" | tsort 2>&1 >/dev/null | sed -n 's/^tsort: //p' |
            grep -v 'input contains a loop' | sort -u || true)
    if [[ -n $loops ]]; then
        echo "$what graph has a cycle through:"
        sed 's/^/  /' <<<"$loops"
        status=1
    else
        echo "$what graph: no cycle"
    fi
}

# Strong definitions only: inline functions and templates are defined in
# every object that uses them and make no dependency.
declare -A home
for o in "$@"; do
    name=$(basename "$o" .o)
    while read -r sym; do home[$sym]=$name; done < <(nm --defined-only "$o" | awk '$2 ~ /^[TDBR]$/ { print $3 }')
done
link_edges=""
for o in "$@"; do
    name=$(basename "$o" .o)
    link_edges+="$name $name"$'\n'
    while read -r sym; do
        to=${home[$sym]:-}
        [[ -n $to && $to != "$name" ]] && link_edges+="$name $to"$'\n'
    done < <(nm --undefined-only "$o" | awk '{ print $2 }')
done
check link "$link_edges"

include_edges=""
while IFS= read -r f; do
    name=${f#"$src"/}
    include_edges+="$name $name"$'\n'
    while read -r inc; do
        [[ -f $src/$inc ]] && include_edges+="$name $inc"$'\n'
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$f")
done < <(find "$src" -name '*.h' -o -name '*.cpp' | sort)
check include "$include_edges"
exit "$status"
