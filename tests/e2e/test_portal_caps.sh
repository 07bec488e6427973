#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The portal's caps: 32 connections per device (its MAC, however many addresses it has), 512 in
# all, where a newcomer takes the place of the oldest connection of the device that holds the
# most. One device opens 40 connections and holds them: 32 stay open, the other 8 are closed at
# once, and one level-4 line names that device. Then a table of held connections (512 and 2,048
# from 1, 16 and 64 devices, idle and trickling, and from 16 addresses of one device): in every
# row as many as the caps allow are held, the rest closed at once, and a newcomer device's
# request gets its answer within a second. Then a flood of 10,000 connection attempts from 64
# devices: the daemon lives, its descriptors never pass the cap and come back to idle, and the
# next request gets its exact answer. While one device floods alone, another is answered all
# along.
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
net_add_client crowd 02:f6:00:00:00:04 63
aliases=$(client_add_addresses many 150 15) || exit 1
aliases=${CLIENT_IP[many]},$aliases
devices=$(client_add_devices crowd 71 64 02:f6:00:00:01) || exit 1
first_devices() { tr ',' '\n' <<<"$devices" | head -n "$1" | paste -sd,; }  # COUNT

per_peer=32
in_all=512
hog_count=40
refused='HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access for this network.\r\n'
# What may stand beside the connections for a moment: the accept of one more before its close,
# and sessions ended in the batch of events at hand, closed at its end (two over seen under TSan).
slack=4
results=()
rows=()

cap_lines() { grep -F 'qeld Too many connections' "$QELD_LOG"; }

