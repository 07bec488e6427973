# SPDX-License-Identifier: GPL-2.0-or-later
# Stand-in for OpenWrt's /lib/functions.sh: config_load reads $IPKG_INSTROOT/etc/config/NAME in
# UCI's file syntax (config, option; values bare, in single or in double quotes), and
# config_get and config_get_bool answer as OpenWrt's do (a default for an unset or empty
# option; booleans 1/on/true/yes/enabled and 0/off/false/no/disabled). The values are kept in
# a file, one "section<TAB>option<TAB>value" a line, and never pass through eval.

STANDIN_VALUES=${STANDIN_VALUES:-$IPKG_INSTROOT/values}

config_load() {
	awk '
		function unquote(s) {
			if (s ~ /^'\''.*'\''$/ || s ~ /^".*"$/) return substr(s, 2, length(s) - 2)
			return s
		}
		/^[ \t]*(#|$)/ { next }
		{ sub(/^[ \t]+/, "") }
		$1 == "config" { n++; section = NF > 2 ? unquote($3) : "cfg" n; next }
		$1 == "option" {
			name = $2
			value = $0
			sub(/^option[ \t]+[^ \t]+[ \t]*/, "", value)
			printf "%s\t%s\t%s\n", section, name, unquote(value)
		}
	' "$IPKG_INSTROOT/etc/config/$1" >"$STANDIN_VALUES"
}

# The value of section $1, option $2; status 1 when it is not set.
standin_value() {
	awk -F '\t' -v s="$1" -v o="$2" '$1 == s && $2 == o { v = substr($0, length(s) + length(o) + 3); found = 1 }
		END { if (found) print v; exit !found }' "$STANDIN_VALUES"
}

# config_get VARIABLE SECTION OPTION [DEFAULT], or config_get SECTION OPTION (prints it).
config_get() {
	if [ $# -le 2 ]; then
		standin_value "$1" "$2"
		return 0
	fi
	standin_v=$(standin_value "$2" "$3")
	[ -n "$standin_v" ] || standin_v=$4
	eval "$1=\$standin_v"
}

config_get_bool() {
	config_get standin_b "$2" "$3" "$4"
	case $standin_b in
		1 | on | true | yes | enabled) standin_b=1 ;;
		0 | off | false | no | disabled) standin_b=0 ;;
		*) standin_b=$4 ;;
	esac
	eval "$1=\$standin_b"
}
