#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Another device is answered while the daemon does its largest rule work: 240 admissions that
# end at one half-hour (in both ticker modes), a heal of 240 after a flush of their chain (with
# nft: of their set), a reload that turns them into trusted devices, SIGUSR2 with them, and a
# reload to a household of 10,000 trusted devices. Throughout, a refused device asks the portal
# through the redirect every 5 ms: every request gets its 503 and none waits for the rule work
# (each within 2 s; that work took from 4 s to more than 2 minutes when it held the loop), and
# nothing of it reaches the WAN server. docs/performance.md has the waits themselves.
source "$(dirname "$0")/fault_lib.sh"
fault_begin
net_create
QELCTL=${QELCTL:-$QELD_SOURCE_DIR/build/qelctl}
[ -x "$QELCTL" ] || fail "no qelctl binary at $QELCTL"

devices=240     # the hosts .10 to .249 of the LAN's /24
longest_wait=${LONGEST_WAIT:-2}  # seconds
PROBES=0

net_add_client probe 02:ab:00:00:00:01 5
addresses=$(client_add_devices probe 10 "$devices" 02:ab:00:00:01)
macs() { for ((k = 1; k <= devices; k++)); do printf '02:ab:00:00:01:%02x\n' "$k"; done; }

# profiles FILE BLOCK: the devices with BLOCK on Tuesdays ("" for trusted), the probe refused.
profiles() {
  local file=$1 block=$2 mac
  {
    printf '{"policy": "deny", "profiles": [\n'
    printf '  {"id": "02:ab:00:00:00:01 probe", "tb": [[], [], [], [], [], [], []]}'
    while read -r mac; do
      if [ -n "$block" ]; then
        printf ',\n  {"id": "%s", "tb": [[], [], [%s], [], [], [], []]}' "$mac" "$block"
      else
        printf ',\n  {"id": "%s"}' "$mac"
      fi
    done < <(macs)
    printf '\n]}\n'
  } | write_profiles "$file"
}
profile_file=$E2E_TMP/profiles.json
SOCK=$E2E_TMP/run/qeld.sock
ctl_ok() { timeout 60 "$QELCTL" -s "$SOCK" "$@" >"$E2E_TMP/ctl.out" 2>&1 || fail "qelctl $*: $(cat "$E2E_TMP/ctl.out")"; }
device_rules() { device_entries | wc -l; }
rules_are() { [ "$(device_rules)" -eq "$1" ]; }

admit_all() {
  local answers
  answers=$(in_client probe python3 "$E2E_DIR/admitclient.py" "$SERVER_IP" "$addresses")
  expect_eq "$answers" "{\"$1\": $devices}" "every device asked through the redirect gets its $1"
}

# probe_start SECONDS: the refused device asks, request after request, in the background.
probe_start() {
  PROBE_OUT=$E2E_TMP/probe.$((++PROBES)).json
  fault_client probe load "$SERVER_IP:80" --seconds "$1" --max $(($1 * 1000)) --mix valid:1 \
    --allowed 503 --through-firewall --timeout 10 --pause 5 --out "$PROBE_OUT" &
  PROBE_PID=$!
  sleep 0.5  # requests answered before the work begins too
}
# probe_judge WHAT: waits for the probe and judges what it saw.
probe_judge() {
  wait "$PROBE_PID" || fail "$1: the probe failed"
  local requests bad leaks worst
  requests=$(json_field "$PROBE_OUT" 'd["requests"]')
  bad=$(json_field "$PROBE_OUT" 'd["bad"]')
  leaks=$(json_field "$PROBE_OUT" 'd["leaks"]')
  worst=$(json_field "$PROBE_OUT" '"%.0f" % (d["max_seconds"] * 1000)')
  [ "$requests" -gt 0 ] || fail "$1: the probe asked nothing"
  expect_eq "$leaks" 0 "$1: nothing of the refused device reached the WAN server"
  expect_eq "$bad" 0 "$1: every one of its $requests requests got its 503 ($(json_field "$PROBE_OUT" 'd["outcomes"]'))"
  [ "$worst" -le "$(awk "BEGIN { print $longest_wait * 1000 }")" ] ||
    fail "$1: a request of the refused device waited $worst ms: $(json_field "$PROBE_OUT" 'd["slowest"]')"
  ok "$1: the refused device's longest wait was $worst ms"
  say "RESULT beside_rule_work event=\"$1\" requests=$requests worst_ms=$worst"
}