# cap_row WHAT CLIENT SOURCES PER_SOURCE HELD [--trickle]: CLIENT opens PER_SOURCE connections
# from each of SOURCES and holds them; HELD stay and the rest are closed at once. Then the
# probe, a device that holds nothing, gets its 503 within a second. The count waits until the
# portal has taken its queue (a sanitizer build takes a second or more for 2,048), and stops
# well before the deadline starts to cut the first ones.
cap_row() {
  local what=$1 client=$2 sources=$3 each=$4 held=$5
  shift 5
  local n attempts seen fds answer code ms pid
  n=$(tr ',' '\n' <<<"$sources" | wc -l)
  attempts=$((n * each))
  rm -f "$E2E_TMP"/row.*
  conn_client "$client" open "$ROUTER_LAN_IP" "$PORTAL_PORT" --sources "$sources" --per-source "$each" \
    --settle 0.3 --quiet-max 3.5 --hold 10 --release "$E2E_TMP/row.release" --ready "$E2E_TMP/row.ready" \
    --out "$E2E_TMP/row.json" "$@" 2>"$E2E_TMP/row.err" &
  pid=$!
  wait_until 10 test -s "$E2E_TMP/row.ready" || fail "$what: not connected: $(cat "$E2E_TMP/row.err")"
  seen=$(cat "$E2E_TMP/row.ready")
  fds=$(qeld_fd_count)
  answer=$(in_client probe curl -sS -o /dev/null --max-time 3 -w '%{http_code} %{time_total}' \
    "http://$SERVER_IP/newcomer" 2>&1)
  read -r code ms <<<"$answer"
  ms=$(awk -v s="$ms" 'BEGIN { printf "%d", s * 1000 + 0.5 }')
  touch "$E2E_TMP/row.release"
  wait "$pid" || fail "$what: the client failed: $(cat "$E2E_TMP/row.err")"
  expect_eq "$(json_line_field "$seen" 'd["held"], d["cut_at_once"]')" "$held $((attempts - held))" \
    "$what: $held held, $((attempts - held)) closed at once ($(json_line_field "$seen" 'd["endings"], "opened in", d["open_ms"], "ms, settled in", d["settled_ms"], "ms"'))"
  ((fds <= idle_fds + held + slack)) || fail "$what: $fds descriptors while $held were held, $idle_fds idle"
  [ "$code" = 503 ] && ((ms <= 1000)) || fail "$what: the newcomer got [$answer]"
  ok "$what: the newcomer's 503 in $ms ms"
  rows+=("$what=${ms}ms")
  wait_until 20 qeld_fds_are "$idle_fds" ||
    fail "$what: descriptors: $(qeld_fd_count) after letting go, $idle_fds idle"
}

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
  expect_eq "$(cap_lines)" "3 4 qeld Too many connections ($per_peer open, $per_peer from ${CLIENT_MAC[hog]} at ${CLIENT_IP[hog]}): closing new ones from it" \
    "one level-4 line names the device"
  touch "$E2E_TMP/caps.release"
  wait "$hog_pid" || fail "the hog failed: $(cat "$E2E_TMP/caps.hog.err")"
  wait_until 20 qeld_fds_are "$idle_fds" || fail "descriptors: $(qeld_fd_count) after the hog, $idle_fds idle"

  # -- the table: once, since the ticker mode has no part in it --
  if [ "$mode" = "${E2E_TICKERS[0]}" ]; then
    one=$(first_devices 1)
    sixteen=$(first_devices 16)
    for trickle in "" --trickle; do
      how=${trickle:+trickling}
      how=${how:-idle}
      cap_row "512 from 1 device, $how" crowd "$one" 512 "$per_peer" $trickle
      cap_row "2048 from 1 device, $how" crowd "$one" 2048 "$per_peer" $trickle
      cap_row "512 from 16 devices, $how" crowd "$sixteen" 32 "$in_all" $trickle
      if [ -z "$trickle" ]; then
        # The first time the cap in all is reached: the newcomer takes the place of the oldest
        # connection of all, the first device's first, since every device holds as many.
        expect_eq "$(cap_lines | grep -F 'closing its oldest')" \
          "3 4 qeld Too many connections ($in_all open, $per_peer from 02:f6:00:00:01:01 at ${one}): closing its oldest for ${CLIENT_MAC[probe]} at ${CLIENT_IP[probe]}" \
          "one level-4 line names the device that gave way, and the newcomer"
      fi
      cap_row "2048 from 16 devices, $how" crowd "$sixteen" 128 "$in_all" $trickle
      cap_row "512 from 64 devices, $how" crowd "$devices" 8 "$in_all" $trickle
      cap_row "2048 from 64 devices, $how" crowd "$devices" 32 "$in_all" $trickle
      cap_row "512 from 16 addresses of one device, $how" many "$aliases" 32 "$per_peer" $trickle
    done
    expect_match "$(cap_lines)" "\($per_peer open, $per_peer from ${CLIENT_MAC[many]} at 10\.200\.0\.[0-9]+\): closing new ones from it" \
      "the 16 addresses of one device are named as that device"
  fi

  # -- the flood --
  conn_client crowd flood "$ROUTER_LAN_IP" "$PORTAL_PORT" --sources "$devices" --attempts 10000 --batch 400 \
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

  # Each device is named at most once a minute for each cap, however often it met it.
  minutes=$((($(date +%s) - started) / 60 + 1))
  most=$(cap_lines | sed -En 's/.* from ([0-9a-f:.]+)( at [0-9.]+)?\): (closing new ones|closing its oldest).*/\3 \1/p' |
    sort | uniq -c | sort -rn | awk 'NR == 1 {print $1}')
  ((most <= minutes)) || fail "a device was named $most times in $minutes minute(s): $(cap_lines | sort | uniq -c)"
  ok "no device named more than once a minute for a cap ($(cap_lines | wc -l) lines in all)"
  expect_eq "$(cap_lines | grep -vc ' 4 qeld ')" 0 "each at level 4"
  results+=("$mode:idle_fds=$idle_fds,hog_cut=$((hog_count - per_peer))@${hog_cut_ms}ms,\
flood=${f_attempts}/${f_seconds}s,flood_fd_max=$fd_max,probe_beside_one=${p_requests}@max${p_max_ms}ms,cap_lines=$(cap_lines | wc -l)")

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
say "RESULT portal_caps_newcomer ${rows[*]// /_}"
