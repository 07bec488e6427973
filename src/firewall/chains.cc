// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/chains.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/marks.h"
#include "firewall/nft_table.h"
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
// It holds only what arrives on the LAN: other interfaces forward on through a rebuild.
std::string forwarding_hold(const std::string& lan) {
  return "FORWARD -i " + lan + " -m comment --comment qeld-rebuilding -j DROP";
}

const char* text_of(const std::optional<std::string>& value) {
  return value ? value->c_str() : "";
}

// "0x20000000/0x30000000": a mark match or set of the daemon's bits only.
std::string masked(uint32_t bits, uint32_t mask) {
  return format_text("0x%x/0x%x", bits, mask);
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

// The refusing chain stands first in FORWARD, before any rule of the router's own firewall can
// accept what a device that is not admitted sends; it only refuses, and returns everything
// else. Its jump is inserted last, once the chain is whole.
const char* const refuse_pair[2] = {"-t filter -N QEL_Refuse", "-t filter -F QEL_Refuse"};
const char* const refuse_jump_pair[2] = {"-t filter -D FORWARD -j QEL_Refuse",
                                         "-t filter -I FORWARD -j QEL_Refuse"};

// The IPv6 layer only takes access away: it marks what LAN devices forward (in mangle FORWARD,
// so traffic to the router itself, ND, RA and DHCPv6 are never touched) and refuses, first in
// FORWARD, what does not carry an admitted mark; the rest goes on to the router's own rules.
const char* const ipv6_pairs[3][2] = {
    {"-t mangle -N QEL", "-t mangle -F QEL"},
    {"-t mangle -D FORWARD -j QEL", "-t mangle -A FORWARD -j QEL"},
    {"-t filter -N QEL", "-t filter -F QEL"},
};
// Inserted once the chain is whole, as the IPv4 refusing jump.
const char* const ipv6_refuse_jump_pair[2] = {"-t filter -D FORWARD -j QEL",
                                              "-t filter -I FORWARD -j QEL"};

const char* const ipv6_teardown_texts[6] = {
    "-t filter -F QEL", "-t filter -D FORWARD -j QEL", "-t filter -X QEL",
    "-t mangle -F QEL", "-t mangle -D FORWARD -j QEL", "-t mangle -X QEL",
};

// Whether the IPv6 layer is built; off until the start-up probe finds IPv6 and ip6tables.
std::atomic<bool> ipv6_on{false};
std::string ipv6_reason = "not probed";  // written once, at start-up, before any thread

const char* const teardown_texts[18] = {
    "-t filter -F QEL_Refuse",  "-t filter -D FORWARD -j QEL_Refuse",  "-t filter -X QEL_Refuse",
    "-t filter -F QEL",         "-t filter -D FORWARD -j QEL",         "-t filter -X QEL",
    "-t filter -F QEL_Inbound", "-t filter -D QEL -j QEL_Inbound",     "-t filter -X QEL_Inbound",
    "-t nat -F QEL_Inspect",    "-t nat -D PREROUTING -j QEL_Inspect", "-t nat -X QEL_Inspect",
    "-t nat -F QEL_NAT",        "-t nat -D POSTROUTING -j QEL_NAT",    "-t nat -X QEL_NAT",
    "-t mangle -F QEL",         "-t mangle -D PREROUTING -j QEL",      "-t mangle -X QEL",
};

void add_subnet_rules(std::vector<RuleCommand>& out, const LayoutSpec& spec, const char* s) {
  const char* in = spec.internal_if.c_str();
  const char* ext = spec.external_if.c_str();
  uint32_t mask = spec.mark_mask;
  std::string full = masked(mark_bits(MARK_FULL, mask), mask);
  std::string filtered = masked(mark_bits(MARK_FILTERED, mask), mask);
  std::string inspect = masked(mark_bits(MARK_INSPECT, mask), mask);
  std::string admitted = masked(admitted_bit(mask), admitted_bit(mask));
  // The negations stand before their option ("! -d"): iptables refuses "-d ! x".
  // Replies, and what the router forwards on purpose (port forwards); never unsolicited traffic.
  out.push_back({0, format_text("-t filter -A QEL_Inbound -d %s -m conntrack --ctstate "
                                "ESTABLISHED,RELATED,DNAT -j ACCEPT",
                                s)});
  out.push_back({0, format_text("-t filter -A QEL -i %s -s %s -m mark --mark %s -j ACCEPT", in, s,
                                full.c_str())});
  out.push_back({0, format_text("-t nat -A QEL_NAT -o %s -s %s -m mark --mark %s -j MASQUERADE",
                                ext, s, full.c_str())});
  out.push_back({0, format_text("-t mangle -A QEL -i %s ! -d %s -j MARK --set-mark %s", in, s,
                                inspect.c_str())});
  // Whatever is not positively admitted meets the portal: a mark that another program cleared
  // or never let the daemon set is refused, not let through.
  out.push_back({0, format_text("-t nat -A QEL_Inspect -i %s ! -d %s -p tcp -m mark ! --mark %s "
                                "--dport 80 -j REDIRECT --to-port %d",
                                in, s, admitted.c_str(), spec.portal_port)});
  if (spec.filter_port) {
    out.push_back({0, format_text("-t filter -A QEL -i %s -s %s -m mark --mark %s -j ACCEPT", in,
                                  s, filtered.c_str())});
    out.push_back({0, format_text("-t nat -A QEL_NAT -o %s -s %s -m mark --mark %s -j MASQUERADE",
                                  ext, s, filtered.c_str())});
    out.push_back({0, format_text("-t nat -A QEL_Inspect -i %s ! -d %s -p tcp -m mark --mark %s "
                                  "--dport 80 -j REDIRECT --to-port %s",
                                  in, s, filtered.c_str(), spec.filter_port->c_str())});
  }
  // Traffic within the LAN is not the daemon's to refuse.
  out.push_back({0, format_text("-t filter -A QEL_Refuse -d %s -j RETURN", s)});
}

// The refusing chain's rules (after the one that needs the subnet): other interfaces and
// admitted devices return; other TCP is rejected, so a browser gives up at once; the rest drops.
void add_refusals(std::vector<RuleCommand>& out, const LayoutSpec& spec) {
  uint32_t bit = admitted_bit(spec.mark_mask);
  out.push_back({0, format_text("-t filter -A QEL_Refuse -m mark --mark %s -j RETURN",
                                masked(bit, bit).c_str())});
  out.push_back({0, "-t filter -A QEL_Refuse -p tcp -m tcp ! --dport 80 -j REJECT"});
  out.push_back({0, "-t filter -A QEL_Refuse -j DROP"});
}

int run_command(const RuleCommand& command) {
  return run_family_rule(command.family, command.quiet, "%s", command.text.c_str());
}

// "-t TABLE REST" split into the table and the rest.
std::pair<std::string, std::string> split_table(const std::string& text) {
  size_t table_end = text.find(' ', 3);
  return {text.substr(3, table_end - 3), text.substr(table_end + 1)};
}

// Whether the layout was last torn down (and not built since): its jumps are gone.
bool torn_down = false;

bool nft_in_force() {
  return settings.backend == FirewallBackend::nft;
}

// Several rules of one family as one restore fed `input` (each logged as the command it stands
// for), and where that fails each rule in its place with its own result: a build or teardown
// costs one process, not one per rule. Queued or run at once, as single rules would be.
void run_batch(Family family, const std::vector<RuleCommand>& commands, std::string input) {
  if (commands.empty()) return;
  if (commands.size() == 1) {
    run_command(commands.front());
    return;
  }
  std::vector<BatchRule> rules;
  for (const RuleCommand& command : commands) rules.push_back({command.text, command.quiet});
  run_rules(family, restore_command(family), std::move(input), rules, "rules of the layout");
}

// What of a teardown (and a build after it) one restore can run: a deletion from a chain that an
// earlier line flushed, or of a jump that an earlier line deleted, finds nothing and would fail
// the whole restore, where run alone it fails quietly.
std::vector<RuleCommand> without_vain_deletions(const std::vector<RuleCommand>& commands) {
  std::vector<std::string> empty, deleted;  // "table chain"; "table rule"
  auto erase = [](std::vector<std::string>& from, const std::string& what) {
    from.erase(std::remove(from.begin(), from.end(), what), from.end());
  };
  auto has = [](const std::vector<std::string>& in, const std::string& what) {
    return std::find(in.begin(), in.end(), what) != in.end();
  };
  std::vector<RuleCommand> kept;
  for (const RuleCommand& command : commands) {
    auto [table, rule] = split_table(command.text);
    std::string op = rule.substr(0, 3);
    std::string chain = table + " " + rule.substr(3, rule.find(' ', 3) - 3);
    std::string body = table + " " + rule.substr(3);
    if (op == "-F " || op == "-X " || op == "-N ") {
      empty.push_back(chain);
    } else if (op == "-A " || op == "-I ") {
      erase(empty, chain);
      erase(deleted, body);
    } else if (op == "-D ") {
      if (has(empty, chain) || has(deleted, body)) continue;
      deleted.push_back(body);
    }
    kept.push_back(command);
  }
  return kept;
}

// The rules as a restore runs them: each table's in their order, in one section committed at
// once, the tables in the order they first appear.
std::string grouped_text(const std::vector<RuleCommand>& commands) {
  std::vector<std::pair<std::string, std::string>> sections;  // table, its lines
  for (const RuleCommand& command : commands) {
    std::pair<std::string, std::string> parts = split_table(command.text);
    const std::string& table = parts.first;
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const auto& s) { return s.first == table; });
    if (it == sections.end()) it = sections.insert(sections.end(), {table, ""});
    it->second += parts.second + "\n";
  }
  std::string text;
  for (const auto& [table, lines] : sections) text += "*" + table + "\n" + lines + "COMMIT\n";
  return text;
}

}  // namespace

