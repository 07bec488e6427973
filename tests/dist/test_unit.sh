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
echo "unit: verified"
