#include "firewall/marks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/runner.h"

namespace {

// Guards the record and keeps each change of a device's rules whole across families: the
// request path, the ticker thread's sweep and the layout check all change them.
std::mutex marks_lock;
std::vector<PlacedMark> placed;

int mark_of(int unlimited) {
  if (unlimited) return MARK_FULL;
  return settings.filter_port ? MARK_FILTERED : MARK_FULL;
}

// An IPv6 rule that never followed its IPv4 one is not deleted: it would only fail loudly.
// The caller holds marks_lock.
bool nothing_to_delete(const char* op, const PlacedMark& entry) {
  return op[1] == 'D' && entry.family == Family::ipv6 &&
         std::find(placed.begin(), placed.end(), entry) == placed.end();
}

// What a change that has run means for the record; the caller holds marks_lock.
void record(const char* op, const PlacedMark& entry) {
  auto it = std::find(placed.begin(), placed.end(), entry);
  if (op[1] == 'A')
    placed.push_back(entry);
  else if (it != placed.end())
    placed.erase(it);
}

// Runs one rule and records what it means; the caller holds marks_lock.
int change_mark(Family family, const char* op, const std::string& mac, int mark) {
  std::optional<std::string> rule = device_mark_rule(op, mac.c_str(), mark, settings.mark_mask);
  if (!rule) return -1;
  PlacedMark entry{family, ascii_lower(mac), mark};
  if (nothing_to_delete(op, entry)) return 0;
  int status = run_family_rule(family, 0, "%s", rule->c_str());
  record(op, entry);
  return status;
}

// The same, queued: the rule runs while the caller goes on (runner.h). Recorded at once, as a
// change run at once is recorded whatever its status. The caller holds marks_lock.
JobId queue_change(Family family, const char* op, const std::string& mac, int mark) {
  std::optional<std::string> rule = device_mark_rule(op, mac.c_str(), mark, settings.mark_mask);
  if (!rule) return 0;
  PlacedMark entry{family, ascii_lower(mac), mark};
  if (nothing_to_delete(op, entry)) return 0;
  JobId job = queue_rule(family, *rule);
  record(op, entry);
  return job;
}

// The restore input of several changes of one family, each line logged as the command it
// stands for; `rules` gets their texts.
std::string mangle_restore_text(Family family, const char* op,
                                const std::vector<PlacedMark>& changes,
                                std::vector<std::string>* rules) {
  std::string text = "*mangle\n";
  for (const PlacedMark& m : changes) {
    // Every MAC here came through checked_mac, so each has its rule.
    std::string rule = *device_mark_rule(op, m.mac.c_str(), m.mark, settings.mark_mask);
    log_message(7, "Executing command %s %s\n", rule_program(family), rule.c_str());
    text += rule.substr(std::strlen("-t mangle ")) + "\n";
    if (rules) rules->push_back(rule);
  }
  return text + "COMMIT\n";
}

// Several changes of one family in one restore; the caller holds marks_lock. False when the
// restore failed and nothing of it took effect.
bool change_marks_at_once(Family family, const char* op, const std::vector<PlacedMark>& changes) {
  std::string text = mangle_restore_text(family, op, changes, nullptr);
  std::string command = restore_command(family);
  int status = run_with_input(command.c_str(), text);
  if (status != 0) {
    log_message(4, "%s gave status %d for %zu mark rules: one at a time\n", command.c_str(),
                status, changes.size());
    return false;
  }
  for (const PlacedMark& m : changes) record(op, m);
  return true;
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
  std::lock_guard<std::mutex> guard(marks_lock);
  int status = change_mark(Family::ipv4, op, *source, mark_of(unlimited));
  if (ipv6_controlled()) change_mark(Family::ipv6, op, *source, mark_of(unlimited));
  return status;
}

void set_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited) {
  std::vector<std::string> sources;
  for (const std::string& mac : macs)
    if (std::optional<std::string> source = checked_mac(mac.c_str())) sources.push_back(*source);
  std::lock_guard<std::mutex> guard(marks_lock);
  int mark = mark_of(unlimited);
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    std::vector<PlacedMark> changes;
    for (const std::string& source : sources) {
      PlacedMark entry{family, ascii_lower(source), mark};
      if (!nothing_to_delete(op, entry)) changes.push_back(entry);
    }
    if (changes.size() > 1 && change_marks_at_once(family, op, changes)) continue;
    for (const PlacedMark& m : changes) change_mark(family, op, m.mac, m.mark);
  }
}

