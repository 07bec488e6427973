// SPDX-License-Identifier: GPL-2.0-or-later
// Read-only questions to the host's network stack. Each call asks afresh; only the neighbour
// lookup keeps a socket open between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// Dotted IPv4 address of an interface; logs its failure at level 3.
std::optional<std::string> interface_address(const char* ifname);

/// "network/netmask" of an interface, e.g. "10.1.0.0/255.255.0.0"; logs its failure at level 3.
std::optional<std::string> interface_subnet(const char* ifname);

/// The subnet text for an address and netmask, both in network byte order.
std::string format_subnet(uint32_t address, uint32_t netmask);

/// MAC text (17 characters, lower case) that the kernel's neighbour table holds for `peer_ip` on
/// the interface `device`: the same address on another link is not it. Asks the kernel for that
/// one entry over a netlink socket kept open (in the network namespace of the first call), and
/// gives what /proc/net/arp shows for it, with these differences: an entry still being resolved
/// or FAILED is "00:00:00:00:00:00" (the file shows a FAILED entry's last address), and a
/// hardware address that is not 6 bytes long (InfiniBand) is no MAC. A kernel that refuses the
/// single-entry get (an old one) is logged once at level 6, and the file answers from then on.
/// With `device` null (any interface) the file answers. Failures are logged at level 3.
std::optional<std::string> arp_lookup_mac(const char* peer_ip, const char* device);

/// The same lookup over a neighbour table in the format of /proc/net/arp at `table_path`; a
/// hardware address longer than 17 characters gives its first 17.
std::optional<std::string> arp_lookup_mac_in(const char* table_path, const char* peer_ip,
                                             const char* device = nullptr);
