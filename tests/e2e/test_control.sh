#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The control socket of a detached daemon, driven by qelctl, dual stack, on a Tuesday from
# 10:28:50 over the 10:30 sweep: status shows each device once with its ways and when its access
# changes, and its JSON holds the fields qelctl(8) documents; allow lets a device without a
# profile out at once, and its end takes it back within seconds of its minute, before the sweep;
# a trusted device's pause of a minute ends at its minute with its rules back; block closes an
# admitted device in both families and the portal refuses it; unblock gives a trusted device its
# rules back and revoke takes an admission away, both at once and in both families; reload
# changes the trusted rules only and keeps every admission, and a broken file changes nothing; a
# peer that is not root, a peer beyond the cap of 8 connections and garbage on the socket are
# told why and leave the daemon serving; qel-check --running tells the
# daemon's state apart from what the file alone gives; a clean exit removes the socket and a
# start after kill -9 replaces the one left behind.
source "$(dirname "$0")/lib.sh"
e2e_begin
for tool in ip6tables ip6tables-save setpriv; do
  command -v "$tool" >/dev/null || e2e_cannot_run "$tool is not installed"
done
QELCTL=${QELCTL:-$QELD_SOURCE_DIR/build/qelctl}
QEL_CHECK=${QEL_CHECK:-$QELD_SOURCE_DIR/build/qel-check}
[ -x "$QELCTL" ] || fail "no qelctl binary at $QELCTL"
[ -x "$QEL_CHECK" ] || fail "no qel-check binary at $QEL_CHECK"
net_create

