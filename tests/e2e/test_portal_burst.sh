#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Thirty browser-sized requests at the same moment, ten from each of three devices through the
# redirect: one device with a current time block (ten 302s, each naming its own URL, and one
# mark rule however many of its requests admit it at once), one whose profile has no block now
# and one without a profile (503s with their texts). Every answer arrives whole and ends in a
# normal end of stream, none in a reset.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:f5:00:00:00:01 laptop", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f5:00:00:00:02", "tb": [[], [], [], [[20, 6]], [], [], []] }
  ]
}
EOF
net_add_client laptop 02:f5:00:00:00:01 101  # Tuesday 10:00 to 13:00
net_add_client nonow 02:f5:00:00:00:02 102   # Wednesdays only
net_add_client stranger 02:f5:00:00:00:03 103

per_device=10
# What a browser sends for a page: about 470 bytes in eleven header lines.
request='GET /news/2026/12/story-{n}.html?from=front HTTP/1.1\r\nHost: www.example.test\r\n'
request+='User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n'
request+='Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n'
request+='Accept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n'
request+='Referer: http://www.example.test/news/\r\nConnection: keep-alive\r\n'
request+='Cookie: session=6f1c2a9e0b7d4c3a8e5f; consent=yes; theme=dark\r\n'
request+='Upgrade-Insecure-Requests: 1\r\nPriority: u=0, i\r\n\r\n'
answer_head='HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n'
declare -A expected=(
  [laptop]='HTTP/1.0 302 Found\r\nLocation: http://www.example.test:80/news/2026/12/story-{n}.html?from=front\r\nConnection: close\r\n\r\n'
  [nonow]="${answer_head}You do not have internet access at this time.\r\n"
  [stranger]="${answer_head}You do not have internet access for this network.\r\n"
)
devices=(laptop nonow stranger)
results=()

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode")
  rm -f "$E2E_TMP"/burst.*
  pids=()
  for name in "${devices[@]}"; do
    conn_client "$name" burst "$SERVER_IP" 80 --count "$per_device" --payload "$request" \
      --expect "${expected[$name]}" --ready "$E2E_TMP/burst.$name.ready" --go "$E2E_TMP/burst.go" \
      --out "$E2E_TMP/burst.$name.json" --timeout 10 2>"$E2E_TMP/burst.$name.err" &
    pids+=($!)
  done
  for name in "${devices[@]}"; do
    wait_until 5 test -s "$E2E_TMP/burst.$name.ready" || fail "$name did not connect: $(cat "$E2E_TMP/burst.$name.err")"
  done
  touch "$E2E_TMP/burst.go"
  for pid in "${pids[@]}"; do wait "$pid" || fail "a burst client failed: $(cat "$E2E_TMP"/burst.*.err)"; done

  for name in "${devices[@]}"; do
    result=$(cat "$E2E_TMP/burst.$name.json")
    [ "$(json_line_field "$result" 'd["whole"], d["endings"]')" = "$per_device {'eof': $per_device}" ] ||
      fail "$name: answers not whole or not ended normally: $result"
    ok "$name: $per_device answers whole, each then a normal end of stream"
    results+=("$mode:$name:$(json_line_field "$result" 'd["bytes_sent"]')B,last=$(json_line_field "$result" 'd["max_ms"]')ms")
  done
  expect_eq "$(device_marks 02:f5:00:00:00:01)" 0x0 "one mark rule for ten admitting requests at once"
  http_get laptop "http://$SERVER_IP/after-the-burst"
  expect_eq "$HTTP_STATUS" 200 "the admitted device then reaches the WAN server"
  expect_eq "$(device_marks 02:f5:00:00:00:02)$(device_marks 02:f5:00:00:00:03)" "" "the refused devices have no rule"
  qeld_alive || fail "qeld ended"
  qeld_kill9
  fw_forget
done
say "RESULT portal_burst ${results[*]}"
