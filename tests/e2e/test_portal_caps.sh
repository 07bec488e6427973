#!/usr/bin/env bash
# The portal's caps. One device opens 40 connections and holds them: 32 stay open, the other 8
# are closed at once, and one level-4 line names that device. Eighteen more addresses then open
# 30 each: the portal holds 512 in all and closes the rest at once, one line per address. Let
# go, the daemon's descriptors return to their idle count. Then a flood of 10,000 connection
# attempts from those addresses: the daemon lives, its descriptors never pass the caps and
# come back to idle, and the next request gets its exact answer. While one address floods alone,
# another device is answered all along.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{ "policy": "deny", "profiles": [] }
EOF
net_add_client hog 02:f6:00:00:00:01 60
net_add_client many 02:f6:00:00:00:02 61
net_add_client probe 02:f6:00:00:00:03 62
sources=$(client_add_addresses many 150 17) || exit 1
sources=${CLIENT_IP[many]},$sources

per_peer=32
in_all=512
hog_count=40
many_each=30
n_sources=$(tr ',' '\n' <<<"$sources" | wc -l)
refused='HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access for this network.\r\n'
# What may stand beside the connections for a moment: the accept of one more before its close,
# and sessions ended in the batch of events at hand, closed at its end (two over seen under TSan).
slack=4
results=()

