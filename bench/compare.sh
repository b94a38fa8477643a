#!/usr/bin/env bash
# The benchmarks against this tree's library and against another revision's,
# in one run: the same benchmark programs, started alternately with one
# library and the other (LD_LIBRARY_PATH), each case's median of repetitions.
#     bash bench/compare.sh REVISION [ROUNDS]
# Prints, per case, the other revision's figure, this tree's, and their ratio
# (time per message for single-thread cases, lines/s for the threads cases).
set -euo pipefail
cd "$(dirname "$0")/.."
source cmake/parallel.sh
rev=${1:?usage: bash bench/compare.sh REVISION [ROUNDS]}
rounds=${2:-2}

cmake --preset bench >/dev/null
cmake --build --preset bench --target kestav_bench kestav_threads_bench >/dev/null
work=$(mktemp -d /tmp/kestav-compare-XXXXXX)
cleanup() { git worktree remove --force "$work/src" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
git worktree add --detach "$work/src" "$rev" >/dev/null 2>&1
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DKESTAV_BUILD_TESTS=OFF \
      -DKESTAV_BUILD_TOOLS=OFF -DKESTAV_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$work/build" --target kestav >/dev/null

args=(--benchmark_repetitions=5 --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true
      --benchmark_out_format=csv)
for ((round = 1; round <= rounds; ++round)); do
    for side in base this; do
        lib=$work/build
        [[ $side == this ]] && lib=$PWD/build/bench
        for program in kestav_bench kestav_threads_bench; do
            LD_LIBRARY_PATH=$lib build/bench/bench/$program "${args[@]}" \
                --benchmark_out="$work/$side.$program.$round.csv" >/dev/null
        done
    done
done

# name -> the median's figure, the best of the rounds: time for single-thread
# cases (lower is better), lines/s for the threads cases (higher is better).
table=$(awk -F, '
    FNR == 1 { n = split(FILENAME, part, "/"); side = substr(part[n], 1, 4); next }
    $1 ~ /_median"?$/ {
        name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
        if (name ~ /^threads\//) { v = $7 + 0; better = v > best[side, name] }
        else { v = $3 + 0; better = !((side, name) in best) || v < best[side, name] }
        if (better) best[side, name] = v
        names[name] = 1
    }
    END {
        for (k in names) {
            if (!(("base", k) in best) || !(("this", k) in best) || best["base", k] == 0) continue
            unit = k ~ /^threads\// ? "lines/s" : "ns"
            printf "%-48s %14.1f %14.1f %8.2f  %s\n", k, best["base", k], best["this", k],
                   best["this", k] / best["base", k], unit
        }
    }' "$work"/base.*.csv "$work"/this.*.csv | sort)
printf '%-48s %14s %14s %8s\n%s\n' "case" "base" "this" "ratio" "$table"
