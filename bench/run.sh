#!/usr/bin/env bash
# Builds the benchmarks (preset "bench") and runs every case side by side,
# then prints each library case's ratio to its floor and to spdlog. Extra
# arguments go to Google Benchmark (e.g. --benchmark_filter=kestav/file).
#     bash bench/run.sh syslog ...   syslog(3) against the system logger line
#                                    and the file line (root: a private /dev/log)
set -euo pipefail
cd "$(dirname "$0")/.."
source cmake/parallel.sh

program=kestav_bench
if [[ ${1:-} == syslog ]]; then
  program=kestav_syslog_bench
  shift
fi
cmake --preset bench >/dev/null
cmake --build --preset bench --target $program >/dev/null
# Repetitions in random order, so that a slow moment of a busy machine spreads
# over every case instead of landing on one.
exec build/bench/bench/$program --benchmark_repetitions=9 --benchmark_min_time=0.3 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@"
