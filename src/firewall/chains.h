// The daemon's chain layout: its rule texts per address family, building and tearing it down.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "firewall/runner.h"

constexpr int MARK_FULL = 0;
constexpr int MARK_FILTERED = 1;
constexpr int MARK_INSPECT = 2;

struct Settings;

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

/// Builds the layout in every family the daemon controls; nothing else is in place after it.
void build_chains();
/// Tears the layout down in every family, with every mark rule in it.
void teardown_chains();

/// Drops every forwarded packet for its lifetime, so that a layout being torn down and built
/// again never forwards a device that is not admitted. It first removes a hold that an earlier
/// run left behind by dying during a rebuild; a daemon that dies now leaves the LAN closed.
class ForwardingHold {
 public:
  ForwardingHold();
  ~ForwardingHold();
  ForwardingHold(const ForwardingHold&) = delete;
  ForwardingHold& operator=(const ForwardingHold&) = delete;
};
