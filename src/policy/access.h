// Time-limited admissions, what the half-hourly sweep and the firewall reset do to them.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

struct AccessEntry {
  std::string mac;
  time_t expires;  // first moment at which the admission has run out
};

/// In order of first admission, at most one entry per MAC text.
using AccessList = std::vector<AccessEntry>;

extern AccessList access_list;
extern int tick_count;
/// How often the layout was found damaged and rebuilt.
extern int heal_count;
/// Serialises every use of the list in thread mode; unused in alarm mode.
extern std::mutex list_lock;

/// Locks `list_lock` in thread mode only, for the guard's lifetime.
class ListGuard {
 public:
  ListGuard();
  ~ListGuard();
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  bool locked_;
};

/// 1 when a new entry was appended; 0 when the MAC was listed (its expiry replaced).
int access_list_add(const std::string& mac, time_t expires);
void access_list_clear();
/// SIGUSR1: logs every entry with its expiry.
void access_list_dump(int sig);
/// Tears the firewall down, loads it again from the profile file, and empties the list.
void reset_firewall();
/// When the kernel no longer holds the layout as it was built (another program flushed or
/// reloaded the firewall), rebuilds it under the forwarding hold and puts every mark rule back:
/// time-limited, trusted and policy-allowed admissions all stay, with their expiries.
void heal_firewall_if_damaged();
/// Counts towards the periodic reset, then removes expired entries with their mark rules.
void sweep_expired();
