# SPDX-License-Identifier: GPL-2.0-or-later
# The OpenWrt init script: clean under shellcheck, and run as rc.common runs it, with stand-ins
# for /etc/rc.common, /lib/functions.sh, procd's helpers, netifd's network.sh, logger and
# qelctl (tests/dist/openwrt) that record every call, under dash and under busybox's ash (the
# shell of OpenWrt). What procd is handed is compared argument by argument: the command line of
# each configuration, every value a single argument that nothing splits, globs or evaluates,
# and each refused value's one log line.
source "$(dirname "$0")/lib.sh"
need shellcheck busybox

init=$QELD_SOURCE_DIR/dist/openwrt/files/qeld.init
shipped=$QELD_SOURCE_DIR/dist/openwrt/files/qeld.config
standins=$QELD_SOURCE_DIR/tests/dist/openwrt
shellcheck "$init" || fail "shellcheck finds fault with the init script"

root=$DIST_TMP/root
mkdir -p "$root/etc/init.d" "$root/etc/config" "$root/lib/functions" "$DIST_TMP/glob"
cp "$standins/rc.common" "$root/etc/"
cp "$standins/lib/functions.sh" "$root/lib/"
cp "$standins/lib/functions/procd.sh" "$standins/lib/functions/network.sh" "$root/lib/functions/"
cp "$init" "$root/etc/init.d/qeld"
printf 'lan br-lan\nwan pppoe-wan\n' >"$root/networks"
touch "$DIST_TMP/glob/a.json" "$DIST_TMP/glob/b.json"
calls=$DIST_TMP/calls
pwned=$DIST_TMP/pwned

# write_config KEY=VALUE...: the shipped file with those options replaced.
write_config() {
  local pair key
  cp "$shipped" "$root/etc/config/qeld"
  for pair in "$@"; do
    key=${pair%%=*}
    sed -i "/^[[:space:]]*option $key /d" "$root/etc/config/qeld"
    printf "\toption %s '%s'\n" "$key" "${pair#*=}" >>"$root/etc/config/qeld"
  done
}

# run_init ACTION: the init script under $shell; its calls in $calls, its standard error in
# $DIST_TMP/stderr, its status in $status.
run_init() {
  : >"$calls"
  status=0
  env IPKG_INSTROOT="$root" CALLS="$calls" PATH="$standins/bin:$PATH" \
    STANDIN_QELCTL="$standins/bin/qelctl" STANDIN_RUNNING="${running:-0}" \
    STANDIN_QELCTL_STATUS="${qelctl_status:-0}" \
    $shell "$root/etc/rc.common" "$root/etc/init.d/qeld" "$1" 2>"$DIST_TMP/stderr" >/dev/null || status=$?
}

# The command line handed to procd, its arguments joined with '|'.
command_line() {
  sed -n 's/^\(set\|append\)_param \[command\] //p' "$calls" | sed 's/^\[//; s/\]$//; s/\] \[/|/g' |
    paste -sd '|'
}

# expect_command WHAT EXPECTED KEY=VALUE...: start hands procd exactly that command line.
expect_command() {
  local what=$1 expected=$2
  shift 2
  write_config enabled=1 lan_if=br-lan wan_if=wan "$@"
  run_init start
  [ "$(command_line)" = "$expected" ] ||
    fail "$shell: $what: command line [$(command_line)], expected [$expected]; stderr: $(cat "$DIST_TMP/stderr")"
  [ ! -s "$DIST_TMP/stderr" ] || fail "$shell: $what: says $(cat "$DIST_TMP/stderr")"
}

# expect_refusal WHAT LINE PRIORITY KEY=VALUE...: start registers no instance and says LINE,
# alone, at that priority; no value ran anything.
expect_refusal() {
  local what=$1 line=$2 priority=$3
  shift 3
  write_config "$@"
  rm -f "$pwned"
  run_init start
  ! grep -q '^open_instance' "$calls" || fail "$shell: $what: an instance was started: $(command_line)"
  [ "$(cat "$DIST_TMP/stderr")" = "$line" ] ||
    fail "$shell: $what: said [$(cat "$DIST_TMP/stderr")], expected [$line]"
  grep -qxF "logger [-s] [-t] [qeld] [-p] [daemon.$priority] [--] [$line]" "$calls" ||
    fail "$shell: $what: not logged at $priority: $(grep '^logger' "$calls")"
  [ ! -e "$pwned" ] || fail "$shell: $what: a value was run as a command"
}

