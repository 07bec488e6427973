#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The daemon beside the router's own firewall, loaded before it starts: none, ufw-like,
# OpenWrt-like, a native nftables inet table, native ip tables that iptables-nft cannot drive,
# and Docker-like chains. With each, the refused device gets nothing out over IPv4 or IPv6 (its
# web request meets the portal), the time-block device admitted at the portal and the trusted
# one reach the WAN, a guest bridge, a tunnel and a container bridge that forward to the WAN on
# their own do exactly what they did before the daemon started, and after SIGTERM the router's
# rules are as they were. Native ip tables on the nf_tables backend end the start of the iptables
# runner at once, with the table named, and nothing built; -b nft runs beside them as well.
source "$(dirname "$0")/fw_lib.sh"
e2e_each_backend --foreign
e2e_begin
fw_need_tools nft
fw_net
net_add_side guest bridge 1
net_add_side vpn veth 2
net_add_side docker bridge 3
rt() { ip netns exec "$R" "$@"; }
LAN=$LAN_IF WAN=$WAN_IF GUEST=${SIDE_IF[guest]} VPN=${SIDE_IF[vpn]} DOCKER=${SIDE_IF[docker]}
sides=(guest vpn docker)

load_none() { :; }

load_ufw() {
  local family i
  for family in iptables ip6tables; do
    rt "$family" -P FORWARD DROP &&
      rt "$family" -A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT || return 1
    for i in "$LAN" "$GUEST" "$VPN"; do rt "$family" -A FORWARD -i "$i" -o "$WAN" -j ACCEPT || return 1; done
  done
  rt iptables -t nat -A POSTROUTING -o "$WAN" -j MASQUERADE
}

load_openwrt() {
  local family zone
  for family in iptables ip6tables; do
    rt "$family-restore" <<EOF || return 1
*filter
:FORWARD DROP
:forwarding_rule -
:zone_lan_forward -
:zone_guest_forward -
:zone_vpn_forward -
:zone_wan_dest_ACCEPT -
:reject -
-A FORWARD -j forwarding_rule
-A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A FORWARD -i $LAN -j zone_lan_forward
-A FORWARD -i $GUEST -j zone_guest_forward
-A FORWARD -i $VPN -j zone_vpn_forward
-A FORWARD -j reject
-A zone_lan_forward -j zone_wan_dest_ACCEPT
-A zone_guest_forward -j zone_wan_dest_ACCEPT
-A zone_vpn_forward -j zone_wan_dest_ACCEPT
-A zone_wan_dest_ACCEPT -o $WAN -j ACCEPT
-A reject -p tcp -j REJECT --reject-with tcp-reset
-A reject -j REJECT
COMMIT
EOF
  done
  rt iptables-restore --noflush <<EOF
*nat
:zone_wan_postrouting -
-A POSTROUTING -o $WAN -j zone_wan_postrouting
-A zone_wan_postrouting -j MASQUERADE
COMMIT
EOF
}

load_nft_inet() {
  rt nft -f - <<EOF
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname { "$LAN", "$GUEST", "$VPN" } oifname "$WAN" accept
  }
}
EOF
}

load_nft_ip() {
  rt nft -f - <<EOF
table ip filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname { "$LAN", "$GUEST", "$VPN" } oifname "$WAN" accept
  }
}
table ip nat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "$WAN" masquerade
  }
}
EOF
}

# Docker's chains; the administrator lets the guest LAN and the tunnel out in DOCKER-USER, as
# Docker's FORWARD policy DROP asks, and leaves the LAN to the daemon. The iptables runner's
# accept in FORWARD is the last word; the table of -b nft only takes away, and an accept there
# does not carry past another table's drop: the LAN is let out in DOCKER-USER as well, which
# the daemon's table, run first, still refuses for what it has not admitted.
load_docker() {
  local lan_out="# the LAN is the daemon's"
  [ "$QELD_BACKEND" = nft ] && lan_out="-A DOCKER-USER -i $LAN -o $WAN -j ACCEPT"
  rt iptables-restore <<EOF
*filter
:FORWARD DROP
:DOCKER -
:DOCKER-ISOLATION-STAGE-1 -
:DOCKER-ISOLATION-STAGE-2 -
:DOCKER-USER -
-A FORWARD -j DOCKER-USER
-A FORWARD -j DOCKER-ISOLATION-STAGE-1
-A FORWARD -o $DOCKER -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A FORWARD -o $DOCKER -j DOCKER
-A FORWARD -i $DOCKER ! -o $DOCKER -j ACCEPT
-A FORWARD -i $DOCKER -o $DOCKER -j ACCEPT
-A DOCKER-ISOLATION-STAGE-1 -i $DOCKER ! -o $DOCKER -j DOCKER-ISOLATION-STAGE-2
-A DOCKER-ISOLATION-STAGE-1 -j RETURN
-A DOCKER-ISOLATION-STAGE-2 -o $DOCKER -j DROP
-A DOCKER-ISOLATION-STAGE-2 -j RETURN
-A DOCKER-USER -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A DOCKER-USER -i $GUEST -o $WAN -j ACCEPT
-A DOCKER-USER -i $VPN -o $WAN -j ACCEPT
$lan_out
-A DOCKER-USER -j RETURN
COMMIT
*nat
:DOCKER -
-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER
-A OUTPUT ! -d 127.0.0.0/8 -m addrtype --dst-type LOCAL -j DOCKER
-A POSTROUTING -s 10.203.0.0/24 ! -o $DOCKER -j MASQUERADE
-A DOCKER -i $DOCKER -j RETURN
COMMIT
EOF
}

