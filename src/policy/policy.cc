#include "policy/policy.h"

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/log.h"
#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "policy/profile.h"

std::atomic<int> policy_allow{1};

void load_policy_and_rules() {
  File file(settings.profile_path ? fopen(settings.profile_path->c_str(), "re") : nullptr);
  if (!file) fatal_error(strerror(settings.profile_path ? errno : ENOENT));
  ProfileDocument document = load_profile_document(file.get());
  file.reset();
  policy_allow = read_policy(document.get());
  build_chains();
  if (policy_allow != 0) return;
  for (const TrustedEntry& entry : collect_trusted(document.get())) {
    log_message(6, "Grant unlimited access to %s.\n", entry.id.c_str());
    set_device_mark("-A", entry.id.c_str(), 1);
  }
}