# -- 240 admissions end at 10:30, in each ticker mode --
profiles "$profile_file" "[20, 1]"  # Tuesday 10:00 to 10:30
# The clock starts this long before the boundary: the 240 admissions take up to ten seconds with
# the iptables runner under a sanitizer, two or three with nft.
lead=30
[ "$QELD_BACKEND" = nft ] && lead=15
start_at=$(date -u -d "@$(($(date -u -d "2026-12-15 10:30:00" +%s) - lead))" '+%Y-%m-%d %H:%M:%S')
for mode in "${E2E_TICKERS[@]}"; do
  E2E_LABEL=$mode
  started=$(date +%s)
  qeld_start_fg --at "$start_at" -i "$LAN_IF" -e "$WAN_IF" -j "$profile_file" \
    $(ticker_args "$mode")
  admit_all 302
  wait_until 10 rules_are "$devices" || fail "$(device_rules) device rules after the admissions"
  left=$((lead - ($(date +%s) - started)))
  [ "$left" -gt 2 ] || fail "the admissions took until ${left} s before the boundary"
  probe_start $((left + 6))
  wait_until $((left + 10)) rules_are 0 || fail "$(device_rules) device rules left after the sweep"
  probe_judge "sweep of $devices admissions at 10:30"
  expect_eq "$(grep -c 'remove peer 02:ab:00:00:01:.*, time has expired' "$QELD_LOG")" "$devices" \
    "every admission ended at the boundary"
  expect_layout "the layout stands after the sweep" 0
  qeld_kill9
done
E2E_LABEL=

# -- a heal, a reload and SIGUSR2 with 240 admissions --
profiles "$profile_file" "[20, 6]"  # Tuesday 10:00 to 13:00
# Supervised, as a service manager runs it: SIGUSR2 is a reset there (in the foreground it ends
# the daemon).
qeld_start_supervised --at "2026-12-15 10:15:00" -v 6 -i "$LAN_IF" -e "$WAN_IF" -j "$profile_file"
admit_all 302
wait_until 10 rules_are "$devices" || fail "$(device_rules) device rules after the admissions"

probe_start 5
if [ "$QELD_BACKEND" = nft ]; then
  ip netns exec "$R" nft flush set inet qeld admitted
else
  ip netns exec "$R" iptables -t mangle -F QEL
fi
wait_until 10 rules_are "$devices" || fail "the heal left $(device_rules) device rules"
probe_judge "heal of $devices admissions"
expect_log "Firewall layout damaged" "the flush was seen as damage"

trusted_file=$E2E_TMP/trusted.json
profiles "$trusted_file" ""
cp "$trusted_file" "$profile_file"
probe_start 5
ctl_ok reload
probe_judge "reload that trusts the $devices devices"
if [ "$QELD_BACKEND" = nft ]; then
  # One element per device, whose timeout the trusted grant has taken away.
  expect_eq "$(device_rules) $(nft_state elements | awk '$3 != "-"' | wc -l)" "$devices 0" \
    "each device's element is unlimited after the reload"
else
  # Each keeps its admission's rule beside the new trusted one until the reset.
  expect_eq "$(device_rules)" $((2 * devices)) "each device has its trusted rule after the reload"
fi

probe_start 5
qeld_signal USR2
wait_until 20 hold_gone || fail "the reset's hold stayed"
wait_until 10 rules_are "$devices" || fail "$(device_rules) device rules after the reset"
probe_judge "SIGUSR2 with $devices trusted devices"

# -- a household of 10,000 trusted devices --
{
  printf '{"policy": "deny", "profiles": [\n'
  printf '  {"id": "02:ab:00:00:00:01 probe", "tb": [[], [], [], [], [], [], []]}'
  for ((k = 0; k < 10000; k++)); do
    printf ',\n  {"id": "02:ac:00:%02x:%02x:01"}' $((k / 256)) $((k % 256))
  done
  printf '\n]}\n'
} | write_profiles "$profile_file"
probe_start 15
ctl_ok reload
wait_until 60 rules_are 10000 || fail "$(device_rules) device rules after the reload of 10,000"
probe_judge "reload to 10,000 trusted devices"
ctl_ok status --json
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$E2E_TMP/ctl.out" ||
  fail "qelctl status --json beside 10,000 devices: $(head -c 300 "$E2E_TMP/ctl.out")"
ok "qelctl status answers beside 10,000 devices"
qeld_kill9