profiles=$E2E_TMP/profiles.json
write_profiles "$profiles" <<'EOF'
{
  "policy": "deny",
  "profiles": [
    { "id": "02:dc:00:00:00:0a laptop", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:dc:00:00:00:0b", "tb": [[], [], [[20, 6]], [], [], [], []] },
    { "id": "02:dc:00:00:00:0d tablet" }
  ]
}
EOF
# The same with the tablet no longer trusted and the printer trusted instead.
edited=$E2E_TMP/edited.json
sed 's/02:dc:00:00:00:0d tablet/02:dc:00:00:00:0e printer/' "$profiles" | write_profiles "$edited"
grep -q printer "$edited" || fail "no edited fixture"

net_add_client laptop 02:dc:00:00:00:0a 10    # Tuesday 10:00 to 13:00
net_add_client phone 02:dc:00:00:00:0b 11     # Tuesday 10:00 to 13:00
net_add_client stranger 02:dc:00:00:00:0c 12  # no profile
net_add_client tablet 02:dc:00:00:00:0d 13    # trusted, until the reload
net_add_client printer 02:dc:00:00:00:0e 14   # no profile, trusted after the reload
net_add_client guest 02:dc:00:00:00:0f 15     # no profile
net_add_ipv6

SOCK=$E2E_TMP/run/qeld.sock  # the daemon's /run/qeld.sock
LAPTOP=02:dc:00:00:00:0a PHONE=02:dc:00:00:00:0b STRANGER=02:dc:00:00:00:0c
TABLET=02:dc:00:00:00:0d PRINTER=02:dc:00:00:00:0e GUEST=02:dc:00:00:00:0f
NOT_NOW='HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access at this time.\r\n'
epoch() { date -u -d "2026-12-15 $1" +%s; }

# ctl ARGS...: qelctl on the case's socket, in the daemon's time zone; sets CTL_OUT, CTL_ERR
# and CTL_RC.
ctl() {
  CTL_OUT=$(TZ=UTC timeout 20 "$QELCTL" -s "$SOCK" "$@" 2>"$E2E_TMP/ctl.err")
  CTL_RC=$?
  CTL_ERR=$(cat "$E2E_TMP/ctl.err")
}
ctl_ok() {  # ARGS...: as ctl, failing the case unless it succeeds
  ctl "$@"
  [ "$CTL_RC" -eq 0 ] || fail "qelctl $*: status $CTL_RC: $CTL_ERR"
}
# status_json: the daemon's status object into $E2E_TMP/status.json; STATUS_NOW its clock.
status_json() {
  ctl_ok status --json
  printf '%s\n' "$CTL_OUT" >"$E2E_TMP/status.json"
  STATUS_NOW=$(json_of 's["now"]')
}
json_of() {  # PYTHON_EXPRESSION over the last status object `s`
  python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' \
    "$E2E_TMP/status.json" "$1"
}
# admitted_of MAC: the device's entry in the last status object as
# "ways|label|ip|expires|seconds_left", the ways joined by "+"; nothing when it is not admitted.
admitted_of() {
  json_of "'\n'.join('|'.join(['+'.join(d['admitted'])] + [str(d[k]) for k in ('label', 'ip', \
'expires', 'seconds_left')]) for d in s['devices'] if d['mac'] == '$1' and d['admitted'])"
}
access_of() {  # MAC: "access|until|from" of the device in the last status object
  json_of "'|'.join(str(d[k]) for d in s['devices'] if d['mac'] == '$1' for k in ('access', 'until', 'from'))"
}
marks_of() { printf '%s/%s' "$(device_marks "$1" | tr '\n' ' ')" "$(device_marks6 "$1" | tr '\n' ' ')"; }  # MAC
tcp6() { netprobe "$1" tcp "$SERVER_IP6" 80 | cut -d' ' -f1; }  # CLIENT
raw_get() { raw_exchange "$1" 'GET / HTTP/1.0\r\nHost: example.test\r\n\r\n'; }  # CLIENT

qeld_start_detached --at "2026-12-15 10:28:50" -v 7 -t -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
expect_no_log 'IPv6 is not controlled' "IPv6 is controlled"
expect_log '^3 6 qeld Control socket /run/qeld\.sock$' "the control socket is logged"
expect_eq "$(stat -c '%F %a %U' "$SOCK")" "socket 600 root" "the socket is root's alone"

# -- allow: a device without a profile is let out at once, until the sweep after its end --
sweep=$(epoch 10:30:00)
http_get stranger "http://$SERVER_IP/"
expect_eq "$HTTP_STATUS" 503 "a device without a profile is refused before the allow"
ctl_ok allow 02-DC-00-00-00-0C 1
expect_eq "$CTL_OUT" "allowed $STRANGER for 1m, until 10:29" "allow answers with the end of the admission"
status_json
entry=$(admitted_of "$STRANGER")
IFS='|' read -r how label ip expires left <<<"$entry"
[ "$how|$label|$ip" = "manual|None|None" ] || fail "the allowed device's entry: [$entry]"
[ "$expires" -lt "$sweep" ] || fail "the set-up was too slow: the admission ends at $expires, after the sweep"
manual_end=$expires
[ "$left" -eq $((expires - STATUS_NOW)) ] && [ "$left" -gt 50 ] && [ "$left" -le 60 ] ||
  fail "seconds_left $left for an admission of 1 minute that ends at $expires (now $STATUS_NOW)"
ok "status: a manual admission with about a minute left ($left s)"
expect_eq "$(marks_of "$STRANGER")" "0x0 /0x0 " "its mark rules in both families"
if [ "$QELD_BACKEND" = nft ]; then
  # The kernel ends the element with the manual admission, should the daemon not be there to.
  timeout=$(device_timeout "$STRANGER")
  [ -n "$timeout" ] && [ "$timeout" != none ] && ((timeout <= left && timeout >= left - 3)) ||
    fail "its element's timeout is [$timeout] s, the admission's $left s"
  ok "its element times out with the admission ($timeout s)"
fi
http_get stranger "http://$SERVER_IP/allowed"
expect_eq "$HTTP_STATUS $HTTP_BODY" "200 WAN server page: port=80 path=/allowed peer=$ROUTER_WAN_IP" \
  "the allowed device reaches the WAN server at once"
expect_eq "$(tcp6 stranger)" open "and over IPv6"
# A trusted device paused for a minute gets its rule back at the same sweep.
expect_eq "$(marks_of "$TABLET")" "0x0 /0x0 " "the trusted device's rules are in place"
ctl_ok block "$TABLET" 1
expect_eq "$CTL_OUT" "blocked $TABLET for 1m, until 10:29; this ends its admission (trusted)" \
  "block answers with the end of the pause and the admission it ended"
expect_eq "$(marks_of "$TABLET")" "/" "the paused trusted device's rules are gone"
http_get tablet "http://$SERVER_IP:8080/"
expect_eq "$HTTP_RC" 7 "the paused trusted device is closed"
ctl_ok allow "$GUEST" 60
expect_match "$CTL_OUT" "^allowed $GUEST for 1h 0m, until 11:(28|29|30)\$" "a second device is allowed for an hour"

# -- status: what the portal admitted, with its expiry --
for device in laptop phone; do
  http_get "$device" "http://$SERVER_IP/"
  expect_eq "$HTTP_STATUS" 302 "$device: admitted at the portal"
done
status_json
thirteen=$(epoch 13:00:00)
expect_eq "$(admitted_of "$LAPTOP")" \
  "time_block|laptop|${CLIENT_IP[laptop]}|$thirteen|$((thirteen - STATUS_NOW))" \
  "status --json: its ways, label, ip, expires and seconds_left"
expect_eq "$(access_of "$LAPTOP")" "admitted|$thirteen|None" "status --json: admitted until 13:00"
expect_eq "$(access_of "$TABLET")" "paused|None|$(json_of "[p['until'] for p in s['paused'] if p['mac'] == '$TABLET'][0]")" \
  "status --json: the paused trusted device has access again from the end of its pause"
# Every member of the status object is one qelctl(8) documents, and every documented one is there.
python3 "$E2E_DIR/status_fields.py" "$QELD_SOURCE_DIR/man/qelctl.8" "$E2E_TMP/status.json" ||
  fail "status --json and qelctl(8) disagree"
ok "status --json: every member as qelctl(8) documents it, null for what is missing"
expect_eq "$(admitted_of "$TABLET")" "" "status --json: the paused trusted device is not admitted"
expect_eq "$(json_of 's["trusted"]')" "['$TABLET']" "status --json: the trusted MACs"
expect_eq "$(json_of 's["firewall"]["backend"]')" "$QELD_BACKEND" "status --json: the firewall backend in force"
ctl_ok status
say "$CTL_OUT"
expect_match "$CTL_OUT" '^policy +deny: devices without a profile are refused$' "status: the policy as the file spells it"
expect_match "$CTL_OUT" '^devices +[0-9]+, 4 admitted$' "status: the count of admitted devices"
expect_match "$CTL_OUT" '^  MAC +IP +HOW +ACCESS +PROFILE$' "status: the table's head"
expect_match "$CTL_OUT" "^  $LAPTOP +10\.200\.0\.10 +time block +until 13:00 +laptop\$" \
  "status: the portal's admission with its end"
expect_match "$CTL_OUT" "^  $STRANGER +- +manual +until 10:29 +-\$" "status: the manual admission"
expect_match "$CTL_OUT" "^  $TABLET +- +paused +from 10:29 +tablet\$" "status: the paused trusted device, once"
expect_eq "$(grep -c "$TABLET" <<<"$CTL_OUT")" 3 "status: the tablet in the table, the trusted and the paused list only"
expect_match "$CTL_OUT" "^paused +$TABLET until 10:29, 1m left\$" "status: the paused trusted device"
expect_match "$CTL_OUT" "^firewall +IPv4 in place\$" "status: the IPv4 layer"
expect_match "$CTL_OUT" "^ +IPv6 in place\$" "status: the IPv6 layer"
expect_match "$CTL_OUT" "^profile file +$profiles\$" "status: the profile file"
cp "$E2E_TMP/status.json" "$E2E_TMP/status-before.json"

# -- block: an admitted device is closed at once, in both families, and the portal refuses it --
wait_until 2 eval '[ -n "$(device_marks6 "$PHONE")" ]' || fail "no IPv6 rule for the phone"
http_get phone "http://$SERVER_IP:8080/before"
expect_eq "$HTTP_STATUS" 200 "the phone's traffic passes before the block"
ctl_ok block "$PHONE" 5
expect_match "$CTL_OUT" "^blocked $PHONE for 5m, until 10:3[34]; this ends its admission \(time block\)\$" \
  "block answers with the end of the pause"
expect_eq "$(marks_of "$PHONE")" "/" "its mark rules are gone in both families"
http_get phone "http://$SERVER_IP:8080/after"
expect_eq "$HTTP_RC" 7 "its other TCP traffic is rejected at once"
expect_eq "$(tcp6 phone)" refused "and its IPv6"
raw_get phone
expect_answer "$NOT_NOW" "its web request meets the portal, which refuses it: 503"
expect_log "Peer $PHONE, IP: ${CLIENT_IP[phone]} paused" "the refusal of a paused device is logged"
expect_eq "$(marks_of "$PHONE")" "/" "the refusal added no rule"
status_json
expect_eq "$(admitted_of "$PHONE")" "" "status: the paused device is no longer admitted"
until=$(json_of "[p['until'] for p in s['paused'] if p['mac'] == '$PHONE'][0]")
expect_eq "$(access_of "$PHONE")" "paused|None|$until" "status --json: its block covers the end of the pause: access from then"
expect_eq "$((until - STATUS_NOW > 290 && until - STATUS_NOW <= 300))" 1 "status --json: its pause ends in 5 minutes"
ctl_ok status
expect_match "$CTL_OUT" "^paused +$PHONE until 10:3[34], 5m left\$" "status: the pause"

# -- a peer that is not root: closed without an answer, one warning --
chmod o+x "$E2E_TMP" "$E2E_TMP/run"  # for this check only: the path and the socket open to all
chmod o+rw "$SOCK"
nobody=(setpriv --reuid 65534 --regid 65534 --clear-groups)
# An interpreter that user may run: root's own may live where only root reaches.
nobody_python=
for candidate in "$(python3 -c 'import sys; print(sys.executable)')" /usr/bin/python3; do
  "${nobody[@]}" "$candidate" -c '' 2>/dev/null && { nobody_python=$candidate; break; }
done
[ -n "$nobody_python" ] || e2e_cannot_run "no Python that user 65534 may run"
got=$("${nobody[@]}" "$nobody_python" "$E2E_DIR/ctlclient.py" "$SOCK" line 'status\n' 2>&1)
tool_out=$("${nobody[@]}" env TZ=UTC "$QELCTL" -s "$SOCK" status 2>&1 >/dev/null)
tool_rc=$?
chmod o-rw "$SOCK"
chmod o-x "$E2E_TMP/run" "$E2E_TMP"
expect_eq "$got" 'answer: {"ok":false,"error":"the daemon answers root only"}' \
  "a peer that is not root is told why, and nothing else"
expect_eq "$tool_rc: $tool_out" "1: qelctl: the daemon answers root only" "qelctl run by that user says so"

# -- the cap: with 8 control connections open, a ninth is told so --
python3 - "$SOCK" 8 <<'PY' &
import socket, sys, time
held = []
for _ in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sys.argv[1])
    held.append(s)
