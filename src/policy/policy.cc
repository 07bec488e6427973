// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/policy.h"

#include <strings.h>

#include <ctime>
#include <vector>

#include "base/log.h"
#include "base/mac.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "policy/access.h"
#include "policy/document.h"
#include "policy/profile.h"

std::atomic<int> policy_allow{1};
std::vector<TrustedEntry> trusted_in_force;
std::optional<std::string> policy_text_in_force;

bool is_trusted_in_force(const std::string& mac) {
  for (const TrustedEntry& entry : trusted_in_force) {
    std::optional<std::string> granted = leading_mac(entry.id.c_str());
    if (granted && strcasecmp(granted->c_str(), mac.c_str()) == 0) return true;
  }
  return false;
}

namespace {

void load_with(void (*layout)(const std::vector<MarkChange>&)) {
  load_first_document();
  std::vector<TrustedEntry> trusted;
  {
    // Read from the document in force, then let go before any rule runs.
    DocumentLease document;
    policy_allow = read_policy(document.get());
    policy_text_in_force = member_text(document.get(), "policy");
    if (policy_allow == 0) trusted = collect_trusted(document.get());
  }
  time_t now = time(nullptr);
  // One restore per family for them all: a household of thousands of trusted devices would
  // otherwise start a process per rule. With -b nft they go into the table's own transaction.
  std::vector<MarkChange> grants;
  for (const TrustedEntry& entry : trusted) {
    log_message(6, "Grant unlimited access to %s.\n", entry.id.c_str());
    std::optional<std::string> mac = leading_mac(entry.id.c_str());
    if (mac && paused_at(*mac, now)) continue;
    grants.push_back({"-A", entry.id, 1});
  }
  trusted_in_force = trusted;
  layout(grants);
}

}  // namespace

void load_policy_and_rules() {
  load_with(build_chains_granting);
}

void reload_policy_and_rules() {
  load_with(rebuild_chains_granting);
}
