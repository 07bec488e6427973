# SPDX-License-Identifier: GPL-2.0-or-later
# cmake --install puts every file where the unit, the defaults file and the man pages say.
source "$(dirname "$0")/lib.sh"

prefix=$(build_prefix)
etc=$(sysconf_for "$prefix")
root=$(install_tree)

expected="$prefix/sbin/qeld
$prefix/sbin/qelctl
$prefix/bin/qel-check
$prefix/share/man/man8/qeld.8.gz
$prefix/share/man/man8/qelctl.8.gz
$prefix/share/man/man1/qel-check.1.gz
$prefix/share/man/man5/qeld-profiles.5.gz
$prefix/share/doc/qeld/changelog.gz
$prefix/share/doc/qeld/copyright
$prefix/share/doc/qeld/examples/profiles.json
$prefix/share/doc/qeld/profiles.schema.json
$prefix/lib/systemd/system/qeld.service
$etc/default/qeld
$etc/qeld/profiles.json"
expect_same_lines "installed files" "$expected" "$(cd "$root" && find . -type f | sed 's/^\.//')"

for program in "$prefix/sbin/qeld" "$prefix/sbin/qelctl" "$prefix/bin/qel-check"; do
  [ -x "$root$program" ] || fail "$program is not executable"
done
cmp -s "$QELD_SOURCE_DIR/examples/profiles.json" "$root$prefix/share/doc/qeld/examples/profiles.json" ||
  fail "the installed example is not examples/profiles.json"
cmp -s "$QELD_SOURCE_DIR/dist/profiles.json" "$root$etc/qeld/profiles.json" ||
  fail "the installed profile file is not dist/profiles.json"
# Compressed as Debian wants it: gzip -9n keeps neither the name nor a time stamp.
for page in man8/qeld.8 man8/qelctl.8 man1/qel-check.1 man5/qeld-profiles.5; do
  gz=$root$prefix/share/man/$page.gz
  gzip -dc "$gz" | cmp -s - "$QELD_SOURCE_DIR/man/${page#*/}" || fail "$page.gz is not the page"
  [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = 0000000000 ] || fail "$page.gz keeps a name or a time stamp"
done

# The unit and the defaults file name the paths of this install, not the source tree's.
unit=$root$prefix/lib/systemd/system/qeld.service
grep -qF "exec $prefix/sbin/qeld -S -i " "$unit" || fail "ExecStart does not run $prefix/sbin/qeld -S"
grep -qF "echo \"edit $etc/default/qeld: set the LAN and WAN interfaces\"" "$unit" ||
  fail "ExecStart does not name $etc/default/qeld"
grep -qxF "ExecReload=$prefix/sbin/qelctl reload" "$unit" || fail "ExecReload does not run $prefix/sbin/qelctl"
grep -qxF "EnvironmentFile=-$etc/default/qeld" "$unit" || fail "EnvironmentFile is not $etc/default/qeld"
grep -qxF "Environment=QELD_PROFILES=$etc/qeld/profiles.json" "$unit" || fail "unit's profile path"
grep -qxF "QELD_PROFILES=$etc/qeld/profiles.json" "$root$etc/default/qeld" ||
  fail "the defaults file names another profile file"
grep -qF "$prefix/share/doc/qeld/examples/profiles.json" "$root$etc/default/qeld" ||
  fail "the defaults file does not point at the example"
if grep -n '@[A-Z_]*@' "$unit" "$root$etc/default/qeld"; then fail "a placeholder was left"; fi
# As shipped the interfaces are unset: the service does not start until they are set.
grep -qx 'QELD_INTERNAL=' "$root$etc/default/qeld" && grep -qx 'QELD_EXTERNAL=' "$root$etc/default/qeld" ||
  fail "the defaults file sets an interface"

# The installed programs run: the checker passes the installed profile file, which admits every
# device and names none, and the example.
out=$("$root$prefix/bin/qel-check" "$root$etc/qeld/profiles.json") || fail "qel-check refused the profile file: $out"
[ "$out" = 'policy "allow": devices without a profile are admitted without limit' ] ||
  fail "qel-check printed for the profile file: $out"
example=$root$prefix/share/doc/qeld/examples/profiles.json
out=$("$root$prefix/bin/qel-check" "$example") || fail "qel-check refused the example: $out"
grep -qF 'policy "deny"' <<<"$out" || fail "qel-check printed for the example: $out"
status=0
"$root$prefix/sbin/qeld" -h 2>"$DIST_TMP/usage" || status=$?
[ "$status" -eq 0 ] && grep -q 'Usage:' "$DIST_TMP/usage" || fail "qeld -h gave status $status"
version=$("$root$prefix/sbin/qelctl" --version) || fail "qelctl --version failed"
grep -Eqx 'qelctl [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" || fail "qelctl --version printed: $version"
echo "install tree under $prefix and $etc: ok"