qeld='/usr/sbin/qeld|-S'
base='-i|br-lan|-e|wan|-j|/etc/qeld/profiles.json|-p|2480'
no_instance="open_service [qeld] [$root/etc/init.d/qeld]
reload_trigger [qeld]
close_service [set]"
e="/etc/config/qeld: option"

for shell in sh "busybox sh"; do
  # The whole message to procd for settings that run.
  write_config enabled=1 lan_if=br-lan wan_if=wan
  run_init start
  expected="open_service [qeld] [$root/etc/init.d/qeld]
open_instance
set_param [command] [/usr/sbin/qeld] [-S] [-i] [br-lan] [-e] [wan] [-j] [/etc/qeld/profiles.json] [-p] [2480]
append_param [command] [-b] [nft]
append_param [command] [-v] [6]
set_param [respawn]
set_param [term_timeout] [15]
set_param [stdout] [1]
set_param [stderr] [1]
close_instance
reload_trigger [qeld]
close_service [set]"
  [ "$(cat "$calls")" = "$expected" ] || { diff <(echo "$expected") "$calls" >&2; fail "$shell: the message to procd"; }

  # As shipped, nothing runs, and the line says what to do.
  expect_refusal "as shipped" "edit /etc/config/qeld: set the LAN and WAN interfaces, then option enabled '1'" notice
  [ "$(grep -v '^logger' "$calls")" = "$no_instance" ] || fail "$shell: as shipped: $(cat "$calls")"

  # On OpenWrt fw4 is nftables: the shipped file asks for the daemon's own table.
  expect_command "defaults" "$qeld|$base|-b|nft|-v|6"
  expect_command "backend empty: qeld's default" "$qeld|$base|-v|6" backend=
  expect_command "backend iptables" "$qeld|$base|-b|iptables|-v|6" backend=iptables
  expect_command "empty options take the defaults" "$qeld|$base" profiles= port= verbosity= backend=
  expect_command "every option" \
    "$qeld|-i|eth0.100|-e|pppoe-wan|-j|/etc/qeld/p.json|-p|65535|-b|nft|-v|7|-m|0xC0" \
    lan_if=eth0.100 wan_if=pppoe-wan profiles=/etc/qeld/p.json port=65535 backend=nft \
    verbosity=7 mark_mask=0xC0
  expect_command "a decimal mask" "$qeld|$base|-b|nft|-v|6|-m|805306368" mark_mask=805306368
  expect_command "an octal mask" "$qeld|$base|-b|nft|-v|6|-m|06000000000" mark_mask=06000000000
  expect_command "a path with a space is one argument" \
    "$qeld|-i|br-lan|-e|wan|-j|/etc/qeld/my profiles.json|-p|2480|-b|nft|-v|6" "profiles=/etc/qeld/my profiles.json"
  expect_command "a path with a wildcard is not globbed" \
    "$qeld|-i|br-lan|-e|wan|-j|$DIST_TMP/glob/*.json|-p|2480|-b|nft|-v|6" "profiles=$DIST_TMP/glob/*.json"
  expect_command "networks name their devices" "$qeld|-i|br-lan|-e|pppoe-wan|-j|/etc/qeld/profiles.json|-p|2480|-b|nft|-v|6" \
    lan_if=@lan wan_if=@wan
  grep -qxF "reload_interface_trigger [lan]" "$calls" && grep -qxF "reload_interface_trigger [wan]" "$calls" ||
    fail "$shell: no reload on the networks' changes: $(cat "$calls")"

  expect_refusal "interfaces unset" "edit /etc/config/qeld: set the LAN and WAN interfaces" notice \
    enabled=1 lan_if=br-lan
  expect_refusal "disabled" "disabled: option enabled is '0' in /etc/config/qeld" notice \
    enabled=0 lan_if=br-lan wan_if=wan
  # Refused values: each with the line that quotes it.
  while IFS='|' read -r key value why; do
    expect_refusal "$key '$value'" "$e $key '$value' $why" err enabled=1 lan_if=br-lan wan_if=wan "$key=$value"
  done <<EOF2
