#!/usr/bin/env bash
# Fails when the list at the top of src/core/state.h (every lock, atomic,
# fork handler and per-thread variable of the library, and the rules they
# follow) leaves out one that src/ declares: a std::atomic, a pthread mutex,
# read-write lock, spin lock or condition, a thread_local, a variable of the
# library's or a member reached by the __atomic built-ins, or a file that
# registers fork handlers. Each name must stand in the list as a word.
#
# usage: rules_block.sh SOURCE_DIR
set -euo pipefail

src=$1/src
state=$src/core/state.h
# The list: the comment before the header's first line of code.
block=$(sed -n '1,/^#pragma once/p' "$state")

# "file:line:name" for each declaration or use, read from the code (a line
# that is a comment is not).
find_names() {
    find "$src" \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z | xargs -0 perl -ne '
        next if m~^\s*//~;
        my @names;
        # std::atomic<T> name, also arrays and several names in one declaration.
        if (m~std::atomic<[^;]*?>\s+([A-Za-z_][^;]*);~) {
            (my $declarators = $1) =~ s~\{[^}]*\}|\[[^\]]*\]|=[^,]*~~g;
            push @names, $1 while $declarators =~ m~([A-Za-z_]\w*)~g;
        }
        push @names, $1 while m~std::atomic_flag\s+(\w+)~g;
        push @names, $2 while m~pthread_(mutex|rwlock|spinlock|cond)_t\s+(\w+)~g;
        push @names, $1 if m~thread_local\s.*?([A-Za-z_]\w*)\s*(?:__attribute__|[;=\{])~;
        # The built-ins on a global of the library (g_...) or on a member.
        push @names, $1 while m~__atomic_\w+\(&(g_\w+)~g;
        push @names, $1 while m~__atomic_\w+\(&\w+->(\w+)~g;
        print "$ARGV:$.:$_\n" for @names;
        close ARGV if eof;' | sort -t: -k3,3 -u
}
names=$(find_names)

status=0
count=0
while IFS= read -r entry; do
    name=${entry##*:}
    where=${entry%:*}
    count=$((count + 1))
    if ! grep -qw -- "$name" <<<"$block"; then
        echo "not in the list at the top of src/core/state.h: $name ($where)"
        status=1
    fi
done <<<"$names"

# A file that registers fork handlers is named by its file name.
while IFS= read -r file; do
    count=$((count + 1))
    if ! grep -qF -- "$(basename "$file")" <<<"$block"; then
        echo "fork handlers not in the list at the top of src/core/state.h: $file"
        status=1
    fi
done < <(grep -rlE --include='*.cpp' 'pthread_atfork\(' "$src")

if ((count == 0)); then
    echo "found no lock, atomic or fork handler in $src: the patterns no longer match the code"
    exit 1
fi
((status == 0)) && echo "every lock, atomic, fork handler and per-thread variable of src/ is listed"
exit $status
