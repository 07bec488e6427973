// SPDX-License-Identifier: GPL-2.0-or-later
// Time-limited admissions, what the half-hourly sweep and the firewall reset do to them.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

/// How a listed device was admitted.
enum class Admission { time_block, manual };

struct AccessEntry {
  std::string mac;
  time_t expires;            // first moment at which the admission has run out
  std::string ip = "";       // the IPv4 address it was last seen with
  std::string profile = "";  // the id of the profile that matched, label included
  Admission how = Admission::time_block;
};

/// In order of first admission, at most one entry per MAC text (its first 18 characters, letter
/// case kept). Found by MAC without a walk, and the earliest manual end without one: at ten
/// thousand admissions a walk per request cost more than the request itself. Every change goes
/// through these members, which keep both.
class AccessList {
 public:
  using const_iterator = std::list<AccessEntry>::const_iterator;
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  /// The entry `i` places from the first (a walk: for tests and listings).
  const AccessEntry& operator[](size_t i) const {
    return *std::next(entries_.begin(), static_cast<std::ptrdiff_t>(i));
  }
  const AccessEntry& back() const { return entries_.back(); }

  /// The entry of a MAC text, or null.
  const AccessEntry* find(const std::string& mac) const;
  /// Appends `entry`; false when its MAC is listed already (nothing changed).
  bool append(AccessEntry entry);
  /// Changes the listed entry of `mac` through `change(AccessEntry&)`, which must keep its MAC;
  /// false when it is not listed.
  template <class Change>
  bool edit(const std::string& mac, Change change) {
    AccessEntry* entry = listed(mac);
    if (!entry) return false;
    forget_end(*entry);
    change(*entry);
    note_end(*entry);
    return true;
  }
  /// Removes, in one pass and keeping the order of the rest, each entry for which
  /// `drop(const AccessEntry&)` is true; `drop` sees them in order.
  template <class Drop>
  void remove_if(Drop drop) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (!drop(static_cast<const AccessEntry&>(*it))) {
        ++it;
        continue;
      }
      unindex(*it);
      it = entries_.erase(it);
    }
  }
  /// Empties the list and gives its memory back.
  void clear();
  /// When the earliest manual admission ends; absent when none is listed.
  std::optional<time_t> earliest_manual_end() const;

 private:
  static std::string key_of(const std::string& mac);
  std::unordered_map<std::string, std::list<AccessEntry>::iterator>::const_iterator place_of(
      const std::string& mac) const;
  AccessEntry* listed(const std::string& mac);
  void note_end(const AccessEntry& entry);
  void forget_end(const AccessEntry& entry);
  void unindex(const AccessEntry& entry);

  // A list, so that a sweep that ends the first thousand of ten thousand moves nothing.
  std::list<AccessEntry> entries_;
  std::unordered_map<std::string, std::list<AccessEntry>::iterator> index_;  // MAC key → entry
  std::multiset<time_t> manual_ends_;
};

extern AccessList access_list;
/// Devices without a profile let out by an admitting policy: MAC text → last IPv4 address.
extern std::map<std::string, std::string> policy_admitted;
/// Paused devices: lower-case MAC text → the first moment at which the pause is over.
extern std::map<std::string, time_t> pauses;
/// Paused devices that the admitting policy had let out: MAC text → last IPv4 address. They get
/// their rule back when the pause ends, as a trusted device does.
extern std::map<std::string, std::string> policy_paused;
extern int tick_count;
/// How often the layout was found damaged and rebuilt.
extern int heal_count;

/// 1 when a new entry was appended; 0 when the MAC was listed (its expiry replaced).
int access_list_add(const std::string& mac, time_t expires);
void access_list_clear();
/// The entry of a MAC text (compared as access_list_add compares), or null.
const AccessEntry* access_list_find(const std::string& mac);
/// Whether the device is paused at `now` (its MAC in any letter case).
bool paused_at(const std::string& mac, time_t now);
/// SIGUSR1: logs every entry with its expiry (a manual one says so), then every pause.
void access_list_dump(int sig);

/// Ends a pause now (its MAC in lower case): a trusted device, or one that the admitting policy
/// had let out, gets its rule back at once, queued. What it got back: "trusted", "policy" or
/// null (its next web request meets the portal). False when the device is not paused.
bool end_pause(const std::string& mac, time_t now, const char** back);

/// Ends the manual or time-block admission of a device now: its entry goes and its rules in
/// every family, queued. The kind it had; absent when it had none.
std::optional<Admission> end_admission(const std::string& mac);

/// When the next manual admission or pause ends, in seconds since the epoch; absent when none.
/// Time-block admissions end at the sweeps.
std::optional<time_t> next_timed_end();
/// Ends the manual admissions and the pauses that are over at `now`, their rules queued.
void end_timed_admissions(time_t now);
/// Tears the firewall down, loads it again from the profile file, and empties the list.
void reset_firewall();
/// When the kernel no longer holds the layout as it was built (another program flushed or
/// reloaded the firewall), rebuilds it and puts every mark rule back: time-limited, trusted and
/// policy-allowed admissions all stay, with their expiries. Queued (the loop goes on while it
/// runs); true when it found damage and queued the rebuild.
bool heal_firewall_if_damaged();

/// Whether the damage line of a heal at `now` is written. Another program that wants the top
/// of FORWARD too makes the two rebuild each other for as long as it runs: after
/// `heal_lines_per_window` lines in `heal_line_window` one line says so, and the heals go on
/// without a line each until a window passes without any.
class HealLines {
 public:
  static constexpr int heal_lines_per_window = 20;
  static constexpr std::chrono::seconds heal_line_window{60};
  /// Whether to write the line of this heal; `*announce` tells when to say that lines stop.
  bool write(std::chrono::steady_clock::time_point now, bool* announce);

 private:
  std::deque<std::chrono::steady_clock::time_point> recent_;
  bool quiet_ = false;
};
/// A sweep that ends more admissions than this ends them a slice per turn of the loop: another
/// device then waits for one slice (about half a millisecond), not for the ten thousand of a
/// half-hour where every block ends.
constexpr size_t sweep_slice = 500;

/// Counts towards the periodic reset, then removes expired entries with their mark rules, and
/// ends the pauses that are over (a trusted device gets its rule back), as of `now`. More than a
/// sweep_slice expired entries go sweep_slice now and as many at each later continue_sweep.
void sweep_expired(time_t now);
/// Whether a sweep has entries left for continue_sweep (the loop then does not sleep).
bool sweep_continues();
/// The next slice of a sweep that has entries left, as of the sweep's moment; nothing else.
void continue_sweep();
