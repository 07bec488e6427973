#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The admitting policy: a device without a profile is let out without limit after its redirect,
# while a profile without time blocks is granted nothing at start and refused at the portal.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "allow all",
  "profiles": [
    { "id": "02:bb:00:00:00:0d tablet" }
  ]
}
EOF
net_add_client guest 02:bb:00:00:00:0a 20   # no profile
net_add_client tablet 02:bb:00:00:00:0d 21  # a profile without time blocks
net_add_client proxied 02:bb:00:00:00:0b 22 # no profile; writes absolute form, names in lower case

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode")
  expect_layout "layout built, nothing granted under the admitting policy" 0
  expect_no_log 'Grant unlimited access' "no grant logged"

  http_get guest "http://$SERVER_IP/welcome?lang=en" -H "Host: www.example.test:8080"
  expect_eq "$HTTP_STATUS" 302 "device without a profile: redirected"
  expect_eq "$HTTP_LOCATION" "http://www.example.test:8080/welcome?lang=en" "Location names the Host and its port"
  expect_eq "$(device_marks 02:bb:00:00:00:0a)" 0x0 "full-access mark rule added"
  expect_log 'No profile found for 10\.200\.0\.20 \(02:bb:00:00:00:0a\)$' "decision logged"
  expect_no_log 'Add MAC' "no time-limited entry for it"
  http_get guest "http://$SERVER_IP/welcome"
  expect_eq "$HTTP_STATUS" 200 "its next request reaches the WAN server"
  expect_match "$HTTP_BODY" "peer=$ROUTER_WAN_IP\$" "masqueraded"

  raw_exchange proxied 'GET http://www.example.test:8080/p?q=1 HTTP/1.1\r\nhost: other.test\r\n\r\n'
  expect_answer "HTTP/1.0 302 Found\r\nLocation: http://www.example.test:8080/p?q=1\r\nConnection: close\r\n\r\n" \
    "absolute form with a lower-case host line: 302 to the target's URL"
  expect_eq "$(device_marks 02:bb:00:00:00:0b)" 0x0 "and admitted"

  before=$(fw_save)
  http_get tablet "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 503 "profile without time blocks under the admitting policy: 503"
  expect_eq "$HTTP_BODY" $'You do not have internet access at this time.\r' "with the 'at this time' text"
  expect_eq "$(fw_save)" "$before" "the refusal changed nothing"
  qeld_kill9
  fw_forget
done
