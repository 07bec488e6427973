#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# With -b nft, the daemon's table against what other programs do to the ruleset, each row with
# a time-block device admitted at the portal, a trusted one and a refused one; the refused and
# the trusted device send to the WAN all along. The router's own firewall is a table inet fw4 of
# OpenWrt's kind (default-drop forwarding that lets the LAN out, masquerade on the WAN), loaded
# before the daemon starts. Its reloads (flushed or deleted and loaded again in one go) and its
# load into a ruleset without it leave the daemon's table untouched: the same handles, no heal,
# nothing of the refused device out. A flush of the whole ruleset, the table deleted, a rule
# slipped into it, a chain of it flushed, an element added to or taken from its set: each is
# healed, the table whole again within a bound with every admission and its timeout, and the
# trusted device loses nothing outside the damage. Each row prints how long it took from the
# damage's commit to the heal's, and what of the refused device got out meanwhile.
source "$(dirname "$0")/fw_lib.sh"
e2e_begin
fw_need_tools nft
fw_net
rt() { ip netns exec "$R" "$@"; }
TABLEWATCH=$E2E_DIR/tablewatch.py
FLOW=$E2E_DIR/udpflow.py
tablewatch() { rt python3 "$TABLEWATCH" "$@"; }

# The router's firewall as OpenWrt's fw4 builds it, in short: zones lan and wan, the LAN may go
# out and reach the router, the WAN only answers, IPv4 masqueraded on the WAN.
fw4_table() {
  cat <<EOF
table inet fw4 {
	chain input {
		type filter hook input priority filter; policy drop;
		iifname "lo" accept
		ct state established,related accept
		iifname "$LAN_IF" jump input_lan
		iifname "$WAN_IF" jump input_wan
	}
	chain forward {
		type filter hook forward priority filter; policy drop;
		ct state established,related accept
		iifname "$LAN_IF" jump forward_lan
		iifname "$WAN_IF" jump forward_wan
	}
	chain output {
		type filter hook output priority filter; policy accept;
	}
	chain dstnat {
		type nat hook prerouting priority dstnat; policy accept;
		iifname "$LAN_IF" jump dstnat_lan
	}
	chain srcnat {
		type nat hook postrouting priority srcnat; policy accept;
		oifname "$WAN_IF" jump srcnat_wan
	}
	chain input_lan {
		jump accept_from_lan
	}
	chain input_wan {
		meta nfproto ipv6 icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert } accept
		jump reject_from_wan
	}
	chain forward_lan {
		jump accept_to_wan
	}
	chain forward_wan {
		jump reject_to_lan
	}
	chain dstnat_lan {
	}
	chain srcnat_wan {
		meta nfproto ipv4 masquerade
	}
	chain accept_from_lan {
		iifname "$LAN_IF" counter accept
	}
	chain accept_to_wan {
		meta nfproto ipv4 oifname "$WAN_IF" ct state invalid counter drop
		oifname "$WAN_IF" counter accept
	}
	chain reject_from_wan {
		iifname "$WAN_IF" counter jump handle_reject
	}
	chain reject_to_lan {
		oifname "$LAN_IF" counter jump handle_reject
	}
	chain handle_reject {
		meta l4proto tcp reject with tcp reset
		reject
	}
}
EOF
}
fw4_table >"$E2E_TMP/fw4.nft"
{ echo "flush table inet fw4"; cat "$E2E_TMP/fw4.nft"; } >"$E2E_TMP/fw4-flush.nft"
{ echo "delete table inet fw4"; cat "$E2E_TMP/fw4.nft"; } >"$E2E_TMP/fw4-delete.nft"
rt nft -f "$E2E_TMP/fw4.nft" || fail "the fw4-like table does not load"
fw4_listing() { rt nft list table inet fw4 2>&1 | sed -E 's/counter packets [0-9]+ bytes [0-9]+/counter/'; }
fw4_before=$(fw4_listing)
tables_before=$(rt nft list tables | grep -v 'table ip mangle')

qeld_start_fw -b nft
admit_timed
timed_mac=${CLIENT_MAC[timed]} trusted_mac=${CLIENT_MAC[trusted]} refused_mac=${CLIENT_MAC[refused]}
timed_ends() { tablewatch ends "$timed_mac"; }
wait_until 2 eval '[ "$(timed_ends)" != absent ]' || fail "no element for the admitted device"
# The admission ends with its block at 13:00 of the daemon's clock, the kernel's element with it.
block_end=$(timed_ends)
expect_eq "$(tablewatch ends "$trusted_mac")" none "the trusted device's element has no timeout"
tablewatch snapshot >"$E2E_TMP/whole" || fail "no snapshot of the table"
expect_match "$(cat "$E2E_TMP/whole")" '"rule"' "the daemon built its table beside fw4"

