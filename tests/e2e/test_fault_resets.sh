#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Peers that go away at every step of the exchange: reset (SO_LINGER 0) right after the
# connect, in the middle of the request line, or after the whole request before reading the
# answer; close before sending anything or before reading the answer. For a device that gets
# admitted, one that is refused, and through the redirect of the firewall. After every kind
# the daemon lives and answers the next request, the admitted device has exactly one mark
# rule, and no descriptor or child is left behind.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [ { "id": "02:f2:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] } ]
}
EOF
net_add_client admitted 02:f2:00:00:00:01 81  # Tuesday 10:00 to 13:00
net_add_client refused 02:f2:00:00:00:02 82

qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
http_get refused "http://$SERVER_IP/warm-up"
expect_eq "$HTTP_STATUS" 503 "a first request is answered"
qeld_idle || fail "qeld is still busy"
fds_before=$(qeld_fd_count)

rounds=40
kinds=(rst_early rst_mid rst_full close_early close_full)
total=0
for kind in "${kinds[@]}"; do
  fault_client admitted one "$kind" "$ROUTER_LAN_IP" "$PORTAL_PORT" --timeout 5 --count $rounds --pause 10 \
    >/dev/null || fail "$kind: the client failed"
  fault_client refused one "$kind" "$ROUTER_LAN_IP" "$PORTAL_PORT" --timeout 5 --count $rounds --pause 10 \
    >/dev/null || fail "$kind: the client failed"
  fault_client refused one "$kind" "$SERVER_IP" 80 --timeout 5 --count $rounds --pause 10 >/dev/null ||
    fail "$kind: the client failed (redirected)"
  total=$((total + 3 * rounds))
  qeld_alive || fail "$kind: qeld ended"
  result=$(fault_client refused one valid "$SERVER_IP" 80 --timeout 10)
  expect_eq "$(json_line_field "$result" '"%s %s" % (d["outcome"], d["status"])')" "answer 503" \
    "$kind x$((rounds * 3)): the next request of a refused device is answered"
  http_get admitted "http://$ROUTER_LAN_IP:$PORTAL_PORT/next" --max-time 10
  expect_eq "$HTTP_STATUS" 302 "$kind: the next request of the admitted device is answered"
  expect_eq "$(device_marks 02:f2:00:00:00:01)" 0x0 "$kind: the admitted device has one mark rule"
done

qeld_idle || fail "qeld is still busy"
expect_eq "$(qeld_fd_count)" "$fds_before" "after $total broken connections no descriptor is left open"
expect_eq "$(qeld_zombies)" "" "no zombie children"
expect_layout "the layout is whole, with the one admission" 1
expect_no_log 'Error|error|fatal' "nothing went wrong in the log"
say "RESULT resets connections=$total fds=$fds_before"
