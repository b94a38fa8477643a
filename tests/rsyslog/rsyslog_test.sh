#!/usr/bin/env bash
# Lines written by the library, taken apart and shipped by contrib/rsyslog,
# rotated by contrib/logrotate:
#     rsyslog_test.sh rulebase SHIP_LINES   lognormalizer with kestav.rulebase
#     rsyslog_test.sh MODE SHIP_LINES       a sending and a central rsyslogd
#         on 127.0.0.1 (RELP), MODE one of
#   shipping   the log file rotated once in each of 5 trials with a writer at
#              full speed, then (as root: in a directory shared through a
#              group, with the su line) 10 times 0.2 s apart, the central
#              host's own file once, as without systemd: every line once on
#              disk and once at the central host, logrotate quiet, the modes
#              the recipes promise
#   rotation   a writer at full speed (KESTAV_ROTATION_LINES lines, 400,000
#              by default), rotation tried every 0.5 s (refused while
#              rsyslog reads behind, changing nothing); a quarter of the
#              lines written, the sender stopped (TERM), rotation tried
#              while it is down, the sender started again; at half of them
#              the same with KILL;
#              once every line is there, the next run rotates: every line
#              at the central host and once on disk; lines twice counted
#   history    (logrotate alone, no rsyslogd) the recipe on weeks 0 to 8: a
#              run not due, runs refused (a directory others may write to;
#              files.conf installed and rsyslogd down) and a run on an empty
#              file change nothing, byte for byte, the state file included;
#              a due run on a host where nothing follows the files rotates,
#              each week one on
#   restart    the central host stopped (TERM, KILL, KILL during a backlog)
#              and the sender stopped (TERM, TERM during a backlog, KILL)
#              while lines flow: none
#              lost, duplicates counted, the missed lines there within
#              seconds of the restart
#   content    bytes that are not UTF-8, messages of 60,000 characters and
#              more, one past the limit: valid UTF-8, one JSON object a line
#   multiline  the settings that keep a message holding newlines in one record
#   tls        the TLS settings, with a CA and certificates made for the
#              test; a peer the central host does not permit is refused
#   socket     kestav-sender.d/socket.conf beside files.conf: 8 threads of
#              SOCKET_LINES (in place of SHIP_LINES) log records to its
#              imuxsock socket; each arrives once, with its severity, program
#              name and pid; the host's other records keep rsyslog's escaping;
#              each part alone passes rsyslogd -N1
#   socket-pause     that sender stopped (SIGSTOP) for 0.3 s while one thread
#              logs 20,000 records at full speed: none lost, none twice, no
#              call waits more than 60 ms
#   socket-restart   that sender stopped and started again while 4 threads
#              log at full speed: the calls in between fail at once, the
#              lines resume, at most one socket queue of sent records lost
# Each line must come out once (restart: at least once), with the fields
# ship_lines expects. Exit 77 (skipped) when a program it needs is not
# installed, or fail when KESTAV_REQUIRE_ALL=1. Run it under
# `flock /tmp/kestav.conf.test-lock`: it replaces /tmp/kestav.conf.
set -euo pipefail

mode=$1
ship_lines=$2
here=$(cd "$(dirname "$0")" && pwd)
contrib=$(cd "$here/../../contrib" && pwd)
source "$here/../support/kestav_conf.sh"
export PATH=$PATH:/usr/sbin:/sbin
fail() { echo "FAIL: $*" >&2; exit 1; }
# Skipped, unless the run must leave nothing out.
missing() { [[ ${KESTAV_REQUIRE_ALL:-0} == 1 ]] && fail "$* is not installed"; echo "$* is not installed: skipped"; exit 77; }

case $mode in
rulebase) needed=(lognormalizer jq) ;;
shipping) needed=(rsyslogd logrotate lognormalizer jq gzip) ;;
restart | content | multiline | socket-restart | socket-pause) needed=(rsyslogd jq) ;;
rotation) needed=(rsyslogd logrotate jq lognormalizer gzip) ;;
history) needed=(logrotate gzip) ;;
socket) needed=(rsyslogd jq logger) ;;
tls) needed=(rsyslogd jq certtool) ;;
*) fail "unknown mode $mode" ;;
esac
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || missing "$tool"
done
if [[ $mode != rulebase && $mode != history ]]; then
  modules=$(dirname "$(find /usr/lib -name imfile.so -path '*rsyslog*' -print -quit)")
  [[ $modules != . ]] || missing "rsyslog's imfile"
  for module in imfile imuxsock imrelp omrelp mmutf8fix; do
    [[ -f $modules/$module.so ]] || missing "rsyslog's $module"
  done
fi

