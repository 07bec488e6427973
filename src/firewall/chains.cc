#include "firewall/chains.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/runner.h"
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
  out.push_back({0, format_text("-t filter -A QEL_Inbound -d %s -j ACCEPT", s)});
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

void build_chains() {
  std::optional<std::string> subnet;
  if (settings.internal_if) subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet)
    log_message(
        3,
        "No subnet for internal interface %s: rules that need it skipped, nothing is forwarded\n",
        text_of(settings.internal_if));
  for (const RuleCommand& command : chain_build_commands(layout_spec(settings, subnet)))
    run_command(command);
}

void teardown_chains() {
  for (const RuleCommand& command : chain_teardown_commands()) run_command(command);
}

std::optional<std::string> device_mark_rule(const char* op, const char* id, int mark) {
  // Only the MAC text reaches the rule: the rest of an id could split into words of its own.
  std::optional<std::string> source = leading_mac(id);
  if (!source) return std::nullopt;
  return format_text("-t mangle %s QEL -m mac --mac-source %s -j MARK --set-mark 0x%d", op,
                     source->c_str(), mark);
}

int set_device_mark(const char* op, const char* mac, int unlimited) {
  int mark = settings.filter_port ? MARK_FILTERED : MARK_FULL;
  if (unlimited) mark = MARK_FULL;
  std::optional<std::string> rule = device_mark_rule(op, mac, mark);
  if (!rule) {
    log_message(3, "Device id %s does not begin with a MAC address: no rule made\n",
                mac ? mac : "");
    return -1;
  }
  return run_rule(0, "%s", rule->c_str());
}

ForwardingHold::ForwardingHold() {
  run_rule(1, "-t filter -D %s", forwarding_hold);
  run_rule(0, "-t filter -I %s", forwarding_hold);
}

ForwardingHold::~ForwardingHold() {
  run_rule(0, "-t filter -D %s", forwarding_hold);
}