uint32_t mark_bits(int mark, uint32_t mask) {
  uint32_t low = mask & -mask;
  uint32_t high = (mask & ~low) & -(mask & ~low);
  switch (mark) {
    case MARK_FULL: return high;
    case MARK_FILTERED: return high | low;
    default: return low;
  }
}

uint32_t admitted_bit(uint32_t mask) {
  return mark_bits(MARK_FULL, mask);
}

int mark_meaning(uint32_t bits, uint32_t mask) {
  for (int mark : {MARK_FULL, MARK_FILTERED, MARK_INSPECT})
    if ((bits & mask) == mark_bits(mark, mask)) return mark;
  return -1;
}

LayoutSpec layout_spec(const Settings& s, const std::optional<std::string>& subnet) {
  return LayoutSpec{text_of(s.internal_if), text_of(s.external_if), s.portal_port, s.filter_port,
                    subnet, s.mark_mask};
}

std::vector<RuleCommand> chain_build_commands(const LayoutSpec& spec) {
  std::vector<RuleCommand> out;
  for (const auto& pair : chain_pairs) {
    out.push_back({1, pair[0]});
    out.push_back({0, pair[1]});
  }
  out.push_back({1, refuse_pair[0]});
  out.push_back({0, refuse_pair[1]});
  out.push_back({0, format_text("-t filter -A QEL_Refuse ! -i %s -j RETURN",
                                spec.internal_if.c_str())});
  // Without the subnet the pairs and the drops alone forward nothing: closed, not open.
  if (spec.subnet) add_subnet_rules(out, spec, spec.subnet->c_str());
  add_refusals(out, spec);
  out.push_back({1, refuse_jump_pair[0]});
  out.push_back({0, refuse_jump_pair[1]});
  // Only what comes from the LAN, and unsolicited traffic from the WAN to it: the router's
  // other interfaces (a guest network, a VPN, containers) are not the daemon's.
  // Traffic within the LAN (bridged, with br_netfilter) is left to the router's rules too.
  if (spec.subnet) {
    out.push_back({0, format_text("-t filter -A QEL -i %s ! -d %s -j DROP",
                                  spec.internal_if.c_str(), spec.subnet->c_str())});
    out.push_back({0, format_text("-t filter -A QEL -i %s -d %s -j DROP",
                                  spec.external_if.c_str(), spec.subnet->c_str())});
  } else {
    out.push_back({0, format_text("-t filter -A QEL -i %s -j DROP", spec.internal_if.c_str())});
  }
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
  uint32_t mask = spec.mark_mask, bit = admitted_bit(mask);
  out.push_back({0,
                 format_text("-t mangle -A QEL -i %s ! -o %s -j MARK --set-mark %s", in, in,
                             masked(mark_bits(MARK_INSPECT, mask), mask).c_str()),
                 Family::ipv6});
  out.push_back({0,
                 format_text("-t filter -A QEL -i %s ! -o %s -m mark --mark %s -j RETURN", in, in,
                             masked(bit, bit).c_str()),
                 Family::ipv6});
  // A reset at once, so that a browser falls back to IPv4 and meets the portal there.
  out.push_back({0,
                 format_text("-t filter -A QEL -i %s ! -o %s -p tcp -j REJECT --reject-with tcp-reset",
                             in, in),
                 Family::ipv6});
  out.push_back({0,
                 format_text("-t filter -A QEL -i %s ! -o %s -j REJECT --reject-with "
                             "icmp6-adm-prohibited",
                             in, in),
                 Family::ipv6});
  out.push_back({1, ipv6_refuse_jump_pair[0], Family::ipv6});
  out.push_back({0, ipv6_refuse_jump_pair[1], Family::ipv6});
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
  } else if (!nft_in_force()) {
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

namespace {


}  // namespace

std::string restore_text(const std::vector<RuleCommand>& build,
                         const std::vector<std::string>& present_jumps,
                         const std::vector<std::string>& mark_rules) {
  struct Section {
    std::string name, chains, rules;
  };
  std::vector<Section> sections;
  auto section = [&](const std::string& table) -> Section& {
    for (Section& s : sections)
      if (s.name == table) return s;
    sections.push_back({table, "", ""});
    return sections.back();
  };
  auto add = [&](const RuleCommand& command) {
    auto [table, rule] = split_table(command.text);
    Section& s = section(table);
    if (rule.compare(0, 3, "-N ") == 0) {
      s.chains += ":" + rule.substr(3) + " - [0:0]\n";
    } else if (rule.compare(0, 3, "-F ") == 0) {
      // the declaration has emptied it
    } else if (rule.compare(0, 3, "-D ") == 0) {
      // A deletion that finds nothing fails the whole restore: only the copies listed, and
      // none in a chain of the daemon's, which its declaration has emptied.
      std::string chain = rule.substr(3, rule.find(' ', 3) - 3);
      if (s.chains.find(":" + chain + " ") != std::string::npos) return;
      std::string listed = table + " -A " + rule.substr(3);
      for (const std::string& jump : present_jumps)
        if (jump == listed) s.rules += rule + "\n";
    } else {
      s.rules += rule + "\n";
    }
  };
  for (const RuleCommand& command : build) add(command);
  for (const std::string& mark : mark_rules) add({0, mark});
  std::string text;
  for (const Section& s : sections) text += "*" + s.name + "\n" + s.chains + s.rules + "COMMIT\n";
  return text;
}

namespace {

std::vector<RuleCommand> build_commands(Family family, const LayoutSpec& spec) {
  return family == Family::ipv4 ? chain_build_commands(spec) : ipv6_build_commands(spec);
}

std::vector<RuleCommand> teardown_commands(Family family) {
  return family == Family::ipv4 ? chain_teardown_commands() : ipv6_teardown_commands();
}

// The layout for the LAN's subnet now; without one, the closed layout, and a line that says so.
LayoutSpec spec_to_build() {
  std::optional<std::string> subnet;
  if (settings.internal_if) subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet)
    log_message(
        3,
        "No subnet for internal interface %s: rules that need it skipped, nothing is forwarded\n",
        text_of(settings.internal_if));
  return layout_spec(settings, subnet);
}

// One heal's restores, and what runs (once) when one of them does not do.
struct InPlaceHeal {
  LayoutSpec spec;
  std::function<void()> failed;
  bool given_up = false;
  void give_up() {
    if (given_up) return;
    given_up = true;
    failed();
  }
};

// One family's restore from the listing `now`, queued behind what is queued already: the
// device rules it puts back are the record's at this moment, which is what the kernel holds once
// everything queued before it has run.
void queue_family_restore(const std::shared_ptr<InPlaceHeal>& heal, Family family,
                          const SavedLayout& now, bool last_try) {
  std::vector<std::string> mark_rules;
  for (const PlacedMark& m : placed_marks()) {
    if (m.family != family) continue;
    if (std::optional<std::string> rule =
            device_mark_rule("-A", m.mac.c_str(), m.mark, heal->spec.mark_mask))
      mark_rules.push_back(*rule);
  }
  std::vector<RuleCommand> build = build_commands(family, heal->spec);
  auto ended = [heal, family, last_try](int status) {
    if (heal->given_up) return;
    if (status != 0 && !last_try) {
      // The listing may be behind a script that is still changing the tables: once more from
      // a fresh one before the slow way.
      after_queued_commands([heal, family] {
        if (heal->given_up) return;
        std::optional<SavedLayout> fresh = saved_layout(family);
        if (!fresh) return heal->give_up();
        queue_family_restore(heal, family, *fresh, true);
      });
      return;
    }
    if (status != 0) {
      log_message(4, "%s-restore gave status %d: rebuilding rule by rule\n", rule_program(family),
                  status);
      return heal->give_up();
    }
    // Only what the listing shows counts: a restore program of another backend than the
    // listing's would have filled tables that nothing checks.
    after_queued_commands([heal, family] {
      if (heal->given_up || layout_whole_now(family)) return;
      log_message(4, "%s-restore left the layout unlike the one built: rebuilding rule by rule\n",
                  rule_program(family));
      heal->give_up();
    });
  };
  queue_with_input(family, restore_command(family), restore_text(build, now.rules, mark_rules),
                   ended);
}

}  // namespace

