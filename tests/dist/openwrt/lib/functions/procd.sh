# SPDX-License-Identifier: GPL-2.0-or-later
# Stand-in for OpenWrt's /lib/functions/procd.sh: every call is written to $CALLS, one line
# each, with every argument in brackets, so that a test sees the exact argument list that procd
# would get. As in procd.sh, closing the service message runs service_triggers.
# procd_running answers yes when STANDIN_RUNNING is 1.

standin_record() {
	standin_line=$1
	shift
	for standin_arg in "$@"; do standin_line="$standin_line [$standin_arg]"; done
	printf '%s\n' "$standin_line" >>"$CALLS"
}

procd_open_service() { standin_record open_service "$@"; }
procd_close_service() {
	service_triggers
	standin_record close_service "$@"
}
procd_open_instance() { standin_record open_instance "$@"; }
procd_close_instance() { standin_record close_instance "$@"; }
procd_set_param() { standin_record set_param "$@"; }
procd_append_param() { standin_record append_param "$@"; }
procd_add_reload_trigger() { standin_record reload_trigger "$@"; }
procd_add_reload_interface_trigger() { standin_record reload_interface_trigger "$@"; }
procd_kill() { standin_record kill "$@"; }
procd_running() {
	standin_record running "$@"
	[ "${STANDIN_RUNNING:-0}" = 1 ]
}
