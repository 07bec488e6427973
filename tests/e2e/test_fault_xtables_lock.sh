#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The xtables lock held by another process while a device is admitted, with each backend:
#
# - iptables-legacy takes the lock file for every run. Held for about a second by `flock`,
#   the admission must not be lost: the 302 comes once the lock is free and the mark rule is
#   in place. (Whether iptables waits by itself or gives up with status 4, which the daemon
#   answers by running the same command again, depends on the iptables version; the case
#   says which it saw.) A lock file that can't be opened for a second makes iptables-legacy
#   give up with status 4 for real; the daemon's tries are logged with the unchanged command
#   text and the mark rule is in place afterwards. The tries wait on the loop's timer: while
#   the admission waits for its rule, another device's request is answered.
# - iptables-nft has no such lock: a held lock file changes nothing, the admission is at once.
#
# Each backend runs in a network of its own (the script runs itself once per backend), so
# the legacy and the nft tables never meet in one namespace.
source "$(dirname "$0")/fault_lib.sh"
# Both the daemon and the case's own commands reach the tables through the chosen backend.
e2e_each_backend
FAULT_BACKEND=$E2E_BACKEND
E2E_LABEL=$FAULT_BACKEND
fault_begin
command -v flock >/dev/null || e2e_cannot_run "flock is not installed"
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:f5:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f5:00:00:00:02", "tb": [[], [], [[20, 6]], [], [], [], []] }
  ]
}
EOF
net_add_client first 02:f5:00:00:00:01 95
net_add_client second 02:f5:00:00:00:02 96
net_add_client stranger 02:f5:00:00:00:09 97  # no profile: refused

# The daemon's /run is the case's own $E2E_TMP/run; its iptables is pointed at a lock file in a
# directory there (XTABLES_LOCKFILE), which the case can also take away.
lock_dir=$E2E_TMP/run/lockdir
mkdir -p "$lock_dir"
lock_held() { ! flock -n "$1" true; }
mark_command='iptables -t mangle -A QEL -m mac --mac-source 02:f5:00:00:00:0%s -j MARK --set-mark 0x20000000/0x30000000'
tries_of() {  # DEVICE NUMBER: how often its mark command was run
  grep -cxF "Executing command $(printf "$mark_command" "$1")" "$QELD_LOG"
}

XTABLES_LOCKFILE=/run/lockdir/xtables.lock \
  qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
expect_layout "the layout is built" 0

# -- the lock held for a second --
: >"$lock_dir/xtables.lock"
flock "$lock_dir/xtables.lock" sleep 1 &
holder=$!
wait_until 5 lock_held "$lock_dir/xtables.lock" || fail "the lock is not held"
start=$(now_ms)
http_get first "http://$SERVER_IP/while-locked"
took=$(($(now_ms) - start))
wait "$holder"
expect_eq "$HTTP_STATUS" 302 "held lock: the device gets its 302 ($took ms)"
expect_eq "$(device_marks 02:f5:00:00:00:01)" 0x0 "held lock: its mark rule is in place"
tries=$(tries_of 1)
retried=$(grep -c "gave status 4 (resource problem)" "$QELD_LOG")
if [ "$FAULT_BACKEND" = legacy ]; then
  [ "$took" -ge 500 ] || fail "held lock: the admission did not wait for the lock ($took ms)"
  if [ "$tries" -gt 1 ]; then
    how="iptables gave up with status 4 and the command ran $tries times"
  else
    how="iptables waited for the lock itself"
  fi
else
  [ "$took" -lt 1000 ] || fail "held lock: nft waited ${took} ms for a lock it does not use"
  expect_eq "$retried" 0 "held lock: nothing was tried again"
  how="the lock is not used"
fi
ok "held lock: $how"
http_get first "http://$SERVER_IP/afterwards"
expect_eq "$HTTP_STATUS" 200 "held lock: the admitted device reaches the WAN server"

# -- the lock file out of reach for a second --
if [ "$FAULT_BACKEND" = legacy ]; then
  status4() { grep -c "gave status 4 (resource problem)" "$QELD_LOG"; }
  retried_before=$(status4)
  mv "$lock_dir" "$lock_dir.away"
  start=$(now_ms)
  : >"$E2E_TMP/second.code"
  in_client second curl -sS --max-time 8 -o /dev/null -w '%{http_code}' \
    "http://$SERVER_IP/no-lock-file" >"$E2E_TMP/second.code" 2>/dev/null &
  asker=$!
  retried() { [ "$(status4)" -gt "$retried_before" ]; }
  wait_until 3 retried || fail "no lock file: no try after status 4"
  # The lock file stays away until this answer is in: the admission cannot have ended.
  http_get stranger "http://$SERVER_IP/meanwhile"
  expect_eq "$HTTP_STATUS" 503 "no lock file: another device is answered while the admission waits"
  expect_eq "$(cat "$E2E_TMP/second.code")" "" "no lock file: and the admission's 302 is not out yet"
  mv "$lock_dir.away" "$lock_dir"
  wait "$asker"
  took=$(($(now_ms) - start))
  HTTP_STATUS=$(cat "$E2E_TMP/second.code")
  expect_eq "$HTTP_STATUS" 302 "no lock file: the device gets its 302 ($took ms)"
  expect_eq "$(device_marks 02:f5:00:00:00:02)" 0x0 "no lock file: its mark rule is in place"
  tries=$(tries_of 2)
  [ "$tries" -ge 2 ] || fail "no lock file: the mark command ran $tries times"
  expect_log "Command $(printf "$mark_command" 2) gave status 4 \(resource problem\), try 2 of 7 in 50 ms" \
    "no lock file: the try after status 4 is logged with the very command text"
  expect_no_log "Giving up on" "no lock file: the daemon did not give up"
  ok "no lock file: the mark command ran $tries times within $took ms"
  http_get second "http://$SERVER_IP/afterwards"
  expect_eq "$HTTP_STATUS" 200 "no lock file: the admitted device reaches the WAN server"
fi

expect_layout "the layout stands with both admissions" $([ "$FAULT_BACKEND" = legacy ] && echo 2 || echo 1)
expect_no_log 'Giving up on' "no command was given up"
say "RESULT xtables_lock backend=$FAULT_BACKEND held_lock=\"$how\" admission_ms=$took"