time.sleep(3)  # the daemon closes them at its deadline (5 s) at the latest
PY
holder=$!
sleep 1
ctl status
wait "$holder"
expect_eq "$CTL_RC: $CTL_ERR" \
  "1: qelctl: the daemon is serving 8 control connections already, as many as it takes at once: try again shortly" \
  "qelctl beyond the cap says so, not that the daemon answers root only"
expect_log 'Too many control connections \(8 open\): closing a new one$' "the daemon logs the refusal"
refusals=$(grep -cE '^3 4 qeld Control request refused: peer uid 65534, pid [0-9]+ is not root$' "$QELD_LOG")
expect_eq "$refusals" 2 "each refusal is logged once, at level 4"

# -- garbage on the socket: error answers, or a close for a flood; the daemon serves on --
too_long='answer: {"ok":false,"error":"request too long"}'
before=$(fw_save; fw6_save)
while IFS='|' read -r kind arg expected; do
  got=$(timeout 20 python3 "$E2E_DIR/ctlclient.py" "$SOCK" "$kind" "$arg" 2>&1)
  if [ "$expected" = flood ]; then
    [ "$got" = closed ] || [ "$got" = "$too_long" ] || fail "$kind $arg: [$got]"
    ok "$kind $arg: [$got]"
  else
    expect_eq "$got" "answer: {\"ok\":false,\"error\":\"$expected\"}" "$kind [$arg]"
  fi
