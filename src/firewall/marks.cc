// SPDX-License-Identifier: GPL-2.0-or-later
#include "firewall/marks.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/runner.h"

namespace {

// The record of placed rules. Only the loop's thread changes rules (the ticker thread only
// wakes it), so the record needs no lock.
std::vector<PlacedMark> placed;

using MarkKey = std::pair<std::string, int>;  // lower-case MAC and mark, within one family

// -b nft: each device's element is in the set of its mark while an IPv4 record holds it (the
// inet table serves both families); without a timeout while a trusted or policy-allowed
// record holds it, else with the one of its admission.
struct Holders {
  int unlimited = 0;
  int timed = 0;
};
std::map<MarkKey, Holders> holders;
// What the sets hold as the daemon placed it: when the kernel ends each element (milliseconds
// of the calendar clock), 0 for one without a timeout.
std::map<MarkKey, int64_t> in_sets;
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
  MarkKey key{entry.mac, entry.mark};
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
int64_t element_end(const MarkKey& key, const Holders& h, int64_t now) {
  if (h.unlimited > 0) return 0;
  std::optional<time_t> expiry = admission_expiry ? admission_expiry(key.first) : std::nullopt;
  int64_t end = expiry ? static_cast<int64_t>(*expiry) * 1000 : (now / block_ms + 1) * block_ms;
  return std::max(end, now + shortest_timeout_ms);
}

NftElement element_of(const MarkKey& key, int64_t end, int64_t now) {
  return {key.first, key.second, end ? static_cast<uint64_t>(end - now) : 0};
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
  std::vector<NftElement> remove, add;
  for (const MarkKey& key : keys) {
    auto h = holders.find(key);
    int64_t end = h == holders.end() ? 0 : element_end(key, h->second, now);
    auto placed_at = in_sets.find(key);
    if (placed_at != in_sets.end() && (h == holders.end() || placed_at->second != end)) {
      // An element that the kernel has ended by itself is not there to delete.
      if (placed_at->second == 0 || placed_at->second > now + expiry_margin_ms)
        remove.push_back({key.first, key.second, 0});
      in_sets.erase(placed_at);
    }
    if (h != holders.end() && in_sets.count(key) == 0) {
      add.push_back(element_of(key, end, now));
      in_sets[key] = end;
    }
  }
  apply_elements(remove, add);
}

int mark_of(int unlimited) {
  if (unlimited) return MARK_FULL;
  return settings.filter_port ? MARK_FILTERED : MARK_FULL;
}

// An IPv6 rule that never followed its IPv4 one is not deleted: it would only fail loudly.
//
bool nothing_to_delete(const char* op, const PlacedMark& entry) {
  return op[1] == 'D' && entry.family == Family::ipv6 &&
         std::find(placed.begin(), placed.end(), entry) == placed.end();
}

// What a change that has run means for the record.
void record(const char* op, const PlacedMark& entry) {
  hold(op, entry);
  if (op[1] == 'A') {
    placed.push_back(entry);
    return;
  }
  // The copy of the same kind first: a trusted device's record outlives its timed admission.
  auto it = std::find_if(placed.begin(), placed.end(), [&](const PlacedMark& m) {
    return m == entry && m.timed == entry.timed;
  });
  if (it == placed.end()) it = std::find(placed.begin(), placed.end(), entry);
  if (it != placed.end()) placed.erase(it);
}

// Runs one rule and records what it means.
int change_mark(Family family, const char* op, const std::string& mac, int mark, bool timed) {
  std::optional<std::string> rule = device_mark_rule(op, mac.c_str(), mark, settings.mark_mask);
  if (!rule) return -1;
  PlacedMark entry{family, ascii_lower(mac), mark, timed};
  if (nft_in_force()) {
    if (family == Family::ipv6) return 0;  // the inet table's element serves both
    record(op, entry);
    unsigned long refused = nft_refusals();
    sync_elements({{entry.mac, entry.mark}});
    return nft_refusals() == refused ? 0 : 1;
  }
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

// What a batch that has run means for the record, as record() step by step would leave it, but
// without a search of the whole record per step: a run of deletions takes the first copies of
// its rules in one pass.
void record_all(const std::vector<Step>& steps) {
  for (const Step& step : steps) hold(step.op, step.entry);
  for (size_t i = 0; i < steps.size();) {
    size_t end = i;
    while (end < steps.size() && steps[end].op[1] == steps[i].op[1]) ++end;
    if (steps[i].op[1] == 'A') {
      for (size_t k = i; k < end; ++k) placed.push_back(steps[k].entry);
    } else {
      std::map<std::pair<Family, MarkKey>, int> wanted;
      for (size_t k = i; k < end; ++k)
        ++wanted[{steps[k].entry.family, {steps[k].entry.mac, steps[k].entry.mark}}];
      auto kept = std::remove_if(placed.begin(), placed.end(), [&](const PlacedMark& m) {
        auto it = wanted.find({m.family, {m.mac, m.mark}});
        if (it == wanted.end() || it->second == 0) return false;
        --it->second;
        return true;
      });
      placed.erase(kept, placed.end());
    }
    i = end;
  }
}

// The steps of one family that run, in order: as nothing_to_delete would judge each against the
// record as the steps before it leave it.
std::vector<Step> steps_that_run(Family family, std::vector<Step> steps) {
  std::map<MarkKey, int> count;
  for (const PlacedMark& m : placed)
    if (m.family == family) ++count[{m.mac, m.mark}];
  std::vector<Step> run;
  for (Step& step : steps) {
    int& n = count[{step.entry.mac, step.entry.mark}];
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
  for (const Step& step : run) keys.push_back({step.entry.mac, step.entry.mark});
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
  for (const std::string& mac : macs) changes.push_back({op, mac, unlimited});
  return changes;
}

// Each family's steps through `run`, IPv4 first.
void for_each_family(std::vector<Step> steps, void (*run)(Family, std::vector<Step>)) {
  run(Family::ipv4, steps);
  for (Step& step : steps) step.entry.family = Family::ipv6;
  run(Family::ipv6, std::move(steps));
}

}  // namespace

void change_device_marks(const std::vector<MarkChange>& changes) {
  for_each_family(steps_of(changes), run_steps);
}

void record_device_marks(const std::vector<MarkChange>& changes) {
  record_all(steps_that_run(Family::ipv4, steps_of(changes)));
}

void set_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited) {
  change_device_marks(same_change(op, macs, unlimited));
}

void queue_mark_changes(const std::vector<MarkChange>& changes) {
  for_each_family(steps_of(changes), queue_steps);
}

void queue_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited) {
  queue_mark_changes(same_change(op, macs, unlimited));
}