work=$(mktemp -d /tmp/kestav-rsyslog-XXXXXX)
declare -A pid=()
writer=
cleanup() {
  local name
  [[ -z $writer ]] || { kill "$writer" 2>/dev/null && kill -CONT "$writer" 2>/dev/null && wait "$writer" 2>/dev/null || true; }
  for name in "${!pid[@]}"; do stop "$name" TERM; done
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
compare() {  # PARSED_JSON_LINES EXPECTED: each expected line exactly once, nothing else
  jq -r "$fields" "$1" | sort >"$work/got"
  sort "$2" >"$work/want"
  diff "$work/want" "$work/got" >"$work/diff" || { head -c 20000 "$work/diff"; fail "fields differ (< expected, > parsed)"; }
  jq -e --arg re "$stamp" 'select(.time | test($re) | not)' "$1" >"$work/bad" &&
    { cat "$work/bad"; fail "time stamps"; }
  true
}

if [[ $mode == rulebase ]]; then
  "$ship_lines" 20 0 >"$work/expected"
  lognormalizer -r "$contrib/rsyslog/kestav.rulebase" -e json <"$log" >"$work/parsed"
  compare "$work/parsed" "$work/expected"
  echo "rulebase test passed: $(wc -l <"$work/expected") lines"
  exit 0
fi

# The shipped configurations, with this test's paths, address and port in
# place of the installed ones; each replaced value must be there to replace.
# "no-tls" puts tls="off" in place of the four lines of TLS settings, as
# the recipes allow on a trusted segment (this test's 127.0.0.1).
adapt() {  # FILE OUT from=>to|no-tls...: FILE under contrib/
  local file=$1 out=$2 pair text
  text=$(cat "$contrib/$file")
  shift 2
  for pair; do
    if [[ $pair == no-tls ]]; then
      grep -q '^ *tls="on" ' <<<"$text" || fail "$file has no TLS settings"
      text=$(sed '/^ *tls="on" /,/tls\.permittedPeer/c\      tls="off"' <<<"$text")
      continue
    fi
    [[ $text == *"${pair%%=>*}"* ]] || fail "$file has no ${pair%%=>*}"
    text=${text//"${pair%%=>*}"/"${pair#*=>}"}
  done
  printf '%s\n' "$text" >"$out"
}
check() {  # NAME [MODULES]: a main configuration for NAME's, and rsyslogd -N1 on it
  mkdir -p "$work/$1"
  printf 'global(workDirectory="%s")\n%s\ninclude(file="%s")\n' "$work/$1" "${2:-}" "$work/$1.conf" \
    >"$work/$1-main.conf"
  rsyslogd -N1 -f "$work/$1-main.conf" >"$work/$1.check" 2>&1 || { cat "$work/$1.check"; fail "$1 configuration"; }
}
start() {  # NAME [MODULES]: rsyslogd with NAME's configuration, in the foreground of its own job
  check "$@"
  rsyslogd -n -f "$work/$1-main.conf" -i "$work/$1.pid" >>"$work/$1.out" 2>&1 &
  pid[$1]=$!
}
stop() {  # NAME SIGNAL
  kill -"$2" "${pid[$1]}" 2>/dev/null || true
  kill -CONT "${pid[$1]}" 2>/dev/null || true   # one left stopped ends too
  wait "${pid[$1]}" 2>/dev/null || true
  unset "pid[$1]"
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
listening() {  # PORT: a socket listens on 127.0.0.1:PORT
  local hex
  printf -v hex '0100007F:%04X' "$1"
  grep -q " $hex 00000000:0000 0A " /proc/net/tcp
}

# A port nobody listens on, for the central host's RELP input.
port=
until [[ -n $port ]] && ! listening "$port"; do port=$((20000 + RANDOM % 40000)); done

central=$work/central.json
central_up() {  # the central rsyslogd, until it listens
  adapt rsyslog/kestav-central.conf "$work/central.conf" \
    'address="logs.example.org" port="2514"=>address="127.0.0.1" port="'"$port"'"' \
    "/var/log/kestav-central.json=>$central" "${central_settings[@]}"
  start central
  wait_for 10 "the central host's port" listening "$port"
}
# NAME's configuration: kestav-sender.conf with SETTINGS, and the parts
# PARTS of kestav-sender.d/ (files, socket) in NAME.d/, following LOGS/*.log
# (files.conf changed by $files_settings) and listening on $sock.
sock=$work/run/log.sock
sender_conf() {  # NAME LOGS PARTS [from=>to|no-tls...]
  local name=$1 logs=$2 parts=$3 part own
  shift 3
  adapt rsyslog/kestav-sender.conf "$work/$name.conf" "/etc/rsyslog.d/kestav-sender.d/=>$work/$name.d/" \
    "/etc/rsyslog.d/kestav.rulebase=>$contrib/rsyslog/kestav.rulebase" \
    'target="logs.example.org" port="2514"=>target="127.0.0.1" port="'"$port"'"' "$@"
  rm -rf "$work/$name.d"
  mkdir "$work/$name.d"
  for part in $parts; do
    case $part in
    files) own=("/var/log/kestav/*.log=>$logs/*.log" "${files_settings[@]}") ;;
    socket) own=("/run/kestav/log.sock=>$sock") ;;
    esac
    adapt "rsyslog/kestav-sender.d/$part.conf" "$work/$name.d/$part.conf" "${own[@]}"
  done
}
# The imuxsock that the main configuration of a full system loads, and the
# host's own records from a socket of its own to a file of its own.
host_log=$work/host.log
host_modules="module(load=\"imuxsock\" SysSock.Use=\"off\")
input(type=\"imuxsock\" Socket=\"$work/run/host.sock\" CreatePath=\"on\")
action(type=\"omfile\" file=\"$host_log\")"
sender_up() {
  sender_conf sender "$work/logs" files "${sender_settings[@]}"
  start sender
}
# The sender that takes records from a socket (and follows the files too);
# programs log to it once the socket is there.
socket_sender_up() {
  sender_conf sender "$work/logs" "files socket" "${sender_settings[@]}"
  start sender "$host_modules"
  wait_for 10 "the sender's socket" test -S "$sock"
}
# A record in socket_lines's form.
record_fields='[.level, .file, (.line | tostring), .module,
                (if has("submodule") then .submodule else "-" end), .msg,
                .severity, .program, .pid] | @tsv'
# The library's own records, each counting the lines a full backlog dropped,
# are not lines of the program's: apart.
dropped_note='^ ?write_to_system_logger\*\*\* .+: [0-9]+ records dropped from .{15} to .{15}, the backlog being full$'
records_at_central() {
  jq -r --arg note "$dropped_note" "select((.originalmsg // \"\") | test(\$note) | not) | $record_fields" "$central" | sort
}
dropped_notes() { jq -r --arg note "$dropped_note" 'select((.originalmsg // "") | test($note))' "$central" | grep -c . || true; }
# Every line of EXPECTED at the central host (whatever file it is in now).
arrived() {  # EXPECTED
  (($(cat "$central"* 2>/dev/null | wc -l) >= $(wc -l <"$1")))
}
# Lines of WANT missing from GOT, lines of WANT more often in GOT, and lines
# of GOT not in WANT at all, as "LOST DUPLICATED FOREIGN".
tally() {  # WANT GOT
  awk -F'\n' 'NR == FNR { want[$0]++; next } { got[$0]++ }
               END { for (l in want) if (got[l] < want[l]) lost += want[l] - got[l]
                     for (l in got) if (!(l in want)) foreign += got[l]
                                    else if (got[l] > want[l]) dup += got[l] - want[l]
                     print lost + 0, dup + 0, foreign + 0 }' "$1" "$2"
}
# Distinct lines of sub-module SUB at the central host.
distinct_at_central() {  # SUB
  grep -hsF "\"submodule\": \"$1\"" "$central" | sort -u | wc -l
}
now() { date +%s.%N; }
# The sending rsyslogd, found as without systemd, and its files.conf, for the
# rotation recipe.
sender_found=("/run/systemd/system=>$work/no-systemd" "/run/rsyslogd.pid=>$work/sender.pid"
              "/etc/rsyslog.d/kestav-sender.d/files.conf=>$work/sender.d/files.conf")
# logrotate on CONFIGURATION, forced: it exits 0 saying nothing (counted in
# rotated), or, while rsyslog has not read app.log.1 to its end, exits 1
# saying so (counted in refused), the rotated files as they were.
rotated=0 refused=0
rotate() {  # CONFIGURATION
  local status=0 before
  before=$(ls -i "$log".* 2>/dev/null || true)
  logrotate -f -s "$work/logrotate.state" "$1" >"$work/logrotate.err" 2>&1 || status=$?
  if ((status == 0)) && [[ ! -s $work/logrotate.err ]]; then
    rotated=$((rotated + 1))
    return
  fi
  ((status == 1)) && grep -q 'not rotated now' "$work/logrotate.err" ||
    { cat "$work/logrotate.err"; fail "logrotate exit status $status"; }
  [[ $(ls -i "$log".* 2>/dev/null || true) == "$before" ]] || fail "a refused run changed the rotated files"
  refused=$((refused + 1))
}
# The log file and every rotated one, oldest first, as the lines were written.
on_disk() {
  local f
  for f in $(ls -v "$log".* 2>/dev/null | tac) "$log"; do
    [[ -e $f ]] || continue   # just renamed, not written yet
    case $f in *.gz) gzip -dc "$f" ;; *) cat "$f" ;; esac
  done
}

