#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The detached daemon and its signals, read from a system log of the case's own: detaching (pid
# file, descriptors, session), SIGUSR1 dumps the access list, SIGTSTP/SIGTTIN/SIGTTOU change
# nothing, SIGUSR2 empties the list and rebuilds the layout, SIGTERM removes every chain and
# leaves the pid file.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:dd:00:00:00:0a", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:dd:00:00:00:0d tablet" }
  ]
}
EOF
net_add_client laptop 02:dd:00:00:00:0a 40  # Tuesday 10:00 to 13:00
net_add_client stranger 02:dd:00:00:00:0c 41

records() { grep -cF -- "$1" "$QELD_LOG"; }
granted_twice() { [ "$(records 'Grant unlimited access')" -eq 2 ] && [ -n "$(device_marks 02:dd:00:00:00:0d)" ]; }
admission_gone() { [ -z "$(device_marks 02:dd:00:00:00:0a)" ]; }

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  # -- detaching --
  qeld_start_detached --at "2026-12-15 10:15:00" -v 7 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" \
    $(ticker_args "$mode")
  [ "$LAUNCH_SECONDS" -lt 5 ] || fail "the launching command took $LAUNCH_SECONDS s"
  ok "the launching command returned at once with status 0"
  pid_file=$E2E_TMP/run/qel.pid
  expect_eq "$(od -An -c "$pid_file" | tr -d ' ')" "$(printf '%s' "$QELD_PID" | od -An -c | tr -d ' ')" \
    "the pid file holds the daemon's id, without a line end"
  expect_eq "$(stat -c %a "$pid_file")" 640 "the pid file is created under the mask 027"
  # After the command name: state, parent, process group, session.
  expect_eq "$(sed 's/^.*) //' "/proc/$QELD_PID/stat" | cut -d' ' -f3,4)" "$QELD_PID $QELD_PID" \
    "the daemon leads a session and process group of its own"
  expect_eq "$(for fd in 0 1 2; do readlink "/proc/$QELD_PID/fd/$fd"; done | sort -u)" /dev/null \
    "descriptors 0 to 2 are the null device"
  expect_no_match "$(for fd in /proc/"$QELD_PID"/fd/*; do readlink "$fd"; done)" 'inherited-probe' \
    "no inherited descriptor stays open"
  expect_log '^3 6 qeld Listening on 10\.200\.0\.1 port 2480$' "system log: facility daemon, identity qeld, level 6"
  expect_log '^3 6 qeld Grant unlimited access to 02:dd:00:00:00:0d tablet\.$' "the trusted grant is logged"
  quiet='^3 7 qeld Executing command iptables -t filter -N QEL$'
  [ "$QELD_BACKEND" = nft ] && quiet='^3 7 qeld Executing nft: table inet qeld built with [0-9]+ elements$'
  expect_log "$quiet" "the system log at level 7 shows quiet commands too"

  http_get laptop "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 302 "a device is admitted"
  expect_log '^3 7 qeld Add MAC: 02:dd:00:00:00:0a, IP: 10\.200\.0\.40, TIME: ' "its admission is logged at level 7"
  expect_layout "layout with the trusted grant and the admission" 2

  # -- SIGUSR1: the dump --
  qeld_signal USR1
  wait_until 5 log_has "Peer 02:dd:00:00:00:0a expires" || fail "no dump record"
  expect_log '^3 7 qeld Caught signal SIGUSR1\.\.\.$' "SIGUSR1 is logged at level 7"
  dump=$(grep -A1 -F "qeld Peer 02:dd:00:00:00:0a expires" "$QELD_LOG")
  expect_match "$dump" '^3 6 qeld Peer 02:dd:00:00:00:0a expires Tue Dec 15 13:00:0[01] 2026$' \
    "the dump names the device and its expiry in the ctime form"
  expect_match "$dump" '^ \(179733960[01]\)$' "followed by the expiry in seconds"

  # -- SIGTSTP, SIGTTIN, SIGTTOU: nothing --
  for sig in TSTP TTIN TTOU; do qeld_signal "$sig"; done
  sleep 0.5
  state=$(sed 's/^.*) //' "/proc/$QELD_PID/stat" | cut -d' ' -f1)
  [[ $state != [TtZX] ]] || fail "SIGTSTP, SIGTTIN or SIGTTOU changed the daemon's state to $state"
  ok "not stopped by SIGTSTP, SIGTTIN or SIGTTOU (state $state)"
  http_get stranger "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 503 "and it still answers"

  # -- SIGUSR2: reset --
  qeld_signal USR2
  wait_until 10 log_has "Resetting qel firewall rules..." || fail "no reset logged"
  wait_until 10 granted_twice || fail "the trusted id was not granted again"
  # The reset's commands run after the loop has gone on: its lines come first.
  # The teardown takes the admission's rule within the hold, whose removal ends the reset.
  wait_until 10 admission_gone || fail "the admission's rule survived the reset"
  wait_until 10 hold_gone || fail "the rebuild's hold stayed"
  expect_layout "rebuilt: each jump once, only the trusted grant" 1
  expect_eq "$(device_marks 02:dd:00:00:00:0d)" 0x0 "the trusted id is granted again"
  qeld_signal USR1
  wait_until 5 log_has "Access list is empty" || fail "the list was not emptied"
  expect_log '^3 6 qeld Access list is empty$' "the access list is empty"
  http_get laptop "http://$SERVER_IP/again"
  expect_eq "$HTTP_STATUS" 302 "the device meets the portal again"
  expect_eq "$(device_marks 02:dd:00:00:00:0a)" 0x0 "and is admitted afresh"

  # -- SIGTERM: teardown --
  qeld_signal TERM
  wait_until 10 qeld_gone || fail "qeld did not end on SIGTERM"
  expect_log '^3 6 qeld Cleaning up and exit\.\.\.$' "SIGTERM is logged"
  expect_no_chains "no chain, jump or device rule is left"
  expect_eq "$(cat "$pid_file")" "$QELD_PID" "the pid file is left in place"
done
