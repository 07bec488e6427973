# SPDX-License-Identifier: GPL-2.0-or-later
# Shared start of the dist checks; source it first. Every check works in one temporary
# directory that the EXIT trap removes, also when the check fails.
set -euo pipefail

: "${QELD_BUILD_DIR:?the build directory (CTest sets it)}"
: "${QELD_SOURCE_DIR:?the source directory (CTest sets it)}"

DIST_TMP=$(mktemp -d /tmp/qeld-dist.XXXXXX)
dist_cleanup() { rm -rf "$DIST_TMP"; }
trap dist_cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# A missing tool skips the check on a developer's machine; under CI it fails it.
skip_or_fail() {
  if [ -n "${CI:-}" ]; then fail "$*"; fi
  echo "SKIP: $*"
  exit 77
}
need() { for tool in "$@"; do command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed"; done; }

# The install prefix of the build and the configuration directory that goes with it.
build_prefix() { sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$QELD_BUILD_DIR/CMakeCache.txt"; }
sysconf_for() { if [ "$1" = /usr ]; then echo /etc; else echo "$1/etc"; fi; }

# Installs the build into a fresh root under DIST_TMP and prints that root.
install_tree() {
  local root=$DIST_TMP/root
  rm -rf "$root"
  DESTDIR=$root cmake --install "$QELD_BUILD_DIR" >"$DIST_TMP/install.log" 2>&1 ||
    { cat "$DIST_TMP/install.log" >&2; fail "cmake --install failed"; }
  echo "$root"
}

# expect_same_lines WHAT EXPECTED ACTUAL: both sorted, compared whole.
expect_same_lines() {
  if ! diff <(sort <<<"$2") <(sort <<<"$3") >"$DIST_TMP/diff"; then
    cat "$DIST_TMP/diff" >&2
    fail "$1 (< expected, > actual)"
  fi
}
