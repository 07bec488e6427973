// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/marks.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/runner.h"

namespace {

// The record of placed rules. Only the loop's thread changes rules (the ticker thread only
// wakes it), so the record needs no lock.
std::list<PlacedMark> placed;

// A MAC and a mark in one number, within one family: the record's maps then hash and compare
// integers, not MAC texts that cost an allocation each (a sweep of ten thousand made hundreds
// of thousands of them).
using MarkKey = uint64_t;
constexpr int mark_key_bits = 8;  // marks are 0 and 1; the MAC's 48 bits above them

// The MAC text is one that checked_mac or the record gave: six groups of two hex digits.
MarkKey key_of(const std::string& mac, int mark) {
  uint64_t value = 0;
  for (char c : mac) {
    if (c == ':' || c == '-') continue;
    int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value << 4 | static_cast<uint64_t>(digit & 0xf);
  }
  return value << mark_key_bits | static_cast<uint64_t>(mark);
}

std::string mac_of(MarkKey key) {
  uint64_t mac = key >> mark_key_bits;
  char text[mac_text_length + 1];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x",
                static_cast<unsigned>(mac >> 40 & 0xff), static_cast<unsigned>(mac >> 32 & 0xff),
                static_cast<unsigned>(mac >> 24 & 0xff), static_cast<unsigned>(mac >> 16 & 0xff),
                static_cast<unsigned>(mac >> 8 & 0xff), static_cast<unsigned>(mac & 0xff));
  return text;
}

int mark_in(MarkKey key) {
  return static_cast<int>(key & ((1u << mark_key_bits) - 1));
}

using MarkCounts = std::unordered_map<MarkKey, int>;

// Where each (MAC, mark) of a family is in `placed`, oldest first, kept as it changes: a sweep of
// thousands then finds what it deletes without a walk of the whole record per batch.
using PlacedAt = std::list<PlacedMark>::iterator;
std::unordered_map<MarkKey, std::deque<PlacedAt>> copies[2];

std::unordered_map<MarkKey, std::deque<PlacedAt>>& copies_of(Family family) {
  return copies[static_cast<int>(family)];
}

int placed_copies(const PlacedMark& m) {
  const auto& of_family = copies_of(m.family);
  auto it = of_family.find(key_of(m.mac, m.mark));
  return it == of_family.end() ? 0 : static_cast<int>(it->second.size());
}

void place(const PlacedMark& m) {
  placed.push_back(m);
  copies_of(m.family)[key_of(m.mac, m.mark)].push_back(std::prev(placed.end()));
}

// Takes away one copy of `m`: the oldest of the same kind where `same_kind`, else the oldest.
void unplace(const PlacedMark& m, bool same_kind) {
  auto& of_family = copies_of(m.family);
  auto it = of_family.find(key_of(m.mac, m.mark));
  if (it == of_family.end()) return;
  std::deque<PlacedAt>& at = it->second;
  auto chosen = at.begin();
  if (same_kind) {
    auto kind = std::find_if(at.begin(), at.end(), [&](PlacedAt p) { return p->timed == m.timed; });
    if (kind != at.end()) chosen = kind;
  }
  placed.erase(*chosen);
  at.erase(chosen);
  if (at.empty()) of_family.erase(it);
}

// -b nft: each device's element is in the set of its mark while an IPv4 record holds it (the
// inet table serves both families); without a timeout while a trusted or policy-allowed
// record holds it, else with the one of its admission.
struct Holders {
  int unlimited = 0;
  int timed = 0;
};
std::unordered_map<MarkKey, Holders> holders;
// What the sets hold as the daemon placed it: when the kernel ends each element (milliseconds
// of the calendar clock), 0 for one without a timeout.
std::unordered_map<MarkKey, int64_t> in_sets;
std::optional<time_t> (*admission_expiry)(const std::string&) = nullptr;