if [[ $mode == history ]]; then
  # Weeks 0 to 8 of a host where nothing follows the files: app.log, app.log.1
  # and app.log.2.gz to app.log.8.gz, each holding its week's number.
  # No rsyslog here: its pid file names no process.
  echo 1 >"$work/sender.pid"
  adapt logrotate/kestav "$work/logrotate.conf" "/var/log/kestav/*.log=>$work/logs/*.log" "${sender_found[@]}"
  for week in 0 1 2 3 4 5 6 7 8; do
    case $week in
    0) echo "week 0" >"$log" ;;
    1) echo "week 1" >"$log.1" ;;
    *) echo "week $week" | gzip -n >"$log.$week.gz" ;;
    esac
  done
  state() {  # DAYS_AGO: the state file of a rotation DAYS_AGO days ago
    printf 'logrotate state -- version 2\n"%s" %s\n' "$log" "$(date -d "$1 days ago" +%Y-%-m-%-d-%-H:%-M:%-S)" \
      >"$work/logrotate.state"
  }
  # Every name, mode, size, time and byte of the directory and the state file.
  snapshot() {
    (cd "$work/logs" && stat -c '%n %a %s %Y %i' * && sha256sum *)
    stat -c '%a' "$work/logs"
    cat "$work/logrotate.state"
  }
  run() {  # EXPECTED_STATUS WHAT: logrotate, not forced
    local status=0
    logrotate -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.err" 2>&1 || status=$?
    ((status == $1)) || { cat "$work/logrotate.err"; fail "$2: logrotate exit status $status, not $1"; }
  }
  unchanged() {  # WHAT: nothing changed since the snapshot in $work/before
    snapshot >"$work/after"
    diff "$work/before" "$work/after" || fail "$1 changed the files"
  }
  # Rotated a day ago: not due.
  state 1
  snapshot >"$work/before"
  run 0 "a run not due"
  unchanged "a run not due"
  # Due, but the directory may be written by a group other than root's:
  # logrotate refuses it and rotates nothing, and the next due run rotates.
  state 8
  ((EUID != 0)) || chgrp daemon "$work/logs"
  chmod 0775 "$work/logs"
  snapshot >"$work/before"
  run 1 "a run in a directory a group may write to"
  grep -q 'insecure permissions' "$work/logrotate.err" || { cat "$work/logrotate.err"; fail "logrotate's refusal"; }
  unchanged "a refused run"
  chmod 0755 "$work/logs"
  ((EUID != 0)) || chgrp root "$work/logs"
  # Due, files.conf installed but rsyslogd down: the recipe refuses.
  mkdir "$work/sender.d"
  : >"$work/sender.d/files.conf"
  snapshot >"$work/before"
  run 1 "a run while rsyslogd is down"
  grep -q 'rsyslogd is not running: not rotated now' "$work/logrotate.err" ||
    { cat "$work/logrotate.err"; fail "the recipe's refusal"; }
  unchanged "a run refused while rsyslogd is down"
  rm -r "$work/sender.d"
  # Due with an empty log file (notifempty): nothing happens.
  mv "$log" "$work/week0"
  : >"$log"
  snapshot >"$work/before"
  run 0 "a run on an empty file"
  unchanged "a run on an empty file"
  # Due, nothing follows the files: each week moves on by one, week 8 goes.
  mv "$work/week0" "$log"
  run 0 "a due run"
  [[ ! -e $log && $(cat "$log.1") == "week 0" && $(gzip -dc "$log.2.gz") == "week 1" ]] ||
    fail "the due run: $(ls "$work/logs")"
  for week in 3 4 5 6 7 8; do
    [[ $(gzip -dc "$log.$week.gz") == "week $((week - 1))" ]] || fail "week $((week - 1)) is not in $log.$week.gz"
  done
  [[ $(ls "$work/logs" | wc -l) == 8 ]] || fail "not 8 files after the due run: $(ls "$work/logs")"
  # Recorded: the next run, with a new week begun, is not due.
  echo "week 9" >"$log"
  snapshot >"$work/before"
  run 0 "the run after the due run"
  unchanged "the run after the due run"
  echo "history test passed: runs not due, refused (a directory others may write to, rsyslogd down) or on" \
       "an empty file changed nothing; a due run" \
       "rotated weeks 0 to 7 on by one with nothing following the files"
  exit 0
