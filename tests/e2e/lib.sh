# SPDX-License-Identifier: GPL-2.0-or-later
# Shared harness of the end-to-end cases; source it, then call e2e_begin.
#
# Each case builds a network of its own out of namespaces whose names carry the script's pid:
#
#   client namespaces --veth--+                         +--veth-- WAN server namespace
#   (MACs set by the case)    |  router namespace       |         198.51.100.2, ports 80, 8080
#                             +- bridge $LAN_IF          |
#                                10.200.0.1/24, qeld     +- $WAN_IF 198.51.100.1/24
#
# net_add_ipv6 makes it dual stack: fd00:200::/64 on the LAN, fd00:5100::/64 on the WAN link.
#
# qeld runs in the router namespace inside a private mount namespace whose /var/run is a
# directory of the case (so the machine's pid file is never touched); a detached daemon also
# gets a /dev of its own whose `log` is the socket of syslog_catcher.py. Every process a case
# starts lives in one of its namespaces, and the EXIT trap kills exactly those, deletes the
# namespaces and the temporary directory, also when the case fails.
#
# Every wait is bounded, so a case ends by itself well inside its time limit.
#
# QELD_BACKEND (iptables, the default, or nft) is the firewall backend of every daemon a case
# starts; CTest runs the cases of the backend matrix once with each. The firewall helpers ask the
# same questions of either: the iptables layout (chains QEL* in both families) or the nft table
# inet qeld (one table for both).
#
# bench/lib.sh sources this too, for the sandbox, the waits and the teardown, with networks of
# its own and without e2e_begin.

set -uo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
QELD_SOURCE_DIR=${QELD_SOURCE_DIR:-$(cd "$E2E_DIR/../.." && pwd)}
QELD=${QELD:-$QELD_SOURCE_DIR/build/qeld}

# Names: a prefix with the pid, so that cases running side by side never meet.
E2E_PREFIX=${E2E_PREFIX:-qe$$}
R=$E2E_PREFIX-router
W=$E2E_PREFIX-server
LAN_IF=$E2E_PREFIX-lan
WAN_IF=$E2E_PREFIX-wan
SERVER_IF=$E2E_PREFIX-srv

# Addresses that exist only inside the namespaces.
LAN_PREFIX=10.200.0
ROUTER_LAN_IP=$LAN_PREFIX.1
ROUTER_LAN_MAC=02:52:00:00:00:01
ROUTER_WAN_IP=198.51.100.1
SERVER_IP=198.51.100.2
PORTAL_PORT=2480

QELD_BACKEND=${QELD_BACKEND:-iptables}

E2E_NAMESPACES=()
# Prefix for the long-running helpers (the demo sets it to setsid, so they outlive its terminal).
E2E_SPAWN=()
declare -A CLIENT_NS=() CLIENT_IP=() CLIENT_MAC=() CLIENT_DEV=()
E2E_CLIENTS=0
E2E_TMP=
QELD_PID=
QELD_LOG=
QELD_OUT=
QELD_STARTS=0
FAKETIME_LIB=

# Cases that run once per ticker mode set E2E_LABEL to the mode; it prefixes every verdict.
E2E_LABEL=
E2E_TICKERS=(alarm thread)
ticker_args() {  # MODE: the option that selects it
  [ "$1" = thread ] && printf '%s\n' -t
  return 0
}

# A run with -b nft says so in every verdict, so that the two runs of a case tell apart.
E2E_RUN=
[ "$QELD_BACKEND" = nft ] && E2E_RUN="-b nft"
verdict_label() { local l=$E2E_RUN${E2E_RUN:+${E2E_LABEL:+, }}$E2E_LABEL; printf '%s' "${l:+$l: }"; }

say() { printf '%s\n' "$*"; }
ok() { printf 'ok - %s%s\n' "$(verdict_label)" "$*"; }

# Not root, or no namespaces: skip on a developer's machine, fail under CI.
e2e_cannot_run() {
  if [ -n "${CI:-}" ]; then
    printf 'FAIL: cannot run: %s\n' "$*" >&2
    exit 1
  fi
  printf 'SKIP: %s\n' "$*" >&2
  exit 77
}

e2e_dump_state() {
  {
    if [ -n "$QELD_LOG" ] && [ -f "$QELD_LOG" ]; then
      say "--- qeld log ($QELD_LOG), last 80 lines"
      tail -n 80 "$QELD_LOG"
    fi
    if [ -n "$E2E_TMP" ] && [ -f "$E2E_TMP/wan.log" ]; then
      say "--- WAN server log"
      tail -n 20 "$E2E_TMP/wan.log"
    fi
    if ip netns list 2>/dev/null | grep -q "^$R\b"; then
      say "--- iptables-save in the router namespace"
      ip netns exec "$R" iptables-save 2>&1 | grep -v '^#'
      if [ "$QELD_BACKEND" = nft ]; then
        say "--- nft list ruleset in the router namespace"
        ip netns exec "$R" nft list ruleset 2>&1
      fi
    fi
  } >&2
}

