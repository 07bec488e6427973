#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A short soak: a minute of mixed valid, malformed, admitting, refused and broken requests from
# six devices, with a dump every 5 s, a reset every minute and a sweep, against the thread-mode
# daemon: every request answered or cleanly closed, resident memory and descriptors flat. Then
# half a minute of the same under valgrind: nothing definitely lost, no memory error.
# scripts/soak runs the long version.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
soak_setup

soak_run "${SOAK_SECONDS:-55}"
say "RESULT $SOAK_RESULT"
if qeld_sanitized; then
  say "SKIP: a sanitizer build does not run under valgrind; the leak check is the plain build's"
elif command -v valgrind >/dev/null; then
  soak_run "${SOAK_VALGRIND_SECONDS:-25}" valgrind "$E2E_TMP/valgrind"
  expect_valgrind_clean "$E2E_TMP/valgrind"
  say "RESULT $SOAK_RESULT"
  say "RESULT valgrind $VALGRIND_SUMMARY"
elif [ -n "${CI:-}" ]; then
  fail "valgrind is not installed"
else
  say "SKIP: valgrind is not installed; the leak check did not run"
fi
