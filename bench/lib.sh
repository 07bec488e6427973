# SPDX-License-Identifier: GPL-2.0-or-later
# Namespaces and servers of the benchmarks; source it from scripts/bench.
#
#   client namespace                                  router namespace
#   eth0 10.200.0.2 (MAC 02:b0:00:00:00:02) --veth-- lan0 10.200.0.1/16, qeld :2480, nginx :8080
#   mv1..mvN 10.200.1.i (macvlans over eth0,          wan0 198.51.100.1/24 (veth to wan1)
#             MACs 02:b0:00:00:01:ii), one per device
#
# Every address exists only inside these namespaces. The sandbox, the clean-up and the waits are
# those of the end-to-end harness: qeld runs in the router namespace inside a private mount
# namespace whose /run is a directory of this run, so its pid file never reaches the machine's
# /var/run. bench_cleanup (the EXIT trap) stops the processes started here, by pid, then kills
# whatever still runs in these namespaces and deletes them and the temporary directory.

BENCH_PREFIX=${BENCH_PREFIX:-qb$$}
E2E_PREFIX=$BENCH_PREFIX  # the harness names the router namespace $R after it
source "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/lib.sh"
# The harness's tables of LAN devices; here the one client's values stand under these names.
unset CLIENT_NS CLIENT_IP CLIENT_MAC
C=$BENCH_PREFIX-client
ROUTER_IP=10.200.0.1
CLIENT_IP=10.200.0.2
CLIENT_MAC=02:b0:00:00:00:02
OUTSIDE_IP=198.51.100.2
PORTAL_PORT=2480
NGINX_PORT=8080
FAKETIME_LIB=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1

BENCH_TMP=
BENCH_PIDS=()

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do bench_stop "$pid"; done
  # Whatever still runs in these namespaces was started by this run (an nginx worker, say).
  e2e_teardown
}

# bench_network DEVICES: the two namespaces, the link between them and DEVICES macvlans.
bench_network() {
  local devices=$1 i
  BENCH_TMP=$(mktemp -d /tmp/qeld-bench.XXXXXX)
  E2E_TMP=$BENCH_TMP  # the sandbox's /run and what the teardown removes
  : >"$BENCH_TMP/began"  # what libfaketime leaves after this moment goes with the teardown
  mkdir -p "$BENCH_TMP/run"
  # The xtables lock of the legacy backend: one file of this run for the daemon and the baselines.
  export XTABLES_LOCKFILE=$BENCH_TMP/xtables.lock
  ip netns add "$R" && E2E_NAMESPACES+=("$R")
  ip netns add "$C" && E2E_NAMESPACES+=("$C")
  ip -n "$R" link add lan0 type veth peer name eth0 netns "$C"
  ip -n "$R" link add wan0 type veth peer name wan1
  ip -n "$R" addr add $ROUTER_IP/16 dev lan0
  ip -n "$R" addr add 198.51.100.1/24 dev wan0
  ip -n "$C" link set eth0 address $CLIENT_MAC
  ip -n "$C" addr add $CLIENT_IP/16 dev eth0
  local link
  for link in lo lan0 wan0 wan1; do ip -n "$R" link set "$link" up; done
  ip -n "$C" link set lo up
  ip -n "$C" link set eth0 up
  ip -n "$C" route add default via $ROUTER_IP dev eth0
  # Each macvlan answers ARP only for its own address, so the router learns one MAC per device.
  # Several interfaces share the subnet: no reverse-path filter, which would drop their answers.
  ip netns exec "$C" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 \
    net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  # The loads open tens of thousands of short connections from one address. Both servers close
  # first (HTTP/1.0, Connection: close), so their side of every 4-tuple sits in TIME_WAIT; with
  # the narrow default port range the client soon comes back to a tuple of an earlier round and
  # its SYN meets that TIME_WAIT (seen: nginx from 6,200 to 255 req/s between two rounds). A wide
  # range makes the tuples come round seldom, tcp_tw_reuse lets the client take a port whose
  # last connection it closed itself.
  ip netns exec "$C" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65535"
  : >"$BENCH_TMP/devices"
  {
    for ((i = 1; i <= devices; i++)); do
      printf 'link add mv%d link eth0 address 02:b0:00:00:01:%02x type macvlan mode bridge\n' "$i" "$i"
      printf 'addr add 10.200.1.%d/16 dev mv%d\n' "$i" "$i"
      printf 'link set mv%d up\n' "$i"
      printf 'route add default via %s dev mv%d metric %d\n' $ROUTER_IP "$i" $((100 + i))
    done
  } >"$BENCH_TMP/client.batch"
  ip -n "$C" -batch "$BENCH_TMP/client.batch"
  for ((i = 1; i <= devices; i++)); do
    printf 'mv%d 10.200.1.%d 02:b0:00:00:01:%02x\n' "$i" "$i" "$i" >>"$BENCH_TMP/devices"
  done
  # Both sides learn every device's MAC before anything is timed.
  ip netns exec "$C" "$BENCH" warm --devices "$BENCH_TMP/devices" --address $ROUTER_IP
}