// An element whose timeout runs out this soon may be gone before its deletion arrives; the
// kernel's timers tick every 4 ms at 250 Hz.
constexpr int64_t expiry_margin_ms = 100;
// A timeout shorter than this is not worth an element; a device whose admission ends that soon
// gets one this long, which the sweep ends anyway.
constexpr int64_t shortest_timeout_ms = 1000;
// Without a known end an admission ends with its half-hour block at the latest.
constexpr int64_t block_ms = 1800 * 1000;

bool nft_in_force() {
  return settings.backend == FirewallBackend::nft;
}

int64_t calendar_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void hold(const char* op, const PlacedMark& entry) {
  if (entry.family != Family::ipv4) return;
  MarkKey key = key_of(entry.mac, entry.mark);
  Holders& h = holders[key];
  if (op[1] == 'A') {
    ++(entry.timed ? h.timed : h.unlimited);
    return;
  }
  if (entry.timed ? h.timed > 0 : h.unlimited == 0)
    h.timed = std::max(0, h.timed - 1);
  else
    h.unlimited = std::max(0, h.unlimited - 1);
  if (h.timed == 0 && h.unlimited == 0) holders.erase(key);
}

// When the element of `key` should end, given what holds it.
int64_t element_end(MarkKey key, const Holders& h, int64_t now) {
  if (h.unlimited > 0) return 0;
  std::optional<time_t> expiry = admission_expiry ? admission_expiry(mac_of(key)) : std::nullopt;
  int64_t end = expiry ? static_cast<int64_t>(*expiry) * 1000 : (now / block_ms + 1) * block_ms;
  return std::max(end, now + shortest_timeout_ms);
}

NftElement element_of(MarkKey key, int64_t end, int64_t now) {
  return {mac_of(key), mark_in(key), end ? static_cast<uint64_t>(end - now) : 0};
}

// A change of the sets, and where the kernel refuses it: once more without the deletions of
// elements that it has ended by itself meanwhile, then the whole table at once.
void apply_elements(const std::vector<NftElement>& remove, const std::vector<NftElement>& add) {
  std::string error;
  if (nft_change_elements(remove, add, &error)) return;
  if (!remove.empty()) {
    std::optional<NftTableState> now = nft_read_table();
    if (now && now->present) {
      std::vector<NftElement> still;
      for (const NftElement& e : remove)
        for (const NftElement& listed : now->elements)
          if (listed.mac == e.mac && listed.mark == e.mark) still.push_back(e);
      if (nft_change_elements(still, add, &error)) return;
    }
  }
  log_message(3, "nftables refused a change of the sets (%s): building the table again\n",
              error.c_str());
  rebuild_table_with_elements();
}

// Brings the elements of `keys` in line with their holders, in one transaction.
void sync_elements(std::vector<MarkKey> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  int64_t now = calendar_ms();
  std::vector<NftElement> remove;
  std::vector<std::pair<MarkKey, int64_t>> added;  // and when each ends
  for (MarkKey key : keys) {
    auto h = holders.find(key);
    int64_t end = h == holders.end() ? 0 : element_end(key, h->second, now);
    auto placed_at = in_sets.find(key);
    if (placed_at != in_sets.end() && (h == holders.end() || placed_at->second != end)) {
      // An element that the kernel has ended by itself is not there to delete.
      if (placed_at->second == 0 || placed_at->second > now + expiry_margin_ms)
        remove.push_back({mac_of(key), mark_in(key), 0});
      in_sets.erase(placed_at);
    }
    if (h != holders.end() && in_sets.count(key) == 0) {
      added.push_back({key, end});
      in_sets[key] = end;
    }
  }
  // The timeouts count from when the batch goes out, not from before the lookups: at thousands
  // of elements those take long enough to end each admission late.
  now = calendar_ms();
  std::vector<NftElement> add;
  add.reserve(added.size());
  for (const auto& [key, end] : added)
    add.push_back(element_of(key, end ? std::max(end, now + expiry_margin_ms) : 0, now));
  apply_elements(remove, add);
}