fail() {
  printf 'FAIL: %s%s\n' "$(verdict_label)" "$*" >&2
  e2e_dump_state
  exit 1
}

expect_eq() {  # actual expected what
  [ "$1" == "$2" ] || fail "$3: expected [$2], got [$1]"
  ok "$3"
}

expect_match() {  # text extended-regex what
  grep -qE -- "$2" <<<"$1" || fail "$3: no line matches [$2] in:
$1"
  ok "$3"
}

# The daemon's log: one message may end on the line of the one before (the "HTTP Request: %s
# (%d)" line has no line end of its own), so patterns are not anchored at the line start.
expect_log() {  # extended-regex what
  grep -qE -- "$1" "$QELD_LOG" || fail "$2: nothing matches [$1] in the log"
  ok "$2"
}

expect_no_log() {  # extended-regex what
  ! grep -qE -- "$1" "$QELD_LOG" || fail "$2: the log has [$(grep -E -- "$1" "$QELD_LOG" | head -3)]"
  ok "$2"
}

expect_no_match() {  # text extended-regex what
  ! grep -qE -- "$2" <<<"$1" || fail "$3: unexpected line matching [$2] in:
$1"
  ok "$3"
}

# wait_until SECONDS COMMAND...: polls every 0.1 s; status 1 when time ran out. COMMAND runs
# anew each time, but a $(...) among its words is expanded once, before the first try: a check
# of something that changes goes into a function or a single-quoted eval.
wait_until() {
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

e2e_cleanup() {
  local rc=$?
  set +e
  trap - EXIT
  e2e_teardown
  exit "$rc"
}

# Kills what runs in the namespaces of E2E_NAMESPACES, deletes them and $E2E_TMP; for an EXIT
# trap of one's own (the benchmarks' does more afterwards).
e2e_teardown() {
  local ns pid tries
  disown -a 2>/dev/null
  # Every process this case started runs in one of its namespaces.
  for ns in "${E2E_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for ns in "${E2E_NAMESPACES[@]}"; do
    tries=50
    while ((tries-- > 0)) && [ -n "$(ip netns pids "$ns" 2>/dev/null)" ]; do sleep 0.1; done
    ip netns del "$ns" 2>/dev/null
  done
  wait 2>/dev/null
  [ -n "$E2E_TMP" ] && e2e_drop_faketime_leftovers
  [ -n "$E2E_TMP" ] && rm -rf "$E2E_TMP"
  return 0
}

# libfaketime keeps a semaphore and a shared-memory file per process in /dev/shm, named by its
# pid, and removes them only when the process exits normally: a daemon that was killed or ended
# by its signal leaves both. Those made since this case began whose process has gone go.
e2e_drop_faketime_leftovers() {
  local file pid
  [ -e "$E2E_TMP/began" ] || return 0
  for file in $(find /dev/shm -maxdepth 1 -newer "$E2E_TMP/began" \
                  \( -name 'faketime_shm_*' -o -name 'sem.faketime_sem_*' \) 2>/dev/null); do
    pid=${file##*_}
    [[ $pid =~ ^[0-9]+$ ]] && [ ! -e "/proc/$pid" ] && rm -f "$file"
  done
}

find_faketime_lib() {
  local candidate
  for candidate in /usr/lib/*/faketime/libfaketimeMT.so.1 /usr/lib/faketime/libfaketimeMT.so.1 \
                   /usr/local/lib/faketime/libfaketimeMT.so.1; do
    [ -e "$candidate" ] && { printf '%s\n' "$candidate"; return 0; }
  done
  return 1
}

# Checks what the cases need and arms the clean-up. Call once, before anything else.
e2e_begin() {
  [ "$(id -u)" -eq 0 ] || e2e_cannot_run "needs root"
  local tool
  for tool in ip iptables iptables-save curl python3 unshare mount mknod; do
    command -v "$tool" >/dev/null || e2e_cannot_run "$tool is not installed"
  done
  [ -x "$QELD" ] || fail "no qeld binary at $QELD"
  case $QELD_BACKEND in
    iptables) ;;
    nft) command -v nft >/dev/null || e2e_cannot_run "nft is not installed" ;;
    *) fail "QELD_BACKEND is '$QELD_BACKEND': iptables or nft" ;;
  esac
  FAKETIME_LIB=$(find_faketime_lib) || e2e_cannot_run "libfaketime is not installed"
  E2E_TMP=$(mktemp -d /tmp/qeld-e2e.XXXXXX) || fail "no temporary directory"
  : >"$E2E_TMP/began"  # what libfaketime leaves after this moment goes with the teardown
  trap e2e_cleanup EXIT
  trap 'exit 1' INT TERM HUP
  mkdir -p "$E2E_TMP/run"
  ip netns add "$R" 2>/dev/null || e2e_cannot_run "network namespaces can't be made"
  E2E_NAMESPACES+=("$R")
  ip netns exec "$R" iptables -t mangle -N QEL_probe 2>/dev/null &&
    ip netns exec "$R" iptables -t mangle -X QEL_probe 2>/dev/null ||
    e2e_cannot_run "iptables does not work in a network namespace"
  if [ "$QELD_BACKEND" = nft ]; then
    ip netns exec "$R" nft add table inet qeld_probe 2>/dev/null &&
      ip netns exec "$R" nft delete table inet qeld_probe 2>/dev/null ||
      e2e_cannot_run "nftables does not work in a network namespace"
  fi
}

# The router with its LAN bridge and WAN link, and the WAN server answering on 80 and 8080.
net_create() {
  ip netns add "$W" || fail "namespace $W"
  E2E_NAMESPACES+=("$W")
  ip -n "$R" link set lo up
  ip -n "$W" link set lo up
  # The bridge's address is set, as a router's is: left to the kernel, it is the lowest of its
  # ports' random ones and changes when a lower one joins, and a device that resolved the router
  # before that keeps sending to the old one, which is now another port's: the bridge hands
  # such frames up as meant for another host and IP drops them without a trace, until an ARP
  # request of the router happens to correct the device's entry or the entry ages out (tens of
  # seconds).
  ip -n "$R" link add "$LAN_IF" address "$ROUTER_LAN_MAC" type bridge || fail "bridge $LAN_IF"
  ip -n "$R" addr add "$ROUTER_LAN_IP/24" dev "$LAN_IF"
  ip -n "$R" link set "$LAN_IF" up
  ip link add "$WAN_IF" netns "$R" type veth peer name "$SERVER_IF" netns "$W" || fail "veth $WAN_IF"
  ip -n "$R" addr add "$ROUTER_WAN_IP/24" dev "$WAN_IF"
  ip -n "$R" link set "$WAN_IF" up
  ip -n "$W" addr add "$SERVER_IP/24" dev "$SERVER_IF"
  ip -n "$W" link set "$SERVER_IF" up
  # A route back to the LAN: should the firewall let an unadmitted packet through unmasqueraded,
  # the server would answer it and the case would see the leak.
  ip -n "$W" route add "$LAN_PREFIX.0/24" via "$ROUTER_WAN_IP"
  ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1 || fail "ip_forward"
  "${E2E_SPAWN[@]}" ip netns exec "$W" python3 "$E2E_DIR/wan_server.py" "$SERVER_IP" "$E2E_TMP/wan.ready" \
    "$E2E_TMP/wan.log" 80 8080 </dev/null >"$E2E_TMP/wan.out" 2>&1 &
  wait_until 10 test -s "$E2E_TMP/wan.ready" || fail "the WAN server did not start: $(cat "$E2E_TMP/wan.out")"
}

# net_add_client NAME MAC HOST_PART: a LAN device with its own namespace on the router's bridge.
net_add_client() {
  local name=$1 mac=$2 host=$3
  local n=$((++E2E_CLIENTS))
  local ns=$E2E_PREFIX-$name dev=$E2E_PREFIX-c${n}e port=$E2E_PREFIX-c${n}p
  ip netns add "$ns" || fail "namespace $ns"
  E2E_NAMESPACES+=("$ns")
  ip link add "$dev" netns "$ns" type veth peer name "$port" netns "$R" || fail "veth $dev"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set dev "$dev" address "$mac" || fail "MAC $mac"
  ip -n "$ns" addr add "$LAN_PREFIX.$host/24" dev "$dev"
  ip -n "$ns" link set "$dev" up
  ip -n "$ns" route add default via "$ROUTER_LAN_IP"
  ip -n "$R" link set "$port" master "$LAN_IF"
  ip -n "$R" link set "$port" up
  CLIENT_NS[$name]=$ns
  CLIENT_IP[$name]=$LAN_PREFIX.$host
  CLIENT_MAC[$name]=$mac
  CLIENT_DEV[$name]=$dev
  # The router learns the device's MAC from its first packet, as on a real LAN.
  wait_until 5 ip netns exec "$ns" python3 -c "
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b'', ('$ROUTER_LAN_IP', 9))" || fail "client $name can't send"
  # ...and the device the router's: the bridge's own address, which stays (see net_create).
  wait_until 5 router_resolved_as "$ns" "$ROUTER_LAN_MAC" ||
    fail "client $name resolved the router as [$(ip -n "$ns" neigh show "$ROUTER_LAN_IP")], not $ROUTER_LAN_MAC"
}

router_resolved_as() {  # NAMESPACE MAC
  ip -n "$1" neigh show "$ROUTER_LAN_IP" | grep -qiF "lladdr $2 "
}

in_client() {  # NAME COMMAND...
  local ns=${CLIENT_NS[$1]}
  shift
  ip netns exec "$ns" "$@"
}

# http_get CLIENT URL [curl options...]: sets HTTP_RC, HTTP_STATUS, HTTP_HEADERS (CR removed),
# HTTP_LOCATION and HTTP_BODY. curl itself never waits longer than 5 s unless told otherwise.
http_get() {
  local client=$1 url=$2
  shift 2
  : >"$E2E_TMP/http.h"
  : >"$E2E_TMP/http.b"
  HTTP_STATUS=$(in_client "$client" curl -sS --max-time 5 -o "$E2E_TMP/http.b" -D "$E2E_TMP/http.h" \
    -w '%{http_code}' "$@" "$url" 2>"$E2E_TMP/http.err")
  HTTP_RC=$?
  HTTP_HEADERS=$(tr -d '\r' <"$E2E_TMP/http.h")
  HTTP_BODY=$(cat "$E2E_TMP/http.b")
  HTTP_LOCATION=$(sed -n 's/^[Ll]ocation: //p' <<<"$HTTP_HEADERS")
}

# ---- the daemon ----

# sandbox_command fg|bg COMMAND...: sets QELD_CMD to COMMAND run in the router namespace in a
# private mount namespace whose /var/run is $E2E_TMP/run (bg: also a /dev of its own whose log
# is $E2E_TMP/log.sock). Every step execs the next, so the pid of QELD_CMD is COMMAND's.
sandbox_command() {
  local mode=$1
  shift
  local setup='mount --bind "$1" "$(readlink -f /var/run)" || exit 90'
  if [ "$mode" = bg ]; then
    setup="$setup
mount -t tmpfs -o mode=0755 qeld-dev /dev || exit 91
mknod -m 666 /dev/null c 1 3 || exit 92
ln -s \"\$2\" /dev/log || exit 93"
  fi
  QELD_CMD=(ip netns exec "$R" unshare -m --propagation private sh -c "$setup
shift 2
exec \"\$@\"" qeld-sandbox "$E2E_TMP/run" "$E2E_TMP/log.sock" "$@")
}

# qeld_command fg|bg FAKE_TIME ARGS...: sets QELD_CMD to the sandboxed qeld. FAKE_TIME
# ("2026-12-15 10:15:00", UTC) sets its clock through libfaketime, or is empty for the real
# clock. The preload is set directly rather than through the faketime program, which would fork
# and stand between the case and the daemon's pid. With QELD_BACKEND=nft, -b nft comes first, so
# that a case's own -b would still win.
qeld_command() {
  local mode=$1 at=$2
  shift 2
  local env_args=(TZ=UTC) backend=()
  [ -n "$at" ] && env_args+=("LD_PRELOAD=$FAKETIME_LIB" "FAKETIME=@$at")
  [ "$QELD_BACKEND" = nft ] && backend=(-b nft)
  sandbox_command "$mode" env "${env_args[@]}" "$QELD" "${backend[@]}" "$@"
}

# PID: some thread of it still runs. A killed process's first thread can be a zombie while
# another is still leaving the kernel (a fork under ThreadSanitizer takes a while), and its
# descriptors, the control socket among them, stay open until the last thread has gone.
pid_running() {
  local pid=$1 task state
  [ -n "$pid" ] || return 1
  for task in /proc/"$pid"/task/*/stat; do
    state=$(sed 's/^.*) //' "$task" 2>/dev/null | cut -d' ' -f1)
    case $state in "" | Z | X) ;; *) return 0 ;; esac
  done
  return 1
}

