#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Nothing gets through while the firewall is reset. A refused device keeps opening web
# connections (port 80, which the portal takes, and 8080, which is rejected) through the
# router while SIGUSR2 rebuilds the layout ten times; the WAN server must see none of them.
#
# A reset removes the whole layout and then builds it again, one rule command after another
# (about half a second with iptables-nft here). In between, the chains that redirect and drop
# a refused device's traffic are missing or half filled; unless forwarding is held closed
# meanwhile, its new connections would be forwarded as if there were no portal, unmasqueraded.
# The nft table is replaced in one transaction: there is no moment between.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{ "policy": "deny", "profiles": [ { "id": "02:f6:00:00:00:01", "tb": [[], [], [], [], [], [], []] } ] }
EOF
net_add_client refused 02:f6:00:00:00:01 97

wan_hits() { cat "$E2E_TMP/wan.log" 2>/dev/null | grep -c "^${CLIENT_IP[refused]} "; }
resets() { grep -c 'qeld Resetting qel firewall rules' "$QELD_LOG"; }

qeld_start_detached -v 7 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"

# Without resets the probes meet the portal and the reject rule only.
fault_client refused load "$SERVER_IP:80" --seconds 3 --max 30 --mix valid:1 --allowed 503 --through-firewall \
  --timeout 2 --out "$E2E_TMP/calm.80.json"
fault_client refused load "$SERVER_IP:8080" --seconds 3 --max 10 --mix valid:1 --allowed '' --through-firewall \
  --timeout 2 --out "$E2E_TMP/calm.8080.json"
expect_eq "$(json_field "$E2E_TMP/calm.80.json" 'd["statuses"]')" "{'503': 30}" \
  "without a reset every web request of the refused device gets the portal's 503"
expect_eq "$(wan_hits)" 0 "without a reset the WAN server sees nothing of it"

fault_client refused load "$SERVER_IP:80" --seconds 12 --max 100000 --mix valid:1 --allowed 503 \
  --through-firewall --timeout 2 --out "$E2E_TMP/storm.80.json" &
p80=$!
fault_client refused load "$SERVER_IP:8080" --seconds 12 --max 100000 --mix valid:1 --allowed '' \
  --through-firewall --timeout 2 --out "$E2E_TMP/storm.8080.json" &
p8080=$!
# A line logged once per build: a refusing rule of the iptables layout, or the nft table's
# transaction.
built_line="qeld Executing command iptables -t filter -A QEL -i $LAN_IF ! -d $LAN_PREFIX.0/255.255.255.0 -j DROP"
[ "$QELD_BACKEND" = nft ] && built_line="qeld Executing nft: table inet qeld built with "
builds_above() { (($(grep -cF -- "$built_line" "$QELD_LOG") > $1)); }  # COUNT
for ((i = 1; i <= 10; i++)); do
  before=$(grep -cF -- "$built_line" "$QELD_LOG")
  qeld_signal USR2
  wait_until 10 builds_above "$before" || fail "reset $i did not finish"
  sleep 0.3
done
wait "$p80" "$p8080"
wait_until 10 hold_gone || fail "the last reset did not end"
expect_layout "after ten resets the layout is whole" 0
hits=$(wan_hits)
probes=$(($(json_field "$E2E_TMP/storm.80.json" 'd["requests"]') + $(json_field "$E2E_TMP/storm.8080.json" 'd["requests"]')))
say "RESULT reset_window resets=$(resets) probes=$probes wan_server_saw_refused=$hits" \
  "port80=$(json_field "$E2E_TMP/storm.80.json" 'd["outcomes"]') port8080=$(json_field "$E2E_TMP/storm.8080.json" 'd["outcomes"]')"
[ "$hits" -eq 0 ] ||
  fail "while the firewall was reset, $hits of $probes connections of a refused device reached the WAN server"
ok "no connection of the refused device got through during ten resets ($probes tried)"
