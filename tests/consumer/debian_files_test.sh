#!/usr/bin/env bash
# What debian/ repeats from the rest of the tree agrees with it: the symbols
# file lists the names that src/exports.map exports, which are the names the
# built library defines, and debian/copyright carries LICENSE's holders and
# text.
#
# usage: debian_files_test.sh SOURCE_DIR LIBRARY
set -euo pipefail

src=$1
library=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

exported=$(sed -n '/global:/,/local:/p' "$src/src/exports.map" | grep -Eo '^ +[A-Za-z_][A-Za-z0-9_]*;' |
  tr -d ' ;' | sort)
listed=$(grep -Eo '^ [A-Za-z_][A-Za-z0-9_]*@Base' "$src/debian/libkestav1.symbols" | sed 's/^ //; s/@Base$//' |
  sort)
defined=$(nm -D --defined-only "$library" | awk '{print $3}' | sed 's/@.*//' | sort)
[[ -n $exported ]] || fail "no global names in src/exports.map"
diff <(echo "$exported") <(echo "$listed") || fail "debian/libkestav1.symbols against src/exports.map"
diff <(echo "$exported") <(echo "$defined") || fail "the library's symbols against src/exports.map"

# The copyright holders, and the licence text after LICENSE's copyright line
# in the copyright file's form (one space in front, "." for an empty line).
holders=$(sed -n 's/^Copyright (c) //p' "$src/LICENSE")
grep -qx "Copyright: $holders" "$src/debian/copyright" || fail "debian/copyright does not name '$holders'"
licence=$(sed -n '/^Copyright/,$p' "$src/LICENSE" | sed '1,2d')
stanza=$(tac "$src/debian/copyright" | sed '/^License: Expat$/q' | tac | sed '1d; s/^ //; s/^\.$//')
diff <(echo "$licence") <(echo "$stanza") || fail "debian/copyright's licence text against LICENSE"
echo "debian/ agrees with the tree: $(wc -l <<<"$exported") symbols, the licence"
