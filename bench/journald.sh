#!/usr/bin/env bash
# The library's line to systemd-journald in its own protocol against the same
# line as syslog text to journald's syslog socket, in one run. journald runs
# in a mount namespace of this script's own (an empty /run, a volatile
# journal, no rate limit), started here and stopped by its pid. Root only.
#     bash bench/journald.sh [Google Benchmark arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
source cmake/parallel.sh

if [[ -z ${KESTAV_BENCH_NAMESPACE:-} ]]; then
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target kestav_syslog_bench >/dev/null
  exec env KESTAV_BENCH_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
work=$(mktemp -d /tmp/kestav-bench-journald-XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/journal
cat >"$work/journald.conf" <<CONF
[Journal]
Storage=volatile
ReadKMsg=no
RateLimitBurst=0
ForwardToSyslog=no
ForwardToWall=no
ForwardToConsole=no
CONF
mount --bind "$work/journald.conf" /etc/systemd/journald.conf
/lib/systemd/systemd-journald >"$work/journald.out" 2>&1 &
pid=$!
for sock in /run/systemd/journal/socket /run/systemd/journal/dev-log; do
  deadline=$((SECONDS + 10))
  until [[ -S $sock ]]; do
    ((SECONDS < deadline)) || { cat "$work/journald.out"; exit 1; }
    sleep 0.05
  done
done
build/bench/bench/kestav_syslog_bench --journald --benchmark_repetitions=9 --benchmark_min_time=0.3 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
