#!/usr/bin/env bash
# Slow clients queued one behind the other: one that sends nothing, one that trickles a byte a
# second and one that floods header lines without ever ending its request. Each holds the
# portal for the 5-second connection deadline only, counted from its accept, and a normal
# client (curl) behind all three gets its answer within a second of the last cut.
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
for kind in silent trickle flood; do
  fault_client "$kind" one "$kind" "$ROUTER_LAN_IP" "$PORTAL_PORT" --timeout 30 \
    >"$E2E_TMP/$kind.json" 2>"$E2E_TMP/$kind.err" &
  slow_pids+=($!)
  # The first is being served before the others connect; they wait in the queue in turn.
  if [ "$kind" = silent ]; then
    wait_until 5 grep -qF "Got request from ${CLIENT_IP[$kind]}" "$QELD_LOG" ||
      fail "the silent client was not accepted"
  fi
  sleep 0.3
done
normal_start=$(now_ms)
http_get normal "http://$SERVER_IP/behind-them" --max-time 30
normal_end=$(now_ms)
expect_eq "$HTTP_STATUS" 503 "the normal client behind the three gets its answer"
for pid in "${slow_pids[@]}"; do wait "$pid"; done

# Every slow connection is served from the cut of the one before it (the first from its
# connect) to its own cut: that is the deadline, whatever the client did.
previous_end=
for kind in silent trickle flood; do
  result=$(cat "$E2E_TMP/$kind.json")
  [ -n "$result" ] || fail "$kind: no result: $(cat "$E2E_TMP/$kind.err")"
  t0=$(json_line_field "$result" 'int(d["t0"] * 1000)')
  t1=$(json_line_field "$result" 'int((d["t1"] or 0) * 1000)')
  outcome=$(json_line_field "$result" 'd["outcome"]')
  [ "$outcome" != timeout ] || fail "$kind was never cut off"
  served_from=${previous_end:-$t0}
  held=$((t1 - served_from))
  [ "$held" -ge $((deadline_ms - 300)) ] && [ "$held" -le $((deadline_ms + 1000)) ] ||
    fail "$kind held the portal for $held ms ($result)"
  ok "$kind: cut after holding the portal for $held ms ($outcome, $(json_line_field "$result" 'd["sent"]') bytes sent)"
  previous_end=$t1
done
after_last=$((normal_end - previous_end))
[ "$after_last" -le 1000 ] || fail "the normal client was answered $after_last ms after the last cut"
ok "the normal client was answered $after_last ms after the last cut, $((normal_end - normal_start)) ms after it asked"

qeld_alive || fail "qeld ended"
qeld_idle || fail "qeld is still busy"
expect_eq "$(qeld_fd_count)" "$fds_before" "no descriptor is left open"
expect_eq "$(qeld_zombies)" "" "no zombie children"
say "RESULT slow_clients held_ms_last=$held after_last_cut_ms=$after_last normal_total_ms=$((normal_end - normal_start))"