pid_gone() { ! pid_running "$1"; }

qeld_alive() { pid_running "${1:-$QELD_PID}"; }  # [PID]

expect_is_qeld() {
  [ "$(readlink "/proc/$QELD_PID/exe" 2>/dev/null)" = "$(readlink -f "$QELD")" ] ||
    fail "pid $QELD_PID is not qeld"
}

qeld_gone() { ! qeld_alive "$@"; }

log_has() { grep -qF -- "$1" "$QELD_LOG" 2>/dev/null; }

# qeld_spawn fg|bg FAKE_TIME OUTPUT ARGS...: the sandboxed qeld as a child of the case, its
# standard output and error in OUTPUT; returns once it listens (its log is $QELD_LOG).
qeld_spawn() {
  local mode=$1 at=$2 out=$3
  shift 3
  qeld_command "$mode" "$at" "$@"
  "${QELD_CMD[@]}" </dev/null >"$out" 2>&1 &
  QELD_PID=$!
  wait_until 10 log_has "Listening on $ROUTER_LAN_IP port" ||
    fail "qeld did not start listening (alive: $(qeld_alive && echo yes || echo no))"
  expect_is_qeld
}

# qeld_start_fg [--at TIME] ARGS...: foreground with -D -F, its standard error in $QELD_LOG.
qeld_start_fg() {
  local at=
  if [ "${1:-}" = --at ]; then at=$2; shift 2; fi
  QELD_LOG=$E2E_TMP/qeld.$((++QELD_STARTS)).log
  qeld_spawn fg "$at" "$QELD_LOG" -D -F "$@"
  ok "qeld started in the foreground, pid $QELD_PID"
}