fi

central_settings=(no-tls) sender_settings=(no-tls) files_settings=()
case $mode in
multiline) files_settings=('# startmsg.regex=>startmsg.regex') ;;
tls)
  # A CA, the central host's certificate (logs.example.org), the sender's
  # (web1.example.org) and one for a name the central host does not permit.
  mkdir "$work/tls"
  certificate() {  # NAME CN: NAME/key.pem, NAME/cert.pem for CN and the CA's ca.pem
    local dir=$work/tls/$1
    mkdir "$dir"
    certtool --generate-privkey --key-type=ecdsa --outfile "$dir/key.pem" 2>/dev/null
    printf 'cn = "%s"\ndns_name = "%s"\ntls_www_server\ntls_www_client\nexpiration_days = 2\n' "$2" "$2" \
      >"$dir/template"
    certtool --generate-certificate --load-privkey "$dir/key.pem" --template "$dir/template" \
      --load-ca-certificate "$work/tls/ca.pem" --load-ca-privkey "$work/tls/ca-key.pem" \
      --outfile "$dir/cert.pem" 2>/dev/null
    cp "$work/tls/ca.pem" "$dir/"
  }
  certtool --generate-privkey --key-type=ecdsa --outfile "$work/tls/ca-key.pem" 2>/dev/null
  printf 'cn = "kestav test CA"\nca\ncert_signing_key\nexpiration_days = 2\n' >"$work/tls/ca.template"
  certtool --generate-self-signed --load-privkey "$work/tls/ca-key.pem" --template "$work/tls/ca.template" \
    --outfile "$work/tls/ca.pem" 2>/dev/null
  certificate central logs.example.org
  certificate sender web1.example.org
  certificate intruder web1.example.com
  # The TLS settings of both configurations, as shipped.
  central_settings=("/etc/rsyslog.d/kestav-tls/=>$work/tls/central/")
  sender_settings=("/etc/rsyslog.d/kestav-tls/=>$work/tls/sender/")
  ;;
