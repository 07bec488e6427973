#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The layout heals: someone flushes a chain the daemon jumps from, wipes every table, restores
# an empty set, or flushes IPv6 FORWARD (with nft: flushes the ruleset or a chain or set of the
# daemon's table, deletes the table, or adds a rule to it), and within the check interval plus a
# second the layout of both families is whole again with every admission (time-limited,
# trusted, or let out by the admitting policy) in place: each such device reaches the WAN again,
# the refused device is closed again, and the log has one level-3 line per damage. How many
# probes of the refused device got out while the damage lasted is printed as a figure, not
# judged.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
for tool in ip6tables ip6tables-save iptables-restore; do
  command -v "$tool" >/dev/null || e2e_cannot_run "$tool is not installed"
done
net_create

refusing=$E2E_TMP/refusing.json
write_profiles "$refusing" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:e7:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:e7:00:00:00:02 tablet" }
  ]
}
EOF
allowing=$E2E_TMP/allowing.json
write_profiles "$allowing" <<'EOF'
{
  "policy": "allow all",
  "profiles": [
    { "id": "02:e7:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:e7:00:00:00:02 tablet" }
  ]
}
EOF
net_add_client timed 02:e7:00:00:00:01 50     # Tuesday 10:00 to 13:00
net_add_client tablet 02:e7:00:00:00:02 51    # trusted; refused under the admitting policy
net_add_client stranger 02:e7:00:00:00:03 52  # refused; let out by the admitting policy
net_add_ipv6

# KEY|the daemon's backend|what the log line names|the damage, run in the router namespace
damages=(
  "mangle-prerouting|iptables|IPv4: missing mangle -A PREROUTING -j QEL|iptables -t mangle -F PREROUTING"
  "forward|iptables|IPv4: missing filter -A FORWARD -j QEL_Refuse|iptables -F FORWARD"
  "nat-prerouting|iptables|IPv4: missing nat -A PREROUTING -j QEL_Inspect|iptables -t nat -F PREROUTING"
  # Six commands: the daemon may heal between two of them, and a deletion after that finds a
  # chain in use or gone; the damage has been done either way.
  "flush-all|iptables|IPv4: missing |iptables -F; iptables -X; iptables -t nat -F; iptables -t nat -X; iptables -t mangle -F; iptables -t mangle -X; true"
  "empty-restore|iptables|IPv4: missing |printf '*filter\nCOMMIT\n*nat\nCOMMIT\n*mangle\nCOMMIT\n' | iptables-restore"
  "ip6-forward|iptables|IPv6: missing filter -A FORWARD -j QEL|ip6tables -F FORWARD"
  "flush-ruleset|nft|table inet qeld is missing|nft flush ruleset"
  "delete-table|nft|table inet qeld is missing|nft delete table inet qeld"
  "flush-forward|nft|table inet qeld changed|nft flush chain inet qeld forward"
  "foreign-rule|nft|table inet qeld changed|nft insert rule inet qeld forward accept"
  "flush-set|nft|element [0-9a-f:]+ missing from set admitted|nft flush set inet qeld admitted"
)
# POLICY|profiles|admitted at the portal|admitted in all|refused|damages (all, or keys)
runs=(
  "refusing|$refusing|timed|timed tablet|stranger|all"
  "allowing|$allowing|timed stranger|timed stranger|tablet|flush-all ip6-forward flush-ruleset flush-set"
)

damage_lines() { grep -c '^3 3 qeld Firewall layout damaged' "$QELD_LOG"; }
# Whole again: the damage was seen, both layouts stand with every admission, no hold is left.
healed() {  # LINES_BEFORE
  local device
  (($(damage_lines) > $1)) && layout_whole "${#admitted[@]}" && layout6_whole "${#admitted[@]}" || return 1
  for device in "${admitted[@]}"; do
    [ "$(device_marks "${CLIENT_MAC[$device]}")" = 0x0 ] && [ "$(device_marks6 "${CLIENT_MAC[$device]}")" = 0x0 ] ||
      return 1
  done
}
tcp6() { netprobe "$1" tcp "$SERVER_IP6" 80 | cut -d' ' -f1; }  # CLIENT: outcome of TCP 80