cap_lines() { grep -F 'qeld Too many connections' "$QELD_LOG"; }

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_detached -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode")
  started=$(date +%s)
  qeld_idle || fail "qeld is still busy after its start"
  raw_exchange probe 'GET / HTTP/1.0\r\nHost: example.test\r\n\r\n'
  expect_answer "$refused" "a first request: 503"
  idle_fds=$(qeld_fd_count)
  rm -f "$E2E_TMP"/caps.*

  # -- one device over its cap --
  conn_client hog open "$ROUTER_LAN_IP" "$PORTAL_PORT" --sources "${CLIENT_IP[hog]}" --per-source "$hog_count" \
    --settle 0.5 --hold 15 --release "$E2E_TMP/caps.release" --ready "$E2E_TMP/caps.hog.ready" \
    --out "$E2E_TMP/caps.hog.json" 2>"$E2E_TMP/caps.hog.err" &
  hog_pid=$!
  wait_until 10 test -s "$E2E_TMP/caps.hog.ready" || fail "the hog did not connect: $(cat "$E2E_TMP/caps.hog.err")"
  hog=$(cat "$E2E_TMP/caps.hog.ready")
  expect_eq "$(json_line_field "$hog" 'd["held"], d["cut_at_once"]')" "$per_peer $((hog_count - per_peer))" \
    "$hog_count from one device: $per_peer held, the rest closed"
  hog_cut_ms=$(json_line_field "$hog" 'd["cut_max_ms"]')
  ((hog_cut_ms <= 300)) || fail "the connections over the cap were closed only after $hog_cut_ms ms"
  ok "those over the cap closed within $hog_cut_ms ms ($(json_line_field "$hog" 'd["endings"]'), $(json_line_field "$hog" 'd["cut_with_bytes"]') with bytes)"
  wait_until 3 log_has "Too many connections" || fail "no line for the device over its cap"
  expect_eq "$(cap_lines)" "3 4 qeld Too many connections ($per_peer open, $per_peer from ${CLIENT_IP[hog]}): closing new ones from it" \
    "one level-4 line names the device"

  # -- many addresses past the cap in all, while the hog still holds its own --
  conn_client many open "$ROUTER_LAN_IP" "$PORTAL_PORT" --sources "$sources" --per-source "$many_each" \
    --settle 0.5 --hold 15 --release "$E2E_TMP/caps.release" --ready "$E2E_TMP/caps.many.ready" \
    --out "$E2E_TMP/caps.many.json" 2>"$E2E_TMP/caps.many.err" &
  many_pid=$!
  wait_until 10 test -s "$E2E_TMP/caps.many.ready" || fail "the addresses did not connect: $(cat "$E2E_TMP/caps.many.err")"
  many=$(cat "$E2E_TMP/caps.many.ready")
  attempts=$((n_sources * many_each))
  expect_eq "$(json_line_field "$many" 'd["held"], d["cut_at_once"]')" "$((in_all - per_peer)) $((per_peer + attempts - in_all))" \
    "$attempts more from $n_sources addresses: $in_all held in all, the rest closed"
  many_cut_ms=$(json_line_field "$many" 'd["cut_max_ms"]')
  ((many_cut_ms <= 300)) || fail "the connections over the cap in all were closed only after $many_cut_ms ms"
  held_fds=$(qeld_fd_count)
  expect_eq "$held_fds" $((idle_fds + in_all)) "one descriptor per held connection ($held_fds)"
  cut_sources=$(json_line_field "$many" 'len(d["cut_per_source"])')
  expect_eq "$(cap_lines | grep -c "($in_all open, [0-9]* from ")" "$cut_sources" \
    "one line for each of the $cut_sources addresses refused by the cap in all"
  ok "closed within $many_cut_ms ms at the cap in all ($(json_line_field "$many" 'd["endings"]'))"
  expect_eq "$(cap_lines | grep -vc ' 4 qeld ')" 0 "each at level 4"

  touch "$E2E_TMP/caps.release"
  wait "$hog_pid" || fail "the hog failed: $(cat "$E2E_TMP/caps.hog.err")"
  wait "$many_pid" || fail "the addresses failed: $(cat "$E2E_TMP/caps.many.err")"
  let_go=$(now_ms)
  wait_until 20 qeld_fds_are "$idle_fds" ||
    fail "descriptors: $(qeld_fd_count) after letting go, $idle_fds idle"
  ok "let go: back to $idle_fds descriptors after $(($(now_ms) - let_go)) ms"

  # -- the flood --
  conn_client many flood "$ROUTER_LAN_IP" "$PORTAL_PORT" --sources "$sources" --attempts 10000 --batch 400 \
    --seconds 18 --watch-pid "$QELD_PID" --out "$E2E_TMP/caps.flood.json" 2>"$E2E_TMP/caps.flood.err" ||
    fail "the flood failed: $(cat "$E2E_TMP/caps.flood.err")"
  flood=$(cat "$E2E_TMP/caps.flood.json")
  qeld_alive || fail "qeld ended in the flood ($flood)"
  fd_max=$(json_line_field "$flood" 'd["fd_max"]')
  fd_min=$(json_line_field "$flood" 'd["fd_min"]')
  ((fd_min > 0)) || fail "qeld was gone during the flood ($flood)"
  ((fd_max <= idle_fds + in_all + slack)) ||
    fail "up to $fd_max descriptors in the flood, $idle_fds idle ($flood)"
  flood_figures="$(json_line_field "$flood" 'd["attempts"], d["connected"], d["cut_by_portal"], d["seconds"], d["fd_samples"]')"
  read -r f_attempts f_connected f_cut f_seconds f_samples <<<"$flood_figures"
  ((f_attempts == 10000)) || fail "only $f_attempts attempts in the time ($flood)"
  ok "flood: $f_attempts attempts ($f_connected connected, $f_cut closed by the portal) in $f_seconds s; at most $fd_max descriptors ($f_samples samples)"
  let_go=$(now_ms)
  wait_until 20 qeld_fds_are "$idle_fds" ||
    fail "descriptors: $(qeld_fd_count) after the flood, $idle_fds idle"
  ok "after the flood: back to $idle_fds descriptors after $(($(now_ms) - let_go)) ms"
  raw_exchange probe 'GET /after HTTP/1.0\r\nHost: example.test\r\n\r\n'
  expect_answer "$refused" "the next request gets its exact 503"

  # -- one address flooding takes its 32 and no more: another device is answered meanwhile --
  conn_client hog flood "$ROUTER_LAN_IP" "$PORTAL_PORT" --sources "${CLIENT_IP[hog]}" --attempts 40000 --batch 100 \
    --seconds 3 --out "$E2E_TMP/caps.hogflood.json" 2>"$E2E_TMP/caps.hogflood.err" &
  hogflood_pid=$!
  sleep 0.3
  fault_client probe load "$ROUTER_LAN_IP:$PORTAL_PORT" --seconds 2 --max 100000 --mix valid:1 --allowed 503 \
    --timeout 5 --out "$E2E_TMP/caps.probe.json" || fail "the probe failed"
  probe_figures=$(json_field "$E2E_TMP/caps.probe.json" 'd["requests"], d["bad"], int(d["max_seconds"] * 1000)')
  wait "$hogflood_pid" || fail "the single flood failed: $(cat "$E2E_TMP/caps.hogflood.err")"
  read -r p_requests p_bad p_max_ms <<<"$probe_figures"
  hogflood=$(cat "$E2E_TMP/caps.hogflood.json")
  ((p_requests > 0 && p_bad == 0 && p_max_ms <= 1000)) ||
    fail "beside one address's flood ($hogflood): $(cat "$E2E_TMP/caps.probe.json")"
  ok "beside one address's flood ($(json_line_field "$hogflood" 'd["attempts"], "attempts in", d["seconds"], "s", d["failed"]')): $p_requests requests of another device, each its 503, the slowest in $p_max_ms ms"

  # Each address is named at most once a minute, however often it tried.
  minutes=$((($(date +%s) - started) / 60 + 1))
  most=$(cap_lines | sed -n 's/.* from \([0-9.]*\)).*/\1/p' | sort | uniq -c | sort -rn | awk 'NR == 1 {print $1}')
  ((most <= minutes)) || fail "an address was named $most times in $minutes minute(s): $(cap_lines | sort | uniq -c)"
  ok "no address named more than once a minute ($(cap_lines | wc -l) lines in all)"
  results+=("$mode:idle_fds=$idle_fds,held_fds=$held_fds,hog_cut=$((hog_count - per_peer))@${hog_cut_ms}ms,\
many_cut=$((per_peer + attempts - in_all))@${many_cut_ms}ms,flood=${f_attempts}/${f_seconds}s,\
flood_fd_max=$fd_max,probe_beside_one=${p_requests}@max${p_max_ms}ms,cap_lines=$(cap_lines | wc -l)")

  # Out of descriptors (a limit far below the caps): the daemon rests its listener and goes on;
  # once held connections are cut, others are served again.
  prlimit --pid "$QELD_PID" --nofile=32:32 || fail "prlimit"
  in_client hog python3 -c '
import socket, sys, time
held = [socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2) for _ in range(30)]
time.sleep(1)' "$ROUTER_LAN_IP" "$PORTAL_PORT" &
holder=$!
sleep 0.5
wait "$holder"
wait_until 10 grep -q 'Cannot accept portal connections for now (Too many open files' "$QELD_LOG" ||
  fail "no line about the descriptors running out"
qeld_alive || fail "qeld ended when it ran out of descriptors"
wait_until 10 eval 'http_get probe "http://$SERVER_IP/after-the-limit"; [ "$HTTP_STATUS" = 503 ]' ||
  fail "no answer after the descriptors came back"
ok "out of descriptors, the daemon rested its listener and served again"
  qeld_kill9
done
say "RESULT portal_caps ${results[*]}"
