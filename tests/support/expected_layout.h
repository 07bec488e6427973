// SPDX-License-Identifier: GPL-2.0-or-later
// The chain layout as the recording iptables sees it, for the tests of the firewall and the policy.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/settings.h"
#include "firewall/chains.h"

using Runs = std::vector<std::string>;

/// The settings the layout below is written for, from the defaults up.
inline void use_layout_settings() {
  settings = Settings{};
  settings.internal_if = "lo";
  settings.external_if = "wan0";
  settings.portal_port = 2481;
  settings.debug_to_stderr = 1;
}

// The loopback interface exists on every host, so build_chains finds a real subnet.
const char* const lo_subnet = "127.0.0.0/255.0.0.0";

inline const Runs pairs = {
    "quiet -t filter -N QEL",
    "loud -t filter -F QEL",
    "quiet -t filter -D FORWARD -j QEL",
    "loud -t filter -A FORWARD -j QEL",
    "quiet -t filter -N QEL_Inbound",
    "loud -t filter -F QEL_Inbound",
    "quiet -t filter -D QEL -j QEL_Inbound",
    "loud -t filter -A QEL -j QEL_Inbound",
    "quiet -t nat -N QEL_Inspect",
    "loud -t nat -F QEL_Inspect",
    "quiet -t nat -D PREROUTING -j QEL_Inspect",
    "loud -t nat -A PREROUTING -j QEL_Inspect",
    "quiet -t nat -N QEL_NAT",
    "loud -t nat -F QEL_NAT",
    "quiet -t nat -D POSTROUTING -j QEL_NAT",
    "loud -t nat -A POSTROUTING -j QEL_NAT",
    "quiet -t mangle -N QEL",
    "loud -t mangle -F QEL",
    "quiet -t mangle -D PREROUTING -j QEL",
    "loud -t mangle -A PREROUTING -j QEL",
};

inline const Runs refuse_chain = {
    "quiet -t filter -N QEL_Refuse",
    "loud -t filter -F QEL_Refuse",
    "loud -t filter -A QEL_Refuse ! -i lo -j RETURN",
};

inline const Runs base_rules = {
    "loud -t filter -A QEL_Inbound -d 127.0.0.0/255.0.0.0 -m conntrack --ctstate "
    "ESTABLISHED,RELATED,DNAT -j ACCEPT",
    "loud -t filter -A QEL -i lo -s 127.0.0.0/255.0.0.0 -m mark --mark 0x20000000/0x30000000 -j "
    "ACCEPT",
    "loud -t nat -A QEL_NAT -o wan0 -s 127.0.0.0/255.0.0.0 -m mark --mark 0x20000000/0x30000000 "
    "-j MASQUERADE",
    "loud -t mangle -A QEL -i lo ! -d 127.0.0.0/255.0.0.0 -j MARK --set-mark "
    "0x10000000/0x30000000",
    "loud -t nat -A QEL_Inspect -i lo ! -d 127.0.0.0/255.0.0.0 -p tcp -m mark ! --mark "
    "0x20000000/0x20000000 --dport 80 -j REDIRECT --to-port 2481",
};

inline const Runs filter_port_rules = {
    "loud -t filter -A QEL -i lo -s 127.0.0.0/255.0.0.0 -m mark --mark 0x30000000/0x30000000 -j "
    "ACCEPT",
    "loud -t nat -A QEL_NAT -o wan0 -s 127.0.0.0/255.0.0.0 -m mark --mark 0x30000000/0x30000000 "
    "-j MASQUERADE",
    "loud -t nat -A QEL_Inspect -i lo ! -d 127.0.0.0/255.0.0.0 -p tcp -m mark --mark "
    "0x30000000/0x30000000 --dport 80 -j REDIRECT --to-port 3128",
};

inline const char* const lan_return_rule =
    "loud -t filter -A QEL_Refuse -d 127.0.0.0/255.0.0.0 -j RETURN";

// What refuses the LAN's traffic first in FORWARD, and the drops of filter QEL, after the rules
// that need the subnet.
inline const Runs refusals = {
    "loud -t filter -A QEL_Refuse -m mark --mark 0x20000000/0x20000000 -j RETURN",
    "loud -t filter -A QEL_Refuse -p tcp -m tcp ! --dport 80 -j REJECT",
    "loud -t filter -A QEL_Refuse -j DROP",
    "quiet -t filter -D FORWARD -j QEL_Refuse",
    "loud -t filter -I FORWARD -j QEL_Refuse",
    "loud -t filter -A QEL -i lo ! -d 127.0.0.0/255.0.0.0 -j DROP",
};