done <<'EOF'
zeros|102400|flood
endless||flood
line|status|request without line end
line|allow 02:dc:00:00:00:0f;reboot 5\n|not a MAC address: '02:dc:00:00:00:0f;reboot'
line|block $(reboot)`id`&>x 5\n|not a MAC address: '$(reboot)`id`&>x'
line|allow 02:dc:00:00:00:0f 0\n|minutes must be 1 to 1440: '0'
line|allow 02:dc:00:00:00:0f 1441\n|minutes must be 1 to 1440: '1441'
line|block 02:dc:00:00:00:0f 99999999999999999999\n|minutes must be 1 to 1440: '99999999999999999999'
line|block 02:dc:00:00:00:0f -5\n|minutes must be 1 to 1440: '-5'
line|allow  02:dc:00:00:00:0f 5\n|allow takes a MAC address and minutes
line|shutdown now\n|unknown request 'shutdown'
line|status\x00\n|unknown request 'status?'
EOF
expect_eq "$(fw_save; fw6_save)" "$before" "no bad request changed the firewall"
qeld_alive || fail "qeld died"
ctl_ok status
expect_match "$CTL_OUT" '^devices +[0-9]+, [34] admitted$' "a status afterwards is answered as before"
raw_get printer
expect_answer 'HTTP/1.0 503 Service Unavailable\r\nContent-Type: text/html\r\nConnection: close\r\n\r\nYou do not have internet access for this network.\r\n' \
  "the portal still answers"