# qeld_start_supervised [--at TIME] ARGS...: with -S, as a service manager runs it: a child of
# the case that logs to the catcher's system log; its own output goes to $QELD_OUT.
qeld_start_supervised() {
  local at=
  if [ "${1:-}" = --at ]; then at=$2; shift 2; fi
  log_to_syslog
  QELD_OUT=$E2E_TMP/qeld.$((++QELD_STARTS)).out
  qeld_spawn bg "$at" "$QELD_OUT" -S "$@"
  ok "qeld started supervised, pid $QELD_PID"
}

# Starts the stand-in system log once per case; its records go to $E2E_TMP/syslog.
syslog_start() {
  [ -S "$E2E_TMP/log.sock" ] && return 0
  "${E2E_SPAWN[@]}" ip netns exec "$R" python3 "$E2E_DIR/syslog_catcher.py" "$E2E_TMP/log.sock" \
    "$E2E_TMP/syslog" </dev/null >"$E2E_TMP/syslog.out" 2>&1 &
  wait_until 10 test -S "$E2E_TMP/log.sock" || fail "the syslog catcher did not start"
}

# The catcher's file becomes $QELD_LOG, emptied: the catcher appends, and each start is read on
# its own.
log_to_syslog() {
  syslog_start
  QELD_LOG=$E2E_TMP/syslog
  : >"$QELD_LOG"
}