inline const char* const wan_drop_rule = "loud -t filter -A QEL -i wan0 -d 127.0.0.0/255.0.0.0 -j DROP";

/// The mark rule text of a device, after "-t mangle -A QEL -m mac --mac-source MAC".
inline std::string set_mark_text(int mark) {
  return mark == MARK_FILTERED ? " -j MARK --set-mark 0x30000000/0x30000000"
                               : " -j MARK --set-mark 0x20000000/0x30000000";
}

inline Runs joined(std::initializer_list<Runs> parts) {
  Runs all;
  for (const Runs& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

/// The record of one restore that makes the changes of the given mark rule runs ("loud -t mangle
/// -A QEL ...", "loud v6 -t mangle ..."), all of one family, in their order.
inline Runs as_mark_restore(const Runs& rule_runs) {
  bool v6 = !rule_runs.empty() && rule_runs[0].compare(0, 8, "loud v6 ") == 0;
  Runs out = {v6 ? "restore v6 --noflush" : "restore --noflush", "| *mangle"};
  const std::string prefix = v6 ? "loud v6 -t mangle " : "loud -t mangle ";
  for (const std::string& run : rule_runs) out.push_back("| " + run.substr(prefix.size()));
  out.push_back("| COMMIT");
  return out;
}

namespace layout_detail {
struct Run {
  bool v6;
  std::string table, rule;
};
// "quiet v6 -t filter -A ..." in its parts.
inline Run parse_run(const std::string& run) {
  std::string rest = run.substr(run.find(' ') + 1);
  bool v6 = rest.compare(0, 3, "v6 ") == 0;
  if (v6) rest = rest.substr(3);
  size_t table_end = rest.find(' ', 3);
  return {v6, rest.substr(3, table_end - 3), rest.substr(table_end + 1)};
}
inline Runs restore_of(const Runs& rule_runs, bool as_build) {
  if (rule_runs.empty()) return {};
  struct Section {
    std::string table;
    Runs chains, rules;
  };
  std::vector<Section> sections;
  for (const std::string& text : rule_runs) {
    Run run = parse_run(text);
    // A build's tables each in one section; rules run as they are, a section per stretch.
    Section* section = nullptr;
    for (Section& s : sections)
      if (s.table == run.table && (as_build || &s == &sections.back())) section = &s;
    if (!section) section = &sections.emplace_back(Section{run.table, {}, {}});
    std::string op = run.rule.substr(0, 3);
    if (!as_build)
      section->rules.push_back("| " + run.rule);
    else if (op == "-N ")
      section->chains.push_back("| :" + run.rule.substr(3) + " - [0:0]");
    else if (op != "-F " && op != "-D ")
      section->rules.push_back("| " + run.rule);
  }
  Runs out = {parse_run(rule_runs[0]).v6 ? "restore v6 --noflush" : "restore --noflush"};
  for (const Section& s : sections)
    out = joined({out, {"| *" + s.table}, s.chains, s.rules, {"| COMMIT"}});
  return out;
}
}  // namespace layout_detail

/// The record of the one restore that makes a build's runs (all of one family) on tables that
/// hold none of its jumps: each table's chains declared, which empties them, then its rules in
/// order; the quiet deletions find nothing to delete.
inline Runs as_build_restore(const Runs& rule_runs) {
  return layout_detail::restore_of(rule_runs, true);
}

/// The record of the one restore that runs the given runs (all of one family) as they are.
inline Runs as_restore(const Runs& rule_runs) {
  return layout_detail::restore_of(rule_runs, false);
}

/// The runs without one of them.
inline Runs without(Runs runs, const std::string& run) {
  runs.erase(std::remove(runs.begin(), runs.end(), run), runs.end());
  return runs;
}

/// The runs of one family, in their order: the two families' commands run side by side.
inline Runs of_family(const Runs& runs, bool v6) {
  Runs out;
  bool in_v6 = false;
  for (const std::string& run : runs) {
    if (run.compare(0, 2, "| ") != 0)
      in_v6 = run.find(" v6 ") != std::string::npos || run.compare(0, 10, "restore v6") == 0;
    if (in_v6 == v6) out.push_back(run);
  }
  return out;
}

inline Runs recorded(const std::vector<RuleCommand>& commands) {
  Runs out;
  for (const RuleCommand& c : commands) out.push_back((c.quiet ? "quiet " : "loud ") + c.text);
  return out;
}

/// The whole IPv4 build in the order the runner issues it.
inline Runs v4_build(bool with_filter_port) {
  Runs subnet_part = with_filter_port ? joined({base_rules, filter_port_rules}) : base_rules;
  return joined({pairs, refuse_chain, subnet_part, {lan_return_rule}, refusals, {wan_drop_rule}});
}
