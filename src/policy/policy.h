// SPDX-License-Identifier: GPL-2.0-or-later
// The policy in force, and loading it into the firewall together with the chains.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "policy/profile.h"

/// 1: devices without a profile are admitted; 0: refused. Written only by load_policy_and_rules
/// and a reload, both on the loop's thread.
extern std::atomic<int> policy_allow;

/// The "policy" text of the document at the last firewall load or reload, as the file spells it
/// (a value that is not a string as its JSON text); absent when the file gives none.
extern std::optional<std::string> policy_text_in_force;

/// The trusted devices of the document in force (refusing policy only), granted a rule each
/// unless paused.
extern std::vector<TrustedEntry> trusted_in_force;

/// Whether the trusted devices in force include this MAC text (any letter case).
bool is_trusted_in_force(const std::string& mac);

/// Sets the policy from the profile document in force, builds the chains and grants the trusted
/// devices (a paused one gets its rule when its pause is over). With no document in force yet it
/// loads the profile file first (load_first_document).
void load_policy_and_rules();

/// The same over a layout in place (a reset): its chains are torn down and built again at once
/// (rebuild_chains) instead of built.
void reload_policy_and_rules();