# qeld_start_detached [--at TIME] ARGS...: as a real daemon; its log is the catcher's file.
# Sets QELD_PID from the pid file and LAUNCH_STATUS, LAUNCH_SECONDS from the launching command.
qeld_start_detached() {
  local at=
  if [ "${1:-}" = --at ]; then at=$2; shift 2; fi
  log_to_syslog
  rm -f "$E2E_TMP/run/qel.pid"
  local before after
  before=$(date +%s%N)
  # Descriptor 9 is a probe: the daemon must not keep anything it inherited.
  qeld_command bg "$at" "$@"
  "${QELD_CMD[@]}" </dev/null >"$E2E_TMP/launch.out" 2>&1 9>"$E2E_TMP/inherited-probe"
  LAUNCH_STATUS=$?
  after=$(date +%s%N)
  LAUNCH_SECONDS=$(((after - before) / 1000000000))
  [ "$LAUNCH_STATUS" -eq 0 ] || fail "launching qeld gave status $LAUNCH_STATUS: $(cat "$E2E_TMP/launch.out")"
  wait_until 10 test -s "$E2E_TMP/run/qel.pid" || fail "no pid file"
  QELD_PID=$(cat "$E2E_TMP/run/qel.pid")
  wait_until 10 log_has "Listening on $ROUTER_LAN_IP port" || fail "qeld did not start listening"
  expect_is_qeld
  ok "qeld detached, pid $QELD_PID"
}

# Ends the daemon without its teardown, as a crash would, and waits until it has gone.
qeld_kill9() {
  kill -KILL "$QELD_PID" 2>/dev/null
  wait "$QELD_PID" 2>/dev/null  # reaps a foreground daemon; a detached one is not our child
  wait_until 5 qeld_gone || fail "qeld $QELD_PID did not end"
}

# After qeld_kill9, for a next run of the case (its other ticker mode) that starts from nothing,
# as after a reboot: the iptables runner's start empties what a killed daemon left, but with nft
# a start takes the table over and keeps the admissions in it, so the table goes first.
fw_forget() {
  [ "$QELD_BACKEND" = nft ] && ip netns exec "$R" nft delete table inet qeld 2>/dev/null
  return 0
}

qeld_signal() {  # SIGNAL
  kill -s "$1" "$QELD_PID" || fail "could not send $1 to $QELD_PID"
}

# ---- the firewall ----

# iptables-save of the router without counters.
ipt_save() { ip netns exec "$R" iptables-save 2>&1 | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]//'; }
# The nft table, as `nft [OPTIONS] list table inet qeld` prints it; nothing when it is missing.
nft_table() { ip netns exec "$R" nft "$@" list table inet qeld 2>/dev/null; }
# nftstate.py on the table: elements, or layout DEVICES.
nft_state() { nft_table -j | python3 "$E2E_DIR/nftstate.py" "$@"; }

# The daemon's firewall as a text to compare, "left as it was": iptables-save without counters;
# with nft the table's listing without its elements' running expiries (nothing while it is gone).
fw_save() {
  if [ "$QELD_BACKEND" = nft ]; then
    nft_table | sed -E 's/ expires [0-9dhms]+//g'
  else
    ipt_save
  fi
}
mangle_rules() { ip netns exec "$R" iptables -t mangle -S QEL 2>/dev/null; }
# A reset's commands run after the loop has gone on, the hold's removal last: its lines are
# written when they are queued, so what marks the end is the hold gone from both families.
# Only listings that worked count: one taken while the tables change may fail and show nothing.
# The nft table is replaced in one transaction: there is no hold.
hold_gone() {
  [ "$QELD_BACKEND" = nft ] && return 0
  local v4 v6
  v4=$(ip netns exec "$R" iptables -t filter -S FORWARD 2>/dev/null) || return 1
  v6=$(ip netns exec "$R" ip6tables -t filter -S FORWARD 2>/dev/null) || return 1
  ! grep -q qeld-rebuilding <<<"$v4$v6"
}