# ROW|what the start of the iptables runner does on the nf_tables backend (runs, or fatal: the
# tables it may name); -b nft runs beside each
rows=(
  "none|runs"
  "ufw|runs"
  "openwrt|runs"
  "nft_inet|runs"
  "nft_ip|fatal:filter|nat"
  "docker|runs"
)

has_device_rules() {  # MAC: in mangle QEL of both families
  [ -n "$(device_marks "$1")" ] && [ -n "$(device_marks6 "$1")" ]
}

declare -A before_side=()
for row in "${rows[@]}"; do
  IFS='|' read -r key on_nft <<<"$row"
  # FW_ROWS="ufw docker" runs only those rows, while working on one.
  [ -z "${FW_ROWS:-}" ] || [[ " $FW_ROWS " == *" $key "* ]] || continue
  E2E_LABEL="$E2E_BACKEND: $key"
  fw_reset
  "load_$key" || fail "the router's firewall could not be loaded"
  rules_before=$(fw_snapshot)
  probe_all "${sides[@]}"
  for side in "${sides[@]}"; do
    before_side[$side]=${PROBED[$side]}
    say "# $side before the daemon: ${PROBED[$side]}"
  done

  if [ "$QELD_BACKEND" = iptables ] && [ "$E2E_BACKEND" = nft ] && [[ "$on_nft" == fatal:* ]]; then
    qeld_start_fatal -i "$LAN_IF" -e "$WAN_IF"
    ((START_STATUS != 0 && START_STATUS != 124)) || fail "the start gave status $START_STATUS: $START_TEXT"
    ok "the start ends by itself with status $START_STATUS"
    expect_match "$START_TEXT" "\\b(${on_nft#fatal:})\\b" "its message names the table"
    say "# $(grep -E "\\b(${on_nft#fatal:})\\b" <<<"$START_TEXT" | head -1)"
    expect_eq "$(fw_snapshot)" "$rules_before" "nothing was built: the router's rules are as before"
    probe_all "${sides[@]}"
    for side in "${sides[@]}"; do
      expect_eq "${PROBED[$side]}" "${before_side[$side]}" "$side forwards as before"
    done
    say "RESULT router_firewalls backend=$E2E_BACKEND row=$key start=fatal status=$START_STATUS"
    continue
  fi

  qeld_start_fw
  admit_timed
  wait_until 3 has_device_rules "${CLIENT_MAC[timed]}" || fail "no device rules for the admitted device"
  sink_zero
  probe_start refused
  probe_all timed trusted "${sides[@]}"
  expect_refused "refused device"
  expect_all_out timed "the time-block device reaches the WAN"
  expect_all_out trusted "the trusted device reaches the WAN"
  for side in "${sides[@]}"; do
    expect_eq "${PROBED[$side]}" "${before_side[$side]}" "$side forwards as before the daemon"
  done
  qeld_stop
  rules_after=$(fw_snapshot)
  [ "$rules_after" = "$rules_before" ] || fail "the router's rules differ after SIGTERM:
$(diff <(printf '%s\n' "$rules_before") <(printf '%s\n' "$rules_after"))"
  ok "after SIGTERM the router's rules are exactly as before"
  say "RESULT router_firewalls backend=$E2E_BACKEND row=$key refused=\"$REFUSED_LINE\" sink_packets=$REFUSED_SINK"
done

# With -b nft the router's own nft reads the ruleset back as it lists it, the daemon's table
# beside the native one: a backup loaded again, or a service that saves and restores, must not
# fail on it (nft -f takes a file whole or not at all).
if [ "$QELD_BACKEND" = nft ] && { [ -z "${FW_ROWS:-}" ] || [[ " $FW_ROWS " == *" read_back "* ]]; }; then
  E2E_LABEL="$E2E_BACKEND: read back"
  fw_reset
  load_nft_inet || fail "the router's firewall could not be loaded"
  qeld_start_fw
  admit_timed
  rt nft list ruleset >"$E2E_TMP/listed.nft"
  checked=$(rt nft -c -f "$E2E_TMP/listed.nft" 2>&1)
  expect_eq "$?: $(head -3 <<<"$checked")" "0: " "nft reads the listed ruleset back"
  qeld_stop
fi
fw_reset