JobId queue_family_mark(Family family, const char* op, const char* mac, int unlimited) {
  std::optional<std::string> source = checked_mac(mac);
  if (!source) return 0;
  if (family == Family::ipv6 && !ipv6_controlled()) return 0;
  return queue_change(family, op, *source, mark_of(unlimited), !unlimited);
}

int set_family_mark(Family family, const char* op, const char* mac, int unlimited) {
  std::optional<std::string> source = checked_mac(mac);
  if (!source) return -1;
  if (family == Family::ipv6 && !ipv6_controlled()) return 0;
  return change_mark(family, op, *source, mark_of(unlimited), !unlimited);
}

void follow_with_ipv6(const char* mac, int unlimited) {
  std::optional<std::string> source = leading_mac(mac);
  if (!source || !ipv6_controlled() || nft_in_force()) return;
  PlacedMark v4{Family::ipv4, ascii_lower(*source), mark_of(unlimited)};
  PlacedMark v6{Family::ipv6, v4.mac, v4.mark};
  // As many IPv6 rules as IPv4 ones: the IPv4 rule may have gone with a sweep since.
  if (std::count(placed.begin(), placed.end(), v6) < std::count(placed.begin(), placed.end(), v4))
    queue_change(Family::ipv6, "-A", *source, v4.mark, !unlimited);
}

std::vector<PlacedMark> placed_marks() {
  return placed;
}

void forget_marks() {
  placed.clear();
  holders.clear();
  in_sets.clear();
}

void use_admission_expiry(std::optional<time_t> (*expiry_of)(const std::string& mac)) {
  admission_expiry = expiry_of;
}

void refresh_device_expiry(const std::string& mac) {
  if (!nft_in_force()) return;
  std::string key = ascii_lower(mac);
  sync_elements({{key, MARK_FULL}, {key, MARK_FILTERED}});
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
  for (const NftElement& e : listed) in_kernel[{e.mac, e.mark}] = e.timeout_ms != 0;
  for (const auto& [key, end] : in_sets) {
    auto it = in_kernel.find(key);
    // Ended by the kernel a moment before the sweep ends it: as meant.
    if (it == in_kernel.end() && end != 0 && end <= now + expiry_margin_ms) continue;
    if (it == in_kernel.end())
      return "element " + key.first + " missing from set " + nft_set_of(key.second);
    if (it->second != (end != 0))
      return "element " + key.first + " of set " + nft_set_of(key.second) +
             (end ? " without its timeout" : " with a timeout");
    in_kernel.erase(it);
  }
  if (!in_kernel.empty())
    return "element " + in_kernel.begin()->first.first + " in set " +
           nft_set_of(in_kernel.begin()->first.second) + " that the daemon did not place";
  return std::nullopt;
}

void elements_rebuilt() {
  int64_t now = calendar_ms();
  in_sets.clear();
  for (const auto& [key, h] : holders) in_sets[key] = element_end(key, h, now);
}

void put_back_marks(const std::vector<PlacedMark>& marks) {
  for (Family family : {Family::ipv4, Family::ipv6}) {
    std::vector<Step> steps;
    for (const PlacedMark& m : marks)
      if (m.family == family) steps.push_back({"-A", m.mac, m});
    run_steps(family, std::move(steps));
  }
}

int remove_device_marks(const std::string& mac) {
  std::string key = ascii_lower(mac);
  std::vector<PlacedMark> of_device;
  for (const PlacedMark& m : placed)
    if (m.mac == key) of_device.push_back(m);
  for (const PlacedMark& m : of_device) change_mark(m.family, "-D", m.mac, m.mark, m.timed);
  return static_cast<int>(of_device.size());
}
