# SPDX-License-Identifier: GPL-2.0-or-later
# The hand-written man pages pass mandoc's lint without a warning, and groff, which man(1) runs
# on Debian, renders them without a warning and without macro arguments spilled into the text.
source "$(dirname "$0")/lib.sh"
need mandoc groff

pages=("$QELD_SOURCE_DIR"/man/*.[0-9])
[ ${#pages[@]} -eq 4 ] || fail "expected four man pages, found ${#pages[@]}"
for page in "${pages[@]}"; do
  status=0
  mandoc -Tlint -Wwarning "$page" >"$DIST_TMP/lint" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ -s "$DIST_TMP/lint" ]; then
    cat "$DIST_TMP/lint" >&2
    fail "mandoc -Tlint: $page (status $status)"
  fi
  # Each page renders to text with its NAME section (overstrike for bold removed).
  text=$(mandoc -Tascii "$page" | sed 's/.\x08//g')
  grep -q "^NAME" <<<"$text" || fail "$page renders no NAME section"

  # groff -ww warns of what it cannot set, such as a table cell too wide to break.
  status=0
  groff -mandoc -Tutf8 -ww "$page" >"$DIST_TMP/groff" 2>"$DIST_TMP/groff.err" || status=$?
  if [ "$status" -ne 0 ] || [ -s "$DIST_TMP/groff.err" ]; then
    cat "$DIST_TMP/groff.err" >&2
    fail "groff -mandoc: $page (status $status)"
  fi
  text=$(sed 's/.\x08//g' "$DIST_TMP/groff")
  grep -q "^NAME" <<<"$text" || fail "groff renders no NAME section of $page"
  # A flag macro that goes on past its closing punctuation makes flags of the words after it
  # ("-and -with -status"); no option of these programs is two such words in a row.
  if grep -En -- '(^|[[:space:]])-[a-z]{2,}[[:space:]]+-[a-z]{2,}([[:space:]]|$)' <<<"$text" >&2; then
    fail "groff renders words of $page as flags"
  fi
done
echo "man pages: ${#pages[@]} clean under mandoc and groff"