int mark_of(int unlimited) {
  if (unlimited) return MARK_FULL;
  return settings.filter_port ? MARK_FILTERED : MARK_FULL;
}

// An IPv6 rule that never followed its IPv4 one is not deleted: it would only fail loudly.
//
bool nothing_to_delete(const char* op, const PlacedMark& entry) {
  return op[1] == 'D' && entry.family == Family::ipv6 && placed_copies(entry) == 0;
}

// What a change that has run means for the record.
void record(const char* op, const PlacedMark& entry) {
  hold(op, entry);
  if (op[1] == 'A')
    place(entry);
  else
    unplace(entry, true);  // a trusted device's record outlives its timed admission
}

// Runs one rule and records what it means.
int change_mark(Family family, const char* op, const std::string& mac, int mark, bool timed) {
  if (nft_in_force()) {
    // Every caller passes a MAC that checked_mac or the record gave; no rule text to make.
    if (family == Family::ipv6) return 0;  // the inet table's element serves both
    PlacedMark entry{family, ascii_lower(mac), mark, timed};
    record(op, entry);
    unsigned long refused = nft_refusals();
    sync_elements({key_of(entry.mac, entry.mark)});
    return nft_refusals() == refused ? 0 : 1;
  }
  std::optional<std::string> rule = device_mark_rule(op, mac.c_str(), mark, settings.mark_mask);
  if (!rule) return -1;
  PlacedMark entry{family, ascii_lower(mac), mark, timed};
  if (nothing_to_delete(op, entry)) return 0;
  int status = run_family_rule(family, 0, "%s", rule->c_str());
  record(op, entry);
  return status;
}

// One rule of a batch: the MAC text as given goes into the rule, as change_mark would write it.
struct Step {
  const char* op;
  std::string source;
  PlacedMark entry;
};

// What a batch that has run means for the record: a deletion takes the oldest copy of its rule,
// whatever its kind, as the rule the kernel deletes is the first that matches.
void record_all(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    hold(step.op, step.entry);
    if (step.op[1] == 'A')
      place(step.entry);
    else
      unplace(step.entry, false);
  }
}

// The steps of one family that run, in order: as nothing_to_delete would judge each against the
// record as the steps before it leave it.
std::vector<Step> steps_that_run(Family family, std::vector<Step> steps) {
  MarkCounts count;  // the record's counts as the steps before leave them
  std::vector<Step> run;
  run.reserve(steps.size());
  for (Step& step : steps) {
    auto [at, first] = count.try_emplace(key_of(step.entry.mac, step.entry.mark), 0);
    if (first) at->second = placed_copies({family, step.entry.mac, step.entry.mark});
    int& n = at->second;
    if (step.op[1] == 'A') {
      ++n;
    } else if (n > 0) {
      --n;
    } else if (family == Family::ipv6) {
      continue;
    }
    run.push_back(std::move(step));
  }
  return run;
}

// The restore input of several changes of one family, each line logged as the command it
// stands for; `rules` gets their texts. Every step's MAC came through checked_mac.
std::string restore_text(Family family, const std::vector<Step>& steps,
                         std::vector<std::string>* rules) {
  std::string text = "*mangle\n";
  for (const Step& step : steps) {
    std::string rule =
        *device_mark_rule(step.op, step.source.c_str(), step.entry.mark, settings.mark_mask);
    log_message(7, "Executing command %s %s\n", rule_program(family), rule.c_str());
    text += rule.substr(std::strlen("-t mangle ")) + "\n";
    if (rules) rules->push_back(std::move(rule));
  }
  return text + "COMMIT\n";
}

// Several changes of one family in one restore. False when the
// restore failed and nothing of it took effect.
bool change_marks_at_once(Family family, const std::vector<Step>& steps) {
  std::string text = restore_text(family, steps, nullptr);
  std::string command = restore_command(family);
  int status = run_with_input(command.c_str(), text);
  if (status != 0) {
    log_message(4, "%s gave status %d for %zu mark rules: one at a time\n", command.c_str(), status,
                steps.size());
    return false;
  }
  record_all(steps);
  return true;
}

