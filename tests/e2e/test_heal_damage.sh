#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What a damage to the layout lets out while it lasts, and how long until the heal has made it
# whole: a flush of mangle PREROUTING or mangle QEL, of IPv6 mangle FORWARD, of filter FORWARD
# in either family, the refusing jump deleted (in whatever form it stands), and on nf_tables
# every table flushed at once; with -b nft a flush of the table's marking chain, admitted set or
# forward chain, a foreign rule in it, the table deleted and the whole ruleset flushed. The
# refused device probes the WAN all along: no mangle damage (nor one of the nft marks) lets
# anything of it out (its packets lose the daemon's mark, and an unmarked packet is refused);
# for the others the count is printed as a figure. Each row ends with the daemon's rules
# exactly as before the damage, admissions included, within the check interval and the
# rebuild.
source "$(dirname "$0")/fw_lib.sh"
e2e_each_backend
e2e_begin
fw_need_tools
fw_net

# KEY|what it may let out (closed: nothing; figure: printed only)|the daemon's backend (with
# iptables, "iptables-nft": only on that iptables backend)|the damage. The table's marking chain
# is the one of type filter at prerouting, whatever its name.
rows=(
  "mangle-prerouting|closed|iptables|iptables -t mangle -F PREROUTING"
  "mangle-qel|closed|iptables|iptables -t mangle -F QEL"
  "mangle6-forward|closed|iptables|ip6tables -t mangle -F FORWARD"
  "filter-forward|figure|iptables|iptables -F FORWARD"
  "refusing-jump|figure|iptables|iptables -S FORWARD | sed -n 's/^-A \\(.*-j QEL_Refuse\\)\$/-D \\1/p' | xargs -r -L1 iptables"
  "filter6-forward|figure|iptables|ip6tables -F FORWARD"
  "nft-flush|figure|iptables-nft|nft flush ruleset"
  "marking-chain|closed|nft|nft -j list table inet qeld | python3 $E2E_DIR/nftstate.py flush filter prerouting | nft -j -f -"
  "admitted-set|closed|nft|nft flush set inet qeld admitted"
  "forward-chain|figure|nft|nft flush chain inet qeld forward"
  "foreign-accept|figure|nft|nft insert rule inet qeld forward accept"
  "delete-table|figure|nft|nft delete table inet qeld"
  "flush-ruleset|figure|nft|nft flush ruleset"
)
[ "$E2E_BACKEND" = nft ] || [ "$QELD_BACKEND" = nft ] && fw_need_tools nft

damage_lines() { grep -c 'Firewall layout damaged' "$QELD_LOG"; }
now_ms() { date +%s%3N; }

fw_start_admitted

for row in "${rows[@]}"; do
  IFS='|' read -r key closed backend damage <<<"$row"
  [ "$backend" = "$QELD_BACKEND" ] || [ "$backend" = "$QELD_BACKEND-$E2E_BACKEND" ] || continue
  [ -z "${FW_ROWS:-}" ] || [[ " $FW_ROWS " == *" $key "* ]] || continue
  E2E_LABEL="$E2E_BACKEND: $key"
  rm -f "$E2E_TMP/loop.stop" "$E2E_TMP/loop.ready"
  netprobe refused loop --stop "$E2E_TMP/loop.stop" --ready "$E2E_TMP/loop.ready" --seconds 20 \
    "$SINK_IP:443" "udp:$SINK_IP:7" "[$SINK_IP6]:443" "udp:[$SINK_IP6]:7" >"$E2E_TMP/loop.out" &
  prober=$!
  wait_until 5 test -e "$E2E_TMP/loop.ready" || fail "the prober did not start"
  sink_zero
  heals_before=$(damage_lines)
  start=$(now_ms)
  ip netns exec "$R" sh -c "$damage" || fail "the damage itself failed: $damage"
  # The heal may be done before a listing here could see the damage: its log line tells.
  seen() { (($(damage_lines) > heals_before)) && qel_whole; }
  wait_until 12 seen || fail "no heal, or the layout is not whole 12 s after the damage ($damage):
$(diff <(printf '%s\n' "$qel_before") <(qel_snapshot))"
  took=$(($(now_ms) - start))
  # A moment more of probes against the healed layout: a heal that left a gap shows too.
  sleep 0.3
  touch "$E2E_TMP/loop.stop"
  wait "$prober" || fail "the prober failed"
  probes=$(cat "$E2E_TMP/loop.out")
  packets=$(sink_packets)
  say "RESULT heal_damage daemon=$QELD_BACKEND backend=$E2E_BACKEND damage=$key whole_ms=$took refused_$probes sink_packets=$packets"
  if [ "$closed" = closed ]; then
    expect_match "$probes" ' out=0$' "nothing of the refused device got out while the damage lasted ($probes)"
    expect_eq "$packets" 0 "no packet of it reached the WAN server"
  fi
  # The check interval (5 s), the rebuild, and room for a slow sanitizer build.
  ((took <= 8000)) || fail "whole again only after $took ms"
  ok "whole again, admissions included, after $took ms"
done

E2E_LABEL="$E2E_BACKEND: after the damages"
sink_zero
probe_start refused
probe_all timed trusted
expect_refused "the refused device"
expect_all_out timed "the time-block device kept its admission"
expect_all_out trusted "the trusted device kept its access"
qeld_stop
expect_no_match "$(fw_save; fw6_save)" 'QEL|qeld' "SIGTERM leaves no chain of the daemon"
