#!/usr/bin/env bash
# Builds the benchmarks (preset "bench") and runs every case side by side,
# then prints each library case's ratio to its floor and to spdlog. Extra
# arguments go to Google Benchmark (e.g. --benchmark_filter=kestav/file).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench --target kestav_bench >/dev/null
# Repetitions in random order, so that a slow moment of a busy machine spreads
# over every case instead of landing on one.
exec build/bench/bench/kestav_bench --benchmark_repetitions=9 --benchmark_min_time=0.3 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@"
