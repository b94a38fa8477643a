#!/usr/bin/env bash
# Fails when a C or C++ file under src/, include/, tools/ or tests/ is not laid
# out as .clang-format says, listing each such file with the number of lines
# clang-format would change.
#
# usage: format_check.sh SOURCE_DIR CLANG_FORMAT
set -euo pipefail

cd "$1"
clang_format=$2
dirs=(src include tools tests)
patterns=()
for d in "${dirs[@]}"; do for ext in c h cpp; do patterns+=("$d/*.$ext"); done; done

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${patterns[@]}")
else
  mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' \) | sort)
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