// The steps of one family: at once where more than one rule changes, else (or where the
// restore fails) rule by rule with each rule's own result.
void queue_steps(Family family, std::vector<Step> steps);
void nft_steps(Family family, std::vector<Step> steps);

void run_steps(Family family, std::vector<Step> steps) {
  if (nft_in_force()) return nft_steps(family, std::move(steps));
  if (commands_are_queued()) return queue_steps(family, std::move(steps));
  if (family == Family::ipv6 && !ipv6_controlled()) return;
  std::vector<Step> run = steps_that_run(family, std::move(steps));
  if (run.size() > 1 && change_marks_at_once(family, run)) return;
  for (const Step& step : run)
    change_mark(family, step.op, step.source, step.entry.mark, step.entry.timed);
}

// -b nft: the steps recorded and the sets changed in one transaction; IPv4's steps stand for
// both families.
void nft_steps(Family family, std::vector<Step> steps) {
  if (family == Family::ipv6) return;
  std::vector<Step> run = steps_that_run(family, std::move(steps));
  std::vector<MarkKey> keys;
  keys.reserve(run.size());
  for (const Step& step : run) keys.push_back(key_of(step.entry.mac, step.entry.mark));
  record_all(run);
  sync_elements(std::move(keys));
}

// One change queued: the rule runs while the caller goes on (runner.h). Recorded at once, as a
// change run at once is recorded whatever its status.
JobId queue_change(Family family, const char* op, const std::string& mac, int mark, bool timed) {
  // The sets change in microseconds: at once, acknowledged, nothing to wait for.
  if (nft_in_force()) {
    change_mark(family, op, mac, mark, timed);
    return 0;
  }
  std::optional<std::string> rule = device_mark_rule(op, mac.c_str(), mark, settings.mark_mask);
  if (!rule) return 0;
  PlacedMark entry{family, ascii_lower(mac), mark, timed};
  if (nothing_to_delete(op, entry)) return 0;
  JobId job = queue_rule(family, *rule);
  record(op, entry);
  return job;
}

// The steps of one family, queued as run_steps runs them: one restore, whose rules run one by
// one in its place where it fails. Recorded at once.
void queue_steps(Family family, std::vector<Step> steps) {
  if (nft_in_force()) return nft_steps(family, std::move(steps));
  if (family == Family::ipv6 && !ipv6_controlled()) return;
  std::vector<Step> run = steps_that_run(family, std::move(steps));
  if (run.size() == 1)
    queue_change(family, run[0].op, run[0].source, run[0].entry.mark, run[0].entry.timed);
  if (run.size() <= 1) return;
  std::vector<std::string> rules;
  std::string text = restore_text(family, run, &rules);
  record_all(run);
  queue_batch(family, restore_command(family), std::move(text), rules);
}

void queue_slice(const std::vector<MarkChange>& changes);

// Changes of a large queued batch that wait for the next turns of the loop, a slice each, in
// order.
std::deque<std::vector<MarkChange>> later;
bool running_later = false;

std::optional<std::string> checked_mac(const char* id) {
  std::optional<std::string> mac = leading_mac(id);
  if (!mac)
    log_message(3, "Device id %s does not begin with a MAC address: no rule made\n", id ? id : "");
  return mac;
}

}  // namespace

std::optional<std::string> device_mark_rule(const char* op, const char* id, int mark,
                                            uint32_t mask) {
  // Only the MAC text reaches the rule: the rest of an id could split into words of its own.
  std::optional<std::string> source = leading_mac(id);
  if (!source) return std::nullopt;
  char text[128];
  std::snprintf(text, sizeof text,
                "-t mangle %s QEL -m mac --mac-source %s -j MARK --set-mark 0x%x/0x%x", op,
                source->c_str(), mark_bits(mark, mask), mask);
  return std::string(text);
}