# -- the manual admission ends at its minute, not at the sweep; so does the trusted device's pause --
status_json
arrived=$STATUS_NOW
gone() { [ "$(marks_of "$STRANGER")" = / ]; }
wait_until $((manual_end - STATUS_NOW + 8)) gone || fail "the manual admission was not removed"
status_json
[ "$STATUS_NOW" -lt "$sweep" ] || fail "removed at $STATUS_NOW, not before the sweep at $sweep"
if [ "$arrived" -lt "$manual_end" ]; then
  [ "$STATUS_NOW" -ge "$manual_end" ] && [ "$STATUS_NOW" -le $((manual_end + 3)) ] ||
    fail "removed by $STATUS_NOW, its end at $manual_end"
  ok "the manual admission of a minute went $((STATUS_NOW - manual_end)) s after its end, before the sweep"
else
  ok "the manual admission went before the sweep (the checks above took until past its end)"
fi
expect_log "remove peer $STRANGER, time has expired Tue Dec 15 10:29:[0-9]{2} 2026\$" "its removal is logged"
expect_eq "$(admitted_of "$STRANGER")" "" "status: the ended admission is gone"
http_get stranger "http://$SERVER_IP:8080/"
expect_eq "$HTTP_RC" 7 "the device is closed again"
expect_eq "$(marks_of "$PHONE")" "/" "the paused device stays closed"
wait_until 5 log_has "Pause of $TABLET is over" || fail "the trusted device's pause did not end at its minute"
expect_log "Pause of $TABLET is over\$" "the trusted device's pause ended at its minute, before the sweep"
expect_eq "$(marks_of "$TABLET")" "0x0 /0x0 " "and gave it its rules back"
status_json
expect_eq "$(admitted_of "$TABLET")" "trusted|tablet|None|None|None" "status --json: the trusted device, as its rules say"
ctl_ok status
expect_match "$CTL_OUT" "^  $TABLET +- +trusted +unlimited +tablet\$" "status: the trusted device"
expect_match "$CTL_OUT" "^paused +$PHONE until 10:3[34], [45]m left\$" "status: one pause left"

