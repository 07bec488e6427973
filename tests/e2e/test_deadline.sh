#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A client that connects and sends nothing, or trickles its request a byte a second, is cut off
# at the 5-second deadline, and holds nobody up meanwhile: a second client is answered at once.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{ "policy": "deny", "profiles": [] }
EOF
net_add_client slow 02:ee:00:00:00:0a 50
net_add_client waiting 02:ee:00:00:00:0b 51

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_fg -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode")

  deadline_ms=5000
  margin_ms=1500
  for style in silent trickling; do
    rm -f "$E2E_TMP/connected" "$E2E_TMP/closed"
    opts=(--connected "$E2E_TMP/connected" --closed "$E2E_TMP/closed" --timeout 15)
    payload=
    if [ "$style" = trickling ]; then
      opts+=(--trickle 1)
      payload='GET /slowly HTTP/1.0\r\nHost: example.test\r\n\r\n'
    fi
    in_client slow python3 "$E2E_DIR/rawhttp.py" "${opts[@]}" "$ROUTER_LAN_IP" "$PORTAL_PORT" "$payload" \
      >"$E2E_TMP/slow.out" 2>"$E2E_TMP/slow.err" &
    slow_pid=$!
    wait_until 5 test -s "$E2E_TMP/connected" || fail "$style: the slow client did not connect"
    sleep 0.2  # the slow connection is open and being read

    started_at=$(date +%s%N)
    http_get waiting "http://$SERVER_IP/" --max-time 15
    waited_ms=$((($(date +%s%N) - started_at) / 1000000))
    expect_eq "$HTTP_STATUS" 503 "$style: the other client gets its answer"
    [ "$waited_ms" -le 1000 ] || fail "$style: the other client waited ${waited_ms} ms behind the slow one"
    ok "$style: the other client was answered in ${waited_ms} ms while the slow one held its connection"

    wait "$slow_pid" || fail "$style: the slow client was never cut off: $(cat "$E2E_TMP/slow.err")"
    closed_ms=$(python3 -c "import sys; print(int(float(sys.argv[1]) * 1000))" "$(cat "$E2E_TMP/closed")")
    [ "$closed_ms" -ge $((deadline_ms - 500)) ] && [ "$closed_ms" -le $((deadline_ms + margin_ms)) ] ||
      fail "$style: the slow client was cut off after ${closed_ms} ms"
    ok "$style: the slow client was cut off after ${closed_ms} ms"
    expect_match "$(head -c 24 "$E2E_TMP/slow.out")" '^HTTP/1\.0 400 Bad Request$' \
      "$style: its unfinished request counts as malformed"
  done
  qeld_alive || fail "qeld ended"
  qeld_kill9
done