sink_zero
probe_start refused
probe_all timed trusted
expect_refused "beside fw4, before any damage"
expect_all_out timed "the time-block device, admitted"
expect_all_out trusted "the trusted device"

# KEY|what is promised (untouched: not a change of the table, and nothing of the refused device
# out; healed: whole again with every admission)|the damage, a command in the router namespace
rows=(
  "fw4-flush-reload|untouched|nft -f $E2E_TMP/fw4-flush.nft"
  "fw4-delete-reload|untouched|nft -f $E2E_TMP/fw4-delete.nft"
  "foreign-rule|healed|nft insert rule inet qeld forward accept"
  "foreign-element|healed|nft add element inet qeld admitted { $refused_mac }"
  "lost-element|healed|nft delete element inet qeld admitted { $trusted_mac }"
  "flushed-chain|healed|nft flush chain inet qeld forward"
  "deleted-table|healed|nft delete table inet qeld"
  "flushed-ruleset|healed|nft flush ruleset"
  "fw4-start|untouched|nft -f $E2E_TMP/fw4.nft"
)

# NFT_ROWS="KEY ..." runs only those rows.
figures=()
healed=0
for row in "${rows[@]}"; do
  IFS='|' read -r key promise damage <<<"$row"
  [ -z "${NFT_ROWS:-}" ] || [[ " $NFT_ROWS " == *" $key "* ]] || continue
  E2E_LABEL=$key
  rm -f "$E2E_TMP"/flow.stop "$E2E_TMP"/*.ready
  # The refused device all along: a datagram each millisecond, and connections (its IPv4 web
  # requests would meet the portal, which counts as connected: the WAN server's count tells).
  in_client refused python3 "$FLOW" --stop "$E2E_TMP/flow.stop" --ready "$E2E_TMP/flow.ready" --seconds 20 \
    --interval-ms 1 "$SINK_IP:7" "[$SINK_IP6]:7" >"$E2E_TMP/flow.out" 2>&1 &
  flow=$!
  netprobe refused loop --stop "$E2E_TMP/flow.stop" --ready "$E2E_TMP/loop.ready" --seconds 20 \
    "$SINK_IP:443" "$SINK_IP:22" "[$SINK_IP6]:443" "[$SINK_IP6]:80" >"$E2E_TMP/loop.out" &
  loop=$!
  # The trusted device's datagrams: a heal that drops an admission for a moment loses some.
  in_client trusted python3 "$FLOW" --stop "$E2E_TMP/flow.stop" --ready "$E2E_TMP/trusted.ready" --seconds 20 \
    --interval-ms 1 "$SERVER_IP:7" "[$SERVER_IP6]:7" >"$E2E_TMP/trusted.out" 2>&1 &
  trusted_flow=$!
  wait_until 5 test -e "$E2E_TMP/flow.ready" -a -e "$E2E_TMP/loop.ready" -a -e "$E2E_TMP/trusted.ready" ||
    fail "the probes did not start"
  sleep 0.1
  sink_zero
  if [ "$promise" = untouched ]; then
    tablewatch snapshot --handles >"$E2E_TMP/expect"
    watched=$(tablewatch watch --expect "$E2E_TMP/expect" --log "$QELD_LOG" --daemon "$QELD_PID" --handles --still 1 -- sh -c "$damage")
  else
    watched=$(tablewatch watch --expect "$E2E_TMP/whole" --log "$QELD_LOG" --daemon "$QELD_PID" --bound 2 -- sh -c "$damage")
  fi
  # A moment more of probes against the table as it is now: a gap after the heal shows too.
  sleep 0.3
  touch "$E2E_TMP/flow.stop"
  wait "$flow" || fail "the refused device's datagrams failed: $(cat "$E2E_TMP/flow.out")"
  wait "$loop" || fail "the refused device's connections failed"
  wait "$trusted_flow" || fail "the trusted device's datagrams failed: $(cat "$E2E_TMP/trusted.out")"
  read -r trusted_sent trusted_echoed <<<"$(sed -nE '1s/^sent=([0-9]+) echoed=([0-9]+).*/\1 \2/p' "$E2E_TMP/trusted.out")"
  trusted_lost=$((trusted_sent - trusted_echoed))
  damage_at=$(sed -nE 's/.*damage_at=([0-9]+).*/\1/p' <<<"$watched")
  heal_at=$(sed -nE 's/.*heal_at=([0-9]+).*/\1/p' <<<"$watched")
  # Datagrams lost outside the time between the damage's commit and the heal's, give or take
  # one on its way.
  lost_outside=$(awk -v from="$damage_at" -v to="$heal_at" -v slack=5 '
    $1 == "gap" && !(to > 0 && $2 >= from - slack && $3 <= to + slack) {n += $3 - $2 + 1}
    END {print n + 0}' "$E2E_TMP/trusted.out")
  sink=$(sink_packets)
  result=$(head -1 <<<"$watched")
  expect_no_match "$watched" '^command_status' "the damage itself ran ($damage)"
  read -r sent echoed <<<"$(sed -nE '1s/^sent=([0-9]+) echoed=([0-9]+).*/\1 \2/p' "$E2E_TMP/flow.out")"
  read -r connects connected <<<"$(sed -nE 's/^probes=([0-9]+) out=([0-9]+)$/\1 \2/p' "$E2E_TMP/loop.out")"
  whole_ms=$(sed -nE 's/.*whole_ms=(-?[0-9]+).*/\1/p' <<<"$result")
  heal_ms=$(sed -nE 's/.* heal_ms=(-?[0-9]+).*/\1/p' <<<"$result")
  line_ms=$(sed -nE 's/.*heal_line_ms=(-?[0-9]+).*/\1/p' <<<"$result")
  out=$((echoed + connected))
  say "RESULT nft_heal_table damage=$key $result datagrams_out=$echoed/$sent connects_out=$connected/$connects sink_packets=$sink trusted_lost=$trusted_lost/$trusted_sent trusted_lost_outside=$lost_outside"
  expect_match "$result" 'whole=yes' "the table is whole ($result)"
  if [ "$promise" = untouched ]; then
    expect_match "$result" 'damaged_polls=0 ' "no listing in a second after it differs from the table before, handles included"
    expect_match "$result" 'daemon_commits=0 ' "the daemon changed nothing"
    expect_eq "$line_ms" -1 "no heal line"
    expect_eq "$out" 0 "nothing of the refused device got out ($echoed of $sent datagrams, $connected of $connects connects)"
    expect_eq "$sink" 0 "no packet of it reached the WAN server"
    figures+=("$key: untouched, $out probes out")
  else
    ((line_ms >= 0)) || fail "no heal line within 2 s: $result"
    ok "heal line: $(sed -n 's/^heal_line //p' <<<"$watched")"
    ((heal_ms >= 0 && whole_ms >= 0)) || fail "not whole again within 2 s: $result"
    healed=$((healed + 1))
    figures+=("$key: healed in $heal_ms ms (heal line at $line_ms ms, whole in a listing at $whole_ms ms), $out probes out, $sink packets at the WAN server, the trusted device lost $trusted_lost datagrams meanwhile")
  fi
  ok "${figures[-1]#*: }"
  # Every admission kept, the time-block one with the timeout that ends it with its block; the
  # trusted device loses nothing but what the damage itself takes until the heal.
  expect_eq "$lost_outside" 0 "the trusted device lost none of its $trusted_sent datagrams outside the damage ($trusted_lost within it)"
  expect_eq "$(tablewatch ends "$trusted_mac")" none "the trusted device's element, without a timeout"
  expect_eq "$(tablewatch ends "$refused_mac")" absent "no element of the refused device"
  ends=$(timed_ends)
  [[ $ends =~ ^[0-9]+$ ]] || fail "the admitted device's element: $ends"
  drift=$((ends - block_end))
  ((drift > -500 && drift < 500)) || fail "the admitted device's element ends $drift ms away from its block's end"
  ok "the admitted device's element ends with its block (${drift} ms off)"
done

E2E_LABEL="after every row"
sink_zero
probe_start refused
probe_all timed trusted
expect_refused "the refused device"
expect_all_out timed "the time-block device kept its admission"
expect_all_out trusted "the trusted device kept its access"
expect_eq "$(grep -c 'Firewall layout damaged' "$QELD_LOG")" "$healed" "one heal line per damage of the table"
expect_eq "$(fw4_listing)" "$fw4_before" "fw4's table is as it loaded it"
qeld_stop
# (The mangle table is iptables-nft's, left by the check that iptables works here.)
expect_eq "$(rt nft list tables | grep -v 'table ip mangle')" "$tables_before" "SIGTERM leaves no table of the daemon, and fw4's"
say "# figures:"
printf '#   %s\n' "${figures[@]}"
