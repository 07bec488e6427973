#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# With -b nft, kill -9 of the daemon with admissions in place: a trusted device, a time-block
# device admitted at the portal whose block ends some seconds after the kill, a refused device.
# The table stays behind with the kernel's element timeouts running: while the daemon is dead
# nothing of the refused device gets out (datagrams, connections, web requests, pings, IPv4 and
# IPv6, counted where they would arrive), the trusted device goes on, and the admitted one gets
# out until its block's end and not after it, its element gone then. A new daemon started over
# the table takes it over without a gap: the refused device's probes through the restart get
# nothing out, the trusted device's datagrams flow on, and the table is whole afterwards.
source "$(dirname "$0")/fw_lib.sh"
e2e_begin
fw_need_tools nft
fw_net
rt() { ip netns exec "$R" "$@"; }
TABLEWATCH=$E2E_DIR/tablewatch.py
FLOW=$E2E_DIR/udpflow.py
tablewatch() { rt python3 "$TABLEWATCH" "$@"; }
now_ms() { date +%s%3N; }
timed_mac=${CLIENT_MAC[timed]}
# How far the kernel's end of an element may be from the moment the case computed: its timers
# tick in jiffies, and a datagram's echo takes its time on a loaded machine.
end_slack_ms=100

# The daemon's clock starts at 12:59:40: the time-block device's block (to 13:00) ends 20 s
# after the start, so its element's timeout is about that long.
clock_start="2026-12-15 12:59:40"
started=$(date +%s)
qeld_start_fg --at "$clock_start" -b nft -i "$LAN_IF" -e "$WAN_IF" -j "$FW_PROFILES"
admit_timed
block_end=$(tablewatch ends "$timed_mac")
[[ $block_end =~ ^[0-9]+$ ]] || fail "the admitted device's element: $block_end"
left=$((block_end - $(now_ms)))
((left > 12000 && left <= 20000)) || fail "the admitted device's element ends in $left ms, not with its block"
ok "the admitted device's element ends with its block, in $left ms"
tablewatch snapshot >"$E2E_TMP/before" || fail "no snapshot of the table"

sink_zero
probe_start refused
probe_all timed trusted
expect_refused "before the kill"
expect_all_out timed "before the kill: the time-block device"
expect_all_out trusted "before the kill: the trusted device"

# From here until after the restart: each device's datagrams every 2 ms, and the refused
# device's connections, which show what gets out and when.
rm -f "$E2E_TMP"/flow.stop "$E2E_TMP"/*.ready
flow_start() {  # DEVICE IPV4 IPV6
  in_client "$1" python3 "$FLOW" --stop "$E2E_TMP/flow.stop" --ready "$E2E_TMP/$1.ready" --seconds 60 \
    "$2:7" "[$3]:7" >"$E2E_TMP/flow.$1" 2>&1 &
}
sink_zero
flow_start refused "$SINK_IP" "$SINK_IP6"
refused_flow=$!
flow_start timed "$SERVER_IP" "$SERVER_IP6"
timed_flow=$!
flow_start trusted "$SERVER_IP" "$SERVER_IP6"
trusted_flow=$!
netprobe refused loop --stop "$E2E_TMP/flow.stop" --ready "$E2E_TMP/loop.ready" --seconds 60 \
  "$SINK_IP:443" "$SINK_IP:22" "[$SINK_IP6]:443" "[$SINK_IP6]:80" >"$E2E_TMP/loop.out" &
loop=$!
for f in refused timed trusted loop; do
  wait_until 5 test -e "$E2E_TMP/$f.ready" || fail "the probes of $f did not start"
done

E2E_LABEL="while dead"
qeld_kill9
ok "qeld killed with SIGKILL"
expect_eq "$(tablewatch snapshot)" "$(cat "$E2E_TMP/before")" "the table stays as it was, every element in it"
probe_all timed trusted refused
expect_eq "$(out_count "${PROBED[refused]}")" 0 "0 of 8 probes of the refused device get out (${PROBED[refused]})"
expect_all_out timed "before its block's end, the time-block device"
expect_all_out trusted "the trusted device"

# The end of the block, seen by the set: the element goes when its timeout runs out.
wait_ms=$((block_end - $(now_ms) - 500))
((wait_ms < 20000)) || fail "the block's end is $wait_ms ms away"
((wait_ms > 0)) && sleep "$((wait_ms / 1000)).$(printf '%03d' $((wait_ms % 1000)))"
expect_match "$(tablewatch ends "$timed_mac")" '^[0-9]+$' "half a second before its block's end the element is there"
timed_gone() { [ "$(tablewatch ends "$timed_mac")" = absent ]; }
wait_until 2 timed_gone || fail "the admitted device's element is still there 1.5 s after its block's end"
gone_after=$(($(now_ms) - block_end))
ok "the admitted device's element is gone from the set (the first listing without it, polled every 0.1 s, came ${gone_after} ms after its block's end)"
probe_all timed trusted refused
expect_eq "$(out_count "${PROBED[timed]}")" 0 "after its block's end: 0 of 8 probes of the time-block device get out (${PROBED[timed]})"
expect_eq "$(out_count "${PROBED[refused]}")" 0 "0 of 8 probes of the refused device get out (${PROBED[refused]})"
expect_all_out trusted "the trusted device"

E2E_LABEL="restart"
fake_now=$(date -u -d "@$(($(date -u -d "$clock_start" +%s) + $(date +%s) - started))" '+%Y-%m-%d %H:%M:%S')
restart_at=$(now_ms)
qeld_start_fg --at "$fake_now" -b nft -i "$LAN_IF" -e "$WAN_IF" -j "$FW_PROFILES"
restarted_at=$(now_ms)
# The trusted grant goes into the build's own transaction: no moment without it.
expect_log 'table inet qeld built with 1 elements$' "it replaced the table in one transaction, the trusted device's element in it"
# A moment of the streams against the new daemon's table.
sleep 1
touch "$E2E_TMP/flow.stop"
for pid in "$refused_flow" "$timed_flow" "$trusted_flow" "$loop"; do
  wait "$pid" || fail "a stream of probes failed"
done
sink=$(sink_packets)
flow_field() { sed -nE "1s/.*\\b$2=([0-9]+).*/\\1/p" "$E2E_TMP/flow.$1"; }  # DEVICE FIELD
say "RESULT nft_kill9 refused: $(head -1 "$E2E_TMP/flow.refused") connects: $(cat "$E2E_TMP/loop.out") sink_packets=$sink"
say "RESULT nft_kill9 timed: $(head -1 "$E2E_TMP/flow.timed") block_end=$block_end"
say "RESULT nft_kill9 trusted: $(head -1 "$E2E_TMP/flow.trusted") restart=$restart_at..$restarted_at"

