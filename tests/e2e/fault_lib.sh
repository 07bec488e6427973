# SPDX-License-Identifier: GPL-2.0-or-later
# Helpers of the fault cases, on top of lib.sh: faultclient.py (a raw client that misbehaves on
# purpose, and a bounded load loop) run in a device's namespace, and what the daemon holds
# (descriptors, children, memory).
#
# Source this instead of lib.sh and call fault_begin instead of e2e_begin.

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# The raw client; every wait in it is bounded, so it never runs longer than asked.
FAULT_CLIENT=$E2E_DIR/faultclient.py

fault_begin() {
  e2e_begin
  [ -r "$FAULT_CLIENT" ] || fail "no fault client at $FAULT_CLIENT"
}

# Runs the raw client in a device's namespace: fault_client DEVICE ARGS... (see its usage).
fault_client() {
  local device=$1
  shift
  in_client "$device" python3 "$FAULT_CLIENT" "$@"
}

# Many connections at once from one device: conn_client DEVICE ARGS... (see connclient.py).
conn_client() {
  local device=$1
  shift
  in_client "$device" python3 "$E2E_DIR/connclient.py" "$@"
}

# client_add_addresses DEVICE FIRST_HOST COUNT: more addresses of the LAN on the device's
# interface, so that one namespace stands for many peers; prints them comma-separated.
client_add_addresses() {
  local device=$1 first=$2 n=$3 host list=
  for ((host = first; host < first + n; host++)); do
    ip -n "${CLIENT_NS[$device]}" addr add "$LAN_PREFIX.$host/24" dev "${CLIENT_DEV[$device]}" ||
      fail "address $LAN_PREFIX.$host"
    list+=${list:+,}$LAN_PREFIX.$host
  done
  printf '%s\n' "$list"
}

# client_add_devices DEVICE FIRST_HOST COUNT MAC_PREFIX: more devices in the device's namespace,
# each a macvlan on its link with a MAC of its own (MAC_PREFIX:01, :02, ...) and one address of
# the LAN, so that one namespace stands for many devices; prints their addresses comma-separated.
# A rule per source sends each address out through its own macvlan, and only that one answers
# the router's ARP for it: the router's neighbour table holds each address with its own MAC.
client_add_devices() {
  local device=$1 first=$2 n=$3 prefix=$4 k host list=
  local ns=${CLIENT_NS[$device]}
  ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 ||
    fail "ARP settings in $ns"
  for ((k = 1; k <= n; k++)); do
    host=$LAN_PREFIX.$((first + k - 1))
    printf 'link add link %s name dv%d address %s:%02x type macvlan mode bridge\n' \
      "${CLIENT_DEV[$device]}" "$k" "$prefix" "$k"
    printf 'addr add %s/32 dev dv%d\nlink set dv%d up\n' "$host" "$k" "$k"
    printf 'rule add from %s lookup %d\nroute add %s.0/24 dev dv%d src %s table %d\n' \
      "$host" $((1000 + k)) "$LAN_PREFIX" "$k" "$host" $((1000 + k))
  done | ip -n "$ns" -batch - || fail "devices in $ns"
  for ((k = 1; k <= n; k++)); do list+=${list:+,}$LAN_PREFIX.$((first + k - 1)); done
  printf '%s\n' "$list"
}

# ---- what the daemon holds ----

qeld_fd_count() { ls "/proc/${1:-$QELD_PID}/fd" 2>/dev/null | wc -l; }
# For wait_until, which runs its command anew each time: `wait_until 5 test "$(qeld_fd_count)" ...`
# would count once, before the first try, and wait on that one figure.
qeld_fds_are() { [ "$(qeld_fd_count)" -eq "$1" ]; }
qeld_fds_at_most() { [ "$(qeld_fd_count)" -le "$1" ]; }
qeld_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/${1:-$QELD_PID}/status" 2>/dev/null; }
# The daemon's children as "pid state command" lines; between requests there are none.
qeld_children() { ps -o pid=,stat=,comm= --ppid "${1:-$QELD_PID}" 2>/dev/null; }
qeld_zombies() { qeld_children "$@" | awk '$2 ~ /^Z/'; }

