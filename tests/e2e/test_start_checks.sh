#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The interfaces are checked before anything is built. An internal interface that does not
# exist, or has no IPv4 address, ends the start with status 1 and a message naming it, with no
# chain of the daemon in either family and no control socket left, and another interface of
# the router forwards before and after as it did. A missing external interface is one warning naming it, and the daemon
# runs and admits.
source "$(dirname "$0")/fw_lib.sh"
e2e_each_backend
e2e_begin
fw_need_tools
fw_net
net_add_side guest bridge 1
# A LAN bridge with only an IPv6 address.
ip -n "$R" link add noaddr type bridge || fail "bridge noaddr"
ip -n "$R" addr add fd00:209::1/64 dev noaddr nodad
ip -n "$R" link set noaddr up

probe_all guest
guest_before=${PROBED[guest]}
expect_match "$guest_before" '^tcp4=out' "the guest bridge forwards before"

for lan in nolan noaddr; do
  E2E_LABEL="$E2E_BACKEND: -i $lan"
  qeld_start_fatal -i "$lan" -e "$WAN_IF"
  expect_eq "$START_STATUS" 1 "the start ends with status 1"
  expect_match "$START_TEXT" "\\b$lan\\b" "its message names $lan"
  say "# $(grep -E "\\b$lan\\b" <<<"$START_TEXT" | head -1)"
  expect_no_match "$(fw_save; fw6_save)" 'QEL|qeld' "no chain of the daemon in either family"
  expect_eq "$(test -e "$E2E_TMP/run/qeld.sock" && echo left || echo none)" none \
    "no control socket is left behind"
  probe_all guest
  expect_eq "${PROBED[guest]}" "$guest_before" "the guest bridge forwards as before"
done

E2E_LABEL="$E2E_BACKEND: -e nowan"
qeld_start_supervised --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e nowan -j "$FW_PROFILES"
expect_eq "$(grep -cE '^3 4 qeld .*\bnowan\b' "$QELD_LOG")" 1 "one level-4 line names nowan"
expect_no_match "$(grep -E '^3 [0-3] ' "$QELD_LOG")" 'nowan' "no error names it"
admit_timed
wait_until 3 eval '[ -n "$(device_marks "${CLIENT_MAC[timed]}")" ]' || fail "no device rule for the admitted device"
sink_zero
probe_start refused
probe_all timed guest
expect_refused "the refused device"
expect_all_out timed "the admitted device reaches the WAN"
expect_eq "${PROBED[guest]}" "$guest_before" "the guest bridge forwards as before"
qeld_stop
expect_no_match "$(fw_save; fw6_save)" 'QEL|qeld' "SIGTERM leaves no chain of the daemon"
