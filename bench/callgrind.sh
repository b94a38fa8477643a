#!/usr/bin/env bash
# Instructions per message for the main cases, counted by callgrind: each case
# runs twice, with N1 and N2 messages, and the difference of the two totals
# divided by N2 - N1 leaves out start-up and set-up.
#     bash bench/callgrind.sh [CASE...]
set -euo pipefail
cd "$(dirname "$0")/.."

n1=${KB_N1:-2000}
n2=${KB_N2:-12000}
cmake --preset bench >/dev/null
cmake --build --preset bench --target kestav_calls >/dev/null
driver=build/bench/bench/kestav_calls

if (($#)); then cases=("$@"); else mapfile -t cases < <("$driver" --list); fi
out=$(mktemp -d /tmp/kestav-callgrind-XXXXXX)
trap 'rm -rf "$out"' EXIT

total() {  # case n -> instructions of the whole run
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" "$driver" "$1" "$2" 2>/dev/null
    awk '/^(summary|totals):/ {print $2; exit}' "$out/cg"
}

declare -A per
printf '%-50s %14s\n' "case" "instr/message"
for c in "${cases[@]}"; do
    a=$(total "$c" "$n1")
    b=$(total "$c" "$n2")
    per[$c]=$(awk -v a="$a" -v b="$b" -v n="$((n2 - n1))" 'BEGIN {printf "%.1f", (b - a) / n}')
    printf '%-50s %14s\n' "$c" "${per[$c]}"
done

# Each library case against its floor (the first "against" of the benchmark).
ratio() {
    [[ -n ${per[$1]:-} && -n ${per[$2]:-} ]] || return 0
    printf '%-50s %-26s %6s\n' "$1" "$2" "$(awk -v a="${per[$1]}" -v b="${per[$2]}" 'BEGIN {printf "%.2f", a / b}')"
}
echo
printf '%-50s %-26s %6s\n' "case" "against" "ratio"
for c in "${cases[@]}"; do
    case $c in
    kestav/dropped:*) ratio "$c" floor/empty_call; ratio "$c" spdlog/filtered_by_level ;;
    kestav/stdout_on_dev_null) ratio "$c" floor/format_to_dev_null; ratio "$c" spdlog/file_sink_on_dev_null ;;
    kestav/file) ratio "$c" floor/open_write_close; ratio "$c" spdlog/file_sink_flush_each ;;
    kestav/site_dropped:*)
        ratio "$c" floor/empty_call
        ratio "$c" "kestav/dropped:${c#kestav/site_dropped:}"
        ;;
    kestav/file_below_threshold) ratio "$c" floor/open_close ;;
    kestav/site_file_below_threshold) ratio "$c" floor/open_close; ratio "$c" kestav/file_below_threshold ;;
    kestav/stdout_line/bytes:*) ratio "$c" "floor/fwrite/bytes:${c##*:}" ;;
    kestav/file_line/bytes:*) ratio "$c" "floor/open_write_close/bytes:${c##*:}" ;;
    esac
done