# Waits until the daemon has no child for a moment: no rule command is running.
qeld_idle() {
  wait_until "${1:-10}" sh -c "[ -z \"\$(ps -o pid= --ppid $QELD_PID)\" ] && sleep 0.2 &&
    [ -z \"\$(ps -o pid= --ppid $QELD_PID)\" ]"
}

# No iptables process is left in the router namespace (an orphan of a killed daemon included).
router_iptables_idle() {
  local pid
  for pid in $(ip netns pids "$R" 2>/dev/null); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      iptables* | xtables*) return 1 ;;
    esac
  done
  return 0
}

# The layout test of expect_layout, as a status instead of a failure: 0 when whole.
layout_whole() { [ -z "$(layout_problem "$@")" ]; }  # [DEVICES]

# The MACs the firewall lets out (device rules of mangle QEL, or the nft sets' elements), lower
# case, one per line, sorted, repeats kept.
marked_macs() { device_entries | cut -d' ' -f1; }

# A build with AddressSanitizer or ThreadSanitizer: its memory is the sanitizer's to manage
# (freed blocks wait in quarantine, shadow memory grows), and it does not run under valgrind.
qeld_sanitized() { ldd "$QELD" 2>/dev/null | grep -qE 'lib(a|t)san\.'; }

# Milliseconds since the epoch.
now_ms() { date +%s%3N; }

# json_field FILE EXPRESSION: a value from a JSON file, EXPRESSION in Python over `d`.
json_field() { python3 -c "import json, sys; d = json.load(open(sys.argv[1])); print($2)" "$1"; }
json_line_field() { python3 -c "import json, sys; d = json.loads(sys.argv[1]); print($2)" "$1"; }

# ---- the soak: mixed load for a long time, with what the daemon holds sampled ----

SOAK_MIX_PORTAL=valid:5,browser:3,long_header:1,lone_cr:1,half_close:1,garbage:2,binary:1,no_host:1,http09:1,rst_early:1,rst_mid:1,rst_full:1,close_early:1,close_full:1
SOAK_DEVICES=(keep1 keep2 exp late stranger)
# Connections that the "holder" keeps open on the portal all along, half silent, half trickling,
# each opened again when the deadline cuts it.
SOAK_HELD=20

# The network, the devices and the profile file of a soak. The clock starts before 10:30 on a
# Tuesday (see soak_run), so the sweep of 10:30 removes the "exp" admission within the run.
soak_setup() {
  net_create
  SOAK_PROFILES=$E2E_TMP/profiles.json
  write_profiles "$SOAK_PROFILES" <<'JSON'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:f7:00:00:00:01", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:f7:00:00:00:02 laptop", "tb": [[], [], [[0, 48]], [], [], [], []] },
    { "id": "02:f7:00:00:00:03", "tb": [[], [], [[20, 1]], [], [], [], []] },
    { "id": "02:f7:00:00:00:04", "tb": [[], [], [[21, 2]], [], [], [], []] },
    { "id": "02:f7:00:00:00:99 trusted" }
  ]
}
JSON
  net_add_client keep1 02:f7:00:00:00:01 121
  net_add_client keep2 02:f7:00:00:00:02 122
  net_add_client exp 02:f7:00:00:00:03 123
  net_add_client late 02:f7:00:00:00:04 124
  net_add_client stranger 02:f7:00:00:00:05 125
  net_add_client refused 02:f7:00:00:00:06 126
  net_add_client holder 02:f7:00:00:00:07 127
}


