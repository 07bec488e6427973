#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A storm of 1,000 SIGUSR1 and 200 SIGUSR2 while six devices make requests one after another
# (valid, malformed, admitting, refused) and a half-hour boundary brings a sweep, in both
# ticker modes. Six at a time fill the listen queue of 5 and the connection being served, and
# no more: beyond that the kernel drops connection attempts, which is not what is tested here.
# Afterwards: every request got its answer or a clean close, the daemon lives, the layout
# stands with each jump once, the mark rules are exactly the access list of a last dump (no
# rule without entry, no entry without rule), no zombie children, no more descriptors than
# before; and nothing of the refused device, whose requests go through the redirect, reached
# the WAN server (a rebuild may hold its connection attempts back, which is counted).
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

STORM_USR1=${STORM_USR1:-1000}
STORM_USR2=${STORM_USR2:-200}
TRUSTED=02:f3:00:00:00:99

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<EOF
{
  "policy": "deny",
  "profiles": [
    { "id": "02:f3:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f3:00:00:00:02", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f3:00:00:00:03", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f3:00:00:00:11", "tb": [[], [], [[20, 1]], [], [], [], []] },
    { "id": "02:f3:00:00:00:12", "tb": [[], [], [[20, 1]], [], [], [], []] },
    { "id": "02:f3:00:00:00:21", "tb": [[], [], [[21, 1]], [], [], [], []] },
    { "id": "02:f3:00:00:00:31", "tb": [[], [[20, 6]], [], [], [], [], []] },
    { "id": "$TRUSTED trusted" }
  ]
}
EOF
# Tuesday: keep* until 13:00, exp* until 10:30 (swept at the boundary), late from 10:30,
# refused on Mondays only, stranger without a profile.
declare -A ALLOWED=()
host=100
for name in keep1 keep2 keep3 exp1 exp2 late refused stranger; do
  case $name in
    keep*) mac=02:f3:00:00:00:0${name#keep}; ALLOWED[$name]=302,400 ;;
    exp*) mac=02:f3:00:00:00:1${name#exp}; ALLOWED[$name]=302,400,503 ;;
    late) mac=02:f3:00:00:00:21; ALLOWED[$name]=302,400,503 ;;
    refused) mac=02:f3:00:00:00:31; ALLOWED[$name]=400,503 ;;
    stranger) mac=02:f3:00:00:00:41; ALLOWED[$name]=400,503 ;;
  esac
  net_add_client "$name" "$mac" $((++host))
done

mix=valid:6,browser:2,long_header:1,lone_cr:1,garbage:1,binary:1,no_host:1,http09:1

# The last dump of the access list, as sorted MACs (empty when the list is empty).
last_dump_macs() {
  awk '/qeld Caught signal SIGUSR1\.\.\./ {n = 0; delete m; next}
       / qeld Peer [0-9a-f:]+ expires / {m[n++] = $5}
       END {for (i = 0; i < n; i++) print m[i]}' "$QELD_LOG" | sort
}
dumps() { grep -c 'qeld Caught signal SIGUSR1\.\.\.' "$QELD_LOG"; }
log_size() { stat -c %s "$QELD_LOG"; }
log_settled() {
  local a b
  a=$(log_size)
  sleep 0.3
  b=$(log_size)
  [ "$a" = "$b" ]
}

