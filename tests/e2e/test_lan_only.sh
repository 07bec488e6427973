#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The router serves and forwards for the LAN only. A WAN host that reaches the router's LAN
# address on the portal port gets no answer; traffic the WAN starts towards a LAN device is
# dropped, whether the device is admitted or not; what does pass inbound is the replies of an
# admitted device's own connections and a port forward that the router's administrator set up.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [ { "id": "02:e8:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] } ]
}
EOF
net_add_client admitted 02:e8:00:00:00:01 70  # Tuesday 10:00 to 13:00
net_add_client refused 02:e8:00:00:00:02 71   # no profile
for device in admitted refused; do
  netprobe_serve "${CLIENT_NS[$device]}" "lan-$device" "${CLIENT_IP[$device]}" --tcp 8081,8082 --udp 9999
done
netprobe_serve "$W" wan-udp "$SERVER_IP" --udp 9999
from_wan() { ip netns exec "$W" python3 "$NETPROBE" "$@"; }

qeld_start_fg --at "2026-12-15 10:15:00" -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
http_get admitted "http://$SERVER_IP/"
expect_eq "$HTTP_STATUS" 302 "a device is admitted"

# -- the portal, from the WAN side --
answer=$(ip netns exec "$W" curl -sS --max-time 3 -o - "http://$ROUTER_LAN_IP:$PORTAL_PORT/" 2>"$E2E_TMP/curl.err")
rc=$?
[ "$rc" -eq 7 ] || [ "$rc" -eq 56 ] || fail "WAN host to the portal: curl status $rc ($(cat "$E2E_TMP/curl.err")) [$answer]"
expect_eq "$answer" "" "a WAN host reaching $ROUTER_LAN_IP:$PORTAL_PORT is refused or reset, without an answer (curl status $rc)"
expect_no_log "Got request from $SERVER_IP" "the portal never served it"
http_get refused "http://$ROUTER_LAN_IP:$PORTAL_PORT/"
expect_eq "$HTTP_STATUS" 503 "the portal still answers the LAN"

# -- traffic the WAN starts towards LAN devices --
for device in refused admitted; do
  from_wan send "${CLIENT_IP[$device]}" 9999 20
  outcome=$(from_wan tcp "${CLIENT_IP[$device]}" 8082 --timeout 2)
  expect_eq "${outcome%% *}" timeout "$device: a TCP connect from the WAN is dropped"
  expect_eq "$(grep -c " $SERVER_IP\$" "$E2E_TMP/lan-$device.log")" 0 \
    "$device: none of 20 datagrams and no connection from the WAN reached it"
done

# -- what passes inbound --
http_get admitted "http://$SERVER_IP/reply"
expect_eq "$HTTP_STATUS" 200 "the replies of the admitted device's TCP connection pass"
expect_eq "$(netprobe admitted udp "$SERVER_IP" 9999 | cut -d' ' -f1)" open "and those of its UDP exchange"

ip netns exec "$R" iptables -t nat -A PREROUTING -i "$WAN_IF" -p tcp --dport 8081 -j DNAT \
  --to-destination "${CLIENT_IP[admitted]}:8081" || fail "the port forward"
outcome=$(from_wan tcp "$ROUTER_WAN_IP" 8081 --timeout 2)
expect_eq "${outcome#* * }" "hello port=8081 peer=$SERVER_IP" "a port forward to the admitted device passes, both ways"
