// The daemon's chain layout, the device mark rules, and loading the policy into the firewall.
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

void build_chains();
void teardown_chains();

/// The mark rule text of one device ("-A" or "-D"); absent when the id does not begin with a MAC.
std::optional<std::string> device_mark_rule(const char* op, const char* id, int mark);

/// "-A" or "-D" the mark rule of one device; ids that do not begin with a MAC text are refused.
int set_device_mark(const char* op, const char* mac, int unlimited);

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
