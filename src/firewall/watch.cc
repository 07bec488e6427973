// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/watch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/nft_table.h"

namespace {

constexpr const char* own_chains[] = {"QEL", "QEL_Inbound", "QEL_Inspect", "QEL_NAT", "QEL_Refuse"};

// The layout as built, per family; written by the build, read by the check, both under the
// list lock in thread mode, but a heal and a ticker-thread reset must still never tear it.
std::mutex built_lock;
SavedLayout built[2];

int index_of(Family family) {
  return family == Family::ipv6 ? 1 : 0;
}

const char* family_name(Family family) {
  return family == Family::ipv6 ? "IPv6" : "IPv4";
}

bool own_chain(const std::string& name) {
  return std::find(std::begin(own_chains), std::end(own_chains), name) != std::end(own_chains);
}

std::string word_after(const std::string& line, const char* option) {
  size_t at = line.find(option);
  if (at == std::string::npos) return "";
  at += std::strlen(option);
  size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// "--set-xmark 0x20000000/0x30000000", as the kernel gives a MARK rule back: its meaning under
// the daemon's mask, or -1 when it sets other bits than those.
int mark_value(const std::string& line, uint32_t mask) {
  std::string value = word_after(line, "--set-xmark ");
  if (value.empty()) value = word_after(line, "--set-mark ");
  char* end = nullptr;
  unsigned long bits = std::strtoul(value.c_str(), &end, 0);
  unsigned long given = *end == '/' ? std::strtoul(end + 1, nullptr, 0) : 0xffffffffUL;
  if (given != mask) return -1;
  return mark_meaning(static_cast<uint32_t>(bits), mask);
}

// Named by the bits the rule sets, as the listing shows them.
std::string describe(const PlacedMark& m) {
  if (m.mark < 0) return "the mark rule of " + m.mac + " (bits of another mask)";
  char bits[32];
  std::snprintf(bits, sizeof bits, "0x%x/0x%x", mark_bits(m.mark, settings.mark_mask),
                settings.mark_mask);
  return "the mark rule of " + m.mac + " (" + bits + ")";
}

// The items of `want` that `have` lacks, in `want`'s order, counting repeats (an item twice in
// `want` and once in `have` is lacking once): one pass over each with a count per distinct key,
// so that a check of some ten thousand rules costs as much as reading them.
template <typename Key, typename Hash, typename T, typename KeyOf>
std::vector<const T*> lacking(const std::vector<T>& want, const std::vector<T>& have,
                              KeyOf key_of) {
  std::unordered_map<Key, size_t, Hash> count;
  count.reserve(have.size());
  for (const T& item : have) ++count[key_of(item)];
  std::vector<const T*> out;
  for (const T& item : want) {
    auto it = count.find(key_of(item));
    if (it == count.end() || it->second == 0)
      out.push_back(&item);
    else
      --it->second;
  }
  return out;
}

std::optional<std::string> first_lacking(const std::vector<std::string>& want,
                                         const std::vector<std::string>& have) {
  std::vector<const std::string*> out = lacking<std::string_view, std::hash<std::string_view>>(
      want, have, [](const std::string& rule) { return std::string_view(rule); });
  if (out.empty()) return std::nullopt;
  return *out.front();
}

struct MarkKey {
  Family family;
  std::string_view mac;
  int mark;
  bool operator==(const MarkKey& o) const {
    return family == o.family && mac == o.mac && mark == o.mark;
  }
};

struct MarkKeyHash {
  size_t operator()(const MarkKey& k) const {
    return std::hash<std::string_view>()(k.mac) * 31 + static_cast<size_t>(k.mark + 1) * 2 +
           (k.family == Family::ipv6 ? 1 : 0);
  }
};

// Of the mark rules `want` holds more often than `have`, the first by MAC and mark: the one a
// sorted walk of both would meet first, whatever order the kernel lists them in.
std::optional<PlacedMark> first_lacking(const std::vector<PlacedMark>& want,
                                        const std::vector<PlacedMark>& have) {
  std::vector<const PlacedMark*> out =
      lacking<MarkKey, MarkKeyHash>(want, have, [](const PlacedMark& m) {
        return MarkKey{m.family, m.mac, m.mark};
      });
  if (out.empty()) return std::nullopt;
  return **std::min_element(out.begin(), out.end(), [](const PlacedMark* a, const PlacedMark* b) {
    return a->mac != b->mac ? a->mac < b->mac : a->mark < b->mark;
  });
}

std::vector<PlacedMark> of_family(const std::vector<PlacedMark>& marks, Family family) {
  std::vector<PlacedMark> out;
  for (const PlacedMark& m : marks)
    if (m.family == family) out.push_back(m);
  return out;
}

}  // namespace

const char* refusing_jump(Family family) {
  return family == Family::ipv6 ? "-A FORWARD -j QEL" : "-A FORWARD -j QEL_Refuse";
}

void parse_table_rules(const std::string& table, const std::string& listing, Family family,
                       uint32_t mask, SavedLayout* layout) {
  std::istringstream in(listing);
  bool first_of_forward = table == "filter";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 3, "-N ") == 0) {
      std::string name = word_after(line, "-N ");
      if (own_chain(name)) layout->rules.push_back(table + " -N " + name);
    } else if (line.compare(0, 3, "-A ") == 0) {
      std::string chain = word_after(line, "-A ");
      if (first_of_forward && chain == "FORWARD") {
        layout->first_forward = line;
        first_of_forward = false;
      }
      if (table == "mangle" && chain == "QEL" && line.find("--mac-source ") != std::string::npos) {
        layout->marks.push_back(
            {family, ascii_lower(word_after(line, "--mac-source ")), mark_value(line, mask)});
      } else if (own_chain(chain) || own_chain(word_after(line, "-j "))) {
        layout->rules.push_back(table + " " + line);
      }
    }
  }
}

