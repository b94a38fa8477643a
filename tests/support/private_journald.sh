# Sourced by the journald test and benchmark, inside a mount namespace of
# their own. start_private_journald WORK mounts an empty /run, starts
# systemd-journald with a volatile journal, no kernel messages and no rate
# limit (its configuration and output in WORK), sets journald_pid and waits
# for both of its sockets; after 10 s without them it prints journald's
# output and returns 1.
start_private_journald() {
  local work=$1 sock deadline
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
  journald_pid=$!
  for sock in /run/systemd/journal/socket /run/systemd/journal/dev-log; do
    deadline=$((SECONDS + 10))
    until [[ -S $sock ]]; do
      ((SECONDS < deadline)) || { cat "$work/journald.out" >&2; return 1; }
      sleep 0.05
    done
  done
}
