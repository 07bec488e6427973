# systemd starts a service as a child of process 1, and qeld does not detach under process 1:
# run as it stands, a Type=forking unit would wait for it in vain, and SIGTERM would find no
# handler. The unit's ExecStart puts a shell in between. Both starts run here under a process 1
# of a private pid namespace, with a profile file that does not exist, so the daemon ends with
# its fatal error right after it has (or has not) detached, before it touches any firewall.
source "$(dirname "$0")/lib.sh"
need unshare mknod

[ "$(id -u)" -eq 0 ] || skip_or_fail "needs root for namespaces"
unshare --pid --fork --mount --net true 2>/dev/null || skip_or_fail "cannot make namespaces"

unit=$QELD_BUILD_DIR/dist/qeld.service
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\([^']*\)' .*/\1/p" "$unit" | sed 's/\$\$/$/g')
[ -n "$script" ] || fail "no /bin/sh -c start command in $unit"

QELD=$QELD_BUILD_DIR/qeld SCRIPT=$script PID_DIR=$(readlink -f /var/run) \
  timeout 30 unshare --pid --fork --mount --net --mount-proc bash -c '
  set -u
  # The pid file lands in a private /var/run; with no /dev/log, nothing reaches the system log.
  mount -t tmpfs tmpfs "$PID_DIR"
  mount -t tmpfs tmpfs /dev
  mknod -m 666 /dev/null c 1 3
  [ $$ -eq 1 ] || { echo "not process 1"; exit 1; }

  status=0
  "$QELD" -i lo -e lo -j /nonexistent/profiles.json || status=$?
  [ "$status" -eq 1 ] || { echo "started directly: status $status, expected 1 (no detaching)"; exit 1; }
  rm -f "$PID_DIR/qel.pid"

  status=0
  /bin/sh -c "$SCRIPT" "$QELD" -i lo -e lo -j /nonexistent/profiles.json || status=$?
  [ "$status" -eq 0 ] || { echo "through the unit'"'"'s shell: status $status, expected 0"; exit 1; }
  for _ in $(seq 50); do [ -s "$PID_DIR/qel.pid" ] && break; sleep 0.1; done
  [ -s "$PID_DIR/qel.pid" ] || { echo "the detached daemon wrote no pid file"; exit 1; }
' || fail "the unit's start command does not let qeld detach under process 1"
echo "unit start: qeld detaches through the unit's shell"
