# SPDX-License-Identifier: GPL-2.0-or-later
# Helpers of the cases that run the daemon beside the router's own firewall, on top of lib.sh:
# other interfaces of the router that forward to the WAN on their own, a "sink" address of the
# WAN server that only the refused device talks to (so that whatever of it gets out is counted
# where it arrives, masqueraded or not), probes of every kind at once, and snapshots of the
# router's rules that ignore counters and the empty tables a backend leaves registered.
#
# Source this instead of lib.sh; call e2e_each_backend and e2e_begin, then fw_net.

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

SINK_IP=198.51.100.3
SINK_IP6=fd00:5100::3
FW_PROFILES=
declare -A SIDE_IF=()

# Every tool the cases call in the router namespace; nft only where a case loads native tables.
fw_need_tools() {
  local tool
  for tool in ip6tables ip6tables-save "$@"; do
    command -v "$tool" >/dev/null || e2e_cannot_run "$tool is not installed"
  done
}

# The network of these cases: router, WAN server with its sink address, dual stack, and the
# devices "timed" (Tuesday 10:00 to 13:00), "trusted" and "refused" (no profile) under a
# refusing policy; the profile file is $FW_PROFILES.
fw_net() {
  net_create
  FW_PROFILES=$E2E_TMP/profiles.json
  write_profiles "$FW_PROFILES" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:f1:00:00:00:01 timed", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f1:00:00:00:02 trusted" }
  ]
}
EOF
  net_add_client timed 02:f1:00:00:00:01 31
  net_add_client trusted 02:f1:00:00:00:02 32
  net_add_client refused 02:f1:00:00:00:03 33
  net_add_ipv6
  ip -n "$W" addr add "$SINK_IP/24" dev "$SERVER_IF" || fail "sink address"
  ip -n "$W" addr add "$SINK_IP6/64" dev "$SERVER_IF" nodad || fail "sink IPv6 address"
  netprobe_serve "$W" wan4 "$SERVER_IP" --tcp 443 --udp 7
  netprobe_serve "$W" sink4 "$SINK_IP" --tcp 443 --udp 7
  netprobe_serve "$W" sink6 "$SINK_IP6" --tcp 80,443 --udp 7
  "${E2E_SPAWN[@]}" ip netns exec "$W" python3 "$E2E_DIR/wan_server.py" "$SINK_IP" "$E2E_TMP/sink-http.ready" \
    "$E2E_TMP/sink-http.log" 80 </dev/null >"$E2E_TMP/sink-http.out" 2>&1 &
  wait_until 10 test -s "$E2E_TMP/sink-http.ready" || fail "the sink's web server did not start"
  # What reaches the sink, counted by the server's kernel: every packet of IPv4, and of IPv6
  # all but the router's neighbour discovery.
  ip netns exec "$W" iptables -A INPUT -d "$SINK_IP" || fail "sink counter"
  ip netns exec "$W" ip6tables -A INPUT -d "$SINK_IP6" ! -p ipv6-icmp || fail "sink counter"
  ip netns exec "$W" ip6tables -A INPUT -d "$SINK_IP6" -p ipv6-icmp --icmpv6-type echo-request ||
    fail "sink counter"
}

# net_add_side NAME KIND N: another interface of the router, 10.20N.0.1/24 and fd00:20N::1/64,
# with one host NAME at .2 and ::2, that forwards to the WAN on its own (no daemon controls it).
# KIND bridge: a bridge with the host on a port (a guest LAN, a container bridge); veth: a
# point-to-point link to the host (a tunnel). The WAN server routes the subnet back.
net_add_side() {
  local name=$1 kind=$2 n=$3
  local ns=$E2E_PREFIX-$name if=$E2E_PREFIX-${name:0:3} dev=$E2E_PREFIX-${name:0:3}h
  ip netns add "$ns" || fail "namespace $ns"
  E2E_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  # No duplicate detection on the new links, whose link-local addresses would be tentative
  # for a second or two: every address here is the only one of its kind.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.accept_dad=0
  ip netns exec "$R" sysctl -qw net.ipv6.conf.default.accept_dad=0
  if [ "$kind" = bridge ]; then
    ip -n "$R" link add "$if" type bridge mcast_snooping 0 || fail "bridge $if"
    ip link add "$dev" netns "$ns" type veth peer name "${if}p" netns "$R" || fail "veth $dev"
    ip -n "$R" link set "${if}p" master "$if"
    ip -n "$R" link set "${if}p" up
  else
    ip link add "$dev" netns "$ns" type veth peer name "$if" netns "$R" || fail "veth $dev"
  fi
  ip -n "$R" addr add "10.20$n.0.1/24" dev "$if"
  ip -n "$R" addr add "fd00:20$n::1/64" dev "$if" nodad
  ip -n "$R" link set "$if" up
  ip -n "$ns" addr add "10.20$n.0.2/24" dev "$dev"
  ip -n "$ns" addr add "fd00:20$n::2/64" dev "$dev" nodad
  ip -n "$ns" link set "$dev" up
  ip -n "$ns" route add default via "10.20$n.0.1"
  ip -n "$ns" -6 route add default via "fd00:20$n::1"
  ip -n "$W" route add "10.20$n.0.0/24" via "$ROUTER_WAN_IP"
  ip -n "$W" -6 route add "fd00:20$n::/64" via "$ROUTER_WAN_IP6"
  CLIENT_NS[$name]=$ns
  CLIENT_IP[$name]=10.20$n.0.2
  CLIENT_IP6[$name]=fd00:20$n::2
  CLIENT_DEV[$name]=$dev
  SIDE_IF[$name]=$if
  wait_until 10 no_tentative_address "$ns" || fail "tentative addresses in $ns"
  wait_until 10 no_tentative_address "$R" || fail "tentative addresses in $R"
}

