#!/usr/bin/env bash
# The library's line to systemd-journald in its own protocol against the same
# line as syslog text to journald's syslog socket, in one run. journald runs
# in a mount namespace of this script's own (an empty /run, a volatile
# journal, no rate limit), started here and stopped by its pid. Root only.
#     bash bench/journald.sh [Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
source cmake/parallel.sh
source tests/support/private_journald.sh

if [[ -z ${KESTAV_BENCH_NAMESPACE:-} ]]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target kestav_syslog_bench >/dev/null
  exec env KESTAV_BENCH_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
work=$(mktemp -d /tmp/kestav-bench-journald-XXXXXX)
journald_pid=
cleanup() {
  [[ -n $journald_pid ]] && kill "$journald_pid" 2>/dev/null && wait "$journald_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_private_journald "$work"
build/bench/bench/kestav_syslog_bench --journald --benchmark_repetitions=9 --benchmark_min_time=0.3 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