port|99999|is not a TCP port (1 to 65535)
port|0|is not a TCP port (1 to 65535)
port|0080|is not a TCP port (1 to 65535)
port|80 -F|is not a TCP port (1 to 65535)
port|-1|is not a TCP port (1 to 65535)
lan_if|br lan|is not an interface name
lan_if|-F|is not an interface name
lan_if|*|is not an interface name
lan_if|abcdefghijklmnop|is not an interface name
wan_if|\$(touch $pwned)|is not an interface name
wan_if|..|is not an interface name
lan_if|@nonet|names a network without a device (is it up?)
lan_if|@a b|is not a network name
lan_if|@\$(touch $pwned)|is not a network name
profiles|relative.json|is not an absolute path
profiles|-x|is not an absolute path
backend|bogus|is neither 'iptables' nor 'nft'
backend|-b nft|is neither 'iptables' nor 'nft'
verbosity|9|is not a log level (0 to 7)
verbosity|6 -D|is not a log level (0 to 7)
mark_mask|0x7|is not a mask of exactly two bits, such as 0x30000000
mark_mask|0x300000000|is not a mask of exactly two bits, such as 0x30000000
mark_mask|09|is not a mask of exactly two bits, such as 0x30000000
mark_mask|1+2|is not a mask of exactly two bits, such as 0x30000000
mark_mask|a[\$(touch $pwned)]|is not a mask of exactly two bits, such as 0x30000000
EOF2
  # A network without a device yet still gets its trigger, so that its coming up starts qeld.
  expect_refusal "network not up" "$e lan_if '@nonet' names a network without a device (is it up?)" err \
    enabled=1 lan_if=@nonet wan_if=wan
  grep -qxF "reload_interface_trigger [nonet]" "$calls" || fail "$shell: no trigger for a network not up yet"

  # Reload: qelctl reload for a running qeld, then the settings to procd; refused settings leave
  # procd and the running qeld alone; disabled ones hand procd no instance, which stops it.
  write_config enabled=1 lan_if=br-lan wan_if=wan port=2481
  running=1 run_init reload
  [ "$status" = 0 ] || fail "$shell: reload gave status $status"
  [ "$(sed -n '2p;3p' "$calls")" = "qelctl [reload]
open_service [qeld] [$root/etc/init.d/qeld]" ] || fail "$shell: reload of a running qeld: $(cat "$calls")"
  [ "$(command_line)" = "$qeld|-i|br-lan|-e|wan|-j|/etc/qeld/profiles.json|-p|2481|-b|nft|-v|6" ] ||
    fail "$shell: reload hands procd [$(command_line)]"

  running=0 run_init reload
  ! grep -q '^qelctl' "$calls" || fail "$shell: qelctl ran without a running qeld"
  grep -q '^open_instance' "$calls" || fail "$shell: reload of a stopped qeld starts nothing"

  running=1 qelctl_status=3 run_init reload
  [ "$status" = 3 ] || fail "$shell: a failing qelctl gave status $status"
  grep -q '^open_instance' "$calls" || fail "$shell: a failing qelctl kept the settings from procd"

  write_config enabled=1 lan_if=br-lan wan_if=wan port=99999
  running=1 run_init reload
  [ "$status" != 0 ] || fail "$shell: refused settings reloaded with status 0"
  [ "$(grep -v '^logger' "$calls")" = "running [qeld]" ] || fail "$shell: refused settings reached procd: $(cat "$calls")"
  [ "$(cat "$DIST_TMP/stderr")" = "$e port '99999' is not a TCP port (1 to 65535); qeld goes on with the settings it has" ] ||
    fail "$shell: refused reload says: $(cat "$DIST_TMP/stderr")"

  write_config enabled=0 lan_if=br-lan wan_if=wan
  running=1 run_init reload
  [ "$(grep -v '^logger' "$calls")" = "running [qeld]
$no_instance" ] || fail "$shell: disabling did not hand procd an empty service: $(cat "$calls")"
  echo "init script under $shell: command lines, refusals and reloads as expected"
done
