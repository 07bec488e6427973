#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# IPv6 forwarding from the LAN, with each iptables backend. A device that is not admitted gets
# nowhere over IPv6, and its TCP is reset at once (a browser falls back to IPv4 at once and
# meets the portal there); a device admitted at the portal, a trusted one and one the admitting
# policy lets out reach the WAN over IPv6 as over IPv4. The sweep at an expiry and a reset close
# IPv6 again, SIGTERM removes the chains of both families, and a start after kill -9 leaves each
# jump once in both. Traffic to the router itself stays untouched.
source "$(dirname "$0")/lib.sh"
e2e_each_backend
e2e_begin
for tool in ip6tables ip6tables-save; do
  command -v "$tool" >/dev/null || e2e_cannot_run "$tool is not installed"
done
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:e6:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:e6:00:00:00:02", "tb": [[], [], [[20, 1]], [], [], [], []] },
    { "id": "02:e6:00:00:00:03 tablet" }
  ]
}
EOF
allowing=$E2E_TMP/allowing.json
write_profiles "$allowing" <<'EOF'
{ "policy": "allow all", "profiles": [] }
EOF
net_add_client laptop 02:e6:00:00:00:01 10    # Tuesday 10:00 to 13:00
net_add_client phone 02:e6:00:00:00:02 11     # Tuesday 10:00 to 10:30
net_add_client tablet 02:e6:00:00:00:03 12    # trusted
net_add_client stranger 02:e6:00:00:00:04 13  # no profile
net_add_ipv6

# reach6 CLIENT: sets REACH6 to the outcomes of TCP 80, TCP 443, UDP and an echo request to
# the WAN server over IPv6, and TCP_MS to the milliseconds of the two TCP attempts.
reach6() {
  local tcp80 tcp443
  tcp80=$(netprobe "$1" tcp "$SERVER_IP6" 80)
  tcp443=$(netprobe "$1" tcp "$SERVER_IP6" 443)
  TCP_MS="$(cut -d' ' -f2 <<<"$tcp80") $(cut -d' ' -f2 <<<"$tcp443")"
  REACH6="${tcp80%% *} ${tcp443%% *} $(netprobe "$1" udp "$SERVER_IP6" 7 | cut -d' ' -f1)"
  REACH6+=" $(netprobe "$1" ping "$SERVER_IP6" | cut -d' ' -f1)"
}
has_mark6() { [ -n "$(device_marks6 "$1")" ]; }  # MAC
tcp6() { netprobe "$1" tcp "$SERVER_IP6" 80 | cut -d' ' -f1; }  # CLIENT: outcome of TCP 80
all_open="open open open open"

# -- the refusing policy, detached (signals), shortly before the half hour --
lead=15
qeld_start_detached --at "2026-12-15 10:29:45" -v 7 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
expect_no_log 'IPv6 is not controlled' "IPv6 is controlled"
expect_layout "IPv4 layout with the trusted grant" 1
expect_layout6 "IPv6 layout with the trusted grant" 1
expect_eq "$(device_marks6 02:e6:00:00:00:03)" 0x0 "the trusted device's IPv6 mark rule"
reach6 tablet
expect_eq "$REACH6" "$all_open" "the trusted device reaches the WAN over IPv6"

for device in phone laptop; do
  expect_eq "$(tcp6 "$device")" refused "$device: no IPv6 before its admission"
  http_get "$device" "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 302 "$device: its first web request gets the 302"
  mac=${CLIENT_MAC[$device]}
  wait_until 2 has_mark6 "$mac" || fail "$device: no IPv6 mark rule after the 302"
  expect_eq "$(device_marks6 "$mac")" 0x0 "$device: its IPv6 mark rule follows the answer"
  reach6 "$device"
  expect_eq "$REACH6" "$all_open" "$device: admitted, it reaches the WAN over IPv6"
done

reach6 stranger
result=$REACH6
expect_no_match "$result" open "a device not admitted gets nowhere over IPv6 ($result)"
expect_match "$result" '^refused refused ' "its TCP is reset"
for ms in $TCP_MS; do
  awk -v ms="$ms" 'BEGIN { exit !(ms < 500) }' || fail "a refused TCP connection took $ms ms"
