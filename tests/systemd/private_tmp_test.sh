#!/usr/bin/env bash
# contrib/systemd/example-app.service played as systemd runs it, without
# systemd: the service in a mount namespace of its own with a /tmp of its
# own (PrivateTmp=yes), its ExecStartPre= lines there before the program,
# its ExecReload= lines there while the program logs:
#  - the unit passes systemd-analyze verify;
#  - the program logs by the file ExecStartPre= put into its /tmp;
#  - kestav-check, run in the service's mounts as the unit says, finds that
#    file and that it loads;
#  - the file replaced as the unit says and ExecReload= run: the lines after
#    it follow the new file, and each line is written once.
# As root only (it mounts); exit 77 (skipped) otherwise, or fail when
# KESTAV_REQUIRE_ALL=1.
#
# usage: private_tmp_test.sh SHIP_LINES KESTAV_CHECK
set -euo pipefail

ship_lines=$1 check=$2
here=$(cd "$(dirname "$0")" && pwd)
unit=$here/../../contrib/systemd/example-app.service
export PATH=$PATH:/usr/sbin:/sbin
fail() { echo "FAIL: $*" >&2; exit 1; }
if ((EUID != 0)) || ! command -v nsenter >/dev/null; then
  [[ ${KESTAV_REQUIRE_ALL:-0} == 1 ]] && fail "needs root and nsenter"
  echo "needs root and nsenter: skipped"
  exit 77
fi

# Outside /tmp: the service's /tmp hides the one this test runs in.
work=$(mktemp -d /var/tmp/kestav-private-tmp-XXXXXX)
service=
cleanup() {
  [[ -z $service ]] || { kill "$service" 2>/dev/null; wait "$service" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# The unit with this test's paths; each replaced value must be there.
text=$(cat "$unit")
for pair in "/etc/kestav/example-app.conf=>$work/etc/app.conf" "/usr/local/bin/example-app=>$ship_lines"; do
  [[ $text == *"${pair%%=>*}"* ]] || fail "the unit has no ${pair%%=>*}"
  text=${text//"${pair%%=>*}"/"${pair#*=>}"}
done
printf '%s\n' "$text" >"$work/example-app.service"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$work/example-app.service" || fail "systemd-analyze verify"
fi
grep -qx 'PrivateTmp=yes' "$work/example-app.service" || fail "the unit has no PrivateTmp=yes"
mapfile -t start_pre < <(sed -n 's/^ExecStartPre=//p' "$work/example-app.service")
mapfile -t reload < <(sed -n 's/^ExecReload=//p' "$work/example-app.service")
((${#start_pre[@]} > 0 && ${#reload[@]} > 0)) || fail "the unit has no ExecStartPre= or ExecReload="

mkdir "$work/etc" "$work/logs"
configure() {  # LOG: the operator's file, every module ship_lines uses to LOG
  printf '%s=outputto=%s\n' net "$1" net.core "$1" "my app" "$1" seq "$1" >"$work/etc/app.conf.new"
  mv "$work/etc/app.conf.new" "$work/etc/app.conf"
}
lines() { if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi; }
wait_for() {  # SECONDS WHAT COMMAND...
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.05
  done
}
configure "$work/logs/first.log"

# A build tree below /tmp stays in reach of the service at its own path: the
# private /tmp would hide the program and its library.
tree=
[[ $ship_lines != /tmp/* ]] || tree=/tmp/$(cut -d/ -f3 <<<"$ship_lines")
mkdir "$work/tree"

# The service: a private /tmp, ExecStartPre= there, then the program.
unshare -m --propagation private bash -c '
  if [[ -n $2 ]]; then mount --bind "$2" "$3" || exit; fi
  mount -t tmpfs tmpfs /tmp || exit
  if [[ -n $2 ]]; then mkdir "$2" && mount --move "$3" "$2" || exit; fi
  for line in "${@:4}"; do sh -c "$line" || exit; done
  exec "$1" 2000 2000 svc >'"$work/expected"' 2>'"$work/service.err" \
  _ "$ship_lines" "$tree" "$work/tree" "${start_pre[@]}" &
service=$!
wait_for 10 "the first lines" eval '(($(lines "$work/logs/first.log") >= 100))'

# kestav-check in the service's mounts, as the unit says, judges the file
# the program reads.
nsenter -t "$service" -m "$check" >"$work/check.out" 2>&1 || { cat "$work/check.out"; fail "kestav-check"; }
grep -q '^result: loads, 4 module rows in use$' "$work/check.out" || { cat "$work/check.out"; fail "kestav-check"; }
grep -q "outputto=$work/logs/first.log" "$work/check.out" || { cat "$work/check.out"; fail "kestav-check's file"; }

# A new file, and the reload as systemctl reload runs it.
configure "$work/logs/second.log"
for line in "${reload[@]}"; do
  MAINPID=$service nsenter -t "$service" -m sh -c "$line" || fail "ExecReload=$line"
done
wait_for 10 "lines by the new file" eval '(($(lines "$work/logs/second.log") >= 100))'
before=$(lines "$work/logs/first.log")
sleep 0.2
(($(lines "$work/logs/first.log") == before)) || fail "lines still written by the old file"
wait "$service" || { cat "$work/service.err"; fail "the program exited $?"; }
service=
# Each line once, in one file or the other.
total=$(($(lines "$work/logs/first.log") + $(lines "$work/logs/second.log")))
((total == $(lines "$work/expected"))) || fail "$total lines written, $(lines "$work/expected") logged"
echo "private /tmp test passed: $before lines by the first file, $(lines "$work/logs/second.log") by the one" \
     "the reload put in the service's /tmp"