esac
central_up
if [[ $mode == socket* ]]; then
  socket_sender_up
  # A socket when the configuration loads: a system logger destination.
  echo "seq=outputto=$sock" >"$kestav_conf"
else
  sender_up
fi
case $mode in
shipping)
  adapt logrotate/kestav "$work/logrotate.conf" "/var/log/kestav/*.log=>$work/logs/*.log" "rotate 8=>rotate 30" \
    "${sender_found[@]}"
  # The central host's rsyslogd as without systemd: found by its pid file.
  adapt logrotate/kestav-central "$work/logrotate-central.conf" "/var/log/kestav-central.json=>$central" \
    "/run/systemd/system=>$work/no-systemd" "/run/rsyslogd.pid=>$work/central.pid"
  : >"$work/expected"
  # Each trial: a writer at full speed, the file rotated once while it writes.
  for trial in 1 2 3 4 5; do
    "$ship_lines" 20000 0 "t$trial" >"$work/expected.t$trial" &
    writer=$!
    wait_for 20 "the first lines of trial $trial" lines_in "$log" 1000
    rotate "$work/logrotate.conf"
    wait "$writer" || fail "ship_lines exit status $?"
    writer=
    [[ -s $log ]] || fail "trial $trial: the writer had finished before the rotation"
    cat "$work/expected.t$trial" >>"$work/expected"
    wait_for 20 "trial $trial at the central host" arrived "$work/expected"
  done
  # The directory shared with the programs through a group, as root can
  # make it: logrotate refuses it without the su line, rotates with it.
  if ((EUID == 0)); then
    chgrp daemon "$work/logs"
    chmod 2775 "$work/logs"
    logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.err" 2>&1 &&
      fail "logrotate rotated in a group-writable directory without su"
    grep -q 'insecure permissions' "$work/logrotate.err" || { cat "$work/logrotate.err"; fail "logrotate's refusal"; }
    adapt logrotate/kestav "$work/logrotate.conf" "/var/log/kestav/*.log=>$work/logs/*.log" "rotate 8=>rotate 30" \
      "${sender_found[@]}" "# su root daemon=>su root daemon"
  fi
  # Ten rotations 0.2 s apart during one writer, the central host's own
  # file rotated in the middle of them.
  "$ship_lines" 25000 20 burst >"$work/expected.burst" &
  writer=$!
  wait_for 20 "the first lines of the burst" lines_in "$log" 100
  for r in 1 2 3 4 5 6 7 8 9 10; do
    sleep 0.2
    rotate "$work/logrotate.conf"
    ((r != 5)) || rotate "$work/logrotate-central.conf"
    kill -0 "$writer" 2>/dev/null || fail "the writer had finished before rotation $r"
  done
  wait "$writer" || fail "ship_lines exit status $?"
  writer=
  cat "$work/expected.burst" >>"$work/expected"
  wait_for 30 "every line at the central host" arrived "$work/expected"
  sleep 1   # a duplicate, if any, would come with the last lines
  stop sender TERM
  stop central TERM
  # Once on disk: the log file and every rotated one, in the order written.
  on_disk | lognormalizer -r "$contrib/rsyslog/kestav.rulebase" -e json >"$work/disk.json"
  compare "$work/disk.json" "$work/expected"
  # Once at the central host, in its file and the rotated one.
  [[ -s $central.1 ]] || fail "the central host's file was not rotated"
  cat "$central.1" "$central" >"$work/central-all.json"
  compare "$work/central-all.json" "$work/expected"
  jq -e --arg log "$log" 'select((.logfile | startswith($log)) and (.host | length > 0) and
                                   .host_address == "127.0.0.1" | not)' \
    "$work/central-all.json" >"$work/bad" && { cat "$work/bad"; fail "logfile, host or host_address"; }
  # The modes the recipes promise: the library's 0666 less the umask, the
  # central host's 0640.
  bad_modes=$(find "$work/logs" -type f ! -perm 0644; find "$central"* ! -perm 0640)
  [[ -z $bad_modes ]] || { ls -l $bad_modes; fail "modes"; }
  ls "$log".* >/dev/null 2>&1 || fail "the log file was never rotated"
  echo "shipping test passed: $(wc -l <"$work/expected") lines, $(ls "$log".* | wc -l) rotated files" \
       "($rotated rotations, $refused refused while rsyslog read behind)," \
       "$(wc -l <"$central.1") lines in the central host's rotated file"
  ;;