E2E_LABEL="through the kill, the block's end and the restart"
expect_eq "$(flow_field refused echoed)" 0 "none of the refused device's $(flow_field refused sent) datagrams got out"
expect_match "$(cat "$E2E_TMP/loop.out")" ' out=0$' "none of its connections got out ($(cat "$E2E_TMP/loop.out"))"
expect_eq "$sink" 0 "no packet of it reached the WAN server"
# The time-block device: out until its block's end, then nothing.
last=$(flow_field timed last_echo_at)
((last <= block_end + end_slack_ms)) || fail "the time-block device got a datagram out $((last - block_end)) ms after its block's end"
((last >= block_end - end_slack_ms)) || fail "the time-block device's datagrams stopped $((block_end - last)) ms before its block's end"
early=$(awk -v end=$((block_end - end_slack_ms)) '$1 == "gap" && $2 < end' "$E2E_TMP/flow.timed")
expect_eq "$early" "" "the time-block device lost nothing before its block's end"
ok "its last datagram out was sent $((last - block_end)) ms from its block's end"
# The trusted device: on through the kill and the restart.
gap=$(flow_field trusted longest_gap_ms)
say "# trusted device's datagrams: $(flow_field trusted echoed) of $(flow_field trusted sent) echoed, longest gap $gap ms$(
  awk -v a="$restart_at" '$1 == "gap" {printf ", gap %d..%d ms from the restart'"'"'s start", $2 - a, $3 - a}' "$E2E_TMP/flow.trusted")"
((gap <= 1000)) || fail "the trusted device's traffic stopped for $gap ms"
lost=$(awk -v a="$restart_at" '$1 == "gap" && $3 >= a' "$E2E_TMP/flow.trusted")
expect_eq "$lost" "" "the trusted device lost no datagram from the restart on"
ok "the trusted device's traffic went on (longest gap $gap ms)"

E2E_LABEL="after the restart"
sed 's/"'"$timed_mac"' timeout", //' "$E2E_TMP/before" >"$E2E_TMP/expected"
expect_eq "$(tablewatch snapshot)" "$(cat "$E2E_TMP/expected")" "the table is whole, with the trusted element only"
sink_zero
probe_start refused
probe_all timed trusted
expect_refused "the refused device"
expect_eq "$(out_count "${PROBED[timed]}")" 0 "0 of 8 probes of the time-block device get out, its block over (${PROBED[timed]})"
expect_all_out trusted "the trusted device"
