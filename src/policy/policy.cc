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

// -b nft: what a killed daemon admitted goes on until its end, in the table's own transaction,
// as if this daemon had admitted it; the sweep ends it.
std::vector<MarkChange> adopt_leftovers(time_t now) {
  std::vector<MarkChange> kept;
  for (const NftElement& e : leftover_admissions()) {
    time_t expires = now + static_cast<time_t>((e.timeout_ms + 500) / 1000);
    if (!access_list_add(e.mac, expires)) continue;
    log_message(6, "Admission of %s kept from the table: %lld s left\n", e.mac.c_str(),
                static_cast<long long>(expires - now));
    kept.push_back({"-A", e.mac, 0});
  }
  return kept;
}

void load_with(void (*layout)(const std::vector<MarkChange>&), bool adopt) {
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
  std::vector<MarkChange> adopted;
  if (adopt) adopted = adopt_leftovers(now);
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
  grants.insert(grants.end(), adopted.begin(), adopted.end());
  layout(grants);
}

}  // namespace

void load_policy_and_rules() {
  load_with(build_chains_granting, true);
}

void reload_policy_and_rules() {
  load_with(rebuild_chains_granting, false);
}
