// The chain layout as the recording iptables sees it, for the tests of the firewall and the policy.
#pragma once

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

inline const Runs base_rules = {
    "loud -t filter -A QEL_Inbound -d 127.0.0.0/255.0.0.0 -m conntrack --ctstate "
    "ESTABLISHED,RELATED,DNAT -j ACCEPT",
    "loud -t filter -A QEL -i lo -s 127.0.0.0/255.0.0.0 -m mark --mark 0 -j ACCEPT",
    "loud -t nat -A QEL_NAT -o wan0 -s 127.0.0.0/255.0.0.0 -m mark --mark 0 -j MASQUERADE",
    "loud -t mangle -A QEL -i lo ! -d 127.0.0.0/255.0.0.0 -j MARK --set-mark 2",
    "loud -t filter -A QEL ! -d 127.0.0.0/255.0.0.0 -p tcp -m mark --mark 2 -m tcp ! --dport 80 -j "
    "REJECT",
    "loud -t nat -A QEL_Inspect -m mark --mark 2 ! -d 127.0.0.0/255.0.0.0 -p tcp --dport 80 -j "
    "REDIRECT --to-port 2481",
};

inline const Runs filter_port_rules = {
    "loud -t filter -A QEL -i lo -s 127.0.0.0/255.0.0.0 -m mark --mark 1 -j ACCEPT",
    "loud -t nat -A QEL_NAT -o wan0 -s 127.0.0.0/255.0.0.0 -m mark --mark 1 -j MASQUERADE",
    "loud -t nat -A QEL_Inspect -m mark --mark 1 ! -d 127.0.0.0/255.0.0.0 -p tcp --dport 80 -j "
    "REDIRECT --to-port "
    "3128",
};

inline const char* const drop_rule = "loud -t filter -A QEL -j DROP";

inline Runs joined(std::initializer_list<Runs> parts) {
  Runs all;
  for (const Runs& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline Runs recorded(const std::vector<RuleCommand>& commands) {
  Runs out;
  for (const RuleCommand& c : commands) out.push_back((c.quiet ? "quiet " : "loud ") + c.text);
  return out;
}
