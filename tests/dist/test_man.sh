# The hand-written man pages pass mandoc's lint without a warning.
source "$(dirname "$0")/lib.sh"
need mandoc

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
done
echo "man pages: ${#pages[@]} clean"
