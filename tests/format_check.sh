#!/usr/bin/env bash
# Fails when a C or C++ file anywhere in the tree is not laid out as
# .clang-format says, listing each such file with the number of lines
# clang-format would change.
#
# usage: format_check.sh SOURCE_DIR CLANG_FORMAT
set -euo pipefail

cd "$1"
clang_format=$2
patterns=('*.c' '*.h' '*.cpp')

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${patterns[@]}")
else
  # Outside git: every file but those of build trees (ours and dpkg's).
  mapfile -t files < <(find . \( -name 'build*' -o -name 'obj-*' -o -name .git \) -prune -o -type f \
                         \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) -print | sort)
fi

flagged=0
lines=0
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  n=$("$clang_format" --style=file "$f" | diff -- "$f" - | grep -c '^[<>]' || true)
  if ((n > 0)); then
    echo "not formatted: $f ($n lines would change)"
    flagged=$((flagged + 1))
    lines=$((lines + n))
  fi
done
if ((flagged > 0)); then
  echo "$flagged of ${#files[@]} files not formatted, $lines lines would change;" \
       "fix with: $clang_format -i FILE..."
  exit 1
fi
echo "all ${#files[@]} files formatted"
