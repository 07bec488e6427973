# cpack -G DEB from a tree configured for /usr: control fields, conffiles and the file list.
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
grep -qF "ExecStart=/usr/sbin/qeld -S -i " "$unit" || fail "the packaged unit does not run /usr/sbin/qeld"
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
