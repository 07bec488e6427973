#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Bytes the portal does not read as part of the request (the headers after a malformed request
# line, a POST body, a second request behind the first) never turn the end of the answer into a
# reset: the client reads the exact answer and then a normal end of stream. What a client sends
# after its answer is drained for at most a second, and at most 64 KiB, before the portal lets
# the connection go.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{ "policy": "deny", "profiles": [] }
EOF
net_add_client stranger 02:f4:00:00:00:01 90

bad_request='HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nThe server does not understand the request.\r\n'
refused='HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access for this network.\r\n'
get='GET / HTTP/1.0\r\nHost: example.test\r\n\r\n'

# what|payload|expected answer: each sent at once, so the unread bytes wait when the answer goes.
exchanges=(
  "lower-case method, headers unread|get /x HTTP/1.0\r\nHost: example.test\r\nUser-Agent: e2e\r\nAccept: */*\r\n\r\n|$bad_request"
  "POST with a 24-byte body|POST /form HTTP/1.0\r\nHost: example.test\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 24\r\n\r\nname=qeld&answer=4242424|$refused"
  "a second request behind the first|${get}GET /second HTTP/1.0\r\nHost: example.test\r\n\r\n|$refused"
)

# what|bytes sent after the answer|every|the longest the portal may take to let go (ms)
lingers=(
  "a trickle after the answer: let go after the second|x|0.05|1700"
  "a flood after the answer: let go after 64 KiB|$(printf 'y%.0s' {1..8192})|0.005|700"
)
results=()

for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  qeld_start_fg -i "$LAN_IF" -e "$WAN_IF" -j "$profiles" $(ticker_args "$mode")

  for entry in "${exchanges[@]}"; do
    IFS='|' read -r what payload expected <<<"$entry"
    for target in "$ROUTER_LAN_IP $PORTAL_PORT" "$SERVER_IP 80"; do
      rm -f "$E2E_TMP/raw.ending"
      # shellcheck disable=SC2086 # host and port
      in_client stranger python3 "$E2E_DIR/rawhttp.py" --ending "$E2E_TMP/raw.ending" --timeout 8 \
        $target "$payload" >"$E2E_TMP/raw.out" || fail "$what: no end of the exchange"
      expect_answer "$expected" "$what (to ${target/ /:}): the exact answer"
      expect_eq "$(cat "$E2E_TMP/raw.ending")" eof "$what (to ${target/ /:}): then a normal end of stream"
    done
  done

  for entry in "${lingers[@]}"; do
    IFS='|' read -r what after every longest <<<"$entry"
    conn_client stranger linger "$ROUTER_LAN_IP" "$PORTAL_PORT" --payload "$get" --after "$after" \
      --every "$every" --seconds 4 --out "$E2E_TMP/linger.json" || fail "$what: the client failed"
    result=$(cat "$E2E_TMP/linger.json")
    json_line_field "$result" 'd["answer"]' | head -c -1 | python3 -c \
      'import sys; sys.stdout.buffer.write(sys.stdin.read().encode("latin-1"))' >"$E2E_TMP/raw.out"
    expect_answer "$refused" "$what: the exact answer"
    expect_eq "$(json_line_field "$result" 'd["ending"]')" eof "$what: its end of stream at once"
    answer_ms=$(json_line_field "$result" 'd["answer_ms"]')
    closed_ms=$(json_line_field "$result" 'd["closed_ms"]')
    [ "$closed_ms" != None ] || fail "$what: the portal held the connection for 4 s ($result)"
    let_go=$((closed_ms - answer_ms))
    ((answer_ms <= 500 && let_go <= longest)) ||
      fail "$what: answered after $answer_ms ms, let go $let_go ms later ($result)"
    ok "$what: answered after $answer_ms ms, let go $let_go ms later, $(json_line_field "$result" 'd["sent_after"]') bytes sent after it"
    results+=("$mode:${what%%:*}:answer=${answer_ms}ms,let_go=${let_go}ms")
  done
  qeld_alive || fail "qeld ended"
  qeld_kill9
done
say "RESULT portal_linger ${results[*]}"
