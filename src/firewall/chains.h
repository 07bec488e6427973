// The daemon's chain layout, the device mark rules, and loading the policy into the firewall.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

constexpr int MARK_FULL = 0;
constexpr int MARK_FILTERED = 1;
constexpr int MARK_INSPECT = 2;

/// 1: devices without a profile are admitted; 0: refused. Written only by load_policy_and_rules.
/// Atomic: a periodic reset on the ticker thread writes it while requests read it.
extern std::atomic<int> policy_allow;

struct RuleCommand {
  int quiet;
  std::string text;
};

/// The commands of build_chains, in order, for a subnet text (absent: fail closed, nothing forwarded).
std::vector<RuleCommand> chain_build_commands(const std::optional<std::string>& subnet);
/// The 15 quiet commands of teardown_chains, in order.
std::vector<RuleCommand> chain_teardown_commands();

void build_chains();
void teardown_chains();

/// The leading MAC text (six hex pairs with colons) of a device id, or absent.
std::optional<std::string> leading_mac(const char* id);

/// "-A" or "-D" the mark rule of one device; ids that do not begin with a MAC text are refused.
int set_device_mark(const char* op, const char* mac, int unlimited);

/// Reads the profile file, sets the policy, builds the chains and grants the trusted devices.
void load_policy_and_rules();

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