int set_device_mark(const char* op, const char* mac, int unlimited) {
  settle_mark_changes();
  std::optional<std::string> source = checked_mac(mac);
  if (!source) return -1;
  int status = change_mark(Family::ipv4, op, *source, mark_of(unlimited), !unlimited);
  if (ipv6_controlled()) change_mark(Family::ipv6, op, *source, mark_of(unlimited), !unlimited);
  return status;
}

namespace {

std::vector<Step> steps_of(const std::vector<MarkChange>& changes) {
  std::vector<Step> steps;
  for (const MarkChange& change : changes)
    if (std::optional<std::string> source = checked_mac(change.id.c_str()))
      steps.push_back({change.op,
                       *source,
                       {Family::ipv4, ascii_lower(*source), mark_of(change.unlimited),
                        !change.unlimited}});
  return steps;
}

std::vector<MarkChange> same_change(const char* op, const std::vector<std::string>& macs,
                                    int unlimited) {
  std::vector<MarkChange> changes;
  changes.reserve(macs.size());
  for (const std::string& mac : macs) changes.push_back({op, mac, unlimited});
  return changes;
}

// Each family's steps through `run`, IPv4 first.
void for_each_family(std::vector<Step> steps, void (*run)(Family, std::vector<Step>)) {
  // With -b nft the IPv4 steps stand for both families: no copy for IPv6.
  if (nft_in_force()) return run(Family::ipv4, std::move(steps));
  run(Family::ipv4, steps);
  for (Step& step : steps) step.entry.family = Family::ipv6;
  run(Family::ipv6, std::move(steps));
}

void queue_slice(const std::vector<MarkChange>& changes) {
  for_each_family(steps_of(changes), queue_steps);
}

}  // namespace

void change_device_marks(const std::vector<MarkChange>& changes) {
  settle_mark_changes();
  for_each_family(steps_of(changes), run_steps);
}

void record_device_marks(const std::vector<MarkChange>& changes) {
  settle_mark_changes();
  record_all(steps_that_run(Family::ipv4, steps_of(changes)));
}

void set_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited) {
  change_device_marks(same_change(op, macs, unlimited));
}

void queue_mark_changes(std::vector<MarkChange> changes) {
  settle_mark_changes();
  if (changes.size() <= mark_slice) return queue_slice(changes);
  auto at = [&](size_t i) { return changes.begin() + static_cast<std::ptrdiff_t>(i); };
  for (size_t from = mark_slice; from < changes.size(); from += mark_slice)
    later.emplace_back(std::make_move_iterator(at(from)),
                       std::make_move_iterator(at(std::min(changes.size(), from + mark_slice))));
  changes.resize(mark_slice);
  queue_slice(changes);
}

bool run_later_mark_changes() {
  if (later.empty() || running_later) return false;
  running_later = true;
  std::vector<MarkChange> slice = std::move(later.front());
  later.pop_front();
  queue_slice(slice);
  running_later = false;
  return true;
}

bool mark_changes_wait() {
  return !later.empty();
}

// Before any other change of the record, so that changes keep their order (a device admitted
// again after its block ended must not lose the new admission to the old deletion); nothing
// from inside a slice that is running.
void settle_mark_changes() {
  while (run_later_mark_changes()) {
  }
}

void queue_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited) {
  queue_mark_changes(same_change(op, macs, unlimited));
}

JobId queue_family_mark(Family family, const char* op, const char* mac, int unlimited) {
  settle_mark_changes();
  std::optional<std::string> source = checked_mac(mac);
  if (!source) return 0;
  if (family == Family::ipv6 && !ipv6_controlled()) return 0;
  return queue_change(family, op, *source, mark_of(unlimited), !unlimited);
}

int set_family_mark(Family family, const char* op, const char* mac, int unlimited) {
  settle_mark_changes();
  std::optional<std::string> source = checked_mac(mac);
  if (!source) return -1;
  if (family == Family::ipv6 && !ipv6_controlled()) return 0;
  return change_mark(family, op, *source, mark_of(unlimited), !unlimited);
}

