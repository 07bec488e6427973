// Read-only questions to the host's network stack. Each call starts from scratch.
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

/// MAC text (17 characters) that the kernel's neighbour table holds for `peer_ip` on the
/// interface `device` (any interface when null): the same address on another link is not it.
std::optional<std::string> arp_lookup_mac(const char* peer_ip, const char* device);

/// The same lookup over a neighbour table in the format of /proc/net/arp at `table_path`.
std::optional<std::string> arp_lookup_mac_in(const char* table_path, const char* peer_ip,
                                             const char* device = nullptr);
