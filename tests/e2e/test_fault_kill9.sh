#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# kill -9 in the middle of a firewall reset (SIGUSR2), at several moments of it, then a start:
# whatever the killed reset left behind (chains missing, half built, the hold that keeps
# forwarding closed during a rebuild, an orphaned iptables run finishing), the next start
# gives the whole layout with each jump once, only the trusted grant, no hold, and serves
# again. The rounds alternate between the two ticker modes.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:f4:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f4:00:00:00:99 trusted" }
  ]
}
EOF
net_add_client laptop 02:f4:00:00:00:01 91

delays_ms=(0 30 60 100 150 200 300 450)
holds() { fw_save | grep -c -- 'qeld-rebuilding'; }
partial=0 held=0 round=0
for delay in "${delays_ms[@]}"; do
  round=$((round + 1))
  flags=()
  ((round % 2 == 0)) && flags=(-t)
  qeld_start_detached --at "2026-12-15 10:15:00" -v 6 "${flags[@]}" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
  expect_layout "round $round: the start gives the whole layout with the trusted grant only" 1
  expect_eq "$(device_marks 02:f4:00:00:00:01)" "" "round $round: no rule of the last run's admission"
  expect_eq "$(holds)" 0 "round $round: forwarding is not held closed"
  http_get laptop "http://$ROUTER_LAN_IP:$PORTAL_PORT/round-$round"
  expect_eq "$HTTP_STATUS" 302 "round $round: it serves: the device is admitted"
  expect_eq "$(device_marks 02:f4:00:00:00:01)" 0x0 "round $round: with its mark rule"

  qeld_signal USR2
  sleep "$(printf '0.%03d' "$delay")"
  qeld_kill9
  # A rule command that was running goes on by itself; a supervisor would start after it.
  wait_until 5 router_iptables_idle || fail "round $round: an orphaned iptables run does not end"
  [ "$(holds)" -gt 0 ] && held=$((held + 1))
  if layout_whole 1 || layout_whole 2; then
    say "round $round: killed ${delay} ms into the reset: the layout was whole"
  else
    partial=$((partial + 1))
    say "round $round: killed ${delay} ms into the reset: the layout was partial" \
      "($(fw_save | grep -cE -- '-A (PREROUTING|POSTROUTING|FORWARD) -j QEL|-A QEL -j QEL_Inbound') of 5 jumps," \
      "$(fw_save | grep -c -- '^-A QEL') rules in the daemon's chains, $(holds) hold)"
  fi
done
qeld_start_detached --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
expect_layout "last start: the whole layout with the trusted grant only" 1
expect_eq "$(holds)" 0 "last start: forwarding is not held closed"
http_get laptop "http://$SERVER_IP/at-last"
expect_eq "$HTTP_STATUS" 302 "last start: the device is admitted through the redirect"
http_get laptop "http://$SERVER_IP/at-last"
expect_eq "$HTTP_STATUS" 200 "and reaches the WAN server"
[ "$partial" -ge 1 ] || fail "no kill landed inside a reset: the case proved nothing"
ok "$partial of $round kills landed while the reset had the layout partial"
say "RESULT kill9 rounds=$round partial=$partial held_closed=$held"
