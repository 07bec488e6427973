#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The portal under the refusing policy, on a Tuesday at 10:15: the trusted devices are let out at
# once, a device with a current time block is redirected to the very URL it asked for and then
# reaches the outside, and every refusal leaves the firewall exactly as it was.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:AA:00:00:00:0A laptop", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:aa:00:00:00:0b", "tb": [[], [], [], [[20, 6]], [], [], []] },
    { "id": "02:aa:00:00:00:0d tablet" },
    { "id": "02:aa:00:00:00:0e" }
  ]
}
EOF
net_add_client laptop 02:aa:00:00:00:0a 10   # Tuesday 10:00 to 13:00
net_add_client nonow 02:aa:00:00:00:0b 11    # Wednesdays only
net_add_client stranger 02:aa:00:00:00:0c 12 # no profile
net_add_client tablet 02:aa:00:00:00:0d 13   # trusted, with a label

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode")

  # -- trusted devices: granted while the firewall is built, labelled id by its MAC --
  expect_layout "layout built, with two trusted grants" 2
  expect_eq "$(device_marks 02:aa:00:00:00:0d)" 0x0 "labelled trusted id granted full access"
  expect_eq "$(device_marks 02:aa:00:00:00:0e)" 0x0 "trusted id granted full access"
  expect_log 'Grant unlimited access to 02:aa:00:00:00:0d tablet\.$' "grant logged with the id as the profile gives it"
  http_get tablet "http://$SERVER_IP/tablet"
  expect_eq "$HTTP_STATUS" 200 "trusted device reaches the WAN server without the portal"
  expect_match "$HTTP_BODY" "peer=$ROUTER_WAN_IP\$" "its traffic leaves masqueraded"
  expect_no_log "Got request from ${CLIENT_IP[tablet]}" "the portal never saw it"

  # -- a device with a current time block --
  http_get laptop "http://$SERVER_IP:8080/before"
  expect_eq "$HTTP_RC" 7 "other TCP traffic before admission is rejected (connection refused)"
  expect_no_match "$(cat "$E2E_TMP/wan.log")" "/before" "nothing of it reached the WAN server"

  raw_exchange laptop 'GET /some/page?q=1 HTTP/1.1\r\nHost: '"$SERVER_IP"'\r\nUser-Agent: e2e\r\n\r\n'
  expect_answer "HTTP/1.0 302 Found\r\nLocation: http://$SERVER_IP:80/some/page?q=1\r\nConnection: close\r\n\r\n" \
    "first web request: 302 naming the very URL, port included"
  expect_eq "$(device_marks 02:aa:00:00:00:0a)" 0x0 "its time-limited mark rule is in mangle QEL"
  time_left=$(sed -n 's/.*Add MAC: 02:aa:00:00:00:0a, IP: 10\.200\.0\.10, TIME: \([0-9]*\)$/\1/p' "$QELD_LOG")
  [ -n "$time_left" ] && [ "$time_left" -gt 9800 ] && [ "$time_left" -le 9900 ] ||
    fail "admission for the rest of the block to 13:00 (TIME: ${time_left:-none})"
  ok "admitted for the rest of its block ($time_left s)"
  if [ "$QELD_BACKEND" = nft ]; then
    # The kernel ends a time-limited element with its block; a trusted one has no end.
    timeout=$(device_timeout 02:aa:00:00:00:0a)
    [ -n "$timeout" ] && ((timeout >= time_left - 2 && timeout <= time_left)) ||
      fail "its element's timeout is [$timeout] s, its admission $time_left s"
    ok "its element times out with its admission ($timeout s)"
    expect_eq "$(device_timeout 02:aa:00:00:00:0d)" none "a trusted device's element has no timeout"
  fi

  http_get laptop "http://$SERVER_IP/some/page?q=1"
  expect_eq "$HTTP_STATUS" 200 "the next request reaches the WAN server"
  expect_eq "$HTTP_BODY" "WAN server page: port=80 path=/some/page?q=1 peer=$ROUTER_WAN_IP" \
    "the page, fetched masqueraded"
  http_get laptop "http://$SERVER_IP:8080/after"
  expect_eq "$HTTP_STATUS" 200 "its other TCP traffic passes once admitted"

  # -- refusals: the exact answer, and the firewall left as it was --
  before=$(fw_save)
  raw_exchange nonow 'GET / HTTP/1.0\r\nHost: example.test\r\n\r\n'
  expect_answer "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access at this time.\r\n" \
    "profile without a block now: 503"
  expect_log 'Peer 02:aa:00:00:00:0b, IP: 10\.200\.0\.11 access expired$' "refusal logged"

  raw_exchange stranger 'GET / HTTP/1.0\r\nHost: example.test\r\n\r\n'
  expect_answer "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access for this network.\r\n" \
    "no profile under the refusing policy: 503"
  expect_log 'No profile found for 10\.200\.0\.12 \(02:aa:00:00:00:0c\)$' "refusal logged"
  raw_exchange stranger 'GET / HTTP/1.1\r\nhost: example.test\r\n\r\n'
  expect_answer "HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access for this network.\r\n" \
    "a lower-case host line is understood: the same 503"

  bad_request='HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nThe server does not understand the request.\r\n'
  for payload in 'get / HTTP/1.0\r\nHost: example.test\r\n\r\n' \
                 'GET / HTTP/1.0\r\n\r\n' \
                 'GET /\r\nHost: example.test\r\n\r\n' \
                 'GET / HTTP/1.1\r\nHost: example.test:99999999999\r\n\r\n' \
                 'GET https://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n'; do
    raw_exchange stranger "$payload"
    expect_answer "$bad_request" "malformed request [$payload]: the 400 bytes"
  done
  expect_eq "$(fw_save)" "$before" "no refusal changed the firewall"
  expect_no_log 'Add MAC: 02:aa:00:00:00:0[bc]' "no refused device was listed"
  qeld_alive || fail "qeld ended"
  qeld_kill9  # the next start rebuilds over what this one left (with nft: over nothing)
  fw_forget
done
