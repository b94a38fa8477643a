# copy_tree SOURCE_DIR DEST_DIR: what a fresh clone of SOURCE_DIR would hold,
# with the tracked and new files as they are now, and no build tree. Sourced
# by the tests that build from a copy of the tree.
copy_tree() {
  local src=$1 dest=$2
  mkdir -p "$dest"
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do
        if [[ -f $src/$f ]]; then printf '%s\0' "$f"; fi
      done | (cd "$src" && tar --null -T - -cf -) | (cd "$dest" && tar -xf -)
  else
    (cd "$src" && tar --exclude=./build -cf - .) | (cd "$dest" && tar -xf -)
  fi
}
