#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# With -b nft, what a killed daemon admitted goes on through its restart: the new daemon finds
# the time-block device's element in the table it takes over, lists the device again until the
# same end, and the device never meets the portal again meanwhile; the refused device stays
# refused.
source "$(dirname "$0")/fw_lib.sh"
e2e_begin
fw_need_tools nft
fw_net
QELCTL=${QELCTL:-$QELD_SOURCE_DIR/build/qelctl}
timed_mac=${CLIENT_MAC[timed]}
element_of() { ip netns exec "$R" nft list set inet qeld admitted 2>/dev/null | grep -o "$1[^,}]*"; }

qeld_start_fw -b nft
admit_timed
expect_match "$(element_of "$timed_mac")" "timeout" "its element carries the rest of its block as a timeout"
qeld_kill9
ok "qeld killed with SIGKILL"

qeld_start_fw -b nft
expect_log "Admission of $timed_mac kept from the table: [0-9]+ s left\$" "the new daemon keeps the admission"
expect_match "$(element_of "$timed_mac")" "timeout" "the element keeps a timeout"
http_get timed "http://$SERVER_IP/after-restart"
expect_eq "$HTTP_STATUS" 200 "the time-block device reaches the WAN server without the portal"
expect_no_log "Got request from ${CLIENT_IP[timed]}" "the portal never saw it after the restart"
status=$(TZ=UTC timeout 20 "$QELCTL" -s "$E2E_TMP/run/qeld.sock" status --json 2>&1)
expect_match "$status" "\"mac\": *\"$timed_mac\"" "qelctl status lists its admission"
probe_start refused
probe_all refused
expect_refused "the refused device after the restart"
qeld_stop
