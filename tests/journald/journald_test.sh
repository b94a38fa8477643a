#!/usr/bin/env bash
# Records from 8 threads to systemd-journald's syslog socket: each arrives
# once, with the severity, program name and pid of its line, its message
# whole (a multi-line one too). Then the same to journald's own socket, as
# entries of its protocol: each once, with every field of its call (the
# module and sub-module too), a multi-line message one entry with its
# newlines as they were, and a 1 MiB message whole. journald runs in a mount
# namespace of this test's own (an empty /run, a volatile journal, no kernel
# messages), started here and stopped by its pid.
#     journald_test.sh SOCKET_LINES JOURNAL_ENTRY
# Exit 77 (skipped) when journald or jq is not installed or no mount
# namespace can be made, or fail when KESTAV_REQUIRE_ALL=1. Run it under
# `flock /tmp/kestav.conf.test-lock`.
set -euo pipefail

socket_lines=$1
journal_entry=$2
here=$(cd "$(dirname "$0")" && pwd)
journald=/lib/systemd/systemd-journald
fail() { echo "FAIL: $*" >&2; exit 1; }
# Skipped, unless the run must leave nothing out.
missing() { [[ ${KESTAV_REQUIRE_ALL:-0} == 1 ]] && fail "$*"; echo "$*: skipped"; exit 77; }
for tool in "$journald" journalctl jq; do
  command -v "$tool" >/dev/null || missing "$tool is not installed"
done
if [[ -z ${KESTAV_JOURNALD_NAMESPACE:-} ]]; then
  unshare -m --propagation private true 2>/dev/null || missing "no mount namespace"
  exec env KESTAV_JOURNALD_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
source "$here/../support/kestav_conf.sh"
source "$here/../support/private_journald.sh"

work=$(mktemp -d /tmp/kestav-journald-XXXXXX)
journald_pid=
cleanup() {
  [[ -n $journald_pid ]] && kill "$journald_pid" 2>/dev/null && wait "$journald_pid" 2>/dev/null || true
  give_back_kestav_conf
  rm -rf "$work"
}
trap cleanup EXIT
take_kestav_conf "$work"

[[ -f /etc/systemd/journald.conf ]] || missing "no /etc/systemd/journald.conf"
start_private_journald "$work" || fail "journald made no sockets"
sock=/run/systemd/journal/dev-log

echo "seq=outputto=$sock" >"$kestav_conf"
"$socket_lines" 8 200 0 >"$work/expected" 2>"$work/writer.err" || { cat "$work/writer.err"; fail socket_lines; }
total=$(wc -l <"$work/expected")

# The journal's fields in socket_lines's form.
fields='select(.SYSLOG_IDENTIFIER == "socket_lines")
  | (.MESSAGE | capture("^(?<level>[^:]*):\\((?<file>[^,]*),(?<line>-?[0-9]+)\\) (?<names>[^:]*): (?<msg>[\\s\\S]*)$")) as $m
  | ($m.names | index(".")) as $dot
  | [$m.level, $m.file, $m.line,
     (if $dot then $m.names[:$dot] else $m.names end),
     (if $dot then $m.names[$dot + 1:] else "-" end), $m.msg,
     (["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"][.PRIORITY | tonumber]),
     .SYSLOG_IDENTIFIER, .SYSLOG_PID] | @tsv'
deadline=$((SECONDS + 20))
while :; do
  journalctl -D /run/log/journal -o json --no-pager 2>/dev/null | jq -r "$fields" | sort >"$work/got"
  (($(wc -l <"$work/got") >= total)) && break
  ((SECONDS < deadline)) || break
  sleep 0.2
done
# journald drops the spaces at the end of a message.
sed -E 's/ +\t([a-z]+\tsocket_lines\t[0-9]+)$/\t\1/' "$work/expected" | sort >"$work/want"
diff "$work/want" "$work/got" >"$work/diff" || { head -20 "$work/diff"; fail "records differ (< sent, > in the journal)"; }
echo "journald test passed: $total records from 8 threads"

# journald's own protocol: the entries of the same run, told apart by their
# module field, which a syslog record has not.
echo "seq=outputto=/run/systemd/journal/socket" >"$kestav_conf"
"$socket_lines" 8 200 0 >"$work/expected" 2>"$work/writer.err" || { cat "$work/writer.err"; fail socket_lines; }
total=$(wc -l <"$work/expected")
native='select(.SYSLOG_IDENTIFIER == "socket_lines" and .KESTAV_MODULE != null)
  | (.MESSAGE | capture("^(?<level>[^:]*):\\((?<file>[^,]*),(?<line>-?[0-9]+)\\) (?<names>[^:]*): (?<msg>[\\s\\S]*)$")) as $m
  | [$m.level, .CODE_FILE, .CODE_LINE, .KESTAV_MODULE, (.KESTAV_SUBMODULE // "-"), $m.msg,
     (["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"][.PRIORITY | tonumber]),
     .SYSLOG_IDENTIFIER, .SYSLOG_PID] | @tsv'
deadline=$((SECONDS + 20))
while :; do
  journalctl -D /run/log/journal -o json --no-pager 2>/dev/null | jq -r "$native" | sort >"$work/got"
  (($(wc -l <"$work/got") >= total)) && break
  ((SECONDS < deadline)) || break
  sleep 0.2
done
# The message's newlines as the caller wrote them: no tab after them.
sed -E 's/\\n\\t/\\n/g' "$work/expected" | sort >"$work/want"
diff "$work/want" "$work/got" >"$work/diff" || { head -20 "$work/diff"; fail "entries differ (< sent, > in the journal)"; }

"$journal_entry" $((1 << 20)) >"$work/big.want" || fail journal_entry
deadline=$((SECONDS + 20))
until journalctl -D /run/log/journal -a -o json --no-pager 2>/dev/null |
    jq -j 'select(.KESTAV_SUBMODULE == "big") | .MESSAGE' >"$work/big.got" && [[ -s $work/big.got ]]; do
  ((SECONDS < deadline)) || fail "no 1 MiB entry in the journal"
  sleep 0.2
done
cmp "$work/big.want" "$work/big.got" || fail "the 1 MiB entry differs"

# The names' fields as the line shows them: controls, C1 controls and bytes
# that are not UTF-8 as \xNN (the module's name from the configuration too),
# newlines as the caller wrote them.
printf 'm\x1b[2K\xc2\x9b\xffx=outputto=/run/systemd/journal/socket\n' >"$kestav_conf"
"$journal_entry" names "$(printf 'm\x1b[2K\xc2\x9b\xffx')" || fail "journal_entry names"
want='["a\\x1b[1A\\x0d\\xc2\\x9b.c","m\\x1b[2K\\xc2\\x9b\\xffx","sub\\x9d\n0;t\\xe2\\x82"]'
deadline=$((SECONDS + 20))
until got=$(journalctl -D /run/log/journal -a -o json --no-pager 2>/dev/null |
    jq -c 'select(.SYSLOG_IDENTIFIER == "journal_entry" and .CODE_LINE == "7")
           | [.CODE_FILE, .KESTAV_MODULE, .KESTAV_SUBMODULE]') &&
    [[ -n $got ]]; do
  ((SECONDS < deadline)) || fail "no entry of the names in the journal"
  sleep 0.2
done
[[ $got == "$want" ]] || fail "the names' fields differ: $got, not $want"
echo "journald test passed: $total entries of its own protocol from 8 threads, 1 MiB in one, the names' fields as a line shows them"
