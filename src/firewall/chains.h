// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's chain layout: its rule texts per address family, building and tearing it down.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firewall/nft_table.h"
#include "firewall/runner.h"

// What a device's mark means. In the kernel each is a value under the daemon's two bits of the
// mark (mark_bits), never the whole mark: other programs' bits survive on every packet.
constexpr int MARK_FULL = 0;
constexpr int MARK_FILTERED = 1;
constexpr int MARK_INSPECT = 2;

/// The bits of one meaning under `mask` (two bits, low and high): refused is the low bit,
/// admitted the high one, filtered both. A packet that nothing of the daemon marked has neither
/// and is refused: admission is only ever what the daemon set.
uint32_t mark_bits(int mark, uint32_t mask);
/// The bit that every admitted mark carries.
uint32_t admitted_bit(uint32_t mask);
/// The meaning of bits read back from the kernel; -1 for a value that is none of the three.
int mark_meaning(uint32_t bits, uint32_t mask);

struct Settings;
struct PlacedMark;

struct RuleCommand {
  int quiet;
  std::string text;
  Family family = Family::ipv4;
};

/// Everything the layout's rule texts depend on, so that they come from pure functions.
struct LayoutSpec {
  std::string internal_if;
  std::string external_if;
  int portal_port = 0;
  std::optional<std::string> filter_port;
  std::optional<std::string> subnet;  // absent: fail closed, nothing forwarded
  uint32_t mark_mask = 0x30000000;
};

/// The layout's inputs from the settings and the internal interface's subnet text.
LayoutSpec layout_spec(const Settings& s, const std::optional<std::string>& subnet);

/// The commands of build_chains, in order.
std::vector<RuleCommand> chain_build_commands(const LayoutSpec& spec);
/// The 15 quiet commands of teardown_chains, in order.
std::vector<RuleCommand> chain_teardown_commands();

/// The IPv6 layer's commands (ip6tables), in order: the same chain names in mangle and filter.
std::vector<RuleCommand> ipv6_build_commands(const LayoutSpec& spec);
std::vector<RuleCommand> ipv6_teardown_commands();

/// Whether the IPv6 layer is built beside the IPv4 one.
bool ipv6_controlled();
/// Why IPv6 is not controlled; empty when it is.
const std::string& ipv6_state();
/// Start-up, before the first build: turns the IPv6 layer on when the kernel has IPv6 and
/// ip6tables works, else logs one level-4 line that says why IPv6 is not controlled.
void probe_ipv6();
/// For tests and the probe: the layer on, or off with a reason. Call before any thread starts.
void set_ipv6_controlled(bool on, const std::string& reason);

/// Before anything is built: why a table of a family the daemon controls cannot be used with
/// its program (a listing fails, or holds chains of a native nftables table that iptables
/// cannot drive), naming the table and what to do; absent when every one can.
std::optional<std::string> unusable_table();

/// At stop, after teardown_chains: removes the built-in chains the daemon jumped from where
/// they are empty with an ACCEPT policy and the program allows it (iptables-nft registers
/// them on first use); any other is left as it is.
void release_builtin_chains();

/// Deletes the rebuild hold in every family, where one stands (a fatal error during a rebuild).
void remove_forwarding_hold();

/// Builds the layout in every family the daemon controls; nothing else is in place after it.
void build_chains();
/// Tears the layout down in every family, with every mark rule in it.
void teardown_chains();
/// Both in one: tears the layout down and builds it again, one restore per family in which each
/// table goes from the old layout to the new at once (rule by rule, the teardown's and then the
/// build's, where it fails); no mark rule is in place after it.
void rebuild_chains();

struct MarkChange;

/// -b nft, at start, before the build: the time-limited admissions that the table of a daemon
/// that was killed still holds (MAC, set, time left), so that they go on until their end.
/// Empty without such a table, and with iptables.
std::vector<NftElement> leftover_admissions();

/// build_chains, then the trusted devices' grants (change_device_marks): with -b nft both in
/// the table's one transaction, so that no trusted device meets the refusals for a moment. A
/// table that the kernel refuses at start ends the daemon: nothing would refuse anything.
void build_chains_granting(const std::vector<MarkChange>& grants);
/// The same after rebuild_chains (a reset).
void rebuild_chains_granting(const std::vector<MarkChange>& grants);

/// The chain that refuses what LAN devices may not forward, jumped from the top of FORWARD.
constexpr const char* refusing_chain_v4 = "QEL_Refuse";

/// The text for `iptables-restore --noflush` that puts one family's layout in place whatever
/// the kernel holds of it: each chain declared (made, or emptied), `present[J]` copies of each
/// jump J ("table -A CHAIN -j OWN") deleted before it is made again, the build's rules in order
/// and the device rules `mark_rules` (rule texts "-t mangle -A QEL ...") after them. Each table
/// commits at once, so no moment shows it half built.
std::string restore_text(const std::vector<RuleCommand>& build,
                         const std::vector<std::string>& present_jumps,
                         const std::vector<std::string>& mark_rules);

/// A heal: the layout of every damaged family the daemon controls put back at once with every
/// placed device rule, one restore per family, queued (runner.h). False, with nothing queued,
/// when a listing failed; otherwise `failed` runs in the loop, once, if a restore fails twice
/// or its effect does not show in the listing: the caller then rebuilds rule by rule.
bool queue_rebuild_in_place(std::function<void()> failed);

/// -b nft: the table built again at once with every element the record holds, in one
/// transaction, and remembered as the reference of the check. False when the kernel refused it.
bool rebuild_table_with_elements();

/// Drops every packet forwarded from the LAN for its lifetime, so that a layout being torn down and built
/// again never forwards a device that is not admitted. It first removes a hold that an earlier
/// run left behind by dying during a rebuild; a daemon that dies now leaves the LAN closed.
class ForwardingHold {
 public:
  ForwardingHold();
  ~ForwardingHold();
  ForwardingHold(const ForwardingHold&) = delete;
  ForwardingHold& operator=(const ForwardingHold&) = delete;
};
