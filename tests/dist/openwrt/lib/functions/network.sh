# SPDX-License-Identifier: GPL-2.0-or-later
# Stand-in for OpenWrt's /lib/functions/network.sh: network_get_device VARIABLE NETWORK gives
# the device of NETWORK from $IPKG_INSTROOT/networks ("network device" lines), as netifd would
# report it, and fails for a network that is not there.

network_get_device() {
	standin_d=$(awk -v n="$2" '$1 == n { print $2; found = 1 } END { exit !found }' "$IPKG_INSTROOT/networks") ||
		return 1
	eval "$1=\$standin_d"
}
