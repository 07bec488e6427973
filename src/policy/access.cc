// SPDX-License-Identifier: GPL-2.0-or-later
#include "policy/access.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mac.h"
#include "base/settings.h"
#include "firewall/chains.h"
#include "firewall/marks.h"
#include "firewall/runner.h"
#include "firewall/watch.h"
#include "policy/policy.h"

AccessList access_list;
std::map<std::string, std::string> policy_admitted;
std::map<std::string, time_t> pauses;
std::map<std::string, std::string> policy_paused;
int tick_count = 0;
int heal_count = 0;

namespace {

constexpr int ctime_buffer_size = 26;  // what ctime_r needs
// An entry that waits for its slice of a sweep is still listed: a request of its device
// meanwhile extends it, as before its end, and the element or rule it still has stays.
// The moment of a sweep that has entries left for its next slices.
std::optional<time_t> sweep_due;

// A MAC text's 17 characters and one more: an id that goes on past its MAC is another key.
constexpr size_t mac_key_chars = 18;

// What a device whose pause ends gets back: a trusted one its rule, one that the admitting
// policy had let out its rule and its place in policy_admitted. The rules are the caller's.
const char* back_after_pause(const std::string& mac) {
  auto was_let_out = policy_paused.find(mac);
  const char* back = nullptr;
  if (policy_allow == 0 && is_trusted_in_force(mac)) {
    back = "trusted";
  } else if (policy_allow == 1 && was_let_out != policy_paused.end()) {
    policy_admitted[mac] = was_let_out->second;
    back = "policy";
  }
  if (was_let_out != policy_paused.end()) policy_paused.erase(was_let_out);
  return back;
}

// Pauses that are over end (at their minute, and at the sweep); the devices that get their rules
// back get them in one batch.
void end_pauses(time_t now) {
  std::vector<std::string> back;
  for (auto it = pauses.begin(); it != pauses.end();) {
    if (now < it->second) {
      ++it;
      continue;
    }
    log_message(6, "Pause of %s is over\n", it->first.c_str());
    if (back_after_pause(it->first)) back.push_back(it->first);
    it = pauses.erase(it);
  }
  queue_device_marks("-A", back, 1);
}

struct CalendarText {
  char text[ctime_buffer_size];
  explicit CalendarText(time_t t) {
    if (!ctime_r(&t, text)) strcpy(text, "?\n");
  }
};

// The calendar text costs more than the rest of a sweep's step: only when the line is written.
void log_expired(const AccessEntry& e) {
  if (!log_enabled(7)) return;
  CalendarText when(e.expires);
  log_message(7, "remove peer %s, time has expired %s\n", e.mac.c_str(), when.text);
}

}  // namespace

std::string AccessList::key_of(const std::string& mac) {
  return mac.substr(0, mac_key_chars);
}

// A MAC text is its own key: no copy for each lookup.
std::unordered_map<std::string, std::list<AccessEntry>::iterator>::const_iterator
AccessList::place_of(const std::string& mac) const {
  return mac.size() <= mac_key_chars ? index_.find(mac) : index_.find(key_of(mac));
}

const AccessEntry* AccessList::find(const std::string& mac) const {
  auto it = place_of(mac);
  return it == index_.end() ? nullptr : &*it->second;
}

AccessEntry* AccessList::listed(const std::string& mac) {
  auto it = place_of(mac);
  return it == index_.end() ? nullptr : &*it->second;
}

bool AccessList::append(AccessEntry entry) {
  auto [at, added] = index_.emplace(key_of(entry.mac), entries_.end());
  if (!added) return false;
  try {
    entries_.push_back(std::move(entry));
  } catch (...) {
    index_.erase(at);
    throw;
  }
  at->second = std::prev(entries_.end());
  note_end(entries_.back());
  return true;
}

void AccessList::clear() {
  entries_.clear();
  decltype(index_)().swap(index_);
  manual_ends_.clear();
}

std::optional<time_t> AccessList::earliest_manual_end() const {
  if (manual_ends_.empty()) return std::nullopt;
  return *manual_ends_.begin();
}

void AccessList::note_end(const AccessEntry& entry) {
  if (entry.how == Admission::manual) manual_ends_.insert(entry.expires);
}

void AccessList::forget_end(const AccessEntry& entry) {
  if (entry.how != Admission::manual) return;
  auto it = manual_ends_.find(entry.expires);
  if (it != manual_ends_.end()) manual_ends_.erase(it);
}

void AccessList::unindex(const AccessEntry& entry) {
  auto it = place_of(entry.mac);
  if (it != index_.end()) index_.erase(it);
  forget_end(entry);
}

int access_list_add(const std::string& mac, time_t expires) {
  if (access_list.edit(mac, [&](AccessEntry& entry) { entry.expires = expires; })) {
    log_message(7, "Peer %s already has access.\n", mac.c_str());
    refresh_device_expiry(mac);
    return 0;
  }
  try {
    access_list.append(AccessEntry{mac, expires});
  } catch (const std::bad_alloc&) {
    log_message(3, "Access list memory allocation Failure!\n");
    return 0;
  }
  return 1;
}

void access_list_clear() {
  access_list.clear();
}

const AccessEntry* access_list_find(const std::string& mac) {
  return access_list.find(mac);
}

bool paused_at(const std::string& mac, time_t now) {
  auto it = pauses.find(ascii_lower(mac));
  return it != pauses.end() && now < it->second;
}