expect_open_and_closed() {  # what
  local device
  for device in "${admitted[@]}"; do
    http_get "$device" "http://$SERVER_IP:8080/$key"
    expect_eq "$HTTP_STATUS" 200 "$1: $device reaches the WAN over IPv4"
    expect_eq "$(tcp6 "$device")" open "$1: $device reaches the WAN over IPv6"
  done
  http_get "$refused" "http://$SERVER_IP:8080/$key"
  expect_eq "$HTTP_RC" 7 "$1: $refused is refused over IPv4"
  expect_eq "$(tcp6 "$refused")" refused "$1: $refused is refused over IPv6"
}

for run in "${runs[@]}"; do
  IFS='|' read -r policy profiles portal all refused wanted <<<"$run"
  read -ra admitted <<<"$all"
  E2E_LABEL=$policy
  qeld_start_detached --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
  for device in $portal; do
    http_get "$device" "http://$SERVER_IP/"
    expect_eq "$HTTP_STATUS" 302 "$device is admitted at the portal"
  done
  wait_until 5 healed -1 || fail "the admissions are not in place in both families"
  key=start expect_open_and_closed "before any damage"

  count=0
  for damage in "${damages[@]}"; do
    IFS='|' read -r key backend names command <<<"$damage"
    [ "$backend" = "$QELD_BACKEND" ] || continue
    [ "$wanted" = all ] || [[ " $wanted " == *" $key "* ]] || continue
    E2E_LABEL="$policy: $key"
    before=$(damage_lines)
    rm -f "$E2E_TMP/probe.stop" "$E2E_TMP/probe.ready"
    netprobe "$refused" loop --stop "$E2E_TMP/probe.stop" --ready "$E2E_TMP/probe.ready" --seconds 20 \
      "$SERVER_IP:8080" "[$SERVER_IP6]:80" >"$E2E_TMP/probe.out" &
    prober=$!
    wait_until 5 test -e "$E2E_TMP/probe.ready" || fail "the prober did not start"
    start=$(now_ms)
    ip netns exec "$R" sh -c "$command" || fail "the damage itself failed: $command"
    wait_until 12 healed "$before" || fail "the layout is not whole 12 s after the damage"
    took=$(($(now_ms) - start))
    touch "$E2E_TMP/probe.stop"
    wait "$prober" || fail "the prober failed"
    ((took <= 6000)) || fail "whole again only after $took ms"
    ok "whole again with every admission after $took ms"
    say "RESULT heal backend=$QELD_BACKEND policy=$policy damage=$key healed_ms=$took $(cat "$E2E_TMP/probe.out")"
    expect_eq "$(damage_lines)" $((before + 1)) "one level-3 line"
    expect_match "$(grep 'Firewall layout damaged' "$QELD_LOG" | tail -1)" \
      "^3 3 qeld Firewall layout damaged \\($names.*\\): rebuilding it with every admission\$" "it names the damage"
    expect_open_and_closed "after the heal"
    count=$((count + 1))
  done
  E2E_LABEL=$policy

  # One more check interval: a heal that left a difference behind would heal again.
  sleep 6
  expect_eq "$(grep -c '^3 3 ' "$QELD_LOG")" "$count" "$count damages, $count level-3 lines and no other"
  qeld_signal USR1
  wait_until 5 log_has "Peer 02:e7:00:00:00:01 expires" || fail "no dump"
  expect_log 'Peer 02:e7:00:00:00:01 expires Tue Dec 15 13:00:0[01] 2026' "the time-limited admission keeps its expiry"
  qeld_signal TERM
  wait_until 10 qeld_gone || fail "qeld did not end on SIGTERM"
done
