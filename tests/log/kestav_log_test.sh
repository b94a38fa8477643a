#!/usr/bin/env bash
# kestav-log as a shell script uses it: through the shared object, the
# configuration's destination, level and filters applied, each line of
# standard input one line numbered from 1, a message logged as it stands
# (never as a format), SIGUSR2 re-reading the file for a pipe that stays
# open, the exit status as kestav-log(1) says.
# Run it under `flock /tmp/kestav.conf.test-lock`: it replaces /tmp/kestav.conf.
#
# usage: kestav_log_test.sh KESTAV_LOG
set -euo pipefail

kestav_log=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/kestav_conf.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/kestav-log-test-XXXXXX)
trap 'give_back_kestav_conf; rm -rf "$work"' EXIT
take_kestav_conf "$work"
umask 022
log=$work/app.log
cat >"$kestav_conf" <<CONF
app=outputto=$log:level=INFO
only=outputto=$log:modules=db:files=backup.sh
full=outputto=/dev/full
CONF

# The library's own object, not a copy of its code.
readelf -d "$kestav_log" | grep -q 'NEEDED.*\[libkestav\.so\.1\]' || fail "not linked with libkestav.so.1"

run() {  # STATUS STDIN ARGS...: kestav-log exits STATUS
  local want=$1 input=$2 status=0
  shift 2
  printf '%s' "$input" | "$kestav_log" "$@" >"$work/out" 2>"$work/err" || status=$?
  ((status == want)) || { cat "$work/err"; fail "kestav-log $*: exit status $status, not $want"; }
}
stamp='\[[01][0-9]/[0-3][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\]'
# Expected lines, the time stamp left out: "LEVEL:(file,line) module[.sub]: message".
: >"$work/want"
want() { printf '%s\n' "$@" >>"$work/want"; }

# The command line: the words joined by single spaces; % and a leading '-'
# as they stand; the level in any case; options end at the module.
run 0 "" -s db -l error app "dump 100%s failed" '%n' "  two spaces"
want "ERROR:(kestav-log,0) app.db: dump 100%s failed %n   two spaces"
run 0 "" -f backup.sh -n 42 -l CRIT app -l x
want "CRIT:(backup.sh,42) app: -l x"
run 0 "" --submodule=io --level=3 --file=x.sh --line=7 app long options
want "ERROR:(x.sh,7) app.io: long options"
# Standard input: each line one message numbered from 1, an empty one
# included, the last without a newline too; -n gives them all one number.
run 0 $'one\n\nthree %d\nlast' -f s.sh app
want "INFO:(s.sh,1) app: one" "INFO:(s.sh,2) app: " "INFO:(s.sh,3) app: three %d" "INFO:(s.sh,4) app: last"
run 0 $'a\nb\n' -n 9 app
want "INFO:(kestav-log,9) app: a" "INFO:(kestav-log,9) app: b"
# Dropped as the configuration says (level, sub-module, file, a module not
# named): nothing written, exit 0.
run 0 "" -l DEBUG app below the threshold
run 0 "" -s db -f other.sh only not this file
run 0 "" -f backup.sh only no sub-module
run 0 "" -s db -f backup.sh nobody a module not named
run 0 "" -s db -f backup.sh only passes
want "INFO:(backup.sh,0) only.db: passes"
# A line the system refuses (a full device): exit 1, the other lines still go.
run 1 $'x\ny\n' full
# Usage errors.
for args in "" "-l loud app x" "-n -1 app x" "-n 2147483648 app x" "--bogus app x"; do
  # shellcheck disable=SC2086 # the words of each case are its arguments
  run 2 "" $args
done
run 0 "" --version
[[ $(cat "$work/out") =~ ^kestav-log\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version: $(cat "$work/out")"

# A pipe that stays open: SIGUSR2 makes the next line follow a new file.
mkfifo "$work/in"
"$kestav_log" app <"$work/in" 2>"$work/err" &
reader=$!
exec 3>"$work/in"
echo "before the reload" >&3
for _ in $(seq 100); do grep -q 'before the reload' "$log" && break; sleep 0.05; done
new=$(mktemp /tmp/kestav.conf.XXXXXX)
echo "app=outputto=$work/new.log" >"$new"
chmod 0644 "$new"
mv -fT "$new" "$kestav_conf"
kill -USR2 "$reader"
sleep 0.2
echo "after the reload" >&3
exec 3>&-
wait "$reader" || { cat "$work/err"; fail "kestav-log on a pipe: exit status $?"; }
want "INFO:(kestav-log,1) app: before the reload"
[[ $(sed -E "s|^$stamp ||" "$work/new.log") == "INFO:(kestav-log,2) app: after the reload" ]] ||
  fail "after SIGUSR2: $(cat "$work/new.log")"

grep -Evx "$stamp .*" "$log" && fail "lines without a time stamp"
sed -E "s|^$stamp ||" "$log" >"$work/got"
diff "$work/want" "$work/got" || fail "the lines written (< expected, > written)"
echo "kestav-log test passed: $(wc -l <"$work/got") lines, the dropped ones dropped"
