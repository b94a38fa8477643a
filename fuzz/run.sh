#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for a bounded time from its
# seed corpus (FUZZ_SECONDS each, 60 by default; the targets run side by
# side); fuzz_config is seeded with the tests' configuration cases too. New
# inputs collect in build/fuzz/corpus/, crash inputs in build/fuzz/artifacts/.
# Any crash, leak or hang fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source cmake/parallel.sh

seconds=${FUZZ_SECONDS:-60}
targets=(fuzz_config fuzz_strings)

cmake --preset fuzz
cmake --build --preset fuzz

mkdir -p build/fuzz/artifacts
declare -A seeds=([fuzz_config]=build/fuzz/seeds/fuzz_config)
rm -rf build/fuzz/seeds
mkdir -p "${seeds[fuzz_config]}"
for case_dir in tests/cases/config/*/; do
  cp "$case_dir/kestav.conf" "${seeds[fuzz_config]}/$(basename "$case_dir")"
done

declare -A pids
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  # -close_fd_mask=3: the library's diagnostics would drown the fuzzer's report.
  build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=20 -max_len=16384 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target-" \
    "build/fuzz/corpus/$target" "fuzz/corpus/$target" ${seeds[$target]:-} > "build/fuzz/$target.log" 2>&1 &
  pids[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$target]}" || status=$?
  log="build/fuzz/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "$target: ${runs:-0} executions in $seconds s (exit status $status)"
  if ((status != 0)); then
    tail -n 60 "$log"
    failed=1
  fi
done
exit "$failed"