bool queue_rebuild_in_place(std::function<void()> failed) {
  // One transaction puts the whole table back: nothing to queue, nothing open meanwhile.
  if (nft_in_force()) {
    if (!rebuild_table_with_elements()) failed();
    return true;
  }
  std::optional<std::string> subnet;
  if (settings.internal_if) subnet = interface_subnet(settings.internal_if->c_str());
  if (!subnet) return false;  // the rule by rule build says why and builds the closed layout
  auto heal = std::make_shared<InPlaceHeal>();
  heal->spec = layout_spec(settings, subnet);
  heal->failed = std::move(failed);
  std::vector<std::pair<Family, SavedLayout>> damaged_families;
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    bool damaged = true;
    std::optional<SavedLayout> now = damaged_at_last_check(family, &damaged);
    if (!damaged) continue;  // whole at the check just before: left as it is
    if (!now) now = saved_layout(family);
    if (!now) return false;
    damaged_families.emplace_back(family, std::move(*now));
  }
  // Listed first, queued after: nothing is queued of a heal that cannot start.
  for (const auto& [family, now] : damaged_families) queue_family_restore(heal, family, now, false);
  return true;
}

std::optional<std::string> unusable_table() {
  if (nft_in_force()) {
    std::optional<std::string> why = nft_unusable();
    if (why) return "Cannot use nftables: " + *why + "; nothing was built";
    return std::nullopt;
  }
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    const char* program = rule_program(family);
    const char* nft_family = family == Family::ipv6 ? "ip6" : "ip";
    for (const char* table : {"filter", "nat", "mangle"}) {
      if (family == Family::ipv6 && std::strcmp(table, "nat") == 0) continue;
      std::string command = std::string(program) + " -t " + table + " -S";
      std::string listing;
      int status = capture_output(command.c_str(), &listing);
      // iptables-nft lists what it understands and says, in a comment, that it left out the
      // rest: its rules would then mix with chains it cannot see, in the same table.
      bool foreign = listing.find("incompatible") != std::string::npos;
      if (status == 0 && !foreign) continue;
      std::string name = std::string(nft_family) + " " + table;
      if (!foreign)
        return "Cannot use table " + name + ": " + command + " gave status " +
               std::to_string(status) + "; nothing was built";
      return "Cannot use table " + name + ": it holds chains of a native nftables table that " +
             program + " cannot drive (nft list table " + name + " shows them); move those to a " +
             "table of another name (an inet table, say) or run qeld with the legacy iptables " +
             "backend; nothing was built";
    }
  }
  return std::nullopt;
}

