#include "policy/policy.h"

#include <vector>

#include "base/log.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "policy/document.h"
#include "policy/profile.h"

std::atomic<int> policy_allow{1};

void load_policy_and_rules() {
  load_first_document();
  std::vector<TrustedEntry> trusted;
  {
    // Read from the document in force, then let go before any rule runs.
    DocumentLease document;
    policy_allow = read_policy(document.get());
    if (policy_allow == 0) trusted = collect_trusted(document.get());
  }
  build_chains();
  for (const TrustedEntry& entry : trusted) {
    log_message(6, "Grant unlimited access to %s.\n", entry.id.c_str());
    set_device_mark("-A", entry.id.c_str(), 1);
  }
}
