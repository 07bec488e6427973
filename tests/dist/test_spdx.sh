# SPDX-License-Identifier: GPL-2.0-or-later
# Every source file carries the licence line, and scripts/spdx, which adds it, puts it where it
# belongs, leaves data and files that have it alone, and changes nothing when run again.
source "$(dirname "$0")/lib.sh"

spdx=$QELD_SOURCE_DIR/scripts/spdx
"$spdx" --check "$QELD_SOURCE_DIR" || fail "source files without the licence line (scripts/spdx adds it)"

# A small tree: one file of each kind, data among them, and a file that has the line already.
tree=$DIST_TMP/tree
mkdir -p "$tree"/{src/base,scripts,man,tests/e2e,tests/netinfo/fixtures,fuzz/corpus}
id='SPDX-License-Identifier: GPL-2.0-or-later'
printf 'int x;\n' >"$tree/src/base/a.cc"
printf '#!/usr/bin/env bash\necho hi\n' >"$tree/scripts/run"
chmod 755 "$tree/scripts/run"
printf '.Dd December 1, 2026\n' >"$tree/man/p.8"
printf '# a case\ntrue\n' >"$tree/tests/e2e/test_a.sh"
printf '#!/usr/bin/env python3\n# %s\n"""Doc."""\n' "$id" >"$tree/tests/e2e/client.py"
printf '10.0.0.1 0x1 lan0\n' >"$tree/tests/netinfo/fixtures/arp_table"
printf 'GET / HTTP/1.1\r\n' >"$tree/fuzz/corpus/seed"
printf 'project(x)\n' >"$tree/CMakeLists.txt"

"$spdx" --check "$tree" 2>"$DIST_TMP/missing" && fail "--check passed a tree without the lines"
expect_same_lines "files --check names" "no licence line: CMakeLists.txt
no licence line: man/p.8
no licence line: scripts/run
no licence line: src/base/a.cc
no licence line: tests/e2e/test_a.sh" "$(cat "$DIST_TMP/missing")"

"$spdx" "$tree" >/dev/null
while IFS='|' read -r file text; do
  [ "$(cat "$tree/$file")" = "$(printf "$text")" ] || fail "$file after scripts/spdx: $(cat "$tree/$file")"
done <<EOF2
src/base/a.cc|// $id\nint x;
scripts/run|#!/usr/bin/env bash\n# $id\necho hi
man/p.8|.\\\\\" $id\n.Dd December 1, 2026
tests/e2e/test_a.sh|# $id\n# a case\ntrue
tests/e2e/client.py|#!/usr/bin/env python3\n# $id\n"""Doc."""
tests/netinfo/fixtures/arp_table|10.0.0.1 0x1 lan0
fuzz/corpus/seed|GET / HTTP/1.1\r
CMakeLists.txt|# $id\nproject(x)
EOF2
[ "$(stat -c %a "$tree/scripts/run")" = 755 ] || fail "scripts/spdx changed a script's mode"
"$spdx" --check "$tree" || fail "--check after scripts/spdx"
before=$(cd "$tree" && find . -type f | sort | xargs md5sum)
[ -z "$("$spdx" "$tree")" ] || fail "a second run added lines"
[ "$(cd "$tree" && find . -type f | sort | xargs md5sum)" = "$before" ] || fail "a second run changed files"
echo "licence lines: every source file; scripts/spdx adds them once"
