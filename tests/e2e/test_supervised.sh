#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# -S, as a service manager runs the daemon: it stays the case's own child, in the case's session,
# logs to the system log, and answers its signals: SIGUSR1 dumps, SIGUSR2 rebuilds, SIGTERM
# removes every chain and exits with status 0. -F alone still installs no handler: SIGTERM ends
# it at once and its chains stay.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF_PROFILES'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:ee:00:00:00:0a", "tb": [[], [], [[20, 6]], [], [], [], []] }
  ]
}
EOF_PROFILES
net_add_client laptop 02:ee:00:00:00:0a 50  # Tuesday 10:00 to 13:00

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_supervised --at "2026-12-15 10:15:00" -v 7 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" \
    $(ticker_args "$mode")
  expect_eq "$(sed 's/^.*) //' "/proc/$QELD_PID/stat" | cut -d' ' -f4)" "$(ps -o sid= $$ | tr -d ' ')" \
    "it stays in the session of the process that started it"
  expect_log '^3 6 qeld Listening on 10\.200\.0\.1 port 2480$' "without -D it logs to the system log"

  http_get laptop "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 302 "a device is admitted"
  qeld_signal USR1
  wait_until 5 log_has "Peer 02:ee:00:00:00:0a expires" || fail "SIGUSR1 gave no dump"
  ok "SIGUSR1 dumps the access list"
  qeld_signal USR2
  wait_until 10 log_has "Resetting qel firewall rules..." || fail "SIGUSR2 gave no reset"
  # The list is emptied at once; the rebuild's commands follow while the loop goes on, and
  # its hold's removal comes last.
  qeld_signal USR1
  wait_until 10 log_has "Access list is empty" || fail "the access list was not emptied"
  admission_gone() { [ -z "$(device_marks 02:ee:00:00:00:0a)" ]; }
  wait_until 10 admission_gone || fail "the admission's rule survived the reset"
  wait_until 10 hold_gone || fail "the rebuild did not end"
  expect_layout "SIGUSR2 rebuilds the layout without the admission" 0

  qeld_signal TERM
  status=0
  timeout 10 tail --pid="$QELD_PID" -f /dev/null || fail "qeld did not end on SIGTERM"
  wait "$QELD_PID" || status=$?
  expect_eq "$status" 0 "SIGTERM ends it with status 0"
  expect_log '^3 6 qeld Cleaning up and exit\.\.\.$' "SIGTERM is logged"
  expect_no_chains "no chain, jump or device rule is left"
done

# -F is what it was: no handler, so SIGTERM ends it at once and the chains stay for the next start.
E2E_LABEL=
qeld_start_fg -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
qeld_signal TERM
wait "$QELD_PID"
expect_eq "$?" $((128 + 15)) "-F: SIGTERM kills it"
expect_layout "-F: its chains are left in place"
