#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Restart after kill -9: the dead daemon's chains and device rules stay in the kernel; the next
# start empties and reuses them without an error, each jump stands once, and it serves again.
# With nft the table stays, the admission's element with its timeout running; the next start
# takes the table over and keeps the admission until the same end, without the portal.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:ff:00:00:00:0a", "tb": [[], [], [[20, 6]], [], [], [], []] }
  ]
}
EOF
net_add_client laptop 02:ff:00:00:00:0a 60

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  args=(-i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode"))
  qeld_start_fg --at "2026-12-15 10:15:00" "${args[@]}"
  http_get laptop "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 302 "first run: the device is admitted"
  qeld_kill9
  expect_layout "after kill -9 the chains stay, with the device rule" 1
  expect_eq "$(device_marks 02:ff:00:00:00:0a)" 0x0 "the old admission's rule is still there"

  qeld_start_fg --at "2026-12-15 10:20:00" "${args[@]}"
  expect_no_log '^(iptables|ip6?tables-[a-z]+)[:v ]|[Cc]hain already exists|No chain|Bad rule|nftables refused' \
    "rebuilding over the old chains writes no iptables or nftables error"
  if [ "$QELD_BACKEND" = nft ]; then
    expect_layout "second run: the table taken over, with the kept admission" 1
    expect_log 'Admission of 02:ff:00:00:00:0a kept from the table: [0-9]+ s left$' "the admission is kept"
    [ -n "$(device_timeout 02:ff:00:00:00:0a)" ] && [ "$(device_timeout 02:ff:00:00:00:0a)" != none ] ||
      fail "the kept element has no timeout: [$(device_timeout 02:ff:00:00:00:0a)]"
    ok "its element keeps a timeout"
    http_get laptop "http://$SERVER_IP/again"
    expect_eq "$HTTP_STATUS" 200 "the device reaches the WAN server without the portal"
    expect_no_log "Got request from ${CLIENT_IP[laptop]}" "the portal never saw it"
    qeld_kill9
    fw_forget
    continue
  fi
  expect_layout "second run: every chain emptied, each jump once" 0
  expect_eq "$(device_marks 02:ff:00:00:00:0a)" "" "the old device rule is gone"
  http_get laptop "http://$SERVER_IP/again"
  expect_eq "$HTTP_STATUS" 302 "the device meets the portal again"
  expect_log 'Add MAC: 02:ff:00:00:00:0a, IP: 10\.200\.0\.60, TIME: 9(5[0-9][0-9]|600)$' \
    "and is admitted for the rest of its block (to 13:00)"
  http_get laptop "http://$SERVER_IP/again"
  expect_eq "$HTTP_STATUS" 200 "it reaches the WAN server"
  qeld_kill9
done