void release_builtin_chains() {
  if (nft_in_force()) return;  // the daemon's table holds every chain it made
  static const char* const v4[][2] = {
      {"mangle", "PREROUTING"}, {"nat", "PREROUTING"}, {"nat", "POSTROUTING"}, {"filter", "FORWARD"}};
  static const char* const v6[][2] = {{"mangle", "FORWARD"}, {"filter", "FORWARD"}};
  auto release = [](Family family, const char* table, const char* chain) {
    // Only a chain that is empty with an ACCEPT policy does nothing, whoever made it; asking
    // first also spares the retries of a deletion that iptables-nft refuses as busy.
    std::string listing;
    std::string command =
        std::string(rule_program(family)) + " -t " + table + " -S " + chain;
    if (capture_output(command.c_str(), &listing) != 0) return;
    if (listing != std::string("-P ") + chain + " ACCEPT\n") return;
    run_family_rule(family, 1, "-t %s -X %s", table, chain);
  };
  for (const auto& chain : v4) release(Family::ipv4, chain[0], chain[1]);
  if (ipv6_controlled())
    for (const auto& chain : v6) release(Family::ipv6, chain[0], chain[1]);
}

void remove_forwarding_hold() {
  if (nft_in_force()) return;  // a table is replaced in one transaction: no hold is ever made
  std::string hold = forwarding_hold(text_of(settings.internal_if));
  run_family_rule(Family::ipv4, 1, "-t filter -D %s", hold.c_str());
  if (ipv6_controlled()) run_family_rule(Family::ipv6, 1, "-t filter -D %s", hold.c_str());
}

