#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Rules of other programs added while the daemon runs: an ACCEPT first in FORWARD (either
# family), an ACCEPT first in mangle PREROUTING, a whole-mark restore after the daemon's jump, a
# mark cleared in mangle FORWARD, and a multi-WAN program's masked marks. From one second after
# the rule on, nothing of the refused device gets out; the admitted and the trusted device keep
# their access where the rule leaves their mark alone; and the multi-WAN program's bits stand
# beside the daemon's on the packets of admitted and refused devices alike.
source "$(dirname "$0")/fw_lib.sh"
e2e_each_backend --foreign
e2e_begin
fw_need_tools
fw_net
rt() { ip netns exec "$R" "$@"; }

# KEY|the admitted devices keep access (keep) or not (-)|rules, ";" between them: PROGRAM
# [-t TABLE] -A|-I CHAIN [1] SPEC, taken away again with -D CHAIN SPEC
rows=(
  "mangle-accept|-|iptables -t mangle -I PREROUTING 1 -j ACCEPT"
  "connmark-restore|-|iptables -t mangle -A PREROUTING -j CONNMARK --restore-mark"
  "mark-zero|-|iptables -t mangle -A FORWARD -j MARK --set-mark 0"
  "multi-wan|keep|iptables -t mangle -A PREROUTING -j CONNMARK --restore-mark --nfmask 0x3f00 --ctmask 0x3f00;\
iptables -t mangle -A PREROUTING -j MARK --set-xmark 0x100/0x3f00;\
iptables -t mangle -A PREROUTING -j CONNMARK --save-mark --nfmask 0x3f00 --ctmask 0x3f00"
  "forward-accept|keep|iptables -I FORWARD 1 -j ACCEPT"
  "forward6-accept|keep|ip6tables -I FORWARD 1 -j ACCEPT"
)

# The multi-WAN program's bit 0x100 beside the daemon's: admitted (H) on the time-block
# device's packets, refused (L) on the refused device's, counted in mangle FORWARD, after all
# of PREROUTING and before the daemon's refusal.
bit_counters=(
  "timed|0x20000100/0x30003f00"
  "refused|0x10000100/0x30003f00"
)
counter_packets() {  # NAME
  rt iptables -t mangle -nvxL FORWARD | awk -v c="/* bits-$1 */" 'index($0, c) {print $1}'
}

the_rules() {  # ADD|DELETE
  local rule program spec
  IFS=';' read -ra list <<<"$rules"
  for rule in "${list[@]}"; do
    read -r program spec <<<"$rule"
    if [ "$1" = DELETE ]; then
      spec=$(sed -E 's/-[AI] ([A-Z]+)( 1)? /-D \1 /' <<<"$spec")
    fi
    # shellcheck disable=SC2086
    rt "$program" $spec || return 1
  done
}


fw_start_admitted

for row in "${rows[@]}"; do
  IFS='|' read -r key keep rules <<<"$row"
  [ -z "${FW_ROWS:-}" ] || [[ " $FW_ROWS " == *" $key "* ]] || continue
  E2E_LABEL="$E2E_BACKEND: $key"
  wait_until 12 qel_whole || fail "the daemon's layout is not whole before the row:
$(diff <(printf '%s\n' "$qel_before") <(qel_snapshot))"
  counters=
  if [ "$key" = multi-wan ]; then
    for counter in "${bit_counters[@]}"; do
      name=${counter%%|*}
      rt iptables -t mangle -A FORWARD -s "${CLIENT_IP[$name]}" -m mark --mark "${counter#*|}" \
        -m comment --comment "bits-$name" || fail "counter $name"
    done
    counters=yes
  fi
  the_rules ADD || fail "the foreign rule could not be added"
  sleep 1
  sink_zero
  probe_start refused
  probe_all timed trusted
  expect_refused "from one second after the rule"
  if [ "$keep" = keep ]; then
    expect_all_out timed "the admitted device keeps its access"
    expect_all_out trusted "the trusted device keeps its access"
  fi
  if [ -n "$counters" ]; then
    for counter in "${bit_counters[@]}"; do
      name=${counter%%|*}
      packets=$(counter_packets "$name")
      ((packets > 0)) || fail "no packet of $name carries ${counter#*|}: the bits of one program did not survive the other's"
      ok "$packets packets of $name carry ${counter#*|}: both programs' bits stand"
      rt iptables -t mangle -D FORWARD -s "${CLIENT_IP[$name]}" -m mark --mark "${counter#*|}" \
        -m comment --comment "bits-$name" || fail "removing counter $name"
    done
  fi
  say "RESULT foreign_rules backend=$E2E_BACKEND row=$key refused=\"$REFUSED_LINE\" sink_packets=$REFUSED_SINK \
timed=\"${PROBED[timed]}\" trusted=\"${PROBED[trusted]}\""
  the_rules DELETE || fail "the foreign rule could not be removed"
done
E2E_LABEL=$E2E_BACKEND
wait_until 12 qel_whole || fail "the daemon's layout is not whole after the last row"
qeld_stop
expect_no_match "$(fw_save; fw6_save)" 'QEL|qeld' "SIGTERM leaves no chain of the daemon"