done
ok "its TCP attempts failed after $TCP_MS ms"
say "RESULT ipv6 backend=$E2E_BACKEND refused_outcomes=\"$result\" refused_tcp_ms=\"$TCP_MS\""
expect_no_match "$(cat "$E2E_TMP/wan6.log")" "${CLIENT_IP6[stranger]}\$" "nothing of it reached the WAN server"
expect_eq "$(netprobe stranger ping "$ROUTER_LAN_IP6" | cut -d' ' -f1)" open "the router itself still answers it"

# -- the sweep at 10:30 (one second after it in the alarm mode) closes IPv6 too --
phone_swept() { [ -z "$(device_marks6 02:e6:00:00:00:02)" ]; }
wait_until $((lead + 8)) phone_swept || fail "the IPv6 mark rule of the expired admission stayed"
# With nft the element's timeout may take it before the sweep that logs it.
wait_until 3 log_has 'remove peer 02:e6:00:00:00:02, time has expired'
expect_log 'remove peer 02:e6:00:00:00:02, time has expired' "the expiry is logged"
expect_eq "$(tcp6 phone)" refused "after its expiry the device has no IPv6"
expect_eq "$(tcp6 laptop)" open "the device whose block runs on keeps it"
expect_layout6 "IPv6 layout after the sweep" 2

# -- SIGUSR2: every admission goes, the trusted grant comes back, in both families --
qeld_signal USR2
# Done once the hold is gone, the admission's rules are gone and the trusted grant is back.
reset_done() {
  log_has "Resetting qel firewall rules..." && layout6_whole 1 && has_mark6 02:e6:00:00:00:03 &&
    [ -z "$(device_marks 02:e6:00:00:00:01)$(device_marks6 02:e6:00:00:00:01)" ] && hold_gone
}
wait_until 10 reset_done || fail "after the reset: the admission's rules [$(device_marks 02:e6:00:00:00:01) \
$(device_marks6 02:e6:00:00:00:01)], the trusted IPv6 rule [$(device_marks6 02:e6:00:00:00:03)]"
ok "the reset removed the admission's rules in both families and put the trusted grant back"
expect_layout6 "IPv6 layout after the reset, with the trusted grant" 1
expect_eq "$(tcp6 laptop)" refused "after the reset the admitted device has no IPv6"
expect_eq "$(tcp6 tablet)" open "the trusted device keeps it"

# -- SIGTERM: the teardown covers both families --
qeld_signal TERM
wait_until 10 qeld_gone || fail "qeld did not end on SIGTERM"
expect_no_chains "SIGTERM: no IPv4 chain or jump left"
expect_no_match "$(fw6_save)" 'QEL|qeld' "SIGTERM: no IPv6 chain, jump or hold left"

# -- the admitting policy; then kill -9 and a start over what was left --
qeld_start_fg --at "2026-12-15 10:40:00" -i "$LAN_IF" -e "$WAN_IF" -j "$allowing"
expect_eq "$(tcp6 stranger)" refused "admitting policy: no IPv6 before the portal"
http_get stranger "http://$SERVER_IP/"
expect_eq "$HTTP_STATUS" 302 "admitting policy: a device without a profile gets the 302"
wait_until 2 has_mark6 02:e6:00:00:00:04 || fail "no IPv6 mark rule for the allowed device"
reach6 stranger
expect_eq "$REACH6" "$all_open" "the policy-allowed device reaches the WAN over IPv6"
qeld_kill9
expect_layout6 "after kill -9 the IPv6 chains stay, with the device rule" 1

qeld_start_fg --at "2026-12-15 10:41:00" -i "$LAN_IF" -e "$WAN_IF" -j "$allowing"
expect_layout "start after kill -9: IPv4 jumps once each, chains emptied" 0
expect_layout6 "start after kill -9: IPv6 jumps once each, chains emptied" 0
expect_eq "$(tcp6 stranger)" refused "the old admission's IPv6 rule is gone"
qeld_kill9