bool rebuild_table_with_elements() {
  LayoutSpec spec = spec_to_build();
  if (!nft_build_table(spec, ipv6_controlled(), wanted_elements())) return false;
  elements_rebuilt();
  remember_built_layout();
  return true;
}

void build_chains() {
  if (nft_in_force()) {
    // A killed daemon's table, if any, is replaced at once: no gap, and nothing of it stays.
    rebuild_table_with_elements();
    torn_down = false;
    return;
  }
  LayoutSpec spec = spec_to_build();
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    std::vector<RuleCommand> build = build_commands(family, spec);
    // After a teardown none of the jumps is left (or will be, once what is queued has run);
    // otherwise those that a killed daemon left are read, so that each is made once.
    std::vector<std::string> present;
    if (!torn_down) {
      std::optional<SavedLayout> now = saved_layout(family);
      if (now) present = now->rules;
    }
    run_batch(family, build, restore_text(build, present, {}));
  }
  torn_down = false;
  // A queued build is remembered once it stands: the listing must show it whole.
  after_queued_commands(remember_built_layout);
}

void rebuild_chains() {
  if (nft_in_force()) {
    forget_marks();
    rebuild_table_with_elements();
    torn_down = false;
    return;
  }
  LayoutSpec spec = spec_to_build();
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    std::vector<RuleCommand> commands = teardown_commands(family);
    for (const RuleCommand& command : build_commands(family, spec)) commands.push_back(command);
    run_batch(family, commands, grouped_text(without_vain_deletions(commands)));
  }
  torn_down = false;
  forget_marks();
  after_queued_commands(remember_built_layout);
}