# The devices the firewall lets out, as "MAC MEANING" lines, MAC in lower case, sorted, repeats
# kept. MEANING is what the cases call the daemon's bits (under its default mask 0x30000000):
# 0x0 admitted, 0x1 admitted through the filter port. With iptables the device rules of mangle
# QEL of IPv4 (FAMILY 6: of IPv6), whose --set-xmark is 0x20000000 or 0x30000000; with nft the
# elements of the sets admitted and filtered, which serve both families.
device_entries() {  # [FAMILY]
  if [ "$QELD_BACKEND" = nft ]; then
    nft_state elements | awk '{print $2, ($1 == "admitted" ? "0x0" : $1 == "filtered" ? "0x1" : "set-" $1)}'
  else
    "mangle${1:-}_rules" | sed -nE 's/.*--mac-source ([0-9A-Fa-f:]+) .*--set-xmark 0x([23])0000000\/0x30000000$/\1 \2/p' |
      tr 'A-F' 'a-f' | sed 's/ 2$/ 0x0/; s/ 3$/ 0x1/'
  fi | sort
}

# The entries of a MAC (any letter case), one per line, as "0x0" or "0x1".
device_marks() {
  device_entries | awk -v mac="${1,,}" '$1 == mac {print $2}'
}

# With nft: the timeout of the MAC's element in whole seconds, "none" for an element without
# one, nothing without an element. iptables rules carry no expiry: nothing.
device_timeout() {  # MAC
  [ "$QELD_BACKEND" = nft ] || return 0
  nft_state elements | awk -v mac="${1,,}" '$2 == mac {print ($3 == "-" ? "none" : $3)}'
}

table_rules() {  # SAVE_TEXT TABLE: the -A lines of one table
  awk -v t="*$2" '$0 == t {on = 1; next} /^\*/ {on = 0} on && /^-A /' <<<"$1"
}

# What is wrong with the layout, or nothing. iptables: each of the six jumps stands exactly
# once, the refusing one first in FORWARD, and each chain holds its base rules and DEVICES device
# rules. nft: the table's chains at their hooks, each with its rules, and DEVICES elements.
layout_problem() {  # [DEVICES]
  local devices=${1:-0}
  if [ "$QELD_BACKEND" = nft ]; then
    nft_state layout "$devices"
    return
  fi
  local save line count
  save=$(ipt_save)
  for line in "mangle -A PREROUTING -j QEL" "nat -A PREROUTING -j QEL_Inspect" \
              "nat -A POSTROUTING -j QEL_NAT" "filter -A FORWARD -j QEL" "filter -A QEL -j QEL_Inbound" \
              "filter -A FORWARD -j QEL_Refuse"; do
    count=$(table_rules "$save" "${line%% *}" | grep -cxF -- "${line#* }")
    [ "$count" -eq 1 ] || { say "[$line] stands $count times"; return; }
  done
  count=$(table_rules "$save" mangle | grep -c -- '^-A QEL ')
  [ "$count" -eq $((1 + devices)) ] || { say "mangle QEL holds $count rules, expected $((1 + devices))"; return; }
  count=$(table_rules "$save" filter | grep -c -- '^-A QEL ')
  [ "$count" -eq 4 ] || { say "filter QEL holds $count rules, expected 4"; return; }
  count=$(table_rules "$save" filter | grep -c -- '^-A QEL_Refuse ')
  [ "$count" -eq 5 ] || { say "filter QEL_Refuse holds $count rules, expected 5"; return; }
  [ "$(table_rules "$save" filter | grep -m1 -- '^-A FORWARD ')" = "-A FORWARD -j QEL_Refuse" ] ||
    { say "the refusing jump is not the first rule of FORWARD"; return; }
  for line in "nat QEL_Inspect" "nat QEL_NAT" "filter QEL_Inbound"; do
    count=$(table_rules "$save" "${line%% *}" | grep -c -- "^-A ${line#* } ")
    [ "$count" -eq 1 ] || { say "${line#* } holds $count rules"; return; }
  done
}

expect_layout() {  # what [DEVICES]
  local problem
  problem=$(layout_problem "${2:-0}")
  [ -z "$problem" ] || fail "$1: $problem"
  ok "$1"
}

# Nothing of the daemon is left: no chain QEL* in iptables; with nft no table inet qeld, and
# nothing in iptables either (that backend never touches it).
expect_no_chains() {  # what
  local save
  save=$(ipt_save)
  if [ "$QELD_BACKEND" = nft ]; then
    expect_no_match "$(ip netns exec "$R" nft list tables 2>&1; printf '%s\n' "$save")" 'inet qeld$|QEL' "$1"
  else
    expect_no_match "$save" 'QEL' "$1"
  fi
}

