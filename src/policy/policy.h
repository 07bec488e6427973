// The policy in force, and loading it into the firewall together with the chains.
#pragma once

#include <atomic>

/// 1: devices without a profile are admitted; 0: refused. Written only by load_policy_and_rules.
/// Atomic: a periodic reset on the ticker thread writes it while requests read it.
extern std::atomic<int> policy_allow;

/// Sets the policy from the profile document in force, builds the chains and grants the trusted
/// devices. With no document in force yet it loads the profile file first (load_first_document).
void load_policy_and_rules();