void follow_with_ipv6(const char* mac, int unlimited) {
  settle_mark_changes();
  std::optional<std::string> source = leading_mac(mac);
  if (!source || !ipv6_controlled() || nft_in_force()) return;
  PlacedMark v4{Family::ipv4, ascii_lower(*source), mark_of(unlimited)};
  PlacedMark v6{Family::ipv6, v4.mac, v4.mark};
  // As many IPv6 rules as IPv4 ones: the IPv4 rule may have gone with a sweep since.
  if (placed_copies(v6) < placed_copies(v4))
    queue_change(Family::ipv6, "-A", *source, v4.mark, !unlimited);
}

std::vector<PlacedMark> placed_marks() {
  // What a rebuild puts back must not include what waits to be deleted.
  settle_mark_changes();
  return {placed.begin(), placed.end()};
}

void forget_marks() {
  // What waited deletes records that are gone: later it could take a new grant's.
  later.clear();
  placed.clear();
  for (auto& of_family : copies) of_family.clear();
  holders.clear();
  in_sets.clear();
}

void use_admission_expiry(std::optional<time_t> (*expiry_of)(const std::string& mac)) {
  admission_expiry = expiry_of;
}

void refresh_device_expiry(const std::string& mac) {
  if (!nft_in_force()) return;
  settle_mark_changes();
  std::string key = ascii_lower(mac);
  sync_elements({key_of(key, MARK_FULL), key_of(key, MARK_FILTERED)});
}

std::vector<NftElement> wanted_elements() {
  int64_t now = calendar_ms();
  std::vector<NftElement> out;
  for (const auto& [key, h] : holders) out.push_back(element_of(key, element_end(key, h, now), now));
  return out;
}

std::optional<std::string> element_difference(const std::vector<NftElement>& listed) {
  int64_t now = calendar_ms();
  std::map<MarkKey, bool> in_kernel;  // the element, and whether it has a timeout
  for (const NftElement& e : listed) in_kernel[key_of(e.mac, e.mark)] = e.timeout_ms != 0;
  for (const auto& [key, end] : in_sets) {
    auto it = in_kernel.find(key);
    // Ended by the kernel a moment before the sweep ends it: as meant.
    if (it == in_kernel.end() && end != 0 && end <= now + expiry_margin_ms) continue;
    if (it == in_kernel.end())
      return "element " + mac_of(key) + " missing from set " + nft_set_of(mark_in(key));
    if (it->second != (end != 0))
      return "element " + mac_of(key) + " of set " + nft_set_of(mark_in(key)) +
             (end ? " without its timeout" : " with a timeout");
    in_kernel.erase(it);
  }
  if (!in_kernel.empty())
    return "element " + mac_of(in_kernel.begin()->first) + " in set " +
           nft_set_of(mark_in(in_kernel.begin()->first)) + " that the daemon did not place";
  return std::nullopt;
}

void elements_rebuilt() {
  int64_t now = calendar_ms();
  in_sets.clear();
  for (const auto& [key, h] : holders) in_sets[key] = element_end(key, h, now);
}

void put_back_marks(const std::vector<PlacedMark>& marks) {
  settle_mark_changes();
  for (Family family : {Family::ipv4, Family::ipv6}) {
    std::vector<Step> steps;
    for (const PlacedMark& m : marks)
      if (m.family == family) steps.push_back({"-A", m.mac, m});
    run_steps(family, std::move(steps));
  }
}

int remove_device_marks(const std::string& mac) {
  settle_mark_changes();
  std::string key = ascii_lower(mac);
  std::vector<PlacedMark> of_device;
  for (const PlacedMark& m : placed)
    if (m.mac == key) of_device.push_back(m);
  for (const PlacedMark& m : of_device) change_mark(m.family, "-D", m.mac, m.mark, m.timed);
  return static_cast<int>(of_device.size());
}