# ---- exact answers ----

# raw_exchange CLIENT PAYLOAD [rawhttp options...]: sends PAYLOAD (backslash escapes) to the WAN
# server's port 80, where an unadmitted device's connection meets the portal; the answer goes
# to $E2E_TMP/raw.out.
raw_exchange() {
  local client=$1 payload=$2
  shift 2
  in_client "$client" python3 "$E2E_DIR/rawhttp.py" "$@" "$SERVER_IP" 80 "$payload" >"$E2E_TMP/raw.out"
}

expect_answer() {  # EXPECTED(printf %b text) what: compares $E2E_TMP/raw.out byte for byte
  printf '%b' "$1" >"$E2E_TMP/raw.expected"
  cmp -s "$E2E_TMP/raw.out" "$E2E_TMP/raw.expected" ||
    fail "$2: the answer differs; expected:
$(od -c "$E2E_TMP/raw.expected" | head -20)
got:
$(od -c "$E2E_TMP/raw.out" | head -20)"
  ok "$2"
}

write_profiles() {  # PATH: the JSON text on standard input
  cat >"$1"
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$1" || fail "bad fixture $1"
}

# ---- IPv6 and the iptables backends ----

# e2e_each_backend [--foreign]: the first call runs the calling script again once per iptables
# backend (legacy, nft) and exits with the verdict of all runs (77 when none could run). Each run
# gets a directory first on PATH whose iptables, ip6tables and their -save and -restore programs
# are the backend's, so the daemon and the case's own commands reach the same tables; each run
# builds networks of its own, so the two backends never meet in one namespace. Inside a run it
# sets E2E_BACKEND and E2E_LABEL and returns. A daemon with -b nft drives no iptables, so then
# one run (nft) is enough, unless the case's own iptables rules beside the daemon's table are
# what it tests (--foreign).
E2E_BACKEND_BIN=
e2e_each_backend() {
  if [ -n "${E2E_BACKEND:-}" ]; then
    E2E_LABEL=$E2E_BACKEND
    return 0
  fi
  local rc=77 backend tool program status backends=(legacy nft)
  [ "$QELD_BACKEND" = nft ] && [ "${1:-}" != --foreign ] && backends=(nft)
  trap '[ -n "$E2E_BACKEND_BIN" ] && rm -rf "$E2E_BACKEND_BIN"' EXIT
  trap 'exit 1' INT TERM HUP
  for backend in "${backends[@]}"; do
    E2E_BACKEND_BIN=$(mktemp -d /tmp/qeld-backend.XXXXXX) || exit 1
    status=0
    for tool in iptables iptables-save iptables-restore ip6tables ip6tables-save ip6tables-restore; do
      program=$(command -v "${tool/tables/tables-$backend}") &&
        ln -s "$program" "$E2E_BACKEND_BIN/$tool" || { status=77; break; }
    done
    if [ "$status" -eq 0 ]; then
      PATH=$E2E_BACKEND_BIN:$PATH E2E_BACKEND=$backend bash "$0"
      status=$?
    else
      printf 'SKIP: iptables-%s is not installed\n' "$backend" >&2
    fi
    rm -rf "$E2E_BACKEND_BIN"
    case $status in
      0) [ "$rc" -eq 77 ] && rc=0 ;;
      77) ;;
      *) rc=1 ;;
    esac
  done
  exit "$rc"
}

# Addresses of the IPv6 side (unique local, only inside the namespaces). A device's address
# ends in the host part of its IPv4 one: 10.200.0.10 and fd00:200::10.
LAN6_PREFIX=fd00:200:
ROUTER_LAN_IP6=fd00:200::1
ROUTER_WAN_IP6=fd00:5100::1
SERVER_IP6=fd00:5100::2
declare -A CLIENT_IP6=()
NETPROBE=$E2E_DIR/netprobe.py

# Listeners of netprobe.py: netprobe_serve NAMESPACE TAG ADDRESS [--tcp P,...] [--udp P,...];
# what they saw goes to $E2E_TMP/TAG.log.
netprobe_serve() {
  local ns=$1 tag=$2 address=$3
  shift 3
  "${E2E_SPAWN[@]}" ip netns exec "$ns" python3 "$NETPROBE" serve "$address" "$E2E_TMP/$tag.ready" \
    "$E2E_TMP/$tag.log" "$@" </dev/null >"$E2E_TMP/$tag.out" 2>&1 &
  wait_until 10 test -s "$E2E_TMP/$tag.ready" || fail "listener $tag did not start: $(cat "$E2E_TMP/$tag.out")"
  touch "$E2E_TMP/$tag.log"
}