# qeld_start_valgrind LOG_PREFIX ARGS...: the detached daemon under memcheck (its own process
# is valgrind's, so the lib's check of the executable does not apply).
qeld_start_valgrind() {
  local prefix=$1
  shift
  syslog_start
  QELD_LOG=$E2E_TMP/syslog
  : >"$QELD_LOG"
  rm -f "$E2E_TMP/run/qel.pid"
  qeld_command bg "$SOAK_START" "$@"  # SOAK_START: set by soak_run
  local i cmd=()
  for i in "${!QELD_CMD[@]}"; do
    [ "${QELD_CMD[$i]}" = "$QELD" ] &&
      cmd+=(valgrind --leak-check=full --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite
            --track-fds=no --log-file="$prefix.%p")
    cmd+=("${QELD_CMD[$i]}")
  done
  "${cmd[@]}" </dev/null >"$E2E_TMP/launch.out" 2>&1 || fail "launching qeld under valgrind: $(cat "$E2E_TMP/launch.out")"
  wait_until 60 test -s "$E2E_TMP/run/qel.pid" || fail "no pid file"
  QELD_PID=$(cat "$E2E_TMP/run/qel.pid")
  wait_until 60 log_has "Listening on $ROUTER_LAN_IP port" || fail "qeld did not start listening under valgrind"
  ok "qeld detached under valgrind, pid $QELD_PID"
}

