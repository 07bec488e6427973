#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Slow clients held open side by side: one that sends nothing, one that trickles a byte a
# second and one that floods header lines without ever ending its request. Each is cut at the
# 5-second connection deadline, counted from its own accept, and a normal client (curl) that
# asks while all three are open gets its answer within a second.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{ "policy": "deny", "profiles": [] }
EOF
net_add_client silent 02:f1:00:00:00:01 71
net_add_client trickle 02:f1:00:00:00:02 72
net_add_client flood 02:f1:00:00:00:03 73
net_add_client normal 02:f1:00:00:00:04 74

qeld_start_fg -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
http_get normal "http://$SERVER_IP/warm-up"
expect_eq "$HTTP_STATUS" 503 "a first request is answered"
qeld_idle || fail "qeld is still busy"
fds_before=$(qeld_fd_count)

deadline_ms=5000
slow_pids=()
start_slow() {  # KIND: the client in the background, its pid last in slow_pids
  fault_client "$1" one "$1" "$ROUTER_LAN_IP" "$PORTAL_PORT" --timeout 30 \
    >"$E2E_TMP/$1.json" 2>"$E2E_TMP/$1.err" &
  slow_pids+=($!)
}
accepted() { grep -qF "Got request from ${CLIENT_IP[$1]}" "$QELD_LOG"; }
for kind in silent trickle flood; do
  start_slow "$kind"
  wait_until 10 accepted "$kind" ||
    fail "the $kind client was not accepted: client [$(cat "$E2E_TMP/$kind.err")], its sockets:
$(in_client "$kind" ss -tan 2>&1 | head -5)
its neighbour entry of the router: $(ip -n "${CLIENT_NS[$kind]}" neigh show "$ROUTER_LAN_IP" 2>&1)
router's sockets:
$(ip netns exec "$R" ss -tan 2>&1 | head -20)"
done
sleep 0.3
normal_start=$(now_ms)
http_get normal "http://$SERVER_IP/beside-them" --max-time 30
normal_end=$(now_ms)
expect_eq "$HTTP_STATUS" 503 "the normal client gets its answer while the three are open"
normal_ms=$((normal_end - normal_start))
[ "$normal_ms" -le 1000 ] || fail "the normal client waited $normal_ms ms beside the slow ones"
ok "the normal client was answered in $normal_ms ms"
for pid in "${slow_pids[@]}"; do wait "$pid"; done

# Every slow connection is cut at the deadline from its own connect, whatever the client did.
for kind in silent trickle flood; do
  result=$(cat "$E2E_TMP/$kind.json")
  [ -n "$result" ] || fail "$kind: no result: $(cat "$E2E_TMP/$kind.err")"
  t0=$(json_line_field "$result" 'int(d["t0"] * 1000)')
  t1=$(json_line_field "$result" 'int((d["t1"] or 0) * 1000)')
  outcome=$(json_line_field "$result" 'd["outcome"]')
  [ "$outcome" != timeout ] || fail "$kind was never cut off"
  held=$((t1 - t0))
  [ "$held" -ge $((deadline_ms - 300)) ] && [ "$held" -le $((deadline_ms + 1000)) ] ||
    fail "$kind held its connection for $held ms ($result)"
  ok "$kind: cut after $held ms ($outcome, $(json_line_field "$result" 'd["sent"]') bytes sent)"
done

qeld_alive || fail "qeld ended"
qeld_idle || fail "qeld is still busy"
expect_eq "$(qeld_fd_count)" "$fds_before" "no descriptor is left open"
expect_eq "$(qeld_zombies)" "" "no zombie children"
say "RESULT slow_clients held_ms_last=$held normal_total_ms=$normal_ms"
