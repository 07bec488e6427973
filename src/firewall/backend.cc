// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/backend.h"

#include "firewall/runner.h"

// Sorts iptables into a backend by the tag in its version line; a failed run and an untagged line
// both give unknown.
Backend backend_from_version(const std::string& text) {
  // Without a newline, find gives npos and substr keeps the whole text.
  std::string first = text.substr(0, text.find('\n'));
  if (first.find("(nf_tables)") != std::string::npos) return Backend::nf_tables;
  if (first.find("(legacy)") != std::string::npos) return Backend::legacy;
  return Backend::unknown;
}

Backend probe_backend() {
  std::string output;
  if (capture_output("iptables -V", &output) != 0) return Backend::unknown;
  return backend_from_version(output);
}

const char* backend_name(Backend backend) {
  switch (backend) {
    case Backend::nf_tables: return "nf_tables";
    case Backend::legacy: return "legacy";
    // Leaves for the final return, which also serves a value outside the enumerators.
    case Backend::unknown: break;
  }
  return "unknown";
}