# Dual stack for the router, the WAN server and every device added so far: the router forwards
# IPv6 between its LAN bridge and its WAN link, the server routes the LAN prefix back to it (no
# NAT in IPv6, so whatever gets out is answered), and it answers TCP 80 and 443 and UDP 7 on
# its IPv6 address (log: $E2E_TMP/wan6.log).
net_add_ipv6() {
  local name ns
  # Without a multicast querier on the bridge, snooping could drop neighbour solicitations.
  ip -n "$R" link set "$LAN_IF" type bridge mcast_snooping 0
  ip -n "$R" addr add "$ROUTER_LAN_IP6/64" dev "$LAN_IF" nodad || fail "IPv6 on $LAN_IF"
  ip -n "$R" addr add "$ROUTER_WAN_IP6/64" dev "$WAN_IF" nodad || fail "IPv6 on $WAN_IF"
  ip -n "$W" addr add "$SERVER_IP6/64" dev "$SERVER_IF" nodad || fail "IPv6 on $SERVER_IF"
  ip -n "$W" -6 route add "${LAN6_PREFIX}:/64" via "$ROUTER_WAN_IP6" || fail "IPv6 route to the LAN"
  ip netns exec "$R" sysctl -qw net.ipv6.conf.all.forwarding=1 || fail "IPv6 forwarding"
  for name in "${!CLIENT_NS[@]}"; do
    ns=${CLIENT_NS[$name]}
    CLIENT_IP6[$name]=$LAN6_PREFIX:${CLIENT_IP[$name]##*.}
    ip -n "$ns" addr add "${CLIENT_IP6[$name]}/64" dev "${CLIENT_DEV[$name]}" nodad || fail "IPv6 for $name"
    ip -n "$ns" -6 route add default via "$ROUTER_LAN_IP6" || fail "IPv6 default route for $name"
  done
  # The link-local addresses still go through duplicate detection; nothing waits on them after.
  for ns in "${E2E_NAMESPACES[@]}"; do
    wait_until 10 no_tentative_address "$ns" || fail "tentative addresses in $ns"
  done
  netprobe_serve "$W" wan6 "$SERVER_IP6" --tcp 80,443 --udp 7
}

no_tentative_address() { [ -z "$(ip -n "$1" -6 addr show tentative)" ]; }  # NAMESPACE

# netprobe CLIENT ARGS...: a probe from a device, its one line of output (OUTCOME MS ...).
netprobe() {
  local client=$1
  shift
  in_client "$client" python3 "$NETPROBE" "$@"
}

fw6_save() { ip netns exec "$R" ip6tables-save 2>&1 | grep -v '^#' | sed 's/\[[0-9]*:[0-9]*\]//'; }
mangle6_rules() { ip netns exec "$R" ip6tables -t mangle -S QEL 2>/dev/null; }

device_marks6() {  # MAC: as device_marks, in ip6tables (with nft the same elements)
  device_entries 6 | awk -v mac="${1,,}" '$1 == mac {print $2}'
}

# What is wrong with the IPv6 layout, or nothing: each jump once, mangle QEL with its marking
# rule and DEVICES device rules, filter QEL with its two refusals, and no forwarding hold left
# in either family. With nft the one table serves both (its chain refuse6 for IPv6).
layout6_problem() {  # [DEVICES]
  local save devices=${1:-0} line count
  if [ "$QELD_BACKEND" = nft ]; then
    layout_problem "$devices"
    return
  fi
  save=$(fw6_save)
  for line in "mangle -A FORWARD -j QEL" "filter -A FORWARD -j QEL"; do
    count=$(table_rules "$save" "${line%% *}" | grep -cxF -- "${line#* }")
    [ "$count" -eq 1 ] || { say "IPv6 [$line] stands $count times"; return; }
  done
  count=$(table_rules "$save" mangle | grep -c -- '^-A QEL ')
  [ "$count" -eq $((1 + devices)) ] && [ "$(table_rules "$save" mangle | grep -c -- '^-A QEL -i')" -eq 1 ] ||
    { say "IPv6 mangle QEL holds $count rules, expected $((1 + devices))"; return; }
  count=$(table_rules "$save" filter | grep -c -- '^-A QEL .*-j REJECT')
  [ "$count" -eq 2 ] && [ "$(table_rules "$save" filter | grep -c -- '^-A QEL ')" -eq 3 ] ||
    { say "IPv6 filter QEL does not hold exactly its return of admitted devices and two refusals"; return; }
  [ "$(table_rules "$save" filter | grep -m1 -- '^-A FORWARD ')" = "-A FORWARD -j QEL" ] ||
    { say "IPv6: the refusing jump is not the first rule of FORWARD"; return; }
  { ipt_save; printf '%s\n' "$save"; } | grep -q qeld-rebuilding && say "a forwarding hold is left"
}

layout6_whole() { [ -z "$(layout6_problem "$@")" ]; }  # [DEVICES]

expect_layout6() {  # what [DEVICES]
  local problem
  problem=$(layout6_problem "${2:-0}")
  [ -z "$problem" ] || fail "$1: $problem
$(if [ "$QELD_BACKEND" = nft ]; then nft_table; else fw6_save; fi)"
  ok "$1"
}
