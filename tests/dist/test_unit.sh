# SPDX-License-Identifier: GPL-2.0-or-later
# systemd-analyze verify accepts the installed unit, man pages of Documentation= included.
source "$(dirname "$0")/lib.sh"
need systemd-analyze man

prefix=$(build_prefix)
root=$(install_tree)
installed=$root$prefix/lib/systemd/system/qeld.service
grep -qxF "ExecReload=$prefix/sbin/qelctl reload" "$installed" || fail "ExecReload does not run $prefix/sbin/qelctl"

# verify insists that every Exec program exists, so a copy of the unit names the programs of
# the install tree instead of their places under the prefix.
mkdir "$DIST_TMP/unit"
unit=$DIST_TMP/unit/qeld.service
sed "s|=$prefix/sbin/|=$root$prefix/sbin/|" "$installed" >"$unit"
# qelctl is built apart from this tree; until it is installed, an executable stand-in takes its
# place, and the check says so.
if [ ! -x "$root$prefix/sbin/qelctl" ]; then
  printf '#!/bin/sh\nexit 0\n' >"$root$prefix/sbin/qelctl"
  chmod 755 "$root$prefix/sbin/qelctl"
  echo "note: no qelctl in the install tree; ExecReload verified against a stand-in"
fi
status=0
MANPATH=$root$prefix/share/man systemd-analyze verify "$unit" >"$DIST_TMP/verify" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$DIST_TMP/verify" ]; then
  cat "$DIST_TMP/verify" >&2
  fail "systemd-analyze verify (status $status)"
fi

# Until the defaults file names both interfaces, the start prints one line and ends with the
# status that systemd never restarts (an empty value is as unset: systemd gives it so), and
# qeld does not run.
etc=$(sysconf_for "$prefix")
expected="edit $etc/default/qeld: set the LAN and WAN interfaces"
grep -qx 'Restart=on-failure' "$installed" && grep -qx 'RestartPreventExitStatus=6' "$installed" ||
  fail "the unit restarts a start that is not configured"
script=$(sed -n "s/^ExecStart=\/bin\/sh -c '\(.*\)'\$/\1/p" "$installed" | sed 's/\$\$/$/g')
[ -n "$script" ] || fail "ExecStart is not a /bin/sh -c script"
stand_in=$DIST_TMP/qeld
printf '#!/bin/sh\ntouch "%s.ran"\n' "$stand_in" >"$stand_in"
chmod 755 "$stand_in"
script=${script//"$prefix/sbin/qeld"/"$stand_in"}
while IFS='|' read -r internal external; do
  status=0
  env -u QELD_INTERNAL -u QELD_EXTERNAL $internal $external QELD_PROFILES=/dev/null \
    /bin/sh -c "$script" >"$DIST_TMP/out" 2>"$DIST_TMP/err" || status=$?
  what="with [$internal $external]"
  [ "$status" -eq 6 ] || fail "$what: status $status, expected 6"
  [ "$(cat "$DIST_TMP/err")" = "$expected" ] || fail "$what: printed $(cat "$DIST_TMP/err")"
  [ ! -s "$DIST_TMP/out" ] && [ ! -e "$stand_in.ran" ] || fail "$what: qeld ran, or the start printed on stdout"
done <<'EOF'
QELD_INTERNAL=|QELD_EXTERNAL=
QELD_INTERNAL=lan0|QELD_EXTERNAL=
QELD_INTERNAL=|QELD_EXTERNAL=wan0
|
QELD_INTERNAL=lan0|
EOF
env QELD_INTERNAL=lan0 QELD_EXTERNAL=wan0 /bin/sh -c "$script" || fail "the start with both interfaces set failed"
[ -e "$stand_in.ran" ] || fail "the start with both interfaces set did not run qeld"
echo "unit: verified; not configured, it refuses to start with: $expected"
