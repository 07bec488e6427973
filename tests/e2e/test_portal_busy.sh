#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# One device holds 1, 4 and then 16 silent connections on the portal and as many that trickle a
# request a byte a second through the redirect; meanwhile a refused device gets its exact 503
# and a device with a current time block its exact 302, each within a second. The held
# connections are cut at their own deadline, not before, and with the 400 of an unfinished
# request.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:f3:00:00:00:11", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f3:00:00:00:12", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f3:00:00:00:13", "tb": [[], [], [[20, 6]], [], [], [], []] }
  ]
}
EOF
net_add_client holder 02:f3:00:00:00:01 80
net_add_client stranger 02:f3:00:00:00:02 81
levels=(1 4 16)
i=1
for n in "${levels[@]}"; do
  net_add_client "in$n" "02:f3:00:00:00:1$i" $((90 + i))  # Tuesday 10:00 to 13:00
  i=$((i + 1))
done

refused='HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access for this network.\r\n'
deadline_ms=5000
results=()

accepted_from() { grep -cF "Got request from $1" "$QELD_LOG"; }

# timed_exchange CLIENT PATH: one request through the redirect; sets EXCHANGE_MS (the whole
# exchange as the case waited for it, the client's start included), WIRE_MS (from connect to
# the portal's close) and EXCHANGE_END (wall clock, ms).
timed_exchange() {
  local start
  start=$(now_ms)
  raw_exchange "$1" "GET $2 HTTP/1.0\r\nHost: www.example.test\r\nAccept: */*\r\n\r\n" \
    --ending "$E2E_TMP/raw.ending" --closed "$E2E_TMP/raw.closed" --timeout 10 || fail "$1: no answer to $2"
  EXCHANGE_END=$(now_ms)
  EXCHANGE_MS=$((EXCHANGE_END - start))
  WIRE_MS=$(python3 -c 'import sys; print(round(float(sys.argv[1]) * 1000))' "$(cat "$E2E_TMP/raw.closed")")
  expect_eq "$(cat "$E2E_TMP/raw.ending")" eof "$1: the answer to $2 ends in a normal end of stream"
}

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode")

  for n in "${levels[@]}"; do
    rm -f "$E2E_TMP/hold.ready" "$E2E_TMP/hold.json"
    before=$(accepted_from "${CLIENT_IP[holder]}")
    conn_client holder hold --idle "$ROUTER_LAN_IP:$PORTAL_PORT" --trickle "$SERVER_IP:80" --count "$n" \
      --seconds 15 --ready "$E2E_TMP/hold.ready" --out "$E2E_TMP/hold.json" 2>"$E2E_TMP/hold.err" &
    hold_pid=$!
    wait_until 5 test -s "$E2E_TMP/hold.ready" || fail "$n+$n: the holder did not connect: $(cat "$E2E_TMP/hold.err")"
    wait_until 3 eval '[ "$(accepted_from "${CLIENT_IP[holder]}")" -ge $((before + 2 * n)) ]' ||
      fail "$n+$n: the portal did not take the held connections"

    timed_exchange stranger "/while-$n-held"
    expect_answer "$refused" "$n+$n held: the refused device's exact 503"
    refused_ms=$EXCHANGE_MS refused_wire=$WIRE_MS
    timed_exchange "in$n" "/while-$n-held"
    expect_answer "HTTP/1.0 302 Found\r\nLocation: http://www.example.test:80/while-$n-held\r\nConnection: close\r\n\r\n" \
      "$n+$n held: the device with a current block gets its exact 302"
    admitted_ms=$EXCHANGE_MS admitted_wire=$WIRE_MS
    measured_end=$EXCHANGE_END
    # Judged from the connect to the portal's close: the client's own start is not the portal's.
    [ "$refused_wire" -le 1000 ] && [ "$admitted_wire" -le 1000 ] ||
      fail "$n+$n held: answers took $refused_wire ms (503) and $admitted_wire ms (302) on the wire"
    ok "$n+$n held: 503 in $refused_ms ms ($refused_wire on the wire), 302 in $admitted_ms ms ($admitted_wire on the wire)"
    expect_eq "$(device_marks "${CLIENT_MAC[in$n]}")" 0x0 "$n+$n held: the admitted device's mark rule"

    wait "$hold_pid" || fail "$n+$n: the holder failed: $(cat "$E2E_TMP/hold.err")"
    hold=$(cat "$E2E_TMP/hold.json")
    expect_eq "$(json_line_field "$hold" 'd["cut"], d["open_at_end"]')" "$((2 * n)) 0" \
      "$n+$n held: every held connection was cut by the portal"
    first_cut_ms=$(json_line_field "$hold" 'int(d["first_cut"] * 1000)')
    ((first_cut_ms > measured_end)) || fail "$n+$n: a held connection was cut before both answers came ($hold)"
    min=$(json_line_field "$hold" 'd["held_ms_min"]')
    max=$(json_line_field "$hold" 'd["held_ms_max"]')
    [ "$min" -ge $((deadline_ms - 300)) ] && [ "$max" -le $((deadline_ms + 1000)) ] ||
      fail "$n+$n: held connections were cut after $min to $max ms"
    expect_eq "$(json_line_field "$hold" 'd["statuses"]')" "{'400': $((2 * n))}" \
      "$n+$n held: each cut at its deadline with the 400 of an unfinished request"
    ok "$n+$n held: cut after $min to $max ms, endings $(json_line_field "$hold" 'd["endings"]')"
    results+=("$mode:$n+$n:503=${refused_ms}/${refused_wire}ms,302=${admitted_ms}/${admitted_wire}ms,cut=${min}-${max}ms")
  done
  expect_no_log 'Too many connections' "$mode: no cap was reached"
  qeld_alive || fail "qeld ended"
  qeld_kill9
  fw_forget
done
say "RESULT portal_busy ${results[*]}"
