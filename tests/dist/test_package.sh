# SPDX-License-Identifier: GPL-2.0-or-later
# cpack -G DEB from a tree configured for /usr: control fields, conffiles and the file list;
# then the package installed with dpkg on a fresh machine that runs systemd, and its service as
# shipped and once configured.
source "$(dirname "$0")/lib.sh"
need cpack dpkg-deb dpkg-shlibdeps lintian

build=$DIST_TMP/build
cmake -S "$QELD_SOURCE_DIR" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DQELD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$DIST_TMP/configure.log" 2>&1 ||
  { cat "$DIST_TMP/configure.log" >&2; fail "configure"; }
cmake --build "$build" -j "$(nproc)" >"$DIST_TMP/build.log" 2>&1 ||
  { tail -30 "$DIST_TMP/build.log" >&2; fail "build"; }
(cd "$build" && cpack -G DEB -B "$DIST_TMP/package") >"$DIST_TMP/cpack.log" 2>&1 ||
  { cat "$DIST_TMP/cpack.log" >&2; fail "cpack"; }
debs=("$DIST_TMP"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = qeld ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Version)" ] && [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] ||
  fail "Version, Maintainer and Description must be set"
depends=$(field Depends)
grep -Eq '(^|, )libjson-c[0-9]+( |,|$)' <<<"$depends" || fail "Depends lacks the json-c runtime: $depends"
grep -Eq '(^|, )iptables( |,|$)' <<<"$depends" || fail "Depends lacks iptables: $depends"

expect_same_lines "conffiles" "/etc/default/qeld
/etc/qeld/profiles.json" "$(dpkg-deb -I "$deb" conffiles)"

listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing")
expect_same_lines "package files" "./usr/sbin/qeld
./usr/sbin/qelctl
./usr/bin/qel-check
./usr/share/man/man8/qeld.8.gz
./usr/share/man/man8/qelctl.8.gz
./usr/share/man/man1/qel-check.1.gz
./usr/share/man/man5/qeld-profiles.5.gz
./usr/share/doc/qeld/changelog.gz
./usr/share/doc/qeld/copyright
./usr/share/doc/qeld/examples/profiles.json
./usr/share/doc/qeld/profiles.schema.json
./usr/lib/systemd/system/qeld.service
./etc/default/qeld
./etc/qeld/profiles.json" "$files"
grep -Eq '^-rwxr-xr-x .* \./usr/sbin/qeld$' <<<"$listing" || fail "qeld is not mode 0755"

# The maintainer scripts are those of dist/deb, executable (test_maintainer_scripts runs them).
dpkg-deb -e "$deb" "$DIST_TMP/control"
for script in postinst prerm postrm; do
  cmp -s "$DIST_TMP/control/$script" "$QELD_SOURCE_DIR/dist/deb/$script" || fail "the package's $script"
  [ "$(stat -c %a "$DIST_TMP/control/$script")" = 755 ] || fail "$script is not mode 0755"
done

# Debian's own checks: no error. Warnings are shown, not failed on.
lintian --fail-on error "$deb" >"$DIST_TMP/lintian" 2>&1 || { cat "$DIST_TMP/lintian" >&2; fail "lintian"; }
grep -E '^[EW]: ' "$DIST_TMP/lintian" || true

# The packaged unit runs the packaged program with the packaged defaults.
dpkg-deb -x "$deb" "$DIST_TMP/unpacked"
unit=$DIST_TMP/unpacked/usr/lib/systemd/system/qeld.service
grep -qF "exec /usr/sbin/qeld -S -i " "$unit" || fail "the packaged unit does not run /usr/sbin/qeld"
grep -qxF "ExecReload=/usr/sbin/qelctl reload" "$unit" || fail "the packaged unit's ExecReload"
grep -qxF "EnvironmentFile=-/etc/default/qeld" "$unit" || fail "the packaged unit's EnvironmentFile"
changelog=$DIST_TMP/unpacked/usr/share/doc/qeld/changelog.gz
[ "$(gzip -dc "$changelog" | sed -n '1s/^qeld (\([^)]*\)).*/\1/p')" = "$(field Version)" ] ||
  fail "the changelog's first entry is not version $(field Version)"

# The programs tell the package's version.
for program in usr/sbin/qeld usr/bin/qel-check; do
  said=$("$DIST_TMP/unpacked/$program" --version) || fail "$program --version failed"
  [ "$said" = "$(basename "$program") $(field Version)" ] || fail "$program --version: $said"
done
echo "package: $(basename "$deb"), Depends: $depends"

# ---- On a fresh machine ----
# A copy of this system that qeld was never installed on: an overlay of its root whose changes go
# to a tmpfs, in private mount, pid, cgroup and network namespaces, with systemd as process 1.
# Its cgroups live under one of this test's own, which the cleanup removes.
need unshare nsenter chroot
[ "$(id -u)" -eq 0 ] || skip_or_fail "the fresh machine needs root"
[ -x /lib/systemd/systemd ] || skip_or_fail "the fresh machine needs systemd"
cgroup_root=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/self/mounts)
cgroup=$cgroup_root$(sed -n 's/^0:://p' /proc/self/cgroup)/qeld-dist.$$
[ -n "$cgroup_root" ] && mkdir "$cgroup" 2>/dev/null || skip_or_fail "cannot make a cgroup for the fresh machine"
machine_pid=
init=
machine_cleanup() {
  # Process 1 of the machine takes every process of its namespace along; unshare then ends.
  if [ -n "$init" ]; then kill -KILL "$init" 2>/dev/null || true; fi
  if [ -n "$machine_pid" ]; then
    for _ in $(seq 50); do kill -0 "$machine_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$machine_pid" 2>/dev/null || true  # --kill-child: systemd goes with it
    wait "$machine_pid" 2>/dev/null || true
  fi
  for _ in $(seq 50); do
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ -d "$cgroup" ] || break
    sleep 0.1
  done
  dist_cleanup
}
trap machine_cleanup EXIT