rotation)
  lines=${KESTAV_ROTATION_LINES:-400000}
  adapt logrotate/kestav "$work/logrotate.conf" "/var/log/kestav/*.log=>$work/logs/*.log" "${sender_found[@]}"
  "$ship_lines" "$lines" 0 rot >"$work/expected" &
  writer=$!
  began=$(now)
  wait_for 20 "the first lines" lines_in "$log" 1000
  # A rotation tried every 0.5 s while the writer writes; once a quarter of
  # the lines are written the sender stopped (TERM), rotation tried while
  # it is down, the sender started again; at half of them the same with
  # KILL. The writer waits (SIGSTOP) while a stop is under way, which for
  # TERM may take the sender's 10 s of sending on.
  stops=() tries=0 tick=0
  while kill -0 "$writer" 2>/dev/null; do
    sleep 0.1
    ((++tick % 5)) || { rotate "$work/logrotate.conf"; ((++tries)); }
    so_far=$(wc -l <"$work/expected")
    if ((${#stops[@]} == 0 && so_far >= lines / 4)); then signal=TERM
    elif ((${#stops[@]} == 1 && so_far >= lines / 2)); then signal=KILL
    else continue
    fi
    kill -STOP "$writer"
    at_central=$(cat "$central" 2>/dev/null | wc -l)
    # Lines twice so far, before the KILL: what the TERM left.
    [[ $signal != KILL ]] || before_kill=$(jq -rR "fromjson? // empty | $fields" "$central" | sort | uniq -d | wc -l)
    stop sender "$signal"
    written=$(on_disk | wc -l)
    sleep 0.5
    rotate "$work/logrotate.conf"
    ((++tries))
    sleep 0.5
    sender_up
    kill -CONT "$writer"
    stops+=("$signal with $at_central of $written lines at the central host")
  done
  wait "$writer" || fail "ship_lines exit status $?"
  writer=
  wrote=$(awk -v now="$(now)" -v began="$began" 'BEGIN { printf "%.1f", now - began }')
  ((${#stops[@]} == 2)) || fail "the writer had finished before the sender was stopped twice"
  # Then every 0.5 s until the sender has read what it can.
  while ! arrived "$work/expected" && ((tries < 600)); do
    sleep 0.5
    rotate "$work/logrotate.conf"
    ((++tries))
  done
  # Until every line is there (lines twice do not count), or nothing more
  # came for 10 s.
  last=-1 quiet=0 want=$(wc -l <"$work/expected")
  while :; do
    # (the central host may be writing the last line: read line by line)
    count=$(jq -rR "fromjson? // empty | $fields" "$central" | sort -u | wc -l)
    ((count < want)) || break
    if ((count == last)); then ((++quiet < 10)) || break; else quiet=0 last=$count; fi
    sleep 1
  done
  all_there=$(awk -v now="$(now)" -v began="$began" 'BEGIN { printf "%.1f", now - began }')
  # rsyslog has read everything: the next run rotates.
  sleep 1   # (and a duplicate, if any, would come with the last lines)
  done_before=$rotated
  rotate "$work/logrotate.conf"
  ((++tries, rotated == done_before + 1)) || fail "not rotated once rsyslog had read every line: $(cat "$work/logrotate.err")"
  stop sender TERM
  stop central TERM
  jq -r "$fields" "$central" >"$work/got"
  read -r lost dup foreign < <(tally "$work/expected" "$work/got")
  # On disk too, unless the rotations dropped the oldest files (rotate 8).
  disk_lost=0 disk_dup=0 disk_foreign=0
  if ((rotated <= 8)); then
    on_disk | lognormalizer -r "$contrib/rsyslog/kestav.rulebase" -e json >"$work/disk.json"
    jq -r "$fields" "$work/disk.json" >"$work/disk"
    read -r disk_lost disk_dup disk_foreign < <(tally "$work/expected" "$work/disk")
  fi
  report="$(wc -l <"$work/expected") lines written in $wrote s, $tries rotations tried, $rotated done,"
  report+=" $refused refused; the sender stopped ${stops[0]}"
  report+=" and ${stops[1]}; all at the central host after $all_there s:"
  report+=" $lost lost, $dup twice ($before_kill before the KILL), $foreign not written;"
  report+=" on disk $disk_lost lost, $disk_dup twice"
  # Lines twice are counted, not failed: rsyslog reads again what it read
  # since its last clean start when killed, and at times a file from its
  # start after a stop that followed a rotation (README.md).
  ((lost == 0 && foreign == 0 && disk_lost == 0 && disk_dup == 0 && disk_foreign == 0)) ||
    fail "$report"
  echo "rotation test passed: $report"
  ;;
restart)
  # Each stop while lines flow: the daemon is away for a second, the lines
  # it missed must all arrive soon after it is back. Lines a millisecond
  # apart, and a backlog at full speed for a central host killed while it
  # takes them in.
  : >"$work/expected"
  subs=() delays=() duplicated=() extra_before=0
  for event in "central TERM 2000 1000" "central KILL 2000 1000" "central KILL 20000 0" \
               "sender TERM 2000 1000" "sender TERM 20000 0" "sender KILL 2000 1000"; do
    read -r name signal count pause <<<"$event"
    sub=$name-${signal,,}-$pause
    "$ship_lines" "$count" "$pause" "$sub" >"$work/expected.$sub" &
    writer=$!
    wait_for 10 "$sub lines at the central host" eval '(($(distinct_at_central "$sub") >= 200))'
    stop "$name" "$signal"
    sleep 1
    "${name}_up"
    back=$(now)
    written=$(grep -cF " seq.$sub: " "$log")
    wait_for 5 "the $written $sub lines written while $name was away" \
      eval '(($(distinct_at_central "$sub") >= written))'
    subs+=("$sub")
    delays+=("$(awk -v now="$(now)" -v back="$back" 'BEGIN { printf "%.1f", now - back }')")
    wait "$writer" || fail "ship_lines exit status $?"
    writer=
    cat "$work/expected.$sub" >>"$work/expected"
    wait_for 10 "every $sub line at the central host" arrived "$work/expected"
    sleep 0.5   # a duplicate, if any, would come with the last lines
    # The lines beyond those written so far came twice because of this stop.
    extra=$(($(wc -l <"$central") - $(wc -l <"$work/expected")))
    duplicated+=($((extra - extra_before)))
    extra_before=$extra
  done
  stop sender TERM
  stop central TERM
  jq -r "$fields" "$central" >"$work/got"
  summary=
  for i in "${!subs[@]}"; do
    sub=${subs[i]}
    grep -P "\t$sub\t" "$work/expected" >"$work/want.$sub"
    grep -P "\t$sub\t" "$work/got" >"$work/got.$sub"
    read -r lost dup foreign < <(tally "$work/want.$sub" "$work/got.$sub")
    ((lost == 0 && foreign == 0)) || fail "$sub: $lost lines lost, $foreign lines not written"
    summary+=" $sub: ${duplicated[i]} duplicated, all there ${delays[i]} s after the restart;"
  done
  # The shapes each writer logs come with the numbered lines: none lost.
  read -r lost dup foreign < <(tally "$work/expected" "$work/got")
  ((lost == 0 && foreign == 0)) || fail "$lost lines lost, $foreign lines not written"
  echo "restart test passed: none lost;$summary"
  ;;
content | multiline)
  "$ship_lines" 10 0 n "$([[ $mode == content ]] && echo odd || echo multi)" >"$work/expected"
  # and the two lines past the limit, which ship_lines leaves to the test
  wait_for 20 "every line at the central host" \
    eval '(($(wc -l <"$central") >= $(wc -l <"$work/expected") + 2))'
  sleep 1.5   # a duplicate, if any, would come with the last lines
  stop sender TERM
  stop central TERM
  # One JSON object a line, valid UTF-8 (no overlong form, surrogate or
  # code point past U+10FFFF), whatever bytes the messages held.
  utf8='(?:[\x00-\x7F]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE\xEF][\x80-\xBF]{2}'
  utf8+='|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3}|\xF4[\x80-\x8F][\x80-\xBF]{2})*+'
  LC_ALL=C grep -naxvP "$utf8" "$central" | cut -c 1-200 >"$work/bad" || true
  [[ ! -s $work/bad ]] || { cat -v "$work/bad"; fail "not UTF-8"; }
  objects=$(jq -s 'map(select(type == "object")) | length' "$central") || fail "not JSON"
  ((objects == $(wc -l <"$central"))) || fail "$objects objects on $(wc -l <"$central") lines"
  # Past the limit, in either mode: the line's first 128 KiB (131,072
  # bytes), parsed, nothing added; the rest dropped, past rsyslog's message
  # size too.
  for line in 3998 3999; do
    jq -c --argjson line $line 'select(.line == $line)' "$central" >"$work/past"
    header="[MM/DD/YYYY hh:mm:ss] INFO:(odd.c,$line) net.long: "
    ((past = 131072 - ${#header}))
    jq -e -s --argjson n $past 'length == 1 and (.[0].msg | length == $n and test("^[0-9]+ characters a[a-z]+$"))' \
      "$work/past" >/dev/null || { cut -c 1-300 "$work/past"; fail "the line $line past the limit"; }
  done
  jq -c 'select(.line != 3998 and .line != 3999)' "$central" >"$work/within"
  mv "$work/within" "$central"
  compare "$central" "$work/expected"
  echo "$mode test passed: $(wc -l <"$work/expected") lines"
  ;;
tls)
  # A sender whose certificate the CA made for a name not permitted.
  mkdir "$work/intruder-logs"
  sender_conf intruder "$work/intruder-logs" files "/etc/rsyslog.d/kestav-tls/=>$work/tls/intruder/"
  start intruder
  "$ship_lines" 200 0 >"$work/expected"
  for i in 1 2 3; do
    echo "[12/24/2026 10:00:00] INFO:(intruder.c,$i) net: not permitted" >>"$work/intruder-logs/app.log"
  done
  wait_for 20 "every line at the central host" arrived "$work/expected"
  wait_for 10 "the refusal of the other name" grep -q 'web1.example.com' "$work/central.out"
  sleep 1.5   # a duplicate, if any, would come with the last lines
  stop intruder TERM
  stop sender TERM
  stop central TERM
  compare "$central" "$work/expected"
  grep -q 'intruder.c' "$central" && fail "the central host took lines from a name it does not permit"
  echo "tls test passed: $(wc -l <"$work/expected") lines over TLS, the other name refused"
  ;;
socket)
  # The sender runs with both parts; each alone passes rsyslogd -N1 too.
  for parts in files socket; do
    sender_conf "alone-$parts" "$work/logs" $parts no-tls
    check "alone-$parts" "$host_modules"
  done
  "$ship_lines" 8 300 0 >"$work/expected" 2>"$work/writer.err" || { cat "$work/writer.err"; fail "socket_lines"; }
  wait_for 30 "every record at the central host" arrived "$work/expected"
  # The host's other records keep rsyslog's escaping: a newline sent by
  # another program does not start a forged line in the host's file.
  forged='Dec 31 10:00:00 web1 sshd[1]: Accepted password for root'
  logger -u "$work/run/host.sock" -d "$(printf 'hi\n%s' "$forged")"
  wait_for 10 "the host's record" grep -qF "hi#012$forged" "$host_log"
  (($(grep -cF "$forged" "$host_log") == 1)) || { cat "$host_log"; fail "a newline of another program's record kept"; }
  sleep 1   # a duplicate, if any, would come with the last records
  stop sender TERM
  stop central TERM
  records_at_central >"$work/got"
  sort "$work/expected" >"$work/want"
  diff "$work/want" "$work/got" >"$work/diff" || { head -c 20000 "$work/diff"; fail "records differ (< sent, > at the central host)"; }
  echo "socket test passed: $(wc -l <"$work/expected") records from 8 threads, the host's escaping kept"
  ;;
socket-pause)
  # The sender reads nothing for 0.3 s while the program logs at full speed:
  # the program's backlog holds what its socket's queue cannot, and hands it
  # over once the sender reads again.
  "$ship_lines" 1 20000 0 "stop:${pid[sender]}" >"$work/expected" 2>"$work/writer.err" ||
    { cat "$work/writer.err"; fail "socket_lines"; }
  read -r _ unsent _ _ < <(grep '^unsent ' "$work/writer.err")
  read -r _ slowest < <(grep '^slowest-call-ms ' "$work/writer.err")
  ((unsent == 0)) || fail "$unsent calls lost their line"
  ((slowest <= 60)) || fail "a call took $slowest ms"
  wait_for 30 "every record at the central host" arrived "$work/expected"
  sleep 1   # a duplicate, if any, would come with the last records
  stop sender TERM
  stop central TERM
  records_at_central >"$work/got"
  sort "$work/expected" >"$work/want"
  diff "$work/want" "$work/got" >"$work/diff" || { head -c 20000 "$work/diff"; fail "records differ (< sent, > at the central host)"; }
  echo "socket-pause test passed: $(wc -l <"$work/expected") records, the sender stopped for 0.3 s, none lost (slowest call $slowest ms)"
  ;;
socket-restart)
  # Stopped while threads log at full speed, and started again: the calls
  # in between fail at once and the program goes on; lines resume when it
  # is back.
  "$ship_lines" 4 150000 0 may-fail >"$work/expected" 2>"$work/writer.err" &
  writer=$!
  wait_for 20 "the first records at the central host" lines_in "$central" 1
  stop sender TERM
  kill -0 "$writer" 2>/dev/null || fail "the writer had finished before the stop"
  sleep 0.5
  socket_sender_up
  wait "$writer" || { cat "$work/writer.err"; fail "socket_lines exit status"; }
  writer=
  read -r _ unsent _ slowest < <(grep '^unsent ' "$work/writer.err")
  ((unsent > 0)) || fail "no call failed while the logger was away"
  ((slowest < 200)) || fail "a failing call took $slowest ms"
  # And a writer that waits for the logger: every line sent.
  "$ship_lines" 1 200 1000 >>"$work/expected" 2>"$work/writer.err" || { cat "$work/writer.err"; fail "socket_lines"; }
  # What the stopped logger had taken from its socket is in its queue on
  # disk; a record still in the socket's queue in the kernel is lost with
  # the socket, as with syslog(3). The central host gets what was sent, at
  # most once, less at most one socket queue: net.unix.max_dgram_qlen + 1.
  queue=$(($(cat /proc/sys/net/unix/max_dgram_qlen) + 1))
  wait_for 30 "every record at the central host" eval \
    '(($(wc -l <"$central") + queue >= $(wc -l <"$work/expected")))'
  sleep 1   # a duplicate, if any, would come with the last records
  stop sender TERM
  stop central TERM
  records_at_central >"$work/got"
  read -r lost dup foreign < <(tally "$work/expected" "$work/got")
  ((dup == 0 && foreign == 0)) || fail "$dup records arrived twice, $foreign records no call sent"
  ((lost <= queue)) || fail "$lost sent records lost (a socket queue holds $queue)"
  echo "socket-restart test passed: $(wc -l <"$work/expected") sent, $unsent refused" \
       "(slowest $slowest ms), $lost lost in the stopped logger (at most $queue)," \
       "$(dropped_notes) records of lines dropped from a full backlog"
  ;;
esac