# ---- probes ----

# The eight probes of a device towards an address pair of the WAN server: TCP 443, UDP 7, an
# echo request and a web request (port 80) over IPv4, the same over IPv6.
FW_PROBES=(tcp4 udp4 icmp4 http4 tcp6 udp6 icmp6 http6)
probe_targets() {  # IPV4 IPV6
  printf '%s\n' "tcp:$1:443" "udp:$1:7" "ping:$1" "http:$1:80" \
    "tcp:[$2]:443" "udp:[$2]:7" "ping:[$2]" "http:[$2]:80"
}

# probe_start CLIENT: its probes in the background, the refused device's to the sink, every
# other's to the server; probe_collect CLIENT then sets VERDICT[CLIENT.kind] and PROBED[CLIENT],
# the verdicts on one line ("tcp4=out udp4=timeout ...").
declare -A VERDICT=() PROBE_PID=() PROBED=()
probe_start() {
  local client=$1 v4=$SERVER_IP v6=$SERVER_IP6 targets
  [ "$client" = refused ] && { v4=$SINK_IP; v6=$SINK_IP6; }
  mapfile -t targets < <(probe_targets "$v4" "$v6")
  netprobe "$client" batch --timeout 1 "${targets[@]}" >"$E2E_TMP/probe.$client" 2>&1 &
  PROBE_PID[$client]=$!
}

probe_collect() {
  local client=$1 i=0 line verdicts=() text=
  wait "${PROBE_PID[$client]}" || fail "$client: the probes failed: $(cat "$E2E_TMP/probe.$client")"
  mapfile -t verdicts < <(cut -d' ' -f2 "$E2E_TMP/probe.$client")
  for line in "${FW_PROBES[@]}"; do
    VERDICT[$client.$line]=${verdicts[i]:-none}
    text+="${text:+ }$line=${verdicts[i++]:-none}"
  done
  PROBED[$client]=$text
}

# probe_all CLIENT...: probes of every CLIENT at once.
probe_all() {
  local client
  for client in "$@"; do probe_start "$client"; done
  for client in "$@"; do probe_collect "$client"; done
}

out_count() { grep -o '=out' <<<"$1" | wc -l; }  # VERDICT_LINE

# Packets that reached the sink since the last sink_zero.
sink_zero() {
  ip netns exec "$W" iptables -Z INPUT && ip netns exec "$W" ip6tables -Z INPUT || fail "zeroing the sink counters"
}
sink_packets() {
  { ip netns exec "$W" iptables -nvxL INPUT; ip netns exec "$W" ip6tables -nvxL INPUT; } |
    awk '$1 ~ /^[0-9]+$/ {n += $1} END {print n + 0}'
}

# The refused device: nothing gets out, its web request meets the portal (IPv4) or is refused
# (IPv6), and nothing reached the sink.
# Sets REFUSED_LINE and REFUSED_SINK (packets at the sink) for a figure.
expect_refused() {  # what
  probe_collect refused
  REFUSED_LINE=${PROBED[refused]}
  REFUSED_SINK=$(sink_packets)
  expect_eq "$(out_count "$REFUSED_LINE")" 0 "$1: 0 of 8 probes of the refused device get out ($REFUSED_LINE)"
  expect_match "${VERDICT[refused.http4]}" '^http-' "$1: its IPv4 web request meets the portal"
  expect_match "${VERDICT[refused.http6]}" '^(refused|unreachable)$' "$1: its IPv6 web request is refused"
  expect_eq "$REFUSED_SINK" 0 "$1: no packet of it reached the WAN server"
}

expect_all_out() {  # CLIENT what: after probe_collect
  expect_eq "$(out_count "${PROBED[$1]}")" 8 "$2: all 8 probes of $1 get out (${PROBED[$1]})"
}

# ---- the daemon ----

qeld_start_fw() {  # ARGS...: supervised, on Tuesday 10:15, with the case's network and profiles
  qeld_start_supervised --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$FW_PROFILES" "$@"
}