# bench_profiles FILE [DAY]: every device admitted in the blocks DAY (default: all day) of every
# weekday, the client's own address refused.
bench_profiles() {
  local file=$1 day_all=${2:-'[[0, 50]]'}
  {
    printf '{\n  "policy": "deny",\n  "profiles": [\n'
    printf '    { "id": "%s refused", "tb": [[], [], [], [], [], [], []] }' $CLIENT_MAC
    while read -r _ _ mac; do
      printf ',\n    { "id": "%s", "tb": [%s, %s, %s, %s, %s, %s, %s] }' "$mac" \
        "$day_all" "$day_all" "$day_all" "$day_all" "$day_all" "$day_all" "$day_all"
    done <"$BENCH_TMP/devices"
    printf '\n  ]\n}\n'
  } >"$file"
}

# The backends of a run: nft and legacy are iptables' own two, which the daemon's default
# (-b iptables) runs; native is the daemon's own nftables table (-b nft), whose PATH has
# iptables' nft backend for the benchmarks' own commands.
# bench_path_for BACKEND: a PATH whose `iptables` is that backend (nft or legacy; native: nft).
bench_path_for() {
  local variant=$1
  [ "$variant" = native ] && variant=nft
  local dir=$BENCH_TMP/bin-$variant
  mkdir -p "$dir"
  local tool
  # The restores and saves too: the daemon's heal and sweep run iptables-restore from the PATH.
  for tool in iptables ip6tables iptables-restore ip6tables-restore iptables-save ip6tables-save; do
    ln -sf "/usr/sbin/${tool/tables/tables-$variant}" "$dir/$tool"
  done
  printf '%s:%s' "$dir" "$PATH"
}

# bench_start_qeld BACKEND LOG [ENV=VALUE...] -- [qeld arguments]: sets QELD_PID.
bench_start_qeld() {
  local backend=$1 log=$2
  shift 2
  local env_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do env_args+=("$1"); shift; done
  shift
  local backend_args=()
  [ "$backend" = native ] && backend_args=(-b nft)
  sandbox_command fg env PATH="$(bench_path_for "$backend")" "${env_args[@]}" \
    "$QELD" -F "${backend_args[@]}" -i lan0 -e wan0 -j "$PROFILE" -p $PORTAL_PORT "$@"
  "${QELD_CMD[@]}" >"$log" 2>&1 &
  QELD_PID=$!
  BENCH_PIDS+=("$QELD_PID")
  wait_until 10 router_listens $PORTAL_PORT || { echo "qeld did not start:"; cat "$log"; return 1; }
}

bench_stop() {  # PID: TERM, then KILL after 5 s
  local pid=$1
  kill -TERM "$pid" 2>/dev/null
  wait_until 5 pid_gone "$pid"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local kept=() p
  for p in "${BENCH_PIDS[@]}"; do [ "$p" != "$pid" ] && kept+=("$p"); done
  BENCH_PIDS=("${kept[@]}")
  return 0
}

# bench_flush BACKEND: removes every chain of that backend in the router, in both families (all
# of them are ours); native: the daemon's table, and iptables' nft chains beside it.
bench_flush() {
  local t p
  if [ "$1" = native ]; then
    ip netns exec "$R" nft delete table inet qeld 2>/dev/null
    set -- nft
  fi
  for p in iptables ip6tables; do
    for t in filter nat mangle; do
      ip netns exec "$R" "xtables-$1-multi" $p -t $t -F 2>/dev/null
      ip netns exec "$R" "xtables-$1-multi" $p -t $t -X 2>/dev/null
    done
  done
  return 0
}

router_listens() { ip netns exec "$R" ss -Hltn "sport = :$1" | grep -q .; }  # PORT

# bench_start_nginx [TEXT]: one worker answering every request with a fixed 503 whose body is
# TEXT (a line of the portal's, without quotes or backslashes), as text/html; sets NGINX_PID
# and NGINX_WORKER.
bench_start_nginx() {
  local dir=$BENCH_TMP/nginx body=${1:-}
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server_tokens off;
  default_type text/html;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen $ROUTER_IP:$NGINX_PORT;
    location / { return 503 "$body\\r\\n"; }
  }
}
EOF
  ip netns exec "$R" nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  BENCH_PIDS+=("$NGINX_PID")
  wait_until 10 router_listens $NGINX_PORT || { echo "nginx did not start:"; cat "$dir/logs/error.log"; return 1; }
  NGINX_WORKER=$(pgrep -P "$NGINX_PID" | head -1)
  [ -n "$NGINX_WORKER" ] && BENCH_PIDS+=("$NGINX_WORKER")
  return 0
}

# Values of one "key=value ..." line.
kv() {  # LINE KEY
  sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" <<<"$1"
}