# soak_run SECONDS [valgrind LOG_PREFIX]: starts the daemon (thread mode, the one with a second
# thread), loads it for SECONDS beside SOAK_HELD held connections, samples resident memory and
# descriptors every 5 s, and checks: every request answered or cleanly closed, every held
# connection cut at its deadline and not before, memory and descriptors flat, no zombie, layout
# whole.
# Sets SOAK_RESULT to a line of figures.
soak_run() {
  local seconds=$1 under=${2:-} prefix=${3:-}
  local args=(-v 6 -t -i "$LAN_IF" -e "$WAN_IF" -j "$SOAK_PROFILES")
  # The boundary comes halfway through, two minutes in at most; a reset every quarter, every
  # minute at most.
  local lead=$((seconds / 2)) reset_every=$((seconds / 4))
  ((lead > 120)) && lead=120
  ((reset_every > 60)) && reset_every=60
  ((reset_every < 10)) && reset_every=10
  SOAK_START=$(date -u -d "@$(($(date -u -d "2026-12-15 10:30:00" +%s) - lead))" '+%Y-%m-%d %H:%M:%S')
  if [ "$under" = valgrind ]; then
    qeld_start_valgrind "$prefix" "${args[@]}"
  else
    qeld_start_detached --at "$SOAK_START" "${args[@]}"
  fi
  qeld_idle 60 || fail "qeld is still busy after its start"
  # One answered request first: what the daemon keeps from its first request on (the
  # neighbour-table socket) is part of its idle figure.
  http_get stranger "http://$SERVER_IP/warm-up"
  qeld_idle || fail "qeld is still busy after its first request"
  local fds_start
  fds_start=$(qeld_fd_count)
  local warm=$((seconds / 6))
  ((warm > 60)) && warm=60
  local name pids=() tag=soak${under:+-$under} allowed
  for name in "${SOAK_DEVICES[@]}"; do
    case $name in
      keep*) allowed=302,400 ;;
      exp | late) allowed=302,400,503 ;;
      *) allowed=400,503 ;;
    esac
    fault_client "$name" load "$ROUTER_LAN_IP:$PORTAL_PORT" --seconds "$seconds" --max 100000000 \
      --mix "$SOAK_MIX_PORTAL" --allowed "$allowed" --seed $RANDOM --timeout 30 \
      --out "$E2E_TMP/$tag.$name.json" &
    pids+=($!)
  done
  # Through the redirect: the portal answers, or a rebuild holds the connection back; nothing
  # reaches the WAN server.
  fault_client refused load "$SERVER_IP:80" --seconds "$seconds" --max 100000000 \
    --mix valid:3,garbage:1,rst_full:1 --allowed 400,503 --through-firewall --seed $RANDOM --timeout 5 \
    --out "$E2E_TMP/$tag.refused.json" &
  pids+=($!)
  local held_out=$E2E_TMP/$tag-held.json
  rm -f "$held_out" "$held_out.ready"
  conn_client holder hold --idle "$ROUTER_LAN_IP:$PORTAL_PORT" --trickle "$ROUTER_LAN_IP:$PORTAL_PORT" \
    --count $((SOAK_HELD / 2)) --seconds "$seconds" --reopen --ready "$held_out.ready" --out "$held_out" &
  pids+=($!)
  wait_until 10 test -s "$held_out.ready" || fail "$tag: the held connections were not opened"

  local start now elapsed next=0 rss fds samples="$E2E_TMP/$tag.samples"
  : >"$samples"
  start=$(date +%s)
  while :; do
    now=$(date +%s)
    elapsed=$((now - start))
    ((elapsed > seconds)) && break
    if ((elapsed >= next)); then
      qeld_alive || fail "$tag: qeld died after $elapsed s"
      rss=$(qeld_rss_kib)
      fds=$(qeld_fd_count)
      printf '%d %s %s\n' "$elapsed" "$rss" "$fds" >>"$samples"
      # A dump every 5 s, and the resets: both run between requests all along.
      kill -USR1 "$QELD_PID"
      ((elapsed > 0 && elapsed % reset_every < 5)) && kill -USR2 "$QELD_PID"
      next=$((next + 5))
    fi
    sleep 0.5
  done
  for name in "${pids[@]}"; do wait "$name" || fail "$tag: a load client failed"; done
  qeld_alive || fail "$tag: qeld ended"
  qeld_idle 30 || fail "$tag: qeld is still busy"

  local requests=0 leaks=0 held=0 f failures=
  for f in "$E2E_TMP/$tag".*.json; do
    requests=$((requests + $(json_field "$f" 'd["requests"]')))
    leaks=$((leaks + $(json_field "$f" 'd["leaks"]')))
    held=$((held + $(json_field "$f" 'd["held"]')))
    [ "$(json_field "$f" 'd["bad"]') + $(json_field "$f" 'd["leaks"]')" = "0 + 0" ] ||
      failures+=" $(basename "$f"): $(json_field "$f" 'd["bad_examples"][:3]')"
  done
  [ -z "$failures" ] || fail "$tag: requests without an answer or with a wrong one:$failures"
  ok "$tag: $requests requests in ${seconds} s, each answered or cleanly closed, none let through"

  # Each held connection lasts its deadline: never cut sooner, whatever the load beside it, and
  # cut with the 400 of an unfinished request. A daemon under valgrind may be late, never early.
  local held_cut held_min held_max held_400 held_late=2000
  read -r held_cut held_min held_max held_400 <<<"$(json_field "$held_out" \
    'd["cut"], d["held_ms_min"], d["held_ms_max"], d["statuses"].get("400", 0)')"
  [ "$under" = valgrind ] && held_late=10000
  ((held_cut >= SOAK_HELD * (seconds / 7))) || fail "$tag: held connections were cut $held_cut times ($(cat "$held_out"))"
  ((held_min >= 4700 && held_max <= 5000 + held_late)) ||
    fail "$tag: held connections were cut after $held_min to $held_max ms ($(cat "$held_out"))"
  expect_eq "$held_400" "$held_cut" "$tag: each held connection cut with a 400"
  ok "$tag: $SOAK_HELD connections held all along, cut $held_cut times after $held_min to $held_max ms ($(json_field "$held_out" 'd["endings"]'))"

  # Flat: after the warm-up, resident memory ends where it started (to within 64 KiB) and
  # never strays more than 256 KiB from it; descriptors idle as at the start.
  local verdict
  verdict=$(awk -v warm="$warm" '$1 >= warm { if (!n++) first = $2; if ($2 > max) max = $2;
      if (min == "" || $2 < min) min = $2; last = $2; if ($3 > fdmax) fdmax = $3 }
      END { printf "%d %d %d %d %d %d\n", n, first, last, min, max, fdmax }' "$samples")
  local n first last min max fdmax
  read -r n first last min max fdmax <<<"$verdict"
  ((n >= 3)) || fail "$tag: only $n samples after the warm-up"
  local idle_fds
  # The held connections closed with their client; their sessions end at the next event.
  wait_until 5 qeld_fds_at_most "$fds_start"
  idle_fds=$(qeld_fd_count)
  SOAK_RESULT="$tag seconds=$seconds requests=$requests rss_kib_first=$first rss_kib_last=$last"
  SOAK_RESULT+=" rss_kib_min=$min rss_kib_max=$max fds_idle_end=$idle_fds fds_max=$fdmax samples=$n"
  SOAK_RESULT+=" resets=$(grep -c 'qeld Resetting qel firewall rules' "$QELD_LOG") let_through=$leaks held_by_rebuilds=$held"
  SOAK_RESULT+=" dump_records=$(grep -c 'qeld Access list is empty\|qeld Peer .* expires' "$QELD_LOG")"
  SOAK_RESULT+=" held=$SOAK_HELD held_cut=$held_cut held_ms_min=$held_min held_ms_max=$held_max"
  if [ "$under" = valgrind ]; then
    :  # valgrind's own memory is in the figure
  elif qeld_sanitized; then
    say "$tag: a sanitizer build: resident memory is reported, not judged ($first to $last KiB)"
  else
    (((last - first) <= 64 && (max - first) <= 256)) ||
      fail "$tag: resident memory grew: $SOAK_RESULT ($(tr '\n' ';' <"$samples"))"
    ok "$tag: resident memory flat (${first} KiB after the warm-up, ${last} KiB at the end, at most ${max})"
  fi
  [ "$idle_fds" -eq "$fds_start" ] || fail "$tag: $idle_fds descriptors at the end, $fds_start at the start"
  # Each client holds one connection at a time, served side by side, beside the held ones; a
  # running command adds the two ends of a pipe. A client's last connection may still linger
  # while it opens the next, and one that drops its connection without waiting for the portal
  # (close_early, rst_*) is already on its next one: for a moment up to two dropped ones of it
  # wait to be taken (seen every second or so with a 10 ms sampler, more under TSan and valgrind).
  local clients=$((${#SOAK_DEVICES[@]} + 1))
  ((fdmax <= fds_start + 3 * clients + SOAK_HELD + 2)) || fail "$tag: up to $fdmax descriptors, $fds_start at the start"
  ok "$tag: descriptors flat ($idle_fds idle, at most $fdmax while serving)"
  expect_eq "$(qeld_zombies)" "" "$tag: no zombie children"
  expect_layout "$tag: the layout is whole" $(($(marked_macs | wc -l)))
  expect_no_match "$(marked_macs)" '02:f7:00:00:00:03' "$tag: the admission that ran out at 10:30 is gone"

  qeld_signal TERM
  wait_until 60 qeld_gone || fail "$tag: qeld did not end on SIGTERM"
  expect_no_chains "$tag: SIGTERM removes every chain"
}

# After a run under valgrind: nothing definitely lost, no memory error, in the launching
# process and in the daemon. (Every rule command also leaves a report file of its own, begun
# between the spawn and the start of iptables, which is not run under valgrind: those hold a
# header only.)
expect_valgrind_clean() {  # LOG_PREFIX; uses QELD_PID of the run
  local f found=0 lost errors daemon_log=$1.$QELD_PID
  wait_until 30 grep -q 'ERROR SUMMARY' "$daemon_log" || fail "valgrind did not finish the daemon's report"
  VALGRIND_SUMMARY=
  for f in "$1".*; do
    grep -q 'ERROR SUMMARY' "$f" || continue
    found=$((found + 1))
    lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$f" | tr -d ,)
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$f")
    [ "${lost:-0}" -eq 0 ] && [ "${errors:-1}" -eq 0 ] ||
      fail "valgrind: $(basename "$f"): definitely lost ${lost:-?} bytes, ${errors:-?} errors:
$(grep -A25 -E 'definitely lost in|Invalid|uninitialised' "$f" | head -60)"
    VALGRIND_SUMMARY+="[$(basename "$f"): $(grep -E 'in use at exit:|definitely lost:|indirectly lost:|ERROR SUMMARY' "$f" |
      sed 's/^==[0-9]*== *//; s/ from [0-9]* contexts.*//' | tr '\n' ';')] "
  done
  [ "$found" -ge 2 ] || fail "valgrind: $found finished reports, expected the launcher's and the daemon's"
  ok "valgrind: nothing definitely lost, no memory error (launcher and daemon)"
}