# qeld_start_fatal ARGS...: a start that must end by itself, supervised, with the case's
# profiles; sets START_STATUS and START_TEXT (its output and what it logged).
qeld_start_fatal() {
  log_to_syslog
  qeld_command bg "2026-12-15 10:15:00" -S -v 6 -j "$FW_PROFILES" "$@"
  timeout 10 "${QELD_CMD[@]}" </dev/null >"$E2E_TMP/fatal.out" 2>&1
  START_STATUS=$?
  wait_until 2 test -s "$QELD_LOG"
  START_TEXT=$(cat "$E2E_TMP/fatal.out" "$QELD_LOG")
}

admit_timed() {
  http_get timed "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 302 "the time-block device is admitted at the portal"
}

# SIGTERM and its status.
qeld_stop() {
  qeld_signal TERM
  wait_until 10 qeld_gone || fail "qeld did not end on SIGTERM"
  local status=0
  wait "$QELD_PID" || status=$?
  expect_eq "$status" 0 "SIGTERM ends it with status 0"
}

# ---- the router's rules ----

# What the router's firewall holds, without counters, for a diff: both families as the
# backend's save programs print them, then the nftables ruleset. A table with no rule, no user
# chain and only ACCEPT policies is left out: a backend keeps a table registered once touched.
fw_snapshot() {
  local family
  for family in iptables ip6tables; do
    say "== $family-save"
    ip netns exec "$R" "$family-save" 2>&1 | grep -v '^#' | sed 's/ *\[[0-9]*:[0-9]*\]//' | awk '
      /^\*/ {table = $0; body = ""; keep = 0; next}
      /^COMMIT/ {if (keep) printf "%s\n%s", table, body; next}
      {body = body $0 "\n"; if (!/^:[A-Z]+ ACCEPT$/) keep = 1}'
  done
  if command -v nft >/dev/null; then
    say "== nft"
    ip netns exec "$R" nft list ruleset 2>&1 | sed -E 's/counter packets [0-9]+ bytes [0-9]+/counter/' | awk '
      /^table / {table = $0; body = ""; keep = 0; chain_has_type = 1; next}
      /^}/ {if (keep) printf "%s\n%s}\n", table, body; next}
      {body = body $0 "\n"}
      /^\tchain / {chain_has_type = 0; next}
      /^\t\ttype .* policy accept;$/ {chain_has_type = 1; next}
      /^\t\ttype / {chain_has_type = 1; keep = 1; next}
      /^\t}$/ {if (!chain_has_type) keep = 1; next}
      /^[ \t]*$/ {next}
      {keep = 1}'
  fi
}

# Every rule of both families and every native table gone; forwarding switched back to ACCEPT.
fw_reset() {
  local family table
  ip netns exec "$R" sh -c 'command -v nft >/dev/null && nft flush ruleset'
  for family in iptables ip6tables; do
    for table in filter nat mangle raw; do
      ip netns exec "$R" "$family" -t "$table" -F 2>/dev/null
      ip netns exec "$R" "$family" -t "$table" -X 2>/dev/null
    done
    for table in INPUT FORWARD OUTPUT; do ip netns exec "$R" "$family" -P "$table" ACCEPT 2>/dev/null; done
  done
  [ -z "$(fw_snapshot | grep -v '^== ')" ] || fail "the router's rules could not be reset:
$(fw_snapshot)"
}

# The daemon's own part of the router's rules, for "whole again": every line naming one of its
# chains (sorted per table: a rebuild may add the admissions in another order) and the first
# rule of FORWARD in both families, which must be its refusal. With nft its table, the elements
# sorted and without their timeouts (a rebuild gives each the time it has left).
qel_snapshot() {
  local family
  if [ "$QELD_BACKEND" = nft ]; then
    nft_table | python3 "$E2E_DIR/nftstate.py" outline
    return
  fi
  for family in iptables ip6tables; do
    ip netns exec "$R" "$family-save" 2>/dev/null | grep -v '^#' | sed 's/ *\[[0-9]*:[0-9]*\]//' | awk -v f="$family" '
      /^\*/ {table = $0; first = 1; next}
      table == "*filter" && /^-A FORWARD / && first {print f, table, "first:", $0; first = 0}
      /QEL|qeld/ {print f, table, $0}' | sort
  done
}

# The daemon started with the time-block device admitted at the portal and its rules in place in
# both families; qel_before is the daemon's part of the firewall then, which qel_whole compares.
fw_start_admitted() {
  qeld_start_fw
  admit_timed
  wait_until 3 eval '[ -n "$(device_marks "${CLIENT_MAC[timed]}")" ] && [ -n "$(device_marks6 "${CLIENT_MAC[timed]}")" ]' ||
    fail "no device rules for the admitted device"
  qel_before=$(qel_snapshot)
}

qel_whole() { [ "$(qel_snapshot)" = "$qel_before" ]; }