void queue_device_marks(const char* op, const std::vector<std::string>& macs, int unlimited) {
  std::vector<std::string> sources;
  for (const std::string& mac : macs)
    if (std::optional<std::string> source = checked_mac(mac.c_str())) sources.push_back(*source);
  std::lock_guard<std::mutex> guard(marks_lock);
  int mark = mark_of(unlimited);
  for (Family family : {Family::ipv4, Family::ipv6}) {
    if (family == Family::ipv6 && !ipv6_controlled()) continue;
    std::vector<PlacedMark> changes;
    for (const std::string& source : sources) {
      PlacedMark entry{family, ascii_lower(source), mark};
      if (!nothing_to_delete(op, entry)) changes.push_back(entry);
    }
    if (changes.size() == 1) queue_change(family, op, changes[0].mac, changes[0].mark);
    if (changes.size() <= 1) continue;
    std::vector<std::string> rules;
    std::string text = mangle_restore_text(family, op, changes, &rules);
    for (const PlacedMark& m : changes) record(op, m);
    queue_batch(family, restore_command(family), std::move(text), rules);
  }
}

int set_family_mark(Family family, const char* op, const char* mac, int unlimited) {
  std::optional<std::string> source = checked_mac(mac);
  if (!source) return -1;
  if (family == Family::ipv6 && !ipv6_controlled()) return 0;
  std::lock_guard<std::mutex> guard(marks_lock);
  return change_mark(family, op, *source, mark_of(unlimited));
}

JobId queue_family_mark(Family family, const char* op, const char* mac, int unlimited) {
  std::optional<std::string> source = checked_mac(mac);
  if (!source) return 0;
  if (family == Family::ipv6 && !ipv6_controlled()) return 0;
  std::lock_guard<std::mutex> guard(marks_lock);
  return queue_change(family, op, *source, mark_of(unlimited));
}

void follow_with_ipv6(const char* mac, int unlimited) {
  std::optional<std::string> source = leading_mac(mac);
  if (!source || !ipv6_controlled()) return;
  std::lock_guard<std::mutex> guard(marks_lock);
  PlacedMark v4{Family::ipv4, ascii_lower(*source), mark_of(unlimited)};
  PlacedMark v6{Family::ipv6, v4.mac, v4.mark};
  // As many IPv6 rules as IPv4 ones: the IPv4 rule may have gone with a sweep since.
  if (std::count(placed.begin(), placed.end(), v6) < std::count(placed.begin(), placed.end(), v4))
    queue_change(Family::ipv6, "-A", *source, v4.mark);
}

std::vector<PlacedMark> placed_marks() {
  std::lock_guard<std::mutex> guard(marks_lock);
  return placed;
}

void forget_marks() {
  std::lock_guard<std::mutex> guard(marks_lock);
  placed.clear();
}

void put_back_marks(const std::vector<PlacedMark>& marks) {
  std::lock_guard<std::mutex> guard(marks_lock);
  for (const PlacedMark& m : marks) {
    if (m.family == Family::ipv6 && !ipv6_controlled()) continue;
    change_mark(m.family, "-A", m.mac, m.mark);
  }
}

int remove_device_marks(const std::string& mac) {
  std::lock_guard<std::mutex> guard(marks_lock);
  std::string key = ascii_lower(mac);
  std::vector<PlacedMark> of_device;
  for (const PlacedMark& m : placed)
    if (m.mac == key) of_device.push_back(m);
  for (const PlacedMark& m : of_device) change_mark(m.family, "-D", m.mac, m.mark);
  return static_cast<int>(of_device.size());
}