storm() {  # MODE: alarm or thread
  local mode=$1 flags=()
  [ "$mode" = thread ] && flags=(-t)
  : >"$E2E_TMP/syslog"
  # The boundary of 10:30 falls inside the storm: a sweep (and in alarm mode its SIGALRM) joins in.
  local launched_ms fake_start_ms boundary_ms wan_before
  wan_before=$(cat "$E2E_TMP/wan.log" 2>/dev/null | grep -c "^${CLIENT_IP[refused]} ")
  fake_start_ms=$(($(date -u -d "2026-12-15 10:29:52" +%s) * 1000))
  boundary_ms=$(($(date -u -d "2026-12-15 10:30:00" +%s) * 1000))
  [ "$mode" = alarm ] && boundary_ms=$((boundary_ms + 1000))  # the alarm fires a second after
  launched_ms=$(now_ms)
  qeld_start_detached --at "2026-12-15 10:29:52" -v 7 "${flags[@]}" \
    -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
  for name in keep1 keep3 exp2; do
    http_get "$name" "http://$SERVER_IP/warm-up"
    expect_eq "$HTTP_STATUS" 302 "$mode: $name is admitted"
  done
  http_get stranger "http://$SERVER_IP/warm-up"
  expect_eq "$HTTP_STATUS" 503 "$mode: a stranger is refused"
  qeld_idle || fail "$mode: qeld is still busy"
  local fds_before
  fds_before=$(qeld_fd_count)

  # Five devices at the portal's own address; a refused one through the redirect.
  local seconds=17 pids=() name
  for name in keep1 keep2 exp1 late stranger; do
    fault_client "$name" load "$ROUTER_LAN_IP:$PORTAL_PORT" --seconds $seconds --max 4000 \
      --mix "$mix" --allowed "${ALLOWED[$name]}" --seed $RANDOM --out "$E2E_TMP/$mode.$name.json" &
    pids+=($!)
  done
  fault_client refused load "$SERVER_IP:80" --seconds $seconds --max 4000 --mix "$mix" \
    --allowed 400,503 --through-firewall --seed $RANDOM --out "$E2E_TMP/$mode.refused.wan.json" &
  pids+=($!)

  # The signals come every 10 ms, one SIGUSR2 to five SIGUSR1, except for six seconds around
  # the boundary: without resets there, the sweep finds admissions to keep and to remove.
  local i=0 sent1=0 sent2=0 fd_max=0 n start now fake quiet
  start=$(now_ms)
  while ((sent1 < STORM_USR1 || sent2 < STORM_USR2)) && ((i < 4 * (STORM_USR1 + STORM_USR2))); do
    i=$((i + 1))
    now=$(now_ms)
    fake=$((now - launched_ms + fake_start_ms))
    quiet=0
    ((fake > boundary_ms - 3000 && fake < boundary_ms + 3000)) && quiet=1
    if ((!quiet && sent2 < STORM_USR2 && (sent2 * 6 <= sent1 + sent2 || sent1 >= STORM_USR1))); then
      kill -USR2 "$QELD_PID" 2>/dev/null || fail "$mode: qeld died after $sent1 SIGUSR1 and $sent2 SIGUSR2"
      sent2=$((sent2 + 1))
    elif ((sent1 < STORM_USR1)); then
      kill -USR1 "$QELD_PID" 2>/dev/null || fail "$mode: qeld died after $sent1 SIGUSR1 and $sent2 SIGUSR2"
      sent1=$((sent1 + 1))
    fi
    if ((i % 100 == 0)); then
      n=$(qeld_fd_count)
      ((n > fd_max)) && fd_max=$n
    fi
    sleep 0.01
  done
  ((sent1 == STORM_USR1 && sent2 == STORM_USR2)) || fail "$mode: only $sent1 SIGUSR1 and $sent2 SIGUSR2 sent"
  local storm_ms=$(($(now_ms) - start))
  ok "$mode: $sent1 SIGUSR1 and $sent2 SIGUSR2 sent in $storm_ms ms; qeld alive"
  for i in "${pids[@]}"; do wait "$i" || fail "$mode: a load client failed"; done

  local requests=0 bad=0 leaks=0 held=0 f failures= wan_hits
  wan_hits=$(($(cat "$E2E_TMP/wan.log" 2>/dev/null | grep -c "^${CLIENT_IP[refused]} ") - wan_before))
  for f in "$E2E_TMP/$mode".*.json; do
    say "$(basename "$f"): $(json_field "$f" '"%d requests, outcomes %s, longest %.1f s" % (d["requests"], d["outcomes"], d["max_seconds"])')"
    requests=$((requests + $(json_field "$f" 'd["requests"]')))
    bad=$((bad + $(json_field "$f" 'd["bad"]')))
    leaks=$((leaks + $(json_field "$f" 'd["leaks"]')))
    held=$((held + $(json_field "$f" 'd["held"]')))
    [ "$(json_field "$f" 'd["bad"]')" -eq 0 ] ||
      failures+="
$(basename "$f"): $(json_field "$f" 'd["bad_examples"]')"
  done
  [ -z "$failures" ] || fail "$mode: requests without an answer or with a wrong one:$failures"
  ok "$mode: all $requests requests got their answer or a clean close"
  [ "$leaks" -eq 0 ] && [ "$wan_hits" -eq 0 ] ||
    fail "$mode: the refused device got through to the WAN server $wan_hits times ($leaks answers)"
  ok "$mode: nothing of the refused device reached the WAN server ($held connection attempts held back)"
  qeld_alive || fail "$mode: qeld ended"
  qeld_idle || fail "$mode: qeld is still busy"

  # The sweep at 10:30 has run: the devices of the block to 10:30 are refused from then on.
  http_get exp1 "http://$ROUTER_LAN_IP:$PORTAL_PORT/after-the-boundary"
  expect_eq "$HTTP_STATUS" 503 "$mode: the block to 10:30 is over"
  http_get late "http://$ROUTER_LAN_IP:$PORTAL_PORT/after-the-boundary"
  expect_eq "$HTTP_STATUS" 302 "$mode: the block from 10:30 admits"
  for name in keep1 keep2 keep3; do
    http_get "$name" "http://$ROUTER_LAN_IP:$PORTAL_PORT/after"
    [ "$HTTP_STATUS" = 302 ] || fail "$mode: $name is not admitted after the storm"
  done

  local before_dump
  before_dump=$(dumps)
  qeld_signal USR1
  wait_until 10 sh -c "[ \$(grep -c 'qeld Caught signal SIGUSR1\.\.\.' '$QELD_LOG') -gt $before_dump ]" ||
    fail "$mode: no dump"
  wait_until 10 log_settled || fail "$mode: the log does not settle"
  local listed marked
  listed=$(last_dump_macs)
  marked=$(marked_macs | grep -vx "$TRUSTED")
  [ -n "$listed" ] || fail "$mode: the last dump lists nobody"
  expect_eq "$marked" "$listed" "$mode: the mark rules are exactly the access list ($(wc -l <<<"$listed") devices)"
  expect_no_match "$listed" '02:f3:00:00:00:1[12]' "$mode: the expired devices are not listed"
  expect_layout "$mode: the layout stands with each jump once" $(($(wc -l <<<"$listed") + 1))
  expect_eq "$(qeld_zombies)" "" "$mode: no zombie children"
  expect_eq "$(qeld_fd_count)" "$fds_before" "$mode: as many descriptors as before the storm (at most $fd_max during it)"
  local resets sweeps removed
  resets=$(grep -c 'qeld Resetting qel firewall rules' "$QELD_LOG")
  sweeps=$(grep -c 'qeld Checking for expirations' "$QELD_LOG")
  removed=$(grep -c 'qeld remove peer' "$QELD_LOG")
  say "RESULT storm mode=$mode usr1=$sent1 usr2=$sent2 storm_ms=$storm_ms requests=$requests bad=$bad" \
    "resets=$resets dumps=$(dumps) sweep_walks=$sweeps swept=$removed listed=$(wc -l <<<"$listed")" \
    "fds=$fds_before fd_max=$fd_max let_through=$wan_hits held_by_rebuilds=$held"

  qeld_signal TERM
  wait_until 10 qeld_gone || fail "$mode: qeld did not end on SIGTERM"
  expect_no_chains "$mode: SIGTERM removes every chain"
}

modes=${STORM_MODES:-alarm thread}
for mode in $modes; do storm "$mode"; done
