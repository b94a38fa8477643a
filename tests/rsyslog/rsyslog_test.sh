#!/usr/bin/env bash
# Lines written by the library, taken apart by contrib/rsyslog:
#     rsyslog_test.sh rulebase SHIP_LINES   lognormalizer with kestav.rulebase
#     rsyslog_test.sh shipping SHIP_LINES   a sending and a central rsyslogd on
#         127.0.0.1 with kestav-sender.conf and kestav-central.conf; the log
#         file is rotated once (logrotate, create) while lines are written
# Each line must come out once, with the fields ship_lines expects. Exit 77
# (skipped) when lognormalizer or rsyslogd is not installed. Run it under
# `flock /tmp/kestav.conf.test-lock`: it replaces /tmp/kestav.conf.
set -euo pipefail

mode=$1
ship_lines=$2
here=$(cd "$(dirname "$0")" && pwd)
contrib=$(cd "$here/../../contrib/rsyslog" && pwd)
source "$here/../support/kestav_conf.sh"
export PATH=$PATH:/usr/sbin:/sbin
fail() { echo "FAIL: $*" >&2; exit 1; }

case $mode in
rulebase) needed=(lognormalizer jq) ;;
shipping) needed=(rsyslogd logrotate jq) ;;
*) fail "unknown mode $mode" ;;
esac
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done

work=$(mktemp -d /tmp/kestav-rsyslog-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  give_back_kestav_conf
  rm -rf "$work"
}
trap cleanup EXIT
take_kestav_conf "$work"

umask 022
mkdir "$work/logs"
log=$work/logs/app.log
cat >"$kestav_conf" <<CONF
net=outputto=$log
net.core=outputto=$log
my app=outputto=$log
seq=outputto=$log
CONF

# A parsed line in ship_lines's form, and the fields that form leaves out.
fields='[.level, .file, (.line | tostring), .module,
         (if has("submodule") then .submodule else "-" end), .msg] | @tsv'
stamp='^[01][0-9]/[0-3][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$'
compare() {  # PARSED_JSON_LINES: each expected line exactly once, nothing else
  jq -r "$fields" "$1" | sort >"$work/got"
  sort "$work/expected" >"$work/want"
  diff "$work/want" "$work/got" >"$work/diff" || { cat "$work/diff"; fail "fields differ (< expected, > parsed)"; }
  jq -e --arg re "$stamp" 'select(.time | test($re) | not)' "$1" >"$work/bad" &&
    { cat "$work/bad"; fail "time stamps"; }
  true
}

if [[ $mode == rulebase ]]; then
  "$ship_lines" 20 0 >"$work/expected"
  lognormalizer -r "$contrib/kestav.rulebase" -e json <"$log" >"$work/parsed"
  compare "$work/parsed"
  echo "rulebase test passed: $(wc -l <"$work/expected") lines"
  exit 0
fi

# The shipped configurations, with this test's paths, address and port in
# place of the installed ones; each replaced value must be there to replace.
adapt() {  # FILE OUT from=to...
  local file=$1 out=$2 pair text
  text=$(cat "$contrib/$file")
  shift 2
  for pair; do
    [[ $text == *"${pair%%=>*}"* ]] || fail "$file has no ${pair%%=>*}"
    text=${text//"${pair%%=>*}"/"${pair#*=>}"}
  done
  printf '%s\n' "$text" >"$out"
}
start() {  # NAME: rsyslogd with NAME's configuration, in the foreground of its own job
  mkdir "$work/$1"
  printf 'global(workDirectory="%s")\ninclude(file="%s")\n' "$work/$1" "$work/$1.conf" >"$work/$1-main.conf"
  rsyslogd -N1 -f "$work/$1-main.conf" >"$work/$1.check" 2>&1 || { cat "$work/$1.check"; fail "$1 configuration"; }
  rsyslogd -n -f "$work/$1-main.conf" -i "$work/$1.pid" >"$work/$1.out" 2>&1 &
  pids+=($!)
}
wait_for() {  # SECONDS WHAT COMMAND...: until COMMAND succeeds
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || { cat "$work"/*.out >&2 || true; fail "timed out waiting for $what"; }
    sleep 0.05
  done
}
lines_in() { [[ -f $1 ]] && (($(wc -l <"$1") >= $2)); }

central=$work/central.json
adapt kestav-central.conf "$work/central.conf" \
  'port="10514"=>port="0" address="127.0.0.1" listenPortFileName="'"$work/central.port"'"' \
  '/var/log/kestav-central.json=>'"$central"
start central
wait_for 10 "the central port" test -s "$work/central.port"
adapt kestav-sender.conf "$work/sender.conf" \
  "/var/log/kestav/*.log=>$work/logs/*.log" \
  "/etc/rsyslog.d/kestav.rulebase=>$contrib/kestav.rulebase" \
  'target="logs.example.org" port="10514"=>target="127.0.0.1" port="'"$(cat "$work/central.port")"'"'
start sender

cat >"$work/logrotate.conf" <<ROTATE
$log {
    create 0644
    rotate 1
}
ROTATE
count=300
"$ship_lines" $count 2000 >"$work/expected" &
writer=$!
pids+=($writer)
# Rotate once the first lines have arrived (so the file is followed) and
# while the numbered lines are being written.
wait_for 20 "the first lines at the central host" lines_in "$central" 8
wait_for 20 "half of the numbered lines" lines_in "$log" $((8 + count / 2))
if ! logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" 2>"$work/logrotate.err"; then
  # A line logged between logrotate's rename and its create makes the file
  # itself; logrotate then refuses to replace it, and nothing is lost.
  grep -q 'File exists' "$work/logrotate.err" || { cat "$work/logrotate.err"; fail logrotate; }
  echo "logrotate found the new file already made by a logged line"
fi
[[ -f $log.1 ]] || fail "no rotation"
wait "$writer" || fail "ship_lines exit status $?"
total=$(wc -l <"$work/expected")
wait_for 30 "$total lines at the central host" lines_in "$central" "$total"
sleep 0.3   # a duplicate, if any, would come with the last lines
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
pids=()

compare "$central"
jq -e --arg log "$log" 'select((.logfile == $log or .logfile == $log + ".1") and (.host | length > 0) | not)' \
  "$central" >"$work/bad" && { cat "$work/bad"; fail "logfile or host"; }
echo "shipping test passed: $total lines, $(wc -l <"$log.1") of them in the rotated file"