# -- qel-check --running: the daemon's answer at its clock, told against the file alone --
running_check() {  # MAC [FILE]: qel-check's lines into RUNNING, its status into RUNNING_RC
  RUNNING=$(TZ=UTC timeout 20 "$QEL_CHECK" ${2:+"$2"} --running --mac "$1" -s "$SOCK" 2>&1)
  RUNNING_RC=$?
}
moment="on Tue 10:(29|3[0-9]):[0-9]{2} \(the daemon's clock\)"
at_time='[0-9]{2}:[0-9]{2}(:[0-9]{2})?'
running_check "$GUEST"
say "$RUNNING"
expect_eq "$RUNNING_RC" 0 "qel-check --running: status 0"
expect_match "$RUNNING" "^$GUEST $moment: admitted until 11:2[89](:[0-9]{2})? \(manual\)\$" \
  "qel-check --running: the manual admission, from the daemon's own profile file"
expect_match "$RUNNING" "^  the file alone gives: refused: 503 \"You do not have internet access for this network\.\", but the daemon has a manual admission until 11:2[89]" \
  "qel-check --running: the file alone refuses it"
running_check "$PHONE" "$profiles"
expect_match "$RUNNING" "^$PHONE $moment: paused until 10:3[34](:[0-9]{2})?: the portal answers 503 \"You do not have internet access at this time\.\"\$" \
  "qel-check --running: the pause"
expect_match "$RUNNING" "^  the file alone gives: admitted for [0-9]+ seconds, until 13:00, but the daemon has paused it until $at_time\$" \
  "qel-check --running: the file alone admits it"
running_check "$LAPTOP"
expect_match "$RUNNING" "^$LAPTOP $moment: admitted until 13:00 \(time block\)
  the file alone gives the same: admitted for [0-9]+ seconds, until 13:00\$" \
  "qel-check --running: a portal admission as the file gives it"
expect_eq "$(wc -l <<<"$RUNNING")" 2 "and nothing more"

# -- unblock and revoke: at once, in both families, the device's next request as they say --
ctl_ok unblock "$PHONE"
expect_eq "$CTL_OUT" "unblocked $PHONE: its next web request meets the portal" "unblock of a time-block device"
http_get phone "http://$SERVER_IP/again"
expect_eq "$HTTP_STATUS" 302 "its next request is admitted at the portal again"
wait_until 2 eval '[ "$(marks_of "$PHONE")" = "0x0 /0x0 " ]' || fail "the phone's rules: $(marks_of "$PHONE")"
ok "its rules in both families"
ctl_ok revoke "$PHONE"
expect_match "$CTL_OUT" "^revoked $PHONE: its time block admission until 13:00 ended; its next web request meets the portal\$" \
  "revoke names what it ended"
expect_eq "$(marks_of "$PHONE")" "/" "revoke: its rules are gone in both families"
expect_eq "$(tcp6 phone)" refused "revoke: its IPv6 is refused at once"
http_get phone "http://$SERVER_IP:8080/"
expect_eq "$HTTP_RC" 7 "revoke: its other TCP traffic is rejected at once"
http_get phone "http://$SERVER_IP/back"
expect_eq "$HTTP_STATUS" 302 "revoke: it meets the portal, which admits it for its block"
ctl_ok block "$TABLET" 30
expect_eq "$(marks_of "$TABLET")" "/" "the trusted device paused again"
ctl_ok unblock "$TABLET"
expect_eq "$CTL_OUT" "unblocked $TABLET: its rule as a trusted device is back" "unblock of a trusted device"
expect_eq "$(marks_of "$TABLET")" "0x0 /0x0 " "unblock: its rules are back in both families at once"
[ "$QELD_BACKEND" = nft ] && expect_eq "$(device_timeout "$TABLET")" none "unblock: its element has no timeout"
http_get tablet "http://$SERVER_IP:8080/"
expect_eq "$HTTP_STATUS" 200 "unblock: its traffic passes at once"
ctl unblock "$TABLET"
expect_eq "$CTL_RC: $CTL_ERR" "1: qelctl: $TABLET is not paused: nothing to undo" "unblock with nothing to undo"
ctl revoke "$TABLET"
expect_eq "$CTL_RC: $CTL_ERR" \
  "1: qelctl: $TABLET has no manual or time-block admission: nothing to revoke (it is trusted; block pauses it)" \
  "revoke of a trusted device says what would"

