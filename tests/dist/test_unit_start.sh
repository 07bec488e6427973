# SPDX-License-Identifier: GPL-2.0-or-later
# systemd starts a service as a child of process 1 and, for Type=simple, takes that child for the
# service itself: the unit's start command must become qeld, in the foreground with its handlers,
# so that the stop's SIGTERM removes its chains. The command line of the unit's ExecStart runs
# here as the child of a process 1 in a private pid, mount and network namespace, between lo
# and lo, and its firewall is read before and after SIGTERM.
source "$(dirname "$0")/lib.sh"
need unshare mknod iptables-save

[ "$(id -u)" -eq 0 ] || skip_or_fail "needs root for namespaces"
unshare --pid --fork --mount --net true 2>/dev/null || skip_or_fail "cannot make namespaces"

unit=$QELD_BUILD_DIR/dist/qeld.service
prefix=$(build_prefix)
# The start is a shell that checks the settings and then becomes qeld; in the unit, $$ is the
# shell's $.
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'\$/\1/p" "$unit" | sed 's/\$\$/$/g')
[ -n "$script" ] || fail "ExecStart is not a /bin/sh -c script: $(grep '^ExecStart=' "$unit")"
grep -qF "exec $prefix/sbin/qeld " <<<"$script" || fail "ExecStart does not exec $prefix/sbin/qeld: $script"
script=${script//"$prefix/sbin/qeld"/"$QELD_BUILD_DIR/qeld"}
profile=$DIST_TMP/profiles.json
printf '{"policy": "deny", "profiles": []}\n' >"$profile"
# Options are split into words, as the defaults file gives them.
command=(env QELD_INTERNAL=lo QELD_EXTERNAL=lo "QELD_PROFILES=$profile" "QELD_OPTIONS=-v 6 -p 2480"
  /bin/sh -c "$script")

PID_DIR=$(readlink -f /var/run) timeout 30 unshare --pid --fork --mount --net --mount-proc \
  bash -c '
  set -u
  # The pid file lands in a private /run; with no /dev/log, nothing reaches the system log.
  mount -t tmpfs tmpfs "$PID_DIR"
  mount -t tmpfs tmpfs /dev
  mknod -m 666 /dev/null c 1 3
  ip link set lo up
  [ $$ -eq 1 ] || { echo "not process 1"; exit 1; }

  "$@" </dev/null &
  pid=$!
  # Port 2480 (09B0) listening on 127.0.0.1 (0100007F).
  for _ in $(seq 100); do grep -q " 0100007F:09B0 00000000:0000 0A " /proc/net/tcp && break; sleep 0.1; done
  grep -q " 0100007F:09B0 00000000:0000 0A " /proc/net/tcp || { echo "qeld did not start listening"; exit 1; }
  [ -d "/proc/$pid" ] && [ "$(cat "/proc/$pid/comm")" = qeld ] ||
    { echo "the started process is gone: qeld detached"; exit 1; }
  iptables-save | grep -q "^-A PREROUTING -j QEL_Inspect" || { echo "no chains were built"; exit 1; }
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { echo "SIGTERM gave status $status, expected 0"; exit 1; }
  if iptables-save | grep QEL; then echo "chains left after SIGTERM"; exit 1; fi
' unit-start "${command[@]}" || fail "the unit's start command under process 1 (${command[*]})"
echo "unit start: qeld stays the started process under process 1, and SIGTERM removes its chains"