std::vector<NftElement> leftover_admissions() {
  std::vector<NftElement> out;
  if (!nft_in_force()) return out;
  std::optional<NftTableState> now = nft_read_table();
  if (!now || !now->present) return out;
  for (const NftElement& e : now->elements)
    if (e.timeout_ms) out.push_back(e);
  return out;
}

void build_chains_granting(const std::vector<MarkChange>& grants) {
  if (!nft_in_force()) {
    build_chains();
    change_device_marks(grants);
    return;
  }
  record_device_marks(grants);
  if (!rebuild_table_with_elements())
    fatal_error("nftables refused table inet qeld: nothing was built");
  torn_down = false;
}

void rebuild_chains_granting(const std::vector<MarkChange>& grants) {
  if (!nft_in_force()) {
    rebuild_chains();
    change_device_marks(grants);
    return;
  }
  forget_marks();
  record_device_marks(grants);
  rebuild_table_with_elements();
  torn_down = false;
}

void teardown_chains() {
  if (nft_in_force()) {
    nft_remove_table();
    torn_down = true;
    forget_marks();
    return;
  }
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    std::vector<RuleCommand> teardown = teardown_commands(family);
    run_batch(family, teardown, grouped_text(without_vain_deletions(teardown)));
  }
  torn_down = true;
  forget_marks();
}

ForwardingHold::ForwardingHold() {
  if (nft_in_force()) return;
  std::string hold = forwarding_hold(text_of(settings.internal_if));
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    run_family_rule(family, 1, "-t filter -D %s", hold.c_str());
    run_family_rule(family, 0, "-t filter -I %s", hold.c_str());
  }
}

ForwardingHold::~ForwardingHold() {
  if (nft_in_force()) return;
  std::string hold = forwarding_hold(text_of(settings.internal_if));
  run_rule(0, "-t filter -D %s", hold.c_str());
  if (ipv6_controlled()) run_family_rule(Family::ipv6, 0, "-t filter -D %s", hold.c_str());
}