# -- reload: only the trusted rules change; time-limited and manual admissions stay --
kept() { admitted_of "$LAPTOP"; admitted_of "$GUEST"; }
# The rules of mangle QEL of a family, or the nft sets' elements as "SET MAC" (both families);
# device_rule MAC: a line of them that lets the device out without the filter port.
device_rules() {  # [6]
  if [ "$QELD_BACKEND" = nft ]; then nft_state elements | cut -d' ' -f1,2; else "mangle${1:-}_rules"; fi | sort
}
device_rule() {
  if [ "$QELD_BACKEND" = nft ]; then printf '^admitted %s$' "$1"; else printf '^-A QEL .*--mac-source %s .*0x20000000/' "$1"; fi
}
admissions_before=$(kept | cut -d'|' -f1-4)
rules_before=$(device_rules)
rules6_before=$(device_rules 6)
cp "$edited" "$profiles"
running_check "$PRINTER"
expect_match "$RUNNING" "^  the file alone gives: admitted without limit: .*, but the daemon's portal answers 503 \"You do not have internet access at this time\.\"\$" \
  "qel-check --running: a trusted device the daemon has not reloaded yet"
expect_match "$RUNNING" "^  the daemon's policy and trusted devices are those of its last reload: qelctl reload applies the file's\$" \
  "qel-check --running: the reload that applies it"
ctl_ok reload
expect_eq "$CTL_OUT" "policy        deny: devices without a profile are refused
granted       $PRINTER
removed       $TABLET" "reload names the policy and the devices granted and removed"
for family in "" 6; do
  after=$(device_rules $family)
  before_var=rules${family}_before
  gone=$(comm -23 <(printf '%s\n' "${!before_var}") <(printf '%s\n' "$after"))
  new=$(comm -13 <(printf '%s\n' "${!before_var}") <(printf '%s\n' "$after"))
  expect_match "$gone" "$(device_rule "$TABLET")" "IPv${family:-4}: the tablet's rule went"
  expect_match "$new" "$(device_rule "$PRINTER")" "IPv${family:-4}: the printer's rule came"
  expect_eq "$(wc -l <<<"$gone") $(wc -l <<<"$new")" "1 1" "IPv${family:-4}: no other rule changed"
done
status_json
expect_eq "$(kept | cut -d'|' -f1-4)" "$admissions_before" "the time-limited and the manual admission stay, with their ends"
expect_eq "$(json_of 's["trusted"]')" "['$PRINTER']" "status: the trusted MACs follow the file"
http_get printer "http://$SERVER_IP:8080/"
expect_eq "$HTTP_STATUS" 200 "the newly trusted device is out"
http_get tablet "http://$SERVER_IP:8080/"
expect_eq "$HTTP_RC" 7 "the no longer trusted one is not"

# -- a broken file at reload changes nothing --
rules_before=$(device_rules; device_rules 6)
printf '{"policy": "deny", "profiles": [\n' >"$profiles"
ctl reload
expect_eq "$CTL_RC" 1 "reload of a broken file: status 1"
expect_match "$CTL_ERR" '^qelctl: the profile file is refused, nothing changed: .+' "the reason on standard error"
say "$CTL_ERR"
expect_eq "$CTL_OUT" "" "nothing on standard output"
expect_eq "$(device_rules; device_rules 6)" "$rules_before" "no rule changed"
status_json
expect_eq "$(json_of 's["profile_file"]["state"]') $(json_of 's["trusted"]')" "broken ['$PRINTER']" \
  "status: the file is broken, the trusted devices as they were"
