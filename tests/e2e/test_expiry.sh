#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Expiry at a half-hour boundary, in both ticker modes: a device admitted a few seconds before
# 10:30 for a block that ends then is swept at the boundary (thread mode) or one second after it
# (alarm mode), its mark rule goes, and its web traffic meets the portal again; a device whose
# block runs on keeps its rule. With nft the kernel ends the element at the boundary itself.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:cc:00:00:00:0a", "tb": [[], [], [[20, 1]], [], [], [], []] },
    { "id": "02:cc:00:00:00:0b", "tb": [[], [], [[20, 6]], [], [], [], []] }
  ]
}
EOF
net_add_client phone 02:cc:00:00:00:0a 30  # Tuesday 10:00 to 10:30
net_add_client desk 02:cc:00:00:00:0b 31   # Tuesday 10:00 to 13:00

lead=14  # seconds from the daemon's start to the boundary
for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  args=(-i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode"))
  started=$(date +%s%N)
  qeld_start_fg --at "2026-12-15 10:29:46" "${args[@]}"

  http_get phone "http://$SERVER_IP/news"
  expect_eq "$HTTP_STATUS" 302 "admitted shortly before the boundary"
  http_get desk "http://$SERVER_IP/work"
  expect_eq "$HTTP_STATUS" 302 "second device admitted for a longer block"
  expect_eq "$(device_marks 02:cc:00:00:00:0a)" 0x0 "its mark rule is in place"
  http_get phone "http://$SERVER_IP/news"
  expect_eq "$HTTP_STATUS" 200 "it reaches the WAN server until the boundary"

  no_phone_rule() { [ -z "$(device_marks 02:cc:00:00:00:0a)" ]; }
  wait_until $((lead + 8)) no_phone_rule || fail "the mark rule was not swept"
  elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  # The earliest possible moment is the boundary itself (alarm mode: one second later). With
  # nft the element's own timeout takes it at the boundary, before the sweep in either mode.
  earliest=$((lead * 1000 - 300))
  [ "$mode" = alarm ] && [ "$QELD_BACKEND" != nft ] && earliest=$((earliest + 1000))
  [ "$elapsed_ms" -ge "$earliest" ] && [ "$elapsed_ms" -le $((earliest + 3500)) ] ||
    fail "swept ${elapsed_ms} ms after the start, expected from ${earliest} ms"
  ok "swept ${elapsed_ms} ms after the start (boundary at $((lead * 1000)) ms)"

  # The sweep that logs it may come after the kernel's timeout (nft, alarm mode).
  wait_until 3 log_has 'remove peer 02:cc:00:00:00:0a, time has expired'
  expect_log 'remove peer 02:cc:00:00:00:0a, time has expired Tue Dec 15 10:30:0[01] 2026$' \
    "removal logged with its expiry"
  expect_eq "$(device_marks 02:cc:00:00:00:0b)" 0x0 "the device whose block runs on keeps its rule"
  expect_layout "layout intact after the sweep" 1

  requests_before=$(grep -c "Got request from ${CLIENT_IP[phone]}" "$QELD_LOG")
  http_get phone "http://$SERVER_IP/news"
  expect_eq "$HTTP_STATUS" 503 "its web traffic meets the portal again (block over: 503)"
  expect_eq "$(grep -c "Got request from ${CLIENT_IP[phone]}" "$QELD_LOG")" $((requests_before + 1)) \
    "the portal served it"
  http_get desk "http://$SERVER_IP/work"
  expect_eq "$HTTP_STATUS" 200 "the other device still gets through"

  qeld_kill9
  fw_forget
done