void access_list_dump(int) {
  log_message(7, "Caught signal SIGUSR1...\n");
  if (access_list.empty()) log_message(6, "Access list is empty\n");
  for (const AccessEntry& entry : access_list) {
    CalendarText when(entry.expires);
    if (entry.how == Admission::manual)
      log_message(6, "Peer %s expires %s (%ld), manual\n", entry.mac.c_str(), when.text,
                  static_cast<long>(entry.expires));
    else
      log_message(6, "Peer %s expires %s (%ld)\n", entry.mac.c_str(), when.text,
                  static_cast<long>(entry.expires));
  }
  for (const auto& [mac, until] : pauses) {
    CalendarText when(until);
    log_message(6, "Peer %s paused until %s (%ld)\n", mac.c_str(), when.text,
                static_cast<long>(until));
  }
}

bool end_pause(const std::string& mac, time_t now, const char** back) {
  *back = nullptr;
  auto it = pauses.find(mac);
  if (it == pauses.end() || now >= it->second) return false;
  pauses.erase(it);
  log_message(6, "Pause of %s ended early\n", mac.c_str());
  *back = back_after_pause(mac);
  if (*back) queue_device_marks("-A", {mac}, 1);
  return true;
}

std::optional<Admission> end_admission(const std::string& mac) {
  const AccessEntry* entry = access_list_find(mac);
  if (!entry) return std::nullopt;
  Admission how = entry->how;
  std::string listed = entry->mac;
  access_list.remove_if([&](const AccessEntry& e) { return e.mac == listed; });
  queue_device_marks("-D", {listed}, 0);
  return how;
}

std::optional<time_t> next_timed_end() {
  std::optional<time_t> next;
  auto earlier = [&](time_t t) {
    if (!next || t < *next) next = t;
  };
  if (std::optional<time_t> manual = access_list.earliest_manual_end()) earlier(*manual);
  for (const auto& [mac, until] : pauses) earlier(until);
  return next;
}

void end_timed_admissions(time_t now) {
  std::vector<std::string> ended;
  access_list.remove_if([&](const AccessEntry& e) {
    if (e.how != Admission::manual || now < e.expires) return false;
    log_expired(e);
    ended.push_back(e.mac);
    return true;
  });
  queue_device_marks("-D", ended, 0);
  end_pauses(now);
}

void reset_firewall() {
  // The last commands of the reset before: a storm of SIGUSR2 queues one reset at a time, as
  // many as the firewall can take, never a backlog of them.
  static JobId last_of_reset[2] = {0, 0};
  if (!queued_command_ended(Family::ipv4, last_of_reset[0]) ||
      !queued_command_ended(Family::ipv6, last_of_reset[1]))
    finish_queued_commands();
  log_message(6, "Resetting qel firewall rules...\n");
  {
    // Queued, in the order given: the portal goes on meanwhile, an admission asked for during
    // it comes after it, and nothing reads these commands' results.
    QueueCommands queued;
    ForwardingHold hold;
    reload_policy_and_rules();
  }
  last_of_reset[0] = last_queued_command(Family::ipv4);
  last_of_reset[1] = last_queued_command(Family::ipv6);
  access_list_clear();
  policy_admitted.clear();
  policy_paused.clear();
}

bool HealLines::write(std::chrono::steady_clock::time_point now, bool* announce) {
  *announce = false;
  while (!recent_.empty() && now - recent_.front() >= heal_line_window) recent_.pop_front();
  if (recent_.empty()) quiet_ = false;
  recent_.push_back(now);
  if (quiet_) return false;
  if (static_cast<int>(recent_.size()) <= heal_lines_per_window) return true;
  quiet_ = true;
  *announce = true;
  return false;
}

bool heal_firewall_if_damaged() {
  static HealLines lines;
  std::optional<std::string> damage = find_layout_damage();
  if (!damage) return false;
  bool announce = false;
  if (lines.write(std::chrono::steady_clock::now(), &announce))
    log_message(3, "Firewall layout damaged (%s): rebuilding it with every admission\n",
                damage->c_str());
  if (announce)
    log_message(3,
                "Firewall layout damaged %d times within %lld s, last (%s): another program keeps "
                "changing it; healing on without a line each until it stops\n",
                HealLines::heal_lines_per_window + 1,
                static_cast<long long>(HealLines::heal_line_window.count()), damage->c_str());
  // At once where the program can, so that nothing is open or held for a moment; rule by rule
  // behind the hold where it cannot. Queued either way: the portal goes on meanwhile.
  auto rule_by_rule = [] {
    QueueCommands queued;
    std::vector<PlacedMark> marks = placed_marks();
    ForwardingHold hold;
    rebuild_chains();
    put_back_marks(marks);
  };
  if (!queue_rebuild_in_place(rule_by_rule)) rule_by_rule();
  ++heal_count;
  return true;
}

void sweep_expired(time_t now) {
  // The periodic reset comes first: the walk then sees the list that the reset left.
  if (settings.reset_ticks >= 0) {
    if (tick_count < settings.reset_ticks) {
      ++tick_count;
    } else {
      reset_firewall();
      tick_count = 0;
    }
  }

  end_pauses(now);
  if (access_list.empty()) return;
  log_message(7, "Checking for expirations...\n");
  sweep_due = now;
  continue_sweep();
}

bool sweep_continues() {
  return sweep_due.has_value();
}

void continue_sweep() {
  if (!sweep_due) return;
  const time_t now = *sweep_due;
  std::vector<std::string> expired;
  expired.reserve(std::min(access_list.size(), sweep_slice));
  access_list.remove_if([&](const AccessEntry& e) {
    if (expired.size() >= sweep_slice || now < e.expires) return false;
    log_expired(e);
    expired.push_back(e.mac);
    return true;
  });
  if (expired.size() < sweep_slice) sweep_due.reset();
  // Queued, one restore per family for the slice, not one process per rule, and the portal
  // goes on meanwhile.
  queue_device_marks("-D", expired, 0);
}
