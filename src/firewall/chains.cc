// Placeholder until the chain layout is written.
#include "firewall/chains.h"

int policy_allow = 1;

std::vector<RuleCommand> chain_build_commands(const std::optional<std::string>&) { return {}; }
std::vector<RuleCommand> chain_teardown_commands() { return {}; }
void build_chains() {}
void teardown_chains() {}
std::optional<std::string> leading_mac(const char*) { return std::nullopt; }
int set_device_mark(const char*, const char*, int) { return 0; }
void load_policy_and_rules() {}
