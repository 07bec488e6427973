#include "firewall/chains.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/marks.h"
#include "firewall/runner.h"
#include "firewall/watch.h"
#include "netinfo/netinfo.h"

namespace {

// Formats without a length limit; run_rule refuses what does not fit, so nothing is cut here.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? length : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// Tagged, so that only the daemon's own hold is ever deleted, never an administrator's DROP.
constexpr const char* forwarding_hold = "FORWARD -m comment --comment qeld-rebuilding -j DROP";

const char* text_of(const std::optional<std::string>& value) {
  return value ? value->c_str() : "";
}

// Each pair first removes what an earlier run may have left (quiet: it fails on a clean host),
// then makes the state wanted (loud: it should succeed either way).
const char* const chain_pairs[10][2] = {
    {"-t filter -N QEL", "-t filter -F QEL"},
    {"-t filter -D FORWARD -j QEL", "-t filter -A FORWARD -j QEL"},
    {"-t filter -N QEL_Inbound", "-t filter -F QEL_Inbound"},
    {"-t filter -D QEL -j QEL_Inbound", "-t filter -A QEL -j QEL_Inbound"},
    {"-t nat -N QEL_Inspect", "-t nat -F QEL_Inspect"},
    {"-t nat -D PREROUTING -j QEL_Inspect", "-t nat -A PREROUTING -j QEL_Inspect"},
    {"-t nat -N QEL_NAT", "-t nat -F QEL_NAT"},
    {"-t nat -D POSTROUTING -j QEL_NAT", "-t nat -A POSTROUTING -j QEL_NAT"},
    {"-t mangle -N QEL", "-t mangle -F QEL"},
    {"-t mangle -D PREROUTING -j QEL", "-t mangle -A PREROUTING -j QEL"},
};

// The IPv6 layer only takes access away: it marks what LAN devices forward (in mangle FORWARD,
// so traffic to the router itself, ND, RA and DHCPv6 are never touched), refuses what carries
// the mark of devices not admitted, and lets everything else go on to the router's own rules.
const char* const ipv6_pairs[4][2] = {
    {"-t mangle -N QEL", "-t mangle -F QEL"},
    {"-t mangle -D FORWARD -j QEL", "-t mangle -A FORWARD -j QEL"},
    {"-t filter -N QEL", "-t filter -F QEL"},
    {"-t filter -D FORWARD -j QEL", "-t filter -A FORWARD -j QEL"},
};

const char* const ipv6_teardown_texts[6] = {
    "-t filter -F QEL", "-t filter -D FORWARD -j QEL", "-t filter -X QEL",
    "-t mangle -F QEL", "-t mangle -D FORWARD -j QEL", "-t mangle -X QEL",
};

// Whether the IPv6 layer is built; off until the start-up probe finds IPv6 and ip6tables.
std::atomic<bool> ipv6_on{false};
std::string ipv6_reason = "not probed";  // written once, at start-up, before any thread

const char* const teardown_texts[15] = {
    "-t filter -F QEL",         "-t filter -D FORWARD -j QEL",         "-t filter -X QEL",
    "-t filter -F QEL_Inbound", "-t filter -D QEL -j QEL_Inbound",     "-t filter -X QEL_Inbound",
    "-t nat -F QEL_Inspect",    "-t nat -D PREROUTING -j QEL_Inspect", "-t nat -X QEL_Inspect",
    "-t nat -F QEL_NAT",        "-t nat -D POSTROUTING -j QEL_NAT",    "-t nat -X QEL_NAT",
    "-t mangle -F QEL",         "-t mangle -D PREROUTING -j QEL",      "-t mangle -X QEL",
};

void add_subnet_rules(std::vector<RuleCommand>& out, const LayoutSpec& spec, const char* s) {
  const char* in = spec.internal_if.c_str();
  const char* ext = spec.external_if.c_str();
  // The negations stand before their option ("! -d"): iptables refuses "-d ! x".
  // Replies, and what the router forwards on purpose (port forwards); never unsolicited traffic.
  out.push_back({0, format_text("-t filter -A QEL_Inbound -d %s -m conntrack --ctstate "
                                "ESTABLISHED,RELATED,DNAT -j ACCEPT",
                                s)});
  out.push_back({0, format_text("-t filter -A QEL -i %s -s %s -m mark --mark %d -j ACCEPT", in, s,
                                MARK_FULL)});
  out.push_back({0, format_text("-t nat -A QEL_NAT -o %s -s %s -m mark --mark %d -j MASQUERADE",
                                ext, s, MARK_FULL)});
  out.push_back({0, format_text("-t mangle -A QEL -i %s ! -d %s -j MARK --set-mark %d", in, s,
                                MARK_INSPECT)});
  out.push_back(
      {0, format_text(
              "-t filter -A QEL ! -d %s -p tcp -m mark --mark %d -m tcp ! --dport 80 -j REJECT", s,
              MARK_INSPECT)});
  out.push_back({0, format_text("-t nat -A QEL_Inspect -m mark --mark %d ! -d %s -p tcp --dport 80 "
                                "-j REDIRECT --to-port %d",
                                MARK_INSPECT, s, spec.portal_port)});
  if (!spec.filter_port) return;
  out.push_back({0, format_text("-t filter -A QEL -i %s -s %s -m mark --mark %d -j ACCEPT", in, s,
                                MARK_FILTERED)});
  out.push_back({0, format_text("-t nat -A QEL_NAT -o %s -s %s -m mark --mark %d -j MASQUERADE",
                                ext, s, MARK_FILTERED)});
  out.push_back({0, format_text("-t nat -A QEL_Inspect -m mark --mark %d ! -d %s -p tcp --dport 80 "
                                "-j REDIRECT --to-port %s",
                                MARK_FILTERED, s, spec.filter_port->c_str())});
}

int run_command(const RuleCommand& command) {
  return run_family_rule(command.family, command.quiet, "%s", command.text.c_str());
}

}  // namespace