std::optional<std::string> layout_difference(const SavedLayout& built, const SavedLayout& now,
                                             const std::vector<PlacedMark>& placed) {
  if (std::optional<std::string> rule = first_lacking(built.rules, now.rules))
    return "missing " + *rule;
  if (std::optional<std::string> rule = first_lacking(now.rules, built.rules))
    return "unexpected " + *rule;
  if (built.rules != now.rules) return "rules out of order";
  // Only when the jump is there at all: built.rules holds it, so the check above found it.
  if (!built.first_forward.empty() && now.first_forward != built.first_forward)
    return "filter " + built.first_forward + " is not the first rule of FORWARD: " +
           (now.first_forward.empty() ? "none" : now.first_forward) + " stands above it";
  if (std::optional<PlacedMark> m = first_lacking(placed, now.marks))
    return "missing " + describe(*m);
  if (std::optional<PlacedMark> m = first_lacking(now.marks, placed))
    return "unexpected " + describe(*m);
  return std::nullopt;
}

namespace {

// The tables each family's layout uses: IPv6 has no nat part.
std::vector<const char*> tables_of(Family family) {
  if (family == Family::ipv6) return {"mangle", "filter"};
  return {"mangle", "nat", "filter"};
}

}  // namespace

// One listing per table, by the same program that made the rules: a save program of the
// other backend would see none of them.
std::optional<SavedLayout> saved_layout(Family family) {
  SavedLayout layout;
  for (const char* table : tables_of(family)) {
    std::string command = std::string(rule_program(family)) + " -t " + table + " -S";
    std::string output;
    int status = capture_output(command.c_str(), &output);
    if (status != 0) {
      log_message(3, "Cannot read the firewall: %s gave status %d\n", command.c_str(), status);
      return std::nullopt;
    }
    parse_table_rules(table, output, family, settings.mark_mask, &layout);
  }
  return layout;
}

namespace {

// What the last check read of each family, and whether it differed: a heal right after it
// rebuilds only what was damaged, from that listing, without reading the tables again.
struct LastCheck {
  bool read = false;
  bool damaged = false;
  SavedLayout now;
};
LastCheck last_check[2];

}  // namespace

namespace {

// -b nft: the table's outline as the kernel listed it right after the build.
std::optional<std::string> built_table;

bool nft_in_force() {
  return settings.backend == FirewallBackend::nft;
}

std::optional<std::string> find_table_damage() {
  std::optional<NftTableState> now = nft_read_table();
  if (!now) return std::nullopt;  // nothing to compare; the next check tries again
  if (!now->present) return std::string("table inet ") + nft_table_name + " is missing";
  if (built_table && now->outline != *built_table)
    return std::string("table inet ") + nft_table_name + " changed";
  return element_difference(now->elements);
}

}  // namespace

void remember_built_layout() {
  if (nft_in_force()) {
    std::optional<NftTableState> now = nft_read_table();
    built_table.reset();
    if (now && now->present) built_table = now->outline;
    return;
  }
  for (Family family : {Family::ipv4, Family::ipv6}) {
    SavedLayout layout;
    if (family == Family::ipv4 || ipv6_controlled()) {
      std::optional<SavedLayout> saved = saved_layout(family);
      if (saved) layout.rules = std::move(saved->rules);
      // The reference is the jump itself, not whatever happened to be first while it was built;
      // without the jump in the listing there is nothing to keep first.
      std::string jump = std::string("filter ") + refusing_jump(family);
      if (std::find(layout.rules.begin(), layout.rules.end(), jump) != layout.rules.end())
        layout.first_forward = refusing_jump(family);
    }
    std::lock_guard<std::mutex> guard(built_lock);
    built[index_of(family)] = std::move(layout);
    last_check[index_of(family)] = LastCheck{};
  }
}

bool layout_whole_now(Family family) {
  std::optional<SavedLayout> now = saved_layout(family);
  if (!now) return false;
  std::vector<PlacedMark> placed = of_family(placed_marks(), family);
  std::lock_guard<std::mutex> guard(built_lock);
  if (layout_difference(built[index_of(family)], *now, placed)) return false;
  last_check[index_of(family)] = LastCheck{};
  return true;
}

std::optional<SavedLayout> damaged_at_last_check(Family family, bool* damaged) {
  std::lock_guard<std::mutex> guard(built_lock);
  const LastCheck& last = last_check[index_of(family)];
  *damaged = !last.read || last.damaged;
  if (!last.read) return std::nullopt;
  return last.now;
}

std::optional<std::string> find_layout_damage() {
  if (nft_in_force()) return find_table_damage();
  std::vector<PlacedMark> placed = placed_marks();
  std::optional<std::string> first;
  // Every family, also after a damaged one: a heal then rebuilds each that needs it.
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    std::optional<SavedLayout> now = saved_layout(family);
    std::lock_guard<std::mutex> guard(built_lock);
    LastCheck& last = last_check[index_of(family)];
    if (!now) {  // nothing to compare; the next check tries again
      last = LastCheck{};
      continue;
    }
    std::optional<std::string> difference =
        layout_difference(built[index_of(family)], *now, of_family(placed, family));
    last = LastCheck{true, difference.has_value(), std::move(*now)};
    if (difference && !first) first = std::string(family_name(family)) + ": " + *difference;
  }
  return first;
}
