#!/usr/bin/env bash
# Builds the library and the demo, runs the demo against examples/demo.conf,
# swaps in examples/demo-reload.conf halfway and sends SIGUSR2.
set -euo pipefail
cd "$(dirname "$0")/.."

# Only the compiler is needed: parts skipped for want of a package say so.
configure=$(cmake --preset default)
grep '^-- kestav: ' <<<"$configure" || true
cmake --build --preset default --target kestav-demo >/dev/null

conf=/tmp/kestav.conf
log=/tmp/kestav-demo.log
saved=""
if [ -e "$conf" ]; then saved=$(mktemp /tmp/kestav.conf.saved.XXXXXX); mv "$conf" "$saved"; fi
restore() { rm -f "$conf" "$conf.demo" "$log"; if [ -n "$saved" ]; then mv "$saved" "$conf"; fi; }
trap restore EXIT
rm -f "$log"

install -m 0644 examples/demo.conf "$conf"
echo "== /tmp/kestav.conf:"; grep -v '^#' "$conf"
echo "== running the demo:"
build/default/examples/kestav-demo 6 > >(sed -u 's/^/stdout | /') 2> >(sed -u 's/^/stderr | /' >&2) &
pid=$!
sleep 1.6
install -m 0644 examples/demo-reload.conf "$conf.demo"
mv "$conf.demo" "$conf"   # atomic: the library never sees a half-written file
echo "== swapped in examples/demo-reload.conf, sending SIGUSR2:"; grep -v '^#' "$conf"
kill -USR2 "$pid"
wait "$pid"
sleep 0.2   # let the labelling finish
echo "== $log (net, before the reload):"
cat "$log"