cat >"$DIST_TMP/boot" <<'BOOT'
set -eu
root=$MACHINE/root
mkdir -p "$MACHINE/changes" "$root"
mount -t tmpfs tmpfs "$MACHINE/changes"
mkdir "$MACHINE/changes/upper" "$MACHINE/changes/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$MACHINE/changes/upper,workdir=$MACHINE/changes/work" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs -o ro sysfs "$root/sys"
mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
for dir in run tmp dev; do mount -t tmpfs -o mode=755 tmpfs "$root/$dir"; done
for device in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
  mknod -m 666 "$root/dev/${device%% *}" ${device#* }
done
cp "$DEB" "$root/root/qeld.deb"
exec chroot "$root" /usr/bin/env -i container=qeld-dist /lib/systemd/systemd --system
BOOT
# Moved into the test's cgroup first, so that the namespace's cgroup root is that one.
MACHINE=$DIST_TMP/machine DEB=$deb CGROUP=$cgroup \
  bash -c 'echo $$ >"$CGROUP/cgroup.procs" &&
    exec unshare --mount --pid --fork --cgroup --net --kill-child bash "$0"' \
  "$DIST_TMP/boot" >"$DIST_TMP/machine.log" 2>&1 &
machine_pid=$!

for _ in $(seq 100); do
  init=$(ps -o pid= --ppid "$machine_pid" 2>/dev/null | tr -d ' ') || true
  [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ] && break
  init=
  sleep 0.1
done
[ -n "$init" ] || { cat "$DIST_TMP/machine.log" >&2; fail "the fresh machine's systemd did not start"; }
on_machine() { timeout 60 nsenter -t "$init" -m -u -i -n -p -C -r -w "$@"; }
state=
for _ in $(seq 150); do
  state=$(on_machine systemctl is-system-running 2>/dev/null) || true
  case $state in running | degraded) break ;; esac
  sleep 0.2
done
case $state in running | degraded) ;; *) fail "the fresh machine did not boot: $state" ;; esac
on_machine dpkg-query -W qeld >/dev/null 2>&1 && fail "qeld is installed on the fresh machine already"
on_machine dpkg -i /root/qeld.deb >"$DIST_TMP/dpkg.log" 2>&1 || { cat "$DIST_TMP/dpkg.log" >&2; fail "dpkg -i"; }

# unit_state PROPERTY...: the values of the properties, one line each.
unit_state() { on_machine systemctl show qeld.service "${@/#/--property=}" --value; }
# wait_for_unit STATE: ActiveState reaches STATE within 10 s.
wait_for_unit() {
  for _ in $(seq 100); do
    [ "$(unit_state ActiveState)" = "$1" ] && return 0
    sleep 0.1
  done
  on_machine systemctl status qeld.service --no-pager >&2 || true
  fail "qeld.service did not become $1: $(unit_state ActiveState SubState)"
}
# Installing enables nothing and starts nothing.
[ "$(on_machine systemctl is-enabled qeld.service)" = disabled ] || fail "installing enabled the service"
[ "$(unit_state ActiveState)" = inactive ] || fail "installing started the service"
on_machine qel-check /etc/qeld/profiles.json >/dev/null || fail "qel-check refuses the shipped profile file"

# As shipped: one line, status 6 and a failed unit with no restart scheduled (a restart waiting
# for its time is "activating (auto-restart)", never "failed").
on_machine systemctl start qeld.service || true
wait_for_unit failed
expect_same_lines "the shipped service's state" "6
0
exit-code" "$(unit_state ExecMainStatus NRestarts Result)"
said=
for _ in $(seq 50); do
  said=$(on_machine journalctl --no-pager -o cat _SYSTEMD_UNIT=qeld.service) || true
  [ -n "$said" ] && break
  sleep 0.1
done
[ "$said" = "edit /etc/default/qeld: set the LAN and WAN interfaces" ] ||
  fail "the service as shipped said: [$said]"

# Configured (lo on both sides in the machine's own network), it starts, reloads and stops, and
# the stop removes its chains.
on_machine ip link set lo up
on_machine sed -i 's/^QELD_INTERNAL=$/QELD_INTERNAL=lo/; s/^QELD_EXTERNAL=$/QELD_EXTERNAL=lo/' /etc/default/qeld
on_machine systemctl reset-failed qeld.service
on_machine systemctl start qeld.service || fail "systemctl start, configured"
wait_for_unit active
for _ in $(seq 100); do
  on_machine grep -q " 0100007F:09B0 00000000:0000 0A " /proc/net/tcp && break
  sleep 0.1
done
on_machine grep -q " 0100007F:09B0 00000000:0000 0A " /proc/net/tcp || fail "the started service does not listen"
on_machine iptables-save | grep -q "^-A PREROUTING -j QEL_Inspect" || fail "the started service built no chains"
on_machine systemctl reload qeld.service || fail "systemctl reload (qelctl reload)"
[ "$(unit_state MainPID)" -gt 0 ] && [ "$(unit_state ActiveState)" = active ] || fail "the reload ended the service"
on_machine systemctl stop qeld.service || fail "systemctl stop"
[ "$(unit_state ActiveState)" = inactive ] || fail "the stopped service is $(unit_state ActiveState)"
if on_machine iptables-save | grep QEL >&2; then fail "the stop left chains"; fi
echo "fresh machine: installed, nothing enabled; as shipped: $said; configured: starts, reloads, stops"
