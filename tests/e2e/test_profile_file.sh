#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The profile file goes bad under a running daemon: empty, half-written, not JSON, over 1 MiB, a
# symlink to /dev/zero, a FIFO, a directory. Each time the daemon answers from the document in
# force (the device with a block admitted, the device without a profile refused), before and after
# a SIGUSR2 rebuild, each answer at once, with one level-3 line per bad file; a good edit then
# applies at the next request. At start such a file ends the daemon with status 1, building nothing.
source "$(dirname "$0")/lib.sh"
e2e_begin
net_create

profiles=$E2E_TMP/profiles.json
good=$E2E_TMP/good.json
write_profiles "$good" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:ee:00:00:00:0a", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:ee:00:00:00:0d" }
  ]
}
EOF
net_add_client laptop 02:ee:00:00:00:0a 50    # Tuesday 10:00 to 13:00
net_add_client stranger 02:ee:00:00:00:0c 51  # no profile

refusals() { grep -cE '^3 3 qeld (Refusing profile file|Unable to open access file) ' "$QELD_LOG"; }
# The grant comes last in a rebuild, from the document in force.
grants_are() { [ "$(grep -cF 'Grant unlimited access to 02:ee:00:00:00:0d.' "$QELD_LOG")" -eq "$1" ]; }

# expect_answer_from_portal CLIENT STATUS WHAT: one request to the portal itself, which decides
# afresh on every request, admitted device or not.
expect_answer_from_portal() {
  local before after ms
  before=$(date +%s%N)
  http_get "$1" "http://$ROUTER_LAN_IP:$PORTAL_PORT/probe" --max-time 3
  after=$(date +%s%N)
  ms=$(((after - before) / 1000000))
  expect_eq "$HTTP_STATUS" "$2" "$3"
  [ "$ms" -lt 1000 ] || fail "$3: the answer took $ms ms"
}

admission_gone() { [ -z "$(device_marks 02:ee:00:00:00:0a)" ]; }

expect_answers() {  # WHEN
  expect_answer_from_portal laptop 302 "$1: the device with a block is admitted"
  expect_answer_from_portal stranger 503 "$1: the device without a profile is refused"
}

put_bad() {  # KIND: puts a file of that kind in place of the profile file
  rm -rf "$profiles"
  case $1 in
    empty) : >"$profiles" ;;
    half-written) head -c 60 "$good" >"$profiles" ;;
    not-json) printf 'policy = deny\n' >"$profiles" ;;
    # Valid JSON: the size alone refuses it.
    over-1MiB) { cat "$good"; head -c 1048576 /dev/zero | tr '\0' ' '; } >"$profiles" ;;
    # The detached daemon has a /dev of its own, without zero: the same device, made here.
    dev-zero) [ -c "$E2E_TMP/zero" ] || mknod -m 666 "$E2E_TMP/zero" c 1 5; ln -s "$E2E_TMP/zero" "$profiles" ;;
    fifo) mkfifo "$profiles" ;;
    directory) mkdir "$profiles" ;;
  esac
}

declare -A reason=(
  [empty]='the file holds no document'
  [half-written]='syntax error at line 4, column 23: unexpected end of data'
  [not-json]='syntax error at line 1, column 1: unexpected character'
  [over-1MiB]='larger than the limit of 1048576 bytes'
  [dev-zero]='not a regular file but a character device'
  [fifo]='not a regular file but a FIFO'
  [directory]='not a regular file but a directory'
)
kinds=(empty half-written not-json over-1MiB dev-zero fifo directory)

# -- at start: refused, status 1, nothing built; a FIFO does not hold the start --
for kind in empty fifo; do
  put_bad "$kind"
  qeld_command fg "" -D -F -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
  out=$(timeout 10 "${QELD_CMD[@]}" </dev/null 2>&1)
  expect_eq "$?" 1 "start with a file that is $kind: status 1"
  expect_eq "$out" "Refusing profile file $profiles: ${reason[$kind]}" "its reason is the only output"
  expect_no_chains "nothing was built"
done

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  rm -rf "$profiles"
  cp "$good" "$profiles"
  qeld_start_detached --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" \
    $(ticker_args "$mode")
  expect_answers "a good file"
  resets=0
  for kind in "${kinds[@]}"; do
    put_bad "$kind"
    expect_answers "$kind"
    qeld_signal USR2
    resets=$((resets + 1))
    wait_until 10 grants_are $((resets + 1)) ||
      fail "$kind: no rebuild with the trusted grant after SIGUSR2"
    # The teardown takes the admission's rule within the hold, whose removal ends the reset.
    wait_until 10 admission_gone || fail "$kind: the admission's rule survived the rebuild"
    wait_until 10 hold_gone || fail "$kind: the rebuild did not end"
    expect_answers "$kind, after SIGUSR2"
    expect_eq "$(refusals)" "$resets" "$kind: one more level-3 line"
    expect_log "^3 3 qeld Refusing profile file $profiles: ${reason[$kind]}\\.\$" "$kind: the line says why"
    qeld_alive || fail "$kind: qeld ended"
  done

  # -- a good edit applies at the next request, without a signal --
  rm -rf "$profiles"
  sed -e 's/02:ee:00:00:00:0a/02:ee:00:00:00:0c/' "$good" >"$profiles"
  expect_answer_from_portal stranger 302 "after a good edit the newly listed device is admitted"
  expect_answer_from_portal laptop 503 "and the device it no longer lists is refused"
  expect_eq "$(refusals)" "$resets" "a good file logs no refusal"
  qeld_kill9
done