LayoutSpec layout_spec(const Settings& s, const std::optional<std::string>& subnet) {
  return LayoutSpec{text_of(s.internal_if), text_of(s.external_if), s.portal_port, s.filter_port,
                    subnet};
}

std::vector<RuleCommand> chain_build_commands(const LayoutSpec& spec) {
  std::vector<RuleCommand> out;
  for (const auto& pair : chain_pairs) {
    out.push_back({1, pair[0]});
    out.push_back({0, pair[1]});
  }
  // Without the subnet the pairs and the drop alone forward nothing: closed, not open.
  if (spec.subnet) add_subnet_rules(out, spec, spec.subnet->c_str());
  out.push_back({0, "-t filter -A QEL -j DROP"});
  return out;
}

std::vector<RuleCommand> chain_teardown_commands() {
  std::vector<RuleCommand> out;
  for (const char* text : teardown_texts) out.push_back({1, text});
  return out;
}

std::vector<RuleCommand> ipv6_build_commands(const LayoutSpec& spec) {
  std::vector<RuleCommand> out;
  for (const auto& pair : ipv6_pairs) {
    out.push_back({1, pair[0], Family::ipv6});
    out.push_back({0, pair[1], Family::ipv6});
  }
  const char* in = spec.internal_if.c_str();
  out.push_back(
      {0, format_text("-t mangle -A QEL -i %s ! -o %s -j MARK --set-mark %d", in, in, MARK_INSPECT),
       Family::ipv6});
  // A reset at once, so that a browser falls back to IPv4 and meets the portal there.
  out.push_back({0,
                 format_text("-t filter -A QEL -i %s ! -o %s -m mark --mark %d -p tcp -j REJECT "
                             "--reject-with tcp-reset",
                             in, in, MARK_INSPECT),
                 Family::ipv6});
  out.push_back({0,
                 format_text("-t filter -A QEL -i %s ! -o %s -m mark --mark %d -j REJECT "
                             "--reject-with icmp6-adm-prohibited",
                             in, in, MARK_INSPECT),
                 Family::ipv6});
  return out;
}

std::vector<RuleCommand> ipv6_teardown_commands() {
  std::vector<RuleCommand> out;
  for (const char* text : ipv6_teardown_texts) out.push_back({1, text, Family::ipv6});
  return out;
}

bool ipv6_controlled() {
  return ipv6_on;
}

const std::string& ipv6_state() {
  return ipv6_reason;
}

void set_ipv6_controlled(bool on, const std::string& reason) {
  ipv6_reason = on ? "" : reason;
  ipv6_on = on;
}

void probe_ipv6() {
  std::string why;
  if (access("/proc/net/if_inet6", F_OK) != 0) {
    why = "IPv6 is off in the kernel";
  } else {
    // Its listing is read and dropped: it must not reach the daemon's standard output.
    std::string listing;
    int status = capture_output("ip6tables -t filter -n -L FORWARD", &listing);
    if (status == 1)
      why = "ip6tables cannot be started";
    else if (status != 0)
      why = "ip6tables fails (status " + std::to_string(status) + ")";
  }
  set_ipv6_controlled(why.empty(), why);
  if (!why.empty()) log_message(4, "IPv6 is not controlled: %s\n", why.c_str());
}

void build_chains() {
  std::optional<std::string> subnet;
  if (settings.internal_if) subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet)
    log_message(
        3,
        "No subnet for internal interface %s: rules that need it skipped, nothing is forwarded\n",
        text_of(settings.internal_if));
  LayoutSpec spec = layout_spec(settings, subnet);
  for (const RuleCommand& command : chain_build_commands(spec)) run_command(command);
  if (ipv6_controlled())
    for (const RuleCommand& command : ipv6_build_commands(spec)) run_command(command);
  remember_built_layout();
}

void teardown_chains() {
  for (const RuleCommand& command : chain_teardown_commands()) run_command(command);
  if (ipv6_controlled())
    for (const RuleCommand& command : ipv6_teardown_commands()) run_command(command);
  forget_marks();
}

ForwardingHold::ForwardingHold() {
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    run_family_rule(family, 1, "-t filter -D %s", forwarding_hold);
    run_family_rule(family, 0, "-t filter -I %s", forwarding_hold);
  }
}

ForwardingHold::~ForwardingHold() {
  run_rule(0, "-t filter -D %s", forwarding_hold);
  if (ipv6_controlled()) run_family_rule(Family::ipv6, 0, "-t filter -D %s", forwarding_hold);
}
