# systemd-analyze verify accepts the installed unit, man pages of Documentation= included.
source "$(dirname "$0")/lib.sh"
need systemd-analyze man

prefix=$(build_prefix)
root=$(install_tree)
unit=$root$prefix/lib/systemd/system/qeld.service
status=0
MANPATH=$root$prefix/share/man systemd-analyze verify "$unit" >"$DIST_TMP/verify" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$DIST_TMP/verify" ]; then
  cat "$DIST_TMP/verify" >&2
  fail "systemd-analyze verify (status $status)"
fi
echo "unit: verified"