cp "$edited" "$profiles"

# -- a reload that trusts 2,000 more devices answers within qelctl's own timeout, each device's
# rule in place in both families; the reload back takes them all away again --
many=$E2E_TMP/many.json
python3 - "$edited" "$many" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["profiles"] += [{"id": "02:de:00:00:%02x:%02x" % (i // 256, i % 256)} for i in range(2000)]
json.dump(d, open(sys.argv[2], "w"))
PY
expected_macs=$(python3 -c 'print("\n".join("02:de:00:00:%02x:%02x" % (i // 256, i % 256) for i in range(2000)))')
many_macs() { device_entries "$@" | awk '$1 ~ /^02:de:/ && $2 == "0x0" {print $1}'; }  # [6]
cp "$many" "$profiles"
"$QELCTL" -s "$SOCK" reload >"$E2E_TMP/reload.out" 2>"$E2E_TMP/ctl.err" ||
  fail "reload of 2,000 trusted devices: $(cat "$E2E_TMP/ctl.err")"
expect_eq "$(grep -o '02:de:00:00:[0-9a-f:]*' "$E2E_TMP/reload.out" | sort -u | wc -l)" 2000 "reload of 2,000 trusted devices answers in time, naming each"
expect_eq "$(many_macs)" "$expected_macs" "IPv4: a rule for each of the 2,000"
expect_eq "$(many_macs 6)" "$expected_macs" "IPv6: a rule for each of the 2,000"
cp "$edited" "$profiles"
ctl_ok reload
expect_eq "$(many_macs)$(many_macs 6)" "" "the reload back takes them away in both families"
expect_eq "$(marks_of "$PRINTER")" "0x0 /0x0 " "and leaves the printer's rules"

# -- SIGTERM: no chain in either family, the socket removed --
qeld_signal TERM
wait_until 10 qeld_gone || fail "qeld did not end on SIGTERM"
expect_no_chains "SIGTERM: no IPv4 chain left"
expect_no_match "$(fw6_save)" 'QEL|qeld' "SIGTERM: no IPv6 chain left"
[ ! -e "$SOCK" ] || fail "the socket outlived a clean exit: $(ls -l "$SOCK")"
ok "a clean exit removes the socket"

# -- kill -9 leaves the socket; the next start replaces it --
qeld_start_detached --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
qeld_kill9
[ -S "$SOCK" ] || fail "no socket left after kill -9"
ctl status
expect_eq "$CTL_RC: $CTL_ERR" "1: qelctl: cannot reach the daemon at $SOCK: Connection refused" \
  "the socket left behind answers nothing"
qeld_start_detached --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
expect_eq "$(stat -c '%F %a %U' "$SOCK")" "socket 600 root" "the next start made the socket anew"
ctl_ok status
expect_match "$CTL_OUT" "^trusted +$PRINTER\$" "and answers on it"

# -- a second start beside the running daemon ends before it touches the firewall --
rules_before=$(fw_save)
first=$QELD_PID
qeld_command bg "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profiles"
"${QELD_CMD[@]}" </dev/null >"$E2E_TMP/second.out" 2>&1
wait_until 10 grep -q 'Another qeld is running' "$QELD_LOG" || fail "the second start did not refuse: $(tail -5 "$QELD_LOG")"
ok "a second start ends: $(grep -o 'Another qeld is running.*' "$QELD_LOG" | head -1)"
qeld_alive "$first" || fail "the first daemon ended"
expect_eq "$(cat "$E2E_TMP/run/qel.pid")" "$first" "the first daemon's pid file is untouched"
expect_eq "$(fw_save)" "$rules_before" "the first daemon's rules are untouched"
ctl_ok status
ok "the first daemon still answers on its socket"
