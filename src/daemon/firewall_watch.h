// SPDX-License-Identifier: GPL-2.0-or-later
// Noticing damage to the layout soon after another program changed the tables, and cheaply
// while nobody does: on the nf_tables backend the kernel's notices of each commit wake the
// loop; on the legacy backend a digest of the tables, read without starting a process, is
// compared a few times a second. Either way a slow periodic check stays as the safety net.
#pragma once

#include <chrono>

#include "portal/connection.h"

/// When the check follows a burst of changes: `quiet` after the last one, so that the commits
/// of a script cost one check, yet never later than `longest` after the first one.
class ChangeDebounce {
 public:
  ChangeDebounce(std::chrono::milliseconds quiet, std::chrono::milliseconds longest)
      : quiet_(quiet), longest_(longest) {}
  /// A change seen at `now`.
  void changed(Clock::time_point now);
  /// Whether a change waits for its check.
  bool pending() const { return pending_; }
  /// When the check of the waiting changes is due; max() when none waits.
  Clock::time_point due() const;
  /// True once the check is due at `now`; the changes seen until then are its own.
  bool take(Clock::time_point now);

 private:
  std::chrono::milliseconds quiet_, longest_;
  bool pending_ = false;
  Clock::time_point first_{}, last_{};
};

/// Keeps the layout checks, with their heals, within a share of one processor: a check that ran
/// from `start` to `end` lets the next one start only when the time since `start` is the check's
/// own divided by the share. Measured on the wall clock, which never runs slower than the
/// processor time of the daemon and its listings together, one after the other. The next check
/// never waits more than `longest_wait` after the end of the one before, whatever the share
/// asks: damage must be repaired soon after it is seen, so checks longer than that wait times
/// the share may take more than the share.
class CheckShare {
 public:
  explicit CheckShare(double share, Clock::duration longest_wait = Clock::duration::max())
      : share_(share), longest_wait_(longest_wait) {}
  void ran(Clock::time_point start, Clock::time_point end);
  /// When the next check may start; long past before the first.
  Clock::time_point not_before() const { return not_before_; }

 private:
  double share_;
  Clock::duration longest_wait_;
  Clock::time_point not_before_{};
};

/// Start-up, after the first build: learns the backend (`iptables -V`), starts listening or
/// polling, and registers the safety net's periodic job; `check` is the layout check with its
/// heal, true when it rebuilt. Without a way to learn of changes, the check runs every
/// layout_check_interval. Every check, the safety net's too, waits for its turn under the
/// watch's CheckShare; a check that healed does not count, so that a repair is never held back.
void watch_firewall(bool (*check)());

/// The descriptor the loop waits on for the backend's notices, or -1.
int firewall_watch_fd();
/// The loop saw that descriptor readable.
void on_firewall_watch_readable(Clock::time_point now);
/// Milliseconds until the watch wants to run (a poll, a check), for the loop's wait; -1: never.
int firewall_watch_timeout(Clock::time_point now);
/// Runs what is due at `now`: a poll of the legacy tables, a check after changes.
void run_firewall_watch(Clock::time_point now);
